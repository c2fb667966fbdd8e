/*
 * Builds the orchestration fixtures on helper programs run as child processes. DevelopmentService
 * and PacedRelay read their child's first line as a banner in the initializer list, so
 * construction returns only after that line arrives or output ends. Home owns a temporary folder
 * and points HOME and XDG_STATE_HOME into it while it lives. It makes packages by running
 * ondrel-release sample and then pack, or zips them itself when a seal is broken. FakeHost spawns
 * a renamed copy of /bin/sleep, and Recorder stores the progress texts an install reports.
 */
#include "OrchestrationFixture.h"

#include <package/Packages.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

// posix_spawn takes the environment explicitly; passing environ lets the copy inherit the test's
// variables.
extern char** environ;

namespace orchestration_testing
{
juce::File releaseTool()
{
    return engine_testing::helperProgram ("ondrel-release");
}

juce::File developmentSecret()
{
    return juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/fixtures/development-release-key.secret");
}

DevelopmentService::DevelopmentService (const juce::File& releases, bool beta)
    : DevelopmentService (ORCHESTRATION_TEST_PORT, releases, beta)
{
}

DevelopmentService::DevelopmentService (int port, const juce::File& releases, bool beta)
    : process (releaseTool(),
               [&]
               {
                   // The arguments are built in an immediately invoked lambda so that the optional
                   // --beta flag can be added inside the member initializer.
                   juce::StringArray arguments { "serve", "--port", juce::String (port),
                                                 "--secret", developmentSecret().getFullPathName(),
                                                 "--releases", releases.getFullPathName() };
                   if (beta)
                       arguments.add ("--beta");
                   return arguments;
               }())
    , banner (process.readLine())
{
}

DevelopmentService::~DevelopmentService()
{
    stop();
}

std::vector<std::string> DevelopmentService::stop()
{
    // log also marks that the service has stopped: the first call kills, drains and reaps the
    // child, and later calls, the destructor's included, return the same lines.
    if (! log)
    {
        process.kill();
        log.emplace();

        // Reading stops at the first empty string readLine returns, taken as the end of the killed
        // child's output.
        for (auto line = process.readLine(); ! line.empty(); line = process.readLine())
            log->push_back (line);

        // Waiting only after draining the output reaps the child without leaving it blocked on a
        // full pipe.
        process.wait();
    }

    return *log;
}

int downloads (const std::vector<std::string>& log)
{
    // Counts each line containing "download" anywhere, so "GET /api/download/maravel-free 200"
    // counts once.
    return (int) std::count_if (log.begin(), log.end(), [] (const std::string& line) { return line.find ("download") != std::string::npos; });
}

PacedRelay::PacedRelay (int port, int upstreamPort)
    : process (engine_testing::helperProgram ("ondrel-paced-relay"),
               { "--port", juce::String (port), "--upstream", juce::String (upstreamPort) })
    , banner (process.readLine())
{
}

PacedRelay::~PacedRelay()
{
    process.kill();
}

juce::int64 PacedRelay::awaitDownload()
{
    // Other lines are skipped; "paced 52431" returns 52431, since substr(6) drops the
    // six-character prefix.
    for (auto line = process.readLine(); ! line.empty(); line = process.readLine())
        if (line.rfind ("paced ", 0) == 0)
            return std::stoll (line.substr (6));

    return -1;
}

void PacedRelay::send (juce::int64 bytes)
{
    process.writeLine (std::to_string (bytes));
}

void PacedRelay::release()
{
    process.closeInput();
}

Home::Home()
    : environment ("HOME", folder.child ("home").getFullPathName())
    , stateHome ("XDG_STATE_HOME", folder.child ("home/.local/state").getFullPathName())
{
    // Only home and releases are made here; the plug-in and state folders are left for the
    // installer to create.
    home().createDirectory();
    releases().createDirectory();
}

juce::File Home::samples (const juce::String& edition, const juce::String& version, const juce::String& format) const
{
    // An empty format gives the release's sample root, e.g. "samples/Free-1.4.0/", used as
    // sample's --output and pack's --bundles.
    return folder.child ("samples/" + edition + "-" + version + "/" + format);
}

void Home::sample (const juce::String& edition, const juce::String& version) const
{
    std::string output;

    if (engine_testing::run (releaseTool(), { "sample", "--edition", edition, "--version", version, "--platform", "macos-universal", "--output", samples (edition, version, {}).getFullPathName() }, &output) != 0)
        throw std::runtime_error ("sample failed: " + output);
}

juce::File Home::pack (const juce::String& edition, const juce::String& version) const
{
    std::string output;

    if (engine_testing::run (releaseTool(), { "pack", "--edition", edition, "--version", version, "--platform", "macos-universal", "--bundles", samples (edition, version, {}).getFullPathName(), "--output", releases().getFullPathName() }, &output) != 0)
        throw std::runtime_error ("pack failed: " + output);

    // Only version, edition and platform are filled, enough for filename() to name what pack
    // wrote; the platform must match the one passed above.
    const qv::Release release { version, {}, edition, "macos-universal", {} };
    return releases().getChildFile (release.filename());
}

juce::File Home::publish (const juce::String& edition, const juce::String& version, bool breakSeal) const
{
    sample (edition, version);

    const qv::Release release { version, {}, edition, "macos-universal", {} };

    if (breakSeal)
    {
        // The first "Read Me.txt" found in the VST3 samples is changed after sample sealed it.
        const auto sealed = samples (edition, version, "VST3").findChildFiles (juce::File::findFiles, true, "Read Me.txt");
        if (sealed.isEmpty() || ! sealed.getFirst().appendText ("Changed after sealing.\n"))
            throw std::runtime_error ("no sealed file to change");

        // Zipped here with the package library because pack refuses a package whose seal fails.
        const auto package = packages::zip (packages::entriesOf (samples (edition, version, {}), release));
        if (! releases().getChildFile (release.filename()).replaceWithData (package.getData(), package.getSize()))
            throw std::runtime_error ("cannot write the package");
        return releases().getChildFile (release.filename());
    }

    return pack (edition, version);
}

juce::File Home::publishLarge (const juce::String& edition, const juce::String& version, int extraBytes) const
{
    sample (edition, version);

    const qv::Release release { version, {}, edition, "macos-universal", {} };
    const auto bundle = samples (edition, version, "VST3").getChildFile (release.placement() + ".vst3");

    // Random bytes from a fixed seed: the same package every run, and one
    // that deflate cannot shrink.
    juce::MemoryBlock bytes ((size_t) extraBytes);
    juce::Random random (20261217);
    random.fillBitsRandomly (bytes.getData(), bytes.getSize());
    // The file goes inside the bundle before sealing, so the new seal covers it and the package
    // still verifies.
    testing_support::writeBytes (bundle.getChildFile ("Contents/Resources/Sounds.bin"), bytes.getData(), bytes.getSize());

    std::string output;
    if (engine_testing::run (releaseTool(), { "seal", bundle.getFullPathName() }, &output) != 0)
        throw std::runtime_error ("seal failed: " + output);

    return pack (edition, version);
}

juce::StringArray Home::stagingFolders() const
{
    juce::StringArray names;

    // Not recursive; files and folders alike match "stage-*".
    for (const auto& item : state().findChildFiles (juce::File::findFilesAndDirectories, false, "stage-*"))
        names.add (item.getFileName());

    return names;
}

FakeHost::FakeHost (const juce::File& folder, const juce::String& name)
{
    const auto executable = folder.getChildFile (name);
    folder.createDirectory();
    // The copy runs under the given file name, which is what the process list shows.
    if (! juce::File ("/bin/sleep").copyFileTo (executable) || ! executable.setExecutePermission (true))
        throw std::runtime_error ("cannot copy /bin/sleep");

    // Quiet, so that a copy left behind by a crashed test holds no pipe of
    // the test runner open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    auto path = executable.getFullPathName().toStdString();
    std::string seconds ("300");
    // argv[0] is the full path; with "300" the copy ends by itself after five minutes if the
    // destructor never runs.
    char* argv[] = { path.data(), seconds.data(), nullptr };

    // glibc's posix_spawn returns only once the new program has replaced the
    // child, so from here on the process list shows it under its new name.
    const auto result = ::posix_spawn (&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);

    if (result != 0)
        throw std::runtime_error ("cannot start " + path);
}

FakeHost::~FakeHost()
{
    ::kill (pid, SIGKILL);
    ::waitpid (pid, nullptr, 0);
}

qv::Progress Recorder::progress()
{
    // The lambda captures this, so the Recorder must stay alive and in place while the install
    // calls it.
    return [this] (const juce::String& line)
    {
        lines.push_back (line.toStdString());

        // onLine runs after the line is stored, so it sees lines including the current one.
        if (onLine)
            onLine (lines.back());
    };
}

engine_testing::Tree Home::everything() const
{
    auto tree = engine_testing::treeOf (home());
    // erase returns the following iterator; the prefix match drops every entry under .cache and
    // .local, the installer log included.
    for (auto item = tree.begin(); item != tree.end();)
        item = juce::String (item->first).startsWith (".cache") || juce::String (item->first).startsWith (".local")
                   ? tree.erase (item)
                   : std::next (item);

    // The installation lock file is removed by its exact path relative to home.
    tree.erase (".config/Ondrel/Installer/OndrelInstallerTransaction");
    return tree;
}
} // namespace orchestration_testing
