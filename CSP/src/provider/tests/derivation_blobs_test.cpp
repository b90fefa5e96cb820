// The key-derivation blobs through CryptImportKey: every type over DES, 3DES, AES, RC2, RC4 and generic-secret
// base keys against the value recomputed from the base key's (joined) value, type 15 against OpenSSL's
// encryption of the data and type 17 against OpenSSL's SHA-1; the cases and refusals of the blob checks.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <gost/foreign.h>
#include <gost/masking.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "provider/handles.h"
#include "provider/key_blobs.h"
#include "provider/session_key.h"
#include "key_values.h"
#include "provider_calls.h"
#include "provider_contexts.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::ToHex;
using zt::provider::testing::Random;
using zt::provider::testing::Table;

namespace {

Bytes OddParity(Bytes key) {
    for (BYTE &b : key) b = static_cast<BYTE>((b & 0xFE) | (__builtin_popcount(b & 0xFE) % 2 == 0 ? 1 : 0));
    return key;
}

// A derivation blob: type, data length in the reserved field, target algorithm, bit length at offset 12, data.
Bytes Blob(BYTE type, ALG_ID target, const Bytes &data, DWORD bits = 0) {
    Bytes out(20, 0);
    out[0] = type;
    out[1] = 2;
    const WORD length = static_cast<WORD>(data.size());
    std::memcpy(out.data() + 2, &length, 2);
    std::memcpy(out.data() + 4, &target, 4);
    std::memcpy(out.data() + 12, &bits, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

const EVP_CIPHER *CbcOf(ALG_ID algId, size_t keyBytes) {
    switch (algId) {
    case CALG_DES:
        return EVP_des_cbc();
    case CALG_3DES:
        return EVP_des_ede3_cbc();
    case CALG_3DES_112:
        return EVP_des_ede_cbc();
    case CALG_RC2:
        return EVP_rc2_cbc();
    case CALG_RC4:
        return EVP_rc4();
    default:
        return keyBytes == 16 ? EVP_aes_128_cbc() : keyBytes == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    }
}

Bytes OpenSslEncrypt(ALG_ID algId, const Bytes &key, const Bytes &iv, const Bytes &data) {
    LoadForeignProviders();
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    const EVP_CIPHER *cipher = CbcOf(algId, key.size());
    EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size()));
    if (algId == CALG_RC2) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(key.size() * 8), nullptr);
    EXPECT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(data.size() + 32);
    int length = 0;
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &length, data.data(), static_cast<int>(data.size())), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(length));
    return out;
}

class DerivationBlobs : public ::testing::Test {
protected:
    HCRYPTPROV_CSP prov() const { return context_.handle(); }

    // A foreign key of a random value (or of the given bit length for RC2, RC4 and the generic secret).
    HCRYPTKEY_CSP Key(ALG_ID algId, DWORD bits = 0) {
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPGenKey(prov(), algId, (bits << 16) | CRYPT_EXPORTABLE, &key))
            << std::hex << algId << " " << GetLastError();
        return key;
    }
    CRYPT_KEY_OBJECT *Object(HCRYPTKEY_CSP key) { return zt::provider::testing::KeyObject(context_.ctx(), key); }
    Bytes Value(HCRYPTKEY_CSP key) { return zt::provider::testing::SessionKeyValue(context_.ctx(), key); }
    Bytes Iv(HCRYPTKEY_CSP key) {
        Bytes iv(16);
        DWORD length = 16;
        if (!Table()->CPGetKeyParam(prov(), key, KP_IV, iv.data(), &length, 0)) return {};
        iv.resize(length);
        return iv;
    }
    // The derived key's value, or empty with the core's code.
    Bytes Derive(const Bytes &blob, HCRYPTKEY_CSP base, DWORD flags = 0, DWORD *code = nullptr) {
        rSetLastError(context_.ctx(), 0);
        CRYPT_KEY_OBJECT *key = ImportKey(context_.ctx(), context_.container(), blob.data(),
                                          static_cast<DWORD>(blob.size()), Object(base), flags);
        if (code != nullptr) *code = key == nullptr ? rGetLastError(context_.ctx()) : 0;
        if (key == nullptr) return {};
        Bytes value;
        if (const KeyMaterial *material = SessionKeyMaterial(key)) {
            value.resize(material->keyShare->length);
            EXPECT_TRUE(DemaskKeyMaterial(context_.ctx(), nullptr, material, value.data()));
        }
        DestroyCryptObject(context_.ctx(), context_.container(), &key->header);
        return value;
    }
    DWORD Code(const Bytes &blob, HCRYPTKEY_CSP base, DWORD flags = 0) {
        DWORD code = 0;
        EXPECT_TRUE(Derive(blob, base, flags, &code).empty());
        return code;
    }
    // The 8 bytes naming a second key: its handle for the entry, its object for the core.
    static Bytes Named(uint64_t value) {
        Bytes out(8);
        std::memcpy(out.data(), &value, 8);
        return out;
    }
    Bytes ObjectOf(HCRYPTKEY_CSP key) { return Named(reinterpret_cast<uintptr_t>(Object(key))); }

    zt::provider::testing::VerifyContext context_{24};
};

