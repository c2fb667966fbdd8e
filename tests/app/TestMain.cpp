#include <InstallerApplication.h>

#include <gtest/gtest.h>

// The suites run on the thread that creates JUCE's message manager, so this
// thread is the message thread and the tests run its loop themselves.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // As START_JUCE_APPLICATION does: JUCE then treats the process as the
    // standalone program, for example it ignores X errors as the program does
    // rather than let Xlib end the process.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return new InstallerApplication(); };

    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
