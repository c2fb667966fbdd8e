/* Stops the process for real at a chosen point of a transaction: every
   successful call that changes the file system (a new name, rename, removal
   or link, a file's creation, data, size or mode) or makes something durable
   (fsync, fdatasync, syncfs, sync) is counted, and the one numbered stopAfter
   ends the process with SIGKILL right after it has taken effect. The engine is linked
   statically into this program, so its calls bind here; the program exports
   these names, so the C++ library's calls bind here too.

   With ONDREL_CRASH_RECORD naming a file, every successful call that changes
   a file or folder or makes something durable is also recorded there, one
   tab-separated line each, with absolute paths:

     create <path> <mode>        a new file          mkdir <path> <mode>
     write <path> <offset> <hex> data written         truncate <path> <size>
     mode <path> <mode>          permissions set      remove <path>
     rename <from> <to>          sync <path>          (fsync, fdatasync)
     syncfs <path>               (syncfs of the path's file system, or sync)

   Data reaches files through write, pwrite, writev, sendfile and
   copy_file_range; for the last two the bytes are read back from the source.
   std::ofstream's files are opened with fopen64 and written with write.

   What the record cannot describe is recorded by a kind of its own (here and
   in UnreplayableCalls.c), so that its replay fails rather than miss it:
   link and symlink <path> (a new name), renameat2 <path> (an exchange),
   fallocate <path>, mmap <path> (a shared writable mapping), stdio <path> (a
   file written through stdio, whose writes glibc makes out of sight). */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "CrashPoints.h"

static long calls = 0;
static long stopAfter = 0;
static int armed = 0;
static int traceDescriptor = -1;
static int recordDescriptor = -1;


