// The pieces of the carrier's certificate stores that need no CryptoAPI layer: the friend providers that share
// this provider's image and medium, and the smart card's name-based GUID with its length rule.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <support/registry.h>

#include "carrier/layer.h"
#include "carrier/names.h"
#include "container/cert_stores.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;

constexpr char kFpKey[] = "\\CRYPTOGRAPHY\\Defaults\\Provider\\";

struct FpProvider {
    const char *name;
    std::string image;
    const char *media;
    long type;
};

void FpRegister(const FpProvider &p) {
    const std::string key = std::string(kFpKey) + p.name;
    ASSERT_EQ(support_registry_put_string((key + "\\Image Path").c_str(), p.image.c_str()), 0u);
    if (p.media != nullptr) {
        ASSERT_EQ(support_registry_put_string((key + "\\Media").c_str(), p.media), 0u);
    }
    ASSERT_EQ(support_registry_put_long((key + "\\Type").c_str(), p.type), 0u);
}

// The kept providers as "name:type" lines.
std::set<std::string> FpNames(const std::vector<kcar_friend_provider> &entries, DWORD length) {
    std::set<std::string> names;
    for (DWORD i = 0; i < length / sizeof(kcar_friend_provider); ++i)
        names.insert(std::string(entries[i].name) + ":" + std::to_string(entries[i].type));
    return names;
}

TEST(FriendProviders, AreTheProvidersOfTheSameImageAndMediumWithTheirTypes) {
    const std::vector<FpProvider> providers = {
        {"fp-own", "fp-image.so", nullptr, 80},       {"fp-same", "fp-image.so", nullptr, 75},
        {"fp-other", "fp-other.so", nullptr, 80},     {"fp-medium", "fp-image.so", "fp-card", 81},
        {"fp-medium2", "fp-image.so", "fp-card", 16},
    };
    for (const FpProvider &p : providers) ASSERT_NO_FATAL_FAILURE(FpRegister(p));
    struct Case {
        const char *own;
        std::set<std::string> kept;
    } cases[] = {
        // Without a medium of its own the others' media do not count; with one they must be equal.
        {"fp-own", {"fp-own:80", "fp-same:75", "fp-medium:81", "fp-medium2:16"}},
        {"fp-medium", {"fp-medium:81", "fp-medium2:16"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.own);
        DWORD length = 0;
        ASSERT_EQ(find_friend_providers(c.own, &length, nullptr), 0u);
        ASSERT_EQ(length, c.kept.size() * 1032);
        std::vector<kcar_friend_provider> entries(c.kept.size());
        ASSERT_EQ(find_friend_providers(c.own, &length, entries.data()), 0u);
        EXPECT_EQ(FpNames(entries, length), c.kept);
        // One entry short: what fitted, and the length of it.
        length -= 1;
        EXPECT_EQ(find_friend_providers(c.own, &length, entries.data()), DWORD{ERROR_MORE_DATA});
        EXPECT_EQ(length, (c.kept.size() - 1) * 1032);
    }
    // A path over 1024 bytes is refused, whether it is this provider's or another's.
    ASSERT_NO_FATAL_FAILURE(FpRegister({"fp-long", std::string(1025, 'i'), nullptr, 80}));
    const struct {
        const char *own;
        bool withLength;
        DWORD room;
        DWORD rc;
    } refusals[] = {
        {"fp-long", true, 0, NTE_BAD_DATA},
        {"fp-own", true, 0, NTE_BAD_DATA},
        {"fp-missing", true, 0, ERROR_FILE_NOT_FOUND},
        {"fp-own", false, 0, ERROR_INVALID_PARAMETER},
        {"fp-own", true, 1032, ERROR_INVALID_PARAMETER},  // room but no entries
    };
    for (const auto &r : refusals) {
        DWORD length = r.room;
        EXPECT_EQ(find_friend_providers(r.own, r.withLength ? &length : nullptr, nullptr), r.rc) << r.own;
    }
    for (const char *name : {"fp-own", "fp-same", "fp-other", "fp-medium", "fp-medium2", "fp-long"})
        support_registry_delete_section((std::string(kFpKey) + name).c_str(), nullptr);
}

TEST(SmartcardGuid, IsTheVersion5NameGuidOfTheUniqueMediaNameInUtf8) {
    InstallTestReaders({"gd"});
    OpenOnTestReader open("gd");
    _KV_CALL_CTX_ *ctx = open.ctx();
    carrier_names *names = open.params()->names;
    open.container()->carrier = open.params();
    struct Case {
        const char *media;  // the engine's code page
        const char *guid;  // uuid5 of the UTF-8 text under the namespace, in its little-endian record form
    } cases[] = {
        {"0A1B2C3D4E5F", "eb8c9f5fe4457e5194db3c2a50bd6250"},
        {"\xCA\xEB\xFE\xF7-01", "d9b3dbfe1fab815191a34b5d2dfb0ee0"},
    };
    const auto hex = [](const BYTE *bytes, size_t n) {
        std::string text;
        char two[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", bytes[i]);
            text += two;
        }
        return text;
    };
    for (const Case &c : cases) {
        zt::carrier::FreeDataText(ctx, &names->media_unique);
        names->media_unique = zt::carrier::CopyText(ctx, c.media);
        for (int call = 0; call < 2; ++call) {
            BYTE guid[17] = {};
            DWORD length = sizeof guid;
            ASSERT_TRUE(kcar_get_smartcard_guid(ctx, open.container(), &length, guid))
                << std::hex << rGetLastError(ctx);
            EXPECT_EQ(length, 16u);
            EXPECT_EQ(hex(guid, 16), c.guid);
        }
        DWORD length = 0;
        EXPECT_TRUE(kcar_get_smartcard_guid(ctx, open.container(), &length, nullptr));
        EXPECT_EQ(length, 16u);
        BYTE shortBuffer[15];
        length = sizeof shortBuffer;
        EXPECT_FALSE(kcar_get_smartcard_guid(ctx, open.container(), &length, shortBuffer));
        EXPECT_EQ(rGetLastError(ctx), DWORD{ERROR_MORE_DATA});
        EXPECT_EQ(length, 16u);
    }
    zt::carrier::FreeDataText(ctx, &names->media_unique);
    DWORD length = 16;
    BYTE guid[16];
    EXPECT_FALSE(kcar_get_smartcard_guid(ctx, open.container(), &length, guid));
    EXPECT_EQ(rGetLastError(ctx), DWORD{NTE_BAD_TYPE});
    // Without an open container the call fails and leaves the last error alone.
    _CRYPT_CONTAINER_ closed{};
    rSetLastError(ctx, 0x1234);
    EXPECT_FALSE(kcar_get_smartcard_guid(ctx, &closed, &length, guid));
    EXPECT_EQ(rGetLastError(ctx), 0x1234u);
    open.container()->carrier = nullptr;
}

}  // namespace
