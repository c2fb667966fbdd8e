#pragma once

// The proof that a release package installs: the installer's own checks, run
// on the maker's side before a package leaves the tools. Refusals are
// qv::Failure with the installer's own message, word for word.

#include <core/Core.h>

// The installer takes no package larger than this (80 MiB).
constexpr juce::int64 largestPackage = 83886080;

// What a verified package holds once staged.
struct PackageContents
{
    int bundles = 0, files = 0;
    juce::int64 bytes = 0;
};

// Runs the installer's extract, with binary verification, on the package for
// the release (whose sha256 must name it) in a private temporary folder that
// is removed on every path.
PackageContents proveInstallable (const juce::MemoryBlock& package, const qv::Release& release);

// verifyFeed on the feed text exactly as the installer calls it, then
// proveInstallable on the package for the release the feed names.
qv::Release verifyRelease (const juce::String& feedText,
                           const juce::MemoryBlock& package,
                           const juce::String& edition,
                           const juce::String& platform,
                           bool checkExpiry,
                           const juce::String& publicKeyHex,
                           PackageContents& contents);

// One line for the maker: "Maravel Free 1.4.0 for macos-universal:
// 4 bundles, 16 files, 98765 bytes".
juce::String describe (const qv::Release& release, const PackageContents& contents);
