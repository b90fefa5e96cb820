// The catalogue texts of the carrier layer and their conversion to the caller's code page or UTF-8.
#pragma once

#include <winapi/crypt.h>

#include "provider/callctx.h"

char *set_error_text(_KV_CALL_CTX_ *ctx, DWORD code);
char *pcallctx_2utf8cpy(_KV_CALL_CTX_ *ctx, char **target, const char *text);
char *pcallctx_console_2utf8cpy(_KV_CALL_CTX_ *ctx, char **target, const char *text);

char *kcar_get_export_tchar_string(_KV_CALL_CTX_ *ctx, DWORD message);
char *kcar_get_export_utf8_string(_KV_CALL_CTX_ *ctx, DWORD message);
DWORD get_full_title(_KV_CALL_CTX_ *ctx, DWORD message, char **text);
DWORD include_strings_to_string(_KV_CALL_CTX_ *ctx, char **text, const char *first, const char *second);

namespace zt::carrier {

/* True when the process's texts are UTF-8 (its locale says so); else they are in the engine's code page. */
bool Utf8Locale();

}  // namespace zt::carrier
