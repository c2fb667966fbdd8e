#include "Internal.h"

#include <cerrno>

#include <unistd.h>

namespace qv
{
namespace
{
    juce::int64 secondsNow()
    {
        return juce::Time::currentTimeMillis() / 1000;
    }

    void reverify (const Release& release)
    {
        verifyFeed (release.feed, release.edition, release.platform, secondsNow(), true, releasePublicKey());
    }

    // Why the package that arrived is not the release's. When the service
    // now names that very package, a release was published between the
    // check and the download: no tampering, only a check that is out of date.
    juce::String hashMismatch (const Release& release, const juce::String& arrived)
    {
        try
        {
            if (checkRelease (release.edition).sha256 == arrived)
                return "The release changed. Check for updates again.";
        }
        catch (const std::exception&)
        {
        }
        return "Downloaded package hash does not match the signed release.";
    }

    // A bundle of the same name in the system-wide folder would shadow the
    // user-folder install in every host.
    void requireNoSystemWideCopy (const Release& release, const Destinations& destinations)
    {
        const juce::File systemPlugIns ("/Library/Audio/Plug-Ins");

        for (const auto& [format, folder] : destinations)
        {
            juce::ignoreUnused (folder);
            const auto suffix = format == "AU" ? ".component" : ".vst3";
            const auto formatFolder = systemPlugIns.getChildFile (format == "AU" ? "Components" : "VST3");

            for (const auto& name : { release.bundle(), release.placement() })
            {
                const auto copy = formatFolder.getChildFile (name + suffix);
                require (! occupied (copy),
                         "A system-wide copy exists at " + copy.getFullPathName()
                             + ". Remove that duplicate before a user-folder install.");
            }
        }
    }

    // A folder this account cannot write refuses before the download, with
    // the lines the transaction would give once the package had arrived: the
    // sentence for a folder that exists or for one it would create, then the
    // folder and the reason.
    void requireWritable (const juce::File& folder, const juce::String& ifPresent, const juce::String& ifMissing)
    {
        auto existing = folder;
        while (! existing.exists() && existing.getParentDirectory() != existing)
            existing = existing.getParentDirectory();

        const auto message = existing == folder ? ifPresent : ifMissing;

        // Something else in the way: creating the folder would meet it.
        if (! existing.isDirectory())
        {
            errno = existing == folder ? ENOTDIR : EEXIST;
            requireFileStep (false, message, folder);
        }

        requireFileStep (::access (existing.getFullPathName().toRawUTF8(), W_OK | X_OK) == 0, message, folder);
    }

    void requireWritableFolders (const juce::File& state, const Destinations& destinations)
    {
        requireWritable (state, "Cannot write installer state.", "Cannot create installer folder.");

        for (const auto& [format, folder] : destinations)
        {
            juce::ignoreUnused (format);
            requireWritable (folder, "Cannot stage plugin beside its destination.", "Cannot create plugin folder.");
        }
    }

    // What the log keeps of an install before its download.
    void recordRelease (const Release& release, const Destinations& destinations, const Progress& record)
    {
        if (! record)
            return;

        record ("Service: " + serviceOrigin());
        record ("Release: " + release.edition + " " + release.version + " " + release.platform);

        juce::StringArray folders;
        for (const auto& [format, folder] : destinations)
            folders.add (format + " " + folder.getFullPathName());
        record ("Destinations: " + folders.joinIntoString (", "));
    }
} // namespace

void requireNoAudioHostRunning()
{
    const auto running = runningDaws();
    require (running.isEmpty(), "Save your session and quit these audio apps first: " + running);
}

juce::String startupRecovery()
{
    if (! runningDaws().isEmpty())
        return {};

    const auto state = stateDirectory();
    const auto targets = destinations();
    return recover (state, targets);
}

juce::String runInstall (const Release& release, const Progress& progress)
{
    return runInstall (release, progress, nullptr);
}

juce::String runInstall (const Release& release, const Progress& progress, const BytesReceived& bytesReceived)
{
    DownloadHooks hooks;
    hooks.bytesReceived = bytesReceived;
    return runInstall (release, progress, hooks);
}

juce::String runInstall (const Release& release, const Progress& progress, const DownloadHooks& hooks)
{
    reverify (release);
    requireNoAudioHostRunning();

    // Early, so a refusal needs no download; the transaction checks again.
    requireNoDowngrade (release, stateDirectory());

    // The transaction takes the lock again; another installation that starts
    // in between is still refused there.
    requireInstallationLockFree();

    requireWritableFolders (stateDirectory(), destinations());
    recordRelease (release, destinations(), hooks.record);

    // A whole package kept by an earlier try whose install failed here is
    // not downloaded again.
    auto downloadHooks = hooks;
    downloadHooks.progress = progress;
    auto ready = takeReadyPackage (release);
    const auto downloaded = ready ? std::move (*ready) : downloadPackage (release, downloadHooks);
    const auto& package = downloaded.bytes;

    if (hooks.record)
        hooks.record ("Package: SHA-256 " + downloaded.sha256 + ", " + juce::String ((juce::int64) package.getSize()) + " bytes"
                      + (ready ? ", kept from an earlier try" : ""));

    // The feed may have expired while the package downloaded.
    reverify (release);

    const auto state = stateDirectory();
    safeAncestors (state);
    require (state.isDirectory() || state.createDirectory().wasOk(), "Cannot create installer folder.");

    // The package's files go one level down in a folder marked live, which
    // no other process's sweep removes while this install runs.
    const LiveStaging live (state);
    const auto staging = live.folder.getChildFile ("package");

    progress ("Verifying signed package and plugin files...");

    // Hashed as it arrived. Resumed bytes that do not make the signed package
    // must not be resumed again.
    if (downloaded.sha256 != release.sha256)
    {
        discardWaitingDownload (release.edition);
        throw Failure (hashMismatch (release, downloaded.sha256));
    }

    // Kept until the release is installed, so that a failure from here on,
    // or a kill, costs the next try no download.
    if (! ready)
        keepWaitingDownload (release, package, {}, true);

    extract (package, release, staging, true);

    const auto targets = destinations();
    requireNoSystemWideCopy (release, targets);

    install (release, staging, state, targets, progress, requireNoAudioHostRunning, -1);
    discardWaitingDownload (release.edition);
    return "Installed " + release.version + " / " + release.edition + ". Reopen your DAW and rescan plugins if needed.";
}
} // namespace qv
