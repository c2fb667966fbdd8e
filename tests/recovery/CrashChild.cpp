// Runs one install or recovery in a sandbox laid out like the tests'
// (root/staging, root/state, root/Components, root/VST3) and, when asked,
// kills itself after the stopAfter-th change to the file system.
//
//   ondrel-crash-child <root> <stopAfter> <trace file or -> install <version> <edition> <platform> <feed> [<faultStep>]
//   ondrel-crash-child <root> <stopAfter> <trace file or -> recover
//   ondrel-crash-child <root> <stopAfter> <trace file or -> uninstall <edition> [<faultStep>]
//
// faultStep makes the install or uninstall fail after moving that many
// bundles (and roll itself back). Exit status 0 when the call returned, 1 with the failure on
// standard output.

#include <core/Core.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" void crashPointsArm (long after, int trace);

int main (int argc, char** argv)
{
    if (argc < 5)
        return 2;

    const juce::File root (juce::String::fromUTF8 (argv[1]));
    const auto stopAfter = std::stol (argv[2]);
    const std::string traceFile = argv[3];
    const std::string action = argv[4];

    const auto state = root.getChildFile ("state");
    const qv::Destinations destinations { { "AU", root.getChildFile ("Components") }, { "VST3", root.getChildFile ("VST3") } };

    const int trace = traceFile == "-" ? -1 : ::open (traceFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    // The lock file and its folders are made before changes are counted, so
    // that every run of the same work counts the same changes.
    try
    {
        const qv::InstallationLock warmUp;
    }
    catch (const std::exception&)
    {
    }

    try
    {
        if (action == "install" && (argc == 9 || argc == 10))
        {
            const qv::Release release { juce::String::fromUTF8 (argv[5]), juce::String::repeatedString ("ab", 32), juce::String::fromUTF8 (argv[6]),
                                        juce::String::fromUTF8 (argv[7]), juce::String::fromUTF8 (argv[8]) };
            crashPointsArm (stopAfter, trace);
            const auto faultStep = argc == 10 ? std::stoi (argv[9]) : -1;
            qv::install (release, root.getChildFile ("staging"), state, destinations, [] (const juce::String&) {}, {}, faultStep);
        }
        else if (action == "uninstall" && (argc == 6 || argc == 7))
        {
            crashPointsArm (stopAfter, trace);

            // Each bundle moved out is reported; the faultStep-th report fails.
            const auto faultStep = argc == 7 ? std::stoi (argv[6]) : -1;
            int moved = 0;
            qv::uninstall (juce::String::fromUTF8 (argv[5]), state, destinations, [&] (const juce::String& step)
            {
                if (step.startsWith ("Removing / ") && ++moved == faultStep)
                    throw qv::Failure ("Removal failed on purpose.");
            }, {});
        }
        else if (action == "recover")
        {
            crashPointsArm (stopAfter, trace);
            qv::recover (state, destinations);
        }
        else
        {
            return 2;
        }
    }
    catch (const std::exception& failure)
    {
        std::printf ("%s\n", failure.what());
        return 1;
    }

    return 0;
}
