// Applet selection with the carrier's authentication kinds: the kinds a carrier may mix, the records and state
// words a full selection leaves, the provider's authentication-information and term queries, and the callback
// table the reader receives, whose services reach the container that handed them over.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/rdr.h>
#include <support/supsys_ids.h>
#include <winapi/alg_id.h>

#include "carrier/auth_params.h"
#include "carrier/carrier_files.h"
#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/provider_callbacks.h"
#include "container/curve_maps.h"
#include "hex.h"
#include "provider/hmac.h"
#include "provider/params.h"
#include "reader_script.h"
#include "vectors.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;

class AuthParams : public testing::Test {
protected:
    AuthParams() {
        open_.container()->carrier = open_.params();
        EXPECT_TRUE(CreateParamsStorage(ctx()));
    }
    ~AuthParams() override {
        open_.container()->carrier = nullptr;
        DestroyParamsStorage(ctx());
    }
    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    current_params *params() { return open_.params(); }
    test_reader::State &reader() { return open_.reader(); }
    DWORD Select() { return car_select_applet(ctx(), open_.container(), params(), 0, 1); }
    // A carrier with the kinds of the flags word and their type words.
    void Kinds(DWORD flags, std::initializer_list<std::pair<uint32_t, uint32_t>> types) {
        reader().passwordFlags = flags;
        reader().passwordTypes.clear();
        for (const auto &[kind, type] : types) reader().passwordTypes[kind] = type;
    }
    std::vector<BYTE> AuthInfo() {
        DWORD length = 0;
        EXPECT_TRUE(kcar_auth_info(ctx(), open_.container(), &length, nullptr));
        std::vector<BYTE> bytes(length, 0xEE);
        EXPECT_TRUE(kcar_auth_info(ctx(), open_.container(), &length, bytes.data()));
        return bytes;
    }

    // The hash, HMAC and random services a full selection hands the reader, with the given provider functions
    // lent to the container's slots (the test clears them).
    struct ReaderServices {
        DWORD (*hmac)(ALG_ID, const BYTE *, uint64_t, const BYTE *, uint64_t, BYTE *, uint64_t *, TRdrProviderContext_);
        DWORD (*hash)(ALG_ID, const BYTE *, uint64_t, BYTE *, uint64_t *, TRdrProviderContext_);
        DWORD (*random)(BYTE *, uint64_t, TRdrProviderContext_);
        TRdrProviderContext_ context;
    };
    ReaderServices SelectLending(KvCCarrierCallback hash, KvCCarrierCallback hmac) {
        Kinds(0x2, {{0x20, 0x22}});
        reader().passwordInfo[0x20] = {4, 8, 0};
        open_.container()->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = hash;
        open_.container()->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = hmac;
        EXPECT_EQ(Select(), 0u);
        TRdrProviderInfoBlock_ info;
        std::memcpy(&info, reader().providerInfo.data(), sizeof info);
        ReaderServices services;
        services.hmac = reinterpret_cast<decltype(services.hmac)>(info.callbacks.words[6]);
        services.hash = reinterpret_cast<decltype(services.hash)>(info.callbacks.words[5]);
        services.random = reinterpret_cast<decltype(services.random)>(info.callbacks.words[7]);
        services.context = info.context;
        return services;
    }

    bool installed_ = (InstallTestReaders({"auth"}), true);
    OpenOnTestReader open_{"auth", "keys"};
};

