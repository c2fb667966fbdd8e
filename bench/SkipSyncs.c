/* The install benchmark's switch for durability's cost: while
   benchmarkSkipSyncs is set, fsync, fdatasync and syncfs return at once. The
   engine and JUCE are linked statically into the benchmark, so their calls
   bind here. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

int benchmarkSkipSyncs = 0;

#define REAL(name) \
    static __typeof__ (name)* real = NULL; \
    if (real == NULL) \
        real = (__typeof__ (name)*) dlsym (RTLD_NEXT, #name)

int fsync (int descriptor)
{
    REAL (fsync);
    return benchmarkSkipSyncs ? 0 : real (descriptor);
}

int fdatasync (int descriptor)
{
    REAL (fdatasync);
    return benchmarkSkipSyncs ? 0 : real (descriptor);
}

int syncfs (int descriptor)
{
    REAL (syncfs);
    return benchmarkSkipSyncs ? 0 : real (descriptor);
}
