#include "TestSupport.h"

#include <csignal>
#include <cstdlib>

namespace testing_support
{
TemporaryFolder::TemporaryFolder()
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("ondrel-test-" + juce::Uuid().toDashedString()))
{
    folder.createDirectory();
    // The temporary folder itself may sit below a link (macOS /var); tests
    // want a real path so the link checks see only what the test built.
    folder = juce::File (folder.getLinkedTarget().getFullPathName());
}

TemporaryFolder::~TemporaryFolder()
{
    // Plain recursive deletion that never follows links the test made.
    juce::ChildProcess remover;
    juce::StringArray command { "/bin/rm", "-rf", folder.getFullPathName() };
    if (remover.start (command))
        remover.waitForProcessToFinish (60000);
}

ScopedEnvironment::ScopedEnvironment (const char* variable, const juce::String& value)
    : name (variable)
{
    if (const auto* old = std::getenv (variable))
        previous = old;

    ::setenv (variable, value.toRawUTF8(), 1);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (previous)
        ::setenv (name.c_str(), previous->c_str(), 1);
    else
        ::unsetenv (name.c_str());
}

FileSizeLimit::FileSizeLimit (rlim_t bytes)
{
    getrlimit (RLIMIT_FSIZE, &previous);
    previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    auto limited = previous;
    limited.rlim_cur = bytes;
    setrlimit (RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit (RLIMIT_FSIZE, &previous);
    std::signal (SIGXFSZ, previousHandler);
}

void writeBytes (const juce::File& file, const void* data, size_t size)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);
}

void writeText (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text, false, false, nullptr);
}
} // namespace testing_support
