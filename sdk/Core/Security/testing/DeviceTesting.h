// Test support of the device layer: a recording bridge in front of the engine's, a fixed clock, and
// engine keys of known value with OpenSSL's HMAC-Streebog as the independent reference.
#pragma once

#include <security/Bridge.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon::testing {

struct BridgeCall {
    std::string operation;  // the bridge operation's name
    KeyDataHandle key;  // the key it named, if any
    Data data;  // its bytes (HMAC input, blob, entropy)
    std::string kid, password;
};

// Installs itself for its lifetime in front of the bridge that was in use, recording every call,
// every key made (imports, transport keys) and every release. It can hand out chosen nonces and
// make the n-th call of an operation fail as the engine does, by returning nothing.
class RecordingBridge final : public detail::Bridge {
public:
    RecordingBridge();
    ~RecordingBridge() override;
    RecordingBridge(const RecordingBridge &) = delete;
    RecordingBridge &operator=(const RecordingBridge &) = delete;

    std::vector<BridgeCall> calls() const;
    std::vector<std::string> operations() const;
    std::vector<BridgeCall> callsOf(const std::string &operation) const;
    std::vector<KeyDataHandle> made() const;
    std::vector<std::int64_t> released() const;
    // The 81-byte exports handed out, to look for them where they must not be.
    std::vector<Data> exports() const;
    // How often the handle was released since the bridge was installed.
    int releases(std::int64_t handle) const;
    void clear();

    // The next nonces, in order, before the engine's own.
    void queueNonce(Data nonce);
    // The call-th call (1 for the next) of `operation` from now on returns nothing.
    void fail(const std::string &operation, int call = 1);

    std::optional<Data> genNonce() override;
    std::optional<Data> generateHMAC(const KeyDataHandle &key, std::span<const std::uint8_t> data) override;
    std::optional<zt::SecretBytes> exportKey(const KeyDataHandle &key, const std::string &kid,
                                             const std::string &password) override;
    std::optional<KeyDataHandle> importEncryptedKey(std::span<const std::uint8_t> blob, const std::string &kid,
                                                    const std::string &password) override;
    std::optional<Data> getPublicKeyInfo(std::int64_t key) override;
    void freeHandle(const KeyDataHandle &key) override;
    std::int64_t importTransportKey() override;
    void addEntropy(std::span<const std::uint8_t> data) override;
    std::shared_ptr<VessaKeysBlobs> decryptEncryptedBlob(const Data &blob, std::int64_t transportKey,
                                                         const Data &publicKey) override;

private:
    // Records the call and tells whether it is to fail.
    bool record(BridgeCall call);

    detail::Bridge *inner_;
    mutable std::mutex mutex_;
    std::vector<BridgeCall> calls_;
    std::vector<KeyDataHandle> made_;
    std::vector<std::int64_t> released_;
    std::vector<Data> exports_;
    std::deque<Data> nonces_;
    std::map<std::string, std::vector<int>> failures_;  // remaining calls before each failure
};

// Holds the SDK's clock at a moment for its lifetime.
class FixedClock {
public:
    explicit FixedClock(double seconds);
    ~FixedClock();
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;
    void set(double seconds);
};

// An engine key (GOST 28147-89, as the service's keys are) holding the 32 bytes; fails the test on error.
KeyDataHandle engineKeyOfValue(const Data &value, KeyFlags flags = {});
// A single-key blob of the 32 bytes with the flags word, under the kid and the password.
Data singleKeyBlob(const Data &value, std::uint32_t flags, const std::string &kid, const std::string &password);
// The service's delivery of two single-key blobs to the device's transport key: the encrypted pair and
// the public key of the service's side of the agreement.
struct Delivery {
    Data publicKey;
    Data encryptedBlobs;
};
Delivery deliverKeys(std::int64_t transportKey, const Data &authBlob, const Data &confirmBlob);
// RFC 2104 HMAC with GOST R 34.11-2012 256 of OpenSSL's GOST provider (ZT_NEED_GOST_ENGINE first).
Data hmacStreebog256(const Data &key, const Data &data);

}  // namespace quillon::testing
