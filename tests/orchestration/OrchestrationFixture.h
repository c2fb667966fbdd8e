#pragma once

// What the orchestration suite builds on: real releases made with the maker's
// ondrel-release sample and pack, the development service it serves them
// with, a temporary home for the installer's folders, and a harmless program
// running under an audio host's name.
//
// The suite's engine is built with its service origin on ORCHESTRATION_TEST_PORT;
// ctest hands that port, the process list and the installation lock to one
// suite at a time.

#include <install/EngineFixture.h>

#include <platform/Platform.h>

#include <optional>
#include <string>
#include <vector>

namespace orchestration_testing
{
juce::File releaseTool();
juce::File developmentSecret();

// The development service on the suite's port, as a child process that is
// stopped when the guard goes.
class DevelopmentService final
{
public:
    explicit DevelopmentService (const juce::File& releases, bool beta = false);

    // The same on another loopback port.
    DevelopmentService (int port, const juce::File& releases, bool beta = false);
    ~DevelopmentService();

    // It prints one line once it listens.
    bool listening() const { return banner.rfind ("Serving ", 0) == 0; }
    const std::string& firstLine() const { return banner; }

    // Stops the service and returns the request lines it logged ("GET /api/...
    // 200"), in the order written. The service logs a request just after
    // answering it, so a line may in principle still be missing for the
    // request answered last.
    std::vector<std::string> stop();

private:
    engine_testing::ChildProgram process;
    std::string banner;
    std::optional<std::vector<std::string>> log;

    JUCE_DECLARE_NON_COPYABLE (DevelopmentService)
};

// How many of the logged requests fetched a package.
int downloads (const std::vector<std::string>& log);

// ondrel-paced-relay on a loopback port, in front of the development service
// on another: it passes everything through and holds a package download at
// the byte counts the test sends. Stopped when the guard goes.
class PacedRelay final
{
public:
    PacedRelay (int port, int upstreamPort);
    ~PacedRelay();

    bool listening() const { return banner.rfind ("Relaying on ", 0) == 0; }
    const std::string& firstLine() const { return banner; }

    // Waits until a package download has begun; returns its size in bytes,
    // or -1 when the relay has ended.
    juce::int64 awaitDownload();

    // Lets that many more bytes of the package go.
    void send (juce::int64 bytes);

    // Lets the rest of this package and all of any later one go.
    void release();

private:
    engine_testing::ChildProgram process;
    std::string banner;

    JUCE_DECLARE_NON_COPYABLE (PacedRelay)
};

// A temporary home with the folders the installer derives from it, and the
// releases the test publishes.
class Home final
{
public:
    Home();

    juce::File home() const { return folder.child ("home"); }
    juce::File releases() const { return folder.child ("releases"); }
    juce::File components() const { return home().getChildFile ("Library/Audio/Plug-Ins/Components"); }
    juce::File vst3() const { return home().getChildFile ("Library/Audio/Plug-Ins/VST3"); }
    juce::File state() const { return home().getChildFile (".config/Ondrel/Installer"); }
    juce::File receipt (const juce::String& edition) const { return state().getChildFile (edition.toLowerCase() + "-release.json"); }
    // The installer log, where XDG_STATE_HOME points while the home lives.
    juce::File installerLog() const { return home().getChildFile (".local/state/ondrel/installer.log"); }

    // Generates the sample bundles of a release with `sample` and packs them
    // into the releases folder with `pack`; returns the package. With
    // breakSeal, one bundle file changes after `sample` sealed it, so the
    // package is whole but that bundle's code signature fails: `pack` refuses
    // such a package and the service will not start with one, so it is
    // packed here instead, to publish once the service runs. Throws when
    // either tool fails.
    juce::File publish (const juce::String& edition, const juce::String& version, bool breakSeal = false) const;

    // The same, with a file of that many bytes that do not compress added to
    // the shared plug-in's VST3 bundle and sealed, so that the package takes
    // many chunks to download.
    juce::File publishLarge (const juce::String& edition, const juce::String& version, int extraBytes) const;

    // The bundles `sample` generated for that release: folder "AU" or "VST3".
    juce::File samples (const juce::String& edition, const juce::String& version, const juce::String& format) const;

    // Every file below the home folder but the caches (".cache"), the
    // account's installation lock file in the state folder, which any
    // install, uninstall or recovery may create and never removes, and the
    // installer log, which every command that changes anything adds to.
    engine_testing::Tree everything() const;

    // Names of the state folder's "stage-" children.
    juce::StringArray stagingFolders() const;

private:
    void sample (const juce::String& edition, const juce::String& version) const;
    juce::File pack (const juce::String& edition, const juce::String& version) const;

    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment environment, stateHome;

    JUCE_DECLARE_NON_COPYABLE (Home)
};

// A copy of /bin/sleep running under the given file name. The constructor
// returns once the copy runs, so the process list already shows it; the
// destructor ends it.
class FakeHost final
{
public:
    FakeHost (const juce::File& folder, const juce::String& name);
    ~FakeHost();

private:
    int pid = -1;

    JUCE_DECLARE_NON_COPYABLE (FakeHost)
};

// Keeps every progress text an install reports and lets a test act on one.
struct Recorder
{
    std::vector<std::string> lines;
    std::function<void (const std::string&)> onLine;

    qv::Progress progress();
};

} // namespace orchestration_testing
