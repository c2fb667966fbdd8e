#include "Internal.h"

namespace qv
{
namespace
{
    juce::String otherEdition (const juce::String& edition)
    {
        return edition == "Free" ? "Premium" : "Free";
    }
} // namespace

// Each refusal's second line gives the versions and the way back.
void requireNoDowngrade (const Release& release, const juce::File& state)
{
    const auto installed = installedVersion (state, release.edition);
    require (installed.isEmpty() || compareVersions (release.version, installed) >= 0,
             "A newer edition is already installed. Downgrades are blocked.\nInstalled: " + installed + ". Available: "
                 + release.version + ". To go back, remove Maravel " + release.edition + " first.");

    // Both editions install the shared Tessaly: the other edition's release
    // fixes the oldest Tessaly this one may bring.
    const auto other = otherEdition (release.edition);
    const auto otherInstalled = installedVersion (state, other);
    require (otherInstalled.isEmpty() || compareVersions (release.version, otherInstalled) >= 0,
             "The other edition uses a newer shared Tessaly. Downgrade blocked.\nInstalled: Tessaly " + otherInstalled
                 + " with Maravel " + other + ". Available: " + release.version + ". To go back, remove Maravel " + other + " first.");
}
} // namespace qv
