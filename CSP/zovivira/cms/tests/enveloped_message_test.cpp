// Enveloped messages through the entry points: made for OpenSSL's recipients and opened by `openssl cms
// -decrypt`, OpenSSL's messages opened by our recipient keys, key agreement out and back, recipient
// descriptions, and the refusals and edge cases of the encoder and the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <winapi/cms_recipients.h>

#include "CMSEnvelopedMessage.h"
#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_keys_testing.h"
#include "signed_keys.h"

namespace zt::cms::testing::enveloped_message_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kEnvAes[] = "2.16.840.1.101.3.4.1.42";

// The message made through the entry points in one final update: the ContentInfo form (or the bare one);
// *error is the first failure, 0 when none.
Bytes Envelope(const CMSG_ENVELOPED_ENCODE_INFO &info, const Bytes &content, DWORD *error, bool bare = false) {
    SetLastError(0);
    Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, nullptr));
    *error = message ? 0 : GetLastError();
    if (!message) return {};
    static const BYTE none = 0;
    *error = FailureOf([&] {
        return CryptMsgUpdate(message.get(), content.empty() ? &none : content.data(),
                              static_cast<DWORD>(content.size()), TRUE);
    });
    if (*error != 0) return {};
    return Param(message.get(), bare ? CMSG_BARE_CONTENT_PARAM : CMSG_CONTENT_PARAM);
}

CMSG_ENVELOPED_ENCODE_INFO Pkcs7Info(const char *cipher, std::vector<PCERT_INFO> &recipients) {
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
    info.cRecipients = static_cast<DWORD>(recipients.size());
    info.rgpRecipients = recipients.data();
    return info;
}

CMSG_ENVELOPED_ENCODE_INFO CmsInfo(const char *cipher, std::vector<CMSG_RECIPIENT_ENCODE_INFO> &recipients) {
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
    info.cRecipients = static_cast<DWORD>(recipients.size());
    info.rgCmsRecipients = recipients.data();
    return info;
}

// A key-transport recipient of the CMS form over a certificate, named by issuer and serial or by key id.
CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO KeyTrans(const CERT_INFO &cert, const Bytes *keyId = nullptr) {
    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.KeyEncryptionAlgorithm = cert.SubjectPublicKeyInfo.Algorithm;
    info.RecipientPublicKey = cert.SubjectPublicKeyInfo.PublicKey;
    if (keyId != nullptr) {
        info.RecipientId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        info.RecipientId.KeyId = {static_cast<DWORD>(keyId->size()), const_cast<BYTE *>(keyId->data())};
    } else {
        info.RecipientId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        info.RecipientId.IssuerSerialNumber = {cert.Issuer, cert.SerialNumber};
    }
    return info;
}

// A key-agreement recipient over a certificate: the key's algorithm with its parameters, one encrypted key.
struct KeyAgree {
    explicit KeyAgree(const CERT_INFO &cert) {
        key.cbSize = sizeof key;
        key.RecipientPublicKey = cert.SubjectPublicKeyInfo.PublicKey;
        key.RecipientId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        key.RecipientId.IssuerSerialNumber = {cert.Issuer, cert.SerialNumber};
        keys[0] = keys[1] = &key;
        info.cbSize = sizeof info;
        info.KeyEncryptionAlgorithm = cert.SubjectPublicKeyInfo.Algorithm;
        info.dwKeyChoice = CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE;
        info.cRecipientEncryptedKeys = 1;
        info.rgpRecipientEncryptedKeys = keys;
    }
    CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO key{};
    CMSG_RECIPIENT_ENCRYPTED_KEY_ENCODE_INFO *keys[2] = {};
    CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO info{};
};

