#include "Commands.h"

#include <iostream>

int sampleCommand (const juce::StringArray&)
{
    std::cerr << "ondrel-release: sample is not available yet\n";
    return 2;
}
