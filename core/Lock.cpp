#include "Internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace
{
    const char* const lockName = "OndrelInstallerTransaction";

    [[noreturn]] void cannotCreateLock (const juce::File& folder, const juce::String& reason)
    {
        throw Failure ("Cannot create the installation lock: " + shownFolder (folder) + ": " + reason);
    }
} // namespace

// An flock on the lock file: it belongs to the open file, so it conflicts
// with every other open of the file, in this process too, and ends with the
// process.
class InstallationLock::Holder final
{
public:
    Holder() = default;

    ~Holder()
    {
        if (descriptor >= 0)
            ::close (descriptor);
    }

    // True once the lock is held, false while another process holds it.
    // Throws Failure when the lock file cannot be made or used.
    bool enter()
    {
        // The lock file lies in the account's state folder, beside what it
        // guards: under the home, where no other account can make a name
        // first, and away from the caches that cleaners empty (a process
        // holding a removed lock file no longer keeps anyone out).
        const auto folder = stateDirectory();
        const auto path = folder.getChildFile (lockName).getFullPathName();

        for (;;)
        {
            (void) folder.createDirectory();
            descriptor = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);

            if (descriptor < 0)
                cannotCreateLock (folder, systemReason (errno));

            struct stat locked {};

            if (::fstat (descriptor, &locked) != 0)
                cannotCreateLock (folder, systemReason (errno));

            if (! S_ISREG (locked.st_mode))
                cannotCreateLock (folder, "the lock file is not a regular file");

            if (locked.st_uid != ::getuid())
                cannotCreateLock (folder, "the lock file belongs to another account");

            if (::flock (descriptor, LOCK_EX | LOCK_NB) != 0)
            {
                if (errno == EWOULDBLOCK)
                    return false;

                cannotCreateLock (folder, systemReason (errno));
            }

            // The name must still lead to the file now locked. Otherwise the
            // file was removed or replaced between the open and the lock, and
            // whoever opens the name now would lock another file: lock that
            // one instead.
            struct stat named {};

            if (::lstat (path.toRawUTF8(), &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
                return true;

            ::close (descriptor);
            descriptor = -1;
        }
    }

private:
    int descriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (Holder)
};

InstallationLock::InstallationLock()
    : holder (std::make_unique<Holder>())
{
    if (! holder->enter())
        throw Failure ("Another Ondrel installation is running.");
}

InstallationLock::~InstallationLock() = default;

void requireInstallationLockFree()
{
    // Makes nothing: where no lock file is, no process holds the lock. The
    // transaction's own lock makes the file as it makes the state folder.
    if (occupied (stateDirectory().getChildFile (lockName)))
    {
        const InstallationLock probe;
    }
}
} // namespace qv