TEST_F(AuthParams, OnlyAllSespakeOrAllPasswordKindsMakeAUsableCarrier) {
    reader().passwordInfo[0x20] = {4, 8, 0};
    reader().sespakeIds = {11};
    struct Case {
        DWORD flags;
        std::vector<std::pair<uint32_t, uint32_t>> types;
        bool callbacks;
        DWORD rc;
    } cases[] = {
        {0x2, {{0x20, 0x22}}, true, 0},
        {0x2, {{0x20, 0x22}}, false, 0},
        {0x4, {{0x30, 0x33}}, true, 0},
        {0x4, {{0x30, 0x33}}, false, NTE_FAIL},
        {0x6, {{0x30, 0x33}, {0x20, 0x22}}, true, SCARD_W_UNSUPPORTED_CARD},
        {0x0, {}, true, SCARD_W_UNSUPPORTED_CARD},
        {0x2, {{0x20, 0x20}}, true, SCARD_W_UNSUPPORTED_CARD},
        {0x2, {{0x20, 0x27}}, true, SCARD_W_UNSUPPORTED_CARD},
        {0x4, {{0x30, 0x3F}}, true, SCARD_W_UNSUPPORTED_CARD},
    };
    for (const Case &c : cases) {
        reader().passwordFlags = c.flags;
        reader().passwordTypes.clear();
        for (const auto &[kind, type] : c.types) reader().passwordTypes[kind] = type;
        reader().takesCallbacks = c.callbacks;
        EXPECT_EQ(Select(), c.rc) << std::hex << c.flags << " " << (c.types.empty() ? 0 : c.types[0].second) << " "
                                  << c.callbacks;
    }
}

TEST_F(AuthParams, AFullSelectionLeavesTheKindsRecordsAndStateWords) {
    Kinds(0x2 | 0x4 | 0x20 | 0x40 | 0x4000, {{0x30, 0x30}, {0x20, 0x22}});
    reader().terms[0x20] = "token PIN";
    reader().phrases[0x20] = "say friend";
    reader().passwordInfo[0x20] = {4, 8, 1};
    params()->auth_positions_default = 0x3D5;  // every kind at 1, kind 3 included
    params()->auth_state = 0xA3;
    ASSERT_EQ(Select(), 0u);
    EXPECT_EQ(params()->auth_flags, 0x1u | 0x2 | 0x20 | 0x40 | 0x80);
    const auth_param &pin = params()->auth_params[KCAR_AUTH_INDEX(0x20)];
    EXPECT_EQ(pin.auth_type, 0x22u);
    EXPECT_EQ(pin.min_length, 4u);
    EXPECT_EQ(pin.max_length, 8u);
    EXPECT_STREQ(pin.term, "token PIN");
    EXPECT_STREQ(pin.u.password.phrase, "say friend");
    EXPECT_EQ(pin.u.password.tries_left, 10u);
    EXPECT_EQ(pin.u.password.utf8_passwords, 1u);
    const auth_param &password = params()->auth_params[KCAR_AUTH_INDEX(0x30)];
    EXPECT_EQ(password.min_length, 0u);
    EXPECT_EQ(password.max_length, 160u);
    // Without a term of the module the catalogue's serves.
    ASSERT_NE(password.term, nullptr);
    EXPECT_STRNE(password.term, "");
    // The software password and the main PIN are kept at least in the record.
    EXPECT_EQ(params()->auth_positions & 0x3, 2);
    EXPECT_EQ((params()->auth_positions >> 2) & 0x3, 2);
    EXPECT_EQ(params()->auth_state, 0xA0 | 0x04 | 0x08);
    EXPECT_EQ(params()->auth_source, 1u);
    EXPECT_EQ(params()->old_primary_size, -1);
    EXPECT_EQ(params()->reserved2, -1);
    EXPECT_EQ(params()->fkc_flags, 0u);
    // The reader holds the eight entries and the context of this container.
    ASSERT_EQ(reader().providerInfo.size(), sizeof(TRdrProviderInfoBlock_));
    TRdrProviderInfoBlock_ info;
    std::memcpy(&info, reader().providerInfo.data(), sizeof info);
    EXPECT_EQ(std::memcmp(&info.callbacks, &zt::carrier::CarrierProviderCallbacks(), sizeof info.callbacks), 0);
    EXPECT_EQ(info.context.words[1], reinterpret_cast<uint64_t>(params()));
    EXPECT_EQ(info.context.words[2], reinterpret_cast<uint64_t>(open_.container()));
    EXPECT_EQ(info.context.words[3] | info.context.words[4], 0u);

    // Kind 2 absent: its bits go with it.
    Kinds(0x4 | 0x20 | 0x40, {{0x30, 0x30}});
    ASSERT_EQ(Select(), 0u);
    EXPECT_EQ(params()->auth_flags, 0x1u);
}

