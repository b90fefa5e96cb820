/* What the C examples share: a failed step reported with its last error, and whole files read and written.
 * Each example includes it from its own folder, so building one stays a single cc command. */
#ifndef ZT_EXAMPLE_FILES_H
#define ZT_EXAMPLE_FILES_H

#include <stdio.h>
#include <stdlib.h>

#include <zovivira/capi.h>

enum { kMaxFile = 1 << 20 };

static inline int fail(const char *step) {
    fprintf(stderr, "%s failed: 0x%08X\n", step, (unsigned)GetLastError());
    return 1;
}

/* The file's bytes (at most kMaxFile) in a buffer the caller frees, or NULL. */
static inline BYTE *read_file(const char *path, DWORD *length) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return NULL;
    }
    BYTE *bytes = malloc(kMaxFile);
    *length = bytes ? (DWORD)fread(bytes, 1, kMaxFile, file) : 0;
    fclose(file);
    return bytes;
}

static inline int write_file(const char *path, const BYTE *bytes, DWORD length) {
    FILE *file = fopen(path, "wb");
    if (file == NULL || fwrite(bytes, 1, length, file) != length) {
        perror(path);
        if (file != NULL) fclose(file);
        return 1;
    }
    return fclose(file) == 0 ? 0 : 1;
}

#endif
