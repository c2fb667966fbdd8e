#pragma once

// Access to the view's insides for the view and application suites, and a
// way to run JUCE's message loop until something has happened.

#include <InstallerView.h>
#include <support/TestSupport.h>

#include <functional>

// Declared a friend by InstallerView.
struct InstallerViewProbe
{
    struct Controls
    {
        juce::TextButton& checkButton;
        juce::TextButton& installButton;
        juce::TextButton& saveLogButton;
        juce::ComboBox& editionBox;
        juce::Label& headerLabel;
        juce::Label& titleLabel;
        juce::Label& descriptionLabel;
        juce::Label& installedLabel;
        juce::Label& statusLabel;
    };

    static Controls controls (InstallerView& view)
    {
        return { view.checkButton, view.installButton, view.saveLogButton, view.editionBox, view.headerLabel,
                 view.titleLabel, view.descriptionLabel, view.installedLabel, view.statusLabel };
    }

    static juce::String status (InstallerView& view) { return view.statusLabel.getText(); }

    static DownloadBar& downloadBar (InstallerView& view) { return view.downloadBar; }
    static juce::TextButton& cancelButton (InstallerView& view) { return view.cancelButton; }

    static juce::TextButton& removeButton (InstallerView& view) { return view.removeButton; }

    // What the install's download reports after each chunk (worker thread).
    static void downloadReceived (InstallerView& view, juce::int64 received, juce::int64 expected) { view.downloadReceived (received, expected); }

    static juce::String log (InstallerView& view)
    {
        const std::lock_guard<std::mutex> lock (view.textMutex);
        return juce::String::fromUTF8 (view.log.data(), (int) view.log.size());
    }

    // One timer tick, run at once instead of waiting for the timer.
    static void tick (InstallerView& view) { view.timerCallback(); }

    template <typename Work>
    static void task (InstallerView& view, Work work) { view.task (std::move (work)); }

    static void setRelease (InstallerView& view, std::optional<qv::Release> release) { view.release = std::move (release); }
    static bool hasRelease (InstallerView& view) { return view.release.has_value(); }
    static bool hasChooser (InstallerView& view) { return view.chooser != nullptr; }

    // What the save dialog's callback does with the chosen file.
    static void saveLogTo (InstallerView& view, const juce::File& file) { view.saveLogTo (file); }
};

namespace testing_support
{
// Runs the message loop (timers, posted messages) until the condition holds
// or the time limit has passed; returns the condition's last value.
inline bool runMessageLoopUntil (const std::function<bool()>& condition, int limitMilliseconds = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMilliseconds;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    return true;
}

// The lines of the view's log; every line is "time stamp, two blanks, text".
inline const char* logLinePattern()
{
    return R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})  )";
}
} // namespace testing_support