TEST_F(AuthParams, TheAuthenticationInformationListsTheKindsByteByByte) {
    Kinds(0x2, {{0x20, 0x22}});
    reader().passwordInfo[0x20] = {4, 8, 0};
    ASSERT_EQ(Select(), 0u);
    EXPECT_EQ(AuthInfo(), (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0xEE, 0xEE, 4, 0, 0, 0, 8, 0, 0, 0}));

    Kinds(0x1 | 0x2 | 0x4 | 0x20 | 0x400, {{0x30, 0x30}, {0x20, 0x22}, {0x10, 0x12}});
    reader().passwordInfo[0x10] = {6, 12, 0};
    ASSERT_EQ(Select(), 0u);
    const std::vector<BYTE> three = AuthInfo();
    ASSERT_EQ(three.size(), 44u);
    EXPECT_EQ(std::vector<BYTE>(three.begin(), three.begin() + 8), (std::vector<BYTE>{3, 0, 0, 0, 0x03, 0, 0, 0}));
    EXPECT_EQ(std::vector<BYTE>(three.begin() + 8, three.end()),
              (std::vector<BYTE>{3, 0, 0xEE, 0xEE, 0, 0, 0, 0, 160,  0,    0, 0, 2, 2, 0xEE, 0xEE, 4, 0,
                                 0, 0, 8,    0,    0, 0, 1, 2, 0xEE, 0xEE, 6, 0, 0, 0, 12,   0,    0, 0}));

    // A carrier-only open lists no container password; with no kind a zero entry stands.
    params()->names->flags = CARRIER_ONLY;
    EXPECT_EQ(AuthInfo().size(), 32u);
    params()->names->flags = 0;
    const DWORD filledKinds = params()->auth_flags;
    params()->auth_flags = 0;
    EXPECT_EQ(AuthInfo(), (std::vector<BYTE>{0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0}));
    DWORD length = 19;
    BYTE shortBuffer[19];
    EXPECT_FALSE(kcar_auth_info(ctx(), open_.container(), &length, shortBuffer));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(reader().lockCount, 0);
    params()->auth_flags = filledKinds;  // so the records filled above are released with the params
}

TEST_F(AuthParams, TermsComeFromTheModuleBeforeTheCatalogue) {
    Kinds(0x2 | 0x20, {{0x20, 0x22}});
    reader().passwordInfo[0x20] = {4, 8, 0};
    ASSERT_EQ(Select(), 0u);
    char term[64];
    DWORD length = sizeof term;
    ASSERT_TRUE(kcar_get_passwd_term(ctx(), open_.container(), &length, reinterpret_cast<BYTE *>(term), 0));
    const std::string catalogue = term;
    EXPECT_EQ(length, catalogue.size() + 1);
    reader().terms[0x20] = "token PIN";
    length = 3;
    EXPECT_FALSE(kcar_get_passwd_term(ctx(), open_.container(), &length, reinterpret_cast<BYTE *>(term), 2));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, sizeof "token PIN");
    ASSERT_TRUE(kcar_get_passwd_term(ctx(), open_.container(), &length, reinterpret_cast<BYTE *>(term), 2));
    EXPECT_STREQ(term, "token PIN");
    // Kinds the carrier does not have, and the container password of a carrier-only open.
    for (DWORD which : {1u, 3u, 6u}) {
        length = sizeof term;
        EXPECT_FALSE(kcar_get_passwd_term(ctx(), open_.container(), &length, reinterpret_cast<BYTE *>(term), which));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_FLAGS)) << which;
    }
    EXPECT_EQ(reader().lockCount, 0);
}

TEST_F(AuthParams, ACarrierWithoutParameterSetsHasNoSespakeChoice) {
    struct CRYPT_PARAMS *set = nullptr;
    EXPECT_EQ(car_get_new_sespake_oid(ctx(), open_.container(), params(), 0x30, &set),
              static_cast<DWORD>(SCARD_E_CARD_UNSUPPORTED));
    reader().sespakeIds = {11};
    EXPECT_EQ(car_get_new_sespake_oid(ctx(), open_.container(), params(), 0x30, &set), 0u);
    EXPECT_EQ(set, IDg_2_LPCRYPT_PARAMS(ctx(), 11, 0));
}

