#include "../core/Internal.h"

namespace qv
{
juce::String platformName()
{
    // The product ships for macOS only; every build asks for and verifies the
    // macOS release, including the Linux development build.
    return "macos-universal";
}

juce::File stateDirectory()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Ondrel/Installer");
}

Destinations destinations()
{
    const auto plugIns = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Audio/Plug-Ins");
    return { { "AU", plugIns.getChildFile ("Components") }, { "VST3", plugIns.getChildFile ("VST3") } };
}
} // namespace qv
