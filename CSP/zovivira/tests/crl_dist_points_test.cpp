// CRL distribution points through the generated codecs: the extension values of OpenSSL-made
// certificates decode and encode back byte for byte through the object entry points, and the edge cases
// of the converters and of the shared encode and decode paths.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "zovivira/capi.h"

namespace crl_dist_points_test {

using Bytes = std::vector<BYTE>;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The value of the certificate's distribution-point extension.
Bytes extension_value(const std::string &fixture) {
    const Bytes der = capi_testing::read_x509_vector(fixture);
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    if (context == nullptr) return {};
    Bytes value;
    if (const CERT_EXTENSION *extension =
            CertFindExtension("2.5.29.31", context->pCertInfo->cExtension, context->pCertInfo->rgExtension))
        value.assign(extension->Value.pbData, extension->Value.pbData + extension->Value.cbData);
    CertFreeCertificateContext(context);
    return value;
}

struct Decoded {
    void *block = nullptr;
    DWORD size = 0;
    ~Decoded() { LocalFree(block); }
    const CRL_DIST_POINTS_INFO &info() const { return *static_cast<const CRL_DIST_POINTS_INFO *>(block); }
};

Bytes encode(const CRL_DIST_POINTS_INFO &info, DWORD *code = nullptr) {
    BYTE *out = nullptr;
    DWORD size = 0;
    if (!CryptEncodeObjectEx(kEncoding, X509_CRL_DIST_POINTS, &info, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &out, &size)) {
        if (code != nullptr) *code = GetLastError();
        return {};
    }
    Bytes der(out, out + size);
    LocalFree(out);
    return der;
}

std::wstring wide(LPCWSTR text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

TEST(CrlDistPoints, OpenSslExtensionsDecodeAndEncodeBackByteForByte) {
    for (const char *fixture : {"crldp-uris-cert.der", "crldp-points-cert.der"}) {
        SCOPED_TRACE(fixture);
        const Bytes value = extension_value(fixture);
        ASSERT_FALSE(value.empty());
        for (LPCSTR type : {X509_CRL_DIST_POINTS, static_cast<LPCSTR>("2.5.29.31")}) {
            Decoded decoded;
            ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, type, value.data(), static_cast<DWORD>(value.size()),
                                            CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded.block, &decoded.size))
                << std::hex << GetLastError();
            DWORD queried = 0;
            ASSERT_TRUE(CryptDecodeObject(kEncoding, type, value.data(), static_cast<DWORD>(value.size()), 0, nullptr,
                                          &queried));
            EXPECT_EQ(queried, decoded.size);
            EXPECT_EQ(encode(decoded.info()), value);
        }
    }
}

TEST(CrlDistPoints, TheDecodedBlockHoldsEveryForm) {
    const Bytes value = extension_value("crldp-points-cert.der");
    Decoded d;
    ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, X509_CRL_DIST_POINTS, value.data(), static_cast<DWORD>(value.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &d.block, &d.size));
    const CRL_DIST_POINTS_INFO &info = d.info();
    ASSERT_EQ(info.cDistPoint, 3u);
    const CRL_DIST_POINT &full = info.rgDistPoint[0];
    ASSERT_EQ(full.DistPointName.dwDistPointNameChoice, CRL_DIST_POINT_FULL_NAME);
    ASSERT_EQ(full.DistPointName.FullName.cAltEntry, 2u);
    EXPECT_EQ(wide(full.DistPointName.FullName.rgAltEntry[0].pwszURL), L"http://crl.example.test/full.crl");
    EXPECT_EQ(full.DistPointName.FullName.rgAltEntry[1].dwAltNameChoice, CERT_ALT_NAME_DIRECTORY_NAME);
    // keyCompromise, cACompromise, superseded: bits 1, 2 and 4 of one octet
    ASSERT_EQ(full.ReasonFlags.cbData, 1u);
    EXPECT_EQ(full.ReasonFlags.pbData[0], 0x68u);
    EXPECT_EQ(full.ReasonFlags.cUnusedBits, 3u);
    ASSERT_EQ(full.CRLIssuer.cAltEntry, 1u);

    const CRL_DIST_POINT &issuer_only = info.rgDistPoint[1];
    EXPECT_EQ(issuer_only.DistPointName.dwDistPointNameChoice, CRL_DIST_POINT_NO_NAME);
    EXPECT_EQ(issuer_only.ReasonFlags.cbData, 2u);
    EXPECT_EQ(issuer_only.ReasonFlags.cUnusedBits, 7u);
    ASSERT_EQ(issuer_only.CRLIssuer.cAltEntry, 2u);
    EXPECT_EQ(wide(issuer_only.CRLIssuer.rgAltEntry[0].pwszRfc822Name), L"crl@example.test");
    EXPECT_EQ(wide(issuer_only.CRLIssuer.rgAltEntry[1].pwszDNSName), L"crl.example.test");

    const CERT_ALT_NAME_INFO &names = info.rgDistPoint[2].DistPointName.FullName;
    ASSERT_EQ(names.cAltEntry, 4u);
    EXPECT_EQ(Bytes(names.rgAltEntry[0].IPAddress.pbData, names.rgAltEntry[0].IPAddress.pbData + 4),
              (Bytes{192, 0, 2, 7}));
    EXPECT_STREQ(names.rgAltEntry[1].pszRegisteredID, "1.2.643.2.2.99");
    EXPECT_STREQ(names.rgAltEntry[2].pOtherName->pszObjId, "1.2.3.4");
    // Every pointer lies inside the block.
    const auto *begin = static_cast<const BYTE *>(d.block);
    for (const void *p : {static_cast<const void *>(names.rgAltEntry[3].pwszRfc822Name),
                          static_cast<const void *>(names.rgAltEntry[2].pOtherName->Value.pbData)}) {
        EXPECT_GE(static_cast<const BYTE *>(p), begin);
        EXPECT_LT(static_cast<const BYTE *>(p), begin + d.size);
    }
}