TEST_F(AuthParams, SespakeWorkingParametersFollowTheCurve) {
    struct Oid {
        DWORD count;
        DWORD arcs[10];
    };
    struct Case {
        Oid curve;
        ALG_ID algId;
    } cases[] = {
        {{9, {1, 2, 643, 7, 1, 2, 1, 1, 1}}, 0xAA46}, {{7, {1, 2, 643, 2, 2, 35, 1}}, 0xAA46},
        {{7, {1, 2, 643, 2, 2, 35, 2}}, 0xAA46},      {{7, {1, 2, 643, 2, 2, 35, 3}}, 0xAA46},
        {{9, {1, 2, 643, 7, 1, 2, 1, 2, 1}}, 0xAA42}, {{9, {1, 2, 643, 7, 1, 2, 1, 2, 2}}, 0xAA42},
        {{9, {1, 2, 643, 7, 1, 2, 1, 2, 3}}, 0xAA42}, {{7, {1, 2, 643, 2, 2, 36, 0}}, 0},
        {{8, {1, 2, 643, 7, 1, 2, 1, 1}}, 0},
    };
    for (const Case &c : cases) {
        CRYPT_PARAMS set{};
        set.oid = reinterpret_cast<const KV_OID *>(&c.curve);
        auth_param param{};
        param.u.sespake.sespake_params = &set;
        const DWORD rc = make_other_sespake_params(ctx(), &param);
        EXPECT_EQ(rc, c.algId != 0 ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << c.curve.arcs[c.curve.count - 1];
        EXPECT_EQ(param.u.sespake.sespake_alg_id, c.algId);
        if (c.algId == 0) continue;
        ASSERT_NE(param.u.sespake.sespake_hash_params, nullptr);
        EXPECT_EQ(param.u.sespake.sespake_hash_params->kind, c.algId == CALG_DH_GR3410_12_256_SF ? 48u : 49u);
        ASSERT_NE(param.u.sespake.sespake_cipher_params, nullptr);
        EXPECT_EQ(param.u.sespake.sespake_cipher_params->kind, 50u);
    }
}

// The provider's functions as the container's slots lend them, recording which container they served.
_CRYPT_CONTAINER_ *served = nullptr;
DWORD RecordingHash(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, ALG_ID, const BYTE *, DWORD, BYTE *out,
                    DWORD *length) {
    served = container;
    std::memset(out, 0x5A, 32);
    *length = 32;
    return 0;
}
BOOL RecordingHmac(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, const KeyMaterial *, ALG_ID algId,
                   const KV_DATA_PIECE *pieces, DWORD count, BYTE *out, DWORD *length) {
    served = container;
    if (count != 1 || pieces[0].length != 16) return FALSE;
    *length = algId == CALG_GR3411_2012_512 ? 64 : 32;
    std::memset(out, 0xA5, *length);
    return TRUE;
}

TEST_F(AuthParams, TheReadersServicesReachTheContainerThatHandedThemOver) {
    _CRYPT_CONTAINER_ *container = open_.container();
    const ReaderServices services = SelectLending(reinterpret_cast<KvCCarrierCallback>(&RecordingHash),
                                                  reinterpret_cast<KvCCarrierCallback>(&RecordingHmac));
    const auto hmac = services.hmac;
    const auto hash = services.hash;
    const auto random = services.random;
    const TRdrProviderContext_ context = services.context;

    const zt::testing::Bytes key(32, 1), in(16, 2);
    BYTE value[64];
    struct Case {
        ALG_ID algId;
        bool buffer;
        uint64_t room;
        DWORD rc;
        uint64_t length;
    } cases[] = {
        {0x8022, false, 0, 0, 64}, {0x8022, true, 32, ERROR_MORE_DATA, 64},
        {0x8022, true, 64, 0, 64}, {0x8021, true, 64, 0, 32},
        {0x801E, true, 32, 0, 32}, {0x8004, true, 64, NTE_BAD_ALGID, 64},
    };
    for (const Case &c : cases) {
        served = nullptr;
        uint64_t length = c.room;
        EXPECT_EQ(hmac(c.algId, key.data(), key.size(), in.data(), in.size(), c.buffer ? value : nullptr, &length,
                       context),
                  c.rc)
            << std::hex << c.algId;
        EXPECT_EQ(length, c.length) << std::hex << c.algId;
        EXPECT_EQ(served, c.rc == 0 && c.buffer ? container : nullptr);
    }
    // Lengths the provider could only take cut to 32 bits are refused.
    uint64_t length = sizeof value;
    EXPECT_EQ(hmac(0x8021, key.data(), key.size(), in.data(), 0x100000010ull, value, &length, context),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(hash(0x8021, in.data(), 0x100000010ull, value, &length, context),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    served = nullptr;
    ASSERT_EQ(hash(0x8021, in.data(), in.size(), value, &length, context), 0u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(served, container);
    EXPECT_EQ(hash(0x8021, in.data(), 0, value, &length, context), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(random(value, 0, context), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    container->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = nullptr;
    container->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = nullptr;
}

// Through the table the reader receives, the provider's own hash and HMAC give the published values.
TEST_F(AuthParams, TheReadersHashAndHmacServicesGiveThePublishedValues) {
    _CRYPT_CONTAINER_ *container = open_.container();
    // The hash sets a provider's container holds: the configured defaults.
    const std::pair<int, DWORD> hashSets[] = {{KVC_SLOT_HASH, CRYPT_PARAMS_KIND_HASH},
                                              {KVC_SLOT_HASH_2012_256, CRYPT_PARAMS_KIND_HASH_2012_256},
                                              {KVC_SLOT_HASH_2012_512, CRYPT_PARAMS_KIND_HASH_2012_512}};
    for (const auto &[slot, kind] : hashSets) {
        container->params[slot] = ConnectContainerCryptParams_2(ctx(), kind, nullptr);
        ASSERT_NE(container->params[slot], nullptr) << kind;
    }
    const ReaderServices services = SelectLending(reinterpret_cast<KvCCarrierCallback>(&ComputeFullHash),
                                                  reinterpret_cast<KvCCarrierCallback>(&GOSTR3411_HMAC));
    const auto hmac = services.hmac;
    const auto hash = services.hash;
    const TRdrProviderContext_ context = services.context;

    struct Source {
        const char *file, *section;
        ALG_ID algId;
    } hashes[] = {{"streebog.vec", "Streebog-256", CALG_GR3411_2012_256},
                  {"streebog.vec", "Streebog-512", CALG_GR3411_2012_512},
                  {"gost3411_94.vec", "GOST-R-34.11-94(id-GostR3411-94-KorvelParamSet)", CALG_GR3411}},
      hmacs[] = {{"kdf.vec", "HMAC-GOSTR3411-2012-256", CALG_GR3411_2012_256},
                 {"kdf.vec", "HMAC-GOSTR3411-2012-512", CALG_GR3411_2012_512}};
    size_t checked = 0;
    for (const Source &source : hashes) {
        for (const zt::testing::Vector &v : zt::testing::VectorsOf(source.file, source.section)) {
            const zt::testing::Bytes in = v.Hex("In");
            // The service takes no empty message; the long filled ones add nothing here.
            if (in.empty() || in.size() > 4096) continue;
            BYTE value[64];
            uint64_t length = sizeof value;
            ASSERT_EQ(hash(source.algId, in.data(), in.size(), value, &length, context), 0u) << source.section;
            EXPECT_EQ(zt::testing::ToHex(value, length), v.Text("Out")) << source.section;
            ++checked;
        }
    }
    for (const Source &source : hmacs) {
        for (const zt::testing::Vector &v : zt::testing::VectorsOf(source.file, source.section)) {
            const zt::testing::Bytes key = v.Hex("Key"), in = v.Hex("In");
            if (key.size() > 64) continue;  // the provider's HMAC takes keys of at most one block
            BYTE value[64];
            uint64_t length = sizeof value;
            ASSERT_EQ(hmac(source.algId, key.data(), key.size(), in.data(), in.size(), value, &length, context),
                      0u)
                << source.section;
            EXPECT_EQ(zt::testing::ToHex(value, length), v.Text("Out")) << source.section;
            ++checked;
        }
    }
    EXPECT_GE(checked, 10u);
    for (const auto &[slot, kind] : hashSets) container->params[slot] = nullptr;
    container->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = nullptr;
    container->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = nullptr;
}

}  // namespace
