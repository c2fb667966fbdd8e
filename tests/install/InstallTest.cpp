/*
 * Tests for qv::install, each run in a fresh Sandbox inside a TemporaryFolder: stage a release,
 * place any older bundles, receipt or journal, install, then compare the plug-in folders, receipt,
 * journal and leftovers with what is expected. The local install helper records every progress
 * line and reads the journal inside the before-replace callback, since a finished install deletes
 * it. Failure tests force a fault step, throw from that callback, or plant links, missing bundles,
 * old journals or oversized receipts. They then check that box.observe() or the tree is unchanged
 * and no staging copy remains.
 */
#include "EngineFixture.h"

#include <iostream>
#include <sys/stat.h>

using engine_testing::Sandbox;
using engine_testing::Tree;
using engine_testing::release;
using engine_testing::treeOf;
using testing_support::TemporaryFolder;

namespace
{
// What one install call showed its callbacks.
struct Run
{
    // One entry per progress callback, in the order the install reported them.
    juce::StringArray progress;
    // Stays a void var when install fails before the before-replace callback runs.
    juce::var journal; // as written before the first bundle moved
};

// Passes the sandbox's staging, state and destination folders to qv::install; faultStep -1 is the
// value the tests use for a run with no simulated fault.
Run install (const Sandbox& box, const qv::Release& release, int faultStep = -1, const std::function<void()>& alsoBeforeReplace = {})
{
    Run run;
    qv::install (
        release,
        box.staging(),
        box.state(),
        box.destinations(),
        [&] (const juce::String& line) { run.progress.add (line); },
        [&]
        {
            // Read here because a committed install deletes the journal file, so afterwards there
            // is nothing left to read.
            run.journal = qv::json (box.journal().loadFileAsString());

            // Runs after the journal is read; if it throws, the exception leaves qv::install and
            // no Run is returned, so such tests check only the sandbox.
            if (alsoBeforeReplace)
                alsoBeforeReplace();
        },
        faultStep);
    return run;
}

juce::String describe (const juce::var& value)
{
    // Spells booleans out as true/false so the expected strings need not depend on how juce::var
    // prints a bool.
    return value.isBool() ? juce::String ((bool) value ? "true" : "false") : value.toString();
}

// Each entry as its members in written order: "format=AU bundle=... existed=false".
juce::StringArray entriesOf (const juce::var& journal)
{
    // A journal without an "entries" array yields an empty list.
    juce::StringArray lines;

    if (const auto* entries = journal["entries"].getArray())
    {
        for (const auto& entry : *entries)
        {
            juce::StringArray members;

            // Members come out in the order the parsed object holds them, so the expected strings
            // also pin key order, e.g. legacySubfolder before existed.
            for (const auto& member : entry.getDynamicObject()->getProperties())
                members.add (member.name.toString() + "=" + describe (member.value));

            lines.add (members.joinIntoString (" "));
        }
    }

    return lines;
}

// A value that is not an object yields no names; used to pin the journal's top-level keys and
// their order exactly.
juce::StringArray memberNames (const juce::var& object)
{
    juce::StringArray names;

    if (auto* dynamic = object.getDynamicObject())
        for (const auto& member : dynamic->getProperties())
            names.add (member.name.toString());

    return names;
}

// Keeps the entries whose path starts with prefix, e.g. prefix "A.component" keeps
// "A.component/Contents/..." and drops "B.component/...".
Tree within (const Tree& tree, const std::string& prefix)
{
    Tree part;

    for (const auto& [path, description] : tree)
        if (path.rfind (prefix, 0) == 0)
            part[path] = description;

    return part;
}

// The receipt the state folder holds for an edition; the default gives the file name the
// linked-receipt case expects.
juce::File receiptOf (const Sandbox& box, const juce::String& edition = "free")
{
    return box.state().getChildFile (edition + "-release.json");
}

// The staged bundles of each format ("AU", "VST3") as the install will find
// them: it may move them out of the staging folder.
std::map<juce::String, Tree> stagedBundles (const Sandbox& box)
{
    // Taken before installing, because renamed bundles leave the staging folder empty.
    return { { "AU", treeOf (box.staging().getChildFile ("AU")) }, { "VST3", treeOf (box.staging().getChildFile ("VST3")) } };
}

// Builds a juce::StringArray from literals so expectations compare directly with StringArray
// results.
juce::StringArray lines (std::initializer_list<const char*> texts)
{
    juce::StringArray result;

    for (const auto* text : texts)
        result.add (text);

    return result;
}

TEST (install, first_install_of_a_stable_release)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    const auto staged = stagedBundles (box);

