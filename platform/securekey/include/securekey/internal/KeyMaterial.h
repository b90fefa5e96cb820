// What the keychain beside this layer needs to store private keys, and the primitives of the
// ECIES algorithm (checked against published vectors). Not for the SDK's own code.
#pragma once

#include "securekey/SecKey.h"

#include <host/HostEnvironment.h>

namespace securekey::detail {

// The private scalar of a private key, 32 bytes big-endian, wiped when it goes; absent for a
// public key.
std::optional<host::SecretKey> privateScalar(const SecKey &key);

// The private key of a scalar in [1, n-1] (with its public half); null for any other value.
SecKeyRef privateKeyFromScalar(std::span<const std::uint8_t> scalar);

// Cofactor ECDH of a private key with a peer's uncompressed point: the shared x-coordinate.
// Absent when the point is not 65 bytes, not on the curve or the point at infinity.
std::optional<host::SecretKey> ecdhSharedSecret(const SecKey &privateKey, std::span<const std::uint8_t> peerPoint);

// The ANS X9.63 key derivation with SHA-256.
std::optional<zt::SecretBytes> x963KdfSha256(std::span<const std::uint8_t> sharedSecret,
                                             std::span<const std::uint8_t> sharedInfo, std::size_t length);

// The length of every GCM tag here.
inline constexpr std::size_t gcmTagSize = 16;

// One AES-GCM pass (`cipher` is AES-128-GCM or AES-256-GCM) with any IV length: on encryption
// `tag` receives the tag, on decryption it is checked, and a mismatch gives false.
bool aesGcm(bool encrypt, const EVP_CIPHER *cipher, const std::uint8_t *key, std::span<const std::uint8_t> iv,
            std::span<const std::uint8_t> additionalData, std::span<const std::uint8_t> input, std::uint8_t *output,
            std::uint8_t *tag);

}  // namespace securekey::detail
