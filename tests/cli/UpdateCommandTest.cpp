// ondrel-update as scripts run it: a real child process with a temporary HOME,
// against the maker's development service. The program under test is
// ondrel-update built to ask the service on this suite's port; the usage
// cases run the very build/bin/ondrel-update a fresh build makes.

#include <orchestration/OrchestrationFixture.h>

#include <platform/Platform.h>

#include <algorithm>

using orchestration_testing::DevelopmentService;
using orchestration_testing::FakeHost;
using orchestration_testing::Home;

namespace
{
juce::File underTest()
{
    return engine_testing::helperProgram ("ondrel-update-under-test");
}

struct Outcome
{
    int status;
    std::string out, err;
};

// Runs the program to its end, its standard output and error kept apart.
Outcome run (const juce::StringArray& arguments, const juce::File& program = underTest())
{
    const testing_support::TemporaryFolder folder;
    const auto errors = folder.child ("stderr");

    engine_testing::ChildProgram child (program, arguments, errors);
    Outcome outcome;
    outcome.out = child.readAll();
    outcome.status = child.wait();
    outcome.err = errors.loadFileAsString().toStdString();
    return outcome;
}

std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    for (const auto& line : juce::StringArray::fromTokens (juce::String (text), "\n", {}))
        lines.push_back (line.toStdString());
    if (! lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

const std::string usageLine = "usage: ondrel-update status | check [Free|Premium] | install [Free|Premium] | recover | --help";

// What a whole install of a Free release prints: the startup steps, the
// download's lines, verification, one line per bundle, the result.
void expectInstallOutput (const std::string& out, const std::string& version)
{
    const auto lines = linesOf (out);
    ASSERT_GE (lines.size(), 10u) << out;
    EXPECT_EQ (std::vector<std::string> (lines.begin(), lines.begin() + 3),
               (std::vector<std::string> { "Checking for updates...", "Available: " + version + " / Free.", "Checking running audio apps..." }));

    size_t i = 3;
    for (; i < lines.size() && lines[i].rfind ("Downloading / ", 0) == 0; ++i)
        EXPECT_TRUE (qv::matches (lines[i], R"(Downloading / \d+\.\d MB)")) << lines[i];

    EXPECT_GT (i, 3u) << "no download line";
    ASSERT_EQ (lines.size(), i + 6) << out;
    EXPECT_EQ (lines[i], "Verifying signed package and plugin files...");

    std::vector<std::string> replaced (lines.begin() + (long) i + 1, lines.begin() + (long) i + 5);
    std::sort (replaced.begin(), replaced.end());
    EXPECT_EQ (replaced, (std::vector<std::string> { "Installing / Maravel Free.component", "Installing / Maravel Free.vst3",
                                                     "Installing / Tessaly.component", "Installing / Tessaly.vst3" }));
    EXPECT_EQ (lines.back(), "Installed " + version + " / Free. Reopen your DAW and rescan plugins if needed.");
}

std::string statusText (const char* free, const char* premium, bool pending)
{
    return std::string ("Free: ") + free + "\nPremium: " + premium + "\nInterrupted install: "
           + (pending ? "waiting for recovery" : "none") + "\n";
}

constexpr const char* unmanaged = "Not yet managed by this installer";

// An install interrupted after it had added Tessaly's AU bundle where there
// was none: recovery removes that bundle and the journal.
juce::File interruptedInstall()
{
    const auto bundle = qv::destinations().at ("AU").getChildFile ("Tessaly.component");
    testing_support::writeText (bundle.getChildFile ("Contents/Info.plist"), "added by the interrupted install");
    testing_support::writeText (qv::stateDirectory().getChildFile ("transaction.json"),
                                R"({"id":"0123456789abcdef0123456789abcdef","committed":false,"edition":"","previousReceipt":"",)"
                                R"("entries":[{"format":"AU","bundle":"Tessaly.component","existed":false}]})");
    return bundle;
}

TEST (ondrel_update, usage_errors_and_help)
{
    const Home home;

    struct Case
    {
        juce::StringArray arguments;
        int status;
        std::string reason; // the usage error's first line; empty for help
    };

    const Case cases[] = {
        { {}, 2, "no command given" },
        { { "upgrade" }, 2, "unknown command \"upgrade\"" },
        { { "Status" }, 2, "unknown command \"Status\"" },
        { { "check", "Gold" }, 2, "unknown edition \"Gold\"" },
        { { "install", "" }, 2, "unknown edition \"\"" },
        { { "status", "Free" }, 2, "unexpected argument \"Free\"" },
        { { "recover", "now" }, 2, "unexpected argument \"now\"" },
        { { "install", "Free", "Premium" }, 2, "unexpected argument \"Premium\"" },
        { { "--help" }, 0, {} },
        { { "install", "--help" }, 0, {} },
        { { "-h" }, 0, {} },
    };

    // The program as a fresh build makes it: nothing here reaches a service.
    const auto program = engine_testing::helperProgram ("ondrel-update");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" ").toStdString());
        const auto outcome = run (c.arguments, program);
        EXPECT_EQ (outcome.status, c.status);

