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

#include <core/Core.h>

#include <chrono>
#include <iostream>
#include <random>
#include <sys/resource.h>

namespace
{
juce::File sibling (const char* name)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
}

juce::String run (const juce::StringArray& command, const juce::File& folder)
{
    juce::ChildProcess process;
    juce::StringArray inFolder { "/usr/bin/env", "-C", folder.getFullPathName() };
    inFolder.addArray (command);

    if (! process.start (inFolder))
        throw std::runtime_error ("cannot start " + command[0].toStdString());

    const auto output = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (-1) || process.getExitCode() != 0)
        throw std::runtime_error (command.joinIntoString (" ").toStdString() + " failed: " + output.toStdString());

    return output;
}

void removeFolder (const juce::File& folder)
{
    run ({ "/bin/rm", "-rf", folder.getFullPathName() }, juce::File ("/"));
}

// Resource files for one bundle: poorly compressible (random) and compressible
// (repetitive text) content, about a third and two thirds of the bytes.
void addResources (const juce::File& bundle, int bundleNumber, std::mt19937_64& random)
{
    constexpr int files = 80;
    const juce::String line ("Maravel sample resource line, which compresses well. ");
    std::vector<char> buffer (1 << 20);

    for (int i = 0; i < files; ++i)
    {
        const auto name = "resource-" + juce::String (bundleNumber) + "-" + juce::String (i) + ".bin";
        const auto file = bundle.getChildFile ("Contents/Resources/Data").getChildFile (name);
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream out (file);

        // Sizes from 64 KiB to about 1.4 MiB, 59.4 MiB per bundle.
        const size_t size = 65536 + (size_t) (i % 20) * 75000;
        const bool randomContent = i % 3 == 0;

        for (size_t written = 0; written < size;)
        {
            const auto chunk = std::min (buffer.size(), size - written);

            for (size_t b = 0; b < chunk; ++b)
                buffer[b] = randomContent ? (char) (random() >> 56) : (char) line[(int) ((b + written + (size_t) i) % (size_t) line.length())];

            out.write (buffer.data(), chunk);
            written += chunk;
        }
    }
}

struct Timing
{
    double wall = 1e9, cpu = 1e9; // seconds; cpu counts this process and its children
};

double cpuSeconds()
{
    double total = 0;

    for (const auto who : { RUSAGE_SELF, RUSAGE_CHILDREN })
    {
        rusage usage {};
        getrusage (who, &usage);
        total += (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    return total;
}

Timing measure (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = cpuSeconds();
    work();
    return { std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpuStart };
}

void keepBest (Timing& best, const Timing& t)
{
    best.wall = std::min (best.wall, t.wall);
    best.cpu = std::min (best.cpu, t.cpu);
}

double mebibytes (double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

juce::File preparePackage (const juce::File& work, const qv::Release& release)
{
    const auto packageFile = work.getChildFile (release.filename());
    if (packageFile.existsAsFile())
        return packageFile;

    removeFolder (work);
    work.createDirectory();
    std::cout << "Preparing the package in " << work.getFullPathName() << std::endl;

    const auto tool = sibling ("ondrel-release").getFullPathName();
    run ({ tool, "sample", "--edition", release.edition, "--version", release.version, "--platform", release.platform, "--output", "bundles" }, work);

    std::mt19937_64 random (20240101);
    int number = 0;

    for (const auto* bundle : { "VST3/Maravel Free.vst3", "VST3/Tessaly.vst3", "AU/Maravel Free.component", "AU/Tessaly.component" })
    {
        addResources (work.getChildFile ("bundles").getChildFile (bundle), number++, random);
        run ({ tool, "seal", work.getChildFile ("bundles").getChildFile (bundle).getFullPathName() }, work);
    }

    run ({ tool, "pack", "--edition", release.edition, "--version", release.version, "--platform", release.platform,
           "--bundles", "bundles", "--output", "." },
         work);
    return packageFile;
}
} // namespace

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
