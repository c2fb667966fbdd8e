// ondrel-update as scripts run it: a real child process with a temporary HOME,
// against the maker's development service. The program under test is
// ondrel-update built to ask the service on this suite's port; the usage
// cases run the very build/bin/ondrel-update a fresh build makes.

#include <orchestration/OrchestrationFixture.h>

#include <platform/Platform.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using orchestration_testing::DevelopmentService;
using orchestration_testing::FakeHost;
using orchestration_testing::Home;

namespace
{
// The build of ondrel-update that reaches this suite's service; run uses it unless a case passes
// another program.
juce::File underTest()
{
    return engine_testing::helperProgram ("ondrel-update-under-test");
}

// Exit status of the finished child, with everything it wrote to standard output and to standard
// error.
struct Outcome
{
    int status;
    std::string out, err;
};

// Runs the program to its end, its standard output and error kept apart.
Outcome run (const juce::StringArray& arguments, const juce::File& program = underTest())
{
    // The folder outlives the child, so the standard error file is still there when it is read
    // after wait.
    const testing_support::TemporaryFolder folder;
    const auto errors = folder.child ("stderr");

    engine_testing::ChildProgram child (program, arguments, errors);
    Outcome outcome;
    // Standard output is read to its end before wait(), so the status and the text both come from
    // a child that has finished writing.
    outcome.out = child.readAll();
    outcome.status = child.wait();
    // Read only after wait, once the child can add nothing more to the file.
    outcome.err = errors.loadFileAsString().toStdString();
    return outcome;
}

std::vector<std::string> linesOf (const std::string& text)
{
    // Splitting "a\nb\n" on newlines leaves a trailing empty token; dropping one such token gives
    // {"a", "b"}, and an empty text gives no lines.
    std::vector<std::string> lines;
    for (const auto& line : juce::StringArray::fromTokens (juce::String (text), "\n", {}))
        lines.push_back (line.toStdString());
    if (! lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Usage errors end with this exact line on standard error, and help starts standard output with
// it.
const std::string usageLine = "usage: ondrel-update status [--json] | check [Free|Premium] [--json] | install [Free|Premium] | recover | uninstall [Free|Premium] | --version | --help";

// What a whole install of a Free release prints: the startup steps, the
// download's lines, verification, one line per bundle, the result.
void expectInstallOutput (const std::string& out, const std::string& version)
{
    // At least ten lines: three startup lines, one or more download lines, the verification line,
    // four bundle lines and the result.
    const auto lines = linesOf (out);
    ASSERT_GE (lines.size(), 10u) << out;
    EXPECT_EQ (std::vector<std::string> (lines.begin(), lines.begin() + 3),
               (std::vector<std::string> { "Checking for updates...", "Available: " + version + " / Free.", "Checking running audio apps..." }));

    size_t i = 3;
    // Download lines run from index 3 for as long as they keep that prefix, so i ends up at the
    // first line after them.
    for (; i < lines.size() && lines[i].rfind ("Downloading / ", 0) == 0; ++i)
        EXPECT_TRUE (qv::matches (lines[i], R"(Downloading / \d+\.\d of \d+\.\d MB)")) << lines[i];

    // One per tenth of the package at most, the whole package last.
    EXPECT_GT (i, 3u) << "no download line";
    // With no more than ten download lines, i reaches 13 at most.
    EXPECT_LE (i, 13u) << out;
    // Tokens of "Downloading / 1.0 of 1.0 MB" are [Downloading, /, 1.0, of, 1.0, MB], so the
    // received and total amounts sit at 2 and 4.
    const auto last = juce::StringArray::fromTokens (juce::String (lines[i - 1]), " ", {});
    EXPECT_EQ (last[2], last[4]) << lines[i - 1];
    // After the downloads come exactly six lines: verification, four Installing lines and the
    // result.
    ASSERT_EQ (lines.size(), i + 6) << out;
    EXPECT_EQ (lines[i], "Verifying signed package and plugin files...");

    // Lines i+1 to i+4; they are sorted because the test does not fix the order in which the
    // bundles are replaced.
    std::vector<std::string> replaced (lines.begin() + (long) i + 1, lines.begin() + (long) i + 5);
    std::sort (replaced.begin(), replaced.end());
    EXPECT_EQ (replaced, (std::vector<std::string> { "Installing / Maravel Free.component", "Installing / Maravel Free.vst3",
                                                     "Installing / Tessaly.component", "Installing / Tessaly.vst3" }));
    EXPECT_EQ (lines.back(), "Installed " + version + " / Free. Reopen your DAW and rescan plugins if needed.");
}

std::string statusText (const char* free, const char* premium, bool pending)
{
    // The three lines that status prints, with no waiting download listed.
    return std::string ("Free: ") + free + "\nPremium: " + premium + "\nInterrupted install: "
           + (pending ? "waiting for recovery" : "none") + "\n";
}

constexpr const char* unmanaged = "Not yet managed by this installer";

// An install interrupted after it had added Tessaly's AU bundle where there
// was none: recovery removes that bundle and the journal.
juce::File interruptedInstall()
{
    // Tessaly's AU bundle is placed in the real AU destination, where an install would put it.
    const auto bundle = qv::destinations().at ("AU").getChildFile ("Tessaly.component");
    testing_support::writeText (bundle.getChildFile ("Contents/Info.plist"), "added by the interrupted install");
    // The journal goes into qv::stateDirectory(), the folder the tests later check through
    // home.state(); committed false marks the install as unfinished.
    testing_support::writeText (qv::stateDirectory().getChildFile ("transaction.json"),
                                R"({"id":"0123456789abcdef0123456789abcdef","committed":false,"edition":"","previousReceipt":"",)"
                                R"("entries":[{"format":"AU","bundle":"Tessaly.component","existed":false}]})");
    return bundle;
}

TEST (ondrel_update, usage_errors_and_help)
{
    // Home gives each test its own temporary HOME, so one test's installs and logs never reach
    // another.
    const Home home;

    struct Case
    {
        juce::StringArray arguments;
        int status;
        std::string reason; // the usage error's first line; empty for help
    };

    // Status 2 marks usage errors and 0 marks help; "Status" shows that commands are matched with
    // case intact, while editions are not, as "premium" later shows.
    const Case cases[] = {
        { {}, 2, "no command given" },
        { { "upgrade" }, 2, "unknown command \"upgrade\"" },
        { { "Status" }, 2, "unknown command \"Status\"" },
        { { "check", "Gold" }, 2, "unknown edition \"Gold\"" },
        { { "install", "" }, 2, "unknown edition \"\"" },
        { { "status", "Free" }, 2, "unexpected argument \"Free\"" },
        { { "recover", "now" }, 2, "unexpected argument \"now\"" },
        { { "install", "Free", "Premium" }, 2, "unexpected argument \"Premium\"" },
        { { "uninstall", "Gold" }, 2, "unknown edition \"Gold\"" },
        { { "uninstall", "Free", "now" }, 2, "unexpected argument \"now\"" },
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
            // The reason comes first, prefixed with the program's name, then the usage line, and
            // nothing at all goes to standard output.
            EXPECT_EQ (outcome.err, "ondrel-update: " + c.reason + "\n" + usageLine + "\n");
        }
        else
        {
            EXPECT_EQ (outcome.err, "");
            // Help starts with the usage line and then describes every command and the exit
            // statuses.
            EXPECT_EQ (outcome.out.rfind (usageLine + "\n", 0), 0u) << outcome.out;
            for (const auto* command : { "status", "check [Free|Premium]", "install [Free|Premium]", "recover", "uninstall [Free|Premium]", "Exit status" })
                EXPECT_NE (outcome.out.find (command), std::string::npos) << command;
        }
    }

    // None of these runs wrote anything under HOME, not even a log.
    EXPECT_TRUE (home.everything().empty());
}

TEST (ondrel_update, status_check_and_install)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    home.publish ("Premium", "2.0.0");

    // No service yet: a check cannot connect.
    {
        // The service has not started yet, so the connection fails with status 1 before anything
        // is printed to standard output.
        const auto outcome = run ({ "check" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, "Cannot connect. Check your internet connection.\n");
    }

    // From here on the service offers whatever the home has published.
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    struct Case
    {
        juce::StringArray arguments;
        std::string out;
        int status; // 100: an install would change something
    };

    // check with no edition means Free; a status of 100 tells scripts that an install would change
    // something.
    const Case before[] = {
        { { "status" }, statusText (unmanaged, unmanaged, false), 0 },
        { { "check" }, "Available: 1.4.0 / Free.\n", 100 },
        { { "check", "Free" }, "Available: 1.4.0 / Free.\n", 100 },
        { { "check", "Premium" }, "Available: 2.0.0 / Premium.\n", 100 },
        { { "check", "premium" }, "Available: 2.0.0 / Premium.\n", 100 },
    };

    for (const auto& c : before)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" ").toStdString());
        const auto outcome = run (c.arguments);
        EXPECT_EQ (outcome.status, c.status);
        EXPECT_EQ (outcome.out, c.out);
        EXPECT_EQ (outcome.err, "");
    }

    // An interrupted install waits; the install settles it first, as the
    // window's startup check does.
    const auto added = interruptedInstall();
    // status sees the journal and reports it without touching it.
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, true));

    const auto outcome = run ({ "install" });
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (outcome.err, "");

    // The install says which way recovery went, then goes on as always.
    const std::string recovered = "Recovered an interrupted install: removed the unfinished first install.\n";
    // The recovery line comes right after the first line and before every other step.
    ASSERT_EQ (outcome.out.rfind ("Checking for updates...\n" + recovered, 0), 0u) << outcome.out;
    // The first line is 23 characters plus a newline, 24 in all; cutting it and the recovery line,
    // then putting the first line back, leaves the usual layout for expectInstallOutput.
    expectInstallOutput ("Checking for updates...\n" + outcome.out.substr (24 + recovered.size()), "1.4.0");

    EXPECT_FALSE (home.state().getChildFile ("transaction.json").exists());
    // Tessaly's Info.plist is now the installed one, not the text that the interrupted install
    // left.
    EXPECT_FALSE (added.getChildFile ("Contents/Info.plist").loadFileAsString().contains ("interrupted"));
    EXPECT_TRUE (home.receipt ("Free").existsAsFile());
    // Both formats, AU under Components and VST3, each hold both of Free's bundles.
    for (const auto& path : { "Components/Maravel Free.component", "Components/Tessaly.component", "VST3/Maravel Free.vst3", "VST3/Tessaly.vst3" })
        EXPECT_TRUE (home.home().getChildFile ("Library/Audio/Plug-Ins").getChildFile (path).getChildFile ("Contents/Info.plist").existsAsFile()) << path;

    EXPECT_EQ (run ({ "status" }).out, statusText ("1.4.0", unmanaged, false));

    // The same version again repairs the installation when asked to.
    const auto repair = run ({ "install", "Free", "--repair" });
    EXPECT_EQ (repair.status, 0);
    expectInstallOutput (repair.out, "1.4.0");
    // Two downloads, one for the first install and one for the repair; the status and check runs
    // fetched no package.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 2);
}

