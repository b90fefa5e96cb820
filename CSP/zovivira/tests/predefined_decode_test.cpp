// Decoding of the predefined structure types: the certificate, CRL and request fixtures of
// tests/vectors/x509 against what OpenSSL reads from them, the size protocol, and the edge cases of the
// decoder. OpenSSL reads each fixture while the test runs, so every fixture (the RFC ones too) is
// compared byte for byte on names, keys, extension values and signatures, with nothing to keep in step.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <support/lasterror.h>
#include <support/supporttime.h>

#include "capi_testing.h"
#include "predefined_codec.h"

namespace predefined_decode_test {

using zt::capi::KvDecodeObject;
using Bytes = std::vector<BYTE>;

namespace {

// A decode by the size protocol: the size query, then a buffer of exactly that size (8-byte aligned).
// Every decode also checks that one byte less fails with ERROR_MORE_DATA and reports the size again, and
// that the single pass into the reported size succeeds.
struct Block {
    std::vector<uint64_t> storage;
    DWORD size = 0;
    template <class T>
    const T &as() const {
        return *reinterpret_cast<const T *>(storage.data());
    }
};

bool decode(LPCSTR type, const Bytes &encoded, Block &block, DWORD flags = 0) {
    const auto length = static_cast<DWORD>(encoded.size());
    DWORD size = 0;
    if (!KvDecodeObject(FALSE, type, encoded.data(), length, flags, nullptr, &size)) return false;
    block.storage.assign((size + 7) / 8, 0xEEEEEEEEEEEEEEEEull);
    block.size = size;
    if (size > 0) {
        DWORD short_size = size - 1;
        SetLastError(0);
        EXPECT_FALSE(KvDecodeObject(FALSE, type, encoded.data(), length, flags, block.storage.data(), &short_size));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(short_size, size);
        std::vector<uint64_t> single(block.storage.size(), 0);
        DWORD single_size = size;
        EXPECT_TRUE(KvDecodeObject(TRUE, type, encoded.data(), length, flags | CRYPT_DECODE_NOCOPY_FLAG, single.data(),
                                   &single_size));
        EXPECT_EQ(single_size, size);
    }
    DWORD given = size;
    if (!KvDecodeObject(FALSE, type, encoded.data(), length, flags, block.storage.data(), &given)) return false;
    EXPECT_EQ(given, size);
    return true;
}

Bytes blob_bytes(const CRYPT_DATA_BLOB &blob) {
    return blob.cbData ? Bytes(blob.pbData, blob.pbData + blob.cbData) : Bytes{};
}

// (X509_NAME is the CryptoAPI's structure type here, as on every platform that has both.)
Bytes der_of_name(const struct X509_name_st *name) {
    unsigned char *out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

std::string oid_text(const ASN1_OBJECT *object) {
    char text[128];
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

// A little-endian serial as OpenSSL's big-endian magnitude (the fixtures' serials are positive).
Bytes serial_le(const ASN1_INTEGER *serial) {
    Bytes bytes(serial->data, serial->data + serial->length);
    if (!bytes.empty() && bytes[0] & 0x80) bytes.insert(bytes.begin(), 0);  // DER keeps the sign octet
    return Bytes(bytes.rbegin(), bytes.rend());
}

time_t file_time_to_unix(const FILETIME &time) {
    const uint64_t ticks = uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
    return static_cast<time_t>((ticks - SUPPORT_FILETIME_UNIX_EPOCH) / 10000000);
}

time_t asn1_time_to_unix(const ASN1_TIME *time) {
    struct tm broken {};
    ASN1_TIME_to_tm(time, &broken);
    return timegm(&broken);
}

void expect_extensions_match(DWORD count, const CERT_EXTENSION *extensions, const STACK_OF(X509_EXTENSION) * expected,
                             const std::string &where) {
    ASSERT_EQ(count, expected != nullptr ? static_cast<DWORD>(sk_X509_EXTENSION_num(expected)) : 0u) << where;
    for (DWORD i = 0; i < count; ++i) {
        X509_EXTENSION *extension = sk_X509_EXTENSION_value(expected, static_cast<int>(i));
        EXPECT_EQ(extensions[i].pszObjId, oid_text(X509_EXTENSION_get_object(extension))) << where;
        EXPECT_EQ(extensions[i].fCritical != 0, X509_EXTENSION_get_critical(extension) != 0) << where;
        const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(extension);
        EXPECT_EQ(blob_bytes(extensions[i].Value), Bytes(value->data, value->data + value->length)) << where;
    }
}

const char *kCertificates[] = {
    "rfc5280-c1-ca-cert.der",
    "rfc5280-c2-ee-cert.der",
    "rfc9215-256-testparam-cert.der",
    "rfc9215-256-paramseta-cert.der",
    "rfc9215-512-testparam-cert.der",
    "openssl-rsa-cert.der",
    "openssl-ec-cert.der",
    "openssl-gost2012-256-cert.der",
    "openssl-gost2012-256-xa-cert.der",
    "openssl-gost2012-512-cert.der",
    "class-rsa-ca-cert.der",
    "class-rsa-ee-cert.der",
    "class-ec-ee-cert.der",
    "class-gost256-ee-cert.der",
    "class-gost512-ca-cert.der",
    "class-gost512-ee-cert.der",
    "capi-ee-cert.der",
    "certext-rsa-cert.der",
    "certext-ec-cert.der",  // 1515 bytes, the benchmark's certificate
    "certext-gost256-cert.der",
    "ext-gost256-aki-keyid-issuer-cert.der",
    "ext-ec-aki-issuer-cert.der",
};

TEST(PredefinedDecode, CertificatesReadAsOpenSslReadsThem) {
    for (const char *name : kCertificates) {
        const Bytes der = capi_testing::read_x509_vector(name);
        ASSERT_FALSE(der.empty()) << name;
        const unsigned char *cursor = der.data();
        X509 *expected = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        ASSERT_NE(expected, nullptr) << name;
        Block block;
        ASSERT_TRUE(decode(X509_CERT_TO_BE_SIGNED, der, block)) << name;
        const CERT_INFO &info = block.as<CERT_INFO>();
        EXPECT_EQ(info.dwVersion, static_cast<DWORD>(X509_get_version(expected))) << name;
        EXPECT_EQ(blob_bytes(info.SerialNumber), serial_le(X509_get0_serialNumber(expected))) << name;
        EXPECT_EQ(blob_bytes(info.Issuer), der_of_name(X509_get_issuer_name(expected))) << name;
        EXPECT_EQ(blob_bytes(info.Subject), der_of_name(X509_get_subject_name(expected))) << name;
        EXPECT_EQ(file_time_to_unix(info.NotBefore), asn1_time_to_unix(X509_get0_notBefore(expected))) << name;
        EXPECT_EQ(file_time_to_unix(info.NotAfter), asn1_time_to_unix(X509_get0_notAfter(expected))) << name;
        EXPECT_EQ(info.SignatureAlgorithm.pszObjId, oid_text(X509_get0_tbs_sigalg(expected)->algorithm)) << name;
        const X509_PUBKEY *key = X509_get_X509_PUBKEY(expected);
        ASN1_OBJECT *key_algorithm = nullptr;
        const unsigned char *key_bytes = nullptr;
        int key_length = 0;
        X509_PUBKEY_get0_param(&key_algorithm, &key_bytes, &key_length, nullptr, const_cast<X509_PUBKEY *>(key));
        EXPECT_EQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, oid_text(key_algorithm)) << name;
        const CRYPT_BIT_BLOB &public_key = info.SubjectPublicKeyInfo.PublicKey;
        EXPECT_EQ(Bytes(public_key.pbData, public_key.pbData + public_key.cbData),
                  Bytes(key_bytes, key_bytes + key_length))
            << name;
        expect_extensions_match(info.cExtension, info.rgExtension, X509_get0_extensions(expected), name);
        // Every pointer of the block points into it.
        const auto *begin = reinterpret_cast<const BYTE *>(block.storage.data());
        EXPECT_GE(reinterpret_cast<const BYTE *>(info.Issuer.pbData), begin) << name;
        EXPECT_LT(reinterpret_cast<const BYTE *>(info.Issuer.pbData), begin + block.size) << name;

        // The whole object as type 1.
        Block signed_block;
        ASSERT_TRUE(decode(X509_CERT, der, signed_block)) << name;
        const auto &content = signed_block.as<CERT_SIGNED_CONTENT_INFO>();
        const ASN1_BIT_STRING *signature = nullptr;
        X509_get0_signature(&signature, nullptr, expected);
        EXPECT_EQ(Bytes(content.Signature.pbData, content.Signature.pbData + content.Signature.cbData),
                  Bytes(signature->data, signature->data + signature->length))
            << name;
        unsigned char *tbs = nullptr;
        const int tbs_length = i2d_re_X509_tbs(expected, &tbs);
        EXPECT_EQ(blob_bytes(content.ToBeSigned), Bytes(tbs, tbs + tbs_length)) << name;
        OPENSSL_free(tbs);

        // Extension values decode by their own types.
        for (DWORD i = 0; i < info.cExtension; ++i) {
            const CERT_EXTENSION &extension = info.rgExtension[i];
            const Bytes value = blob_bytes(extension.Value);
            Block decoded;
            const std::string oid = extension.pszObjId;
            if (oid == "2.5.29.17" || oid == "2.5.29.18") {
                ASSERT_TRUE(decode(X509_ALTERNATE_NAME, value, decoded)) << name << " " << oid;
                auto *names = static_cast<GENERAL_NAMES *>(
                    X509_get_ext_d2i(expected, OBJ_txt2nid(oid.c_str()), nullptr, nullptr));
                EXPECT_EQ(decoded.as<CERT_ALT_NAME_INFO>().cAltEntry, static_cast<DWORD>(sk_GENERAL_NAME_num(names)));
                GENERAL_NAMES_free(names);
            } else if (oid == "2.5.29.15") {
                ASSERT_TRUE(decode(X509_KEY_USAGE, value, decoded)) << name;
                EXPECT_EQ(decoded.as<CRYPT_BIT_BLOB>().pbData[0],
                          static_cast<BYTE>(X509_get_key_usage(expected) & 0xFF));
            } else if (oid == "2.5.29.19") {
                ASSERT_TRUE(decode(X509_BASIC_CONSTRAINTS2, value, decoded)) << name;
                EXPECT_EQ(decoded.as<CERT_BASIC_CONSTRAINTS2_INFO>().fCA != 0,
                          (X509_get_extension_flags(expected) & EXFLAG_CA) != 0);
            } else if (oid == "2.5.29.35") {
                ASSERT_TRUE(decode(X509_AUTHORITY_KEY_ID2, value, decoded)) << name;
                const ASN1_OCTET_STRING *key_id = X509_get0_authority_key_id(expected);
                if (key_id != nullptr) {
                    EXPECT_EQ(blob_bytes(decoded.as<CERT_AUTHORITY_KEY_ID2_INFO>().KeyId),
                              Bytes(key_id->data, key_id->data + key_id->length));
                }
            } else if (oid == "2.5.29.14") {
                ASSERT_TRUE(decode("2.5.29.14", value, decoded)) << name;
                const ASN1_OCTET_STRING *key_id = X509_get0_subject_key_id(expected);
                EXPECT_EQ(blob_bytes(decoded.as<CRYPT_DATA_BLOB>()),
                          Bytes(key_id->data, key_id->data + key_id->length));
            } else if (oid == "2.5.29.37") {
                ASSERT_TRUE(decode(X509_ENHANCED_KEY_USAGE, value, decoded)) << name;
                EXPECT_GT(decoded.as<CERT_ENHKEY_USAGE>().cUsageIdentifier, 0u);
            } else if (oid == "1.3.6.1.5.5.7.1.1") {
                ASSERT_TRUE(decode(X509_AUTHORITY_INFO_ACCESS, value, decoded)) << name;
            } else if (oid == "2.5.29.36") {
                ASSERT_TRUE(decode(X509_POLICY_CONSTRAINTS, value, decoded)) << name;
            }
        }
        X509_free(expected);
    }
}

TEST(PredefinedDecode, CrlsReadAsOpenSslReadsThem) {
    for (const char *name : {"rfc5280-c4-crl.der", "rfc9215-256-testparam-crl.der", "rfc9215-512-testparam-crl.der",
                             "openssl-gost2012-256-crl.der", "class-rsa-crl.der", "class-ec-crl.der",
                             "class-gost256-crl.der", "class-gost512-crl.der", "capi-v1-crl.der",
                             "certext-full-crl.der", "certext-delta-crl.der", "ext-gost256-crl.der"}) {
        const Bytes der = capi_testing::read_x509_vector(name);
        ASSERT_FALSE(der.empty()) << name;
        const unsigned char *cursor = der.data();
        X509_CRL *expected = d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size()));
        ASSERT_NE(expected, nullptr) << name;
        Block block;
        ASSERT_TRUE(decode(X509_CERT_CRL_TO_BE_SIGNED, der, block)) << name;
        const CRL_INFO &info = block.as<CRL_INFO>();
        EXPECT_EQ(info.dwVersion, static_cast<DWORD>(X509_CRL_get_version(expected))) << name;
        EXPECT_EQ(blob_bytes(info.Issuer), der_of_name(X509_CRL_get_issuer(expected))) << name;
        EXPECT_EQ(file_time_to_unix(info.ThisUpdate), asn1_time_to_unix(X509_CRL_get0_lastUpdate(expected))) << name;
        if (X509_CRL_get0_nextUpdate(expected) != nullptr) {
            EXPECT_EQ(file_time_to_unix(info.NextUpdate), asn1_time_to_unix(X509_CRL_get0_nextUpdate(expected)))
                << name;
        }
        STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(expected);
        ASSERT_EQ(info.cCRLEntry, revoked != nullptr ? static_cast<DWORD>(sk_X509_REVOKED_num(revoked)) : 0u) << name;
        for (DWORD i = 0; i < info.cCRLEntry; ++i) {
            const X509_REVOKED *entry = sk_X509_REVOKED_value(revoked, static_cast<int>(i));
            EXPECT_EQ(blob_bytes(info.rgCRLEntry[i].SerialNumber), serial_le(X509_REVOKED_get0_serialNumber(entry)));
            EXPECT_EQ(file_time_to_unix(info.rgCRLEntry[i].RevocationDate),
                      asn1_time_to_unix(X509_REVOKED_get0_revocationDate(entry)));
            expect_extensions_match(info.rgCRLEntry[i].cExtension, info.rgCRLEntry[i].rgExtension,
                                    X509_REVOKED_get0_extensions(entry), name);
        }
        expect_extensions_match(info.cExtension, info.rgExtension, X509_CRL_get0_extensions(expected), name);
        X509_CRL_free(expected);
    }
}

TEST(PredefinedDecode, RequestsReadAsOpenSslReadsThem) {
    for (const char *name : {"capi-request.der", "capi-gost2012-256-request.der"}) {
        const Bytes der = capi_testing::read_x509_vector(name);
        ASSERT_FALSE(der.empty()) << name;
        const unsigned char *cursor = der.data();
        X509_REQ *expected = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size()));
        ASSERT_NE(expected, nullptr) << name;
        Block block;
        ASSERT_TRUE(decode(X509_CERT_REQUEST_TO_BE_SIGNED, der, block)) << name;
        const auto &info = block.as<CERT_REQUEST_INFO>();
        EXPECT_EQ(info.dwVersion, static_cast<DWORD>(X509_REQ_get_version(expected))) << name;
        EXPECT_EQ(blob_bytes(info.Subject), der_of_name(X509_REQ_get_subject_name(expected))) << name;
        ASN1_OBJECT *key_algorithm = nullptr;
        X509_PUBKEY_get0_param(&key_algorithm, nullptr, nullptr, nullptr, X509_REQ_get_X509_PUBKEY(expected));
        EXPECT_EQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, oid_text(key_algorithm)) << name;
        ASSERT_EQ(info.cAttribute, static_cast<DWORD>(X509_REQ_get_attr_count(expected))) << name;
        ASSERT_EQ(info.cAttribute, 3u) << name;  // challenge password, unstructured name, extension request
        for (DWORD i = 0; i < info.cAttribute; ++i) {
            X509_ATTRIBUTE *attribute = X509_REQ_get_attr(expected, static_cast<int>(i));
            EXPECT_EQ(info.rgAttribute[i].pszObjId, oid_text(X509_ATTRIBUTE_get0_object(attribute))) << name;
            ASSERT_EQ(info.rgAttribute[i].cValue, static_cast<DWORD>(X509_ATTRIBUTE_count(attribute))) << name;
            unsigned char *value = nullptr;
            const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(attribute, 0), &value);
            EXPECT_EQ(blob_bytes(info.rgAttribute[i].rgValue[0]), Bytes(value, value + length)) << name;
            OPENSSL_free(value);
        }
        // The extension request's value decodes as Extensions.
        Block extensions;
        for (DWORD i = 0; i < info.cAttribute; ++i) {
            if (std::string(info.rgAttribute[i].pszObjId) != "1.2.840.113549.1.9.14") continue;
            ASSERT_TRUE(decode(X509_EXTENSIONS, blob_bytes(info.rgAttribute[i].rgValue[0]), extensions)) << name;
            ASSERT_EQ(extensions.as<CERT_EXTENSIONS>().cExtension, 1u) << name;
            EXPECT_STREQ(extensions.as<CERT_EXTENSIONS>().rgExtension[0].pszObjId, "2.5.29.17") << name;
        }
        X509_REQ_free(expected);
    }
}

