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
// One window per account: a second start of the same account while the window
// is open brings that window forward, un-minimised, and ends; its command line
// is ignored. Another account's window never stops this account's. On Linux
// the program does this itself (SecondStartListener); on macOS JUCE's lock in
// the account's caches and the system do.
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
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;

private:
    std::unique_ptr<Window> mainWindow;
    std::unique_ptr<SecondStartListener> secondStarts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InstallerApplication)
};
