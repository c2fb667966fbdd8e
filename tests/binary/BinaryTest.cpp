/*
 * Tests qv::verifyBinary on bundles built by makeBundle from executables made by fatBinary and
 * universalBinary, then tests the codesign tool found by qv::codesignTool, whose output
 * verifyBinary reports. verifyBinary is expected to check the code signature before the
 * architectures, require the executable named after the bundle, and check the universal header's
 * magic, architecture count and slice table. It must leave the executable's execute bits set
 * however it ends. The codesign tests seal a bundle, alter one thing, and compare the exit code
 * and exact output line.
 */
#include "Bundles.h"

#include <platform/Platform.h>
#include <support/TestSupport.h>

#include <functional>
#include <sys/stat.h>

namespace
{
using namespace bundles;
using testing_support::TemporaryFolder;

// The three header magics that the cases pass to fatBinary as the executable's first word.
constexpr juce::uint32 thin = 0xfeedfacf, fat = 0xcafebabe, fat64 = 0xcafebabf;
// Only the top bit of a 64-bit field set.
constexpr juce::uint64 twoTo63 = 0x8000000000000000ull;

TEST (verify_binary, universal_header_rules)
{
    struct Case
    {
        const char* what;
        std::string executable;
        const char* message; // nullptr: passes
    };

    const std::string not_universal = "Plugin is not a universal Mach-O bundle.";
    // Boundaries the cases pin down: two or three architectures pass, while one or nine fail. With
    // two 32-bit entries a slice may start at 48 but not 47, and with two 64-bit entries at 72. A
    // slice must be at least 32 bytes and end within the file: 104 + 32 = 136 in a 136-byte file
    // passes, one byte more fails. A count or entries cut short by the file's end read as zero.
    const Case cases[] = {
        { "32-bit entries", fatBinary (fat, { { intel, 4096, 64 }, { arm, 8192, 64 } }, 8256), nullptr },
        { "64-bit entries", fatBinary (fat64, { { intel, 4096, 64 }, { arm, 8192, 64 } }, 8256), nullptr },
        { "arm64e counts as arm64", fatBinary (fat, { { arm, 4096, 64, 2 }, { intel, 8192, 64, 3 } }, 8256), nullptr },
        { "other architectures may come too", fatBinary (fat, { { 7, 96, 32 }, { intel, 128, 32 }, { arm, 160, 32 } }, 192), nullptr },
        { "slice right after the header", fatBinary (fat, { { intel, 48, 32 }, { arm, 80, 32 } }, 112), nullptr },
        { "slice ending exactly at the end", fatBinary (fat64, { { intel, 72, 32 }, { arm, 104, 32 } }, 136), nullptr },
        { "thin executable", fatBinary (thin, 2, {}, 4096), "Plugin is not a universal Mach-O bundle." },
        { "thin executable in its own byte order", std::string ("\xcf\xfa\xed\xfe", 4) + std::string (60, '\0'),
          "Plugin is not a universal Mach-O bundle." },
        { "empty file", {}, "Plugin is not a universal Mach-O bundle." },
        { "three bytes of magic", std::string ("\xca\xfe\xba", 3), "Plugin is not a universal Mach-O bundle." },
        { "count cut short reads as 0", std::string ("\xca\xfe\xba\xbe\x00\x02", 6), "Invalid universal architecture count." },
        { "one architecture", fatBinary (fat, { { intel, 4096, 64 } }, 4160), "Invalid universal architecture count." },
        { "nine architectures", fatBinary (fat, 9, { { intel, 4096, 64 }, { arm, 8192, 64 } }, 8256), "Invalid universal architecture count." },
        { "slice at offset 0", fatBinary (fat, { { intel, 0, 64 }, { arm, 8192, 64 } }, 8256), "Invalid universal executable slice." },
        { "slice overlapping the header", fatBinary (fat, { { intel, 47, 32 }, { arm, 80, 32 } }, 112), "Invalid universal executable slice." },
        { "slice of 31 bytes", fatBinary (fat, { { intel, 4096, 31 }, { arm, 8192, 64 } }, 8256), "Invalid universal executable slice." },
        { "slice one byte past the end", fatBinary (fat, { { intel, 4096, 64 }, { arm, 8192, 65 } }, 8256),
          "Invalid universal executable slice." },
        { "slice beyond the end", fatBinary (fat, { { intel, 4096, 64 }, { arm, 1u << 20, 64 } }, 8256),
          "Invalid universal executable slice." },
        { "64-bit offset of 2^63", fatBinary (fat64, { { intel, 4096, 64 }, { arm, twoTo63, 64 } }, 8256),
          "Invalid universal executable slice." },
        { "64-bit size of 2^63", fatBinary (fat64, { { intel, 4096, twoTo63 }, { arm, 8192, 64 } }, 8256),
          "Invalid universal executable slice." },
        { "offset plus size overflowing", fatBinary (fat64, { { intel, 4096, 64 }, { arm, 8192, ~0ull - 8000 } }, 8256),
          "Invalid universal executable slice." },
        { "entries beyond the file read as 0", fatBinary (fat, 2, { { intel, 4096, 64 } }, 28), "Invalid universal executable slice." },
        { "x86-64 twice", fatBinary (fat, { { intel, 4096, 64 }, { intel, 8192, 64 } }, 8256),
          "Plugin is not Intel + Apple Silicon universal." },
        { "arm64 only", fatBinary (fat, { { arm, 4096, 64 }, { 0x0100000d, 8192, 64 } }, 8256),
          "Plugin is not Intel + Apple Silicon universal." },
    };

    TemporaryFolder folder;
    int number = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case gets its own numbered folder, so bundles never share a path.
        const auto bundle = makeBundle (folder.child (juce::String (number++)), "Maravel Free.vst3", c.executable);

        if (c.message == nullptr)
            EXPECT_NO_THROW (qv::verifyBinary (bundle));
        else
            EXPECT_FAILURE (qv::verifyBinary (bundle), c.message);
    }
}

