// The password-protected key blobs: two-key blobs made by OpenSSL alone import, the engine's own exports
// decode with the same reference, the header and check-value failures, the size convention, and the
// single-key blob's layout, check value and flags word.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "bridge_testing.h"
#include "gost_engine.h"
#include "hex.h"
#include "zovivira/capi.h"

using namespace bridge_testing;

namespace {

const Bytes kKid = FromText("kid-0001");
const Bytes kPassword = FromText("123456");

Bytes Kek(uint32_t derivation, const Bytes &kid, const Bytes &password) {
    if (derivation == BRIDGE_DERIVE_AES_CMAC) return Pbkdf2Cmac(password, kid, 100, 16);
    if (derivation == BRIDGE_DERIVE_SHA1_HMAC) return Pbkdf2Sha1(password, kid, 100, 16);
    return Pbkdf2Streebog256(password, kid, 100, 32);
}

Bytes Header(uint8_t version, uint32_t derivation) {
    Bytes header(16, 0);
    header[0] = 0x11;
    header[1] = version;
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<uint8_t>(0x8034u >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(0x660Eu >> (8 * i));
        header[12 + i] = static_cast<uint8_t>(derivation >> (8 * i));
    }
    return header;
}

// A two-key blob as the service makes it, with OpenSSL alone.
Bytes ReferenceTwoKeyBlob(uint8_t version, uint32_t derivation, const Bytes &first, const Bytes &second) {
    const Bytes kek = Kek(derivation, kKid, kPassword);
    Bytes blob;
    for (const Bytes *value : {&first, &second}) {
        Bytes record = *value;
        if (version == 3) {
            const Bytes mask = RandomBytes(32);
            for (size_t i = 0; i < 32; ++i) record[i] ^= mask[i];
            record.insert(record.end(), mask.begin(), mask.end());
        }
        const Bytes header = Header(version, derivation), check = AesCmac(kek, record),
                    encrypted = Aes128Ecb(kek, record, true);
        blob.insert(blob.end(), header.begin(), header.end());
        blob.insert(blob.end(), 16, 0);
        blob.insert(blob.end(), encrypted.begin(), encrypted.end());
        blob.insert(blob.end(), check.begin(), check.end());
    }
    blob.resize(224, 0);
    return blob;
}

// The key values of a two-key blob of version 3 read with OpenSSL alone (empty when a check fails).
std::vector<Bytes> ReferenceRead(const Bytes &blob, uint32_t derivation) {
    const Bytes kek = Kek(derivation, kKid, kPassword);
    std::vector<Bytes> values;
    for (size_t at : {32, 144}) {
        const Bytes record = Aes128Ecb(kek, Bytes(blob.begin() + at, blob.begin() + at + 64), false);
        if (AesCmac(kek, record) != Bytes(blob.begin() + at + 64, blob.begin() + at + 80)) return {};
        Bytes value(record.begin(), record.begin() + 32);
        for (size_t i = 0; i < 32; ++i) value[i] ^= record[32 + i];
        values.push_back(value);
    }
    return values;
}

// GOST 28147-89 ECB on S-box Z with OpenSSL alone. Magma is that cipher with its key words and blocks read
// big-endian, so each key word and each block is reversed around the engine's magma-cbc run on one block from a
// zero IV (the engine has no ECB).
Bytes ReferenceEcbZ(const Bytes &key, Bytes data) {
    Bytes magmaKey = key;
    for (size_t at = 0; at < magmaKey.size(); at += 4) std::reverse(magmaKey.begin() + at, magmaKey.begin() + at + 4);
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        std::reverse(data.begin() + at, data.begin() + at + 8);
        zt::gost::testing::PeerCipher("magma-cbc", magmaKey, Bytes(8, 0)).Update(data.data() + at, 8);
        std::reverse(data.begin() + at, data.begin() + at + 8);
    }
    return data;
}

// The 4-byte GOST 28147-89 MAC on S-box Z (the engine's gost-mac-12) from an IV: the IV enters by being added to
// the first block, since the MAC starts from a zero state.
Bytes ReferenceMacZ(const Bytes &key, Bytes data, const Bytes &iv = Bytes(8, 0)) {
    for (size_t i = 0; i < 8; ++i) data[i] ^= iv[i];
    zt::gost::testing::PeerDigest mac("gost-mac-12", key);
    mac.Update(data.data(), data.size());
    return mac.Value();
}

