/* What the libc stand-ins of CrashPoints.c and UnreplayableCalls.c share:
   the count of changes that may end the process, and the record. */

#pragma once

#include <dlfcn.h>
#include <sys/types.h>

/* The next libc (or sanitizer) function of the name, looked up once. */
#define REAL(name) \
    static __typeof__ (name)* real = NULL; \
    if (real == NULL) \
        real = (__typeof__ (name)*) dlsym (RTLD_NEXT, #name)

/* Counts a change to the path, ending the process when it is the chosen one. */
void crashPointsChanged (const char* call, const char* path);

/* The same for a change through a descriptor; data only counts in files. */
void crashPointsChangedThrough (const char* call, int descriptor, int filesOnly);

/* Whether a record is kept. */
int crashPointsRecording (void);

int crashPointsIsFile (int descriptor);

/* A descriptor's path, PATH_MAX bytes at most. */
void crashPointsPathOf (int descriptor, char* path);

/* Record lines: with one or two fields; with the path's mode; with the
   descriptor's path; with a path made absolute against a folder. */
void crashPointsRecordLine (const char* kind, const char* first, const char* second);
void crashPointsRecordMode (const char* kind, const char* path);
void crashPointsRecordDescriptorEvent (const char* kind, int descriptor);
void crashPointsRecordChange (const char* kind, int folder, const char* path);
