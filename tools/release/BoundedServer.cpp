#include "BoundedServer.h"

#include <algorithm>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
bool ready (int socket, short events, int milliseconds)
{
    pollfd watched { socket, events, 0 };
    for (;;)
    {
        const auto result = ::poll (&watched, 1, milliseconds);
        if (result >= 0 || errno != EINTR)
            return result > 0;
    }
}

void describe (const sockaddr_in& address, std::string& ip, int& port)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text));
    ip = text;
    port = ntohs (address.sin_port);
}

std::string peerAddress (int connection)
{
    sockaddr_in address {};
    socklen_t length = sizeof (address);
    if (::getpeername (connection, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return {};
    std::string ip;
    int port = 0;
    describe (address, ip, port);
    return ip;
}

// One connection's socket as httplib reads and writes it. httplib keeps
// every header line it reads, without limit: this stream ends, as if the
// client had closed it, where the request head passes its bounds, and
// httplib then answers 400 to the incomplete head.
class HeadBoundedStream final : public httplib::Stream
{
public:
    HeadBoundedStream (int socketToUse, int readMilliseconds, int writeMilliseconds)
        : socketNumber (socketToUse)
        , readTimeout (readMilliseconds)
        , writeTimeout (writeMilliseconds)
    {
    }

    bool is_readable() const override { return start < end || ready (socketNumber, POLLIN, readTimeout); }
    bool is_writable() const override { return ready (socketNumber, POLLOUT, writeTimeout); }

    ssize_t read (char* destination, size_t size) override
    {
        if (start == end)
        {
            if (! ready (socketNumber, POLLIN, readTimeout))
                return -1;
            const auto count = ::recv (socketNumber, buffer, sizeof (buffer), 0);
            if (count <= 0)
                return count;
            start = 0;
            end = (size_t) count;
        }

        auto count = std::min (size, end - start);
        if (! headEnded)
            count = headBytesWithinBounds (count);

        std::memcpy (destination, buffer + start, count);
        start += count;
        return (ssize_t) count;
    }

    ssize_t write (const char* data, size_t size) override
    {
        if (! is_writable())
            return -1;
        return ::send (socketNumber, data, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port (std::string& ip, int& port) const override { addressOf (::getpeername, ip, port); }
    void get_local_ip_and_port (std::string& ip, int& port) const override { addressOf (::getsockname, ip, port); }
    socket_t socket() const override { return socketNumber; }

private:
    // How many of the next count buffered bytes of the head may be read:
    // all of them up to the blank line that ends it, unless the head would
    // pass largestHead bytes or its lines mostHeadLines header lines.
    size_t headBytesWithinBounds (size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto byte = buffer[start + i];
            const auto endsHead = byte == '\n' && lineLength == 1 && previous == '\r' && lines > 0;
            const auto tooLong = headBytes == BoundedServer::largestHead;
            const auto tooManyLines = byte == '\n' && ! endsHead && lines > BoundedServer::mostHeadLines;
            if (tooLong || tooManyLines)
                return i;

            ++headBytes;
            previous = byte;
            ++lineLength;
            if (byte == '\n')
            {
                headEnded = endsHead;
                ++lines;
                lineLength = 0;
                if (headEnded)
                    return i + 1;
            }
        }
        return count;
    }

    template <typename NameOf>
    void addressOf (NameOf nameOf, std::string& ip, int& port) const
    {
        sockaddr_in address {};
        socklen_t length = sizeof (address);
        if (nameOf (socketNumber, reinterpret_cast<sockaddr*> (&address), &length) == 0)
            describe (address, ip, port);
    }

    const int socketNumber, readTimeout, writeTimeout;
    char buffer[4096];
    size_t start = 0, end = 0;

    bool headEnded = false;
    size_t headBytes = 0, lineLength = 0;
    int lines = 0; // the request line and each header line, once ended
    char previous = 0;
};
} // namespace

thread_local std::atomic<bool>* BoundedServer::current = nullptr;

BoundedServer::~BoundedServer()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    changed.notify_one();
    if (watcher.joinable())
        watcher.join();
}

void BoundedServer::listen (int port)
{
    // SO_REUSEADDR alone: SO_REUSEPORT would let a second service share the
    // port silently instead of failing to start.
    listener = Descriptor (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int yes = 1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (listener.get() < 0 || ::setsockopt (listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes)) != 0
        || ::bind (listener.get(), reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listener.get(), 128) != 0)
        throw std::runtime_error ("cannot listen on 127.0.0.1:" + std::to_string (port) + " (is another service running there?)");

    // httplib streams an answer only while its listening socket is set.
    svr_sock_ = listener.get();
}

void BoundedServer::run()
{
    watcher = std::thread ([this] { watch(); });
    httplib::ThreadPool workers (openConnections);

    for (;;)
    {
        const auto connection = ::accept4 (listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
        {
            // Out of descriptors, say: let the workers close some first.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            continue;
        }

        int yes = 1;
        ::setsockopt (connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof (yes));

        std::shared_ptr<std::atomic<bool>> reading;
        if (! admit (connection, peerAddress (connection), reading))
        {
            ::close (connection);
            continue;
        }

        workers.enqueue ([this, connection, reading] { serve (connection, reading); });
    }
}

void BoundedServer::requestRead()
{
    if (current != nullptr)
        current->store (false);
}

// Counts the new connection in, or says it must be closed unanswered.
bool BoundedServer::admit (int connection, const std::string& client, std::shared_ptr<std::atomic<bool>>& reading)
{
    std::unique_lock<std::mutex> lock (mutex);

    if (const auto held = perClient.find (client); held != perClient.end() && held->second >= connectionsPerClient)
        return false;
    if ((int) open.size() >= openConnections && ! makeRoom (lock))
        return false;

    reading = std::make_shared<std::atomic<bool>> (true);
    open.push_back ({ Descriptor (::fcntl (connection, F_DUPFD_CLOEXEC, 0)), client, Clock::now() + std::chrono::seconds (requestSeconds), reading });
    ++perClient[client];
    changed.notify_one();
    return true;
}

// Cuts the connection that has been sending its request longest and waits
// until its worker has closed it; false when every open connection has sent
// its request already. A client that sends its request at once is answered
// long before it is the longest sender, however many slow ones arrive.
bool BoundedServer::makeRoom (std::unique_lock<std::mutex>& lock)
{
    auto longest = open.end();
    for (auto c = open.begin(); c != open.end(); ++c)
        if (c->reading->load() && (longest == open.end() || c->deadline < longest->deadline))
            longest = c;

    if (longest == open.end())
        return false;

    ::shutdown (longest->watched.get(), SHUT_RDWR);
    longest->reading->store (false);
    closed.wait (lock, [this] { return (int) open.size() < openConnections; });
    return true;
}

void BoundedServer::serve (int connection, const std::shared_ptr<std::atomic<bool>>& reading)
{
    current = reading.get();
    {
        const auto milliseconds = [] (time_t seconds, time_t microseconds) { return (int) (seconds * 1000 + microseconds / 1000); };
        HeadBoundedStream stream (connection, milliseconds (read_timeout_sec_, read_timeout_usec_), milliseconds (write_timeout_sec_, write_timeout_usec_));
        bool connectionClosed = false;
        process_request (stream, true, connectionClosed, nullptr);
    }
    current = nullptr;

    ::shutdown (connection, SHUT_RDWR);
    ::close (connection);

    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto gone = std::find_if (open.begin(), open.end(), [&] (const Connection& c) { return c.reading == reading; });
        if (--perClient[gone->client] == 0)
            perClient.erase (gone->client);
        open.erase (gone);
    }
    closed.notify_all();
}

// Cuts the connections whose request has not arrived whole in time; the
// worker reading it then sees the end of the stream.
void BoundedServer::watch()
{
    std::unique_lock<std::mutex> lock (mutex);

    while (! stopping)
    {
        auto next = Clock::now() + std::chrono::seconds (1);

        for (auto& c : open)
        {
            if (! c.reading->load())
                continue;

            if (Clock::now() >= c.deadline)
            {
                ::shutdown (c.watched.get(), SHUT_RDWR);
                c.reading->store (false);
            }
            else
            {
                next = std::min (next, c.deadline);
            }
        }

        changed.wait_until (lock, next);
    }
}
