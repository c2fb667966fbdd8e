#include "Commands.h"

#include <iostream>

int packCommand (const juce::StringArray&)
{
    std::cerr << "ondrel-release: pack is not available yet\n";
    return 2;
}
