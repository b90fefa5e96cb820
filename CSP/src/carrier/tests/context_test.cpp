// The carrier-layer context against the real configuration store: each setting is written into a fresh
// process's working tree before its provider makes the context, and the context is released at the end of
// each process (the sanitize preset checks that nothing stays allocated).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/registry.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "carrier/sespake.h"
#include "container/curve_maps.h"
#include "fresh_process.h"
#include "provider/params.h"
#include "provider_fixture.h"
#include "reader_script.h"

namespace {

using zt::provider::testing::CallWithArena;
using zt::provider::testing::RunInFreshProcess;

struct Setting {
    const char *path;
    long number;
};

// A fresh process with the settings written, a provider and its carrier-layer context, released at the end.
void WithContext(const std::vector<Setting> &settings,
                 const std::function<void(_KV_CALL_CTX_ *, kcar_context *)> &body) {
    RunInFreshProcess([&] {
        for (const Setting &setting : settings) ASSERT_EQ(support_registry_put_long(setting.path, setting.number), 0u);
        CallWithArena call;
        auto *context = static_cast<kcar_context *>(kcar_init(call.ctx()));
        ASSERT_NE(context, nullptr) << std::hex << call.ctx()->lastError;
        call.ctx()->provider->kcar_context = context;
        body(call.ctx(), context);
        kcar_done(call.ctx(), context);
        call.ctx()->provider->kcar_context = nullptr;
    });
}

struct Case {
    const char *name;
    std::vector<Setting> settings;
    std::function<void(_KV_CALL_CTX_ *, kcar_context *)> check;
};

class ConfiguredContext : public testing::TestWithParam<Case> {};

TEST_P(ConfiguredContext, ReadsItsSettingOnce) { WithContext(GetParam().settings, GetParam().check); }

constexpr char kSlots[] = "\\config\\parameters\\dynamic_rdr_cache_size";
constexpr char kDynamic[] = "\\config\\parameters\\dynamic_readers";
constexpr char kRefresh[] = "\\config\\parameters\\dynamic_rdr_refresh_ms";
constexpr char kPositions[] = "\\config\\parameters\\AuthPositions";
constexpr char kHeader[] = "\\config\\parameters\\DefaultLegacyHeaderVersion";
constexpr char kRetry[] = "\\global\\password_retry";
constexpr char kCached[] = "\\config\\parameters\\cached";

void Defaults(_KV_CALL_CTX_ *, kcar_context *c) {
    EXPECT_EQ(c->rdr_cache_size, 10u);
    EXPECT_NE(c->rdr_cache, nullptr);
    EXPECT_EQ(c->dynamic_readers, 0u);
    EXPECT_EQ(c->rdr_refresh_interval.tv_sec, 0);
    EXPECT_EQ(c->rdr_refresh_interval.tv_usec, 100000);
    EXPECT_EQ(c->auth_positions, 0x3DE);
    EXPECT_EQ(c->default_header_version, 2u);
    EXPECT_EQ(c->password_retry, 5u);
    EXPECT_EQ(c->enabled_carrier_types, 7u);
    EXPECT_EQ(c->enabled_ops_for_disabled_carriers, 0u);
    EXPECT_EQ(c->filter_enum_by_provider_type, 2u);
    EXPECT_EQ(c->params_cache_capacity, 0u);
    EXPECT_EQ(c->prefer_sespake_params.count, 0u);
    EXPECT_NE(c->hvis_modules, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfiguredContext,
    testing::Values(
        Case{"Defaults", {}, Defaults},
        Case{"NoSlotsStatic",
             {{kSlots, 0}},
             [](_KV_CALL_CTX_ *ctx, kcar_context *c) {
                 EXPECT_EQ(c->rdr_cache_size, 0u);
                 EXPECT_EQ(c->rdr_cache, nullptr);
                 void *list = nullptr;
                 EXPECT_EQ(kcar_open_rdr_list(ctx, &list), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
                 EXPECT_EQ(list, nullptr);
             }},
        Case{"NoSlotsDynamicGivesTemporaryLists",
             {{kSlots, 0}, {kDynamic, 1}},
             [](_KV_CALL_CTX_ *ctx, kcar_context *) {
                 void *first = nullptr, *second = nullptr;
                 ASSERT_EQ(kcar_open_rdr_list(ctx, &first), 0u);
                 ASSERT_EQ(kcar_open_rdr_list(ctx, &second), 0u);
                 EXPECT_NE(first, second);
                 EXPECT_NE(static_cast<rdr_list *>(first)->modules, nullptr);
                 EXPECT_TRUE(zt::carrier::CloseReaderList(ctx, static_cast<rdr_list *>(first)));
                 EXPECT_TRUE(zt::carrier::CloseReaderList(ctx, static_cast<rdr_list *>(second)));
             }},
        Case{"SlotsAbove1024",
             {{kSlots, 1025}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->rdr_cache_size, 10u); }},
        Case{"NegativeSlots",
             {{kSlots, -1}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->rdr_cache_size, 10u); }},
        Case{"MaximumSlots",
             {{kSlots, 1024}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->rdr_cache_size, 1024u); }},
        Case{"DynamicTwoIsStatic",
             {{kDynamic, 2}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->dynamic_readers, 0u); }},
        Case{"RefreshAboveAnHour",
             {{kRefresh, 3600001}},
             [](_KV_CALL_CTX_ *, kcar_context *c) {
                 EXPECT_EQ(c->rdr_refresh_interval.tv_sec, 0);
                 EXPECT_EQ(c->rdr_refresh_interval.tv_usec, 100000);
             }},
        Case{"RefreshSplitIntoSecondsAndMicroseconds",
             {{kRefresh, 1500}},
             [](_KV_CALL_CTX_ *, kcar_context *c) {
                 EXPECT_EQ(c->rdr_refresh_interval.tv_sec, 1);
                 EXPECT_EQ(c->rdr_refresh_interval.tv_usec, 500000);
             }},
        Case{"PositionsZero",
             {{kPositions, 0}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->auth_positions, 0x3DE); }},
        Case{"PositionsFilledAndLowered",
             {{kPositions, 0x30303}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->auth_positions, 0x3EF); }},
        Case{"MachineKeySetPositions",
             {{kPositions, 0x30303}},
             [](_KV_CALL_CTX_ *ctx, kcar_context *) {
                 DWORD positions = 0;
                 get_start_auth_positions(ctx, KCAR_OPEN_MACHINE_KEYSET, &positions);
                 EXPECT_EQ(positions & 0x3FF, 0x29Au);
                 get_start_auth_positions(ctx, KCAR_OPEN_NO_CACHE, &positions);
                 EXPECT_EQ(positions, 0x2AAu) << "kept process-wide is lowered to kept in the record";
             }},
        Case{"HeaderVersionThree",
             {{kHeader, 3}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->default_header_version, 2u); }},
        Case{"HeaderVersionFour",
             {{kHeader, 4}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->default_header_version, 4u); }},
        Case{"RetryZero", {{kRetry, 0}}, [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->password_retry, 5u); }},
        Case{"Retry255", {{kRetry, 255}}, [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->password_retry, 5u); }},
        Case{"Retry254", {{kRetry, 254}}, [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->password_retry, 254u); }},
        Case{"CachedClamped",
             {{kCached, 300}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->params_cache_capacity, 256u); }},
        Case{"CachedNegative",
             {{kCached, -5}},
             [](_KV_CALL_CTX_ *, kcar_context *c) { EXPECT_EQ(c->params_cache_capacity, 0u); }}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(AuthPositions, DefaultsAreStoredOneNibbleApart) {
    WithContext({}, [](_KV_CALL_CTX_ *ctx, kcar_context *c) {
        ASSERT_EQ(set_default_auth_positions(ctx, 0), 0u);
        long stored = 0;
        ASSERT_EQ(support_registry_get_long(kPositions, &stored), 0u);
        EXPECT_EQ(stored, 0x33132);
        EXPECT_EQ(c->auth_positions, 0x3DE);
        EXPECT_EQ(c->auth_positions_high, 0);
    });
}

