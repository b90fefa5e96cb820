// The layer's small exports: forwarders to the support runtime, hash-to-hex conversions and a
// LocalAlloc-compatible allocator.
#include <cstdlib>
#include <cstring>
#include <string>

#include <support/lasterror.h>
#include <support/message.h>
#include <support/supporttime.h>

#include "text_forms.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

bool FixedHashTextLength(size_t length) { return length == 8 || length == 64 || length == 128 || length == 256; }

// The support runtime answers 1 for a text it delivered; a CryptoAPI caller takes the answer as the number of
// characters written without the terminating zero, as Windows gives it, and sizes or cuts the text by it.
template <typename Char>
DWORD WrittenLength(DWORD delivered, DWORD flags, Char *output) {
    if (delivered == 0) return 0;
    const Char *text = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0 ? *reinterpret_cast<Char **>(output) : output;
    return static_cast<DWORD>(std::char_traits<Char>::length(text));
}

}  // namespace

extern "C" {

DWORD CSP_GetLastError(void) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD { return GetLastError(); });
}

void CSP_SetLastError(DWORD code) {
    zt::capi::Guarded(__func__, [&] { SetLastError(code); });
}

DWORD CSP_FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR output, DWORD size,
                         va_list *arguments) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD {
        return WrittenLength(FormatMessageA(flags, source, message_id, language_id, output, size, arguments), flags,
                             output);
    });
}

DWORD CSP_FormatMessage(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR output, DWORD size,
                        va_list *arguments) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD {
        return WrittenLength(FormatMessageA(flags, source, message_id, language_id, output, size, arguments), flags,
                             output);
    });
}

DWORD CSP_FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR output, DWORD size,
                         va_list *arguments) {
    return zt::capi::Guarded(__func__, 0, [&]() -> DWORD {
        return WrittenLength(FormatMessageW(flags, source, message_id, language_id, output, size, arguments), flags,
                             output);
    });
}

BOOL CSP_FileTimeToSystemTime(const FILETIME *in, SYSTEMTIME *out) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL { return FileTimeToSystemTime(in, out); });
}

BOOL CSP_SystemTimeToFileTime(const SYSTEMTIME *in, FILETIME *out) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL { return SystemTimeToFileTime(in, out); });
}

LONG CSP_CompareFileTime(const FILETIME *a, const FILETIME *b) {
    return zt::capi::Guarded(__func__, 0, [&]() -> LONG { return CompareFileTime(a, b); });
}

BOOL HashToHex(const BYTE *hash, DWORD hash_length, char *text, DWORD *text_size, DWORD nibble_order, BOOL reverse) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (text_size == nullptr || (hash == nullptr && hash_length != 0)) return FALSE;
        const uint64_t needed = 2ull * hash_length + 1;
        if (needed > UINT32_MAX) return FALSE;
        if (text == nullptr) {
            *text_size = static_cast<DWORD>(needed);
            return TRUE;
        }
        if (*text_size < needed) return FALSE;
        char *out = text;
        for (DWORD i = 0; i < hash_length; ++i) {
            const BYTE byte = hash[reverse ? hash_length - 1 - i : i];
            const char high = kDigits[byte >> 4], low = kDigits[byte & 0xF];
            *out++ = nibble_order ? low : high;
            *out++ = nibble_order ? high : low;
        }
        *out = '\0';
        *text_size = static_cast<DWORD>(needed);
        return TRUE;
    });
}

BOOL HexToHashEx(const char *text, BYTE *hash, int max_chars, DWORD nibble_order, BOOL reverse) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (text == nullptr || hash == nullptr) return FALSE;
        size_t length = strlen(text);
        if (max_chars < 0) {
            if (!FixedHashTextLength(length)) return FALSE;
        } else {
            if (length > static_cast<size_t>(max_chars)) length = static_cast<size_t>(max_chars);
            if (length % 2 != 0) return FALSE;
        }
        for (size_t i = 0; i < length; ++i)
            if (zt::capi::HexDigit(text[i]) < 0) return FALSE;
        const size_t count = length / 2;
        for (size_t i = 0; i < count; ++i) {
            const int first = zt::capi::HexDigit(text[2 * i]), second = zt::capi::HexDigit(text[2 * i + 1]);
            const int value = nibble_order ? second * 16 + first : first * 16 + second;
            hash[reverse ? count - 1 - i : i] = static_cast<BYTE>(value);
        }
        return TRUE;
    });
}

BOOL HexToHash(const char *text, BYTE *hash, DWORD nibble_order, BOOL reverse) {
    return zt::capi::Guarded(__func__, FALSE,
                             [&]() -> BOOL { return HexToHashEx(text, hash, -1, nibble_order, reverse); });
}

HANDLE LocalAlloc(UINT flags, SIZE_T size) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> HANDLE {
        if (flags & LMEM_MOVEABLE) return nullptr;
        void *memory = (flags & LMEM_ZEROINIT) ? calloc(1, size) : malloc(size);
        return memory;
    });
}

HANDLE LocalFree(HANDLE memory) {
    return zt::capi::Guarded(__func__, memory, [&]() -> HANDLE {
        free(memory);
        return nullptr;
    });
}

}  // extern "C"
