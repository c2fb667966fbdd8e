/*
 * Tests how an interrupted install's journal is recovered. Each case builds a fresh sandbox,
 * creates bundles with makeBundle, writes a journal built by Journal::text or spliced by hand, and
 * calls qv::recoverUnlocked. It then checks four things: the returned message or the expected
 * failure, which bundles are left, the receipt files, and whether the journal still exists.
 * addedBundle is a probe: it is an uncommitted entry for a bundle that did not exist before, so
 * the bundle is gone after the call exactly when recovery settled the entries. The last two tests
 * check the pure functions qv::recoveryTarget and qv::knownBundle against tables.
 */
#include "../install/EngineFixture.h"

using engine_testing::Sandbox;
using engine_testing::makeBundle;
using engine_testing::treeOf;
using testing_support::TemporaryFolder;

namespace
{
// 32 lower-case hex digits. The malformed ids below are derived from it: upper-cased, one digit
// dropped (31) or one appended (33). It also forms the backup and staged names
// ".qv-old-<id>-<bundle>" and ".qv-new-<id>-<bundle>".
const juce::String anId = "0123456789abcdef0123456789abcdef";

// One journal entry. existed says whether a bundle was at the target before the transaction; in
// the decision table it decides, together with committed, what recovery restores.
juce::var entry (const juce::String& format, const juce::String& bundle, bool existed)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("format", format);
    object->setProperty ("bundle", bundle);
    object->setProperty ("existed", existed);
    return object;
}

// The defaults give an uncommitted journal for the Free edition, with id anId, an empty previous
// receipt and no entries. Tests override fields before calling text().
struct Journal
{
    juce::var id = anId;
    bool committed = false;
    juce::String edition = "Free";
    juce::String previousReceipt;
    juce::var entries = juce::Array<juce::var>();

    // The true argument asks juce::JSON::toString for single-line output. padded measures this
    // text in UTF-8 bytes to reach an exact file size.
    juce::String text() const
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", id);
        object->setProperty ("committed", committed);
        object->setProperty ("edition", edition);
        object->setProperty ("previousReceipt", previousReceipt);
        object->setProperty ("entries", entries);
        return juce::JSON::toString (juce::var (object), true);
    }
};

void put (const juce::File& file, const juce::String& text)
{
    testing_support::writeText (file, text);
}

// A bundle an interrupted transaction added where nothing was: recovery
// deletes it whenever it gets as far as settling the journal's entries.
juce::var addedBundle (const Sandbox& box)
{
    makeBundle (box.au().getChildFile ("Tessaly.component"), "added");
    return juce::Array<juce::var> { entry ("AU", "Tessaly.component", false) };
}

