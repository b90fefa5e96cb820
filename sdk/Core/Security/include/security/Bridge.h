// The one way from the SDK into the engine's key interface. Every engine call of the SDK goes
// through the bridge installed here, so that a test can stand a recording bridge in front of the
// engine's and see every key handle made and released.
#pragma once

#include <quillon/Foundation.h>
#include <quillon/VessaUser.h>
#include <secmem/secmem.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

class VessaKeysBlobs;

namespace quillon::detail {

// The engine's key operations that the SDK calls, under their names. Like the engine's bridge, no
// operation throws: a failure is a missing result.
class Bridge {
public:
    virtual ~Bridge() = default;

    virtual std::optional<Data> genNonce() = 0;
    // The full 32-byte HMAC of the data under the key.
    virtual std::optional<Data> generateHMAC(const KeyDataHandle &key, std::span<const std::uint8_t> data) = 0;
    // The key and its flags under the kid and the password: the 81-byte export.
    virtual std::optional<zt::SecretBytes> exportKey(const KeyDataHandle &key, const std::string &kid,
                                                     const std::string &password) = 0;
    // A new engine key owned by the caller.
    virtual std::optional<KeyDataHandle> importEncryptedKey(std::span<const std::uint8_t> blob, const std::string &kid,
                                                            const std::string &password) = 0;
    virtual std::optional<Data> getPublicKeyInfo(std::int64_t key) = 0;
    virtual void freeHandle(const KeyDataHandle &key) = 0;
    // 0 when the engine failed.
    virtual std::int64_t importTransportKey() = 0;
    virtual void addEntropy(std::span<const std::uint8_t> data) = 0;
    virtual std::shared_ptr<VessaKeysBlobs> decryptEncryptedBlob(const Data &blob, std::int64_t transportKey,
                                                                 const Data &publicKey) = 0;
};

// The bridge in use: the engine's unless a test installed another.
Bridge &bridge();
// The bridge over the engine's bridge classes.
Bridge &engineBridge();
// Installs a bridge for every thread (null for the engine's) and gives the one it replaces; the
// caller keeps the installed one alive until it is replaced again.
Bridge *installBridge(Bridge *replacement);

}  // namespace quillon::detail
