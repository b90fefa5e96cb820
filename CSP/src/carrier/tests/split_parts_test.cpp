// The part list of a split container: finding parts by name, moving open parts into their slots, the part
// information packed for a header, and its report in the three buffer cases.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "carrier/open_container.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "provider_fixture.h"

namespace {

using SplitBytes = std::vector<BYTE>;

// A record of a container name alone, as an open part record names its container.
current_params *SplitRecord(_KV_CALL_CTX_ *ctx, const char *name) {
    carrier_names names{};
    names.container_name = const_cast<char *>(name);
    current_params *record = nullptr;
    EXPECT_EQ(create_new_current_params(ctx, 0, nullptr, &names, nullptr, nullptr, 0, &record), 0u);
    return record;
}

TEST(SplitPartInfo, IsReportedWithKindCountsAndNamesInEachBufferCase) {
    const char *names[] = {"a", "bc"};
    auth_params_nk info{};
    info.parts_total = 2;
    info.parts_threshold = 1;
    info.container_count = 2;
    info.containers = names;
    DWORD size = 0;
    ASSERT_EQ(nk_info(&info, &size, nullptr), 0u);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(nk_info(nullptr, &size, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const SplitBytes untouched(24, 0xEE);
    const struct {
        DWORD given;
        DWORD result, size;
        SplitBytes expected;
    } rows[] = {
        {10, ERROR_MORE_DATA, 20, untouched},
        {16, ERROR_MORE_DATA, 20, {2, 0xEE, 0xEE, 0xEE, 2, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                   0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {20, 0, 20, {2, 0xEE, 0xEE, 0xEE, 2, 0, 1, 0, 'a', 0, 'b', 'c', 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                     0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given);
        SplitBytes buffer = untouched;
        size = row.given;
        EXPECT_EQ(nk_info(&info, &size, buffer.data()), row.result);
        EXPECT_EQ(size, row.size);
        EXPECT_EQ(buffer, row.expected);
    }
}

TEST(SplitPartList, FindsPartsByTheirExactNamesAndPacksThemForTheHeader) {
    zt::provider::testing::CallWithArena call;
    _KV_CALL_CTX_ *ctx = call.ctx();
    const char *names[] = {"a", "bc"};
    auth_params_nk info{};
    info.parts_total = 2;
    info.parts_threshold = 2;
    info.container_count = 2;
    info.containers = names;
    current_params *a = SplitRecord(ctx, "a"), *bc = SplitRecord(ctx, "bc"), *upper = SplitRecord(ctx, "BC"),
                   *other = SplitRecord(ctx, "zz");
    ASSERT_TRUE(a != nullptr && bc != nullptr && upper != nullptr && other != nullptr);
    EXPECT_EQ(found_part(ctx, &info, bc, 2), 1);
    EXPECT_EQ(found_part(ctx, &info, a, 2), 0);
    EXPECT_EQ(found_part(ctx, &info, upper, 2), -1) << "names are compared byte for byte";
    EXPECT_EQ(found_part(ctx, &info, bc, 1), -1) << "only the first count names are parts";
    EXPECT_EQ(found_part(ctx, &info, bc, 0), -1);

    // Open parts move into the slots of their names; a record of no part stays where it was.
    carrier_part_of *old = carrier_part_of_new(ctx, 3, 2), *fresh = carrier_part_of_new(ctx, 2, 2);
    ASSERT_TRUE(old != nullptr && fresh != nullptr);
    old->part_params[0] = other;
    old->part_params[1] = bc;
    old->part_params[2] = a;
    reorder_parts(ctx, fresh, old, &info);
    EXPECT_EQ(fresh->part_params[0], a);
    EXPECT_EQ(fresh->part_params[1], bc);
    EXPECT_EQ(old->part_params[0], other);
    EXPECT_EQ(old->part_params[1], nullptr);
    EXPECT_EQ(old->part_params[2], nullptr);

    // The header's part information names every part; the report of it is the one of the header.
    auth_params_nk *packed = nullptr;
    ASSERT_EQ(kv_make_auth_params_nk(ctx, fresh, &packed), 0u);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->parts_total, 2);
    EXPECT_EQ(packed->parts_threshold, 2);
    ASSERT_EQ(packed->container_count, 2u);
    EXPECT_STREQ(packed->containers[0], "a");
    EXPECT_STREQ(packed->containers[1], "bc");
    DWORD size = 0;
    EXPECT_EQ(nk_info(packed, &size, nullptr), 0u);
    EXPECT_EQ(size, 20u);
    free_auth_params_nk(ctx, packed);
    // A part that is not open cannot be named.
    fresh->part_params[1] = nullptr;
    EXPECT_NE(kv_make_auth_params_nk(ctx, fresh, &packed), 0u);
    EXPECT_EQ(packed, nullptr);

    fresh->part_params[0] = old->part_params[0] = nullptr;
    carrier_part_of_free(ctx, nullptr, fresh);
    carrier_part_of_free(ctx, nullptr, old);
    for (current_params *record : {a, bc, upper, other}) delete_current_params(ctx, nullptr, record, FALSE, FALSE);
}

}  // namespace
