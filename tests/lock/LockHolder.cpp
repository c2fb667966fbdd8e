// Takes the installation lock, says "held" on standard output and keeps the
// lock until its standard input closes or it is killed. When the lock is
// taken already it prints the failure and exits with status 1.

#include <core/Core.h>

#include <cstdio>
#include <unistd.h>

int main()
{
    try
    {
        const qv::InstallationLock lock;
        std::puts ("held");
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
