// serve [--port 8765] --secret <file> --releases <folder> [--beta]
//
// The development update service, on 127.0.0.1 only: the HTTP front of the
// release catalogue (Catalogue.h) over a releases folder.
//
// At start every package there is checked as an installer would check it: a
// feed is signed for it and verified, and the package is extracted with its
// binaries verified. A package that fails, and anything named like a release
// that is not a regular file (a symbolic link, a FIFO) or is larger than the
// installer's 80 MiB, stops the service before it listens, naming the package
// and the reason.
//
// The folder is read afresh on every request, so packages can be added or
// replaced while the service runs. Only regular files with a single link that
// are not the secret key itself are offered: each is opened without following
// a link, refused beyond 80 MiB, and hashed for its feed and streamed for its
// download from one open file, never loaded whole. A package that appears
// after the start is checked as the start checks them, the first time it
// would be offered; one that fails is never offered.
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
// Downloads carry an ETag (the package's SHA-256, quoted) and answer a single
// byte range ("Range: bytes=N-" or "bytes=N-M", honoured unless an If-Range
// names another tag) with 206 and its Content-Range; a range that starts at
// or past the end gets 416.
//
// Each request is logged as one line on standard output: method, path (control
// characters escaped, so that no path can forge a line), status. The process
// cannot dump core. A client has a few seconds in all to send its whole
// request, the service holds a bounded number of connections (a new one takes
// the place of the slowest sender) and one address only a few of them, the
// request head is bounded (16 KiB, 100 header lines) and a request body,
// chunked or not, is refused beyond 64 KiB, so slow, idle or flooding clients
// can neither starve the others nor swell the service.

#include "Arguments.h"
#include "BoundedServer.h"
#include "Catalogue.h"
#include "Commands.h"
#include "Files.h"
#include "Installable.h"
#include "Signing.h"

#include <core/Core.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <tuple>
#include <memory>
#include <optional>
#include <regex>
#include <unistd.h>

namespace
{
constexpr juce::int64 feedLifetimeSeconds = 3600;

void answer (httplib::Response& response, int status, const std::string& text)
{
    response.status = status;
    response.set_content (text + "\n", "text/plain");
}

// The single byte range asked for, as its first and last byte, when the
// request asks for one this service honours; nothing for the whole body.
// first may lie past the end (an unsatisfiable range).
std::optional<std::pair<juce::int64, juce::int64>> rangeAskedFor (const httplib::Request& request, const std::string& etag, juce::int64 size)
{
    if (! request.has_header ("Range"))
        return {};

    // A range of another version of the package would splice two packages.
    if (request.has_header ("If-Range") && request.get_header_value ("If-Range") != etag)
        return {};

    static const std::regex single ("bytes=([0-9]{1,15})-([0-9]{0,15})");
    std::smatch parts;
    const auto value = request.get_header_value ("Range");
    if (! std::regex_match (value, parts, single))
        return {};

    const auto first = (juce::int64) std::stoll (parts[1].str());
    auto last = parts[2].length() > 0 ? (juce::int64) std::stoll (parts[2].str()) : size - 1;
    if (last < first && first < size)
        return {};

    return std::make_pair (first, std::min (last, size - 1));
}

// Streams the package, or the range asked for, from one open file, read
// piece by piece as the client takes it.
void sendPackage (const httplib::Request& request, httplib::Response& response, OpenFile file, const juce::String& sha256)
{
    const auto opened = std::make_shared<OpenFile> (std::move (file));
    const auto size = (juce::int64) opened->status.st_size;
    const auto etag = "\"" + sha256.toStdString() + "\"";
    const auto range = rangeAskedFor (request, etag, size);

    // httplib would apply the request's ranges to the answer once more, and
    // drops the connection for one past the end: the ranges are answered here.
    const_cast<httplib::Request&> (request).ranges.clear();

    response.set_header ("ETag", etag);
    response.set_header ("Accept-Ranges", "bytes");

    if (range && range->first >= size)
    {
        response.set_header ("Content-Range", "bytes */" + std::to_string (size));
        return answer (response, 416, "The range starts past the end of the package.");
    }

    const auto first = range ? range->first : 0;
    const auto length = range ? range->second - range->first + 1 : size;

    if (range)
    {
        response.status = 206;
        response.set_header ("Content-Range", "bytes " + std::to_string (range->first) + "-" + std::to_string (range->second) + "/" + std::to_string (size));
    }

    response.set_content_provider ((size_t) length, "application/zip", [opened, first] (size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> piece (std::min<size_t> (length, 1 << 16));
        const auto count = ::pread (opened->descriptor.get(), piece.data(), piece.size(), (off_t) (first + (juce::int64) offset));
        return count > 0 && sink.write (piece.data(), (size_t) count);
    });
}

// A feed for the package signed now, for an hour.
std::string feedSignedNow (const Package& package, const juce::String& sha256, const SecretKey& key)
{
    return feedFor (package.release, sha256, key, juce::Time::currentTimeMillis() / 1000 + feedLifetimeSeconds);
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
    DevelopmentService (const juce::File& releasesToUse, const SecretKey& keyToUse, CheckedPackages& checkedToUse, bool betaToUse)
        : releases (releasesToUse)
        , key (keyToUse)
        , checked (checkedToUse)
        , beta (betaToUse)
    {
    }

    // The highest version offered, with its open file and SHA-256.
    std::optional<std::tuple<Package, OpenFile, juce::String>> currentRelease (const juce::String& edition, const juce::String& platform) const
    {
        for (const auto& package : candidates (packagesIn (releases), edition, platform, beta))
            if (auto offered = checked.offer (package))
                return std::make_tuple (package, std::move (offered->first), offered->second);

        return {};
    }

    void updates (const std::string& requestBody, httplib::Response& response) const
    {
        const auto body = jsonObject (requestBody);
        if (! body)
            return answer (response, 400, "Expected a JSON object with product and platform.");

        const auto product = textMember (*body, "product");
        const auto platform = juce::String (textMember (*body, "platform"));
        const auto edition = editionOf (product);

        if (edition.isEmpty())
            return answer (response, 404, "Unknown product: " + product);
        if (platform != "macos-universal" && platform != "windows-x64")
            return answer (response, 404, "Unknown platform: " + platform.toStdString());

        const auto found = currentRelease (edition, platform);
        if (! found)
            return answer (response, 404, "No release of " + product + " for " + platform.toStdString() + ".");

        response.set_content (feedSignedNow (std::get<0> (*found), std::get<2> (*found), key), "application/json");
    }

    void freeDownload (const httplib::Request& request, httplib::Response& response) const
    {
        const auto word = request.get_param_value ("platform");
        const auto platform = platformForWord (word);
        if (platform.isEmpty())
            return answer (response, 400, "Unknown platform: " + word);

        auto found = currentRelease ("Free", platform);
        if (! found)
            return answer (response, 404, "No Free release for " + word + ".");

        sendPackage (request, response, std::move (std::get<1> (*found)), std::get<2> (*found));
    }

    void premiumDownload (const httplib::Request& request, const std::string& requestBody, httplib::Response& response) const
    {
        const auto body = jsonObject (requestBody);
        if (! body)
            return answer (response, 400, "Expected a JSON object with platform and version.");

        const auto word = textMember (*body, "platform");
        const auto version = textMember (*body, "version");
        const auto platform = platformForWord (word);
        if (platform.isEmpty())
            return answer (response, 400, "Unknown platform: " + word);

        for (const auto& package : packagesIn (releases))
            if (package.release.edition == "Premium" && package.release.platform == platform && package.release.version.toStdString() == version)
                if (auto offered = checked.offer (package))
                    return sendPackage (request, response, std::move (offered->first), offered->second);

        answer (response, 404, "No Premium release " + version + " for " + word + ".");
    }

private:
    juce::File releases;
    const SecretKey& key;
    CheckedPackages& checked;
    bool beta;
};

constexpr size_t largestRequestBody = 65536;

// A POST body read through httplib's content reader, so that a chunked body
// is capped as one with a Content-Length is; nothing when it is too large.
std::optional<std::string> boundedBody (const httplib::ContentReader& reader)
{
    std::string body;
    const auto whole = reader ([&body] (const char* data, size_t length) {
        if (body.size() + length > largestRequestBody)
            return false;
        body.append (data, length);
        return true;
    });

    if (! whole)
        return {};
    return body;
}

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
        const auto secretFile = arguments.file ("--secret");
        const SecretKey key (secretFile);
        CheckedPackages checked (key, identityOf (secretFile), "serve");
        checked.checkAll (releases);
        const DevelopmentService service (releases, key, checked, arguments.has ("--beta"));

