#include "SecondStart.h"

#if JUCE_LINUX

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// True when the folder is a real folder (not a link) that this account owns
// and no one else can enter, made now when it was missing.
bool usablePrivateFolder (const std::string& folder)
{
    if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;

    struct stat status {};
    return ::lstat (folder.c_str(), &status) == 0 && S_ISDIR (status.st_mode) && status.st_uid == ::getuid()
           && (status.st_mode & 077) == 0;
}

// The session's runtime folder when it has one this account can use (after
// su it may name another account's), else a folder in the account's own cache
// under its home, where no other account can make a name first. Empty when
// neither will do.
std::string privateFolder()
{
    if (const auto* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        if (const auto folder = std::string (runtime) + "/ondrel-installer"; usablePrivateFolder (folder))
            return folder;

    const auto cache = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
    ::mkdir (cache.getFullPathName().toRawUTF8(), 0700);

    const auto folder = cache.getChildFile ("ondrel-installer").getFullPathName().toStdString();
    return usablePrivateFolder (folder) ? folder : std::string();
}

bool socketAddress (const std::string& folder, sockaddr_un& address)
{
    const auto path = folder + "/window.socket";

    if (folder.empty() || path.size() >= sizeof (address.sun_path))
        return false;

    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peerIsThisUser (int connection)
{
    ucred peer {};
    socklen_t size = sizeof (peer);
    return ::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// True when a window of this account listens at the address and took the
// request. Never waits: a listener whose queue is full counts as none.
bool reachRunningWindow (const sockaddr_un& address)
{
    const auto connection = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (connection < 0)
        return false;

    const auto reached = ::connect (connection, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0
                         && peerIsThisUser (connection);
    ::close (connection);
    return reached;
}

// An flock on "window.lock" in the account's folder for its lifetime, so
// that one start asks and listens before the next one asks. A lock file that
// cannot be opened leaves starts unordered, as without it.
class StartOrder final
{
public:
    explicit StartOrder (const std::string& folder)
        : descriptor (::open ((folder + "/window.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600))
    {
        if (descriptor >= 0)
            while (::flock (descriptor, LOCK_EX) != 0 && errno == EINTR)
            {
            }
    }

    ~StartOrder()
    {
        if (descriptor >= 0)
            ::close (descriptor);
    }

private:
    int descriptor;

    JUCE_DECLARE_NON_COPYABLE (StartOrder)
};
} // namespace

SecondStartListener::SecondStartListener (std::function<void()> callback)
    : juce::Thread ("Second start listener")
    , onSecondStart (std::move (callback))
{
    const auto folder = privateFolder();
    sockaddr_un address;

    if (! socketAddress (folder, address))
        return;

    const StartOrder order (folder);

    if (reachRunningWindow (address))
    {
        forwarded = true;
        return;
    }

    listening = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (listening < 0)
        return;

    // Whatever is there answers no one of this account: a socket a crashed
    // run left, or one another account listens on.
    ::unlink (address.sun_path);

    struct stat status {};

    if (::bind (listening, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listening, 4) != 0
        || ::lstat (address.sun_path, &status) != 0)
    {
        ::close (listening);
        listening = -1;
        return;
    }

    boundDevice = (juce::uint64) status.st_dev;
    boundInode = (juce::uint64) status.st_ino;
    startThread();
}

SecondStartListener::~SecondStartListener()
{
    if (listening < 0)
        return;

    // Shutting the listening socket down wakes the thread's wait at once.
    signalThreadShouldExit();
    ::shutdown (listening, SHUT_RDWR);
    stopThread (2000);

    // Only this listener's own socket goes: after its folder was emptied,
    // another window may listen at the same name.
    sockaddr_un address;
    struct stat now {};

    if (socketAddress (privateFolder(), address) && ::lstat (address.sun_path, &now) == 0 && (juce::uint64) now.st_dev == boundDevice && (juce::uint64) now.st_ino == boundInode)
        ::unlink (address.sun_path);

    ::close (listening);
}

void SecondStartListener::run()
{
    while (! threadShouldExit())
    {
        pollfd waiting { listening, POLLIN, 0 };

        if (::poll (&waiting, 1, -1) <= 0 || threadShouldExit())
            continue;

        const auto connection = ::accept4 (listening, nullptr, nullptr, SOCK_CLOEXEC);

        if (connection < 0)
            continue;

        if (peerIsThisUser (connection))
            juce::MessageManager::callAsync (onSecondStart);

        ::close (connection);
    }
}

bool SecondStartListener::askRunningWindow()
{
    sockaddr_un address;
    return socketAddress (privateFolder(), address) && reachRunningWindow (address);
}
#endif