    const auto run = install (box, stable);

    // The exact keys and their order, not only their presence.
    EXPECT_EQ (memberNames (run.journal), lines ({ "id", "committed", "edition", "previousReceipt", "entries" }));
    // The id must be 32 lowercase hex characters; an uppercase id appears in the journal recovery
    // refuses further down.
    EXPECT_TRUE (qv::matches (run.journal["id"].toString(), "[a-f0-9]{32}")) << run.journal["id"].toString();
    // committed must be a real boolean false, not a number or a string.
    EXPECT_TRUE (run.journal["committed"].isBool() && ! (bool) run.journal["committed"]);
    EXPECT_EQ (run.journal["edition"].toString(), "Free");
    // With no earlier receipt, previousReceipt is still present, as an empty string.
    EXPECT_TRUE (run.journal["previousReceipt"].isString() && run.journal["previousReceipt"].toString().isEmpty());
    EXPECT_EQ (entriesOf (run.journal), lines ({ "format=AU bundle=Maravel Free.component existed=false",
                                                 "format=AU bundle=Tessaly.component existed=false",
                                                 "format=VST3 bundle=Maravel Free.vst3 existed=false",
                                                 "format=VST3 bundle=Tessaly.vst3 existed=false" }));
    // One progress line per journal entry, in the same order as the entries.
    EXPECT_EQ (run.progress, lines ({ "Installing / Maravel Free.component", "Installing / Tessaly.component", "Installing / Maravel Free.vst3", "Installing / Tessaly.vst3" }));

    // Byte for byte and mode for mode as staged: executables stay executable.
    EXPECT_EQ (treeOf (box.au()), staged.at ("AU"));
    EXPECT_EQ (treeOf (box.vst3()), staged.at ("VST3"));
    struct stat status;
    // Checks the file mode directly, masking the file-type bits off with 0777, so an executable
    // copied without its mode would fail here.
    ASSERT_EQ (::stat (box.vst3().getChildFile ("Tessaly.vst3/Contents/MacOS/Tessaly").getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 0777, 0755u);

    // The new receipt holds the release's feed text unchanged.
    EXPECT_EQ (receiptOf (box).loadFileAsString(), stable.feed);
    // The journal is removed once the install commits.
    EXPECT_FALSE (box.journal().exists());
    // No staging copy or backup is left beside a destination.
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
}

TEST (install, stable_update_retires_the_same_editions_betas)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    const auto staged = stagedBundles (box);

    // Existing stable bundles of the same edition, to be replaced.
    box.place ("AU", "Maravel Free", "old");
    box.place ("VST3", "Tessaly", "old");

    // Betas of this edition are retired; the beta of the other edition must survive untouched.
    for (const auto* format : { "AU", "VST3" })
        for (const auto* plugIn : { "Maravel Free Beta", "Tessaly Beta", "Maravel Premium Beta" })
            box.place (format, plugIn, "beta");

    // Its text must reappear verbatim as previousReceipt in the journal.
    testing_support::writeText (receiptOf (box), "old receipt");

    const auto run = install (box, stable);