TEST (ondrel_update, refusals_go_to_standard_error_with_status_1)
{
    const Home home;
    const auto newer = home.publish ("Free", "1.5.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    // A first install of 1.5.0 gives the later refusals something newer to protect.
    ASSERT_EQ (run ({ "install" }).status, 0);
    ASSERT_EQ (qv::installedVersion ("Free"), "1.5.0");
    // A snapshot of the whole home, which every refusal below must leave as it was.
    const auto installed = home.everything();

    // The service now offers an older release.
    ASSERT_TRUE (newer.deleteFile());
    home.publish ("Free", "1.4.0");

    // Both refusals come after these three lines, so nothing from the download onward was reached.
    const std::vector<std::string> steps { "Checking for updates...", "Available: 1.4.0 / Free.", "Checking running audio apps..." };

    {
        SCOPED_TRACE ("a downgrade");
        const auto outcome = run ({ "install" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (linesOf (outcome.out), steps);
        EXPECT_EQ (outcome.err, "A newer edition is already installed. Downgrades are blocked.\n"
                                "Installed: 1.5.0. Available: 1.4.0. To go back, remove Maravel Free first.\n");
    }

    {
        SCOPED_TRACE ("a running audio host");
        // A fake running host named REAPER, in a hosts folder beside the releases, is enough for
        // the host check to refuse.
        const FakeHost host (home.releases().getParentDirectory().getChildFile ("hosts"), "REAPER");
        const auto outcome = run ({ "install" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (linesOf (outcome.out), steps);
        EXPECT_EQ (outcome.err, "Save your session and quit these audio apps first: REAPER\n");
    }

    EXPECT_EQ (home.everything(), installed);
    // Only the first install downloaded, so each refusal came before a download.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 1);
}

TEST (ondrel_update, recover_settles_an_interrupted_install_under_the_lock)
{
    const Home home;

    {
        // With no journal there is nothing to settle, and that is not an error.
        const auto outcome = run ({ "recover" });
        EXPECT_EQ (outcome.status, 0);
        EXPECT_EQ (outcome.out, "No interrupted install to recover.\n");
        EXPECT_EQ (outcome.err, "");
    }

    const auto added = interruptedInstall();
    const auto journal = home.state().getChildFile ("transaction.json");

    // The state with the journal still waiting, which each refused recovery must keep.
    const auto waiting = home.everything();
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, true));

    // A refused recovery prints nothing to standard output, exits with 1 and changes nothing under
    // the home.
    const auto expectRefused = [&] (const std::string& err)
    {
        const auto outcome = run ({ "recover" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "");
        EXPECT_EQ (outcome.err, err);
        EXPECT_EQ (home.everything(), waiting);
    };

    {
        SCOPED_TRACE ("a running audio host");
        const FakeHost host (home.releases().getParentDirectory().getChildFile ("hosts"), "Ableton Live");
        expectRefused ("Save your session and quit these audio apps first: Ableton Live\n");
    }

    {
        SCOPED_TRACE ("another installation holds the lock");
        // The helper holds the installer lock until it is destroyed at the end of this block.
        engine_testing::ChildProgram holder (engine_testing::helperProgram ("ondrel-lock-holder"), {});
        // Waiting for "held" makes sure the lock is taken before recover runs.
        ASSERT_EQ (holder.readLine(), "held");
        expectRefused ("Another Ondrel installation is running.\n");
    }

    // With neither a host nor the lock in the way, recovery removes both the bundle and the
    // journal.
    const auto outcome = run ({ "recover" });
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (outcome.out, "Recovered an interrupted install: removed the unfinished first install.\n");
    EXPECT_EQ (outcome.err, "");
    EXPECT_FALSE (journal.exists());
    EXPECT_FALSE (added.exists());
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, false));
}

TEST (ondrel_update, uninstall_removes_what_install_placed)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    ASSERT_EQ (run ({ "install" }).status, 0);
    const auto installed = home.everything();

    {
        SCOPED_TRACE ("a running audio host");
        // The host check runs before any removal, so its line is all that standard output holds.
        const FakeHost host (home.releases().getParentDirectory().getChildFile ("hosts"), "REAPER");
        const auto outcome = run ({ "uninstall" });
        EXPECT_EQ (outcome.status, 1);
        EXPECT_EQ (outcome.out, "Checking running audio apps...\n");
        EXPECT_EQ (outcome.err, "Save your session and quit these audio apps first: REAPER\n");
        EXPECT_EQ (home.everything(), installed);
    }

    // The edition is matched without regard to case, so "free" selects Free.
    const auto outcome = run ({ "uninstall", "free" });
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (outcome.err, "");
    // Each format's bundles are removed in turn, AU before VST3, and the presets are left alone.
    EXPECT_EQ (linesOf (outcome.out), (std::vector<std::string> { "Checking running audio apps...", "Removing / Maravel Free.component",
                                                                  "Removing / Tessaly.component", "Removing / Maravel Free.vst3",
                                                                  "Removing / Tessaly.vst3",
                                                                  "Removed 1.4.0 / Free. Your presets stay where they are." }));
    // Both plug-in folders end empty, with nothing of the removed edition left.
    EXPECT_EQ (engine_testing::treeOf (home.components()), engine_testing::Tree());
    EXPECT_EQ (engine_testing::treeOf (home.vst3()), engine_testing::Tree());
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, false));

    // Gone already, or never installed by us: nothing to do, and done.
    for (const auto& [edition, name] : { std::pair<const char*, std::string> { "Free", "Maravel Free" }, { "Premium", "Maravel Premium" } })
    {
        SCOPED_TRACE (edition);
        const auto again = run ({ "uninstall", edition });
        EXPECT_EQ (again.status, 0);
        EXPECT_EQ (again.out, "Checking running audio apps...\n" + name + " is not installed by this installer.\n");
        EXPECT_EQ (again.err, "");
    }
}

