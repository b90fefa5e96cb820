// The service's key delivery at registration, with OpenSSL and its GOST engine only: an agreement of a
// key pair of its own with the device's transport key (VKO under the configured UKM), and the two key
// blobs of the user encrypted in the counter mode (S-box Z) under the agreed key from the configured start vector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vessa_service {

struct Delivery {
    std::string publicKey;  // the service's public-key blob, in the device's blob format
    std::string encryptedBlobs;
};

// An 81-byte single-key blob of the 32-byte key value with its flags word, under a key-encryption key
// that PBKDF2 with Streebog-256 derives from the password with the kid as salt: GOST 28147-89 on S-box Z,
// the key's MAC from a random UKM, the S-box's DER, and a MAC over all of it. Nothing when OpenSSL refuses.
std::optional<std::string> SingleKeyBlob(const std::string &value, uint32_t flags, const std::string &kid,
                                         const std::string &password);

// `devicePublicKey` is the device's public-key blob (its last 64 bytes the point, little-endian);
// `ukm` and `startVector` 8 bytes each. Nothing when OpenSSL refuses a step; `error` tells which.
std::optional<Delivery> DeliverKeys(const std::string &devicePublicKey, const std::string &blobs,
                                    const std::string &ukm, const std::string &startVector, std::string *error);

}  // namespace vessa_service
