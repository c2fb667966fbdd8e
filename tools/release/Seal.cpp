#include "Commands.h"

#include <iostream>

int sealCommand (const juce::StringArray&)
{
    std::cerr << "ondrel-release: seal is not available yet\n";
    return 2;
}
