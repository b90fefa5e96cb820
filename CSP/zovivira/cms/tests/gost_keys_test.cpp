// GOST content keys for CMS recipients: the content key, key transport and key agreement out and back
// for the three key kinds and the three content ciphers, what they write, and how damaged or foreign
// input fails. Every allocation goes through a counting allocator that the caller's frees must balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cms/gost_keys.h>
#include <zovivira/capi.h>
#include <zovivira/pubkey_info.h>

#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_key_steps.h"
#include "gost_keys_testing.h"

namespace zt::cms::testing::gost_keys_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kGost28147[] = "1.2.643.2.2.21";

std::atomic<long> g_live{0};
void *CountingAlloc(size_t size) {
    ++g_live;
    return std::malloc(size);
}
void CountingFree(void *memory) {
    if (memory == nullptr) return;
    --g_live;
    std::free(memory);
}

enum class Kind { Gost2001, Gost256, Gost512 };

struct Recipient {
    Kind kind = Kind::Gost256;
    HCRYPTPROV provider = 0;
    Bytes infoBytes;
    CERT_PUBLIC_KEY_INFO *info = nullptr;
};

Recipient MakeRecipient(Kind kind, const char *container) {
    InstallCarrier();
    Recipient r;
    r.kind = kind;
    const DWORD type = kind == Kind::Gost2001  ? PROV_GOST_2001_DH
                       : kind == Kind::Gost256 ? PROV_GOST_2012_256
                                               : PROV_GOST_2012_512;
    EXPECT_TRUE(CryptAcquireContextA(&r.provider, container, nullptr, type, CRYPT_NEWKEYSET | 0x40))
        << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGenKey(r.provider, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(r.provider, AT_KEYEXCHANGE, kEncoding, nullptr, &size));
    r.infoBytes.resize(size);
    r.info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(r.infoBytes.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(r.provider, AT_KEYEXCHANGE, kEncoding, r.info, &size));
    return r;
}

// The provider's live handles: every call gives back what it made but the key it hands out.
LONG LiveHandles() { return KvGetDefaultCSP()->handleTable.liveHandles; }

Bytes Content(size_t size) {
    Bytes content(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<BYTE>(i * 31 + 7);
    return content;
}

Bytes Crypt(HCRYPTKEY key, Bytes data, bool encrypt) {
    DWORD length = static_cast<DWORD>(data.size());
    data.resize(data.size() + 64);
    const BOOL done = encrypt ? CryptEncrypt(key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size()))
                              : CryptDecrypt(key, 0, TRUE, 0, data.data(), &length);
    EXPECT_TRUE(done) << std::hex << GetLastError();
    data.resize(length);
    return data;
}

// The message's provider: a verify context that makes keys of all three content ciphers.
HCRYPTPROV MessageProvider() {
    static HCRYPTPROV provider = 0;
    if (provider == 0) {
        EXPECT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    }
    return provider;
}

// A content-encrypt information over the counting allocator, its key made (with no provider given, in a
// context of the function's own).
struct ContentKey {
    explicit ContentKey(const char *oid, HCRYPTPROV provider = MessageProvider(), void *aux = nullptr) {
        info.cbSize = sizeof info;
        info.hCryptProv = provider;
        info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(oid);
        info.pvEncryptionAuxInfo = aux;
        info.pfnAlloc = CountingAlloc;
        info.pfnFree = CountingFree;
        made = DIzeMsgDllGenContentEncryptKey(&info, 0, nullptr);
        error = made ? 0 : GetLastError();
    }
    ~ContentKey() {
        if (info.hContentEncryptKey) CryptDestroyKey(info.hContentEncryptKey);
        if (info.dwFlags & CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG)
            info.pfnFree(info.ContentEncryptionAlgorithm.Parameters.pbData);
        if (info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) CryptReleaseContext(info.hCryptProv, 0);
    }
    CMSG_CONTENT_ENCRYPT_INFO info{};
    BOOL made = FALSE;
    DWORD error = 0;
};

