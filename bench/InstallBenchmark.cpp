// A whole install (runInstall) of a release of the largest size (a package
// near 80 MiB expanding to about 237 MiB) from the development service on
// loopback into a temporary HOME, against the standard tools doing the same
// work in the same round: a curl download, sha256sum, unzip, sha256sum -c,
// cp -a beside the destination, sync and mv.
//
// Each round also runs the install's phases one by one as runInstall does
// (lookup, download, verification and staging, transaction), the transaction
// once more with every fsync and syncfs skipped, for the durable protocol's
// share, and each phase's floor on this machine: curl for the download,
// sha256sum for the package hash, unzip and the engine's own inflater (on one
// thread and on every thread, inflating to memory) for the inflation, and dd
// with conv=fsync of as many bytes as the release expands to for the bytes
// the install writes and makes durable. Between measurements everything is
// written out with sync, untimed.
//
// Targets: the whole install at most 0.5x the tools' time; the peak resident
// memory while verifying and staging within the package plus 64 MiB.
//
// Usage: install_benchmark [work folder]
// Without a folder it works in a fresh one in /tmp and removes it at the end
// (where /tmp is a tmpfs, give a folder on a disk: the floors are about one).
// A given folder is kept, and a package prepared there earlier is used again.
// It needs about 1.5 GB of disk and the port INSTALL_BENCHMARK_PORT.

#include "BenchmarkSupport.h"

#include <platform/Platform.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <thread>

extern "C" int benchmarkSkipSyncs;

using namespace benchmark_support;

