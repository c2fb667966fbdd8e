#include "AppTestSupport.h"

#include <InstallerApplication.h>

#include <cstdlib>

using testing_support::runMessageLoopUntil;

namespace
{
TEST (installer_application, identity)
{
    InstallerApplication application;

    EXPECT_EQ (application.getApplicationName(), "Ondrel Installer");
    EXPECT_EQ (application.getApplicationVersion(), "0.1.1");
    // JUCE's own check on Linux is one file for every account on the machine.
    EXPECT_EQ (application.moreThanOneInstanceAllowed(), JUCE_LINUX != 0);
}

// A quit request that is honoured ends this process's message loop for good,
// so this stays the suite's last test.
TEST (installer_application, window_and_quit_policy)
{
    ASSERT_NE (std::getenv ("DISPLAY"), nullptr) << "This suite opens a window: run it under xvfb-run (scripts/test.sh does).";

    auto& desktop = juce::Desktop::getInstance();
    ASSERT_FALSE (desktop.getDisplays().displays.isEmpty());

    const testing_support::TemporaryFolder home;
    const testing_support::ScopedEnvironment homeVariable ("HOME", home.path().getFullPathName());
    const auto preview = home.child ("view.png");

    // Anything but a leading "--preview=" opens the window.
    InstallerApplication application;
    application.initialise ("--verbose --preview=" + preview.getFullPathName());
    EXPECT_FALSE (preview.exists());

    ASSERT_EQ (desktop.getNumComponents(), 1);
    auto* window = dynamic_cast<InstallerApplication::Window*> (desktop.getComponent (0));
    ASSERT_NE (window, nullptr);
    auto* view = dynamic_cast<InstallerView*> (window->getContentComponent());
    ASSERT_NE (view, nullptr);

    EXPECT_EQ (window->getName(), "Ondrel Installer");
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (0xff11151b));
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isOnDesktop());
    EXPECT_FALSE (window->isResizable());

    for (auto* child : window->getChildren())
    {
        EXPECT_EQ (dynamic_cast<juce::ResizableCornerComponent*> (child), nullptr);
        EXPECT_EQ (dynamic_cast<juce::ResizableBorderComponent*> (child), nullptr);
    }

    EXPECT_EQ (view->getBounds(), juce::Rectangle<int> (0, 0, 650, 570));

    const auto userArea = desktop.getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_EQ (window->getBounds(), juce::Rectangle<int> (userArea.getCentreX() - 325, userArea.getCentreY() - 285, 650, 570));

    // Only a close button, and no resizing, in the native title bar.
    auto* peer = window->getPeer();
    ASSERT_NE (peer, nullptr);
    const auto flags = peer->getStyleFlags();
    EXPECT_NE (flags & juce::ComponentPeer::windowHasTitleBar, 0);
    EXPECT_NE (flags & juce::ComponentPeer::windowHasCloseButton, 0);
    EXPECT_EQ (flags & juce::ComponentPeer::windowHasMinimiseButton, 0);
    EXPECT_EQ (flags & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_EQ (flags & juce::ComponentPeer::windowIsResizable, 0);

    // Whatever the view does at start, wait for it to settle first.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view->isBusy(); }));

    juce::WaitableEvent proceed;
    InstallerViewProbe::task (*view, [&] { proceed.wait(); });
    ASSERT_TRUE (view->isBusy());

    application.systemRequestedQuit();
    window->closeButtonPressed();

    auto* messageManager = juce::MessageManager::getInstance();
    EXPECT_FALSE (messageManager->hasStopMessageBeenSent());
    EXPECT_EQ (desktop.getNumComponents(), 1);
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (view->isBusy());

    proceed.signal();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view->isBusy(); }));
    EXPECT_FALSE (messageManager->hasStopMessageBeenSent());

    // The same request once the work has ended quits.
    window->closeButtonPressed();
    EXPECT_TRUE (messageManager->hasStopMessageBeenSent());

    application.shutdown();
    EXPECT_EQ (desktop.getNumComponents(), 0);
}
} // namespace
