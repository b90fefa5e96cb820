// The object converters over the class codecs: signer infos and attributes of OpenSSL's CMS messages,
// issuing distribution points and certificate policies written by OpenSSL's extension configuration, and
// RSA keys of OpenSSL certificates decode as OpenSSL reads them; RSA keys, algorithm identifiers and
// templates encode as OpenSSL writes them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "carrier_standin.h"
#include "fresh_process.h"
#include "object_backends.h"
#include "provider/provider.h"
#include <random/prsg.h>
#include "zovivira/capi.h"

namespace class_converters_test {

using Bytes = std::vector<BYTE>;
using capi_testing::generate_der;
using capi_testing::read_vector;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes bytes(const CRYPT_DATA_BLOB &blob) { return Bytes(blob.pbData, blob.pbData + blob.cbData); }

template <class T>
Bytes der_of(int (*i2d)(const T *, unsigned char **), const T *value) {
    unsigned char *out = nullptr;
    const int length = i2d(value, &out);
    Bytes der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

std::string oid_text(const ASN1_OBJECT *oid) {
    char text[128];
    OBJ_obj2txt(text, sizeof text, oid, 1);
    return text;
}

// The elements inside a DER element's contents (definite lengths only).
std::vector<Bytes> elements(const Bytes &der) {
    auto length_at = [&](size_t &at) {
        size_t length = der.at(at++);
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | der.at(at++);
        }
        return length;
    };
    size_t at = 1;
    const size_t end = at + length_at(at);
    std::vector<Bytes> out;
    while (at < end) {
        const size_t start = at++;
        const size_t length = length_at(at);
        out.emplace_back(der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(at + length));
        at += length;
    }
    return out;
}

using capi_testing::decode;
using capi_testing::Decoded;
using capi_testing::encode;

// --- Signer infos and attributes ---

void ExpectAttributes(const CRYPT_ATTRIBUTES &got, CMS_SignerInfo *signer) {
    ASSERT_EQ(got.cAttr, static_cast<DWORD>(CMS_signed_get_attr_count(signer)));
    for (DWORD i = 0; i < got.cAttr; ++i) {
        X509_ATTRIBUTE *attribute = CMS_signed_get_attr(signer, static_cast<int>(i));
        EXPECT_EQ(got.rgAttr[i].pszObjId, oid_text(X509_ATTRIBUTE_get0_object(attribute)));
        ASSERT_EQ(got.rgAttr[i].cValue, static_cast<DWORD>(X509_ATTRIBUTE_count(attribute)));
        for (DWORD v = 0; v < got.rgAttr[i].cValue; ++v)
            EXPECT_EQ(bytes(got.rgAttr[i].rgValue[v]),
                      der_of(i2d_ASN1_TYPE, X509_ATTRIBUTE_get0_type(attribute, static_cast<int>(v))));
    }
}

TEST(SignerInfos, OpenSslSignersDecodeToTheirIssuersSerialsAndAttributes) {
    for (const char *file : {"cms/signed-two-signers.der", "cms/signed-gost.der", "cms/signed-cades-sha256.der"}) {
        SCOPED_TRACE(file);
        const Bytes message = read_vector(file);
        const unsigned char *in = message.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(message.size()));
        ASSERT_NE(cms, nullptr);
        // ContentInfo -> [0] -> SignedData -> the last element, the SET of signer infos
        const Bytes signed_data = elements(elements(message).at(1)).at(0);
        const std::vector<Bytes> signers = elements(elements(signed_data).back());
        STACK_OF(CMS_SignerInfo) *peer = CMS_get0_SignerInfos(cms);
        ASSERT_EQ(signers.size(), static_cast<size_t>(sk_CMS_SignerInfo_num(peer)));
        for (size_t i = 0; i < signers.size(); ++i) {
            CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(peer, static_cast<int>(i));
            ASN1_OCTET_STRING *keyid = nullptr;
            X509_name_st *issuer = nullptr;
            ASN1_INTEGER *serial = nullptr;
            ASSERT_EQ(CMS_SignerInfo_get0_signer_id(signer, &keyid, &issuer, &serial), 1);
            X509_ALGOR *digest = nullptr, *signature = nullptr;
            CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
            const ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(signer);

            const Decoded pkcs7 = decode(PKCS7_SIGNER_INFO, signers[i]);
            ASSERT_EQ(pkcs7.code, 0u) << std::hex << pkcs7.code;
            const auto &info = pkcs7.as<CMSG_SIGNER_INFO>();
            EXPECT_EQ(bytes(info.Issuer), der_of(i2d_X509_NAME, issuer));
            EXPECT_EQ(bytes(info.SerialNumber), der_of(i2d_ASN1_INTEGER, serial));
            EXPECT_EQ(info.HashAlgorithm.pszObjId, oid_text(digest->algorithm));
            EXPECT_EQ(info.HashEncryptionAlgorithm.pszObjId, oid_text(signature->algorithm));
            EXPECT_EQ(bytes(info.EncryptedHash), Bytes(value->data, value->data + value->length));
            ExpectAttributes(info.AuthAttrs, signer);
            EXPECT_EQ((pkcs7.block.size() - sizeof info) % 8, 0u);

            const Decoded cms_form = decode(CMS_SIGNER_INFO, signers[i]);
            ASSERT_EQ(cms_form.code, 0u);
            const auto &cms_info = cms_form.as<CMSG_CMS_SIGNER_INFO>();
            EXPECT_EQ(cms_info.SignerId.dwIdChoice, CERT_ID_ISSUER_SERIAL_NUMBER);
            EXPECT_EQ(bytes(cms_info.SignerId.IssuerSerialNumber.Issuer), der_of(i2d_X509_NAME, issuer));
            EXPECT_EQ(bytes(cms_info.SignerId.IssuerSerialNumber.SerialNumber), der_of(i2d_ASN1_INTEGER, serial));
            ExpectAttributes(cms_info.AuthAttrs, signer);

            // Each signed attribute on its own, as PKCS_ATTRIBUTE.
            const std::vector<Bytes> attributes = elements(elements(signers[i]).at(3));
            for (size_t a = 0; a < attributes.size(); ++a) {
                const Decoded attribute = decode(PKCS_ATTRIBUTE, attributes[a]);
                ASSERT_EQ(attribute.code, 0u);
                const auto &got = attribute.as<CRYPT_ATTRIBUTE>();
                EXPECT_STREQ(got.pszObjId, cms_info.AuthAttrs.rgAttr[a].pszObjId);
                EXPECT_EQ(bytes(got.rgValue[0]), bytes(cms_info.AuthAttrs.rgAttr[a].rgValue[0]));
                EXPECT_EQ(static_cast<const void *>(got.pszObjId), attribute.block.data() + sizeof got);
            }
        }
        CMS_ContentInfo_free(cms);
    }
}

