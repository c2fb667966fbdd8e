#include "Dialogs.h"

namespace
{
const juce::Colour focusOutline { 0xff5aa9ff };

// How far the outline reaches outside the control: 3 pixels, plus half its width.
constexpr int outlineReach = 5;

constexpr int removeAnswer = 1;
constexpr int cancelAnswer = 0; // also what Escape and the window's close answer

// The confirmation's keys, for its buttons and the dialog itself: Return
// cancels whichever button has the focus, Space presses the focused one.
// Escape is left to the dialog, which cancels.
struct ConfirmationKeys final : public juce::KeyListener
{
    bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override
    {
        auto* dialog = dynamic_cast<juce::AlertWindow*> (origin);
        if (dialog == nullptr)
            dialog = origin->findParentComponentOfClass<juce::AlertWindow>();

        if (dialog == nullptr)
            return false;

        // Whatever the modifiers, as the view takes its keys.
        if (key.isKeyCode (juce::KeyPress::returnKey))
        {
            dialog->exitModalState (cancelAnswer);
            return true;
        }

        auto* focused = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent());

        if (key.isKeyCode (juce::KeyPress::spaceKey) && focused != nullptr && dialog->isParentOf (focused))
        {
            focused->triggerClick();
            return true;
        }

        return false;
    }
};

ConfirmationKeys confirmationKeys; // holds no state, so one serves every dialog
} // namespace

void drawFocusOutline (juce::Graphics& g, juce::Rectangle<int> controlBounds)
{
    g.setColour (focusOutline);
    g.drawRoundedRectangle (controlBounds.toFloat().expanded (3.0f), 4.0f, 2.0f);
}

void confirmRemoval (juce::Component& view, const juce::String& question, std::function<void()> remove)
{
    auto dialog = std::make_unique<juce::AlertWindow> ("Ondrel Installer", question, juce::MessageBoxIconType::QuestionIcon, &view);
    dialog->addButton ("Remove", removeAnswer);
    dialog->addButton ("Cancel", cancelAnswer);

    // Cancel first in Tab order makes it where the focus starts, also when the
    // window manager gives the dialog the keyboard only later.
    for (auto* child : dialog->getChildren())
    {
        if (auto* button = dynamic_cast<juce::Button*> (child))
        {
            button->setExplicitFocusOrder (button->getButtonText() == "Cancel" ? 1 : 2);
            button->addKeyListener (&confirmationKeys);
        }
    }

    dialog->addKeyListener (&confirmationKeys);

    // The answer may come after the view has gone.
    auto answered = [view = juce::Component::SafePointer<juce::Component> (&view), remove = std::move (remove)] (int answer)
    {
        if (view != nullptr && answer == removeAnswer)
            remove();
    };

    dialog->enterModalState (true, juce::ModalCallbackFunction::create (std::move (answered)), true);
    dialog.release(); // deleted by the modal manager once answered
}

std::unique_ptr<juce::FileChooser> askWhereToSaveLog (juce::Component& view, std::function<void (const juce::File&)> chosen)
{
    // Many accounts have no Desktop folder; the dialog must not offer a folder
    // the save would then fail in, and nothing is created for it.
    auto folder = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    if (! folder.isDirectory())
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    const auto initial = folder.getChildFile ("Ondrel-installer.txt");
    auto chooser = std::make_unique<juce::FileChooser> ("Save installer diagnostics", initial, "*.txt", true, false, nullptr);

    const auto flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                       | juce::FileBrowserComponent::warnAboutOverwriting;

    // The save dialog outlives a click; its answer may come after the view has gone.
    chooser->launchAsync (flags, [view = juce::Component::SafePointer<juce::Component> (&view), chosen = std::move (chosen)] (const juce::FileChooser& dialog)
                          {
                              if (view != nullptr)
                                  chosen (dialog.getResult());
                          });
    return chooser;
}

//==============================================================================
struct DialogFocusRing::Ring final : public juce::Component
{
    Ring()
    {
        setInterceptsMouseClicks (false, false);
        setAccessible (false);
    }

    void paint (juce::Graphics& g) override
    {
        drawFocusOutline (g, getLocalBounds().reduced (outlineReach));
    }
};

DialogFocusRing::DialogFocusRing (juce::Component& view)
    : ignoredView (view)
    , ring (std::make_unique<Ring>())
{
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

DialogFocusRing::~DialogFocusRing()
{
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    follow (nullptr);
}

void DialogFocusRing::globalFocusChanged (juce::Component* focused)
{
    auto* button = dynamic_cast<juce::Button*> (focused);
    follow (button != nullptr && ! ignoredView.isParentOf (button) ? button : nullptr);
}

void DialogFocusRing::componentMovedOrResized (juce::Component&, bool, bool)
{
    place();
}

void DialogFocusRing::componentVisibilityChanged (juce::Component&)
{
    place();
}

void DialogFocusRing::follow (juce::Component* button)
{
    if (followed.getComponent() != button)
    {
        if (auto* previous = followed.getComponent())
            previous->removeComponentListener (this);

        followed = button;

        if (button != nullptr)
            button->addComponentListener (this);
    }

    place();
}

void DialogFocusRing::place()
{
    auto* button = followed.getComponent();
    auto* parent = button != nullptr ? button->getParentComponent() : nullptr;

    if (parent == nullptr || ! button->isShowing())
    {
        // A dialog that has gone took the ring off with its children.
        if (auto* holder = ring->getParentComponent())
            holder->removeChildComponent (ring.get());

        return;
    }

    if (ring->getParentComponent() != parent)
        parent->addAndMakeVisible (*ring);

    ring->setBounds (button->getBounds().expanded (outlineReach));
    ring->toFront (false);
}
