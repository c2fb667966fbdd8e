// Kills a real install at every change it makes to the file system, then
// runs recovery in a fresh process: the plug-in folders and the receipt must
// be exactly the old ones before the commit and exactly the new ones from the
// commit on, with no journal, staged copy or backup left.

#include "../install/EngineFixture.h"
#include "PowerCuts.h"

#include <csignal>
#include <iostream>
#include <regex>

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
    bool stagedElsewhere = false; // the staging folder on a file system of its own: copied, not renamed
};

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
    { "update retiring betas, staged on another file system", engine_testing::release ("1.4.0"), [] (const Sandbox& box)
      {
          box.place ("AU", "Maravel Free", "old");
          box.place ("VST3", "Tessaly Beta", "beta");
          testing_support::writeText (box.state().getChildFile ("free-release.json"), "old receipt");
      },
      true },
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
        std::cout << "[  SKIPPED ] " << scenario.name << ": a separate file system needs root" << std::endl;
        return false;
    }

    return true;
}

juce::File child()
{
    return engine_testing::helperProgram ("ondrel-crash-child");
}

int runInstall (const Scenario& scenario, const juce::File& root, long stopAfter, const juce::String& trace = "-")
{
    const auto& r = scenario.release;
    return engine_testing::run (child(), { root.getFullPathName(), juce::String (stopAfter), trace, "install", r.version, r.edition, r.platform, r.feed });
}

int runRecover (const juce::File& root, long stopAfter, const juce::String& trace = "-")
{
    return engine_testing::run (child(), { root.getFullPathName(), juce::String (stopAfter), trace, "recover" });
}

// One uninterrupted install: the pictures before and after, and every change
// it made in order ("rename <destination>", "mkdir <path>", ...).
struct Course
{
    Tree before, after;
    juce::StringArray changes;
    int commit = 0; // the change that commits: the journal's second write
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

    int journalWrites = 0;
    for (int i = 0; i < course.changes.size() && course.commit == 0; ++i)
        if (course.changes[i] == "rename " + box.journal().getFullPathName() && ++journalWrites == 2)
            course.commit = i + 1;

    EXPECT_FALSE (box.journal().exists());
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
    EXPECT_NE (course.before, course.after);
    EXPECT_GT (course.commit, 1);
    return course;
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

        for (int stopAfter = 1; stopAfter <= course.changes.size(); ++stopAfter)
        {
            SCOPED_TRACE ("killed after change " + juce::String (stopAfter) + ": " + course.changes[stopAfter - 1]);
            TemporaryFolder folder;
            const Sandbox box (folder.path());
            const auto staging = placeStaging (scenario, box);
            box.stage (scenario.release, "new");
            scenario.before (box);

            ASSERT_EQ (runInstall (scenario, folder.path(), stopAfter), -SIGKILL);
            ASSERT_EQ (runRecover (folder.path(), 0), 0);

            // observe() covers the journal and the hidden entries too.
            EXPECT_EQ (box.observe(), stopAfter < course.commit ? course.before : course.after);
        }
    }
}

TEST (crash, an_interrupted_recovery_is_finished_by_the_next)
{
    const auto& scenario = scenarios[1];
    const auto course = follow (scenario);

    // The last moment before the commit (everything to undo) and the commit.
    for (const auto installStop : { course.commit - 1, course.commit })
    {
        const auto& expected = installStop < course.commit ? course.before : course.after;
        const auto prepare = [&] (const juce::File& root)
        {
            const Sandbox box (root);
            box.stage (scenario.release, "new");
            scenario.before (box);
            ASSERT_EQ (runInstall (scenario, root, installStop), -SIGKILL);
        };

        juce::StringArray recoveryChanges;
        {
            TemporaryFolder folder;
            const Sandbox box (folder.path());
            prepare (folder.path());
            const auto trace = folder.child ("trace.txt");
            ASSERT_EQ (runRecover (folder.path(), 0, trace.getFullPathName()), 0);
            recoveryChanges.addLines (trace.loadFileAsString());
            recoveryChanges.removeEmptyStrings();
            EXPECT_EQ (box.observe(), expected);
        }

        for (int stopAfter = 1; stopAfter <= recoveryChanges.size(); ++stopAfter)
        {
            SCOPED_TRACE ("install killed after change " + juce::String (installStop) + ", recovery after change " + juce::String (stopAfter)
                          + ": " + recoveryChanges[stopAfter - 1]);
            TemporaryFolder folder;
            const Sandbox box (folder.path());
            prepare (folder.path());

            ASSERT_EQ (runRecover (folder.path(), stopAfter), -SIGKILL);
            ASSERT_EQ (runRecover (folder.path(), 0), 0);
            EXPECT_EQ (box.observe(), expected);
        }
    }
}

