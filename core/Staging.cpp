#include "Internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace
{
    const char* const liveMark = "live";

    // An flock on the mark belongs to the open file: it holds against every
    // other open, in this process too, and ends when the process dies.
    int openMark (const juce::File& folder, int flags)
    {
        return ::open (folder.getChildFile (liveMark).getFullPathName().toRawUTF8(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    }

    // The mark of a folder the sweep found, opened only when it is a regular
    // file: a FIFO's open would wait for a writer, a device's could act, and a
    // link could lead to a live install's mark. -1 otherwise.
    int openFoundMark (const juce::File& folder)
    {
        const auto descriptor = openMark (folder, O_RDONLY | O_NONBLOCK);
        struct stat status {};

        if (descriptor >= 0 && (::fstat (descriptor, &status) != 0 || ! S_ISREG (status.st_mode)))
        {
            ::close (descriptor);
            return -1;
        }

        return descriptor;
    }

    // The type bits of what stands at the folder's mark, 0 when nothing does.
    mode_t markType (const juce::File& folder)
    {
        struct stat status {};
        return ::lstat (folder.getChildFile (liveMark).getFullPathName().toRawUTF8(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
    }
} // namespace

LiveStaging::LiveStaging (const juce::File& state)
{
    const auto id = juce::Uuid().toString();
    const auto unnamed = state.getChildFile (".stage-" + id);
    folder = state.getChildFile ("stage-" + id);

    // The folder takes its name only once it is marked live, so a sweep
    // never sees a "stage-" folder of a running install without the mark.
    require (unnamed.createDirectory().wasOk(), "Cannot create staging directory.");
    mark = openMark (unnamed, O_RDWR | O_CREAT);

    if (mark < 0 || ::flock (mark, LOCK_EX | LOCK_NB) != 0
        || std::rename (unnamed.getFullPathName().toRawUTF8(), folder.getFullPathName().toRawUTF8()) != 0)
    {
        if (mark >= 0)
            ::close (mark);

        (void) removeTree (unnamed);
        throw Failure ("Cannot create staging directory.");
    }
}

LiveStaging::~LiveStaging()
{
    (void) removeTree (folder);
    ::close (mark);
}

void sweepStaging (const juce::File& state)
{
    // Nothing is removed through a linked state folder.
    try
    {
        safeAncestors (state);
    }
    catch (const Failure&)
    {
        return;
    }

    for (const auto& item : juce::RangedDirectoryIterator (state, false, "*", juce::File::findDirectories))
    {
        const auto found = item.getFile();
        const auto name = found.getFileName();
        const auto named = name.startsWith ("stage-");

        if (! named && ! name.startsWith (".stage-"))
            continue;

        const auto mark = markType (found);

        // An unnamed folder without its mark may be one being made right now.
        if (! named && mark == 0)
            continue;

        // Anything but a regular file there is a leftover's, never waited on.
        const auto descriptor = S_ISREG (mark) ? openFoundMark (found) : -1;

        const auto live = descriptor >= 0 && ::flock (descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;

        // A leftover that cannot go now is tried again by the next sweep.
        if (! live)
            (void) removeTree (found);

        if (descriptor >= 0)
            ::close (descriptor);
    }
}
} // namespace qv
