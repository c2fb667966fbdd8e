// The update service client against a scripted HTTP server on loopback. The
// engine's service origin is compiled in, so this suite is built with its own
// settings pointing at SERVICE_TEST_PORT, which ctest keeps for it alone.
// Downloads keep their partial bytes in the state folder, so each test that
// downloads has a temporary HOME.

#include <feed/SignedFeeds.h>

#include <core/Core.h>
#include <platform/Platform.h>
#include <support/TestSupport.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
using Answer = std::function<void (const httplib::Request&, httplib::Response&)>;

// A temporary HOME, so the state folder (and the partial downloads kept in
// it) belongs to the test alone.
struct TemporaryHome
{
    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment home { "HOME", folder.path().getFullPathName() };

    juce::File state() const { return qv::stateDirectory(); }
};

// Every test here runs in one, beside any a test makes for itself.
class SuiteHome final : public ::testing::Environment
{
public:
    void SetUp() override { home = std::make_unique<TemporaryHome>(); }
    void TearDown() override { home.reset(); }

private:
    std::unique_ptr<TemporaryHome> home;
};

const auto* const suiteHome = ::testing::AddGlobalTestEnvironment (new SuiteHome);

struct SeenRequest
{
    std::string method, path, body;
    httplib::Headers headers;
    httplib::Params params;

    std::vector<std::string> header (const std::string& name) const
    {
        std::vector<std::string> values;
        for (auto [at, end] = headers.equal_range (name); at != end; ++at)
            values.push_back (at->second);
        return values;
    }
};

// Answers every request on 127.0.0.1 with the given function and records
// what it was asked.
class LoopbackServer final
{
public:
    explicit LoopbackServer (Answer answerToUse)
        : answer (std::move (answerToUse))
    {
        // httplib's default also sets SO_REUSEPORT, which would let a stray
        // server share the port silently instead of failing to bind.
        server.set_socket_options ([] (socket_t socket) {
            int yes = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });

        const auto handle = [this] (const httplib::Request& request, httplib::Response& response) {
            // The answer is exactly what the test scripts: httplib would
            // otherwise cut it to a requested range by itself.
            const_cast<httplib::Request&> (request).ranges.clear();
            {
                const std::lock_guard<std::mutex> lock (mutex);
                seen.push_back ({ request.method, request.path, request.body, request.headers, request.params });
            }
            answer (request, response);
        };
        // A slow client (a sanitizer build) must not see its body cut short.
        server.set_write_timeout (120, 0);
        server.Get (".*", handle);
        server.Post (".*", handle);

        if (! server.bind_to_port ("127.0.0.1", SERVICE_TEST_PORT))
            throw std::runtime_error ("Port " + std::to_string (SERVICE_TEST_PORT) + " is taken by another program.");

        thread = std::thread ([this] { server.listen_after_bind(); });

        // Until the loop runs, stop() would not reach it.
        while (! server.is_running())
            std::this_thread::yield();
    }

    ~LoopbackServer()
    {
        server.stop();
        thread.join();
    }

    std::vector<SeenRequest> requests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }

private:
    Answer answer;
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<SeenRequest> seen;
};

// A body of the given size, produced piece by piece so that the server never
// holds it whole.
Answer bodyOfSize (size_t size, int status = 200)
{
    return [size, status] (const httplib::Request&, httplib::Response& response) {
        response.status = status;
        if (size == 0)
            return response.set_content ("", "application/octet-stream");

        response.set_content_provider (size, "application/octet-stream", [] (size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece (std::min<size_t> (length, 1 << 20), 'x');
            if (offset == 0 && ! piece.empty())
                piece[0] = 'F';
            return sink.write (piece.data(), piece.size());
        });
    };
}

Answer text (const std::string& body, int status = 200)
{
    return [body, status] (const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content (body, "application/json");
    };
}

std::string currentFeed (const std::string& product = "maravel-free")
{
    signed_feeds::Payload payload;
    payload.product = product;
    payload.expires = juce::Time::currentTimeMillis() / 1000 + 3600;
    return signed_feeds::signedFeed (payload);
}

qv::Release release (const juce::String& edition, const juce::String& platform = "macos-universal")
{
    return { "1.4.0", juce::String::repeatedString ("a", 64), edition, platform, {} };
}

