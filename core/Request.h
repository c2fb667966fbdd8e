#pragma once

// The one exchange with the update service, over libcurl, that the release
// check and the download share: what goes out with every request, the status
// answers it accepts, the size cap, the stall and total time limits, progress,
// and what a ranged request may continue. Engine-private.

#include "Internal.h"

#include <openssl/evp.h>

#include <string>

namespace qv
{
// The largest package the service may send: 80 MiB.
constexpr juce::int64 packageLimit = 83886080;

constexpr const char* cannotConnect = "Cannot connect. Check your internet connection.";

struct HashDeleter
{
    void operator() (EVP_MD_CTX* context) const { EVP_MD_CTX_free (context); }
};

// One exchange with the service. What a ranged request may continue:
// the bytes already held (with their hash so far), the offset they end at
// and the validator to send with it.
struct Exchange
{
    bool post = false;
    std::string url, body;
    juce::int64 maximum = 0;
    int connectTimeoutMs = 0, totalMs = 0, stallMs = 0;
    juce::int64 resumeFrom = 0; // 0: the whole body
    std::string validator; // sent as If-Range with a ranged request
    const DownloadHooks* hooks = nullptr;
};

// What an exchange ended with. On any failure, body holds the body bytes
// received (kept ones included) and the validator the service sent.
struct ExchangeOutcome
{
    juce::String failure; // empty on success
    bool cancelled = false;
    bool keepBytes = false; // a cut transfer whose bytes may be resumed
    bool discardKept = false; // the service would not continue the kept bytes
    bool notContinued = false; // a 206 that does not start at the offset asked for
    long status = 0; // the answer's status, 0 when there was none
    std::string validator;
    juce::int64 expected = -1;
};

// Runs one exchange. body holds the bytes a ranged request continues (and
// hash their hash so far) and receives the answer's body; on return it holds
// every body byte received, kept ones included. Never throws.
ExchangeOutcome request (const Exchange& exchange, juce::MemoryBlock& body, EVP_MD_CTX* hash);
} // namespace qv
