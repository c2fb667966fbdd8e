#include "../install/EngineFixture.h"

#include <core/Internal.h>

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

// Whatever stands where the account's lock file or its folder would be: the
// lock is not taken, and the refusal says why, never that another
// installation runs.
TEST (lock, a_lock_that_cannot_be_created_says_why)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& state)> obstruct;
        std::string message;
    };

    const auto lockFile = [] (const juce::File& state) { return state.getChildFile ("OndrelInstallerTransaction"); };
    const std::string cannot = "Cannot create the installation lock: ~/.config/Ondrel/Installer: ";

    const Case cases[] = {
        { "a file where the state folder would be", [] (const juce::File& state) { testing_support::writeText (state, "file"); }, cannot + "not a directory" },
        { "a folder at the lock's name", [&] (const juce::File& state) { lockFile (state).createDirectory(); }, cannot + "is a directory" },
        { "a link at the lock's name",
          [&] (const juce::File& state)
          {
              testing_support::writeText (state.getChildFile ("elsewhere"), "");
              lockFile (state).getParentDirectory().createDirectory();
              ASSERT_EQ (::symlink ("elsewhere", lockFile (state).getFullPathName().toRawUTF8()), 0);
          },
          cannot + "too many levels of symbolic links" },
        { "a FIFO at the lock's name",
          [&] (const juce::File& state)
          {
              state.createDirectory();
              ASSERT_EQ (::mkfifo (lockFile (state).getFullPathName().toRawUTF8(), 0600), 0);
          },
          cannot + "the lock file is not a regular file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder home;
        const testing_support::ScopedEnvironment homeVariable ("HOME", home.path().getFullPathName());
        c.obstruct (qv::stateDirectory());

        EXPECT_FAILURE (qv::InstallationLock(), c.message);

        TemporaryFolder folder;
        const Sandbox box (folder.path());
        leaveJournal (box);
        EXPECT_FAILURE (qv::recover (box.state(), box.destinations()), c.message);
        EXPECT_TRUE (box.journal().exists());
    }
}

// A cache cleaner empties the account's caches while an install holds the
// lock: a second process still finds it held.
TEST (lock, emptying_the_caches_while_it_is_held_lets_no_second_process_in)
{
    TemporaryFolder home;
    const testing_support::ScopedEnvironment homeVariable ("HOME", home.path().getFullPathName());

    ChildProgram first (holder(), {});
    ASSERT_EQ (first.readLine(), "held");

    ASSERT_TRUE (home.path().getChildFile (".cache").deleteRecursively());

    ChildProgram second (holder(), {});
    EXPECT_EQ (second.readLine(), busy);
    second.closeInput();
    EXPECT_EQ (second.wait(), 1);
    EXPECT_FAILURE (qv::InstallationLock(), busy);
}

TEST (lock, is_not_passed_on_to_child_processes)
{
    const qv::InstallationLock lock;
    std::string output;
    EXPECT_EQ (engine_testing::run (juce::File ("/bin/sh"), { "-c", "ls -l /proc/self/fd/ | grep -c OndrelInstallerTransaction" }, &output), 1);
    EXPECT_EQ (output, "0\n");
}

// Two accounts on one machine, in a mount namespace of its own with fresh
// temporary folders: root holds its lock while another account installs.
TEST (lock, one_account_holding_it_never_blocks_another)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account";

    // The holder is opened before the fresh /tmp hides it: the build folder
    // may itself lie below /tmp.
    const auto script = R"script(set -e
exec 3< "$1"
mount -t tmpfs tmpfs /var/tmp
mount -t tmpfs tmpfs /tmp
mkdir /tmp/root /tmp/other
chown 65534:65534 /tmp/other
cat <&3 > /tmp/holder
exec 3<&-
chmod 755 /tmp/holder
mkfifo /tmp/in /tmp/out
HOME=/tmp/root /tmp/holder < /tmp/in > /tmp/out &
exec 4> /tmp/in
read said < /tmp/out
echo "root: $said"
echo "other: $(HOME=/tmp/other setpriv --reuid=65534 --regid=65534 --clear-groups /tmp/holder < /dev/null)"
echo "root again: $(HOME=/tmp/root /tmp/holder < /dev/null || true)"
exec 4>&-
wait
)script";

    std::string output;
    EXPECT_EQ (engine_testing::run (juce::File ("/usr/bin/unshare"), { "-m", "--propagation", "private", "sh", "-c", script, "sh", holder().getFullPathName() }, &output), 0);
    EXPECT_EQ (output, "root: held\nother: held\nroot again: " + std::string (busy) + "\n");
}

// Where the account's caches could not hold the lock, it once fell back to a
// bare name in /var/tmp that another account can take first, as a file or a
// link. Neither stops this account's lock nor reads as another installation.
TEST (lock, names_another_account_made_first_in_the_temporary_folders_never_block_it)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account";

    const auto script = R"script(set -e
