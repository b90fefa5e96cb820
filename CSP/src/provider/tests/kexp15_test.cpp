// KExp15 export and import through the provider's forwarders: the R 1323565.1.017-2018 examples and generated
// vectors for Magma and Kuznyechik (export key MacKey ‖ EncKey, published IV), the round trip of the key, and the
// blobs that import refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "provider/kexp15.h"
#include "provider/provider.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::ToHex;
using zt::gost::testing::Vector;
using zt::gost::testing::VectorsOf;

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::Table;

namespace {

struct Family {
    const char *section;
    ALG_ID exportAlgId;
    ALG_ID keyAlgId;
    DWORD n;
};
constexpr Family kFamilies[] = {{"KExp15-Magma", CALG_KEXP15_MAGMA, CALG_GR3412_2015_M, 8},
                                {"KExp15-Kuznyechik", CALG_KEXP15_KUZNYECHIK, CALG_GR3412_2015_K, 16}};

class KExp15 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&prov_));
    }
    void TearDown() override {
        for (HCRYPTKEY_CSP key : keys_) Table()->CPDestroyKey(prov_, key);
        EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0));
    }

    // A key of the value given, derived from a hash object whose value is set (64 bytes: a 0x8022 hash).
    HCRYPTKEY_CSP Key(ALG_ID algId, const Bytes &value) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, value.size() == 64 ? 0x8022 : 0x8021, 0, 0, &hash));
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
        HCRYPTKEY_CSP key = 0;
        EXPECT_TRUE(Table()->CPDeriveKey(prov_, algId, hash, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        Table()->CPDestroyHash(prov_, hash);
        keys_.push_back(key);
        return key;
    }
    // The export key: MacKey ‖ EncKey as a 64-byte key turned into the KExp15 id, with the IV.
    HCRYPTKEY_CSP ExportKey(const Family &f, const Vector &v) {
        Bytes value = v.Hex("MacKey");
        const Bytes enc = v.Hex("EncKey");
        value.insert(value.end(), enc.begin(), enc.end());
        const HCRYPTKEY_CSP key = Key(0x6622, value);
        const DWORD algId = f.exportAlgId;
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_ALGID, reinterpret_cast<const BYTE *>(&algId), 0))
            << std::hex << GetLastError();
        const Bytes iv = v.Hex("IV");
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(iv.size()), const_cast<BYTE *>(iv.data())};
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_IV_EX, reinterpret_cast<const BYTE *>(&blob), 0))
            << std::hex << GetLastError();
        return key;
    }
    Bytes Export(HCRYPTKEY_CSP key, HCRYPTKEY_CSP exportKey) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exportKey, SIMPLEBLOB, 0, nullptr, &length))
            << std::hex << GetLastError();
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, exportKey, SIMPLEBLOB, 0, blob.data(), &length))
            << std::hex << GetLastError();
        blob.resize(length);
        return blob;
    }
    // The first 32 bytes of a zero message encrypted in ECB: equal for keys of equal value.
    Bytes Fingerprint(HCRYPTKEY_CSP key) {
        const DWORD mode = 2;
        EXPECT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0));
        Bytes data(32, 0);
        DWORD length = 32;
        EXPECT_TRUE(Table()->CPEncrypt(prov_, key, 0, FALSE, 0, data.data(), &length, 32))
            << std::hex << GetLastError();
        return data;
    }

    HCRYPTPROV_CSP prov_ = 0;
    std::vector<HCRYPTKEY_CSP> keys_;
};

// The DER body the vectors give: SEQUENCE { IV, encrypted key (32 bytes), encrypted MAC (n bytes) }.
Bytes Body(const Bytes &iv, const Bytes &out) {
    Bytes der = {0x30, static_cast<BYTE>(2 + iv.size() + 2 + 32 + 2 + out.size() - 32), 0x04,
                 static_cast<BYTE>(iv.size())};
    der.insert(der.end(), iv.begin(), iv.end());
    der.insert(der.end(), {0x04, 32});
    der.insert(der.end(), out.begin(), out.begin() + 32);
    der.insert(der.end(), {0x04, static_cast<BYTE>(out.size() - 32)});
    der.insert(der.end(), out.begin() + 32, out.end());
    return der;
}