// Each row either has recovery ignore the journal, read it and settle it, or refuse it with a
// given message. A refused journal must leave the state folder exactly as it was.
TEST (recovery, journals_that_are_ignored_read_or_refused)
{
    struct Case
    {
        const char* name;
        // An empty result means no file is written, which covers both the absent journal and the
        // folder at the journal's path.
        std::function<juce::String (const Sandbox&)> journal; // written unless empty
        const char* message;                                 // "" when recovery completes
        // When true, the added bundle is deleted, the journal removed, and recovery returns a
        // non-empty message.
        bool settles;                                        // entries acted on, journal gone
    };

    // Builds a valid journal except for its id. The id is a juce::var, so it can be a number or
    // void as well as text.
    const auto withId = [] (juce::var id)
    {
        return [id] (const Sandbox& box)
        {
            Journal journal;
            journal.id = id;
            journal.entries = addedBundle (box);
            return journal.text();
        };
    };

    // Pads the journal with trailing spaces to exactly size bytes. For example, padded (200000)
    // makes a file that the table expects to be accepted, and padded (200001) one refused as too
    // large.
    const auto padded = [] (int size)
    {
        return [size] (const Sandbox& box)
        {
            Journal journal;
            journal.entries = addedBundle (box);
            auto text = journal.text();
            return text + juce::String::repeatedString (" ", size - (int) text.getNumBytesAsUTF8());
        };
    };

    // Splices entries into the JSON verbatim, so it can be an object or a string instead of an
    // array; Journal would always write a well-formed array.
    const auto entriesOf = [] (const juce::String& entries)
    {
        return [entries] (const Sandbox& box)
        {
            addedBundle (box);
            return "{\"id\":\"" + anId + "\",\"committed\":false,\"edition\":\"\",\"entries\":" + entries + "}";
        };
    };

    // A single entry for the added bundle. Eight copies are accepted and a ninth is refused, so
    // the rows pin the entry limit at eight.
    const juce::String one = R"({"format":"AU","bundle":"Tessaly.component","existed":false})";
    juce::StringArray eight;
    for (int i = 0; i < 8; ++i)
        eight.add (one);

    const Case cases[] = {
        { "no journal", [] (const Sandbox& box) { addedBundle (box); return juce::String(); }, "", false },
        { "a folder named like the journal", [] (const Sandbox& box) { addedBundle (box); box.journal().createDirectory(); return juce::String(); }, "", false },
        { "exactly 200000 bytes", padded (200000), "", true },
        { "200001 bytes", padded (200001), "Recovery journal too large.", false },
        { "not JSON", [] (const Sandbox& box) { addedBundle (box); return juce::String ("not json"); }, "Invalid service metadata.", false },
        { "an array", [] (const Sandbox& box) { addedBundle (box); return juce::String ("[1,2]"); }, "Invalid service metadata.", false },
        { "upper-case id", withId (anId.toUpperCase()), "Installer journal needs manual recovery.", false },
        { "dashed id", withId ("01234567-89ab-cdef-0123-456789abcdef"), "Installer journal needs manual recovery.", false },
        { "31 digits", withId (anId.dropLastCharacters (1)), "Installer journal needs manual recovery.", false },
        { "33 digits", withId (anId + "0"), "Installer journal needs manual recovery.", false },
        { "numeric id", withId (12345), "Installer journal needs manual recovery.", false },
        { "no id", withId (juce::var()), "Installer journal needs manual recovery.", false },
        { "one entry", entriesOf ("[" + one + "]"), "", true },
        { "eight entries", entriesOf ("[" + eight.joinIntoString (",") + "]"), "", true },
        { "nine entries", entriesOf ("[" + eight.joinIntoString (",") + "," + one + "]"), "Invalid recovery journal.", false },
        { "entries as an object", entriesOf (one), "Invalid recovery journal.", false },
        { "entries as text", entriesOf ("\"[]\""), "Invalid recovery journal.", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        const auto text = c.journal (box);

        if (text.isNotEmpty())
            put (box.journal(), text);

        // A snapshot of the state folder, compared afterwards for every case that must not settle:
        // the journal, or the folder in its place, is left untouched.
        const auto journalBefore = treeOf (box.state());

        // Successful recovery returns a message only when it acted on entries, so an empty result
        // must match a case that does not settle.
        if (juce::String (c.message).isEmpty())
            EXPECT_EQ (qv::recoverUnlocked (box.state(), box.destinations()).isEmpty(), ! c.settles);
        else
            EXPECT_FAILURE (qv::recoverUnlocked (box.state(), box.destinations()), c.message);

        // The probe bundle survives exactly when the entries were not settled, whether recovery
        // ignored the journal or refused it.
        EXPECT_EQ (box.au().getChildFile ("Tessaly.component").exists(), ! c.settles);

        if (c.settles)
            EXPECT_FALSE (box.journal().exists());
        else
            EXPECT_EQ (treeOf (box.state()), journalBefore);
    }
}

TEST (recovery, text_that_is_not_utf8_is_not_a_journal)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());
    // The id holds two bytes that are not valid UTF-8. sizeof - 1 drops the array's terminating
    // null, so that byte is not written.
    const char bytes[] = "{\"id\":\"\xff\xfe\"}";
    testing_support::writeBytes (box.journal(), bytes, sizeof (bytes) - 1);

    // Undecodable text is refused like any other non-JSON, and the journal is kept for manual
    // handling.
    EXPECT_FAILURE (qv::recoverUnlocked (box.state(), box.destinations()), "Invalid service metadata.");
    EXPECT_TRUE (box.journal().existsAsFile());
}

