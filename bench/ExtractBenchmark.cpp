// Speed and memory of extract on a package near the 80 MiB limit whose bundles
// expand to about 237 MiB over a few hundred files, against the raw tools that
// do the same work: sha256sum of the package, unzip, and sha256sum -c of the
// bundle checksum list.
//
// Targets: extract (with binary verification) takes at most half the raw
// tools' time, and the process's peak resident memory stays below the package
// size plus 64 MiB.
//
// Usage: extract_benchmark [work folder]
// Without a folder it works in a fresh one in /tmp and removes it at the end.
// A given folder is kept, and a package prepared there earlier is used again.
// It needs about 800 MB of disk.

#include "BenchmarkSupport.h"

#include <iostream>
#include <sys/resource.h>

using namespace benchmark_support;

int main (int argc, char* argv[])
{
    const bool ownFolder = argc < 2;
    const auto work = ownFolder ? juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ondrel-bench-" + juce::Uuid().toDashedString())
                                : juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);

    try
    {
        qv::Release release { "1.4.0", {}, "Free", "macos-universal", "{\"benchmark\":true}" };
        const auto packageFile = preparePackage (work, release);
        release.sha256 = qv::digest (packageFile);

        juce::int64 expanded = 0;
        int files = 0;
        for (const auto& entry : juce::RangedDirectoryIterator (work.getChildFile ("bundles"), true, "*", juce::File::findFiles))
        {
            expanded += entry.getFileSize();
            ++files;
        }

        std::cout << "Package: " << mebibytes ((double) packageFile.getSize()) << " MiB, " << files << " files expanding to "
                  << mebibytes ((double) expanded) << " MiB" << std::endl;

        if (packageFile.getSize() > 83886080)
            throw std::runtime_error ("the package is over the 80 MiB limit");

        // The machine may be shared: the best of several rounds counts.
        constexpr int rounds = 5;
        Timing bestTools, bestExtract;
        juce::MemoryBlock package;

        for (int round = 1; round <= rounds; ++round)
        {
            const auto unzipped = work.getChildFile ("unzipped");
            const auto staging = work.getChildFile ("stage");
            removeFolder (unzipped);
            removeFolder (staging);
            run ({ "/bin/sync" }, work);

            const auto tools = measure ([&]
            {
                run ({ "/usr/bin/sha256sum", packageFile.getFullPathName() }, work);
                run ({ "/usr/bin/unzip", "-q", packageFile.getFullPathName(), "-d", unzipped.getFullPathName() }, work);
                run ({ "/usr/bin/sha256sum", "-c", "--quiet", "BUNDLE-SHA256SUMS.txt" }, unzipped.getChildFile (release.root()));
            });
            run ({ "/bin/sync" }, work);

            // The installer holds the downloaded package in memory.
            package.reset();
            packageFile.loadFileAsData (package);
            const auto extracted = measure ([&] { qv::extract (package, release, staging, true); });

            std::cout << "Round " << round << ": raw tools " << tools.wall << " s (" << tools.cpu << " s CPU), extract "
                      << extracted.wall << " s (" << extracted.cpu << " s CPU)" << std::endl;
            keepBest (bestTools, tools);
            keepBest (bestExtract, extracted);
        }

        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        const auto peak = (double) usage.ru_maxrss * 1024.0;
        const auto memoryBound = (double) packageFile.getSize() + 64.0 * 1024 * 1024;

        std::cout << "\nBest of " << rounds << ": raw tools " << bestTools.wall << " s, extract " << bestExtract.wall << " s, ratio "
                  << bestExtract.wall / bestTools.wall << " (target <= 0.5: " << (bestExtract.wall <= 0.5 * bestTools.wall ? "met" : "MISSED")
                  << "); CPU time ratio " << bestExtract.cpu / bestTools.cpu << "\n"
                  << "Peak resident memory " << mebibytes (peak) << " MiB, bound " << mebibytes (memoryBound)
                  << " MiB (package + 64 MiB: " << (peak < memoryBound ? "met" : "MISSED") << ")" << std::endl;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "extract_benchmark: " << failure.what() << std::endl;
        if (ownFolder)
            removeFolder (work);
        return 1;
    }

    if (ownFolder)
        removeFolder (work);

    return 0;
}
