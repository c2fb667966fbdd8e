#include "Internal.h"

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

    juce::String otherEdition (const juce::String& edition)
    {
        return edition == "Free" ? "Premium" : "Free";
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

    const auto installed = installedVersion (release.edition);
    require (installed.isEmpty() || compareVersions (release.version, installed) >= 0,
             "A newer edition is already installed. Downgrades are blocked.");

    const auto otherInstalled = installedVersion (otherEdition (release.edition));
    require (otherInstalled.isEmpty() || compareVersions (release.version, otherInstalled) >= 0,
             "The other edition uses a newer shared Tessaly. Downgrade blocked.");

    // The transaction takes the lock again; another installation that starts
    // in between is still refused there.
    requireInstallationLockFree();

    auto downloadHooks = hooks;
    downloadHooks.progress = progress;
    const auto downloaded = downloadPackage (release, downloadHooks);
    const auto& package = downloaded.bytes;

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
        throw Failure ("Downloaded package hash does not match the signed release.");
    }

    extract (package, release, staging, true);

    const auto targets = destinations();
    requireNoSystemWideCopy (release, targets);

    install (release, staging, state, targets, progress, requireNoAudioHostRunning, -1);
    discardWaitingDownload (release.edition);
    return "Installed " + release.version + " / " + release.edition + ". Reopen your DAW and rescan plugins if needed.";
}
} // namespace qv
