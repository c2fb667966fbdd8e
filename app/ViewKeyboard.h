#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The installer view from the keyboard alone:
// - the focused control shows an outline drawn just outside it, so the
//   outline follows every focus change and the control looks as ever;
// - Tab and Shift-Tab move among the enabled controls, round and round;
//   Space presses a focused button, as Return does;
// - Escape goes to the view's escape action (it stops a download);
// - while a task runs, the control that had the focus is disabled: the view
//   itself then holds the keyboard, so Tab, Shift-Tab and Escape still work
//   (Tab goes to the first enabled control, Shift-Tab to the last);
// - once the task completes, the focus goes back to the control that started
//   it;
// - when the window gets the keyboard back (a dialog closed, another program
//   let go), the control that had it last takes it again, or the first
//   enabled control.
// Message thread only. The view outlives this object.
class ViewKeyboard final : private juce::FocusChangeListener, private juce::KeyListener
{
public:
    // escape runs when Escape reaches the view; it returns whether it did
    // anything (otherwise the key goes on to the window).
    ViewKeyboard (juce::Component& view, std::function<bool()> escape);
    ~ViewKeyboard() override;

    // Draws the outline around the view's focused control, if any; called by
    // the view's paintOverChildren.
    void paintOutline (juce::Graphics& g) const;

    // A task starts: remembers the focused control (before the view disables
    // it) and lets the view hold the keyboard until the task completes.
    void taskStarted();

    // A task has completed: the focus goes back to the control that started
    // it, or to the first enabled control when none did (the startup check)
    // or that control can no longer take it. Only while the window has the
    // keyboard focus: a task ending never takes it from another program or a
    // dialog.
    void taskCompleted();

    // The view itself has taken the keyboard focus (the view's focusGained):
    // outside a task it goes on to the control that had it last, or the first
    // enabled one.
    void viewFocused();

    // A control has appeared that the person will want next (Cancel): it takes
    // the focus, as long as the keyboard is in the view's window and not in
    // a dialog.
    void offerFocus (juce::Component& control);

private:
    void globalFocusChanged (juce::Component* focusedComponent) override;
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;

    // The first or last enabled control in Tab order, or none.
    juce::Component* enabledControl (bool first) const;

    // True for an enabled, showing control of the view.
    bool usable (juce::Component* control) const;

    // True while the window holding the view has the keyboard focus.
    bool windowHasKeyboard() const;

    juce::Component& view;
    std::function<bool()> escape;
    juce::Component::SafePointer<juce::Component> taskOrigin;  // the control that started the running task
    juce::Component::SafePointer<juce::Component> lastControl; // the control that had the focus last
    bool taskRunning = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ViewKeyboard)
};