TEST(AuthPositions, AThirdFieldOfThreeIsRejectedAndChangesNothing) {
    WithContext({{kPositions, 0x30303}}, [](_KV_CALL_CTX_ *ctx, kcar_context *c) {
        EXPECT_EQ(set_default_auth_positions(ctx, 0x3F), static_cast<DWORD>(NTE_BAD_DATA));
        EXPECT_EQ(set_default_auth_positions(ctx, 0x3D5), static_cast<DWORD>(NTE_BAD_DATA)) << "first field 1";
        long stored = 0;
        ASSERT_EQ(support_registry_get_long(kPositions, &stored), 0u);
        EXPECT_EQ(stored, 0x30303);
        EXPECT_EQ(c->auth_positions, 0x3EF);
    });
}

TEST(AuthPositions, TheUpperHalfOfTheGivenValueIsKept) {
    WithContext({}, [](_KV_CALL_CTX_ *ctx, kcar_context *c) {
        ASSERT_EQ(set_default_auth_positions(ctx, 0x00070000 | 0x2AA), 0u);
        DWORD start = 0;
        get_start_auth_positions(ctx, 0, &start);
        EXPECT_EQ(start, 0x000702AAu);
        EXPECT_EQ(c->auth_positions_high, 7);
    });
}

TEST(SespakeIds, AConfiguredListWithAnUnknownIdIsEmptyAndTheBuiltInListServes) {
    RunInFreshProcess([] {
        const BYTE withFive[] = {9, 5, 11};
        ASSERT_EQ(
            support_registry_put_hex("\\config\\parameters\\DefaultPreferSESPAKEParams", sizeof withFive, withFive),
            0u);
        const BYTE banned[] = {10, 2};
        ASSERT_EQ(support_registry_put_hex("\\config\\parameters\\BannedSESPAKEParams", sizeof banned, banned), 0u);
        CallWithArena call;
        auto *context = static_cast<kcar_context *>(kcar_init(call.ctx()));
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->prefer_sespake_params.count, 0u);
        ASSERT_EQ(context->banned_sespake_params.count, 2u);
        EXPECT_EQ(context->banned_sespake_params.ids[0], 10u);
        kcar_id_list list{};
        ASSERT_EQ(init_prefer_list(context, &list, 0), 0u);
        EXPECT_EQ(std::vector<DWORD>(list.ids, list.ids + list.count), (std::vector<DWORD>{9, 10, 11, 2}));
        list_done(&list);
        ASSERT_EQ(init_prefer_list(context, &list, 1), 0u);
        EXPECT_EQ(std::vector<DWORD>(list.ids, list.ids + list.count), (std::vector<DWORD>{11, 9, 10, 4, 2}));
        list_done(&list);
        kcar_done(call.ctx(), context);
    });
}