// Every type over every kind of base key, into a generic secret of the length the type gives: the value equals
// the one recomputed from the base key's value.
TEST_F(DerivationBlobs, EveryTypeOverEveryBaseGivesTheRecomputedValue) {
    const Bytes data = Random(32, 17);
    const HCRYPTKEY_CSP second = Key(CALG_AES_128);
    const Bytes secondValue = Value(second);
    for (const auto &[algId, bits] :
         {std::pair{CALG_DES, 0u}, std::pair{CALG_3DES, 0u}, std::pair{CALG_AES_128, 0u}, std::pair{CALG_AES_256, 0u},
          std::pair{CALG_RC2, 128u}, std::pair{CALG_RC4, 128u}, std::pair{CALG_GENERIC_SECRET, 192u}}) {
        SCOPED_TRACE(testing::Message() << std::hex << algId);
        const HCRYPTKEY_CSP base = Key(algId, bits);
        const Bytes K = Value(base);
        ASSERT_FALSE(K.empty());
        const size_t G = K.size();
        auto join = [](Bytes a, const Bytes &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        EXPECT_EQ(ToHex(Derive(Blob(2, CALG_GENERIC_SECRET, ObjectOf(second)), base)), ToHex(join(K, secondValue)));
        EXPECT_EQ(ToHex(Derive(Blob(3, CALG_GENERIC_SECRET, data), base)), ToHex(join(K, data)));
        EXPECT_EQ(ToHex(Derive(Blob(4, CALG_GENERIC_SECRET, data), base)), ToHex(join(data, K)));
        Bytes mixed(std::min(G, data.size()));
        for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = K[i] ^ data[i];
        EXPECT_EQ(ToHex(Derive(Blob(5, CALG_GENERIC_SECRET, data), base)), ToHex(mixed));
        Bytes extracted(G);
        for (size_t i = 0; i < G; ++i) extracted[i] = K[(5 + i) % G];
        EXPECT_EQ(ToHex(Derive(Blob(14, CALG_GENERIC_SECRET, {}), base, 5 << 7)), ToHex(extracted));
        Bytes sha(20);
        SHA1(K.data(), K.size(), sha.data());
        EXPECT_EQ(ToHex(Derive(Blob(17, CALG_GENERIC_SECRET, {}, 160), base)), ToHex(sha));
        EXPECT_EQ(ToHex(Derive(Blob(17, CALG_DES, {}), base)), ToHex(OddParity(Bytes(sha.begin(), sha.begin() + 8))));
        if (algId == CALG_GENERIC_SECRET) {
            EXPECT_EQ(Code(Blob(15, CALG_GENERIC_SECRET, data), base), static_cast<DWORD>(NTE_FAIL))
                << "no cipher to encrypt with";
        } else {
            const Bytes iv = algId == CALG_RC4 ? Bytes{} : Iv(base);
            EXPECT_EQ(ToHex(Derive(Blob(15, CALG_GENERIC_SECRET, data), base)),
                      ToHex(OpenSslEncrypt(algId, K, iv, data)));
        }
        EXPECT_TRUE(Table()->CPDestroyKey(prov(), base));
    }
    EXPECT_TRUE(Table()->CPDestroyKey(prov(), second));
}

// The targets' lengths and the refusals: DES and 3DES keys take odd parity, a generic secret its stated bits.
TEST_F(DerivationBlobs, TargetsAndRefusals) {
    const HCRYPTKEY_CSP des3 = Key(CALG_3DES), aes = Key(CALG_AES_128), rc4 = Key(CALG_RC4, 40);
    const Bytes K = Value(des3), A = Value(aes);
    const Bytes ten = Random(10, 4);
    Bytes expected = ten;
    expected.insert(expected.end(), K.begin(), K.begin() + 14);
    EXPECT_EQ(ToHex(Derive(Blob(4, CALG_3DES, ten), des3)), ToHex(OddParity(expected))) << "N 24, D 10, G 24";
    Bytes extracted(16);
    for (size_t i = 0; i < 16; ++i) extracted[i] = A[(5 + i) % 16];
    EXPECT_EQ(ToHex(Derive(Blob(14, CALG_3DES_112, {}), aes, 5 << 7)), ToHex(OddParity(extracted))) << "G = N = 16";
    EXPECT_EQ(Derive(Blob(3, CALG_GENERIC_SECRET, ten, 40), aes).size(), 5u);
    EXPECT_EQ(ToHex(Derive(Blob(15, CALG_DES, Random(9, 5)), rc4)).size(), 16u) << "a stream cipher takes any length";

    const Bytes sixteen = Random(16, 6);
    struct Case {
        const char *what;
        Bytes blob;
        HCRYPTKEY_CSP base;
        DWORD flags;
        DWORD code;
    } cases[] = {
        {"SHA-1 too short for 3DES", Blob(17, CALG_3DES, {}), aes, 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"AES is no target", Blob(3, CALG_AES_128, ten), aes, 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {"too long a secret", Blob(3, CALG_GENERIC_SECRET, ten, 4104), aes, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"a secret of no bytes", Blob(3, CALG_GENERIC_SECRET, ten, 4), aes, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"base and data too short", Blob(3, CALG_3DES, Bytes(4)), aes, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"xor data shorter than N", Blob(5, CALG_3DES, sixteen), des3, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"extraction beyond the key", Blob(14, CALG_DES, {}), aes, 17 << 7, static_cast<DWORD>(NTE_BAD_DATA)},
        {"extraction longer than the key", Blob(14, CALG_3DES, {}), aes, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"data not in whole blocks", Blob(15, CALG_DES, Random(12, 7)), aes, 0, static_cast<DWORD>(NTE_BAD_LEN)},
        {"data shorter than N", Blob(15, CALG_3DES, sixteen), aes, 0, static_cast<DWORD>(NTE_BAD_LEN)},
        {"second key not named", Blob(2, CALG_GENERIC_SECRET, Bytes(8)), aes, 0, static_cast<DWORD>(NTE_BAD_DATA)},
        {"second key of 4 bytes", Blob(2, CALG_GENERIC_SECRET, Bytes(4)), aes, 0, static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const Case &c : cases) EXPECT_EQ(Code(c.blob, c.base, c.flags), c.code) << c.what;
    Bytes cut = Blob(3, CALG_GENERIC_SECRET, ten);
    cut.pop_back();
    EXPECT_EQ(Code(cut, aes), static_cast<DWORD>(NTE_BAD_KEY)) << "shorter than its data";
    EXPECT_EQ(Code(Blob(3, CALG_GENERIC_SECRET, ten), 0), static_cast<DWORD>(NTE_BAD_KEY)) << "no base key";
    const HCRYPTKEY_CSP locked = Key(CALG_AES_128);
    const DWORD noImport = 0x3F;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov(), locked, KP_PERMISSIONS, reinterpret_cast<const BYTE *>(&noImport), 0));
    EXPECT_EQ(Code(Blob(3, CALG_GENERIC_SECRET, ten), locked), static_cast<DWORD>(NTE_PERM))
        << "a base that may not import";
    EXPECT_TRUE(Table()->CPDestroyKey(prov(), locked));
    HCRYPTKEY_CSP gostKey = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov(), 0x661E, 0, &gostKey));
    EXPECT_EQ(Code(Blob(3, CALG_GENERIC_SECRET, ten), gostKey), static_cast<DWORD>(NTE_BAD_KEY)) << "a GOST base";
    // Through the entry the second key is named by its handle and the new key gets one of its own.
    HCRYPTKEY_CSP made = 0;
    const Bytes blob = Blob(2, CALG_GENERIC_SECRET, Named(des3));
    ASSERT_TRUE(Table()->CPImportKey(prov(), blob.data(), static_cast<DWORD>(blob.size()), aes, 0, &made))
        << std::hex << GetLastError();
    Bytes joined = A;
    joined.insert(joined.end(), K.begin(), K.end());
    EXPECT_EQ(ToHex(Value(made)), ToHex(joined));
    for (HCRYPTKEY_CSP k : {des3, aes, rc4, gostKey, made}) EXPECT_TRUE(Table()->CPDestroyKey(prov(), k));
}

}  // namespace
