#pragma once

// Plug-in bundles for the binary verification tests: a bundle folder with an
// Info.plist, an executable of given bytes and, if asked, a resource seal made
// by the same code as "ondrel-release seal".

#include <core/Core.h>

#include <string>
#include <vector>

namespace bundles
{
struct Slice
{
    juce::uint32 cpuType;
    juce::uint64 offset, size;
    juce::uint32 cpuSubtype = 0;
};

constexpr juce::uint32 intel = 0x01000007, arm = 0x0100000c;

// A fat Mach-O header with the given magic (0xcafebabe or 0xcafebabf) and
// count, its entries, zero-filled to the given length.
std::string fatBinary (juce::uint32 magic, juce::uint32 count, const std::vector<Slice>& slices, size_t length);
std::string fatBinary (juce::uint32 magic, const std::vector<Slice>& slices, size_t length);

// A universal executable that passes every check.
std::string universalBinary();

// Writes folder/<name> with Contents/Info.plist and Contents/MacOS/<stem>.
juce::File makeBundle (const juce::File& folder, const juce::String& name, const std::string& executable, bool sealed = true);
void seal (const juce::File& bundle);

mode_t modeOf (const juce::File& file);
} // namespace bundles
