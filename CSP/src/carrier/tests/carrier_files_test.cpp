// Carrier files and folders on the test reader's real folder: whole-file reads framed by their DER header,
// lengths the reader cannot tell or that are too long, resizes that fall short, file creation and reuse, fills,
// transfers that move one byte or none, folder operations with their post-actions, and the container level.
#include <sys/stat.h>
#include <winapi/errors.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/supsys_ids.h>

#include "carrier/carrier_files.h"
#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "container/file_set.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;

class CarrierFiles : public testing::Test {
protected:
    // Each test starts on an empty carrier.
    CarrierFiles() {
        for (const auto &entry : std::filesystem::directory_iterator(reader().folder))
            std::filesystem::remove_all(entry.path());
    }
    _KV_CALL_CTX_ *ctx() { return open_.ctx(); }
    current_params *params() { return open_.params(); }
    _CRYPT_CONTAINER_ *container() { return open_.container(); }
    test_reader::State &reader() { return open_.reader(); }

    void Put(const char *name, const std::vector<BYTE> &bytes) {
        std::ofstream(reader().folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<BYTE> Get(const char *name) {
        std::ifstream file(reader().folder + "/" + name, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    void Answer(uint32_t id, uint32_t answer, int times = 1) {
        for (int i = 0; i < times; ++i) reader().answers[id].push_back(answer);
    }
    void ForgetLog() {
        reader().log.clear();
        reader().calls = 0;
    }
    // The logged calls of one function, as their details.
    std::vector<std::string> Calls(uint32_t id) {
        std::vector<std::string> details;
        for (const test_reader::Call &call : reader().log)
            if (call.id == id) details.push_back(call.detail);
        return details;
    }
    DWORD Read(DWORD index, bool framed, std::vector<BYTE> *bytes) {
        ASN1CTXT codec{};
        BYTE *buffer = nullptr;
        uint64_t length = 0;
        const DWORD rc = car_read_encoded_file(ctx(), container(), params(), index, framed ? &codec : nullptr,
                                               KV_POOL_DATA, &buffer, &length);
        if (rc == 0) bytes->assign(buffer, buffer + length);
        rFreeMemory(ctx(), buffer, KV_POOL_DATA);
        return rc;
    }

    bool installed_ = (InstallTestReaders({"files"}), true);
    OpenOnTestReader open_{"files", "keys"};
};

TEST_F(CarrierFiles, AnEncodedFileIsReadUpToTheEndOfItsDerElement) {
    std::vector<BYTE> name = {0x30, 0x06, 1, 2, 3, 4, 5, 6};
    name.resize(40, 0xEE);
    Put("name.key", name);
    std::vector<BYTE> bytes;
    ASSERT_EQ(Read(CARRIER_FILE_NAME, true, &bytes), 0u);
    EXPECT_EQ(bytes, std::vector<BYTE>(name.begin(), name.begin() + 8));
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_READ), (std::vector<std::string>{"0 10"}));
    EXPECT_EQ(params()->reader_state & READER_FILE, 0);

    // Without framing the whole file is read; a header longer than the first chunk is read on after it.
    ASSERT_EQ(Read(CARRIER_FILE_NAME, false, &bytes), 0u);
    EXPECT_EQ(bytes, name);
    std::vector<BYTE> header = {0x30, 0x81, 0x20};
    header.resize(0x23, 0x11);
    Put("header.key", header);
    ForgetLog();
    ASSERT_EQ(Read(CARRIER_FILE_HEADER, true, &bytes), 0u);
    EXPECT_EQ(bytes, header);
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_READ), (std::vector<std::string>{"0 16", "16 19"}));
}

