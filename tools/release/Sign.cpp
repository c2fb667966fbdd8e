#include "Commands.h"

#include <iostream>

int signCommand (const juce::StringArray&)
{
    std::cerr << "ondrel-release: sign is not available yet\n";
    return 2;
}
