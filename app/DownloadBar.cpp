#include "DownloadBar.h"

namespace
{
const juce::Colour track { 0xff344151 }; // the view's separator
const juce::Colour fill { 0xff42a2c8 };  // the default look-and-feel's accent
} // namespace

void DownloadBar::setFraction (double newFraction)
{
    newFraction = juce::jlimit (0.0, 1.0, newFraction);

    if (newFraction != fraction)
    {
        fraction = newFraction;
        repaint();
    }
}

void DownloadBar::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const auto radius = bounds.getHeight() / 2.0f;

    g.setColour (track);
    g.fillRoundedRectangle (bounds, radius);

    if (fraction > 0.0)
    {
        // Never narrower than the bar is high, so the rounded ends stay round.
        const auto width = juce::jmax (bounds.getHeight(), (float) (bounds.getWidth() * fraction));
        g.setColour (fill);
        g.fillRoundedRectangle (bounds.withWidth (width), radius);
    }
}