TEST_F(CarrierFiles, AnEncodedFileThatIsNoContainerFileIsRefused) {
    struct Case {
        std::vector<BYTE> bytes;
        DWORD rc;
    } cases[] = {
        {{}, NTE_BAD_KEYSET},
        {{0x04, 0x02, 1, 2}, ERROR_FILE_NOT_FOUND},
        {{0x30, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, SCARD_W_UNSUPPORTED_CARD},
        {{0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0}, SCARD_W_UNSUPPORTED_CARD},
        {{0x30}, SCARD_W_UNSUPPORTED_CARD},
        {{0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, SCARD_W_UNSUPPORTED_CARD},
    };
    for (const Case &c : cases) {
        Put("name.key", c.bytes);
        std::vector<BYTE> bytes;
        EXPECT_EQ(Read(CARRIER_FILE_NAME, true, &bytes), c.rc) << c.bytes.size();
        EXPECT_EQ(params()->reader_state & READER_FILE, 0);
    }
}

TEST_F(CarrierFiles, TransfersOfOneByteCompleteAndTransfersOfNoneEndTheOperation) {
    reader().transferLimit = 1;
    const std::vector<BYTE> data = {1, 2, 3, 4, 5};
    Put("primary.key", {9, 9, 9, 9, 9, 9, 9, 9});
    uint64_t length = data.size();
    ASSERT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_PRIMARY, data.data(), &length), 0u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(Get("primary.key"), data);
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_WRITE).size(), 5u);
    std::vector<BYTE> bytes;
    ASSERT_EQ(Read(CARRIER_FILE_PRIMARY, false, &bytes), 0u);
    EXPECT_EQ(bytes, data);

    // A read or write that reports success without moving a byte ends the operation within its attempts.
    reader().transferLimit = 0;
    ForgetLog();
    Answer(SUPSYS_FUN_FILE_READ, 0, 30);
    EXPECT_EQ(Read(CARRIER_FILE_PRIMARY, false, &bytes), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_READ).size(), 19u);
    reader().answers.clear();
    Answer(SUPSYS_FUN_FILE_WRITE, 0, 30);
    EXPECT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_PRIMARY, data.data(), &length),
              static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_WRITE).size(), 19u);
    EXPECT_EQ(params()->reader_state & READER_FILE, 0);
}

TEST_F(CarrierFiles, LengthsAreCappedAtWhatACarrierFileMayHold) {
    Put("primary.key", std::vector<BYTE>(50, 1));
    Put("masks.key", std::vector<BYTE>(0x10000, 2));
    struct Case {
        DWORD index;
        bool unknown;
        DWORD rc;
        uint64_t length;
    } cases[] = {
        {CARRIER_FILE_PRIMARY, false, 0, 50},
        {CARRIER_FILE_PRIMARY, true, 0, 0xFFFF},
        {CARRIER_FILE_MASKS, false, SCARD_W_UNSUPPORTED_CARD, 0},
    };
    for (const Case &c : cases) {
        reader().sizeUnknown = c.unknown;
        ASSERT_EQ(car_file_open(ctx(), container(), params(), "r", c.index), 0u);
        uint64_t length = 0;
        EXPECT_EQ(car_file_length(ctx(), container(), params(), &length), c.rc) << c.index << c.unknown;
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(car_file_close(ctx(), container(), params()), 0u);
    }
}

TEST_F(CarrierFiles, AResizeThatFallsShortEndsTheWriteBeforeAnyByteWithTheFileClosed) {
    Put("primary.key", {7});
    reader().resizeShortBy = 1;
    const BYTE data[4] = {1, 2, 3, 4};
    uint64_t length = sizeof data;
    EXPECT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_PRIMARY, data, &length),
              static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
    EXPECT_TRUE(Calls(SUPSYS_FUN_FILE_WRITE).empty());
    EXPECT_EQ(params()->reader_state & READER_FILE, 0);
    EXPECT_EQ(reader().openFile, -1);
}

TEST_F(CarrierFiles, CreateFileReusesALongEnoughFileAndOtherwiseMakesItAnew) {
    Put("primary.key", std::vector<BYTE>(100, 5));
    ASSERT_EQ(create_file(ctx(), container(), params(), CARRIER_FILE_PRIMARY, 100, 80, "w"), 0u);
    EXPECT_TRUE(Calls(SUPSYS_FUN_FILE_UNLINK).empty());
    EXPECT_EQ(Get("primary.key"), std::vector<BYTE>(100, 5));

    ForgetLog();
    ASSERT_EQ(create_file(ctx(), container(), params(), CARRIER_FILE_PRIMARY, -1, 80, "w"), 0u);
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_UNLINK).size(), 1u);
    EXPECT_EQ(Calls(SUPSYS_FUN_FILE_CHSIZE), (std::vector<std::string>{"80"}));
    EXPECT_EQ(Get("primary.key"), std::vector<BYTE>(80, 0));
    EXPECT_EQ(params()->reader_state & READER_FILE, 0);

    // A missing file is made whatever length was known.
    ASSERT_EQ(create_file(ctx(), container(), params(), CARRIER_FILE_MASKS, 100, 8, "w"), 0u);
    EXPECT_EQ(Get("masks.key"), std::vector<BYTE>(8, 0));
}

