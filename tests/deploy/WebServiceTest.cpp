// The installer's protocol as two services speak it: the development service
// (`ondrel-release serve`, which signs on request) and Debian's nginx with the
// shipped site, serving a published release tree without the key. One table
// of requests runs against both; the real ondrel-update installs from nginx.
//
// The suite runs in a network namespace of its own when it can (as root), so
// its fixed ports meet nothing else.

#include "DeployFixture.h"

#include <orchestration/OrchestrationFixture.h>
#include <package/Packages.h>

#include <httplib.h>

#include <memory>

using orchestration_testing::DevelopmentService;
using orchestration_testing::Home;

namespace
{
struct Origin
{
    std::string name;
    int port;
};

// Both ports are fixed numbers from the build, which is why the suite prefers its own network
// namespace.
const Origin serveOrigin { "serve", DEPLOY_SERVE_PORT };
const Origin nginxOrigin { "nginx", DEPLOY_NGINX_PORT };

// Sample bundles packed into the releases folder with the maker's tools.
juce::File pack (const Home& home, const juce::File& samples, const juce::String& edition, const juce::String& version, const juce::String& platform)
{
    // Sample bundles go to a folder per edition, version and platform, so the packs made in the
    // suite's setup never share one.
    const auto bundles = samples.getChildFile (edition + "-" + version + "-" + platform);
    std::string output;
    for (const auto& arguments : { juce::StringArray { "sample", "--edition", edition, "--version", version, "--platform", platform, "--output", bundles.getFullPathName() },
                                   juce::StringArray { "pack", "--edition", edition, "--version", version, "--platform", platform, "--bundles", bundles.getFullPathName(),
                                                       "--output", home.releases().getFullPathName() } })
        if (engine_testing::run (orchestration_testing::releaseTool(), arguments, &output) != 0)
            throw std::runtime_error (arguments[0].toStdString() + " failed: " + output);

    // The package path is built from the same edition, version and platform that were passed to
    // pack.
    return home.releases().getChildFile (qv::Release { version, {}, edition, platform, {} }.filename());
}

// A text as a JSON string, quotes escaped.
std::string jsonString (const std::string& text)
{
    // Serializing a juce string var yields a quoted, escaped JSON literal; used for the ETag,
    // which carries its own quotes.
    return juce::JSON::toString (juce::var (juce::String (text))).toStdString();
}

std::string contentOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    // Built with the explicit size, so a zip's zero bytes survive the copy.
    return std::string ((const char*) bytes.getData(), bytes.getSize());
}

// The releases, both services, and the installer's public key, once for the suite.
class WebService : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // This must come before any service starts, so that nginx and the development service
        // inherit the private network; on false the suite runs in the shared namespace instead.
        privateNetwork = deploy_testing::enterPrivateNetwork();

        home = std::make_unique<Home>();
        samples = std::make_unique<testing_support::TemporaryFolder>();
        web = std::make_unique<testing_support::TemporaryFolder>();

        // Older and newer versions are packed together, so the feeds must choose the newest: 1.4.0
        // for Free on mac and 2.1.0 for Premium on mac. The 2.0.0 Premium package stays reachable
        // only by asking for it by version.
        freeMac = pack (*home, samples->path(), "Free", "1.4.0", "macos-universal");
        pack (*home, samples->path(), "Free", "1.3.0", "macos-universal");
        freeWindows = pack (*home, samples->path(), "Free", "1.4.0", "windows-x64");
        premiumMacOld = pack (*home, samples->path(), "Premium", "2.0.0", "macos-universal");
        pack (*home, samples->path(), "Premium", "2.1.0", "macos-universal");
        premiumWindows = pack (*home, samples->path(), "Premium", "2.0.0", "windows-x64");

        // The tree is published once and shared by every test that reads web's tree folder.
        deploy_testing::publishTree (home->releases(), web->child ("tree"));

        // What a publish leaves while it writes a file: a temporary dot name.
        const auto sha256 = packages::sha256 (contentOf (freeMac));
        // The copy comes after the publish, so the tree holds at least one dot file: nginx must
        // answer it with 404, and the push test counts it.
        freeMac.copyFileTo (web->child ("tree/packages/." + sha256 + ".zip"));
        web->child ("nginx").createDirectory();

        serve = std::make_unique<DevelopmentService> (serveOrigin.port, home->releases());
        nginx = std::make_unique<deploy_testing::LoopbackNginx> (web->child ("nginx"), web->child ("tree"), nginxOrigin.port);
        // The result is kept rather than asserted here, so that each test fails with nginx's error
        // log instead of the whole suite aborting in setup.
        nginxListening = nginx->awaitListening();
    }

    static void TearDownTestSuite()
    {
        // The servers stop before the folders they serve from and log into are removed.
        nginx.reset();
        serve.reset();
        web.reset();
        samples.reset();
        home.reset();
    }

    void SetUp() override
    {
        // Each test stops at once if either service failed to start, showing that service's own
        // output.
        ASSERT_TRUE (serve->listening()) << serve->firstLine();
        ASSERT_TRUE (nginxListening) << nginx->errorLog();
    }

    static inline bool privateNetwork = false, nginxListening = false;
    static inline std::unique_ptr<Home> home;
    static inline std::unique_ptr<testing_support::TemporaryFolder> samples, web;
    static inline std::unique_ptr<DevelopmentService> serve;
    static inline std::unique_ptr<deploy_testing::LoopbackNginx> nginx;
    static inline juce::File freeMac, freeWindows, premiumMacOld, premiumWindows;
};

