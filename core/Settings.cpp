// The build settings, compiled into this one object so that a test build can
// supply other values without rebuilding the engine.

#include "Internal.h"

namespace qv
{
juce::String releasePublicKey()
{
    return ONDREL_RELEASE_PUBLIC_KEY;
}

juce::String serviceOrigin()
{
    return ONDREL_SERVICE_ORIGIN;
}

juce::File codesignTool()
{
    const juce::String setting (ONDREL_CODESIGN_TOOL);

    if (juce::File::isAbsolutePath (setting))
        return juce::File (setting);

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (setting);
}
} // namespace qv
