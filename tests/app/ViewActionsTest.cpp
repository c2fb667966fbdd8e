// The view's actions against the real development service: the startup check,
// the lookups, the install and the saved log. This suite's engine asks the
// service on VIEW_TEST_PORT, where the tests start the maker's own
// "ondrel-release serve"; HOME points at a temporary folder in every test, so
// the state folder, the plug-in folders and the desktop are the test's own.

#include "AppTestSupport.h"

#include <platform/Platform.h>

#include <csignal>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using testing_support::runMessageLoopUntil;
using testing_support::TemporaryFolder;

namespace
{
const juce::File binaries { ONDREL_BINARY_DIR "/bin" };
const juce::File releaseTool = binaries.getChildFile ("ondrel-release");
const juce::File developmentSecret { ONDREL_SOURCE_DIR "/tests/fixtures/development-release-key.secret" };

constexpr int installLimitMs = 120000;

// Runs the maker's release tool to its end; the test fails when the tool does.
void runReleaseTool (const juce::StringArray& arguments)
{
    juce::StringArray command { releaseTool.getFullPathName() };
    command.addArray (arguments);

    juce::ChildProcess process;
    ASSERT_TRUE (process.start (command)) << command.joinIntoString (" ");
    const auto output = process.readAllProcessOutput();
    ASSERT_TRUE (process.waitForProcessToFinish (60000));
    ASSERT_EQ (process.getExitCode(), 0u) << command.joinIntoString (" ") << "\n" << output;
}

// A temporary home for one test, with the releases the service offers in it.
class Home
{
public:
    juce::File path() const { return folder.path(); }
    juce::File releases() const { return folder.child ("releases"); }

    // Publishes a release as the maker would: sample bundles packed by the
    // maker's tool into the service's releases folder.
    void publish (const juce::String& edition, const juce::String& version) const
    {
        const auto bundles = folder.child ("bundles/" + edition + "-" + version);
        ASSERT_TRUE (releases().createDirectory().wasOk());
        runReleaseTool ({ "sample", "--edition", edition, "--version", version, "--platform", "macos-universal",
                          "--output", bundles.getFullPathName() });
        runReleaseTool ({ "pack", "--edition", edition, "--version", version, "--platform", "macos-universal",
                          "--bundles", bundles.getFullPathName(), "--output", releases().getFullPathName() });
    }

private:
    TemporaryFolder folder;
    testing_support::ScopedEnvironment variable { "HOME", folder.path().getFullPathName() };
};

// The development service as a child process, stopped when the guard goes.
class Service final
{
public:
    explicit Service (const juce::File& releases)
    {
        const juce::StringArray arguments { releaseTool.getFullPathName(), "serve", "--port", juce::String (VIEW_TEST_PORT),
                                            "--secret", developmentSecret.getFullPathName(),
                                            "--releases", releases.getFullPathName() };

        // It announces itself in one line once it listens; anything else
        // ends the wait. Byte by byte, since JUCE's read waits for a full buffer.
        if (process.start (arguments))
        {
            char c = 0;
            while (firstLine.find ('\n') == std::string::npos && process.readProcessOutput (&c, 1) == 1)
                firstLine += c;
        }
    }

    ~Service() { stop(); }

    bool listening() const { return firstLine.rfind ("Serving ", 0) == 0; }
    const std::string& announcement() const { return firstLine; }

    // Returns once the process has ended, so its port is closed.
    void stop()
    {
        if (process.isRunning())
            process.kill();

        process.waitForProcessToFinish (30000);
    }

private:
    juce::ChildProcess process;
    std::string firstLine;
};

// A copy of /bin/sleep running under an audio host's name until the guard goes.
class RunningHost final
{
public:
    RunningHost (const juce::File& folder, const juce::String& name)
    {
        const auto executable = folder.getChildFile (name);
        EXPECT_TRUE (juce::File ("/bin/sleep").copyFileTo (executable));
        EXPECT_TRUE (executable.setExecutePermission (true));

        auto path = executable.getFullPathName().toStdString();
        std::string seconds = "600";
        char* arguments[] = { path.data(), seconds.data(), nullptr };
        EXPECT_EQ (::posix_spawn (&pid, path.c_str(), nullptr, nullptr, arguments, environ), 0);

        // The process list shows the new name once exec has happened.
        for (int attempt = 0; attempt < 1000 && ! qv::runningDaws().contains (name); ++attempt)
            juce::Thread::sleep (5);

        EXPECT_EQ (qv::runningDaws(), name);
    }

    // Reaped, not only killed: a zombie still shows in the process list.
    ~RunningHost() { end(); }