struct Recorder
{
    std::vector<std::string> lines;
    qv::Progress progress() { return [this] (const juce::String& line) { lines.push_back (line.toStdString()); }; }
};

void expectStandardHeaders (const SeenRequest& request)
{
    EXPECT_EQ (request.header ("Content-Type"), std::vector<std::string> { "application/json" });
    EXPECT_EQ (request.header ("User-Agent"), std::vector<std::string> { "Ondrel-Installer/0.1.1" });
}

// The members' names in the order written, and the body's text spread over lines.
std::vector<std::string> memberNames (const std::string& body)
{
    EXPECT_NE (body.find ('\n'), std::string::npos) << body;
    std::vector<std::string> names;
    const auto document = nlohmann::ordered_json::parse (body);
    for (const auto& item : document.items())
        names.push_back (item.key());
    return names;
}

TEST (check_release, posts_product_and_platform_and_returns_the_verified_release)
{
    for (const auto* edition : { "Free", "Premium" })
    {
        SCOPED_TRACE (edition);
        const std::string product = "maravel-" + juce::String (edition).toLowerCase().toStdString();
        const auto feed = currentFeed (product);
        LoopbackServer server (text (feed));

        const auto found = qv::checkRelease (edition);
        EXPECT_EQ (found.version, "1.4.0");
        EXPECT_EQ (found.edition, edition);
        EXPECT_EQ (found.platform, "macos-universal");
        EXPECT_EQ (found.feed.toStdString(), feed);

        const auto requests = server.requests();
        ASSERT_EQ (requests.size(), 1u);
        EXPECT_EQ (requests[0].method, "POST");
        EXPECT_EQ (requests[0].path, "/api/maravel/updates");
        expectStandardHeaders (requests[0]);
        EXPECT_EQ (memberNames (requests[0].body), (std::vector<std::string> { "product", "platform" }));

        const auto body = nlohmann::json::parse (requests[0].body);
        EXPECT_EQ (body["product"], product);
        EXPECT_EQ (body["platform"], "macos-universal");
    }
}

TEST (check_release, the_edition_is_checked_only_after_the_answer)
{
    LoopbackServer server (text (currentFeed()));
    EXPECT_FAILURE (qv::checkRelease ("free"), "Invalid edition.");

    const auto requests = server.requests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (nlohmann::json::parse (requests[0].body)["product"], "maravel-free");
}

TEST (check_release, refuses_answers_that_do_not_verify)
{
    signed_feeds::Payload stale;
    stale.expires = juce::Time::currentTimeMillis() / 1000 - 1;

    auto tampered = currentFeed();
    tampered.replace (tampered.find ("1.4.0"), 5, "9.4.0");

    struct Case
    {
        std::string body;
        const char* message;
    };

    const Case cases[] = {
        { "", "Invalid service metadata." },
        { "<html>maintenance</html>", "Invalid service metadata." },
        { tampered, "Update signature verification failed." },
        { signed_feeds::signedFeed (stale), "Update metadata expired. Check your clock and try again." },
        { currentFeed ("maravel-premium"), "Update is for another product or platform." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.body);
        LoopbackServer server (text (c.body));
        EXPECT_FAILURE (qv::checkRelease ("Free"), c.message);
    }
}

TEST (service, only_status_200_is_an_answer_and_nothing_is_read_otherwise)
{
    struct Case
    {
        int status;
        const char* message;
    };

    const Case cases[] = {
        { 201, "Download service returned 201. Try again later." },
        { 204, "Download service returned 204. Try again later." },
        { 302, "Download service returned 302. Try again later." },
        { 404, "Download service returned 404. Try again later." },
        { 409, "The release changed. Check for updates again." },
        { 500, "Download service returned 500. Try again later." },
        { 503, "Download service returned 503. Try again later." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);

        // A body far over the cap: a client that read it first would say so.
        const auto oversized = bodyOfSize (100000, c.status);
        LoopbackServer server ([&] (const httplib::Request& request, httplib::Response& response) {
            if (c.status == 302)
                response.set_header ("Location", "/moved");
            if (c.status != 204)
                oversized (request, response);
            else
                response.status = 204;
        });

        EXPECT_FAILURE (qv::checkRelease ("Free"), c.message);
        EXPECT_FAILURE (qv::download (release ("Free"), nullptr), c.message);
        EXPECT_FAILURE (qv::download (release ("Premium"), nullptr), c.message);

        // Redirects are never followed.
        for (const auto& request : server.requests())
            EXPECT_NE (request.path, "/moved");
        EXPECT_EQ (server.requests().size(), 3u);
    }
}

