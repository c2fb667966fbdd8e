#pragma once

// The installer engine: release identity, the signed release feed, the update
// service client, package verification and the journalled installation.
//
// Threads: every function here may run on any thread; none keeps state in
// memory between calls. Network and file-system work blocks the caller, so the
// application calls these on its worker thread (installedVersion is the one
// call also made on the message thread).
//
// Errors: every refusal is a qv::Failure whose what() is the user's sentence,
// UTF-8 encoded, shown unchanged. Other standard exceptions may pass through
// from the system libraries.

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace ondrel
{
struct Version
{
    juce::int32 major, minor, patch, prerelease;
};

// Parses "major.minor.patch" with an optional "-beta.N"; every number has one
// to six decimal digits. A stable version has prerelease 2147483647. Returns
// nothing for any other text; never throws.
std::optional<Version> releaseVersion (const std::string& text);
} // namespace ondrel

namespace qv
{
//==============================================================================
// Failures, versions and release identity

class Failure : public std::runtime_error
{
public:
    explicit Failure (const juce::String& message);
};

// Throws Failure (message) when the condition is false.
void require (bool condition, const juce::String& message);

// -1, 0 or 1 as a orders before, equal to or after b. Throws Failure
// "Invalid version." when either text is not a valid version.
int compareVersions (const juce::String& a, const juce::String& b);

struct Release
{
    juce::String version, sha256, edition, platform, feed;

    bool isBeta() const;
    juce::String filename() const;  // "Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip"
    juce::String root() const;      // filename() without ".zip": the package's top folder
    juce::String bundle() const;    // "Maravel Free", plus " Beta" for a beta release
    juce::String placement() const; // "Tessaly", plus " Beta" for a beta release
};

//==============================================================================
// Signed release feed

// Parses text that must be one JSON object; any other document, one nested
// deeper than a small bound, and a member name or string value that holds
// U+0000, throw Failure "Invalid service metadata.".
juce::var json (const juce::String& text);

// True when the whole text (as UTF-8) matches the ECMAScript pattern. Each
// pattern is compiled once and kept (the first 64 distinct ones), for any
// thread to use. Throws std::regex_error for a malformed pattern.
bool matches (const juce::String& text, const juce::String& pattern);

// The compiled-in release-signing public key: 64 lower-case hex digits.
juce::String releasePublicKey();

// Checks a signed release feed and returns the release it names, or throws
// Failure with the first check that fails. now is seconds since the epoch.
Release verifyFeed (const juce::String& feedText,
                    const juce::String& edition,
                    const juce::String& platform,
                    juce::int64 now,
                    bool checkExpiry,
                    const juce::String& publicKeyHex);

//==============================================================================
// Update service client

// Called synchronously on the calling thread with one progress text.
using Progress = std::function<void (const juce::String&)>;

// The compiled-in service origin, for example "http://127.0.0.1:8765".
juce::String serviceOrigin();

// Asks the update service for the current release of an edition and returns it
// verified. Throws Failure when the service cannot be reached, refuses, or its
// answer does not verify.
Release checkRelease (const juce::String& edition);

// Downloads the release's package (at most 80 MiB), reporting "Downloading / "
// lines after each chunk. Does not check the bytes against the release.
juce::MemoryBlock download (const Release& release, const Progress& progress);

// Called synchronously on the calling thread after each chunk of a download:
// the bytes received so far, and the size the service stated for the whole
// body (its Content-Length), or -1 when it stated none.
using BytesReceived = std::function<void (juce::int64 received, juce::int64 expected)>;

// download, also reporting the bytes received after each chunk, after the
// progress line. bytesReceived may be empty.
juce::MemoryBlock download (const Release& release, const Progress& progress, const BytesReceived& bytesReceived);

//==============================================================================
// Safe paths and file operations

// True when a relative "/"-separated path from outside is acceptable.
[[nodiscard]] bool safePath (const juce::String& path);

// Throws Failure "A destination contains a symbolic link: " + path when the
// file or any folder above it is a symbolic link. Missing elements pass.
void safeAncestors (const juce::File& file);

// SHA-256 of the file's content as 64 lower-case hex digits; throws Failure
// "Cannot read " + file name.
juce::String digest (const juce::File& file);

// The leading text, then the full path, its length and the error, each on its
// own CR LF line.
juce::String fileError (const juce::String& message, const juce::File& file, const juce::Result& result);

// Replaces a state file's whole content (UTF-8, CR LF) through a temporary
// file; throws Failure "Cannot write installer state.".
void write (const juce::File& file, const juce::String& text);

// Renames source to a destination that must not exist yet.
void move (const juce::File& source, const juce::File& destination);

//==============================================================================
// Package extraction and staging

// Reads one archive entry of at most limit bytes as UTF-8 text. An entry
// holding a NUL byte throws Failure "Invalid service metadata.".
juce::String readEntry (juce::ZipFile& archive, int index, juce::int64 limit);

// Proves the package against the release and stages its bundles, verified, in
// a staging folder that must not exist yet. Leaves what it made on failure.
// The bundle files are inflated, written and checked against their records
// on one thread per hardware thread; the failure reported is the one a file
// by file run in name order would meet first. The staged files are not
// synced: the install makes them durable where they end up.
void extract (const juce::MemoryBlock& package, const Release& release, const juce::File& staging, bool verifyBinaries);

//==============================================================================
// Installation lock

// Holds the machine-wide installation lock for its lifetime. The constructor
// throws Failure "Another Ondrel installation is running." when another
// process holds it; a constructed lock is always really held.
class InstallationLock
{
public:
    InstallationLock();
    ~InstallationLock();

private:
    class Holder;
    std::unique_ptr<Holder> holder;

