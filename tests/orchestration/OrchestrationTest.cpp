// Whole installs through runInstall: releases made by the maker's own tools,
// served by the development service on loopback, installed into a temporary
// home with the real process list, code-signature verifier and installation
// lock.

#include "OrchestrationFixture.h"

#include <feed/SignedFeeds.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <unistd.h>

namespace
{
using engine_testing::Tree;
using engine_testing::treeOf;
using namespace orchestration_testing;

const std::string newerEdition ("A newer edition is already installed. Downgrades are blocked.");
const std::string newerTessaly ("The other edition uses a newer shared Tessaly. Downgrade blocked.");
const std::string verifying ("Verifying signed package and plugin files...");

juce::String installed (const juce::String& version, const juce::String& edition)
{
    return "Installed " + version + " / " + edition + ". Reopen your DAW and rescan plugins if needed.";
}

juce::int64 now()
{
    return juce::Time::currentTimeMillis() / 1000;
}

// The release's bundles are in both plug-in folders exactly as `sample` made
// them, nothing else is there, and the receipt is the feed.
void expectInstalled (const Home& home, const qv::Release& release)
{
    EXPECT_EQ (treeOf (home.components()), treeOf (home.samples (release.edition, release.version, "AU")));
    EXPECT_EQ (treeOf (home.vst3()), treeOf (home.samples (release.edition, release.version, "VST3")));
    EXPECT_EQ (home.receipt (release.edition).loadFileAsString(), release.feed);
    EXPECT_EQ (qv::installedVersion (release.edition), release.version);
}

// Everything in a folder, hidden entries included, sorted; the installation
// lock file, which stays in the state folder once made, left out.
juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (item.getFileName());
    names.removeString ("OndrelInstallerTransaction");
    names.sort (false);
    return names;
}

// The progress texts with each run of downloading or installing lines
// written as one "Downloading / ..." or "Installing / ..." line.
std::vector<std::string> phases (const std::vector<std::string>& lines)
{
    std::vector<std::string> result;

    for (const auto& line : lines)
    {
        auto phase = line;
        if (qv::matches (line, "Downloading / [0-9]+\\.[0-9]( of [0-9]+\\.[0-9])? MB"))
            phase = "Downloading / ...";
        else if (line.rfind ("Installing / ", 0) == 0)
            phase = "Installing / ...";

        if (result.empty() || result.back() != phase)
            result.push_back (phase);
    }

    return result;
}

// Records the staging folders present when the install moves its first bundle.
Recorder watchingStaging (const Home& home, juce::StringArray& staged)
{
    Recorder recorder;
    recorder.onLine = [&home, &staged] (const std::string& line)
    {
        if (line.rfind ("Installing / ", 0) == 0 && staged.isEmpty())
            staged = home.stagingFolders();
    };
    return recorder;
}

TEST (run_install, a_first_install_places_the_bundles_and_keeps_the_feed_as_the_receipt)
{
    Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const auto release = qv::checkRelease ("Free");
    ASSERT_EQ (release.version, "1.4.0");

    juce::StringArray staged;
    auto recorder = watchingStaging (home, staged);
    EXPECT_EQ (qv::runInstall (release, recorder.progress()), installed ("1.4.0", "Free"));

    expectInstalled (home, release);
    EXPECT_EQ (namesIn (home.state()), juce::StringArray { "free-release.json" });
    EXPECT_EQ (phases (recorder.lines), (std::vector<std::string> { "Downloading / ...", verifying, "Installing / ..." }));

    // The bundles came through a staging folder of a fresh name, removed again.
    ASSERT_EQ (staged.size(), 1);
    EXPECT_TRUE (qv::matches (staged[0], "stage-[0-9a-f]{32}")) << staged[0];
    EXPECT_TRUE (home.stagingFolders().isEmpty());
}

