/*
 * Holds the key and signing side of the release feed. GuardedBytes keeps secret material in
 * libsodium's guarded memory. SecretKey stores libsodium's 64-byte Ed25519 secret key (seed, then
 * public key) in GuardedBytes, either freshly generated or read from a key file that must be
 * internally consistent. signedFeed dumps the feed fields to text, signs exactly that text, and
 * embeds it as a string, so a verifier checks the very bytes it gets back.
 */
#include "Signing.h"

#include "Files.h"

#include <core/Core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <sys/resource.h>

#if JUCE_LINUX
 #include <sys/prctl.h>
#endif

namespace
{
void initialiseSodium()
{
    if (sodium_init() < 0)
        throw std::runtime_error ("libsodium cannot be initialised");
}

std::string hex (const unsigned char* bytes, size_t size)
{
    // sodium_bin2hex writes a terminating NUL, so the buffer takes one extra byte that pop_back
    // then drops: 32 bytes give 65 characters and then 64 digits.
    std::string text (size * 2 + 1, '\0');
    sodium_bin2hex (text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}
} // namespace

// The comma operator initialises libsodium before sodium_malloc runs. At least one byte is
// allocated even for size 0, while count keeps the caller's size, so wiping touches only that many
// bytes.
GuardedBytes::GuardedBytes (size_t size)
    : bytes ((initialiseSodium(), static_cast<unsigned char*> (sodium_malloc (std::max<size_t> (size, 1)))))
    , count (size)
{
    if (bytes == nullptr)
        throw std::bad_alloc();
    sodium_memzero (bytes, count);
}

GuardedBytes::~GuardedBytes()
{
    sodium_memzero (bytes, count);
    sodium_free (bytes);
}

void protectSecrets()
{
    const rlimit none { 0, 0 };
    ::setrlimit (RLIMIT_CORE, &none);
#if JUCE_LINUX
    ::prctl (PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

SecretKey::SecretKey()
{
    initialiseSodium();
    // The public half is discarded because crypto_sign_keypair also writes it into the second half
    // of key.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey {};
    crypto_sign_keypair (publicKey.data(), key.data());
}

SecretKey::SecretKey (const juce::File& file)
{
    initialiseSodium();

    // The file is held to 4096 bytes, so an oversized file is not read into guarded memory.
    const auto opened = openRegularFile (file, 4096);
    // 0044 tests the group-read and other-read bits; only a warning results, and loading goes on.
    if ((opened.status.st_mode & 0044) != 0)
        exposure = ("warning: group or others may read the secret key file " + file.getFullPathName() + " (chmod 600 it)").toStdString();

    // The raw hex text goes straight into guarded memory, so the key's digits never sit in
    // ordinary heap.
    const GuardedBytes content ((size_t) opened.status.st_size);
    readExactly (opened, content.data(), file);

    const auto* text = reinterpret_cast<const char*> (content.data());
    size_t length = 0;
    const char* end = nullptr;
    // Decoding stops at the first character that is neither hex nor listed white space. For
    // example, 128 digits and a newline give length 64 and accept; 126 digits give 63 and refuse.
    const auto decoded = sodium_hex2bin (key.data(), key.size(), text, content.size(), " \t\r\n", &length, &end);
    const bool onlyWhiteSpaceAfter = end != nullptr && std::all_of (end, text + content.size(), [] (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });

    if (decoded != 0 || length != key.size() || ! onlyWhiteSpaceAfter)
        throw std::runtime_error (("not a secret key file (128 hex digits): " + file.getFullPathName()).toStdString());

    // The second half is the public key; it must be the seed's own.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey {};
    // Rederiving from the 32-byte seed and comparing all 64 bytes accepts only a file whose stored
    // public half is the seed's own.
    const GuardedBytes derived (crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair (publicKey.data(), derived.data(), key.data());

    if (sodium_memcmp (derived.data(), key.data(), key.size()) != 0)
        throw std::runtime_error (("the secret key file is damaged: " + file.getFullPathName()).toStdString());
}

std::string SecretKey::publicKeyHex() const
{
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey {};
    crypto_sign_ed25519_sk_to_pk (publicKey.data(), key.data());
    return hex (publicKey.data(), publicKey.size());
}

std::unique_ptr<GuardedBytes> SecretKey::keyFileText() const
{
    // This is 129 bytes: bin2hex fills 128 digits and puts a NUL at index 128, which is then
    // overwritten by the newline, so the text has no terminator.
    auto text = std::make_unique<GuardedBytes> (key.size() * 2 + 1);
    sodium_bin2hex (reinterpret_cast<char*> (text->data()), text->size(), key.data(), key.size());
    text->data()[key.size() * 2] = '\n';
    return text;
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
    // The checks run in order, and only the first failing field is reported.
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
    // ordered_json keeps insertion order, so every signed payload lists its fields in this fixed
    // order.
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
