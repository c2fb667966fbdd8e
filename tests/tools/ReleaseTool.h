#pragma once

// ondrel-release as the tool suites run it: a real child process, the sample
// releases it packs, and its development service on TOOLS_TEST_PORT, where
// the suite's engine is built to ask.

#include <core/Core.h>
#include <support/TestSupport.h>

#include <string>
#include <sys/types.h>

namespace release_tool
{
extern const juce::File tool;
extern const juce::File developmentSecret;

struct Run
{
    std::string output;
    int exitCode = -1;
};

// Runs ondrel-release with the arguments and waits for it to end.
Run run (juce::StringArray arguments, int streams = juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);

// A copy of the development secret key that only its owner may read, as a
// maker keeps a key.
juce::File privateSecret (const testing_support::TemporaryFolder& folder);

std::string contentOf (const juce::File& file);

qv::Release releaseOf (const juce::String& edition, const juce::String& version, const juce::String& platform = "macos-universal");

juce::StringArray packArguments (const juce::File& bundles, const juce::File& output, const qv::Release& release);

// Sample bundles for the release in the folder, as the maker's tool makes them.
void sample (const juce::File& bundles, const qv::Release& release);

// Samples and packs the release into the folder; returns the package.
juce::File publish (const juce::File& releases, const qv::Release& release);

// The package of the release as the installer downloads it.
std::string downloaded (const qv::Release& release);

// The development service as a child process, stopped when the guard goes.
// It signs with a private copy of the development key; its standard output
// and error come through one pipe.
class Service final
{
public:
    explicit Service (const juce::File& releases, juce::StringArray extra = {});
    ~Service();

    bool listening() const { return output.rfind ("Serving ", 0) == 0; }

    // The next line it prints, waiting for it; "" once it has ended.
    std::string readLine();

    // What it printed after the lines read so far, once it has stopped.
    std::string stop();

    // The secret key file it signs with.
    juce::File secret() const { return keyFolder.child ("maker.key"); }

    // Its process, for /proc/<pid>.
    pid_t pid() const { return process; }

    // What it printed first: the line that announces it listens, or why not.
    std::string output;

private:
    testing_support::TemporaryFolder keyFolder;
    pid_t process = -1;
    int printed = -1;

    JUCE_DECLARE_NON_COPYABLE (Service)
};

// A connection to the service from a loopback address of the test's choice
// (each address is a client of its own); -1 when it cannot connect.
int connectFrom (const char* source);

// Everything the service sends on the connection until it closes it.
std::string answerOn (int socket);
} // namespace release_tool
