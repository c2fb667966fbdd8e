#include "Commands.h"

#include <iostream>

int keygenCommand (const juce::StringArray&)
{
    std::cerr << "ondrel-release: keygen is not available yet\n";
    return 2;
}
