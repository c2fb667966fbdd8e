#pragma once

// The maker's side of the signed release feed: the Ed25519 secret key and the
// feed documents it signs. Errors are std::runtime_error with a one-line
// reason that never contains key material.

#include <juce_core/juce_core.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>

// Bytes in libsodium's guarded memory (sodium_malloc: locked, kept out of
// core dumps, fenced by guard pages), wiped and freed when they go.
class GuardedBytes final
{
public:
    explicit GuardedBytes (size_t size);
    ~GuardedBytes();

    unsigned char* data() const { return bytes; }
    size_t size() const { return count; }

private:
    unsigned char* bytes;
    size_t count;

    JUCE_DECLARE_NON_COPYABLE (GuardedBytes)
};

// Keeps this process's memory, and so the key, out of core dumps and away
// from debuggers of the same user.
void protectSecrets();

class SecretKey final
{
public:
    // A new random key pair.
    SecretKey();

    // Reads a key file: 128 hex digits (libsodium's seed followed by the
    // public key), surrounding white space allowed. Opens it without
    // following a link and refuses anything but a regular file. Refuses a
    // file whose two halves do not belong together. Every copy of the key
    // material is in guarded memory, wiped on every path.
    explicit SecretKey (const juce::File& file);

    // A warning for the maker when the file read lets its group or others
    // read it, or "".
    const std::string& warning() const { return exposure; }

    std::string publicKeyHex() const;

    // The key file's content: 128 hex digits and a newline.
    std::unique_ptr<GuardedBytes> keyFileText() const;

    // The 128 hex digits of the detached signature of the bytes.
    std::string signatureHex (const std::string& message) const;

private:
    GuardedBytes key { crypto_sign_SECRETKEYBYTES };
    std::string exposure;

    JUCE_DECLARE_NON_COPYABLE (SecretKey)
};

struct FeedFields
{
    juce::String version, sha256, product, platform;
    juce::int64 expires = 0;
};

// The reason no installer would accept these fields, or "" when it would.
juce::String feedFieldsProblem (const FeedFields& fields);

// The signed release feed document, one line:
// {"payload":"<payload JSON text>","signature":"<128 hex digits>"}
std::string signedFeed (const FeedFields& fields, const SecretKey& key);

// "Free" for "maravel-free", "Premium" for "maravel-premium", "" otherwise.
juce::String editionOf (const juce::String& product);
