/* Automation strings: a 32-bit character count, then the wide characters and a terminating zero, the pointer
 * handed out pointing behind the count; a null BSTR means "no text". The CA clients, the enrollment objects and
 * their callers exchange every text as one, made by the Sys* functions below and released by SysFreeString.
 * The C++ conversions take text in a code page of the engine's own (code page 0 is Windows-1251); a character
 * the code page lacks makes them return null rather than a cut or altered text. */
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

typedef WCHAR OLECHAR;
typedef OLECHAR *BSTR;

#ifdef __cplusplus
extern "C" {
#endif

/* length characters copied from source up to its first zero, the rest zero (all zero for a null source). */
ZT_EXPORT BSTR SysAllocStringLen(const OLECHAR *source, UINT length);
/* The characters of source up to its terminator; null for a null source. */
ZT_EXPORT BSTR SysAllocString(const OLECHAR *source);
ZT_EXPORT void SysFreeString(BSTR text);
/* The stored count of characters; 0 for null. */
ZT_EXPORT UINT SysStringLen(BSTR text);

#ifdef __cplusplus
}

#include <vector>

/* Narrow text in code page 0 (or the one given) as a BSTR; null for null or for a byte the code page lacks. */
ZT_EXPORT BSTR ConvertStringToBSTR(const char *text);
ZT_EXPORT BSTR ConvertStringToBSTREx(const char *text, int codePage);
/* A BSTR as narrow text in a new buffer of 4 x characters + 1 bytes, released with delete[]; null for null or
 * for a character the code page lacks. */
ZT_EXPORT char *ConvertBSTRToString(BSTR text);
ZT_EXPORT char *ConvertBSTRToStringEx(BSTR text, int codePage);
/* Bytes as Base64 text in lines of 76 characters separated by CR LF. 0, or the thread's last error when the
 * encoding fails; over 0x1FFFFFFF bytes throws ATL::CAtlException(E_FAIL) before anything is allocated. */
ZT_EXPORT HRESULT ConvertBinToBSTR(const std::vector<unsigned char> &bytes, BSTR *text);
/* A certificate, request or CRL given as text (Base64 with or without armour, or DER) as its DER bytes.
 * E_INVALIDARG for a null or unconvertible text, leaving bytes untouched; a reader failure may leave part. */
ZT_EXPORT HRESULT ConvertBSTRToBin(BSTR text, std::vector<unsigned char> &bytes);

#endif
