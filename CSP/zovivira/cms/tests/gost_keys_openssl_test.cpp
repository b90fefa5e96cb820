// GOST content keys against OpenSSL's GOST engine: what `openssl cms -encrypt` makes for our recipient
// keys, our import decrypts; what our key transport and content encryption make for OpenSSL's keys,
// assembled into EnvelopedData, `openssl cms -decrypt` reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cms/gost_keys.h>
#include <zovivira/capi.h>

#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "gost_key_steps.h"
#include "gost_keys_testing.h"
#include "signed_keys.h"

namespace zt::cms::testing::gost_keys_openssl_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const size_t kSizes[] = {0, 1, 1023, 1025, 40000};

void *Alloc(size_t size) { return std::malloc(size); }
void Free(void *memory) { std::free(memory); }

// Where two texts of one length part; their length when they do not.
size_t FirstDifference(const Bytes &a, const Bytes &b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return i;
    return a.size();
}

std::string OidText(const Bytes &element) {
    const Bytes body = ContentsOf(element);
    std::string text = std::to_string(body.at(0) / 40) + "." + std::to_string(body.at(0) % 40);
    unsigned long arc = 0;
    for (size_t i = 1; i < body.size(); ++i) {
        arc = (arc << 7) | (body[i] & 0x7F);
        if ((body[i] & 0x80) == 0) {
            text += "." + std::to_string(arc);
            arc = 0;
        }
    }
    return text;
}
Bytes AlgorithmDer(const CRYPT_ALGORITHM_IDENTIFIER &algorithm) {
    return Tlv(0x30, Cat({OidDer(algorithm.pszObjId),
                          Bytes(algorithm.Parameters.pbData, algorithm.Parameters.pbData + algorithm.Parameters.cbData)}));
}

// An AlgorithmIdentifier element taken apart: the OID text and the parameters' DER.
struct Algorithm {
    std::string oid;
    Bytes parameters;
    CRYPT_ALGORITHM_IDENTIFIER View() {
        return {oid.data(), {static_cast<DWORD>(parameters.size()), parameters.empty() ? nullptr : parameters.data()}};
    }
};
Algorithm AlgorithmOf(const Bytes &element) {
    const auto parts = Children(element);
    Algorithm algorithm{OidText(parts.at(0)), {}};
    if (parts.size() > 1) algorithm.parameters = parts[1];
    return algorithm;
}