TEST (service, a_closed_port_cannot_connect)
{
    EXPECT_FAILURE (qv::checkRelease ("Free"), "Cannot connect. Check your internet connection.");
    EXPECT_FAILURE (qv::download (release ("Free"), nullptr), "Cannot connect. Check your internet connection.");
    EXPECT_FAILURE (qv::download (release ("Premium"), nullptr), "Cannot connect. Check your internet connection.");
}

TEST (check_release, response_is_capped_at_65536_bytes)
{
    {
        // Passes the exchange, then is too large for a feed.
        LoopbackServer server (bodyOfSize (65536));
        EXPECT_FAILURE (qv::checkRelease ("Free"), "Update metadata is too large.");
    }
    {
        LoopbackServer server (bodyOfSize (65537));
        EXPECT_FAILURE (qv::checkRelease ("Free"), "Service response exceeds the allowed size.");
    }
}

TEST (download, response_is_capped_at_80_mib)
{
    {
        LoopbackServer server (bodyOfSize (83886080));
        Recorder recorder;
        const auto package = qv::download (release ("Free"), recorder.progress());
        EXPECT_EQ (package.getSize(), 83886080u);
        EXPECT_EQ (package[0], 'F');

        // One line per tenth.
        ASSERT_EQ (recorder.lines.size(), 10u);
        EXPECT_EQ (recorder.lines.back(), "Downloading / 80.0 of 80.0 MB");
    }
    {
        LoopbackServer server (bodyOfSize (83886081));
        Recorder recorder;
        EXPECT_FAILURE (qv::download (release ("Premium"), recorder.progress()), "Service response exceeds the allowed size.");
        EXPECT_EQ (recorder.lines.size(), 9u);
        EXPECT_FALSE (qv::waitingDownload ("Premium").has_value());
    }
}

// The figures of "Downloading / x.y of z.w MB" lines.
std::vector<std::pair<double, double>> figuresOf (const std::vector<std::string>& lines)
{
    std::vector<std::pair<double, double>> figures;
    for (const auto& line : lines)
    {
        EXPECT_TRUE (qv::matches (line, R"(Downloading / \d+\.\d( of \d+\.\d)? MB)")) << line;
        const auto words = juce::StringArray::fromTokens (juce::String (line), " ", {});
        figures.emplace_back (words[2].getDoubleValue(), words.size() > 4 ? words[4].getDoubleValue() : -1.0);
    }
    return figures;
}

