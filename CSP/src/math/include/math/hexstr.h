// Big integers as text: "0x" followed by hexadecimal digits, as the key codecs write them.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the text into outLength bytes (least significant first with littleEndian, else right-aligned
   big-endian); 1 on success, 0 for a text without "0x", an odd digit count not led by 0, or too long. */
ZT_EXPORT int HexStrToByte(const char *text, BYTE *out, DWORD outLength, int littleEndian);
/* Writes the bytes, most significant first, with a leading 0 digit when the top bit is set; 0 when the
   output is too small. */
ZT_EXPORT int ByteToHexStr(char *out, DWORD outSize, const BYTE *data, DWORD dataLength, int littleEndian);

#ifdef __cplusplus
}
#endif