TEST(EnvelopedOpenssl, OpensslOpensWhatWeEnvelope) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        PeerRecipient r256(peer, "env256", "gost2012_256"), r512(peer, "env512", "gost2012_512");
        ASSERT_TRUE(r256.context && r512.context);
        ASSERT_FALSE(r256.keyId.empty());
        CERT_INFO &c256 = *r256.context->pCertInfo, &c512 = *r512.context->pCertInfo;
        BYTE value[] = {0x0C, 0x03, 'a', 'b', 'c'};
        CRYPT_ATTR_BLOB values[] = {{sizeof value, value}};
        CRYPT_ATTRIBUTE attribute{const_cast<char *>("1.2.840.113549.1.9.2"), 1, values};
        for (const char *cipher : {kGost89, kMagma, kKuznyechik}) {
            for (size_t size : {size_t{0}, size_t{1}, size_t{4097}}) {
                SCOPED_TRACE(std::string(cipher) + " " + std::to_string(size));
                const Bytes plain = Content(size);
                Bytes opened;
                DWORD error = 0;
                // The PKCS#7 form, one recipient of each size.
                for (const PeerRecipient *r : {&r256, &r512}) {
                    std::vector<PCERT_INFO> recipients{r->context->pCertInfo};
                    const CMSG_ENVELOPED_ENCODE_INFO pkcs7 = Pkcs7Info(cipher, recipients);
                    const Bytes message = Envelope(pkcs7, plain, &error);
                    ASSERT_EQ(error, 0u) << std::hex << error;
                    EXPECT_GE(CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_ENVELOPED, &pkcs7, nullptr,
                                                             static_cast<DWORD>(size)),
                              message.size());
                    ASSERT_TRUE(r->Opens(peer, message, &opened));
                    ExpectOpened(opened, plain, cipher);
                }
                // The CMS form: two recipients, the first by key identifier, with an unprotected attribute; the
                // bare form wrapped here.
                CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO byKeyId = KeyTrans(c256, &r256.keyId), bySerial = KeyTrans(c512);
                std::vector<CMSG_RECIPIENT_ENCODE_INFO> recipients{{CMSG_KEY_TRANS_RECIPIENT, {&byKeyId}},
                                                                   {CMSG_KEY_TRANS_RECIPIENT, {&bySerial}}};
                CMSG_ENVELOPED_ENCODE_INFO info = CmsInfo(cipher, recipients);
                info.cUnprotectedAttr = 1;
                info.rgUnprotectedAttr = &attribute;
                const Bytes bare = Envelope(info, plain, &error, true);
                ASSERT_EQ(error, 0u) << std::hex << error;
                EXPECT_GE(CryptMsgCalculateEncodedLength(kEncoding, CMSG_BARE_CONTENT_FLAG, CMSG_ENVELOPED, &info,
                                                         nullptr, static_cast<DWORD>(size)),
                          bare.size());
                const Bytes message = Tlv(0x30, Cat({FromHex("06 09 2A 86 48 86 F7 0D 01 07 03"), Tlv(0xA0, bare)}));
                EXPECT_EQ(Children(bare).at(0), Bytes({0x02, 0x01, 0x02}));  // a key-id recipient: version 2
                for (const PeerRecipient *r : {&r256, &r512}) {
                    ASSERT_TRUE(r->Opens(peer, message, &opened));
                    ExpectOpened(opened, plain, cipher);
                }
            }
        }
        // A megabyte of GOST 28147-89 content.
        const Bytes large = Content(1 << 20);
        std::vector<PCERT_INFO> one{&c256};
        DWORD error = 0;
        const Bytes message = Envelope(Pkcs7Info(kGost89, one), large, &error);
        ASSERT_EQ(error, 0u);
        Bytes opened;
        ASSERT_TRUE(r256.Opens(peer, message, &opened));
        EXPECT_EQ(opened, large);
        // AES content asked for a GOST recipient is made with GOST 28147-89 in a copy; the caller's structure
        // keeps its AES.
        CMSG_ENVELOPED_ENCODE_INFO aes = Pkcs7Info(kEnvAes, one);
        const Bytes before(reinterpret_cast<const BYTE *>(&aes), reinterpret_cast<const BYTE *>(&aes + 1));
        const Bytes small = Content(100);
        const Bytes repaired = Envelope(aes, small, &error);
        ASSERT_EQ(error, 0u) << std::hex << error;
        EXPECT_EQ(Bytes(reinterpret_cast<const BYTE *>(&aes), reinterpret_cast<const BYTE *>(&aes + 1)), before);
        const Bytes gost89 = FromHex("06 06 2A 85 03 02 02 15");
        EXPECT_NE(std::search(repaired.begin(), repaired.end(), gost89.begin(), gost89.end()), repaired.end());
        ASSERT_TRUE(r256.Opens(peer, repaired, &opened));
        EXPECT_EQ(opened, small);
    });
}

TEST(EnvelopedOpenssl, WithoutTheRepairAesForAGostRecipientIsRefused) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\Zovivira\\repair_bad_algs", 0), 0u);
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        PeerRecipient r256(peer, "envaes", "gost2012_256");
        ASSERT_TRUE(r256.context);
        std::vector<PCERT_INFO> one{r256.context->pCertInfo};
        DWORD error = 0;
        EXPECT_TRUE(Envelope(Pkcs7Info(kEnvAes, one), Content(100), &error).empty());
        EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO)) << "the content-key generator makes GOST keys only";
    });
}