TEST_F(KExp15, VectorsExportAndImportUnderBothCiphers) {
    for (const Family &f : kFamilies) {
        // The published example and a generated one of each cipher.
        ASSERT_EQ(VectorsOf("kexp15.vec", f.section).size(), 2u);
        for (const Vector &v : VectorsOf("kexp15.vec", f.section)) {
            SCOPED_TRACE(::testing::Message() << f.section << " " << v.Text("Key"));
            const HCRYPTKEY_CSP exportKey = ExportKey(f, v);
            const HCRYPTKEY_CSP key = Key(f.keyAlgId, v.Hex("Key"));
            const Bytes blob = Export(key, exportKey);
            ASSERT_GT(blob.size(), KEXP15_BLOB_HEAD);
            const Bytes head = {
                1,    0x21, 0,    0,    static_cast<BYTE>(f.keyAlgId),    static_cast<BYTE>(f.keyAlgId >> 8),    0, 0,
                0xFF, 0x51, 0x4A, 0x37, static_cast<BYTE>(f.exportAlgId), static_cast<BYTE>(f.exportAlgId >> 8), 0, 0};
            EXPECT_EQ(ToHex(Bytes(blob.begin(), blob.begin() + 16)), ToHex(head));
            EXPECT_EQ(ToHex(Bytes(blob.begin() + 16, blob.end())), ToHex(Body(v.Hex("IV"), v.Hex("Out"))));

            HCRYPTKEY_CSP imported = 0;
            ASSERT_TRUE(
                Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exportKey, 0, &imported))
                << std::hex << GetLastError();
            keys_.push_back(imported);
            DWORD algId = 0, length = sizeof algId;
            EXPECT_TRUE(
                Table()->CPGetKeyParam(prov_, imported, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0));
            EXPECT_EQ(algId, f.keyAlgId);
            EXPECT_EQ(Fingerprint(imported), Fingerprint(key));

            // One changed byte of the encrypted MAC, or of the encrypted key, fails the MAC check.
            for (size_t at : {blob.size() - 1, blob.size() - f.n - 1}) {
                Bytes changed = blob;
                changed[at] ^= 0x01;
                HCRYPTKEY_CSP refused = 0;
                EXPECT_EQ(Failure([&] {
                              return Table()->CPImportKey(prov_, changed.data(), static_cast<DWORD>(changed.size()),
                                                          exportKey, 0, &refused);
                          }),
                          static_cast<DWORD>(NTE_BAD_DATA));
            }
        }
    }
}

TEST_F(KExp15, GeneratedKeysTravelAndTheLengthIsAskedFirst) {
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.section);
        const Vector v = VectorsOf("kexp15.vec", f.section).front();
        const HCRYPTKEY_CSP exportKey = ExportKey(f, v);
        HCRYPTKEY_CSP key = 0;
        ASSERT_TRUE(Table()->CPGenKey(prov_, f.keyAlgId, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        keys_.push_back(key);
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(prov_, key, exportKey, SIMPLEBLOB, 0, nullptr, &length));
        // Header, then SEQUENCE { IV n/2, key 32, MAC n }.
        EXPECT_EQ(length, 16 + 2 + (2 + f.n / 2) + (2 + 32) + (2 + f.n));
        Bytes blob(length);
        DWORD shorter = length - 1;
        EXPECT_EQ(
            Failure([&] { return Table()->CPExportKey(prov_, key, exportKey, SIMPLEBLOB, 0, blob.data(), &shorter); }),
            static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(shorter, length);
        const Bytes exported = Export(key, exportKey);
        HCRYPTKEY_CSP imported = 0;
        ASSERT_TRUE(
            Table()->CPImportKey(prov_, exported.data(), static_cast<DWORD>(exported.size()), exportKey, 0, &imported))
            << std::hex << GetLastError();
        keys_.push_back(imported);
        EXPECT_EQ(Fingerprint(imported), Fingerprint(key));
    }
}