// A single-key blob as the service makes it, with OpenSSL alone: the simple blob of the key under the PBKDF2 KEK
// (header, UKM, the key in ECB, its MAC from the UKM, the DER of S-box Z), the flags word, and the MAC of all that.
Bytes ReferenceSingleKeyBlob(const Bytes &value, const Bytes &ukm, uint32_t flags) {
    const Bytes kek = Pbkdf2Streebog256(kPassword, kKid, 100, 32);
    Bytes blob = {0x01, 0x20, 0, 0, 0x1E, 0x66, 0, 0, 0xFD, 0x51, 0x4A, 0x37, 0x1E, 0x66, 0, 0};
    const Bytes encrypted = ReferenceEcbZ(kek, value), check = ReferenceMacZ(kek, value, ukm);
    const Bytes der = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
    for (const Bytes *part : {&ukm, &encrypted, &check, &der}) blob.insert(blob.end(), part->begin(), part->end());
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(flags >> (8 * i)));
    const Bytes mac = ReferenceMacZ(kek, blob);
    blob.insert(blob.end(), mac.begin(), mac.end());
    return blob;
}

// The 32-byte HMAC of a message under a key handle.
Bytes HmacUnder(uint64_t key, const Bytes &data) {
    Bytes out(32);
    EXPECT_EQ(generateHMAC(key, data.data(), static_cast<int32_t>(data.size()), 0, out.data()), 0u);
    return out;
}

TEST(TwoKeyBlob, BlobsMadeByOpenSslImportToTheirKeys) {
    const Bytes message = FromText("request body");
    for (uint8_t version : {3, 2}) {
        for (uint32_t derivation : {BRIDGE_DERIVE_AES_CMAC, BRIDGE_DERIVE_SHA1_HMAC}) {
            const Bytes first = RandomBytes(32), second = RandomBytes(32);
            const Bytes blob = ReferenceTwoKeyBlob(version, derivation, first, second);
            uint64_t a = 0, b = 0;
            ASSERT_EQ(importEncryptedKeys(kKid.data(), 8, blob.data(), kPassword.data(), 6, &a, &b), 0u)
                << int(version) << std::hex << derivation;
            // Keys made from the raw values give the same HMAC as the imported ones.
            const uint64_t rawA = KeyOfValue(first), rawB = KeyOfValue(second);
            EXPECT_EQ(HmacUnder(a, message), HmacUnder(rawA, message));
            EXPECT_EQ(HmacUnder(b, message), HmacUnder(rawB, message));
            for (uint64_t key : {a, b, rawA, rawB}) EXPECT_EQ(freeHandle(key), 0u);
        }
    }
}

TEST(TwoKeyBlob, ExportsDecodeWithTheReferenceAndImportBack) {
    for (uint32_t derivation : {BRIDGE_DERIVE_AES_CMAC, BRIDGE_DERIVE_SHA1_HMAC}) {
        const Bytes first = RandomBytes(32), second = RandomBytes(32);
        const uint64_t a = KeyOfValue(first), b = KeyOfValue(second);
        Bytes blob(224), again(224);
        int32_t size = 224;
        ASSERT_EQ(exportKeys(a, b, kKid.data(), 8, kPassword.data(), 6, derivation, blob.data(), &size), 0u);
        ASSERT_EQ(exportKeys(a, b, kKid.data(), 8, kPassword.data(), 6, derivation, again.data(), &size), 0u);
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 16), Header(3, derivation));
        EXPECT_EQ(ReferenceRead(blob, derivation), (std::vector<Bytes>{first, second}));
        // The mask is random: two exports of the same keys differ.
        EXPECT_NE(blob, again);
        uint64_t x = 0, y = 0;
        ASSERT_EQ(importEncryptedKeys(kKid.data(), 8, again.data(), kPassword.data(), 6, &x, &y), 0u);
        EXPECT_EQ(HmacUnder(x, kKid), HmacUnder(a, kKid));
        for (uint64_t key : {a, b, x, y}) freeHandle(key);
    }
}

