// What a container's header tells beyond its keys, read back from the encodings the writers make.
#include <vector>

#include <gtest/gtest.h>

#include "carrier/carrier.h"
#include "keycontainer.h"
#include "provider/codec_context.h"
#include "provider_fixture.h"

namespace {

using zt::provider::testing::CallWithArena;

std::vector<BYTE> PartInfo(ASN1INT total, ASN1INT threshold, std::vector<const char *> names) {
    zt::provider::CodecContext codec;
    ASN1T_GostKeyPartInfo info{};
    info.partsTotal = total;
    info.partsThreshold = threshold;
    info.containers = {static_cast<ASN1UINT>(names.size()), names.data()};
    xe_setp(&codec.c, nullptr, 0);
    const int length = asn1E_GostKeyPartInfo(&codec.c, &info, ASN1EXPL);
    if (length < 0) return {};
    return std::vector<BYTE>(xe_getp(&codec.c), xe_getp(&codec.c) + length);
}

TEST(SplitPartInfo, CountsAndNamesAreChecked) {
    struct Case {
        ASN1INT total, threshold;
        std::vector<const char *> names;
        DWORD rc;
    };
    const Case cases[] = {
        {3, 2, {"a", "b", "c"}, 0},
        {1, 1, {"only"}, 0},
        {2, 2, {"a", "b", "spare"}, 0},
        {65535, 1, std::vector<const char *>(65535, "p"), 0},
        {65536, 1, std::vector<const char *>(65536, "p"), NTE_BAD_KEYSET},
        {2, 0, {"a", "b"}, NTE_BAD_KEYSET},
        {2, -1, {"a", "b"}, NTE_BAD_KEYSET},
        {2, 3, {"a", "b"}, NTE_BAD_KEYSET},
        {3, 2, {"a", "b"}, NTE_BAD_KEYSET},
    };
    CallWithArena call;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " of " << c.total << " with " << c.names.size());
        const std::vector<BYTE> der = PartInfo(c.total, c.threshold, c.names);
        ASSERT_FALSE(der.empty());
        auth_params_nk *nk = reinterpret_cast<auth_params_nk *>(1);
        ASSERT_EQ(unpack_auth_params_nk(call.ctx(), der.data(), static_cast<DWORD>(der.size()), &nk), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(nk, nullptr);
            continue;
        }
        ASSERT_NE(nk, nullptr);
        EXPECT_EQ(nk->parts_total, c.total);
        EXPECT_EQ(nk->parts_threshold, c.threshold);
        ASSERT_EQ(nk->container_count, c.names.size());
        EXPECT_STREQ(nk->containers[nk->container_count - 1], c.names.back());
        free_auth_params_nk(call.ctx(), nk);
    }
}

TEST(SplitPartInfo, DamagedEncodingsAreRefused) {
    CallWithArena call;
    std::vector<BYTE> der = PartInfo(3, 2, {"a", "b", "c"});
    ASSERT_FALSE(der.empty());
    auth_params_nk *nk = nullptr;
    for (DWORD cut = 0; cut < der.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(unpack_auth_params_nk(call.ctx(), der.data(), cut, &nk), static_cast<DWORD>(NTE_BAD_KEYSET));
        EXPECT_EQ(nk, nullptr);
    }
    der[0] = 0x31;
    EXPECT_EQ(unpack_auth_params_nk(call.ctx(), der.data(), static_cast<DWORD>(der.size()), &nk),
              static_cast<DWORD>(NTE_BAD_KEYSET));
}

}  // namespace