TEST (recovery, a_linked_journal_or_state_folder_is_refused)
{
    // In one case only the journal file is a link to a real journal elsewhere. In the other the
    // whole state folder is a link to the real journal's folder.
    for (const bool linkFolder : { false, true })
    {
        SCOPED_TRACE (linkFolder ? "state folder" : "journal");
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        Journal journal;
        journal.entries = addedBundle (box);
        const auto real = folder.child ("real/transaction.json");
        put (real, journal.text());

        const auto link = linkFolder ? box.state() : box.journal();
        // Linking only the journal needs a real state folder to hold the link.
        if (! linkFolder)
            box.state().createDirectory();
        // juce::File::createSymbolicLink makes a link at link that points to the real file or
        // folder, replacing anything already there.
        ASSERT_TRUE ((linkFolder ? real.getParentDirectory() : real).createSymbolicLink (link, true));

        // The refusal names the link's own path, not the path it points to.
        EXPECT_FAILURE (qv::recoverUnlocked (box.state(), box.destinations()),
                        ("A destination contains a symbolic link: " + link.getFullPathName()).toStdString());
        // Nothing was acted on: the linked-to journal survives and the probe bundle is not
        // deleted.
        EXPECT_TRUE (real.existsAsFile());
        EXPECT_TRUE (box.au().getChildFile ("Tessaly.component").exists());
    }
}

TEST (recovery, a_linked_receipt_is_neither_removed_nor_written_through)
{
    // Without a previous receipt the receipt is deleted, with one it is
    // written: through a link, neither happens.
    for (const char* previousReceipt : { "", "old" })
    {
        SCOPED_TRACE (previousReceipt);
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        const auto elsewhere = folder.child ("elsewhere/receipt.json");
        put (elsewhere, "someone else's");
        Journal journal;
        journal.previousReceipt = previousReceipt;
        put (box.journal(), journal.text());
        // The journal's default edition is Free, so recovery's receipt for it is
        // free-release.json; the edition table below shows the edition selecting the file.
        const auto receipt = box.state().getChildFile ("free-release.json");
        ASSERT_TRUE (elsewhere.createSymbolicLink (receipt, true));

        EXPECT_FAILURE (qv::recoverUnlocked (box.state(), box.destinations()),
                        ("A destination contains a symbolic link: " + receipt.getFullPathName()).toStdString());
        EXPECT_TRUE (receipt.isSymbolicLink());
        EXPECT_EQ (elsewhere.loadFileAsString(), "someone else's");
        EXPECT_TRUE (box.journal().existsAsFile());
    }
}

