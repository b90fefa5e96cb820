// What the bridge's tests share: the engine's provider behind the bridge's context, and OpenSSL
// references for the digests and ciphers the blobs are made of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bridge_testing {

using Bytes = std::vector<uint8_t>;

Bytes FromText(const std::string &text);
// The bytes of a hexadecimal text (spaces allowed).
Bytes Hex(const char *text);
Bytes RandomBytes(size_t length);

// RFC 2104 HMAC with OpenSSL's SHA-1, or with GOST R 34.11-2012 256 from the GOST provider.
Bytes HmacSha1(const Bytes &key, const Bytes &data);
Bytes HmacStreebog256(const Bytes &key, const Bytes &data);
// RFC 4493 AES-CMAC over OpenSSL's CMAC.
Bytes AesCmac(const Bytes &key, const Bytes &data);
// AES-128 ECB without padding.
Bytes Aes128Ecb(const Bytes &key, const Bytes &data, bool encrypt);
// RFC 8018 PBKDF2 over OpenSSL's KDF: with HMAC-SHA-1, or with HMAC-Streebog-256 of the GOST provider.
Bytes Pbkdf2Sha1(const Bytes &password, const Bytes &salt, unsigned iterations, size_t length);
Bytes Pbkdf2Streebog256(const Bytes &password, const Bytes &salt, unsigned iterations, size_t length);
// RFC 8018 PBKDF2 with AES-CMAC-PRF-128 of RFC 4615, written here over AesCmac.
Bytes CmacPrf128(const Bytes &key, const Bytes &data);
Bytes Pbkdf2Cmac(const Bytes &password, const Bytes &salt, unsigned iterations, size_t length);

// A GOST 28147-89 key of the bridge holding the given 32 bytes; 0 on failure.
uint64_t KeyOfValue(const Bytes &value);

}  // namespace bridge_testing
