#pragma once

// The maker's side of the signed release feed: the Ed25519 secret key and the
// feed documents it signs. Errors are std::runtime_error with a one-line
// reason that never contains key material.

#include <juce_core/juce_core.h>
#include <sodium.h>

#include <array>
#include <string>

class SecretKey final
{
public:
    // A new random key pair.
    SecretKey();

    // Reads a key file: 128 hex digits (libsodium's seed followed by the
    // public key), surrounding white space allowed. Refuses a file whose two
    // halves do not belong together.
    explicit SecretKey (const juce::File& file);

    ~SecretKey();

    std::string publicKeyHex() const;

    // The key file's content. The caller wipes the text once written.
    std::string secretKeyHex() const;

    // The 128 hex digits of the detached signature of the bytes.
    std::string signatureHex (const std::string& message) const;

private:
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> key {};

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