// An agreement's encode and encrypt information for one recipient, and the decoded recipient info it gives.
struct Agreement {
    Agreement(const Recipient &r, const char *keyEncryption) {
        encode.cbSize = sizeof encode;
        encode.KeyEncryptionAlgorithm.pszObjId = const_cast<char *>(keyEncryption);
        encode.dwKeyChoice = CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE;
        ephemeral = r.info->Algorithm;
        encode.pEphemeralAlgorithm = &ephemeral;
        recipientKey.cbSize = sizeof recipientKey;
        recipientKey.RecipientPublicKey = r.info->PublicKey;
        encode.cRecipientEncryptedKeys = 1;
        encode.rgpRecipientEncryptedKeys = recipientKeys;
        encrypt.cbSize = sizeof encrypt;
        encrypt.KeyEncryptionAlgorithm = encode.KeyEncryptionAlgorithm;
        encrypt.cKeyAgreeKeyEncryptInfo = 1;
        encrypt.rgpKeyAgreeKeyEncryptInfo = keyInfos;
        keyInfo.cbSize = sizeof keyInfo;
    }
    ~Agreement() {
        if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_PARA_FLAG)
            CountingFree(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
        if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_MATERIAL_FLAG)
            CountingFree(encrypt.UserKeyingMaterial.pbData);
        if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_PARA_FLAG)
            CountingFree(encrypt.OriginatorPublicKeyInfo.Algorithm.Parameters.pbData);
        if (encrypt.dwFlags & CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_BITS_FLAG)
            CountingFree(encrypt.OriginatorPublicKeyInfo.PublicKey.pbData);
        CountingFree(keyInfo.EncryptedKey.pbData);
    }
    // The recipient info a decoder hands to the import.
    CMSG_CTRL_KEY_AGREE_DECRYPT_PARA DecryptPara(const Recipient &r) {
        decoded.dwOriginatorChoice = encrypt.dwOriginatorChoice;
        decoded.OriginatorPublicKeyInfo = encrypt.OriginatorPublicKeyInfo;
        decoded.UserKeyingMaterial = encrypt.UserKeyingMaterial;
        decoded.KeyEncryptionAlgorithm = encrypt.KeyEncryptionAlgorithm;
        decodedKey.EncryptedKey = keyInfo.EncryptedKey;
        decoded.cRecipientEncryptedKeys = 1;
        decoded.rgpRecipientEncryptedKeys = decodedKeys;
        CMSG_CTRL_KEY_AGREE_DECRYPT_PARA para{};
        para.cbSize = sizeof para;
        para.hCryptProv = r.provider;
        para.dwKeySpec = AT_KEYEXCHANGE;
        para.pKeyAgree = &decoded;
        return para;
    }
    CRYPT_ALGORITHM_IDENTIFIER ephemeral{};
    CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO recipientKey{};
    CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO *recipientKeys[1] = {&recipientKey};
    CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO encode{};
    CMSG_KEY_AGREE_KEY_ENCRYPT_INFO keyInfo{};
    CMSG_KEY_AGREE_KEY_ENCRYPT_INFO *keyInfos[1] = {&keyInfo};
    CMSG_KEY_AGREE_ENCRYPT_INFO encrypt{};
    CMSG_RECIPIENT_ENCRYPTED_KEY_INFO decodedKey{};
    CMSG_RECIPIENT_ENCRYPTED_KEY_INFO *decodedKeys[1] = {&decodedKey};
    CMSG_KEY_AGREE_RECIPIENT_INFO decoded{};
};

struct Transport {
    explicit Transport(const Recipient &r) {
        encode.cbSize = sizeof encode;
        encode.KeyEncryptionAlgorithm = r.info->Algorithm;
        encode.RecipientPublicKey = r.info->PublicKey;
        encrypt.cbSize = sizeof encrypt;
        encrypt.KeyEncryptionAlgorithm = encode.KeyEncryptionAlgorithm;
    }
    ~Transport() {
        if (encrypt.dwFlags & CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG)
            CountingFree(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
        CountingFree(encrypt.EncryptedKey.pbData);
    }
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA DecryptPara(const Recipient &r) {
        decoded.KeyEncryptionAlgorithm = encrypt.KeyEncryptionAlgorithm;
        decoded.EncryptedKey = encrypt.EncryptedKey;
        CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{};
        para.cbSize = sizeof para;
        para.hCryptProv = r.provider;
        para.dwKeySpec = AT_KEYEXCHANGE;
        para.pKeyTrans = &decoded;
        return para;
    }
    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO encode{};
    CMSG_KEY_TRANS_ENCRYPT_INFO encrypt{};
    CMSG_KEY_TRANS_RECIPIENT_INFO decoded{};
};

Bytes BlobBytes(const CRYPT_DATA_BLOB &blob) { return Bytes(blob.pbData, blob.pbData + blob.cbData); }

// The DER of an OID's value (without tag and length) inside bytes.
bool Contains(const Bytes &der, const Bytes &part) {
    return std::search(der.begin(), der.end(), part.begin(), part.end()) != der.end();
}

const Bytes kNoneKeyWrapDer = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x0D, 0x00};
const Bytes kKeg256Der = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x06, 0x01};
const Bytes kKeg512Der = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x06, 0x02};

