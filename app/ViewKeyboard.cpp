#include "ViewKeyboard.h"

#include "Dialogs.h"

ViewKeyboard::ViewKeyboard (juce::Component& viewToServe, std::function<bool()> escapeAction)
    : view (viewToServe)
    , escape (std::move (escapeAction))
{
    // Tab never leaves the view's controls, nor lands on the view itself. The
    // view takes the window's focus and hands it on (viewFocused), and keeps
    // it while a task has disabled the control that had it.
    view.setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);
    view.setWantsKeyboardFocus (true);
    view.setMouseClickGrabsKeyboardFocus (false);

    // Keys reach the view's listeners after the focused control has let them
    // pass, and directly while the view itself holds the keyboard.
    view.addKeyListener (this);
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

ViewKeyboard::~ViewKeyboard()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    view.removeKeyListener (this);
}

void ViewKeyboard::paintOutline (juce::Graphics& g) const
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (focused == nullptr || focused->getParentComponent() != &view || ! focused->isShowing())
        return;

    drawFocusOutline (g, focused->getBounds());
}

void ViewKeyboard::taskStarted()
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    taskOrigin = view.isParentOf (focused) ? focused : nullptr;
    taskRunning = true;
}

void ViewKeyboard::taskCompleted()
{
    taskRunning = false;

    if (windowHasKeyboard())
        if (auto* target = usable (taskOrigin.getComponent()) ? taskOrigin.getComponent() : enabledControl (true))
            target->grabKeyboardFocus();
}

void ViewKeyboard::viewFocused()
{
    // While a task runs the view holds the keyboard itself rather than push
    // it onto whatever control is left enabled. Under a dialog, grabbing the
    // focus would pull the window system's focus away from the dialog, which
    // then takes it back: the two would take turns for ever.
    if (taskRunning || view.isCurrentlyBlockedByAnotherModalComponent())
        return;

    if (auto* target = usable (lastControl.getComponent()) ? lastControl.getComponent() : enabledControl (true))
        target->grabKeyboardFocus();
}

void ViewKeyboard::offerFocus (juce::Component& control)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (windowHasKeyboard() && (focused == nullptr || focused == &view || view.isParentOf (focused)))
        control.grabKeyboardFocus();
}

void ViewKeyboard::globalFocusChanged (juce::Component* focused)
{
    if (focused != nullptr && view.isParentOf (focused))
        lastControl = focused;

    view.repaint();
}

bool ViewKeyboard::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    // Keys are taken whatever the modifiers: after Alt-F4, which the window
    // manager keeps, the window never hears Alt go up and sees "alt + escape".
    if (key.isKeyCode (juce::KeyPress::spaceKey))
    {
        auto* button = dynamic_cast<juce::Button*> (focused);

        if (button == nullptr || ! view.isParentOf (button) || ! button->isEnabled())
            return false;

        button->triggerClick();
        return true;
    }

    if (key.isKeyCode (juce::KeyPress::escapeKey))
        return escape();

    if (focused == &view && key.isKeyCode (juce::KeyPress::tabKey))
    {
        if (auto* control = enabledControl (! key.getModifiers().isShiftDown()))
            control->grabKeyboardFocus();

        return true;
    }

    return false;
}

juce::Component* ViewKeyboard::enabledControl (bool first) const
{
    if (auto traverser = view.createKeyboardFocusTraverser())
    {
        const auto controls = traverser->getAllComponents (&view);

        if (! controls.empty())
            return first ? controls.front() : controls.back();
    }

    return nullptr;
}

bool ViewKeyboard::usable (juce::Component* control) const
{
    return control != nullptr && view.isParentOf (control) && control->isEnabled() && control->isShowing();
}

bool ViewKeyboard::windowHasKeyboard() const
{
    auto* peer = view.getPeer();
    return peer != nullptr && peer->isFocused();
}