// A file left behind by a failed close (or by a caller that never closed it) must not take the bytes of the next
// file written: each way of leaving one, then a write of masks.key.
TEST_F(CarrierFiles, AFileLeftOpenByAFailedCloseTakesNoWriteOfAnotherFile) {
    const std::vector<BYTE> primary = {0x30, 0x03, 7, 7, 7}, data = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char *what;
        std::function<void()> leave;
    } cases[] = {
        {"a creation whose quiet close failed",
         [&] { ASSERT_EQ(create_file(ctx(), container(), params(), CARRIER_FILE_PRIMARY, 5, 5, "w"), 0u); }},
        {"a read whose quiet close failed",
         [&] {
             std::vector<BYTE> bytes;
             ASSERT_EQ(Read(CARRIER_FILE_PRIMARY, true, &bytes), 0u);
         }},
        {"a close that reported its failure",
         [&] {
             ASSERT_EQ(car_file_open(ctx(), container(), params(), "r+", CARRIER_FILE_PRIMARY), 0u);
             EXPECT_EQ(car_file_close(ctx(), container(), params()), static_cast<DWORD>(NTE_FAIL));
         }},
        {"an open never closed", [&] {
             reader().answers.clear();
             ASSERT_EQ(car_file_open(ctx(), container(), params(), "r", CARRIER_FILE_PRIMARY), 0u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Put("primary.key", primary);
        Put("masks.key", {});
        Answer(SUPSYS_FUN_FILE_CLOSE, NTE_FAIL);
        c.leave();
        reader().answers.clear();
        uint64_t length = data.size();
        EXPECT_EQ(car_file_write(ctx(), container(), params(), CARRIER_FILE_MASKS, data.data(), &length), 0u);
        EXPECT_EQ(Get("masks.key"), data);
        EXPECT_EQ(Get("primary.key"), primary);
        EXPECT_EQ(params()->reader_state & READER_FILE, 0);
    }
}

TEST_F(CarrierFiles, AFillOverwritesAtMostItsLimitAndLeavesAnEmptyFileAlone) {
    Put("primary.key", {1, 2, 3});
    ASSERT_EQ(car_file_fill(ctx(), container(), params(), CARRIER_FILE_PRIMARY, 0xFF, 16), 0u);
    EXPECT_EQ(Get("primary.key"), std::vector<BYTE>(3, 0xFF));
    Put("masks.key", std::vector<BYTE>(40, 1));
    ASSERT_EQ(car_file_fill(ctx(), container(), params(), CARRIER_FILE_MASKS, 0, 16), 0u);
    std::vector<BYTE> expected(40, 1);
    std::fill(expected.begin(), expected.begin() + 16, 0);
    EXPECT_EQ(Get("masks.key"), expected);
    Put("header.key", {});
    ForgetLog();
    ASSERT_EQ(car_file_fill(ctx(), container(), params(), CARRIER_FILE_HEADER, 0, static_cast<uint64_t>(-1)), 0u);
    EXPECT_TRUE(Calls(SUPSYS_FUN_FILE_WRITE).empty());
    EXPECT_EQ(params()->reader_state & READER_FILE, 0);
}

bool IsFolder(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TEST_F(CarrierFiles, AFolderCreationThatNeedsALoginLeavesNoActionPendingAfterTheLogin) {
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS;
    Answer(SUPSYS_FUN_FOLDER_OPEN, RDR_REQUEST_LOGIN_20);
    // The record knows no kind 2 to log in with: the login fails, and the creation with it.
    EXPECT_EQ(car_folder_open(ctx(), container(), params(), TRUE, "dir1"), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(params()->post_action, 0u);
    EXPECT_FALSE(IsFolder(reader().folder + "/dir1"));

    // With another action pending the demand cannot be met.
    params()->post_action = 2;
    ForgetLog();
    Answer(SUPSYS_FUN_FOLDER_OPEN, RDR_REQUEST_LOGIN_20);
    EXPECT_EQ(car_folder_open(ctx(), container(), params(), TRUE, "dir1"), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(params()->post_action, 2u);
    EXPECT_EQ(Calls(SUPSYS_FUN_FOLDER_OPEN).size(), 1u);
}

TEST_F(CarrierFiles, APendingActionIsCarriedOutAndMarkedDone) {
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS;
    char folder[] = "dir9";
    params()->post_action = 1;
    params()->post_action_arg.folder = folder;
    ASSERT_EQ(perform_post_action(ctx(), container(), params()), 0u);
    EXPECT_EQ(params()->post_action_done, 1u);
    EXPECT_TRUE(IsFolder(reader().folder + "/dir9"));
    EXPECT_STREQ(params()->names->folder, "dir9");
    EXPECT_NE(params()->reader_state & READER_FOLDER, 0);

    std::ofstream(reader().folder + "/dir9/header.key") << "x";
    params()->post_action = 2;
    ASSERT_EQ(perform_post_action(ctx(), container(), params()), 0u);
    EXPECT_EQ(params()->post_action_done, 1u);
    EXPECT_FALSE(IsFolder(reader().folder + "/dir9"));
    EXPECT_EQ(params()->reader_state & READER_FOLDER, 0);
    EXPECT_EQ(params()->state_flags & STATE_FOLDER_EXISTS, 0);

    params()->post_action = 0;
    EXPECT_EQ(perform_post_action(ctx(), container(), params()), 0u);
    EXPECT_EQ(params()->post_action_done, 0u);
}

TEST_F(CarrierFiles, FoldersAreOpenedByNameAndTheRecordFollowsThem) {
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS;
    EXPECT_EQ(car_my_folder_open(ctx(), container(), params()), 0u) << "no folder named yet";
    ASSERT_EQ(car_folder_open(ctx(), container(), params(), TRUE, "box"), 0u);
    EXPECT_STREQ(params()->names->folder, "box");
    EXPECT_STREQ(params()->names->container_name, "keys");
    ASSERT_EQ(car_folder_close(ctx(), container(), params()), 0u);
    EXPECT_EQ(params()->reader_state & READER_FOLDER, 0);
    ASSERT_EQ(car_my_folder_open(ctx(), container(), params()), 0u);
    EXPECT_NE(params()->state_flags & STATE_FOLDER_EXISTS, 0);
    // A carrier that names folders after their containers renames the container.
    params()->universal_flags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME;
    ASSERT_EQ(car_folder_open(ctx(), container(), params(), TRUE, "other"), 0u);
    EXPECT_STREQ(params()->names->container_name, "other");
    EXPECT_EQ(params()->names->folder, nullptr);
    ASSERT_EQ(car_folder_close(ctx(), container(), params()), 0u);
    rmdir((reader().folder + "/other").c_str());
    EXPECT_EQ(car_my_folder_open(ctx(), container(), params()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(params()->state_flags & STATE_FOLDER_EXISTS, 0);
    params()->names->flags = CARRIER_ONLY;
    EXPECT_EQ(car_my_folder_open(ctx(), container(), params()), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    params()->names->flags = 0;

    // Enumeration with a prefix, and the default folder.
    ASSERT_EQ(car_folder_open(ctx(), container(), params(), TRUE, "other"), 0u);
    ASSERT_EQ(car_folder_close(ctx(), container(), params()), 0u);
    TRdrFolderEnum_ *enumeration = nullptr;
    uint64_t longest = 0;
    ASSERT_EQ(car_folder_enum_open(ctx(), container(), params(), &enumeration, &longest, "b", 0), 0u);
    EXPECT_NE(params()->reader_state & READER_FOLDER_ENUM, 0);
    char name[16];
    ASSERT_EQ(car_folder_enum_next(ctx(), container(), params(), enumeration, name), 0u);
    EXPECT_STREQ(name, "box");
    EXPECT_EQ(car_folder_enum_next(ctx(), container(), params(), enumeration, name),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(car_folder_enum_close(ctx(), container(), params(), enumeration), 0u);
    EXPECT_EQ(params()->reader_state & READER_FOLDER_ENUM, 0);
    ASSERT_EQ(car_set_this_folder_default(ctx(), container(), params()), 0u);
    char *text = nullptr;
    ASSERT_EQ(car_get_default_folder(ctx(), container(), params(), &text), 0u);
    EXPECT_STREQ(text, "other");
    rFreeMemory(ctx(), text, KV_POOL_DATA);
}

TEST_F(CarrierFiles, AReaderWithoutContainerLevelsGivesLevelOne) {
    Answer(SUPSYS_FUN_GET_PARAM, NTE_NOT_SUPPORTED, 2);
    DWORD level = 0;
    ASSERT_EQ(car_get_container_level(ctx(), container(), params(), &level), 0u);
    EXPECT_EQ(level, 1u);
}

}  // namespace