TEST(EnvelopedOpenssl, OurRecipientKeysOpenOpensslMessages) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        OurRecipient ours[] = {
            MakeOurRecipient(peer, PROV_GOST_2012_256, "env-256", "1.2.643.7.1.1.3.2", "gost2012_256"),
            MakeOurRecipient(peer, PROV_GOST_2012_512, "env-512", "1.2.643.7.1.1.3.3", "gost2012_512"),
            MakeOurRecipient(peer, PROV_GOST_2001_DH, "env-2001", "1.2.643.2.2.3", "gost2001"),
        };
        const Bytes plain = Content(5000);
        WriteFile(peer / "plain", plain);
        for (const OurRecipient &r : ours) {
            ASSERT_TRUE(peer.Run("x509 -in " + r.certificatePem + " -outform DER -out " + (peer / "cert.der")));
            const Bytes certDer = ReadFile(peer / "cert.der");
            PCCERT_CONTEXT cert =
                CertCreateCertificateContext(kEncoding, certDer.data(), static_cast<DWORD>(certDer.size()));
            ASSERT_NE(cert, nullptr);
            // GOST R 34.10-2001 keys take GOST 28147-89 content only.
            const bool only89 = &r == &ours[2];
            for (const char *cipher : {"gost89", "magma-ctr-acpkm", "kuznyechik-ctr-acpkm"}) {
                if (only89 && std::string(cipher) != "gost89") continue;
                for (const char *form : {"", "-stream"}) {
                    SCOPED_TRACE(r.certificatePem + " " + cipher + " " + form);
                    ASSERT_TRUE(peer.Run(std::string("cms -encrypt -binary ") + form + " -" + cipher + " -in " +
                                         (peer / "plain") + " -outform DER -out " + (peer / "theirs.der") + " " +
                                         r.certificatePem));
                    const Bytes file = ReadFile(peer / "theirs.der");
                    const bool der = *form == 0;
                    // The EnvelopedData cut from the file: the content of [0] (definite forms only).
                    const auto top = Children(file);
                    ASSERT_EQ(top.size(), der ? 2u : 0u) << file.size();
                    const Bytes enveloped = der ? Children(top[1]).at(0) : Bytes();
                    for (DWORD type : {0u, static_cast<DWORD>(CMSG_ENVELOPED)}) {
                        if (!der && type != 0) continue;
                        for (bool control16 : {false, true}) {
                            DWORD error = 0;
                            Message message(DecodeWhole(type, type == 0 ? file : enveloped, error));
                            ASSERT_EQ(error, 0u) << std::hex << error;
                            EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), Bytes());
                            ASSERT_EQ(DecryptTransport(message.get(), r.provider, 0, control16), 0u);
                            EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), plain);
                            if (der) {
                                EXPECT_EQ(Param(message.get(), CMSG_BARE_CONTENT_PARAM), enveloped);
                                EXPECT_EQ(Param(message.get(), CMSG_ENCODED_MESSAGE), enveloped);
                            }
                            // The PKCS#7 description names the certificate's issuer and serial number.
                            const Bytes blob = Param(message.get(), CMSG_RECIPIENT_INFO_PARAM, 0);
                            const auto *named = reinterpret_cast<const CERT_INFO *>(blob.data());
                            EXPECT_TRUE(CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer,
                                                                   const_cast<CERT_NAME_BLOB *>(&named->Issuer)));
                            EXPECT_TRUE(CertCompareIntegerBlob(&cert->pCertInfo->SerialNumber,
                                                               const_cast<CRYPT_INTEGER_BLOB *>(&named->SerialNumber)));
                        }
                    }
                }
            }
            CertFreeCertificateContext(cert);
        }
        // A GOST recipient beside a KEK recipient: counted both, opened through the key transport.
        ASSERT_TRUE(peer.Run("cms -encrypt -binary -gost89 -in " + (peer / "plain") + " -outform DER -out " +
                             (peer / "kek.der") + " -recip " + ours[0].certificatePem +
                             " -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0A0B"));
        DWORD error = 0;
        Message kek(DecodeWhole(0, ReadFile(peer / "kek.der"), error));
        ASSERT_EQ(error, 0u);
        DWORD count = 0, size = sizeof count;
        ASSERT_TRUE(CryptMsgGetParam(kek.get(), CMSG_CMS_RECIPIENT_COUNT_PARAM, 0, &count, &size));
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(
            FailureOf([&] { return CryptMsgGetParam(kek.get(), CMSG_CMS_RECIPIENT_INFO_PARAM, 1, nullptr, &size); }),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(DecryptTransport(kek.get(), ours[0].provider, 1, false), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_EQ(DecryptTransport(kek.get(), ours[0].provider, 0, false), 0u);
        EXPECT_EQ(Param(kek.get(), CMSG_CONTENT_PARAM), plain);
        // OMAC content is refused: its MAC is checked nowhere.
        ASSERT_TRUE(peer.Run("cms -encrypt -binary -kuznyechik-ctr-acpkm-omac -in " + (peer / "plain") +
                             " -outform DER -out " + (peer / "omac.der") + " " + ours[0].certificatePem));
        Message omac(DecodeWhole(0, ReadFile(peer / "omac.der"), error));
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(DecryptTransport(omac.get(), ours[0].provider, 0, true), NTE_BAD_ALGID);
        EXPECT_EQ(Param(omac.get(), CMSG_CONTENT_PARAM), Bytes());
        for (OurRecipient &r : ours) CryptReleaseContext(r.provider, 0);
    });
}

// The description of parameter 36 at an index, kept in its own buffer.
std::vector<unsigned char> CmsRecipient(HCRYPTMSG message, DWORD index) {
    DWORD size = 0;
    EXPECT_TRUE(CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_INFO_PARAM, index, nullptr, &size));
    std::vector<unsigned char> blob(size);
    EXPECT_TRUE(CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_INFO_PARAM, index, blob.data(), &size));
    return blob;
}

DWORD DecryptAgreement(HCRYPTMSG message, HCRYPTPROV provider, DWORD index, const std::vector<unsigned char> &blob) {
    const auto *info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(blob.data());
    CMSG_CTRL_KEY_AGREE_DECRYPT_PARA para{};
    para.cbSize = sizeof para;
    para.hCryptProv = provider;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.pKeyAgree = info->pKeyAgree;
    para.dwRecipientIndex = index;
    para.OriginatorPublicKey = info->pKeyAgree->OriginatorPublicKeyInfo.PublicKey;
    return FailureOf([&] { return CryptMsgControl(message, 0, CMSG_CTRL_KEY_AGREE_DECRYPT, &para); });
}