TEST(TwoKeyBlob, MalformedHeadersGive5AndWrongSecretsGive6) {
    const Bytes good = ReferenceTwoKeyBlob(3, BRIDGE_DERIVE_AES_CMAC, RandomBytes(32), RandomBytes(32));
    struct Change {
        size_t at;
        uint8_t value;
    } changes[] = {{0, 0x12}, {1, 1},     {1, 4},     {2, 1},      {4, 0x35},
                   {8, 0x0F}, {12, 0x34}, {14, 0x09}, {112, 0x10}, {113, 5}};
    for (const Change &change : changes) {
        Bytes blob = good;
        blob[change.at] = change.value;
        uint64_t a = 7, b = 7;
        EXPECT_EQ(importEncryptedKeys(kKid.data(), 8, blob.data(), kPassword.data(), 6, &a, &b), 5u) << change.at;
        EXPECT_EQ(a, 7u);
    }
    uint64_t a = 7, b = 7;
    const Bytes otherKid = FromText("kid-0002"), otherPassword = FromText("123457");
    EXPECT_EQ(importEncryptedKeys(otherKid.data(), 8, good.data(), kPassword.data(), 6, &a, &b), 6u);
    EXPECT_EQ(importEncryptedKeys(kKid.data(), 8, good.data(), otherPassword.data(), 6, &a, &b), 6u);
    Bytes damaged = good;
    damaged[150] ^= 1;  // the second record: the first key made is destroyed again
    EXPECT_EQ(importEncryptedKeys(kKid.data(), 8, damaged.data(), kPassword.data(), 6, &a, &b), 6u);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 7u);
    EXPECT_EQ(importEncryptedKeys(nullptr, 8, good.data(), kPassword.data(), 6, &a, &b), 2u);
}

TEST(TwoKeyBlob, SizeQueryTooSmallBuffersAndWrongKeys) {
    int32_t size = -5;
    EXPECT_EQ(exportKeys(0, 0, nullptr, 0, nullptr, 0, 0, nullptr, &size), 0u);
    EXPECT_EQ(size, 224);
    const uint64_t a = KeyOfValue(RandomBytes(32)), b = KeyOfValue(RandomBytes(32));
    Bytes blob(224, 0xEE);
    size = 223;
    EXPECT_EQ(exportKeys(a, b, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_AES_CMAC, blob.data(), &size), 4u);
    EXPECT_EQ(size, 224);
    EXPECT_EQ(exportKeys(a, b, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, blob.data(), &size),
              2u);
    HCRYPTKEY aes = 0;
    const Bytes raw = RandomBytes(16);
    ASSERT_EQ(SetSymKey(CALG_AES_128, raw.data(), 16, &aes), 0u);
    EXPECT_EQ(exportKeys(a, aes, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_AES_CMAC, blob.data(), &size), 2u);
    EXPECT_EQ(blob, Bytes(224, 0));
    Bytes single(81, 0xEE);
    size = 81;
    const uint32_t flags = 0;
    EXPECT_EQ(
        exportKey(aes, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, single.data(), &size),
        1u);
    EXPECT_EQ(single, Bytes(81, 0));
    for (uint64_t key : {a, b, static_cast<uint64_t>(aes)}) freeHandle(key);
    EXPECT_EQ(freeHandle(0), 2u);
}

TEST(SingleKeyBlob, LayoutAndCheckValueAgainstAnIndependentKek) {
    ZT_NEED_GOST_ENGINE();
    const Bytes value = RandomBytes(32);
    const uint64_t key = KeyOfValue(value);
    Bytes blob(81);
    int32_t size = 81;
    const uint32_t flags = 641;
    ASSERT_EQ(
        exportKey(key, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob.data(), &size),
        0u);
    const Bytes der = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
    EXPECT_EQ(Bytes(blob.begin() + 60, blob.begin() + 73), der);
    EXPECT_EQ(Bytes(blob.begin() + 73, blob.begin() + 77), (Bytes{0x81, 0x02, 0, 0}));
    // Bytes 24-55 are the key value in ECB under the KEK that OpenSSL's PBKDF2 derives.
    HCRYPTKEY kek = KeyOfValue(Kek(BRIDGE_DERIVE_STREEBOG_HMAC, kKid, kPassword));
    const DWORD ecb = zt::bridge::kModeEcb;
    ASSERT_TRUE(CryptSetKeyParam(kek, KP_MODE, reinterpret_cast<const BYTE *>(&ecb), 0));
    Bytes encrypted(blob.begin() + 24, blob.begin() + 56);
    DWORD length = 32;
    ASSERT_TRUE(CryptDecrypt(kek, 0, FALSE, 0, encrypted.data(), &length));
    EXPECT_EQ(encrypted, value);
    freeHandle(kek);
    freeHandle(key);
}

