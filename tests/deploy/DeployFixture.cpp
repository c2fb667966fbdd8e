/*
 * Sets up the deploy suite's surroundings. It moves the process into fresh network and mount
 * namespaces with loopback brought up, and runs the release tool's publish step. It starts nginx
 * through a shell script and polls until that server accepts connections, reading its log files on
 * request. It also lays bind mounts over files and undoes them when their guard is destroyed.
 */
#include "DeployFixture.h"

#include <orchestration/OrchestrationFixture.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace deploy_testing
{
bool enterPrivateNetwork()
{
    // Each step runs only if the one before succeeded. Making the whole mount tree private stops
    // later bind mounts from spreading back to the host's namespace.
    if (::geteuid() != 0 || ::unshare (CLONE_NEWNET | CLONE_NEWNS) != 0
        || ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;

    // A new network namespace starts with its loopback interface down.
    const auto control = ::socket (AF_INET, SOCK_DGRAM, 0);
    ifreq request {};
    std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the interface flags, sets IFF_UP in that copy and writes them back; the comma operator
    // keeps it one short-circuit chain, so a failed socket or read skips the write.
    const auto up = control >= 0 && ::ioctl (control, SIOCGIFFLAGS, &request) == 0
                    && (request.ifr_flags |= IFF_UP, ::ioctl (control, SIOCSIFFLAGS, &request) == 0);
    if (control >= 0)
        ::close (control);
    return up;
}

void publishTree (const juce::File& releases, const juce::File& tree)
{
    std::string output;
    // A non-zero exit of the tool throws with its captured output, so a failed publish stops the
    // caller instead of leaving a partial tree.
    if (engine_testing::run (orchestration_testing::releaseTool(),
                             { "publish", "--releases", releases.getFullPathName(), "--secret",
                               orchestration_testing::developmentSecret().getFullPathName(), "--out", tree.getFullPathName() },
                             &output)
        != 0)
        throw std::runtime_error ("publish failed: " + output);
}

LoopbackNginx::LoopbackNginx (const juce::File& folderToUse, const juce::File& tree, int portToUse, const juce::File& chain, const juce::File& key)
    : folder (folderToUse)
    , port (portToUse)
    , process (juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/deploy/nginx-on-loopback.sh"),
               [&] {
                   // The lambda reads the members folder and port, which works because they are
                   // declared, and so initialized, before process.
                   juce::StringArray arguments { folder.getFullPathName(), tree.getFullPathName(), juce::String (port) };
                   // A default File means plain http; the key goes along only with a chain.
                   if (chain != juce::File())
                       arguments.addArray ({ "--tls", chain.getFullPathName(), key.getFullPathName() });
                   return arguments;
               }())
{
}

LoopbackNginx::~LoopbackNginx()
{
    process.kill();
}

bool LoopbackNginx::awaitListening()
{
    // nginx says nothing when it listens: try to connect until it answers, it
    // has given up (written an emergency to its log), or a minute has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (1);

    // The error log is reread on each attempt, so a start failure ends the wait at once instead of
    // after the full minute.
    while (std::chrono::steady_clock::now() < deadline && errorLog().find ("[emerg]") == std::string::npos)
    {
        const auto connection = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Each attempt uses a new socket, closed before the result is checked, so no descriptor
        // outlives its attempt.
        const auto connected = ::connect (connection, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        ::close (connection);
        if (connected)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return false;
}

BindMount::BindMount (const juce::File& file, const juce::File& over)
    : target (over)
    , done (::mount (file.getFullPathName().toRawUTF8(), over.getFullPathName().toRawUTF8(), nullptr, MS_BIND, nullptr) == 0)
{
}

BindMount::~BindMount()
{
    // MNT_DETACH detaches the mount even while files under it are still open.
    if (done)
        ::umount2 (target.getFullPathName().toRawUTF8(), MNT_DETACH);
}

std::string LoopbackNginx::errorLog() const
{
    return folder.getChildFile ("error.log").loadFileAsString().toStdString();
}
std::string LoopbackNginx::accessLog() const
{
    return folder.getChildFile ("access.log").loadFileAsString().toStdString();
}
} // namespace deploy_testing
