// serve [--port 8765] --secret <file> --releases <folder> [--beta]
//
// The development update service, on 127.0.0.1 only. The releases folder
// holds release packages named exactly as the installer names them
// (Release::filename(), for example
// Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip); anything else in it is
// ignored. The folder is read afresh on every request and each package's
// SHA-256 is computed when its feed is signed, so packages can be added or
// replaced while the service runs.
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
// Each request is logged as one line on standard output: method, path, status.

#include "Arguments.h"
#include "Commands.h"
#include "Signing.h"

#include <core/Core.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>
#include <optional>
#include <regex>

namespace
{
constexpr juce::int64 feedLifetimeSeconds = 3600;

struct Package
{
    qv::Release release;
    juce::File file;
};

std::vector<Package> packagesIn (const juce::File& folder)
{
    static const std::regex name ("Ondrel-Maravel-(Free|Premium)-(.+)-(macOS-Universal|Windows-x64)-(STABLE|BETA)\\.zip");

    std::vector<Package> packages;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "Ondrel-Maravel-*.zip"))
    {
        std::smatch parts;
        const auto fileName = file.getFileName().toStdString();
        if (! std::regex_match (fileName, parts, name) || ! ondrel::releaseVersion (parts[2].str()))
            continue;

        qv::Release release;
        release.edition = parts[1].str();
        release.version = parts[2].str();
        release.platform = parts[3].str() == "macOS-Universal" ? "macos-universal" : "windows-x64";

        // A stable version in a -BETA file, or the reverse, is not a release.
        if (release.filename() == file.getFileName())
            packages.push_back ({ release, file });
    }

    return packages;
}

std::optional<Package> currentRelease (const juce::File& folder, const juce::String& edition, const juce::String& platform, bool beta)
{
    std::optional<Package> best;

    for (const auto& package : packagesIn (folder))
    {
        const auto& release = package.release;
        if (release.edition != edition || release.platform != platform || (release.isBeta() && ! beta))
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

void sendPackage (httplib::Response& response, const Package& package)
{
    juce::MemoryBlock bytes;
    if (! package.file.loadFileAsData (bytes))
        return answer (response, 500, "Cannot read " + package.file.getFileName().toStdString() + ".");

    response.set_content (static_cast<const char*> (bytes.getData()), bytes.getSize(), "application/zip");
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

        FeedFields fields;
        fields.version = package->release.version;
        fields.sha256 = qv::digest (package->file);
        fields.product = product;
        fields.platform = platform;
        fields.expires = juce::Time::currentTimeMillis() / 1000 + feedLifetimeSeconds;

        response.set_content (signedFeed (fields, key), "application/json");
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
            if (package.release.edition == "Premium" && package.release.platform == platform && package.release.version.toStdString() == version)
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

        const SecretKey key (arguments.file ("--secret"));
        const DevelopmentService service (releases, key, arguments.has ("--beta"));

        httplib::Server server;

        // httplib's default adds SO_REUSEPORT, which would let a second service
        // share the port silently instead of failing to start.
        server.set_socket_options ([] (socket_t socket) {
            int yes = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });
        server.set_payload_max_length (65536);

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
            std::cout << request.method << " " << request.path << " " << response.status << std::endl;
        });

        if (! server.bind_to_port ("127.0.0.1", portNumber))
            throw std::runtime_error ("cannot listen on 127.0.0.1:" + std::to_string (portNumber) + " (is another service running there?)");

        std::cout << "Serving " << releases.getFullPathName() << " on http://127.0.0.1:" << portNumber
                  << ", signing with public key " << key.publicKeyHex() << std::endl;

        server.listen_after_bind();
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release serve: " << failure.what() << std::endl;
        return 1;
    }
}
