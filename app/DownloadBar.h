#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A thin bar filled to the fraction of a download received so far: a rounded
// track in the view's separator colour, filled in the default look-and-feel's
// accent colour. Created hidden; the view shows it only while a download of a
// stated size runs. Message thread only.
class DownloadBar final : public juce::Component
{
public:
    DownloadBar() = default;

    // Clamped to 0...1; repaints when it changes.
    void setFraction (double newFraction);
    double getFraction() const noexcept { return fraction; }

    void paint (juce::Graphics& g) override;

private:
    double fraction = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadBar)
};