// Our recipient keys with certificates of their own, read back as CERT_INFO.
struct OurKeys {
    OurKeys() {
        InstallCarrier();
        recipients.push_back(
            MakeOurRecipient(peer, PROV_GOST_2012_256, "kari-256", "1.2.643.7.1.1.3.2", "gost2012_256"));
        recipients.push_back(
            MakeOurRecipient(peer, PROV_GOST_2012_512, "kari-512", "1.2.643.7.1.1.3.3", "gost2012_512"));
        for (const OurRecipient &r : recipients) {
            peer.Run("x509 -in " + r.certificatePem + " -outform DER -out " + r.certificatePem + ".der");
            const Bytes der = ReadFile(r.certificatePem + ".der");
            certs.push_back(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
            EXPECT_NE(certs.back(), nullptr);
        }
    }
    ~OurKeys() {
        for (PCCERT_CONTEXT cert : certs)
            if (cert) CertFreeCertificateContext(cert);
        for (OurRecipient &r : recipients) CryptReleaseContext(r.provider, 0);
    }
    Peer peer;
    std::vector<OurRecipient> recipients;
    std::vector<PCCERT_CONTEXT> certs;
};

TEST(EnvelopedMessage, KeyAgreementRecipientsOpenWhatIsMadeForThem) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        OurKeys keys;
        ASSERT_TRUE(keys.certs[0] && keys.certs[1]);
        for (const char *cipher : {kGost89, kMagma, kKuznyechik}) {
            for (size_t k = 0; k < keys.certs.size(); ++k) {
                SCOPED_TRACE(std::string(cipher) + " key " + std::to_string(k));
                KeyAgree agree(*keys.certs[k]->pCertInfo);
                CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO transport = KeyTrans(*keys.certs[1 - k]->pCertInfo);
                std::vector<CMSG_RECIPIENT_ENCODE_INFO> recipients{{CMSG_KEY_AGREE_RECIPIENT, {nullptr}},
                                                                   {CMSG_KEY_TRANS_RECIPIENT, {&transport}}};
                recipients[0].pKeyAgree = &agree.info;
                const Bytes plain = Content(3000);
                DWORD error = 0;
                const Bytes message = Envelope(CmsInfo(cipher, recipients), plain, &error);
                ASSERT_EQ(error, 0u) << std::hex << error;
                // A fresh decoder: the agreement through control 17, the transport through control 2. The DER set
                // puts the transport (a SEQUENCE) before the agreement ([1]).
                Message decoded(DecodeWhole(0, message, error));
                ASSERT_EQ(error, 0u);
                DWORD version = 0, size = sizeof version;
                ASSERT_TRUE(CryptMsgGetParam(decoded.get(), CMSG_VERSION_PARAM, 0, &version, &size));
                EXPECT_EQ(version, 2u);
                const std::vector<unsigned char> blob = CmsRecipient(decoded.get(), 1);
                const auto *info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(blob.data());
                ASSERT_EQ(info->dwRecipientChoice, CMSG_KEY_AGREE_RECIPIENT);
                EXPECT_EQ(info->pKeyAgree->dwVersion, 3u);
                EXPECT_EQ(info->pKeyAgree->dwOriginatorChoice, CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY);
                EXPECT_EQ(info->pKeyAgree->cRecipientEncryptedKeys, 1u);
                ASSERT_EQ(DecryptAgreement(decoded.get(), keys.recipients[k].provider, 1, blob), 0u);
                EXPECT_EQ(Param(decoded.get(), CMSG_CONTENT_PARAM), plain);
                EXPECT_EQ(DecryptTransport(decoded.get(), keys.recipients[1 - k].provider, 0, false), 0u);
                EXPECT_EQ(Param(decoded.get(), CMSG_CONTENT_PARAM), plain);
                // Control 2 on an agreement and control 17 on a key transport are refused.
                EXPECT_EQ(DecryptTransport(decoded.get(), keys.recipients[k].provider, 1, false),
                          static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                EXPECT_EQ(DecryptAgreement(decoded.get(), keys.recipients[k].provider, 0, blob),
                          static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                WriteFile(keys.peer / "kari.der", message);
                EXPECT_TRUE(keys.peer.Run("cms -cmsout -print -inform DER -in " + (keys.peer / "kari.der") + " > " +
                                          (keys.peer / "kari.txt")));
            }
        }
    });
}

