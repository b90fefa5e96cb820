// Certificate and CRL contexts and their properties: the shared context and its counts, the checks of
// context arguments, the property list and its size protocol, the key context, the stored form of the
// key-provider information and the serialized element. Values computed from the encoded objects are
// compared with what OpenSSL computes from the same fixtures.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "cert_elements.h"
#include "key_prov_info.h"
#include "zovivira/capi.h"

namespace cert_contexts_test {

using Bytes = std::vector<BYTE>;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

PCCERT_CONTEXT certificate(const Bytes &der) {
    return CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
}

bool set_blob(PCCERT_CONTEXT context, DWORD id, Bytes value) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.size()), value.data()};
    return CertSetCertificateContextProperty(context, id, 0, &blob) != FALSE;
}

TEST(CertContexts, DuplicatesShareOneContextUntilTheLastFree) {
    const Bytes der = capi_testing::read_x509_vector("openssl-rsa-cert.der");
    PCCERT_CONTEXT context = certificate(der);
    ASSERT_NE(context, nullptr) << std::hex << GetLastError();
    EXPECT_EQ(Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded), der);
    EXPECT_NE(context->pbCertEncoded, der.data());
    EXPECT_EQ(context->hCertStore, nullptr);
    EXPECT_EQ(context->dwCertEncodingType, kEncoding);
    ASSERT_NE(context->pCertInfo, nullptr);
    EXPECT_EQ(context->pCertInfo->dwVersion, 2u);  // v3

    PCCERT_CONTEXT again = CertDuplicateCertificateContext(context);
    EXPECT_EQ(again, context);
    EXPECT_TRUE(CertFreeCertificateContext(again));
    EXPECT_EQ(context->pCertInfo->dwVersion, 2u);  // the first reference still reads
    EXPECT_TRUE(CertFreeCertificateContext(context));

    SetLastError(0);
    EXPECT_FALSE(CertFreeCertificateContext(context));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CertDuplicateCertificateContext(context), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CertFreeCertificateContext(nullptr));
    CERT_CONTEXT forged{};
    EXPECT_FALSE(CertFreeCertificateContext(&forged));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CertContexts, CreationRefusesWhatItCannotHold) {
    const Bytes der = capi_testing::read_x509_vector("openssl-rsa-cert.der");
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    const struct {
        DWORD encoding;
        const BYTE *bytes;
        DWORD length;
        DWORD code;
    } cases[] = {
        {kEncoding, nullptr, 10, static_cast<DWORD>(E_INVALIDARG)},
        {kEncoding, der.data(), 0, static_cast<DWORD>(E_INVALIDARG)},
        {PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), ERROR_INVALID_PARAMETER},
        {kEncoding, garbage.data(), static_cast<DWORD>(garbage.size()), CRYPT_E_OSS_ERROR},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(c.encoding, c.bytes, c.length), nullptr);
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_EQ(CertCreateCRLContext(c.encoding, c.bytes, c.length), nullptr);
        EXPECT_EQ(GetLastError(), c.code);
    }
    // A certificate is no CRL.
    EXPECT_EQ(CertCreateCRLContext(kEncoding, der.data(), static_cast<DWORD>(der.size())), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_OSS_ERROR);
}

TEST(CertContexts, TheIssuerNameOfEveryCrlIsItsOwnProperty) {
    for (const std::string &name : capi_testing::x509_vectors("-crl.der")) {
        SCOPED_TRACE(name);
        const Bytes der = capi_testing::read_x509_vector(name);
        PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(crl, nullptr) << std::hex << GetLastError();

        const BYTE *in = der.data();
        X509_CRL *peer = d2i_X509_CRL(nullptr, &in, static_cast<long>(der.size()));
        ASSERT_NE(peer, nullptr);
        unsigned char *issuer = nullptr;
        const int issuer_length = i2d_X509_NAME(X509_CRL_get_issuer(peer), &issuer);
        const Bytes expected(issuer, issuer + issuer_length);
        OPENSSL_free(issuer);
        X509_CRL_free(peer);

        EXPECT_EQ(CertEnumCRLContextProperties(crl, 0), 0u);
        DWORD size = 0;
        ASSERT_TRUE(CertGetCRLContextProperty(crl, CRL_ISSUER_NAME_PROP_ID, nullptr, &size));
        Bytes value(size);
        ASSERT_TRUE(CertGetCRLContextProperty(crl, CRL_ISSUER_NAME_PROP_ID, value.data(), &size));
        EXPECT_EQ(value, expected);
        EXPECT_EQ(CertEnumCRLContextProperties(crl, 0), CRL_ISSUER_NAME_PROP_ID);
        EXPECT_TRUE(CertFreeCRLContext(crl));
    }
}

