// The signed release feed and the JSON reader under it.
//
// The first input byte picks what the rest is:
//   0  any feed text: verifyFeed refuses with a listed message or returns a
//      release whose payload really is signed, byte for byte, with the key;
//      json on the same text gives an object no deeper than its bound, or
//      refuses.
//   1  any payload bytes, signed here and written into the feed with every
//      legal JSON escape: never refused for its signature.
//   2  payload members separated by line feeds (version, sha256, product,
//      platform, expires), signed here: verifyFeed gives exactly the result
//      the rules call for.
// The second byte picks the caller's edition, platform and expiry check, the
// third seeds the choice of escapes.

#include "FuzzSupport.h"

#include <feed/SignedFeeds.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

namespace
{
// The fixed clock that every verifyFeed call and every expected expiry below are measured against,
// so the same input always gives the same result.
constexpr juce::int64 now = 1700000000;
// The deepest nesting of arrays and objects that json may return, counted as depthOf counts it,
// with a top-level object as one.
constexpr size_t deepestJson = 64;

// Read once: the helper reads its fixture file on every call.
const juce::String& publicKey()
{
    // A function-local static, so the first call reads the key and every later verify and
    // checkVerified reuses it.
    static const auto key = signed_feeds::developmentPublicKey();
    return key;
}

// The checks below let only the first two editions verify; the others differ only in case or are
// empty.
const char* const editions[] = { "Free", "Premium", "free", "" };
// Likewise, only the first two platforms may verify; the last is the first with a trailing space.
const char* const platforms[] = { "macos-universal", "windows-x64", "linux-x64", "macos-universal " };

// The caller's side of a verifyFeed call, decoded from the second input byte.
struct Call
{
    juce::String edition, platform;
    bool checkExpiry = true;

    // Bits 0-1 pick the edition, bits 2-3 the platform, and bit 4 turns the expiry check off;
    // higher bits are ignored. For example, 21 (binary 10101) gives "Premium", "windows-x64" and
    // no expiry check.
    explicit Call (uint8_t options)
        : edition (editions[options & 3]), platform (platforms[(options >> 2) & 3]), checkExpiry ((options & 16) == 0)
    {
    }

    // Returns the refusal message, or an empty string when verifyFeed returned, in which case
    // release holds its result.
    juce::String verify (const std::string& feed, qv::Release& release) const
    {
        const auto refused = fuzzing::refusal ([&]
        {
            release = qv::verifyFeed (fuzzing::juceText (feed), edition, platform, now, checkExpiry, publicKey());
        });
        return refused ? juce::String (*refused) : juce::String();
    }
};

//==============================================================================
// Deterministic choices for the escapes.
struct Choices
{
    // Seeded from the third input byte alone, so one body can be written in at most 256 ways.
    uint64_t state;