// DER of one element.
Bytes der(BYTE identifier, const Bytes &content) {
    Bytes out{identifier};
    if (content.size() < 0x80) {
        out.push_back(static_cast<BYTE>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(content.size() >> 8));
        out.push_back(static_cast<BYTE>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes text(const char *value) { return Bytes(value, value + strlen(value)); }

TEST(PredefinedDecode, SharedReasonCodesOfCrlEntries) {
    const Bytes algorithm =
        der(0x30, cat({der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), {0x05, 0x00}}));
    const Bytes when = der(0x17, text("240101000000Z"));
    auto crl_with_entry_extensions = [&](const Bytes &extensions) {
        const Bytes entry = der(0x30, cat({der(0x02, {0x05}), when, extensions}));
        return der(0x30, cat({algorithm, der(0x30, {}), when, der(0x30, entry)}));
    };
    const Bytes reason = {0x30, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01};
    Block block;
    ASSERT_TRUE(decode(X509_CERT_CRL_TO_BE_SIGNED, crl_with_entry_extensions(cat({reason, {0x01}})), block));
    const CRL_INFO &info = block.as<CRL_INFO>();
    EXPECT_EQ(info.dwVersion, 0u);
    ASSERT_EQ(info.cCRLEntry, 1u);
    ASSERT_EQ(info.rgCRLEntry[0].cExtension, 1u);
    const CERT_EXTENSION &shared = info.rgCRLEntry[0].rgExtension[0];
    EXPECT_STREQ(shared.pszObjId, "2.5.29.21");
    EXPECT_FALSE(shared.fCritical);
    EXPECT_EQ(blob_bytes(shared.Value), (Bytes{0x0A, 0x01, 0x01}));
    // The text and value are the program's: the block holds only the extension itself.
    const auto *begin = reinterpret_cast<const BYTE *>(block.storage.data());
    EXPECT_TRUE(reinterpret_cast<const BYTE *>(shared.pszObjId) < begin ||
                reinterpret_cast<const BYTE *>(shared.pszObjId) >= begin + block.size);
    EXPECT_FALSE(decode(X509_CERT_CRL_TO_BE_SIGNED, crl_with_entry_extensions(cat({reason, {0x0B}})), block));
    // Marked critical it is an ordinary extension, copied into the block.
    const Bytes critical =
        der(0x30, der(0x30, cat({der(0x06, {0x55, 0x1D, 0x15}), {0x01, 0x01, 0xFF}, der(0x04, {0x0A, 0x01, 0x01})})));
    ASSERT_TRUE(decode(X509_CERT_CRL_TO_BE_SIGNED, crl_with_entry_extensions(critical), block));
    const CERT_EXTENSION &copied = block.as<CRL_INFO>().rgCRLEntry[0].rgExtension[0];
    EXPECT_TRUE(copied.fCritical);
    EXPECT_EQ(blob_bytes(copied.Value), (Bytes{0x0A, 0x01, 0x01}));
    // A TBSCertList that ends after its update times has no entries and no extensions.
    ASSERT_TRUE(decode(X509_CERT_CRL_TO_BE_SIGNED, der(0x30, cat({algorithm, der(0x30, {}), when, when})), block));
    EXPECT_EQ(block.as<CRL_INFO>().cCRLEntry, 0u);
}

TEST(PredefinedDecode, EdgeCases) {
    Block block;
    // X509_INTEGER: the block is 4 bytes.
    ASSERT_TRUE(decode(X509_INTEGER, {0x02, 0x01, 0xFF}, block));
    EXPECT_EQ(block.size, 4u);
    EXPECT_EQ(block.as<int32_t>(), -1);
    EXPECT_FALSE(decode(X509_INTEGER, {0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}, block));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
    ASSERT_TRUE(decode("2.5.29.21", {0x0A, 0x01, 0x03}, block));
    EXPECT_EQ(block.as<int32_t>(), 3);

    // A certificate version element other than A0 03 02 01 vv fails.
    const Bytes certificate = capi_testing::read_x509_vector("rfc5280-c2-ee-cert.der");
    Bytes bad_version = certificate;
    const Bytes version3 = {0xA0, 0x03, 0x02, 0x01, 0x02};
    const size_t at =
        std::search(bad_version.begin(), bad_version.end(), version3.begin(), version3.end()) - bad_version.begin();
    ASSERT_LT(at, bad_version.size());
    bad_version[at + 3] = 0x02;  // A0 03 02 02 ..: a two-octet INTEGER inside
    EXPECT_FALSE(decode(X509_CERT_TO_BE_SIGNED, bad_version, block));
    // The version element A0 04 02 02 00 02 of a bare TBSCertificate.
    const Bytes name = der(0x30, {});
    const Bytes time = der(0x17, text("240101000000Z"));
    const Bytes rest = cat({der(0x02, {0x01}), der(0x30, der(0x06, {0x2A, 0x03})), name, der(0x30, cat({time, time})),
                            name, der(0x30, cat({der(0x30, der(0x06, {0x2A, 0x03})), der(0x03, {0x00, 0x01})}))});
    EXPECT_FALSE(decode(X509_CERT_TO_BE_SIGNED, der(0x30, cat({{0xA0, 0x04, 0x02, 0x02, 0x00, 0x02}, rest})), block,
                        CRYPT_DECODE_TO_BE_SIGNED_FLAG));
    ASSERT_TRUE(decode(X509_CERT_TO_BE_SIGNED, der(0x30, cat({{0xA0, 0x03, 0x02, 0x01, 0x02}, rest})), block,
                       CRYPT_DECODE_TO_BE_SIGNED_FLAG));
    EXPECT_EQ(block.as<CERT_INFO>().dwVersion, 2u);
    // With the to-be-signed flag the whole certificate is read as a TBSCertificate and has no validity.
    EXPECT_FALSE(decode(X509_CERT_TO_BE_SIGNED, certificate, block, CRYPT_DECODE_TO_BE_SIGNED_FLAG));

    // An authority key identifier with only [1] and [2].
    const Bytes aki = der(0x30, cat({der(0xA1, der(0xA4, der(0x30, {}))), der(0x82, {0x05})}));
    ASSERT_TRUE(decode(X509_AUTHORITY_KEY_ID2, aki, block));
    const auto &id = block.as<CERT_AUTHORITY_KEY_ID2_INFO>();
    EXPECT_EQ(id.KeyId.cbData, 0u);
    ASSERT_EQ(id.AuthorityCertIssuer.cAltEntry, 1u);
    EXPECT_EQ(id.AuthorityCertIssuer.rgAltEntry[0].dwAltNameChoice, CERT_ALT_NAME_DIRECTORY_NAME);
    EXPECT_EQ(blob_bytes(id.AuthorityCertIssuer.rgAltEntry[0].DirectoryName), (Bytes{0x30, 0x00}));
    EXPECT_EQ(blob_bytes(id.AuthorityCertSerialNumber), (Bytes{0x05}));
    EXPECT_FALSE(decode(X509_AUTHORITY_KEY_ID2, der(0x30, der(0x83, {0x01})), block));

    // The authority key identifier of the extension 2.5.29.1, built here.
    ASSERT_TRUE(decode(X509_AUTHORITY_KEY_ID,
                       der(0x30, cat({der(0x80, {0xAB, 0xCD}), der(0xA1, der(0x30, {})), der(0x82, {0x01, 0x05})})),
                       block));
    const auto &old_id = block.as<CERT_AUTHORITY_KEY_ID_INFO>();
    EXPECT_EQ(blob_bytes(old_id.KeyId), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(blob_bytes(old_id.CertIssuer), (Bytes{0x30, 0x00}));
    EXPECT_EQ(blob_bytes(old_id.CertSerialNumber), (Bytes{0x05, 0x01}));

    // Alternative names: an empty dNSName fails the whole list; the other choices decode.
    EXPECT_FALSE(decode(X509_ALTERNATE_NAME, der(0x30, cat({der(0x82, text("a.ru")), der(0x82, {})})), block));
    const Bytes names = der(0x30, cat({der(0x82, text("a.ru")), der(0x87, {127, 0, 0, 1}), der(0x88, {0x2A, 0x03}),
                                       der(0xA0, cat({der(0x06, {0x2A, 0x04}), der(0xA0, der(0x0C, text("x")))}))}));
    ASSERT_TRUE(decode(X509_ALTERNATE_NAME, names, block));
    const auto &alt = block.as<CERT_ALT_NAME_INFO>();
    ASSERT_EQ(alt.cAltEntry, 4u);
    EXPECT_EQ(std::wstring(alt.rgAltEntry[0].pwszDNSName), L"a.ru");
    EXPECT_EQ(blob_bytes(alt.rgAltEntry[1].IPAddress), (Bytes{127, 0, 0, 1}));
    EXPECT_STREQ(alt.rgAltEntry[2].pszRegisteredID, "1.2.3");
    EXPECT_STREQ(alt.rgAltEntry[3].pOtherName->pszObjId, "1.2.4");
    EXPECT_EQ(blob_bytes(alt.rgAltEntry[3].pOtherName->Value), (Bytes{0x0C, 0x01, 'x'}));
    EXPECT_FALSE(decode(X509_ALTERNATE_NAME, der(0x30, der(0xA3, {})), block));

    // Basic constraints and policy constraints.
    ASSERT_TRUE(decode(X509_BASIC_CONSTRAINTS2, der(0x30, cat({{0x01, 0x01, 0xFF}, {0x02, 0x01, 0x03}})), block));
    EXPECT_EQ(block.size, 12u);
    const auto &basic = block.as<CERT_BASIC_CONSTRAINTS2_INFO>();
    EXPECT_TRUE(basic.fCA);
    EXPECT_TRUE(basic.fPathLenConstraint);
    EXPECT_EQ(basic.dwPathLenConstraint, 3u);
    ASSERT_TRUE(decode(X509_POLICY_CONSTRAINTS, der(0x30, der(0x81, {0x02})), block));
    const auto &policy = block.as<CERT_POLICY_CONSTRAINTS_INFO>();
    EXPECT_FALSE(policy.fRequireExplicitPolicy);
    EXPECT_TRUE(policy.fInhibitPolicyMapping);
    EXPECT_EQ(policy.dwInhibitPolicyMappingSkipCerts, 2u);

    // Enhanced key usage and names.
    ASSERT_TRUE(decode(X509_ENHANCED_KEY_USAGE,
                       der(0x30, cat({der(0x06, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01})})), block));
    ASSERT_EQ(block.as<CERT_ENHKEY_USAGE>().cUsageIdentifier, 1u);
    EXPECT_STREQ(block.as<CERT_ENHKEY_USAGE>().rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.1");
    const Bytes rdn_name =
        der(0x30, der(0x31, cat({der(0x30, cat({der(0x06, {0x55, 0x04, 0x03}), der(0x0C, text("CN"))})),
                                 der(0x30, cat({der(0x06, {0x55, 0x04, 0x06}), der(0x13, text("RU"))}))})));
    ASSERT_TRUE(decode(X509_NAME, rdn_name, block));
    const auto &rdns = block.as<CERT_NAME_INFO>();
    ASSERT_EQ(rdns.cRDN, 1u);
    ASSERT_EQ(rdns.rgRDN[0].cRDNAttr, 2u);
    EXPECT_STREQ(rdns.rgRDN[0].rgRDNAttr[1].pszObjId, "2.5.4.6");
    EXPECT_EQ(rdns.rgRDN[0].rgRDNAttr[1].dwValueType, CERT_RDN_PRINTABLE_STRING);
    EXPECT_EQ(rdns.rgRDN[0].rgRDNAttr[0].Value.cbData, 8u);  // two 4-byte characters
    EXPECT_FALSE(decode(reinterpret_cast<LPCSTR>(uintptr_t{10}), {0x05, 0x00}, block));
}

}  // namespace

}  // namespace predefined_decode_test