TEST(CertProperties, TheListKeepsTheOrderOfTheLastSet) {
    const Bytes der = capi_testing::read_x509_vector("openssl-ec-cert.der");
    PCCERT_CONTEXT context = certificate(der);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(CertEnumCertificateContextProperties(context, 0), 0u);
    ASSERT_TRUE(set_blob(context, CERT_FRIENDLY_NAME_PROP_ID, {1, 2, 3}));
    ASSERT_TRUE(set_blob(context, CERT_ENHKEY_USAGE_PROP_ID, {4}));
    ASSERT_TRUE(set_blob(context, CERT_FRIENDLY_NAME_PROP_ID, {5, 6}));
    EXPECT_EQ(CertEnumCertificateContextProperties(context, 0), CERT_ENHKEY_USAGE_PROP_ID);
    EXPECT_EQ(CertEnumCertificateContextProperties(context, CERT_ENHKEY_USAGE_PROP_ID), CERT_FRIENDLY_NAME_PROP_ID);
    EXPECT_EQ(CertEnumCertificateContextProperties(context, CERT_FRIENDLY_NAME_PROP_ID), 0u);
    EXPECT_EQ(CertEnumCertificateContextProperties(context, 77), 0u);
    EXPECT_EQ(CertEnumCertificateContextProperties(nullptr, 0), 0u);

    // The size protocol: a query, a short buffer told the length, a copy.
    DWORD size = 1;
    BYTE out[4] = {};
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, out, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(capi_testing::certificate_property(context, CERT_FRIENDLY_NAME_PROP_ID), (Bytes{5, 6}));

    // Removing: present, then absent.
    EXPECT_TRUE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    SetLastError(0);
    EXPECT_FALSE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    for (DWORD id : {0u, 1u}) {
        EXPECT_FALSE(set_blob(context, id, {1}));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(CertGetCertificateContextProperty(context, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CertFreeCertificateContext(context));
}

TEST(CertProperties, TheKeyContextOwnsItsProviderHandle) {
    const Bytes der = capi_testing::read_x509_vector("openssl-ec-cert.der");
    PCCERT_CONTEXT context = certificate(der);
    ASSERT_NE(context, nullptr);
    DWORD size = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    capi_testing::Context first, second;
    CERT_KEY_CONTEXT key{23, {first.handle()}, AT_SIGNATURE};
    EXPECT_FALSE(CertSetCertificateContextProperty(context, CERT_KEY_CONTEXT_PROP_ID, 0, &key));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    key.cbSize = sizeof key;
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_CONTEXT_PROP_ID, 0, &key));
    first.released();
    CERT_KEY_CONTEXT read{};
    size = sizeof read;
    ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_CONTEXT_PROP_ID, &read, &size));
    EXPECT_EQ(read.hCryptProv, key.hCryptProv);
    EXPECT_EQ(read.dwKeySpec, DWORD{AT_SIGNATURE});

    // A new key context releases the handle it replaces; the element releases the last one.
    const HCRYPTPROV replaced = key.hCryptProv;
    key.hCryptProv = second.handle();
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_CONTEXT_PROP_ID, 0, &key));
    second.released();
    EXPECT_FALSE(CryptContextAddRef(replaced, nullptr, 0));
    EXPECT_EQ(CertEnumCertificateContextProperties(context, 0), 0u);  // not in the list
    EXPECT_TRUE(CertFreeCertificateContext(context));
    EXPECT_FALSE(CryptContextAddRef(key.hCryptProv, nullptr, 0));
}

// The stored form of two parameters and two names, written out by hand from the layout.
Bytes stored_by_hand() {
    Bytes out = {
        0x54, 0, 0, 0,  // container name at 84
        0x64, 0, 0, 0,  // provider name at 100
        80, 0, 0, 0,  // provider type
        0x20, 0, 0, 0,  // flags
        2, 0, 0, 0,  // two parameters
        28, 0, 0, 0,  // table at 28
        2, 0, 0, 0,  // keySpec
        // table: {id, offset, size, flags}
        0x10, 0, 0, 0, 60, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0,  //
        0x11, 0, 0, 0, 68, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,  //
        0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0,  // 3 bytes padded to 8
        1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0,  // 9 bytes padded to 16
        0x2F, 0x04, 0x3D, 0xD8, 0x00, 0xDE, 0x41, 0, 0, 0,  // "Я😀A" and its zero unit
        0, 0, 0, 0, 0, 0,  // padded to 16
        0x4B, 0, 0, 0, 0, 0, 0, 0,  // "K" and its zero unit, padded to 8
    };
    return out;
}

