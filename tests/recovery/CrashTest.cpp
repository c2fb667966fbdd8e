// Kills a real install at every change it makes to the file system, then
// runs recovery in a fresh process: the plug-in folders and the receipt must
// be exactly the old ones before the commit and exactly the new ones from the
// commit on, with no journal, staged copy or backup left. Then cuts the power
// at every state a disk can be left in while an install, an install's own
// roll-back or a recovery runs (see CrashModel.md). Uninstalls the same.

#include "../install/EngineFixture.h"
#include "PowerCuts.h"

#include <feed/SignedFeeds.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <unistd.h>

using engine_testing::Sandbox;
using engine_testing::Tree;
using testing_support::TemporaryFolder;

namespace
{
struct Scenario
{
    const char* name;
    qv::Release release;
    std::function<void (const Sandbox&)> before; // the old installation
    const char* uninstall = nullptr;             // the edition to remove instead of installing
    bool stagedElsewhere = false; // the staging folder on a file system of its own: copied, not renamed
};

// An installed release: its bundles in both formats and its signed receipt,
// which uninstall verifies.
void installed (const Sandbox& box, const juce::String& edition, const std::string& version, std::initializer_list<const char*> plugIns)
{
    for (const auto* plugIn : plugIns)
    {
        box.place ("AU", plugIn, juce::String (version));
        box.place ("VST3", plugIn, juce::String (version));
    }

    signed_feeds::Payload payload;
    payload.version = version;
    payload.product = "maravel-" + edition.toLowerCase().toStdString();
    box.state().createDirectory();
    qv::write (box.state().getChildFile (edition.toLowerCase() + "-release.json"), signed_feeds::text (signed_feeds::signedFeed (payload)));
}

const Scenario scenarios[] = {
    { "first install", engine_testing::release ("1.4.0"), [] (const Sandbox& box)
      {
          box.au().createDirectory();
          box.vst3().createDirectory();
          box.state().createDirectory();
      } },
    { "first install creating the folders", engine_testing::release ("1.4.0"), [] (const Sandbox&) {} },
    { "update retiring betas", engine_testing::release ("1.4.0"), [] (const Sandbox& box)
      {
          box.place ("AU", "Maravel Free", "old");
          box.place ("AU", "Tessaly", "old");
          box.place ("VST3", "Maravel Free", "old");
          box.place ("AU", "Maravel Free Beta", "beta");
          box.place ("VST3", "Tessaly Beta", "beta");
          box.place ("VST3", "Maravel Premium Beta", "beta");
          testing_support::writeText (box.state().getChildFile ("free-release.json"), "old receipt");
      } },
    { "windows-x64 update retiring legacy bundles", engine_testing::release ("1.4.0", "Free", "windows-x64"), [] (const Sandbox& box)
      {
          box.place ("VST3", "Maravel Free", "old");
          engine_testing::makeBundle (box.vst3().getChildFile ("Ondrel/Maravel Free.vst3"), "legacy");
          engine_testing::makeBundle (box.vst3().getChildFile ("Ondrel/Tessaly Beta.vst3"), "legacy beta");
          box.state().createDirectory();
      } },
    { "uninstall of the first edition while the other stays", engine_testing::release ("1.4.0"), [] (const Sandbox& box)
      {
          installed (box, "Free", "1.4.0", { "Maravel Free" });
          installed (box, "Premium", "1.5.0", { "Maravel Premium", "Tessaly" });
      },
      "Free" },
    { "uninstall of the last edition", engine_testing::release ("1.4.0"), [] (const Sandbox& box)
      { installed (box, "Premium", "2.0.0-beta.1", { "Maravel Premium Beta", "Tessaly Beta" }); },
      "Premium" },
    { "update retiring betas, staged on another file system", engine_testing::release ("1.4.0"), [] (const Sandbox& box)
      {
          box.place ("AU", "Maravel Free", "old");
          box.place ("VST3", "Tessaly Beta", "beta");
          testing_support::writeText (box.state().getChildFile ("free-release.json"), "old receipt");
      },
      nullptr, true },
};

// The staging folder on a file system of its own while the result lives,
// when the scenario asks for it; made before anything is staged.
std::unique_ptr<engine_testing::SeparateFileSystem> placeStaging (const Scenario& scenario, const Sandbox& box)
{
    return scenario.stagedElsewhere ? std::make_unique<engine_testing::SeparateFileSystem> (box.staging()) : nullptr;
}

bool runnable (const Scenario& scenario)
{
    if (scenario.stagedElsewhere && ! engine_testing::SeparateFileSystem::available())
    {
        // CI runs as root: there a scenario that cannot run fails.
        if (::geteuid() == 0)
            ADD_FAILURE() << scenario.name << ": no separate file system, even as root";
        else
            std::cout << "[  SKIPPED ] " << scenario.name << ": a separate file system needs root" << std::endl;
        return false;
    }

    return true;
}

// ONDREL_CRASH_CHILD names another build of the child (the per-item sync path).
juce::File child()
{
    const auto* other = std::getenv ("ONDREL_CRASH_CHILD");
    return engine_testing::helperProgram (other != nullptr ? other : "ondrel-crash-child");
}

// The scenario's install, or its uninstall.
int runInstall (const Scenario& scenario, const juce::File& root, long stopAfter, const juce::String& trace = "-", int faultStep = -1)
{
    if (scenario.uninstall != nullptr)
    {
        juce::StringArray arguments { root.getFullPathName(), juce::String (stopAfter), trace, "uninstall", scenario.uninstall };
        if (faultStep > 0)
            arguments.add (juce::String (faultStep));
        return engine_testing::run (child(), arguments);
    }

    const auto& r = scenario.release;
    juce::StringArray arguments { root.getFullPathName(), juce::String (stopAfter), trace, "install", r.version, r.edition, r.platform, r.feed };
    if (faultStep > 0)
        arguments.add (juce::String (faultStep));
    return engine_testing::run (child(), arguments);
}

int runRecover (const juce::File& root, long stopAfter, const juce::String& trace = "-")
{
    return engine_testing::run (child(), { root.getFullPathName(), juce::String (stopAfter), trace, "recover" });
}

// What the journal on disk says: no journal, or one before or after the commit.
enum class Journal
{
    none,
    uncommitted,
    committed
};

Journal journalOf (const juce::String& text)
{
    const auto journal = juce::JSON::parse (text);
    return journal.getProperty ("committed", juce::var()).isBool() && (bool) journal.getProperty ("committed", false) ? Journal::committed
                                                                                                                    : Journal::uncommitted;
}

Journal journalOf (const Sandbox& box)
{
    return box.journal().existsAsFile() ? journalOf (box.journal().loadFileAsString()) : Journal::none;
}

// A state file's temporary sibling from a write cut short is harmless:
// nothing reads it and the next write of that file uses a new one.
Tree withoutTemporaryFiles (Tree tree)
{
    static const std::regex temporary ("state/\\.[a-z-]+_temp[0-9a-f]+\\.json");
    for (auto item = tree.begin(); item != tree.end();)
        item = std::regex_match (item->first, temporary) ? tree.erase (item) : std::next (item);
    return tree;
}

// One uninterrupted install: the pictures before and after, and every change
// it made in order ("rename <destination>", "mkdir <path>", ...).
struct Course
{
    Tree before, after;
    juce::StringArray changes;
};

Course follow (const Scenario& scenario)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto staging = placeStaging (scenario, box);
    box.stage (scenario.release, "new");
    scenario.before (box);

