// The object encoding and decoding entry points: structure-type normalisation, the routes to each back
// end, the size conventions and the allocation flag of the Ex forms.
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "allocators.h"
#include "capi_testing.h"
#include "object_coding.h"
#include "zovivira/capi.h"

namespace object_coding_test {

using Bytes = std::vector<BYTE>;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

LPCSTR id(uintptr_t value) { return reinterpret_cast<LPCSTR>(value); }

// An extension or attribute OID whose value is one of the predefined structures stands for that structure;
// any other text and any structure id pass unchanged.
TEST(ObjectCoding, OidsOfPredefinedStructuresNormaliseToTheirIds) {
    const struct {
        const char *oid;
        LPCSTR structure;
    } cases[] = {
        {"2.5.29.19", X509_BASIC_CONSTRAINTS2},  // basicConstraints
        {"1.2.840.113549.1.9.15", PKCS_SMIME_CAPABILITIES},  // smimeCapabilities
        {"2.5.29.7", X509_ALTERNATE_NAME},  // the subject's and the issuer's alternative names, old and new
        {"2.5.29.8", X509_ALTERNATE_NAME},
        {"2.5.29.17", X509_ALTERNATE_NAME},
        {"2.5.29.18", X509_ALTERNATE_NAME},
        {"1.3.6.1.5.5.7.1.1", X509_AUTHORITY_INFO_ACCESS},  // authorityInfoAccess
        {"2.5.29.1", X509_AUTHORITY_KEY_ID},  // the old authorityKeyIdentifier
        {"2.5.29.35", X509_AUTHORITY_KEY_ID2},  // authorityKeyIdentifier
        {"2.5.29.31", X509_CRL_DIST_POINTS},  // cRLDistributionPoints
        {"2.5.29.21", X509_CRL_REASON_CODE},  // reasonCode, an ENUMERATED
        {"2.5.29.20", X509_INTEGER},  // cRLNumber
        {"2.5.29.37", X509_ENHANCED_KEY_USAGE},  // extKeyUsage
        {"2.5.29.15", X509_KEY_USAGE},  // keyUsage
        {"1.3.6.1.4.1.311.2.1.14", X509_EXTENSIONS},  // the extensions a certificate request asks for
        {"1.2.840.113549.1.9.5", PKCS_UTC_TIME},  // signingTime
        {"2.5.29.32", X509_CERT_POLICIES},  // certificatePolicies
        {"1.3.6.1.4.1.311.21.10", X509_CERT_POLICIES},  // application policies
        {"2.5.29.36", X509_POLICY_CONSTRAINTS},  // policyConstraints
        {"1.3.6.1.4.1.311.21.12", X509_POLICY_CONSTRAINTS},  // application policy constraints
        {"1.3.6.1.4.1.311.21.7", X509_CERTIFICATE_TEMPLATE},  // certificate template
    };
    for (const auto &c : cases) EXPECT_EQ(zt::capi::NormalizeStructType(c.oid), c.structure) << c.oid;
    // Through the entry point such an OID decodes as its structure: a CRL number and a reason code.
    for (const auto &[oid, der] :
         {std::pair{"2.5.29.20", Bytes{0x02, 0x01, 0x05}}, {"2.5.29.21", Bytes{0x0A, 0x01, 0x05}}}) {
        int value = 0;
        DWORD size = sizeof value;
        ASSERT_TRUE(CryptDecodeObject(kEncoding, oid, der.data(), static_cast<DWORD>(der.size()), 0, &value, &size))
            << oid << " " << std::hex << GetLastError();
        EXPECT_EQ(value, 5) << oid;
    }
    const char *other = "2.5.29.14";
    EXPECT_EQ(zt::capi::NormalizeStructType(other), other);
    EXPECT_EQ(zt::capi::NormalizeStructType(id(0xFFFF)), id(0xFFFF));
}

// The decoded structure of an object, in a buffer handed out by the allocation flag.
struct Decoded {
    void *block = nullptr;
    DWORD size = 0;
    ~Decoded() { LocalFree(block); }
};

bool decode(LPCSTR type, const Bytes &encoded, Decoded &out, DWORD encoding = kEncoding) {
    return CryptDecodeObjectEx(encoding, type, encoded.data(), static_cast<DWORD>(encoded.size()),
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &out.block, &out.size) != FALSE;
}

TEST(ObjectCoding, AFailedEncodeIntoATooSmallBufferReportsTheFullSize) {
    const Bytes certificate = capi_testing::read_x509_vector("openssl-rsa-cert.der");
    ASSERT_FALSE(certificate.empty());
    Decoded decoded;
    ASSERT_TRUE(decode(X509_CERT, certificate, decoded)) << std::hex << GetLastError();

    BYTE one[1] = {};
    DWORD size = sizeof one;
    EXPECT_FALSE(CryptEncodeObject(kEncoding, X509_CERT, decoded.block, one, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, certificate.size());

    Bytes again(size);
    ASSERT_TRUE(CryptEncodeObject(kEncoding, X509_CERT, decoded.block, again.data(), &size));
    EXPECT_EQ(again, certificate);
    EXPECT_EQ(GetLastError(), 0u);
}

TEST(ObjectCoding, KeyUsageIsWrittenWithItsUnusedBitsRecounted) {
    const struct {
        Bytes bits;
        DWORD claimed_unused;
        Bytes der;
    } cases[] = {
        {{0xA0}, 0, {0x03, 0x02, 0x05, 0xA0}},
        {{0x00}, 0, {0x03, 0x02, 0x07, 0x00}},
        {{0x86, 0x01}, 3, {0x03, 0x03, 0x00, 0x86, 0x01}},
        {{}, 4, {0x03, 0x01, 0x00}},
    };
    for (const auto &c : cases) {
        Bytes bits = c.bits;
        CRYPT_BIT_BLOB blob{static_cast<DWORD>(bits.size()), bits.data(), c.claimed_unused};
        for (LPCSTR type : {X509_KEY_USAGE, static_cast<LPCSTR>("2.5.29.15")}) {
            BYTE out[16] = {};
            DWORD size = sizeof out;
            ASSERT_TRUE(CryptEncodeObject(kEncoding, type, &blob, out, &size)) << std::hex << GetLastError();
            EXPECT_EQ(Bytes(out, out + size), c.der);
        }
    }
}

TEST(ObjectCoding, DecodeRoutesReachTheirBackEnds) {
    // Key usage by OID reaches the predefined-structure codec as id 14.
    const Bytes key_usage = {0x03, 0x02, 0x05, 0xA0};
    Decoded by_oid, by_id;
    ASSERT_TRUE(decode("2.5.29.15", key_usage, by_oid));
    ASSERT_TRUE(decode(X509_KEY_USAGE, key_usage, by_id));
    const auto *bits = static_cast<const CRYPT_BIT_BLOB *>(by_oid.block);
    ASSERT_EQ(bits->cbData, 1u);
    EXPECT_EQ(bits->pbData[0], 0xA0);
    EXPECT_EQ(bits->cUnusedBits, 5u);
    EXPECT_EQ(by_oid.size, by_id.size);

    // Every OID decoder's route reaches its converter, which judges the bytes itself.
    const Bytes any = {0x30, 0x00};
    for (LPCSTR type :
         {static_cast<LPCSTR>("1.2.643.2.2.37.3.1"), static_cast<LPCSTR>("1.2.643.2.2.37.3.11"),
          static_cast<LPCSTR>("{272ED084-4C55-42A9-AD88-A1502D9ED755}"), static_cast<LPCSTR>("1.2.643.100.112"),
          X509_CERT_POLICIES, PKCS_ATTRIBUTE, X509_ISSUING_DIST_POINT, PKCS7_SIGNER_INFO, CMS_SIGNER_INFO,
          RSA_CSP_PUBLICKEYBLOB, X509_ECC_SIGNATURE, static_cast<LPCSTR>("2.5.29.32")}) {
        Decoded out;
        SetLastError(0);
        if (!decode(type, any, out)) {
            EXPECT_NE(GetLastError(), ERROR_NOT_SUPPORTED);
        }
    }
    // A type no back end knows fails in the predefined-structure codec, as a bad encoding.
    SetLastError(0);
    DWORD size = 0;
    EXPECT_FALSE(CryptEncodeObject(kEncoding, id(9999), &size, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
    for (LPCSTR type :
         {static_cast<LPCSTR>("1.2.643.2.2.37.3.2"), static_cast<LPCSTR>("{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"),
          RSA_CSP_PUBLICKEYBLOB, X509_ECC_SIGNATURE, X509_CERTIFICATE_TEMPLATE, id(74)}) {
        // An all-zero structure of any of these types: empty lists, null texts, an empty blob.
        const Bytes zeros(64, 0);
        size = 0;
        SetLastError(0);
        if (!CryptEncodeObject(kEncoding, type, zeros.data(), nullptr, &size)) {
            EXPECT_NE(GetLastError(), ERROR_NOT_SUPPORTED);
        }
    }
}

TEST(ObjectCoding, ArgumentFailuresSetAnErrorOfTheirOwn) {
    const Bytes key_usage = {0x03, 0x02, 0x05, 0xA0};
    DWORD size = 0;
    const struct {
        DWORD encoding;
        LPCSTR type;
        const BYTE *data;
        DWORD length;
        DWORD flags;
        DWORD *size;
    } cases[] = {
        {kEncoding, nullptr, key_usage.data(), 4, 0, &size},
        {kEncoding, X509_KEY_USAGE, nullptr, 4, 0, &size},
        {kEncoding, X509_KEY_USAGE, key_usage.data(), 0, 0, &size},
        {kEncoding, X509_KEY_USAGE, key_usage.data(), 4, 0, nullptr},
        {0, X509_KEY_USAGE, key_usage.data(), 4, 0, &size},
        {kEncoding, X509_KEY_USAGE, key_usage.data(), 4, 4, &size},
    };
    for (const auto &c : cases) {
        SetLastError(0x1234);
        EXPECT_FALSE(CryptDecodeObject(c.encoding, c.type, c.data, c.length, c.flags, nullptr, c.size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The codec's own flags pass.
    EXPECT_TRUE(CryptDecodeObject(PKCS_7_ASN_ENCODING, X509_KEY_USAGE, key_usage.data(), 4, 3, nullptr, &size));

    SetLastError(0x1234);
    EXPECT_FALSE(CryptEncodeObject(kEncoding, nullptr, &size, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// An allocator pair that counts what it hands out and takes back.
int allocations = 0;
int releases = 0;
void *counting_alloc(size_t size) {
    ++allocations;
    return malloc(size);
}
void counting_free(void *memory) {
    ++releases;
    free(memory);
}

TEST(ObjectCoding, TheAllocationFlagTakesBothRoutinesOrNeither) {
    BYTE bits_byte = 0xA0;
    CRYPT_BIT_BLOB bits{1, &bits_byte, 0};
    BYTE *out = nullptr;
    DWORD size = 0;
    EXPECT_FALSE(CryptEncodeObjectEx(kEncoding, X509_KEY_USAGE, &bits, 0x8001, nullptr, &out, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    CRYPT_ENCODE_PARA half{16, counting_alloc, counting_free};  // pfnFree lies beyond cbSize
    EXPECT_FALSE(CryptEncodeObjectEx(kEncoding, X509_KEY_USAGE, &bits, CRYPT_ENCODE_ALLOC_FLAG, &half, &out, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(
        CryptEncodeObjectEx(kEncoding, X509_KEY_USAGE, &bits, CRYPT_ENCODE_ALLOC_FLAG, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    allocations = releases = 0;
    CRYPT_ENCODE_PARA whole{sizeof(CRYPT_ENCODE_PARA), counting_alloc, counting_free};
    ASSERT_TRUE(CryptEncodeObjectEx(kEncoding, X509_KEY_USAGE, &bits, CRYPT_ENCODE_ALLOC_FLAG, &whole, &out, nullptr));
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x03, 0x02, 0x05, 0xA0}));
    counting_free(out);

    // A failing second pass gives the buffer back through the caller's routine.
    const Bytes broken = {0x03, 0x02, 0x05};
    CRYPT_DECODE_PARA decode_para{sizeof(CRYPT_DECODE_PARA), counting_alloc, counting_free};
    void *decoded = nullptr;
    allocations = releases = 0;
    EXPECT_FALSE(CryptDecodeObjectEx(kEncoding, X509_KEY_USAGE, broken.data(), 3, CRYPT_DECODE_ALLOC_FLAG, &decode_para,
                                     &decoded, &size));
    EXPECT_EQ(allocations, releases);
    EXPECT_EQ(decoded, nullptr);

    // Without the flag the Ex forms are the plain ones.
    BYTE plain[8];
    size = sizeof plain;
    ASSERT_TRUE(CryptEncodeObjectEx(kEncoding, X509_KEY_USAGE, &bits, 0, nullptr, plain, &size));
    EXPECT_EQ(size, 4u);
}

TEST(ObjectCoding, TheTwoAllocatorRules) {
    using zt::capi::Allocator;
    using zt::capi::AllocatorRule;
    const struct {
        DWORD cbSize;
        bool withAlloc, withFree;
        int entry;  // entry points: 1 the caller's, 0 the default, -1 refused
        bool oidCaller;  // OID functions: the caller's routines (else the support heap)
    } cases[] = {
        {0, true, true, 0, false},  // no routine covered
        {8, true, true, 0, false},  // cbSize ends before pfnAlloc
        {16, true, true, -1, false},  // pfnAlloc covered, pfnFree not
        {24, true, true, 1, true},    {24, true, false, -1, false},
        {24, false, false, 0, false}, {32, true, true, 1, false},  // a larger block is taken by the entry points only
    };
    for (const auto &c : cases) {
        const CRYPT_DECODE_PARA para{c.cbSize, c.withAlloc ? counting_alloc : nullptr,
                                     c.withFree ? counting_free : nullptr};
        Allocator entry{}, oid{};
        const bool chosen = zt::capi::ChooseAllocator(&para, AllocatorRule::EntryPoint, entry);
        EXPECT_EQ(chosen, c.entry >= 0) << c.cbSize;
        if (c.entry >= 0) {
            EXPECT_EQ(entry.alloc == counting_alloc, c.entry == 1) << c.cbSize;
            EXPECT_EQ(entry.release == counting_free, c.entry == 1) << c.cbSize;
        }
        ASSERT_TRUE(zt::capi::ChooseAllocator(&para, AllocatorRule::OidFunction, oid));
        EXPECT_EQ(oid.alloc == counting_alloc, c.oidCaller) << c.cbSize;
    }
    // Without a block each rule has its default, and the two defaults differ.
    Allocator entry{}, oid{};
    ASSERT_TRUE(
        zt::capi::ChooseAllocator(static_cast<const CRYPT_ENCODE_PARA *>(nullptr), AllocatorRule::EntryPoint, entry));
    ASSERT_TRUE(
        zt::capi::ChooseAllocator(static_cast<const CRYPT_ENCODE_PARA *>(nullptr), AllocatorRule::OidFunction, oid));
    EXPECT_NE(entry.alloc, oid.alloc);
    void *block = entry.alloc(16);
    ASSERT_NE(block, nullptr);
    entry.release(block);
    block = oid.alloc(16);
    ASSERT_NE(block, nullptr);
    oid.release(block);
}

}  // namespace

}  // namespace object_coding_test
