#include "Internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qv
{
namespace
{
    namespace fs = std::filesystem;

    //==============================================================================
    // The journal

    juce::var entry (const juce::String& format, const juce::String& bundle, bool existed)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("format", format);
        object->setProperty ("bundle", bundle);
        object->setProperty ("existed", existed);
        return object;
    }

    juce::var retireEntry (const juce::String& format, const juce::String& bundle)
    {
        auto value = entry (format, bundle, true);
        value.getDynamicObject()->setProperty ("retire", true);
        return value;
    }

    juce::var legacyEntry (const juce::String& bundle)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("format", "VST3");
        object->setProperty ("bundle", bundle);
        object->setProperty ("legacySubfolder", true);
        object->setProperty ("existed", true);
        object->setProperty ("retire", true);
        return object;
    }

    // The previous receipt is any text found on disk, and juce::JSON writes a
    // U+0007 in it as "\a", which no JSON reader (recovery's included)
    // accepts. nlohmann writes standard escapes and, as ordered_json, keeps
    // the members in the order they were added.
    nlohmann::ordered_json toJson (const juce::var& value)
    {
        if (value.isBool())
            return (bool) value;

        if (const auto* array = value.getArray())
        {
            auto result = nlohmann::ordered_json::array();

            for (const auto& element : *array)
                result.push_back (toJson (element));

            return result;
        }

        if (auto* object = value.getDynamicObject())
        {
            auto result = nlohmann::ordered_json::object();

            for (const auto& member : object->getProperties())
                result[member.name.toString().toStdString()] = toJson (member.value);

            return result;
        }

        return value.toString().toStdString();
    }

    void writeJournal (const juce::File& state, const juce::var& journal)
    {
        const auto text = toJson (journal).dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

        // A journal that recovery would refuse unread must never be written:
        // the transaction could then neither be undone nor completed.
        const auto lineFeeds = std::count (text.begin(), text.end(), '\n');
        require ((juce::int64) (text.size() + (size_t) lineFeeds) <= largestJournal, "Cannot write installer state.");

        write (journalFile (state), juce::String::fromUTF8 (text.data(), (int) text.size()));
    }

    juce::var startJournal (const juce::String& id, const Release& release, const juce::File& state)
    {
        const auto receipt = receiptFile (state, release.edition);
        safeAncestors (receipt);

        auto* journal = new juce::DynamicObject();
        journal->setProperty ("id", id);
        journal->setProperty ("committed", false);
        journal->setProperty ("edition", release.edition);
        journal->setProperty ("previousReceipt", receipt.existsAsFile() ? receipt.loadFileAsString() : juce::String());
        return journal;
    }

    //==============================================================================
    // Planning

    void planInstallEntries (juce::Array<juce::var>& entries, const Release& release, const juce::File& staging, const Destinations& destinations)
    {
        for (const auto& [format, folder] : destinations)
        {
            safeAncestors (folder);
            requireFileStep (createDurableFolder (folder), "Cannot create plugin folder.", folder);
            safeAncestors (folder);

            for (const auto& plugIn : { release.bundle(), release.placement() })
            {
                const auto bundle = bundleFolderName (plugIn, format);
                require (staging.getChildFile (format).getChildFile (bundle).isDirectory(), "Missing staged plugin.");

                const auto target = folder.getChildFile (bundle);
                safeAncestors (target);
                entries.add (entry (format, bundle, occupied (target)));
            }
        }
    }

    // A stable release takes the place of its edition's beta and of the shared
    // beta; the other edition's beta stays.
    void planRetireEntries (juce::Array<juce::var>& entries, const Release& release, const Destinations& destinations)
    {
        for (const auto& [format, folder] : destinations)
        {
            for (const auto& plugIn : { "Maravel " + release.edition + " Beta", juce::String ("Tessaly Beta") })
            {
                const auto bundle = bundleFolderName (plugIn, format);
                const auto target = folder.getChildFile (bundle);
                safeAncestors (target);

                if (occupied (target))
                    entries.add (retireEntry (format, bundle));
            }
        }
    }

    void planLegacyEntries (juce::Array<juce::var>& entries, const Release& release, const Destinations& destinations)
    {
        const auto vst3 = destinations.find ("VST3");

        if (vst3 == destinations.end())
            return;

        const auto legacyFolder = vst3->second.getChildFile ("Ondrel");

        for (const auto& plugIn : { release.bundle(), release.placement(), "Maravel " + release.edition + " Beta", juce::String ("Tessaly Beta") })
        {
            const auto bundle = bundleFolderName (plugIn, "VST3");
            const auto target = legacyFolder.getChildFile (bundle);
            safeAncestors (target);

            if (occupied (target))
                entries.add (legacyEntry (bundle));
        }
    }

    //==============================================================================
    // Staging and replacing

    // Copies a staged bundle keeping every file's and folder's mode (JUCE's
    // copy drops the execute bits). A bundle holds only folders and regular
    // files, so anything else fails the copy; the destination must be new.
    bool copyBundle (const fs::path& source, const fs::path& destination)
    {
        std::error_code error;
        const auto status = fs::symlink_status (source, error);

        if (error)
            return false;

        if (fs::is_regular_file (status))
            return fs::copy_file (source, destination, fs::copy_options::none, error) && ! error;

        if (! fs::is_directory (status))
        {
            errno = ENOTSUP; // a link or a special file: never copied
            return false;
        }

        if (! fs::create_directory (destination, error) || error)
            return false;

        for (fs::directory_iterator item (source, error), end; ! error && item != end; item.increment (error))
            if (! copyBundle (item->path(), destination / item->path().filename()))
                return false;

        if (error)
            return false;

        // Last, so a folder without write permission can still be filled.
        fs::permissions (destination, status.permissions(), error);
        return ! error;
    }

    // True when the tree holds only folders and regular files, as the copy
    // demands of what it copies.
    bool onlyFoldersAndFiles (const fs::path& root)
    {
        std::error_code error;
        const auto status = fs::symlink_status (root, error);

        if (error || ! fs::is_directory (status))
            return ! error && fs::is_regular_file (status);

        for (fs::recursive_directory_iterator item (root, error), end; ! error && item != end; item.increment (error))
        {
            const auto type = item->symlink_status (error).type();
            if (error)
                return false;

            if (type != fs::file_type::directory && type != fs::file_type::regular)
            {
                errno = ENOTSUP; // a link or a special file, as the copy refuses it
                return false;
            }
        }

        return ! error;
    }

    // Puts a staged bundle at its staged copy's place, which must be free.
    // Where both are on one file system that is a rename, so the bundle's
    // bytes are written only once, by the extraction; elsewhere a copy.
    bool placeBundle (const juce::File& source, const juce::File& staged)
    {
        const fs::path from (source.getFullPathName().toStdString());
        const fs::path to (staged.getFullPathName().toStdString());

        if (occupied (staged))
        {
            errno = EEXIST;
            return false;
        }

        // The rename leaves the staging folder too: until that folder is
        // synced, a power cut may bring the bundle back there, and the staged
        // copy the committed journal counts on would be missing. One syncfs
        // covers it on Linux; the per-item syncs of macOS do not.
        if (std::rename (from.c_str(), to.c_str()) == 0)
            return syncPath (source.getParentDirectory()) && onlyFoldersAndFiles (to);

        return copyBundle (from, to);
    }

    void stageBesideDestinations (const juce::Array<juce::var>& entries,
                                  const juce::String& id,
                                  const juce::File& staging,
                                  const Destinations& destinations)
    {
        juce::Array<juce::File> copies;

        for (const auto& item : entries)
        {
            if (memberTruth (item, "retire"))
                continue;

            const auto format = memberText (item, "format");
            const auto bundle = memberText (item, "bundle");
            const auto staged = stagedCopy (destinations.at (format).getChildFile (bundle), id);
            const auto source = staging.getChildFile (format).getChildFile (bundle);

            requireFileStep (placeBundle (source, staged), "Cannot stage plugin beside its destination.", staged.getParentDirectory());
            safeAncestors (staged);
            copies.add (staged);
        }

        // Every staged copy must be on disk before the first bundle moves: a
        // move made durable ahead of its content would leave an empty bundle.
        // A renamed one's files were written by the extraction, unsynced.
        for (const auto& staged : copies)
            requireFileStep (syncTree (staged), "Cannot stage plugin beside its destination.", staged.getParentDirectory());
    }

    // The moves reach the disk before the receipt and the committed journal
    // can claim them.
    void makeMovesDurable (const juce::Array<juce::var>& entries, const Destinations& destinations)
    {
        juce::Array<juce::File> folders;

        for (const auto& item : entries)
            folders.addIfNotAlreadyThere (recoveryTarget (item, destinations).getParentDirectory());

        for (const auto& folder : folders)
        {
            if (! syncPath (folder))
            {
                const auto errorNumber = errno;
                const std::error_code error (errorNumber, std::generic_category());
                throw FileFailure ("Could not move into " + folder.getFileName() + ": " + error.message(), folder, errorNumber);
            }
        }
    }

    void replaceBundles (const juce::Array<juce::var>& entries,
                         const juce::String& id,
                         const Destinations& destinations,
                         const Progress& progress,
                         int faultStep)
    {
        int moved = 0;

        for (const auto& item : entries)
        {
            // The same check recovery makes, so a journal entry it would
            // refuse never moves anything.
            const auto target = recoveryTarget (item, destinations);

            // Existence is tested afresh: something may have appeared since planning.
            if (occupied (target))
                move (target, backupOf (target, id));

            if (! memberTruth (item, "retire"))
                move (stagedCopy (target, id), target);

            progress ("Installing / " + target.getFileName());

            if (++moved == faultStep)
                throw Failure ("Simulated write failure.");
        }
    }

    // Settles the journal after a failure. If that fails too, the caller hears
    // about the recovery instead, and the journal stays for the next one.
    void rollBack (const juce::File& state, const Destinations& destinations)
    {
        try
        {
            recoverUnlocked (state, destinations);
        }
        catch (const std::exception& failure)
        {
            throw Failure ("Update interrupted; recovery needs attention: " + juce::String::fromUTF8 (failure.what()));
        }
    }
} // namespace