TEST (verify_binary, executable_must_exist)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Tessaly.component", universalBinary());

    // The executable is named after the bundle, without its extension.
    ASSERT_TRUE (bundle.getChildFile ("Contents/MacOS/Tessaly").moveFileTo (bundle.getChildFile ("Contents/MacOS/Tessaly.component")));
    // The executable is found only under the bundle's name without extension.
    EXPECT_FAILURE (qv::verifyBinary (bundle), "Plugin executable missing.");

    ASSERT_TRUE (bundle.getChildFile ("Contents/MacOS/Tessaly").createDirectory());
    // A directory at the executable's path counts as missing, not as an executable.
    EXPECT_FAILURE (qv::verifyBinary (bundle), "Plugin executable missing.");
}

TEST (verify_binary, makes_the_executable_executable_whatever_the_outcome)
{
    TemporaryFolder folder;
    // Worked: 04644 masked with 0666 gives 0644, and adding 0111 gives 0755, so the setuid bit is
    // dropped. 0600 gives 0711. The third executable fails verification but must still end up
    // executable.
    const std::pair<std::string, mode_t> cases[] = {
        { universalBinary(), 04644 },
        { universalBinary(), 0600 },
        { fatBinary (thin, 2, {}, 64), 0644 }, // fails at the architecture check
    };

    int number = 0;
    for (const auto& [executable, mode] : cases)
    {
        const auto bundle = makeBundle (folder.child (juce::String (number++)), "Tessaly.vst3", executable);
        const auto file = bundle.getChildFile ("Contents/MacOS/Tessaly");
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), mode), 0);

        try
        {
            // Failures are swallowed because only the resulting mode matters here.
            qv::verifyBinary (bundle);
        }
        catch (const qv::Failure&)
        {
        }

        EXPECT_EQ (modeOf (file) & 07777, (mode & 0666) | 0111) << std::oct << mode;
    }
}

TEST (verify_binary, signature_comes_before_architecture)
{
    TemporaryFolder folder;
    // The executable alone would fail the architecture check, but the modified plist makes the
    // signature failure the one reported.
    const auto bundle = makeBundle (folder.path(), "Maravel Free.vst3", fatBinary (thin, 2, {}, 64));
    const auto changed = bundle.getChildFile ("Contents/Info.plist");
    ASSERT_TRUE (changed.appendText ("changed"));

    const auto output = bundle.getFullPathName() + ": a sealed resource is missing or invalid (file modified: " + changed.getFullPathName() + ")\n";
    // The reported text is a fixed prefix plus at most the first 200 characters of the codesign
    // output.
    EXPECT_FAILURE (qv::verifyBinary (bundle), ("Plugin code signature failed: " + output.substring (0, 200)).toStdString());
}

//==============================================================================
// The code-signature stand-in itself.

struct Outcome
{
    // The tool's exit code and everything it printed.
    juce::uint32 exitCode;
    juce::String output;
};