// Each row is one committed/existed combination with a set of leftovers on disk. The row gives the
// message recovery must return and the bundle that must end at the target, with no backup or
// staged copy left behind.
TEST (recovery, each_entry_is_settled_by_the_decision_table)
{
    // What is at the target T, its backup O and its staged copy N before, and
    // what the target holds after. "" is nothing.
    struct Case
    {
        bool committed, existed;
        const char *target, *backup, *staged;
        const char* after;
        bool keptBackup = false; // committed, but the old bundle stays
        // Writes "retire": true into the entry, for a bundle the transaction meant to remove.
        bool retire = false;
    };

    const Case cases[] = {
        { true, true, "new", "old", "", "new" },      // committed: backup deleted
        { true, true, "new", "old", "new", "new" },   // and a leftover staged copy
        { true, false, "new", "", "", "new" },        // nothing to delete
        { false, true, "new", "old", "", "old" },     // replaced: old one back
        { false, true, "", "old", "new", "old" },     // moved aside only
        { false, true, "old", "", "new", "old" },     // only staged
        { false, false, "new", "", "", "" },          // added where nothing was
        { false, false, "other", "", "new", "other" }, // not ours: staged copy still there
        { false, false, "", "", "new", "" },          // staged, not moved
        // Committed, but the moves did not reach the disk: the staged copy
        // goes in before the backup goes.
        { true, true, "", "old", "new", "new" },
        { true, false, "", "", "new", "new" },
        // Committed, and neither the new bundle nor its staged copy is left:
        // the old one rather than none.
        { true, true, "", "old", "", "old", true },
        // A retired bundle was meant to go: only its backup is left to delete.
        { true, true, "", "old", "", "", false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.committed ? "committed" : "uncommitted") + (c.existed ? ", existed" : ", new") + (c.retire ? ", retired" : "") + ", target " + c.target
                      + ", backup " + c.backup + ", staged " + c.staged);
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        // The backup and staged copies sit beside the target and carry the journal's id in their
        // names, so recovery can find them from the entry alone.
        const auto target = box.au().getChildFile ("Maravel Free.component");
        const auto backup = box.au().getChildFile (".qv-old-" + anId + "-Maravel Free.component");
        const auto staged = box.au().getChildFile (".qv-new-" + anId + "-Maravel Free.component");

        const std::pair<juce::File, const char*> contents[] = { { target, c.target }, { backup, c.backup }, { staged, c.staged } };

        // Each tag becomes the bundle's content, so a tree comparison tells "old" from "new" or
        // "other". An empty tag leaves that path absent.
        for (const auto& [file, tag] : contents)
            if (juce::String (tag).isNotEmpty())
                makeBundle (file, tag);

        // The expected tree comes from a bundle made outside the sandbox with the after tag, so it
        // matches the target by content only. It stays empty when nothing must remain.
        engine_testing::Tree expected;
        if (juce::String (c.after).isNotEmpty())
        {
            makeBundle (folder.child ("expected/Maravel Free.component"), c.after);
            expected = treeOf (folder.child ("expected/Maravel Free.component"));
        }

        Journal journal;
        journal.committed = c.committed;
        auto settled = entry ("AU", "Maravel Free.component", c.existed);
        if (c.retire)
            settled.getDynamicObject()->setProperty ("retire", true);
        journal.entries = juce::Array<juce::var> { settled };
        put (box.journal(), journal.text());

        const auto said = qv::recoverUnlocked (box.state(), box.destinations());
        // An install that replaced nothing had no previous release.
        EXPECT_EQ (said, ! c.committed ? (c.existed ? "Recovered an interrupted install: rolled back to the previous release."
                                                    : "Recovered an interrupted install: removed the unfinished first install.")
                         : c.keptBackup ? "Recovered an interrupted install: the new release did not reach the disk in full, so the previous plugin was kept; install again."
                                        : "Recovered an interrupted install: finished the new release.");

        EXPECT_EQ (treeOf (target), expected);
        EXPECT_EQ (target.exists(), ! expected.empty());
        // Any backup or staged copy still in the sandbox fails the case, and the message lists
        // them.
        EXPECT_TRUE (box.leftovers().isEmpty()) << box.leftovers().joinIntoString (", ");
        EXPECT_FALSE (box.journal().exists());
    }
}

