// Key material wrapped under a GOST 28147-89 key-encryption key of a verify context: the wrapped form
// decrypts with the plain ECB routine to the key and carries the MAC of the plain key, it unwraps to the
// same value, and every changed byte or a MAC-skipping mode word other than 0x601F is refused.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/modes.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "provider/arena.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/key_convert.h"
#include "provider/key_material_io.h"
#include "provider/provider.h"
#include "provider/session_exchange.h"
#include "provider/session_key.h"
#include "provider_calls.h"

using zt::provider::testing::AcquireVerify;

namespace {

using Bytes = std::vector<BYTE>;

class KeyMaterialWrap : public ::testing::Test {
protected:
    void SetUp() override {
        HCRYPTPROV_CSP handle = 0;
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&handle));
        prov_ = handle;
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
        container_ = static_cast<_CRYPT_CONTAINER_ *>(
            KvCSPGetHandle(&ctx_, static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
        ASSERT_NE(container_, nullptr);
        KvCSPReleaseHandle(&ctx_, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container_), CRWLOCK_NONE);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(KvCSP_GetFunctionTable()->CPGenKey(prov_, 0x661E, 0, &key)) << std::hex << GetLastError();
        kek_ = static_cast<CRYPT_KEY_OBJECT *>(KvCSPGetHandle(&ctx_, key, CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_NONE));
        ASSERT_NE(kek_, nullptr);
        KvCSPReleaseHandle(&ctx_, &kek_->header, CRWLOCK_NONE);
        context_ = GostSessionPart(kek_)->context;
        tables_ = GostSessionPart(kek_)->params->tables;
        for (size_t i = 0; i < value_.size(); ++i) value_[i] = static_cast<BYTE>(7 * i + 3);
    }
    void TearDown() override { EXPECT_TRUE(KvCSP_GetFunctionTable()->CPReleaseContext(prov_, 0)); }

    KeyMaterial *Material() {
        return CreateUserKeyMaterial(&ctx_, container_->generator, value_.data(), static_cast<DWORD>(value_.size()),
                                     KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
    }
    Bytes Joined(const KeyMaterial *material) {
        Bytes out(material->keyShare->length);
        for (size_t i = 0; i + 4 <= out.size(); i += 4) {
            DWORD k, m;
            std::memcpy(&k, material->keyShare->data + i, 4);
            std::memcpy(&m, material->maskShare->data + i, 4);
            k -= m;
            std::memcpy(out.data() + i, &k, 4);
        }
        return out;
    }
    KeyMaterial *Import(const Bytes &wrapped, DWORD mode) {
        rSetLastError(&ctx_, 0);
        return ImportKeyMaterial(&ctx_, container_->generator, 32, kek_, context_, wrapped.data(), mode,
                                 KEY_OPTION_MASK);
    }

    HCRYPTPROV prov_ = 0;
    _KV_CALL_CTX_ ctx_{};
    _CRYPT_CONTAINER_ *container_ = nullptr;
    CRYPT_KEY_OBJECT *kek_ = nullptr;
    CContext *context_ = nullptr;
    const void *tables_ = nullptr;
    Bytes value_ = Bytes(32);
};

TEST_F(KeyMaterialWrap, AWrappedKeyIsTheEcbOfTheKeyAndItsMacAndUnwrapsToIt) {
    zt::provider::ScopedScratchArena arena(&ctx_);
    KeyMaterial *material = Material();
    ASSERT_NE(material, nullptr);
    Bytes wrapped(36);
    ASSERT_TRUE(ExportKeyMaterial(&ctx_, material, 32, wrapped.data(), kek_, context_, 1));
    DestroyKeyMaterial(&ctx_, material);
    EXPECT_NE(Bytes(wrapped.begin(), wrapped.begin() + 32), value_);
    // The plain ECB decryption gives the key back; the MAC is that of the plain key from the initial vector.
    Bytes plain(wrapped.begin(), wrapped.begin() + 32);
    ASSERT_TRUE(CContextG28147DecryptECB_O(&ctx_, plain.data(), 32, context_, tables_, 0));
    EXPECT_EQ(plain, value_);
    std::memcpy(context_->gamma, context_->iv, 8);
    const Bytes zeros(32);
    BYTE mac[4];
    ASSERT_TRUE(CContextG28147ImitMaskSinglePass(&ctx_, mac, value_.data(), zeros.data(), 32, context_, tables_, 0));
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(wrapped.begin() + 32, wrapped.end()));

    KeyMaterial *back = Import(wrapped, 1);
    ASSERT_NE(back, nullptr) << std::hex << ctx_.lastError;
    EXPECT_EQ(Joined(back), value_);
    DestroyKeyMaterial(&ctx_, back);
    // Every changed byte is refused.
    for (size_t i = 0; i < wrapped.size(); ++i) {
        Bytes changed = wrapped;
        changed[i] ^= 0x10;
        EXPECT_EQ(Import(changed, 1), nullptr) << i;
        EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_DATA)) << i;
    }
    // 0x601F in the upper half skips the MAC; another value refuses.
    Bytes noMac = wrapped;
    noMac[33] ^= 0xFF;
    back = Import(noMac, 0x601F0001);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Joined(back), value_);
    DestroyKeyMaterial(&ctx_, back);
    EXPECT_EQ(Import(wrapped, 0x12340001), nullptr);
}

