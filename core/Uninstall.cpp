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

    // A retire entry for each bundle the plan removes, in the plan's order.
    juce::Array<juce::var> retireEntries (const RemovalPlan& plan)
    {
        juce::Array<juce::var> entries;

        for (const auto& bundle : plan.removes)
            entries.add (retireEntry (bundle.format, bundle.name));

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

RemovalPlan planRemoval (const juce::String& edition, const juce::File& state, const Destinations& destinations)
{
    RemovalPlan plan;
    plan.release = installedRelease (state, edition);

    if (! plan.release.has_value())
        return plan;

    // Any receipt of the other edition, even one that does not verify, keeps
    // the shared bundles: removing what another edition uses loses more than
    // leaving a bundle behind.
    const auto other = otherEditionOf (edition);
    const auto otherReceipt = receiptFile (state, other);
    safeAncestors (otherReceipt);
    const auto sharedGoes = ! occupied (otherReceipt);

    for (const auto& [format, folder] : destinations)
    {
        for (const auto shared : { false, true })
        {
            const auto bundle = bundleFolderName (shared ? plan.release->placement() : plan.release->bundle(), format);
            const auto target = folder.getChildFile (bundle);

            if (shared && ! sharedGoes)
            {
                // Only named, never touched: its links are the other edition's business.
                if (occupied (target))
                    plan.sharedKeptFor = other;

                continue;
            }

            safeAncestors (target);

            if (occupied (target))
                plan.removes.push_back ({ format, bundle, shared });
        }
    }

    return plan;
}

juce::String removalQuestion (const juce::String& edition, const RemovalPlan& plan)
{
    const juce::String presets ("? Your presets stay where they are.");
    const auto sharedGoes = std::any_of (plan.removes.begin(), plan.removes.end(), [] (const auto& bundle) { return bundle.shared; });

    if (! plan.release.has_value() || ! sharedGoes)
    {
        const auto stays = sharedStays (plan);
        return "Remove Maravel " + edition + presets + (stays.isNotEmpty() ? "\n" + stays : juce::String());
    }

    const auto hasFormat = [&] (const juce::String& format)
    {
        return std::any_of (plan.removes.begin(), plan.removes.end(), [&] (const auto& bundle) { return bundle.format == format; });
    };

    juce::StringArray formats;
    if (hasFormat ("VST3"))
        formats.add ("VST3");
    if (hasFormat ("AU"))
        formats.add ("Audio Unit");

    return "Remove " + plan.release->bundle() + " and " + plan.release->placement() + " (" + formats.joinIntoString (" and ") + ")"
           + presets;
}

juce::String removalQuestion (const juce::String& edition)
{
    try
    {
        return removalQuestion (edition, planRemoval (edition, stateDirectory(), destinations()));
    }
    catch (const std::exception&)
    {
        // The removal itself refuses with the reason.
        return removalQuestion (edition, RemovalPlan {});
    }
}

juce::String sharedStays (const RemovalPlan& plan)
{
    if (! plan.release.has_value() || plan.sharedKeptFor.isEmpty())
        return {};

    return plan.release->placement() + " stays: Maravel " + plan.sharedKeptFor + " uses it.";
}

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

    const auto plan = planRemoval (edition, state, destinations);

    if (! plan.release.has_value())
    {
        discardWaitingDownload (state, edition);
        return "Maravel " + edition + " is not installed by this installer.";
    }

    const auto entries = retireEntries (plan);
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

    if (const auto stays = sharedStays (plan); stays.isNotEmpty())
        progress (stays);

    // Bytes of a download of the edition would only wait for an install no
    // one asked for.
    discardWaitingDownload (state, edition);

    return "Removed " + plan.release->version + " / " + edition + ". Your presets stay where they are.";
}

juce::String runUninstall (const juce::String& edition, const Progress& progress)
{
    // Before recovery or anything else moves a bundle a running host may have loaded.
    requireNoAudioHostRunning();
    return uninstall (edition, stateDirectory(), destinations(), progress, requireNoAudioHostRunning);
}
} // namespace qv
