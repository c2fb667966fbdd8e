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

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
// verified. Throws Failure when the service cannot be reached, refuses, its
// answer is cut short or does not verify. A partial download of another
// release of the edition is removed once the new release is known.
Release checkRelease (const juce::String& edition);

// Downloads the release's package (at most 80 MiB), reporting "Downloading / "
// lines as downloadPackage does (one per tenth), resuming and keeping bytes as
// it does. Does not check the bytes against the release.
juce::MemoryBlock download (const Release& release, const Progress& progress);

// Called synchronously on the calling thread after each chunk of a download:
// the bytes received so far, and the size the service stated for the whole
// body (its Content-Length), or -1 when it stated none.
using BytesReceived = std::function<void (juce::int64 received, juce::int64 expected)>;

// download, also reporting the bytes received after each chunk, after the
// progress line. bytesReceived may be empty.
juce::MemoryBlock download (const Release& release, const Progress& progress, const BytesReceived& bytesReceived);

// Set from any thread to stop a running download; it is lock-free, so a
// signal handler may set it too. The download checks it at least once a
// second (and before it connects) and then throws Cancelled.
using CancelFlag = std::atomic<bool>;

// The failure of a download stopped through its CancelFlag: "Download
// cancelled.". The bytes received so far are kept for the next try.
class Cancelled : public Failure
{
public:
    Cancelled();
};

// What a download may tell its caller while it runs. Every member may be
// empty; all are called synchronously on the downloading thread.
struct DownloadHooks
{
    // The log's lines: "Downloading / 7.8 of 19.1 MB" (or "Downloading / 7.8
    // MB" when the service stated no size), one as each further tenth of the
    // download arrives and one for the last chunk.
    Progress progress;

    // After every chunk: the bytes held so far (a resumed download counts the
    // kept bytes too) and the whole package's size, or -1 when unknown.
    BytesReceived bytesReceived;

    // true as the download begins (before it connects), false once it has
    // ended, whether it succeeded, failed or was cancelled.
    std::function<void (bool)> downloading;

    const CancelFlag* cancel = nullptr;

    // Lines for the installer log alone, not the status: the service, the
    // release, the package's hash and size, whether the download resumed and
    // from which byte, the destinations.
    Progress record;
};

// A downloaded package: its bytes and their SHA-256 as 64 lower-case hex
// digits, hashed as the bytes arrived (kept bytes included), so no caller
// needs a second pass over the bytes to compare them with Release::sha256.
struct DownloadedPackage
{
    juce::MemoryBlock bytes;
    juce::String sha256;
};

// The release's package, resumed where an earlier download of the same
// release (same Release::sha256) stopped: the kept bytes of the edition's
// partial download in the state folder are sent for with "Range: bytes=N-"
// (and "If-Range" with the validator the service sent). A 206 answer from N
// continues them, a 200 starts over, and a 206 from another byte drops them
// and asks once more for the whole package. A 416 when the kept bytes already
// hash to Release::sha256 returns them as the package. A transfer error, a
// stall, a body shorter than its Content-Length or a cancel keeps the bytes
// received so far as the edition's partial download (at most 80 MiB, one per
// edition) and throws Failure "Cannot connect. Check your internet
// connection." or Cancelled. Does not compare the bytes with the release: the
// caller does, with sha256.
DownloadedPackage downloadPackage (const Release& release, const DownloadHooks& hooks);

// The status text for a download at received bytes of expected (-1: unknown):
// "Downloading / 7.8 of 19.1 MB" or "Downloading / 7.8 MB".
juce::String downloadProgressText (juce::int64 received, juce::int64 expected);

// A partial download waiting in the state folder to be resumed, or a whole
// package whose hash matched, kept for the next try after a local failure.
struct WaitingDownload
{
    juce::String version; // the release it belongs to
    juce::String sha256;  // that release's package hash
    juce::int64 bytes = 0; // kept so far
    bool complete = false; // the whole package, its hash matched
};

// The edition's partial download, if one is waiting. Never throws.
std::optional<WaitingDownload> waitingDownload (const juce::String& edition);