    Course course;
    course.before = box.observe();
    const auto trace = folder.child ("trace.txt");
    EXPECT_EQ (runInstall (scenario, folder.path(), 0, trace.getFullPathName()), 0);
    course.after = box.observe();
    course.changes.addLines (trace.loadFileAsString());
    course.changes.removeEmptyStrings();

    EXPECT_FALSE (box.journal().exists());
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
    EXPECT_NE (course.before, course.after);
    return course;
}

// Lays out the scenario's old installation and kills an install of it after
// the given change; returns what the journal then says.
Journal killInstall (const Scenario& scenario, const juce::File& root, int stopAfter)
{
    const Sandbox box (root);
    const auto staging = placeStaging (scenario, box);
    box.stage (scenario.release, "new");
    scenario.before (box);
    EXPECT_EQ (runInstall (scenario, root, stopAfter), -SIGKILL);
    return journalOf (box);
}

// The commit, found from the journal's content: the first change after which
// the journal on disk is committed. Searched from the end, where the
// committed journal waits while the backups go.
int commitOf (const Scenario& scenario, const Course& course)
{
    for (int stopAfter = course.changes.size(); stopAfter > 0; --stopAfter)
    {
        TemporaryFolder folder;
        if (killInstall (scenario, folder.path(), stopAfter) == Journal::uncommitted)
            return stopAfter + 1;
    }

    ADD_FAILURE() << "no uncommitted journal at any change";
    return 0;
}

