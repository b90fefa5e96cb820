// Algorithm repair of signer and enveloped structures, with the setting absent, 0 and 1 (each in a process of
// its own: the setting is read once), and the test of RDN attributes in a certificate name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <support/registry.h>
#include <zovivira/capi.h>

#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_compat.h"
#include "provider/provider.h"

namespace zt::cms::testing::gost_compat_test {
namespace {

constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kGostKey[] = "1.2.643.7.1.1.1.1";
constexpr char kAes[] = "2.16.840.1.101.3.4.1.2";

CMSG_SIGNER_ENCODE_INFO Signer(HCRYPTPROV provider, const char *hash, CERT_INFO *cert) {
    static BYTE parameters[] = {0x05, 0x00};
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = cert;
    signer.hCryptProv = provider;
    signer.dwKeySpec = AT_SIGNATURE;
    signer.HashAlgorithm = {const_cast<char *>(hash), {sizeof parameters, parameters}};
    return signer;
}

void RepairFollowsTheSetting(long setting) {
    zt::provider::testing::RunInFreshProcess([setting] {
        if (setting >= 0) {
            ASSERT_EQ(support_registry_put_long("\\config\\Zovivira\\repair_bad_algs", setting), 0u);
        }
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        const bool on = setting != 0;
        EXPECT_EQ(ShouldFixAlgorithms() != 0, on);
        HCRYPTPROV gost = 0, rsa = 0;
        ASSERT_TRUE(CryptAcquireContextA(&gost, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptAcquireContextA(&rsa, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
        PCCRYPT_OID_INFO defaultHash = KvCryptGetDefaultHashOIDInfo(kGostKey);
        ASSERT_NE(defaultHash, nullptr);
        EXPECT_STREQ(defaultHash->pszOID, "1.2.643.7.1.1.2.2");
        CERT_INFO gostCert{}, rsaCert{};
        gostCert.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<char *>(kGostKey);
        rsaCert.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<char *>("1.2.840.113549.1.1.1");

        struct Case {
            const char *name;
            HCRYPTPROV provider;
            const char *hash;
            CERT_INFO *cert;
            const char *repaired;  // null: left alone
        } const cases[] = {
            {"SHA-256 on a GOST provider", gost, kSha256, &gostCert, "1.2.643.7.1.1.2.2"},
            {"no certificate", gost, kSha256, nullptr, "1.2.643.2.2.9"},
            {"an RSA provider", rsa, kSha256, &gostCert, nullptr},
            {"a GOST hash already", gost, "1.2.643.7.1.1.2.3", &gostCert, nullptr},
            {"no provider", 0, kSha256, &gostCert, nullptr},
            {"a provider handle that is not one", 0x5EED, kSha256, &gostCert, nullptr},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            CMSG_SIGNER_ENCODE_INFO signers[] = {Signer(c.provider, c.hash, c.cert),
                                                 Signer(c.provider, c.hash, c.cert)};
            CMSG_SIGNED_ENCODE_INFO info{sizeof info, 2, signers, 0, nullptr, 0, nullptr, 0, nullptr};
            if (ShouldFixAlgorithms()) TryUpdateEncodeInfoToGostCompatible(&info, CMSG_SIGNED);
            for (const CMSG_SIGNER_ENCODE_INFO &signer : signers) {
                const bool repaired = on && c.repaired != nullptr;
                EXPECT_STREQ(signer.HashAlgorithm.pszObjId, repaired ? c.repaired : c.hash);
                EXPECT_EQ(signer.HashAlgorithm.Parameters.cbData, repaired ? 0u : 2u);
            }
            // A structure too short to hold HashAlgorithm is not read.
            CMSG_SIGNER_ENCODE_INFO shortSigner = Signer(c.provider, c.hash, c.cert);
            shortSigner.cbSize = offsetof(CMSG_SIGNER_ENCODE_INFO, HashAlgorithm) + 8;
            PrepareHashCompatibleSigner(&shortSigner);
            EXPECT_STREQ(shortSigner.HashAlgorithm.pszObjId, c.hash);
        }

        // Enveloped messages: the first GOST recipient decides; the content cipher and a foreign provider change.
        CERT_INFO *mixed[] = {&rsaCert, &gostCert}, *rsaOnly[] = {&rsaCert};
        struct Enveloped {
            const char *name;
            CERT_INFO **recipients;
            DWORD count;
            const char *cipher;
            HCRYPTPROV provider;
            const char *expectedCipher;
            HCRYPTPROV expectedProvider;
        } const enveloped[] = {
            {"AES for a GOST second recipient", mixed, 2, kAes, rsa, "1.2.643.2.2.21", 0},
            {"a GOST cipher kept", mixed, 2, "1.2.643.7.1.1.5.2.2", gost, "1.2.643.7.1.1.5.2.2", gost},
            {"RSA recipients only", rsaOnly, 1, kAes, rsa, kAes, rsa},
        };
        for (const Enveloped &e : enveloped) {
            SCOPED_TRACE(e.name);
            CMSG_ENVELOPED_ENCODE_INFO info{};
            info.cbSize = sizeof info;
            info.hCryptProv = e.provider;
            info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(e.cipher);
            info.cRecipients = e.count;
            info.rgpRecipients = e.recipients;
            if (ShouldFixAlgorithms()) TryUpdateEncodeInfoToGostCompatible(&info, CMSG_ENVELOPED);
            EXPECT_STREQ(info.ContentEncryptionAlgorithm.pszObjId, on ? e.expectedCipher : e.cipher);
            EXPECT_EQ(info.hCryptProv, on ? e.expectedProvider : e.provider);
        }
        {
            SCOPED_TRACE("CMS recipients");
            CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO keyTrans{};
            keyTrans.cbSize = sizeof keyTrans;
            keyTrans.KeyEncryptionAlgorithm.pszObjId = const_cast<char *>(kGostKey);
            CMSG_RECIPIENT_ENCODE_INFO recipient{};
            recipient.dwRecipientChoice = CMSG_KEY_TRANS_RECIPIENT;
            recipient.pKeyTrans = &keyTrans;
            for (DWORD size : {DWORD{sizeof keyTrans}, DWORD{16}}) {
                CMSG_ENVELOPED_ENCODE_INFO info{};
                info.cbSize = sizeof info;
                info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(kAes);
                info.cRecipients = 1;
                info.rgCmsRecipients = &recipient;
                keyTrans.cbSize = size;
                if (ShouldFixAlgorithms()) TryUpdateEncodeInfoToGostCompatible(&info, CMSG_ENVELOPED);
                EXPECT_STREQ(info.ContentEncryptionAlgorithm.pszObjId,
                             on && size == sizeof keyTrans ? "1.2.643.2.2.21" : kAes);
            }
        }
        CryptReleaseContext(gost, 0);
        CryptReleaseContext(rsa, 0);
    });
}

TEST(GostCompatibility, RepairIsOnWithoutTheSetting) { RepairFollowsTheSetting(-1); }
TEST(GostCompatibility, RepairIsOffWhenTheSettingIsZero) { RepairFollowsTheSetting(0); }
TEST(GostCompatibility, RepairIsOnWhenTheSettingIsOne) { RepairFollowsTheSetting(1); }

TEST(GostCompatibility, RdnAttributesAreFoundInANameByteForByte) {
    const char *text = "CN=Zentaro RDN test, O=Zentaro";
    DWORD size = 0;
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
    Bytes name(size);
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, name.data(), &size, nullptr));
    CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
    DWORD decodedSize = 0;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_NAME, name.data(), blob.cbData, 0, nullptr, &decodedSize));
    Bytes decoded(decodedSize);
    ASSERT_TRUE(
        CryptDecodeObject(X509_ASN_ENCODING, X509_NAME, name.data(), blob.cbData, 0, decoded.data(), &decodedSize));
    const auto *info = reinterpret_cast<const CERT_NAME_INFO *>(decoded.data());
    CERT_RDN_ATTR organisation{};
    for (DWORD r = 0; r < info->cRDN; ++r)
        for (DWORD a = 0; a < info->rgRDN[r].cRDNAttr; ++a)
            if (strcmp(info->rgRDN[r].rgRDNAttr[a].pszObjId, "2.5.4.10") == 0)
                organisation = info->rgRDN[r].rgRDNAttr[a];
    ASSERT_NE(organisation.pszObjId, nullptr);
    Bytes otherValue(organisation.Value.pbData, organisation.Value.pbData + organisation.Value.cbData);
    otherValue.back() ^= 1;
    Bytes empty = {0x30, 0x00};
    CERT_NAME_BLOB emptyName{2, empty.data()};
    CERT_RDN_ATTR anything{};
    CERT_RDN_ATTR changed = organisation;
    changed.Value = {static_cast<DWORD>(otherValue.size()), otherValue.data()};
    CERT_RDN_ATTR otherType = organisation;
    otherType.dwValueType = organisation.dwValueType + 1;
    CERT_RDN_ATTR byOidOnly{};
    byOidOnly.pszObjId = const_cast<char *>("2.5.4.3");
    CERT_RDN_ATTR both[] = {organisation, byOidOnly};
    struct Case {
        const char *name;
        CERT_NAME_BLOB *certName;
        CERT_RDN rdn;
        BOOL expected;
    } cases[] = {
        {"any attribute", &blob, {1, &anything}, TRUE},
        {"any attribute of an empty name", &emptyName, {1, &anything}, FALSE},
        {"no attributes asked", &emptyName, {0, nullptr}, TRUE},
        {"the organisation as decoded", &blob, {1, &organisation}, TRUE},
        {"another value", &blob, {1, &changed}, FALSE},
        {"another value type", &blob, {1, &otherType}, FALSE},
        {"two attributes", &blob, {2, both}, TRUE},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0x1234);
        EXPECT_EQ(CertIsRDNAttrsInCertificateName(X509_ASN_ENCODING, 0, c.certName, &c.rdn), c.expected);
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), 0x1234u);
        }
    }
    CERT_RDN one{1, &anything}, missing{1, nullptr};
    for (auto [certName, rdn] : {std::pair{static_cast<CERT_NAME_BLOB *>(nullptr), &one},
                                 std::pair{&blob, static_cast<CERT_RDN *>(nullptr)}, std::pair{&blob, &missing}}) {
        SetLastError(0);
        EXPECT_FALSE(CertIsRDNAttrsInCertificateName(X509_ASN_ENCODING, 0, certName, rdn));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    Bytes notAName = {0x04, 0x00};
    CERT_NAME_BLOB bad{2, notAName.data()};
    SetLastError(0);
    EXPECT_FALSE(CertIsRDNAttrsInCertificateName(X509_ASN_ENCODING, 0, &bad, &one));
    EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
}  // namespace zt::cms::testing::gost_compat_test