const char *KeyOidOf(Kind kind) {
    return kind == Kind::Gost2001 ? "1.2.643.2.2.19" : kind == Kind::Gost256 ? "1.2.643.7.1.1.1.1" : "1.2.643.7.1.1.1.2";
}

TEST(GostContentKeys, AgreementAndTransportRecoverTheContentKeyForEveryKeyKindAndCipher) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        const Bytes plain = Content(1025);
        for (Kind kind : {Kind::Gost2001, Kind::Gost256, Kind::Gost512}) {
            Recipient r = MakeRecipient(kind, ("keys-" + std::to_string(static_cast<int>(kind))).c_str());
            for (const char *cipher : {kGost28147, kMagma, kKuznyechik}) {
                if (kind == Kind::Gost2001 && cipher != kGost28147) continue;
                SCOPED_TRACE(std::string(KeyOidOf(kind)) + " " + cipher);
                const bool gr3412 = cipher != kGost28147;
                {
                    ContentKey content(cipher);
                    ASSERT_TRUE(content.made) << std::hex << content.error;
                    Agreement agreement(r, KeyOidOf(kind));
                    ASSERT_TRUE(DIzeMsgDllExportKeyAgree(&content.info, &agreement.encode, &agreement.encrypt, 0,
                                                         nullptr))
                        << std::hex << GetLastError();
                    const std::string written = agreement.encrypt.KeyEncryptionAlgorithm.pszObjId;
                    const Bytes parameters = BlobBytes(agreement.encrypt.KeyEncryptionAlgorithm.Parameters);
                    if (!gr3412) {
                        EXPECT_EQ(written, kind == Kind::Gost2001 ? "1.2.643.2.2.96" : "1.2.643.7.1.1.6.1");
                        EXPECT_TRUE(Contains(parameters, kNoneKeyWrapDer));
                        EXPECT_EQ(agreement.encrypt.UserKeyingMaterial.cbData, 8u);
                    } else {
                        EXPECT_EQ(written, cipher == kMagma ? "1.2.643.7.1.1.7.1.1" : "1.2.643.7.1.1.7.2.1");
                        EXPECT_TRUE(Contains(parameters, kind == Kind::Gost256 ? kKeg256Der : kKeg512Der));
                        EXPECT_EQ(agreement.encrypt.UserKeyingMaterial.cbData, 32u);
                    }
                    EXPECT_STREQ(agreement.encode.KeyEncryptionAlgorithm.pszObjId, KeyOidOf(kind));
                    const Bytes encrypted = Crypt(content.info.hContentEncryptKey, plain, true);
                    CMSG_CTRL_KEY_AGREE_DECRYPT_PARA para = agreement.DecryptPara(r);
                    const LONG live = LiveHandles();
                    HCRYPTKEY key = 0;
                    ASSERT_TRUE(gr3412 ? DIzeMsgDllImportKeyAgree_GR3412(&content.info.ContentEncryptionAlgorithm,
                                                                         &para, 0, nullptr, &key)
                                       : DIzeMsgDllImportKeyAgree(&content.info.ContentEncryptionAlgorithm, &para, 0,
                                                                  nullptr, &key))
                        << std::hex << GetLastError();
                    EXPECT_EQ(LiveHandles(), live + 1);
                    EXPECT_EQ(Crypt(key, encrypted, false), plain);
                    CryptDestroyKey(key);
                }
                {
                    ContentKey content(cipher);
                    ASSERT_TRUE(content.made) << std::hex << content.error;
                    Transport transport(r);
                    const LONG live = LiveHandles();
                    ASSERT_TRUE(
                        DIzeMsgDllExportKeyTrans(&content.info, &transport.encode, &transport.encrypt, 0, nullptr))
                        << std::hex << GetLastError();
                    EXPECT_EQ(LiveHandles(), live);
                    const Bytes encrypted = Crypt(content.info.hContentEncryptKey, plain, true);
                    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para = transport.DecryptPara(r);
                    HCRYPTKEY key = 0;
                    ASSERT_TRUE(gr3412 ? DIzeMsgDllImportKeyTrans_GR3412(&content.info.ContentEncryptionAlgorithm,
                                                                         &para, 0, nullptr, &key)
                                       : DIzeMsgDllImportKeyTrans(&content.info.ContentEncryptionAlgorithm, &para, 0,
                                                                  nullptr, &key))
                        << std::hex << GetLastError();
                    EXPECT_EQ(Crypt(key, encrypted, false), plain);
                    CryptDestroyKey(key);
                }
                EXPECT_EQ(g_live.load(), 0);
            }
            CryptReleaseContext(r.provider, 0);
        }
    });
}

