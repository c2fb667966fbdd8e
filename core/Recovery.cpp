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

    void settleEntry (const juce::var& entry, const juce::String& id, bool committed, const Destinations& destinations)
    {
        const auto format = memberText (entry, "format");
        require (destinations.count (format) > 0 && knownBundle (memberText (entry, "bundle"), format), "Unsafe recovery destination.");

        const auto target = recoveryTarget (entry, destinations);
        const auto backup = backupOf (target, id);
        const auto staged = stagedCopy (target, id);

        safeAncestors (target);
        safeAncestors (backup);
        safeAncestors (staged);

        // The message of the last change made, for a failure to make it durable.
        juce::String change;

        if (occupied (backup))
        {
            if (committed)
            {
                change = "Cannot remove completed update backup.";
                require (removeTree (backup), change);
            }
            else
            {
                // The target holds nothing or the new bundle; the backup is the old one.
                if (occupied (target))
                    require (removeTree (target), "Cannot remove interrupted replacement.");

                move (backup, target);
                change = "Could not move " + backup.getFileName() + ".";
            }
        }
        else if (! committed && ! memberTruth (entry, "existed") && occupied (target) && ! occupied (staged))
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

        // Settled on disk before the journal that describes it can go.
        if (change.isNotEmpty())
            require (syncPath (target.getParentDirectory()), change);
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
    for (const auto& entry : *entries.getArray())
        settleEntry (entry, id, committed, destinations);

    restoreReceipt (journal, state);

    // Last, so that any failure above leaves the journal for the next try.
    require (journalPath.deleteFile(), "Cannot clear recovery journal.");

    return committed ? "Recovered an interrupted install: finished the new release."
                     : "Recovered an interrupted install: rolled back to the previous release.";
}

juce::String recover (const juce::File& state, const Destinations& destinations)
{
    const InstallationLock lock;
    return recoverUnlocked (state, destinations);
}
} // namespace qv