TEST(CertProperties, KeyProviderInformationReadsBackThroughItsStoredForm) {
    const Bytes der = capi_testing::read_x509_vector("openssl-ec-cert.der");
    PCCERT_CONTEXT context = certificate(der);
    ASSERT_NE(context, nullptr);

    BYTE small[3] = {0xA1, 0xA2, 0xA3};
    BYTE nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    CRYPT_KEY_PROV_PARAM params[2] = {{0x10, small, 3, 1}, {0x11, nine, 9, 0}};
    std::wstring container = L"\u042F\U0001F600A", provider = L"K";
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 80, 0x20, 2, params, AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

    const Bytes stored = capi_testing::certificate_property(context, KEY_PROV_INFO_SERIALIZED_PROP_ID);
    EXPECT_EQ(stored, stored_by_hand());

    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    const DWORD native = sizeof(CRYPT_KEY_PROV_INFO) + 2 * sizeof(CRYPT_KEY_PROV_PARAM) + (0 + 4) + (8 + 4) +
                         4 * sizeof(WCHAR) + 2 * sizeof(WCHAR);
    EXPECT_EQ(size, std::max<DWORD>(native, static_cast<DWORD>(stored.size())));
    // A buffer that holds the stored form but not the native one is told the native size.
    std::vector<uint64_t> buffer(32);
    size = static_cast<DWORD>(stored.size());
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, native);
    size = static_cast<DWORD>(buffer.size() * 8);
    ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    EXPECT_EQ(size, native);
    const auto *back = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(buffer.data());
    EXPECT_EQ(std::wstring(back->pwszContainerName), container);
    EXPECT_EQ(std::wstring(back->pwszProvName), provider);
    EXPECT_EQ(back->dwProvType, 80u);
    EXPECT_EQ(back->dwFlags, 0x20u);
    EXPECT_EQ(back->dwKeySpec, DWORD{AT_SIGNATURE});
    ASSERT_EQ(back->cProvParam, 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(back->rgProvParam[i].dwParam, params[i].dwParam);
        EXPECT_EQ(back->rgProvParam[i].dwFlags, params[i].dwFlags);
        EXPECT_EQ(Bytes(back->rgProvParam[i].pbData, back->rgProvParam[i].pbData + back->rgProvParam[i].cbData),
                  Bytes(params[i].pbData, params[i].pbData + params[i].cbData));
    }

    // No names and no parameters: the fixed fields alone.
    CRYPT_KEY_PROV_INFO bare{nullptr, nullptr, 75, 0, 0, nullptr, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &bare));
    EXPECT_EQ(capi_testing::certificate_property(context, KEY_PROV_INFO_SERIALIZED_PROP_ID).size(), 28u);
    EXPECT_TRUE(CertFreeCertificateContext(context));
}

TEST(CertProperties, EveryMalformationOfTheStoredFormIsRefused) {
    const Bytes good = stored_by_hand();
    zt::capi::KeyProvInfo parsed;
    ASSERT_TRUE(zt::capi::ReadKeyProvInfoProp(static_cast<DWORD>(good.size()), good.data(), parsed));
    EXPECT_EQ(parsed.container, L"\u042F\U0001F600A");

    auto with = [&good](size_t offset, std::initializer_list<BYTE> bytes) {
        Bytes out = good;
        std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
        return out;
    };
    const std::vector<Bytes> malformed = {
        Bytes(good.begin(), good.begin() + 27),  // shorter than the fixed fields
        with(20, {0}),  // parameters without a table
        with(20, {32}),  // a table elsewhere
        with(16, {9}),  // more table entries than bytes
        with(32, {61}),  // data not where the table says
        with(52, {0x30}),  // data running past the end
        with(0, {0x50}),  // a name not at the current position
        with(4, {0}),  // a name the reader never reaches
        Bytes(good.begin(), good.end() - 1),  // a name's padding cut short
        [&] {
            Bytes b = good;
            b.push_back(0);
            return b;
        }(),  // bytes after the last item
        with(86, {0x00, 0xDC}),  // a lone low surrogate
        [&] {  // a name with no zero unit
            Bytes b = good;
            std::fill(b.end() - 8, b.end(), 0x41);
            return b;
        }(),
    };
    for (size_t i = 0; i < malformed.size(); ++i) {
        SetLastError(0);
        EXPECT_FALSE(
            zt::capi::ReadKeyProvInfoProp(static_cast<DWORD>(malformed[i].size()), malformed[i].data(), parsed))
            << i;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << i;
    }
}