    // Adds a fixed odd step to the state, mixes the sum with shifts and multiplies, and returns a
    // value in 0..range-1. range must not be zero.
    unsigned next (unsigned range)
    {
        state += 0x9e3779b97f4a7c15ull;
        auto z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return (unsigned) ((z ^ (z >> 31)) % range);
    }
};

// Four hex digits in the chosen case. Callers pass values up to 0xffff, which fit the buffer with
// its terminator.
std::string hex4 (unsigned value, bool upper)
{
    char text[8];
    std::snprintf (text, sizeof (text), upper ? "%04X" : "%04x", value);
    return text;
}

// The text as a JSON string literal, each character written raw or with one
// of the escapes that decode to it, as the choices say. Nothing for text that
// is not well-formed UTF-8.
std::optional<std::string> literal (const std::string& text, Choices& choices)
{
    // Ill-formed UTF-8 stops here, because each escape below must stand for one code point.
    const auto points = fuzzing::codePoints (text);
    if (! points)
        return std::nullopt;

    std::string result = "\"";

    for (auto c : *points)
    {
        // The two-character escape for the characters that have one, and nullptr for every other
        // character.
        const char* shortEscape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '/' ? "\\/" : c == '\b' ? "\\b"
                                : c == '\f' ? "\\f" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        // A JSON string may not hold raw characters below 0x20, or an unescaped quote or
        // backslash.
        const bool rawAllowed = c >= 0x20 && c != '"' && c != '\\';
        // Each character uses exactly two draws, whichever form is written.
        const bool upper = choices.next (2) == 0;

        switch (choices.next (3))
        {
            case 0:
                if (rawAllowed)
                {
                    result += juce::String::charToString ((juce::juce_wchar) c).toStdString();
                    continue;
                }
                [[fallthrough]];
            case 1:
                if (shortEscape != nullptr)
                {
                    result += shortEscape;
                    continue;
                }
                [[fallthrough]];
            default:
                if (c < 0x10000)
                {
                    result += "\\u" + hex4 ((unsigned) c, upper);
                }
                else
                {
                    // Above that range the character becomes a surrogate pair. For U+1F600 the
                    // offset is 0xF600, giving 0xd800 + 0x3d = 0xd83d and 0xdc00 + 0x200 = 0xde00.
                    const auto offset = (unsigned) c - 0x10000;
                    result += "\\u" + hex4 (0xd800 + (offset >> 10), upper) + "\\u" + hex4 (0xdc00 + (offset & 0x3ff), upper);
                }
        }
    }

    return result + "\"";
}

// Wraps the escaped literal in a feed object, with whitespace drawn for most gaps between tokens.
// The signature covers the raw payload bytes, not the literal, so it stays valid only if the
// escaping decodes back exactly.
std::string feedOf (const std::string& payloadLiteral, const std::string& payload, Choices& choices)
{
    const char* const spaces[] = { "", " ", "\r\n", "\t" };
    const auto space = [&] { return std::string (spaces[choices.next (4)]); };
    return "{" + space() + "\"payload\"" + space() + ":" + space() + payloadLiteral + "," + space() + "\"signature\":"
           + space() + "\"" + signed_feeds::signatureHex (payload) + "\"" + space() + "}";
}

//==============================================================================
// How deep a JSON text nests and whether its top is an object, read by
// nlohmann's parser; nothing when it is no JSON.
struct Shape
{
    bool object = false;
    size_t depth = 0;
};

std::optional<Shape> shapeOf (const std::string& text)
{
    // A SAX handler that records whether the top value is an object and how deep the nesting goes,
    // without building a document.
    struct Counter final : nlohmann::json_sax<nlohmann::json>
    {
        Shape shape;
        size_t depth = 0;
        bool first = true;

        bool value()
        {
            // If a scalar is the first event, the top value is not an object.
            first = false;
            return true;
        }

        bool open (bool object)
        {
            if (first)
                shape.object = object;
            first = false;
            // depth counts the containers open now, and shape.depth keeps its maximum; [[{}]]
            // reaches 3.
            shape.depth = std::max (shape.depth, ++depth);
            return true;
        }

        bool null() override { return value(); }
        bool boolean (bool) override { return value(); }
        bool number_integer (number_integer_t) override { return value(); }
        bool number_unsigned (number_unsigned_t) override { return value(); }
        bool number_float (number_float_t, const string_t&) override { return value(); }
        bool string (string_t&) override { return value(); }
        bool binary (binary_t&) override { return value(); }
        bool start_object (std::size_t) override { return open (true); }
        bool start_array (std::size_t) override { return open (false); }
        bool key (string_t&) override { return true; }
        bool end_object() override { return --depth, true; }
        bool end_array() override { return --depth, true; }
        // Returning false stops the parse, and sax_parse then returns false.
        bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    } counter;

    try
    {
        // A stopped parse and any exception both give nothing.
        if (! nlohmann::json::sax_parse (text, &counter))
            return std::nullopt;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }

    return counter.shape;
}

size_t depthOf (const juce::var& value)
{
    size_t deepest = 0;
    // Walks an explicit stack of values with their depths, so deep nesting does not grow the call
    // stack. The top container counts as 1 and scalars add nothing, so a lone number gives 0.
    std::vector<std::pair<juce::var, size_t>> open { { value, 1 } };

    while (! open.empty())
    {
        const auto [current, depth] = open.back();
        open.pop_back();

        if (auto* array = current.getArray())
        {
            deepest = std::max (deepest, depth);
            for (const auto& element : *array)
                open.emplace_back (element, depth + 1);
        }
        else if (auto* object = current.getDynamicObject())
        {
            deepest = std::max (deepest, depth);
            for (const auto& property : object->getProperties())
                open.emplace_back (property.value, depth + 1);
        }
    }

    return deepest;
}

void checkJson (const std::string& text)
{
    const auto document = fuzzing::juceText (text);
    juce::var result;
    const auto refused = fuzzing::refusal ([&] { result = qv::json (document); });

    if (refused)
    {
        // The metadata message is the only refusal json may give.
        fuzzing::check (*refused == "Invalid service metadata.", "json refuses only with its message", *refused);
        return;
    }

    // An accepted text must give a non-array object no more than deepestJson levels deep.
    fuzzing::check (result.getDynamicObject() != nullptr && ! result.isArray(), "json gives only an object");
    fuzzing::check (depthOf (result) <= deepestJson, "json's result is no deeper than its bound");

    // nlohmann reads the text after fuzzing::juceText, as json received it, so both parsers see
    // the same characters.
    const auto shape = shapeOf (document.toStdString());
    fuzzing::check (shape.has_value() && shape->object, "json accepts only a JSON object");
}

//==============================================================================
bool lowerHex (const std::string& text, size_t digits)
{
    // Accepts exactly digits characters, each 0-9 or a-f; upper-case hex fails.
    if (text.size() != digits)
        return false;

    for (auto c : text)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;

    return true;
}

// Every refusal verifyFeed may give; anyFeed and signedPayload reject any other message.
const char* const messages[] = { "Update metadata is too large.",
                                 "Invalid service metadata.",
                                 "Invalid update signature.",
                                 "Update signature verification failed.",
                                 "Invalid edition.",
                                 "Unsupported platform.",
                                 "Update is for another product or platform.",
                                 "Invalid release identity.",
                                 "Update metadata expired. Check your clock and try again." };

bool listedMessage (const juce::String& message)
{
    for (const auto* listed : messages)
        if (message == listed)
            return true;

    return false;
}

// A verified release is one that the key really signed: its payload, read by
// another JSON parser, checks out with libsodium, and the release carries
// what the call and the payload say.
void checkVerified (const std::string& feed, const qv::Release& release, const Call& call)
{
    // Parsed with exceptions off, so bad JSON gives a discarded value, which the next check
    // rejects instead of throwing.
    const auto outer = nlohmann::json::parse (fuzzing::juceText (feed).toStdString(), nullptr, false);
    fuzzing::check (outer.is_object() && outer.contains ("payload") && outer["payload"].is_string()
                        && outer.contains ("signature") && outer["signature"].is_string(),
                    "a verified feed is an object with payload and signature texts");

    const auto payload = outer["payload"].get<std::string>();
    const auto signatureHex = outer["signature"].get<std::string>();
    // 128 hex digits encode the 64 bytes of crypto_sign_BYTES.
    fuzzing::check (lowerHex (signatureHex, 128), "a verified signature is 128 lower-case hex digits");

    unsigned char signature[crypto_sign_BYTES], key[crypto_sign_PUBLICKEYBYTES];
    const auto keyHex = publicKey().toStdString();
    // The signature and key are decoded and checked here with libsodium directly, against the
    // payload bytes as nlohmann decoded them.
    sodium_hex2bin (signature, sizeof (signature), signatureHex.data(), signatureHex.size(), nullptr, nullptr, nullptr);
    sodium_hex2bin (key, sizeof (key), keyHex.data(), keyHex.size(), nullptr, nullptr, nullptr);
    fuzzing::check (crypto_sign_verify_detached (signature, reinterpret_cast<const unsigned char*> (payload.data()),
                                                 payload.size(), key)
                        == 0,
                    "nothing is verified that was not signed byte for byte", payload);

    const auto members = nlohmann::json::parse (payload, nullptr, false);
    fuzzing::check (members.is_object(), "a verified payload is a JSON object");

    fuzzing::check (release.feed == fuzzing::juceText (feed), "the release carries the feed as given");
    fuzzing::check (release.edition == call.edition && release.platform == call.platform,
                    "the release carries the caller's edition and platform");
    // This holds only because verification succeeded: a caller with any other edition or platform
    // must have been refused.
    fuzzing::check ((call.edition == "Free" || call.edition == "Premium")
                        && (call.platform == "macos-universal" || call.platform == "windows-x64"),
                    "only a known edition and platform verify");
    // The version must parse with ondrel::releaseVersion, and the hash must be 64 lower-case hex
    // digits.
    fuzzing::check (ondrel::releaseVersion (release.version.toStdString()).has_value()
                        && lowerHex (release.sha256.toStdString(), 64),
                    "a verified release has a valid identity");

    // Members are compared only where the payload has them as strings. The product must be
    // "maravel-" followed by the lower-cased edition, e.g. "maravel-premium" for Premium.
    if (members.contains ("version") && members["version"].is_string())
        fuzzing::check (release.version.toStdString() == members["version"].get<std::string>(),
                        "the release's version is the payload's");
    if (members.contains ("sha256") && members["sha256"].is_string())
        fuzzing::check (release.sha256.toStdString() == members["sha256"].get<std::string>(),
                        "the release's hash is the payload's");
    if (members.contains ("product") && members["product"].is_string())
        fuzzing::check (members["product"].get<std::string>() == "maravel-" + call.edition.toLowerCase().toStdString(),
                        "the payload's product is the caller's edition");
}

//==============================================================================
void anyFeed (const std::string& feed, const Call& call)
{
    // Every mode-0 input also goes through json on its own, separately from verifyFeed.
    checkJson (feed);

    qv::Release release;
    const auto message = call.verify (feed, release);

    // A refused feed only needs a listed message; a verified one must pass every check in
    // checkVerified.
    if (message.isNotEmpty())
        fuzzing::check (listedMessage (message), "verifyFeed refuses only with a listed message", message.toStdString());
    else
        checkVerified (feed, release, call);
}

void signedPayload (const std::string& payload, const Call& call, Choices& choices)
{
    // A payload that is not well-formed UTF-8 cannot be written as a JSON string, so the input is
    // skipped.
    const auto payloadLiteral = literal (payload, choices);
    if (! payloadLiteral)
        return;

    const auto feed = feedOf (*payloadLiteral, payload, choices);
    qv::Release release;
    const auto message = call.verify (feed, release);

    if (message.isEmpty())
    {
        checkVerified (feed, release, call);
        return;
    }

    fuzzing::check (listedMessage (message), "verifyFeed refuses only with a listed message", message.toStdString());

    // The size rule outranks every other: a feed of 65536 bytes or more may get only the size
    // message.
    if (feed.size() >= 65536)
    {
        fuzzing::check (message == "Update metadata is too large.", "a feed of 64 KiB or more is too large");
        return;
    }

    // The signature was made here over exactly these payload bytes, so below the size limit both
    // signature messages are ruled out.
    fuzzing::check (message != "Invalid update signature." && message != "Update signature verification failed.",
                    "a correctly signed payload is never refused for its signature", message.toStdString());

    // A NUL that a string decodes to cannot be held in the release; refusing
    // the document is the only safe answer.
    const bool mayHoldNul = payload.find ('\0') != std::string::npos || payload.find ("\\u0000") != std::string::npos;
    // When mayHoldNul is set, nothing is claimed. Otherwise a metadata refusal requires that
    // nlohmann sees no object, or one nested deeper than deepestJson.
    const auto shape = shapeOf (payload);
    if (message == "Invalid service metadata." && ! mayHoldNul)
        fuzzing::check (! shape || ! shape->object || shape->depth > deepestJson,
                        "a signed payload that is a JSON object within the depth bound is read");
}

// The decimal integer a text begins with, as the expiry is read.
juce::int64 leadingInteger (const std::string& text)
{
    // Reads an optional minus and then digits, stopping at the first non-digit. "1700003600 text"
    // gives 1700003600, and "-" or "" give 0.
    size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const bool negative = at == 1;
    // The value is 128-bit and capped at int64 max + 1, so long digit runs cannot overflow.
    // "-9223372036854775808" still reaches int64 min, and larger positive values clamp to int64
    // max.
    __int128 value = 0;

    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min (value * 10 + (text[at] - '0'), (__int128) std::numeric_limits<juce::int64>::max() + 1);

    if (negative)
        return (juce::int64) std::max (-value, (__int128) std::numeric_limits<juce::int64>::min());
    return (juce::int64) std::min (value, (__int128) std::numeric_limits<juce::int64>::max());
}

bool jsonInteger (const std::string& text)
{
    // Counts the digits after an optional minus and accepts 1 to 18 of them with no leading zero.
    // "42" and "-0" pass; "007", "" and "4.2" fail. Eighteen digits always fit in int64.
    const size_t digits = text.size() - (text.size() > 0 && text[0] == '-' ? 1 : 0);
    if (digits == 0 || digits > 18)
        return false;

    const auto first = text.size() - digits;
    if (text[first] == '0' && digits > 1)
        return false;

    return text.find_first_not_of ("0123456789", first) == std::string::npos;
}

void structuredPayload (const std::string& body, const Call& call, Choices& choices)
{
    // Splits at no more than four line feeds, so the fifth field keeps any later ones. "a\nb"
    // gives two fields and leaves product, platform and expires out of the payload.
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; fields.size() < 4 && (end = body.find ('\n', start)) != std::string::npos; start = end + 1)
        fields.push_back (body.substr (start, end - start));
    fields.push_back (body.substr (start));