    JUCE_DECLARE_NON_COPYABLE (InstallationLock)
};

//==============================================================================
// Journal, receipts and the installation

// Plug-in format name ("AU", "VST3") to its destination folder, "AU" first.
using Destinations = std::map<juce::String, juce::File>;

// True when bundle is one of the six known bundle folder names for the format.
bool knownBundle (const juce::String& bundle, const juce::String& format);

// The path a journal entry governs; throws Failure "Unsafe recovery
// destination." or "Unsafe legacy recovery destination.".
juce::File recoveryTarget (const juce::var& entry, const Destinations& destinations);

// The version recorded in the edition's receipt, or "" when there is none or it
// does not verify. Never throws.
juce::String installedVersion (const juce::String& edition);

// True when the state folder holds an install journal that recovery has yet
// to settle. Never throws.
bool recoveryPending (const juce::File& state);

// Settles "transaction.json" in the state folder, if any. The caller holds the
// installation lock.
void recoverUnlocked (const juce::File& state, const Destinations& destinations);

// recoverUnlocked under the installation lock.
void recover (const juce::File& state, const Destinations& destinations);

// Moves the staged bundles of a verified release into the destinations as one
// journalled transaction and records the receipt. faultStep > 0 fails with
// "Simulated write failure." after that many entries have been moved.
// A staged bundle on the same file system as its destination is renamed into
// place beside it, so it is gone from the staging folder afterwards, whatever
// the outcome; one on another file system is copied. The caller deletes the
// staging folder either way.
void install (const Release& release,
              const juce::File& staging,
              const juce::File& state,
              const Destinations& destinations,
              const Progress& progress,
              const std::function<void()>& beforeReplace,
              int faultStep);

// One whole install or update of a release found by the lookup; returns the
// success text.
juce::String runInstall (const Release& release, const Progress& progress);

// runInstall, also reporting the download's bytes received (may be empty).
juce::String runInstall (const Release& release, const Progress& progress, const BytesReceived& bytesReceived);

// Throws Failure "Save your session and quit these audio apps first: " and
// the names while a known audio host runs, or runningDaws's failure.
void requireNoAudioHostRunning();

// What the installer does at its start, before it asks for a release:
// settles an interrupted install with recover, unless an audio host runs
// (recovery moves bundles that a running host may have loaded; the journal
// then waits for a later start or install). Throws as runningDaws and recover
// do.
void startupRecovery();
} // namespace qv
