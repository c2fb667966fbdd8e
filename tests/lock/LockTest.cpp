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

// The account's lock file, and the one in the machine's temporary folder
// used when the account's cannot be opened.
juce::StringArray lockFiles()
{
    const juce::File varTmp ("/var/tmp");
    return { juce::File ("~/.cache/com.ondrel.locks/OndrelInstallerTransaction").getFullPathName(),
             (varTmp.isDirectory() ? varTmp : juce::File ("/tmp")).getChildFile ("OndrelInstallerTransaction-" + juce::String ((int) ::getuid())).getFullPathName() };
}

TEST (lock, a_lock_file_that_cannot_be_opened_is_not_a_held_lock)
{
    // A folder in each place makes open() fail for every user, root included.
    const auto files = lockFiles();
    const juce::ScopeGuard removeFolders { [&]
    {
        for (const auto& path : files)
            ::rmdir (path.toRawUTF8());
    } };

    for (const auto& path : files)
    {
        const juce::File file (path);
        file.getParentDirectory().createDirectory();

        if (file.existsAsFile() && ! file.deleteFile())
            GTEST_SKIP() << "cannot replace " << path;

        ASSERT_EQ (::mkdir (path.toRawUTF8(), 0700), 0);
    }

    EXPECT_FAILURE (qv::InstallationLock(), busy);

    TemporaryFolder folder;
    const Sandbox box (folder.path());
    leaveJournal (box);
    EXPECT_FAILURE (qv::recover (box.state(), box.destinations()), busy);
    EXPECT_TRUE (box.journal().exists());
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
    // mark, and one killed while its folder was still being made; a file of
    // that name is no staging folder.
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
        return juce::Array<juce::File> { killedFolder, unmarked, unnamedMarked };
    };

    testing_support::writeText (box.state().getChildFile ("stage-notes.txt"), "kept");

    // A leftover's name on a link to a folder outside: the sweep may take the
    // link, never what it points to.
    const auto outside = folder.child ("outside");
    testing_support::writeText (outside.getChildFile ("package/AU/file"), "not the installer's");
    const auto linked = box.state().getChildFile ("stage-fedcba9876543210fedcba9876543210");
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
