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

void requireNoDowngrade (const Release& release, const juce::File& state)
{
    const auto installed = installedVersion (state, release.edition);
    require (installed.isEmpty() || compareVersions (release.version, installed) >= 0,
             "A newer edition is already installed. Downgrades are blocked.");

    // Both editions install the shared Tessaly: the other edition's release
    // fixes the oldest Tessaly this one may bring.
    const auto otherInstalled = installedVersion (state, otherEdition (release.edition));
    require (otherInstalled.isEmpty() || compareVersions (release.version, otherInstalled) >= 0,
             "The other edition uses a newer shared Tessaly. Downgrade blocked.");
}
} // namespace qv
