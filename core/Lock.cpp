#include "Internal.h"

#include <fcntl.h>
#include <unistd.h>

namespace qv
{
namespace
{
    const char* const lockName = "OndrelInstallerTransaction";

    // The files that juce::InterProcessLock locks for a name, in the order it
    // tries them.
    juce::Array<juce::File> lockFiles()
    {
       #if JUCE_MAC
        return { juce::File ("~/Library/Caches/com.juce.locks").getChildFile (lockName),
                 juce::File ("/tmp/com.juce.locks").getChildFile (lockName) };
       #else
        const juce::File varTmp ("/var/tmp");
        return { (varTmp.isDirectory() ? varTmp : juce::File ("/tmp")).getChildFile (lockName) };
       #endif
    }

    // juce::InterProcessLock::enter reports success when it could not even
    // open its lock file, and when the file system refuses to lock. So the
    // lock counts as held only when a second descriptor on the same file sees
    // this process's write lock.
    bool confirmHeld (int witness)
    {
       #if defined (F_OFD_GETLK)
        // Open-file-description locks conflict with the process's own record
        // lock, so the query reports it; a plain F_GETLK never would.
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;

        return ::fcntl (witness, F_OFD_GETLK, &query) == 0 && query.l_type == F_WRLCK && query.l_pid == ::getpid();
       #else
        juce::ignoreUnused (witness);
        return true;
       #endif
    }
} // namespace

class InstallationLock::Holder final
{
public:
    Holder() = default;

    ~Holder()
    {
        if (entered)
            lock.exit();

        // Closing any descriptor of the lock file drops the process's record
        // locks on it, so the witness closes only after the lock is left.
        if (witness >= 0)
            ::close (witness);
    }

    bool enter()
    {
        entered = lock.enter (1);

        if (! entered)
            return false;

        for (const auto& file : lockFiles())
        {
            witness = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);

            if (witness >= 0)
                return confirmHeld (witness);
        }

        return false;
    }

private:
    juce::InterProcessLock lock { lockName };
    bool entered = false;
    int witness = -1;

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