    void end()
    {
        if (pid <= 0)
            return;

        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

juce::StringArray textsOf (std::initializer_list<juce::String> texts)
{
    juce::StringArray array;
    for (const auto& text : texts)
        array.add (text);
    return array;
}

// The texts of the view's log lines, each checked for its time stamp.
juce::StringArray logTexts (InstallerView& view)
{
    auto lines = juce::StringArray::fromTokens (InstallerViewProbe::log (view), "\n", {});
    lines.removeEmptyStrings (false);

    const std::regex stamp (testing_support::logLinePattern());
    juce::StringArray texts;

    for (const auto& line : lines)
    {
        std::smatch match;
        const auto text = line.toStdString();
        EXPECT_TRUE (std::regex_search (text, match, stamp, std::regex_constants::match_continuous)) << text;
        texts.add (juce::String (text.substr ((size_t) match.length())));
    }

    return texts;
}

// Runs the message loop until the log holds at least the given number of
// lines and the task that wrote them has been completed by the timer.
bool awaitCompletion (InstallerView& view, int lines, int limitMs = 30000)
{
    return runMessageLoopUntil ([&] { return logTexts (view).size() >= lines && ! view.isBusy(); }, limitMs);
}

juce::StringArray tail (const juce::StringArray& texts, int from)
{
    return juce::StringArray (texts.strings.begin() + from, texts.size() - from);
}

void expectWorkingControls (InstallerView& view, bool checkEnabled, bool installEnabled)
{
    const auto c = InstallerViewProbe::controls (view);
    EXPECT_EQ (c.checkButton.isEnabled(), checkEnabled);
    EXPECT_EQ (c.editionBox.isEnabled(), checkEnabled);
    EXPECT_EQ (c.installButton.isEnabled(), installEnabled);
    EXPECT_TRUE (c.saveLogButton.isEnabled());
}

// An install interrupted after it had added Tessaly's AU bundle where there
// was none: a recovery removes that bundle and the journal.
juce::File interruptedInstall (const juce::String& id)
{
    const auto bundle = qv::destinations().at ("AU").getChildFile ("Tessaly.component");
    testing_support::writeText (bundle.getChildFile ("Contents/Info.plist"), "added by the interrupted install");
    testing_support::writeText (qv::stateDirectory().getChildFile ("transaction.json"),
                                R"({"id":")" + id + R"(","committed":false,"edition":"","previousReceipt":"",)"
                                    R"("entries":[{"format":"AU","bundle":"Tessaly.component","existed":false}]})");
    return bundle;
}

const juce::String journalId = "0123456789abcdef0123456789abcdef";

// An install interrupted after it had committed: the new Tessaly AU bundle is
// in place and the old one still waits as its backup, which recovery removes.
juce::File committedInstall (const juce::String& id)
{
    const auto bundle = qv::destinations().at ("AU").getChildFile ("Tessaly.component");
    testing_support::writeText (bundle.getChildFile ("Contents/Info.plist"), "the new release");
    const auto backup = bundle.getSiblingFile (".qv-old-" + id + "-Tessaly.component");
    testing_support::writeText (backup.getChildFile ("Contents/Info.plist"), "the old release");
    testing_support::writeText (qv::stateDirectory().getChildFile ("transaction.json"),
                                R"({"id":")" + id + R"(","committed":true,"edition":"","previousReceipt":"",)"
                                    R"("entries":[{"format":"AU","bundle":"Tessaly.component","existed":true}]})");
    return backup;
}

const juce::String removedFirst = "Recovered an interrupted install: removed the unfinished first install.";
const juce::String finished = "Recovered an interrupted install: finished the new release.";

TEST (view_actions, startup_check)
{
    struct Case
    {
        const char* name;
        bool serviceRuns;
        bool hostRuns;
        juce::String journal;      // the interrupted install's id; empty for none
        juce::String lastText;     // the last log line
        bool recovers;             // the interrupted install is settled
        juce::String recovery;     // what recovery says, logged before the last line and kept in the status
        bool committed = false;    // the interrupted install had committed
    };

    const Case cases[] = {
        { "recovery, then the Free release", true, false, journalId, "Available: 1.4.0 / Free.", true, removedFirst },
        { "a committed install finished, then the Free release", true, false, journalId, "Available: 1.4.0 / Free.", true, finished, true },
        { "a running host: no recovery", true, true, journalId, "Available: 1.4.0 / Free.", false, {} },
        { "recovery fails: no update check", true, false, journalId.toUpperCase(), "Installer journal needs manual recovery.", false, {} },
        { "service unreachable", false, false, {}, "Cannot connect. Check your internet connection.", false, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const Home home;
        home.publish ("Free", "1.4.0");

        std::optional<Service> service;
        if (c.serviceRuns)
        {
            service.emplace (home.releases());
            ASSERT_TRUE (service->listening()) << service->announcement();
        }

        std::optional<RunningHost> host;
        if (c.hostRuns)
            host.emplace (home.path(), "REAPER");

        // The process list is the machine's: ctest keeps this folder's other
        // suites away (ondrel_process_list), nothing keeps other builds away.
        ASSERT_EQ (qv::runningDaws(), c.hostRuns ? "REAPER" : "") << "another program runs an audio host";

        const auto added = c.journal.isEmpty() ? juce::File() : c.committed ? committedInstall (c.journal) : interruptedInstall (c.journal);
        const auto journal = qv::stateDirectory().getChildFile ("transaction.json");

        InstallerView view (true);

        // The check has started: the working controls are locked at once.
        EXPECT_TRUE (view.isBusy());
        expectWorkingControls (view, false, false);

        auto expectedLog = textsOf ({ "Checking for updates...", c.lastText });
        if (c.recovery.isNotEmpty())
            expectedLog.insert (1, c.recovery);

        ASSERT_TRUE (awaitCompletion (view, expectedLog.size()));
        EXPECT_EQ (logTexts (view), expectedLog);
        EXPECT_EQ (InstallerViewProbe::status (view), c.recovery.isEmpty() ? c.lastText : c.lastText + "\n" + c.recovery);

        const auto found = c.lastText.startsWith ("Available: ");
        EXPECT_EQ (InstallerViewProbe::hasRelease (view), found);
        expectWorkingControls (view, true, found);

        const auto controls = InstallerViewProbe::controls (view);
        EXPECT_EQ (controls.installButton.getButtonText(), "Install / Update");
        EXPECT_EQ (controls.installedLabel.getText(), "Not yet managed by this installer");

        if (c.journal.isNotEmpty())
        {
            EXPECT_NE (journal.existsAsFile(), c.recovers);
            EXPECT_NE (added.isDirectory(), c.recovers);
        }
    }
}

TEST (view_actions, a_lookup_finds_the_release_of_the_chosen_edition)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    home.publish ("Premium", "2.0.0");
    const Service service (home.releases());
    ASSERT_TRUE (service.listening()) << service.announcement();

    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);

    struct Step
    {
        const char* name;
        std::function<void()> action;
        const char* available;
    };

    const Step steps[] = {
        { "choose Premium", [&] { c.editionBox.setSelectedId (2, juce::sendNotificationSync); }, "Available: 2.0.0 / Premium. Ready to install." },
        { "check again", [&] { c.checkButton.triggerClick(); }, "Available: 2.0.0 / Premium. Ready to install." },
        { "back to Free", [&] { c.editionBox.setSelectedId (1, juce::sendNotificationSync); }, "Available: 1.4.0 / Free. Ready to install." },
    };

    int lines = 0;

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.action();

        ASSERT_TRUE (awaitCompletion (view, lines + 2));
        EXPECT_EQ (tail (logTexts (view), lines), textsOf ({ "Checking the signed release feed...", step.available }));
        lines += 2;

        EXPECT_EQ (InstallerViewProbe::status (view), step.available);
        expectWorkingControls (view, true, true);
        EXPECT_EQ (c.installButton.getButtonText(), "Install / Update");
        EXPECT_EQ (c.installedLabel.getText(), "Not yet managed by this installer");
    }
}

TEST (view_actions, install_action_installs_the_found_release_and_reports_every_step)
{
    const Home home;
    const testing_support::ScopedEnvironment stateHome ("XDG_STATE_HOME", home.path().getChildFile ("state").getFullPathName());
    home.publish ("Free", "1.4.0");
    home.publish ("Premium", "2.0.0");
    std::optional<Service> service (std::in_place, home.releases());
    ASSERT_TRUE (service->listening()) << service->announcement();

    InstallerView view (true);
    const auto c = InstallerViewProbe::controls (view);
    ASSERT_TRUE (awaitCompletion (view, 2));
    ASSERT_EQ (InstallerViewProbe::status (view), "Available: 1.4.0 / Free.");

    const auto state = qv::stateDirectory();
    const auto targets = qv::destinations();
    const auto receipt = state.getChildFile ("free-release.json");
    const juce::StringArray bundles { "AU/Maravel Free.component", "AU/Tessaly.component", "VST3/Maravel Free.vst3", "VST3/Tessaly.vst3" };
    const auto bundle = [&] (const juce::String& path)
    {
        return targets.at (path.upToFirstOccurrenceOf ("/", false, false)).getChildFile (path.fromFirstOccurrenceOf ("/", false, false));
    };

    // Refused while a host runs; the release stays, so the button works again.
    {
        RunningHost host (home.path(), "REAPER");
        c.installButton.triggerClick();
        ASSERT_TRUE (awaitCompletion (view, 4, installLimitMs));
        EXPECT_EQ (tail (logTexts (view), 2),
                   textsOf ({ "Checking running audio apps...", "Save your session and quit these audio apps first: REAPER" }));
        expectWorkingControls (view, true, true);
        EXPECT_EQ (c.installButton.getButtonText(), "Install / Update");
        EXPECT_EQ (c.installedLabel.getText(), "Not yet managed by this installer");
        EXPECT_FALSE (receipt.exists());
    }

    c.installButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));
    expectWorkingControls (view, false, false);

    // Requests from code while the install runs are dropped, and the known
    // release with them untouched.
    c.installButton.onClick();
    c.checkButton.onClick();
    EXPECT_TRUE (InstallerViewProbe::hasRelease (view));

    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }, installLimitMs));
    const auto texts = tail (logTexts (view), 4);
    ASSERT_GE (texts.size(), 8) << texts.joinIntoString ("\n");

    // Checking, where from and to (the log alone), at least one download
    // line, where it started and what came (the log alone), verifying, one
    // line per bundle, done.
    const auto installed = "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.";
    EXPECT_EQ (texts[0], "Checking running audio apps...");
    EXPECT_EQ (texts[1], "Service: http://127.0.0.1:" + juce::String (VIEW_TEST_PORT));
    EXPECT_EQ (texts[2], "Release: Free 1.4.0 macos-universal");
    EXPECT_EQ (texts[3], "Destinations: AU " + targets.at ("AU").getFullPathName() + ", VST3 " + targets.at ("VST3").getFullPathName());
    const auto verifying = texts.indexOf ("Verifying signed package and plugin files...");
    ASSERT_GE (verifying, 7) << texts.joinIntoString ("\n");

    for (int i = 4; i < verifying - 2; ++i)
        EXPECT_TRUE (qv::matches (texts[i], R"(Downloading / \d+\.\d of \d+\.\d MB)")) << texts[i];

    EXPECT_EQ (texts[verifying - 2], "Download from the first byte");
    EXPECT_TRUE (qv::matches (texts[verifying - 1], "Package: SHA-256 [0-9a-f]{64}, [0-9]+ bytes")) << texts[verifying - 1];

    ASSERT_EQ (texts.size(), verifying + 6) << texts.joinIntoString ("\n");
    juce::StringArray replaced;
    for (int i = verifying + 1; i < verifying + 5; ++i)
        replaced.add (texts[i]);
    replaced.sort (false);
    EXPECT_EQ (replaced, textsOf ({ "Installing / Maravel Free.component", "Installing / Maravel Free.vst3",
                                              "Installing / Tessaly.component", "Installing / Tessaly.vst3" }));
    EXPECT_EQ (texts[verifying + 5], installed);

    EXPECT_EQ (InstallerViewProbe::status (view), installed);
    expectWorkingControls (view, true, true);
    EXPECT_EQ (c.installedLabel.getText(), "Installed: 1.4.0");
    EXPECT_EQ (c.installButton.getButtonText(), "Repair installation");

    for (const auto& path : bundles)
    {
        const auto name = path.fromFirstOccurrenceOf ("/", false, false).upToLastOccurrenceOf (".", false, false);
        EXPECT_TRUE (bundle (path).getChildFile ("Contents/MacOS/" + name).existsAsFile()) << path;
    }

    EXPECT_TRUE (receipt.existsAsFile());
    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
    EXPECT_FALSE (state.getChildFile ("transaction.json").exists());
    EXPECT_EQ (state.findChildFiles (juce::File::findDirectories, false, "stage-*").size(), 0);

    // Lookups now tell what this installer has installed, edition by edition.
    struct Step
    {
        const char* name;
        std::function<void()> action;
        juce::String lastText;
        const char* installedLabel;
        const char* installButton;
        bool installEnabled;
    };

    const Step steps[] = {
        { "check Free", [&] { c.checkButton.triggerClick(); },
          "Available: 1.4.0 / Free. Installed by this installer: 1.4.0.", "Installed: 1.4.0", "Repair installation", true },
        { "choose Premium", [&] { c.editionBox.setSelectedId (2, juce::sendNotificationSync); },
          "Available: 2.0.0 / Premium. Ready to install.", "Not yet managed by this installer", "Install / Update", true },
        { "back to Free", [&] { c.editionBox.setSelectedId (1, juce::sendNotificationSync); },
          "Available: 1.4.0 / Free. Installed by this installer: 1.4.0.", "Installed: 1.4.0", "Repair installation", true },
        // A failed check forgets the release at once; the button keeps its text.
        { "check with the service gone", [&] { service.reset(); c.checkButton.triggerClick(); },
          "Cannot connect. Check your internet connection.", "Installed: 1.4.0", "Repair installation", false },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        const auto lines = logTexts (view).size();
        step.action();

        ASSERT_TRUE (awaitCompletion (view, lines + 2));
        EXPECT_EQ (tail (logTexts (view), lines), textsOf ({ "Checking the signed release feed...", step.lastText }));
        EXPECT_EQ (InstallerViewProbe::status (view), step.lastText);
        expectWorkingControls (view, true, step.installEnabled);
        EXPECT_EQ (c.installedLabel.getText(), step.installedLabel);
        EXPECT_EQ (c.installButton.getButtonText(), step.installButton);
    }

    // Without a known release the button does nothing, even when called directly.
    const auto lines = logTexts (view).size();
    c.installButton.onClick();
    EXPECT_FALSE (view.isBusy());
    EXPECT_EQ (logTexts (view).size(), lines);

    // The account's log file has every line of the session, as the view has it.
    EXPECT_EQ (home.path().getChildFile ("state/ondrel/installer.log").loadFileAsString(), InstallerViewProbe::log (view));
}