TEST(CrlDistPoints, EncodingEdgeCases) {
    CRL_DIST_POINTS_INFO none{0, nullptr};
    DWORD code = 0;
    EXPECT_TRUE(encode(none, &code).empty());
    EXPECT_EQ(code, CRYPT_E_ASN1_ERROR);

    CRL_DIST_POINT point{};
    point.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
    CRL_DIST_POINTS_INFO one{1, &point};
    EXPECT_EQ(encode(one), (Bytes{0x30, 0x02, 0x30, 0x00}));

    BYTE reasons[3] = {0x80, 0x00, 0x00};
    point.ReasonFlags = {3, reasons, 0};
    code = 0;
    EXPECT_TRUE(encode(one, &code).empty());
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
    point.ReasonFlags = {1, reasons, 1};
    EXPECT_EQ(encode(one), (Bytes{0x30, 0x06, 0x30, 0x04, 0x81, 0x02, 0x01, 0x80}));

    // A full name of one URI of ten characters, decoded: 44 bytes of wide text in the block.
    WCHAR url[] = L"http://a.b";
    CERT_ALT_NAME_ENTRY entry{};
    entry.dwAltNameChoice = CERT_ALT_NAME_URL;
    entry.pwszURL = url;
    point = {};
    point.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
    point.DistPointName.FullName = {1, &entry};
    const Bytes der = encode(one);
    ASSERT_FALSE(der.empty());
    DWORD size = 0;
    ASSERT_TRUE(DIzeDllCrlDistributionPointsDecode(kEncoding, X509_CRL_DIST_POINTS, der.data(),
                                                   static_cast<DWORD>(der.size()), 0, nullptr, &size));
    EXPECT_EQ(size, 16u + 64u + 24u + 44u + 4u);  // the text rounded up to 48
    std::vector<uint64_t> block(size / 8);
    ASSERT_TRUE(DIzeDllCrlDistributionPointsDecode(kEncoding, X509_CRL_DIST_POINTS, der.data(),
                                                   static_cast<DWORD>(der.size()), 0, block.data(), &size));
    const auto &info = *reinterpret_cast<const CRL_DIST_POINTS_INFO *>(block.data());
    EXPECT_EQ(wide(info.rgDistPoint[0].DistPointName.FullName.rgAltEntry[0].pwszURL), url);

    // Unknown name choices and malformed arrays.
    entry.dwAltNameChoice = 10;
    code = 0;
    EXPECT_TRUE(encode(one, &code).empty());
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
    point.DistPointName.FullName = {1, nullptr};
    EXPECT_TRUE(encode(one, &code).empty());
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
    CRL_DIST_POINTS_INFO broken{1, nullptr};
    EXPECT_TRUE(encode(broken, &code).empty());
    EXPECT_EQ(code, ERROR_INVALID_PARAMETER);
}