// An agreement made and decoded for a recipient; the import of the altered recipient info must fail with
// the code and leave no key.
struct EdgeCase {
    const char *name;
    Kind kind;
    const char *cipher;
    void (*alter)(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &, Bytes &scratch);
    DWORD code;  // 0: any non-zero code
};

void FlipEncryptedKey(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = BlobBytes(info.rgpRecipientEncryptedKeys[0]->EncryptedKey);
    scratch[10] ^= 1;
    info.rgpRecipientEncryptedKeys[0]->EncryptedKey = {static_cast<DWORD>(scratch.size()), scratch.data()};
}
void FlipMac(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = BlobBytes(info.rgpRecipientEncryptedKeys[0]->EncryptedKey);
    scratch.back() ^= 1;
    info.rgpRecipientEncryptedKeys[0]->EncryptedKey = {static_cast<DWORD>(scratch.size()), scratch.data()};
}
void FlipUkm(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = BlobBytes(info.UserKeyingMaterial);
    scratch[3] ^= 1;
    info.UserKeyingMaterial = {static_cast<DWORD>(scratch.size()), scratch.data()};
}
void LongerKey(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = BlobBytes(info.rgpRecipientEncryptedKeys[0]->EncryptedKey);
    scratch.push_back(0);
    info.rgpRecipientEncryptedKeys[0]->EncryptedKey = {static_cast<DWORD>(scratch.size()), scratch.data()};
}
void ShortUkm(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &) { info.UserKeyingMaterial.cbData = 6; }
void ByCertificate(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &) {
    info.dwOriginatorChoice = CMSG_KEY_AGREE_ORIGINATOR_CERT;
}
void OffCurve(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    const CRYPT_BIT_BLOB &bits = info.OriginatorPublicKeyInfo.PublicKey;
    scratch.assign(bits.pbData, bits.pbData + bits.cbData);
    scratch[scratch.size() / 2] ^= 0x40;
    info.OriginatorPublicKeyInfo.PublicKey.pbData = scratch.data();
}
// The same point named on the curve 1.2.643.2.2.35.3, which the recipient's key is not on.
void OtherCurve(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03,
               0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
    info.OriginatorPublicKeyInfo.Algorithm.Parameters = {static_cast<DWORD>(scratch.size()), scratch.data()};
}
// Wrap 1.2.643.2.2.13.1 with a 2012 key-encryption identifier.
void KorvelWrapWith2012(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = BlobBytes(info.KeyEncryptionAlgorithm.Parameters);
    auto at = std::search(scratch.begin(), scratch.end(), kNoneKeyWrapDer.begin(), kNoneKeyWrapDer.end());
    if (at != scratch.end()) at[8] = 1;
    info.KeyEncryptionAlgorithm.Parameters = {static_cast<DWORD>(scratch.size()), scratch.data()};
}
void OtherKeg(Agreement &, CMSG_KEY_AGREE_RECIPIENT_INFO &info, Bytes &scratch) {
    scratch = BlobBytes(info.KeyEncryptionAlgorithm.Parameters);
    scratch.back() = scratch.back() == 1 ? 2 : 1;
    info.KeyEncryptionAlgorithm.Parameters = {static_cast<DWORD>(scratch.size()), scratch.data()};
}