        if (c.status == 2)
        {
            EXPECT_EQ (outcome.out, "");
            EXPECT_EQ (outcome.err, "ondrel-update: " + c.reason + "\n" + usageLine + "\n");
        }
        else
        {
            EXPECT_EQ (outcome.err, "");
            EXPECT_EQ (outcome.out.rfind (usageLine + "\n", 0), 0u) << outcome.out;
            for (const auto* command : { "status", "check [Free|Premium]", "install [Free|Premium]", "recover", "Exit status" })
                EXPECT_NE (outcome.out.find (command), std::string::npos) << command;
        }
    }

    EXPECT_TRUE (home.everything().empty());
}

TEST (ondrel_update, status_check_and_install)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    home.publish ("Premium", "2.0.0");

    // No service yet: a check cannot connect.
    {
        const auto outcome = run ({ "check" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, "Cannot connect. Check your internet connection.\n");
    }

    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    struct Case
    {
        juce::StringArray arguments;
        std::string out;
    };

    const Case before[] = {
        { { "status" }, statusText (unmanaged, unmanaged, false) },
        { { "check" }, "Available: 1.4.0 / Free.\n" },
        { { "check", "Free" }, "Available: 1.4.0 / Free.\n" },
        { { "check", "Premium" }, "Available: 2.0.0 / Premium.\n" },
        { { "check", "premium" }, "Available: 2.0.0 / Premium.\n" },
    };

    for (const auto& c : before)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" ").toStdString());
        const auto outcome = run (c.arguments);
        EXPECT_EQ (outcome.status, 0);
        EXPECT_EQ (outcome.out, c.out);
        EXPECT_EQ (outcome.err, "");
    }

    // An interrupted install waits; the install settles it first, as the
    // window's startup check does.
    const auto added = interruptedInstall();
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, true));

    const auto outcome = run ({ "install" });
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (outcome.err, "");
    expectInstallOutput (outcome.out, "1.4.0");

    EXPECT_FALSE (home.state().getChildFile ("transaction.json").exists());
    EXPECT_FALSE (added.getChildFile ("Contents/Info.plist").loadFileAsString().contains ("interrupted"));
    EXPECT_TRUE (home.receipt ("Free").existsAsFile());
    for (const auto& path : { "Components/Maravel Free.component", "Components/Tessaly.component", "VST3/Maravel Free.vst3", "VST3/Tessaly.vst3" })
        EXPECT_TRUE (home.home().getChildFile ("Library/Audio/Plug-Ins").getChildFile (path).getChildFile ("Contents/Info.plist").existsAsFile()) << path;

    EXPECT_EQ (run ({ "status" }).out, statusText ("1.4.0", unmanaged, false));

    // The same version again repairs the installation.
    const auto repair = run ({ "install", "Free" });
    EXPECT_EQ (repair.status, 0);
    expectInstallOutput (repair.out, "1.4.0");
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 2);
}