TEST(CertProperties, ASerializedElementIsItsPropertiesThenItsObject) {
    const Bytes der = capi_testing::read_x509_vector("openssl-ec-cert.der");
    PCCERT_CONTEXT context = certificate(der);
    ASSERT_NE(context, nullptr);
    const Bytes twenty(20, 0x5A);
    ASSERT_TRUE(set_blob(context, CERT_FRIENDLY_NAME_PROP_ID, twenty));

    DWORD size = 0;
    ASSERT_TRUE(CertSerializeCertificateStoreElement(context, 0, nullptr, &size));
    EXPECT_EQ(size, 12 + 32 + der.size());
    Bytes out(size);
    DWORD short_size = size - 1;
    EXPECT_FALSE(CertSerializeCertificateStoreElement(context, 0, out.data(), &short_size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_size, size);
    ASSERT_TRUE(CertSerializeCertificateStoreElement(context, 0, out.data(), &size));
    Bytes expected = {11, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0};
    expected.insert(expected.end(), twenty.begin(), twenty.end());
    const DWORD length = static_cast<DWORD>(der.size());
    expected.insert(expected.end(), {32, 0, 0, 0, 1, 0, 0, 0, BYTE(length), BYTE(length >> 8), 0, 0});
    expected.insert(expected.end(), der.begin(), der.end());
    EXPECT_EQ(out, expected);

    EXPECT_FALSE(CertSerializeCertificateStoreElement(context, 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CertSerializeCertificateStoreElement(context, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CertFreeCertificateContext(context));
}

// Replaces the first occurrence of `from` in a copy of `der` by `to` (same length).
Bytes patched(Bytes der, const Bytes &from, const Bytes &to) {
    const auto at = std::search(der.begin(), der.end(), from.begin(), from.end());
    EXPECT_NE(at, der.end());
    if (at != der.end()) std::copy(to.begin(), to.end(), at);
    return der;
}

TEST(CertProperties, TheKeyIdentifierComesFromASoundExtensionOnly) {
    const Bytes der = capi_testing::read_x509_vector("openssl-rsa-cert.der");
    const BYTE *in = der.data();
    X509 *peer = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    ASSERT_NE(peer, nullptr);
    const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(peer);
    ASSERT_NE(ski, nullptr);
    const Bytes identifier(ski->data, ski->data + ski->length);
    X509_free(peer);
    ASSERT_EQ(identifier.size(), 20u);

    PCCERT_CONTEXT context = certificate(der);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(capi_testing::certificate_property(context, CERT_KEY_IDENTIFIER_PROP_ID), identifier);
    EXPECT_TRUE(CertFreeCertificateContext(context));

    // The extension's inner OCTET STRING "04 14 <20 bytes>" rewritten in place.
    Bytes inner = {0x04, 0x14};
    inner.insert(inner.end(), identifier.begin(), identifier.begin() + 2);
    const struct {
        Bytes header;
        Bytes expected;
    } cases[] = {
        {{0x04, 0x85, 0x00, 0x00}, {}},  // a length of five octets
        {{0x04, 0x81, 0x15, identifier[1]}, {}},  // 21 octets stated, 19 there
        {{0x04, 0x80, 0x00, 0x00}, {}},  // length 0
        {{0x04, 0x81, 0x13, identifier[1]}, Bytes(identifier.begin() + 1, identifier.end())},
        {{0x04, 0x00, 0x00, 0x00}, {}},  // short form, length 0
    };
    for (const auto &c : cases) {
        PCCERT_CONTEXT changed = certificate(patched(der, inner, c.header));
        ASSERT_NE(changed, nullptr);
        DWORD size = 0;
        const BOOL found = CertGetCertificateContextProperty(changed, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &size);
        if (c.expected.empty()) {
            EXPECT_FALSE(found);
            EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
            EXPECT_EQ(CertEnumCertificateContextProperties(changed, 0), 0u);  // nothing left behind
        } else {
            EXPECT_EQ(capi_testing::certificate_property(changed, CERT_KEY_IDENTIFIER_PROP_ID), c.expected);
        }
        EXPECT_TRUE(CertFreeCertificateContext(changed));
    }
}

TEST(CertContexts, ThreadsShareContextsAndProperties) {
    const Bytes der = capi_testing::read_x509_vector("openssl-ec-cert.der");
    PCCERT_CONTEXT shared = certificate(der);
    ASSERT_NE(shared, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                PCCERT_CONTEXT mine = CertDuplicateCertificateContext(shared);
                set_blob(mine, 100 + (t % 3), {BYTE(t), BYTE(i)});
                DWORD size = 0;
                CertGetCertificateContextProperty(mine, 100 + ((t + 1) % 3), nullptr, &size);
                for (DWORD id = CertEnumCertificateContextProperties(mine, 0); id != 0;
                     id = CertEnumCertificateContextProperties(mine, id)) {}
                PCCERT_CONTEXT own = certificate(der);
                set_blob(own, 7, {1});
                CertFreeCertificateContext(own);
                CertFreeCertificateContext(mine);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(capi_testing::certificate_property(shared, 100).size(), 2u);
    EXPECT_TRUE(CertFreeCertificateContext(shared));
    EXPECT_FALSE(CertFreeCertificateContext(shared));
}

TEST(CertFindExtension, FindsTheFirstOfAnOid) {
    CERT_EXTENSION extensions[3] = {{const_cast<LPSTR>("2.5.29.19"), TRUE, {}},
                                    {const_cast<LPSTR>("2.5.29.14"), FALSE, {}},
                                    {const_cast<LPSTR>("2.5.29.14"), TRUE, {}}};
    EXPECT_EQ(CertFindExtension("2.5.29.14", 3, extensions), &extensions[1]);
    SetLastError(5);
    EXPECT_EQ(CertFindExtension("2.5.29.15", 3, extensions), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CertFindExtension(nullptr, 3, extensions), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CertFindExtension("2.5.29.14", 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// What the store code does with elements: made in a store's list, their context made, released and
// made again, properties refused on a read-only store and marking the store changed otherwise.
TEST(CertContexts, StoreElementsOutliveTheirContexts) {
    const Bytes der = capi_testing::read_x509_vector("openssl-ec-cert.der");
    _CERT_STORE store;
    CertEncoded *element =
        zt::capi::CreateCertEncoded(&store, static_cast<DWORD>(der.size()), zt::capi::kCertificateElement);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(zt::capi::CreateCertEncoded(&store, 1, 34), nullptr);
    EXPECT_EQ(store.certificates, element);
    std::copy(der.begin(), der.end(), element->bytes());

    PCCERT_CONTEXT first =
        zt::capi::STCertCreateCertificateContext(X509_ASN_ENCODING, element->bytes(), element->length);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->hCertStore, &store);
    EXPECT_EQ(zt::capi::STCertCreateCertificateContext(kEncoding, element->bytes(), element->length), first);
    EXPECT_EQ(first->dwCertEncodingType, X509_ASN_ENCODING);  // the first request's type stays
    EXPECT_EQ(element->refs, 3);

    EXPECT_TRUE(set_blob(first, CERT_FRIENDLY_NAME_PROP_ID, {1}));
    EXPECT_TRUE(store.changed);
    store.changed = false;
    store.openFlags = zt::capi::kStoreReadOnlyFlag;
    EXPECT_FALSE(set_blob(first, CERT_FRIENDLY_NAME_PROP_ID, {2}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_FALSE(store.changed);

    EXPECT_TRUE(zt::capi::STCertStoreProvFreeFindCert(first));
    EXPECT_TRUE(zt::capi::STCertStoreProvFreeFindCert(first));
    EXPECT_FALSE(zt::capi::ContextExists(first));
    EXPECT_EQ(element->refs, 1);  // the store's share
    PCCERT_CONTEXT again = zt::capi::STCertCreateCertificateContext(kEncoding, element->bytes(), element->length);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->dwCertEncodingType, kEncoding);
    EXPECT_EQ(capi_testing::certificate_property(again, CERT_FRIENDLY_NAME_PROP_ID), Bytes{1});
    EXPECT_TRUE(CertFreeCertificateContext(again));
    zt::capi::FreeCertEncoded(element, 0);
}

}  // namespace

}  // namespace cert_contexts_test