    EXPECT_EQ (run.journal["previousReceipt"].toString(), "old receipt");
    // Retire entries come after the four install entries and carry existed=true retire=true; the
    // other edition's beta gets no entry.
    EXPECT_EQ (entriesOf (run.journal), lines ({ "format=AU bundle=Maravel Free.component existed=true",
                                                 "format=AU bundle=Tessaly.component existed=false",
                                                 "format=VST3 bundle=Maravel Free.vst3 existed=false",
                                                 "format=VST3 bundle=Tessaly.vst3 existed=true",
                                                 "format=AU bundle=Maravel Free Beta.component existed=true retire=true",
                                                 "format=AU bundle=Tessaly Beta.component existed=true retire=true",
                                                 "format=VST3 bundle=Maravel Free Beta.vst3 existed=true retire=true",
                                                 "format=VST3 bundle=Tessaly Beta.vst3 existed=true retire=true" }));
    // Retired bundles also get an "Installing" progress line, eight lines for eight entries.
    EXPECT_EQ (run.progress, lines ({ "Installing / Maravel Free.component", "Installing / Tessaly.component", "Installing / Maravel Free.vst3", "Installing / Tessaly.vst3", "Installing / Maravel Free Beta.component", "Installing / Tessaly Beta.component", "Installing / Maravel Free Beta.vst3", "Installing / Tessaly Beta.vst3" }));

    // The new stable bundles and the other edition's untouched beta, nothing else.
    auto expectedAU = staged.at ("AU");
    // The other edition's beta is taken as it stands after the install and merged into the
    // expectation, so any change to it would still show as extra or missing paths.
    expectedAU.merge (within (treeOf (box.au()), "Maravel Premium Beta.component"));
    auto expectedVST3 = staged.at ("VST3");
    expectedVST3.merge (within (treeOf (box.vst3()), "Maravel Premium Beta.vst3"));
    EXPECT_EQ (treeOf (box.au()), expectedAU);
    EXPECT_EQ (treeOf (box.vst3()), expectedVST3);

    EXPECT_EQ (receiptOf (box).loadFileAsString(), stable.feed);
    EXPECT_FALSE (box.journal().exists());
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
}

TEST (install, beta_release_is_installed_beside_the_stable_bundles)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto beta = release ("1.5.0-beta.2");
    box.stage (beta, "new");
    const auto staged = stagedBundles (box);

    box.place ("AU", "Maravel Free", "stable");
    box.place ("AU", "Tessaly", "stable");
    box.place ("VST3", "Maravel Free Beta", "old beta");
    // Snapshot of one stable bundle, to prove the beta install leaves it byte for byte as it was.
    const auto stableAU = within (treeOf (box.au()), "Maravel Free.component");

    const auto run = install (box, beta);

    // A beta release installs bundles under their Beta names; the existing VST3 beta is marked
    // existed=true and nothing stable is retired.
    EXPECT_EQ (entriesOf (run.journal), lines ({ "format=AU bundle=Maravel Free Beta.component existed=false",
                                                 "format=AU bundle=Tessaly Beta.component existed=false",
                                                 "format=VST3 bundle=Maravel Free Beta.vst3 existed=true",
                                                 "format=VST3 bundle=Tessaly Beta.vst3 existed=false" }));
    EXPECT_EQ (within (treeOf (box.au()), "Maravel Free.component"), stableAU);
    EXPECT_TRUE (box.au().getChildFile ("Tessaly.component").isDirectory());
    // The old beta was replaced, so the VST3 folder now holds exactly the staged beta bundles.
    EXPECT_EQ (treeOf (box.vst3()), staged.at ("VST3"));
    EXPECT_EQ (receiptOf (box).loadFileAsString(), beta.feed);
}

