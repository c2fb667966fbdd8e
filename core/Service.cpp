/*
 * Runs the update service's two exchanges, the release check and the package download, by filling
 * an Exchange and handing it to request(). The check posts a small JSON body under a 64 KiB cap,
 * verifies the feed, and drops a waiting download whose digest no longer matches the release. The
 * download first hashes any bytes kept by takeWaitingDownload, so the final digest covers the
 * whole package. It then asks only for the rest, sending the kept validator as If-Range. On
 * failure it keeps or discards those bytes as the outcome says and throws; the download()
 * overloads wrap it with plain callbacks.
 */
#include "Request.h"

#include <memory>

namespace qv
{
namespace
{
    // Cap on the feed answer; a longer body ends the check as oversized.
    constexpr juce::int64 feedLimit = 65536;
    constexpr int checkTimeoutMs = 20000;
    constexpr int downloadTimeoutMs = 30000;

    // Megabytes to the nearest tenth, in whole numbers so that no binary
    // fraction can tip a figure the wrong way.
    juce::String megabytes (juce::int64 bytes)
    {
        // Adding half a mebibyte rounds to the nearest tenth: 1572864 bytes gives (15728640 +
        // 524288) / 1048576 = 15, shown as "1.5"; 1100000 bytes gives 10, shown as "1.0".
        const auto tenths = (bytes * 10 + 524288) / 1048576;
        return juce::String (tenths / 10) + "." + juce::String (tenths % 10);
    }

    juce::String hexDigest (EVP_MD_CTX* hash)
    {
        unsigned char digestBytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The digest is taken from a copy, so the running hash is left open; any OpenSSL failure
        // gives an empty string.
        auto copy = std::unique_ptr<EVP_MD_CTX, HashDeleter> (EVP_MD_CTX_new());

        if (copy == nullptr || EVP_MD_CTX_copy_ex (copy.get(), hash) != 1 || EVP_DigestFinal_ex (copy.get(), digestBytes, &length) != 1)
            return {};

        return juce::String::toHexString (digestBytes, (int) length, 0);
    }

    std::string jsonBody (std::initializer_list<std::pair<const char*, juce::String>> members)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        for (const auto& [name, value] : members)
            object->setProperty (name, value);

        return juce::JSON::toString (juce::var (object.release()), false).toStdString();
    }

    juce::String platformWord (const Release& release)
    {
        // Any platform other than "macos-universal" is asked for as "windows".
        return release.platform == "macos-universal" ? "mac" : "windows";
    }

    // The kept bytes as the whole package, reported as a download's last chunk.
    DownloadedPackage keptWhole (DownloadedPackage package, const Release& release, const DownloadHooks& hooks)
    {
        // Reported as size of size, so the last progress line reads complete; the digest is taken
        // from the release because the caller has already matched it.
        const auto size = (juce::int64) package.bytes.getSize();

        if (hooks.progress)
            hooks.progress (downloadProgressText (size, size));

        if (hooks.bytesReceived)
            hooks.bytesReceived (size, size);

        package.sha256 = release.sha256;
        return package;
    }

    // Says whether the download runs for as long as this lives.
    class DownloadingScope final
    {
    public:
        // The destructor also runs when a download throws, so downloading(false) follows every
        // downloading(true), Cancelled and Failure included.
        explicit DownloadingScope (const DownloadHooks& hooksToUse) : hooks (hooksToUse)
        {
            if (hooks.downloading)
                hooks.downloading (true);
        }

        ~DownloadingScope()
        {
            if (hooks.downloading)
                hooks.downloading (false);
        }

    private:
        const DownloadHooks& hooks;
        JUCE_DECLARE_NON_COPYABLE (DownloadingScope)
    };
} // namespace

Cancelled::Cancelled() : Failure ("Download cancelled.")
{
}

juce::String downloadProgressText (juce::int64 received, juce::int64 expected)
{
    // An expected of -1 means the service stated no length, so only the count is shown.
    if (expected >= 0)
        return "Downloading / " + megabytes (received) + " of " + megabytes (expected) + " MB";

    return "Downloading / " + megabytes (received) + " MB";
}

Release checkRelease (const juce::String& edition)
{
    Exchange exchange;
    exchange.post = true;
    exchange.url = (serviceOrigin() + "/api/maravel/updates").toStdString();
    exchange.body = jsonBody ({ { "product", "maravel-" + edition.toLowerCase() }, { "platform", platformName() } });
    exchange.maximum = feedLimit;
    exchange.connectTimeoutMs = checkTimeoutMs;
    // The stall bound equals the total, so a silent feed ends no sooner than the whole time limit.
    exchange.totalMs = exchange.stallMs = timeLimits().releaseCheck;

    juce::MemoryBlock response;
    std::unique_ptr<EVP_MD_CTX, HashDeleter> hash (EVP_MD_CTX_new());
    // request always needs a hash context, even though the feed's digest is not used here.
    require (hash != nullptr && EVP_DigestInit_ex (hash.get(), EVP_sha256(), nullptr) == 1, cannotConnect);

    const auto outcome = request (exchange, response, hash.get());
    require (outcome.failure.isEmpty(), outcome.failure);

    const auto feedText = juce::String::fromUTF8 (static_cast<const char*> (response.getData()), (int) response.getSize());
    auto release = verifyFeed (feedText, edition, platformName(), juce::Time::currentTimeMillis() / 1000, true, releasePublicKey());

    // The edition has moved on: bytes of an older release are no use.
    if (const auto waiting = waitingDownload (release.edition); waiting && waiting->sha256 != release.sha256)
        discardWaitingDownload (release.edition);

    return release;
}