// The installation lock held by another process until the guard goes: the
// holder keeps it while its standard input stays open.
class LockHolder final
{
public:
    LockHolder()
    {
        int input[2], output[2];
        if (::pipe (input) != 0 || ::pipe (output) != 0)
            return;

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init (&actions);
        ::posix_spawn_file_actions_adddup2 (&actions, input[0], 0);
        ::posix_spawn_file_actions_adddup2 (&actions, output[1], 1);
        ::posix_spawn_file_actions_addclose (&actions, input[1]);
        ::posix_spawn_file_actions_addclose (&actions, output[0]);

        auto path = binaries.getChildFile ("ondrel-lock-holder").getFullPathName().toStdString();
        char* arguments[] = { path.data(), nullptr };
        const auto spawned = ::posix_spawn (&pid, path.c_str(), &actions, nullptr, arguments, environ) == 0;
        ::posix_spawn_file_actions_destroy (&actions);

        ::close (input[0]);
        ::close (output[1]);
        keepOpen = input[1];

        std::string line;
        char byte = 0;
        while (spawned && line.find ('\n') == std::string::npos && ::read (output[0], &byte, 1) == 1)
            line += byte;

        ::close (output[0]);
        held = line == "held\n";
    }

    ~LockHolder()
    {
        ::close (keepOpen);
        if (pid > 0)
            ::waitpid (pid, nullptr, 0);
    }