// Removes the edition's partial download, if any, from this account's state
// folder or the one given. Never throws.
void discardWaitingDownload (const juce::String& edition);
void discardWaitingDownload (const juce::File& state, const juce::String& edition);

//==============================================================================
// Installer log

// The account's installer log, which the window and ondrel-update both
// append to: ~/Library/Logs/Ondrel/Installer.log on macOS,
// $XDG_STATE_HOME/ondrel/installer.log (~/.local/state without it) elsewhere.
// Computes the path only.
juce::File installerLogFile();

// Local ISO 8601 time with milliseconds and the UTC offset, as every log line
// starts: "2026-03-01T14:05:09.042+01:00".
juce::String logTimeStamp (juce::Time time);

// Appends one line to the installer log; past 1 MiB the file becomes the one
// older file kept ("installer.log.1") and a new one starts. Any thread; never
// throws. Returns "", or, the first time in this process that the file cannot
// be written, the sentence to show once: "Cannot write the installer log
// (~/.local/state/ondrel/installer.log: permission denied); going on without
// it.".
juce::String appendToInstallerLog (const juce::String& line);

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

// A refused file operation. what() is the step's sentence and one more line
// with the folder (the home folder written "~") and the system's reason, for
// example "~/Library/Audio/Plug-Ins/VST3: permission denied"; details() holds
// the rest of fileError's lines (the full path, its length and the error),
// CR LF separated, for the log.
class FileFailure : public Failure
{
public:
    FileFailure (const juce::String& message, const juce::File& folder, int errorNumber);

    const juce::String& details() const noexcept { return fullDetails; }

private:
    juce::String fullDetails;
};

// Throws FileFailure (message, folder, errno) when the condition is false:
// call it right after the failed step, with errno as that step left it.
void requireFileStep (bool condition, const juce::String& message, const juce::File& folder);

// Replaces a state file's whole content (UTF-8, CR LF) through a temporary
// file; throws FileFailure "Cannot write installer state." naming its folder.
void write (const juce::File& file, const juce::String& text);

// Renames source to a destination that must not exist yet; a failed rename
// throws FileFailure "Could not move " + name + ": " + reason, naming the
// destination's folder.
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

// Holds the account's installation lock for its lifetime: an flock on
// "OndrelInstallerTransaction" in the state folder. The constructor throws
// Failure "Another Ondrel installation is running." when another process
// holds it, and "Cannot create the installation lock: " with the folder and
// the reason ("~/.config/Ondrel/Installer: permission denied") when the lock
// file cannot be made or used; a constructed lock is always really held.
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

// Settles "transaction.json" in the state folder, if any, and returns what it
// did as one sentence for the status line and the log, or "" when there was
// no journal. Stale staging folders go first. The caller holds the
// installation lock.
juce::String recoverUnlocked (const juce::File& state, const Destinations& destinations);

// recoverUnlocked under the installation lock; "" at once, with nothing made,
// when nothing is at the state folder's path.
juce::String recover (const juce::File& state, const Destinations& destinations);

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
// success text. Every refusal that needs no package (a running audio host, a
// downgrade, another installation holding the lock) comes before the download.
juce::String runInstall (const Release& release, const Progress& progress);

// runInstall, also reporting the download's bytes received (may be empty).
juce::String runInstall (const Release& release, const Progress& progress, const BytesReceived& bytesReceived);

// runInstall with the download's hooks (DownloadHooks::progress is unused:
// progress gets every line). A cancel stops the download only, with
// Cancelled; once the package has arrived the install runs to its end. A
// package whose hash does not match loses its partial download too, and the
// service is asked once more for the edition's release: when it now names
// the package that arrived, the failure is "The release changed. Check for
// updates again." (a publish, not tampering). The edition's partial download
// is removed once the release is installed.
juce::String runInstall (const Release& release, const Progress& progress, const DownloadHooks& hooks);

// Throws Failure "Save your session and quit these audio apps first: " and
// the names while a known audio host runs, or runningDaws's failure.
void requireNoAudioHostRunning();

