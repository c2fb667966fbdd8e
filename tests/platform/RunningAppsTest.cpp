#include <install/EngineFixture.h>

#include <platform/Platform.h>
#include <support/TestSupport.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using testing_support::TemporaryFolder;

TEST (audio_process_name, known_hosts_by_prefix_rules)
{
    struct Case { const char* name; bool expected; };
    const Case cases[] = {
        { "Logic Pro X", true },
        { "REAPER", true },
        { "reaper", true },
        { "Cubase14", true },
        { "BitwigAudioEngine-X64", true },
        { "Livestream", false },
        { "Studio Audition 3", false },
        { "live", true },
        { "Live 11", true },
        { "live-suite", true },
        { "lively", false },
        { "Ableton Live 12 Suite", true },
        { "FL64", true },
        { "Pro Tools", true },
        { "protools", true },
        { "Studio One 6", true },
        { "GarageBand", true },
        { "audition", true },
        { "Mixcraft10", true },
        { "", false },
        { " reaper", false },
        { "reaperx", false },
        { "sleep", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (qv::audioProcessName (c.name), c.expected);
    }
}

// A copy of a harmless program running under an audio host's name, ended
// when the guard goes.
class FakeHost
{
public:
    FakeHost (const juce::File& executable)
    {
        executable.getParentDirectory().createDirectory();
        juce::File ("/bin/sleep").copyFileTo (executable);
        executable.setExecutePermission (true);

        pid = ::fork();
        if (pid == 0)
        {
            const auto path = executable.getFullPathName().toStdString();
            ::execl (path.c_str(), path.c_str(), "300", (char*) nullptr);
            ::_exit (127);
        }
    }

    ~FakeHost()
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }

private:
    pid_t pid = -1;
};

TEST (running_daws, lists_each_running_host_once_in_order)
{
    TemporaryFolder folder;
    EXPECT_EQ (qv::runningDaws(), "");

    {
        FakeHost reaper (folder.child ("REAPER"));
        FakeHost secondReaper (folder.child ("copy/REAPER"));
        FakeHost lowerReaper (folder.child ("reaper"));
        FakeHost logic (folder.child ("Logic Pro X.app/Contents/MacOS/Logic Pro X"));
        FakeHost unrelated (folder.child ("Livestream"));

        // The process list shows a new process once exec has happened.
        for (int attempt = 0; attempt < 500 && qv::runningDaws() != "REAPER, reaper, Logic Pro X"; ++attempt)
            juce::Thread::sleep (10);

        EXPECT_EQ (qv::runningDaws(), "REAPER, reaper, Logic Pro X");
    }

    EXPECT_EQ (qv::runningDaws(), "");
}

// The process lister is the fixed path /bin/ps. These tests put a script of
// their own in its place for one child process that calls runningDaws, in a
// private mount namespace, which needs root. Returns what the child printed.
std::string runningDawsWithLister (const juce::String& script, bool executable = true)
{
    TemporaryFolder folder;
    const auto lister = folder.child ("ps");

    // It insists on the lister's exact arguments.
    testing_support::writeText (lister, "#!/bin/sh\n[ \"$*\" = '-axo comm=' ] || exit 3\n" + script + "\n");
    ::chmod (lister.getFullPathName().toRawUTF8(), executable ? 0755 : 0644);

    std::string output;
    engine_testing::run (juce::File ("/usr/bin/unshare"),
                         { "--mount", "--propagation", "private", "/bin/sh", "-c", "mount --bind \"$0\" /bin/ps && exec \"$1\"",
                           lister.getFullPathName(), engine_testing::helperProgram ("ondrel-running-daws").getFullPathName() },
                         &output);
    return output;
}

TEST (running_daws, reads_the_listers_lines_by_their_rules)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "A private mount namespace needs root.";

    struct Case
    {
        const char* name;
        const char* script;
        const char* expected;
    };

    const Case cases[] = {
        { "line ends and application bundles",
          "printf '/Applications/REAPER.app/Contents/MacOS/REAPER\\r\\n/Applications/Helper.app/Contents/MacOS/REAPER\\r"
          "/usr/bin/live\\nLive\\n/opt/Ableton Live 12 Suite.app/Contents/MacOS/Live\\n\\nlivestream\\n"
          ".app/Contents/MacOS/REAPER\\n/x/Cubase14.app/Contents/MacOS/y.app/Contents/MacOS/z\\nREAPER'",
          "listed REAPER, live, Live, Ableton Live 12 Suite, Cubase14\n" },
        { "no audio host", "printf 'launchd\\n/usr/sbin/cron\\n'", "listed \n" },
        { "standard error counts too", "printf 'Studio One 6\\n' >&2", "listed Studio One 6\n" },
        { "malformed names", "printf 'abc\\360\\nREAPER\\n/opt/\\377\\376/Bitwig Studio.app/Contents/MacOS/x\\nreason\\340'",
          "listed REAPER, Bitwig Studio\n" },
        { "a lister that fails", "printf 'REAPER\\n'; exit 1", "failed Cannot check running audio apps.\n" },
        // A lister killed from outside may have printed any part of the list.
        { "killed after printing a host", "printf 'REAPER\\n'; kill -KILL $$", "failed Cannot check running audio apps.\n" },
        { "killed before printing", "kill -KILL $$", "failed Cannot check running audio apps.\n" },
        { "terminated after printing no host", "printf 'launchd\\n'; kill -TERM $$", "failed Cannot check running audio apps.\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (runningDawsWithLister (c.script), c.expected);
    }
}

TEST (running_daws, a_lister_that_cannot_run_or_outlives_the_wait_fails)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "A private mount namespace needs root.";

    EXPECT_EQ (runningDawsWithLister ("printf 'REAPER\\n'", false), "failed Cannot check running audio apps.\n");

    // Its output closes at once; its exit comes only after the 5000 ms wait.
    EXPECT_EQ (runningDawsWithLister ("printf 'REAPER\\n'; exec >&- 2>&-; sleep 7"), "failed Cannot check running audio apps.\n");

    // Its output stays open: it is killed at the end of the wait.
    EXPECT_EQ (runningDawsWithLister ("printf 'REAPER\\n'; exec sleep 30"), "failed Cannot check running audio apps.\n");
}
} // namespace
