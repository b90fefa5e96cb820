#include "support/lasterror.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LastError, IsPerThreadAndStartsAtZero) {
    SetLastError(0x8009000E);
    DWORD seen_by_other = 1;
    std::thread([&] {
        seen_by_other = GetLastError();
        SetLastError(87);
    }).join();
    EXPECT_EQ(seen_by_other, 0u);
    EXPECT_EQ(GetLastError(), 0x8009000Eu);
    EXPECT_EQ(support_get_last_error(), 0x8009000Eu);
}