// What the installer does at its start, before it asks for a release:
// settles an interrupted install with recover, unless an audio host runs
// (recovery moves bundles that a running host may have loaded; the journal
// then waits for a later start or install). Throws as runningDaws and recover
// do. Returns what recover did, "" when nothing was to be done.
juce::String startupRecovery();

// Throws the lock's Failure "Another Ondrel installation is running." when
// another process holds the installation lock; otherwise takes it and lets it
// go at once. Makes nothing: with no lock file there, nobody holds the lock,
// and it returns. Lets an install refuse before it downloads anything.
void requireInstallationLockFree();

//==============================================================================
// Uninstall

// Removes an edition that this installer installed, as one journalled
// transaction under the installation lock that recovery settles like an
// install: after a crash or power cut the edition is either still installed
// exactly as before or gone. edition is "Free" or "Premium".
//
// It first settles an earlier journal (its failure ends the call unchanged),
// then plans the removal with planRemoval. Without a state folder it says the
// edition is not installed at once and makes nothing, not even the lock.
// Without a receipt that verifies, it changes nothing but discarding the
// edition's partial download, and returns "Maravel Free is not installed by
// this installer." (for Free). Otherwise it removes the plan's bundles, then
// the receipt, and discards the edition's partial download. beforeRemove runs
// once just before the first bundle moves; its failure undoes the
// transaction. progress hears "Removing / " and each bundle name, then
// sharedStays when that is not empty. Returns
// "Removed 1.4.0 / Free. Your presets stay where they are."
//
// Throws Failure, with nothing changed, when the lock is held elsewhere, a
// bundle, the receipt or a folder above them is a symbolic link, or recovery
// cannot settle an earlier journal; a failure once bundles move is rolled back
// and rethrown, and a failed rollback throws "Removal interrupted; recovery
// needs attention: " and the recovery's message, the journal kept.
// What removing an edition takes, planned from the receipts and the plug-in
// folders without changing anything.
struct RemovalPlan
{
    struct Bundle
    {
        juce::String format; // "AU" or "VST3"
        juce::String name;   // "Tessaly.vst3"
        bool shared = false; // the plug-in both editions use
    };

    std::optional<Release> release; // the edition's installed release; none: nothing to remove
    std::vector<Bundle> removes;    // per format in map order, the main bundle then the shared one
    juce::String sharedKeptFor;     // "Premium" when its receipt keeps a shared bundle that is there
};

// The removal uninstall would make: the release the edition's receipt names
// (none without a receipt that verifies) and, of its bundles present in the
// destination folders, the main ones and, when the other edition has no
// receipt file (even one that does not verify), the shared ones. Nothing
// outside these known names is ever planned. Reads only; throws Failure when a
// receipt, a bundle to remove or a folder above them is a symbolic link.
RemovalPlan planRemoval (const juce::String& edition, const juce::File& state, const Destinations& destinations);

// The confirmation to ask before the removal: "Remove Maravel Free and Tessaly
// (VST3 and Audio Unit)? Your presets stay where they are." when shared bundles
// go with it (the formats of the bundles that go), otherwise "Remove Maravel
// Free? Your presets stay where they are.", followed by a line with
// sharedStays when that is not empty.
juce::String removalQuestion (const juce::String& edition, const RemovalPlan& plan);

// removalQuestion for the plan in this account's folders. Never throws: when
// the plan cannot be made, the question without the plan, and the removal then
// refuses with the reason.
juce::String removalQuestion (const juce::String& edition);

// Why the shared bundles stay: "Tessaly stays: Maravel Premium uses it.", or
// "" when none stays.
juce::String sharedStays (const RemovalPlan& plan);

juce::String uninstall (const juce::String& edition,
                        const juce::File& state,
                        const Destinations& destinations,
                        const Progress& progress,
                        const std::function<void()>& beforeRemove);

// One whole uninstall for the window and ondrel-update: refuses while an audio
// host runs (requireNoAudioHostRunning), then uninstall in the state folder and
// destinations of this account, checking for audio hosts again just before
// the first bundle moves. Returns uninstall's text.
juce::String runUninstall (const juce::String& edition, const Progress& progress);
} // namespace qv
