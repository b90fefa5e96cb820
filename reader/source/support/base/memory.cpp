// The support runtime's allocation functions, which record out-of-memory as the last error.
#include "support/memory.h"

#include <cstdlib>

#include <winapi/errors.h>

#include "support/lasterror.h"

extern "C" {

BOOL KvSUPInitMemory(void) { return TRUE; }

void *KvSUPAllocMemory(SIZE_T size) {
    void *block = malloc(size);
    if (!block) SetLastError(NTE_NO_MEMORY);
    return block;
}

void *KvSUPAllocZeroMemory(SIZE_T size) {
    void *block = calloc(1, size);
    if (!block) SetLastError(NTE_NO_MEMORY);
    return block;
}

BOOL KvSUPFreeMemory(void *block) {
    free(block);
    return TRUE;
}

DWORD support_wnd_language_get(void) { return 65001; }
DWORD support_wnd_language_update(void) { return 0; }
DWORD support_wnd_language_done(void) { return 0; }
}
