/* Stops the process for real at a chosen point of a transaction: every
   successful call that changes the file system (rename, mkdir, and the
   deletions) is counted, and the one numbered stopAfter ends the process with
   SIGKILL right after it has taken effect. The engine is linked statically
   into this program, so its calls bind here; the program exports these names,
   so the C++ library's calls bind here too. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static long calls = 0;
static long stopAfter = 0;
static int armed = 0;
static int traceDescriptor = -1;

void crashPointsArm (long after, int trace)
{
    stopAfter = after;
    traceDescriptor = trace;
    armed = 1;
}

long crashPointsPassed (void)
{
    return calls;
}

static void passed (const char* call, const char* path)
{
    if (! armed)
        return;

    ++calls;

    if (traceDescriptor >= 0)
        dprintf (traceDescriptor, "%s %s\n", call, path);

    if (calls == stopAfter)
        kill (getpid(), SIGKILL);
}

#define REAL(name) \
    static __typeof__ (name)* real = NULL; \
    if (real == NULL) \
        real = (__typeof__ (name)*) dlsym (RTLD_NEXT, #name)

int rename (const char* from, const char* to)
{
    REAL (rename);
    const int result = real (from, to);
    if (result == 0)
        passed ("rename", to);
    return result;
}

int mkdir (const char* path, mode_t mode)
{
    REAL (mkdir);
    const int result = real (path, mode);
    if (result == 0)
        passed ("mkdir", path);
    return result;
}

int rmdir (const char* path)
{
    REAL (rmdir);
    const int result = real (path);
    if (result == 0)
        passed ("rmdir", path);
    return result;
}

int unlink (const char* path)
{
    REAL (unlink);
    const int result = real (path);
    if (result == 0)
        passed ("unlink", path);
    return result;
}

int unlinkat (int folder, const char* path, int flags)
{
    REAL (unlinkat);
    const int result = real (folder, path, flags);
    if (result == 0)
        passed ("unlinkat", path);
    return result;
}

int remove (const char* path)
{
    REAL (remove);
    const int result = real (path);
    if (result == 0)
        passed ("remove", path);
    return result;
}
