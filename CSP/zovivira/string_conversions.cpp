// CryptBinaryToString and CryptStringToBinary: bytes to and from base64 (bare or armoured), hexadecimal
// and raw text. The wide forms are the narrow ones with the text converted in the default code page.
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "fail.h"
#include "text_forms.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

using zt::capi::Fail;

namespace {

using zt::capi::ArmourLines;

constexpr DWORD kHexNoCrlf = CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF;
constexpr DWORD kStrictBase64 = CRYPT_STRING_BASE64 | CRYPT_STRING_STRICT;
constexpr DWORD kStrictBase64Any = CRYPT_STRING_BASE64_ANY | CRYPT_STRING_STRICT;

const ArmourLines *ArmourOf(DWORD format) {
    switch (format) {
    case CRYPT_STRING_BASE64HEADER:
        return &zt::capi::kCertificateArmour;
    case CRYPT_STRING_BASE64REQUESTHEADER:
        return &zt::capi::kRequestArmour;
    case CRYPT_STRING_BASE64X509CRLHEADER:
        return &zt::capi::kCrlArmour;
    default:
        return nullptr;
    }
}

// The text of the bytes in a format, or nothing (ERROR_INVALID_PARAMETER) for a format this direction
// does not write. Hex without line breaks is the hex form itself, which has none.
std::optional<std::string> EncodeFormat(const BYTE *bytes, DWORD length, DWORD format, bool wide) {
    if (const ArmourLines *armour = ArmourOf(format)) return zt::capi::ToBase64Armoured(bytes, length, *armour);
    switch (format) {
    case CRYPT_STRING_BASE64:
        return zt::capi::ToBase64(bytes, length);
    case CRYPT_STRING_BINARY:
        return std::string(reinterpret_cast<const char *>(bytes), length);
    case CRYPT_STRING_HEX:
        return zt::capi::ToHexString(bytes, length);
    case kHexNoCrlf:
        if (!wide) return zt::capi::ToHexString(bytes, length);
        break;
    default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
}

// Copies text of `length` characters with its NUL under the size rules of the encoding direction.
template <class Char>
BOOL DeliverText(const Char *text, size_t length, Char *out, DWORD *outSize) {
    if (length + 1 > UINT32_MAX) return Fail(ERROR_INVALID_PARAMETER);
    if (out == nullptr) {
        *outSize = static_cast<DWORD>(length + 1);
        return TRUE;
    }
    if (*outSize < length + 1) return Fail(ERROR_MORE_DATA);
    std::memcpy(out, text, length * sizeof(Char));
    out[length] = Char(0);
    *outSize = static_cast<DWORD>(length);
    return TRUE;
}

template <class Deliver>
BOOL BinaryToString(const BYTE *bytes, DWORD length, DWORD format, DWORD *outSize, bool wide, Deliver &&deliver) {
    if (outSize == nullptr || (bytes == nullptr && length != 0)) return Fail(ERROR_INVALID_PARAMETER);
    // An empty input has no buffer to encode: the base64 forms refuse it as the codec does.
    const BYTE *input = length == 0 ? nullptr : bytes;
    try {
        const std::optional<std::string> text = EncodeFormat(input, length, format, wide);
        return text ? deliver(*text) : FALSE;
    } catch (const CAException &) {
        return FALSE;  // the codec's code stays the last error
    }
}

// Tries a base64 decoder; a refusal leaves nothing.
template <class Decode>
std::optional<std::vector<BYTE>> TryBase64(Decode &&decode) {
    try {
        return decode();
    } catch (const CAException &) {
        return std::nullopt;
    }
}

// Decodes narrow text in a format; nothing (with the last error set) when it cannot. `reported` is
// the format reported back, absent where none is.
std::optional<std::vector<BYTE>> DecodeFormat(const char *text, DWORD length, DWORD format,
                                              std::optional<DWORD> &reported) {
    // An empty text has no buffer to decode: the base64 forms refuse it as the codec does.
    const char *input = length == 0 ? nullptr : text;
    auto armoured = [&] { return zt::capi::FromBase64Armoured(input, length); };
    auto bare = [&] { return zt::capi::FromBase64(input, length); };
    auto raw = [&] { return std::vector<BYTE>(text, text + length); };
    switch (format) {
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER:
        reported = format;
        return TryBase64(armoured);
    case CRYPT_STRING_BASE64:
    case kStrictBase64:
        reported = CRYPT_STRING_BASE64;
        return TryBase64(bare);
    case CRYPT_STRING_BINARY:
        reported = CRYPT_STRING_BINARY;
        return raw();
    case CRYPT_STRING_HEX:
        return zt::capi::ReadHexString(text, length);
    case CRYPT_STRING_BASE64_ANY:
    case kStrictBase64Any:
    case CRYPT_STRING_ANY: {
        // The armour-tolerant decoder also takes bare base64, so base64 is always reported as armoured.
        if (auto bytes = TryBase64(armoured)) {
            reported = CRYPT_STRING_BASE64HEADER;
            return bytes;
        }
        if (auto bytes = TryBase64(bare)) {
            reported = CRYPT_STRING_BASE64;
            return bytes;
        }
        if (format != CRYPT_STRING_ANY) return std::nullopt;
        reported = CRYPT_STRING_BINARY;
        return raw();
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
}

BOOL StringToBinary(const char *text, DWORD length, DWORD format, BYTE *out, DWORD *outSize, DWORD *formatOut) {
    std::optional<DWORD> reported;
    const std::optional<std::vector<BYTE>> bytes = DecodeFormat(text, length, format, reported);
    if (!bytes) return FALSE;
    if (formatOut != nullptr && reported) *formatOut = *reported;
    if (out == nullptr) {
        *outSize = static_cast<DWORD>(bytes->size());
        return TRUE;
    }
    if (*outSize < bytes->size()) return Fail(ERROR_MORE_DATA);
    if (!bytes->empty()) std::memcpy(out, bytes->data(), bytes->size());
    *outSize = static_cast<DWORD>(bytes->size());
    return TRUE;
}

}  // namespace

extern "C" {

BOOL CryptBinaryToStringA(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString, DWORD *pcchString) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return BinaryToString(pbBinary, cbBinary, dwFlags, pcchString, false, [&](const std::string &text) {
            return DeliverText(text.data(), text.size(), pszString, pcchString);
        });
    });
}

BOOL CryptBinaryToStringW(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString, DWORD *pcchString) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return BinaryToString(pbBinary, cbBinary, dwFlags, pcchString, true, [&](const std::string &text) -> BOOL {
            std::wstring wide(text.size(), L'\0');
            if (!text.empty()) {
                const int converted = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                                          wide.data(), static_cast<int>(wide.size()));
                if (converted <= 0) return FALSE;
                wide.resize(static_cast<size_t>(converted));
            }
            return DeliverText(wide.data(), wide.size(), pszString, pcchString);
        });
    });
}

BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                          DWORD * /*pdwSkip*/, DWORD *pdwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pszString == nullptr || pcbBinary == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        const size_t length = cchString == 0 ? std::strlen(pszString) : cchString;
        if (length > UINT32_MAX) return Fail(ERROR_INVALID_PARAMETER);
        return StringToBinary(pszString, static_cast<DWORD>(length), dwFlags, pbBinary, pcbBinary, pdwFlags);
    });
}

BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                          DWORD *pdwSkip, DWORD *pdwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pszString == nullptr || pcbBinary == nullptr || dwFlags == kStrictBase64 || dwFlags == kStrictBase64Any)
            return Fail(ERROR_INVALID_PARAMETER);
        const size_t length = cchString == 0 ? wcslen(pszString) : cchString;
        if (length == 0 || length > INT32_MAX) {
            // Nothing to convert: the conversion yields no characters.
            return Fail(ERROR_INVALID_PARAMETER);
        }
        std::string narrow(length, '\0');
        const int converted = WideCharToMultiByte(CP_ACP, 0, pszString, static_cast<int>(length), narrow.data(),
                                                  static_cast<int>(narrow.size()), nullptr, nullptr);
        if (converted <= 0) return FALSE;
        return CryptStringToBinaryA(narrow.data(), static_cast<DWORD>(converted), dwFlags, pbBinary, pcbBinary, pdwSkip,
                                    pdwFlags);
    });
}

}  // extern "C"
