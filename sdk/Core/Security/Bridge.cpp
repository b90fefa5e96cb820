// The engine's side of the SDK's bridge seam: each call makes a fresh VessaHandle from the key it
// names and turns a returned one back, as the bridge classes expect.
#include "security/Bridge.h"

#include <bridge/libvessa.h>

#include <atomic>

namespace quillon::detail {
namespace {

VessaHandle libvessaHandle(const KeyDataHandle &key) {
    VessaHandle handle;
    handle.handle = key.handle;
    handle.flags = key.flags.rawValue;
    return handle;
}

KeyDataHandle keyDataHandle(const VessaHandle &handle) { return {handle.handle, KeyFlags(handle.flags)}; }

// The bridge classes take their bytes as vectors; one that carries a key is wiped once the call is over.
class WipedVector {
public:
    explicit WipedVector(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    const Data &get() const { return bytes_; }

private:
    Data bytes_;
    // Nothing resizes the vector after it is filled, so the wipe covers its storage until that is freed.
    const zt::WipeOnExit wipe_{bytes_.data(), bytes_.size()};
};

class EngineBridge final : public Bridge {
public:
    std::optional<Data> genNonce() override { return libvessa::genNonce(); }

    std::optional<Data> generateHMAC(const KeyDataHandle &key, std::span<const std::uint8_t> data) override {
        // The input may carry a signing PIN.
        const WipedVector input(data);
        return libvessa::generateHMAC(libvessaHandle(key), input.get());
    }

    std::optional<zt::SecretBytes> exportKey(const KeyDataHandle &key, const std::string &kid,
                                             const std::string &password) override {
        std::optional<Data> blob = libvessa::exportKey(libvessaHandle(key), kid, password);
        if (!blob) return std::nullopt;
        zt::SecretBytes secret = zt::SecretBytes::copyOf(blob->data(), blob->size());
        zt::SecureWipe(blob->data(), blob->size());
        return secret;
    }

    std::optional<KeyDataHandle> importEncryptedKey(std::span<const std::uint8_t> blob, const std::string &kid,
                                                    const std::string &password) override {
        const WipedVector copy(blob);
        const std::shared_ptr<VessaHandle> handle = libvessa::importEncryptedKey(copy.get(), kid, password);
        if (!handle) return std::nullopt;
        return keyDataHandle(*handle);
    }

    std::optional<Data> getPublicKeyInfo(std::int64_t key) override { return libvessa::getPublicKeyInfo(key); }

    void freeHandle(const KeyDataHandle &key) override { libvessa::freeHandle(libvessaHandle(key)); }

    std::int64_t importTransportKey() override { return libvessa::importTransportKey(); }

    void addEntropy(std::span<const std::uint8_t> data) override {
        const WipedVector seed(data);
        libvessa::addEntropy(seed.get());
    }

    std::shared_ptr<VessaKeysBlobs> decryptEncryptedBlob(const Data &blob, std::int64_t transportKey,
                                                         const Data &publicKey) override {
        return libvessa::decryptEncryptedBlob(blob, transportKey, publicKey);
    }
};

std::atomic<Bridge *> installed{nullptr};

}  // namespace

Bridge &engineBridge() {
    static EngineBridge instance;
    return instance;
}

Bridge &bridge() {
    Bridge *current = installed.load(std::memory_order_acquire);
    return current != nullptr ? *current : engineBridge();
}

Bridge *installBridge(Bridge *replacement) { return installed.exchange(replacement, std::memory_order_acq_rel); }

}  // namespace quillon::detail