// The wrapped private key of the key-body writer: a fresh UKM, then the key and its MAC under the KEK
// diversified by that UKM, which unwraps to the key again; the size grows by 8 + L + 4 in both passes.
TEST_F(KeyMaterialWrap, TheWrappedPrivateKeyCarriesItsUkmAndUnwrapsUnderTheDiversifiedKek) {
    zt::provider::ScopedScratchArena arena(&ctx_);
    KeyMaterial *material = Material();
    ASSERT_NE(material, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(b2e_KeyMaterial(&ctx_, nullptr, &size, container_, nullptr, 32, kek_, KEY_MATERIAL_WRAPPED_PRIVATE));
    EXPECT_EQ(size, 44u);
    EXPECT_FALSE(
        b2e_KeyMaterial(&ctx_, nullptr, &size, container_, nullptr, 32, nullptr, KEY_MATERIAL_WRAPPED_PRIVATE));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_KEY_STATE));
    Bytes out(44);
    BYTE *cursor = out.data();
    size = 0;
    ASSERT_TRUE(b2e_KeyMaterial(&ctx_, &cursor, &size, container_, material, 32, kek_, KEY_MATERIAL_WRAPPED_PRIVATE))
        << std::hex << ctx_.lastError;
    DestroyKeyMaterial(&ctx_, material);
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(cursor, out.data() + 44);
    std::memcpy(context_->iv, out.data(), 8);
    BOOL slots = FALSE;
    ASSERT_TRUE(KekPrepare(&ctx_, container_, GostSessionPart(kek_), TRUE, KEK_RFC4357, &slots));
    KeyMaterial *back = Import(Bytes(out.begin() + 8, out.end()), 1);
    KekDone(&ctx_, container_, kek_, slots);
    ASSERT_NE(back, nullptr) << std::hex << ctx_.lastError;
    EXPECT_EQ(Joined(back), value_);
    DestroyKeyMaterial(&ctx_, back);
}

}  // namespace

namespace {

BIGNUM *LittleEndianBn(const BYTE *data, size_t n) { return BN_lebin2bn(data, static_cast<int>(n), nullptr); }

TEST_F(KeyMaterialWrap, APrivateKeyInTwoEncryptedHalvesUnwrapsToItsValueAndSwappedHalvesAreRefused) {
    zt::provider::ScopedScratchArena arena(&ctx_);
    zt::provider::KvOidBuffer oid;
    ASSERT_TRUE(zt::provider::TextToOid("1.2.643.2.2.35.1", &oid));
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(&ctx_, 0, oid.AsOid());
    ASSERT_NE(params, nullptr);
    const DWORD *q = getQ32ByCRYPT_PARAMS(params);
    Bytes K(32), M(32);
    for (size_t i = 0; i < 31; ++i) {
        K[i] = static_cast<BYTE>(11 * i + 5);
        M[i] = static_cast<BYTE>(13 * i + 1);
    }
    // The wrapped form: both halves ECB-encrypted, the MAC over the plain halves from the initial vector.
    Bytes blob = K;
    blob.insert(blob.end(), M.begin(), M.end());
    Bytes both = blob;
    ASSERT_TRUE(CContextG28147EncryptECB_O(&ctx_, blob.data(), 64, context_, tables_, 0));
    std::memcpy(context_->gamma, context_->iv, 8);
    const Bytes zeros(64);
    BYTE mac[4];
    ASSERT_TRUE(CContextG28147ImitMaskSinglePass(&ctx_, mac, both.data(), zeros.data(), 64, context_, tables_, 0));
    blob.insert(blob.end(), mac, mac + 4);
    ASSERT_EQ(blob.size(), 68u);

    KeyMaterial *material = ImportUserKeyMaterial(&ctx_, container_->generator, 32, kek_, blob.data(), oid.AsOid(), 1);
    ASSERT_NE(material, nullptr) << std::hex << ctx_.lastError;
    EXPECT_EQ(material->maskType, static_cast<DWORD>(KEY_MASK_MULGFQ));
    Bytes value(32);
    ASSERT_TRUE(DemaskKeyMaterial(&ctx_, q, material, value.data()));
    DestroyKeyMaterial(&ctx_, material);
    // K / M modulo q.
    BN_CTX *bn = BN_CTX_new();
    BIGNUM *order = LittleEndianBn(reinterpret_cast<const BYTE *>(q), 32), *k = LittleEndianBn(K.data(), 32),
           *m = LittleEndianBn(M.data(), 32), *expected = BN_new();
    BN_mod_inverse(m, m, order, bn);
    BN_mod_mul(expected, k, m, order, bn);
    Bytes expectedBytes(32);
    BN_bn2lebinpad(expected, expectedBytes.data(), 32);
    EXPECT_EQ(value, expectedBytes);
    for (BIGNUM *n : {order, k, m, expected}) BN_free(n);
    BN_CTX_free(bn);

    Bytes swapped(blob.begin() + 32, blob.begin() + 64);
    swapped.insert(swapped.end(), blob.begin(), blob.begin() + 32);
    swapped.insert(swapped.end(), blob.begin() + 64, blob.end());
    rSetLastError(&ctx_, 0);
    EXPECT_EQ(ImportUserKeyMaterial(&ctx_, container_->generator, 32, kek_, swapped.data(), oid.AsOid(), 1), nullptr);
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_DATA));
}

}  // namespace
