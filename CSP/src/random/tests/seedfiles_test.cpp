// The seed-file stocks: records consumed from the end, mirrors checked, a request the stock cannot serve
// whole serves nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <support/paths.h>
#include <support/users.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "random/seedfiles.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// Records of 32 data bytes (all equal to a record's number) and a CRC-32 of them.
Bytes Records(int count, int partial = 0) {
    Bytes out;
    for (int r = 0; r < count; ++r) {
        Bytes data(32, static_cast<BYTE>(r + 1));
        const DWORD crc = static_cast<DWORD>(crc32(0, data.data(), 32));
        out.insert(out.end(), data.begin(), data.end());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(crc >> (8 * i)));
    }
    for (int i = 0; i < partial; ++i) out.push_back(static_cast<BYTE>(0xA0 + i));
    return out;
}

class Stock : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zt_seedfiles_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> Files(const std::vector<Bytes> &contents) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < contents.size(); ++i) {
            paths.push_back((dir_ / ("kis_" + std::to_string(i))).string());
            std::ofstream(paths.back(), std::ios::binary)
                .write(reinterpret_cast<const char *>(contents[i].data()),
                       static_cast<std::streamsize>(contents[i].size()));
        }
        return paths;
    }

public:
    static Bytes Content(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

protected:
    fs::path dir_;
};

TEST_F(Stock, KvsdServesWholeRecordsFromTheEndAndEmptiesAStockItCannotServe) {
    const struct {
        int firstRecords, firstPartial, secondRecords, secondPartial;
        DWORD request, code;
        size_t lengthAfter;
    } cases[] = {
        {2, 0, 1, 35, 32, NTE_BAD_DATA, 36},  // 72 and 71 bytes: both cut to whole records of the smaller
        {2, 0, 2, 0, 65, 8, 0},  // three records needed: the stock is emptied
        {2, 0, 2, 0, 40, 0, 0},  // both records used
        {2, 0, 2, 0, 32, 0, 36},  // the last record used
    };
    for (const auto &c : cases) {
        const auto paths = Files({Records(c.firstRecords, c.firstPartial), Records(c.secondRecords, c.secondPartial)});
        Bytes out(c.request);
        EXPECT_EQ(zt::random::read_rndm(SEED_STOCK_KVSD, out.data(), c.request, paths), c.code) << c.request;
        for (const auto &path : paths) EXPECT_EQ(Content(path).size(), c.lengthAfter) << c.request;
        if (c.code == 0) {
            Bytes expected;
            for (int r = static_cast<int>(c.lengthAfter / 36); expected.size() < c.request; ++r)
                expected.insert(expected.end(), 32, static_cast<BYTE>(r + 1));
            expected.resize(c.request);
            EXPECT_EQ(out, expected);
            EXPECT_EQ(Content(paths[0]), Records(static_cast<int>(c.lengthAfter / 36))) << "the unread prefix";
        }
    }
}

TEST_F(Stock, MirrorsThatDifferOrABrokenCheckServeNothing) {
    Bytes other = Records(2);
    other[40] ^= 1;
    Bytes broken = Records(2);
    broken[70] ^= 1;
    for (const auto &[index, second] :
         {std::pair{SEED_STOCK_KVSD, other}, std::pair{SEED_STOCK_DSRF, other}, std::pair{SEED_STOCK_KVSD, broken}}) {
        Bytes first = index == SEED_STOCK_KVSD && second == broken ? broken : Records(2);
        const auto paths = Files({first, second});
        Bytes out(40);
        EXPECT_EQ(zt::random::read_rndm(index, out.data(), 40, paths), NTE_PROVIDER_DLL_FAIL) << index;
        EXPECT_EQ(Content(paths[0]), first);
        EXPECT_EQ(Content(paths[1]), second);
    }
}

TEST_F(Stock, DsrfServesASmallRequestFromThePartialRecordAlone) {
    const Bytes stock = Records(1, 20);
    const auto paths = Files({stock, stock});
    Bytes out(16);
    ASSERT_EQ(zt::random::read_rndm(SEED_STOCK_DSRF, out.data(), 16, paths), 0u);
    EXPECT_EQ(out, Bytes(stock.begin() + 40, stock.begin() + 56));
    EXPECT_EQ(Content(paths[0]), Bytes(stock.begin(), stock.begin() + 40));
    EXPECT_EQ(Content(paths[1]), Content(paths[0]));
    // The next request reaches into the whole record before the rest of the partial one, skipping the
    // check word between them.
    Bytes more(24);
    ASSERT_EQ(zt::random::read_rndm(SEED_STOCK_DSRF, more.data(), 24, paths), 0u);
    Bytes expected(24, 1);
    std::copy(stock.begin() + 36, stock.begin() + 40, expected.begin() + 20);
    EXPECT_EQ(more, expected);
    EXPECT_EQ(Content(paths[0]).size(), 12u);
}

TEST_F(Stock, DsrfExCombinesItsFilesByXor) {
    std::vector<Bytes> contents(8, Records(1));
    contents[3] = Bytes(36, 0x0F);
    const auto paths = Files(contents);
    Bytes out(32);
    ASSERT_EQ(zt::random::read_rndm(SEED_STOCK_DSRF_EX, out.data(), 32, paths), 0u);
    EXPECT_EQ(out, Bytes(32, 0x01 ^ 0x0F)) << "seven files of ones and one of 0x0F";
    for (const auto &path : paths) EXPECT_TRUE(Content(path).empty());
}

// A caller acting for another user: the installation's stock is found and read as the process itself
// (the other user could not switch to, nor open, the process's files), and the caller acts for that
// user again afterwards.
TEST(SeedModules, TheStockIsReadAsTheProcessAndTheCallersIdsComeBack) {
    zt::provider::testing::RunInFreshProcess([] {
        const std::string db1 = std::string(csp_get_paths()->path[CSP_PATH_DSRF]) + "/db1/kis_1";
        const size_t before = Stock::Content(db1).size();
        ASSERT_GE(before, 72u);
        support_set_impersonate(1, 0, 0);
        ASSERT_EQ(support_impersonate_user_by_uids(77, 77), 0u);
        Bytes out(32);
        TSupSysRandomBlock_ block{out.size(), out.data()};
        EXPECT_EQ(zt::random::uni_rndm(SEED_STOCK_DSRF, &block), 0u);
        EXPECT_EQ(Stock::Content(db1).size(), before - 36);
        uint32_t uid = 0, gid = 0;
        ASSERT_EQ(support_user_id_ex(nullptr, nullptr, &uid, &gid), 0u);
        EXPECT_EQ(uid, 77u);
        EXPECT_EQ(gid, 77u);
        support_revert_to_self();
    });
}

}  // namespace