TEST(GostKeysOpenssl, OpensslEncryptsWhatOurRecipientKeysDecrypt) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        struct Case {
            DWORD type;
            const char *container, *signatureOid, *caAlgorithm;
            std::vector<const char *> ciphers;
        } cases[] = {
            {PROV_GOST_2012_256, "ossl-256", "1.2.643.7.1.1.3.2", "gost2012_256",
             {"gost89", "magma-ctr-acpkm", "kuznyechik-ctr-acpkm"}},
            {PROV_GOST_2012_512, "ossl-512", "1.2.643.7.1.1.3.3", "gost2012_512",
             {"gost89", "magma-ctr-acpkm", "kuznyechik-ctr-acpkm"}},
            {PROV_GOST_2001_DH, "ossl-2001", "1.2.643.2.2.3", "gost2001", {"gost89"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.container);
            OurRecipient r = MakeOurRecipient(peer, c.type, c.container, c.signatureOid, c.caAlgorithm);
            for (const char *cipher : c.ciphers) {
                for (size_t size : kSizes) {
                    SCOPED_TRACE(std::string(cipher) + " " + std::to_string(size));
                    const Bytes plain = Content(size);
                    WriteFile(peer / "plain", plain);
                    ASSERT_TRUE(peer.Run(std::string("cms -encrypt -binary -") + cipher + " -in " + (peer / "plain") +
                                         " -outform DER -out " + (peer / "message.der") + " " + r.certificatePem));
                    // ContentInfo { type, [0] EnvelopedData { version, recipientInfos, encryptedContentInfo } }
                    const auto enveloped = Children(Children(Children(ReadFile(peer / "message.der")).at(1)).at(0));
                    const auto recipient = Children(Children(enveloped.at(1)).at(0));
                    const auto encryptedInfo = Children(enveloped.at(2));
                    Algorithm keyEncryption = AlgorithmOf(recipient.at(2));
                    Bytes encryptedKey = ContentsOf(recipient.at(3));
                    Algorithm content = AlgorithmOf(encryptedInfo.at(1));
                    Bytes encrypted;
                    if (encryptedInfo.size() > 2) {
                        if (encryptedInfo[2][0] == 0x80)
                            encrypted = ContentsOf(encryptedInfo[2]);
                        else
                            for (const Bytes &chunk : Children(encryptedInfo[2])) {
                                const Bytes part = ContentsOf(chunk);
                                encrypted.insert(encrypted.end(), part.begin(), part.end());
                            }
                    }
                    CMSG_KEY_TRANS_RECIPIENT_INFO info{};
                    info.KeyEncryptionAlgorithm = keyEncryption.View();
                    info.EncryptedKey = {static_cast<DWORD>(encryptedKey.size()), encryptedKey.data()};
                    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{sizeof para, r.provider, AT_KEYEXCHANGE, &info, 0};
                    CRYPT_ALGORITHM_IDENTIFIER contentAlgorithm = content.View();
                    const bool gr3412 = keyEncryption.oid.rfind("1.2.643.7.1.1.7.", 0) == 0;
                    HCRYPTKEY key = 0;
                    ASSERT_TRUE(gr3412 ? DIzeMsgDllImportKeyTrans_GR3412(&contentAlgorithm, &para, 0, nullptr, &key)
                                       : DIzeMsgDllImportKeyTrans(&contentAlgorithm, &para, 0, nullptr, &key))
                        << keyEncryption.oid << " 0x" << std::hex << GetLastError();
                    DWORD length = static_cast<DWORD>(encrypted.size());
                    encrypted.resize(encrypted.size() + 16);
                    EXPECT_TRUE(CryptDecrypt(key, 0, TRUE, 0, encrypted.data(), &length)) << std::hex << GetLastError();
                    encrypted.resize(length);
                    EXPECT_EQ(encrypted, plain);
                    CryptDestroyKey(key);
                }
            }
            CryptReleaseContext(r.provider, 0);
        }
    });
}