TEST (install, legacy_bundles_are_retired_only_for_windows_releases)
{
    struct Case
    {
        const char* platform;
        juce::StringArray legacyEntries;
        juce::StringArray legacyLeft;
    };

    // On windows-x64 the legacy bundles of this edition, stable and beta, are retired and the
    // other edition's is kept; on macOS none are touched.
    const Case cases[] = {
        { "windows-x64",
          lines ({ "format=VST3 bundle=Maravel Free.vst3 legacySubfolder=true existed=true retire=true",
                   "format=VST3 bundle=Tessaly Beta.vst3 legacySubfolder=true existed=true retire=true" }),
          lines ({ "Maravel Premium.vst3" }) },
        { "macos-universal", {}, lines ({ "Maravel Free.vst3", "Maravel Premium.vst3", "Tessaly Beta.vst3" }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.platform);
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        const auto stable = release ("1.4.0", "Free", c.platform);
        box.stage (stable, "new");

        // Legacy bundles live in a vendor subfolder of the VST3 folder.
        const auto legacy = box.vst3().getChildFile ("Ondrel");
        for (const auto* name : { "Maravel Free", "Tessaly Beta", "Maravel Premium" })
            engine_testing::makeBundle (legacy.getChildFile (juce::String (name) + ".vst3"), "legacy");

        const auto run = install (box, stable);

        auto entries = entriesOf (run.journal);
        // Drops the four ordinary install entries so only legacy retire entries remain to compare.
        entries.removeRange (0, 4);
        EXPECT_EQ (entries, c.legacyEntries);
        // Each legacy retirement adds one progress line beyond the four installs.
        EXPECT_EQ (run.progress.size(), 4 + c.legacyEntries.size());

        juce::StringArray left;
        for (const auto& item : legacy.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            left.add (item.getFileName());
        // Sorted so the comparison does not depend on directory listing order.
        left.sort (false);
        EXPECT_EQ (left, c.legacyLeft);
        EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
    }
}

TEST (install, nine_entries_are_refused_before_the_journal)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    // Four installs, four same-edition betas to retire and one legacy bundle make nine entries;
    // the stable update above, with eight, succeeds.
    const auto stable = release ("1.4.0", "Free", "windows-x64");
    box.stage (stable, "new");

    for (const auto* format : { "AU", "VST3" })
        for (const auto* plugIn : { "Maravel Free Beta", "Tessaly Beta" })
            box.place (format, plugIn, "beta");

    engine_testing::makeBundle (box.vst3().getChildFile ("Ondrel/Tessaly.vst3"), "legacy");
    // Created beforehand so the before snapshot already holds the state folder and only changes
    // made by the refused install would show.
    box.state().createDirectory();
    const auto before = box.observe();

    // Refused before any journal or staging copy is written.
    EXPECT_FAILURE (install (box, stable), "Too many installation destinations for safe recovery.");
    EXPECT_EQ (box.observe(), before);
}

TEST (install, fault_step_rolls_back_or_completes)
{
    struct Case
    {
        int faultStep;
        bool hadReceipt;
        bool fails;
    };

    // With four bundles to install, faults at steps 1 and 4 roll back, while steps 5, 0 and -1 let
    // the install complete.
    const Case cases[] = {
        { 1, true, true }, { 1, false, true }, { 4, true, true }, { 5, true, false }, { 0, false, false }, { -1, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("faultStep " + juce::String (c.faultStep) + (c.hadReceipt ? " with receipt" : " without receipt"));
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        const auto stable = release ("1.4.0");
        box.stage (stable, "new");
        const auto staged = stagedBundles (box);
        box.place ("AU", "Maravel Free", "old");
        box.vst3().createDirectory();
        box.state().createDirectory();

        // The journal keeps the previous receipt exactly, whatever it holds.
        if (c.hadReceipt)
            testing_support::writeText (receiptOf (box), juce::String::fromUTF8 ("old receipt \a \xf0\x9f\x98\x80\r\nsecond line"));

        const auto before = box.observe();
        juce::StringArray progress;
        const auto run = [&]
        {
            // Called directly so progress lines collected before a throw survive; the helper's Run
            // is lost when install throws.
            qv::install (stable, box.staging(), box.state(), box.destinations(), [&] (const juce::String& line) { progress.add (line); }, {}, c.faultStep);
        };

        if (c.fails)
        {
            EXPECT_FAILURE (run(), "Simulated write failure.");
            // The faulting step's progress line is reported before the failure, so fault step N
            // leaves N lines.
            EXPECT_EQ (progress.size(), c.faultStep);
            // Rollback restores the old bundle, the receipt or its absence, and the folders as
            // observed before.
            EXPECT_EQ (box.observe(), before);
        }
        else
        {
            run();
            // Faults past the last bundle, or 0 and -1, do not stop the four installs.
            EXPECT_EQ (progress.size(), 4);
            EXPECT_EQ (treeOf (box.au()), staged.at ("AU"));
            EXPECT_EQ (receiptOf (box).loadFileAsString(), stable.feed);
        }

        EXPECT_FALSE (box.journal().exists());
        EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
    }
}

TEST (install, failing_before_replace_changes_no_plugin_folder)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    box.place ("AU", "Maravel Free", "old");
    box.place ("VST3", "Tessaly Beta", "beta");
    testing_support::writeText (receiptOf (box), "old receipt");
    const auto before = box.observe();

    // -1 shows whether the callback ran at all.
    int stagedCopies = -1;
    EXPECT_FAILURE (install (box, stable, -1,
                             [&]
                             {
                                 // At this point each of the four staged bundles has a copy beside
                                 // its destination, and no destination has changed yet.
                                 stagedCopies = box.leftovers().size();
                                 throw qv::Failure ("Save your session and quit these audio apps first: Live");
                             }),
                    "Save your session and quit these audio apps first: Live");

    // Four copies existed, yet the failure left none and changed nothing.
    EXPECT_EQ (stagedCopies, 4);
    EXPECT_EQ (box.observe(), before);
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
}

TEST (install, linked_paths_are_refused_before_any_bundle_moves)
{
    struct Case
    {
        const char* name;
        const char* linkAt;  // relative to the sandbox
        const char* failing; // the path the message names
        // Where the link points, relative to the temporary folder; the receipt case links to a
        // file instead.
        const char* linkTo = "elsewhere";
    };

    const Case cases[] = {
        { "plug-in folder", "VST3", "VST3" },
        { "bundle", "VST3/Tessaly.vst3", "VST3/Tessaly.vst3" },
        { "state folder", "state", "state" },
        // Read into the journal, it could be neither replaced nor restored.
        { "receipt", "state/free-release.json", "state/free-release.json", "elsewhere/free-release.json" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        const auto stable = release ("1.4.0");
        box.stage (stable, "new");
        box.place ("AU", "Maravel Free", "old");
        box.place ("VST3", "Maravel Free", "old");
        box.state().createDirectory();

        const auto elsewhere = folder.child ("elsewhere");
        engine_testing::makeBundle (elsewhere.getChildFile ("Tessaly.vst3"), "elsewhere");
        testing_support::writeText (elsewhere.getChildFile ("free-release.json"), "old receipt");
        const auto link = folder.child (c.linkAt);
        // An existing folder is moved aside so the link can take its name.
        if (link.isDirectory())
            link.moveFileTo (elsewhere.getChildFile ("moved"));
        // createSymbolicLink makes a link at link that points to the linkTo path.
        ASSERT_TRUE (folder.child (c.linkTo).createSymbolicLink (link, true));

        const auto before = treeOf (folder.path());
        // The message names the first linked path found, e.g. the plug-in folder itself rather
        // than a bundle inside it.
        EXPECT_FAILURE (install (box, stable), ("A destination contains a symbolic link: " + folder.child (c.failing).getFullPathName()).toStdString());
        // The whole temporary folder, links and their targets included, is unchanged.
        EXPECT_EQ (treeOf (folder.path()), before);
    }
}

TEST (install, a_linked_folder_above_the_destinations_is_refused)
{
    TemporaryFolder folder;
    const auto real = folder.child ("real");
    real.createDirectory();
    const auto linked = folder.child ("linked");
    ASSERT_TRUE (real.createSymbolicLink (linked, true));

    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    // Both destinations lie below a link to another folder, not at a link themselves.
    const qv::Destinations destinations { { "AU", linked.getChildFile ("Components") }, { "VST3", linked.getChildFile ("VST3") } };

    EXPECT_FAILURE (qv::install (stable, box.staging(), box.state(), destinations, [] (const juce::String&) {}, {}, -1),
                    ("A destination contains a symbolic link: " + linked.getFullPathName()).toStdString());
    // Nothing was created through the link.
    EXPECT_TRUE (treeOf (real).empty());
    EXPECT_FALSE (box.journal().exists());
}

TEST (install, something_that_appears_at_a_target_is_put_back_by_the_rollback)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    // No bundle exists here before the install, so its entry records existed=false.
    const auto target = box.au().getChildFile ("Maravel Free.component");

    Tree intruder;
    const auto run = [&]
    {
        install (box, stable, 4,
                 [&]
                 {
                     // Appears after the journal is written but before any bundle moves.
                     testing_support::writeText (target.getChildFile ("made meanwhile"), "not ours");
                     intruder = treeOf (target);
                 });
    };

    // Fault step 4 forces a rollback after the bundles have moved.
    EXPECT_FAILURE (run(), "Simulated write failure.");
    EXPECT_FALSE (intruder.empty());
    // Rollback leaves what appeared at the target exactly as it was, instead of deleting it as an
    // added bundle.
    EXPECT_EQ (treeOf (target), intruder);
    // The other new bundle was taken back out.
    EXPECT_FALSE (box.au().getChildFile ("Tessaly.component").exists());
    EXPECT_FALSE (box.journal().exists());
    EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
}

// A staged bundle is renamed beside its destination when both are on one file
// system, and copied from another. Either way it arrives whole, modes
// included, and a bundle holding anything but folders and regular files is
// refused and rolled back.
TEST (install, staged_bundles_arrive_whole_by_rename_or_copy)
{
    struct Case
    {
        const char* name;
        bool stagedElsewhere;
        bool holdsALink;
    };

    const Case cases[] = {
        { "same file system: renamed", false, false },
        { "another file system: copied", true, false },
        // Packages hold folders and regular files only; a link is not staged.
        { "same file system, a link in a bundle", false, true },
        { "another file system, a link in a bundle", true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.stagedElsewhere && ! engine_testing::SeparateFileSystem::available())
        {
            std::cout << "[  SKIPPED ] " << c.name << ": a separate file system needs root" << std::endl;
            continue;
        }

        TemporaryFolder folder;
        const Sandbox box (folder.path());
        // Mounted over the staging folder for this case only, so staged bundles sit on another
        // file system and must be copied.
        const auto elsewhere = c.stagedElsewhere ? std::make_unique<engine_testing::SeparateFileSystem> (box.staging()) : nullptr;
        const auto stable = release ("1.4.0");
        box.stage (stable, "new");
        box.place ("VST3", "Tessaly", "old");
        box.state().createDirectory();

        if (c.holdsALink)
        {
            const auto contents = box.staging().getChildFile ("VST3/Tessaly.vst3/Contents");
            // A link inside a staged bundle, which the move must refuse whether renaming or
            // copying.
            ASSERT_TRUE (contents.getChildFile ("Info.plist").createSymbolicLink (contents.getChildFile ("Alias"), true));
        }

        const auto staged = stagedBundles (box);
        const auto before = box.observe();

        if (c.holdsALink)
        {
            // Both file system cases fail with the same message naming the VST3 folder.
            EXPECT_FAILURE (install (box, stable),
                            "Cannot stage plugin beside its destination.\n" + box.vst3().getFullPathName().toStdString() + ": operation not supported");
            // The failing move is rolled back so nothing observable changes.
            EXPECT_EQ (box.observe(), before);
        }
        else
        {
            install (box, stable);
            EXPECT_EQ (treeOf (box.au()), staged.at ("AU"));
            EXPECT_EQ (treeOf (box.vst3()), staged.at ("VST3"));

            // Renamed bundles have left the staging folder; copied ones stay.
            for (const auto* format : { "AU", "VST3" })
                EXPECT_EQ (treeOf (box.staging().getChildFile (format)), c.stagedElsewhere ? staged.at (format) : Tree());
        }

        EXPECT_FALSE (box.journal().exists());
        EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
    }
}

TEST (install, a_missing_staged_bundle_is_refused_before_the_journal)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    // One of the four staged bundles is missing.
    box.staging().getChildFile ("AU/Tessaly.component").deleteRecursively();

    EXPECT_FAILURE (install (box, stable), "Missing staged plugin.");
    EXPECT_FALSE (box.journal().exists());
    EXPECT_TRUE (box.au().isDirectory()); // created before its bundles were looked at
    // No bundle was moved into the AU folder.
    EXPECT_TRUE (treeOf (box.au()).empty());
}

