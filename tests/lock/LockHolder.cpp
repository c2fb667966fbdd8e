// Takes the installation lock, says "held" on standard output and keeps the
// lock until its standard input closes or it is killed. When the lock is
// taken already it prints the failure and exits with status 1.
//
//   ondrel-lock-holder                  the installation lock
//   ondrel-lock-holder stage <state>    instead a live staging folder in the
//                                       state folder, as an install makes
//                                       one; says "live <its path>"

#include <core/Internal.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

int main (int argc, char** argv)
{
    try
    {
        std::unique_ptr<qv::InstallationLock> lock;
        std::unique_ptr<qv::LiveStaging> staging;

        if (argc == 3 && std::string (argv[1]) == "stage")
        {
            staging = std::make_unique<qv::LiveStaging> (juce::File (juce::String::fromUTF8 (argv[2])));
            std::printf ("live %s\n", staging->folder.getFullPathName().toRawUTF8());
        }
        else
        {
            lock = std::make_unique<qv::InstallationLock>();
            std::puts ("held");
        }

        std::fflush (stdout);

        char byte;
        while (::read (0, &byte, 1) > 0)
        {
        }
    }
    catch (const std::exception& failure)
    {
        std::printf ("%s\n", failure.what());
        return 1;
    }

    return 0;
}