        BoundedServer server;
        server.set_payload_max_length (largestRequestBody);

        // A client that stops sending holds a worker for a few seconds at
        // most, and slow clients give way to new ones (BoundedServer.h).
        server.set_read_timeout (2, 0);

        // A body on anything but a POST (which reads it capped, below) is
        // refused unread: httplib would read a chunked one without limit.
        server.set_pre_routing_handler ([] (const httplib::Request& request, httplib::Response& response) {
            const auto length = request.get_header_value ("Content-Length");
            const auto hasBody = request.has_header ("Transfer-Encoding") || (! length.empty() && length != "0");
            if (request.method == "POST" || ! hasBody)
                return httplib::Server::HandlerResponse::Unhandled;
            answer (response, 413, "Request refused.");
            return httplib::Server::HandlerResponse::Handled;
        });

        const auto guarded = [] (auto handler) {
            return [handler] (const httplib::Request& request, httplib::Response& response) {
                try
                {
                    BoundedServer::requestRead();
                    handler (request, response);
                }
                catch (const std::exception& failure)
                {
                    answer (response, 500, failure.what());
                }
            };
        };

        const auto withBody = [] (auto handler) {
            return [handler] (const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
                try
                {
                    const auto body = boundedBody (reader);
                    BoundedServer::requestRead();
                    if (! body)
                        return answer (response, 413, "Request refused.");
                    handler (request, *body, response);
                }
                catch (const std::exception& failure)
                {
                    answer (response, 500, failure.what());
                }
            };
        };

        server.Post ("/api/maravel/updates", withBody ([&] (const auto&, const auto& body, auto& r) { service.updates (body, r); }));
        server.Get ("/api/download/maravel-free", guarded ([&] (const auto& q, auto& r) { service.freeDownload (q, r); }));
        server.Post ("/api/maravel/installer/download", withBody ([&] (const auto& q, const auto& body, auto& r) { service.premiumDownload (q, body, r); }));
        server.Post (".*", withBody ([] (const auto&, const auto&, auto& r) { answer (r, 404, "Not found."); }));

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

        server.listen (portNumber);

        std::cout << "Serving " << releases.getFullPathName() << " on http://127.0.0.1:" << portNumber
                  << ", signing with public key " << key.publicKeyHex() << std::endl;

        // After the announcement, which scripts wait for as the first line.
        if (! key.warning().empty())
            std::cerr << "ondrel-release serve: " << key.warning() << std::endl;

        server.run();
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release serve: " << failure.what() << std::endl;
        return 1;
    }
}
