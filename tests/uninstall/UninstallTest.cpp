// Removing an edition through runUninstall in a temporary home: signed
// receipts, bundles in the real plug-in folders, the real process list and
// installation lock; and whole installs and removals against the development
// service, to show that everything works afterwards.

#include <orchestration/OrchestrationFixture.h>

#include <feed/SignedFeeds.h>

#include <memory>
#include <unistd.h>

namespace
{
using engine_testing::Tree;
using engine_testing::treeOf;
using namespace orchestration_testing;

// The message runUninstall returns on success, built the same way here for each expected result,
// e.g. ("1.4.0", "Free") gives "Removed 1.4.0 / Free. Your presets stay where they are."
std::string removed (const std::string& version, const std::string& edition)
{
    return "Removed " + version + " / " + edition + ". Your presets stay where they are.";
}

// The feed the service would have signed for the release, as the install
// keeps it for its receipt.
void writeReceipt (const Home& home, const juce::String& edition, const std::string& version)
{
    // The product is "maravel-" plus the lowercased edition, so "Free" gives "maravel-free"; the
    // text written is a signed feed, so the receipt verifies unless a case edits it afterwards.
    signed_feeds::Payload payload;
    payload.version = version;
    payload.product = "maravel-" + edition.toLowerCase().toStdString();
    // The state folder is made first so the receipt has a folder to land in.
    home.state().createDirectory();
    qv::write (home.receipt (edition), signed_feeds::text (signed_feeds::signedFeed (payload)));
}

void place (const Home& home, const juce::String& format, const juce::String& plugIn, const juce::String& tag)
{
    // Only the exact format "AU" selects the Components folder and the ".component" suffix; any
    // other format goes to the VST3 folder as ".vst3", e.g. ("AU", "Tessaly") makes
    // Components/Tessaly.component.
    const auto folder = format == "AU" ? home.components() : home.vst3();
    engine_testing::makeBundle (folder.getChildFile (plugIn + (format == "AU" ? ".component" : ".vst3")), tag);
}

// Bundles under the given names in both plug-in folders.
void placeBoth (const Home& home, std::initializer_list<const char*> plugIns, const juce::String& tag)
{
    // Each name is placed as an Audio Unit first and then as a VST3, with the same tag on both.
    for (const auto* plugIn : plugIns)
    {
        place (home, "AU", plugIn, tag);
        place (home, "VST3", plugIn, tag);
    }
}

// Paths below the home, as treeOf names them.
std::string au (const std::string& plugIn) { return "Library/Audio/Plug-Ins/Components/" + plugIn + ".component"; }
std::string vst3 (const std::string& plugIn) { return "Library/Audio/Plug-Ins/VST3/" + plugIn + ".vst3"; }
// Relative to the home, like the other two helpers, so these strings can be compared directly with
// the keys of home.everything().
std::string state (const std::string& file) { return ".config/Ondrel/Installer/" + file; }

// The tree without the paths given and everything below them.
Tree without (Tree tree, const std::vector<std::string>& gone)
{
    // The tree is taken by value, so the caller's copy stays as it was and only the returned one
    // shrinks.
    for (auto item = tree.begin(); item != tree.end();)
    {
        const auto& path = item->first;
        // A path goes if it equals a prefix or starts with the prefix plus "/": ".../VST3/Maravel
        // Free.vst3" removes ".../Maravel Free.vst3/Contents/..." but not ".../Maravel Free
        // Beta.vst3".
        const auto below = std::any_of (gone.begin(), gone.end(), [&] (const std::string& prefix)
                                        { return path == prefix || path.rfind (prefix + "/", 0) == 0; });
        // erase hands back the next iterator; stepping the erased one instead would be invalid.
        item = below ? tree.erase (item) : std::next (item);
    }

    return tree;
}

// The bytes of a cut download of the edition's 1.4.0, kept to be resumed.
void keepDownload (const Home& home, const juce::String& edition)
{
    const auto name = edition.toLowerCase();
    home.state().createDirectory();
    // The part file holds ten bytes, and the metadata's "bytes" field says "10" to match it, with
    // a 64-character sha256 field.
    testing_support::writeText (home.state().getChildFile (name + "-download.part"), "0123456789");
    testing_support::writeText (home.state().getChildFile (name + "-download.json"),
                                R"({"version":"1.4.0","sha256":")" + std::string (64, 'a') + R"(","bytes":"10","validator":""})");
    // The kept pair must be one that qv::waitingDownload recognises, or the cases that expect it
    // removed would prove nothing; a failed assertion here only leaves this helper.
    ASSERT_TRUE (qv::waitingDownload (edition).has_value());
}

// Takes the lowercased edition ("free"), matching the names keepDownload writes.
std::vector<std::string> downloadOf (const std::string& edition)
{
    return { state (edition + "-download.part"), state (edition + "-download.json") };
}

// The left list is taken by value, so a shared constant such as freeAloneGone is not changed by
// freeAloneGone + downloadOf ("free").
std::vector<std::string> operator+ (std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert (first.end(), second.begin(), second.end());
    return first;
}

// What the confirmation asks when the removal keeps Tessaly, or takes it.
std::string asked (const std::string& edition, const std::string& stays = {})
{
    // The second line is added only when stays is non-empty: asked ("Free") is one line, while
    // asked ("Premium", "Tessaly stays: Maravel Free uses it.") adds that sentence after a
    // newline.
    return "Remove Maravel " + edition + "? Your presets stay where they are." + (stays.empty() ? "" : "\n" + stays);
}

std::string askedWithTessaly (const std::string& plugIns, const std::string& formats)
{
    // Used when Tessaly goes with the edition; formats names only the formats present, e.g. "VST3"
    // alone once the Audio Units are gone.
    return "Remove " + plugIns + " (" + formats + ")? Your presets stay where they are.";
}

const std::string freeAndTessaly = askedWithTessaly ("Maravel Free and Tessaly", "VST3 and Audio Unit");

// Free 1.4.0 installed alone, beside a bundle of another maker's.
void freeAlone (const Home& home)
{
    // "Other Maker.vst3" is absent from freeAloneGone, so every case built on this setup also
    // checks that a foreign bundle survives.
    writeReceipt (home, "Free", "1.4.0");
    placeBoth (home, { "Maravel Free", "Tessaly" }, "1.4.0");
    engine_testing::makeBundle (home.vst3().getChildFile ("Other Maker.vst3"), "theirs");
}

// The receipt lives at state ("free-release.json"); the linked-receipt case's message names the
// same path.
const std::vector<std::string> freeAloneGone { au ("Maravel Free"), au ("Tessaly"), vst3 ("Maravel Free"), vst3 ("Tessaly"), state ("free-release.json") };
// Progress lists the Audio Units before the VST3 bundles and, within a format, Maravel Free before
// Tessaly.
const std::vector<std::string> freeAloneProgress { "Removing / Maravel Free.component", "Removing / Tessaly.component",
                                                   "Removing / Maravel Free.vst3", "Removing / Tessaly.vst3" };

TEST (run_uninstall, every_state_it_can_meet)
{
    const std::string link ("A destination contains a symbolic link: ");

    struct Case
    {
        const char* name;
        const char* edition;
        std::function<void (const Home&)> before;
        std::string question;                      // the confirmation, asked before
        // When true, runUninstall must fail with the message and leave the whole tree as it was
        // before the call.
        bool refused;
        std::string message;                       // returned, or the failure's; "~/" is the home
        std::vector<std::string> gone;             // paths below the home removed
        // The lines the Recorder receives, in order; refused cases expect none.
        std::vector<std::string> progress;
        // Starts a FakeHost named "reaper" for the case, which the expected message then names.
        bool hostRunning = false;
    };

    const Case cases[] = {
        { "Free alone", "Free", freeAlone, freeAndTessaly, false, removed ("1.4.0", "Free"), freeAloneGone, freeAloneProgress },

        { "Premium beside Free", "Premium", [] (const Home& home)
          {
              // Both receipts are present, so Free still uses Tessaly and only Premium's own
              // bundles and receipt go.
              writeReceipt (home, "Free", "1.4.0");
              writeReceipt (home, "Premium", "1.4.0");
              placeBoth (home, { "Maravel Free", "Maravel Premium", "Tessaly" }, "1.4.0");
          },
          asked ("Premium", "Tessaly stays: Maravel Free uses it."), false, removed ("1.4.0", "Premium"),
          { au ("Maravel Premium"), vst3 ("Maravel Premium"), state ("premium-release.json") },
          { "Removing / Maravel Premium.component", "Removing / Maravel Premium.vst3", "Tessaly stays: Maravel Free uses it." } },

        { "Free beside the newer Tessaly of Premium", "Free", [] (const Home& home)
          {
              writeReceipt (home, "Free", "1.4.0");
              // Premium's receipt is for 1.5.0 and its Tessaly carries that tag; Free's removal
              // leaves that Tessaly in place.
              writeReceipt (home, "Premium", "1.5.0");
              placeBoth (home, { "Maravel Free" }, "1.4.0");
              placeBoth (home, { "Maravel Premium", "Tessaly" }, "1.5.0");
          },
          asked ("Free", "Tessaly stays: Maravel Premium uses it."), false, removed ("1.4.0", "Free"),
          { au ("Maravel Free"), vst3 ("Maravel Free"), state ("free-release.json") },
          { "Removing / Maravel Free.component", "Removing / Maravel Free.vst3", "Tessaly stays: Maravel Premium uses it." } },

        // Only what is there is named.
        { "Free whose Audio Units were removed by hand", "Free", [] (const Home& home)
          {
              writeReceipt (home, "Free", "1.4.0");
              // Only VST3 bundles exist, so both the question and the progress name VST3 alone.
              place (home, "VST3", "Maravel Free", "1.4.0");
              place (home, "VST3", "Tessaly", "1.4.0");
          },
          askedWithTessaly ("Maravel Free and Tessaly", "VST3"), false, removed ("1.4.0", "Free"),
          { vst3 ("Maravel Free"), vst3 ("Tessaly"), state ("free-release.json") },
          { "Removing / Maravel Free.vst3", "Removing / Tessaly.vst3" } },

        // The edition's kept download goes with it; the other edition's stays.
        { "Free with a download of each edition kept", "Free", [] (const Home& home)
          {
              freeAlone (home);
              keepDownload (home, "Free");
              // Premium's kept download is not in the gone list, so it must survive Free's
              // removal.
              keepDownload (home, "Premium");
          },
          freeAndTessaly, false, removed ("1.4.0", "Free"), freeAloneGone + downloadOf ("free"), freeAloneProgress },

        // The stable bundles that were there before the beta are not the
        // receipt's release: they stay.
        { "a beta", "Free", [] (const Home& home)
          {
              // The beta receipt maps to the "Beta"-named bundles; the 1.4.0 bundles under the
              // stable names remain in the tree.
              writeReceipt (home, "Free", "1.5.0-beta.1");
              placeBoth (home, { "Maravel Free Beta", "Tessaly Beta" }, "beta");
              placeBoth (home, { "Maravel Free", "Tessaly" }, "1.4.0");
          },
          askedWithTessaly ("Maravel Free Beta and Tessaly Beta", "VST3 and Audio Unit"), false, removed ("1.5.0-beta.1", "Free"),
          { au ("Maravel Free Beta"), au ("Tessaly Beta"), vst3 ("Maravel Free Beta"), vst3 ("Tessaly Beta"), state ("free-release.json") },
          { "Removing / Maravel Free Beta.component", "Removing / Tessaly Beta.component", "Removing / Maravel Free Beta.vst3",
            "Removing / Tessaly Beta.vst3" } },

        { "bundles already removed by hand", "Free", [] (const Home& home)
          {
              writeReceipt (home, "Free", "1.4.0");
              // Only the AU bundle of Maravel Free is left, so the question is the plain one
              // without Tessaly and a single progress line is expected.
              place (home, "AU", "Maravel Free", "1.4.0");
          },
          asked ("Free"), false, removed ("1.4.0", "Free"), { au ("Maravel Free"), state ("free-release.json") }, { "Removing / Maravel Free.component" } },

        // Bundles of our names that this installer did not put there stay.
        { "nothing installed", "Free", [] (const Home& home) { placeBoth (home, { "Maravel Free", "Tessaly" }, "by hand"); },
          asked ("Free"), false, "Maravel Free is not installed by this installer.", {}, {} },

        { "nothing installed but a download kept", "Free", [] (const Home& home) { keepDownload (home, "Free"); },
          asked ("Free"), false, "Maravel Free is not installed by this installer.", downloadOf ("free"), {} },

        { "a receipt that does not verify", "Premium", [] (const Home& home)
          {
              writeReceipt (home, "Premium", "1.4.0");
              // Changing the version inside the signed text makes the receipt fail verification,
              // so the edition counts as not installed and the bundles stay.
              home.receipt ("Premium").replaceWithText (home.receipt ("Premium").loadFileAsString().replace ("1.4.0", "1.4.1"));
              placeBoth (home, { "Maravel Premium", "Tessaly" }, "1.4.0");
          },
          asked ("Premium"), false, "Maravel Premium is not installed by this installer.", {}, {} },

        { "an audio host running", "Free", freeAlone, freeAndTessaly, true, "Save your session and quit these audio apps first: reaper", {}, {}, true },

        { "a linked bundle", "Free", [] (const Home& home)
          {
              freeAlone (home);
              const auto elsewhere = home.home().getChildFile ("Elsewhere/Maravel Free.vst3");
              engine_testing::makeBundle (elsewhere, "elsewhere");
              home.vst3().getChildFile ("Maravel Free.vst3").deleteRecursively();
              // The bundle path becomes a symbolic link to a folder outside the plug-in folders;
              // the removal refuses and names the link's path under the home.
              ASSERT_TRUE (elsewhere.createSymbolicLink (home.vst3().getChildFile ("Maravel Free.vst3"), false));
          },
          asked ("Free"), true, link + "~/" + vst3 ("Maravel Free"), {}, {} },

        { "a linked receipt", "Free", [] (const Home& home)
          {
              freeAlone (home);
              const auto elsewhere = home.home().getChildFile ("Elsewhere/receipt.json");
              ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory());
              ASSERT_TRUE (home.receipt ("Free").moveFileTo (elsewhere));
              // The receipt is moved aside and replaced by a link to it, which is refused the same
              // way.
              ASSERT_TRUE (elsewhere.createSymbolicLink (home.receipt ("Free"), false));
          },
          asked ("Free"), true, link + "~/" + state ("free-release.json"), {}, {} },

        // A committed install whose backup was left: recovery finishes it first.
        { "a journal that recovery settles", "Free", [] (const Home& home)
          {
              freeAlone (home);
              const auto id = std::string ("0123456789abcdef0123456789abcdef");
              // The backup name joins ".qv-old-", the journal's id and the bundle name, so
              // recovery can pair it with the journal entry.
              engine_testing::makeBundle (home.vst3().getChildFile (".qv-old-" + id + "-Tessaly.vst3"), "1.3.0");
              testing_support::writeText (home.state().getChildFile ("transaction.json"),
                                          R"({"id":")" + id + R"(","committed":true,"edition":"Free","previousReceipt":"",)"
                                          R"("entries":[{"format":"VST3","bundle":"Tessaly.vst3","existed":true}]})");
          },
          freeAndTessaly, false, removed ("1.4.0", "Free"),
          [] {
              // Besides Free's usual removals, recovery takes the journal and the leftover backup
              // bundle.
              auto gone = freeAloneGone;
              gone.push_back (state ("transaction.json"));
              gone.push_back ("Library/Audio/Plug-Ins/VST3/.qv-old-0123456789abcdef0123456789abcdef-Tessaly.vst3");
              return gone;
          }(),
          freeAloneProgress },

        { "a journal that recovery cannot settle", "Free", [] (const Home& home)
          {
              freeAlone (home);
              // The id does not have the form of the other case's id, and recovery stops with the
              // manual-recovery message before anything changes.
              testing_support::writeText (home.state().getChildFile ("transaction.json"), R"({"id":"not an id","entries":[]})");
          },
          freeAndTessaly, true, "Installer journal needs manual recovery.", {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets a fresh home and programs folder, so no case sees another's files.
        const Home home;
        testing_support::TemporaryFolder programs;
        c.before (home);

        std::unique_ptr<FakeHost> host;
        // The host lives until the end of the iteration, covering both the question and the
        // removal.
        if (c.hostRunning)
            host = std::make_unique<FakeHost> (programs.path(), "reaper");

        // The installation lock's file, which the first locked call leaves in
        // the state folder, is no part of what a removal changes.
        const auto everything = [&] { return without (home.everything(), { state ("OndrelInstallerTransaction") }); };
        // Taken after the setup runs, so only the removal's own changes are compared.
        const auto before = everything();
        // The question is checked before the removal, while the state it describes is still
        // present.
        EXPECT_EQ (qv::removalQuestion (c.edition).toStdString(), c.question);
        // "~/" in an expected message becomes the temporary home's full path followed by "/".
        const auto message = juce::String (c.message).replace ("~/", home.home().getFullPathName() + "/").toStdString();
        Recorder recorder;

        if (c.refused)
        {
            EXPECT_FAILURE (qv::runUninstall (c.edition, recorder.progress()), message);
            EXPECT_EQ (everything(), before);
        }
        else
        {
            EXPECT_EQ (qv::runUninstall (c.edition, recorder.progress()).toStdString(), message);
            EXPECT_EQ (everything(), without (before, c.gone));
            // After any removal that does not fail, including the "not installed" cases, no
            // version is reported for the edition.
            EXPECT_EQ (qv::installedVersion (c.edition), "");
        }

        EXPECT_EQ (recorder.lines, c.progress);
    }
}

// An audio host that starts after the first check is caught just before the
// first bundle moves; the removal is undone and the journal gone.
TEST (run_uninstall, a_failure_once_the_journal_is_written_leaves_the_edition_installed)
{
    const Home home;
    freeAlone (home);
    const auto before = home.everything();
    testing_support::TemporaryFolder programs;
    std::unique_ptr<FakeHost> host;

    const auto startHost = [&] { host = std::make_unique<FakeHost> (programs.path(), "cubase"); };
    // The check callback starts the host and then runs the host check itself, so the failure comes
    // from inside uninstall rather than from an earlier check.
    EXPECT_FAILURE (qv::uninstall ("Free", home.state(), qv::destinations(), [] (const juce::String&) {},
                                   [&] { startHost(); qv::requireNoAudioHostRunning(); }),
                    "Save your session and quit these audio apps first: cubase");
    // The whole tree, receipt and bundles included, must match the state taken before the call.
    EXPECT_EQ (home.everything(), before);
    EXPECT_EQ (qv::installedVersion ("Free"), "1.4.0");
}

// Both editions from the service: removal makes room for what the receipts
// blocked, and installs, removals and the downgrade checks work on after it.
TEST (run_uninstall, installing_and_removing_both_editions_in_turn)
{
    Home home;
    home.publish ("Free", "1.4.0");
    home.publish ("Premium", "1.5.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    // Progress lines are ignored here; only results and folder contents are checked.
    const auto progress = [] (const juce::String&) {};
    const auto free = qv::checkRelease ("Free");
    const auto premium = qv::checkRelease ("Premium");

    // Premium's receipt blocks the older Free, whose Tessaly would be older.
    qv::runInstall (premium, progress);
    // Premium 1.5.0 was installed first, so Free 1.4.0 with its older Tessaly is refused.
    EXPECT_FAILURE (qv::runInstall (free, progress), "The other edition uses a newer shared Tessaly. Downgrade blocked.\n"
                                                     "Installed: Tessaly 1.5.0 with Maravel Premium. Available: 1.4.0. To go back, remove Maravel Premium first.");

    // The last edition takes the shared plug-in with it.
    EXPECT_EQ (qv::runUninstall ("Premium", progress).toStdString(), removed ("1.5.0", "Premium"));
    // With Premium as the only edition, its removal empties both plug-in folders, Tessaly
    // included.
    EXPECT_EQ (treeOf (home.components()), Tree());
    EXPECT_EQ (treeOf (home.vst3()), Tree());
    EXPECT_FALSE (home.receipt ("Premium").exists());

    // Nothing blocks Free now; Premium installs beside it again.
    EXPECT_EQ (qv::runInstall (free, progress), "Installed 1.4.0 / Free. Reopen your DAW and rescan plugins if needed.");
    EXPECT_EQ (qv::runInstall (premium, progress), "Installed 1.5.0 / Premium. Reopen your DAW and rescan plugins if needed.");

    // The first edition goes; the other keeps its bundles, Tessaly and receipt.
    EXPECT_EQ (qv::runUninstall ("Free", progress).toStdString(), removed ("1.4.0", "Free"));
    // After Free goes, each plug-in folder holds exactly Premium 1.5.0's sample tree for that
    // format, so Tessaly 1.5.0 stays.
    EXPECT_EQ (treeOf (home.components()), treeOf (home.samples ("Premium", "1.5.0", "AU")));
    EXPECT_EQ (treeOf (home.vst3()), treeOf (home.samples ("Premium", "1.5.0", "VST3")));
    EXPECT_EQ (qv::installedVersion ("Free"), "");
    EXPECT_EQ (qv::installedVersion ("Premium"), "1.5.0");

    // A second removal finds no receipt and returns the not-installed message.
    EXPECT_EQ (qv::runUninstall ("Free", progress).toStdString(), "Maravel Free is not installed by this installer.");
    // No journal is left behind after all these installs and removals.
    EXPECT_FALSE (qv::recoveryPending (home.state()));
}
} // namespace
