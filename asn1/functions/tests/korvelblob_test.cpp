// The opaque key blob and its check value.
#include "korvelblob.h"
#include "korvelblob_check.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvelblob_test {

namespace {

const ASN1OCTET kKey[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
const ASN1OCTET kIv[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

// A blob as the provider writes it for a block cipher in AES-GCM with the state in progress.
struct SampleBlob {
    ASN1T_ForeignOpaqueEncryptedKey foreignKey{};
    ASN1T_ForeignOpaqueSpecific specific{};
    ASN1T_KorvelOpaqueBlob blob{};

    SampleBlob() {
        foreignKey.encryptedKey = {sizeof kKey, kKey};
        foreignKey.m.macPresent = 1;
        foreignKey.mac = {sizeof kIv, kIv};
        ASN1T_KorvelOpaqueBlobData &d = blob.blobData;
        d.encryptedKey.t = T_OpaqueEncryptedKey_foreignKey;
        d.encryptedKey.u.foreignKey = &foreignKey;
        d.m.ivPresent = d.m.currentIvPresent = d.m.partialBlockPresent = d.m.modeBitsPresent = 1;
        d.iv = d.currentIv = {sizeof kIv, kIv};
        d.partialBlock = {3, kKey};
        d.mode = 1;
        d.padding = 1;
        d.modeBits = 8;
        d.sesKF.numocts = d.cmnKF.numocts = 4;
        memcpy(d.cmnKF.data, "\x01\x00\x00\x00", 4);
        specific.encrypting = 1;
        specific.heldBlock = {0, nullptr};
        specific.blockPosition = 5;
        specific.m.gcmPresent = 1;
        ASN1T_GCM_CTX_DATA &g = specific.gcm;
        g.yi.numocts = g.xi.numocts = g.len.numocts = 16;
        memset(g.yi.data, 0x01, 16);
        g.keystreamBlock = {sizeof kKey, kKey};
        g.messageTail = 3;
        g.aadTail = 0;
        d.m.specificPresent = 1;
        d.specific.t = T_OpaqueSpecific_foreign;
        d.specific.u.foreign = &specific;
    }
};

Bytes sealed(SampleBlob &s) {
    Context ctx;
    xe_setp(&ctx, nullptr, 0);
    int len = KorvelOpaqueBlob_encodeSealed(&ctx, &s.blob);
    if (len < 0) return {};
    return Bytes(xe_getp(&ctx), xe_getp(&ctx) + len);
}

TEST(KorvelOpaqueBlob, CheckValueIsTheStandardCrc32) {
    const char *text = "123456789";
    EXPECT_EQ(KorvelOpaqueBlob_checkValue(reinterpret_cast<const ASN1OCTET *>(text), strlen(text)), 0xCBF43926u);
    EXPECT_EQ(KorvelOpaqueBlob_checkValue(nullptr, 0), 0u);
}

TEST(KorvelOpaqueBlob, SealedBlobCarriesTheCrcOfItsDataLeastSignificantOctetFirst) {
    SampleBlob s;
    Bytes data = encode(asn1E_KorvelOpaqueBlobData, s.blob.blobData);
    Bytes blob = sealed(s);
    ASSERT_FALSE(blob.empty());
    uint32_t crc = KorvelOpaqueBlob_checkValue(data.data(), data.size());
    Bytes tail = {0x04,
                  0x04,
                  static_cast<ASN1OCTET>(crc),
                  static_cast<ASN1OCTET>(crc >> 8),
                  static_cast<ASN1OCTET>(crc >> 16),
                  static_cast<ASN1OCTET>(crc >> 24)};
    EXPECT_TRUE(std::equal(data.begin(), data.end(), blob.begin() + 2 + (blob[1] & 0x80 ? blob[1] & 0x7f : 0)));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), blob.end() - 6));

    Context ctx;
    xd_setp(&ctx, blob.data(), blob.size());
    ASN1T_KorvelOpaqueBlob back{};
    ASSERT_EQ(KorvelOpaqueBlob_decodeChecked(&ctx, &back), 0);
    EXPECT_EQ(back.blobData.specific.u.foreign->gcm.messageTail, 3);
    EXPECT_EQ(encode(asn1E_KorvelOpaqueBlob, back), blob);
}

TEST(KorvelOpaqueBlob, AnyChangedOctetIsRefused) {
    SampleBlob s;
    Bytes blob = sealed(s);
    ASSERT_FALSE(blob.empty());
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes changed = blob;
        changed[i] ^= 0x01;
        Context ctx;
        xd_setp(&ctx, changed.data(), changed.size());
        ASN1T_KorvelOpaqueBlob v{};
        EXPECT_NE(KorvelOpaqueBlob_decodeChecked(&ctx, &v), 0) << "octet " << i;
    }
    // A change that leaves the DER well formed is caught by the check value alone.
    Bytes changed = blob;
    changed[blob.size() - 7] ^= 0x01;  // last octet of the GCM tail count
    Context ctx;
    xd_setp(&ctx, changed.data(), changed.size());
    ASN1T_KorvelOpaqueBlob v{};
    EXPECT_EQ(asn1D_KorvelOpaqueBlob(&ctx, &v, ASN1EXPL, 0), 0);
    xd_setp(&ctx, changed.data(), changed.size());
    EXPECT_EQ(KorvelOpaqueBlob_decodeChecked(&ctx, &v), ASN1_ERR_CONSTRAINT);
    ASSERT_GE(ctx.c.errInfo.parmcnt, 1u);
    EXPECT_STREQ(ctx.c.errInfo.parms[0].text, "pvalue->crc");
}

