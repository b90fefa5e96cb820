// Byte, text, hash and status helpers shared by the SDK.
#include "extensions/Extensions.h"

#include "generated/OSStatusTexts.h"

#include <coding/Utf8.h>
#include <logging/Logger.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>

namespace quillon {

std::string hexadecimal(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::string utf8String(std::span<const std::uint8_t> bytes) { return coding::lossyUtf8(bytes); }

Data sha256(std::span<const std::uint8_t> bytes) {
    Data digest(SHA256_DIGEST_LENGTH);
    // The whole input is hashed, whatever its size.
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

Data utf8Data(std::string_view text) { return Data(text.begin(), text.end()); }

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t terminator = 0;
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c == '\n') {
            terminator = 1;
        } else if (c == '\r') {
            terminator = pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
        } else if (text.substr(pos, 2) == "\xC2\x85") {  // NEL
            terminator = 2;
        } else if (text.substr(pos, 3) == "\xE2\x80\xA8" || text.substr(pos, 3) == "\xE2\x80\xA9") {  // LS, PS
            terminator = 3;
        }
        if (terminator == 0) {
            ++pos;
            continue;
        }
        result.emplace_back(text.substr(start, pos - start));
        pos += terminator;
        start = pos;
    }
    if (start < text.size()) result.emplace_back(text.substr(start));
    return result;
}

namespace {

std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the key has no external representation";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

std::optional<Data> publicPoint(const EVP_PKEY *key) {
    unsigned char *encoded = nullptr;
    const std::size_t size = EVP_PKEY_get1_encoded_public_key(const_cast<EVP_PKEY *>(key), &encoded);
    if (size == 0) return std::nullopt;
    Data value(encoded, encoded + size);
    OPENSSL_free(encoded);
    return value;
}

std::optional<Data> rsaPublicKey(const EVP_PKEY *key) {
    unsigned char *encoded = nullptr;
    const int size = i2d_PublicKey(key, &encoded);
    if (size <= 0) return std::nullopt;
    Data value(encoded, encoded + size);
    OPENSSL_free(encoded);
    return value;
}

// DER headers of SubjectPublicKeyInfo (RFC 5480) for the two curves, up to the point.
constexpr std::string_view p256SpkiHeader = "3059301306072a8648ce3d020106082a8648ce3d030107034200";
constexpr std::string_view p192SpkiHeader = "3049301306072a8648ce3d020106082a8648ce3d030101033200";

}  // namespace

std::optional<Data> secKeyValue(const EVP_PKEY *key) {
    std::optional<Data> value;
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
        value = publicPoint(key);
    else if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        value = rsaPublicKey(key);
    if (!value)
        Logger::error(Logger::unmanaged(),
                      [] { return "Could not get the key's external representation. Error: " + openSslError(); });
    return value;
}

std::optional<std::string> secKeyDer(const EVP_PKEY *key) {
    const auto value = secKeyValue(key);
    if (!value) return std::nullopt;
    const std::string point = hexadecimal(*value);
    if (point.size() == 130) return std::string(p256SpkiHeader) + point;
    if (point.size() == 98) return std::string(p192SpkiHeader) + point;
    Logger::error(Logger::unmanaged(), "Could not get the SPKI. Wrong size of the key");
    return std::nullopt;
}

std::string_view osStatusDescription(OSStatus status) {
    const auto rows = detail::osStatusTexts();
    const auto it = std::lower_bound(rows.begin(), rows.end(), std::int64_t{status},
                                     [](const auto &row, std::int64_t code) { return row.first < code; });
    if (it != rows.end() && it->first == status) return it->second;
    return "Undefined OSStatus";
}

}  // namespace quillon
