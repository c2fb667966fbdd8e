#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The installer's dialogs, and how a person using the keyboard sees where the
// focus is in them. Message thread only.

// The focus outline: a rounded line just outside the control's bounds (in
// the coordinates of g), in the one colour every focused control shows.
void drawFocusOutline (juce::Graphics& g, juce::Rectangle<int> controlBounds);

// Asks "Remove ...?" with the question given, in a dialog of its own in front
// of the view, with the buttons "Remove" and "Cancel". Cancel is the default
// and has the focus: Return and Escape cancel, Tab moves to "Remove", Space
// presses the focused button. remove runs only when "Remove" was pressed or
// clicked, after the dialog has closed, and not when view has gone by then.
void confirmRemoval (juce::Component& view, const juce::String& question, std::function<void()> remove);

// Launches the save dialog for the log: "Save installer diagnostics", at
// "Ondrel-installer.txt" on the desktop (at home when there is no Desktop
// folder), files "*.txt", the system's own dialog where there is one, asking
// before it replaces a file. chosen gets the file, or the empty file when the
// dialog was cancelled, unless view has gone by then. The dialog lives as
// long as the returned chooser.
std::unique_ptr<juce::FileChooser> askWhereToSaveLog (juce::Component& view, std::function<void (const juce::File&)> chosen);

// Outlines the focused button of every dialog window (the removal
// confirmation, the save dialog and its questions) as the view outlines its
// own controls. Buttons inside ignoredView are left to that view. Lives as
// long as the view that owns it.
class DialogFocusRing final : private juce::FocusChangeListener, private juce::ComponentListener
{
public:
    explicit DialogFocusRing (juce::Component& ignoredView);
    ~DialogFocusRing() override;

private:
    struct Ring;

    void globalFocusChanged (juce::Component* focusedComponent) override;
    void componentMovedOrResized (juce::Component& component, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged (juce::Component& component) override;

    // Puts the ring around the followed button, or takes it away.
    void place();
    void follow (juce::Component* button);

    juce::Component& ignoredView;
    juce::Component::SafePointer<juce::Component> followed;
    std::unique_ptr<Ring> ring;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DialogFocusRing)
};