    bool holds() const { return held; }

private:
    pid_t pid = -1;
    int keepOpen = -1;
    bool held = false;
};

// Refusals of an install that say why: another installation's lock, found
// before anything is downloaded, and a plug-in folder that cannot be made,
// named with the system's reason.
TEST (view_actions, an_install_refusal_says_why_and_where_before_downloading)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    const Service service (home.releases());
    ASSERT_TRUE (service.listening()) << service.announcement();

    InstallerView view (true);
    const auto c = InstallerViewProbe::controls (view);
    ASSERT_TRUE (awaitCompletion (view, 2));
    ASSERT_EQ (InstallerViewProbe::status (view), "Available: 1.4.0 / Free.");

    {
        SCOPED_TRACE ("another installation holds the lock");
        LockHolder holder;
        ASSERT_TRUE (holder.holds());

        const auto lines = logTexts (view).size();
        c.installButton.triggerClick();
        ASSERT_TRUE (awaitCompletion (view, lines + 2, installLimitMs));

        // Not a byte downloaded: no "Downloading / " line, nothing verified.
        EXPECT_EQ (tail (logTexts (view), lines), textsOf ({ "Checking running audio apps...", "Another Ondrel installation is running." }));
        EXPECT_EQ (InstallerViewProbe::status (view), "Another Ondrel installation is running.");
        expectWorkingControls (view, true, true);
    }

    {
        SCOPED_TRACE ("a file where the plug-in folders go");
        const auto plugIns = qv::destinations().at ("AU").getParentDirectory();
        testing_support::writeText (plugIns, "not a folder");

        c.installButton.triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }, installLimitMs));

        // The step's sentence and the folder with the reason; the log also
        // has the full path, its length and the error.
        const auto components = plugIns.getChildFile ("Components").getFullPathName();
        const auto failure = "Cannot create plugin folder.\n~/Library/Audio/Plug-Ins/Components: file exists";
        EXPECT_EQ (InstallerViewProbe::status (view), failure);

        const auto log = InstallerViewProbe::log (view);
        EXPECT_TRUE (log.contains ("  " + juce::String (failure) + "\n")) << log;
        juce::StringArray logged;
        for (const auto& line : juce::StringArray::fromLines (log))
            logged.add (line.fromFirstOccurrenceOf ("  ", false, false));

        for (const auto& detail : { components, "Path length: " + juce::String (components.length()), juce::String ("File exists") })
            EXPECT_TRUE (logged.contains (detail)) << detail;

        EXPECT_EQ (qv::installedVersion ("Free"), "");
        EXPECT_FALSE (qv::stateDirectory().getChildFile ("transaction.json").exists());
    }
}

