// Windows-style code-page conversions over the engine's own code pages, and the conversions
// between narrow text and UTF-16LE that the reader modules use.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

/* Code pages */
#define CP_ACP 0u /* the engine's "ANSI" code page: always Windows-1251 */
#define CP_ISO8859_5 28595u
#define CP_UTF16LE 1200u /* the narrow side is a byte string of 16-bit little-endian units */
#define CP_UTF8 65001u

/* MultiByteToWideChar flags */
#define MB_COMPOSITE 0x2u /* UTF-8: join a base character and a following mark */
#define MB_ERR_INVALID_CHARS 0x8u /* UTF-8: fail on an invalid sequence instead of dropping it */

/* WideCharToMultiByte flags */
#define WC_ERR_INVALID_CHARS 0x80u /* UTF-8: fail on a lone surrogate instead of writing U+FFFD */

#ifdef __cplusplus
extern "C" {
#endif

/* Both return the number of units written, or with an output size of 0 the number needed;
 * 0 on failure with the reason in the last error (87, 122, 1113 or 8). An input length of -1
 * means up to and including the terminating NUL. */
ZT_EXPORT int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR input, int input_length, LPWSTR output,
                                  int output_size);
ZT_EXPORT int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR input, int input_length, LPSTR output,
                                  int output_size, LPCSTR default_char, BOOL *used_default_char);

/* Windows-1251 in both directions, whatever the C library's locale. */
ZT_EXPORT int safe_mbsrtowcs(LPWSTR output, LPCSTR input, int length);
ZT_EXPORT int safe_wcsrtombs(LPSTR output, LPCWSTR input, int length);

/* Narrow text in the named encoding (null or "CP1251", "ISO8859-5", "UTF-8") to UTF-16LE.
 * count: in, the room of the output in 16-bit units (the output holds one more for the NUL);
 * out, the units written. A null output asks for the size: count receives the text length and
 * the result is NTE_NO_MEMORY. NTE_NO_MEMORY also tells that the text was cut. */
ZT_EXPORT DWORD support_to_utf16le(const char *encoding, BYTE *output, size_t *count, const char *text,
                                   size_t max_length);
/* UTF-16LE text (up to its NUL, at most max_units) to the named encoding.
 * size: in, the room of the output in bytes (the output holds one more for the NUL); out, the
 * bytes written. Null output and cut text as above. */
ZT_EXPORT DWORD support_from_utf16le(const char *encoding, char *output, size_t *size, const BYTE *text,
                                     size_t max_units);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace support {

/* True when the process's texts are UTF-8: the messages locale that LC_ALL, LC_MESSAGES or LANG names says so.
   Read from the environment, never through setlocale, which is process-wide and races with other threads. */
bool utf8_locale();

}  // namespace support
#endif
