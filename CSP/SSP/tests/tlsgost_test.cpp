// The package's ASN.1 module: the key-transport blob with and without proxyKeyBlobs, in definite and
// indefinite length, read by `openssl asn1parse`; the selection value and its required components.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include "test_tree.h"
#include "tlsgost.h"

namespace {

using Bytes = std::vector<unsigned char>;

ASN1T_TLSGostKeyTransportBlob Sample() {
    ASN1T_TLSGostKeyTransportBlob value{};
    value.keyBlob.sessionEncryptedKey.encryptedKey.numocts = 32;
    std::memset(value.keyBlob.sessionEncryptedKey.encryptedKey.data, 0xA5, 32);
    value.keyBlob.sessionEncryptedKey.macKey.numocts = 4;
    std::memset(value.keyBlob.sessionEncryptedKey.macKey.data, 0x3C, 4);
    value.keyBlob.m.transportParametersPresent = 1;
    value.keyBlob.transportParameters.encryptionParamSet = {9, {1, 2, 643, 7, 1, 2, 5, 1, 1}};
    value.keyBlob.transportParameters.ukm.numocts = 8;
    std::memset(value.keyBlob.transportParameters.ukm.data, 0x11, 8);
    return value;
}

Bytes Encode(ASN1T_TLSGostKeyTransportBlob &value) {
    ASN1ScopedContext codec;
    EXPECT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
    const int length = asn1E_TLSGostKeyTransportBlob(codec.get(), &value, ASN1EXPL);
    if (length <= 0) return {};
    return Bytes(xe_getp(codec.get()), xe_getp(codec.get()) + length);
}

int Decode(const Bytes &bytes, ASN1T_TLSGostKeyTransportBlob *value, ASN1ScopedContext &codec) {
    if (xd_setp(codec.get(), bytes.data(), bytes.size()) != 0) return -1;
    return asn1D_TLSGostKeyTransportBlob(codec.get(), value, ASN1EXPL, 0);
}

TEST(TlsGostModule, KeyTransportBlobsInEveryForm) {
    ASN1T_TLSGostKeyTransportBlob value = Sample();
    const Bytes plain = Encode(value);
    ASSERT_GT(plain.size(), 2u);
    ASSERT_EQ(plain[0], 0x30);
    {
        ASN1ScopedContext codec;
        ASN1T_TLSGostKeyTransportBlob back{};
        ASSERT_EQ(Decode(plain, &back, codec), 0);
        EXPECT_EQ(back.m.proxyKeyBlobsPresent, 0u);
        EXPECT_EQ(0, std::memcmp(back.keyBlob.sessionEncryptedKey.encryptedKey.data,
                                 value.keyBlob.sessionEncryptedKey.encryptedKey.data, 32));
    }
    // The same contents with an empty proxyKeyBlobs after the key blob.
    Bytes inner(plain.begin() + 2, plain.end());
    ASSERT_LT(plain[1], 0x80) << "a short definite length";
    Bytes withProxy = inner;
    withProxy.insert(withProxy.end(), {0x30, 0x00});
    withProxy.insert(withProxy.begin(), {0x30, static_cast<unsigned char>(withProxy.size())});
    {
        ASN1ScopedContext codec;
        ASN1T_TLSGostKeyTransportBlob back{};
        ASSERT_EQ(Decode(withProxy, &back, codec), 0);
        EXPECT_EQ(back.m.proxyKeyBlobsPresent, 1u);
        EXPECT_EQ(back.proxyKeyBlobs.count, 0u);
    }
    // Indefinite length decodes to the same value.
    Bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), inner.begin(), inner.end());
    indefinite.insert(indefinite.end(), {0, 0});
    {
        ASN1ScopedContext codec;
        ASN1T_TLSGostKeyTransportBlob back{};
        ASSERT_EQ(Decode(indefinite, &back, codec), 0);
        EXPECT_EQ(back.m.proxyKeyBlobsPresent, 0u);
        ASN1T_TLSGostKeyTransportBlob again = back;
        EXPECT_EQ(Encode(again), plain);
    }
    // Trailing bytes inside the blob are too many components.
    Bytes extra = inner;
    extra.insert(extra.end(), {0x04, 0x00});
    extra.insert(extra.begin(), {0x30, static_cast<unsigned char>(extra.size())});
    {
        ASN1ScopedContext codec;
        ASN1T_TLSGostKeyTransportBlob back{};
        EXPECT_NE(Decode(extra, &back, codec), 0);
    }
    // OpenSSL reads our encoding.
    const std::string path = test_tree::fresh_directory("tlsgost") + "/blob.der";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(plain.data(), 1, plain.size(), file);
    std::fclose(file);
    EXPECT_EQ(std::system(("openssl asn1parse -inform DER -in " + path + " > /dev/null 2>&1").c_str()), 0);
}

TEST(TlsGostModule, TheSelectionNeedsItsThreeAlgorithms) {
    ASN1T_TLSGostExtensionHashHMACSelect value{};
    value.hashAlgorithm.algorithm = id_GostR3411_94;
    value.macAlgorithm.algorithm = id_Gost28147_89_MAC;
    value.prfAlgorithm.algorithm = id_PRF_GostR3411_94;
    ASN1ScopedContext codec;
    ASSERT_EQ(xe_setp(codec.get(), nullptr, 0), 0);
    const int length = asn1E_TLSGostExtensionHashHMACSelectServer(codec.get(), &value, ASN1EXPL);
    ASSERT_GT(length, 0);
    const Bytes encoded(xe_getp(codec.get()), xe_getp(codec.get()) + length);
    // The first component is the hash identifier: SEQUENCE { OID 1.2.643.2.2.9 }.
    const Bytes hash = {0x30, 0x08, 0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};
    ASSERT_GE(encoded.size(), 2 + hash.size());
    EXPECT_EQ(Bytes(encoded.begin() + 2, encoded.begin() + 2 + static_cast<long>(hash.size())), hash);
    // Two components: a missing required one.
    Bytes two(encoded.begin() + 2, encoded.begin() + 2 + 20);
    two.insert(two.begin(), {0x30, static_cast<unsigned char>(two.size())});
    ASN1ScopedContext reader;
    ASN1T_TLSGostExtensionHashHMACSelectServer back{};
    ASSERT_EQ(xd_setp(reader.get(), two.data(), two.size()), 0);
    EXPECT_NE(asn1D_TLSGostExtensionHashHMACSelectServer(reader.get(), &back, ASN1EXPL, 0), 0);
}

}  // namespace
