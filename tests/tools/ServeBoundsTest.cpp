// The development service under clients that would starve or swell it: slow,
// idle and flooding ones, from one loopback address or from many.

#include "ReleaseTool.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace
{
using testing_support::TemporaryFolder;
using namespace release_tool;

const std::string releaseCheck = R"({"product": "maravel-free", "platform": "macos-universal"})";

// A release check whose head carries the extra header lines.
std::string releaseCheckWith (const std::string& extraLines)
{
    return "POST /api/maravel/updates HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n" + extraLines
           + "Content-Length: " + std::to_string (releaseCheck.size()) + "\r\n\r\n" + releaseCheck;
}

std::string headerLines (int count, const std::string& value)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "X-Padding: " + value + "\r\n";
    return lines;
}

// Header lines of five bytes each ("X:y"), about this many bytes of them.
std::string shortLines (size_t bytes)
{
    std::string lines;
    lines.reserve (bytes);
    while (lines.size() + 5 <= bytes)
        lines += "X:y\r\n";
    return lines;
}

// Sends the bytes for as long as the service takes them; then its answer.
std::string sendAndAnswer (int socket, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();)
    {
        const auto count = ::send (socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += (size_t) count;
    }
    return answerOn (socket);
}

// A figure in kB from /proc/<pid>/status ("VmRSS", "VmHWM").
long memoryOf (pid_t process, const std::string& name)
{
    std::ifstream status ("/proc/" + std::to_string (process) + "/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind (name + ":", 0) == 0)
            return std::stol (line.substr (name.size() + 1));
    return -1;
}

// Connections from many loopback addresses (127.0.2.1 and on), each with a
// request begun that goes on by one byte a second until the guard goes.
class SlowClients final
{
public:
    SlowClients (int clients, int connectionsEach)
    {
        for (int client = 1; client <= clients; ++client)
        {
            const auto source = "127.0.2." + std::to_string (client);
            for (int i = 0; i < connectionsEach; ++i)
                if (const auto socket = connectFrom (source.c_str()); socket >= 0)
                {
                    const std::string begun = "POST /api/maravel/updates HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
                    ::send (socket, begun.data(), begun.size(), MSG_NOSIGNAL);
                    sockets.push_back (socket);
                }
        }

        trickle = std::thread ([this] {
            std::unique_lock<std::mutex> lock (mutex);
            while (! stopped.wait_for (lock, std::chrono::seconds (1), [this] { return stopping; }))
                for (const auto socket : sockets)
                    ::send (socket, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
    }

    ~SlowClients()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        stopped.notify_one();
        trickle.join();
        for (const auto socket : sockets)
            ::close (socket);
    }

    size_t connections() const { return sockets.size(); }

private:
    std::vector<int> sockets;
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread trickle;
};

TEST (release_tool, serve_answers_beside_slow_clients_from_a_hundred_addresses)
{
    TemporaryFolder releases;
    const auto package = publish (releases.path(), releaseOf ("Free", "1.4.0"));
    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;

    // Every address of 127.0.0.0/8 is a client of its own: a hundred of them
    // with eight connections each, every one a request begun and trickling
    // in a byte a second, as slowly as the service lets it.
    SlowClients slow (100, 8);
    EXPECT_EQ (slow.connections(), 800u);

    // The installer's check and download are answered beside them.
    const auto found = qv::checkRelease ("Free");
    EXPECT_EQ (found.version, "1.4.0");
    EXPECT_EQ (downloaded (found), contentOf (package));
}

TEST (release_tool, serve_refuses_a_request_head_past_its_bounds)
{
    TemporaryFolder releases;
    publish (releases.path(), releaseOf ("Free", "1.4.0"));
    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;

    // The head may hold 16 KiB and 100 header lines; the release check's
    // own head has four of them.
    struct Case
    {
        const char* name;
        std::string request;
        const char* statusLine;
    };

    const Case cases[] = {
        { "just under 16 KiB", releaseCheckWith (headerLines (8, std::string (1900, 'x'))), "HTTP/1.1 200 OK\r\n" },
        { "over 16 KiB in long lines", releaseCheckWith (headerLines (9, std::string (1900, 'x'))), "HTTP/1.1 400 Bad Request\r\n" },
        { "100 header lines", releaseCheckWith (headerLines (96, "x")), "HTTP/1.1 200 OK\r\n" },
        { "101 header lines", releaseCheckWith (headerLines (97, "x")), "HTTP/1.1 400 Bad Request\r\n" },
        { "a megabyte of short lines", releaseCheckWith (shortLines (1 << 20)), "HTTP/1.1 400 Bad Request\r\n" },
    };

    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        const auto socket = connectFrom (("127.0.4." + std::to_string (i + 1)).c_str());
        ASSERT_GE (socket, 0);
        const auto answer = sendAndAnswer (socket, c.request);
        ::close (socket);
        EXPECT_EQ (answer.substr (0, std::string (c.statusLine).size()), c.statusLine) << answer.substr (0, 200);
    }
}

TEST (release_tool, serve_memory_stays_bounded_under_a_flood_of_header_lines)
{
    TemporaryFolder releases;
    publish (releases.path(), releaseOf ("Free", "1.4.0"));
    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");
    const auto before = memoryOf (service.pid(), "VmHWM");
    ASSERT_GT (before, 0);

    // Sixteen clients at once, each sending two megabytes of short header
    // lines inside the four seconds a request may take, and waiting until the
    // service closes the connection. Kept whole, that is over 400 MB.
    std::vector<std::thread> floods;
    for (int i = 0; i < 16; ++i)
        floods.emplace_back ([i] {
            const auto socket = connectFrom (("127.0.3." + std::to_string (i + 1)).c_str());
            if (socket >= 0)
                sendAndAnswer (socket, "POST /api/maravel/updates HTTP/1.1\r\nHost: 127.0.0.1\r\n" + shortLines (2 << 20));
            ::close (socket);
        });
    for (auto& flood : floods)
        flood.join();

    // Its peak resident memory grew by a few megabytes at most.
    const auto after = memoryOf (service.pid(), "VmHWM");
    EXPECT_LT (after - before, 32 * 1024) << "VmHWM " << before << " kB before, " << after << " kB after; VmRSS now "
                                          << memoryOf (service.pid(), "VmRSS") << " kB";
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");
}

TEST (release_tool, serve_cannot_be_starved_by_slow_idle_or_flooding_clients)
{
    TemporaryFolder releases;
    publish (releases.path(), releaseOf ("Free", "1.4.0"));
    Service service (releases.path());
    ASSERT_TRUE (service.listening()) << service.output;

    // Nine hundred idle connections from one client, and forty from others
    // that have begun a request and send nothing more.
    std::vector<int> sockets;
    for (int i = 0; i < 900; ++i)
        if (const auto socket = connectFrom ("127.0.0.2"); socket >= 0)
            sockets.push_back (socket);
    for (int i = 0; i < 40; ++i)
    {
        const auto source = "127.0.1." + std::to_string (i + 1);
        if (const auto socket = connectFrom (source.c_str()); socket >= 0)
        {
            ::send (socket, "P", 1, MSG_NOSIGNAL);
            sockets.push_back (socket);
        }
    }
    ASSERT_GT (sockets.size(), 40u);

    // The installer is answered beside them.
    EXPECT_EQ (qv::checkRelease ("Free").version, "1.4.0");

    // A request begun and not finished is cut off by the service, however
    // steadily it trickles in: this one would take over ten minutes.
    {
        const auto socket = connectFrom ("127.0.0.3");
        ASSERT_GE (socket, 0);
        const std::string head = "POST /api/maravel/updates HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string (600, 'x') + "\r\n\r\n";
        size_t sent = 0;
        for (; sent < head.size() && ::send (socket, head.data() + sent, 1, MSG_NOSIGNAL) == 1; ++sent)
        {
            // The service closing its end shows as a readable end of stream.
            pollfd ready { socket, POLLIN, 0 };
            if (::poll (&ready, 1, 1000) > 0)
                break;
        }
        EXPECT_LT (sent, head.size());
        EXPECT_EQ (answerOn (socket), "");
        ::close (socket);
    }

    for (const auto socket : sockets)
        ::close (socket);

    // A chunked body is capped as one with a Content-Length is: a release
    // check padded past 64 KiB is refused, not read whole.
    {
        const auto socket = connectFrom ("127.0.0.4");
        ASSERT_GE (socket, 0);
        std::string request = "POST /api/maravel/updates HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        const std::string json = R"({"product": "maravel-free", "platform": "macos-universal"})";
        const std::string padding (4096, ' ');
        const auto chunk = [] (const std::string& data) {
            std::ostringstream text;
            text << std::hex << data.size() << "\r\n" << data << "\r\n";
            return text.str();
        };
        request += chunk (json);
        for (int i = 0; i < 64; ++i)
            request += chunk (padding);
        request += "0\r\n\r\n";

        ::send (socket, request.data(), request.size(), MSG_NOSIGNAL);
        EXPECT_EQ (answerOn (socket).rfind ("HTTP/1.1 413", 0), 0u);
        ::close (socket);
    }

    // The same request within the cap is answered.
    httplib::Client client ("127.0.0.1", TOOLS_TEST_PORT);
    const auto answer = client.Post ("/api/maravel/updates", R"({"product": "maravel-free", "platform": "macos-universal"})", "application/json");
    ASSERT_TRUE (answer);
    EXPECT_EQ (answer->status, 200);
}
} // namespace