TEST_F(KExp15, MalformedBlobsAreRefused) {
    const Family &f = kFamilies[1];
    const Vector v = VectorsOf("kexp15.vec", f.section).front();
    const HCRYPTKEY_CSP exportKey = ExportKey(f, v);
    const Bytes good = Export(Key(f.keyAlgId, v.Hex("Key")), exportKey);
    auto with = [&](size_t at, BYTE value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes shortIv = good;
    shortIv[1] -= 1;  // SEQUENCE one shorter, IV of 7 bytes
    shortIv[16 + 1] -= 1;
    shortIv[16 + 3] = 7;
    shortIv.erase(shortIv.begin() + 16 + 4);
    const struct {
        const char *name;
        Bytes blob;
        DWORD code;
    } cases[] = {
        {"export id of the other cipher", with(12, 0x24), static_cast<DWORD>(NTE_BAD_DATA)},
        {"magic of a 28147-89 blob", with(8, 0xFD), static_cast<DWORD>(NTE_BAD_DATA)},
        {"wrapped 28147-89 key", with(4, 0x1E), static_cast<DWORD>(NTE_BAD_DATA)},
        {"head only", Bytes(good.begin(), good.begin() + 16), static_cast<DWORD>(NTE_BAD_DATA)},
        {"body cut short", Bytes(good.begin(), good.end() - 1), static_cast<DWORD>(NTE_BAD_DATA)},
        {"IV of 7 bytes", shortIv, static_cast<DWORD>(NTE_BAD_DATA)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTKEY_CSP key = 0;
        EXPECT_EQ(Failure([&] {
                      return Table()->CPImportKey(prov_, c.blob.data(), static_cast<DWORD>(c.blob.size()), exportKey, 0,
                                                  &key);
                  }),
                  c.code);
    }
}

// A GOST premaster travels by KExp15 and the imported master key gives the same PRF output as the original.
TEST_F(KExp15, TlsMasterSecretsTravelAndKeepTheirPrfOutput) {
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.section);
        const HCRYPTKEY_CSP exportKey = ExportKey(f, VectorsOf("kexp15.vec", f.section).front());
        HCRYPTKEY_CSP master = 0;
        ASSERT_TRUE(Table()->CPGenKey(prov_, CALG_TLS1_MASTER, (256u << 16) | CRYPT_EXPORTABLE, &master))
            << std::hex << GetLastError();
        keys_.push_back(master);
        const Bytes blob = Export(master, exportKey);
        ASSERT_EQ(blob.size(), 16 + 2 + (2 + f.n / 2) + (2 + 32) + (2 + f.n));
        EXPECT_EQ(ToHex(Bytes(blob.begin() + 4, blob.begin() + 8)), "064c0000");
        HCRYPTKEY_CSP imported = 0;
        ASSERT_TRUE(Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exportKey, 0, &imported))
            << std::hex << GetLastError();
        keys_.push_back(imported);
        const Bytes random(32, 0x21),
            label = {'c', 'l', 'i', 'e', 'n', 't', ' ', 'f', 'i', 'n', 'i', 's', 'h', 'e', 'd'};
        Bytes outputs[2];
        for (int i = 0; i < 2; ++i) {
            const HCRYPTKEY_CSP key = i == 0 ? master : imported;
            ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_CLIENT_RANDOM, random.data(), 0));
            ASSERT_TRUE(Table()->CPSetKeyParam(prov_, key, KP_SERVER_RANDOM, random.data(), 0));
            HCRYPTHASH_CSP prf = 0;
            ASSERT_TRUE(Table()->CPCreateHash(prov_, CALG_TLS1PRF, key, 0, &prf)) << std::hex << GetLastError();
            CRYPT_DATA_BLOB piece{static_cast<DWORD>(label.size()), const_cast<BYTE *>(label.data())};
            ASSERT_TRUE(
                Table()->CPSetHashParam(prov_, prf, HP_TLS1PRF_LABEL, reinterpret_cast<const BYTE *>(&piece), 0));
            piece = {static_cast<DWORD>(random.size()), const_cast<BYTE *>(random.data())};
            ASSERT_TRUE(
                Table()->CPSetHashParam(prov_, prf, HP_TLS1PRF_SEED, reinterpret_cast<const BYTE *>(&piece), 0));
            outputs[i].resize(12);
            DWORD length = 12;
            ASSERT_TRUE(Table()->CPGetHashParam(prov_, prf, HP_HASHVAL, outputs[i].data(), &length, 0))
                << std::hex << GetLastError();
            Table()->CPDestroyHash(prov_, prf);
        }
        EXPECT_EQ(ToHex(outputs[0]), ToHex(outputs[1]));
    }
}

}  // namespace