//==============================================================================
// The saved log

juce::String savedText (const juce::File& file)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (file.loadFileAsData (bytes)) << file.getFullPathName();
    return juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
}

// What a saved file holds for a log: two header lines, then the log, every
// line feed not already after a carriage return written as CR LF.
juce::String expectedFile (const juce::String& log)
{
    const auto text = "Ondrel Installer 0.1.1\n" + juce::SystemStats::getOperatingSystemName() + "\n" + log;
    return text.replace ("\r\n", "\n").replace ("\n", "\r\n");
}

// Every file and folder below a folder, relative to it, sorted.
juce::StringArray filesBelow (const juce::File& folder)
{
    juce::StringArray paths;
    for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        paths.add (item.getRelativePathFrom (folder));
    paths.sort (false);
    return paths;
}

// Runs every message posted so far (a dismissed dialog's answer among them).
void runPostedMessages()
{
    const auto reached = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([reached] { *reached = true; });
    runMessageLoopUntil ([reached] { return *reached; });
}

// The confirmation the remove button opens, once it is up.
juce::AlertWindow* awaitConfirmation()
{
    runMessageLoopUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; });
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

// A key pressed in a window, handed on as the window system's key events are.
bool press (juce::Component& window, int key)
{
    auto* peer = window.getPeer();
    return peer != nullptr && peer->handleKeyPress (juce::KeyPress (key));
}

