#include "Internal.h"

namespace qv
{
namespace
{
    // Reads at most one byte more than the limit, so a journal that grows
    // after its size was looked at is still refused.
    juce::String readJournal (const juce::File& journal)
    {
        require (journal.getSize() <= largestJournal, "Recovery journal too large.");

        juce::MemoryBlock bytes;
        juce::FileInputStream stream (journal);

        if (stream.openedOk())
            stream.readIntoMemoryBlock (bytes, largestJournal + 1);

        require ((juce::int64) bytes.getSize() <= largestJournal, "Recovery journal too large.");

        // JUCE decodes malformed UTF-8 leniently; such text is no JSON anyway.
        const auto* text = static_cast<const char*> (bytes.getData());
        require (juce::CharPointer_UTF8::isValidString (text, (int) bytes.getSize()), "Invalid service metadata.");
        return juce::String::fromUTF8 (text, (int) bytes.getSize());
    }

    // A committed entry: the new bundle goes in place before any backup goes.
    // When neither the new bundle nor its staged copy is left (their moves
    // never reached the disk), the backup stays at the target: a plug-in
    // rather than none. A retired bundle only loses its backup. change is the
    // message of the last change made.
    bool finishEntry (const juce::var& entry, const juce::File& target, const juce::File& backup, const juce::File& staged, juce::String& change)
    {
        bool keptBackup = false;

        if (! memberTruth (entry, "retire") && ! occupied (target) && (occupied (staged) || occupied (backup)))
        {
            keptBackup = ! occupied (staged);
            const auto source = keptBackup ? backup : staged;
            move (source, target);

            // In place on disk before anything that could replace it is deleted.
            require (syncPath (target.getParentDirectory()), "Could not move " + source.getFileName() + ".");
        }

        if (occupied (backup))
        {
            change = "Cannot remove completed update backup.";
            require (removeTree (backup), change);
        }

        if (occupied (staged))
        {
            change = "Cannot clean staged update.";
            require (removeTree (staged), change);
        }

        return keptBackup;
    }

    // An uncommitted entry: the old bundle goes back, or what the transaction
    // added goes. change is the message of the last change made.
    void undoEntry (const juce::var& entry, const juce::File& target, const juce::File& backup, const juce::File& staged, juce::String& change)
    {
        if (occupied (backup))
        {
            // The target holds nothing or the new bundle; the backup is the old one.
            if (occupied (target))
                require (removeTree (target), "Cannot remove interrupted replacement.");

            move (backup, target);
            change = "Could not move " + backup.getFileName() + ".";
        }
        else if (! memberTruth (entry, "existed") && occupied (target) && ! occupied (staged))
        {
            // The staged copy is gone, so what is at the target is the bundle
            // this transaction added where nothing was before.
            change = "Cannot roll back interrupted new install.";
            require (removeTree (target), change);
        }

        if (occupied (staged))
        {
            change = "Cannot clean staged update.";
            require (removeTree (staged), change);
        }
    }

    // Settles one entry. Returns true when a committed entry kept its backup.
    bool settleEntry (const juce::var& entry, const juce::String& id, bool committed, const Destinations& destinations)
    {
        const auto format = memberText (entry, "format");
        require (destinations.count (format) > 0 && knownBundle (memberText (entry, "bundle"), format), "Unsafe recovery destination.");

        const auto target = recoveryTarget (entry, destinations);
        const auto backup = backupOf (target, id);
        const auto staged = stagedCopy (target, id);

        safeAncestors (target);
        safeAncestors (backup);
        safeAncestors (staged);

        juce::String change;
        bool keptBackup = false;

        if (committed)
            keptBackup = finishEntry (entry, target, backup, staged, change);
        else
            undoEntry (entry, target, backup, staged, change);

        // Settled on disk before the journal that describes it can go.
        if (change.isNotEmpty())
            require (syncPath (target.getParentDirectory()), change);

        return keptBackup;
    }

    void restoreReceipt (const juce::var& journal, const juce::File& state)
    {
        const auto edition = memberText (journal, "edition");

        if (edition.isEmpty() || memberTruth (journal, "committed"))
            return;

        require (edition == "Free" || edition == "Premium", "Unsafe recovery receipt.");

        const auto receipt = receiptFile (state, edition);
        const auto previous = memberText (journal, "previousReceipt");

        // Deleting would remove a linked receipt without a word; like the
        // write, refuse it.
        safeAncestors (receipt);

        if (previous.isNotEmpty())
            write (receipt, previous);
        else if (receipt.existsAsFile())
            require (receipt.deleteFile() && syncPath (state), "Cannot restore installer receipt.");
    }
} // namespace

bool recoveryPending (const juce::File& state)
{
    return journalFile (state).existsAsFile();
}

juce::String recoverUnlocked (const juce::File& state, const Destinations& destinations)
{
    sweepStaging (state);

    const auto journalPath = journalFile (state);

    if (! journalPath.existsAsFile())
        return {};

    safeAncestors (journalPath);

    const auto journal = json (readJournal (journalPath));
    const auto id = memberText (journal, "id");
    require (matches (id, "[a-f0-9]{32}"), "Installer journal needs manual recovery.");

    const auto entries = journal.getProperty ("entries", juce::var());
    require (entries.isArray() && entries.size() <= mostJournalEntries, "Invalid recovery journal.");

    const auto committed = memberTruth (journal, "committed");

    // One entry at a time: a refused entry stops recovery with the earlier
    // ones settled and the later ones untouched.
    bool keptBackup = false;
    bool replacedAny = false;

    for (const auto& entry : *entries.getArray())
    {
        keptBackup = settleEntry (entry, id, committed, destinations) || keptBackup;
        replacedAny = replacedAny || memberTruth (entry, "existed");
    }

    restoreReceipt (journal, state);

    // Last, so that any failure above leaves the journal for the next try.
    require (journalPath.deleteFile(), "Cannot clear recovery journal.");

    // An install that replaced nothing had no previous release to go back to:
    // undoing it removed what it had added.
    if (! committed && ! replacedAny)
        return "Recovered an interrupted install: removed the unfinished first install.";

    if (! committed)
        return "Recovered an interrupted install: rolled back to the previous release.";

    if (keptBackup)
        return "Recovered an interrupted install: the new release did not reach the disk in full, so the previous plugin was kept; install again.";

    return "Recovered an interrupted install: finished the new release.";
}

juce::String recover (const juce::File& state, const Destinations& destinations)
{
    // Without a state folder there is no journal and no staging to settle,
    // and no reason to make the folder for the lock.
    if (! occupied (state))
        return {};

    const InstallationLock lock;
    return recoverUnlocked (state, destinations);
}
} // namespace qv
