#include "Internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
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

        const auto descriptor = openMark (found, O_RDONLY);

        // An unnamed folder without its mark may be one being made right now.
        if (descriptor < 0 && ! named)
            continue;

        const auto live = descriptor >= 0 && ::flock (descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;

        // A leftover that cannot go now is tried again by the next sweep.
        if (! live)
            (void) removeTree (found);

        if (descriptor >= 0)
            ::close (descriptor);
    }
}
} // namespace qv
