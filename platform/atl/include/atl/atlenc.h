// ATL's Base64 encoder as the CA clients call it: its length rule and its output, lines of 76 characters
// separated by CR LF unless told otherwise. C++ only (the installed C headers include it beside the others).
#pragma once

#ifdef __cplusplus

#include <winapi/export.h>
#include <winapi/types.h>

namespace ATL {

constexpr DWORD ATL_BASE64_FLAG_NONE = 0;
constexpr DWORD ATL_BASE64_FLAG_NOPAD = 1;
constexpr DWORD ATL_BASE64_FLAG_NOCRLF = 2;

// The room Base64Encode needs for srcLength bytes (a little more than it writes). A length whose fourfold
// exceeds INT_MAX (over 0x1FFFFFFF bytes) throws CAtlException(E_FAIL), so no caller sizes a buffer from it.
ZT_EXPORT int Base64EncodeGetRequiredLength(int srcLength, DWORD flags = ATL_BASE64_FLAG_NONE);

// Encodes srcLength bytes into dest; *destLength holds the room on entry and the characters written on return
// (no terminator is written). FALSE for a null argument or too little room; throws as the length rule does.
ZT_EXPORT BOOL Base64Encode(const BYTE *src, int srcLength, LPSTR dest, int *destLength,
                            DWORD flags = ATL_BASE64_FLAG_NONE);

}  // namespace ATL

#endif
