// The build settings, compiled into this one object so that a test build can
// supply other values without rebuilding the engine.

#include "Internal.h"

#if JUCE_MAC
 #include <mach-o/dyld.h>
#endif

#include <climits>
#include <cstdlib>
#include <vector>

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

juce::File runningExecutable()
{
    // JUCE's currentExecutableFile is the name the program was started by,
    // resolved against the current folder: wrong for a bare name found
    // through PATH, and a symbolic link's folder rather than the program's.
#if JUCE_MAC
    uint32_t size = 0;
    _NSGetExecutablePath (nullptr, &size);
    std::vector<char> path (size + 1, '\0');

    if (_NSGetExecutablePath (path.data(), &size) == 0)
    {
        char resolved[PATH_MAX];
        if (::realpath (path.data(), resolved) != nullptr)
            return juce::File (juce::String::fromUTF8 (resolved));
    }
#elif JUCE_LINUX || JUCE_BSD
    char resolved[PATH_MAX];
    if (::realpath ("/proc/self/exe", resolved) != nullptr)
        return juce::File (juce::String::fromUTF8 (resolved));
#endif

    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}

juce::File codesignTool()
{
    const juce::String setting (ONDREL_CODESIGN_TOOL);

    if (juce::File::isAbsolutePath (setting))
        return juce::File (setting);

    return runningExecutable().getSiblingFile (setting);
}
} // namespace qv