TEST(GostContentKeys, DamagedOrForeignAgreementsFailWithTheirCodesAndNoKey) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Recipient r256 = MakeRecipient(Kind::Gost256, "edge-256");
        Recipient r512 = MakeRecipient(Kind::Gost512, "edge-512");
        const EdgeCase cases[] = {
            {"flipped key", Kind::Gost256, kGost28147, FlipEncryptedKey, 0},
            {"flipped MAC", Kind::Gost256, kGost28147, FlipMac, 0},
            {"flipped UKM", Kind::Gost512, kGost28147, FlipUkm, 0},
            {"flipped KExp15 key", Kind::Gost256, kKuznyechik, FlipEncryptedKey, 0},
            {"flipped KExp15 MAC", Kind::Gost512, kMagma, FlipMac, 0},
            {"flipped KExp15 UKM", Kind::Gost256, kMagma, FlipUkm, 0},
            {"32 + n + 1 bytes", Kind::Gost256, kMagma, LongerKey, CRYPT_E_ASN1_ERROR},
            {"6-byte UKM", Kind::Gost256, kGost28147, ShortUkm, CRYPT_E_ASN1_ERROR},
            {"originator by certificate", Kind::Gost256, kGost28147, ByCertificate, 0x8009001Du},
            {"originator by certificate, KExp15", Kind::Gost512, kKuznyechik, ByCertificate, 0x8009001Du},
            {"wrap 13.1 with 6.1", Kind::Gost256, kGost28147, KorvelWrapWith2012, CRYPT_E_ASN1_ERROR},
            {"KEG of the other size", Kind::Gost256, kMagma, OtherKeg, CRYPT_E_UNKNOWN_ALGO},
            {"KEG of the other size, 512", Kind::Gost512, kKuznyechik, OtherKeg, CRYPT_E_UNKNOWN_ALGO},
            {"point off the curve", Kind::Gost256, kGost28147, OffCurve, 0},
            {"point on another curve", Kind::Gost256, kGost28147, OtherCurve, 0},
            {"point on another curve, KExp15", Kind::Gost256, kMagma, OtherCurve, 0},
        };
        for (const EdgeCase &c : cases) {
            SCOPED_TRACE(c.name);
            const Recipient &r = c.kind == Kind::Gost256 ? r256 : r512;
            ContentKey content(c.cipher);
            ASSERT_TRUE(content.made) << std::hex << content.error;
            Agreement agreement(r, KeyOidOf(c.kind));
            ASSERT_TRUE(DIzeMsgDllExportKeyAgree(&content.info, &agreement.encode, &agreement.encrypt, 0, nullptr))
                << std::hex << GetLastError();
            CMSG_CTRL_KEY_AGREE_DECRYPT_PARA para = agreement.DecryptPara(r);
            Bytes scratch;
            c.alter(agreement, agreement.decoded, scratch);
            HCRYPTKEY key = 0x1234;
            const LONG live = LiveHandles();
            SetLastError(0);
            const BOOL done = c.cipher == kGost28147
                                  ? DIzeMsgDllImportKeyAgree(&content.info.ContentEncryptionAlgorithm, &para, 0,
                                                             nullptr, &key)
                                  : DIzeMsgDllImportKeyAgree_GR3412(&content.info.ContentEncryptionAlgorithm, &para,
                                                                    0, nullptr, &key);
            EXPECT_FALSE(done);
            EXPECT_EQ(key, 0u);
            EXPECT_EQ(LiveHandles(), live);
            if (c.code != 0)
                EXPECT_EQ(GetLastError(), c.code) << std::hex << GetLastError();
            else
                EXPECT_NE(GetLastError(), 0u);
        }
        EXPECT_EQ(g_live.load(), 0);
        CryptReleaseContext(r256.provider, 0);
        CryptReleaseContext(r512.provider, 0);
    });
}