TEST (install, an_earlier_journal_is_settled_first)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    const auto staged = stagedBundles (box);

    // An interrupted transaction had added this bundle where nothing was.
    box.place ("AU", "Tessaly", "interrupted");
    testing_support::writeText (box.journal(),
                                R"({"id":"0123456789abcdef0123456789abcdef","committed":false,"edition":"Free","previousReceipt":"",)"
                                R"("entries":[{"format":"AU","bundle":"Tessaly.component","existed":false}]})");

    const auto run = install (box, stable);

    // Recovery removed the interrupted bundle first, so the new journal again records it as not
    // existing; index 1 is the second AU entry.
    EXPECT_EQ (entriesOf (run.journal)[1], "format=AU bundle=Tessaly.component existed=false");
    // The AU folder ends with only the staged bundles, nothing of the interrupted one.
    EXPECT_EQ (treeOf (box.au()), staged.at ("AU"));
    EXPECT_FALSE (box.journal().exists());
}

TEST (install, an_earlier_journal_that_recovery_refuses_stops_the_install)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    // Unlike the well-formed journals above, its id is uppercase and it has no previousReceipt.
    const juce::String journal = R"({"id":"0123456789ABCDEF0123456789ABCDEF","committed":false,"edition":"Free","entries":[]})";
    testing_support::writeText (box.journal(), journal);

    EXPECT_FAILURE (install (box, stable), "Installer journal needs manual recovery.");
    // A refused journal is kept byte for byte for manual recovery.
    EXPECT_EQ (box.journal().loadFileAsString(), journal);
    // The install stops before it creates any plug-in folder.
    EXPECT_FALSE (box.au().exists());
}

