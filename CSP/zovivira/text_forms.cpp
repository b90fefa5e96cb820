// Base64, armoured base64 and hexadecimal text of byte strings, over the base64 codec below the layer.
#include "text_forms.h"

#include <cctype>

#include <capiaux/base64_lite.h>
#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "zovivira/exceptions.h"

namespace zt::capi {

const ArmourLines kCertificateArmour = {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"};
const ArmourLines kRequestArmour = {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"};
const ArmourLines kCrlArmour = {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"};

namespace {

// Runs an encoder twice: the size query, then the text.
template <class Encoder>
std::string EncodeText(Encoder &&encode) {
    DWORD size = 0;
    if (!encode(nullptr, &size)) throw CAException("base64_encode failed", __FILE__, __LINE__);
    std::string text(size, '\0');
    if (!encode(text.data(), &size)) throw CAException("base64_encode failed", __FILE__, __LINE__);
    text.resize(size);
    return text;
}

using Decoder = BOOL (*)(const char *, DWORD, BYTE *, DWORD *);

std::vector<BYTE> DecodeText(Decoder decode, const char *text, DWORD length) {
    DWORD size = 0;
    if (!decode(text, length, nullptr, &size)) throw CAException("invalid base 64 format", __FILE__, __LINE__);
    // Text that holds no bytes is no encoding of anything: report it as a bad encoding, not as success.
    if (size == 0) {
        SetLastError(CRYPT_E_BAD_ENCODE);
        throw CAException("invalid base 64 format", __FILE__, __LINE__);
    }
    std::vector<BYTE> bytes(size);
    if (!decode(text, length, bytes.data(), &size)) throw CAException("invalid base 64 format", __FILE__, __LINE__);
    bytes.resize(size);
    return bytes;
}

}  // namespace

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string ToBase64(const BYTE *bytes, DWORD length) {
    return EncodeText([&](char *text, DWORD *size) { return base64_encode(bytes, length, text, size); });
}

std::string ToBase64Armoured(const BYTE *bytes, DWORD length, const ArmourLines &armour) {
    const BASE64_HEADER_INFO info = {sizeof(BASE64_HEADER_INFO), armour.header, armour.footer};
    return EncodeText([&](char *text, DWORD *size) { return base64hdr_encode(&info, bytes, length, text, size); });
}

std::vector<BYTE> FromBase64(const char *text, DWORD length) { return DecodeText(base64_decode, text, length); }

std::vector<BYTE> FromBase64Armoured(const char *text, DWORD length) {
    return DecodeText(base64hdr_decode, text, length);
}

std::string ToHexString(const BYTE *bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::vector<BYTE> ReadHexString(const char *text, size_t length) {
    std::vector<BYTE> bytes;
    bytes.reserve(length / 2 + 1);
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t i = 0;
    while (i < length && isspace(at(i))) ++i;
    while (i + 1 < length) {
        const int high = HexDigit(at(i)), low = HexDigit(at(i + 1));
        if (high < 0 || low < 0) break;
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
        i += 2;
        while (i < length && isspace(at(i))) ++i;
    }
    return bytes;
}

}  // namespace zt::capi