void crashPointsArm (long after, int trace)
{
    stopAfter = after;
    traceDescriptor = trace;

    const char* record = getenv ("ONDREL_CRASH_RECORD");
    if (record != NULL && recordDescriptor < 0)
    {
        REAL (open);
        recordDescriptor = real (record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
    }

    armed = 1;
}

long crashPointsPassed (void)
{
    return calls;
}

void crashPointsChanged (const char* call, const char* path)
{
    if (! armed)
        return;

    ++calls;

    if (traceDescriptor >= 0)
        dprintf (traceDescriptor, "%s %s\n", call, path);

    if (calls == stopAfter)
        kill (getpid(), SIGKILL);
}

/* The record. Each line is written whole by one call, before the counted
   change that may end the process, so the record is never cut mid-line. */

int crashPointsRecording (void)
{
    return armed && recordDescriptor >= 0;
}

void crashPointsPathOf (int descriptor, char* path)
{
    char link[64];
    snprintf (link, sizeof (link), "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink (link, path, PATH_MAX - 1);
    path[length > 0 ? length : 0] = 0;
}

int crashPointsIsFile (int descriptor)
{
    struct stat status;
    return fstat (descriptor, &status) == 0 && S_ISREG (status.st_mode);
}

void crashPointsRecordLine (const char* kind, const char* first, const char* second)
{
    if (second != NULL)
        dprintf (recordDescriptor, "%s\t%s\t%s\n", kind, first, second);
    else
        dprintf (recordDescriptor, "%s\t%s\n", kind, first);
}

void crashPointsRecordMode (const char* kind, const char* path)
{
    struct stat status;
    char mode[16];
    if (lstat (path, &status) != 0)
        return;
    snprintf (mode, sizeof (mode), "%o", (unsigned) (status.st_mode & 07777));
    crashPointsRecordLine (kind, path, mode);
}

void crashPointsRecordDescriptorEvent (const char* kind, int descriptor)
{
    char path[PATH_MAX];
    crashPointsPathOf (descriptor, path);
    crashPointsRecordLine (kind, path, NULL);
}

/* A counted change made through a descriptor; data only counts in files. */
void crashPointsChangedThrough (const char* call, int descriptor, int filesOnly)
{
    if (! armed || (filesOnly && ! crashPointsIsFile (descriptor)))
        return;

    char path[PATH_MAX];
    crashPointsPathOf (descriptor, path);
    crashPointsChanged (call, path);
}

static void recordWrite (int descriptor, off_t offset, const void* bytes, size_t size)
{
    if (! crashPointsRecording() || ! crashPointsIsFile (descriptor))
        return;

    char path[PATH_MAX];
    crashPointsPathOf (descriptor, path);

    char* hex = malloc (size * 2 + 32);
    if (hex == NULL)
        abort();

    int length = sprintf (hex, "%lld\t", (long long) offset);
    for (size_t i = 0; i < size; ++i)
        length += sprintf (hex + length, "%02x", ((const unsigned char*) bytes)[i]);

    crashPointsRecordLine ("write", path, hex);
    free (hex);
}

/* Data the kernel copied between files, read back from the source. */
static void recordCopy (int from, off_t fromOffset, int to, off_t toOffset, ssize_t size)
{
    if (! crashPointsRecording() || size <= 0)
        return;

    char* bytes = malloc ((size_t) size);
    if (bytes == NULL || pread (from, bytes, (size_t) size, fromOffset) != size)
        abort();

    recordWrite (to, toOffset, bytes, (size_t) size);
    free (bytes);
}

static int openRecorded (int folder, const char* path, int flags, mode_t mode, int (*real) (int, const char*, int, ...))
{
    struct stat status;
    const int existed = fstatat (folder, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
    const int result = real (folder, path, flags, mode);

    if (result >= 0 && crashPointsRecording() && crashPointsIsFile (result))
    {
        char opened[PATH_MAX];
        crashPointsPathOf (result, opened);

        if ((flags & O_CREAT) && ! existed)
            crashPointsRecordMode ("create", opened);
        else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
            crashPointsRecordLine ("truncate", opened, "0");
    }

    if (result >= 0 && (flags & O_CREAT) && ! existed)
        crashPointsChangedThrough ("create", result, 1);
    else if (result >= 0 && existed && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
        crashPointsChangedThrough ("truncate", result, 1);

    return result;
}

#define MODE_ARGUMENT(flags) \
    mode_t mode = 0; \
    if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) \
    { \
        va_list arguments; \
        va_start (arguments, flags); \
        mode = (mode_t) va_arg (arguments, int); \
        va_end (arguments); \
    }

int open (const char* path, int flags, ...)
{
    MODE_ARGUMENT (flags);
    REAL (openat);
    return openRecorded (AT_FDCWD, path, flags, mode, real);
}

int open64 (const char* path, int flags, ...)
{
    MODE_ARGUMENT (flags);
    REAL (openat64);
    return openRecorded (AT_FDCWD, path, flags, mode, real);
}

int openat (int folder, const char* path, int flags, ...)
{
    MODE_ARGUMENT (flags);
    REAL (openat);
    return openRecorded (folder, path, flags, mode, real);
}

int openat64 (int folder, const char* path, int flags, ...)
{
    MODE_ARGUMENT (flags);
    REAL (openat64);
    return openRecorded (folder, path, flags, mode, real);
}

int creat (const char* path, mode_t mode)
{
    REAL (openat);
    return openRecorded (AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, real);
}

ssize_t write (int descriptor, const void* bytes, size_t size)
{
    REAL (write);
    const off_t offset = lseek (descriptor, 0, SEEK_CUR);
    const ssize_t result = real (descriptor, bytes, size);
    if (result > 0)
    {
        recordWrite (descriptor, offset, bytes, (size_t) result);
        crashPointsChangedThrough ("write", descriptor, 1);
    }
    return result;
}

ssize_t pwrite (int descriptor, const void* bytes, size_t size, off_t offset)
{
    REAL (pwrite);
    const ssize_t result = real (descriptor, bytes, size, offset);
    if (result > 0)
    {
        recordWrite (descriptor, offset, bytes, (size_t) result);
        crashPointsChangedThrough ("write", descriptor, 1);
    }
    return result;
}

ssize_t pwrite64 (int descriptor, const void* bytes, size_t size, off_t offset)
{
    REAL (pwrite64);
    const ssize_t result = real (descriptor, bytes, size, offset);
    if (result > 0)
    {
        recordWrite (descriptor, offset, bytes, (size_t) result);
        crashPointsChangedThrough ("write", descriptor, 1);
    }
    return result;
}

ssize_t writev (int descriptor, const struct iovec* parts, int count)
{
    REAL (writev);
    const off_t offset = lseek (descriptor, 0, SEEK_CUR);
    const ssize_t result = real (descriptor, parts, count);
    off_t done = 0;
    for (int i = 0; i < count && done < result; ++i)
    {
        const size_t size = parts[i].iov_len < (size_t) (result - done) ? parts[i].iov_len : (size_t) (result - done);
        recordWrite (descriptor, offset + done, parts[i].iov_base, size);
        done += (off_t) size;
    }
    if (result > 0)
        crashPointsChangedThrough ("write", descriptor, 1);
    return result;
}

ssize_t sendfile (int to, int from, off_t* offset, size_t count)
{
    REAL (sendfile);
    const off_t fromOffset = offset != NULL ? *offset : lseek (from, 0, SEEK_CUR);
    const off_t toOffset = lseek (to, 0, SEEK_CUR);
    const ssize_t result = real (to, from, offset, count);
    recordCopy (from, fromOffset, to, toOffset, result);
    if (result > 0)
        crashPointsChangedThrough ("write", to, 1);
    return result;
}

ssize_t sendfile64 (int to, int from, off_t* offset, size_t count)
{
    return sendfile (to, from, offset, count);
}

ssize_t copy_file_range (int from, off_t* fromOffset, int to, off_t* toOffset, size_t count, unsigned int flags)
{
    REAL (copy_file_range);
    const off_t fromStart = fromOffset != NULL ? *fromOffset : lseek (from, 0, SEEK_CUR);
    const off_t toStart = toOffset != NULL ? *toOffset : lseek (to, 0, SEEK_CUR);
    const ssize_t result = real (from, fromOffset, to, toOffset, count, flags);
    recordCopy (from, fromStart, to, toStart, result);
    if (result > 0)
        crashPointsChangedThrough ("write", to, 1);
    return result;
}

int ftruncate (int descriptor, off_t size)
{
    REAL (ftruncate);
    const int result = real (descriptor, size);
    if (result == 0 && crashPointsRecording() && crashPointsIsFile (descriptor))
    {
        char path[PATH_MAX], text[32];
        crashPointsPathOf (descriptor, path);
        snprintf (text, sizeof (text), "%lld", (long long) size);
        crashPointsRecordLine ("truncate", path, text);
    }
    if (result == 0)
        crashPointsChangedThrough ("truncate", descriptor, 1);
    return result;
}

int chmod (const char* path, mode_t mode)
{
    REAL (chmod);
    const int result = real (path, mode);
    if (result == 0 && crashPointsRecording())
        crashPointsRecordMode ("mode", path);
    if (result == 0)
        crashPointsChanged ("chmod", path);
    return result;
}

int fchmod (int descriptor, mode_t mode)
{
    REAL (fchmod);
    const int result = real (descriptor, mode);
    if (result == 0 && crashPointsRecording())
    {
        char path[PATH_MAX];
        crashPointsPathOf (descriptor, path);
        crashPointsRecordMode ("mode", path);
    }
    if (result == 0)
        crashPointsChangedThrough ("chmod", descriptor, 0);
    return result;
}

int fchmodat (int folder, const char* path, mode_t mode, int flags)
{
    REAL (fchmodat);
    const int result = real (folder, path, mode, flags);
    if (result == 0 && crashPointsRecording())
    {
        /* Only absolute paths or ones relative to the working folder occur here. */
        char full[PATH_MAX];
        if (path[0] == '/' || folder != AT_FDCWD || getcwd (full, sizeof (full)) == NULL)
            snprintf (full, sizeof (full), "%s", path);
        else
            snprintf (full + strlen (full), sizeof (full) - strlen (full), "/%s", path);
        crashPointsRecordMode ("mode", full);
    }
    if (result == 0)
        crashPointsChanged ("chmod", path);
    return result;
}

int fsync (int descriptor)
{
    REAL (fsync);
    const int result = real (descriptor);
    if (result == 0 && crashPointsRecording())
        crashPointsRecordDescriptorEvent ("sync", descriptor);
    if (result == 0)
        crashPointsChangedThrough ("fsync", descriptor, 0);
    return result;
}

int fdatasync (int descriptor)
{
    REAL (fdatasync);
    const int result = real (descriptor);
    if (result == 0 && crashPointsRecording())
        crashPointsRecordDescriptorEvent ("sync", descriptor);
    if (result == 0)
        crashPointsChangedThrough ("fsync", descriptor, 0);
    return result;
}

int syncfs (int descriptor)
{
    REAL (syncfs);
    const int result = real (descriptor);
    if (result == 0 && crashPointsRecording())
        crashPointsRecordDescriptorEvent ("syncfs", descriptor);
    if (result == 0)
        crashPointsChangedThrough ("fsync", descriptor, 0);
    return result;
}

void sync (void)
{
    REAL (sync);
    real();
    if (crashPointsRecording())
        crashPointsRecordLine ("syncfs", "/", NULL);
    crashPointsChanged ("sync", "/");
}

/* The counted changes, recorded too. */

/* A path as the call names it, made absolute against its folder. */
static void fullPath (int folder, const char* path, char* full)
{
    if (path[0] == '/')
        snprintf (full, PATH_MAX, "%s", path);
    else
    {
        if (folder == AT_FDCWD)
        {
            if (getcwd (full, PATH_MAX) == NULL)
                full[0] = 0;
        }
        else
            crashPointsPathOf (folder, full);

        snprintf (full + strlen (full), PATH_MAX - strlen (full), "/%s", path);
    }
}

void crashPointsRecordChange (const char* kind, int folder, const char* path)
{
    if (! crashPointsRecording())
        return;

    char full[PATH_MAX];
    fullPath (folder, path, full);

    if (strcmp (kind, "mkdir") == 0)
        crashPointsRecordMode (kind, full);
    else
        crashPointsRecordLine (kind, full, NULL);
}

static void recordRename (int fromFolder, const char* from, int toFolder, const char* to)
{
    if (! crashPointsRecording())
        return;

    char fullFrom[PATH_MAX], fullTo[PATH_MAX];
    fullPath (fromFolder, from, fullFrom);
    fullPath (toFolder, to, fullTo);
    crashPointsRecordLine ("rename", fullFrom, fullTo);
}

int rename (const char* from, const char* to)
{
    REAL (renameat);
    const int result = real (AT_FDCWD, from, AT_FDCWD, to);
    if (result == 0)
    {
        recordRename (AT_FDCWD, from, AT_FDCWD, to);
        crashPointsChanged ("rename", to);
    }
    return result;
}

int renameat (int fromFolder, const char* from, int toFolder, const char* to)
{
    REAL (renameat);
    const int result = real (fromFolder, from, toFolder, to);
    if (result == 0)
    {
        recordRename (fromFolder, from, toFolder, to);
        crashPointsChanged ("rename", to);
    }
    return result;
}

/* An exchange or a whiteout is no rename the model knows. */
int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    REAL (renameat2);
    const int result = real (fromFolder, from, toFolder, to, flags);
    if (result == 0)
    {
        if (flags & ~RENAME_NOREPLACE)
            crashPointsRecordChange ("renameat2", toFolder, to);
        else
            recordRename (fromFolder, from, toFolder, to);
        crashPointsChanged ("rename", to);
    }
    return result;
}

int mkdir (const char* path, mode_t mode)
{
    REAL (mkdirat);
    const int result = real (AT_FDCWD, path, mode);
    if (result == 0)
    {
        crashPointsRecordChange ("mkdir", AT_FDCWD, path);
        crashPointsChanged ("mkdir", path);
    }
    return result;
}

int mkdirat (int folder, const char* path, mode_t mode)
{
    REAL (mkdirat);
    const int result = real (folder, path, mode);
    if (result == 0)
    {
        crashPointsRecordChange ("mkdir", folder, path);
        crashPointsChanged ("mkdir", path);
    }
    return result;
}

int rmdir (const char* path)
{
    REAL (rmdir);
    const int result = real (path);
    if (result == 0)
    {
        crashPointsRecordChange ("remove", AT_FDCWD, path);
        crashPointsChanged ("rmdir", path);
    }
    return result;
}

int unlink (const char* path)
{
    REAL (unlink);
    const int result = real (path);
    if (result == 0)
    {
        crashPointsRecordChange ("remove", AT_FDCWD, path);
        crashPointsChanged ("unlink", path);
    }
    return result;
}

int unlinkat (int folder, const char* path, int flags)
{
    REAL (unlinkat);
    const int result = real (folder, path, flags);
    if (result == 0)
    {
        crashPointsRecordChange ("remove", folder, path);
        crashPointsChanged ("unlinkat", path);
    }
    return result;
}

int remove (const char* path)
{
    REAL (remove);
    const int result = real (path);
    if (result == 0)
    {
        crashPointsRecordChange ("remove", AT_FDCWD, path);
        crashPointsChanged ("remove", path);
    }
    return result;
}
