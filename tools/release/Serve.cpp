// serve [--port 8765] --secret <file> --releases <folder> [--beta]
//
// The development update service, on 127.0.0.1 only. The releases folder
// holds release packages named exactly as the installer names them
// (Release::filename(), for example
// Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip); anything else in it is
// ignored.
//
// At start every package there is checked as an installer would check it: a
// feed is signed for it and verified, and the package is extracted with its
// binaries verified. A package that fails, and anything named like a release
// that is not a regular file (a symbolic link, a FIFO) or is larger than the
// installer's 80 MiB, stops the service before it listens, naming the package
// and the reason.
//
// The folder is read afresh on every request, so packages can be added or
// replaced while the service runs (the maker proves those with pack or
// verify). Only regular files are offered: each is opened without following
// a link, refused beyond 80 MiB, and hashed for its feed and streamed for its
// download from one open file, never loaded whole.
//
// The current release of a product and platform is its highest stable
// version, or with --beta its highest version of all, betas included.
//
//   POST /api/maravel/updates                 {"product", "platform"}
//        -> that product's current release as a feed signed now, expiring in an hour
//   GET  /api/download/maravel-free?platform=mac|windows
//        -> the current Free package
//   POST /api/maravel/installer/download      {"platform": mac|windows, "version"}
//        -> the Premium package of exactly that version
//
// Each request is logged as one line on standard output: method, path (control
// characters escaped, so that no path can forge a line), status. The process
// cannot dump core, and slow clients time out after two seconds of silence.

#include "Arguments.h"
#include "Commands.h"
#include "Files.h"
#include "Installable.h"
#include "Signing.h"

#include <core/Core.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr juce::int64 feedLifetimeSeconds = 3600;

struct Package
{
    qv::Release release;
    juce::File file;
};

// Everything in the folder named like a release, whatever it is.
std::vector<Package> packagesIn (const juce::File& folder)
{
    static const std::regex name ("Ondrel-Maravel-(Free|Premium)-(.+)-(macOS-Universal|Windows-x64)-(STABLE|BETA)\\.zip");

    std::vector<Package> packages;

    for (const auto& entry : std::filesystem::directory_iterator (folder.getFullPathName().toStdString()))
    {
        std::smatch parts;
        const auto fileName = entry.path().filename().string();
        if (! std::regex_match (fileName, parts, name) || ! ondrel::releaseVersion (parts[2].str()))
            continue;

        qv::Release release;
        release.edition = parts[1].str();
        release.version = parts[2].str();
        release.platform = parts[3].str() == "macOS-Universal" ? "macos-universal" : "windows-x64";

        // A stable version in a -BETA file, or the reverse, is not a release.
        if (release.filename().toStdString() == fileName)
            packages.push_back ({ release, folder.getChildFile (release.filename()) });
    }

    return packages;
}

// Only a regular file is ever offered; a link or FIFO put there later is not.
bool offered (const Package& package)
{
    struct stat status;
    return ::lstat (package.file.getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode);
}

std::optional<Package> currentRelease (const juce::File& folder, const juce::String& edition, const juce::String& platform, bool beta)
{
    std::optional<Package> best;

    for (const auto& package : packagesIn (folder))
    {
        const auto& release = package.release;
        if (! offered (package) || release.edition != edition || release.platform != platform || (release.isBeta() && ! beta))
            continue;

        if (! best || qv::compareVersions (release.version, best->release.version) > 0)
            best = package;
    }

    return best;
}

juce::String platformForWord (const std::string& word)
{
    if (word == "mac")
        return "macos-universal";
    if (word == "windows")
        return "windows-x64";
    return {};
}

void answer (httplib::Response& response, int status, const std::string& text)
{
    response.status = status;
    response.set_content (text + "\n", "text/plain");
}

