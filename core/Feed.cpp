/*
 * Verifies a signed update feed and turns it into a Release. The outer JSON carries a "payload"
 * string and a hex "signature"; verifyFeed bounds the text's size, checks the signature and key
 * formats, and verifies the signature with libsodium. Only then does it parse the payload and
 * check edition, platform, product, version, hash and, optionally, expiry. Each failed check
 * throws through require with its own message.
 */
#include "Internal.h"

#include <sodium.h>

#include <limits>
#include <mutex>

namespace qv
{
namespace
{
    // Metadata counts as current only while its expiry is after now and at most this many seconds
    // ahead.
    constexpr juce::int64 expiryWindowSeconds = 7200;

    // Two hex digits per byte, so "ab01" gives {0xab, 0x01}; an odd last digit is dropped.
    std::vector<unsigned char> hexBytes (const juce::String& hex)
    {
        std::vector<unsigned char> bytes ((size_t) hex.length() / 2);

        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (unsigned char) hex.substring ((int) i * 2, (int) i * 2 + 2).getHexValue32();

        return bytes;
    }

    [[nodiscard]] bool signatureValid (const juce::String& payload, const juce::String& signatureHex, const juce::String& keyHex)
    {
        static std::once_flag initialised;
        // call_once runs sodium_init exactly once, even when several threads verify at the same
        // time.
        std::call_once (initialised, [] { require (sodium_init() >= 0, "Update signature verification failed."); });

        const auto signature = hexBytes (signatureHex);
        const auto key = hexBytes (keyHex);
        const auto message = payload.toStdString();

        // Zero means the signature matches the message under the key. verifyFeed's patterns make
        // the signature 64 bytes and the key 32 bytes, the sizes this call reads.
        return crypto_sign_verify_detached (signature.data(),
                                            reinterpret_cast<const unsigned char*> (message.data()),
                                            message.size(),
                                            key.data())
               == 0;
    }

    // A number is truncated, a string gives the decimal integer it begins
    // with, anything else (a missing member included) counts as 0.
    juce::int64 expiryOf (const juce::var& value)
    {
        if (value.isInt() || value.isInt64())
            return (juce::int64) value;

        if (value.isDouble())
        {
            const auto number = (double) value;
            // 9.2233720368547758e18 is 2^63; converting a double at or beyond the int64 range is
            // undefined, so it is clamped first.
            if (number >= 9.2233720368547758e18)
                return std::numeric_limits<juce::int64>::max();
            if (number <= -9.2233720368547758e18)
                return std::numeric_limits<juce::int64>::min();
            return (juce::int64) number;
        }

        if (! value.isString())
            return 0;

        const auto text = value.toString().toStdString();
        size_t pos = 0;
        const bool negative = pos < text.size() && text[pos] == '-';
        if (negative)
            ++pos;

        juce::int64 result = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        {
            const int digit = text[pos] - '0';
            // This saturates instead of overflowing. For "9223372036854775808", the result before
            // the last digit is 922337203685477580, which exceeds (max - 8) / 10, so it returns
            // max, or min when the text starts with '-'.
            if (result > (std::numeric_limits<juce::int64>::max() - digit) / 10)
                return negative ? std::numeric_limits<juce::int64>::min() : std::numeric_limits<juce::int64>::max();
            result = result * 10 + digit;
        }

        // "-12ab" gives -12, while "+5" and "" give 0, since only '-' is read as a sign.
        return negative ? -result : result;
    }

    // With now 1000, an expires of 8200 is current, but 8201 is not, and neither is 1000.
    [[nodiscard]] bool current (juce::int64 now, juce::int64 expires)
    {
        // Unsigned difference: exact for expires > now whatever the values.
        return now < expires && (juce::uint64) expires - (juce::uint64) now <= (juce::uint64) expiryWindowSeconds;
    }
} // namespace

Release verifyFeed (const juce::String& feedText,
                    const juce::String& edition,
                    const juce::String& platform,
                    juce::int64 now,
                    bool checkExpiry,
                    const juce::String& publicKeyHex)
{
    // The stored bytes, not getNumBytesAsUTF8(): that one re-decodes and stops
    // early at a stray continuation byte, which would let any size through.
    require (feedText.getCharPointer().sizeInBytes() - 1 < 65536, "Update metadata is too large.");

    const auto outer = json (feedText);
    const auto payloadText = outer["payload"].toString();
    const auto signature = outer["signature"].toString();

    // 128 hex digits make a 64-byte signature and 64 make a 32-byte key.
    require (matches (signature, "[a-f0-9]{128}") && matches (publicKeyHex, "[a-f0-9]{64}"), "Invalid update signature.");
    require (signatureValid (payloadText, signature, publicKeyHex), "Update signature verification failed.");

    // Nothing in the payload is interpreted before its signature holds.
    const auto payload = json (payloadText);

    Release release;
    release.version = payload["version"].toString();
    release.sha256 = payload["sha256"].toString();
    release.edition = edition;
    release.platform = platform;
    // The whole signed feed is kept, not only the payload.
    release.feed = feedText;

    require (edition == "Free" || edition == "Premium", "Invalid edition.");
    require (platform == "macos-universal" || platform == "windows-x64", "Unsupported platform.");
    // A Premium payload must name the product "maravel-premium".
    require (payload["product"].toString() == "maravel-" + edition.toLowerCase()
                 && payload["platform"].toString() == platform,
             "Update is for another product or platform.");
    require (ondrel::releaseVersion (release.version.toStdString()).has_value() && matches (release.sha256, "[a-f0-9]{64}"),
             "Invalid release identity.");
    // A missing or non-numeric "expires" gives 0, which is never current, so it fails whenever
    // expiry is checked.
    require (! checkExpiry || current (now, expiryOf (payload["expires"])),
             "Update metadata expired. Check your clock and try again.");

    return release;
}
} // namespace qv