TEST (run_install, the_same_version_installs_again_and_a_newer_one_replaces_it)
{
    Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    juce::StringArray firstStaging, secondStaging;
    auto first = watchingStaging (home, firstStaging);
    auto second = watchingStaging (home, secondStaging);

    ASSERT_EQ (qv::runInstall (qv::checkRelease ("Free"), first.progress()), installed ("1.4.0", "Free"));
    const auto again = qv::checkRelease ("Free");
    EXPECT_EQ (qv::runInstall (again, second.progress()), installed ("1.4.0", "Free"));
    expectInstalled (home, again);

    ASSERT_EQ (firstStaging.size(), 1);
    ASSERT_EQ (secondStaging.size(), 1);
    EXPECT_NE (firstStaging[0], secondStaging[0]);

    home.publish ("Free", "1.5.0");
    const auto newer = qv::checkRelease ("Free");
    ASSERT_EQ (newer.version, "1.5.0");
    EXPECT_EQ (qv::runInstall (newer, [] (const juce::String&) {}), installed ("1.5.0", "Free"));
    expectInstalled (home, newer);
    EXPECT_TRUE (home.stagingFolders().isEmpty());
}

TEST (run_install, a_premium_beta_installs_under_its_beta_names)
{
    Home home;
    home.publish ("Premium", "2.0.0-beta.1");
    DevelopmentService service (home.releases(), true);
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const auto release = qv::checkRelease ("Premium");
    ASSERT_EQ (release.version, "2.0.0-beta.1");
    EXPECT_EQ (qv::runInstall (release, [] (const juce::String&) {}), installed ("2.0.0-beta.1", "Premium"));

    expectInstalled (home, release);
    EXPECT_TRUE (home.vst3().getChildFile ("Maravel Premium Beta.vst3").isDirectory());
    EXPECT_TRUE (home.components().getChildFile ("Tessaly Beta.component").isDirectory());
    EXPECT_FALSE (home.receipt ("Free").exists());
}

// Installs the release that must be refused before its package is fetched.
// Its package is taken away first: fetching it would fail with the service's
// 404 instead of the refusal.
void expectRefusedBeforeDownload (const Home& home, DevelopmentService& service, const qv::Release& release, const std::string& message, int downloadsBefore)
{
    ASSERT_TRUE (home.releases().getChildFile (release.filename()).deleteFile());
    const auto before = home.everything();

    Recorder recorder;
    EXPECT_FAILURE (qv::runInstall (release, recorder.progress()), message);

    EXPECT_TRUE (recorder.lines.empty());
    EXPECT_EQ (home.everything(), before);
    EXPECT_EQ (downloads (service.stop()), downloadsBefore);
}