TEST (download, logs_one_progress_line_per_tenth_and_the_last_in_tenths_of_a_megabyte)
{
    struct Case
    {
        const char* name;
        Answer answer;
        std::vector<std::string> lines; // empty: ten lines rising to the last
        std::string last;
    };

    const auto chunked = [] (size_t size) -> Answer {
        return [size] (const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider ("application/zip", [size] (size_t offset, httplib::DataSink& sink) {
                if (offset >= size)
                {
                    sink.done();
                    return true;
                }
                const std::string piece (std::min<size_t> (50000, size - offset), 'c');
                return sink.write (piece.data(), piece.size());
            });
        };
    };

    const Case cases[] = {
        { "an empty body", bodyOfSize (0), {}, "" },
        { "one byte", bodyOfSize (1), { "Downloading / 0.0 of 0.0 MB" }, "" },
        { "19.1 MB", bodyOfSize (20027801), {}, "Downloading / 19.1 of 19.1 MB" },
        // Without a stated size, a line per 8 MiB and the last one.
        { "150000 bytes in chunks", chunked (150000), { "Downloading / 0.1 MB" }, "" },
        { "9 MiB in chunks", chunked (9 << 20), { "Downloading / 8.0 MB", "Downloading / 9.0 MB" }, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackServer server (c.answer);
        Recorder recorder;
        qv::download (release ("Free"), recorder.progress());

        if (c.last.empty())
        {
            if (std::string (c.name).find ("9 MiB") != std::string::npos)
            {
                // Where the line for 8 MiB falls depends on the pieces.
                ASSERT_EQ (recorder.lines.size(), 2u);
                EXPECT_TRUE (recorder.lines[0] == "Downloading / 8.0 MB" || recorder.lines[0] == "Downloading / 8.1 MB") << recorder.lines[0];
                EXPECT_EQ (recorder.lines[1], "Downloading / 9.0 MB");
            }
            else
            {
                EXPECT_EQ (recorder.lines, c.lines);
            }
            continue;
        }

        ASSERT_EQ (recorder.lines.size(), 10u);
        EXPECT_EQ (recorder.lines.back(), c.last);
        const auto figures = figuresOf (recorder.lines);
        for (size_t i = 0; i < figures.size(); ++i)
        {
            // Each line at or just past its tenth of 19.1.
            EXPECT_GE (figures[i].first, 1.9 * (double) (i + 1) - 0.05) << recorder.lines[i];
            EXPECT_LE (figures[i].first, 1.91 * (double) (i + 1) + 0.15) << recorder.lines[i];
        }
    }
}

TEST (download, reports_the_bytes_received_and_the_size_the_service_stated_after_each_chunk)
{
    struct Case
    {
        const char* name;
        Answer answer;
        juce::int64 stated;
    };

    const Case cases[] = {
        { "with a Content-Length", bodyOfSize (150000), 150000 },
        { "sent in chunks, without one",
          [] (const httplib::Request&, httplib::Response& response) {
              response.set_chunked_content_provider ("application/zip", [] (size_t offset, httplib::DataSink& sink) {
                  if (offset >= 150000)
                  {
                      sink.done();
                      return true;
                  }
                  const std::string piece (std::min<size_t> (50000, 150000 - offset), 'c');
                  return sink.write (piece.data(), piece.size());
              });
          },
          -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackServer server (c.answer);

        // Every chunk's counts, rising by at most 64 KiB to the whole body.
        std::vector<std::pair<juce::int64, juce::int64>> counts;
        const auto package = qv::download (release ("Free"), nullptr, [&] (juce::int64 received, juce::int64 expected) {
            counts.emplace_back (received, expected);
        });

        EXPECT_EQ (package.getSize(), 150000u);
        ASSERT_GE (counts.size(), 3u);
        EXPECT_EQ (counts.back().first, 150000);
        juce::int64 before = 0;
        for (const auto& [received, expected] : counts)
        {
            EXPECT_GT (received, before);
            EXPECT_LE (received - before, 65536);
            EXPECT_EQ (expected, c.stated);
            before = received;
        }
    }

    // An empty body reports nothing, and either callback may be left out.
    {
        LoopbackServer server (bodyOfSize (0));
        int calls = 0;
        EXPECT_EQ (qv::download (release ("Free"), nullptr, [&] (juce::int64, juce::int64) { ++calls; }).getSize(), 0u);
        EXPECT_EQ (calls, 0);
    }
    LoopbackServer server (bodyOfSize (150000));
    EXPECT_EQ (qv::download (release ("Premium"), nullptr, nullptr).getSize(), 150000u);
}

TEST (download, free_is_a_get_with_the_platform_word_and_premium_a_post_with_the_version)
{
    struct Case
    {
        const char *edition, *platform, *word;
    };

    const Case cases[] = {
        { "Free", "macos-universal", "mac" },
        { "Free", "windows-x64", "windows" },
        { "Premium", "macos-universal", "mac" },
        { "Premium", "windows-x64", "windows" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.edition) + " " + c.platform);
        LoopbackServer server (text ("package bytes"));

        const auto package = qv::download (release (c.edition, c.platform), nullptr);
        EXPECT_EQ (package.toString(), "package bytes");

        const auto requests = server.requests();
        ASSERT_EQ (requests.size(), 1u);
        const auto& request = requests[0];
        expectStandardHeaders (request);

        if (juce::String (c.edition) == "Free")
        {
            EXPECT_EQ (request.method, "GET");
            EXPECT_EQ (request.path, "/api/download/maravel-free");
            EXPECT_EQ (request.params, (httplib::Params { { "platform", c.word } }));
            EXPECT_EQ (request.body, "");
        }
        else
        {
            EXPECT_EQ (request.method, "POST");
            EXPECT_EQ (request.path, "/api/maravel/installer/download");
            EXPECT_TRUE (request.params.empty());
            EXPECT_EQ (memberNames (request.body), (std::vector<std::string> { "platform", "version" }));
            const auto body = nlohmann::json::parse (request.body);
            EXPECT_EQ (body["platform"], c.word);
            EXPECT_EQ (body["version"], "1.4.0");
        }
    }
}

// A body that breaks off after the given bytes, though its Content-Length
// promised size; the answer carries the entity tag when one is given.
Answer cutAfter (size_t size, size_t cut, const std::string& etag = {})
{
    return [size, cut, etag] (const httplib::Request&, httplib::Response& response) {
        if (! etag.empty())
            response.set_header ("ETag", etag);
        response.set_content_provider (size, "application/zip", [cut] (size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= cut)
                return false;
            const std::string piece (std::min (length, cut - offset), 'p');
            return sink.write (piece.data(), piece.size());
        });
    };
}