// Power cuts lose what had not reached the disk. The model, per prefix of the
// operations a whole install recorded:
// - a file's data and mode are as of its last fsync, or empty with the mode
//   it was created with when it was never synced; a folder's mode likewise;
// - a create, mkdir, rename or removal is on disk once every folder it
//   changed was synced after it (syncfs: everything is); of the others any
//   may be missing.
// The states tried for each prefix, repeats recovered once: the unsynced
// name changes made in their order up to each point, with the unsynced data
// lost; everything made with the data too; and, just before a sync and at
// the end, every one unsynced change alone missing. Each state is written
// out, recovered in a fresh process, and must then be exactly the old or
// exactly the new installation.
TEST (crash, every_power_cut_state_recovers_to_the_old_or_the_new_installation)
{
    // A state file's temporary sibling from a write cut short is harmless:
    // nothing reads it and the next write of that file uses a new one.
    const auto withoutTemporaryFiles = [] (Tree tree)
    {
        static const std::regex temporary ("state/\\.[a-z-]+_temp[0-9a-f]+\\.json");
        for (auto item = tree.begin(); item != tree.end();)
            item = std::regex_match (item->first, temporary) ? tree.erase (item) : std::next (item);
        return tree;
    };

    // The staging folder too: a staged bundle renamed from it arrives with
    // its content, which the extraction wrote without syncing it.
    const juce::StringArray modelled { "Components", "VST3", "state", "staging" };

    for (const auto& scenario : scenarios)
    {
        if (! runnable (scenario))
            continue;

        SCOPED_TRACE (scenario.name);
        TemporaryFolder folder;
        const auto root = folder.child ("sandbox");
        const Sandbox box (root);
        const auto staging = placeStaging (scenario, box);
        box.stage (scenario.release, "new");
        scenario.before (box);

        const auto before = power_cuts::read (root, modelled);
        const auto oldInstallation = box.observe();
        const auto record = folder.child ("record.txt");
        {
            const testing_support::ScopedEnvironment recording ("ONDREL_CRASH_RECORD", record.getFullPathName());
            ASSERT_EQ (runInstall (scenario, root, 0), 0);
        }
        const auto newInstallation = box.observe();
        ASSERT_NE (oldInstallation, newInstallation);

        int failures = 0;
        const auto states = power_cuts::crashStates (before, record.loadFileAsString(), root, modelled, [&] (const power_cuts::Picture& state, const std::string& variant)
        {
            // A few failing states tell the story; the rest are not recovered.
            if (failures >= 5)
                return;

            TemporaryFolder crashed;
            power_cuts::write (state, crashed.path());
            const auto recovered = runRecover (crashed.path(), 0);
            const auto result = withoutTemporaryFiles (Sandbox (crashed.path()).observe());

            if (recovered != 0 || (result != oldInstallation && result != newInstallation))
            {
                ++failures;
                ADD_FAILURE() << "power cut " << variant << ": recovery exited with " << recovered << ", leaving neither the old nor the new installation";
            }
        }, { "staging" });

        std::cout << "[          ] " << scenario.name << ": " << states << " power-cut states recovered" << std::endl;
        EXPECT_EQ (failures, 0);
        EXPECT_GT (states, 20);
    }
}
} // namespace
