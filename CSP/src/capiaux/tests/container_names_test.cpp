// Random container names: layout, alphabet, distinctness and refusals.
#include <cstdlib>
#include <cwchar>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "capiaux/container_names.h"

namespace {

TEST(ContainerNames, ManyNamesAreDistinctAndUseTheAlphabet) {
    const std::wstring alphabet = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::unordered_set<std::wstring> seen;
    for (int i = 0; i < 100000; ++i) {
        WCHAR *name = GenerateRandomContName(L"pfx-", 35);
        ASSERT_NE(name, nullptr);
        const std::wstring text(name);
        free(name);
        ASSERT_EQ(text.size(), 39u);
        ASSERT_EQ(text.compare(0, 4, L"pfx-"), 0);
        ASSERT_EQ(text.find_first_not_of(alphabet, 4), std::wstring::npos);
        ASSERT_TRUE(seen.insert(text).second) << "repeated name after " << i;
    }
}

TEST(ContainerNames, EveryCharacterOccurs) {
    // 36 x 1000 draws: each character should show up about 1000 times; missing ones mean a biased draw.
    WCHAR *name = GenerateRandomContName(L"", 36000);
    ASSERT_NE(name, nullptr);
    int counts[128] = {};
    for (int i = 0; i < 36000; ++i) ++counts[name[i]];
    free(name);
    for (const char *c = "0123456789abcdefghijklmnopqrstuvwxyz"; *c; ++c) {
        EXPECT_GT(counts[static_cast<int>(*c)], 700) << *c;
        EXPECT_LT(counts[static_cast<int>(*c)], 1300) << *c;
    }
}

TEST(ContainerNames, RefusesMissingPrefixOrCount) {
    SetLastError(0);
    EXPECT_EQ(GenerateRandomContName(nullptr, 5), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(GenerateRandomContName(L"x", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