// Runs the tool with the given arguments, reads all output before waiting, and then waits up to 30
// seconds for it to exit.
Outcome codesign (const juce::StringArray& arguments)
{
    juce::ChildProcess process;
    juce::StringArray command { qv::codesignTool().getFullPathName() };
    command.addArray (arguments);
    EXPECT_TRUE (process.start (command));
    const auto output = process.readAllProcessOutput();
    EXPECT_TRUE (process.waitForProcessToFinish (30000));
    return { process.getExitCode(), output };
}

Outcome verify (const juce::File& bundle)
{
    // The only argument form the tool accepts; any other gives exit code 2.
    return codesign ({ "--verify", "--strict", bundle.getFullPathName() });
}

// A sealed bundle verifies with exit code 0 and no output. Each single change after sealing gives
// exit code 1 and one line naming the kind of change and the full path.
TEST (codesign_stand_in, accepts_exactly_what_was_sealed)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Maravel Free.vst3", universalBinary(), false);
    ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/Presets/Warm Pad.preset").create());
    // Non-ASCII UTF-8 content in a file whose name holds a space, both of which must survive
    // sealing.
    ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/Presets/Warm Pad.preset").replaceWithText (juce::String::fromUTF8 ("\xc3\x9c")));
    seal (bundle);

    const auto sealed = verify (bundle);
    EXPECT_EQ (sealed.exitCode, 0u);
    EXPECT_EQ (sealed.output, "");

    const auto contents = bundle.getChildFile ("Contents");
    const auto invalid = bundle.getFullPathName() + ": a sealed resource is missing or invalid ";

    ASSERT_TRUE (contents.getChildFile ("Resources/Presets/Warm Pad.preset").appendText ("!"));
    auto outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    EXPECT_EQ (outcome.output, invalid + "(file modified: " + contents.getChildFile ("Resources/Presets/Warm Pad.preset").getFullPathName() + ")\n");

    // Resealing before each change means exactly one difference is reported.
    seal (bundle);
    ASSERT_TRUE (contents.getChildFile ("Resources/added.txt").create());
    outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    EXPECT_EQ (outcome.output, invalid + "(file added: " + contents.getChildFile ("Resources/added.txt").getFullPathName() + ")\n");

    seal (bundle);
    ASSERT_TRUE (contents.getChildFile ("Info.plist").deleteFile());
    outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    EXPECT_EQ (outcome.output, invalid + "(file missing: " + contents.getChildFile ("Info.plist").getFullPathName() + ")\n");
}

TEST (codesign_stand_in, refuses_links_unsealed_bundles_and_other_arguments)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Tessaly.vst3", universalBinary(), false);
    const auto contents = bundle.getChildFile ("Contents");

    auto outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    // Without a seal the tool refuses with its own message rather than listing files.
    EXPECT_EQ (outcome.output, bundle.getFullPathName() + ": code object is not signed at all\n");

    // A link inside the bundle is never followed, even to a file it holds.
    seal (bundle);
    // The link points at Info.plist, a file the bundle holds, yet it is still refused.
    ASSERT_TRUE (contents.getChildFile ("Info.plist").createSymbolicLink (contents.getChildFile ("Link.plist"), false));
    outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    EXPECT_EQ (outcome.output, bundle.getFullPathName() + ": a sealed resource is missing or invalid (symbolic link: "
                                   + contents.getChildFile ("Link.plist").getFullPathName() + ")\n");
    ASSERT_TRUE (contents.getChildFile ("Link.plist").deleteFile());

    ASSERT_TRUE (bundle.getChildFile ("stray.txt").create());
    outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    // Anything beside Contents in the bundle root fails verification, even a file the seal never
    // listed.
    EXPECT_EQ (outcome.output, bundle.getFullPathName() + ": unsealed contents present in the bundle root\n");
    ASSERT_TRUE (bundle.getChildFile ("stray.txt").deleteFile());

    // An empty seal dictionary is reported as an invalid directory, not as a list of missing
    // files.
    ASSERT_TRUE (contents.getChildFile ("_CodeSignature/CodeResources").replaceWithText ("<plist><dict/></plist>"));
    outcome = verify (bundle);
    EXPECT_EQ (outcome.exitCode, 1u);
    EXPECT_EQ (outcome.output, bundle.getFullPathName() + ": invalid resource directory (directory or signature have been modified)\n");

    // Exit code 2 when --strict is missing, when the two flags are swapped, and when an extra
    // argument follows.
    EXPECT_EQ (codesign ({ "--verify", bundle.getFullPathName() }).exitCode, 2u);
    EXPECT_EQ (codesign ({ "--strict", "--verify", bundle.getFullPathName() }).exitCode, 2u);
    EXPECT_EQ (codesign ({ "--verify", "--strict", bundle.getFullPathName(), "extra" }).exitCode, 2u);
}
TEST (codesign_stand_in, seals_folders_and_execute_bits)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& contents)> before, after; // sealing comes between them
        std::string reason, path;
    };

    // ASSERT inside a lambda returns only from the lambda, but the failure is still recorded
    // against the test.
    const auto chmod = [] (const juce::File& file, mode_t mode) { ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), mode), 0); };

    // An empty folder is sealed as an entry of its own, and an execute bit is part of a file's
    // seal whether it is gained or lost.
    const Case cases[] = {
        { "an empty folder added", {}, [] (const juce::File& contents) { ASSERT_TRUE (contents.getChildFile ("Resources/Empty").createDirectory().wasOk()); },
          "file added", "Resources/Empty" },
        { "an empty folder removed", [] (const juce::File& contents) { ASSERT_TRUE (contents.getChildFile ("Resources/Empty").createDirectory().wasOk()); },
          [] (const juce::File& contents) { ASSERT_TRUE (contents.getChildFile ("Resources/Empty").deleteFile()); }, "file missing", "Resources/Empty" },
        { "an execute bit lost", {}, [&] (const juce::File& contents) { chmod (contents.getChildFile ("MacOS/Tessaly"), 0644); },
          "file modified", "MacOS/Tessaly" },
        { "an execute bit gained", {}, [&] (const juce::File& contents) { chmod (contents.getChildFile ("Info.plist"), 0744); },
          "file modified", "Info.plist" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder folder;
        const auto bundle = makeBundle (folder.path(), "Tessaly.vst3", universalBinary(), false);
        const auto contents = bundle.getChildFile ("Contents");
        // Resources exists before sealing, so every case changes only the one path it names.
        ASSERT_TRUE (contents.getChildFile ("Resources").createDirectory().wasOk());
        // before is optional; after is set in every case.
        if (c.before)
            c.before (contents);
        seal (bundle);
        ASSERT_EQ (verify (bundle).exitCode, 0u);

        c.after (contents);
        const auto outcome = verify (bundle);
        EXPECT_EQ (outcome.exitCode, 1u);
        EXPECT_EQ (outcome.output, bundle.getFullPathName() + ": a sealed resource is missing or invalid (" + c.reason + ": "
                                       + contents.getChildFile (c.path).getFullPathName() + ")\n");
    }
}