TEST (view_actions, remove_asks_first_then_removes_the_selected_edition)
{
    const Home home;
    home.publish ("Free", "1.4.0");
    const Service service (home.releases());
    ASSERT_TRUE (service.listening()) << service.announcement();

    InstallerView view (true);
    const auto c = InstallerViewProbe::controls (view);
    auto& removeButton = InstallerViewProbe::removeButton (view);
    ASSERT_TRUE (awaitCompletion (view, 2));
    EXPECT_FALSE (removeButton.isVisible());

    c.installButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));
    EXPECT_FALSE (removeButton.isEnabled());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }, installLimitMs));
    ASSERT_EQ (qv::installedVersion ("Free"), "1.4.0");
    EXPECT_TRUE (removeButton.isVisible());
    EXPECT_TRUE (removeButton.isEnabled());
    EXPECT_EQ (removeButton.getButtonText(), "Remove Maravel Free");

    const auto installed = filesBelow (qv::destinations().at ("VST3"));
    const auto lines = logTexts (view).size();

    // Escape and Return (the default is Cancel): nothing happens. The
    // question names what would go.
    for (const auto key : { juce::KeyPress::escapeKey, juce::KeyPress::returnKey })
    {
        removeButton.triggerClick();
        auto* confirmation = awaitConfirmation();
        ASSERT_NE (confirmation, nullptr);
        EXPECT_EQ (confirmation->getName(), "Ondrel Installer");
        EXPECT_EQ (confirmation->getDescription(),
                   "Ondrel Installer. Remove Maravel Free and Tessaly (VST3 and Audio Unit)? Your presets stay where they are.");
        EXPECT_TRUE (press (*confirmation, key));
        ASSERT_TRUE (runMessageLoopUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
        runPostedMessages();
        EXPECT_FALSE (view.isBusy());
        EXPECT_EQ (logTexts (view).size(), lines);
        EXPECT_EQ (filesBelow (qv::destinations().at ("VST3")), installed);
    }

    // "Remove": removed, reported line by line, and the view shows it.
    removeButton.triggerClick();
    auto* confirmation = awaitConfirmation();
    ASSERT_NE (confirmation, nullptr);
    confirmation->triggerButtonClick ("Remove");
    ASSERT_TRUE (awaitCompletion (view, lines + 6));

    const auto removed = "Removed 1.4.0 / Free. Your presets stay where they are.";
    EXPECT_EQ (tail (logTexts (view), lines),
               textsOf ({ "Checking running audio apps...", "Removing / Maravel Free.component", "Removing / Tessaly.component",
                          "Removing / Maravel Free.vst3", "Removing / Tessaly.vst3", removed }));
    EXPECT_EQ (InstallerViewProbe::status (view), removed);
    EXPECT_EQ (c.installedLabel.getText(), "Not yet managed by this installer");
    EXPECT_EQ (c.installButton.getButtonText(), "Install / Update");
    EXPECT_FALSE (removeButton.isVisible());
    EXPECT_EQ (qv::installedVersion ("Free"), "");
    EXPECT_TRUE (filesBelow (qv::destinations().at ("AU")).isEmpty());
    EXPECT_TRUE (filesBelow (qv::destinations().at ("VST3")).isEmpty());

    // The release is still known: it installs again.
    c.installButton.triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return view.isBusy(); }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! view.isBusy(); }, installLimitMs));
    EXPECT_EQ (c.installedLabel.getText(), "Installed: 1.4.0");
    EXPECT_TRUE (removeButton.isVisible());
}

