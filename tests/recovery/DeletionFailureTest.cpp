// Recovery when a deletion fails. Permissions do not stop root, so a file is
// made immutable instead (chattr +i): nobody can then delete it, nor the folder
// that holds it, until the flag is cleared.

#include "../install/EngineFixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>

using engine_testing::Sandbox;
using engine_testing::Tree;
using testing_support::TemporaryFolder;

namespace
{
// Keeps a file immutable for the guard's lifetime, wherever it is moved meanwhile.
class Undeletable final
{
public:
    explicit Undeletable (const juce::File& file)
        : descriptor (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC))
    {
        held = setImmutable (true);
    }

    ~Undeletable()
    {
        if (held)
            setImmutable (false);

        if (descriptor >= 0)
            ::close (descriptor);
    }

    bool held = false;

private:
    bool setImmutable (bool on) const
    {
        int flags = 0;
        if (descriptor < 0 || ::ioctl (descriptor, FS_IOC_GETFLAGS, &flags) != 0)
            return false;

        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl (descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }

    const int descriptor;

    JUCE_DECLARE_NON_COPYABLE (Undeletable)
};

const qv::Release stable = engine_testing::release ("1.4.0");

// Old Free bundles in both formats and their receipt; the new release staged.
void prepare (const Sandbox& box)
{
    box.stage (stable, "new");
    box.place ("AU", "Maravel Free", "old");
    box.place ("VST3", "Maravel Free", "old");
    testing_support::writeText (box.state().getChildFile ("free-release.json"), "old receipt");
}

void install (const Sandbox& box, int faultStep, const std::function<void()>& beforeReplace)
{
    qv::install (stable, box.staging(), box.state(), box.destinations(), [] (const juce::String&) {}, beforeReplace, faultStep);
}

// The sandbox after the same install completed undisturbed.
Tree installedUndisturbed()
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    prepare (box);
    install (box, -1, {});
    return box.observe();
}

bool committed (const Sandbox& box)
{
    const auto value = qv::json (box.journal().loadFileAsString())["committed"];
    return value.isBool() && (bool) value;
}

TEST (deletion_failure, a_backup_left_after_the_commit_keeps_the_new_release_until_the_next_recovery)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Making a file immutable needs root.";

    const auto expected = installedUndisturbed();
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    prepare (box);

    // The old bundle becomes the backup that the clean-up after the commit deletes.
    std::optional<Undeletable> pinned;
    pinned.emplace (box.au().getChildFile ("Maravel Free.component/Contents/Info.plist"));
    ASSERT_TRUE (pinned->held);

    EXPECT_FAILURE (install (box, -1, {}), "Update interrupted; recovery needs attention: Cannot remove completed update backup.");

    // Installed and recorded; the committed journal stays for the next recovery.
    EXPECT_EQ (box.au().getChildFile ("Maravel Free.component/Contents/Info.plist").loadFileAsString(), "<plist>Maravel Free new</plist>");
    EXPECT_EQ (box.state().getChildFile ("free-release.json").loadFileAsString(), stable.feed);
    ASSERT_TRUE (box.journal().existsAsFile());
    EXPECT_TRUE (committed (box));

    // Still stuck, the next recovery fails the same way and keeps the journal.
    EXPECT_FAILURE (qv::recover (box.state(), box.destinations()), "Cannot remove completed update backup.");
    EXPECT_TRUE (box.journal().existsAsFile());

    pinned.reset();
    qv::recover (box.state(), box.destinations());
    EXPECT_EQ (box.observe(), expected);
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
}

TEST (deletion_failure, a_rollback_that_cannot_restore_leaves_the_journal_for_the_next_start)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Making a file immutable needs root.";

    TemporaryFolder folder;
    const Sandbox box (folder.path());
    prepare (box);
    const auto before = box.observe();

    // The new bundle's copy beside the destination, which the first step
    // moves in and the rollback must then delete to put the old one back.
    std::optional<Undeletable> pinned;
    const auto pinStagedCopy = [&]
    {
        const auto staged = box.au().findChildFiles (juce::File::findDirectories, false, ".qv-new-*-Maravel Free.component");
        ASSERT_EQ (staged.size(), 1);
        pinned.emplace (staged[0].getChildFile ("Contents/Info.plist"));
        ASSERT_TRUE (pinned->held);
    };

    EXPECT_FAILURE (install (box, 1, pinStagedCopy), "Update interrupted; recovery needs attention: Cannot remove interrupted replacement.");
    ASSERT_TRUE (box.journal().existsAsFile());
    EXPECT_FALSE (committed (box));
    EXPECT_EQ (box.state().getChildFile ("free-release.json").loadFileAsString(), "old receipt");

    pinned.reset();
    qv::recover (box.state(), box.destinations());
    EXPECT_EQ (box.observe(), before);
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
}
} // namespace