TEST (crash, every_kill_point_recovers_to_the_old_or_the_new_installation)
{
    for (const auto& scenario : scenarios)
    {
        if (! runnable (scenario))
            continue;

        SCOPED_TRACE (scenario.name);
        const auto course = follow (scenario);
        ASSERT_FALSE (course.changes.isEmpty());

        // Before the journal on disk says committed the old installation must
        // come back, from then on the new one.
        bool committed = false;

        for (int stopAfter = 1; stopAfter <= course.changes.size(); ++stopAfter)
        {
            SCOPED_TRACE ("killed after change " + juce::String (stopAfter) + ": " + course.changes[stopAfter - 1]);
            TemporaryFolder folder;
            const Sandbox box (folder.path());
            const auto journal = killInstall (scenario, folder.path(), stopAfter);

            EXPECT_FALSE (committed && journal == Journal::uncommitted);
            committed = committed || journal == Journal::committed;

            ASSERT_EQ (runRecover (folder.path(), 0), 0);

            // observe() covers the journal and the hidden entries too.
            EXPECT_EQ (withoutTemporaryFiles (box.observe()), committed ? course.after : course.before);
        }

        EXPECT_TRUE (committed);
    }
}

// Kills recovery of the scenario's install, stopped just before its commit
// and at it, after each change the recovery makes; the next recovery must end
// where an uninterrupted one does.
void finishInterruptedRecoveries (const Scenario& scenario)
{
    const auto course = follow (scenario);
    const auto commit = commitOf (scenario, course);
    ASSERT_GT (commit, 1);

    // The last moment before the commit (everything to undo) and the commit.
    for (const auto installStop : { commit - 1, commit })
    {
        const auto& expected = installStop < commit ? course.before : course.after;

        juce::StringArray recoveryChanges;
        {
            TemporaryFolder folder;
            const Sandbox box (folder.path());
            killInstall (scenario, folder.path(), installStop);
            const auto trace = folder.child ("trace.txt");
            ASSERT_EQ (runRecover (folder.path(), 0, trace.getFullPathName()), 0);
            recoveryChanges.addLines (trace.loadFileAsString());
            recoveryChanges.removeEmptyStrings();
            EXPECT_EQ (withoutTemporaryFiles (box.observe()), expected);
        }

        for (int stopAfter = 1; stopAfter <= recoveryChanges.size(); ++stopAfter)
        {
            SCOPED_TRACE ("install killed after change " + juce::String (installStop) + ", recovery after change " + juce::String (stopAfter)
                          + ": " + recoveryChanges[stopAfter - 1]);
            TemporaryFolder folder;
            const Sandbox box (folder.path());
            killInstall (scenario, folder.path(), installStop);

            ASSERT_EQ (runRecover (folder.path(), stopAfter), -SIGKILL);
            ASSERT_EQ (runRecover (folder.path(), 0), 0);
            EXPECT_EQ (withoutTemporaryFiles (box.observe()), expected);
        }
    }
}

// A first install, which has nothing to move back, and an update, whose
// backups a roll-back moves back.
TEST (crash, an_interrupted_recovery_is_finished_by_the_next)
{
    for (const auto* scenario : { &scenarios[1], &scenarios[2] })
    {
        SCOPED_TRACE (scenario->name);
        finishInterruptedRecoveries (*scenario);
    }
}

// Power cuts, under the model written down in CrashModel.md: every state a
// power cut can leave while a recorded run changes the sandbox is written
// out and recovered, and must then be exactly the old or exactly the new
// installation, as the journal in that state says.

// The runs recorded.
enum class Run
{
    install,            // a whole install
    failingRun,     // an install or uninstall that fails after moving two bundles and rolls itself back
    rollBackRecovery,   // recovery of an install killed just before its commit
    rollForwardRecovery, // recovery of an install killed just after its commit
    unmovedRollForward   // the same, with every new bundle back in its staged copy:
                         // a commit that reached the disk before the moves did
};

struct PowerCutScenario
{
    const Scenario& scenario;
    Run run;
};

const PowerCutScenario powerCutScenarios[] = {
    { scenarios[0], Run::install },
    { scenarios[1], Run::install },
    { scenarios[2], Run::install },
    { scenarios[3], Run::install },
    { scenarios[0], Run::failingRun },
    { scenarios[2], Run::failingRun },
    { scenarios[0], Run::rollBackRecovery },
    { scenarios[2], Run::rollBackRecovery },
    { scenarios[2], Run::rollForwardRecovery },
    { scenarios[2], Run::unmovedRollForward },
    { scenarios[3], Run::unmovedRollForward },
    { scenarios[4], Run::install },
    { scenarios[5], Run::install },
    { scenarios[4], Run::rollBackRecovery },
    { scenarios[6], Run::install },
    { scenarios[3], Run::failingRun },
    { scenarios[3], Run::rollBackRecovery },
    { scenarios[5], Run::failingRun },
    { scenarios[4], Run::rollForwardRecovery },
};

