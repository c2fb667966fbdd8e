// The update service client against a scripted HTTP server on loopback. The
// engine's service origin is compiled in, so this suite is built with its own
// settings pointing at SERVICE_TEST_PORT, which ctest keeps for it alone.

#include <feed/SignedFeeds.h>

#include <core/Core.h>
#include <support/TestSupport.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace
{
using Answer = std::function<void (const httplib::Request&, httplib::Response&)>;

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
        EXPECT_EQ (recorder.lines.size(), 1280u);
        EXPECT_EQ (recorder.lines.back(), "Downloading / 80.0 MB");
    }
    {
        LoopbackServer server (bodyOfSize (83886081));
        Recorder recorder;
        EXPECT_FAILURE (qv::download (release ("Premium"), recorder.progress()), "Service response exceeds the allowed size.");
        EXPECT_EQ (recorder.lines.size(), 1280u);
    }
}

TEST (download, reports_progress_after_each_chunk_in_tenths_of_a_megabyte)
{
    struct Case
    {
        size_t size;
        std::vector<std::string> lines;
    };

    const Case cases[] = {
        { 0, {} },
        { 1, { "0.0" } },
        { 52428, { "0.0" } },
        { 52429, { "0.1" } },
        { 65536, { "0.1" } },
        { 65537, { "0.1", "0.1" } },
        { 5 * 65536, { "0.1", "0.1", "0.2", "0.3", "0.3" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.size);
        LoopbackServer server (bodyOfSize (c.size));
        Recorder recorder;
        const auto package = qv::download (release ("Free"), recorder.progress());
        EXPECT_EQ (package.getSize(), c.size);

        std::vector<std::string> expected;
        for (const auto& figure : c.lines)
            expected.push_back ("Downloading / " + figure + " MB");
        EXPECT_EQ (recorder.lines, expected);
    }

    LoopbackServer server (bodyOfSize (1048576 + 1));
    Recorder recorder;
    EXPECT_EQ (qv::download (release ("Free"), recorder.progress()).getSize(), 1048577u);
    ASSERT_EQ (recorder.lines.size(), 17u);
    EXPECT_EQ (recorder.lines[15], "Downloading / 1.0 MB");
    EXPECT_EQ (recorder.lines[16], "Downloading / 1.0 MB");
}

TEST (download, reports_the_bytes_received_and_the_size_the_service_stated_after_each_chunk)
{
    using Counts = std::vector<std::pair<juce::int64, juce::int64>>;

    // A body of 150000 bytes: two whole chunks and the rest.
    const Counts stated { { 65536, 150000 }, { 131072, 150000 }, { 150000, 150000 } };
    const Counts unstated { { 65536, -1 }, { 131072, -1 }, { 150000, -1 } };

    struct Case
    {
        const char* name;
        Answer answer;
        Counts counts;
    };

    const Case cases[] = {
        { "with a Content-Length", bodyOfSize (150000), stated },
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
          unstated },
        { "an empty body", bodyOfSize (0), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackServer server (c.answer);

        // Each chunk's progress line comes first, then its byte counts.
        std::vector<std::string> order;
        Counts counts;
        const auto package = qv::download (
            release ("Free"),
            [&] (const juce::String& line) { order.push_back (line.toStdString()); },
            [&] (juce::int64 received, juce::int64 expected)
            {
                order.push_back ("bytes");
                counts.emplace_back (received, expected);
            });

        EXPECT_EQ (package.getSize(), c.counts.empty() ? 0u : 150000u);
        EXPECT_EQ (counts, c.counts);

        std::vector<std::string> expectedOrder;
        for (size_t i = 0; i < c.counts.size(); ++i)
            expectedOrder.insert (expectedOrder.end(), { "Downloading / 0.1 MB", "bytes" });
        EXPECT_EQ (order, expectedOrder);
    }

    // Either callback may be left out.
    LoopbackServer server (bodyOfSize (150000));
    Counts counts;
    EXPECT_EQ (qv::download (release ("Premium"), nullptr, [&] (juce::int64 received, juce::int64 expected) { counts.emplace_back (received, expected); }).getSize(), 150000u);
    EXPECT_EQ (counts, stated);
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

TEST (download, a_body_cut_short_ends_the_read_without_a_failure_of_its_own)
{
    // The caller's hash check rejects the short package. The server breaks
    // off only once the client is reading: a response that has failed
    // before JUCE hands out the stream gives no stream at all.
    std::promise<void> reading;
    auto readingStarted = reading.get_future().share();

    LoopbackServer server ([readingStarted] (const httplib::Request&, httplib::Response& response) {
        response.set_content_provider (200000, "application/zip", [readingStarted] (size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0)
            {
                readingStarted.wait_for (std::chrono::seconds (60));
                return false;
            }
            const std::string piece (70000, 'p');
            return sink.write (piece.data(), piece.size());
        });
    });

    std::vector<std::string> lines;
    const auto package = qv::download (release ("Free"), [&] (const juce::String& line) {
        if (lines.empty())
            reading.set_value();
        lines.push_back (line.toStdString());
    });

    EXPECT_EQ (package.getSize(), 70000u);
    EXPECT_EQ (lines, (std::vector<std::string> { "Downloading / 0.1 MB", "Downloading / 0.1 MB" }));
}
} // namespace