// Streams the package from one open file, read piece by piece as the
// client takes it.
void sendPackage (httplib::Response& response, const Package& package)
{
    const auto opened = std::make_shared<OpenFile> (openRegularFile (package.file, largestPackage));

    response.set_content_provider ((size_t) opened->status.st_size, "application/zip", [opened] (size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> piece (std::min<size_t> (length, 1 << 16));
        const auto count = ::pread (opened->descriptor.get(), piece.data(), piece.size(), (off_t) offset);
        return count > 0 && sink.write (piece.data(), (size_t) count);
    });
}

// A feed for the package signed now, for an hour.
std::string feedFor (const Package& package, const juce::String& sha256, const SecretKey& key)
{
    FeedFields fields;
    fields.version = package.release.version;
    fields.sha256 = sha256;
    fields.product = "maravel-" + package.release.edition.toLowerCase();
    fields.platform = package.release.platform;
    fields.expires = juce::Time::currentTimeMillis() / 1000 + feedLifetimeSeconds;
    return signedFeed (fields, key);
}

// Checks every package in the folder as an installer would; throws naming
// the first one that fails and why.
void checkPackages (const juce::File& folder, const SecretKey& key)
{
    for (const auto& package : packagesIn (folder))
    {
        const auto name = package.file.getFileName().toStdString();

        try
        {
            const auto bytes = readRegularFile (package.file, largestPackage);
            const auto feed = feedFor (package, sha256Hex (bytes.getData(), bytes.getSize()), key);
            PackageContents contents;
            verifyRelease (juce::String::fromUTF8 (feed.data(), (int) feed.size()), bytes, package.release.edition, package.release.platform, true,
                           key.publicKeyHex(), contents);
        }
        catch (const std::exception& failure)
        {
            throw std::runtime_error ("will not serve " + name + ": " + failure.what());
        }
    }
}

std::optional<nlohmann::json> jsonObject (const std::string& body)
{
    auto value = nlohmann::json::parse (body, nullptr, false);
    if (value.is_discarded() || ! value.is_object())
        return {};
    return value;
}