const char* nameOf (Run run)
{
    switch (run)
    {
        case Run::install: return "install";
        case Run::failingRun: return "failing, rolled back";
        case Run::rollBackRecovery: return "roll-back recovery";
        case Run::rollForwardRecovery: return "roll-forward recovery";
        case Run::unmovedRollForward: return "roll-forward recovery of unmoved bundles";
    }

    return "";
}

// Moves every new bundle the committed journal names back to its staged copy.
void unmove (const Sandbox& box)
{
    const auto journal = juce::JSON::parse (box.journal().loadFileAsString());
    const auto id = journal["id"].toString();

    for (const auto& entry : *journal["entries"].getArray())
    {
        if (entry["retire"].isBool() && (bool) entry["retire"])
            continue;

        const auto target = (entry["format"].toString() == "AU" ? box.au() : box.vst3()).getChildFile (entry["bundle"].toString());
        ASSERT_TRUE (target.moveFileTo (target.getSiblingFile (".qv-new-" + id + "-" + target.getFileName())));
    }
}

// The most states recovered per scenario; beyond, a sample with a fixed seed.
// Sanitizer builds run many times slower and recover a small sample: they
// look for memory faults, the plain build for lost releases.
#if defined(__SANITIZE_ADDRESS__)
constexpr int statesPerScenario = 100;
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
constexpr int statesPerScenario = 100;
 #else
constexpr int statesPerScenario = 3000;
 #endif
#else
constexpr int statesPerScenario = 3000;
#endif

// What a transaction leaves behind when it is not settled: staged copies,
// backups and the journal.
Tree withoutLeftovers (Tree tree)
{
    static const std::regex leftover ("(.*/)?\\.qv-.*|state/transaction\\.json");
    for (auto item = tree.begin(); item != tree.end();)
        item = std::regex_match (item->first, leftover) ? tree.erase (item) : std::next (item);
    return tree;
}

// Recovers the state in the child once whole, then once killed after each
// change that recovery makes and recovered again: each second recovery must
// end where the whole one did. Returns how many cuts were tried.
int cutRecoveries (const power_cuts::Picture& state, const std::string& variant)
{
    juce::StringArray changes;
    Tree whole;
    {
        TemporaryFolder folder;
        power_cuts::write (state, folder.path());
        const auto trace = folder.path().getSiblingFile (folder.path().getFileName() + "-trace.txt");
        if (runRecover (folder.path(), 0, trace.getFullPathName()) != 0)
            return 0; // refused: counted as a loss already

        changes.addLines (trace.loadFileAsString());
        changes.removeEmptyStrings();
        trace.deleteFile();
        whole = withoutTemporaryFiles (Sandbox (folder.path()).observe());
    }

    for (int stopAfter = 1; stopAfter <= changes.size(); ++stopAfter)
    {
        SCOPED_TRACE ("recovery of power cut " + variant + " killed after change " + std::to_string (stopAfter) + ": "
                      + changes[stopAfter - 1].toStdString());
        TemporaryFolder folder;
        power_cuts::write (state, folder.path());
        EXPECT_EQ (runRecover (folder.path(), stopAfter), -SIGKILL);
        EXPECT_EQ (runRecover (folder.path(), 0), 0);
        EXPECT_EQ (withoutTemporaryFiles (Sandbox (folder.path()).observe()), whole);
    }

    return changes.size();
}

// States per scenario whose recovery is also cut at each of its changes,
// drawn with a fixed seed; each cut runs two processes.
constexpr int recoveriesCutPerScenario = statesPerScenario > 100 ? 3 : 1;

