#include "Signing.h"

#include <core/Core.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace
{
void initialiseSodium()
{
    if (sodium_init() < 0)
        throw std::runtime_error ("libsodium cannot be initialised");
}

std::string hex (const unsigned char* bytes, size_t size)
{
    std::string text (size * 2 + 1, '\0');
    sodium_bin2hex (text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}
} // namespace

SecretKey::SecretKey()
{
    initialiseSodium();
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey {};
    crypto_sign_keypair (publicKey.data(), key.data());
}

SecretKey::SecretKey (const juce::File& file)
{
    initialiseSodium();

    juce::MemoryBlock content;
    if (! file.existsAsFile() || file.getSize() > 4096 || ! file.loadFileAsData (content))
        throw std::runtime_error (("cannot read the secret key file " + file.getFullPathName()).toStdString());

    const auto* text = static_cast<const char*> (content.getData());
    size_t length = 0;
    const char* end = nullptr;
    const auto decoded = sodium_hex2bin (key.data(), key.size(), text, content.getSize(), " \t\r\n", &length, &end);
    const auto rest = juce::String::fromUTF8 (end, (int) (text + content.getSize() - end));
    sodium_memzero (content.getData(), content.getSize());

    if (decoded != 0 || length != key.size() || rest.trim().isNotEmpty())
        throw std::runtime_error (("not a secret key file (128 hex digits): " + file.getFullPathName()).toStdString());

    // The second half is the public key; it must be the seed's own.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> derived {};
    crypto_sign_seed_keypair (publicKey.data(), derived.data(), key.data());
    const bool consistent = sodium_memcmp (derived.data(), key.data(), key.size()) == 0;
    sodium_memzero (derived.data(), derived.size());

    if (! consistent)
        throw std::runtime_error (("the secret key file is damaged: " + file.getFullPathName()).toStdString());
}

SecretKey::~SecretKey()
{
    sodium_memzero (key.data(), key.size());
}

std::string SecretKey::publicKeyHex() const
{
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey {};
    crypto_sign_ed25519_sk_to_pk (publicKey.data(), key.data());
    return hex (publicKey.data(), publicKey.size());
}

std::string SecretKey::secretKeyHex() const
{
    return hex (key.data(), key.size());
}

std::string SecretKey::signatureHex (const std::string& message) const
{
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    crypto_sign_detached (signature.data(), nullptr, reinterpret_cast<const unsigned char*> (message.data()), message.size(), key.data());
    return hex (signature.data(), signature.size());
}

juce::String editionOf (const juce::String& product)
{
    if (product == "maravel-free")
        return "Free";
    if (product == "maravel-premium")
        return "Premium";
    return {};
}

juce::String feedFieldsProblem (const FeedFields& fields)
{
    if (! ondrel::releaseVersion (fields.version.toStdString()))
        return "not a release version: " + fields.version;
    if (! qv::matches (fields.sha256, "[a-f0-9]{64}"))
        return "the package hash must be 64 lower-case hex digits";
    if (editionOf (fields.product).isEmpty())
        return "unknown product (maravel-free or maravel-premium): " + fields.product;
    if (fields.platform != "macos-universal" && fields.platform != "windows-x64")
        return "unknown platform (macos-universal or windows-x64): " + fields.platform;
    return {};
}

std::string signedFeed (const FeedFields& fields, const SecretKey& key)
{
    nlohmann::ordered_json payload;
    payload["version"] = fields.version.toStdString();
    payload["sha256"] = fields.sha256.toStdString();
    payload["product"] = fields.product.toStdString();
    payload["platform"] = fields.platform.toStdString();
    payload["expires"] = fields.expires;

    const auto payloadText = payload.dump();

    nlohmann::ordered_json feed;
    feed["payload"] = payloadText;
    feed["signature"] = key.signatureHex (payloadText);
    return feed.dump();
}