struct Request
{
    std::string method, path, body;
    httplib::Headers headers;
};

// A fresh client per request keeps one row's connection state out of the next. The 30-second read
// timeout allows for large package bodies.
httplib::Result send (const Origin& origin, const Request& request)
{
    httplib::Client client ("127.0.0.1", origin.port);
    client.set_read_timeout (30, 0);

    // The row's headers are copied, so adding the installer's User-Agent never alters the shared
    // Request.
    auto headers = request.headers;
    headers.emplace ("User-Agent", "Ondrel-Installer/0.1.1");

    if (request.method == "GET")
        return client.Get (request.path, headers);
    // Any method other than GET is sent as a POST with a JSON content type.
    return client.Post (request.path, headers, request.body, "application/json");
}

Request check (const std::string& product, const std::string& platform)
{
    // The JSON is assembled by hand with the values inserted unescaped, so callers pass only plain
    // words.
    return { "POST", "/api/maravel/updates", "{\n  \"product\": \"" + product + "\",\n  \"platform\": \"" + platform + "\"\n}" };
}

Request freeDownload (const std::string& word, httplib::Headers headers = {})
{
    return { "GET", "/api/download/maravel-free?platform=" + word, {}, std::move (headers) };
}

Request premiumDownload (const std::string& word, const std::string& version)
{
    return { "POST", "/api/maravel/installer/download", "{\n  \"platform\": \"" + word + "\",\n  \"version\": \"" + version + "\"\n}" };
}
} // namespace

namespace
{
// What a row expects: a status, and either a signed feed of a release or
// exactly these bytes with this content type (and this Content-Range, for 206).
struct Row
{
    std::string name;
    Request request;
    int status;
    std::string body;
    std::string contentType = "text/plain";
    std::string contentRange = {};
    const char* feedVersion = nullptr;
};

// A download of the current Free package for mac that stops reading half
// way, as a dropped connection would: the bytes kept and the ETag they came with.
std::pair<std::string, std::string> cutDownload (const Origin& origin, size_t kept)
{
    httplib::Client client ("127.0.0.1", origin.port);
    std::string received, etag;
    // The response handler records the ETag and goes on only for a 200.
    client.Get ("/api/download/maravel-free?platform=mac",
                [&] (const httplib::Response& response) { etag = response.get_header_value ("ETag"); return response.status == 200; },
                [&] (const char* data, size_t length) {
                    // Appends no more than what is still missing; with kept 1000 and a first chunk
                    // of 4096, exactly 1000 are kept. Returning false then drops the connection.
                    received.append (data, std::min (length, kept - received.size()));
                    return received.size() < kept;
                });
    return { received, etag };
}

// The text with blanks after it up to the size.
std::string padded (const std::string& text, size_t size)
{
    // Requires size at least the text's length, or the subtraction wraps. Here it lengthens a
    // check body to exactly 65536 bytes, the largest the services must still read.
    return text + std::string (size - text.size(), ' ');
}

Row feedRow (const std::string& product, const std::string& platform, const char* version)
{
    // Only these rows set a version, which makes the loop verify the signed feed rather than
    // compare bytes.
    return { "a check of " + product + " for " + platform, check (product, platform), 200, {}, "application/json", {}, version };
}

Row packageRow (const std::string& name, Request request, const juce::File& package)
{
    return { name, std::move (request), 200, contentOf (package), "application/zip" };
}
} // namespace