std::string textMember (const nlohmann::json& object, const char* name)
{
    const auto found = object.find (name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

class DevelopmentService final
{
public:
    DevelopmentService (const juce::File& releasesToUse, const SecretKey& keyToUse, bool betaToUse)
        : releases (releasesToUse)
        , key (keyToUse)
        , beta (betaToUse)
    {
    }

    void updates (const httplib::Request& request, httplib::Response& response) const
    {
        const auto body = jsonObject (request.body);
        if (! body)
            return answer (response, 400, "Expected a JSON object with product and platform.");

        const auto product = textMember (*body, "product");
        const auto platform = juce::String (textMember (*body, "platform"));
        const auto edition = editionOf (product);

        if (edition.isEmpty())
            return answer (response, 404, "Unknown product: " + product);
        if (platform != "macos-universal" && platform != "windows-x64")
            return answer (response, 404, "Unknown platform: " + platform.toStdString());

        const auto package = currentRelease (releases, edition, platform, beta);
        if (! package)
            return answer (response, 404, "No release of " + product + " for " + platform.toStdString() + ".");

        const auto opened = openRegularFile (package->file, largestPackage);
        response.set_content (feedFor (*package, sha256Hex (opened, package->file), key), "application/json");
    }

    void freeDownload (const httplib::Request& request, httplib::Response& response) const
    {
        const auto word = request.get_param_value ("platform");
        const auto platform = platformForWord (word);
        if (platform.isEmpty())
            return answer (response, 400, "Unknown platform: " + word);

        const auto package = currentRelease (releases, "Free", platform, beta);
        if (! package)
            return answer (response, 404, "No Free release for " + word + ".");

        sendPackage (response, *package);
    }

    void premiumDownload (const httplib::Request& request, httplib::Response& response) const
    {
        const auto body = jsonObject (request.body);
        if (! body)
            return answer (response, 400, "Expected a JSON object with platform and version.");

        const auto word = textMember (*body, "platform");
        const auto version = textMember (*body, "version");
        const auto platform = platformForWord (word);
        if (platform.isEmpty())
            return answer (response, 400, "Unknown platform: " + word);

        for (const auto& package : packagesIn (releases))
            if (offered (package) && package.release.edition == "Premium" && package.release.platform == platform && package.release.version.toStdString() == version)
                return sendPackage (response, package);

        answer (response, 404, "No Premium release " + version + " for " + word + ".");
    }

private:
    juce::File releases;
    const SecretKey& key;
    bool beta;
};

int port (const Arguments& arguments)
{
    const auto text = arguments.get ("--port", "8765");
    if (! qv::matches (text, "[0-9]{1,5}") || text.getIntValue() < 1 || text.getIntValue() > 65535)
        throw std::runtime_error (("not a port number: " + text).toStdString());
    return text.getIntValue();
}
} // namespace

int serveCommand (const juce::StringArray& args)
{
    try
    {
        const Arguments arguments (args, { "--port", "--secret", "--releases" }, { "--beta" });
        const auto portNumber = port (arguments);
        const auto releases = arguments.file ("--releases");
        if (! releases.isDirectory())
            throw std::runtime_error (("no releases folder at " + releases.getFullPathName()).toStdString());

        protectSecrets();
        const SecretKey key (arguments.file ("--secret"));
        checkPackages (releases, key);
        const DevelopmentService service (releases, key, arguments.has ("--beta"));

        httplib::Server server;

        // httplib's default adds SO_REUSEPORT, which would let a second service
        // share the port silently instead of failing to start.
        server.set_socket_options ([] (socket_t socket) {
            int yes = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });
        server.set_payload_max_length (65536);

        // A client that stops sending holds a worker for two seconds at most,
        // and there are workers enough that a few such clients stall nobody.
        server.new_task_queue = [] { return new httplib::ThreadPool (32); };
        server.set_read_timeout (2, 0);
        server.set_keep_alive_timeout (2);
        server.set_keep_alive_max_count (20);

        const auto guarded = [] (auto handler) {
            return [handler] (const httplib::Request& request, httplib::Response& response) {
                try
                {
                    handler (request, response);
                }
                catch (const std::exception& failure)
                {
                    answer (response, 500, failure.what());
                }
            };
        };

        server.Post ("/api/maravel/updates", guarded ([&] (const auto& q, auto& r) { service.updates (q, r); }));
        server.Get ("/api/download/maravel-free", guarded ([&] (const auto& q, auto& r) { service.freeDownload (q, r); }));
        server.Post ("/api/maravel/installer/download", guarded ([&] (const auto& q, auto& r) { service.premiumDownload (q, r); }));

        server.set_error_handler (httplib::Server::HandlerWithResponse ([] (const httplib::Request&, httplib::Response& response) {
            if (! response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            answer (response, response.status, response.status == 404 ? "Not found." : "Request refused.");
            return httplib::Server::HandlerResponse::Handled;
        }));

        std::mutex logLock;
        server.set_logger ([&logLock] (const httplib::Request& request, const httplib::Response& response) {
            const std::lock_guard<std::mutex> lock (logLock);
            std::cout << printable (request.method) << " " << printable (request.path) << " " << response.status << std::endl;
        });

        if (! server.bind_to_port ("127.0.0.1", portNumber))
            throw std::runtime_error ("cannot listen on 127.0.0.1:" + std::to_string (portNumber) + " (is another service running there?)");

        std::cout << "Serving " << releases.getFullPathName() << " on http://127.0.0.1:" << portNumber
                  << ", signing with public key " << key.publicKeyHex() << std::endl;

        // After the announcement, which scripts wait for as the first line.
        if (! key.warning().empty())
            std::cerr << "ondrel-release serve: " << key.warning() << std::endl;

        server.listen_after_bind();
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release serve: " << failure.what() << std::endl;
        return 1;
    }
}
