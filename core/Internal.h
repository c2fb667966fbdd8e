#pragma once

// Shared by the engine's sources only. The engine must never see the window:
// it is built against the non-GUI JUCE modules alone.

#include "Core.h"
#include "../platform/Platform.h"

namespace qv
{
// Text from outside (archive entry names, checksum lists, a tool's output) is
// checked byte by byte before any juce::String function sees it: JUCE decodes
// malformed UTF-8 leniently and some of its string functions then read past
// their buffer.

// The length of the well-formed UTF-8 sequence at the start of bytes (1 to 4),
// or 0 when it is malformed, overlong, a surrogate or above U+10FFFF. A NUL
// byte is a sequence of length 1.
size_t utf8SequenceLength (const char* bytes, size_t size);

// True when all of bytes is well-formed UTF-8 without NUL bytes (which a
// juce::String cannot hold).
bool wellFormedUtf8 (const char* bytes, size_t size);

// At most the given number of characters of a child's output as text. Bytes
// that are not well-formed UTF-8, and NUL, show as U+FFFD.
juce::String textOfOutput (const juce::MemoryBlock& output, int characters);
} // namespace qv

namespace qv
{
// Child processes. juce::ChildProcess is not used: it reports a child killed
// by a signal as exit code 0, and it waits for a child's output without limit.

struct ChildOutcome
{
    bool started = false;     // false when the program could not be started
    int startError = 0;       // then the system's error number for why
    bool succeeded = false;   // it exited by itself with status 0 in time
    juce::MemoryBlock output; // the start of its standard output and error
    bool outputCut = false;   // it wrote more than the limit
    bool timedOut = false;    // it was still running at the deadline
    int signal = 0;           // the signal that ended it before its deadline, or 0
};

// Runs program with the arguments, its standard output and standard error on
// one pipe, and waits at most timeoutMs for it to close that pipe and exit.
// The child runs in a process group of its own, which is killed when it
// returns: a child still running at the deadline, and whatever the child
// started and left behind. Output is read only briefly after the child has
// exited. Blocks; never throws. Safe on several threads at once: the pipe is
// close-on-exec from its creation, so no other child inherits it.
ChildOutcome runChild (const juce::File& program, const juce::StringArray& arguments, size_t outputLimit, int timeoutMs);

// How long the engine waits, in milliseconds. Only test builds change them.
struct TimeLimits
{
    int releaseCheck;  // a whole release check
    int download;      // a whole download
    int downloadStall; // a download's wait for its next 64 KiB
    int codeSignature; // the code-signature verifier, from start to exit
};

TimeLimits timeLimits();

// Calls work for every item number below count on a small pool of threads,
// one per hardware thread, this one included, and returns when all are done.
// Items start in ascending order. If any throw, the exception of the lowest
// item number that threw is rethrown, and items above it may not have run:
// the failure is the one that doing them one by one in order would report.
void forEachInParallel (size_t count, const std::function<void (size_t)>& work);
} // namespace qv

#if JUCE_MODULE_AVAILABLE_juce_gui_basics || JUCE_MODULE_AVAILABLE_juce_graphics
 #error "The engine is built without JUCE's GUI modules."
#endif

namespace qv
{
// The edition's receipt in the state folder: "free-release.json" for "Free".
juce::File receiptFile (const juce::File& state, const juce::String& edition);

// installedVersion of the edition's receipt in this state folder.
juce::String installedVersion (const juce::File& state, const juce::String& edition);

// The two version rules against the receipts in the state folder. Throws
// Failure "A newer edition is already installed. Downgrades are blocked."
// when the edition's installed release is newer than this one, and "The other
// edition uses a newer shared Tessaly. Downgrade blocked." when the other
// edition's is. A receipt that does not verify blocks nothing. Checked early,
// before the download, and again by the transaction under the installation
// lock, where another install may have moved on meanwhile.
void requireNoDowngrade (const Release& release, const juce::File& state);
} // namespace qv

