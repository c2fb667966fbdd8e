#include "Internal.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv
{
namespace
{
    // Calls sync on an open descriptor of the path and closes it, keeping the
    // first failure's errno for the caller.
    template <typename Sync>
    bool withDescriptor (const juce::File& path, Sync&& sync)
    {
        const auto descriptor = ::open (path.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

        if (descriptor < 0)
            return false;

        const auto synced = sync (descriptor);
        const auto error = errno;
        ::close (descriptor);
        errno = error;
        return synced;
    }

// ONDREL_PER_ITEM_SYNC builds the macOS path on Linux, for the crash tests:
// there one syncfs would hide any item the path forgets to sync.
#if defined(__APPLE__) || defined(ONDREL_PER_ITEM_SYNC)
    // fsync stops at the drive's cache on macOS; F_FULLFSYNC flushes that
    // cache too. File systems without it (network shares) get plain fsync.
    bool syncDescriptor (int descriptor)
    {
 #if defined(F_FULLFSYNC)
        return ::fcntl (descriptor, F_FULLFSYNC) == 0 || ::fsync (descriptor) == 0;
 #else
        return ::fsync (descriptor) == 0; // Linux's fsync flushes the drive's cache
 #endif
    }

    // A plain fsync hands each item to the drive; one F_FULLFSYNC of the
    // folder holding the tree then flushes the drive's cache for them all,
    // far cheaper than one per file.
    bool syncTreeItems (const juce::File& root)
    {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path base (root.getFullPathName().toStdString());
        const auto handToDrive = [] (const juce::File& path) { return withDescriptor (path, [] (int d) { return ::fsync (d) == 0; }); };

        if (! handToDrive (root))
            return false;

        if (fs::is_directory (fs::symlink_status (base, error)))
            for (fs::recursive_directory_iterator item (base, error), end; ! error && item != end; item.increment (error))
                if (! handToDrive (juce::File (item->path().string())))
                    return false;

        return ! error && withDescriptor (root.getParentDirectory(), syncDescriptor);
    }
#else
    bool syncDescriptor (int descriptor)
    {
        return ::fsync (descriptor) == 0;
    }

    // One syncfs writes out every file and folder of the file system, the
    // tree's entry in its parent included. Measured on ext4 with a release of
    // the largest size, it took half the time of an fsync per file, each of
    // which commits the file system's journal.
    bool syncTreeItems (const juce::File& root)
    {
        return withDescriptor (root, [] (int d) { return ::syncfs (d) == 0; });
    }
#endif
} // namespace

bool syncPath (const juce::File& path)
{
    return withDescriptor (path, syncDescriptor);
}

bool syncTree (const juce::File& root)
{
    return syncTreeItems (root);
}

bool createDurableFolder (const juce::File& folder)
{
    // The levels that do not exist yet, outermost first.
    std::vector<juce::File> missing;

    for (auto level = folder; ! level.isDirectory() && level.getParentDirectory() != level; level = level.getParentDirectory())
        missing.insert (missing.begin(), level);

    if (! folder.createDirectory().wasOk())
        return false;

    // Each new folder is durable only once the folder holding it is synced.
    for (const auto& level : missing)
        if (! syncPath (level.getParentDirectory()))
            return false;

    return true;
}
} // namespace qv