// Removing one edition of two keeps the shared Tessaly and says why; the last
// edition takes it.
TEST (ondrel_update, uninstall_says_which_bundles_stay_and_why)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    home.publish ("Premium", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    ASSERT_EQ (run ({ "install", "Free" }).status, 0);
    // Both editions are installed from their 1.4.0 releases and share Tessaly.
    ASSERT_EQ (run ({ "install", "Premium" }).status, 0);

    const auto free = run ({ "uninstall", "Free" });
    EXPECT_EQ (free.status, 0);
    EXPECT_EQ (free.err, "");
    // Tessaly's bundles stay because Premium still uses them, and the output says so in place of
    // removing them.
    EXPECT_EQ (linesOf (free.out), (std::vector<std::string> { "Checking running audio apps...", "Removing / Maravel Free.component",
                                                               "Removing / Maravel Free.vst3", "Tessaly stays: Maravel Premium uses it.",
                                                               "Removed 1.4.0 / Free. Your presets stay where they are." }));

    const auto premium = run ({ "uninstall", "Premium" });
    EXPECT_EQ (premium.status, 0);
    // As the last edition that uses it, Premium takes Tessaly's bundles with its own.
    EXPECT_EQ (linesOf (premium.out), (std::vector<std::string> { "Checking running audio apps...", "Removing / Maravel Premium.component",
                                                                  "Removing / Tessaly.component", "Removing / Maravel Premium.vst3",
                                                                  "Removing / Tessaly.vst3",
                                                                  "Removed 1.4.0 / Premium. Your presets stay where they are." }));
    EXPECT_EQ (engine_testing::treeOf (home.components()), engine_testing::Tree());
    EXPECT_EQ (engine_testing::treeOf (home.vst3()), engine_testing::Tree());
}

