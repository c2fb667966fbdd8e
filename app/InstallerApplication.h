#pragma once

#include "InstallerView.h"
#include "SecondStart.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The program: one window holding the installer view, or, started with
// "--preview=<file>", a PNG of the view in its initial state and no window.
//
// Everything here runs on the message thread. Quit and close requests are
// ignored while the view runs a task: the user asks again once it has ended.
//
// A second start while the window is open brings that window forward,
// un-minimised, and ends; its command line is ignored. On Linux the program
// does this itself (SecondStartListener).
class InstallerApplication final : public juce::JUCEApplication
{
public:
    class Window final : public juce::DocumentWindow
    {
    public:
        explicit Window (InstallerApplication& owner);

        // The close button follows the application's quit policy.
        void closeButtonPressed() override;

    private:
        InstallerApplication& application;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Window)
    };

    InstallerApplication() = default;

    const juce::String getApplicationName() override { return "Ondrel Installer"; }
    const juce::String getApplicationVersion() override { return "0.1.1"; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise (const juce::String& commandLine) override;

   #if JUCE_LINUX
    // JUCE's start, which ends a second start before initialise; that second
    // start then asks the running program to come forward. (macOS brings a
    // running application forward by itself.)
    bool initialiseApp() override;
   #endif
    void shutdown() override;
    void systemRequestedQuit() override;

private:
    std::unique_ptr<Window> mainWindow;
    std::unique_ptr<SecondStartListener> secondStarts;
    bool initialised = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstallerApplication)
};
