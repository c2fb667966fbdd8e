#include "SecondStart.h"

#if JUCE_LINUX

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// The user's private runtime folder when the session has one, else a folder
// of this user's own in /tmp; either way it must be a real folder (not a
// link) that this user owns and no one else can enter, or there is none.
std::string privateFolder()
{
    const auto* runtime = std::getenv ("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && runtime[0] == '/'
                                   ? std::string (runtime) + "/ondrel-installer"
                                   : "/tmp/ondrel-installer-" + std::to_string (::getuid());

    if (::mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};

    struct stat status {};

    if (::lstat (folder.c_str(), &status) != 0 || ! S_ISDIR (status.st_mode) || status.st_uid != ::getuid()
        || (status.st_mode & 077) != 0)
        return {};

    return folder;
}

bool socketAddress (sockaddr_un& address)
{
    const auto folder = privateFolder();

    if (folder.empty())
        return false;

    const auto path = folder + "/window.socket";

    if (path.size() >= sizeof (address.sun_path))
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
} // namespace

SecondStartListener::SecondStartListener (std::function<void()> callback)
    : juce::Thread ("Second start listener")
    , onSecondStart (std::move (callback))
{
    sockaddr_un address;

    if (! socketAddress (address))
        return;

    listening = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (listening < 0)
        return;

    // Only one program runs at a time (JUCE's single-instance lock), so a
    // socket left there is one a crashed run left behind.
    ::unlink (address.sun_path);

    if (::bind (listening, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listening, 4) != 0)
    {
        ::close (listening);
        listening = -1;
        return;
    }

    startThread();
}

SecondStartListener::~SecondStartListener()
{
    // Shutting the listening socket down wakes the thread's wait at once.
    signalThreadShouldExit();

    if (listening >= 0)
        ::shutdown (listening, SHUT_RDWR);

    stopThread (2000);

    if (listening >= 0)
    {
        sockaddr_un address;

        if (socketAddress (address))
            ::unlink (address.sun_path);

        ::close (listening);
    }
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

bool SecondStartListener::askRunningInstance()
{
    sockaddr_un address;

    if (! socketAddress (address))
        return false;

    const auto connection = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (connection < 0)
        return false;

    const auto asked = ::connect (connection, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0
                       && peerIsThisUser (connection);
    ::close (connection);
    return asked;
}
#endif
