#pragma once

// Makes signed release feeds for the suites, with the development key pair
// kept in tests/fixtures or with a key the caller gives. The payload is signed
// exactly as given, so a test controls every byte that the signature covers.

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace signed_feeds
{
using SecretKey = std::array<unsigned char, crypto_sign_SECRETKEYBYTES>;

inline juce::String fixture (const char* name)
{
    return juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/fixtures").getChildFile (name).loadFileAsString().trim();
}

inline SecretKey secretFromHex (const juce::String& hex)
{
    SecretKey key {};
    const auto text = hex.toStdString();
    size_t length = 0;
    if (sodium_init() < 0
        || sodium_hex2bin (key.data(), key.size(), text.data(), text.size(), nullptr, &length, nullptr) != 0
        || length != key.size())
        throw std::runtime_error ("not a secret key");
    return key;
}

inline const SecretKey& developmentSecret()
{
    static const auto key = secretFromHex (fixture ("development-release-key.secret"));
    return key;
}

inline juce::String developmentPublicKey()
{
    return fixture ("development-release-key.pub");
}

inline std::string signatureHex (const std::string& payload, const SecretKey& key = developmentSecret())
{
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    crypto_sign_detached (signature.data(), nullptr, reinterpret_cast<const unsigned char*> (payload.data()), payload.size(), key.data());

    std::array<char, crypto_sign_BYTES * 2 + 1> hex {};
    sodium_bin2hex (hex.data(), hex.size(), signature.data(), signature.size());
    return hex.data();
}

// The text as a JSON string literal, non-ASCII characters written raw.
inline std::string literal (const std::string& text)
{
    return nlohmann::json (text).dump();
}

struct Payload
{
    std::string version = "1.4.0";
    std::string sha256 = std::string (64, 'a');
    std::string product = "maravel-free";
    std::string platform = "macos-universal";
    std::optional<juce::int64> expires = 1700003600;

    // Compact text with members in a fixed order; a member set to "-" is left out.
    std::string text() const
    {
        std::string result = "{";
        const auto add = [&] (const char* name, const std::string& value)
        {
            if (value == "-")
                return;
            if (result.size() > 1)
                result += ",";
            result += literal (name) + ":" + value;
        };

        add ("version", version == "-" ? "-" : literal (version));
        add ("sha256", sha256 == "-" ? "-" : literal (sha256));
        add ("product", product == "-" ? "-" : literal (product));
        add ("platform", platform == "-" ? "-" : literal (platform));
        if (expires)
            add ("expires", std::to_string (*expires));
        return result + "}";
    }
};

// {"payload": <payload as written>, "signature": <signature>} where the caller
// writes the payload's JSON string literal itself (for other escapes).
inline std::string feedWith (const std::string& payloadLiteral, const std::string& signature)
{
    return "{\"payload\": " + payloadLiteral + ", \"signature\": " + literal (signature) + "}";
}

// A correctly signed feed of the payload text.
inline std::string signedFeed (const std::string& payload, const SecretKey& key = developmentSecret())
{
    return feedWith (literal (payload), signatureHex (payload, key));
}

inline std::string signedFeed (const Payload& payload)
{
    return signedFeed (payload.text());
}

inline juce::String text (const std::string& utf8)
{
    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
}
} // namespace signed_feeds