DownloadedPackage downloadPackage (const Release& release, const DownloadHooks& hooks)
{
    // Made first, so downloading(true) goes out before any failure can be thrown.
    const DownloadingScope scope (hooks);

    const auto word = platformWord (release);
    Exchange exchange;
    exchange.maximum = packageLimit;
    exchange.connectTimeoutMs = downloadTimeoutMs;
    exchange.totalMs = timeLimits().download;
    exchange.stallMs = timeLimits().downloadStall;
    exchange.hooks = &hooks;

    // The Free edition is a GET with the platform in the query; other editions POST the platform
    // and version as JSON.
    if (release.edition == "Free")
    {
        exchange.url = (serviceOrigin() + "/api/download/maravel-free?platform=" + word).toStdString();
    }
    else
    {
        exchange.post = true;
        exchange.url = (serviceOrigin() + "/api/maravel/installer/download").toStdString();
        exchange.body = jsonBody ({ { "platform", word }, { "version", release.version } });
    }

    std::unique_ptr<EVP_MD_CTX, HashDeleter> hash (EVP_MD_CTX_new());
    require (hash != nullptr && EVP_DigestInit_ex (hash.get(), EVP_sha256(), nullptr) == 1, cannotConnect);

    DownloadedPackage package;
    const auto kept = takeWaitingDownload (release, package.bytes);

    if (kept)
    {
        // Kept bytes enter the hash before the request, since a 206 appends to them and never
        // re-hashes; their size is the offset asked for.
        EVP_DigestUpdate (hash.get(), package.bytes.getData(), package.bytes.getSize());
        exchange.resumeFrom = (juce::int64) package.bytes.getSize();
        exchange.validator = kept->validator;
    }

    auto outcome = request (exchange, package.bytes, hash.get());

    // Asked from the end of kept bytes that already make the signed package:
    // nothing is missing.
    if (exchange.resumeFrom > 0 && outcome.status == 416 && hexDigest (hash.get()) == release.sha256)
    {
        if (hooks.record)
            hooks.record ("Download resumed from byte " + juce::String (exchange.resumeFrom) + ": the kept bytes were the whole package");
        return keptWhole (std::move (package), release, hooks);
    }

    // A 206 from another byte cannot continue the kept bytes: they go, and
    // the package comes whole, once.
    if (outcome.notContinued)
    {
        discardWaitingDownload (release.edition);
        package.bytes.reset();
        // request resets the hash only on a 200, so it is reset here before the whole body is
        // asked for again. With resumeFrom at 0 the retry cannot set notContinued, so it happens
        // at most once.
        require (EVP_DigestInit_ex (hash.get(), EVP_sha256(), nullptr) == 1, cannotConnect);
        exchange.resumeFrom = 0;
        exchange.validator.clear();
        outcome = request (exchange, package.bytes, hash.get());
    }

    if (outcome.failure.isNotEmpty())
    {
        // Bytes the service would not continue go; a refusal leaves what
        // was kept for a later try.
        if (outcome.keepBytes && package.bytes.getSize() > 0)
            keepWaitingDownload (release, package.bytes, outcome.validator.empty() ? exchange.validator : outcome.validator);
        else if (outcome.discardKept)
            discardWaitingDownload (release.edition);

        if (outcome.cancelled)
            throw Cancelled();

        throw Failure (outcome.failure);
    }

    // A 200 after a ranged request replaced the kept bytes, so only a 206 counts as resumed.
    if (hooks.record)
        hooks.record (exchange.resumeFrom > 0 && outcome.status == 206 ? "Download resumed from byte " + juce::String (exchange.resumeFrom)
                                                                       : juce::String ("Download from the first byte"));

    package.sha256 = hexDigest (hash.get());
    return package;
}

juce::MemoryBlock download (const Release& release, const Progress& progress)
{
    // Same download with no byte counter.
    return download (release, progress, nullptr);
}

juce::MemoryBlock download (const Release& release, const Progress& progress, const BytesReceived& bytesReceived)
{
    DownloadHooks hooks;
    hooks.progress = progress;
    hooks.bytesReceived = bytesReceived;
    return downloadPackage (release, hooks).bytes;
}
} // namespace qv