TEST (ondrel_update, progress_lines_arrive_as_they_happen_and_a_closed_reader_stops_nothing)
{
    const Home home;
    // The package is larger than 1 MiB, so its tenths are big enough to pace.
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

    // The download has begun and waits for the relay: its first tenth is
    // on standard output while the program still runs.
    const auto size = relay.awaitDownload();
    ASSERT_GT (size, 1 << 20);
    // One byte past a tenth: for a size of 1,100,000 that is 110,001 bytes, which completes the
    // first tenth and so its progress line.
    relay.send (size / 10 + 1);
    EXPECT_TRUE (qv::matches (update.readLine(), R"(Downloading / 0\.1 of 1\.\d MB)"));

    // A reader that goes away (a script's `| head -4`) stops nothing: the
    // install goes on to its end, and then fails for the output it lost.
    update.closeOutput();
    // The relay sends the rest unpaced, so the install can finish.
    relay.release();

    // The install completes, then exits with 1 for the output it could not write.
    EXPECT_EQ (update.wait(), 1);
    EXPECT_EQ (folder.child ("stderr").loadFileAsString(), "ondrel-update: cannot write standard output: Broken pipe\n");
    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
    // The journal was settled and no staging folder was left behind, so the write failure did not
    // stop the install midway.
    EXPECT_FALSE (home.state().getChildFile ("transaction.json").exists());
    EXPECT_TRUE (home.stagingFolders().isEmpty());
}

