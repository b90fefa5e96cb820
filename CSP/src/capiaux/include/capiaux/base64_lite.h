// Base64 text with or without an armour header line ("-----BEGIN ...-----"), for the CryptoAPI layer's
// byte strings and text conversions. Every function answers TRUE or FALSE and leaves its reason in the
// thread's last error; sizes are in characters for text and in bytes for binary data, and no text is
// NUL-terminated.
#pragma once

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The armour lines that frame encoded text; size must be sizeof(BASE64_HEADER_INFO) (24).
typedef struct _BASE64_HEADER_INFO {
    DWORD size;
    const char *header;
    const char *footer;
} BASE64_HEADER_INFO;

// One group of base64: the first n (1 to 3) bytes at in as four characters, padded with '=' below three.
void base64_encode_group(const BYTE *in, DWORD n, char *out);

// Lines of 64 characters (48 bytes), each ended by a line feed, the last one too. A null text asks for
// the size; a size below the need fails with ERROR_MORE_DATA and the needed size.
BOOL base64_encode(const BYTE *bytes, DWORD length, char *text, DWORD *size);

// *size is the capacity in; the decoded length out (the whole need when the buffer was too small,
// ERROR_MORE_DATA). Blanks are skipped, a line holds at most 64 significant characters, and a "-" (an
// armour footer) ends the data: the last error is then ERROR_HANDLE_EOF on success with a buffer.
BOOL base64_decode(const char *text, DWORD length, BYTE *bytes, DWORD *size);

// The header line, a line feed, the base64 lines, the footer line and a line feed.
BOOL base64hdr_encode(const BASE64_HEADER_INFO *info, const BYTE *bytes, DWORD length, char *text, DWORD *size);

// Skips an armour header line when there is one, then decodes up to the footer.
BOOL base64hdr_decode(const char *text, DWORD length, BYTE *bytes, DWORD *size);

// The start of the base64 data after an optional armour header line, and the length left from there.
BOOL skip_base64_header(const char *text, DWORD length, const char **data, DWORD *remaining);

#ifdef __cplusplus
}
#endif