int allocations = 0;
void *counting_alloc(size_t size) {
    ++allocations;
    return malloc(size);
}
void counting_free(void *memory) { free(memory); }

TEST(CrlDistPoints, FlagsBuffersAndAllocators) {
    const Bytes value = extension_value("crldp-uris-cert.der");
    ASSERT_FALSE(value.empty());
    const auto length = static_cast<DWORD>(value.size());
    void *out = nullptr;
    DWORD size = 0;
    EXPECT_FALSE(DIzeDllCrlDistributionPointsDecode(kEncoding, X509_CRL_DIST_POINTS, value.data(), length,
                                                    CRYPT_DECODE_ALLOC_FLAG, &out, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_FALSE(
        DIzeDllCrlDistributionPointsDecode(kEncoding, X509_CRL_DIST_POINTS, value.data(), length, 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    ASSERT_TRUE(DIzeDllCrlDistributionPointsDecodeEx(kEncoding, X509_CRL_DIST_POINTS, value.data(), length,
                                                     CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &size));
    EXPECT_EQ(static_cast<CRL_DIST_POINTS_INFO *>(out)->cDistPoint, 2u);  // one point per URI
    KvSUPFreeMemory(out);

    // A buffer one byte short: the size and ERROR_MORE_DATA, in both directions.
    std::vector<uint64_t> block(size / 8 + 1);
    DWORD short_size = size - 1;
    EXPECT_FALSE(DIzeDllCrlDistributionPointsDecode(kEncoding, X509_CRL_DIST_POINTS, value.data(), length, 0,
                                                    block.data(), &short_size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_size, size);
    ASSERT_TRUE(DIzeDllCrlDistributionPointsDecode(kEncoding, X509_CRL_DIST_POINTS, value.data(), length, 0,
                                                   block.data(), &size));
    const auto &info = *reinterpret_cast<const CRL_DIST_POINTS_INFO *>(block.data());
    DWORD encoded_size = 0;
    ASSERT_TRUE(DIzeDllCrlDistributionPointsEncode(kEncoding, X509_CRL_DIST_POINTS, &info, nullptr, &encoded_size));
    EXPECT_EQ(encoded_size, length);
    Bytes der(length);
    DWORD short_encoded = length - 1;
    EXPECT_FALSE(
        DIzeDllCrlDistributionPointsEncode(kEncoding, X509_CRL_DIST_POINTS, &info, der.data(), &short_encoded));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(short_encoded, length);

    // cbSize 16 leaves the parameter block unused: the default allocator hands out the buffer.
    allocations = 0;
    CRYPT_ENCODE_PARA partial{16, counting_alloc, counting_free};
    BYTE *encoded = nullptr;
    ASSERT_TRUE(DIzeDllCrlDistributionPointsEncodeEx(kEncoding, X509_CRL_DIST_POINTS, &info, CRYPT_ENCODE_ALLOC_FLAG,
                                                     &partial, &encoded, &encoded_size));
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(Bytes(encoded, encoded + encoded_size), value);
    KvSUPFreeMemory(encoded);
    CRYPT_ENCODE_PARA whole{sizeof(CRYPT_ENCODE_PARA), counting_alloc, counting_free};
    ASSERT_TRUE(DIzeDllCrlDistributionPointsEncodeEx(kEncoding, X509_CRL_DIST_POINTS, &info, CRYPT_ENCODE_ALLOC_FLAG,
                                                     &whole, &encoded, &encoded_size));
    EXPECT_EQ(allocations, 1);
    counting_free(encoded);

    // The shared checks, in their order.
    EXPECT_FALSE(DIzeDllCrlDistributionPointsEncodeEx(PKCS_7_ASN_ENCODING, X509_CRL_DIST_POINTS, &info, 0, nullptr,
                                                      nullptr, &encoded_size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DIzeDllCrlDistributionPointsEncodeEx(kEncoding, X509_CRL_DIST_POINTS, &info, 2, nullptr, nullptr,
                                                      &encoded_size));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_FALSE(DIzeDllCrlDistributionPointsDecodeEx(kEncoding, X509_CRL_DIST_POINTS, value.data(), 0, 0, nullptr,
                                                      nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

}  // namespace crl_dist_points_test
