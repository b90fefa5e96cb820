// Copies of text converted between code pages through the support runtime's converters.
#include "codepage_copies.h"

#include <cstdlib>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"

namespace zt::capi {

WCHAR *alloc_c2w(const char *text, UINT codePage) {
    if (text == nullptr) return nullptr;
    const int units = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    auto *out = static_cast<WCHAR *>(std::malloc(sizeof(WCHAR) * static_cast<size_t>(units)));
    if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (MultiByteToWideChar(codePage, 0, text, -1, out, units) <= 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

char *alloc_w2c(const WCHAR *text, UINT codePage) {
    if (text == nullptr) return nullptr;
    const int size = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    auto *out = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (WideCharToMultiByte(codePage, 0, text, -1, out, size, nullptr, nullptr) <= 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

char *convert_to_from(const char *text, UINT from, UINT to) {
    WCHAR *wide = alloc_c2w(text, from);
    if (wide == nullptr) return nullptr;
    char *out = alloc_w2c(wide, to);
    std::free(wide);
    return out;
}

}  // namespace zt::capi