TEST (view_actions, the_saved_log_has_the_program_the_system_and_every_line_with_crlf)
{
    const Home home;
    InstallerView view (false);

    view.message ("Checking for updates...");
    view.message ("Cannot move a bundle.\r\n/Users/me/Library/Audio/Plug-Ins/VST3/Maravel Free.vst3\r\nPath length: 55\nNo space left");
    view.message (juce::String::fromUTF8 ("Das Paket f\xc3\xbcr Z\xc3\xbcrich ist ung\xc3\xbcltig."));

    // Over a longer file: the new content replaces all of it.
    const auto file = home.path().getChildFile ("Ondrel-installer.txt");
    testing_support::writeText (file, juce::String::repeatedString ("old content\n", 2000));

    const auto log = InstallerViewProbe::log (view);
    InstallerViewProbe::saveLogTo (view, file);

    const auto saved = savedText (file);
    EXPECT_EQ (saved, expectedFile (log));
    EXPECT_TRUE (saved.startsWith ("Ondrel Installer 0.1.1\r\n" + juce::SystemStats::getOperatingSystemName() + "\r\n"));
    EXPECT_TRUE (saved.endsWith (juce::String::fromUTF8 ("  Das Paket f\xc3\xbcr Z\xc3\xbcrich ist ung\xc3\xbcltig.\r\n")));
    EXPECT_TRUE (saved.contains ("\r\nPath length: 55\r\nNo space left\r\n"));
    EXPECT_FALSE (saved.contains ("\r\r"));

    const auto lines = juce::StringArray::fromTokens (saved, "\n", {});
    EXPECT_EQ (lines.size(), 9); // 2 header lines, 1 + 4 + 1 logged lines, the empty rest

    // The save answers in the status and the log, after what it saved.
    InstallerViewProbe::tick (view);
    const auto answer = "Log saved to " + file.getFullPathName();
    EXPECT_EQ (InstallerViewProbe::status (view), answer);
    const auto logAfter = InstallerViewProbe::log (view);
    EXPECT_TRUE (logAfter.startsWith (log)) << logAfter;
    EXPECT_TRUE (logAfter.endsWith ("  " + answer + "\n")) << logAfter;
    EXPECT_EQ (juce::StringArray::fromLines (logAfter.substring (log.length())).size(), 2); // one line, the empty rest
}

TEST (view_actions, saving_during_a_task_writes_the_log_up_to_that_moment)
{
    const Home home;
    InstallerView view (false);
    juce::WaitableEvent proceed;

    InstallerViewProbe::task (view, [&]
                              {
                                  view.message ("before the save");
                                  proceed.wait();
                                  view.message ("after the save");
                              });

    ASSERT_TRUE (runMessageLoopUntil ([&] { return logTexts (view).size() == 1; }));
    const auto file = home.path().getChildFile ("during.txt");
    const auto logAtSave = InstallerViewProbe::log (view);
    InstallerViewProbe::saveLogTo (view, file);

    proceed.signal();
    ASSERT_TRUE (awaitCompletion (view, 3));

    EXPECT_EQ (savedText (file), expectedFile (logAtSave));
    EXPECT_TRUE (savedText (file).endsWith ("  before the save\r\n"));
}

