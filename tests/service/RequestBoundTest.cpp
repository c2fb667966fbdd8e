// Requests against services that answer and then stall or trickle. This suite's
// engine is built with short time limits (release check 2 s, download 4 s in
// all, 1.5 s for each next 64 KiB) instead of the product's 60 s, 30 min and
// 30 s, and talks to BOUND_TEST_PORT, which ctest keeps for it alone.

#include <core/Core.h>
#include <support/TestSupport.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// A download cut off keeps its bytes in the state folder: under a temporary
// HOME, for the whole suite.
class SuiteHome final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        folder = std::make_unique<testing_support::TemporaryFolder>();
        home = std::make_unique<testing_support::ScopedEnvironment> ("HOME", folder->path().getFullPathName());
    }

    void TearDown() override
    {
        home.reset();
        folder.reset();
    }

private:
    std::unique_ptr<testing_support::TemporaryFolder> folder;
    std::unique_ptr<testing_support::ScopedEnvironment> home;
};

const auto* const suiteHome = ::testing::AddGlobalTestEnvironment (new SuiteHome);

struct Pace
{
    size_t piece;                             // bytes sent at each beat, 0 for none
    std::chrono::milliseconds beat;           // time between pieces
    std::chrono::milliseconds giveUpAfter;    // then the body ends cut short
};

// Answers every request with status 200 and headers for a large body, then
// sends it at the given pace. The body ends cut short after giveUpAfter, well
// past the engine's bounds, so that a client without bounds ends too (with
// a short body that the caller's checks would reject).
class PacedServer final
{
public:
    explicit PacedServer (Pace paceToUse)
        : pace (paceToUse)
    {
        server.set_socket_options ([] (socket_t socket) {
            int yes = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });

        const auto answer = [this] (const httplib::Request&, httplib::Response& response) {
            const auto giveUp = std::chrono::steady_clock::now() + pace.giveUpAfter;
            response.set_content_provider (80000000, "application/octet-stream",
                                           [this, giveUp] (size_t, size_t, httplib::DataSink& sink) {
                                               std::this_thread::sleep_for (pace.beat);
                                               if (stopping || std::chrono::steady_clock::now() > giveUp)
                                                   return false;

                                               const std::string piece (pace.piece, 'x');
                                               return piece.empty() || sink.write (piece.data(), piece.size());
                                           });
        };
        server.Get (".*", answer);
        server.Post (".*", answer);

        if (! server.bind_to_port ("127.0.0.1", BOUND_TEST_PORT))
            throw std::runtime_error ("Port " + std::to_string (BOUND_TEST_PORT) + " is taken by another program.");

        thread = std::thread ([this] { server.listen_after_bind(); });

        while (! server.is_running())
            std::this_thread::yield();
    }

    ~PacedServer()
    {
        stopping = true;
        server.stop();
        thread.join();
    }

private:
    Pace pace;
    std::atomic<bool> stopping { false };
    httplib::Server server;
    std::thread thread;
};

qv::Release release (const juce::String& edition)
{
    return { "1.4.0", juce::String::repeatedString ("a", 64), edition, "macos-universal", {} };
}

TEST (request_bounds, a_stalled_or_trickling_service_cannot_hold_a_request)
{
    struct Case
    {
        const char* name;
        Pace pace;
        std::function<void()> request;
    };

    const auto check = [] { qv::checkRelease ("Free"); };
    const auto freeDownload = [] { qv::download (release ("Free"), nullptr); };
    const auto premiumDownload = [] { qv::download (release ("Premium"), [] (const juce::String&) {}); };

    const Case cases[] = {
        { "release check, nothing after the headers", { 0, 100ms, 8s }, check },
        // 200 bytes a second: above the low-speed limit JUCE gives curl.
        { "release check, a trickle", { 20, 100ms, 8s }, check },
        { "download, nothing after the headers", { 0, 100ms, 8s }, freeDownload },
        // 10 KiB a second, under 64 KiB in each stall window.
        { "download, a trickle", { 1024, 100ms, 8s }, premiumDownload },
        // 64 KiB in every 200 ms never stalls, but runs past the whole bound.
        { "download, steady but endless", { 65536, 200ms, 12s }, freeDownload },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PacedServer server (c.pace);
        EXPECT_FAILURE (c.request(), "Cannot connect. Check your internet connection.");
    }
}
} // namespace