TEST(GostKeysOpenssl, OurKeyTransportAndContentDecryptWithOpenssl) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        struct Case {
            const char *algorithm;
            std::vector<const char *> ciphers;
        } cases[] = {
            {"gost2012_256", {"1.2.643.2.2.21", "1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.2.1"}},
            {"gost2012_512", {"1.2.643.2.2.21", "1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.2.1"}},
            {"gost2001", {"1.2.643.2.2.21"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.algorithm);
            const std::string key = peer / (std::string(c.algorithm) + ".key");
            const std::string cert = peer / (std::string(c.algorithm) + ".pem");
            ASSERT_TRUE(peer.Run(std::string("genpkey -algorithm ") + c.algorithm + " -pkeyopt paramset:A -out " + key) &&
                        peer.Run("req -new -x509 -days 30 -subj /CN=Recipient -key " + key + " -out " + cert) &&
                        peer.Run("x509 -in " + cert + " -outform DER -out " + cert + ".der"));
            const Bytes certDer = ReadFile(cert + ".der");
            PCCERT_CONTEXT context =
                CertCreateCertificateContext(kEncoding, certDer.data(), static_cast<DWORD>(certDer.size()));
            ASSERT_NE(context, nullptr);
            const CERT_INFO &certInfo = *context->pCertInfo;
            for (const char *cipher : c.ciphers) {
                for (size_t size : kSizes) {
                    SCOPED_TRACE(std::string(cipher) + " " + std::to_string(size));
                    CMSG_CONTENT_ENCRYPT_INFO info{};
                    info.cbSize = sizeof info;
                    info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
                    info.pfnAlloc = Alloc;
                    info.pfnFree = Free;
                    ASSERT_TRUE(DIzeMsgDllGenContentEncryptKey(&info, 0, nullptr)) << std::hex << GetLastError();
                    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO encode{};
                    encode.cbSize = sizeof encode;
                    encode.KeyEncryptionAlgorithm = certInfo.SubjectPublicKeyInfo.Algorithm;
                    encode.RecipientPublicKey = certInfo.SubjectPublicKeyInfo.PublicKey;
                    CMSG_KEY_TRANS_ENCRYPT_INFO encrypt{};
                    encrypt.cbSize = sizeof encrypt;
                    encrypt.KeyEncryptionAlgorithm = encode.KeyEncryptionAlgorithm;
                    ASSERT_TRUE(DIzeMsgDllExportKeyTrans(&info, &encode, &encrypt, 0, nullptr))
                        << std::hex << GetLastError();
                    Bytes content = Content(size);
                    DWORD length = static_cast<DWORD>(content.size());
                    content.resize(content.size() + 16);
                    ASSERT_TRUE(CryptEncrypt(info.hContentEncryptKey, 0, TRUE, 0, content.data(), &length,
                                             static_cast<DWORD>(content.size())));
                    content.resize(length);
                    const Bytes issuer(certInfo.Issuer.pbData, certInfo.Issuer.pbData + certInfo.Issuer.cbData);
                    Bytes serial(certInfo.SerialNumber.pbData,
                                 certInfo.SerialNumber.pbData + certInfo.SerialNumber.cbData);
                    std::reverse(serial.begin(), serial.end());
                    if (serial.empty() || serial[0] & 0x80) serial.insert(serial.begin(), 0);
                    const Bytes recipient = Tlv(
                        0x30, Cat({Tlv(0x02, {0}), Tlv(0x30, Cat({issuer, Tlv(0x02, serial)})),
                                   AlgorithmDer(encrypt.KeyEncryptionAlgorithm),
                                   Tlv(0x04, Bytes(encrypt.EncryptedKey.pbData,
                                                   encrypt.EncryptedKey.pbData + encrypt.EncryptedKey.cbData))}));
                    const Bytes contentInfo =
                        Tlv(0x30, Cat({OidDer("1.2.840.113549.1.7.1"), AlgorithmDer(info.ContentEncryptionAlgorithm),
                                       Tlv(0x80, content)}));
                    const Bytes message = Tlv(
                        0x30, Cat({OidDer("1.2.840.113549.1.7.3"),
                                   Tlv(0xA0, Tlv(0x30, Cat({Tlv(0x02, {0}), Tlv(0x31, recipient), contentInfo})))}));
                    WriteFile(peer / "ours.der", message);
                    EXPECT_TRUE(peer.Run("cms -decrypt -binary -inform DER -in " + (peer / "ours.der") + " -inkey " +
                                         key + " -recip " + cert + " -out " + (peer / "recovered")));
                    // OpenSSL's engine decrypts CTR-ACPKM content with its default sections (1024 bytes of Magma,
                    // 4096 of Kuznyechik) instead of those it encrypts with, so its own longer messages come
                    // back wrong after the first section too; the check stops where the engine goes astray.
                    const std::string oid = cipher;
                    const size_t trusted = oid == "1.2.643.7.1.1.5.1.1"   ? 1024
                                           : oid == "1.2.643.7.1.1.5.2.1" ? 4096
                                                                          : size;
                    const Bytes recovered = ReadFile(peer / "recovered");
                    ASSERT_EQ(recovered.size(), size);
                    EXPECT_GE(FirstDifference(recovered, Content(size)), std::min(size, trusted));
                    // The content parameters are the types OpenSSL reads them as.
                    WriteFile(peer / "params.der", Bytes(info.ContentEncryptionAlgorithm.Parameters.pbData,
                                                         info.ContentEncryptionAlgorithm.Parameters.pbData +
                                                             info.ContentEncryptionAlgorithm.Parameters.cbData));
                    EXPECT_TRUE(peer.Run("asn1parse -inform DER -in " + (peer / "params.der") + " > " +
                                         (peer / "params.txt")));
                    const Bytes params = ReadFile(peer / "params.der");
                    const auto fields = Children(params);
                    const bool gost89 = std::string(cipher) == "1.2.643.2.2.21";
                    ASSERT_EQ(fields.size(), gost89 ? 2u : 1u);
                    EXPECT_EQ(fields[0][0], 0x04);
                    EXPECT_EQ(ContentsOf(fields[0]).size(),
                              gost89 ? 8u : std::string(cipher) == "1.2.643.7.1.1.5.1.1" ? 12u : 16u);
                    if (gost89) {
                        EXPECT_EQ(fields[1][0], 0x06);
                    }
                    if (encrypt.dwFlags & CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG)
                        Free(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
                    Free(encrypt.EncryptedKey.pbData);
                    Free(info.ContentEncryptionAlgorithm.Parameters.pbData);
                    CryptDestroyKey(info.hContentEncryptKey);
                    if (info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) CryptReleaseContext(info.hCryptProv, 0);
                }
            }
            CertFreeCertificateContext(context);
        }
    });
}

