/*
 * Helpers shared by the benchmarks: running outside commands in a folder, timing work by wall
 * clock and CPU, and building a large test package. preparePackage reuses a package already in the
 * work folder. Otherwise it empties the folder, has the release tool make sample bundles, fills
 * each bundle with generated resource files, seals it, and packs all the bundles. expandedSize and
 * inflateEveryEntry read a package held in memory as a zip archive through PackageSource.
 * inflateEveryEntry shares the entries among threads through one atomic counter.
 */
#include "BenchmarkSupport.h"

#include <core/Internal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <iostream>
#include <random>
#include <sys/resource.h>

namespace benchmark_support
{
namespace
{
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
        // FileOutputStream writes at the end of an existing file, so an older file is removed
        // first.
        file.deleteFile();
        juce::FileOutputStream out (file);

        // Sizes from 64 KiB to about 1.4 MiB, 59.4 MiB per bundle.
        const size_t size = 65536 + (size_t) (i % 20) * 75000;
        // Files 0, 3, 6 and so on get random bytes, which is a third of the files.
        const bool randomContent = i % 3 == 0;

        for (size_t written = 0; written < size;)
        {
            // Writes in pieces of at most the buffer's 1 MiB, with the last piece holding the
            // rest.
            const auto chunk = std::min (buffer.size(), size - written);

            for (size_t b = 0; b < chunk; ++b)
                buffer[b] = randomContent ? (char) (random() >> 56) : (char) line[(int) ((b + written + (size_t) i) % (size_t) line.length())];

            out.write (buffer.data(), chunk);
            written += chunk;
        }
    }
}

using qv::PackageSource;

double cpuSeconds()
{
    double total = 0;

    // RUSAGE_CHILDREN adds the children that have ended and been waited for, such as commands
    // started by run.
    for (const auto who : { RUSAGE_SELF, RUSAGE_CHILDREN })
    {
        rusage usage {};
        getrusage (who, &usage);
        // Adds user and system time, seconds plus microseconds.
        total += (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    return total;
}

} // namespace

juce::File sibling (const char* name)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
}

juce::String run (const juce::StringArray& command, const juce::File& folder)
{
    juce::ChildProcess process;
    // env -C makes the command start in folder.
    juce::StringArray inFolder { "/usr/bin/env", "-C", folder.getFullPathName() };
    inFolder.addArray (command);

    if (! process.start (inFolder))
        throw std::runtime_error ("cannot start " + command[0].toStdString());

    // Output is read to the end before the wait, and it goes into the error message when the
    // command fails.
    const auto output = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (-1) || process.getExitCode() != 0)
        throw std::runtime_error (command.joinIntoString (" ").toStdString() + " failed: " + output.toStdString());

    return output;
}

void removeFolder (const juce::File& folder)
{
    run ({ "/bin/rm", "-rf", folder.getFullPathName() }, juce::File ("/"));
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
    // An existing package file is used as it is, without being rebuilt.
    if (packageFile.existsAsFile())
        return packageFile;

    // The folder is emptied so the tools start from nothing.
    removeFolder (work);
    work.createDirectory();
    std::cout << "Preparing the package in " << work.getFullPathName() << std::endl;

    const auto tool = sibling ("ondrel-release").getFullPathName();
    run ({ tool, "sample", "--edition", release.edition, "--version", release.version, "--platform", release.platform, "--output", "bundles" }, work);

    // A fixed seed gives the same resource bytes each time the package is prepared.
    std::mt19937_64 random (20240101);
    int number = 0;

    // number gives each bundle's files distinct names. A bundle is sealed only after its resources
    // are added.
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
juce::int64 expandedSize (const juce::MemoryBlock& package)
{
    juce::ZipFile archive (new PackageSource (package));
    juce::int64 total = 0;

    for (int i = 0; i < archive.getNumEntries(); ++i)
        total += archive.getEntry (i)->uncompressedSize;

    return total;
}

void inflateEveryEntry (const juce::MemoryBlock& package, unsigned threads)
{
    juce::ZipFile archive (new PackageSource (package));
    // Each thread takes the next unclaimed entry index. With 3 entries and 2 threads, indices 0 to
    // 2 go out once each, and the draws of 3 and 4 end both loops.
    std::atomic<int> next { 0 };

    const auto inflate = [&]
    {
        std::vector<char> buffer (65536);

        for (auto i = next++; i < archive.getNumEntries(); i = next++)
        {
            std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (i));
            // A stream that cannot be made is skipped. Bytes are read until read returns nothing
            // more.
            while (stream != nullptr && stream->read (buffer.data(), (int) buffer.size()) > 0)
            {
            }
        }
    };

    std::vector<std::thread> helpers;
    // Starts threads − 1 helpers, and the calling thread works too. A count of 0 or 1 uses the
    // calling thread alone.
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back (inflate);

    inflate();

    // Joins before archive and next go out of scope, because the helpers use both.
    for (auto& helper : helpers)
        helper.join();
}
} // namespace benchmark_support
