#include "Internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qv
{
namespace
{
    constexpr juce::int64 feedLimit = 65536;
    constexpr juce::int64 packageLimit = 83886080;
    constexpr int checkTimeoutMs = 20000;
    constexpr int downloadTimeoutMs = 30000;
    constexpr int chunkSize = 65536;

    // Sent on every request, GET included: the service routes on them.
    constexpr const char* requestHeaders = "Content-Type: application/json\r\nUser-Agent: Ondrel-Installer/0.1.1\r\n";

    // Megabytes to the nearest tenth, in whole numbers so that no binary
    // fraction can tip a figure the wrong way.
    juce::String megabytes (juce::int64 bytes)
    {
        const auto tenths = (bytes * 10 + 524288) / 1048576;
        return juce::String (tenths / 10) + "." + juce::String (tenths % 10);
    }

    // JUCE bounds only the connection: a service (or anything on the way) that
    // answers and then trickles bytes would hold a request for days. This
    // cancels the stream, from its own thread, once the whole request runs
    // past totalMs or no chunk has arrived for stallMs.
    class RequestBound final
    {
    public:
        RequestBound (juce::WebInputStream& streamToCancel, int totalMs, int stallMs)
            : stream (streamToCancel),
              end (Clock::now() + std::chrono::milliseconds (totalMs)),
              stall (std::chrono::milliseconds (stallMs)),
              stallEnd (Clock::now() + stall),
              watcher ([this] { watch(); })
        {
        }

        ~RequestBound()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                finished = true;
            }
            changed.notify_one();
            watcher.join();
        }

        // A chunk arrived: the stall bound starts again.
        void received()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stallEnd = Clock::now() + stall;
        }

        bool exceeded()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return cancelled;
        }

    private:
        using Clock = std::chrono::steady_clock;

        void watch()
        {
            std::unique_lock<std::mutex> lock (mutex);

            while (! finished)
            {
                const auto deadline = std::min (end, stallEnd);

                if (Clock::now() >= deadline)
                {
                    cancelled = true;
                    stream.cancel();
                    return;
                }

                changed.wait_until (lock, deadline);
            }
        }

        juce::WebInputStream& stream;
        const Clock::time_point end;
        const Clock::duration stall;
        Clock::time_point stallEnd;
        bool finished = false, cancelled = false;
        std::mutex mutex;
        std::condition_variable changed;
        std::thread watcher;
    };

    juce::MemoryBlock request (const juce::URL& url, bool post, juce::int64 maximum, int timeoutMs, int totalMs, int stallMs, const Progress& progress, const BytesReceived& bytesReceived = nullptr)
    {
        // JUCE sends a URL that carries POST data as POST whatever the
        // handling, so a GET must come without any.
        jassert (post || url.getPostData().isEmpty());

        // The stream itself rather than URL::createInputStream, so that the
        // bound can cancel it while it connects too.
        juce::WebInputStream stream (url, post);
        stream.withConnectionTimeout (timeoutMs).withNumRedirectsToFollow (0).withExtraHeaders (requestHeaders);
        RequestBound bound (stream, totalMs, stallMs);

        const auto connected = stream.connect (nullptr) && ! stream.isError();
        require (connected && ! bound.exceeded(), "Cannot connect. Check your internet connection.");
        const auto status = stream.getStatusCode();

        // JUCE hands back a readable stream for every status: decide first.
        require (status != 409, "The release changed. Check for updates again.");
        require (status == 200, "Download service returned " + juce::String (status) + ". Try again later.");

        const auto expected = stream.getTotalLength(); // -1 without a Content-Length

        juce::MemoryBlock body;
        juce::int64 received = 0;
        juce::HeapBlock<char> chunk (chunkSize);

        for (;;)
        {
            const auto count = stream.read (chunk.get(), chunkSize);
            require (! bound.exceeded(), "Cannot connect. Check your internet connection.");
            if (count <= 0)
                break;

            bound.received();

            require (received + count <= maximum, "Service response exceeds the allowed size.");

            // Doubling, not growing by each chunk: reallocating 80 MiB chunk by
            // chunk copies gigabytes where realloc cannot move pages. Never
            // beyond the cap.
            if (received + count > (juce::int64) body.getSize())
                body.setSize ((size_t) std::min (maximum, std::max (received + count, 2 * (juce::int64) body.getSize())));

            std::memcpy (static_cast<char*> (body.getData()) + received, chunk.get(), (size_t) count);
            received += count;

            if (progress)
                progress ("Downloading / " + megabytes (received) + " MB");

            if (bytesReceived)
                bytesReceived (received, expected);
        }

        body.setSize ((size_t) received);
        return body;
    }

    juce::String jsonBody (std::initializer_list<std::pair<const char*, juce::String>> members)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        for (const auto& [name, value] : members)
            object->setProperty (name, value);

        return juce::JSON::toString (juce::var (object.release()), false);
    }

    juce::String platformWord (const Release& release)
    {
        return release.platform == "macos-universal" ? "mac" : "windows";
    }
} // namespace

Release checkRelease (const juce::String& edition)
{
    const auto body = jsonBody ({ { "product", "maravel-" + edition.toLowerCase() }, { "platform", platformName() } });
    const auto url = juce::URL (serviceOrigin() + "/api/maravel/updates").withPOSTData (body);
    const auto response = request (url, true, feedLimit, checkTimeoutMs, timeLimits().releaseCheck, timeLimits().releaseCheck, nullptr);

    const auto feedText = juce::String::fromUTF8 (static_cast<const char*> (response.getData()), (int) response.getSize());
    return verifyFeed (feedText, edition, platformName(), juce::Time::currentTimeMillis() / 1000, true, releasePublicKey());
}

juce::MemoryBlock download (const Release& release, const Progress& progress)
{
    return download (release, progress, nullptr);
}

juce::MemoryBlock download (const Release& release, const Progress& progress, const BytesReceived& bytesReceived)
{
    const auto word = platformWord (release);

    if (release.edition == "Free")
        return request (juce::URL (serviceOrigin() + "/api/download/maravel-free?platform=" + word),
                        false,
                        packageLimit,
                        downloadTimeoutMs,
                        timeLimits().download,
                        timeLimits().downloadStall,
                        progress,
                        bytesReceived);

    const auto body = jsonBody ({ { "platform", word }, { "version", release.version } });
    return request (juce::URL (serviceOrigin() + "/api/maravel/installer/download").withPOSTData (body),
                    true,
                    packageLimit,
                    downloadTimeoutMs,
                    timeLimits().download,
                    timeLimits().downloadStall,
                    progress,
                    bytesReceived);
}
} // namespace qv
