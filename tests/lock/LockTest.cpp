#include "../install/EngineFixture.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using engine_testing::ChildProgram;
using engine_testing::Sandbox;
using testing_support::TemporaryFolder;

namespace
{
const char* const busy = "Another Ondrel installation is running.";

juce::File holder()
{
    return engine_testing::helperProgram ("ondrel-lock-holder");
}

// True when another process can take the lock right now.
bool lockIsFree()
{
    ChildProgram other (holder(), {});
    return other.readLine() == "held";
}

// An uncommitted journal whose recovery would delete an added bundle.
void leaveJournal (const Sandbox& box)
{
    engine_testing::makeBundle (box.au().getChildFile ("Tessaly.component"), "added");
    testing_support::writeText (box.journal(),
                                R"({"id":"0123456789abcdef0123456789abcdef","committed":false,"edition":"Free","previousReceipt":"",)"
                                R"("entries":[{"format":"AU","bundle":"Tessaly.component","existed":false}]})");
}

TEST (lock, another_process_holding_it_stops_install_and_recover_untouched)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = engine_testing::release ("1.4.0");
    box.stage (stable, "new");
    leaveJournal (box);
    const auto before = engine_testing::treeOf (folder.path());

    ChildProgram other (holder(), {});
    ASSERT_EQ (other.readLine(), "held");

    EXPECT_FAILURE (qv::InstallationLock(), busy);
    EXPECT_FAILURE (qv::install (stable, box.staging(), box.state(), box.destinations(), [] (const juce::String&) {}, {}, -1), busy);
    EXPECT_FAILURE (qv::recover (box.state(), box.destinations()), busy);
    EXPECT_EQ (engine_testing::treeOf (folder.path()), before);

    // A holder that dies releases the lock with it.
    other.kill();
    EXPECT_EQ (other.wait(), -SIGKILL);
    EXPECT_TRUE (lockIsFree());

    qv::recover (box.state(), box.destinations());
    EXPECT_FALSE (box.journal().exists());
}

TEST (lock, a_second_holder_is_refused_while_the_first_lives)
{
    ChildProgram first (holder(), {});
    ASSERT_EQ (first.readLine(), "held");

    std::string output;
    EXPECT_EQ (engine_testing::run (holder(), {}, &output), 1);
    EXPECT_EQ (output, std::string (busy) + "\n");
}

TEST (lock, released_when_install_or_recover_returns_or_fails)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = engine_testing::release ("1.4.0");
    const auto noProgress = [] (const juce::String&) {};

    EXPECT_FAILURE (qv::install (stable, box.staging(), box.state(), box.destinations(), noProgress, {}, -1), "Missing staged plugin.");
    EXPECT_TRUE (lockIsFree());

    box.stage (stable, "new");
    EXPECT_FAILURE (qv::install (stable, box.staging(), box.state(), box.destinations(), noProgress, [] { throw std::runtime_error ("stop"); }, -1), "stop");
    EXPECT_TRUE (lockIsFree());

    // The failed install renamed the staged bundles beside their destinations and rolled them back.
    box.stage (stable, "new");
    qv::install (stable, box.staging(), box.state(), box.destinations(), noProgress, {}, -1);
    EXPECT_TRUE (lockIsFree());

    testing_support::writeText (box.journal(), "{}");
    EXPECT_FAILURE (qv::recover (box.state(), box.destinations()), "Installer journal needs manual recovery.");
    EXPECT_TRUE (lockIsFree());

    box.journal().deleteFile();
    qv::recover (box.state(), box.destinations());
    EXPECT_TRUE (lockIsFree());
}

// JUCE locks a file named after the lock in /var/tmp (or /tmp). When it
// cannot open that file it still reports the lock as entered.
juce::File lockFile()
{
    const juce::File varTmp ("/var/tmp");
    return (varTmp.isDirectory() ? varTmp : juce::File ("/tmp")).getChildFile ("OndrelInstallerTransaction");
}

TEST (lock, a_lock_file_that_cannot_be_opened_is_not_a_held_lock)
{
    const auto file = lockFile();

    // A folder in its place makes open() fail for every user, root included.
    // Nobody else uses the lock meanwhile (the suites share a resource lock).
    if (file.existsAsFile() && ! file.deleteFile())
        GTEST_SKIP() << "cannot replace " << file.getFullPathName();

    ASSERT_EQ (::mkdir (file.getFullPathName().toRawUTF8(), 0700), 0);
    const juce::ScopeGuard removeFolder { [&] { ::rmdir (file.getFullPathName().toRawUTF8()); } };

    // The fault this guards against.
    juce::InterProcessLock plain ("OndrelInstallerTransaction");
    EXPECT_TRUE (plain.enter (1));
    plain.exit();

    EXPECT_FAILURE (qv::InstallationLock(), busy);

    TemporaryFolder folder;
    const Sandbox box (folder.path());
    leaveJournal (box);
    EXPECT_FAILURE (qv::recover (box.state(), box.destinations()), busy);
    EXPECT_TRUE (box.journal().exists());
}

TEST (lock, taken_here_it_is_refused_to_other_processes)
{
    {
        const qv::InstallationLock lock;
        EXPECT_FALSE (lockIsFree());
    }

    EXPECT_TRUE (lockIsFree());
}
} // namespace