namespace qv
{
// Journal vocabulary shared by the install transaction and recovery.

// What recovery accepts, so the transaction never writes a journal it would refuse.
constexpr juce::int64 largestJournal = 200000;
constexpr int mostJournalEntries = 8;

// "transaction.json" in the state folder.
juce::File journalFile (const juce::File& state);

// A journal member as text ("" when missing) and as a truth value (only a JSON
// true counts; a missing member is false).
juce::String memberText (const juce::var& object, const juce::Identifier& name);
bool memberTruth (const juce::var& object, const juce::Identifier& name);

// A plug-in name with its format's suffix: ".component" for "AU", else ".vst3".
juce::String bundleFolderName (const juce::String& plugIn, const juce::String& format);

// The hidden siblings of a target in one transaction: ".qv-new-<id>-<name>"
// holds the new bundle until it moves in, ".qv-old-<id>-<name>" the old one
// until the transaction has committed.
juce::File stagedCopy (const juce::File& target, const juce::String& id);
juce::File backupOf (const juce::File& target, const juce::String& id);

// True when anything, a dangling link included, is at the path.
bool occupied (const juce::File& path);

// Removes the path with everything below it without following links; true
// when nothing is left there.
[[nodiscard]] bool removeTree (const juce::File& path);

// A folder as a refusal's line shows it, the home folder written "~"
// ("~/Library/Audio/Plug-Ins/VST3"), and the system's reason for an error
// number as it ends that line ("permission denied").
juce::String shownFolder (const juce::File& folder);
juce::String systemReason (int errorNumber);
} // namespace qv

namespace qv
{
// Durability: what these return true for is on stable storage, so a power cut
// cannot take it back. On failure they return false with errno set; the
// caller fails the step they belong to with that step's message.

// Syncs one file's or folder's content and metadata (a folder's entries:
// creations, renames and removals in it). F_FULLFSYNC on macOS.
[[nodiscard]] bool syncPath (const juce::File& path);

// Syncs a whole tree, every file and folder in it, and its entry in its
// parent folder.
[[nodiscard]] bool syncTree (const juce::File& root);

// Creates the folder and any missing parents, each new one synced into the
// folder holding it. True when the folder exists.
[[nodiscard]] bool createDurableFolder (const juce::File& folder);
} // namespace qv

namespace qv
{
// The edition's partial download in the state folder, kept between tries.

// What a kept download carries besides its bytes: the service's strong entity
// tag for them, or "".
struct KeptDownload
{
    std::string validator;
};

// Loads the edition's kept bytes into bytes when they belong to this release
// (same version and package hash). Kept bytes whose record is damaged are
// removed; those of another release are left for checkRelease to settle.
// Never throws.
std::optional<KeptDownload> takeWaitingDownload (const Release& release, juce::MemoryBlock& bytes);

// Keeps the bytes received so far as the edition's partial download,
// replacing any earlier one; complete marks a whole package whose hash
// matched. Failing to keep them is not an error. Never throws.
void keepWaitingDownload (const Release& release, const juce::MemoryBlock& bytes, const std::string& validator, bool complete = false);

// The whole package of this release kept by an earlier try whose hash had
// matched, hashed again now, or nothing. Never throws.
std::optional<DownloadedPackage> takeReadyPackage (const Release& release);

// Staging folders: "stage-<id>" in the state folder holds a package's files
// while an install verifies and moves them.

// A new staging folder, marked live for as long as this object and its
// process live, removed when the object goes. Throws Failure "Cannot create
// staging directory.".
class LiveStaging
{
public:
    explicit LiveStaging (const juce::File& state);
    ~LiveStaging();

    juce::File folder;

private:
    int mark = -1;

    JUCE_DECLARE_NON_COPYABLE (LiveStaging)
};

// Removes every staging folder in the state folder that no live install
// marks: the leftovers of killed installs. The caller holds the installation
// lock. Never throws; what cannot go now goes with a later sweep.
void sweepStaging (const juce::File& state);
// A package in memory as a zip archive's source: every entry stream reads it
// through a stream of its own, so streams of several entries can be read on
// different threads. (Given one shared stream, juce::ZipFile reads each
// entry's local header through it without its lock.)
class PackageSource final : public juce::InputSource
{
public:
    explicit PackageSource (const juce::MemoryBlock& packageToRead) : package (packageToRead) {}

    juce::InputStream* createInputStream() override { return new juce::MemoryInputStream (package, false); }
    juce::InputStream* createInputStreamFor (const juce::String&) override { return nullptr; }
    juce::int64 hashCode() const override { return (juce::int64) package.getSize(); }

private:
    const juce::MemoryBlock& package;
};
} // namespace qv
