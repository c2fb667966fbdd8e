/*
 * Tests qv::verifyFeed, which takes signed update metadata as text, checks it against an edition,
 * a platform, a clock value and a public key, and returns a Release or fails with a message. Each
 * case builds a feed from the SignedFeeds helpers, usually a Payload serialised by signedFeed or
 * raw text wrapped by feedWith, and runs it through the local verify wrapper. The wrapper fills in
 * "Free", "macos-universal", the expiry check and the fixed clock. The last test pins the order of
 * the checks: size, outer JSON, signature form, signature, payload JSON, edition, platform,
 * product binding, release identity and expiry.
 */
#include "SignedFeeds.h"

#include <core/Core.h>
#include <support/TestSupport.h>

namespace
{
using signed_feeds::Payload;
using signed_feeds::literal;
using signed_feeds::signatureHex;
using signed_feeds::signedFeed;

// Fixed clock value passed as the verification time, so expiry cases can be written as offsets
// from it.
constexpr juce::int64 now = 1700000000;

// The development public key is built once, on first use, and shared by every test through this
// function-local static.
const juce::String& key()
{
    static const auto k = signed_feeds::developmentPublicKey();
    return k;
}

// Wraps qv::verifyFeed with defaults for the common case. Note that checkExpiry comes before the
// time here, while verifyFeed takes the time first.
qv::Release verify (const std::string& feed,
                    const juce::String& edition = "Free",
                    const juce::String& platform = "macos-universal",
                    bool checkExpiry = true,
                    juce::int64 at = now)
{
    return qv::verifyFeed (signed_feeds::text (feed), edition, platform, at, checkExpiry, key());
}

TEST (verify_feed, returns_the_release_with_the_callers_edition_and_platform_and_the_feed_verbatim)
{
    Payload payload;
    payload.version = "2.0.0-beta.3";
    payload.product = "maravel-premium";
    // Leading and trailing whitespace around the JSON is added to show that it is tolerated and
    // also kept in the returned feed.
    const auto feed = "\n  " + signedFeed (payload) + "\r\n";

    // Edition and platform in the result come from the caller's arguments; a Premium edition needs
    // the "maravel-premium" product set above.
    const auto release = verify (feed, "Premium");
    EXPECT_EQ (release.version, "2.0.0-beta.3");
    // The default Payload carries a hash of 64 lower-case 'a' characters.
    EXPECT_EQ (release.sha256, juce::String::repeatedString ("a", 64));
    EXPECT_EQ (release.edition, "Premium");
    EXPECT_EQ (release.platform, "macos-universal");
    // The returned feed is the exact input, whitespace included, not a re-serialisation.
    EXPECT_EQ (release.feed.toStdString(), feed);

    payload.platform = "windows-x64";
    EXPECT_EQ (verify (signedFeed (payload), "Premium", "windows-x64").platform, "windows-x64");
}

// A feed padded inside an ignored member to an exact size in UTF-8 bytes,
// mostly with multi-byte characters so that characters and bytes differ.
std::string feedOfSize (size_t bytes)
{
    // Drops the final character of a default signed feed, which is its closing brace, so a "pad"
    // member can be appended before the brace is closed again.
    const auto base = signedFeed (Payload());
    const std::string opening = base.substr (0, base.size() - 1) + ", \"pad\": \"";
    const std::string closing = "\"}";

    std::string pad;
    // For example, if opening plus closing take 300 bytes, 65535 leaves 65235 bytes. The loop adds
    // 9319 groups of 7 bytes, and the remaining 2 bytes become 'x'.
    auto room = bytes - opening.size() - closing.size();
    for (; room >= 4 + 3; room -= 4 + 3)
        pad += "\xf0\x9f\x98\x80\xe2\x82\xac"; // U+1F600 and the euro sign
    pad += std::string (room, 'x');

    const auto feed = opening + pad + closing;
    EXPECT_EQ (feed.size(), bytes);
    return feed;
}

TEST (verify_feed, size_is_counted_in_utf8_bytes)
{
    // 65535 bytes is the largest size accepted.
    EXPECT_EQ (verify (feedOfSize (65535)).version, "1.4.0");
    // The same feed is under 40000 characters, so a limit counted in characters would wrongly
    // accept larger feeds.
    EXPECT_LT (signed_feeds::text (feedOfSize (65535)).length(), 40000);

    EXPECT_FAILURE (verify (feedOfSize (65536)), "Update metadata is too large.");
    EXPECT_FAILURE (verify (feedOfSize (200000)), "Update metadata is too large.");
}

TEST (verify_feed, a_malformed_byte_does_not_hide_the_size)
{
    // JUCE's own byte count stops at a stray continuation byte.
    const auto strayByte = [] (std::string feed)
    {
        // Offset 8 is the length of the member opening "pad": ", so this overwrites the first byte
        // of the padding with a lone continuation byte.
        feed[feed.find ("\"pad\": \"") + 8] = '\x80';
        return feed;
    };

    // Even with invalid UTF-8, a feed over the limit still reports its size first.
    EXPECT_FAILURE (verify (strayByte (feedOfSize (65536))), "Update metadata is too large.");

    const auto feed = strayByte (feedOfSize (65535));
    // Under the limit, the same malformed byte is reported as invalid metadata.
    EXPECT_FAILURE (verify (feed), "Invalid service metadata.");
}

TEST (verify_feed, outer_document_must_be_a_json_object)
{
    // Covers empty text, non-JSON, arrays, a bare string, null, a trailing extra brace and deep
    // nesting that is still under the size limit.
    for (const auto& feed : std::vector<std::string> { "", "not json", "[]", "[" + signedFeed (Payload()) + "]", "\"text\"", "null",
                                    signedFeed (Payload()) + "}", std::string (65000, '[') })
    {
        SCOPED_TRACE (feed.substr (0, 80));
        EXPECT_FAILURE (verify (feed), "Invalid service metadata.");
    }
}

TEST (verify_feed, signature_and_key_must_be_lower_case_hex_of_the_right_length)
{
    // The signature is 128 lower-case hex characters, as the 127- and 129-character cases show. An
    // upper-cased copy must be rejected even though it names the same bytes.
    const auto payload = Payload().text();
    const auto signature = signatureHex (payload);
    auto upper = signature;
    for (auto& c : upper)
        c = (char) std::toupper ((unsigned char) c);

    // Wrong case, wrong length, a leading space, a non-hex character, a missing member, and a
    // member named with different case all count as a malformed signature.
    const std::string feeds[] = {
        signed_feeds::feedWith (literal (payload), upper),
        signed_feeds::feedWith (literal (payload), signature.substr (0, 127)),
        signed_feeds::feedWith (literal (payload), signature + "0"),
        signed_feeds::feedWith (literal (payload), " " + signature.substr (1)),
        signed_feeds::feedWith (literal (payload), signature.substr (0, 127) + "g"),
        "{\"payload\": " + literal (payload) + "}",
        "{\"payload\": " + literal (payload) + ", \"Signature\": " + literal (signature) + "}",
    };

    for (const auto& feed : feeds)
    {
        SCOPED_TRACE (feed);
        EXPECT_FAILURE (verify (feed), "Invalid update signature.");
    }

    const auto feed = signed_feeds::text (signedFeed (payload));
    // The key is held to the same rules: lower-case hex of exact length, and an empty key is
    // rejected rather than verified against.
    for (const auto& badKey : { key().toUpperCase(), key().dropLastCharacters (1), key() + "0", juce::String() })
    {
        SCOPED_TRACE (badKey);
        EXPECT_FAILURE (qv::verifyFeed (feed, "Free", "macos-universal", now, true, badKey), "Invalid update signature.");
    }
}

TEST (verify_feed, any_changed_byte_of_payload_or_signature_fails_verification)
{
    const auto payload = Payload().text();
    const auto signature = signatureHex (payload);

    auto flipped = signature;
    // Changes exactly one hex digit of a well-formed signature, so only the cryptographic check
    // can catch it.
    flipped[10] = flipped[10] == '0' ? '1' : '0';

    auto other = payload;
    // The payload's version text is altered by one digit while the original signature is kept.
    other.replace (other.find ("1.4.0"), 5, "1.4.1");

    // A fresh libsodium key pair is generated and only its secret half is kept, so the signature
    // is well formed but made with a key other than key().
    const auto otherKey = [] {
        signed_feeds::SecretKey secret {};
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> unused {};
        crypto_sign_keypair (unused.data(), secret.data());
        return secret;
    }();

    // Each feed passes the format checks but fails the signature itself: altered, padded,
    // truncated or empty payload, a flipped signature digit, or the wrong signing key.
    const std::string feeds[] = {
        signed_feeds::feedWith (literal (other), signature),
        signed_feeds::feedWith (literal (payload + " "), signature),
        signed_feeds::feedWith (literal (" " + payload), signature),
        signed_feeds::feedWith (literal (payload.substr (0, payload.size() - 1)), signature),
        signed_feeds::feedWith (literal (payload), flipped),
        signed_feeds::feedWith (literal (""), signature),
        signedFeed (payload, otherKey),
    };

    for (const auto& feed : feeds)
    {
        SCOPED_TRACE (feed);
        EXPECT_FAILURE (verify (feed), "Update signature verification failed.");
    }
}

TEST (verify_feed, another_json_escape_of_the_same_payload_still_verifies)
{
    // The payload carries raw UTF-8 in an ignored member; the signed bytes
    // are the decoded string, however the outer document escapes it.
    const std::string payload = "{\"version\":\"1.4.0\",\"sha256\":\"" + std::string (64, 'a')
                                + "\",\"product\":\"maravel-free\",\"platform\":\"macos-universal\",\"expires\":1700003600,"
                                  "\"note\":\"\xf0\x9f\x98\x80 caf\xc3\xa9\"}";
    // The signature is made over the raw payload bytes, not over its escaped form in the outer
    // document.
    const auto signature = signatureHex (payload);

    auto escaped = literal (payload);
    const auto replace = [&] (const std::string& from, const std::string& to)
    {
        const auto at = escaped.find (from);
        ASSERT_NE (at, std::string::npos) << from;
        escaped.replace (at, from.size(), to);
    };

    // Each replacement writes one part of the payload with a different, equivalent JSON escape.
    replace ("1.4.0", "\\u0031.4.0");
    replace ("\xf0\x9f\x98\x80", "\\ud83d\\ude00");
    replace ("caf\xc3\xa9", "caf\\u00e9");
    replace ("\\\"product\\\"", "\\u0022product\\\"");
    replace ("maravel-free", "maravel\\u002dfree");
    // Guards against every replacement having missed, which would make the test pass trivially.
    ASSERT_NE (escaped, literal (payload));

    EXPECT_EQ (verify (signed_feeds::feedWith (escaped, signature)).version, "1.4.0");
}

TEST (verify_feed, payload_must_be_a_json_object_once_signed)
{
    // Each payload is correctly signed but is not a JSON object, including nesting 2000 levels
    // deep.
    for (const auto& payload : std::vector<std::string> { "[\"1.4.0\"]", "not json", "", "\"1.4.0\"", std::string (2000, '[') })
    {
        SCOPED_TRACE (payload.substr (0, 80));
        EXPECT_FAILURE (verify (signedFeed (payload)), "Invalid service metadata.");
    }
}

TEST (verify_feed, a_nul_cannot_carry_unsigned_bytes)
{
    const auto payload = Payload().text();
    const auto signature = signatureHex (payload);
    // Inserts extra text just before the closing quote of the payload's JSON literal, so it lands
    // at the end of the decoded payload.
    const auto payloadWith = [&] (const std::string& appended)
    {
        const auto quoted = literal (payload);
        return quoted.substr (0, quoted.size() - 1) + appended + "\"";
    };
    Payload nulInVersion;
    // The string is built with an explicit length so the NUL byte stays inside the version.
    nulInVersion.version = std::string ("1.4.0\0", 6) + "-evil";

    // Each case puts a NUL in a decoded string: after the payload, after the signature, in an
    // outer member name, or inside the signed version. All of them are rejected as invalid
    // metadata.
    const std::string feeds[] = {
        // The signature covers the payload up to the NUL only.
        signed_feeds::feedWith (payloadWith ("\\u0000{\\\"evil\\\": 1}"), signature),
        signed_feeds::feedWith (literal (payload), signature + std::string ("\0", 1) + "00"),
        signedFeed (payload).insert (1, "\"pad\\u0000\": 1, "),
        // Signed as it is, but the version would read as "1.4.0".
        signedFeed (nulInVersion),
    };

    for (const auto& feed : feeds)
    {
        SCOPED_TRACE (feed);
        EXPECT_FAILURE (verify (feed), "Invalid service metadata.");
    }
}

TEST (verify_feed, edition_and_platform_arguments_are_exact)
{
    const auto feed = signedFeed (Payload());

    // Editions are compared exactly: case, trailing space, empty and unknown names all fail.
    for (const auto* edition : { "free", "FREE", "Free ", "", "Trial" })
    {
        SCOPED_TRACE (edition);
        EXPECT_FAILURE (verify (feed, edition), "Invalid edition.");
    }

    // Platforms are compared exactly, so a real but different platform name fails too.
    for (const auto* platform : { "macos-arm64", "MACOS-UNIVERSAL", "", "linux-x64" })
    {
        SCOPED_TRACE (platform);
        EXPECT_FAILURE (verify (feed, "Free", platform), "Unsupported platform.");
    }
}

TEST (verify_feed, binds_product_and_platform)
{
    struct Case
    {
        std::string product, platform, edition, verifiedPlatform;
    };

    // Each row mismatches the product against the caller's edition, or the signed platform against
    // the caller's platform, or uses a product or platform unknown in any case or spelling.
    const Case cases[] = {
        { "maravel-free", "macos-universal", "Premium", "macos-universal" },
        { "maravel-premium", "macos-universal", "Free", "macos-universal" },
        { "maravel-free", "windows-x64", "Free", "macos-universal" },
        { "maravel-free", "macos-universal", "Free", "windows-x64" },
        { "Maravel-Free", "macos-universal", "Free", "macos-universal" },
        { "maravel-free ", "macos-universal", "Free", "macos-universal" },
        { "tessaly-free", "macos-universal", "Free", "macos-universal" },
        { "-", "macos-universal", "Free", "macos-universal" },
        { "maravel-free", "-", "Free", "macos-universal" },
        { "maravel-free", "MACOS-UNIVERSAL", "Free", "macos-universal" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.product + " " + c.platform + " for " + c.edition + " " + c.verifiedPlatform);
        Payload payload;
        payload.product = c.product;
        payload.platform = c.platform;
        EXPECT_FAILURE (verify (signedFeed (payload), c.edition, c.verifiedPlatform), "Update is for another product or platform.");
    }
}

TEST (verify_feed, release_identity_must_be_a_valid_version_and_lower_case_hash)
{
    struct Case
    {
        std::string version, sha256;
    };

    const auto hash = std::string (64, 'a');
    // Versions must be dotted three-part numbers with an optional lower-case pre-release tag.
    // Hashes must be exactly 64 lower-case hex characters.
    const Case cases[] = {
        { "1.2", hash },
        { "v1.4.0", hash },
        { "1.4.0-BETA.1", hash },
        { " 1.4.0", hash },
        { "-", hash },
        { "1.4.0", std::string (63, 'a') + "A" },
        { "1.4.0", std::string (63, 'a') },
        { "1.4.0", std::string (65, 'a') },
        { "1.4.0", std::string (63, 'a') + "g" },
        { "1.4.0", "-" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.version + " " + c.sha256);
        Payload payload;
        payload.version = c.version;
        payload.sha256 = c.sha256;
        EXPECT_FAILURE (verify (signedFeed (payload)), "Invalid release identity.");
    }

    // A member that is not text is read as its text: the number 1 is no version.
    const auto numeric = "{\"version\":1,\"sha256\":\"" + hash + "\",\"product\":\"maravel-free\",\"platform\":\"macos-universal\",\"expires\":1700003600}";
    // The version here is the JSON number 1, which reads as the text "1" and fails the version
    // form.
    EXPECT_FAILURE (verify (signedFeed (numeric)), "Invalid release identity.");
}

TEST (verify_feed, expiry_must_lie_within_two_hours_ahead)
{
    struct Case
    {
        std::string expires; // the member's JSON text, or "" for none
        bool accepted;
    };

    // Accepted expiries lie in the range from now + 1 to now + 7200, both ends included. Fractions
    // are truncated and quoted text is read as its leading integer. Values that overflow a 64-bit
    // integer, and non-numbers, fail.
    const Case cases[] = {
        { std::to_string (now), false },
        { std::to_string (now - 1), false },
        { "0", false },
        { "-1", false },
        { "", false },
        { std::to_string (now + 1), true },
        { std::to_string (now + 7200), true },
        { std::to_string (now + 7201), false },
        { "9223372036854775807", false },
        { "18446744073709551615", false },
        { "-9223372036854775808", false },
        { std::to_string (now + 7200) + ".9", true }, // truncated
        { std::to_string (now) + ".5", false },
        { "\"" + std::to_string (now + 60) + "\"", true },
        { "\"" + std::to_string (now + 60) + "abc\"", true }, // the integer it begins with
        { "\"later\"", false },
        { "true", false },
        { "null", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expires);
        auto payload = Payload();
        // Starts with no expires member, so each row's text can be appended as the only one.
        payload.expires.reset();
        auto text = payload.text();
        if (! c.expires.empty())
            text = text.substr (0, text.size() - 1) + ",\"expires\":" + c.expires + "}";

        const auto feed = signedFeed (text);
        if (c.accepted)
            EXPECT_EQ (verify (feed).version, "1.4.0");
        else
            EXPECT_FAILURE (verify (feed), "Update metadata expired. Check your clock and try again.");

        // Receipts are read with the check off: any expiry will do.
        EXPECT_EQ (verify (feed, "Free", "macos-universal", false, 0).version, "1.4.0");
    }
}

TEST (verify_feed, an_old_receipt_verifies_with_the_check_off)
{
    Payload payload;
    // An expiry of 1 is long past the fixed clock.
    payload.expires = 1;
    EXPECT_EQ (verify (signedFeed (payload), "Free", "macos-universal", false, now).version, "1.4.0");
    EXPECT_FAILURE (verify (signedFeed (payload)), "Update metadata expired. Check your clock and try again.");
}

TEST (verify_feed, the_earlier_check_decides_when_several_fail)
{
    // Each feed fails two adjacent checks; the first of them must speak.
    auto bad = [] (auto change)
    {
        Payload payload;
        change (payload);
        return payload;
    };

    // 65536 'x' bytes are both over the limit and not JSON; the size check must speak first.
    const auto tooLargeAndNotJson = std::string (65536, 'x');
    const auto notJsonAndUnsigned = std::string ("{\"payload\": \"x\", \"signature\": \"0\"");
    const auto badSignatureFormAndEdition = signed_feeds::feedWith (literal (Payload().text()), "00");
    const auto tamperedAndArrayPayload = signed_feeds::feedWith (literal ("[1]"), signatureHex ("[2]"));
    const auto arrayPayloadAndEdition = signedFeed ("[1]");
    const auto unknownProduct = signedFeed (bad ([] (Payload& p) { p.product = "maravel-pro"; }));
    const auto badIdentityAndProduct = signedFeed (bad ([] (Payload& p) {
        p.product = "maravel-pro";
        p.version = "1.2";
    }));
    const auto badIdentityAndExpiry = signedFeed (bad ([] (Payload& p) {
        p.sha256 = "-";
        p.expires.reset();
    }));

    struct Case
    {
        std::string feed;
        const char *edition, *platform, *message;
    };

    // In each row the later check would also fail, but only the earlier message is expected. This
    // fixes the order: size, outer JSON, signature form, signature, payload JSON, edition,
    // platform, product, identity, expiry.
    const Case cases[] = {
        { tooLargeAndNotJson, "Free", "macos-universal", "Update metadata is too large." },
        { notJsonAndUnsigned, "Free", "macos-universal", "Invalid service metadata." },
        { badSignatureFormAndEdition, "free", "macos-universal", "Invalid update signature." },
        { tamperedAndArrayPayload, "free", "macos-universal", "Update signature verification failed." },
        { arrayPayloadAndEdition, "free", "macos-universal", "Invalid service metadata." },
        { unknownProduct, "free", "windows", "Invalid edition." },
        { unknownProduct, "Free", "windows", "Unsupported platform." },
        { badIdentityAndProduct, "Free", "macos-universal", "Update is for another product or platform." },
        { badIdentityAndExpiry, "Free", "macos-universal", "Invalid release identity." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.message);
        EXPECT_FAILURE (verify (c.feed, c.edition, c.platform), c.message);
    }
}
} // namespace
