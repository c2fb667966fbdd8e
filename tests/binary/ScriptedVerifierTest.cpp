#include "Bundles.h"

#include <platform/Platform.h>
#include <support/TestSupport.h>

#include <cerrno>
#include <csignal>

namespace
{
using namespace bundles;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

TEST (scripted_verifier, is_called_with_exactly_the_bundle)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Maravel Free.vst3", universalBinary(), false);
    const auto recorded = folder.child ("arguments.txt");
    ScopedEnvironment mode ("ONDREL_TEST_VERIFIER", "accept");
    ScopedEnvironment arguments ("ONDREL_TEST_VERIFIER_ARGUMENTS", recorded.getFullPathName());

    EXPECT_NO_THROW (qv::verifyBinary (bundle));
    EXPECT_EQ (recorded.loadFileAsString(), "--verify\n--strict\n" + bundle.getFullPathName() + "\n");
}

TEST (scripted_verifier, refusal_shows_the_first_200_characters)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Tessaly.vst3", universalBinary(), false);
    const auto prefix = juce::String ("Plugin code signature failed: ");

    struct Case
    {
        const char* mode;
        juce::String output;
        juce::String shown;
    };

    const auto longOutput = juce::String::repeatedString (utf8 ("\xc3\xa9"), 150) + "\n" + juce::String::repeatedString ("x", 150);
    const Case cases[] = {
        { "refuse", "bundle: invalid signature\nsecond line\n", "bundle: invalid signature\nsecond line\n" },
        { "refuse", longOutput, longOutput.substring (0, 200) },
        { "refuse", {}, {} },
        { "exit3", "three", "three" },
        // A verifier killed by a signal has not accepted anything.
        { "crash", "about to crash\n", "about to crash\n" },
        // Bytes that are not UTF-8 reach the message as replacement characters.
        { "refuse", juce::String::fromUTF8 ("\xff\xfe ok", 5), utf8 ("\xef\xbf\xbd\xef\xbf\xbd ok") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.output.toRawUTF8()).substr (0, 30));
        ScopedEnvironment mode ("ONDREL_TEST_VERIFIER", c.mode);
        ScopedEnvironment output ("ONDREL_TEST_VERIFIER_OUTPUT", c.output);
        EXPECT_FAILURE (qv::verifyBinary (bundle), (prefix + c.shown).toStdString());
    }
}

TEST (scripted_verifier, one_that_outlives_its_wait_is_killed_and_fails)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Tessaly.vst3", universalBinary(), false);
    const auto pidFile = folder.child ("verifier.pid");
    ScopedEnvironment mode ("ONDREL_TEST_VERIFIER", "hang");
    ScopedEnvironment output ("ONDREL_TEST_VERIFIER_OUTPUT", "checking\n");
    ScopedEnvironment pid ("ONDREL_TEST_VERIFIER_PID", pidFile.getFullPathName());

    EXPECT_FAILURE (qv::verifyBinary (bundle), "Plugin code signature failed: checking\n");

    // Killed and reaped: no such process is left.
    const auto verifier = pidFile.loadFileAsString().trim().getIntValue();
    ASSERT_GT (verifier, 0);
    EXPECT_EQ (::kill (verifier, 0), -1);
    EXPECT_EQ (errno, ESRCH);
}

TEST (scripted_verifier, signature_comes_before_architecture)
{
    TemporaryFolder folder;
    const auto bundle = makeBundle (folder.path(), "Tessaly.component", fatBinary (0xfeedfacf, 2, {}, 64), false);
    ScopedEnvironment output ("ONDREL_TEST_VERIFIER_OUTPUT", "refused");

    {
        ScopedEnvironment mode ("ONDREL_TEST_VERIFIER", "refuse");
        EXPECT_FAILURE (qv::verifyBinary (bundle), "Plugin code signature failed: refused");
    }

    ScopedEnvironment mode ("ONDREL_TEST_VERIFIER", "accept");
    EXPECT_FAILURE (qv::verifyBinary (bundle), "Plugin is not a universal Mach-O bundle.");
}
} // namespace
