#pragma once
#include <juce_gui_basics/juce_gui_basics.h>
class InstallerApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Ondrel Installer"; }
    const juce::String getApplicationVersion() override { return "0.1.1"; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void initialise (const juce::String&) override { quit(); }
    void shutdown() override {}
};
