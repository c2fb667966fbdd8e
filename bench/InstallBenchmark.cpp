// A whole install (runInstall) of a release of the largest size (a package
// near 80 MiB expanding to about 237 MiB) from the development service on
// loopback into a temporary HOME, against the standard tools doing the same
// work in the same round: a curl download, sha256sum, unzip, sha256sum -c,
// cp -a beside the destination, sync and mv.
//
// Each round also runs the install's phases one by one as runInstall does
// (download, verification and staging, transaction), and the transaction once
// more with every fsync and syncfs skipped, for the durable protocol's share.
// Between measurements everything is written out with sync, untimed.
//
// Targets: the whole install within 1.5x the tools' time; durability adds at
// most 50 % to the transaction phase.
//
// Usage: install_benchmark [work folder]
// Without a folder it works in a fresh one in /tmp and removes it at the end.
// A given folder is kept, and a package prepared there earlier is used again.
// It needs about 1.5 GB of disk and the port INSTALL_BENCHMARK_PORT.

#include "BenchmarkSupport.h"

#include <platform/Platform.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>

extern "C" int benchmarkSkipSyncs;

using namespace benchmark_support;

namespace
{
const juce::String origin = "http://127.0.0.1:" + juce::String (INSTALL_BENCHMARK_PORT);

juce::String loadAverage()
{
    return juce::File ("/proc/loadavg").loadFileAsString().trim();
}

void syncEverything()
{
    run ({ "/bin/sync" }, juce::File ("/"));
}

// The development service on the benchmark's port, stopped when the guard goes.
class Service final
{
public:
    explicit Service (const juce::File& releases)
    {
        const auto secret = juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/fixtures/development-release-key.secret");

        if (! process.start ({ sibling ("ondrel-release").getFullPathName(), "serve", "--port", juce::String (INSTALL_BENCHMARK_PORT),
                               "--secret", secret.getFullPathName(), "--releases", releases.getFullPathName() }))
            throw std::runtime_error ("cannot start the development service");

        // It prints one line once it listens; a read waits for all it asks for.
        std::string banner;
        for (char c = 0; c != '\n' && process.readProcessOutput (&c, 1) == 1;)
            banner += c;

        if (banner.rfind ("Serving ", 0) != 0)
            throw std::runtime_error ("the development service did not start: " + banner);
    }

    ~Service() { process.kill(); }

private:
    juce::ChildProcess process;
};

struct Round
{
    Timing toolsDownload, toolsVerify, toolsPlace, tools;
    Timing install, installDownload;
    Timing download, verifyAndStage, transaction, transactionWithoutSyncs;
};

void keepBest (Round& best, const Round& round)
{
    benchmark_support::keepBest (best.toolsDownload, round.toolsDownload);
    benchmark_support::keepBest (best.toolsVerify, round.toolsVerify);
    benchmark_support::keepBest (best.toolsPlace, round.toolsPlace);
    benchmark_support::keepBest (best.tools, round.tools);
    benchmark_support::keepBest (best.install, round.install);
    benchmark_support::keepBest (best.installDownload, round.installDownload);
    benchmark_support::keepBest (best.download, round.download);
    benchmark_support::keepBest (best.verifyAndStage, round.verifyAndStage);
    benchmark_support::keepBest (best.transaction, round.transaction);
    benchmark_support::keepBest (best.transactionWithoutSyncs, round.transactionWithoutSyncs);
}

// A fresh home for the next install: nothing installed, everything written out.
void freshHome (const juce::File& home)
{
    removeFolder (home);
    home.createDirectory();
    syncEverything();
}

// The standard tools' install: download, check, unpack, check the bundles,
// copy each beside its destination, make it durable, move it in.
void toolsInstall (Round& round, const juce::File& work, const qv::Release& release)
{
    const auto folder = work.getChildFile ("tools");
    removeFolder (folder);
    folder.createDirectory();
    const auto plugIns = folder.getChildFile ("Plug-Ins");
    plugIns.getChildFile ("Components").createDirectory();
    plugIns.getChildFile ("VST3").createDirectory();
    syncEverything();

    const auto package = folder.getChildFile (release.filename());
    const auto unpacked = folder.getChildFile ("unpacked");

    round.toolsDownload = measure ([&]
    {
        run ({ "/usr/bin/curl", "--silent", "--fail", "--output", package.getFullPathName(), origin + "/api/download/maravel-free?platform=mac" }, folder);
    });

    round.toolsVerify = measure ([&]
    {
        run ({ "/usr/bin/sha256sum", package.getFullPathName() }, folder);
        run ({ "/usr/bin/unzip", "-q", package.getFullPathName(), "-d", unpacked.getFullPathName() }, folder);
        run ({ "/usr/bin/sha256sum", "-c", "--quiet", "BUNDLE-SHA256SUMS.txt" }, unpacked.getChildFile (release.root()));
    });

    juce::StringArray bundles;
    for (const auto* format : { "AU", "VST3" })
        for (const auto& bundle : unpacked.getChildFile (release.root()).getChildFile (format).findChildFiles (juce::File::findDirectories, false))
            bundles.add (juce::String (format) + "/" + bundle.getFileName());

    const auto destination = [&] (const juce::String& bundle)
    {
        return plugIns.getChildFile (bundle.startsWith ("AU/") ? "Components" : "VST3").getChildFile (bundle.fromFirstOccurrenceOf ("/", false, false));
    };

    round.toolsPlace = measure ([&]
    {
        for (const auto& bundle : bundles)
        {
            const auto target = destination (bundle);
            run ({ "/bin/cp", "-a", unpacked.getChildFile (release.root()).getChildFile (bundle).getFullPathName(),
                   target.getSiblingFile (".new-" + target.getFileName()).getFullPathName() },
                 folder);
        }

        syncEverything();

        for (const auto& bundle : bundles)
        {
            const auto target = destination (bundle);
            run ({ "/bin/mv", target.getSiblingFile (".new-" + target.getFileName()).getFullPathName(), target.getFullPathName() }, folder);
        }
    });

    round.tools = { round.toolsDownload.wall + round.toolsVerify.wall + round.toolsPlace.wall,
                    round.toolsDownload.cpu + round.toolsVerify.cpu + round.toolsPlace.cpu };
    removeFolder (folder);
}

// runInstall itself; its download ends where it starts verifying.
void wholeInstall (Round& round, const juce::File& home, const qv::Release& release)
{
    freshHome (home);
    double downloaded = 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    round.install = measure ([&]
    {
        qv::runInstall (release, [&] (const juce::String& text)
        {
            if (text.startsWith ("Verifying") && downloaded == 0)
                downloaded = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        });
    });

    round.installDownload = { downloaded, 0 };
}

// The phases runInstall goes through, one by one; the transaction with its
// syncs or without.
void phases (Round& round, const juce::File& home, const qv::Release& release, bool skipSyncs)
{
    freshHome (home);
    const auto ignore = [] (const juce::String&) {};
    juce::MemoryBlock package;
    const auto download = measure ([&] { package = qv::download (release, ignore); });

    const auto state = qv::stateDirectory();
    state.createDirectory();
    const auto staging = state.getChildFile ("stage-benchmark");
    const auto verifyAndStage = measure ([&] { qv::extract (package, release, staging, true); });

    benchmarkSkipSyncs = skipSyncs ? 1 : 0;
    const auto transaction = measure ([&] { qv::install (release, staging, state, qv::destinations(), ignore, {}, -1); });
    benchmarkSkipSyncs = 0;
    removeFolder (staging);

    if (skipSyncs)
    {
        round.transactionWithoutSyncs = transaction;
    }
    else
    {
        round.download = download;
        round.verifyAndStage = verifyAndStage;
        round.transaction = transaction;
    }
}

std::string seconds (const Timing& t)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision (2) << t.wall << " s";
    return text.str();
}
} // namespace