TEST(EnvelopedMessage, EncoderEdgesAndRefusals) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        OurKeys keys;
        CERT_INFO &cert = *keys.certs[0]->pCertInfo;
        std::vector<PCERT_INFO> one{&cert}, none;
        const Bytes plain = Content(100);
        DWORD error = 0;

        // Bare and ContentInfo forms: 30 len 06 09 <envelopedData> A0 len <bare>.
        {
            const CMSG_ENVELOPED_ENCODE_INFO info = Pkcs7Info(kGost89, one);
            Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, nullptr));
            ASSERT_TRUE(message);
            // Nothing is encoded before the content is encrypted.
            EXPECT_EQ(ParamFailure(message.get(), CMSG_CONTENT_PARAM, false), static_cast<DWORD>(ERROR_MORE_DATA));
            ASSERT_TRUE(CryptMsgUpdate(message.get(), plain.data(), static_cast<DWORD>(plain.size()), TRUE));
            const Bytes bare = Param(message.get(), CMSG_BARE_CONTENT_PARAM);
            const Bytes full = Param(message.get(), CMSG_CONTENT_PARAM);
            const Bytes prefix = FromHex("06 09 2A 86 48 86 F7 0D 01 07 03");
            const auto parts = Children(full);
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[0], prefix);
            EXPECT_EQ(Children(parts[1]).at(0), bare);
            EXPECT_EQ(full[0], 0x30);
            EXPECT_EQ(parts[1][0], 0xA0);
            Message decoded(DecodeWhole(0, full, error));
            ASSERT_EQ(error, 0u);
            ASSERT_EQ(DecryptTransport(decoded.get(), keys.recipients[0].provider, 0, false), 0u);
            EXPECT_EQ(Param(decoded.get(), CMSG_CONTENT_PARAM), plain);
        }

        struct Case {
            const char *name;
            std::function<void(CMSG_ENVELOPED_ENCODE_INFO &)> change;
            DWORD failure;
            DWORD version, recipients;
        };
        CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO transport = KeyTrans(cert);
        KeyAgree agree(cert);
        std::vector<CMSG_RECIPIENT_ENCODE_INFO> agreeFirst{{CMSG_KEY_AGREE_RECIPIENT, {nullptr}}};
        agreeFirst[0].pKeyAgree = &agree.info;
        std::vector<CMSG_RECIPIENT_ENCODE_INFO> mailList{{CMSG_MAIL_LIST_RECIPIENT, {&transport}}};
        BYTE value[] = {0x05, 0x00};
        CRYPT_ATTR_BLOB values[] = {{sizeof value, value}};
        CRYPT_ATTRIBUTE attribute{const_cast<char *>("1.2.3.4"), 1, values};
        const Case cases[] = {
            {"short cbSize, null rgpRecipients",
             [](auto &info) {
                 info.cbSize = offsetof(CMSG_ENVELOPED_ENCODE_INFO, rgCmsRecipients);
                 info.rgpRecipients = nullptr;
             },
             ERROR_INVALID_PARAMETER, 0, 0},
            {"both forms: PKCS#7 used, version by the CMS form",
             [&](auto &info) { info.rgCmsRecipients = agreeFirst.data(); }, 0, 2, 1},
            {"version 0 with unprotected attributes",
             [&](auto &info) {
                 info.cUnprotectedAttr = 1;
                 info.rgUnprotectedAttr = &attribute;
             },
             0, 0, 1},
            {"zero recipients",
             [&](auto &info) {
                 info.cRecipients = 0;
                 info.rgpRecipients = none.data() ? none.data() : one.data();
             },
             0, 0, 0},
            {"CTR-ACPKM with OMAC (Magma)",
             [](auto &info) { info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.5.1.2"); },
             NTE_BAD_ALGID, 0, 0},
            {"CTR-ACPKM with OMAC (Kuznyechik)",
             [](auto &info) { info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.5.2.2"); },
             NTE_BAD_ALGID, 0, 0},
            {"a mail-list recipient",
             [&](auto &info) {
                 info.rgpRecipients = nullptr;
                 info.rgCmsRecipients = mailList.data();
             },
             static_cast<DWORD>(E_INVALIDARG), 0, 0},
            {"an agreement with two encrypted keys",
             [&](auto &info) {
                 agree.info.cRecipientEncryptedKeys = 2;
                 info.rgpRecipients = nullptr;
                 info.rgCmsRecipients = agreeFirst.data();
             },
             static_cast<DWORD>(E_INVALIDARG), 0, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            agree.info.cRecipientEncryptedKeys = 1;
            CMSG_ENVELOPED_ENCODE_INFO info = Pkcs7Info(kGost89, one);
            c.change(info);
            const Bytes message = Envelope(info, Bytes(), &error, true);
            ASSERT_EQ(error, c.failure) << std::hex << error;
            if (c.failure != 0) continue;
            const auto fields = Children(message);
            EXPECT_EQ(fields.at(0), Bytes({0x02, 0x01, static_cast<BYTE>(c.version)}));
            EXPECT_EQ(Children(fields.at(1)).size(), c.recipients);
            // Zero bytes of content give an encryptedContent of zero bytes: [0] with no octets.
            const auto content = Children(fields.at(2));
            ASSERT_EQ(content.size(), 3u);
            EXPECT_EQ(content[2], Bytes({0x80, 0x00}));
        }
        // Detached enveloped messages are refused when opened.
        CMSG_ENVELOPED_ENCODE_INFO info = Pkcs7Info(kGost89, one);
        EXPECT_EQ(FailureOf([&] {
                      return CryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, CMSG_ENVELOPED, &info, nullptr,
                                                  nullptr) != nullptr;
                  }),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // An RSA recipient: no key function makes it.
        TestSigner rsa = MakeSigner(KeyKind::Rsa2048);
        std::vector<PCERT_INFO> rsaOne{rsa.context->pCertInfo};
        Envelope(Pkcs7Info(kGost89, rsaOne), plain, &error);
        EXPECT_NE(error, 0u);
        ReleaseSigner(rsa);
    });
}

// What the wiping holder gave back: for each block, whether it was all zeros when it went.
std::vector<bool> &WipedBlocks() {
    static std::vector<bool> blocks;
    return blocks;
}

void NoteWiped(const unsigned char *block, size_t size) {
    WipedBlocks().push_back(std::all_of(block, block + size, [](unsigned char b) { return b == 0; }));
}

// Sets byte `at` of a copy.
Bytes Changed(Bytes bytes, size_t at, BYTE value) {
    bytes.at(at) = value;
    return bytes;
}

