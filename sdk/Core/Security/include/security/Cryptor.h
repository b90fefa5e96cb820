// The SDK's key operations over the engine: the Authorization header of the service's requests and
// the bare HMAC, wrapping a user key for storage under a password and the local key pair, importing
// the keys that the service delivers, and the small engine services of registration.
#pragma once

#include <quillon/Foundation.h>
#include <quillon/VessaUser.h>
#include <winapi/export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

class VessaKeysBlobs;

namespace quillon {

// Exported for the screens' library, whose flows release the engine keys they brought in and handed to no one.
class ZT_EXPORT Cryptor {
public:
    Cryptor() = delete;

    // 32 random bytes of the engine, or none (and an error line) when it has none.
    static Data nonce();
    static std::optional<Data> calculateHMAC(std::span<const std::uint8_t> data, const KeyDataHandle &key);

    // "Quillon <kid>:<HMAC>:<nonce>"; nothing when no HMAC can be made or the user's interval
    // gives no time step. The fingerprint counts only for users whose key flags require it.
    static std::optional<std::string> calculateAuthorizationHeader(const KeyDataHandle &key, const VessaUser &user,
                                                                   const std::optional<std::string> &fingerprint,
                                                                   const std::optional<Data> &body);
    static std::optional<std::string> calculateAuthorizationHeaderWithKInit(const KeyDataHandle &kInitHandle,
                                                                            std::span<const std::uint8_t> bodyData,
                                                                            const std::string &kid);

    // The key's 162-byte stored form; throws VessaError::encryptionError. The key stays valid.
    static Data encrypt(const KeyDataHandle &key, const std::string &kid, const std::string &password);
    // A new engine key, owned by the caller; throws VessaError::decryptionError or wrongPassword.
    static KeyDataHandle decrypt(std::span<const std::uint8_t> stored, const std::string &kid,
                                 const std::string &password);

    // One delivered key; throws VessaError::wrongPassword.
    static KeyDataHandle activate(std::span<const std::uint8_t> data, const std::string &kid,
                                  const std::string &password);
    // Both delivered keys as (authKey, confirmKey); throws VessaError::wrongPassword or
    // keyFlagsCorrupted, having released whatever it imported.
    static std::pair<KeyDataHandle, KeyDataHandle> activate(std::span<const std::uint8_t> authKey,
                                                            std::span<const std::uint8_t> confirmKey,
                                                            const std::string &kid, const std::string &password);

    // Releases the engine keys in list order.
    static void freeHandles(std::span<const KeyDataHandle> handles);

    // Empty bytes (and an error line) when the engine gives none.
    static Data getPublicKeyInfo(std::int64_t handle);
    static std::int64_t importTransportKey();
    static void addEntropy(std::span<const std::uint8_t> data);
    static std::shared_ptr<VessaKeysBlobs> decrypt(const Data &blob, std::int64_t transportKey, const Data &publicKey);
};

}  // namespace quillon
