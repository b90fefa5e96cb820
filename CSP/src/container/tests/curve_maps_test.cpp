// The curve maps between reader ids, OID texts and the provider's parameter sets, the pairs of key algorithms,
// and the reader's point form of a public-key blob.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "container/curve_maps.h"
#include "eckey.h"
#include "gost.h"
#include "provider/params.h"
#include "provider_fixture.h"

namespace {

using zt::provider::testing::CallWithArena;

TEST(CurveMaps, OidsTextsAndReaderIdsMapBothWays) {
    struct Row {
        const ASN1OBJID *oid;
        const char *text;
        DWORD id;
    } rows[] = {
        {&id_GostR3410_2001_Korvel_XchA_ParamSet, "1.2.643.2.2.36.0", 2},
        {&id_GostR3410_2001_Korvel_A_ParamSet, "1.2.643.2.2.35.1", 2},
        {&id_GostR3410_2001_Korvel_B_ParamSet, "1.2.643.2.2.35.2", 1},
        {&id_GostR3410_2001_Korvel_XchB_ParamSet, "1.2.643.2.2.36.1", 3},
        {&id_GostR3410_2001_Korvel_C_ParamSet, "1.2.643.2.2.35.3", 3},
        {&id_tc26_gost_3410_2012_256_paramSetA, "1.2.643.7.1.2.1.1.1", 4},
        {&id_tc26_gost_3410_2012_512_paramSetA, "1.2.643.7.1.2.1.2.1", 9},
        {&id_tc26_gost_3410_2012_512_paramSetB, "1.2.643.7.1.2.1.2.2", 10},
        {&id_tc26_gost_3410_2012_512_paramSetC, "1.2.643.7.1.2.1.2.3", 11},
        {&prime192v1, "1.2.840.10045.3.1.1", 12},
        {&secp224r1, "1.3.132.0.33", 13},
        {&prime256v1, "1.2.840.10045.3.1.7", 14},
        {&secp384r1, "1.3.132.0.34", 15},
    };
    for (const Row &row : rows) {
        char text[20] = {};
        ASSERT_EQ(ec_oid_to_str(row.oid, text), 0u) << row.text;
        EXPECT_STREQ(text, row.text);
        const ASN1OBJID *back = nullptr;
        ASSERT_EQ(ec_str_to_oid(row.text, &back), 0u);
        EXPECT_EQ(back, row.oid);
        // A copy of the constant with the same arcs maps like the constant itself.
        const ASN1OBJID copy = *row.oid;
        DWORD id = 0;
        ASSERT_EQ(ec_oid_to_rdr_id(&copy, &id), 0u);
        EXPECT_EQ(id, row.id);
    }
}

TEST(CurveMaps, UnknownCurvesAndNearTextsAreRefusedAndLeaveTheOutputAlone) {
    const ASN1OBJID unknown = {7, {1, 2, 643, 2, 2, 35, 9}};
    char text[20] = "untouched";
    EXPECT_EQ(ec_oid_to_str(&unknown, text), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_STREQ(text, "untouched");
    DWORD id = 77;
    EXPECT_EQ(ec_oid_to_rdr_id(&unknown, &id), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(id, 77u);
    const ASN1OBJID *oid = &unknown;
    EXPECT_EQ(ec_str_to_oid("1.2.643.2.2.35.1 ", &oid), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(ec_str_to_oid("1.2.643.2.2.35", &oid), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_EQ(oid, &unknown);
}

TEST(CurveMaps, ReaderIdsReachTheProvidersParameterSets) {
    CallWithArena call;
    ASSERT_TRUE(CreateParamsStorage(call.ctx()));
    auto set = [&](DWORD kind, const ASN1OBJID &oid) {
        return connect_container_lpcrypt_params(call.ctx(), kind, reinterpret_cast<const KV_OID *>(&oid));
    };
    CRYPT_PARAMS *a = set(CRYPT_PARAMS_KIND_DH_EL_2001, id_GostR3410_2001_Korvel_A_ParamSet);
    CRYPT_PARAMS *xchA = set(CRYPT_PARAMS_KIND_DH_EL_2001, id_GostR3410_2001_Korvel_XchA_ParamSet);
    CRYPT_PARAMS *b = set(CRYPT_PARAMS_KIND_DH_EL_2001, id_GostR3410_2001_Korvel_B_ParamSet);
    CRYPT_PARAMS *tc26 = set(CRYPT_PARAMS_KIND_DH_EL_2012, id_tc26_gost_3410_2012_256_paramSetA);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(xchA, nullptr);
    EXPECT_NE(a, xchA);
    EXPECT_EQ(IDg_2_LPCRYPT_PARAMS(call.ctx(), 2, 0), a);
    EXPECT_EQ(IDg_2_LPCRYPT_PARAMS(call.ctx(), 2, 1), xchA);
    EXPECT_EQ(IDg_2_LPCRYPT_PARAMS(call.ctx(), 3, 0),
              set(CRYPT_PARAMS_KIND_DH_EL_2001, id_GostR3410_2001_Korvel_C_ParamSet));
    EXPECT_EQ(IDg_2_LPCRYPT_PARAMS(call.ctx(), 3, 1),
              set(CRYPT_PARAMS_KIND_DH_EL_2001, id_GostR3410_2001_Korvel_XchB_ParamSet));
    EXPECT_EQ(IDg_2_LPCRYPT_PARAMS(call.ctx(), 9, 0),
              set(CRYPT_PARAMS_KIND_DH_EL512, id_tc26_gost_3410_2012_512_paramSetA));
    EXPECT_EQ(IDg_2_LPCRYPT_PARAMS(call.ctx(), 5, 0), nullptr);

    const DWORD ids[] = {1, 2, 4};
    DWORD entries = 0;
    ASSERT_EQ(MakeListLPCRYPT_PARAMS_for_rdr_ID(call.ctx(), ids, 3, nullptr, &entries), 0u);
    EXPECT_EQ(entries, 4u);
    CRYPT_PARAMS *list[4] = {};
    entries = 3;
    EXPECT_EQ(MakeListLPCRYPT_PARAMS_for_rdr_ID(call.ctx(), ids, 3, list, &entries),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(entries, 4u);
    ASSERT_EQ(MakeListLPCRYPT_PARAMS_for_rdr_ID(call.ctx(), ids, 3, list, &entries), 0u);
    EXPECT_EQ(std::vector<CRYPT_PARAMS *>(list, list + 4), (std::vector<CRYPT_PARAMS *>{b, a, xchA, tc26}));
    const DWORD withUnknown[] = {7};
    CRYPT_PARAMS *one[1] = {a};
    entries = 1;
    ASSERT_EQ(MakeListLPCRYPT_PARAMS_for_rdr_ID(call.ctx(), withUnknown, 1, one, &entries), 0u);
    EXPECT_EQ(one[0], nullptr);
    DestroyParamsStorage(call.ctx());
}

TEST(KeyPairs, OnlyTheFirstKeysAlgorithmChoosesItsPartner) {
    struct Row {
        ALG_ID first, second;
        BOOL allowed;
    } rows[] = {
        {CALG_GR3410EL_12_512, CALG_DH_GR3410_12_512_SF, TRUE},
        {CALG_DH_GR3410_12_512_SF, CALG_GR3410EL_12_512, TRUE},
        {CALG_GR3410EL_12_256, CALG_DH_GR3410_12_256_SF, TRUE},
        {CALG_DH_GR3410_12_256_SF, CALG_GR3410EL_12_256, TRUE},
        {CALG_GR3410EL, CALG_DH_EL_SF, TRUE},
        {CALG_DH_EL_SF, CALG_GR3410EL, TRUE},
        {CALG_RSA_KEYX, CALG_RSA_SIGN, TRUE},
        {CALG_RSA_SIGN, CALG_RSA_KEYX, TRUE},
        {CALG_ECDSA, CALG_ECDH, TRUE},
        {CALG_ECDH, CALG_ECDSA, TRUE},
        {CALG_GR3410EL, CALG_DH_EL_EPHEM, FALSE},
        {CALG_GR3410EL_12_256, CALG_DH_GR3410_12_512_SF, FALSE},
        {CALG_RSA_SIGN, CALG_ECDH, FALSE},
        {CALG_G28147, CALG_ECDSA, TRUE},
        {CALG_DH_GR3410_12_256_EPHEM, CALG_GR3410EL, TRUE},
    };
    for (const Row &row : rows)
        EXPECT_EQ(check_keys_non_hybrid(row.first, row.second), row.allowed)
            << std::hex << row.first << " " << row.second;
}

// A public-key blob: a 16-byte header whose fourth word is the key's bit length, then X and Y least
// significant byte first.
std::vector<BYTE> Blob(DWORD bits, size_t coordinate) {
    std::vector<BYTE> blob(16 + 2 * coordinate);
    std::memcpy(&blob[12], &bits, sizeof bits);
    for (size_t i = 0; i < coordinate; ++i) {
        blob[16 + i] = static_cast<BYTE>(i + 1);
        blob[16 + coordinate + i] = static_cast<BYTE>(0x80 + i);
    }
    return blob;
}

TEST(PointFromBlob, ReversesBothCoordinatesIntoTheirFields) {
    for (const DWORD bits : {1024u, 512u}) {
        const size_t length = bits / 16;
        const std::vector<BYTE> blob = Blob(bits, length);
        kcar_reader_point point;
        std::memset(&point, 0xEE, sizeof point);
        DWORD coordinate = 0;
        ASSERT_EQ(MakePointFromBlob(&point, static_cast<DWORD>(blob.size()), blob.data(), &coordinate), 0u);
        EXPECT_EQ(coordinate, length);
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(point.x[i], i < length ? static_cast<BYTE>(length - i) : 0) << bits << " x " << i;
            EXPECT_EQ(point.y[i], i < length ? static_cast<BYTE>(0x80 + length - 1 - i) : 0) << bits << " y " << i;
        }
    }
}

TEST(PointFromBlob, RefusesACutOrOversizedBlobAndLeavesThePointZero) {
    const std::vector<BYTE> whole = Blob(512, 32), oversized = Blob(1040, 65);
    const kcar_reader_point zero{};
    kcar_reader_point point;
    DWORD coordinate = 99;
    for (const auto &[blob, length] : {std::pair{&whole, whole.size() - 1}, std::pair{&whole, size_t{15}},
                                       std::pair{&oversized, oversized.size()}}) {
        std::memset(&point, 0xEE, sizeof point);
        EXPECT_EQ(MakePointFromBlob(&point, static_cast<DWORD>(length), blob->data(), &coordinate),
                  static_cast<DWORD>(NTE_BAD_DATA));
        EXPECT_EQ(std::memcmp(&point, &zero, sizeof point), 0);
    }
    EXPECT_EQ(coordinate, 99u);
    // A bit length below 16 has no coordinates at all.
    const std::vector<BYTE> tiny = Blob(15, 0);
    EXPECT_EQ(MakePointFromBlob(&point, static_cast<DWORD>(tiny.size()), tiny.data(), &coordinate), 0u);
    EXPECT_EQ(coordinate, 0u);
}

}  // namespace
