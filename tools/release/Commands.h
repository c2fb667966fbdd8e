#pragma once

// The subcommands of ondrel-release, the maker's release tool. Each takes the
// arguments after its own name and returns the process exit status; each
// prints a one-line reason on standard error when it refuses.

#include <juce_core/juce_core.h>

int keygenCommand (const juce::StringArray& args); // Keygen.cpp
int signCommand (const juce::StringArray& args);   // Sign.cpp
int serveCommand (const juce::StringArray& args);  // Serve.cpp
int publishCommand (const juce::StringArray& args); // Publish.cpp
int packCommand (const juce::StringArray& args);   // Pack.cpp
int sealCommand (const juce::StringArray& args);   // Seal.cpp
int sampleCommand (const juce::StringArray& args); // Sample.cpp
int verifyCommand (const juce::StringArray& args); // Verify.cpp
