// The owned byte string and the text proxies: growth, ordering, hex text and files in a real folder.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <pki/Blob.h>
#include <test_tree.h>

#include "pki_testing.h"

using Korvel::CBlob;
using Korvel::CBlobList;
using Korvel::CStringProxy;
using Korvel::CWStringProxy;
using pki_testing::Bytes;
using pki_testing::Hex;
using pki_testing::Thrown;

namespace {

std::set<std::string> Listing(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

}  // namespace

TEST(Blob, EmptyBlobsHaveNullDataWhicheverWayTheyAreMade) {
    EXPECT_EQ(CBlob().pbData(), nullptr);
    EXPECT_EQ(CBlob(nullptr, 0).pbData(), nullptr);
    EXPECT_EQ(CBlob(CBlob()).pbData(), nullptr);
    EXPECT_EQ(CBlob(0ul).cbData(), 0u);
    const CBlob zeros(3ul);
    EXPECT_EQ(Hex(zeros), "000000");
}

TEST(Blob, OrdersAsUnsignedByteStrings) {
    struct Case {
        CBlob a, b;
        int order;
    } cases[] = {
        {Bytes({0x01, 0x02}), Bytes({0x01, 0x02, 0x00}), -1},
        {Bytes({0x01, 0xFF}), Bytes({0x02}), -1},
        {Bytes({0x80}), Bytes({0x7F}), 1},
        {CBlob(), Bytes({0x00}), -1},
        {CBlob(), CBlob(4ul), -1},
        {CBlob(), CBlob(), 0},
        {Bytes({0x05, 0x06}), Bytes({0x05, 0x06}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Hex(c.a) + " vs " + Hex(c.b));
        EXPECT_EQ(c.a < c.b, c.order < 0);
        EXPECT_EQ(c.a <= c.b, c.order <= 0);
        EXPECT_EQ(c.a > c.b, c.order > 0);
        EXPECT_EQ(c.a >= c.b, c.order >= 0);
        EXPECT_EQ(c.a == c.b, c.order == 0);
        EXPECT_EQ(c.b<c.a, c.order> 0);
    }
    CBlob cleared = Bytes({1, 2});
    cleared.clear();
    EXPECT_EQ(cleared, CBlob()) << "two empty blobs are equal whatever their arrays";
}

TEST(Blob, ResizesAppendsSwapsAndReverses) {
    CBlob blob = Bytes({1, 2, 3, 4});
    blob.resize_to(2);
    EXPECT_EQ(Hex(blob), "0102");
    blob.resize_to(3);
    ASSERT_EQ(blob.cbData(), 3u);
    EXPECT_EQ(blob.pbData()[0], 1);
    EXPECT_EQ(blob.pbData()[1], 2);

    CBlob grown = Bytes({0xAA, 0xBB});
    grown += CBlob();
    EXPECT_EQ(Hex(grown), "AABB");
    grown += grown;
    EXPECT_EQ(Hex(grown), "AABBAABB");
    grown += Bytes({0xCC});
    EXPECT_EQ(Hex(grown), "AABBAABBCC");

    CBlob empty;
    empty += Bytes({7});
    EXPECT_EQ(Hex(empty), "07");

    CBlob a = Bytes({1, 2, 3}), b;
    a.swap(b);
    EXPECT_EQ(a.cbData(), 0u);
    b.reverse();
    EXPECT_EQ(Hex(b), "030201");
    a.reverse();
    EXPECT_EQ(a.cbData(), 0u);

    // A range of the blob's own bytes.
    b.assign(b.pbData() + 1, 2);
    EXPECT_EQ(Hex(b), "0201");
    b = b;
    EXPECT_EQ(Hex(b), "0201");
}

TEST(Blob, WritesHexTextInGroups) {
    const CBlob blob = Bytes({0x0A, 0x1B, 0x2C});
    EXPECT_STREQ(blob.writeToHexString(0).c_str(), "0A1B2C");
    EXPECT_STREQ(blob.writeToHexString(2).c_str(), "0A1B 2C");
    EXPECT_STREQ(blob.writeToHexString(1).c_str(), "0A 1B 2C");
    EXPECT_STREQ(blob.writeToHexString(3).c_str(), "0A1B2C");
    EXPECT_STREQ(CBlob().writeToHexString(4).c_str(), "");
}

TEST(Blob, ReadsHexTextUpToTheFirstCharacterThatEndsAPair) {
    const struct {
        const char *text, *bytes;
    } cases[] = {
        {"  0a1b", "0A1B"},    {"0a1", "0A"},        {"0x12", ""},    {"0a 1b", "0A1B"},    {"0 a", ""},
        {"0a 1B2c", "0A1B2C"}, {"AB C", "AB"},       {"12:34", "12"}, {"\t\n0f\r\n", "0F"}, {"", ""},
        {"ff\xc3\xa9", "FF"},  {"0A1B2C", "0A1B2C"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CBlob blob = Bytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        blob.readFromHexString(c.text);
        EXPECT_EQ(Hex(blob), c.bytes);
    }
}

TEST(StringProxy, NullGivesAnEmptyTextAndCopiesAreIndependent) {
    const CStringProxy empty(nullptr);
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    CStringProxy a("first"), b(a);
    a = CStringProxy("second");
    EXPECT_STREQ(b.c_str(), "first");
    a = a;
    EXPECT_STREQ(a.c_str(), "second");

    const CWStringProxy wideEmpty(nullptr);
    EXPECT_STREQ(wideEmpty.c_str(), L"");
    CWStringProxy w(L"слово"), copy(w);
    w = CWStringProxy(L"x");
    EXPECT_STREQ(copy.c_str(), L"слово");
}

TEST(BlobList, CopiesElementByElement) {
    CBlobList list{Bytes({1}), Bytes({2}), Bytes({1})};
    CBlobList copy(list);
    list.front().reverse();
    list.pop_back();
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(Hex(copy.back()), "01");
}

class BlobFiles : public ::testing::Test {
protected:
    std::string folder = test_tree::fresh_directory("blob-files");
};

TEST_F(BlobFiles, RandomBytesGoThroughAFileUnchanged) {
    std::mt19937 random(146);
    CBlob written(70001ul);
    for (unsigned long i = 0; i < written.cbData(); ++i) written.pbData()[i] = static_cast<unsigned char>(random());
    const std::string path = folder + "/random.bin";
    written.writeToFile(path.c_str());
    CBlob read = Bytes({1});
    read.readFromFile(path.c_str());
    EXPECT_EQ(read, written);

    // The same through a wide path that code page 0 carries.
    const std::wstring wide = std::wstring(folder.begin(), folder.end()) + L"/файл.bin";
    written.writeToFile(wide.c_str());
    CBlob wideRead;
    wideRead.readFromFile(wide.c_str());
    EXPECT_EQ(wideRead, written);
}

TEST_F(BlobFiles, AnEmptyFileGivesNullDataAndAMissingOneLengthZero) {
    const std::string empty = folder + "/empty.bin";
    CBlob().writeToFile(empty.c_str());
    CBlob blob = Bytes({1, 2, 3});
    blob.readFromFile(empty.c_str());
    EXPECT_EQ(blob.cbData(), 0u);
    EXPECT_EQ(blob.pbData(), nullptr);

    blob = Bytes({1, 2, 3});
    EXPECT_EQ(Thrown([&] { blob.readFromFile((folder + "/missing.bin").c_str()); }), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(blob.cbData(), 0u);
    EXPECT_EQ(Thrown([&] { Bytes({1}).writeToFile((folder + "/no/such/folder.bin").c_str()); }),
              static_cast<HRESULT>(0x80070002));
}

TEST_F(BlobFiles, AWidePathThatCodePageZeroCannotCarryTouchesNoFile) {
    const std::set<std::string> before = Listing(folder);
    // U+4E2D has no place in CP1251: cut before it, the path would name the folder's "a" file.
    const std::wstring wide = std::wstring(folder.begin(), folder.end()) + L"/a\u4E2Db.bin";
    EXPECT_EQ(Thrown([&] { Bytes({1, 2}).writeToFile(wide.c_str()); }), E_INVALIDARG);
    CBlob blob;
    EXPECT_EQ(Thrown([&] { blob.readFromFile(wide.c_str()); }), E_INVALIDARG);
    EXPECT_EQ(Listing(folder), before);
}

TEST_F(BlobFiles, AWriteTheDeviceRefusesIsReported) {
    EXPECT_EQ(Thrown([] { Bytes({1, 2, 3}).writeToFile("/dev/full"); }), static_cast<HRESULT>(0x8007001D));
}