TEST(SingleKeyBlob, OpenSslMakesTheEnginesBlobsAndTheEngineImportsOpenSsls) {
    ZT_NEED_GOST_ENGINE();
    // The cipher as OpenSSL runs it is GOST 28147-89 on S-box Z (the first Z row of gost28147.vec).
    ASSERT_EQ(ReferenceEcbZ(zt::testing::FromHex("b6286d31ccdcc8f1e1120bfc2e1734053010121adfa45ce076846e20253fe905"),
                            zt::testing::FromHex("a96060fb20416c4f")),
              zt::testing::FromHex("0a706bfd1642b081"));
    const Bytes value = RandomBytes(32), message = FromText("payload");
    const uint64_t key = KeyOfValue(value);
    const uint32_t flags = 200;
    Bytes exported(81);
    int32_t size = 81;
    ASSERT_EQ(exportKey(key, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, exported.data(),
                        &size),
              0u);
    // The UKM is the engine's random choice; everything else follows from the key, the secrets and the flags.
    EXPECT_EQ(ReferenceSingleKeyBlob(value, Bytes(exported.begin() + 16, exported.begin() + 24), flags), exported);

    const Bytes made = ReferenceSingleKeyBlob(value, RandomBytes(8), 641);
    uint64_t imported = 0;
    uint32_t back = 0;
    ASSERT_EQ(importEncryptedKey(kKid.data(), 8, made.data(), kPassword.data(), 6, &imported, &back), 0u);
    EXPECT_EQ(back, 641u);
    EXPECT_EQ(HmacUnder(imported, message), HmacUnder(key, message));
    freeHandle(imported);
    freeHandle(key);
}

TEST(SingleKeyBlob, FlagsWordsComeBackWhole) {
    const Bytes value = RandomBytes(32), message = FromText("payload");
    const uint64_t key = KeyOfValue(value);
    for (uint32_t flags : {0u, 1u, 200u, 641u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes blob(81);
        int32_t size = 81;
        ASSERT_EQ(exportKey(key, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob.data(),
                            &size),
                  0u);
        uint64_t imported = 0;
        uint32_t back = 0;
        ASSERT_EQ(importEncryptedKey(kKid.data(), 8, blob.data(), kPassword.data(), 6, &imported, &back), 0u);
        EXPECT_EQ(back, flags);
        EXPECT_EQ(HmacUnder(imported, message), HmacUnder(key, message));
        freeHandle(imported);
    }
    freeHandle(key);
}

TEST(SingleKeyBlob, AnyChangedByteOrWrongSecretGives6) {
    const uint64_t key = KeyOfValue(RandomBytes(32));
    Bytes blob(81);
    int32_t size = 81;
    const uint32_t flags = 5;
    ASSERT_EQ(
        exportKey(key, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob.data(), &size),
        0u);
    for (size_t at = 0; at < 81; at += 4) {
        Bytes changed = blob;
        changed[at] ^= 0x40;
        uint64_t imported = 9;
        uint32_t back = 9;
        EXPECT_EQ(importEncryptedKey(kKid.data(), 8, changed.data(), kPassword.data(), 6, &imported, &back), 6u) << at;
        EXPECT_EQ(imported, 9u);
    }
    uint64_t imported = 0;
    uint32_t back = 0;
    const Bytes other = FromText("654321");
    EXPECT_EQ(importEncryptedKey(kKid.data(), 8, blob.data(), other.data(), 6, &imported, &back), 6u);
    EXPECT_EQ(importEncryptedKey(kKid.data(), 7, blob.data(), kPassword.data(), 6, &imported, &back), 6u);
    freeHandle(key);
}

TEST(SingleKeyBlob, SizeQueryAndTooSmallBuffer) {
    int32_t size = 0;
    EXPECT_EQ(exportKey(0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, &size), 0u);
    EXPECT_EQ(size, 81);
    uint8_t blob[81];
    size = 80;
    const uint32_t flags = 0;
    EXPECT_EQ(exportKey(1, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob, &size), 4u);
    EXPECT_EQ(size, 81);
    size = 81;
    EXPECT_EQ(exportKey(1, kKid.data(), 8, kPassword.data(), 6, BRIDGE_DERIVE_AES_CMAC, &flags, blob, &size), 2u);
}

TEST(SingleKeyBlob, RawKeyImportUsesTheConfiguredPassword) {
    const uint64_t key = KeyOfValue(RandomBytes(32));
    const Bytes password = FromText("40582937");
    Bytes blob(81);
    int32_t size = 81;
    const uint32_t flags = 3;
    ASSERT_EQ(
        exportKey(key, kKid.data(), 8, password.data(), 8, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob.data(), &size),
        0u);
    uint64_t imported = 0;
    uint32_t back = 0;
    ASSERT_EQ(importRawKey(kKid.data(), 8, blob.data(), &imported, &back), 0u);
    EXPECT_EQ(back, 3u);
    freeHandle(imported);
    freeHandle(key);
}

}  // namespace