TEST (crash, every_power_cut_state_recovers_to_the_old_or_the_new_installation)
{
    // The staging folder too: a staged bundle renamed from it arrives with
    // its content, which the extraction wrote without syncing it.
    const juce::StringArray modelled { "Components", "VST3", "state", "staging" };
    int allStates = 0;

    for (const auto& powerCut : powerCutScenarios)
    {
        const auto& scenario = powerCut.scenario;
        const auto run = powerCut.run;
        const auto name = std::string (scenario.name) + ", " + nameOf (run);
        SCOPED_TRACE (name);

        if (! runnable (scenario))
            continue;

        TemporaryFolder folder;
        const auto root = folder.child ("sandbox");
        const Sandbox box (root);
        const auto staging = placeStaging (scenario, box);
        box.stage (scenario.release, "new");
        scenario.before (box);
        const auto oldInstallation = box.observe();

        // A whole install, for the new installation and the commit.
        Tree newInstallation;
        int commit = 0;

        const auto recovering = run == Run::rollBackRecovery || run == Run::rollForwardRecovery || run == Run::unmovedRollForward;
        const auto rollingForward = run == Run::install || run == Run::rollForwardRecovery || run == Run::unmovedRollForward;

        if (recovering)
        {
            const auto course = follow (scenario);
            newInstallation = course.after;
            commit = commitOf (scenario, course);
            ASSERT_GT (commit, 1);
            ASSERT_EQ (runInstall (scenario, root, run == Run::rollBackRecovery ? commit - 1 : commit), -SIGKILL);

            if (run == Run::unmovedRollForward)
                unmove (box);
        }

        const auto before = power_cuts::read (root, modelled);
        const auto record = folder.child ("record.txt");
        {
            const testing_support::ScopedEnvironment recording ("ONDREL_CRASH_RECORD", record.getFullPathName());

            switch (run)
            {
                case Run::install: ASSERT_EQ (runInstall (scenario, root, 0), 0); break;
                case Run::failingRun: ASSERT_EQ (runInstall (scenario, root, 0, "-", 2), 1); break;
                case Run::rollBackRecovery:
                case Run::rollForwardRecovery:
                case Run::unmovedRollForward: ASSERT_EQ (runRecover (root, 0), 0); break;
            }
        }

        if (run == Run::install)
            newInstallation = box.observe();

        if (run != Run::failingRun)
            ASSERT_NE (oldInstallation, newInstallation);

        EXPECT_EQ (withoutTemporaryFiles (box.observe()), rollingForward ? newInstallation : oldInstallation);

        // A reservoir of states, drawn with a fixed seed, for cutRecoveries.
        std::mt19937 random (20261217);
        std::vector<std::pair<power_cuts::Picture, std::string>> toCut;
        int seen = 0;

        int losses = 0, leaks = 0;
        const auto sample = power_cuts::sampledCrashStates (before, record.loadFileAsString(), root, modelled, statesPerScenario,
                                                            [&] (const power_cuts::Picture& state, const std::string& variant, bool afterReturn)
        {
            if (++seen <= recoveriesCutPerScenario)
                toCut.emplace_back (state, variant);
            else if (const auto slot = std::uniform_int_distribution<int> (0, seen - 1) (random); slot < recoveriesCutPerScenario)
                toCut[(size_t) slot] = { state, variant };

            TemporaryFolder crashed;
            power_cuts::write (state, crashed.path());
            const Sandbox cut (crashed.path());

            // The outcome the state allows: once an install has returned only
            // the new installation, before that its own journal decides.
            const auto journal = journalOf (cut);
            const auto deciding = run == Run::install && ! afterReturn;
            const auto oldAllowed = deciding ? journal != Journal::committed : ! rollingForward;
            const auto newAllowed = deciding ? journal != Journal::uncommitted : rollingForward;

            std::string refusal;
            try
            {
                qv::recoverUnlocked (cut.state(), cut.destinations());
            }
            catch (const std::exception& failure)
            {
                refusal = failure.what();
            }

            const auto result = withoutTemporaryFiles (cut.observe());
            const auto settled = [&] (const Tree& tree) { return (oldAllowed && tree == oldInstallation) || (newAllowed && tree == newInstallation); };

            if (refusal.empty() && settled (result))
                return;

            // A loss leaves a release incomplete; a leak only leftovers.
            const auto leak = refusal.empty() && settled (withoutLeftovers (result));
            ++(leak ? leaks : losses);

            // A few failing states tell the story.
            if (losses + leaks <= 5)
                ADD_FAILURE() << (leak ? "leak" : "loss") << " at power cut " << variant
                              << (refusal.empty() ? ": recovery left neither the old nor the new installation" : ": recovery refused: " + refusal);
        }, { "staging" });

        int cuts = 0;
        for (const auto& [state, variant] : toCut)
            cuts += cutRecoveries (state, variant);

        std::cout << "[          ] " << name << ": " << sample.states << " power-cut states, " << sample.ran << " recovered, "
                  << losses << " losses, " << leaks << " leaks; the recovery of " << toCut.size() << " of them cut at each of its "
                  << cuts << " changes" << std::endl;
        allStates += sample.ran;
        EXPECT_EQ (losses + leaks, 0);
        EXPECT_GT (sample.ran, 20);
    }

    std::cout << "[          ] " << allStates << " power-cut states recovered in all" << std::endl;
}
} // namespace
