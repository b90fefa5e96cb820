// Engine keys of known value for the device layer's tests, through the bridge's inner functions
// (kept apart from OpenSSL's headers, whose X509_NAME the engine's CryptoAPI names clash with).
#include "DeviceTesting.h"

#include <bridge/key_interface.h>
#include <bridge_internal.h>
#include <provider/provider.h>
#include <zovivira/capi.h>
#include <test_tree.h>

#include <gtest/gtest.h>

namespace quillon::testing {

namespace {

// Linked into the tests, the engine's provider is found by the loader among the built-in symbols.
const bool linked = KvCSP_GetFunctionTable() != nullptr;
// The temporary working tree registers itself from its own object, which only a reference keeps.
const bool keepTree = (test_tree::base(), true);

}  // namespace

KeyDataHandle engineKeyOfValue(const Data &value, KeyFlags flags) {
    HCRYPTKEY key = 0;
    EXPECT_EQ(SetSymKey(CALG_G28147, value.data(), static_cast<uint32_t>(value.size()), &key), 0u);
    return {static_cast<std::int64_t>(key), flags};
}

Data singleKeyBlob(const Data &value, std::uint32_t flags, const std::string &kid, const std::string &password) {
    const KeyDataHandle key = engineKeyOfValue(value);
    Data blob(BRIDGE_SINGLE_KEY_BLOB_SIZE);
    int32_t size = static_cast<int32_t>(blob.size());
    EXPECT_EQ(
        ::exportKey(static_cast<uint64_t>(key.handle), reinterpret_cast<const uint8_t *>(kid.data()),
                    static_cast<int32_t>(kid.size()), reinterpret_cast<const uint8_t *>(password.data()),
                    static_cast<int32_t>(password.size()), BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob.data(), &size),
        BRIDGE_OK);
    ::freeHandle(static_cast<uint64_t>(key.handle));
    return blob;
}

Delivery deliverKeys(std::int64_t transportKey, const Data &authBlob, const Data &confirmBlob) {
    // The service's side: its own key pair, agreed with the transport key's public part.
    uint64_t service = 0;
    EXPECT_EQ(getTransportKey(&service), 0u);
    const auto publicBlob = [](uint64_t key) {
        int32_t length = 0;
        EXPECT_EQ(getPublicKeyInfo(key, nullptr, &length), 0u);
        Data blob(static_cast<std::size_t>(length));
        EXPECT_EQ(getPublicKeyInfo(key, blob.data(), &length), 0u);
        return blob;
    };
    const Data transportBlob = publicBlob(static_cast<uint64_t>(transportKey));
    Delivery delivery{publicBlob(service), authBlob};
    delivery.encryptedBlobs.insert(delivery.encryptedBlobs.end(), confirmBlob.begin(), confirmBlob.end());
    HCRYPTKEY agreed =
        create_encryption_key(service, transportBlob.data(), static_cast<uint32_t>(transportBlob.size()));
    EXPECT_NE(agreed, 0u);
    DWORD length = static_cast<DWORD>(delivery.encryptedBlobs.size());
    EXPECT_TRUE(CryptEncrypt(agreed, 0, TRUE, 0, delivery.encryptedBlobs.data(), &length, length));
    CryptDestroyKey(agreed);
    ::freeHandle(service);
    return delivery;
}

}  // namespace quillon::testing