TEST (run_install, downgrades_of_either_plug_in_are_refused_before_any_download)
{
    struct Case
    {
        const char* name;
        const char *installedEdition, *installedVersion;
        const char *edition, *version;
        std::string message; // and a second line with the versions and the way back
    };

    const Case cases[] = {
        { "one patch lower", "Free", "1.4.1", "Free", "1.4.0",
          newerEdition + "\nInstalled: 1.4.1. Available: 1.4.0. To go back, remove Maravel Free first." },
        { "a beta of the installed numbers", "Free", "1.2.3", "Free", "1.2.3-beta.4",
          newerEdition + "\nInstalled: 1.2.3. Available: 1.2.3-beta.4. To go back, remove Maravel Free first." },
        { "a stable release below the installed beta", "Free", "1.5.0-beta.1", "Free", "1.4.1",
          newerEdition + "\nInstalled: 1.5.0-beta.1. Available: 1.4.1. To go back, remove Maravel Free first." },
        { "a beta of a lower version", "Premium", "1.4.0", "Premium", "1.3.9-beta.1",
          newerEdition + "\nInstalled: 1.4.0. Available: 1.3.9-beta.1. To go back, remove Maravel Premium first." },
        { "Free older than the installed Premium", "Premium", "1.4.1", "Free", "1.4.0",
          newerTessaly + "\nInstalled: Tessaly 1.4.1 with Maravel Premium. Available: 1.4.0. To go back, remove Maravel Premium first." },
        { "Premium older than the installed Free", "Free", "2.0.0", "Premium", "2.0.0-beta.7",
          newerTessaly + "\nInstalled: Tessaly 2.0.0 with Maravel Free. Available: 2.0.0-beta.7. To go back, remove Maravel Free first." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Home home;
        home.publish (c.installedEdition, c.installedVersion);
        DevelopmentService service (home.releases(), true);
        ASSERT_TRUE (service.listening()) << service.firstLine();

        const auto installedRelease = qv::checkRelease (c.installedEdition);
        ASSERT_EQ (qv::runInstall (installedRelease, [] (const juce::String&) {}), installed (c.installedVersion, c.installedEdition));
        ASSERT_TRUE (home.releases().getChildFile (installedRelease.filename()).deleteFile());

        home.publish (c.edition, c.version);
        const auto offered = qv::checkRelease (c.edition);
        ASSERT_EQ (offered.version, c.version);

        expectRefusedBeforeDownload (home, service, offered, c.message, 1);
    }
}

TEST (run_install, a_receipt_that_no_longer_verifies_blocks_nothing)
{
    Home home;
    home.publish ("Premium", "1.4.1");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    ASSERT_EQ (qv::runInstall (qv::checkRelease ("Premium"), [] (const juce::String&) {}), installed ("1.4.1", "Premium"));

    const auto receipt = home.receipt ("Premium");
    const auto altered = receipt.loadFileAsString().replace ("1.4.1", "1.4.2");
    ASSERT_TRUE (receipt.replaceWithText (altered));
    ASSERT_EQ (qv::installedVersion ("Premium"), "");

    home.publish ("Free", "1.4.0");
    const auto release = qv::checkRelease ("Free");
    EXPECT_EQ (qv::runInstall (release, [] (const juce::String&) {}), installed ("1.4.0", "Free"));
    EXPECT_EQ (home.receipt ("Free").loadFileAsString(), release.feed);
    EXPECT_EQ (receipt.loadFileAsString(), altered);
}

TEST (run_install, a_running_audio_host_stops_the_install_before_any_download)
{
    Home home;
    testing_support::TemporaryFolder programs;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();
    const auto release = qv::checkRelease ("Free");

    const FakeHost reaper (programs.path(), "REAPER");
    expectRefusedBeforeDownload (home, service, release, "Save your session and quit these audio apps first: REAPER", 0);
    EXPECT_EQ (home.everything(), Tree {});
}

TEST (run_install, an_audio_host_started_during_the_install_stops_it_before_any_bundle_is_replaced)
{
    Home home;
    testing_support::TemporaryFolder programs;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const auto current = qv::checkRelease ("Free");
    ASSERT_EQ (qv::runInstall (current, [] (const juce::String&) {}), installed ("1.4.0", "Free"));

    home.publish ("Free", "1.5.0");
    const auto newer = qv::checkRelease ("Free");
    ASSERT_EQ (newer.version, "1.5.0");

    // Started once the package is downloaded; only the transaction's own check
    // before the first replacement can see it.
    std::optional<FakeHost> live;
    Recorder recorder;
    recorder.onLine = [&] (const std::string& line)
    {
        if (line == verifying)
            live.emplace (programs.path(), "Live 12");
    };

    EXPECT_FAILURE (qv::runInstall (newer, recorder.progress()), "Save your session and quit these audio apps first: Live 12");
    ASSERT_TRUE (live.has_value());

    // The new release's package is kept for the next try.
    expectInstalled (home, current);
    EXPECT_EQ (namesIn (home.state()), (juce::StringArray { "free-download.json", "free-download.part", "free-release.json" }));
    EXPECT_TRUE (qv::waitingDownload ("Free")->complete);
}

// Serves one package as the Free download: half of it at once, the rest only
// once the clock has passed a given second.
class SlowDownload final
{
public:
    SlowDownload (const juce::MemoryBlock& packageToServe, juce::int64 holdUntil)
        : package (static_cast<const char*> (packageToServe.getData()), packageToServe.getSize())
        , until (holdUntil)
    {
        // httplib's default also sets SO_REUSEPORT, which would let a stray
        // server share the port silently instead of failing to bind.
        server.set_socket_options ([] (socket_t socket)
        {
            int yes = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));
        });

        server.Get ("/api/download/maravel-free", [this] (const httplib::Request&, httplib::Response& response)
        {
            ++requests;
            response.set_content_provider (package.size(), "application/zip", [this] (size_t offset, size_t, httplib::DataSink& sink)
            {
                const auto half = package.size() / 2;
                if (offset == 0)
                    return sink.write (package.data(), half);

                while (now() < until && ! stopping)
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));

                return sink.write (package.data() + offset, package.size() - offset);
            });
        });

        if (! server.bind_to_port ("127.0.0.1", ORCHESTRATION_TEST_PORT))
            throw std::runtime_error ("the test port is taken");

        thread = std::thread ([this] { server.listen_after_bind(); });

        while (! server.is_running())
            std::this_thread::yield();
    }

    ~SlowDownload()
    {
        stopping = true;
        server.stop();
        thread.join();
    }

    std::atomic<int> requests { 0 };