namespace
{
const juce::String origin = "http://127.0.0.1:" + juce::String (INSTALL_BENCHMARK_PORT);

juce::String loadAverage()
{
    return juce::File ("/proc/loadavg").loadFileAsString().trim();
}

// The package hash as the engine computes it (OpenSSL's SHA-256).
void packageSha256 (const juce::MemoryBlock& package)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (EVP_Digest (package.getData(), package.getSize(), hash, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error ("cannot hash the package");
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
    // The tools pipeline and its steps, which are also floors.
    Timing toolsDownload, toolsHash, toolsUnzip, toolsCheck, toolsPlace, tools;
    // runInstall whole, and how long its download took.
    Timing install, installDownload;
    // runInstall's phases one by one.
    Timing lookup, download, verifyAndStage, packageHash, binaries, binariesOneByOne, transaction, transactionWithoutSyncs;
    // The engine's inflater alone, into memory, and writing the bytes durably.
    Timing inflateOneThread, inflateAllThreads, ddFsync;
    double peakMiB = 1e9, baseMiB = 0;
};

void keepBest (Round& best, const Round& round)
{
    for (auto member : { &Round::toolsDownload, &Round::toolsHash, &Round::toolsUnzip, &Round::toolsCheck, &Round::toolsPlace, &Round::tools,
                         &Round::install, &Round::installDownload, &Round::lookup, &Round::download, &Round::verifyAndStage, &Round::packageHash,
                         &Round::binaries, &Round::binariesOneByOne, &Round::transaction, &Round::transactionWithoutSyncs, &Round::inflateOneThread,
                         &Round::inflateAllThreads, &Round::ddFsync })
        benchmark_support::keepBest (best.*member, round.*member);

    if (round.peakMiB < best.peakMiB)
    {
        best.peakMiB = round.peakMiB;
        best.baseMiB = round.baseMiB;
    }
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

    round.toolsHash = measure ([&] { run ({ "/usr/bin/sha256sum", package.getFullPathName() }, folder); });
    round.toolsUnzip = measure ([&] { run ({ "/usr/bin/unzip", "-q", package.getFullPathName(), "-d", unpacked.getFullPathName() }, folder); });
    round.toolsCheck = measure ([&] { run ({ "/usr/bin/sha256sum", "-c", "--quiet", "BUNDLE-SHA256SUMS.txt" }, unpacked.getChildFile (release.root())); });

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

    round.tools = { round.toolsDownload.wall + round.toolsHash.wall + round.toolsUnzip.wall + round.toolsCheck.wall + round.toolsPlace.wall,
                    round.toolsDownload.cpu + round.toolsHash.cpu + round.toolsUnzip.cpu + round.toolsCheck.cpu + round.toolsPlace.cpu };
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

// The process's resident memory, now or at its peak since the peak was last
// reset, in MiB (Linux: /proc/self/status).
double residentMiB (const char* field)
{
    for (const auto& line : juce::StringArray::fromLines (juce::File ("/proc/self/status").loadFileAsString()))
        if (line.startsWith (field))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() / 1024.0;

    return 0;
}

void resetPeakMemory()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

// The phases runInstall goes through, one by one; the transaction with its
// syncs or without.
void phases (Round& round, const juce::File& home, const qv::Release& release, bool skipSyncs)
{
    freshHome (home);
    const auto ignore = [] (const juce::String&) {};
    const auto lookup = measure ([&] { qv::checkRelease ("Free"); });

    juce::MemoryBlock package;
    const auto download = measure ([&] { package = qv::download (release, ignore); });

    const auto state = qv::stateDirectory();
    state.createDirectory();
    // Not named "stage-": the transaction sweeps staging folders no live
    // install has marked, and this one is not marked.
    const auto staging = state.getChildFile ("benchmark-staging");

    const auto base = residentMiB ("VmRSS:");
    resetPeakMemory();
    const auto verifyAndStage = measure ([&] { qv::extract (package, release, staging, true); });
    const auto peak = residentMiB ("VmHWM:");

    // The transaction's syncs write out what the extraction wrote, as in runInstall.
    benchmarkSkipSyncs = skipSyncs ? 1 : 0;
    const auto transaction = measure ([&] { qv::install (release, staging, state, qv::destinations(), ignore, {}, -1); });
    benchmarkSkipSyncs = 0;
    removeFolder (staging);

    // Parts of verifyAndStage, timed again on their own: the package hash,
    // and the binary verification of the bundles now installed.
    const auto packageHash = measure ([&] { packageSha256 (package); });
    const auto installed = qv::destinations();
    const juce::Array<juce::File> bundles { installed.at ("VST3").getChildFile ("Maravel Free.vst3"), installed.at ("VST3").getChildFile ("Tessaly.vst3"),
                                            installed.at ("AU").getChildFile ("Maravel Free.component"), installed.at ("AU").getChildFile ("Tessaly.component") };
    const auto binaries = measure ([&] { qv::verifyBundles (bundles); });

    // The same bundles one at a time, as the engine verified them before
    // it did so side by side.
    const auto binariesOneByOne = measure ([&]
    {
        for (const auto& bundle : bundles)
            qv::verifyBinary (bundle);
    });

    if (skipSyncs)
    {
        round.transactionWithoutSyncs = transaction;
    }
    else
    {
        round.lookup = lookup;
        round.download = download;
        round.verifyAndStage = verifyAndStage;
        round.packageHash = packageHash;
        round.binaries = binaries;
        round.binariesOneByOne = binariesOneByOne;
        round.transaction = transaction;
        round.peakMiB = peak;
        round.baseMiB = base;
    }
}

// The floors the tools pipeline does not give: the engine's inflater alone,
// and writing the expanded bytes durably.
void floors (Round& round, const juce::File& work, const juce::MemoryBlock& package, juce::int64 expandedBytes)
{
    round.inflateOneThread = measure ([&] { inflateEveryEntry (package, 1); });
    round.inflateAllThreads = measure ([&] { inflateEveryEntry (package, std::max (1u, std::thread::hardware_concurrency())); });

    const auto written = work.getChildFile ("dd.bin");
    syncEverything();
    round.ddFsync = measure ([&]
    {
        run ({ "/bin/dd", "if=/dev/zero", "of=" + written.getFullPathName(), "bs=1M", "count=" + juce::String ((expandedBytes + 1048575) / 1048576),
               "conv=fsync", "status=none" },
             work);
    });
    written.deleteFile();
}

std::string seconds (const Timing& t)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision (2) << t.wall << " s";
    return text.str();
}

std::string ratio (double value)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision (2) << value << "x";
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

        juce::MemoryBlock packageBytes;
        packageFile.loadFileAsData (packageBytes);
        const auto expanded = expandedSize (packageBytes);
        std::cout << "Package: " << mebibytes ((double) packageFile.getSize()) << " MiB, expanding to " << mebibytes ((double) expanded)
                  << " MiB; " << std::thread::hardware_concurrency() << " hardware threads" << std::endl;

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
            floors (round, work, packageBytes, expanded);
            keepBest (best, round);

            std::cout << "Round " << number << " (load " << loadAverage() << "): tools " << seconds (round.tools) << ", runInstall "
                      << seconds (round.install) << ", ratio " << ratio (round.install.wall / round.tools.wall) << std::endl;
        }

