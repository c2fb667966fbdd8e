/*
 * Builds the files that the binary tests inspect. fatBinary writes a big-endian fat Mach-O header
 * and its slice entries into a string of a set length. makeBundle lays that string out as a
 * bundle's executable, and seal can then write a resource seal computed from the finished
 * contents. modeOf reads a file's mode back.
 */
#include "Bundles.h"

#include <tools/codesign/ResourceSeal.h>

#include <sys/stat.h>

namespace bundles
{
std::string fatBinary (juce::uint32 magic, juce::uint32 count, const std::vector<Slice>& slices, size_t length)
{
    std::string bytes;
    const auto put = [&] (juce::uint64 value, int width)
    {
        // Bytes go most significant first: width 4 shifts by 24, 16, 8 and 0, so 0xcafebabe is
        // written as ca fe ba be.
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
            bytes.push_back ((char) ((value >> shift) & 0xff));
    };

    put (magic, 4);
    put (count, 4);

    for (const auto& slice : slices)
    {
        put (slice.cpuType, 4);
        put (slice.cpuSubtype, 4);

        if (magic == 0xcafebabf)
        {
            // The 0xcafebabf form takes 64-bit offset and size plus a trailing zero word, 32 bytes
            // per entry against 20 in the other form.
            put (slice.offset, 8);
            put (slice.size, 8);
            put (14, 4);
            put (0, 4);
        }
        else
        {
            put (slice.offset, 4);
            put (slice.size, 4);
            put (14, 4);
        }
    }

    // Pads with zeros up to length, then truncates to it, so a length under the header's size cuts
    // entries off.
    bytes.resize (std::max (length, bytes.size()), '\0');
    bytes.resize (length);
    return bytes;
}

std::string fatBinary (juce::uint32 magic, const std::vector<Slice>& slices, size_t length)
{
    return fatBinary (magic, (juce::uint32) slices.size(), slices, length);
}

std::string universalBinary()
{
    // Each slice is 64 bytes long, and the total length ends exactly where the arm slice ends.
    return fatBinary (0xcafebabe, { { intel, 4096, 64 }, { arm, 8192, 64 } }, 8192 + 64);
}

juce::File makeBundle (const juce::File& folder, const juce::String& name, const std::string& executable, bool sealed)
{
    const auto bundle = folder.getChildFile (name);
    const auto file = bundle.getChildFile ("Contents/MacOS").getChildFile (bundle.getFileNameWithoutExtension());
    file.getParentDirectory().createDirectory();
    bundle.getChildFile ("Contents/Info.plist").replaceWithText ("<plist/>\n");
    // replaceWithData deletes the file when given no bytes.
    if (executable.empty())
        file.create();
    else
        file.replaceWithData (executable.data(), executable.size());

    // A bundle's executable is sealed as executable, as a maker's would be.
    file.setExecutePermission (true);

    if (sealed)
        seal (bundle);

    return bundle;
}

void seal (const juce::File& bundle)
{
    // Built from what the bundle holds at this moment, so it covers the executable's bytes and
    // mode as written above.
    const auto text = resource_seal::sealText (resource_seal::contentsOf (bundle.getFullPathName().toStdString()));
    const auto file = bundle.getChildFile ("Contents").getChildFile (juce::String (resource_seal::sealPath));
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text, false, false, nullptr);
}

mode_t modeOf (const juce::File& file)
{
    struct stat status {};
    ::lstat (file.getFullPathName().toRawUTF8(), &status);
    return status.st_mode;
}
} // namespace bundles
