/*
 * Builds sample plug-in bundles from the command line. sampleCommand checks the arguments, names
 * two VST3 bundles from the release's bundle() and placement() names, plus the two matching AU
 * bundles on macOS, and passes each to writeBundle. writeBundle rebuilds the bundle folder from
 * nothing, fills it with the property list, the stub from universalStub and the read-me, then
 * seals it. universalStub sets out the fat header first and then pads with zeros up to each
 * slice's offset.
 */
#include "Arguments.h"
#include "Commands.h"

#include <core/Core.h>

#include <iostream>

// ondrel-release sample --edition Free --version 1.4.0 --platform macos-universal --output <folder>
//
// Writes made-up plug-in bundles for the tests and the demo: VST3/<name>.vst3
// and, for macOS, AU/<name>.component, each with an Info.plist, a universal
// Mach-O stub as its executable, a read-me and a resource seal. The stub is a
// fat header over two placeholder thin headers (x86-64 and arm64); nothing in
// it runs.

namespace
{
void appendBigEndian (juce::MemoryOutputStream& out, juce::uint32 value)
{
    // The cast keeps the bit pattern, so 0xcafebabe goes out as its four bytes in big-endian
    // order, which is how the fat header stores every field.
    out.writeIntBigEndian ((int) value);
}

// A 32-byte 64-bit Mach-O header (little-endian, as on both architectures)
// of a bundle with no load commands.
void appendThinHeader (juce::MemoryOutputStream& out, juce::uint32 cpuType, juce::uint32 cpuSubtype)
{
    // Eight 4-byte fields written little-endian make the 32 bytes that sliceSize declares;
    // everything after the file type is zero, so the header claims no load commands.
    for (const juce::uint32 field : { 0xfeedfacfu, cpuType, cpuSubtype, 8u /* MH_BUNDLE */, 0u, 0u, 0u, 0u })
        out.writeInt ((int) field);
}

juce::MemoryBlock universalStub()
{
    // The alignments below are powers of two: 2^12 = 4096 and 2^14 = 16384, so each slice's
    // alignment matches its offset.
    constexpr juce::uint32 intelOffset = 4096, armOffset = 16384, sliceSize = 32;
    juce::MemoryOutputStream out;

    appendBigEndian (out, 0xcafebabe);
    appendBigEndian (out, 2);

    // Each slice entry holds five big-endian words: CPU type, subtype, offset, size and alignment.
    // With the 8-byte header, the table ends at byte 48.
    for (const auto& [cpuType, subtype, offset, alignment] : { std::tuple { 0x01000007u, 3u, intelOffset, 12u },
                                                                std::tuple { 0x0100000cu, 0u, armOffset, 14u } })
        for (const auto field : { cpuType, subtype, offset, sliceSize, alignment })
            appendBigEndian (out, field);

    // The zero padding puts each thin header exactly at its declared offset: 4096 - 48 = 4048
    // zeros, then 16384 - 4128 = 12256, for 16416 bytes in all.
    out.writeRepeatedByte (0, intelOffset - out.getDataSize());
    appendThinHeader (out, 0x01000007, 3);
    out.writeRepeatedByte (0, armOffset - out.getDataSize());
    appendThinHeader (out, 0x0100000c, 0);
    return out.getMemoryBlock();
}

juce::String infoPlist (const juce::String& name, const juce::String& extension, const juce::String& version)
{
    juce::XmlElement plist ("plist");
    plist.setAttribute ("version", "1.0");
    auto* dict = plist.createNewChildElement ("dict");

    // Only spaces are replaced, so "My Synth" with extension "vst3" becomes
    // "com.ondrel.my-synth.vst3".
    const auto identifier = "com.ondrel." + name.toLowerCase().replaceCharacter (' ', '-') + "." + extension;
    const std::pair<const char*, juce::String> values[] = {
        { "CFBundleDevelopmentRegion", "English" },
        { "CFBundleExecutable", name },
        { "CFBundleIdentifier", identifier },
        { "CFBundleInfoDictionaryVersion", "6.0" },
        { "CFBundleName", name },
        { "CFBundlePackageType", "BNDL" },
        { "CFBundleShortVersionString", version },
        { "CFBundleVersion", version },
    };

    for (const auto& [key, value] : values)
    {
        dict->createNewChildElement ("key")->addTextElement (key);
        dict->createNewChildElement ("string")->addTextElement (value);
    }

    juce::XmlElement::TextFormat format;
    format.dtd = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    format.newLineChars = "\n";
    return plist.toString (format);
}

void writeBundle (const juce::File& bundle, const juce::String& version)
{
    // The folder name also names the executable and CFBundleExecutable, so the two always agree.
    const auto name = bundle.getFileNameWithoutExtension();
    const auto contents = bundle.getChildFile ("Contents");
    const auto executable = contents.getChildFile ("MacOS").getChildFile (name);
    const auto readMe = contents.getChildFile ("Resources").getChildFile ("Read Me.txt");
    const auto stub = universalStub();

    // The old bundle is deleted first so that no leftover file from an earlier run gets sealed.
    // The chained || stops at the first step that fails and reports it under a single message.
    if (! bundle.deleteRecursively() || executable.getParentDirectory().createDirectory().failed()
        || readMe.getParentDirectory().createDirectory().failed()
        || ! contents.getChildFile ("Info.plist").replaceWithText (infoPlist (name, bundle.getFileExtension().substring (1), version))
        || ! executable.replaceWithData (stub.getData(), stub.getSize()) || ! executable.setExecutePermission (true)
        || ! readMe.replaceWithText (name + " " + version + ": a sample bundle for the Ondrel Installer's tests. Not a plug-in.\n"))
        throw std::runtime_error ("cannot write " + bundle.getFullPathName().toStdString());

    // Sealing runs last so that the seal covers every file written above.
    if (sealCommand ({ bundle.getFullPathName() }) != 0)
        throw std::runtime_error ("cannot seal " + bundle.getFullPathName().toStdString());
}
} // namespace

int sampleCommand (const juce::StringArray& args)
{
    const qv::Release release { option (args, "--version"), {}, option (args, "--edition"), option (args, "--platform"), {} };
    const auto output = option (args, "--output");

    // Four options with one value each make exactly eight arguments, so any extra or repeated
    // argument gets the usage message and exit code 2.
    if (args.size() != 8 || ! ondrel::releaseVersion (release.version.toStdString()) || output.isEmpty()
        || (release.edition != "Free" && release.edition != "Premium")
        || (release.platform != "macos-universal" && release.platform != "windows-x64"))
    {
        std::cerr << "usage: ondrel-release sample --edition Free|Premium --version <version> "
                     "--platform macos-universal|windows-x64 --output <folder>\n";
        return 2;
    }

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (output);
    juce::StringArray bundles { "VST3/" + release.bundle() + ".vst3", "VST3/" + release.placement() + ".vst3" };

    if (release.platform == "macos-universal")
        bundles.addArray (juce::StringArray { "AU/" + release.bundle() + ".component", "AU/" + release.placement() + ".component" });

    // The first bundle that fails ends the run with exit code 1, and any bundles already written
    // stay on disk.
    try
    {
        for (const auto& bundle : bundles)
            writeBundle (folder.getChildFile (bundle), release.version);
    }
    catch (const std::exception& failure)
    {
        std::cerr << "ondrel-release sample: " << failure.what() << "\n";
        return 1;
    }

    return 0;
}
