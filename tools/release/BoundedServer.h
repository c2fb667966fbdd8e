#pragma once

// An httplib server that serves one request per connection on 127.0.0.1
// with bounds a hostile client cannot get round:
//
// - all connections together: at most openConnections are open at once, one
//   worker each, so nothing waits in a queue. A new connection over the cap
//   takes the place of the one that has been sending its request longest;
//   when every open connection is already being answered, the new one is
//   closed unanswered at once.
// - one address: at most connectionsPerClient connections (every address of
//   127.0.0.0/8 reaches the service, so this alone bounds nothing).
// - time: a client has requestSeconds in all to send its whole request (a
//   byte every second would otherwise hold a worker for hours).
// - the request head: at most largestHead bytes in at most mostHeadLines
//   lines, request line included; a longer head is answered 400 and the
//   connection closed, so a flood of header lines costs no memory.
//
// Set the handlers, then listen(), then run() on one thread.

#include "Files.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BoundedServer final : public httplib::Server
{
public:
    static constexpr int openConnections = 32;
    static constexpr int connectionsPerClient = 8;
    static constexpr int requestSeconds = 4;
    static constexpr size_t largestHead = 16384;
    static constexpr int mostHeadLines = 100;

    BoundedServer() = default;
    ~BoundedServer() override;

    // Listens on 127.0.0.1:port, or throws saying why not.
    void listen (int port);

    // Serves until the process ends.
    void run();

    // Called by a handler: the request of the calling worker's connection has
    // been read whole, so its answer may take as long as the client takes to
    // read it, and a new connection will not take its place.
    static void requestRead();

private:
    using Clock = std::chrono::steady_clock;

    struct Connection
    {
        Descriptor watched; // a duplicate, so the number cannot be reused meanwhile
        std::string client;
        Clock::time_point deadline;
        std::shared_ptr<std::atomic<bool>> reading;
    };

    bool admit (int connection, const std::string& client, std::shared_ptr<std::atomic<bool>>& reading);
    bool makeRoom (std::unique_lock<std::mutex>& lock);
    void serve (int connection, const std::shared_ptr<std::atomic<bool>>& reading);
    void watch();

    static thread_local std::atomic<bool>* current;

    Descriptor listener;
    std::mutex mutex;
    std::condition_variable changed, closed;
    std::vector<Connection> open;
    std::map<std::string, int> perClient;
    bool stopping = false;
    std::thread watcher;
};