TEST (install, a_failed_rollback_leaves_the_journal_and_says_so)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    box.place ("AU", "Maravel Free", "old");
    const auto target = box.au().getChildFile ("Maravel Free.component");
    const auto oldBundle = treeOf (target);

    // A link where the first backup goes stops both the move and the rollback.
    juce::File backup;
    const auto run = [&]
    {
        install (box, stable, -1,
                 [&]
                 {
                     const auto id = qv::json (box.journal().loadFileAsString())["id"].toString();
                     // The backup name built from the journal id and the bundle name, beside the
                     // target.
                     backup = target.getSiblingFile (".qv-old-" + id + "-Maravel Free.component");
                     folder.child ("elsewhere").createDirectory();
                     // A link at the backup path, where the first existing bundle would be moved.
                     folder.child ("elsewhere").createSymbolicLink (backup, true);
                 });
    };

    // A plain try is used because the expected message holds the backup path, known only after the
    // callback has run.
    try
    {
        run();
        ADD_FAILURE() << "expected the failure";
    }
    catch (const std::exception& failure)
    {
        EXPECT_EQ (juce::String::fromUTF8 (failure.what()),
                   "Update interrupted; recovery needs attention: A destination contains a symbolic link: " + backup.getFullPathName());
    }

    // The journal stays so a later recovery can still settle the interrupted update.
    EXPECT_TRUE (box.journal().existsAsFile());
    // The old bundle never left its place.
    EXPECT_EQ (treeOf (target), oldBundle);
}

TEST (install, a_journal_recovery_would_refuse_is_never_written)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    const auto stable = release ("1.4.0");
    box.stage (stable, "new");
    box.place ("AU", "Maravel Free", "old");

    // Each line feed of the previous receipt takes two characters in the
    // journal, which would then exceed what recovery reads.
    testing_support::writeText (receiptOf (box), juce::String::repeatedString ("\n", 100001));
    const auto before = box.observe();

    // Refused before the journal is written, so recovery never meets one it cannot read.
    EXPECT_FAILURE (install (box, stable), "Cannot write installer state.");
    // Nothing observable changed, receipt included.
    EXPECT_EQ (box.observe(), before);
}
} // namespace
