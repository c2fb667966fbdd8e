#include "Internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace
{
    const char* const lockName = "OndrelInstallerTransaction";

    // The lock guards one account's plug-in folders and state, so it lives in
    // the account's own folders; another account's installer never meets it.
    juce::File accountLockFile()
    {
       #if JUCE_MAC
        return juce::File ("~/Library/Caches/com.juce.locks").getChildFile (lockName);
       #else
        return juce::File ("~/.cache/com.ondrel.locks").getChildFile (lockName);
       #endif
    }

    // Where the account's folders cannot hold it: a file per account in the
    // machine's temporary folder.
    juce::File sharedFolderLockFile()
    {
        const juce::File varTmp ("/var/tmp");
        return (varTmp.isDirectory() ? varTmp : juce::File ("/tmp")).getChildFile (juce::String (lockName) + "-" + juce::String ((int) ::getuid()));
    }

    // A descriptor of the lock file, never a link, owned by this account and
    // closed in every child process; -1 when it cannot be opened.
    int openLockFile (const juce::File& file)
    {
        if (! file.getParentDirectory().createDirectory().wasOk())
            return -1;

        const auto descriptor = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

        struct stat status;
        if (descriptor >= 0 && (::fstat (descriptor, &status) != 0 || ! S_ISREG (status.st_mode) || status.st_uid != ::getuid()))
        {
            ::close (descriptor);
            return -1;
        }

        return descriptor;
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

    bool enter()
    {
        descriptor = openLockFile (accountLockFile());

        if (descriptor < 0)
            descriptor = openLockFile (sharedFolderLockFile());

        return descriptor >= 0 && ::flock (descriptor, LOCK_EX | LOCK_NB) == 0;
    }

private:
    int descriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (Holder)
};

InstallationLock::InstallationLock()
    : holder (std::make_unique<Holder>())
{
    if (! holder->enter())
    {
        holder.reset();
        throw Failure ("Another Ondrel installation is running.");
    }
}

InstallationLock::~InstallationLock() = default;
} // namespace qv