TEST_F (WebService, both_services_answer_every_request_of_the_protocol_alike)
{
    const auto package = contentOf (freeMac);
    // Integer halving: a 1001-byte package keeps 500 bytes and resumes from byte 500.
    const auto kept = package.size() / 2;
    // The Range asks for everything from kept on, and If-Range makes that conditional on the
    // validator still matching.
    const auto range = [&] (const std::string& ifRange) {
        return freeDownload ("mac", { { "Range", "bytes=" + std::to_string (kept) + "-" }, { "If-Range", ifRange } });
    };

    for (const auto& origin : { serveOrigin, nginxOrigin })
    {
        // The cut download runs against each origin in turn, so the resume rows use that same
        // server's own ETag.
        const auto [keptBytes, etag] = cutDownload (origin, kept);
        ASSERT_EQ (keptBytes, package.substr (0, kept)) << origin.name;
        ASSERT_FALSE (etag.empty()) << origin.name;

        const Row rows[] = {
            feedRow ("maravel-free", "macos-universal", "1.4.0"),
            feedRow ("maravel-free", "windows-x64", "1.4.0"),
            feedRow ("maravel-premium", "macos-universal", "2.1.0"),
            feedRow ("maravel-premium", "windows-x64", "2.0.0"),
            packageRow ("Free for mac, the current one", freeDownload ("mac"), freeMac),
            packageRow ("Free for windows", freeDownload ("windows"), freeWindows),
            packageRow ("Free for a percent-encoded word", freeDownload ("m%61c"), freeMac),
            packageRow ("Free for a repeated key, the first one counting", freeDownload ("windows&platform=mac"), freeWindows),
            packageRow ("Premium for mac, an older version asked for by name", premiumDownload ("mac", "2.0.0"), premiumMacOld),
            packageRow ("Premium for windows", premiumDownload ("windows", "2.0.0"), premiumWindows),
            { "unknown product", check ("maravel-pro", "macos-universal"), 404, "Unknown product: maravel-pro\n" },
            { "unknown platform in a check", check ("maravel-free", "linux-x64"), 404, "Unknown platform: linux-x64\n" },
            { "a check that is no JSON object", { "POST", "/api/maravel/updates", "[1, 2]" }, 400, "Expected a JSON object with product and platform.\n" },
            { "unknown platform word for Free", freeDownload ("linux"), 400, "Unknown platform: linux\n" },
            { "no platform word for Free", { "GET", "/api/download/maravel-free" }, 400, "Unknown platform: \n" },
            { "unknown platform word for Premium", premiumDownload ("linux", "2.0.0"), 400, "Unknown platform: linux\n" },
            { "unknown Premium version", premiumDownload ("mac", "9.9.9"), 404, "No Premium release 9.9.9 for mac.\n" },
            { "a version of the other platform", premiumDownload ("windows", "2.1.0"), 404, "No Premium release 2.1.0 for windows.\n" },
            { "a version that climbs to another file", premiumDownload ("mac", "../../free/mac"), 404, "No Premium release ../../free/mac for mac.\n" },
            { "a version of dots", premiumDownload ("mac", ".."), 404, "No Premium release .. for mac.\n" },
            { "a check of 64 KiB, read whole", { "POST", "/api/maravel/updates", padded (check ("maravel-free", "macos-universal").body, 65536) }, 200, {},
              "application/json", {}, "1.4.0" },
            { "a body over 64 KiB", { "POST", "/api/maravel/updates", std::string (65537, ' ') }, 413, "Request refused.\n" },
            { "another path", { "GET", "/api/maravel/other" }, 404, "Not found.\n" },
            { "a check sent as a GET", { "GET", "/api/maravel/updates" }, 404, "Not found.\n" },
            { "the Free download sent as a POST", { "POST", "/api/download/maravel-free?platform=mac", "{}" }, 404, "Not found.\n" },
            { "a resume after a cut, with the tag it had", range (etag), 206, package.substr (kept), "application/zip",
              "bytes " + std::to_string (kept) + "-" + std::to_string (package.size() - 1) + "/" + std::to_string (package.size()) },
            { "a resume with an older tag", range ("\"0-0\""), 200, package, "application/zip" },
            { "a resume with an older SHA-256", range ("\"" + std::string (64, '0') + "\""), 200, package, "application/zip" },
            { "a range past the end", freeDownload ("mac", { { "Range", "bytes=" + std::to_string (package.size()) + "-" } }), 416,
              "The range starts past the end of the package.\n", "text/plain", "bytes */" + std::to_string (package.size()) },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (origin.name + ": " + row.name);
            const auto result = send (origin, row.request);
            // A transport failure ends this origin's rows, since the expectations below would read
            // a missing response.
            ASSERT_TRUE (result) << httplib::to_string (result.error());
            EXPECT_EQ (result->status, row.status);
            EXPECT_EQ (result->get_header_value ("Content-Type"), row.contentType);
            EXPECT_EQ (result->get_header_value ("Content-Range"), row.contentRange);

            if (row.feedVersion != nullptr)
            {
                const auto& body = row.request.body;
                // Only feed rows reach here, and their bodies name the product and platform, so a
                // text search recovers the values to verify against.
                const auto edition = body.find ("maravel-free") != std::string::npos ? "Free" : "Premium";
                const auto platform = body.find ("windows-x64") != std::string::npos ? "windows-x64" : "macos-universal";
                EXPECT_NO_THROW ({
                    const auto release = qv::verifyFeed (juce::String::fromUTF8 (result->body.data(), (int) result->body.size()), edition, platform,
                                                         juce::Time::currentTimeMillis() / 1000, true, qv::releasePublicKey());
                    EXPECT_EQ (release.version, row.feedVersion);
                });
            }
            else if (row.contentType == "application/zip")
            {
                // Compared with == so that a mismatch reports sizes, not megabytes of binary.
                EXPECT_TRUE (result->body == row.body) << result->body.size() << " bytes, expected " << row.body.size();
                EXPECT_FALSE (result->get_header_value ("ETag").empty());
            }
            else
            {
                EXPECT_EQ (result->body, row.body);
            }
        }
    }
}