TEST (recovery, receipt_is_restored_only_for_an_uncommitted_journal)
{
    struct Case
    {
        const char* name;
        bool committed;
        const char* edition;
        const char* previousReceipt;
        const char* message;
        const char* freeAfter; // "" when the file is gone
        const char* premiumAfter;
    };

    // Committed keeps both new receipts. Uncommitted Free deletes free-release.json when there is
    // no previous receipt, or writes the previous one back byte for byte, CRLF included. Premium
    // touches only premium-release.json. A lower-case edition is refused with nothing changed, and
    // an empty edition restores no receipt.
    const Case cases[] = {
        { "committed", true, "Free", "old", "", "new free", "new premium" },
        { "no previous receipt", false, "Free", "", "", "", "new premium" },
        { "previous receipt", false, "Free", "old\r\nline", "", "old\r\nline", "new premium" },
        { "other edition", false, "Premium", "", "", "new free", "" },
        { "lower-case edition", false, "free", "old", "Unsafe recovery receipt.", "new free", "new premium" },
        { "empty edition", false, "", "old", "", "new free", "new premium" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder folder;
        const Sandbox box (folder.path());
        const auto free = box.state().getChildFile ("free-release.json");
        const auto premium = box.state().getChildFile ("premium-release.json");
        put (free, "new free");
        put (premium, "new premium");

        Journal journal;
        journal.committed = c.committed;
        journal.edition = c.edition;
        journal.previousReceipt = c.previousReceipt;
        journal.entries = addedBundle (box);
        put (box.journal(), journal.text());

        // On success the returned message is not checked here, only the files left behind.
        if (juce::String (c.message).isEmpty())
            qv::recoverUnlocked (box.state(), box.destinations());
        else
            EXPECT_FAILURE (qv::recoverUnlocked (box.state(), box.destinations()), c.message);

        EXPECT_EQ (free.existsAsFile() ? free.loadFileAsString() : juce::String(), c.freeAfter);
        EXPECT_EQ (premium.existsAsFile() ? premium.loadFileAsString() : juce::String(), c.premiumAfter);

        // Every entry is settled before the receipt; the journal goes last.
        EXPECT_EQ (box.au().getChildFile ("Tessaly.component").exists(), c.committed);
        // The journal stays only when recovery stopped with an error; otherwise it is removed
        // after the receipt.
        EXPECT_EQ (box.journal().exists(), juce::String (c.message).isNotEmpty());
    }
}

// Recovery settles entries in order and stops at the first one whose target it refuses. Entries
// before that one are finished, and the VST3 entry after it, the receipt and the journal are all
// left alone.
TEST (recovery, a_refused_entry_stops_with_the_earlier_ones_settled)
{
    TemporaryFolder folder;
    const Sandbox box (folder.path());

    // Entry 1 was replaced, entry 2 added; entry 4 was replaced too.
    makeBundle (box.au().getChildFile ("Maravel Free.component"), "new");
    makeBundle (box.au().getChildFile (".qv-old-" + anId + "-Maravel Free.component"), "old");
    makeBundle (box.au().getChildFile ("Tessaly.component"), "new");
    makeBundle (box.vst3().getChildFile ("Maravel Free.vst3"), "new");
    makeBundle (box.vst3().getChildFile (".qv-old-" + anId + "-Maravel Free.vst3"), "old");
    // The expected Components folder: entry 1 rolled back to "old" under its own name, and entry
    // 2's added bundle deleted.
    makeBundle (folder.child ("old/Maravel Free.component"), "old");
    // Entry 4 is never reached, so its replaced bundle and its backup must stay exactly as they
    // are.
    const auto vst3Before = treeOf (box.vst3());

    Journal journal;
    journal.entries = juce::Array<juce::var> { entry ("AU", "Maravel Free.component", true),
                                               entry ("AU", "Tessaly.component", false),
                                               entry ("AU", "../Tessaly.component", true),
                                               entry ("VST3", "Maravel Free.vst3", true) };
    put (box.journal(), journal.text());
    // The receipt is settled after all entries, so the refusal leaves it as the run left it.
    put (box.state().getChildFile ("free-release.json"), "new receipt");

    EXPECT_FAILURE (qv::recoverUnlocked (box.state(), box.destinations()), "Unsafe recovery destination.");

    EXPECT_EQ (treeOf (box.au()), treeOf (folder.child ("old")));
    EXPECT_EQ (treeOf (box.vst3()), vst3Before);
    EXPECT_EQ (box.state().getChildFile ("free-release.json").loadFileAsString(), "new receipt");
    EXPECT_TRUE (box.journal().existsAsFile());
}

TEST (recovery, target_of_an_entry)
{
    // Only paths are computed, so these folders need not exist.
    const qv::Destinations destinations { { "AU", juce::File ("/plugins/Components") }, { "VST3", juce::File ("/plugins/VST3") } };

    struct Case
    {
        const char* entry;
        const char* target; // "" when refused
        const char* message;
    };

    // A VST3 entry with legacySubfolder true resolves into a fixed subfolder. An AU entry with
    // legacySubfolder present is refused even when it is false, and so is a non-boolean value. The
    // bundle must be a known name with the extension its format takes, written with the exact
    // case, with no path parts.
    const Case cases[] = {
        { R"({"format":"AU","bundle":"Maravel Free.component"})", "/plugins/Components/Maravel Free.component", "" },
        { R"({"format":"VST3","bundle":"Tessaly Beta.vst3"})", "/plugins/VST3/Tessaly Beta.vst3", "" },
        { R"({"format":"VST3","bundle":"Tessaly.vst3","legacySubfolder":false})", "/plugins/VST3/Tessaly.vst3", "" },
        { R"({"format":"VST3","bundle":"Tessaly.vst3","legacySubfolder":true})", "/plugins/VST3/Ondrel/Tessaly.vst3", "" },
        { R"({"format":"AU","bundle":"Maravel Free.vst3"})", "", "Unsafe recovery destination." },
        { R"({"format":"VST3","bundle":"Maravel Free.component"})", "", "Unsafe recovery destination." },
        { R"({"format":"AU","bundle":"maravel free.component"})", "", "Unsafe recovery destination." },
        { R"({"format":"VST3","bundle":"../Tessaly.vst3"})", "", "Unsafe recovery destination." },
        { R"({"format":"VST3","bundle":"Ondrel/Tessaly.vst3"})", "", "Unsafe recovery destination." },
        { R"({"format":"VST2","bundle":"Tessaly.vst3"})", "", "Unsafe recovery destination." },
        { R"({"format":"vst3","bundle":"Tessaly.vst3"})", "", "Unsafe recovery destination." },
        { R"({"bundle":"Tessaly.vst3"})", "", "Unsafe recovery destination." },
        { R"({"format":"AU","bundle":"Tessaly.component","legacySubfolder":false})", "", "Unsafe legacy recovery destination." },
        { R"({"format":"VST3","bundle":"Tessaly.vst3","legacySubfolder":"true"})", "", "Unsafe legacy recovery destination." },
        { R"({"format":"VST3","bundle":"Tessaly.vst3","legacySubfolder":null})", "", "Unsafe legacy recovery destination." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        const auto entry = qv::json (c.entry);

        if (juce::String (c.message).isEmpty())
            EXPECT_EQ (qv::recoveryTarget (entry, destinations).getFullPathName(), c.target);
        else
            EXPECT_FAILURE (qv::recoveryTarget (entry, destinations), c.message);
    }

    // An entry that is not an object, here a bare string, is refused like an unknown bundle.
    EXPECT_FAILURE (qv::recoveryTarget (juce::var ("Tessaly.vst3"), destinations), "Unsafe recovery destination.");
}

TEST (recovery, known_bundle_names)
{
    struct Case
    {
        const char* bundle;
        const char* format;
        bool known;
    };

    // A name is known only in its exact spelling and case. "AU" takes ".component", and every
    // other format string, even an unknown one, takes ".vst3". Names with extra words, a leading
    // space, a folder part or nothing at all are refused.
    const Case cases[] = {
        { "Maravel Free Beta.component", "AU", true },
        { "Maravel Premium Beta.vst3", "VST3", true },
        { "Tessaly Beta.vst3", "VST3", true },
        { "Maravel Free.vst3", "VST3", true },
        { "Maravel Premium.component", "AU", true },
        { "Tessaly.component", "AU", true },
        { "Tessaly.vst3", "Other", true }, // every format but "AU" takes ".vst3"
        { "Tessaly.vst3", "AU", false },
        { "Tessaly.component", "VST3", false },
        { "Tessaly.component", "au", false },
        { "tessaly.vst3", "VST3", false },
        { "Tessaly.VST3", "VST3", false },
        { "Tessaly", "VST3", false },
        { "Maravel.vst3", "VST3", false },
        { "Maravel Free Beta 2.vst3", "VST3", false },
        { " Tessaly.vst3", "VST3", false },
        { "Ondrel/Tessaly.vst3", "VST3", false },
        { "../Tessaly.vst3", "VST3", false },
        { "", "VST3", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.bundle) + " for " + c.format);
        EXPECT_EQ (qv::knownBundle (c.bundle, c.format), c.known);
    }
}
} // namespace