    const char* const names[] = { "version", "sha256", "product", "platform", "expires" };
    std::string payload = "{";

    for (size_t i = 0; i < fields.size(); ++i)
    {
        // A field holding NUL ends the input with no check.
        if (fields[i].find ('\0') != std::string::npos)
            return;

        std::string value;
        // The fifth field goes in as a bare number only when jsonInteger accepts it. Otherwise it
        // is an escaped string like the rest, e.g. "1700003600 text".
        if (i == 4 && jsonInteger (fields[i]))
        {
            value = fields[i];
        }
        else if (const auto written = literal (fields[i], choices))
        {
            value = *written;
        }
        else
        {
            return;
        }

        payload += std::string (i > 0 ? "," : "") + "\"" + names[i] + "\":" + value;
    }
    payload += "}";

    // Every part of the payload is ASCII or a literal of checked text, so the payload is
    // well-formed UTF-8 and literal gives a value here.
    const auto payloadLiteral = literal (payload, choices);
    const auto feed = feedOf (*payloadLiteral, payload, choices);

    // Missing fields read as empty, so a short body fails the product check.
    const auto field = [&] (size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    const auto edition = call.edition.toStdString();
    // A missing expiry counts as 0, which fails the expiry test whenever the test runs.
    const auto expires = fields.size() > 4 ? leadingInteger (fields[4]) : 0;

    std::string expected;
    // The expected refusal is the first rule that fails, in this order, and an empty string means
    // the feed must verify. The expiry must come after now and no more than 7200 seconds later, so
    // now + 7200 passes and now itself fails.
    if (feed.size() >= 65536)
        expected = "Update metadata is too large.";
    else if (edition != "Free" && edition != "Premium")
        expected = "Invalid edition.";
    else if (call.platform != "macos-universal" && call.platform != "windows-x64")
        expected = "Unsupported platform.";
    else if (field (2) != "maravel-" + call.edition.toLowerCase().toStdString() || field (3) != call.platform.toStdString())
        expected = "Update is for another product or platform.";
    else if (! ondrel::releaseVersion (field (0)).has_value() || ! lowerHex (field (1), 64))
        expected = "Invalid release identity.";
    else if (call.checkExpiry && ! (now < expires && expires - now <= 7200))
        expected = "Update metadata expired. Check your clock and try again.";

    qv::Release release;
    const auto message = call.verify (feed, release);
    // The message must match exactly, including which rule is reported when several fail.
    fuzzing::check (message.toStdString() == expected, "verifyFeed gives the result the rules call for",
                    "expected \"" + expected + "\", got \"" + message.toStdString() + "\"");

    if (message.isEmpty())
    {
        checkVerified (feed, release, call);
        // On success, the version and hash must equal the raw fields, not only the payload as
        // nlohmann decodes it.
        fuzzing::check (release.version.toStdString() == field (0) && release.sha256.toStdString() == field (1),
                        "the release is the payload's");
    }
}

//==============================================================================
void writeSeeds (const std::filesystem::path& folder)
{
    // mode, options (Free, macos-universal, expiry checked), escape seed, body
    const auto seed = [&] (const std::string& name, char mode, char options, const std::string& body)
    { fuzzing::writeSeed (folder, name, std::string { mode, options, 7 } + body); };

    // The other payload members keep the defaults from signed_feeds; expires is set 3600 seconds
    // after now, to 1700003600.
    signed_feeds::Payload free;
    free.expires = now + 3600;
    signed_feeds::Payload premium = free;
    premium.product = "maravel-premium";
    premium.version = "2.0.0-beta.3";
    premium.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    seed ("feed-free", 0, 0, signed_feeds::signedFeed (free));
    seed ("feed-premium", 0, 1, signed_feeds::signedFeed (premium));
    // Options 4 selects windows-x64, which matches this payload's platform.
    seed ("feed-windows", 0, 4, signed_feeds::signedFeed ([&] { auto p = free; p.platform = "windows-x64"; return p; }()));
    // Options 16 turns the expiry check off, so this long-expired payload can still verify.
    seed ("feed-receipt", 0, 16, signed_feeds::signedFeed ([&] { auto p = free; p.expires = 1; return p; }()));
    seed ("feed-escaped", 0, 0, signed_feeds::feedWith ("\"{\\\"version\\\":\\\"1.4.0\\\",\\u0022sha256\\u0022:\\\"" + free.sha256
                                                            + "\\\"}\"",
                                                        signed_feeds::signatureHex ("{\"version\":\"1.4.0\",\"sha256\":\"" + free.sha256 + "\"}")));
    // Deep nesting and an empty signature, for json and the refusal paths.
    seed ("feed-nested", 0, 0, "{\"payload\":[[[[{\"a\":[1,2.5e3,-0,true,null,\"\\ud83d\\ude00\"]}]]]],\"signature\":\"\"}");
    seed ("payload-free", 1, 0, free.text());
    seed ("payload-unicode", 1, 0, "{\"version\":\"1.4.0\",\"note\":\"Gr\xc3\xbc\xc3\x9f\x65 \xf0\x9f\x98\x80 \\u00e9\\t\\\"/\"}");
    seed ("payload-nul", 1, 0, "{\"version\":\"1.4.0\\u0000 unsigned\"}");
    // Expires at exactly now + 7200, the last accepted second; members-expired below uses now
    // itself, which fails.
    seed ("members-free", 2, 0, "1.4.0\n" + free.sha256 + "\nmaravel-free\nmacos-universal\n" + std::to_string (now + 7200));
    // The expires field is not a JSON integer, so it is written as a string whose leading integer
    // is 1700003600.
    seed ("members-premium", 2, 1, "2.0.0-beta.3\n" + premium.sha256 + "\nmaravel-premium\nmacos-universal\n1700003600 text");
    seed ("members-expired", 2, 0, "1.4.0\n" + free.sha256 + "\nmaravel-free\nmacos-universal\n" + std::to_string (now));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    // Given a -write_seeds= argument, this writes the seed files and exits; otherwise fuzzing goes
    // ahead.
    return fuzzing::writeSeedsWhenAsked (argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Three header bytes are needed before any body.
    if (size < 3)
        return 0;

    const Call call (data[1]);
    Choices choices { data[2] };
    const auto body = fuzzing::text (data + 3, size - 3);

    // The first byte picks a mode by its remainder, so 3 acts like 0 and 4 like 1.
    switch (data[0] % 3)
    {
        case 0: anyFeed (body, call); break;
        case 1: signedPayload (body, call, choices); break;
        default: structuredPayload (body, call, choices); break;
    }

    return 0;
}