TEST (ondrel_update, refusals_go_to_standard_error_with_status_1)
{
    const Home home;
    const auto newer = home.publish ("Free", "1.5.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    ASSERT_EQ (run ({ "install" }).status, 0);
    ASSERT_EQ (qv::installedVersion ("Free"), "1.5.0");
    const auto installed = home.everything();

    // The service now offers an older release.
    ASSERT_TRUE (newer.deleteFile());
    home.publish ("Free", "1.4.0");

    const std::vector<std::string> steps { "Checking for updates...", "Available: 1.4.0 / Free.", "Checking running audio apps..." };

    {
        SCOPED_TRACE ("a downgrade");
        const auto outcome = run ({ "install" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (linesOf (outcome.out), steps);
        EXPECT_EQ (outcome.err, "A newer edition is already installed. Downgrades are blocked.\n");
    }

    {
        SCOPED_TRACE ("a running audio host");
        const FakeHost host (home.releases().getParentDirectory().getChildFile ("hosts"), "REAPER");
        const auto outcome = run ({ "install" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (linesOf (outcome.out), steps);
        EXPECT_EQ (outcome.err, "Save your session and quit these audio apps first: REAPER\n");
    }

    EXPECT_EQ (home.everything(), installed);
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 1);
}

TEST (ondrel_update, recover_settles_an_interrupted_install_under_the_lock)
{
    const Home home;

    {
        const auto outcome = run ({ "recover" });
        EXPECT_EQ (outcome.status, 0);
        EXPECT_EQ (outcome.out, "No interrupted install to recover.\n");
        EXPECT_EQ (outcome.err, "");
    }

    const auto added = interruptedInstall();
    const auto journal = home.state().getChildFile ("transaction.json");

    // The account's lock file may appear; nothing else may change.
    const auto withoutLock = [] (auto tree)
    {
        for (auto item = tree.begin(); item != tree.end();)
            item = juce::String (item->first).startsWith (".cache") ? tree.erase (item) : std::next (item);
        return tree;
    };
    const auto waiting = withoutLock (home.everything());
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, true));

    const auto expectRefused = [&] (const std::string& err)
    {
        const auto outcome = run ({ "recover" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, err);
        EXPECT_EQ (withoutLock (home.everything()), waiting);
    };

    {
        SCOPED_TRACE ("a running audio host");
        const FakeHost host (home.releases().getParentDirectory().getChildFile ("hosts"), "Ableton Live");
        expectRefused ("Save your session and quit these audio apps first: Ableton Live\n");
    }

    {
        SCOPED_TRACE ("another installation holds the lock");
        engine_testing::ChildProgram holder (engine_testing::helperProgram ("ondrel-lock-holder"), {});
        ASSERT_EQ (holder.readLine(), "held");
        expectRefused ("Another Ondrel installation is running.\n");
    }

    const auto outcome = run ({ "recover" });
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (outcome.out, "Interrupted install recovered.\n");
    EXPECT_EQ (outcome.err, "");
    EXPECT_FALSE (journal.exists());
    EXPECT_FALSE (added.exists());
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, false));
}

TEST (ondrel_update, progress_lines_arrive_as_they_happen_and_a_closed_reader_stops_nothing)
{
    const Home home;
    home.publishLarge ("Free", "1.4.0", 1 << 20);

    // The service behind the relay, which holds the download where told.
    DevelopmentService service (CLI_UPSTREAM_PORT, home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    orchestration_testing::PacedRelay relay (ORCHESTRATION_TEST_PORT, CLI_UPSTREAM_PORT);
    ASSERT_TRUE (relay.listening()) << relay.firstLine();

    const testing_support::TemporaryFolder folder;
    engine_testing::ChildProgram update (underTest(), { "install" }, folder.child ("stderr"));

    EXPECT_EQ (update.readLine(), "Checking for updates...");
    EXPECT_EQ (update.readLine(), "Available: 1.4.0 / Free.");
    EXPECT_EQ (update.readLine(), "Checking running audio apps...");

    // The download has begun and waits for the relay: its first chunk is
    // on standard output while the program still runs.
    ASSERT_GT (relay.awaitDownload(), 1 << 20);
    relay.send (65536);
    EXPECT_EQ (update.readLine(), "Downloading / 0.1 MB");

    // A reader that goes away (a script's `| head -4`) stops nothing: the
    // install goes on to its end.
    update.closeOutput();
    relay.release();

    EXPECT_EQ (update.wait(), 0) << folder.child ("stderr").loadFileAsString();
    EXPECT_EQ (folder.child ("stderr").loadFileAsString(), "");
    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
    EXPECT_FALSE (home.state().getChildFile ("transaction.json").exists());
    EXPECT_TRUE (home.stagingFolders().isEmpty());
}
} // namespace