TEST(EnvelopedMessage, DecoderEdgesAndDescriptions) {
    REQUIRE_PEERS();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        OurKeys keys;
        CERT_INFO &cert = *keys.certs[0]->pCertInfo;
        KeyAgree agree(*keys.certs[1]->pCertInfo);
        CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO transport = KeyTrans(cert);
        std::vector<CMSG_RECIPIENT_ENCODE_INFO> recipients{{CMSG_KEY_TRANS_RECIPIENT, {&transport}},
                                                           {CMSG_KEY_AGREE_RECIPIENT, {nullptr}}};
        recipients[1].pKeyAgree = &agree.info;
        const Bytes plain = Content(64);
        DWORD error = 0;
        const Bytes bare = Envelope(CmsInfo(kGost89, recipients), plain, &error, true);
        ASSERT_EQ(error, 0u) << std::hex << error;
        HCRYPTPROV transportKey = keys.recipients[0].provider;

        Message message(DecodeWhole(CMSG_ENVELOPED, bare, error));
        ASSERT_EQ(error, 0u);
        // Parameter 2 before any control is empty; 19 then 36 for one index give both layouts.
        EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), Bytes());
        const Bytes plainBlob = Param(message.get(), CMSG_RECIPIENT_INFO_PARAM, 0);
        const auto *named = reinterpret_cast<const CERT_INFO *>(plainBlob.data());
        EXPECT_TRUE(CertCompareIntegerBlob(&cert.SerialNumber, const_cast<CRYPT_INTEGER_BLOB *>(&named->SerialNumber)));
        const std::vector<unsigned char> cmsBlob = CmsRecipient(message.get(), 0);
        const auto *cms = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(cmsBlob.data());
        ASSERT_EQ(cms->dwRecipientChoice, CMSG_KEY_TRANS_RECIPIENT);
        EXPECT_TRUE(CertCompareCertificateName(kEncoding, &cert.Issuer,
                                               &cms->pKeyTrans->RecipientId.IssuerSerialNumber.Issuer));
        // Every pointer of a description lies inside it.
        auto inside = [&](const void *p, size_t n) {
            const auto *b = static_cast<const unsigned char *>(p);
            return n == 0 || (b >= cmsBlob.data() && b + n <= cmsBlob.data() + cmsBlob.size());
        };
        EXPECT_TRUE(inside(cms->pKeyTrans->EncryptedKey.pbData, cms->pKeyTrans->EncryptedKey.cbData));
        EXPECT_TRUE(inside(cms->pKeyTrans->KeyEncryptionAlgorithm.pszObjId,
                           strlen(cms->pKeyTrans->KeyEncryptionAlgorithm.pszObjId) + 1));
        // The agreement is no PKCS#7 recipient; indexes past the list fail with 0x80091008.
        DWORD size = 0;
        EXPECT_EQ(
            FailureOf([&] { return CryptMsgGetParam(message.get(), CMSG_RECIPIENT_INFO_PARAM, 1, nullptr, &size); }),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        for (DWORD param : {CMSG_RECIPIENT_INFO_PARAM, CMSG_CMS_RECIPIENT_INFO_PARAM})
            EXPECT_EQ(FailureOf([&] { return CryptMsgGetParam(message.get(), param, 2, nullptr, &size); }),
                      CRYPT_E_INVALID_INDEX);
        EXPECT_EQ(DecryptTransport(message.get(), transportKey, 2, false), CRYPT_E_INVALID_INDEX);
        // The wrong key fails the decryption and leaves no content; the right one twice gives the same content.
        EXPECT_NE(DecryptTransport(message.get(), keys.recipients[1].provider, 0, false), 0u);
        EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), Bytes());
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(DecryptTransport(message.get(), transportKey, 0, round == 1), 0u);
            EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), plain);
        }
        EXPECT_EQ(Param(message.get(), CMSG_BARE_CONTENT_PARAM), bare);
        const Bytes inner = Param(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(inner.data())), "1.2.840.113549.1.7.1");

        // Without encryptedContent the control fails after the key came and went; with an empty one the content
        // is empty. EnvelopedData { version, recipientInfos, EncryptedContentInfo { type, algorithm, [0] } }.
        auto fields = Children(bare);
        auto encrypted = Children(fields.at(2));
        auto rebuild = [&](std::initializer_list<Bytes> contentFields) {
            return Tlv(0x30, Cat({fields[0], fields[1], Tlv(0x30, Cat(contentFields))}));
        };
        {
            Message absent(DecodeWhole(CMSG_ENVELOPED, rebuild({encrypted[0], encrypted[1]}), error));
            ASSERT_EQ(error, 0u);
            EXPECT_EQ(DecryptTransport(absent.get(), transportKey, 0, false),
                      static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            Message empty(DecodeWhole(CMSG_ENVELOPED, rebuild({encrypted[0], encrypted[1], {0x80, 0x00}}), error));
            ASSERT_EQ(error, 0u);
            EXPECT_EQ(DecryptTransport(empty.get(), transportKey, 0, false), 0u);
            EXPECT_EQ(Param(empty.get(), CMSG_CONTENT_PARAM), Bytes());
        }
        // The agreement (index 1) taken apart: { version, [0] originator, [1] ukm, algorithm, keys }.
        const auto set = Children(fields.at(1));
        ASSERT_EQ(set.size(), 2u);
        const auto kari = Children(set[1]);
        ASSERT_EQ(kari.size(), 5u);
        auto withKari = [&](std::initializer_list<Bytes> parts) {
            return Tlv(0x30, Cat({fields[0], Tlv(0x31, Cat({set[0], Tlv(0xA1, Cat(parts))})), fields[2]}));
        };
        {
            // An originator named by issuer and serial number is refused by 36 and by control 17.
            const Bytes byIssuer =
                withKari({kari[0], Tlv(0xA0, FromHex("30 05 30 00 02 01 01")), kari[2], kari[3], kari[4]});
            Message other(DecodeWhole(CMSG_ENVELOPED, byIssuer, error));
            ASSERT_EQ(error, 0u);
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgGetParam(other.get(), CMSG_CMS_RECIPIENT_INFO_PARAM, 1, nullptr, &size);
                      }),
                      static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            const std::vector<unsigned char> ours = CmsRecipient(message.get(), 1);
            EXPECT_EQ(DecryptAgreement(other.get(), keys.recipients[1].provider, 1, ours),
                      static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(DecryptAgreement(message.get(), keys.recipients[1].provider, 1, ours), 0u);
            EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), plain);
        }
        // A key-encryption OID of 31 characters fits its 32-byte slot, one of 32 does not; every pointer of the
        // description lies inside it.
        const auto algorithm = Children(kari[3]);
        for (const char *oid : {"1.2.643.7.1.1.6.1.1.2.3.4.5.6.7", "1.2.643.7.1.1.6.1.1.2.3.4.5.6.78"}) {
            SCOPED_TRACE(oid);
            const Bytes changed =
                withKari({kari[0], kari[1], kari[2], Tlv(0x30, Cat({OidDer(oid), algorithm.at(1)})), kari[4]});
            Message longer(DecodeWhole(CMSG_ENVELOPED, changed, error));
            ASSERT_EQ(error, 0u);
            if (strlen(oid) > 31) {
                EXPECT_EQ(FailureOf([&] {
                              return CryptMsgGetParam(longer.get(), CMSG_CMS_RECIPIENT_INFO_PARAM, 1, nullptr, &size);
                          }),
                          static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                continue;
            }
            const std::vector<unsigned char> blob = CmsRecipient(longer.get(), 1);
            auto within = [&](const void *p, size_t n) {
                const auto *b = static_cast<const unsigned char *>(p);
                return n == 0 || (b >= blob.data() && b + n <= blob.data() + blob.size());
            };
            const auto *info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(blob.data());
            const CMSG_KEY_AGREE_RECIPIENT_INFO &agreement = *info->pKeyAgree;
            EXPECT_EQ(std::string(agreement.KeyEncryptionAlgorithm.pszObjId), oid);
            EXPECT_TRUE(within(agreement.KeyEncryptionAlgorithm.pszObjId, 32));
            EXPECT_TRUE(within(agreement.KeyEncryptionAlgorithm.Parameters.pbData,
                               agreement.KeyEncryptionAlgorithm.Parameters.cbData));
            EXPECT_TRUE(within(agreement.OriginatorPublicKeyInfo.Algorithm.pszObjId, 32));
            EXPECT_TRUE(within(agreement.OriginatorPublicKeyInfo.PublicKey.pbData,
                               agreement.OriginatorPublicKeyInfo.PublicKey.cbData));
            EXPECT_TRUE(within(agreement.UserKeyingMaterial.pbData, agreement.UserKeyingMaterial.cbData));
            ASSERT_TRUE(within(agreement.rgpRecipientEncryptedKeys, sizeof(void *)));
            const CMSG_RECIPIENT_ENCRYPTED_KEY_INFO *key = agreement.rgpRecipientEncryptedKeys[0];
            ASSERT_TRUE(within(key, sizeof *key));
            EXPECT_TRUE(within(key->EncryptedKey.pbData, key->EncryptedKey.cbData));
            EXPECT_TRUE(within(key->RecipientId.IssuerSerialNumber.Issuer.pbData,
                               key->RecipientId.IssuerSerialNumber.Issuer.cbData));
            EXPECT_TRUE(within(key->RecipientId.IssuerSerialNumber.SerialNumber.pbData,
                               key->RecipientId.IssuerSerialNumber.SerialNumber.cbData));
        }
        // The KExp15 import is chosen by the exact OID: one digit more takes the plain import, which fails.
        {
            std::vector<CMSG_RECIPIENT_ENCODE_INFO> only{{CMSG_KEY_TRANS_RECIPIENT, {&transport}}};
            const Bytes kuznyechik = Envelope(CmsInfo(kKuznyechik, only), plain, &error, true);
            ASSERT_EQ(error, 0u);
            const auto parts = Children(kuznyechik);
            const auto ktri = Children(Children(parts.at(1)).at(0));
            const auto wrap = Children(ktri.at(2));
            ASSERT_EQ(wrap.at(0), OidDer("1.2.643.7.1.1.7.2.1"));
            for (const char *oid : {"1.2.643.7.1.1.7.2.1", "1.2.643.7.1.1.7.2.11"}) {
                SCOPED_TRACE(oid);
                const Bytes changed =
                    Tlv(0x30, Cat({parts[0],
                                   Tlv(0x31, Tlv(0x30, Cat({ktri[0], ktri[1], Tlv(0x30, Cat({OidDer(oid), wrap.at(1)})),
                                                            ktri[3]}))),
                                   parts[2]}));
                Message decoded(DecodeWhole(CMSG_ENVELOPED, changed, error));
                ASSERT_EQ(error, 0u);
                const DWORD failure = DecryptTransport(decoded.get(), transportKey, 0, false);
                EXPECT_EQ(failure == 0, strlen(oid) == 19) << std::hex << failure;
            }
        }
        // No plaintext stays in released memory: an encoder closed before its final update (its growth gave back
        // a block too), a decoder's content when released and after a failed decryption.
        SetWipedBytesObserver(NoteWiped);
        {
            WipedBlocks().clear();
            std::vector<CMSG_RECIPIENT_ENCODE_INFO> only{{CMSG_KEY_TRANS_RECIPIENT, {&transport}}};
            const CMSG_ENVELOPED_ENCODE_INFO info = CmsInfo(kGost89, only);
            Message encoder(CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, nullptr));
            ASSERT_TRUE(encoder);
            const Bytes part = Content(3000);
            ASSERT_TRUE(CryptMsgUpdate(encoder.get(), part.data(), static_cast<DWORD>(part.size()), FALSE));
            ASSERT_TRUE(CryptMsgUpdate(encoder.get(), part.data(), static_cast<DWORD>(part.size()), FALSE));
        }
        EXPECT_EQ(WipedBlocks(), std::vector<bool>({true, true}));
        {
            WipedBlocks().clear();
            Message decoded(DecodeWhole(CMSG_ENVELOPED, bare, error));
            ASSERT_EQ(DecryptTransport(decoded.get(), transportKey, 0, false), 0u);
            EXPECT_NE(DecryptTransport(decoded.get(), keys.recipients[1].provider, 0, false), 0u);
            EXPECT_EQ(WipedBlocks(), std::vector<bool>({true}));
            ASSERT_EQ(DecryptTransport(decoded.get(), transportKey, 0, false), 0u);
        }
        EXPECT_EQ(WipedBlocks(), std::vector<bool>({true, true}));
        SetWipedBytesObserver(nullptr);
        // An originator nested in indefinite lengths past 64 levels fails to decode.
        {
            Bytes nested;
            for (int level = 0; level < 100; ++level) nested.insert(nested.end(), {0xA0, 0x80});
            nested.insert(nested.end(), 200, 0x00);
            const Bytes deep = withKari({kari[0], Tlv(0xA0, nested), kari[2], kari[3], kari[4]});
            Message refused(DecodeWhole(CMSG_ENVELOPED, deep, error));
            EXPECT_NE(error, 0u);
        }
        // Every prefix and a changed length octet fail with a code and never crash.
        for (size_t n = 0; n < bare.size(); ++n) {
            Message prefix(
                DecodeWhole(CMSG_ENVELOPED, Bytes(bare.begin(), bare.begin() + static_cast<long>(n)), error));
            EXPECT_NE(error, 0u) << n;
        }
        for (size_t at : {size_t{1}, size_t{3}, size_t{5}}) {
            for (BYTE value : {BYTE{0x00}, BYTE{0x7F}, BYTE{0xFF}}) {
                Message changed(DecodeWhole(CMSG_ENVELOPED, Changed(bare, at, value), error));
                DWORD count = 0;
                size = sizeof count;
                if (error == 0) CryptMsgGetParam(changed.get(), CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size);
            }
        }
    });
}