        freshHome (home);

        const auto line = [] (const char* phase, const Timing& engine, const std::string& floor)
        {
            std::cout << "  " << std::left << std::setw (34) << phase << std::right << std::setw (8) << seconds (engine) << "   " << floor << "\n";
        };

        const auto durability = best.transaction.wall - best.transactionWithoutSyncs.wall;
        const auto installRatio = best.install.wall / best.tools.wall;

        std::cout << "\nBest of " << rounds << " (each figure its own best), phase by phase against its floor:\n";
        line ("lookup (release check)", best.lookup, "-");
        line ("download", best.download, "curl " + seconds (best.toolsDownload));
        line ("verify and stage", best.verifyAndStage,
              "unzip " + seconds (best.toolsUnzip) + " + sha256sum " + seconds (best.toolsHash) + " + sha256sum -c " + seconds (best.toolsCheck));
        line ("  of which the package hash", best.packageHash, "sha256sum " + seconds (best.toolsHash));
        line ("  of which binary verification", best.binaries, "one bundle at a time " + seconds (best.binariesOneByOne));
        line ("  the rest: inflate, write, check", { best.verifyAndStage.wall - best.packageHash.wall - best.binaries.wall, 0 },
              "engine's inflater to memory " + seconds (best.inflateOneThread) + " on 1 thread, " + seconds (best.inflateAllThreads)
                  + " on all; unzip " + seconds (best.toolsUnzip));
        line ("transaction", best.transaction,
              "dd conv=fsync of the expanded bytes " + seconds (best.ddFsync) + "; " + seconds (best.transactionWithoutSyncs) + " without syncs");
        std::cout << "  durability adds " << std::fixed << std::setprecision (2) << durability << " s to the transaction\n"
                  << "  peak resident memory while verifying and staging " << std::setprecision (1) << best.peakMiB << " MiB, "
                  << best.peakMiB - best.baseMiB << " MiB above the " << best.baseMiB << " MiB before (the package in memory included); target: within the package + 64 MiB above that: "
                  << (best.peakMiB - best.baseMiB <= 64 ? "met" : "MISSED") << "\n"
                  << std::setprecision (2)
                  << "Whole install: runInstall " << seconds (best.install) << " (its download " << seconds (best.installDownload) << ") against the tools pipeline "
                  << seconds (best.tools) << " (curl " << seconds (best.toolsDownload) << ", sha256sum " << seconds (best.toolsHash) << ", unzip "
                  << seconds (best.toolsUnzip) << ", sha256sum -c " << seconds (best.toolsCheck) << ", cp -a + sync + mv " << seconds (best.toolsPlace)
                  << "): ratio " << ratio (installRatio) << " (target <= 0.5x: " << (installRatio <= 0.5 ? "met" : "MISSED") << ")\n"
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