// A cipher of the engine by name over bytes, under the engine's current GOST 28147-89 parameter set.
Bytes PeerCrypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &data, bool encrypt) {
    ENGINE *engine = zt::gost::testing::GostEngine();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const EVP_CIPHER *cipher = ENGINE_get_cipher(engine, OBJ_sn2nid(name));
#pragma GCC diagnostic pop
    Bytes out(data.size() + 16);
    int length = 0, last = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const bool done = cipher != nullptr &&
                      EVP_CipherInit_ex(ctx, cipher, engine, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                      EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
                      EVP_CipherFinal_ex(ctx, out.data() + length, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(done) << name;
    out.resize(done ? static_cast<size_t>(length + last) : 0);
    return out;
}

void UseParameterSet(const std::string &oid) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_EQ(ENGINE_ctrl_cmd_string(zt::gost::testing::GostEngine(), "CRYPT_PARAMS", oid.c_str(), 0), 1) << oid;
#pragma GCC diagnostic pop
}

// Our agreement for an OpenSSL-made key, unwrapped by OpenSSL alone: its VKO of the recipient's private key with
// our ephemeral key and the UKM, the RFC 4357 unwrap (no diversification, wrap 1.2.643.2.2.13.0) on the engine's
// GOST 28147-89, whose MAC under the UKM must match, and the engine's decryption of our content.
TEST(GostKeysOpenssl, OpensslUnwrapsOurAgreementForItsKey) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        for (const char *algorithm : {"gost2012_256", "gost2012_512"}) {
            SCOPED_TRACE(algorithm);
            const std::string keyPem = peer / (std::string(algorithm) + "-agree.key");
            const std::string certPem = peer / (std::string(algorithm) + "-agree.pem");
            ASSERT_TRUE(peer.Run(std::string("genpkey -algorithm ") + algorithm + " -pkeyopt paramset:A -out " + keyPem) &&
                        peer.Run("req -new -x509 -days 30 -subj /CN=Agree -key " + keyPem + " -out " + certPem) &&
                        peer.Run("x509 -in " + certPem + " -outform DER -out " + certPem + ".der"));
            const Bytes certDer = ReadFile(certPem + ".der");
            PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, certDer.data(), static_cast<DWORD>(certDer.size()));
            ASSERT_NE(cert, nullptr);
            const CERT_PUBLIC_KEY_INFO &recipientKey = cert->pCertInfo->SubjectPublicKeyInfo;

            HCRYPTPROV provider = 0;
            ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
            CMSG_CONTENT_ENCRYPT_INFO info{};
            info.cbSize = sizeof info;
            info.hCryptProv = provider;
            info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>("1.2.643.2.2.21");
            info.pfnAlloc = Alloc;
            info.pfnFree = Free;
            ASSERT_TRUE(DIzeMsgDllGenContentEncryptKey(&info, 0, nullptr)) << std::hex << GetLastError();
            CRYPT_ALGORITHM_IDENTIFIER ephemeral = recipientKey.Algorithm;
            CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO recipient{};
            recipient.cbSize = sizeof recipient;
            recipient.RecipientPublicKey = recipientKey.PublicKey;
            CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO *recipients[1] = {&recipient};
            CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO encode{};
            encode.cbSize = sizeof encode;
            encode.KeyEncryptionAlgorithm.pszObjId = recipientKey.Algorithm.pszObjId;
            encode.dwKeyChoice = CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE;
            encode.pEphemeralAlgorithm = &ephemeral;
            encode.cRecipientEncryptedKeys = 1;
            encode.rgpRecipientEncryptedKeys = recipients;
            CMSG_KEY_AGREE_KEY_ENCRYPT_INFO keyInfo{};
            keyInfo.cbSize = sizeof keyInfo;
            CMSG_KEY_AGREE_KEY_ENCRYPT_INFO *keyInfos[1] = {&keyInfo};
            CMSG_KEY_AGREE_ENCRYPT_INFO encrypt{};
            encrypt.cbSize = sizeof encrypt;
            encrypt.KeyEncryptionAlgorithm = encode.KeyEncryptionAlgorithm;
            encrypt.cKeyAgreeKeyEncryptInfo = 1;
            encrypt.rgpKeyAgreeKeyEncryptInfo = keyInfos;
            ASSERT_TRUE(DIzeMsgDllExportKeyAgree(&info, &encode, &encrypt, 0, nullptr)) << std::hex << GetLastError();
            const Bytes plain = Content(3000);
            Bytes content = plain;
            DWORD length = static_cast<DWORD>(content.size());
            content.resize(content.size() + 16);
            ASSERT_TRUE(CryptEncrypt(info.hContentEncryptKey, 0, TRUE, 0, content.data(), &length,
                                     static_cast<DWORD>(content.size())));
            content.resize(length);

            // OpenSSL's side: the recipient's private key and our originator key as a SubjectPublicKeyInfo.
            BIO *bio = BIO_new_file(keyPem.c_str(), "r");
            EVP_PKEY *own = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            ASSERT_NE(own, nullptr);
            const CERT_PUBLIC_KEY_INFO &originator = encrypt.OriginatorPublicKeyInfo;
            Bytes bits{0};
            bits.insert(bits.end(), originator.PublicKey.pbData, originator.PublicKey.pbData + originator.PublicKey.cbData);
            CRYPT_ALGORITHM_IDENTIFIER asKey{recipientKey.Algorithm.pszObjId, originator.Algorithm.Parameters};
            const Bytes spki = Tlv(0x30, Cat({AlgorithmDer(asKey), Tlv(0x03, bits)}));
            const unsigned char *at = spki.data();
            EVP_PKEY *theirs = d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
            ASSERT_NE(theirs, nullptr);
            Bytes ukm(encrypt.UserKeyingMaterial.pbData, encrypt.UserKeyingMaterial.pbData + encrypt.UserKeyingMaterial.cbData);
            Bytes kek(32);
            size_t kekLength = kek.size();
            EVP_PKEY_CTX *derive = EVP_PKEY_CTX_new(own, zt::gost::testing::GostEngine());
            ASSERT_EQ(EVP_PKEY_derive_init(derive), 1);
            ASSERT_GT(EVP_PKEY_CTX_ctrl(derive, -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()),
                                        ukm.data()), 0);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(derive, theirs), 1);
            ASSERT_EQ(EVP_PKEY_derive(derive, kek.data(), &kekLength), 1);
            EVP_PKEY_CTX_free(derive);
            EVP_PKEY_free(theirs);
            EVP_PKEY_free(own);

            // AlgorithmIdentifier { 1.2.643.2.2.13.0, { encryptionParamSet } } and { encryptedKey, macKey }.
            const Bytes wrapDer(encrypt.KeyEncryptionAlgorithm.Parameters.pbData,
                                encrypt.KeyEncryptionAlgorithm.Parameters.pbData + encrypt.KeyEncryptionAlgorithm.Parameters.cbData);
            const auto wrap = Children(wrapDer);
            ASSERT_EQ(OidText(wrap.at(0)), "1.2.643.2.2.13.0");
            const std::string wrapSet = OidText(Children(wrap.at(1)).at(0));
            const Bytes keyDer(keyInfo.EncryptedKey.pbData, keyInfo.EncryptedKey.pbData + keyInfo.EncryptedKey.cbData);
            const auto wrapped = Children(keyDer);
            const Bytes encryptedKey = ContentsOf(wrapped.at(0)), mac = ContentsOf(wrapped.back());
            ASSERT_NO_FATAL_FAILURE(UseParameterSet(wrapSet));
            Bytes cek;
            for (size_t i = 0; i < encryptedKey.size(); i += 8) {
                const Bytes block = PeerCrypt("gost89-cbc", kek, Bytes(8, 0), Bytes(encryptedKey.begin() + i, encryptedKey.begin() + i + 8), false);
                cek.insert(cek.end(), block.begin(), block.end());
            }
            ASSERT_EQ(cek.size(), 32u);
            // The MAC of the key under the KEK, started from the UKM (RFC 4357 6.1): the same as the MAC from a zero
            // start of the key whose first block is added to the UKM.
            // The engine's gost-mac runs on the S-box set 1.2.643.2.2.31.1 and gost-mac-12 on 1.2.643.7.1.2.5.1.1.
            ASSERT_TRUE(wrapSet == "1.2.643.7.1.2.5.1.1" || wrapSet == "1.2.643.2.2.31.1") << wrapSet;
            zt::gost::testing::PeerDigest imit(wrapSet == "1.2.643.7.1.2.5.1.1" ? "gost-mac-12" : "gost-mac", kek);
            Bytes macInput = cek;
            for (size_t i = 0; i < 8; ++i) macInput[i] ^= ukm[i];
            imit.Update(macInput.data(), macInput.size());
            Bytes value = imit.Value();
            value.resize(4);
            EXPECT_EQ(value, mac);
            // The content: GOST 28147-89 CFB under the content parameters' set and IV.
            const Bytes params(info.ContentEncryptionAlgorithm.Parameters.pbData,
                               info.ContentEncryptionAlgorithm.Parameters.pbData + info.ContentEncryptionAlgorithm.Parameters.cbData);
            const auto fields = Children(params);
            ASSERT_NO_FATAL_FAILURE(UseParameterSet(OidText(fields.at(1))));
            EXPECT_EQ(PeerCrypt("gost89", cek, ContentsOf(fields.at(0)), content, false), plain);

            Free(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
            Free(encrypt.UserKeyingMaterial.pbData);
            Free(encrypt.OriginatorPublicKeyInfo.Algorithm.Parameters.pbData);
            Free(encrypt.OriginatorPublicKeyInfo.PublicKey.pbData);
            Free(keyInfo.EncryptedKey.pbData);
            Free(info.ContentEncryptionAlgorithm.Parameters.pbData);
            CryptDestroyKey(info.hContentEncryptKey);
            CryptReleaseContext(provider, 0);
            CertFreeCertificateContext(cert);
        }
    });
}

}  // namespace
}  // namespace zt::cms::testing::gost_keys_openssl_test