TEST (view_actions, a_cancelled_or_failed_save)
{
    const Home home;
    InstallerView view (false);
    view.message ("one line");
    InstallerViewProbe::tick (view);

    // The dialog hands over an empty file when cancelled: nothing at all happens.
    InstallerViewProbe::saveLogTo (view, juce::File());
    InstallerViewProbe::tick (view);
    EXPECT_EQ (logTexts (view), textsOf ({ "one line" }));
    EXPECT_EQ (InstallerViewProbe::status (view), "one line");

    // A folder in the way, a folder that is not there: the user hears that
    // the log was not saved, and why.
    const auto folder = home.path().getChildFile ("taken");
    testing_support::writeText (folder.getChildFile ("inside.txt"), "kept");

    struct Case
    {
        juce::File file;
        juce::String reason;
    };

    const Case cases[] = {
        { folder, "Is a directory" },
        { home.path().getChildFile ("missing/Ondrel-installer.txt"), "No such file or directory" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reason.toStdString());
        const auto before = InstallerViewProbe::log (view);
        InstallerViewProbe::saveLogTo (view, c.file);
        InstallerViewProbe::tick (view);

        const auto failure = "Cannot save the installer log to " + c.file.getFullPathName() + ".\n" + c.reason + ".";
        EXPECT_EQ (InstallerViewProbe::status (view), failure);
        const auto log = InstallerViewProbe::log (view);
        EXPECT_TRUE (log.startsWith (before));
        EXPECT_TRUE (log.endsWith ("  " + failure + "\n")) << log;
    }

    EXPECT_EQ (folder.getChildFile ("inside.txt").loadFileAsString(), "kept");
    EXPECT_FALSE (home.path().getChildFile ("missing").exists());
}

// The save dialog JUCE shows when the system offers no native one (no zenity
// or kdialog here): its own window on the desktop, driven as a user would.
juce::FileChooserDialogBox* openSaveDialog()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (desktop.getComponent (i)))
            if (dialog->isCurrentlyModal())
                return dialog;

    return nullptr;
}

juce::FileBrowserComponent* browserOf (juce::Component& component)
{
    if (auto* browser = dynamic_cast<juce::FileBrowserComponent*> (&component))
        return browser;

    for (auto* child : component.getChildren())
        if (auto* browser = browserOf (*child))
            return browser;

    return nullptr;
}

// Saves the log through the dialog, cancelled once and then accepted; the
// dialog must offer the suggested file.
void saveThroughTheDialog (const juce::File& suggested)
{
    InstallerView view (false);
    const auto c = InstallerViewProbe::controls (view);
    view.message ("a line to save");

    for (const auto answer : { 0, 1 })
    {
        SCOPED_TRACE (answer == 0 ? "cancelled" : "saved");
        c.saveLogButton.triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([] { return openSaveDialog() != nullptr; }));
        EXPECT_TRUE (InstallerViewProbe::hasChooser (view));

        auto* dialog = openSaveDialog();
        EXPECT_EQ (dialog->getName(), "Save installer diagnostics");
        auto* browser = browserOf (*dialog);
        ASSERT_NE (browser, nullptr);
        EXPECT_TRUE (browser->isSaveMode());
        EXPECT_EQ (browser->getSelectedFile (0), suggested);

        // JUCE destroys the dialog only once the chooser's callback has returned.
        const juce::Component::SafePointer<juce::Component> closing (dialog);
        const auto logAtSave = InstallerViewProbe::log (view);
        dialog->exitModalState (answer);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return closing == nullptr; }));

        if (answer == 0)
            EXPECT_FALSE (suggested.exists());
        else
            EXPECT_EQ (savedText (suggested), expectedFile (logAtSave));
    }

    // The save, not the cancel, answers in the status and the log.
    const auto answer = "Log saved to " + suggested.getFullPathName();
    EXPECT_EQ (logTexts (view), textsOf ({ "a line to save", answer }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return InstallerViewProbe::status (view) == answer; }));
}

TEST (view_actions, save_installer_log_asks_for_a_file_on_the_desktop_or_at_home)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a native save dialog would open: this test drives JUCE's own dialog";

    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        GTEST_SKIP() << "the save dialog needs a display: run under xvfb-run (scripts/test.sh does)";

    {
        SCOPED_TRACE ("with a Desktop folder");
        const Home home;
        const auto desktop = home.path().getChildFile ("Desktop");
        ASSERT_TRUE (desktop.createDirectory().wasOk());
        saveThroughTheDialog (desktop.getChildFile ("Ondrel-installer.txt"));
    }

    {
        // A fresh account: the home folder, and no Desktop folder made for it.
        SCOPED_TRACE ("without a Desktop folder");
        const Home home;
        saveThroughTheDialog (home.path().getChildFile ("Ondrel-installer.txt"));
        EXPECT_FALSE (home.path().getChildFile ("Desktop").exists());
    }
}
} // namespace
