#include "Commands.h"

#include <iostream>

int serveCommand (const juce::StringArray&)
{
    std::cerr << "ondrel-release: serve is not available yet\n";
    return 2;
}
