#pragma once

// Small helpers shared by the suites: a temporary folder owned by one test,
// and assertions on a qv::Failure's message.

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <optional>
#include <sys/resource.h>
#include <string>

namespace testing_support
{
// A fresh folder under the system's temporary folder, removed with everything
// in it when the guard goes.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();

    const juce::File& path() const { return folder; }
    juce::File child (const juce::String& relativePath) const { return folder.getChildFile (relativePath); }

private:
    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (TemporaryFolder)
};

// Sets an environment variable for the guard's lifetime (HOME for the folders).
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, const juce::String& value);
    ~ScopedEnvironment();

private:
    std::string name;
    std::optional<std::string> previous;

    JUCE_DECLARE_NON_COPYABLE (ScopedEnvironment)
};

// Makes every file this process writes stop growing at a size, as a full
// disk would, for the guard's lifetime.
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes);
    ~FileSizeLimit();

private:
    rlimit previous {};
    void (*previousHandler) (int) = nullptr;

    JUCE_DECLARE_NON_COPYABLE (FileSizeLimit)
};

// Writes bytes to a file, creating its folders.
void writeBytes (const juce::File& file, const void* data, size_t size);
void writeText (const juce::File& file, const juce::String& text);
} // namespace testing_support

// Runs the statement and expects a std::exception (normally qv::Failure) whose
// what() equals the message exactly.
#define EXPECT_FAILURE(statement, expectedMessage)                                     \
    do                                                                                 \
    {                                                                                  \
        try                                                                            \
        {                                                                              \
            statement;                                                                 \
            ADD_FAILURE() << "expected the failure: " << (expectedMessage);            \
        }                                                                              \
        catch (const std::exception& failure)                                          \
        {                                                                              \
            EXPECT_EQ (std::string (failure.what()), std::string (expectedMessage));   \
        }                                                                              \
    } while (false)

// The same, for a message that must begin with the given text.
#define EXPECT_FAILURE_PREFIX(statement, expectedPrefix)                               \
    do                                                                                 \
    {                                                                                  \
        try                                                                            \
        {                                                                              \
            statement;                                                                 \
            ADD_FAILURE() << "expected a failure beginning: " << (expectedPrefix);     \
        }                                                                              \
        catch (const std::exception& failure)                                          \
        {                                                                              \
            EXPECT_EQ (std::string (failure.what()).substr (0, std::string (expectedPrefix).size()), \
                       std::string (expectedPrefix));                                  \
        }                                                                              \
    } while (false)