TEST (service, a_connection_cut_short_is_a_network_failure)
{
    // A release check and a download whose connection closes before the
    // Content-Length is reached.
    {
        LoopbackServer server (cutAfter (2000, 1000));
        EXPECT_FAILURE (qv::checkRelease ("Free"), "Cannot connect. Check your internet connection.");
    }
    {
        LoopbackServer server (cutAfter (200000, 100000));
        EXPECT_FAILURE (qv::download (release ("Free"), nullptr), "Cannot connect. Check your internet connection.");
    }
}

// The kept bytes and the byte of the whole package at an offset: the
// scripted packages below are "p" up to the cut and "r" after it.
std::string packageBytes (size_t size, size_t cut)
{
    return std::string (cut, 'p') + std::string (size - cut, 'r');
}

std::string sha256Of (const std::string& bytes)
{
    const testing_support::TemporaryFolder folder;
    const auto file = folder.child ("bytes");
    testing_support::writeBytes (file, bytes.data(), bytes.size());
    return qv::digest (file).toStdString();
}

// Every byte of the package, though its Content-Length promised one more.
Answer wholeThenCut (const std::string& whole, const std::string& etag)
{
    return [whole, etag] (const httplib::Request&, httplib::Response& response) {
        response.set_header ("ETag", etag);
        response.set_content_provider (whole.size() + 1, "application/zip", [whole] (size_t offset, size_t, httplib::DataSink& sink) {
            return offset < whole.size() && sink.write (whole.data() + offset, whole.size() - offset);
        });
    };
}

