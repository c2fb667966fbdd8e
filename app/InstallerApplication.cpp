#include "InstallerApplication.h"

#include <iostream>
#include <optional>

namespace
{
const juce::String previewOption { "--preview=" };
const juce::Colour windowBackground { 0xff11151b };

// The PNG file a preview start asks for, or nothing for a normal start.
std::optional<juce::String> previewPath (const juce::String& commandLine)
{
    if (commandLine.startsWith (previewOption))
        return commandLine.substring (previewOption.length()).unquoted();

    // JUCE hands over an argument that holds a space wrapped in double quotes,
    // the option included: "--preview=/Users/me/My Previews/view.png".
    const auto wrappedOption = "\"" + previewOption;

    if (commandLine.startsWith (wrappedOption) && commandLine.length() > wrappedOption.length() && commandLine.endsWithChar ('"'))
        return commandLine.substring (wrappedOption.length(), commandLine.length() - 1).unquoted();

    return {};
}

// Renders the view as it stands to a PNG file, replacing any file there. A
// file that cannot be written leaves nothing, or an empty file, behind.
void writePreview (InstallerView& view, const juce::String& path)
{
    const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    juce::FileOutputStream stream (file, 16384);

    if (stream.failedToOpen())
        return;

    stream.setPosition (0);
    stream.truncate();
    juce::PNGImageFormat().writeImageToStream (image, stream);
}
} // namespace

//==============================================================================
InstallerApplication::Window::Window (InstallerApplication& owner)
    : juce::DocumentWindow ("Ondrel Installer", windowBackground, juce::DocumentWindow::closeButton, false)
    , application (owner)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new InstallerView (true), true);
    setResizable (false, false);
    centreWithSize (getWidth(), getHeight());

    // The window itself takes no keyboard focus: when it gets the focus, the
    // first enabled control does, and Tab moves on from there.
    setWantsKeyboardFocus (false);

    // The native window is made only now, at its final size and place. Made
    // at once, it would start at 128 by 128 and be resized before being
    // shown, and a window manager that takes the window over before that
    // resize has reached it (openbox does, now and then) keeps it that small.
    addToDesktop();
    setVisible (true);
}

void InstallerApplication::Window::closeButtonPressed()
{
    application.systemRequestedQuit();
}

//==============================================================================
bool InstallerApplication::moreThanOneInstanceAllowed()
{
    // JUCE's own check on Linux is one lock file in /var/tmp for every
    // account on the machine: the program checks per account itself.
   #if JUCE_LINUX
    return true;
   #else
    return false;
   #endif
}

void InstallerApplication::initialise (const juce::String& commandLine)
{
    if (const auto path = previewPath (commandLine))
    {
       #if JUCE_LINUX
        // A preview started while this account's window is open writes nothing.
        if (SecondStartListener::askRunningWindow())
        {
            quit();
            return;
        }
       #endif

        auto view = std::make_unique<InstallerView> (false);
        writePreview (*view, *path);
        quit();
        return;
    }

   #if JUCE_LINUX
    secondStarts = std::make_unique<SecondStartListener> ([]
                                                          {
                                                              if (auto* application = dynamic_cast<InstallerApplication*> (getInstance()))
                                                                  if (auto* window = application->mainWindow.get())
                                                                  {
                                                                      window->setMinimised (false);
                                                                      window->toFront (true);
                                                                  }
                                                          });

    if (secondStarts->broughtRunningWindowForward())
    {
        secondStarts.reset();
        quit();
        return;
    }
   #endif

    // Opening a window without a display crashes inside JUCE.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        std::cerr << "Ondrel Installer needs a graphical display (no X display found)." << std::endl;
        setApplicationReturnValue (1);
        quit();
        return;
    }

    mainWindow = std::make_unique<Window> (*this);
}

void InstallerApplication::shutdown()
{
    secondStarts.reset();
    mainWindow.reset();
}

void InstallerApplication::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        if (auto* view = dynamic_cast<InstallerView*> (mainWindow->getContentComponent()))
            if (view->isBusy())
            {
                view->refuseClose();
                return;
            }

    quit();
}