TEST(SespakeIds, TheFirstPreferredIdTheCardOffersAndNobodyBansIsChosen) {
    CallWithArena call;
    ASSERT_TRUE(CreateParamsStorage(call.ctx()));
    DWORD preferredIds[] = {11, 9}, cardIds[] = {9, 11}, bannedIds[] = {11}, unknownIds[] = {7, 5};
    const kcar_id_list preferred{preferredIds, 2}, card{cardIds, 2}, banned{bannedIds, 1}, unknown{unknownIds, 2};
    CRYPT_PARAMS *chosen = nullptr;
    ASSERT_EQ(find_suitable_id(call.ctx(), &preferred, nullptr, &card, &chosen), 0u);
    EXPECT_EQ(chosen, IDg_2_LPCRYPT_PARAMS(call.ctx(), 11, 0));
    ASSERT_EQ(find_suitable_id(call.ctx(), &preferred, &banned, &card, &chosen), 0u);
    EXPECT_EQ(chosen, IDg_2_LPCRYPT_PARAMS(call.ctx(), 9, 0));
    // Nothing preferred fits: the card's own order decides.
    ASSERT_EQ(find_suitable_id(call.ctx(), &unknown, nullptr, &card, &chosen), 0u);
    EXPECT_EQ(chosen, IDg_2_LPCRYPT_PARAMS(call.ctx(), 9, 0));
    EXPECT_EQ(find_suitable_id(call.ctx(), &preferred, nullptr, &unknown, &chosen),
              static_cast<DWORD>(SCARD_E_CARD_UNSUPPORTED));
    DestroyParamsStorage(call.ctx());
}

