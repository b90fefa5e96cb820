// The choice of a new key's carrier from the reader records and the search for a free container name.
#include <enroll/container_helper.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

namespace container_helper_test {

std::vector<unsigned char> Record(const std::vector<std::string> &fields) {
    std::vector<unsigned char> bytes;
    for (const std::string &field : fields) {
        bytes.insert(bytes.end(), field.begin(), field.end());
        bytes.push_back(0);
    }
    return bytes;
}

TEST(ContainerHelper, RecordsAreTakenOnCardWithoutMarkersAndOffCardWithNoUnique) {
    struct Case {
        std::vector<std::string> fields;
        bool onCard;
        const char *reader;
    };
    const Case cases[] = {
        {{"HDIMAGE", "HDIMAGE", "NO_UNIQUE"}, false, "HDIMAGE"},
        {{"HDIMAGE", "HDIMAGE", "NO_UNIQUE"}, true, ""},
        {{"Test Reader 0", "Test Reader 0", "CARD01"}, true, "Test Reader 0"},
        {{"Test Reader 0", "Test Reader 0", "CARD01"}, false, ""},
        {{"Empty Reader", "Empty Reader", "NO_MEDIA"}, true, ""},
        {{"Bad", "Bad", "INVALID_MEDIA"}, true, ""},
        {{"Fkc", "Fkc", "NO_FKC"}, true, ""},
        {{"Fkc", "Fkc", "IS_FKC"}, true, ""},
        {{"Lonely"}, true, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ContainerHelper::ReaderOfRecord(Record(c.fields), c.onCard), c.reader)
            << c.fields[0] << " " << c.onCard;
    }
}

TEST(ContainerHelper, AnExistingNameLeadsToAnotherAndAHundredCollisionsToNone) {
    const unsigned char fixed[2] = {0x0a, 0xf3};
    EXPECT_EQ(ContainerHelper::NameFor("HDIMAGE", fixed), "\\\\.\\HDIMAGE\\0af3");

    unsigned char next = 0;
    const auto counting = [&](unsigned char *bytes, unsigned int count) {
        for (unsigned int i = 0; i < count; ++i) bytes[i] = next;
        ++next;
        return true;
    };
    std::vector<std::string> tried;
    const auto firstExists = [&](const std::string &name) -> uint32_t {
        tried.push_back(name);
        return tried.size() == 1 ? NTE_EXISTS : 0;
    };
    EXPECT_EQ(ContainerHelper::PickName("HDIMAGE", counting, firstExists), "\\\\.\\HDIMAGE\\0101");
    EXPECT_EQ(tried, (std::vector<std::string>{"\\\\.\\HDIMAGE\\0000", "\\\\.\\HDIMAGE\\0101"}));

    int attempts = 0;
    const auto allExist = [&](const std::string &) -> uint32_t {
        ++attempts;
        return NTE_EXISTS;
    };
    EXPECT_EQ(ContainerHelper::PickName("HDIMAGE", counting, allExist), "");
    EXPECT_EQ(attempts, 100);

    const auto otherFailure = [](const std::string &) -> uint32_t { return NTE_FAIL; };
    EXPECT_EQ(ContainerHelper::PickName("HDIMAGE", counting, otherFailure), "");
    const auto noRandom = [](unsigned char *, unsigned int) { return false; };
    EXPECT_EQ(ContainerHelper::PickName("HDIMAGE", noRandom, firstExists), "");
}

}  // namespace container_helper_test