TEST (codesign_stand_in, refuses_a_seal_that_repeats_a_key)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Tessaly.vst3", universalBinary());
    const auto sealFile = bundle.getChildFile ("Contents/_CodeSignature/CodeResources");
    const auto sealed = sealFile.loadFileAsString();
    ASSERT_EQ (verify (bundle).exitCode, 0u);

    // Each case repeats the first key of one dictionary, with its value, so
    // that a reader keeping the last of them would see another seal.
    const std::pair<const char*, std::function<juce::XmlElement* (juce::XmlElement& top)>> cases[] = {
        { "the top dictionary", [] (juce::XmlElement& top) { return &top; } },
        { "files2", [] (juce::XmlElement& top) { return top.getChildElement (1); } },
        { "one file's entry", [] (juce::XmlElement& top) { return top.getChildElement (1)->getChildElement (1); } },
        { "folders", [] (juce::XmlElement& top) { return top.getChildElement (3); } },
    };

    for (const auto& [name, dictionary] : cases)
    {
        SCOPED_TRACE (name);
        // Parsed afresh from the saved text each time, so each case duplicates just one key.
        const auto plist = juce::XmlDocument::parse (sealed);
        ASSERT_NE (plist, nullptr);
        auto* dict = dictionary (*plist->getChildByName ("dict"));
        ASSERT_NE (dict, nullptr);
        ASSERT_TRUE (dict->hasTagName ("dict"));
        ASSERT_NE (dict->getChildElement (1), nullptr);

        // Trace for entries [k0, v0, ...]: the first insert copies v0 to the front, giving [v0',
        // k0, v0, ...]; the second copies k0, which is now at index 1, giving [k0', v0', k0, v0,
        // ...], a repeated key with its value.
        dict->insertChildElement (new juce::XmlElement (*dict->getChildElement (1)), 0);
        dict->insertChildElement (new juce::XmlElement (*dict->getChildElement (1)), 0);
        ASSERT_TRUE (sealFile.replaceWithText (plist->toString()));

        const auto outcome = verify (bundle);
        EXPECT_EQ (outcome.exitCode, 1u);
        EXPECT_EQ (outcome.output, bundle.getFullPathName() + ": invalid resource directory (directory or signature have been modified)\n");
    }
}
} // namespace