TEST(ReaderLists, ASlotClosedTwiceIsGivenBackOnce) {
    WithContext({{kDynamic, 1}, {kSlots, 1}}, [](_KV_CALL_CTX_ *ctx, kcar_context *c) {
        void *slot = nullptr, *temporary = nullptr;
        ASSERT_EQ(kcar_open_rdr_list(ctx, &slot), 0u);
        EXPECT_EQ(slot, &c->rdr_cache[0]);
        ASSERT_EQ(kcar_open_rdr_list(ctx, &temporary), 0u);
        EXPECT_NE(temporary, slot) << "the only slot is busy";
        EXPECT_TRUE(zt::carrier::CloseReaderList(ctx, static_cast<rdr_list *>(slot)));
        EXPECT_FALSE(zt::carrier::CloseReaderList(ctx, static_cast<rdr_list *>(slot)));
        EXPECT_EQ(c->rdr_cache[0].busy, 0u);
        EXPECT_TRUE(zt::carrier::CloseReaderList(ctx, static_cast<rdr_list *>(temporary)));
        // The slot's modules stay registered for the next opener.
        EXPECT_NE(c->rdr_cache[0].modules, nullptr);
    });
}

TEST(ReaderLists, AStaleListIsRegisteredAgainOnlyInDynamicMode) {
    WithContext({{kDynamic, 1}, {kRefresh, 0}}, [](_KV_CALL_CTX_ *ctx, kcar_context *) {
        zt::carrier::testing::InstallTestReaders({"r1"});
        void *list = nullptr;
        ASSERT_EQ(kcar_open_rdr_list(ctx, &list), 0u);
        auto *slot = static_cast<rdr_list *>(list);
        const TSupportTime_ first = slot->expires;
        current_params record{};
        record.rdr_list = slot;
        void *refreshed = nullptr;
        ASSERT_TRUE(kcar_get_refreshed_rdr_list(ctx, &record, &refreshed));
        EXPECT_EQ(refreshed, list);
        EXPECT_TRUE(slot->expires.tv_sec > first.tv_sec ||
                    (slot->expires.tv_sec == first.tv_sec && slot->expires.tv_usec >= first.tv_usec));
        record.rdr_list = nullptr;
        EXPECT_FALSE(kcar_get_refreshed_rdr_list(ctx, &record, &refreshed));
        EXPECT_EQ(refreshed, nullptr);
        kcar_close_rdr_list(ctx, list);
    });
}

TEST(CarrierTypes, WithoutAContextTheStoreAnswersAndTheSetterLeavesTheContextAlone) {
    CallWithArena call;
    ASSERT_EQ(support_registry_put_long("\\config\\parameters\\EnabledCarrierTypes", 0x0D), 0u);
    ASSERT_EQ(support_registry_put_long("\\config\\parameters\\EnabledOperationsForDisabledCarriers", 6), 0u);
    DWORD types = 0, operations = 0;
    ASSERT_EQ(get_default_carrier_types(call.ctx(), &types, &operations), 0u);
    EXPECT_EQ(types, 5u);
    EXPECT_EQ(operations, 2u);
    EXPECT_EQ(set_default_carrier_types(call.ctx(), 1, 1), 0u);
    support_registry_delete_param("\\config\\parameters", "EnabledCarrierTypes");
    support_registry_delete_param("\\config\\parameters", "EnabledOperationsForDisabledCarriers");
}

}  // namespace
