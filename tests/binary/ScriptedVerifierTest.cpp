#include "Bundles.h"

#include <platform/Platform.h>
#include <support/TestSupport.h>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
        // A verifier killed by a signal has not accepted anything, and says
        // which signal, then what it wrote.
        { "crash", "about to crash\n", "killed by signal 11\nabout to crash\n" },
        { "crash", {}, "killed by signal 11" },
        { "kill", {}, "killed by signal 9" },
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

// The status of a descendant that this process adopted as its subreaper:
// it returns only once the descendant has ended.
int endOfAdopted (pid_t descendant)
{
    int status = 0;
    while (::waitpid (descendant, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFSIGNALED (status) ? -WTERMSIG (status) : WEXITSTATUS (status);
}

TEST (scripted_verifier, its_time_and_its_descendants_end_with_it)
{
    // Descendants orphaned by the verifier become this process's children,
    // so the test can wait for them; one left running would end by itself
    // only after 60 s, with status 0.
    ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0);

    struct Case
    {
        const char* mode;
        const char* message; // "" when the signature is accepted
    };

    const Case cases[] = {
        // Past its time: killed with everything it started, and said so.
        { "hang", "Plugin code signature failed: timed out" },
        // Done, but a descendant holds its output open: the verdict is the
        // verifier's own, and the descendant does not outlive the check.
        { "accept", "" },
        { "refuse", "Plugin code signature failed: checking\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        TemporaryFolder folder;
        const auto bundle = makeBundle (folder.path(), "Tessaly.vst3", universalBinary(), false);
        const auto pidFile = folder.child ("verifier.pid");
        const auto descendantFile = folder.child ("descendant.pid");
        ScopedEnvironment mode ("ONDREL_TEST_VERIFIER", c.mode);
        ScopedEnvironment output ("ONDREL_TEST_VERIFIER_OUTPUT", "checking\n");
        ScopedEnvironment pid ("ONDREL_TEST_VERIFIER_PID", pidFile.getFullPathName());
        ScopedEnvironment descendant ("ONDREL_TEST_VERIFIER_DESCENDANT_PID", descendantFile.getFullPathName());

        if (juce::String (c.message).isEmpty())
            EXPECT_NO_THROW (qv::verifyBinary (bundle));
        else
            EXPECT_FAILURE (qv::verifyBinary (bundle), c.message);

        if (pidFile.existsAsFile())
        {
            // Killed and reaped: no such process is left.
            const auto verifier = pidFile.loadFileAsString().trim().getIntValue();
            ASSERT_GT (verifier, 0);
            EXPECT_EQ (::kill (verifier, 0), -1);
            EXPECT_EQ (errno, ESRCH);
        }

        const auto orphan = descendantFile.loadFileAsString().trim().getIntValue();
        ASSERT_GT (orphan, 0);
        EXPECT_EQ (endOfAdopted (orphan), -SIGKILL);
    }
}

TEST (scripted_verifier, bundles_are_checked_side_by_side_and_the_first_failure_in_order_is_reported)
{
    // The first bundle's verifier refuses only once the second's has refused,
    // so the later bundle fails sooner. One at a time, the first would wait
    // for a verifier that never starts until its time ran out.
    TemporaryFolder folder;
    const juce::Array<juce::File> bundles { makeBundle (folder.path(), "Maravel Free.vst3", universalBinary(), false),
                                            makeBundle (folder.path(), "Tessaly.vst3", universalBinary(), false) };
    const auto fifo = folder.child ("refused");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    ScopedEnvironment channel ("ONDREL_TEST_VERIFIER_FIFO", fifo.getFullPathName());
    ScopedEnvironment waiting ("ONDREL_TEST_VERIFIER_WAITING", "Maravel Free.vst3");

    EXPECT_FAILURE (qv::verifyBundles (bundles), "Plugin code signature failed: Maravel Free.vst3 refused after Tessaly.vst3");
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
