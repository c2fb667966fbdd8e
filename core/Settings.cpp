// The build settings, compiled into this one object so that a test build can
// supply other values without rebuilding the engine.

#include "Internal.h"

// The product's time limits. Test builds define shorter ones, so that their
// stalled servers and hung verifiers do not hold a suite for minutes.
#ifndef ONDREL_TEST_TIME_LIMITS
 #define ONDREL_TEST_TIME_LIMITS 60000, 30 * 60000, 30000, 15000
#endif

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

TimeLimits timeLimits()
{
    return { ONDREL_TEST_TIME_LIMITS };
}

juce::File codesignTool()
{
    const juce::String setting (ONDREL_CODESIGN_TOOL);

    if (juce::File::isAbsolutePath (setting))
        return juce::File (setting);

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (setting);
}
} // namespace qv
