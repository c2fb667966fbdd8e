#include <platform/Platform.h>
#include <support/TestSupport.h>

#include <csignal>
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
} // namespace