TEST (ondrel_update, sigint_or_sigterm_cancels_the_download_and_the_next_install_resumes_it)
{
    struct Case
    {
        int signal, status;
    };

    // 130 and 143 are 128 plus the signal number, 2 for SIGINT and 15 for SIGTERM.
    for (const auto& c : { Case { SIGINT, 130 }, Case { SIGTERM, 143 } })
    {
        SCOPED_TRACE (c.signal);
        const Home home;
        home.publishLarge ("Free", "1.4.0", 1 << 20);

        DevelopmentService service (CLI_UPSTREAM_PORT, home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();

        orchestration_testing::PacedRelay relay (ORCHESTRATION_TEST_PORT, CLI_UPSTREAM_PORT);
        ASSERT_TRUE (relay.listening()) << relay.firstLine();

        {

            const testing_support::TemporaryFolder folder;
            engine_testing::ChildProgram update (underTest(), { "install" }, folder.child ("stderr"));

            // Half the package has come: its last byte completes the fifth
            // tenth, whose line is printed once every byte sent has arrived.
            const auto size = relay.awaitDownload();
            ASSERT_GT (size, 1 << 20);
            // Rounds up: a size of 1,048,577 gives 524,289, so the last byte sent completes the
            // fifth tenth.
            const auto half = (size + 1) / 2;
            relay.send (half);
            // The expected line comes from the same function the program prints with, so the test
            // does not depend on its rounding.
            const auto halfLine = qv::downloadProgressText (half, size).toStdString();
            // An empty line is taken to mean that the output has ended before half the download
            // arrived.
            for (auto line = update.readLine(); line != halfLine; line = update.readLine())
                ASSERT_FALSE (line.empty()) << "ended before half the download";

            update.signal (c.signal);
            EXPECT_EQ (update.wait(), c.status);
            // The cancellation goes to standard error with the signal's own exit status.
            EXPECT_EQ (folder.child ("stderr").loadFileAsString(), "Download cancelled.\n");

            // The bytes are kept; nothing was staged or installed.
            const auto waiting = qv::waitingDownload ("Free");
            ASSERT_TRUE (waiting.has_value());
            // Exactly the bytes that were sent are kept, no more and no less.
            EXPECT_EQ (waiting->bytes, half);
            EXPECT_EQ (waiting->version, "1.4.0");

            // status lists it among what waits.
            const auto listed = run ({ "status" });
            EXPECT_EQ (listed.status, 0);
            // The kept amount is shown in MiB with one decimal, 524,289 bytes as 0.5 MB.
            EXPECT_NE (listed.out.find ("\nDownload waiting to resume: Free 1.4.0, " + juce::String ((double) half / 1048576.0, 1).toStdString() + " MB kept\n"),
                       std::string::npos)
                << listed.out;
            EXPECT_TRUE (home.stagingFolders().isEmpty());
            EXPECT_EQ (qv::installedVersion ("Free"), "");
        }

        // The next install asks the service only for the rest, unpaced.
        relay.release();
        const auto outcome = run ({ "install" });
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        expectInstallOutput (outcome.out, "1.4.0");
        EXPECT_FALSE (qv::waitingDownload ("Free").has_value());
        EXPECT_FALSE (home.state().getChildFile ("free-download.part").exists());

        const auto log = service.stop();
        // The resumed request gets exactly one partial 206 response, for the missing part only.
        EXPECT_EQ (std::count (log.begin(), log.end(), "GET /api/download/maravel-free 206"), 1);
    }
}

TEST (ondrel_update, kept_bytes_that_do_not_make_the_package_fail_the_hash_and_are_dropped)
{
    const Home home;
    const auto package = home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    // Bytes kept for this very release, but not its bytes.
    const std::string wrong (1000, 'w');
    testing_support::writeBytes (home.state().getChildFile ("free-download.part"), wrong.data(), wrong.size());
    testing_support::writeText (home.state().getChildFile ("free-download.json"),
                                "{\"version\": \"1.4.0\", \"sha256\": \"" + qv::digest (package) + "\", \"bytes\": \"1000\", \"validator\": \"\"}");
    // The program accepts them as waiting, which the failure below depends on.
    ASSERT_EQ (qv::waitingDownload ("Free")->bytes, 1000);

    const auto failed = run ({ "install" });
    EXPECT_EQ (failed.status, 1);
    // The resumed package fails its hash, so the kept bytes and their metadata are deleted.
    EXPECT_EQ (failed.err, "Downloaded package hash does not match the signed release.\n");
    EXPECT_FALSE (qv::waitingDownload ("Free").has_value());
    EXPECT_FALSE (home.state().getChildFile ("free-download.part").exists());
    EXPECT_TRUE (home.stagingFolders().isEmpty());

    // The next try downloads the whole package and installs it.
    const auto installed = run ({ "install" });
    EXPECT_EQ (installed.status, 0) << installed.err;
    expectInstallOutput (installed.out, "1.4.0");

    const auto log = service.stop();
    // One 206 for the resume that failed the hash and one 200 for the full download afterwards.
    EXPECT_EQ (std::count (log.begin(), log.end(), "GET /api/download/maravel-free 206"), 1);
    EXPECT_EQ (std::count (log.begin(), log.end(), "GET /api/download/maravel-free 200"), 1);
}

// Started as a shell finds a program: by its bare name through PATH, or by a
// symbolic link on PATH, from a folder that holds neither. The program finds
// the code-signature verifier beside its own file all the same.
TEST (ondrel_update, started_by_name_or_through_a_link_it_finds_its_verifier)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const testing_support::TemporaryFolder folder;
    const auto links = folder.child ("links");
    const auto elsewhere = folder.child ("elsewhere");
    ASSERT_TRUE (links.createDirectory().wasOk() && elsewhere.createDirectory().wasOk());
    // links/ondrel-update points at the program under test, in a folder that holds no verifier.
    ASSERT_TRUE (underTest().createSymbolicLink (links.getChildFile ("ondrel-update"), true));

    struct Case
    {
        const char* what;
        juce::File onPath;
        juce::String name;
    };

    const Case cases[] = {
        { "its bare name", underTest().getParentDirectory(), underTest().getFileName() },
        { "a symbolic link", links, "ondrel-update" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // In the sh -c script, "sh" becomes $0; $1 is the folder to start in, $2 goes in front of
        // PATH and $3 is the name to run.
        const auto outcome = run ({ "-c", "cd \"$1\" && PATH=\"$2:$PATH\" && exec \"$3\" install --repair", "sh",
                                    elsewhere.getFullPathName(), c.onPath.getFullPathName(), c.name },
                                  juce::File ("/bin/sh"));
        EXPECT_EQ (outcome.status, 0) << outcome.err;
        EXPECT_EQ (outcome.err, "");
        expectInstallOutput (outcome.out, "1.4.0");
    }

    // Each case runs a repair install, which downloads again, so there are two downloads.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 2);
}

// A whole package whose hash matched stays after a failure of this machine's
// own: the retry installs it without a download. Here the first try runs a
// copy of the program with no code-signature verifier beside it.
TEST (ondrel_update, a_retry_after_a_local_failure_installs_the_kept_package_without_downloading)
{
    const Home home;
    const auto package = home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const testing_support::TemporaryFolder folder;
    // A copy with nothing beside it, so the verifier it looks for in its own folder does not
    // exist.
    const auto alone = folder.child ("ondrel-update");
    ASSERT_EQ (engine_testing::run (juce::File ("/bin/cp"), { underTest().getFullPathName(), alone.getFullPathName() }), 0);

    const auto failed = run ({ "install" }, alone);
    EXPECT_EQ (failed.status, 1);
    // The path tried is the copy's folder joined with ondrel-codesign, with the reason it could
    // not run.
    EXPECT_EQ (failed.err, "Cannot verify plugin code signature.\n" + folder.child ("ondrel-codesign").getFullPathName().toStdString()
                               + ": no such file or directory\n");
    EXPECT_EQ (qv::installedVersion ("Free"), "");
    EXPECT_TRUE (home.stagingFolders().isEmpty());

    // The size in MiB with one decimal, as status shows a download that is ready to install.
    const auto megabytes = juce::String ((double) package.getSize() / 1048576.0, 1).toStdString();
    EXPECT_EQ (run ({ "status" }).out, statusText (unmanaged, unmanaged, false) + "Download ready to install: Free 1.4.0, " + megabytes + " MB\n");

    const auto retry = run ({ "install" });
    EXPECT_EQ (retry.status, 0) << retry.err;
    const auto lines = linesOf (retry.out);
    // The retry prints no Downloading line, since the kept package is installed as it is.
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [] (const std::string& line) { return line.rfind ("Downloading", 0) == 0; }), 0)
        << retry.out;
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.back(), "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.");
    EXPECT_FALSE (qv::waitingDownload ("Free").has_value());
    EXPECT_FALSE (home.state().getChildFile ("free-download.part").exists());

    // Only the first try fetched the package.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 1);
}