TEST(KorvelOpaqueBlob, FlagWordsMustHoldFourOctets) {
    SampleBlob s;
    s.blob.blobData.sesKF.numocts = 3;
    Context ctx;
    xe_setp(&ctx, nullptr, 0);
    size_t before = ctx.c.buffer.byteIndex;
    EXPECT_EQ(asn1E_KorvelOpaqueBlobData(&ctx, &s.blob.blobData, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(ctx.c.buffer.byteIndex, before);
    EXPECT_STREQ(ctx.c.errInfo.parms[0].text, "pvalue->numocts");
}

TEST(KorvelOpaqueBlob, DecodingStatuses) {
    // blobData: [1] { OCTET STRING }, INTEGER, INTEGER, sesKF, cmnKF; then the crc.
    const std::string key = "a1 04 30 02 04 00";
    const std::string rest = "02 01 01 02 01 00 04 04 00 00 00 00 04 04 00 00 00 00";
    struct Case {
        const char *what;
        std::string der;
        int status;
    };
    const Case cases[] = {
        {"minimal", "30 20 30 18 " + key + rest + " 04 04 00 00 00 00", 0},
        {"key under [2]", "30 20 30 18 a2 04 30 02 04 00 " + rest + " 04 04 00 00 00 00", ASN1_ERR_BAD_CHOICE},
        {"key under primitive [1]", "30 20 30 18 81 04 30 02 04 00 " + rest + " 04 04 00 00 00 00",
         ASN1_ERR_BAD_CHOICE},
        {"sesKF of 3", "30 1f 30 17 " + key + "02 01 01 02 01 00 04 03 00 00 00 04 04 00 00 00 00 04 04 00 00 00 00",
         ASN1_ERR_CONSTRAINT},
        {"a twelfth element", "30 22 30 1a " + key + rest + " 04 00 04 04 00 00 00 00", ASN1_ERR_TOO_MANY},
        {"without cmnKF", "30 1a 30 12 " + key + "02 01 01 02 01 00 04 04 00 00 00 00 04 04 00 00 00 00",
         ASN1_ERR_MISSING},
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_KorvelOpaqueBlob v{};
        EXPECT_EQ(decode(ctx, asn1D_KorvelOpaqueBlob, FromHex(k.der), v), k.status) << k.what;
    }
}

TEST(GostOpaqueSpecific, LeadingKeyTransportIsOptional) {
    const std::string tail = "02 01 01 02 01 02 30 0c 02 01 00 02 01 00 02 01 00 02 01 00";
    {
        Context ctx;
        ASN1T_GostOpaqueSpecific v{};
        ASSERT_EQ(decode(ctx, asn1D_GostOpaqueSpecific, FromHex("30 14 " + tail), v), 0);
        EXPECT_FALSE(v.m.keyTransportPresent);
        EXPECT_EQ(v.value2, 2);
    }
    {
        Context ctx;
        ASN1T_GostOpaqueSpecific v{};
        Bytes der = FromHex("30 1f 30 09 04 01 aa 04 01 bb 04 01 cc " + tail);
        ASSERT_EQ(decode(ctx, asn1D_GostOpaqueSpecific, der, v), 0);
        EXPECT_TRUE(v.m.keyTransportPresent);
        EXPECT_EQ(v.keyTransport.mac.data[0], 0xcc);
        EXPECT_EQ(encode(asn1E_GostOpaqueSpecific, v), der);
    }
}

TEST(GcmContextData, EveryComponentIsRequired) {
    const std::string b16 = " 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    const std::string yi = "80" + b16, xi = " 82" + b16, len = " 83" + b16;
    struct Case {
        const char *what;
        std::string der;
        int status;
    };
    const Case cases[] = {
        {"complete", "30 3f " + yi + " 81 01 ee" + xi + len + " 84 01 01 85 01 02", 0},
        {"without [5]", "30 3c " + yi + " 81 01 ee" + xi + len + " 84 01 01", ASN1_ERR_MISSING},
        {"without [1]", "30 3c " + yi + xi + len + " 84 01 01 85 01 02", ASN1_ERR_MISSING},
        {"[1] after xi", "30 3f " + yi + xi + " 81 01 ee" + len + " 84 01 01 85 01 02", ASN1_ERR_TAG_MISMATCH},
        {"yi of 15",
         "30 3e 80 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 81 01 ee" + xi + len + " 84 01 01 85 01 02",
         ASN1_ERR_CONSTRAINT},
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_GCM_CTX_DATA v{};
        Bytes der = FromHex(k.der);
        EXPECT_EQ(decode(ctx, asn1D_GCM_CTX_DATA, der, v), k.status) << k.what;
        if (k.status == 0) {
            EXPECT_EQ(encode(asn1E_GCM_CTX_DATA, v), der);
        }
    }
}

}  // namespace

}  // namespace korvelblob_test