private:
    std::string package;
    juce::int64 until;
    std::atomic<bool> stopping { false };
    httplib::Server server;
    std::thread thread;
};

// A release of the package whose feed expires at the given second.
qv::Release expiringRelease (const juce::File& package, juce::int64 expires)
{
    signed_feeds::Payload payload;
    payload.sha256 = qv::digest (package).toStdString();
    payload.expires = expires;
    const auto feed = signed_feeds::text (signed_feeds::signedFeed (payload));
    return qv::verifyFeed (feed, "Free", "macos-universal", 0, false, qv::releasePublicKey());
}

TEST (run_install, a_feed_that_expires_during_the_download_stops_before_anything_is_written)
{
    Home home;
    const auto package = home.publish ("Free", "1.4.0");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (package.loadFileAsData (bytes));

    const auto expires = now() + 3;
    const auto release = expiringRelease (package, expires);
    SlowDownload server (bytes, expires);

    Recorder recorder;
    EXPECT_FAILURE (qv::runInstall (release, recorder.progress()), "Update metadata expired. Check your clock and try again.");

    EXPECT_EQ (server.requests, 1);
    EXPECT_EQ (phases (recorder.lines), std::vector<std::string> { "Downloading / ..." });
    EXPECT_EQ (home.everything(), Tree {});
}

TEST (run_install, failures_before_the_download_leave_nothing)
{
    Home home;
    const auto package = home.publish ("Free", "1.4.0");

    // Nothing listens on the service's port: a download would fail with
    // "Cannot connect. Check your internet connection." instead.
    Recorder recorder;
    EXPECT_FAILURE (qv::runInstall (expiringRelease (package, now()), recorder.progress()), "Update metadata expired. Check your clock and try again.");

    auto tampered = expiringRelease (package, now() + 3600);
    tampered.feed = tampered.feed.replace ("1.4.0", "1.4.1");
    EXPECT_FAILURE (qv::runInstall (tampered, recorder.progress()), "Update signature verification failed.");

    EXPECT_TRUE (recorder.lines.empty());
    EXPECT_EQ (home.everything(), Tree {});
}

TEST (run_install, a_download_failure_leaves_nothing)
{
    Home home;
    const auto package = home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const auto release = qv::checkRelease ("Free");
    ASSERT_TRUE (package.deleteFile());
    EXPECT_FAILURE (qv::runInstall (release, [] (const juce::String&) {}), "Download service returned 404. Try again later.");
    EXPECT_EQ (home.everything(), Tree {});
}