exec 3< "$1"
mount -t tmpfs tmpfs /var/tmp
mount -t tmpfs tmpfs /tmp
mkdir -p /tmp/root/.cache/com.ondrel.locks/OndrelInstallerTransaction /tmp/other
chown 65534:65534 /tmp/other
cat <&3 > /tmp/holder
exec 3<&-
chmod 755 /tmp/holder
taken="/var/tmp/OndrelInstallerTransaction-$(id -u)"
as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_other touch "$taken"
echo "file: $(HOME=/tmp/root /tmp/holder < /dev/null || true)"
rm "$taken"
as_other touch /tmp/other/target
as_other ln -s /tmp/other/target "$taken"
echo "link: $(HOME=/tmp/root /tmp/holder < /dev/null || true)"
)script";

    std::string output;
    EXPECT_EQ (engine_testing::run (juce::File ("/usr/bin/unshare"), { "-m", "--propagation", "private", "sh", "-c", script, "sh", holder().getFullPathName() }, &output), 0);
    EXPECT_EQ (output, "file: held\nlink: held\n");
}

// Installs killed while verifying leave their staging folders; the next
// install, recovery and the startup check sweep them, never one that a
// running install marks as live.
TEST (lock, staging_sweep_removes_leftovers_and_spares_live_installs)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    box.state().createDirectory();

    // A live install's staging folder, and one whose install was killed.
    ChildProgram live (holder(), { "stage", box.state().getFullPathName() });
    const auto liveLine = live.readLine();
    ASSERT_TRUE (juce::String (liveLine).startsWith ("live "));
    const juce::File liveFolder (juce::String (liveLine).substring (5));
    testing_support::writeText (liveFolder.getChildFile ("package/VST3/file"), "verifying");

    // One whose install was killed, one left by an install from before the
    // mark, one killed while its folder was still being made, and one whose
    // mark is a FIFO; a file of that name is no staging folder.
    const auto leaveLeftovers = [&]
    {
        ChildProgram killed (holder(), { "stage", box.state().getFullPathName() });
        const juce::File killedFolder (juce::String (killed.readLine()).substring (5));
        testing_support::writeText (killedFolder.getChildFile ("package/VST3/file"), "half verified");
        killed.kill();
        EXPECT_EQ (killed.wait(), -SIGKILL);

        const auto unmarked = box.state().getChildFile ("stage-0123456789abcdef0123456789abcdef");
        testing_support::writeText (unmarked.getChildFile ("package/AU/file"), "old");
        const auto unnamedMarked = box.state().getChildFile (".stage-0123456789abcdef0123456789abcdef");
        testing_support::writeText (unnamedMarked.getChildFile ("live"), "");

        // A FIFO as the mark, whose open would wait for a writer for ever.
        const auto fifoMarked = box.state().getChildFile ("stage-fedcba9876543210fedcba9876543210");
        fifoMarked.createDirectory();
        EXPECT_EQ (::mkfifo (fifoMarked.getChildFile ("live").getFullPathName().toRawUTF8(), 0600), 0);
        return juce::Array<juce::File> { killedFolder, unmarked, unnamedMarked, fifoMarked };
    };

    testing_support::writeText (box.state().getChildFile ("stage-notes.txt"), "kept");

    // A leftover's name on a link to a folder outside: the sweep may take the
    // link, never what it points to.
    const auto outside = folder.child ("outside");
    testing_support::writeText (outside.getChildFile ("package/AU/file"), "not the installer's");
    const auto linked = box.state().getChildFile ("stage-abcdefabcdefabcdefabcdefabcdef01");
    const auto relink = [&]
    {
        ::unlink (linked.getFullPathName().toRawUTF8());
        ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), linked.getFullPathName().toRawUTF8()), 0);
    };

    const std::function<void()> sweeps[] = {
        [&] { EXPECT_EQ (qv::recover (box.state(), box.destinations()), ""); },
        [&] { qv::install (engine_testing::release ("1.4.0"), box.staging(), box.state(), box.destinations(), [] (const juce::String&) {}, {}, -1); },
    };

    for (const auto& sweep : sweeps)
    {
        const auto leftovers = leaveLeftovers();
        relink();
        box.stage (engine_testing::release ("1.4.0"), "new");
        sweep();

        EXPECT_TRUE (liveFolder.getChildFile ("package/VST3/file").existsAsFile());
        EXPECT_TRUE (box.state().getChildFile ("stage-notes.txt").existsAsFile());
        EXPECT_EQ (outside.getChildFile ("package/AU/file").loadFileAsString(), "not the installer's");

        for (const auto& leftover : leftovers)
            EXPECT_FALSE (leftover.exists()) << leftover.getFullPathName();

        box.staging().deleteRecursively();
    }

    // The install ends and its folder goes with it.
    live.closeInput();
    EXPECT_EQ (live.wait(), 0);
    EXPECT_FALSE (liveFolder.exists());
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
