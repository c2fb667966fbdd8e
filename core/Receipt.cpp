#include "Internal.h"

namespace qv
{
juce::File receiptFile (const juce::File& state, const juce::String& edition)
{
    return state.getChildFile (edition.toLowerCase() + "-release.json");
}

juce::String installedVersion (const juce::File& state, const juce::String& edition)
{
    try
    {
        const auto receipt = receiptFile (state, edition);
        safeAncestors (receipt);

        if (! receipt.existsAsFile())
            return {};

        return verifyFeed (receipt.loadFileAsString(), edition, platformName(), 0, false, releasePublicKey()).version;
    }
    catch (...)
    {
        // A missing, unreadable, altered or foreign receipt all mean the same
        // to the user: this installer does not manage that edition.
        return {};
    }
}

juce::String installedVersion (const juce::String& edition)
{
    try
    {
        return installedVersion (stateDirectory(), edition);
    }
    catch (...)
    {
        return {};
    }
}
} // namespace qv