// --version, check's exit status and one JSON object for a script to parse.
TEST (ondrel_update, scripts_get_a_version_an_exit_status_and_json)
{
    const Home home;

    {
        // The version comes from the fresh build, which contacts no service.
        const auto outcome = run ({ "--version" }, engine_testing::helperProgram ("ondrel-update"));
        EXPECT_EQ (outcome.status, 0);
        EXPECT_EQ (outcome.out, "ondrel-update 0.1.1\n");
        EXPECT_EQ (outcome.err, "");
    }

    const auto first = home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    // The expected object for one edition: a missing value becomes JSON null, and downloadReady is
    // false in every case here.
    const auto edition = [] (const char* installed, const char* available, juce::int64 waiting, const char* failure)
    {
        const auto textOrNull = [] (const char* text) { return text != nullptr ? nlohmann::json (text) : nlohmann::json(); };
        return nlohmann::json { { "installed", textOrNull (installed) }, { "available", textOrNull (available) },
                                { "waitingDownloadBytes", waiting }, { "downloadReady", false }, { "failure", textOrNull (failure) } };
    };

    const auto expectJson = [] (const juce::StringArray& arguments, int status, const nlohmann::json& expected)
    {
        SCOPED_TRACE (arguments.joinIntoString (" ").toStdString());
        const auto outcome = run (arguments);
        EXPECT_EQ (outcome.status, status) << outcome.err;
        // Exactly one newline, so the whole object is one line that a script can read.
        ASSERT_EQ (std::count (outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
        EXPECT_EQ (nlohmann::json::parse (outcome.out), expected) << outcome.out;
    };

    // check with no edition reports only Free; 100 with updateAvailable true, before anything is
    // installed.
    expectJson ({ "check", "--json" }, 100,
                { { "editions", { { "Free", edition (nullptr, "1.4.0", 0, nullptr) } } }, { "updateAvailable", true } });
    ASSERT_EQ (run ({ "install" }).status, 0);

    EXPECT_EQ (run ({ "check" }).status, 0);
    expectJson ({ "check", "--json", "Free" }, 0,
                { { "editions", { { "Free", edition ("1.4.0", "1.4.0", 0, nullptr) } } }, { "updateAvailable", false } });
    // status lists both editions, Premium with nothing installed or offered, and has no
    // updateAvailable field.
    expectJson ({ "status", "--json" }, 0,
                { { "editions", { { "Free", edition ("1.4.0", nullptr, 0, nullptr) }, { "Premium", edition (nullptr, nullptr, 0, nullptr) } } },
                  { "interruptedInstall", false } });

    // A newer release: check says so with 100.
    ASSERT_TRUE (first.deleteFile());
    home.publish ("Free", "1.5.0");
    const auto newer = run ({ "check" });
    EXPECT_EQ (newer.status, 100);
    EXPECT_EQ (newer.out, "Available: 1.5.0 / Free (installed: 1.4.0).\n");

    // A failure is in the object too, and on standard error as always.
    const auto failed = run ({ "check", "Premium", "--json" });
    EXPECT_EQ (failed.status, 1);
    // The failure field holds the standard error text without its trailing newline; the home has
    // no Premium release to check.
    EXPECT_EQ (nlohmann::json::parse (failed.out)["editions"]["Premium"]["failure"], failed.err.substr (0, failed.err.size() - 1));
    EXPECT_FALSE (failed.err.empty());
}

// The log file outlives the command: time-stamped lines, what each install
// did, a removal, a refusal. Past 1 MiB one older file is kept, and a log
// that cannot be written stops nothing and is said once.
TEST (ondrel_update, the_installer_log_keeps_what_each_command_did)
{
    const Home home;
    const auto package = home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    ASSERT_EQ (run ({ "install" }).status, 0);
    ASSERT_EQ (run ({ "uninstall" }).status, 0);

    // Each line: local time, two blanks, the text.
    std::vector<std::string> texts;
    // Each line starts with a millisecond time stamp and a Z or numeric offset, then two blanks
    // and the text.
    for (const auto& line : linesOf (home.installerLog().loadFileAsString().toStdString()))
    {
        EXPECT_TRUE (qv::matches (line, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)  .+)")) << line;
        // The text starts after the first pair of blanks.
        texts.push_back (line.substr (line.find ("  ") + 2));
    }

    const auto origin = "http://127.0.0.1:" + std::to_string (ORCHESTRATION_TEST_PORT);
    // The command line, the startup steps, then the service, release and destination folders,
    // before any download.
    std::vector<std::string> expected { "ondrel-update install Free", "Checking for updates...", "Available: 1.4.0 / Free.",
                                        "Checking running audio apps...", "Service: " + origin, "Release: Free 1.4.0 macos-universal",
                                        "Destinations: AU " + home.components().getFullPathName().toStdString() + ", VST3 "
                                            + home.vst3().getFullPathName().toStdString() };
    const auto downloading = std::find_if (texts.begin(), texts.end(), [] (const std::string& text) { return text.rfind ("Downloading / ", 0) == 0; });
    ASSERT_NE (downloading, texts.end());
    // All of these expected lines come before the first download line.
    ASSERT_GE (downloading - texts.begin(), (long) expected.size());
    EXPECT_EQ (std::vector<std::string> (texts.begin(), texts.begin() + (long) expected.size()), expected);

    // A download from the start is logged, followed by the package's digest and size in bytes.
    const auto from = std::find (texts.begin(), texts.end(), "Download from the first byte");
    ASSERT_NE (from, texts.end());
    ASSERT_LT (from + 1, texts.end());
    EXPECT_EQ (*(from + 1), "Package: SHA-256 " + qv::digest (package).toStdString() + ", " + std::to_string (package.getSize()) + " bytes");
    for (const auto* text : { "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.",
                              "Removing / Maravel Free.vst3", "Removed 1.4.0 / Free. Your presets stay where they are." })
        EXPECT_NE (std::find (texts.begin(), texts.end(), text), texts.end()) << text;

    // The removal names the folders it works in.
    const auto removal = std::find (texts.begin(), texts.end(), "ondrel-update uninstall Free");
    ASSERT_NE (removal, texts.end());
    ASSERT_LT (removal + 1, texts.end());
    // The line after the removal's command line names the same folders as the install's.
    EXPECT_EQ (*(removal + 1), expected.back());

    // Near 1 MiB: the file moves to ".1" and a new one starts.
    const auto older = home.installerLog().getSiblingFile ("installer.log.1");
    // Ten bytes short of 1 MiB, so the next command's lines would pass the limit.
    const std::string filler (1048576 - 10, 'x');
    ASSERT_TRUE (home.installerLog().replaceWithData (filler.data(), filler.size()));
    const auto recovered = run ({ "recover" });
    ASSERT_EQ (recovered.status, 0);
    // The older file keeps exactly the filler, so the move came before the recovery wrote
    // anything.
    EXPECT_EQ (older.getSize(), (juce::int64) filler.size());
    EXPECT_TRUE (home.installerLog().loadFileAsString().contains ("ondrel-update recover"));
    // The new log holds only what recover wrote.
    EXPECT_LE (home.installerLog().getSize(), 1048576);

    // No place for the log: said once, and the install goes on.
    ASSERT_TRUE (home.installerLog().getParentDirectory().deleteRecursively());
    // A file where the log's folder should be makes every attempt to write the log fail.
    ASSERT_TRUE (home.installerLog().getParentDirectory().replaceWithText ("not a folder"));
    const auto unlogged = run ({ "install" });
    EXPECT_EQ (unlogged.status, 0);
    // The reason is reported once, with the path shortened to ~, and the install still ends with
    // 1.4.0 installed.
    EXPECT_EQ (unlogged.err, "Cannot write the installer log (~/.local/state/ondrel/installer.log: not a directory); going on without it.\n");
    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
}

// The program with its standard output sent where the shell redirection says
// (">/dev/full", or closed with ">&-"), its standard error kept.
Outcome runRedirected (const juce::String& redirection, const juce::StringArray& arguments)
{
    // exec "$@" runs the program and its arguments in the shell's place, with the redirection
    // applied to the program itself.
    juce::StringArray shellArguments { "-c", "exec \"$@\" " + redirection, "sh", underTest().getFullPathName() };
    shellArguments.addArray (arguments);
    return run (shellArguments, juce::File ("/bin/sh"));
}

TEST (ondrel_update, knows_what_is_installed_and_refuses_before_downloading)
{
    const Home home;
    const auto first = home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const std::string installed = "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.";

    struct Step
    {
        const char* what;
        juce::StringArray arguments;
        // The holder takes the lock before the command starts and is destroyed at the end of the
        // iteration.
        bool lockHeld; // by another process, all through the command
        int status;
        std::string lastLine; // of standard output
        std::string err;
    };

    // The first install happens only after the lock is released, and repairs install again even
    // when the version is unchanged.
    const Step steps[] = {
        { "nothing installed yet", { "check" }, false, 100, "Available: 1.4.0 / Free.", "" },
        { "another installation holds the lock", { "install" }, true, 1, "Checking for updates...", "Another Ondrel installation is running.\n" },
        { "the first install", { "install" }, false, 0, installed, "" },
        { "the installed release", { "check" }, false, 0, "Up to date: Free 1.4.0.", "" },
        { "the installed release again", { "install" }, false, 0, "Maravel Free 1.4.0 is already installed.", "" },
        { "a repair", { "install", "--repair" }, false, 0, installed, "" },
        { "a repair, the option first", { "install", "--repair", "free" }, false, 0, installed, "" },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        // Empty unless this step needs the lock held, and destroyed on each pass of the loop.
        std::optional<engine_testing::ChildProgram> holder;

        if (step.lockHeld)
        {
            holder.emplace (engine_testing::helperProgram ("ondrel-lock-holder"), juce::StringArray());
            ASSERT_EQ (holder->readLine(), "held");
        }

        const auto outcome = run (step.arguments);
        EXPECT_EQ (outcome.status, step.status) << outcome.err;
        const auto lines = linesOf (outcome.out);
        // A run with no standard output compares as an empty last line.
        EXPECT_EQ (lines.empty() ? std::string() : lines.back(), step.lastLine) << outcome.out;
        EXPECT_EQ (outcome.err, step.err);

        // A lock refusal comes before any download line is printed.
        if (step.lockHeld)
            EXPECT_EQ (outcome.out.find ("Downloading"), std::string::npos) << outcome.out;
    }

    // A newer release: the check compares it with the installed one.
    ASSERT_TRUE (first.deleteFile());
    home.publish ("Free", "1.5.0");
    const auto update = run ({ "check", "Free" });
    EXPECT_EQ (update.status, 100);
    EXPECT_EQ (update.out, "Available: 1.5.0 / Free (installed: 1.4.0).\n");
    EXPECT_EQ (update.err, "");

    // Only the first install and the two repairs fetched the package; the
    // refusal under the lock fetched nothing.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 3);
}

TEST (ondrel_update, output_that_cannot_be_written_fails_every_command)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    ASSERT_EQ (run ({ "install" }).status, 0);

    struct Case
    {
        juce::String redirection;
        std::string reason;
    };

    // Writing to /dev/full fails with ENOSPC and to a closed descriptor with EBADF; both must exit
    // with 1.
    const Case outputs[] = { { ">/dev/full", "No space left on device" }, { ">&-", "Bad file descriptor" } };
    // Every command, --help included, has to notice that its output was lost.
    const juce::StringArray commands[] = { { "status" }, { "check" }, { "install" }, { "recover" }, { "--help" } };

    for (const auto& output : outputs)
    {
        for (const auto& command : commands)
        {
            SCOPED_TRACE ((command.joinIntoString (" ") + " " + output.redirection).toStdString());
            const auto outcome = runRedirected (output.redirection, command);
            EXPECT_EQ (outcome.status, 1);
            // The error names the reason from the system's error text, on standard error, which
            // stays open.
            EXPECT_EQ (outcome.err, "ondrel-update: cannot write standard output: " + output.reason + "\n");
        }
    }

    // Nothing was installed again by the installs whose output was lost.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 1);
}

// The account the test runs under cannot be refused a folder when it is root,
// as CI's is: then the program runs as nobody, in a home nobody owns.
TEST (ondrel_update, a_plugin_folder_it_cannot_write_is_named_with_the_reason)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const auto vst3 = home.vst3();
    // The VST3 folder exists, so its mode below applies to a real folder.
    ASSERT_TRUE (vst3.createDirectory().wasOk());

    juce::StringArray arguments { "install" };
    auto program = underTest();

    if (::geteuid() == 0)
    {
        // The whole home goes to uid and gid 65534, so the unprivileged run below can reach it.
        ASSERT_EQ (engine_testing::run (juce::File ("/bin/chown"), { "-R", "65534:65534", home.home().getFullPathName() }), 0);

        // setpriv runs the program with that uid and gid and with no supplementary groups, so the
        // folder's mode applies to it.
        arguments = { "--reuid=65534", "--regid=65534", "--clear-groups", program.getFullPathName(), "install" };
        program = juce::File ("/usr/bin/setpriv");
    }

    // Read and execute only: the program can list the folder but cannot create anything in it.
    ASSERT_EQ (::chmod (vst3.getFullPathName().toRawUTF8(), 0555), 0);
    // The mode is put back right after the run, before any check below looks at the results.
    const auto outcome = run (arguments, program);
    ::chmod (vst3.getFullPathName().toRawUTF8(), 0755);

    // Refused before a byte was fetched: the service saw no download.
    EXPECT_EQ (orchestration_testing::downloads (service.stop()), 0);

    EXPECT_EQ (outcome.status, 1);
    const auto lines = linesOf (outcome.err);
    const auto path = vst3.getFullPathName().toStdString();
    // The folder shortened with ~ and the reason, then its full path, the path's length and the
    // system's error text.
    EXPECT_EQ (lines, (std::vector<std::string> { "Cannot stage plugin beside its destination.",
                                                  "~/Library/Audio/Plug-Ins/VST3: permission denied",
                                                  path,
                                                  "Path length: " + std::to_string (vst3.getFullPathName().length()),
                                                  "Permission denied" }))
        << outcome.err;

    // Nothing landed, nothing is left half-way.
    EXPECT_EQ (qv::installedVersion ("Free"), "");
    EXPECT_FALSE (home.state().getChildFile ("transaction.json").exists());
    // Neither plug-in folder holds anything, not even a staging leftover.
    for (const auto& folder : { vst3, home.components() })
        EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false).size(), 0) << folder.getFullPathName();
}
} // namespace
