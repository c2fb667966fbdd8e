#include "DeployFixture.h"

#include <orchestration/OrchestrationFixture.h>
#include <package/Packages.h>

#include <chrono>
#include <map>
#include <regex>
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
    if (::geteuid() != 0 || ::unshare (CLONE_NEWNET | CLONE_NEWNS) != 0
        || ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;

    // A new network namespace starts with its loopback interface down.
    const auto control = ::socket (AF_INET, SOCK_DGRAM, 0);
    ifreq request {};
    std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);
    const auto up = control >= 0 && ::ioctl (control, SIOCGIFFLAGS, &request) == 0
                    && (request.ifr_flags |= IFF_UP, ::ioctl (control, SIOCSIFFLAGS, &request) == 0);
    if (control >= 0)
        ::close (control);
    return up;
}

namespace
{
struct Package
{
    qv::Release release;
    juce::File file;
};

juce::String platformWord (const juce::String& platform)
{
    return platform == "macos-universal" ? "mac" : "windows";
}

void writeFile (const juce::File& file, const juce::String& text)
{
    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithText (text))
        throw std::runtime_error (("cannot write " + file.getFullPathName()).toStdString());
}
} // namespace

void publishTree (const juce::File& releases, const juce::File& tree)
{
    static const std::regex name ("Ondrel-Maravel-(Free|Premium)-(.+)-(macOS-Universal|Windows-x64)-(STABLE|BETA)\\.zip");

    std::map<std::pair<juce::String, juce::String>, Package> current;

    for (const auto& file : releases.findChildFiles (juce::File::findFiles, false, "*.zip"))
    {
        std::smatch parts;
        const auto fileName = file.getFileName().toStdString();
        if (! std::regex_match (fileName, parts, name))
            continue;

        qv::Release release;
        release.edition = parts[1].str();
        release.version = parts[2].str();
        release.platform = parts[3].str() == "macOS-Universal" ? "macos-universal" : "windows-x64";

        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        release.sha256 = packages::sha256 (bytes);

        const auto package = tree.getChildFile ("packages/" + release.sha256 + ".zip");
        if (! package.getParentDirectory().createDirectory() || ! file.copyFileTo (package))
            throw std::runtime_error (("cannot copy " + file.getFullPathName()).toStdString());

        if (release.edition == "Premium")
            writeFile (tree.getChildFile ("premium/" + platformWord (release.platform) + "/" + release.version + ".sha256"), release.sha256 + "\n");

        auto& best = current[{ release.edition, release.platform }];
        if (! release.isBeta() && (best.release.version.isEmpty() || qv::compareVersions (release.version, best.release.version) > 0))
            best = { release, package };
    }

    const auto expires = juce::Time::currentTimeMillis() / 1000 + 90 * 60;

    for (const auto& [key, package] : current)
    {
        const auto& release = package.release;
        const auto product = "maravel-" + release.edition.toLowerCase();

        if (release.edition == "Free")
            writeFile (tree.getChildFile ("free/" + platformWord (release.platform) + ".sha256"), release.sha256 + "\n");

        const auto feed = tree.getChildFile ("feeds/" + product + "/" + release.platform + ".json");
        feed.getParentDirectory().createDirectory();
        std::string output;
        if (engine_testing::run (orchestration_testing::releaseTool(),
                                 { "sign", "--secret", orchestration_testing::developmentSecret().getFullPathName(), "--version", release.version,
                                   "--sha256", release.sha256, "--product", product, "--platform", release.platform,
                                   "--expires", juce::String (expires), "--output", feed.getFullPathName() },
                                 &output)
            != 0)
            throw std::runtime_error ("sign failed: " + output);
    }
}

LoopbackNginx::LoopbackNginx (const juce::File& folderToUse, const juce::File& tree, int portToUse)
    : folder (folderToUse)
    , port (portToUse)
    , process (juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/deploy/nginx-on-loopback.sh"),
               { folder.getFullPathName(), tree.getFullPathName(), juce::String (port) })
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

    while (std::chrono::steady_clock::now() < deadline && errorLog().find ("[emerg]") == std::string::npos)
    {
        const auto connection = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        const auto connected = ::connect (connection, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        ::close (connection);
        if (connected)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return false;
}

std::string LoopbackNginx::errorLog() const
{
    return folder.getChildFile ("error.log").loadFileAsString().toStdString();
}
} // namespace deploy_testing
