// The texts the carrier layer shows: messages of the provider's catalogue by number, their titles and their
// two-value templates, the system texts of error codes, and the code-page steps that hand texts to the user
// interface in UTF-8.
#include <cstdlib>
#include <cstring>
#include <string>

#include <support/codepage.h>
#include <support/memory.h>
#include <support/message.h>
#include <support/resource.h>
#include <support/supsys.h>
#include <winapi/errors.h>

#include "carrier/catalogue.h"
#include "carrier/names.h"

SUPPORT_DEFINE_RESOURCE(KCAR_RESOURCE, KCAR_once_init, "zovodu.zez", "Zentaro");

namespace {

constexpr DWORD kTitleSuffix = 2010;
constexpr DWORD kMessageWrongCarrier = 2032;
constexpr DWORD kMessagePermission = 2034;
constexpr DWORD kErrorTextSize = 1025;

char *Adopt(_KV_CALL_CTX_ *ctx, const std::string &text) { return zt::carrier::CopyText(ctx, text.c_str()); }

// Text of the engine's code page (Windows-1251) in UTF-8; false when it does not convert.
bool LocalToUtf8(const char *text, std::string *out) {
    const int wide = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (wide <= 0) return false;
    std::wstring units(static_cast<size_t>(wide), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, units.data(), wide) <= 0) return false;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out->assign(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, units.data(), -1, out->data(), bytes, nullptr, nullptr) <= 0) return false;
    out->resize(std::strlen(out->c_str()));
    return true;
}

bool Utf8ToLocal(const char *text, std::string *out) {
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (wide <= 0) return false;
    std::wstring units(static_cast<size_t>(wide), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, units.data(), wide) <= 0) return false;
    const int bytes = WideCharToMultiByte(CP_ACP, 0, units.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out->assign(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, units.data(), -1, out->data(), bytes, nullptr, nullptr) <= 0) return false;
    out->resize(std::strlen(out->c_str()));
    return true;
}

// The one copy behind both code-page steps: convert, or copy the text as it is.
char *ToUtf8(_KV_CALL_CTX_ *ctx, char **target, const char *text, bool convert) {
    if (target == nullptr) return nullptr;
    *target = nullptr;
    if (text == nullptr) return nullptr;
    if (!convert) return *target = zt::carrier::CopyText(ctx, text);
    std::string converted;
    if (!LocalToUtf8(text, &converted)) return nullptr;
    return *target = Adopt(ctx, converted);
}

// The template with its first two "%s" replaced by the values ("%%" stays one '%'); any other directive is left
// as it stands, since the template comes from a catalogue file and is never handed to a formatting function.
std::string Fill(const std::string &format, const char *first, const char *second) {
    std::string out;
    const char *values[] = {first != nullptr ? first : "", second != nullptr ? second : ""};
    size_t used = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == 's' && used < 2) {
                out += values[used++];
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

}  // namespace

namespace zt::carrier {

bool Utf8Locale() { return support::utf8_locale(); }

}  // namespace zt::carrier

using zt::carrier::Utf8Locale;

char *kcar_get_export_tchar_string(_KV_CALL_CTX_ *ctx, DWORD message) {
    size_t length = 0;
    if (support_resource_string(&KCAR_RESOURCE, message, nullptr, &length) != 0) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return nullptr;
    }
    auto *text = static_cast<char *>(rAllocMemory(ctx, length + 1, KV_POOL_DATA));
    if (text == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    size_t room = length + 1;
    if (support_resource_string(&KCAR_RESOURCE, message, text, &room) != 0) {
        rFreeMemory(ctx, text, KV_POOL_DATA);
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return nullptr;
    }
    text[length] = '\0';
    return text;
}

char *kcar_get_export_utf8_string(_KV_CALL_CTX_ *ctx, DWORD message) {
    char *text = kcar_get_export_tchar_string(ctx, message);
    if (text == nullptr || Utf8Locale()) return text;
    char *converted = nullptr;
    pcallctx_2utf8cpy(ctx, &converted, text);
    rFreeMemory(ctx, text, KV_POOL_DATA);
    return converted;
}

char *pcallctx_2utf8cpy(_KV_CALL_CTX_ *ctx, char **target, const char *text) {
    return ToUtf8(ctx, target, text, !Utf8Locale());
}

char *pcallctx_console_2utf8cpy(_KV_CALL_CTX_ *ctx, char **target, const char *text) {
    return ToUtf8(ctx, target, text, Utf8Locale());
}

DWORD get_full_title(_KV_CALL_CTX_ *ctx, DWORD message, char **title) {
    if (title == nullptr) return ERROR_INVALID_PARAMETER;
    *title = nullptr;
    char *head = kcar_get_export_tchar_string(ctx, message);
    char *tail = kcar_get_export_tchar_string(ctx, kTitleSuffix);
    DWORD rc = 0;
    if (head == nullptr || tail == nullptr) {
        rc = NTE_FAIL;
    } else {
        const std::string joined = std::string(head) + " - " + tail;
        if (pcallctx_2utf8cpy(ctx, title, joined.c_str()) == nullptr) rc = NTE_NO_MEMORY;
    }
    rFreeMemory(ctx, head, KV_POOL_DATA);
    rFreeMemory(ctx, tail, KV_POOL_DATA);
    return rc;
}

DWORD include_strings_to_string(_KV_CALL_CTX_ *ctx, char **text, const char *first, const char *second) {
    if (text == nullptr || *text == nullptr) return ERROR_INVALID_PARAMETER;
    std::string format;
    if (Utf8Locale())
        format = *text;
    else if (!Utf8ToLocal(*text, &format))
        return NTE_FAIL;
    char *filled = nullptr;
    if (pcallctx_2utf8cpy(ctx, &filled, Fill(format, first, second).c_str()) == nullptr) return NTE_NO_MEMORY;
    rFreeMemory(ctx, *text, KV_POOL_DATA);
    *text = filled;
    return 0;
}

char *set_error_text(_KV_CALL_CTX_ *ctx, DWORD code) {
    if (code == NTE_PERM) return kcar_get_export_tchar_string(ctx, kMessagePermission);
    if (code == ERROR_WRONG_DISK) return kcar_get_export_tchar_string(ctx, kMessageWrongCarrier);
    char text[kErrorTextSize] = {};
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (FormatMessageA(kFlags, nullptr, code, support_wnd_language_get(), text, sizeof text, nullptr) == 0 &&
        FormatMessageA(kFlags, nullptr, code, LANG_NEUTRAL, text, sizeof text, nullptr) == 0)
        return nullptr;
    return zt::carrier::CopyText(ctx, text);
}
