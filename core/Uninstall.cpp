#include "Internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

// An uninstall is an install transaction made of retire entries alone: each
// bundle moves to its backup, the receipt goes, the journal commits and
// recovery deletes the backups. Before the commit, recovery moves the backups
// back and writes the receipt again from "previousReceipt".

namespace qv
{
namespace
{
    juce::String otherEditionOf (const juce::String& edition)
    {
        return edition == "Free" ? "Premium" : "Free";
    }

    // The release the edition's receipt names, read as installedVersion reads
    // it: none without a receipt or when it does not verify. A linked receipt
    // is refused rather than read as none.
    std::optional<Release> installedRelease (const juce::File& state, const juce::String& edition)
    {
        const auto receipt = receiptFile (state, edition);
        safeAncestors (receipt);

        if (! receipt.existsAsFile())
            return {};

        try
        {
            return verifyFeed (receipt.loadFileAsString(), edition, platformName(), 0, false, releasePublicKey());
        }
        catch (const std::exception&)
        {
            return {};
        }
    }

    juce::var retireEntry (const juce::String& format, const juce::String& bundle)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("format", format);
        object->setProperty ("bundle", bundle);
        object->setProperty ("existed", true);
        object->setProperty ("retire", true);
        return object;
    }

    // A retire entry for each bundle of the release present in a destination
    // folder: per format in map order the main bundle, then the shared one
    // when it goes too. Nothing outside these known names is ever planned.
    juce::Array<juce::var> planRemoval (const Release& release, bool removeShared, const Destinations& destinations)
    {
        juce::StringArray plugIns { release.bundle() };

        if (removeShared)
            plugIns.add (release.placement());

        juce::Array<juce::var> entries;

        for (const auto& [format, folder] : destinations)
        {
            for (const auto& plugIn : plugIns)
            {
                const auto bundle = bundleFolderName (plugIn, format);
                const auto target = folder.getChildFile (bundle);
                safeAncestors (target);

                if (occupied (target))
                    entries.add (retireEntry (format, bundle));
            }
        }

        return entries;
    }

    void writeRemovalJournal (const juce::File& state,
                              const juce::String& id,
                              bool committed,
                              const juce::String& edition,
                              const juce::String& previousReceipt,
                              const juce::Array<juce::var>& entries)
    {
        auto list = nlohmann::ordered_json::array();

        for (const auto& item : entries)
        {
            auto entry = nlohmann::ordered_json::object();
            entry["format"] = memberText (item, "format").toStdString();
            entry["bundle"] = memberText (item, "bundle").toStdString();
            entry["existed"] = true;
            entry["retire"] = true;
            list.push_back (entry);
        }

        auto journal = nlohmann::ordered_json::object();
        journal["id"] = id.toStdString();
        journal["committed"] = committed;
        journal["edition"] = edition.toStdString();
        journal["previousReceipt"] = previousReceipt.toStdString();
        journal["entries"] = list;

        const auto text = journal.dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

        // Recovery refuses a larger journal unread (write adds a CR per line).
        const auto lineFeeds = std::count (text.begin(), text.end(), '\n');
        require ((juce::int64) (text.size() + (size_t) lineFeeds) <= largestJournal, "Cannot write installer state.");

        write (journalFile (state), juce::String::fromUTF8 (text.data(), (int) text.size()));
    }

    // Moves each bundle to its backup; the folders are synced afterwards, so
    // the moves are on disk before the receipt goes and the journal commits.
    void moveBundlesToBackups (const juce::Array<juce::var>& entries, const juce::String& id, const Destinations& destinations, const Progress& progress)
    {
        juce::Array<juce::File> folders;

        for (const auto& item : entries)
        {
            // The same check recovery makes on the entry.
            const auto target = recoveryTarget (item, destinations);

            // Something may have gone since planning; then there is nothing to keep.
            if (occupied (target))
                move (target, backupOf (target, id));

            folders.addIfNotAlreadyThere (target.getParentDirectory());
            progress ("Removing / " + target.getFileName());
        }

        for (const auto& folder : folders)
        {
            if (! syncPath (folder))
            {
                const std::error_code error (errno, std::generic_category());
                throw Failure ("Could not move out of " + folder.getFileName() + ": " + error.message());
            }
        }
    }

    void removeReceipt (const juce::File& state, const juce::String& edition)
    {
        const auto receipt = receiptFile (state, edition);
        safeAncestors (receipt);
        require (receipt.deleteFile() && syncPath (state), "Cannot write installer state.");
    }

    // After a failure: recovery puts the bundles and the receipt back. If that
    // fails too, the caller hears about the recovery, and the journal stays.
    void undoRemoval (const juce::File& state, const Destinations& destinations)
    {
        try
        {
            recoverUnlocked (state, destinations);
        }
        catch (const std::exception& failure)
        {
            throw Failure ("Removal interrupted; recovery needs attention: " + juce::String::fromUTF8 (failure.what()));
        }
    }
} // namespace

juce::String uninstall (const juce::String& edition,
                        const juce::File& state,
                        const Destinations& destinations,
                        const Progress& progress,
                        const std::function<void()>& beforeRemove)
{
    // Only the two editions have receipts and bundle names.
    jassert (edition == "Free" || edition == "Premium");
    jassert (progress != nullptr);

    // Without a state folder there is no receipt and no journal, and no
    // reason to make the folder for the lock.
    if (! occupied (state))
        return "Maravel " + edition + " is not installed by this installer.";

    const InstallationLock lock;

    safeAncestors (state);
    recoverUnlocked (state, destinations);

    const auto release = installedRelease (state, edition);

    if (! release.has_value())
        return "Maravel " + edition + " is not installed by this installer.";

    // Any receipt of the other edition, even one that does not verify, keeps
    // the shared bundles: removing what another edition uses loses more than
    // leaving a bundle behind.
    const auto otherReceipt = receiptFile (state, otherEditionOf (edition));
    safeAncestors (otherReceipt);

    const auto entries = planRemoval (*release, ! occupied (otherReceipt), destinations);
    jassert (entries.size() <= mostJournalEntries);

    const auto id = juce::Uuid().toString();
    const auto previousReceipt = receiptFile (state, edition).loadFileAsString();
    writeRemovalJournal (state, id, false, edition, previousReceipt, entries);

    // From here on recovery can settle the transaction, so every failure,
    // whatever its type, is undone through it.
    try
    {
        if (beforeRemove)
            beforeRemove();

        moveBundlesToBackups (entries, id, destinations, progress);
        removeReceipt (state, edition);
        writeRemovalJournal (state, id, true, edition, previousReceipt, entries);

        // Committed: recovery deletes the backups and the journal.
        recoverUnlocked (state, destinations);
    }
    catch (...)
    {
        undoRemoval (state, destinations);
        throw;
    }

    return "Removed " + release->version + " / " + edition + ". Your presets stay where they are.";
}

juce::String runUninstall (const juce::String& edition, const Progress& progress)
{
    // Before recovery or anything else moves a bundle a running host may have loaded.
    requireNoAudioHostRunning();
    return uninstall (edition, stateDirectory(), destinations(), progress, requireNoAudioHostRunning);
}
} // namespace qv