TEST_F (WebService, nginx_lets_caches_keep_packages_a_year_and_what_changes_at_a_publish_a_minute)
{
    // 31536000 seconds is 365 days of 86400 seconds.
    const auto immutable = "public, max-age=31536000, immutable";
    const auto sha256 = packages::sha256 (contentOf (freeMac));

    struct Case
    {
        const char* name;
        Request request;
        int status;
        const char* cacheControl;
    };

    // Only nginx is asked, since these headers come from the shipped site. An empty expectation
    // means the response carries no Cache-Control at all.
    const Case cases[] = {
        { "a feed", check ("maravel-free", "macos-universal"), 200, "max-age=60" },
        { "the current Free package", freeDownload ("mac"), 200, "max-age=60" },
        { "a Premium version's package", premiumDownload ("mac", "2.0.0"), 200, immutable },
        { "a package by its SHA-256", { "GET", "/packages/" + sha256 + ".zip" }, 200, immutable },
        { "a feed by its path", { "GET", "/feeds/maravel-free/macos-universal.json" }, 404, "" },
        { "a routing file", { "GET", "/free/mac.sha256" }, 404, "" },
        { "a publish's temporary dot file", { "GET", "/packages/." + sha256 + ".zip" }, 404, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = send (nginxOrigin, c.request);
        ASSERT_TRUE (result) << httplib::to_string (result.error());
        EXPECT_EQ (result->status, c.status);
        EXPECT_EQ (result->get_header_value ("Cache-Control"), c.cacheControl);
    }
}

TEST_F (WebService, ondrel_update_resumes_a_kept_download_from_nginx_and_installs)
{
    // Half the package kept from a download cut short, with the tag nginx sent.
    const auto package = contentOf (freeMac);
    const auto kept = package.substr (0, package.size() / 2);
    // A full GET only to learn the validator nginx gives the current package.
    const auto etag = send (nginxOrigin, freeDownload ("mac"))->get_header_value ("ETag");
    testing_support::writeBytes (home->state().getChildFile ("free-download.part"), kept.data(), kept.size());
    // The state files describe a download waiting to resume: its version, its full hash, the bytes
    // kept (written as a string) and the validator as a JSON string.
    testing_support::writeText (home->state().getChildFile ("free-download.json"),
                                "{\"version\": \"1.4.0\", \"sha256\": \"" + packages::sha256 (package) + "\", \"bytes\": \""
                                    + std::to_string (kept.size()) + "\", \"validator\": " + jsonString (etag) + "}");
    // Checks that the installer side reads the state as waiting with exactly the kept size, before
    // relying on it.
    ASSERT_EQ (qv::waitingDownload ("Free")->bytes, (juce::int64) kept.size());

    // This program is built to ask nginx's port.
    engine_testing::ChildProgram child (engine_testing::helperProgram ("ondrel-update-from-nginx"), { "install", "Free" });
    const auto out = child.readAll();
    EXPECT_EQ (child.wait(), 0) << out << nginx->errorLog();
    EXPECT_NE (out.find ("Installed 1.4.0 / Free."), std::string::npos) << out;
    EXPECT_TRUE (home->receipt ("Free").existsAsFile());
    EXPECT_TRUE (home->vst3().getChildFile ("Maravel Free.vst3").isDirectory());

    // The installer asked for the rest only, and got it.
    const auto log = nginx->accessLog();
    // A 206 line in the access log shows the installer sent a range request that nginx honoured,
    // rather than fetching the whole package again.
    EXPECT_NE (log.find ("GET /api/download/maravel-free?platform=mac HTTP/1.1 206\n"), std::string::npos) << log;
}

TEST_F (WebService, the_push_copies_the_tree_but_its_dot_files_and_then_removes_what_the_tree_no_longer_has)
{
    const testing_support::TemporaryFolder folder;
    const auto tree = web->child ("tree");
    const auto destination = folder.child ("web");

    // What an earlier push left that the tree has since dropped.
    const auto dropped = destination.getChildFile ("packages/" + std::string (64, '0') + ".zip");
    // A package the tree lacks, left in the destination, must be removed by the push.
    testing_support::writeText (dropped, "an old package");

    std::string output;
    EXPECT_EQ (engine_testing::run (juce::File (ONDREL_SOURCE_DIR).getChildFile ("deploy/ondrel-push-tree"),
                                    { tree.getFullPathName(), destination.getFullPathName() }, &output),
               0)
        << output;

    auto expected = engine_testing::treeOf (tree);
    size_t dotFiles = 0;
    // erase returns the next entry, so the loop advances without invalidating the iterator. The
    // comma expression counts each dot file that is dropped from what the destination should hold.
    for (auto item = expected.begin(); item != expected.end();)
    {
        const auto name = item->first.substr (item->first.rfind ('/') + 1);
        item = name[0] == '.' ? (++dotFiles, expected.erase (item)) : std::next (item);
    }
    // At least one dot file must exist, which the copy in SetUpTestSuite ensures, or this would
    // not show that dot files are skipped.
    EXPECT_GE (dotFiles, 1u);
    EXPECT_EQ (engine_testing::treeOf (destination), expected);
    EXPECT_FALSE (dropped.exists());
}

TEST_F (WebService, ondrel_update_checks_over_https_and_refuses_a_certificate_for_another_host)
{
    // The bind mounts over the CA bundle and hosts file need the private mount namespace, which
    // needs root.
    if (! privateNetwork)
        GTEST_SKIP() << "Trusting a test authority needs root, for a private mount namespace.";

    // The program asks https://updates.example.com on the suite's https port,
    // which this namespace's hosts file puts on loopback; the test authority
    // stands in for the system's CA bundle.
    const testing_support::TemporaryFolder folder;
    std::string output;
    // The script makes a test authority and a certificate for each host, named by host in the
    // folder.
    ASSERT_EQ (engine_testing::run (juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/deploy/test-certificates.sh"),
                                    { folder.path().getFullPathName(), "updates.example.com", "other.example.com" }, &output),
               0)
        << output;
    testing_support::writeText (folder.child ("hosts"), "127.0.0.1 localhost updates.example.com\n");
    const deploy_testing::BindMount authority (folder.child ("ca.pem"), juce::File ("/etc/ssl/certs/ca-certificates.crt"));
    const deploy_testing::BindMount hosts (folder.child ("hosts"), juce::File ("/etc/hosts"));
    // Both bind mounts must hold, or the program would resolve names and trust certificates
    // through the host's real files.
    ASSERT_TRUE (authority.mounted() && hosts.mounted());

    struct Case
    {
        const char* certifiedHost;
        int status;
        const char* out;
        const char* err;
    };

    // A certificate for the requested host gives exit code 100 with the available Premium version.
    // One for another host gives exit code 1 and the connection error.
    const Case cases[] = {
        { "updates.example.com", 100, "Available: 2.1.0 / Premium.\n", "" },
        { "other.example.com", 1, "", "Cannot connect. Check your internet connection.\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.certifiedHost);
        const auto logs = folder.child (juce::String ("nginx-") + c.certifiedHost);
        logs.createDirectory();
        // The server is scoped to one pass of the loop, so it stops before the next case starts
        // another on the same https port.
        deploy_testing::LoopbackNginx https (logs, web->child ("tree"), DEPLOY_HTTPS_PORT, folder.child (juce::String (c.certifiedHost) + ".pem"),
                                             folder.child (juce::String (c.certifiedHost) + ".key"));
        ASSERT_TRUE (https.awaitListening()) << https.errorLog();

        // Standard error goes to a file, which the second case needs in order to match the
        // connection message.
        const auto errors = folder.child ("stderr");
        engine_testing::ChildProgram child (engine_testing::helperProgram ("ondrel-update-over-https"), { "check", "Premium" }, errors);
        EXPECT_EQ (child.readAll(), c.out);
        EXPECT_EQ (child.wait(), c.status);
        EXPECT_EQ (errors.loadFileAsString().toStdString(), c.err);
    }
}

TEST_F (WebService, a_download_under_way_through_nginx_finishes_with_its_package_when_a_publish_comes)
{
    // A tree of its own, on the https port (over plain http here), with a
    // package larger than the connection's buffers can hold.
    const Home other;
    // 16 MiB is far more than socket buffers hold, so most of the package is still unsent when the
    // publish comes.
    const auto before = contentOf (other.publishLarge ("Free", "1.4.0", 16 * 1024 * 1024));
    const auto tree = web->child ("tree-published-during-download");
    deploy_testing::publishTree (other.releases(), tree);

    const auto logs = web->child ("nginx-published-during-download");
    logs.createDirectory();
    deploy_testing::LoopbackNginx nginx (logs, tree, DEPLOY_HTTPS_PORT);
    ASSERT_TRUE (nginx.awaitListening()) << nginx.errorLog();

    httplib::Client client ("127.0.0.1", DEPLOY_HTTPS_PORT);
    std::string received, after;
    const auto result = client.Get ("/api/download/maravel-free?platform=mac", [&] (const char* data, size_t length) {
        // True for exactly one chunk: the one that crosses half the package. With 16 MiB that is
        // the chunk reaching 8 MiB, so the publish happens once, mid-transfer.
        if (received.size() < before.size() / 2 && received.size() + length >= before.size() / 2)
        {
            after = contentOf (other.publish ("Free", "1.5.0"));
            deploy_testing::publishTree (other.releases(), tree);
        }
        received.append (data, length);
        return true;
    });

    ASSERT_TRUE (result) << httplib::to_string (result.error());
    EXPECT_EQ (result->status, 200);
    ASSERT_FALSE (after.empty()) << "the publish never came";
    // The download must finish with the old package's bytes, not a mix with the new one.
    EXPECT_TRUE (received == before) << received.size() << " bytes";

    // The same port, under an Origin built here, since this server is not one of the suite's
    // origins.
    const auto next = send ({ "nginx", DEPLOY_HTTPS_PORT }, freeDownload ("mac"));
    ASSERT_TRUE (next);
    EXPECT_TRUE (next->body == after) << "the next download gets the new package";
}
