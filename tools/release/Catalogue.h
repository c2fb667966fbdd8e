#pragma once

// The release catalogue that serve and publish share: which packages a
// releases folder holds, which of them is current for an edition and
// platform, how each is checked before it is offered (the installer's own
// checks) and the feed signed for it.
//
// A releases folder holds release packages named exactly as the installer
// names them (Release::filename(), for example
// Ondrel-Maravel-Free-1.4.0-macOS-Universal-STABLE.zip); anything else in it
// is ignored. A package may be offered only when it is a regular file with a
// single link, not the secret key itself, at most 80 MiB, and passes the
// installer's checks. Errors are std::runtime_error with a one-line reason.

#include "Files.h"
#include "Signing.h"

#include <core/Core.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

struct Package
{
    qv::Release release;
    juce::File file;
};

// Everything in the folder named like a release, whatever it is.
std::vector<Package> packagesIn (const juce::File& folder);

// The packages of the edition and platform that may be current, highest
// version first: the stable ones, or with betas all of them.
std::vector<Package> candidates (const std::vector<Package>& packages, const juce::String& edition, const juce::String& platform, bool beta);

// The product a feed names for an edition: "maravel-free", "maravel-premium".
juce::String productOf (const juce::String& edition);

// The platform of a download's platform word ("mac", "windows"), or "".
juce::String platformForWord (const std::string& word);

// The platform word of a platform ("macos-universal" -> "mac").
std::string wordForPlatform (const juce::String& platform);

// The signed feed of the release with the package's SHA-256, expiring at
// expires (seconds since the epoch).
std::string feedFor (const qv::Release& release, const juce::String& sha256, const SecretKey& key, juce::int64 expires);

// The device and inode of a file, following links.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
};

FileIdentity identityOf (const juce::File& file);

// The packages checked so far, by the identity of their file's content (a file
// replaced or rewritten is a new one), with their SHA-256 or the reason they
// are not offered. Safe to use from several threads.
class CheckedPackages final
{
public:
    // verb names what a refusal says the tool will not do: "will not serve
    // <package>: <reason>".
    CheckedPackages (const SecretKey& key, FileIdentity keyFile, std::string verb);

    // Opens a package that may be offered, or throws the refusal.
    OpenFile open (const Package& package) const;

    // Checks a package as an installer would, from its open file; returns
    // its SHA-256 or throws the refusal naming it and the reason.
    juce::String check (const Package& package, const OpenFile& opened) const;

    // The package's open file and SHA-256 when it may be offered. Checks it
    // the first time; the same file content is never checked twice.
    std::optional<std::pair<OpenFile, juce::String>> offer (const Package& package);

    // Every package in the folder must pass, or this throws the refusal of
    // the first that does not.
    void checkAll (const juce::File& folder);

private:
    using Identity = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
    static Identity contentIdentity (const struct stat& status);

    const SecretKey& key;
    const FileIdentity keyFile;
    const std::string verb;
    std::mutex mutex;
    std::map<Identity, juce::String> checked;
};
