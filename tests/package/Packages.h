#pragma once

// Release packages for the extraction tests: real zip archives written with
// libzip from a list of entries, which each test spoils in its own way, and
// byte patches for what an archiver would never write.

#include <core/Core.h>

#include <string>
#include <vector>

namespace packages
{
struct Entry
{
    std::string name;              // as stored; a folder's ends in "/"
    std::string content;           // a file's bytes
    juce::uint32 mode = 0100644;   // Unix mode with its type bits; 0 records none
    bool deflate = true;
};

using Entries = std::vector<Entry>;

// Free 1.4.0 for macOS, with a feed text to find in "signed-release.json".
qv::Release freeRelease();

// The entries of a valid package for the release: the top folder, the manifest,
// the checksum list over every file below VST3/ and AU/, and each expected
// bundle with folders, Info.plist, an executable (mode 0755) and a resource.
Entries validEntries (const qv::Release& release);

// The entries of a package of a bundles folder laid out as "ondrel-release
// pack" lays it out, without any of its checks: for packages the maker's tool
// refuses to make, such as one whose bundle no longer matches its seal.
Entries entriesOf (const juce::File& bundles, const qv::Release& release);

// The manifest text for the release.
std::string manifestFor (const qv::Release& release);

// Rewrites the checksum list entry from the files below VST3/ and AU/.
void updateChecksums (Entries& entries, const qv::Release& release);

// The entry with this name relative to the top folder.
Entry& entry (Entries& entries, const qv::Release& release, const std::string& relativePath);
void remove (Entries& entries, const qv::Release& release, const std::string& relativePath);

// The zip archive of the entries, in their order.
juce::MemoryBlock zip (const Entries& entries);

// Overwrites a field of the central directory record of the named entry:
// the declared expanded size, or one byte of its stored name.
void declareSize (juce::MemoryBlock& archive, const std::string& name, juce::uint32 size);
void patchName (juce::MemoryBlock& archive, const std::string& name, size_t index, char byte);

std::string sha256 (const juce::MemoryBlock& bytes);
std::string sha256 (const std::string& bytes);

// extract with the release's sha256 set to the package's own.
void extractPackage (const juce::MemoryBlock& package, qv::Release release, const juce::File& staging, bool verifyBinaries = false);
} // namespace packages
