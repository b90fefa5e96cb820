// The device layer's test support over the engine linked into the test, and OpenSSL's GOST provider.
#include "DeviceTesting.h"

#include <system/Clock.h>

#include <gost_engine.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace quillon::testing {
RecordingBridge::RecordingBridge() : inner_(&detail::bridge()) { detail::installBridge(this); }

RecordingBridge::~RecordingBridge() { detail::installBridge(inner_ == &detail::engineBridge() ? nullptr : inner_); }

bool RecordingBridge::record(BridgeCall call) {
    const std::lock_guard lock(mutex_);
    bool fails = false;
    auto at = failures_.find(call.operation);
    if (at != failures_.end()) {
        for (int &remaining : at->second) fails = --remaining == 0 || fails;
    }
    calls_.push_back(std::move(call));
    return fails;
}

std::vector<BridgeCall> RecordingBridge::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingBridge::operations() const {
    std::vector<std::string> names;
    for (const BridgeCall &call : calls()) names.push_back(call.operation);
    return names;
}

std::vector<BridgeCall> RecordingBridge::callsOf(const std::string &operation) const {
    std::vector<BridgeCall> found;
    for (BridgeCall &call : calls())
        if (call.operation == operation) found.push_back(std::move(call));
    return found;
}

std::vector<KeyDataHandle> RecordingBridge::made() const {
    const std::lock_guard lock(mutex_);
    return made_;
}

std::vector<std::int64_t> RecordingBridge::released() const {
    const std::lock_guard lock(mutex_);
    return released_;
}

int RecordingBridge::releases(std::int64_t handle) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(released_.begin(), released_.end(), handle));
}

std::vector<Data> RecordingBridge::exports() const {
    const std::lock_guard lock(mutex_);
    return exports_;
}

void RecordingBridge::clear() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
    made_.clear();
    released_.clear();
    exports_.clear();
}

void RecordingBridge::queueNonce(Data nonce) {
    const std::lock_guard lock(mutex_);
    nonces_.push_back(std::move(nonce));
}

void RecordingBridge::fail(const std::string &operation, int call) {
    const std::lock_guard lock(mutex_);
    failures_[operation].push_back(call);
}

std::optional<Data> RecordingBridge::genNonce() {
    if (record({"genNonce", {}, {}, {}, {}})) return std::nullopt;
    {
        const std::lock_guard lock(mutex_);
        if (!nonces_.empty()) {
            Data nonce = std::move(nonces_.front());
            nonces_.pop_front();
            return nonce;
        }
    }
    return inner_->genNonce();
}

std::optional<Data> RecordingBridge::generateHMAC(const KeyDataHandle &key, std::span<const std::uint8_t> data) {
    if (record({"generateHMAC", key, Data(data.begin(), data.end()), {}, {}})) return std::nullopt;
    return inner_->generateHMAC(key, data);
}

std::optional<zt::SecretBytes> RecordingBridge::exportKey(const KeyDataHandle &key, const std::string &kid,
                                                          const std::string &password) {
    if (record({"exportKey", key, {}, kid, password})) return std::nullopt;
    std::optional<zt::SecretBytes> exported = inner_->exportKey(key, kid, password);
    if (exported) {
        const std::lock_guard lock(mutex_);
        exports_.emplace_back(exported->begin(), exported->end());
    }
    return exported;
}

std::optional<KeyDataHandle> RecordingBridge::importEncryptedKey(std::span<const std::uint8_t> blob,
                                                                 const std::string &kid, const std::string &password) {
    if (record({"importEncryptedKey", {}, Data(blob.begin(), blob.end()), kid, password})) return std::nullopt;
    std::optional<KeyDataHandle> key = inner_->importEncryptedKey(blob, kid, password);
    if (key) {
        const std::lock_guard lock(mutex_);
        made_.push_back(*key);
    }
    return key;
}

std::optional<Data> RecordingBridge::getPublicKeyInfo(std::int64_t key) {
    if (record({"getPublicKeyInfo", {key, {}}, {}, {}, {}})) return std::nullopt;
    return inner_->getPublicKeyInfo(key);
}

void RecordingBridge::freeHandle(const KeyDataHandle &key) {
    record({"freeHandle", key, {}, {}, {}});
    {
        const std::lock_guard lock(mutex_);
        released_.push_back(key.handle);
    }
    inner_->freeHandle(key);
}

std::int64_t RecordingBridge::importTransportKey() {
    if (record({"importTransportKey", {}, {}, {}, {}})) return 0;
    const std::int64_t key = inner_->importTransportKey();
    if (key != 0) {
        const std::lock_guard lock(mutex_);
        made_.push_back({key, {}});
    }
    return key;
}

void RecordingBridge::addEntropy(std::span<const std::uint8_t> data) {
    if (record({"addEntropy", {}, Data(data.begin(), data.end()), {}, {}})) return;
    inner_->addEntropy(data);
}

std::shared_ptr<VessaKeysBlobs> RecordingBridge::decryptEncryptedBlob(const Data &blob, std::int64_t transportKey,
                                                                      const Data &publicKey) {
    if (record({"decryptEncryptedBlob", {transportKey, {}}, blob, {}, {}})) return nullptr;
    return inner_->decryptEncryptedBlob(blob, transportKey, publicKey);
}

FixedClock::FixedClock(double seconds) { Clock::setFixed(seconds); }
FixedClock::~FixedClock() { Clock::setFixed(std::nullopt); }
void FixedClock::set(double seconds) { Clock::setFixed(seconds); }

Data hmacStreebog256(const Data &key, const Data &data) {
    EVP_MAC *mac = EVP_MAC_fetch(zt::gost::testing::GostProviderLibrary(), "HMAC", nullptr);
    EVP_MAC_CTX *context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "md_gost12_256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    Data out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    const bool ok = context != nullptr && EVP_MAC_init(context, key.data(), key.size(), params) &&
                    EVP_MAC_update(context, data.data(), data.size()) &&
                    EVP_MAC_final(context, out.data(), &length, out.size());
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok);
    out.resize(ok ? length : 0);
    return out;
}

}  // namespace quillon::testing