TEST (run_install, a_state_folder_that_cannot_be_made_stops_the_install)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& config)> arrange;
        std::function<std::string (const juce::File& config)> message;
        std::vector<std::string> phases;
    };

    const Case cases[] = {
        // Known before the download: the folder line says why.
        { "a file where its parent belongs",
          [] (const juce::File& config) { testing_support::writeText (config, "not a folder"); },
          [] (const juce::File&) { return std::string ("Cannot create installer folder.\n~/.config/Ondrel/Installer: file exists"); },
          {} },
        { "a symbolic link above it",
          [] (const juce::File& config) { config.getSiblingFile ("elsewhere").createDirectory(); config.getSiblingFile ("elsewhere").createSymbolicLink (config, false); },
          [] (const juce::File& config) { return "A destination contains a symbolic link: " + config.getFullPathName().toStdString(); },
          { "Downloading / ..." } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Home home;
        home.publish ("Free", "1.4.0");
        DevelopmentService service (home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();
        const auto release = qv::checkRelease ("Free");

        const auto config = home.home().getChildFile (".config");
        c.arrange (config);
        const auto before = home.everything();

        Recorder recorder;
        EXPECT_FAILURE (qv::runInstall (release, recorder.progress()), c.message (config));
        EXPECT_EQ (phases (recorder.lines), c.phases);
        EXPECT_EQ (home.everything(), before);
    }
}

TEST (run_install, failures_inside_extract_and_install_leave_no_staging_folder)
{
    struct Case
    {
        const char* name;
        bool breakSeal;
        std::function<void (const Home&, const qv::Release&)> afterLookup;
        std::string message;
        bool wholeMessage;
        bool lockTakenOnceDownloaded = false; // by another process
        juce::StringArray kept {};            // left in the state folder: a package whose hash matched
    };

    std::unique_ptr<engine_testing::ChildProgram> lockHolder;

    const Case cases[] = {
        { "a package that is not the signed one", false,
          [] (const Home& home, const qv::Release& release)
          {
              // The service reads its folder afresh: the same name now holds
              // another package of the release, which passes its checks and
              // which the service now names: a publish, not tampering.
              const auto place = home.releases().getChildFile (release.filename());
              const auto other = [] {
                  const Home elsewhere;
                  const auto made = elsewhere.publishLarge ("Free", "1.4.0", 4096);
                  juce::MemoryBlock bytes;
                  made.loadFileAsData (bytes);
                  return bytes;
              }();
              ASSERT_TRUE (place.replaceWithData (other.getData(), other.getSize()));
          },
          "The release changed. Check for updates again.", true },
        // Started once the package has come: the check before the download
        // found the lock free, the transaction finds it taken.
        { "an installation started elsewhere during the download", false,
          [] (const Home&, const qv::Release&) {},
          "Another Ondrel installation is running.", true, true, { "free-download.json", "free-download.part" } },
    };

    // A package whose bundle no longer matches its seal, published while the
    // service runs, is checked by the service as at its start and never
    // offered; the installer's own check of it is extract's (package suite).
    {
        Home home;
        DevelopmentService service (home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();
        home.publish ("Free", "1.4.0", true);
        EXPECT_FAILURE (qv::checkRelease ("Free"), "Download service returned 404. Try again later.");
        EXPECT_EQ (orchestration_testing::downloads (service.stop()), 0);
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Home home;

        // The service checks the packages it holds when it starts, and would
        // not start with a broken one; it reads its folder afresh later.
        DevelopmentService service (home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();
        home.publish ("Free", "1.4.0", c.breakSeal);
        const auto release = qv::checkRelease ("Free");
        c.afterLookup (home, release);

        Recorder recorder;
        if (c.lockTakenOnceDownloaded)
            recorder.onLine = [&] (const std::string& line)
            {
                if (line != verifying)
                    return;
                lockHolder = std::make_unique<engine_testing::ChildProgram> (engine_testing::helperProgram ("ondrel-lock-holder"), juce::StringArray {});
                ASSERT_EQ (lockHolder->readLine(), "held");
            };

        if (c.wholeMessage)
            EXPECT_FAILURE (qv::runInstall (release, recorder.progress()), c.message);
        else
            EXPECT_FAILURE_PREFIX (qv::runInstall (release, recorder.progress()), c.message);

        lockHolder.reset();

        EXPECT_EQ (phases (recorder.lines), (std::vector<std::string> { "Downloading / ...", verifying }));
        EXPECT_TRUE (home.state().isDirectory());
        EXPECT_EQ (namesIn (home.state()), c.kept);
        EXPECT_EQ (treeOf (home.home().getChildFile ("Library")), Tree {});
    }
}

//==============================================================================
// The system-wide plug-in folder and the process lister are fixed paths. These
// tests change them for one install only, in a private mount namespace of a
// child process, which needs root.

// An empty /Library to mount over, made only when this machine has none and
// removed again afterwards. Nothing is mounted on it outside the namespace.
class LibraryMountPoint final
{
public:
    LibraryMountPoint()
        : created (::mkdir ("/Library", 0755) == 0)
    {
    }

    ~LibraryMountPoint()
    {
        if (created)
            ::rmdir ("/Library");
    }

    const bool created;

    JUCE_DECLARE_NON_COPYABLE (LibraryMountPoint)
};

struct ChildInstall
{
    int status = -1;
    std::vector<std::string> lines;
};

// Runs ondrel-install-child for the edition in a private mount namespace,
// after the shell commands have arranged the file system there.
ChildInstall installInPrivateNamespace (const juce::String& edition, const juce::String& arrangement)
{
    const auto child = engine_testing::helperProgram ("ondrel-install-child");
    std::string output;

    ChildInstall result;
    result.status = engine_testing::run (juce::File ("/usr/bin/unshare"),
                                         { "--mount", "--propagation", "private", "/bin/sh", "-c",
                                           "set -e\n" + arrangement + "\nexec \"$0\" \"$1\"",
                                           child.getFullPathName(), edition },
                                         &output);

    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.isNotEmpty())
            result.lines.push_back (line.toStdString());

    return result;
}

TEST (run_install, a_system_wide_copy_is_refused_after_verification)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "A private mount namespace needs root.";

    struct Case
    {
        const char* name;
        const char* arrangement;
        const char* copy;
    };

    const Case cases[] = {
        { "the shared plug-in's VST3 bundle",
          "mkdir -p '/Library/Audio/Plug-Ins/VST3/Tessaly.vst3'",
          "/Library/Audio/Plug-Ins/VST3/Tessaly.vst3" },
        { "a dangling link named as the Audio Unit, found first",
          "mkdir -p '/Library/Audio/Plug-Ins/VST3/Tessaly.vst3' /Library/Audio/Plug-Ins/Components\n"
          "ln -s /nowhere '/Library/Audio/Plug-Ins/Components/Maravel Free.component'",
          "/Library/Audio/Plug-Ins/Components/Maravel Free.component" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Home home;
        home.publish ("Free", "1.4.0");
        DevelopmentService service (home.releases());
        ASSERT_TRUE (service.listening()) << service.firstLine();

        {
            const LibraryMountPoint library;
            const auto run = installInPrivateNamespace ("Free", "mount -t tmpfs tmpfs /Library\n" + juce::String (c.arrangement));

            EXPECT_EQ (run.status, 1);
            ASSERT_FALSE (run.lines.empty());
            EXPECT_EQ (run.lines.back(), "failed A system-wide copy exists at " + std::string (c.copy) + ". Remove that duplicate before a user-folder install.");
            EXPECT_NE (std::find (run.lines.begin(), run.lines.end(), "progress " + verifying), run.lines.end());

            if (library.created)
                EXPECT_EQ (treeOf (juce::File ("/Library")), Tree {});
        }

        EXPECT_TRUE (home.state().isDirectory());
        EXPECT_EQ (namesIn (home.state()), (juce::StringArray { "free-download.json", "free-download.part" }));
        EXPECT_EQ (treeOf (home.home().getChildFile ("Library")), Tree {});
    }
}

TEST (run_install, a_process_list_that_cannot_be_read_stops_the_install_before_any_download)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "A private mount namespace needs root.";

    Home home;
    home.publish ("Free", "1.4.0");
    DevelopmentService service (home.releases());
    ASSERT_TRUE (service.listening()) << service.firstLine();

    const auto run = installInPrivateNamespace ("Free", "mount --bind /bin/false /bin/ps");

    EXPECT_EQ (run.status, 1);
    EXPECT_EQ (run.lines, std::vector<std::string> { "failed Cannot check running audio apps." });
    EXPECT_EQ (home.everything(), Tree {});
    EXPECT_EQ (::access ("/bin/ps", X_OK), 0);
}
} // namespace
