// Message texts by error code from the engine's error catalogue "csp_error_messages.cat".
// The texts are returned as the catalogue holds them: no insert sequence is expanded.
#pragma once

#include <stdarg.h>

#include <winapi/export.h>
#include <winapi/types.h>

/* The only flag honoured: the output argument receives a new text that the caller frees with free(). */
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x100u

/* Primary languages (low 10 bits of a language id) */
#define LANG_NEUTRAL 0x00u
#define LANG_ENGLISH 0x09u
#define LANG_RUSSIAN 0x19u

#ifdef __cplusplus
extern "C" {
#endif

/* All three return 1 on success and 0 on failure (last error 1815, 2, 234 or 8), not a length.
 * Whichever runs first fixes the catalogue (English, Russian or guessed) for the process. */
ZT_EXPORT DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR output,
                               DWORD size, va_list *arguments);
ZT_EXPORT DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR output,
                               DWORD size, va_list *arguments);
ZT_EXPORT DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPSTR output, DWORD size);

#ifdef __cplusplus
}
#endif