void install (const Release& release,
              const juce::File& staging,
              const juce::File& state,
              const Destinations& destinations,
              const Progress& progress,
              const std::function<void()>& beforeReplace,
              int faultStep)
{
    // A caller without a progress callback is a programming mistake.
    jassert (progress != nullptr);

    const InstallationLock lock;

    safeAncestors (state);
    requireFileStep (createDurableFolder (state), "Cannot create installer state.", state);
    safeAncestors (state);

    recoverUnlocked (state, destinations);

    // Another install may have finished since this one's early checks: the
    // rules hold for what is installed now, before anything is written.
    requireNoDowngrade (release, state);

    const auto id = juce::Uuid().toString();
    auto journal = startJournal (id, release, state);

    juce::Array<juce::var> entries;
    planInstallEntries (entries, release, staging, destinations);

    if (! release.isBeta())
    {
        planRetireEntries (entries, release, destinations);

        if (release.platform == "windows-x64")
            planLegacyEntries (entries, release, destinations);
    }

    require (entries.size() <= mostJournalEntries, "Too many installation destinations for safe recovery.");

    journal.getDynamicObject()->setProperty ("entries", entries);
    writeJournal (state, journal);

    // From here on recovery can settle the transaction, so every failure,
    // whatever its type, is rolled back through it.
    try
    {
        stageBesideDestinations (entries, id, staging, destinations);

        if (beforeReplace)
            beforeReplace();

        replaceBundles (entries, id, destinations, progress, faultStep);
        makeMovesDurable (entries, destinations);

        // The receipt names the new release only once every bundle is in place.
        write (receiptFile (state, release.edition), release.feed);

        journal.getDynamicObject()->setProperty ("committed", true);
        writeJournal (state, journal);

        recoverUnlocked (state, destinations);
    }
    catch (...)
    {
        rollBack (state, destinations);
        throw;
    }
}
} // namespace qv
