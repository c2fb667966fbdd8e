// The engine's download of a release package of the largest size (near
// 80 MiB) and its release check, from the development service on loopback,
// against curl fetching the same URL and sending the same POST in the same
// round. The engine's download includes hashing the package as it arrives;
// curl only writes it to /dev/null. curl's times are its own (--write-out
// %{time_total}), without its process start.
//
// Targets: the download within 1.5x curl's time, the release check within a
// few milliseconds of curl's.
//
// Usage: download_benchmark [work folder]
// Without a folder it works in a fresh one in /tmp and removes it at the end.
// A given folder is kept, and a package prepared there earlier is used again.
// It needs the port DOWNLOAD_BENCHMARK_PORT.

#include "BenchmarkSupport.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

using namespace benchmark_support;

namespace
{
const juce::String origin = "http://127.0.0.1:" + juce::String (DOWNLOAD_BENCHMARK_PORT);

juce::String loadAverage()
{
    return juce::File ("/proc/loadavg").loadFileAsString().trim();
}

// The development service on the benchmark's port, stopped when the guard goes.
class Service final
{
public:
    explicit Service (const juce::File& releases)
    {
        const auto secret = juce::File (ONDREL_SOURCE_DIR).getChildFile ("tests/fixtures/development-release-key.secret");

        if (! process.start ({ sibling ("ondrel-release").getFullPathName(), "serve", "--port", juce::String (DOWNLOAD_BENCHMARK_PORT),
                               "--secret", secret.getFullPathName(), "--releases", releases.getFullPathName() }))
            throw std::runtime_error ("cannot start the development service");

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

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

std::string seconds (double value)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision (4) << value << " s";
    return text.str();
}
} // namespace

int main (int argc, char* argv[])
{
    const bool keep = argc > 1;
    const auto work = ! keep ? juce::File::createTempFile ("download-benchmark")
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

        // Kept bytes would make a download a resume: a home of its own.
        const auto home = work.getChildFile ("home");
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

        const Service service (releases);
        const auto release = qv::checkRelease ("Free");
        const auto body = R"({"product": "maravel-free", "platform": "macos-universal"})";

        // The machine may be shared: rounds alternate the two, and both the
        // best and the median count.
        constexpr int rounds = 7;
        std::vector<double> curlDownload, engineDownload, curlCheck, engineCheck;

        for (int number = 1; number <= rounds; ++number)
        {
            // curl's own count of the transfer's time, without starting the
            // process, which the engine does not pay either.
            curlDownload.push_back (run ({ "/usr/bin/curl", "--silent", "--fail", "--output", "/dev/null", "--write-out", "%{time_total}",
                                           origin + "/api/download/maravel-free?platform=mac" }, work).getDoubleValue());

            engineDownload.push_back (measure ([&] {
                const auto package = qv::downloadPackage (release, {});
                if (package.sha256 != release.sha256)
                    throw std::runtime_error ("the downloaded package does not hash to the release");
            }).wall);

            curlCheck.push_back (run ({ "/usr/bin/curl", "--silent", "--fail", "--output", "/dev/null", "--write-out", "%{time_total}", "-H",
                                        "Content-Type: application/json", "--data-binary", body, origin + "/api/maravel/updates" }, work).getDoubleValue());

            engineCheck.push_back (measure ([&] { qv::checkRelease ("Free"); }).wall);

            std::cout << "Round " << number << ": download curl " << seconds (curlDownload.back()) << ", engine " << seconds (engineDownload.back())
                      << "; release check curl " << seconds (curlCheck.back()) << ", engine " << seconds (engineCheck.back()) << std::endl;
        }

        const auto best = [] (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); };

        std::cout << "Best of " << rounds << ": download curl " << seconds (best (curlDownload)) << ", engine " << seconds (best (engineDownload))
                  << ", ratio " << std::setprecision (2) << best (engineDownload) / best (curlDownload) << "\n"
                  << "Median: download curl " << seconds (median (curlDownload)) << ", engine " << seconds (median (engineDownload))
                  << ", ratio " << std::setprecision (2) << median (engineDownload) / median (curlDownload) << "\n"
                  << "Best: release check curl " << seconds (best (curlCheck)) << ", engine " << seconds (best (engineCheck)) << "\n"
                  << "Median: release check curl " << seconds (median (curlCheck)) << ", engine " << seconds (median (engineCheck)) << "\n"
                  << "Load average at the end: " << loadAverage() << std::endl;
    }
    catch (const std::exception& failure)
    {
        std::cerr << "download_benchmark: " << failure.what() << std::endl;
        if (! keep)
            removeFolder (work);
        return 1;
    }

    if (! keep)
        removeFolder (work);
    return 0;
}
