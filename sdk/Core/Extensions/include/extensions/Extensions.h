// Small conversions that the security code and the service client share. Pure, synchronous,
// without state; each one extends a platform type, and takes that value first.
#pragma once

#include <quillon/Foundation.h>

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Two lower-case hexadecimal digits per byte, in order, without separators.
std::string hexadecimal(std::span<const std::uint8_t> bytes);

// UTF-8 decoding that never fails: each invalid sequence becomes U+FFFD.
std::string utf8String(std::span<const std::uint8_t> bytes);

// SHA-256 of all the bytes.
Data sha256(std::span<const std::uint8_t> bytes);

// The UTF-8 bytes of a text, without terminator.
Data utf8Data(std::string_view text);

// The lines of a text without their terminators; LF, CR, CR LF, NEL, LS and PS all end a line,
// and a terminator at the very end starts no further line.
std::vector<std::string> lines(std::string_view text);

// A key's external representation: for an elliptic-curve key the uncompressed public point
// 0x04 || X || Y, for an RSA key its PKCS #1 public key. Logs the failure and gives nothing when
// the key has none.
std::optional<Data> secKeyValue(const EVP_PKEY *key);

// The SubjectPublicKeyInfo (DER) of a P-256 or P-192 public key as lower-case hexadecimal text;
// nothing, and an error line, for any other key.
std::optional<std::string> secKeyDer(const EVP_PKEY *key);

// A Security framework result code.
using OSStatus = std::int32_t;

// The readable text of a result code, or "Undefined OSStatus".
std::string_view osStatusDescription(OSStatus status);

}  // namespace quillon
