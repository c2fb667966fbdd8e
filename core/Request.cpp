#include "Request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace qv
{
namespace
{
    constexpr juce::int64 chunkSize = 65536;
    // curl's receive buffer: larger pieces mean far fewer calls back, each
    // copying and hashing more at once.
    constexpr long receiveBufferSize = 524288;

    // Sent on every request, GET included: the service routes on them. curl's
    // own "Expect: 100-continue" is switched off, so a POST goes out at once.
    constexpr const char* requestHeaders[] = { "Content-Type: application/json", "User-Agent: Ondrel-Installer/0.1.1", "Expect:" };

    struct CurlDeleter
    {
        void operator() (CURL* handle) const { curl_easy_cleanup (handle); }
        void operator() (curl_slist* list) const { curl_slist_free_all (list); }
    };

    void initialiseCurlOnce()
    {
        static std::once_flag once;
        std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    }

    // Hashes a body on a thread of its own, following the bytes as they are
    // written, so that the copy and the hash do not take turns. The bytes
    // must stay where they are until finish() returns.
    class HashFollower final
    {
    public:
        HashFollower (EVP_MD_CTX* hashToUse, const char* bytes, juce::int64 from)
            : hash (hashToUse), data (bytes), hashed (from), written (from), thread ([this] { run(); })
        {
        }

        ~HashFollower() { finish(); }

        // The bytes before this count are written and may be hashed.
        void advance (juce::int64 count)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                written = count;
            }
            wake.notify_one();
        }

        // Returns once every byte written so far is hashed.
        void finish()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                done = true;
            }
            wake.notify_one();

            if (thread.joinable())
                thread.join();
        }

    private:
        void run()
        {
            for (;;)
            {
                juce::int64 end = 0;
                {
                    std::unique_lock<std::mutex> lock (mutex);
                    wake.wait (lock, [this] { return written > hashed || done; });
                    end = written;
                }

                if (end == hashed)
                    return;

                EVP_DigestUpdate (hash, data + hashed, (size_t) (end - hashed));
                hashed = end;
            }
        }

        EVP_MD_CTX* hash;
        const char* data;
        juce::int64 hashed; // the thread's own
        std::mutex mutex;
        std::condition_variable wake;
        juce::int64 written;
        bool done = false;
        std::thread thread;
    };

    // The state of one transfer, shared with curl's callbacks.
    class Transfer final
    {
    public:
        using Clock = std::chrono::steady_clock;

        Transfer (const Exchange& exchangeToUse, juce::MemoryBlock& heldBytes, EVP_MD_CTX* hashToUse)
            : received ((juce::int64) heldBytes.getSize()), exchange (exchangeToUse), body (heldBytes), hash (hashToUse)
        {
        }

        ~Transfer() { stopFollowing(); }

        // Brings the hash up to every byte received; bytes arrive inline
        // from here on.
        void stopFollowing()
        {
            if (follower != nullptr)
                follower->finish();
            follower.reset();
        }

        // Why the transfer was stopped from here, if it was.
        enum class Stop
        {
            none,
            status,    // an answer other than the one expected: its body is not read
            oversized, // the body would pass the maximum
            stalled,   // no next 64 KiB in time
            cancelled, // the caller's flag
            rejected   // a 206 that does not continue at the offset asked for
        };

        Stop stop = Stop::none;
        long status = 0;
        juce::int64 received; // body bytes held, kept bytes included
        juce::int64 expected = -1;
        std::string etag, contentRange;

        static size_t header (char* data, size_t size, size_t count, void* self)
        {
            static_cast<Transfer*> (self)->onHeader (std::string (data, size * count));
            return size * count;
        }

        static size_t write (char* data, size_t size, size_t count, void* self)
        {
            return static_cast<Transfer*> (self)->onData (data, (juce::int64) (size * count)) ? size * count : 0;
        }

        static int tick (void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
        {
            return static_cast<Transfer*> (self)->onTick() ? 0 : 1;
        }

        CURL* handle = nullptr;

        void onHeader (const std::string& line)
        {
            // A status line starts the headers of a new answer.
            if (line.rfind ("HTTP/", 0) == 0)
            {
                etag.clear();
                contentRange.clear();
                return;
            }

            const auto colon = line.find (':');
            if (colon == std::string::npos)
                return;

            // Bytes from outside: compared as ASCII, never handed to JUCE's
            // lenient UTF-8 decoding.
            const auto trimmed = [] (std::string text) {
                const auto blank = [] (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
                while (! text.empty() && blank (text.back()))
                    text.pop_back();
                const auto start = std::find_if_not (text.begin(), text.end(), blank);
                return std::string (start, text.end());
            };

            auto name = trimmed (line.substr (0, colon));
            std::transform (name.begin(), name.end(), name.begin(), [] (char c) { return (char) std::tolower ((unsigned char) c); });
            const auto value = trimmed (line.substr (colon + 1));

            if (name == "etag")
                etag = value;
            else if (name == "content-range")
                contentRange = value;
        }

        // At the first body bytes (or at the end of an answer without any):
        // the headers are complete, so decide on the answer before anything
        // is read.
        bool begin()
        {
            begun = true;
            curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &status);

            if (status == 206 && exchange.resumeFrom > 0 && continuesAtOffset())
            {
                // Kept bytes plus the rest.
            }
            else if (status == 200)
            {
                // The whole body: whatever was kept is given up.
                received = 0;
                EVP_DigestInit_ex (hash, EVP_sha256(), nullptr);
            }
            else
            {
                stop = status == 206 ? Stop::rejected : Stop::status;
                return false;
            }

            curl_off_t length = -1;
            curl_easy_getinfo (handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            expected = length >= 0 ? received + (juce::int64) length : -1;

            // One allocation when the size is stated and allowed.
            if (expected > 0 && expected <= exchange.maximum)
            {
                body.ensureSize ((size_t) expected);

                // The block will not move while the size holds: the hash can
                // follow on a thread of its own. Without a thread, it is done
                // here, piece by piece.
                if (expected > received)
                {
                    try
                    {
                        follower = std::make_unique<HashFollower> (hash, static_cast<const char*> (body.getData()), received);
                    }
                    catch (const std::exception&)
                    {
                        follower.reset();
                    }
                }
            }

            lastTenth = tenth (received);
            return true;
        }

        bool begun = false;

        // Reports the last count, unless its line has gone out already.
        void finish()
        {
            if (exchange.hooks != nullptr && exchange.hooks->progress && received > 0 && reported != received)
                exchange.hooks->progress (downloadProgressText (received, expected));
        }

    private:

        // "bytes N-M/T" where N is the offset asked for.
        bool continuesAtOffset() const
        {
            const auto prefix = "bytes " + std::to_string (exchange.resumeFrom) + "-";
            return contentRange.rfind (prefix, 0) == 0;
        }

        bool onData (const char* data, juce::int64 count)
        {
            if (! begun && ! begin())
                return false;

            if (received + count > exchange.maximum)
            {
                stop = Stop::oversized;
                return false;
            }

            // Doubling, not growing by each piece: reallocating 80 MiB piece by
            // piece copies gigabytes. Never beyond the cap.
            if (received + count > (juce::int64) body.getSize())
            {
                // More than was stated: the block may move.
                stopFollowing();
                body.setSize ((size_t) std::min (exchange.maximum, std::max (received + count, 2 * (juce::int64) body.getSize())));
            }

            std::memcpy (static_cast<char*> (body.getData()) + received, data, (size_t) count);
            received += count;

            if (follower != nullptr)
                follower->advance (received);
            else
                EVP_DigestUpdate (hash, data, (size_t) count);

            // The stall bound waits for each next 64 KiB, not each piece: a
            // trickle of bytes does not hold it off.
            if (received - stallMark >= chunkSize)
            {
                stallMark = received;
                stallEnd = Clock::now() + std::chrono::milliseconds (exchange.stallMs);
            }

            if (exchange.hooks != nullptr)
                report();

            if (cancelled())
            {
                stop = Stop::cancelled;
                return false;
            }

            return true;
        }

        // Which tenth of the download the count has reached; without a stated
        // size, which tenth of the largest allowed.
        juce::int64 tenth (juce::int64 count) const
        {
            return expected > 0 ? count * 10 / expected : count * 10 / packageLimit;
        }

        void report()
        {
            const auto& hooks = *exchange.hooks;

            // The log gets a line per further tenth, not per piece.
            if (hooks.progress && tenth (received) > lastTenth)
            {
                lastTenth = tenth (received);
                reported = received;
                hooks.progress (downloadProgressText (received, expected));
            }

            if (hooks.bytesReceived)
                hooks.bytesReceived (received, expected);
        }

        bool cancelled() const
        {
            const auto* flag = exchange.hooks != nullptr ? exchange.hooks->cancel : nullptr;
            return flag != nullptr && flag->load();
        }

        // Called by curl at least once a second while the transfer runs.
        bool onTick()
        {
            if (cancelled())
            {
                stop = Stop::cancelled;
                return false;
            }

            // From the start: a service that answers and then sends nothing
            // stalls as surely as one that stops half-way.
            if (Clock::now() >= stallEnd)
            {
                stop = Stop::stalled;
                return false;
            }

            return true;
        }

        const Exchange& exchange;
        juce::MemoryBlock& body;
        EVP_MD_CTX* hash;
        std::unique_ptr<HashFollower> follower;
        juce::int64 lastTenth = 0, reported = -1;
        juce::int64 stallMark = 0;
        Clock::time_point stallEnd = Clock::now() + std::chrono::milliseconds (exchange.stallMs);
    };

} // namespace

ExchangeOutcome request (const Exchange& exchange, juce::MemoryBlock& body, EVP_MD_CTX* hash)
{
    initialiseCurlOnce();

    ExchangeOutcome outcome;
    const auto* cancel = exchange.hooks != nullptr ? exchange.hooks->cancel : nullptr;

    if (cancel != nullptr && cancel->load())
    {
        outcome.failure = "Download cancelled.";
        outcome.cancelled = true;
        return outcome;
    }

    std::unique_ptr<CURL, CurlDeleter> handle (curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers;

    auto addHeader = [&headers] (const std::string& line) {
        auto* extended = curl_slist_append (headers.get(), line.c_str());
        if (extended != nullptr)
            (void) headers.release(), headers.reset (extended);
        return extended != nullptr;
    };

    bool ready = handle != nullptr;
    for (const auto* line : requestHeaders)
        ready = ready && addHeader (line);

    if (exchange.resumeFrom > 0)
    {
        ready = ready && addHeader ("Range: bytes=" + std::to_string (exchange.resumeFrom) + "-");
        if (! exchange.validator.empty())
            ready = ready && addHeader ("If-Range: " + exchange.validator);
    }

    if (! ready)
    {
        outcome.failure = cannotConnect;
        return outcome;
    }

    Transfer transfer (exchange, body, hash);
    transfer.handle = handle.get();
    auto* h = handle.get();

    curl_easy_setopt (h, CURLOPT_URL, exchange.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt (h, CURLOPT_CONNECTTIMEOUT_MS, (long) exchange.connectTimeoutMs);
    curl_easy_setopt (h, CURLOPT_TIMEOUT_MS, (long) exchange.totalMs);
    curl_easy_setopt (h, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt (h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt (h, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt (h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt (h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt (h, CURLOPT_XFERINFOFUNCTION, &Transfer::tick);
    curl_easy_setopt (h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt (h, CURLOPT_NOPROGRESS, 0L);

    if (exchange.post)
    {
        curl_easy_setopt (h, CURLOPT_POST, 1L);
        curl_easy_setopt (h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) exchange.body.size());
        curl_easy_setopt (h, CURLOPT_POSTFIELDS, exchange.body.c_str());
    }
    else
    {
        curl_easy_setopt (h, CURLOPT_HTTPGET, 1L);
    }

    const auto result = curl_easy_perform (h);
    transfer.stopFollowing();

    // An answer without a body has not been looked at yet.
    if (result == CURLE_OK && ! transfer.begun)
        transfer.begin();

    if (transfer.status == 0)
        curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &transfer.status);

    body.setSize ((size_t) std::max<juce::int64> (0, transfer.received));
    outcome.validator = transfer.etag;
    outcome.expected = transfer.expected;
    outcome.status = transfer.status;

    using Stop = Transfer::Stop;
    const auto status = transfer.status;

    if (transfer.stop == Stop::cancelled)
    {
        outcome.failure = "Download cancelled.";
        outcome.cancelled = true;
        outcome.keepBytes = true;
        return outcome;
    }

    if (transfer.stop == Stop::oversized)
    {
        outcome.failure = "Service response exceeds the allowed size.";
        outcome.discardKept = true;
        return outcome;
    }

    if (transfer.stop == Stop::rejected)
    {
        outcome.failure = "Download service returned 206. Try again later.";
        outcome.discardKept = true;
        outcome.notContinued = exchange.resumeFrom > 0;
        return outcome;
    }

    // The answer's status decides before any transfer error: a refusal
    // cut short is still a refusal.
    if (transfer.stop == Stop::status || (result != CURLE_OK && status != 0 && status != 200 && status != 206))
    {
        outcome.failure = status == 409 ? juce::String ("The release changed. Check for updates again.")
                                        : "Download service returned " + juce::String ((int) status) + ". Try again later.";
        // Asked past the end: the kept bytes cannot be continued.
        outcome.discardKept = status == 416;
        return outcome;
    }

    if (result != CURLE_OK)
    {
        // No connection, a time-out, a stall, or a body cut short of its
        // Content-Length: the network failed, not the release.
        outcome.failure = cannotConnect;
        outcome.keepBytes = true;
        return outcome;
    }

    transfer.finish();
    return outcome;
}

} // namespace qv