TEST(SignerInfos, BufferSizesAndKeyIdentifiers) {
    const Bytes message = read_vector("cms/signed-two-signers.der");
    const Bytes signer = elements(elements(elements(elements(message).at(1)).at(0)).back()).at(0);
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEncoding, CMS_SIGNER_INFO, signer.data(), static_cast<DWORD>(signer.size()), 0,
                                  nullptr, &size));
    Bytes block(size);
    DWORD exact = size;
    EXPECT_TRUE(DIzeDllPKCSSignerInfoDecode(CMS_SIGNER_INFO, signer.data(), static_cast<DWORD>(signer.size()), 0,
                                            block.data(), &exact));
    DWORD short_size = size - 1;
    EXPECT_FALSE(DIzeDllPKCSSignerInfoDecode(CMS_SIGNER_INFO, signer.data(), static_cast<DWORD>(signer.size()), 0,
                                             block.data(), &short_size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(short_size, size);
    EXPECT_FALSE(DIzeDllPKCSSignerInfoDecode(CMS_SIGNER_INFO, signer.data(), static_cast<DWORD>(signer.size()), 0,
                                             block.data(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A signer named by its key identifier (as `openssl cms -sign -keyid` writes it).
    const Bytes by_key = generate_der(
        "asn1 = SEQUENCE:si\n[si]\nv = INTEGER:3\nsid = IMPLICIT:0C,FORMAT:HEX,OCTETSTRING:0102\n"
        "d = SEQUENCE:d\ns = SEQUENCE:s\nsig = FORMAT:HEX,OCTETSTRING:00\n[d]\no = OID:sha256\n"
        "[s]\no = OID:rsaEncryption\n");
    for (LPCSTR type : {PKCS7_SIGNER_INFO, CMS_SIGNER_INFO}) {
        capi_testing::TraceCapture trace;
        EXPECT_EQ(decode(type, by_key).code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(trace.contains("SINGER_INFO struct"));
    }
    EXPECT_EQ(decode(PKCS7_SIGNER_INFO, Bytes{0x30, 0x01}).code, CRYPT_E_BAD_ENCODE);
}

// --- Issuing distribution points and policies from OpenSSL's extension configuration ---

Bytes extension_value(int nid, const std::string &conf_text, const char *value) {
    CONF *conf = NCONF_new(nullptr);
    BIO *bio = BIO_new_mem_buf(conf_text.data(), static_cast<int>(conf_text.size()));
    long line = 0;
    EXPECT_GT(NCONF_load_bio(conf, bio, &line), 0);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_nconf(&ctx, conf);
    X509_EXTENSION *extension = X509V3_EXT_nconf_nid(conf, &ctx, nid, value);
    Bytes der;
    if (extension != nullptr) {
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(extension);
        der.assign(data->data, data->data + data->length);
    }
    X509_EXTENSION_free(extension);
    BIO_free(bio);
    NCONF_free(conf);
    EXPECT_FALSE(der.empty()) << value;
    return der;
}

TEST(IssuingDistPoints, OpenSslPointsDecodeAsOpenSslReadsThem) {
    const std::string conf =
        "[a]\nfullname = @names\nonlysomereasons = keyCompromise, CACompromise, superseded\n"
        "onlyuser = TRUE\n[names]\nURI.1 = http://ca.example/ca.crl\nURI.2 = ldap://ca\n"
        "[b]\nfullname = @other\nonlyCA = TRUE\nindirectCRL = TRUE\n"
        "[other]\nemail = ca@example.ru\nDNS = ca.example\nIP = 10.1.2.3\nRID = 1.2.3.4\n"
        "[c]\nfullname = @dir\n[dir]\ndirName = dn\n[dn]\nCN = CA\n";
    for (const char *section : {"@a", "@b"}) {
        SCOPED_TRACE(section);
        const Bytes der = extension_value(NID_issuing_distribution_point, conf, section);
        const unsigned char *in = der.data();
        ISSUING_DIST_POINT *peer = d2i_ISSUING_DIST_POINT(nullptr, &in, static_cast<long>(der.size()));
        ASSERT_NE(peer, nullptr);
        const Decoded d = decode(X509_ISSUING_DIST_POINT, der);
        ASSERT_EQ(d.code, 0u) << std::hex << d.code;
        const auto &idp = d.as<CRL_ISSUING_DIST_POINT>();
        EXPECT_EQ(idp.fOnlyContainsUserCerts, peer->onlyuser ? 1 : 0);
        EXPECT_EQ(idp.fOnlyContainsCACerts, peer->onlyCA ? 1 : 0);
        EXPECT_EQ(idp.fIndirectCRL, peer->indirectCRL ? 1 : 0);
        ASSERT_EQ(idp.DistPointName.dwDistPointNameChoice, CRL_DIST_POINT_FULL_NAME);
        const GENERAL_NAMES *names = peer->distpoint->name.fullname;
        ASSERT_EQ(idp.DistPointName.FullName.cAltEntry, static_cast<DWORD>(sk_GENERAL_NAME_num(names)));
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
            const CERT_ALT_NAME_ENTRY &entry = idp.DistPointName.FullName.rgAltEntry[i];
            EXPECT_EQ(entry.dwAltNameChoice, static_cast<DWORD>(name->type + 1));
            if (name->type == GEN_URI || name->type == GEN_DNS || name->type == GEN_EMAIL) {
                const ASN1_STRING *ia5 = name->d.ia5;
                EXPECT_EQ(std::wstring(entry.pwszURL), std::wstring(ia5->data, ia5->data + ia5->length));
            } else if (name->type == GEN_IPADD) {
                EXPECT_EQ(bytes(entry.IPAddress), Bytes(name->d.ip->data, name->d.ip->data + name->d.ip->length));
            } else {
                EXPECT_EQ(entry.pszRegisteredID, oid_text(name->d.rid));
            }
        }
        if (peer->onlysomereasons != nullptr) {
            const ASN1_BIT_STRING *reasons = peer->onlysomereasons;
            EXPECT_EQ(bytes({idp.OnlySomeReasonFlags.cbData, idp.OnlySomeReasonFlags.pbData}),
                      Bytes(reasons->data, reasons->data + reasons->length));
            const long unused = (reasons->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (reasons->flags & 7) : 0;
            EXPECT_EQ(idp.OnlySomeReasonFlags.cUnusedBits, static_cast<DWORD>(unused));
        } else {
            EXPECT_EQ(idp.OnlySomeReasonFlags.cbData, 0u);
        }
        ISSUING_DIST_POINT_free(peer);
    }
    EXPECT_EQ(decode(X509_ISSUING_DIST_POINT, extension_value(NID_issuing_distribution_point, conf, "@c")).code,
              CRYPT_E_ASN1_ERROR);
}

TEST(CertPolicies, OpenSslPoliciesDecodeToTextsWithoutQualifiers) {
    const std::string conf = "[p2]\npolicyIdentifier = 1.2.643.100.113.2\nCPS.1 = http://ca.example/cps\n";
    const Bytes der = extension_value(NID_certificate_policies, conf, "1.2.643.100.113.1, @p2");
    for (LPCSTR type :
         {X509_CERT_POLICIES, static_cast<LPCSTR>("2.5.29.32"), static_cast<LPCSTR>("1.3.6.1.4.1.311.21.10")}) {
        const Decoded d = decode(type, der);
        ASSERT_EQ(d.code, 0u);
        EXPECT_EQ(d.block.size(), 16 + 2 * 24 + 50 + std::strlen("1.2.643.100.113.1") * 2);
        const auto &policies = d.as<CERT_POLICIES_INFO>();
        ASSERT_EQ(policies.cPolicyInfo, 2u);
        EXPECT_STREQ(policies.rgPolicyInfo[0].pszPolicyIdentifier, "1.2.643.100.113.1");
        EXPECT_STREQ(policies.rgPolicyInfo[1].pszPolicyIdentifier, "1.2.643.100.113.2");
        EXPECT_EQ(policies.rgPolicyInfo[1].cPolicyQualifier, 0u);
        EXPECT_EQ(policies.rgPolicyInfo[1].rgPolicyQualifier, nullptr);
    }
}

// --- RSA keys ---

TEST(RsaPublicKeys, AnOpenSslKeyDecodesToItsModulusAndEncodesBack) {
    const Bytes cert = read_vector("cms/cert-rsa.der");
    const unsigned char *in = cert.data();
    X509 *x509 = d2i_X509(nullptr, &in, static_cast<long>(cert.size()));
    ASSERT_NE(x509, nullptr);
    EVP_PKEY *key = X509_get0_pubkey(x509);
    const Bytes rsa_public_key = der_of(i2d_PublicKey, static_cast<const EVP_PKEY *>(key));
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());

    const Decoded d = decode(RSA_CSP_PUBLICKEYBLOB, rsa_public_key);
    ASSERT_EQ(d.code, 0u);
    const Bytes header = {6, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1'};
    EXPECT_EQ(Bytes(d.block.begin(), d.block.begin() + 12), header);
    DWORD bitlen = 0, exponent = 0;
    std::memcpy(&bitlen, d.block.data() + 12, 4);
    std::memcpy(&exponent, d.block.data() + 16, 4);
    EXPECT_EQ(bitlen, 8 * modulus.size());
    EXPECT_EQ(exponent, BN_get_word(e));
    EXPECT_EQ(Bytes(d.block.rbegin(), d.block.rend() - 20), modulus);
    EXPECT_EQ(encode(RSA_CSP_PUBLICKEYBLOB, d.block.data()), rsa_public_key);

    Bytes private_blob = d.block;
    private_blob[0] = 7;
    DWORD code = 0;
    EXPECT_TRUE(encode(RSA_CSP_PUBLICKEYBLOB, private_blob.data(), &code).empty());
    EXPECT_EQ(code, static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(decode(RSA_CSP_PUBLICKEYBLOB, Bytes{0x30, 0x00}).code, CRYPT_E_ASN1_ERROR);
    BN_free(n);
    BN_free(e);
    X509_free(x509);
}

TEST(RsaPublicKeys, ASubjectPublicKeyInfoOfAProviderKeyIsReadByOpenSsl) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(CryptAcquireContextA(&prov, "rsa-spki", nullptr, 24, CRYPT_NEWKEYSET | 0x40))
            << std::hex << GetLastError();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key))
            << std::hex << GetLastError();
        DWORD blob_size = 0;
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &blob_size));
        Bytes blob(blob_size);
        ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &blob_size));
        CryptDestroyKey(key);

        DWORD size = 0;
        ASSERT_TRUE(
            CRYPT_ExportRsaPublicKeyInfoEx(prov, AT_KEYEXCHANGE, kEncoding, nullptr, 0, nullptr, nullptr, &size));
        Bytes block(size);
        DWORD short_size = size - 1;
        EXPECT_FALSE(CRYPT_ExportRsaPublicKeyInfoEx(prov, AT_KEYEXCHANGE, kEncoding, nullptr, 0, nullptr,
                                                    reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data()),
                                                    &short_size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(short_size, size);
        auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data());
        ASSERT_TRUE(CRYPT_ExportRsaPublicKeyInfoEx(prov, AT_KEYEXCHANGE, kEncoding, nullptr, 0, nullptr, info, &size));
        EXPECT_STREQ(info->Algorithm.pszObjId, "1.2.840.113549.1.1.1");
        EXPECT_EQ(bytes(info->Algorithm.Parameters), Bytes({0x05, 0x00}));

        // SubjectPublicKeyInfo { AlgorithmIdentifier { rsaEncryption, NULL }, BIT STRING of the key }
        Bytes spki = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
        Bytes bits = {0x00};
        bits.insert(bits.end(), info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
        Bytes bit_string = {0x03, 0x81, static_cast<BYTE>(bits.size())};
        bit_string.insert(bit_string.end(), bits.begin(), bits.end());
        spki.insert(spki.end(), bit_string.begin(), bit_string.end());
        spki.insert(spki.begin(), {0x30, 0x81, static_cast<BYTE>(spki.size())});
        const unsigned char *in = spki.data();
        EVP_PKEY *peer = d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size()));
        ASSERT_NE(peer, nullptr);
        BIGNUM *n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(peer, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2lebinpad(n, modulus.data(), static_cast<int>(modulus.size()));
        EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), modulus);
        BN_free(n);
        EVP_PKEY_free(peer);
        EXPECT_FALSE(
            CRYPT_ExportRsaPublicKeyInfoEx(prov, AT_SIGNATURE, kEncoding, nullptr, 0, nullptr, nullptr, &size));
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
    });
}

