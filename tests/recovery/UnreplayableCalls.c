/* The libc stand-ins for calls the power-cut model cannot replay, and for
   stdio streams. Each is counted as a change where it makes one, and
   recorded under a kind of its own that fails the replay when it lands in
   the sandbox (see CrashPoints.c). */

#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "CrashPoints.h"

/* Records only after a successful call, under the new name alone, since `from` keeps its content;
   paths are relative to the working folder, hence AT_FDCWD. */
int link (const char* from, const char* to)
{
    REAL (link);
    const int result = real (from, to);
    if (result == 0)
    {
        crashPointsRecordChange ("link", AT_FDCWD, to);
        crashPointsChanged ("link", to);
    }
    return result;
}

int linkat (int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    REAL (linkat);
    const int result = real (fromFolder, from, toFolder, to, flags);
    if (result == 0)
    {
        /* `to` is resolved against `toFolder`, so that folder is recorded with it; `fromFolder`
           and `flags` play no part in the record. */
        crashPointsRecordChange ("link", toFolder, to);
        crashPointsChanged ("link", to);
    }
    return result;
}

int symlink (const char* target, const char* path)
{
    REAL (symlink);
    const int result = real (target, path);
    if (result == 0)
    {
        crashPointsRecordChange ("symlink", AT_FDCWD, path);
        crashPointsChanged ("symlink", path);
    }
    return result;
}

int symlinkat (const char* target, int folder, const char* path)
{
    REAL (symlinkat);
    const int result = real (target, folder, path);
    if (result == 0)
    {
        crashPointsRecordChange ("symlink", folder, path);
        crashPointsChanged ("symlink", path);
    }
    return result;
}

int fallocate (int descriptor, int mode, off_t offset, off_t length)
{
    REAL (fallocate);
    const int result = real (descriptor, mode, offset, length);
    /* Records a descriptor event only while recording, and unlike the link calls counts no change
       here. */
    if (result == 0 && crashPointsRecording())
        crashPointsRecordDescriptorEvent ("fallocate", descriptor);
    return result;
}

int fallocate64 (int descriptor, int mode, off_t offset, off_t length)
{
    /* Forwards to this file's own fallocate, so the 64-bit name is recorded through the same path
       and the same `real` lookup. */
    return fallocate (descriptor, mode, offset, length);
}

int posix_fallocate (int descriptor, off_t offset, off_t length)
{
    REAL (posix_fallocate);
    const int result = real (descriptor, offset, length);
    if (result == 0 && crashPointsRecording())
        crashPointsRecordDescriptorEvent ("fallocate", descriptor);
    return result;
}

int posix_fallocate64 (int descriptor, off_t offset, off_t length)
{
    /* Forwards to posix_fallocate above, so both names record the same "fallocate" event. */
    return posix_fallocate (descriptor, offset, length);
}

/* Writes through a shared writable mapping reach the file unseen. */
void* mmap (void* address, size_t length, int protection, int flags, int descriptor, off_t offset)
{
    REAL (mmap);
    void* result = real (address, length, protection, flags, descriptor, offset);
    /* Anonymous mappings (descriptor below 0), read-only ones and MAP_PRIVATE ones cannot alter
       the file, so only a successful, writable, shared mapping of a descriptor that
       crashPointsIsFile accepts is recorded. */
    if (result != MAP_FAILED && crashPointsRecording() && descriptor >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED) && crashPointsIsFile (descriptor))
        crashPointsRecordDescriptorEvent ("mmap", descriptor);
    return result;
}

void* mmap64 (void* address, size_t length, int protection, int flags, int descriptor, off_t offset)
{
    return mmap (address, length, protection, flags, descriptor, offset);
}

/* Streams. std::filebuf opens its file with fopen64 and writes it with write
   and writev, which are seen here; anyone else's stdio writes go through
   glibc's own calls, which are not, and are recorded as unreplayable. */

static int writesThroughStdio (const char* mode)
{
    /* Any of 'w', 'a' or '+' means the stream may write: "r" gives 0, while "r+", "wb" and "a"
       give 1. */
    return strpbrk (mode, "wa+") != NULL;
}

static int calledFromStreams (const void* caller)
{
    Dl_info info;
    /* A failed lookup or a missing object name counts as not from libstdc++, so such a caller is
       recorded as "stdio". */
    return dladdr (caller, &info) != 0 && info.dli_fname != NULL && strstr (info.dli_fname, "libstdc++") != NULL;
}

static FILE* fopenRecorded (const char* path, const char* mode, const void* caller, FILE* (*real) (const char*, const char*))
{
    struct stat status;
    /* Checked before the open, because "w" or "a" creates the file and it would always exist
       afterwards; with AT_SYMLINK_NOFOLLOW a dangling symlink still counts as existing. */
    const int existed = fstatat (AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
    FILE* result = real (path, mode);

    if (result != NULL && crashPointsRecording() && writesThroughStdio (mode) && crashPointsIsFile (fileno (result)))
    {
        char opened[PATH_MAX];
        crashPointsPathOf (fileno (result), opened);

        /* Order matters: any caller outside libstdc++ is recorded as "stdio" whatever the mode; a
           libstdc++ caller is recorded as "create" for a new file, or as "truncate" to "0" for an
           existing file opened with 'w'. An existing file opened with "a" or "r+" records nothing,
           since its later write and writev calls are seen. */
        if (! calledFromStreams (caller))
            crashPointsRecordLine ("stdio", opened, NULL);
        else if (! existed)
            crashPointsRecordMode ("create", opened);
        else if (mode[0] == 'w')
            crashPointsRecordLine ("truncate", opened, "0");
    }

    /* Counting runs whether or not recording is on and whoever the caller is: a new file opened
       for writing counts as "create", an existing one opened with 'w' as "truncate". */
    if (result != NULL && ! existed && writesThroughStdio (mode))
        crashPointsChangedThrough ("create", fileno (result), 1);
    else if (result != NULL && mode[0] == 'w')
        crashPointsChangedThrough ("truncate", fileno (result), 1);

    return result;
}

FILE* fopen (const char* path, const char* mode)
{
    REAL (fopen);
    /* The return address is taken here, in the wrapper the program calls, so it points into the
       caller's object; taken inside fopenRecorded it would point into this file. */
    return fopenRecorded (path, mode, __builtin_return_address (0), real);
}

FILE* fopen64 (const char* path, const char* mode)
{
    REAL (fopen64);
    return fopenRecorded (path, mode, __builtin_return_address (0), real);
}

FILE* fdopen (int descriptor, const char* mode)
{
    REAL (fdopen);
    FILE* result = real (descriptor, mode);
    /* fdopen opens nothing by path, so no change is counted; only a writing stream from outside
       libstdc++ on a file descriptor is recorded as "stdio". */
    if (result != NULL && crashPointsRecording() && writesThroughStdio (mode) && crashPointsIsFile (descriptor) && ! calledFromStreams (__builtin_return_address (0)))
        crashPointsRecordDescriptorEvent ("stdio", descriptor);
    return result;
}