int main (int argc, char* argv[])
{
    const bool ownFolder = argc < 2;
    const auto work = ownFolder ? juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ondrel-bench-" + juce::Uuid().toDashedString())
                                : juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);

    try
    {
        std::cout << "Load average at the start: " << loadAverage() << std::endl;

        qv::Release sample { "1.4.0", {}, "Free", "macos-universal", "{\"benchmark\":true}" };
        const auto packageFile = preparePackage (work.getChildFile ("package"), sample);
        std::cout << "Package: " << mebibytes ((double) packageFile.getSize()) << " MiB" << std::endl;

        const auto releases = work.getChildFile ("releases");
        releases.createDirectory();
        packageFile.copyFileTo (releases.getChildFile (sample.filename()));

        const auto home = work.getChildFile ("home");
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

        const Service service (releases);
        const auto release = qv::checkRelease ("Free");

        // The machine may be shared: the best of several rounds counts.
        constexpr int rounds = 3;
        Round best;

        for (int number = 1; number <= rounds; ++number)
        {
            Round round;
            toolsInstall (round, work, release);
            wholeInstall (round, home, release);
            phases (round, home, release, false);
            phases (round, home, release, true);
            keepBest (best, round);

            std::cout << "Round " << number << ": tools " << seconds (round.tools) << " (download " << seconds (round.toolsDownload) << ", verify and unpack "
                      << seconds (round.toolsVerify) << ", cp -a + sync + mv " << seconds (round.toolsPlace) << "); runInstall "
                      << seconds (round.install) << " (download " << seconds (round.installDownload) << "); phases: download "
                      << seconds (round.download) << ", verify and stage " << seconds (round.verifyAndStage) << ", transaction "
                      << seconds (round.transaction) << ", without syncs " << seconds (round.transactionWithoutSyncs) << std::endl;
        }

        freshHome (home);

        const auto durability = best.transaction.wall - best.transactionWithoutSyncs.wall;
        std::cout << "\nBest of " << rounds << ":\n"
                  << "  tools " << seconds (best.tools) << ": download " << seconds (best.toolsDownload) << ", verify and unpack "
                  << seconds (best.toolsVerify) << ", cp -a + sync + mv " << seconds (best.toolsPlace) << "\n"
                  << "  runInstall " << seconds (best.install) << " (download " << seconds (best.installDownload) << "), ratio "
                  << best.install.wall / best.tools.wall << " (target <= 1.5: " << (best.install.wall <= 1.5 * best.tools.wall ? "met" : "MISSED") << ")\n"
                  << "  phases: download " << seconds (best.download) << ", verify and stage " << seconds (best.verifyAndStage)
                  << ", transaction " << seconds (best.transaction) << " (" << seconds (best.transactionWithoutSyncs) << " without syncs)\n"
                  << "  durability adds " << durability << " s, " << 100.0 * durability / best.transactionWithoutSyncs.wall
                  << " % of the transaction without syncs (target <= 50 %: " << (durability <= 0.5 * best.transactionWithoutSyncs.wall ? "met" : "MISSED")
                  << "), " << 100.0 * durability / best.install.wall << " % of the whole install\n"
                  << "Load average at the end: " << loadAverage() << std::endl;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "install_benchmark: " << failure.what() << std::endl;
        if (ownFolder)
            removeFolder (work);
        return 1;
    }

    if (ownFolder)
        removeFolder (work);

    return 0;
}