// --- Algorithm identifiers and templates ---

TEST(ClassEncoders, AlgorithmIdentifiersAndTemplatesEncodeAsTheGeneratorWrites) {
    BYTE params[] = {0x04, 0x01, 0x07};
    CRYPT_ALGORITHM_IDENTIFIER no_params{const_cast<char *>("1.2.3.4"), {0, nullptr}};
    CRYPT_ALGORITHM_IDENTIFIER given{const_cast<char *>("1.2.3.4"), {3, params}};
    CERT_TEMPLATE_EXT with_minor{const_cast<char *>("1.3.6.1.4.1.311.21.8.1"), 100, TRUE, 3};
    CERT_TEMPLATE_EXT without_minor{const_cast<char *>("1.3.6.1.4.1.311.21.8.1"), 100, FALSE, 3};
    struct Case {
        LPCSTR type;
        const void *info;
        std::string conf;
    } cases[] = {
        {X509_ALGORITHM_IDENTIFIER, &no_params, "asn1 = SEQUENCE:a\n[a]\no = OID:1.2.3.4\np = NULL\n"},
        {X509_ALGORITHM_IDENTIFIER, &given, "asn1 = SEQUENCE:a\n[a]\no = OID:1.2.3.4\np = FORMAT:HEX,OCTETSTRING:07\n"},
        {X509_CERTIFICATE_TEMPLATE, &with_minor,
         "asn1 = SEQUENCE:t\n[t]\no = OID:1.3.6.1.4.1.311.21.8.1\nma = INTEGER:100\nmi = INTEGER:3\n"},
        {"1.3.6.1.4.1.311.21.7", &without_minor,
         "asn1 = SEQUENCE:t\n[t]\no = OID:1.3.6.1.4.1.311.21.8.1\nma = INTEGER:100\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(encode(c.type, c.info), generate_der(c.conf)) << c.conf;

    // Parameters of a known algorithm must be of its type: GOST R 34.10-2001 keys take a SEQUENCE.
    CRYPT_ALGORITHM_IDENTIFIER wrong{const_cast<char *>("1.2.643.2.2.19"), {3, params}};
    CRYPT_ALGORITHM_IDENTIFIER bad_oid{const_cast<char *>("not an oid"), {0, nullptr}};
    CERT_TEMPLATE_EXT bad_template{const_cast<char *>("1..2"), 1, FALSE, 0};
    struct Failure {
        LPCSTR type;
        const void *info;
        DWORD code;
    } failures[] = {
        {X509_ALGORITHM_IDENTIFIER, &wrong, CRYPT_E_BAD_ENCODE},
        {X509_ALGORITHM_IDENTIFIER, &bad_oid, CRYPT_E_OID_FORMAT},
        {X509_CERTIFICATE_TEMPLATE, &bad_template, CRYPT_E_OID_FORMAT},
    };
    for (const Failure &f : failures) {
        DWORD code = 0;
        EXPECT_TRUE(encode(f.type, f.info, &code).empty());
        EXPECT_EQ(code, f.code);
    }

    // Too small a buffer: the encoder leaves the size alone, the entry point reports it.
    const Bytes der = encode(X509_ALGORITHM_IDENTIFIER, &no_params);
    Bytes out(der.size() - 1);
    DWORD size = static_cast<DWORD>(out.size());
    EXPECT_FALSE(
        DIzeDllX509AlgorithmIdentifierEncode(kEncoding, X509_ALGORITHM_IDENTIFIER, &no_params, out.data(), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, out.size());
    EXPECT_FALSE(CryptEncodeObject(kEncoding, X509_ALGORITHM_IDENTIFIER, &no_params, out.data(), &size));
    EXPECT_EQ(size, der.size());
}

}  // namespace

}  // namespace class_converters_test