// The export's own refusals: each leaves the encode information and its text as they were.
TEST(GostContentKeys, ExportsRefuseWhatTheKeysDoNotServe) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Recipient r2001 = MakeRecipient(Kind::Gost2001, "refuse-2001");
        Recipient r256 = MakeRecipient(Kind::Gost256, "refuse-256");
        Recipient r512 = MakeRecipient(Kind::Gost512, "refuse-512");
        {
            ContentKey content(kMagma);
            Transport transport(r2001);
            EXPECT_EQ(FailureOf([&] {
                          return DIzeMsgDllExportKeyTrans(&content.info, &transport.encode, &transport.encrypt, 0,
                                                          nullptr);
                      }),
                      CRYPT_E_UNKNOWN_ALGO);
            Agreement agreement(r2001, "1.2.643.2.2.19");
            EXPECT_EQ(FailureOf([&] {
                          return DIzeMsgDllExportKeyAgree(&content.info, &agreement.encode, &agreement.encrypt, 0,
                                                          nullptr);
                      }),
                      CRYPT_E_UNKNOWN_ALGO);
        }
        struct Refusal {
            const char *name;
            const char *keyEncryption;
            const Recipient *ephemeralOf;
            DWORD keyChoice;
            DWORD code;
        } refusals[] = {
            {"static key", "1.2.643.7.1.1.1.1", &r256, CMSG_KEY_AGREE_STATIC_KEY_CHOICE, 0x8009001Du},
            {"RSA key encryption", "1.2.840.113549.1.1.1", &r256, CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE,
             CRYPT_E_UNKNOWN_ALGO},
            {"512-bit ephemeral for a 256-bit key", "1.2.643.7.1.1.1.1", &r512, CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE,
             CRYPT_E_UNKNOWN_ALGO},
        };
        for (const Refusal &refusal : refusals) {
            SCOPED_TRACE(refusal.name);
            ContentKey content(kGost28147);
            Agreement agreement(r256, refusal.keyEncryption);
            agreement.ephemeral = refusal.ephemeralOf->info->Algorithm;
            agreement.encode.dwKeyChoice = refusal.keyChoice;
            const LONG live = LiveHandles();
            EXPECT_EQ(FailureOf([&] {
                          return DIzeMsgDllExportKeyAgree(&content.info, &agreement.encode, &agreement.encrypt, 0,
                                                          nullptr);
                      }),
                      refusal.code);
            EXPECT_STREQ(agreement.encode.KeyEncryptionAlgorithm.pszObjId, refusal.keyEncryption);
            EXPECT_EQ(LiveHandles(), live);
        }
        {
            // The identifier given as a literal stays as it is; the written one is the encrypt information's.
            static const char literal[] = "1.2.643.7.1.1.1.2";
            ContentKey content(kGost28147);
            Agreement agreement(r512, literal);
            ASSERT_TRUE(DIzeMsgDllExportKeyAgree(&content.info, &agreement.encode, &agreement.encrypt, 0, nullptr));
            EXPECT_EQ(agreement.encode.KeyEncryptionAlgorithm.pszObjId, literal);
            EXPECT_STREQ(literal, "1.2.643.7.1.1.1.2");
            EXPECT_STREQ(agreement.encrypt.KeyEncryptionAlgorithm.pszObjId, "1.2.643.7.1.1.6.1");
        }
        {
            ContentKey own(kGost28147, 0);
            EXPECT_TRUE(own.made);
            EXPECT_NE(own.info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG, 0u);
            ContentKey content("1.2.840.113549.3.7", 0);
            EXPECT_FALSE(content.made);
            EXPECT_EQ(content.error, CRYPT_E_UNKNOWN_ALGO);
            EXPECT_EQ(content.info.hCryptProv, 0u);
        }
        EXPECT_EQ(g_live.load(), 0);
        for (Recipient *r : {&r2001, &r256, &r512}) CryptReleaseContext(r->provider, 0);
    });
}

TEST(GostContentKeys, AContentKeySourceOfAnotherContextBecomesTheContentKey) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        HCRYPTPROV other = 0, message = 0;
        ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptAcquireContextA(&message, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        HCRYPTKEY sourceKey = 0;
        ASSERT_TRUE(CryptGenKey(other, CALG_G28147, CRYPT_EXPORTABLE, &sourceKey));
        CMS_CONTENT_KEY_SOURCE source{CMS_CONTENT_KEY_SOURCE_MAGIC1, CMS_CONTENT_KEY_SOURCE_MAGIC2, sourceKey, other};
        const Bytes plain = Content(100);
        {
            ContentKey content(kGost28147, message, &source);
            ASSERT_TRUE(content.made);
            // The source encrypts under the content key's IV; the content key decrypts it.
            BYTE iv[8];
            DWORD ivLength = sizeof iv;
            ASSERT_TRUE(CryptGetKeyParam(content.info.hContentEncryptKey, KP_IV, iv, &ivLength, 0));
            ASSERT_TRUE(CryptSetKeyParam(sourceKey, KP_IV, iv, 0));
            const Bytes encrypted = Crypt(sourceKey, plain, true);
            EXPECT_EQ(Crypt(content.info.hContentEncryptKey, encrypted, false), plain);
        }
        {
            // A source that cannot be moved: a fresh key all the same.
            CMS_CONTENT_KEY_SOURCE gone = source;
            gone.hKey = 0xDEAD;
            ContentKey content(kGost28147, message, &gone);
            EXPECT_TRUE(content.made);
            EXPECT_NE(content.info.hContentEncryptKey, 0u);
        }
        EXPECT_EQ(g_live.load(), 0);
        CryptDestroyKey(sourceKey);
        CryptReleaseContext(other, 0);
        CryptReleaseContext(message, 0);
    });
}

}  // namespace
}  // namespace zt::cms::testing::gost_keys_test
