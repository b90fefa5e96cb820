// The thin file layer of the store code over the C library's streams: every open runs as the thread's
// effective user. A handle is a stream, or kInvalidFile when none could be opened.
#pragma once

#include <cstdio>

#include <winapi/types.h>

namespace zt::capi {

inline FILE *const kInvalidFile = reinterpret_cast<FILE *>(-1);

// Opens a UTF-8 path with an access (GENERIC_READ, GENERIC_WRITE or both) and a disposition
// (CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS); kInvalidFile with 80 (CREATE_NEW on an existing
// file), 2 (missing), 5 (permission denied) or 110 (anything else, the user switch included).
FILE *CSFile_CreateFile(const char *path, DWORD access, DWORD disposition);
// TRUE when all n bytes were read; TRUE with read = 0 at the end of the file, even after a part; FALSE on
// a read error.
BOOL CSReadFile(FILE *stream, void *buffer, DWORD n, DWORD *read);
// TRUE when all n bytes were written (n = 0 writes nothing); FALSE for no data or a short write, with 112
// when the disk or the file size limit is full, else 29.
BOOL CSWriteFile(FILE *stream, const void *data, DWORD n, DWORD *written);
// 1, or -1 on failure; origin 0, 1, 2 from the start, the current position, the end (others as 0).
int CSSetFilePointer(FILE *stream, long offset, int origin);
// Flushes and truncates the file at the current position.
BOOL CSSetEndOfFile(FILE *stream);
// The length of the file; the position is left where it was. -1 on failure.
long GetLenOfFile(FILE *stream);
BOOL CSFile_CloseHandle(FILE *stream);

}  // namespace zt::capi