// OpenSSL's messages for recipients that nothing here opens: counted and, for key transport and agreement,
// described; the decrypt controls on them fail with the import function's code or the recipient texts.
TEST(EnvelopedMessage, ForeignRecipientsAreCountedAndDescribed) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        struct Case {
            const char *file;
            DWORD count;
            DWORD plain19, cms36;  // 0: described
        } cases[] = {
            {"enveloped-rsa-ec", 2, 0, 0},
            {"enveloped-kek", 1, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
            {"enveloped-pwri", 1, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        };
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.file);
            DWORD error = 0;
            Message message(DecodeWhole(0, ReadFile(std::string(ZT_TEST_VECTORS) + "/cms/" + c.file + ".der"), error));
            ASSERT_EQ(error, 0u);
            for (DWORD param : {CMSG_RECIPIENT_COUNT_PARAM, CMSG_CMS_RECIPIENT_COUNT_PARAM}) {
                DWORD count = 0, size = sizeof count;
                ASSERT_TRUE(CryptMsgGetParam(message.get(), param, 0, &count, &size));
                EXPECT_EQ(count, c.count);
            }
            DWORD size = 0;
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgGetParam(message.get(), CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &size);
                      }),
                      c.plain19);
            EXPECT_EQ(FailureOf([&] {
                          return CryptMsgGetParam(message.get(), CMSG_CMS_RECIPIENT_INFO_PARAM, 0, nullptr, &size);
                      }),
                      c.cms36);
            for (DWORD index = 0; index < c.count; ++index) {
                const DWORD failure = DecryptTransport(message.get(), provider, index, false);
                EXPECT_NE(failure, 0u);
                if (c.plain19 != 0) {
                    EXPECT_EQ(failure, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                }
                EXPECT_EQ(Param(message.get(), CMSG_CONTENT_PARAM), Bytes());
            }
        }
        // The RSA recipient of enveloped-rsa-ec: described by 36; the import finds no exchange key in the context.
        DWORD error = 0;
        Message rsa(DecodeWhole(0, ReadFile(std::string(ZT_TEST_VECTORS) + "/cms/enveloped-rsa-ec.der"), error));
        const std::vector<unsigned char> first = CmsRecipient(rsa.get(), 0), second = CmsRecipient(rsa.get(), 1);
        const auto *a = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(first.data());
        const auto *b = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(second.data());
        ASSERT_EQ(a->dwRecipientChoice, CMSG_KEY_TRANS_RECIPIENT);
        EXPECT_EQ(std::string(a->pKeyTrans->KeyEncryptionAlgorithm.pszObjId), "1.2.840.113549.1.1.1");
        ASSERT_EQ(b->dwRecipientChoice, CMSG_KEY_AGREE_RECIPIENT);
        EXPECT_EQ(b->pKeyAgree->dwVersion, 3u);
        EXPECT_EQ(std::string(b->pKeyAgree->OriginatorPublicKeyInfo.Algorithm.pszObjId), "1.2.840.10045.2.1");
        EXPECT_EQ(DecryptTransport(rsa.get(), provider, 0, true), NTE_NO_KEY);
        EXPECT_EQ(DecryptAgreement(rsa.get(), provider, 1, second), NTE_NO_KEY);
        CryptReleaseContext(provider, 0);
    });
}

}  // namespace
}  // namespace zt::cms::testing::enveloped_message_test