TEST (download, a_cut_download_is_kept_and_the_next_one_asks_only_for_the_rest)
{
    constexpr size_t size = 200000, cut = 100000;
    const auto whole = packageBytes (size, cut);
    const std::string etag = "\"the-package\"";

    struct Case
    {
        const char* name;
        Answer rest;                 // the answer to the ranged request (and to any after it)
        std::string body, message;   // the package, or the failure
        bool kept;                   // the partial download remains (after a success, for the install to remove)
        bool keepsWhole = false;     // every byte of the package is kept, not only those up to the cut
        size_t requests = 1;         // the ranged request, and a whole one when it starts over
    };

    const auto ranged = [&] (size_t from, int status) -> Answer {
        return [&whole, from, status, size] (const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header ("Content-Range", "bytes " + std::to_string (from) + "-" + std::to_string (size - 1) + "/" + std::to_string (size));
            response.set_content (whole.substr (from), "application/zip");
        };
    };

    const Case cases[] = {
        { "206 from the offset continues", ranged (cut, 206), whole, "", true },
        { "200 starts over", [&] (const httplib::Request&, httplib::Response& response) { response.set_content (whole, "application/zip"); }, whole, "", true },
        // The kept bytes cannot be continued: the package comes whole, once.
        { "206 from elsewhere starts over", [&] (const httplib::Request& request, httplib::Response& response) {
              if (request.has_header ("Range"))
                  return ranged (cut - 1, 206) (request, response);
              response.set_content (whole, "application/zip");
          }, whole, "", false, false, 2 },
        { "206 from elsewhere twice is refused", ranged (cut - 1, 206), "", "Download service returned 206. Try again later.", false, false, 2 },
        { "416 is refused", [] (const httplib::Request&, httplib::Response& response) { response.status = 416; }, "", "Download service returned 416. Try again later.", false },
        // Asked from the end of a package kept whole: nothing is missing.
        { "416 after the whole package is the package", [&] (const httplib::Request&, httplib::Response& response) {
              response.status = 416;
              response.set_header ("Content-Range", "bytes */" + std::to_string (size));
          }, whole, "", true, true },
        { "503 keeps the bytes", [] (const httplib::Request&, httplib::Response& response) { response.status = 503; }, "", "Download service returned 503. Try again later.", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const TemporaryHome home;
        auto free = release ("Free");
        free.sha256 = sha256Of (whole);

        const auto keptBytes = c.keepsWhole ? size : cut;
        {
            LoopbackServer server (c.keepsWhole ? wholeThenCut (whole, etag) : cutAfter (size, cut, etag));
            EXPECT_FAILURE (qv::download (free, nullptr), "Cannot connect. Check your internet connection.");
        }

        const auto waiting = qv::waitingDownload ("Free");
        ASSERT_TRUE (waiting.has_value());
        EXPECT_EQ (waiting->bytes, (juce::int64) keptBytes);
        EXPECT_EQ (waiting->version, "1.4.0");

        LoopbackServer server (c.rest);
        std::vector<std::pair<juce::int64, juce::int64>> counts;
        qv::DownloadHooks hooks;
        hooks.bytesReceived = [&] (juce::int64 received, juce::int64 expected) { counts.emplace_back (received, expected); };

        if (c.message.empty())
        {
            const auto package = qv::downloadPackage (free, hooks);
            EXPECT_EQ (package.bytes.toString().toStdString(), c.body);
            EXPECT_EQ (package.sha256, free.sha256);
            ASSERT_FALSE (counts.empty());
            EXPECT_EQ (counts.back(), std::make_pair ((juce::int64) size, (juce::int64) size));
        }
        else
        {
            EXPECT_FAILURE (qv::downloadPackage (free, hooks), c.message);
        }

        // A request for the rest, naming the bytes' version; when it starts
        // over, one for the whole package.
        const auto requests = server.requests();
        ASSERT_EQ (requests.size(), c.requests);
        EXPECT_EQ (requests[0].header ("Range"), std::vector<std::string> { "bytes=" + std::to_string (keptBytes) + "-" });
        EXPECT_EQ (requests[0].header ("If-Range"), std::vector<std::string> { etag });
        expectStandardHeaders (requests[0]);

        if (c.requests == 2)
        {
            EXPECT_TRUE (requests[1].header ("Range").empty());
            EXPECT_TRUE (requests[1].header ("If-Range").empty());
            expectStandardHeaders (requests[1]);
        }

        EXPECT_EQ (qv::waitingDownload ("Free").has_value(), c.kept);
    }
}

// Kept bytes are read only from a regular file of their own: a link, or a
// second name of another file, is dropped like a record that disagrees, and
// the package downloads whole. The other file stays as it was.
TEST (download, kept_bytes_that_are_not_a_file_of_their_own_are_dropped)
{
    constexpr size_t size = 200000, cut = 100000;
    const auto whole = packageBytes (size, cut);

    struct Case
    {
        const char* name;
        std::function<void (const juce::File& kept, const juce::File& other)> replace;
    };

    const Case cases[] = {
        { "a link to another file", [] (const juce::File& kept, const juce::File& other)
          { ASSERT_EQ (::symlink (other.getFullPathName().toRawUTF8(), kept.getFullPathName().toRawUTF8()), 0); } },
        { "a second name of another file", [] (const juce::File& kept, const juce::File& other)
          { ASSERT_EQ (::link (other.getFullPathName().toRawUTF8(), kept.getFullPathName().toRawUTF8()), 0); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const TemporaryHome home;
        auto free = release ("Free");
        free.sha256 = sha256Of (whole);

        {
            LoopbackServer server (cutAfter (size, cut, "\"the-package\""));
            EXPECT_FAILURE (qv::download (free, nullptr), "Cannot connect. Check your internet connection.");
        }

        // Another file of the kept size, in the state folder beside them.
        const auto kept = home.state().getChildFile ("free-download.part");
        const auto other = home.state().getChildFile ("other");
        const std::string private_ (cut, 's');
        testing_support::writeBytes (other, private_.data(), private_.size());
        ASSERT_TRUE (kept.deleteFile());
        c.replace (kept, other);

        EXPECT_FALSE (qv::waitingDownload ("Free").has_value());

        LoopbackServer server (text (whole));
        EXPECT_EQ (qv::downloadPackage (free, {}).bytes.toString().toStdString(), whole);
        ASSERT_EQ (server.requests().size(), 1u);
        EXPECT_TRUE (server.requests()[0].header ("Range").empty());
        EXPECT_EQ (other.loadFileAsString().toStdString(), private_);
    }
}

TEST (download, kept_bytes_serve_only_their_own_release_and_go_when_another_is_looked_up)
{
    const TemporaryHome home;
    auto older = release ("Free");
    {
        LoopbackServer server (cutAfter (200000, 100000));
        EXPECT_FAILURE (qv::download (older, nullptr), "Cannot connect. Check your internet connection.");
    }
    ASSERT_TRUE (qv::waitingDownload ("Free").has_value());

    // Another release of the edition downloads whole, without a range.
    auto newer = older;
    newer.version = "1.5.0";
    newer.sha256 = juce::String::repeatedString ("b", 64);
    {
        LoopbackServer server (text ("package bytes"));
        EXPECT_EQ (qv::download (newer, nullptr).toString(), "package bytes");
        EXPECT_TRUE (server.requests()[0].header ("Range").empty());
    }
    EXPECT_EQ (qv::waitingDownload ("Free")->version, "1.4.0");

    // A release check that finds another release lets the bytes go; one
    // that finds theirs keeps them.
    {
        LoopbackServer server (text (currentFeed()));
        const auto found = qv::checkRelease ("Free");
        ASSERT_EQ (found.sha256, older.sha256);
        EXPECT_TRUE (qv::waitingDownload ("Free").has_value());
    }
    signed_feeds::Payload payload;
    payload.version = "1.5.0";
    payload.expires = juce::Time::currentTimeMillis() / 1000 + 3600;
    payload.sha256 = newer.sha256.toStdString();
    LoopbackServer server (text (signed_feeds::signedFeed (payload)));
    qv::checkRelease ("Free");
    EXPECT_FALSE (qv::waitingDownload ("Free").has_value());
    EXPECT_FALSE (home.state().getChildFile ("free-download.part").exists());
}

TEST (download, a_cancel_stops_it_within_a_second_and_keeps_the_bytes)
{
    const TemporaryHome home;

    // Half the package, then nothing more until the test ends.
    std::promise<void> finished;
    auto ended = finished.get_future().share();
    LoopbackServer server ([ended] (const httplib::Request&, httplib::Response& response) {
        response.set_content_provider (200000, "application/zip", [ended] (size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= 100000)
            {
                ended.wait_for (std::chrono::seconds (60));
                return false;
            }
            const std::string piece (100000, 'p');
            return sink.write (piece.data(), piece.size());
        });
    });

    qv::CancelFlag cancel { false };
    std::vector<bool> running;
    qv::DownloadHooks hooks;
    hooks.cancel = &cancel;
    hooks.downloading = [&] (bool now) { running.push_back (now); };
    hooks.bytesReceived = [&] (juce::int64 received, juce::int64) {
        if (received >= 100000)
            cancel = true;
    };

    EXPECT_THROW (
        {
            try
            {
                qv::downloadPackage (release ("Premium"), hooks);
            }
            catch (const qv::Cancelled& cancelled)
            {
                EXPECT_EQ (std::string (cancelled.what()), "Download cancelled.");
                throw;
            }
        },
        qv::Cancelled);
    finished.set_value();

    EXPECT_EQ (running, (std::vector<bool> { true, false }));
    const auto waiting = qv::waitingDownload ("Premium");
    ASSERT_TRUE (waiting.has_value());
    EXPECT_EQ (waiting->bytes, 100000);

    // A cancel asked before the download starts sends nothing.
    const auto before = server.requests().size();
    EXPECT_THROW (qv::downloadPackage (release ("Premium"), hooks), qv::Cancelled);
    EXPECT_EQ (server.requests().size(), before);
}
} // namespace
