// The carrier interface checked against what arrives at a recording reader module.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winapi/errors.h>

#include "recording_reader.h"
#include "support/rdr.h"
#include "support/registry.h"
#include "support/trace.h"
#include "syslog_capture.h"
#include "test_tree.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A module answer that checks and fills a typed block.
template <typename Block, typename Body>
RecordingReader::Answer typed(Body body) {
    return [body](void *block) -> DWORD { return body(*static_cast<Block *>(block)); };
}

// ---- Logins and password changes ----

TEST(Login, SendsKindPasswordAndWordAndTakesTheWordBack) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_LOGIN, typed<TRdrLoginBlock_>([](TRdrLoginBlock_ &block) {
                      block.word = 9;
                      return DWORD{0};
                  }));
    const char password[] = "12345678";
    DWORD word = 3;
    EXPECT_EQ(rdr_login_ex(reader.instance(), 0x11, password, &word), 0u);
    EXPECT_EQ(word, 9u);
    ASSERT_THAT(reader.ids(), ElementsAre(SUPSYS_FUN_LOGIN));
    const auto block = reader.block<TRdrLoginBlock_>(0);
    EXPECT_EQ(block.kind, 0x11u);
    EXPECT_EQ(block.length, 8u);
    EXPECT_EQ(block.password, password);
    EXPECT_EQ(block.word, 3u);

    EXPECT_EQ(rdr_login_ex(reader.instance(), 0x11, password, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reader.calls().size(), 1u);
}

TEST(Login, OlderIdTakesACopyOfAtMost160Characters) {
    for (const DWORD lacking : {ERROR_NOT_SUPPORTED, NTE_NOT_SUPPORTED}) {
        SCOPED_TRACE(lacking);
        RecordingReader reader;
        reader.answer(SUPSYS_FUN_LOGIN, lacking);
        const std::string longest(160, 'p');
        std::string arrived;
        const char *arrived_at = nullptr;
        reader.answer(SUPSYS_FUN_LOGIN_OLD, typed<TRdrLoginBlock_>([&](TRdrLoginBlock_ &block) {
                          arrived.assign(block.password, block.length);
                          arrived_at = block.password;
                          block.word = 4;
                          return DWORD{0x8010006B};
                      }));

        DWORD word = 1;
        EXPECT_EQ(rdr_login_ex(reader.instance(), 0x21, (longest + "p").c_str(), &word), SCARD_E_INVALID_CHV);
        EXPECT_THAT(reader.ids(), ElementsAre(SUPSYS_FUN_LOGIN));

        EXPECT_EQ(rdr_login_ex(reader.instance(), 0x21, longest.c_str(), &word), SCARD_W_WRONG_CHV);
        EXPECT_THAT(reader.ids(), ElementsAre(SUPSYS_FUN_LOGIN, SUPSYS_FUN_LOGIN, SUPSYS_FUN_LOGIN_OLD));
        EXPECT_EQ(arrived, longest);
        EXPECT_NE(arrived_at, longest.c_str());
        EXPECT_EQ(word, 4u);
        EXPECT_EQ(reader.block<TRdrLoginBlock_>(2).kind, 0x21u);
    }
}

TEST(Login, NoPasswordTravelsAsNull) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_LOGIN_OLD, 0);
    DWORD word = 0;
    EXPECT_EQ(rdr_login_ex(reader.instance(), 0x11, nullptr, &word), 0u);
    ASSERT_EQ(reader.calls().size(), 2u);
    EXPECT_EQ(reader.block<TRdrLoginBlock_>(1).password, nullptr);
    EXPECT_EQ(reader.block<TRdrLoginBlock_>(1).length, 0u);
}

TEST(PasswordChange, RefusesLongPasswordsBeforeAnyCallAndFallsBackWithCopies) {
    RecordingReader reader;
    const std::string too_long(161, 'x');
    EXPECT_EQ(rdr_auth_change(reader.instance(), 0x11, too_long.c_str(), 0, "new"), SCARD_E_INVALID_CHV);
    EXPECT_EQ(rdr_auth_change(reader.instance(), 0x11, "old", 0, too_long.c_str()), SCARD_E_INVALID_CHV);
    EXPECT_THAT(reader.ids(), IsEmpty());

    std::string old_seen, new_seen;
    reader.answer(SUPSYS_FUN_CHANGE_PASSWD_OLD, typed<TRdrChangeBlock_>([&](TRdrChangeBlock_ &block) {
                      old_seen.assign(block.old_password, block.old_length);
                      new_seen.assign(block.new_password, block.new_length);
                      return DWORD{0};
                  }));
    const char old_password[] = "1234", new_password[] = "87654321";
    EXPECT_EQ(rdr_auth_change(reader.instance(), 0x12, old_password, 6, new_password), 0u);
    ASSERT_THAT(reader.ids(), ElementsAre(SUPSYS_FUN_CHANGE_PIN, SUPSYS_FUN_CHANGE_PASSWD_OLD));
    const auto first = reader.block<TRdrChangeBlock_>(0);
    EXPECT_EQ(first.kind, 0x12u);
    EXPECT_EQ(first.old_password, old_password);
    EXPECT_EQ(first.word, 6u);
    EXPECT_EQ(first.new_length, 8u);
    const auto second = reader.block<TRdrChangeBlock_>(1);
    EXPECT_NE(second.old_password, old_password);
    EXPECT_EQ(old_seen, "1234");
    EXPECT_EQ(new_seen, "87654321");
}

TEST(PasswordPhrase, TerminatesOnlyInsideTheCallersBuffer) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_PASSWD_PHRASE, typed<TRdrPhraseBlock_>([](TRdrPhraseBlock_ &block) {
                      if (block.buffer) memcpy(block.buffer, "four", block.length < 4 ? block.length : 4);
                      block.length = 4;
                      return DWORD{0};
                  }));
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    uint64_t length = 2;  // a buffer of 3 bytes
    EXPECT_EQ(rdr_passwd_phrase(reader.instance(), 0x11, &length, buffer), ERROR_MORE_DATA);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(buffer, 8), "fo######");

    length = 7;
    EXPECT_EQ(rdr_passwd_phrase(reader.instance(), 0x11, &length, buffer), 0u);
    EXPECT_STREQ(buffer, "four");

    length = 7;
    EXPECT_EQ(rdr_passwd_phrase(reader.instance(), 0x11, &length, nullptr), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(reader.block<TRdrPhraseBlock_>(2).length, 0u);  // no buffer, no capacity

    EXPECT_EQ(rdr_passwd_phrase(nullptr, 0x11, &length, buffer), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(rdr_passwd_term(reader.instance(), 0x11, &length, nullptr), ERROR_NOT_SUPPORTED);
}

// ---- Parameters ----

TEST(DefaultPassword, ShortBufferGivesMoreDataWithTheNeededSizeAndLeavesItUntouched) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_GET_PARAM, typed<TRdrDefaultPasswordBlock_>([](TRdrDefaultPasswordBlock_ &block) {
                      if (block.param != RDR_PARAM_DEFAULT_PASSWORD) return DWORD{ERROR_NOT_SUPPORTED};
                      EXPECT_EQ(block.capacity, 160u);
                      strcpy(block.buffer, "12345678");
                      return DWORD{0};
                  }));
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    uint64_t capacity = 4;
    EXPECT_EQ(rdr_get_default_password(reader.instance(), 0x11, buffer, &capacity), ERROR_MORE_DATA);
    EXPECT_EQ(capacity, 8u);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '#'));
    ASSERT_EQ(reader.calls().size(), 2u);
    const auto first = reader.block<TRdrDefaultPasswordBlock_>(0);
    EXPECT_EQ(first.param, RDR_PARAM_DEFAULT_PASSWORD_INTO);
    EXPECT_EQ(first.buffer, buffer);
    EXPECT_EQ(first.capacity, 4u);
    EXPECT_EQ(first.kind, 0x11u);
    EXPECT_NE(reader.block<TRdrDefaultPasswordBlock_>(1).buffer, buffer);

    capacity = 8;
    EXPECT_EQ(rdr_get_default_password(reader.instance(), 0x11, buffer, &capacity), 0u);
    EXPECT_STREQ(buffer, "12345678");

    capacity = 0;
    EXPECT_EQ(rdr_get_default_password(reader.instance(), 0x11, buffer, &capacity), ERROR_INVALID_PARAMETER);
    capacity = 4;
    EXPECT_EQ(rdr_get_default_password(reader.instance(), 0x11, nullptr, &capacity), ERROR_INVALID_PARAMETER);
}

TEST(DefaultPassword, OldestParameterOnlyForTheSecondGroup) {
    const struct {
        DWORD kind;
        std::vector<uint32_t> params;
    } cases[] = {
        {0x25, {RDR_PARAM_DEFAULT_PASSWORD_INTO, RDR_PARAM_DEFAULT_PASSWORD, RDR_PARAM_DEFAULT_PASSWORD_OLD}},
        {0x15, {RDR_PARAM_DEFAULT_PASSWORD_INTO, RDR_PARAM_DEFAULT_PASSWORD}},
    };
    for (const auto &c : cases) {
        RecordingReader reader;
        reader.answer(SUPSYS_FUN_GET_PARAM, NTE_NOT_SUPPORTED);
        char buffer[9];
        uint64_t capacity = 8;
        EXPECT_EQ(rdr_get_default_password(reader.instance(), c.kind, buffer, &capacity), NTE_NOT_SUPPORTED);
        std::vector<uint32_t> params;
        for (size_t i = 0; i < reader.calls().size(); ++i)
            params.push_back(reader.block<TRdrDefaultPasswordBlock_>(i).param);
        EXPECT_EQ(params, c.params) << c.kind;
    }

    // The first answer that is not "unsupported" is final.
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_GET_PARAM, 0x8010006B);
    char buffer[9];
    uint64_t capacity = 8;
    EXPECT_EQ(rdr_get_default_password(reader.instance(), 0x25, buffer, &capacity), SCARD_W_WRONG_CHV);
    EXPECT_EQ(reader.calls().size(), 1u);
}

TEST(DefaultPassword, ExistenceTestsTheGroupsBit) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_GET_PARAM, typed<TRdrParamBlock_>([](TRdrParamBlock_ &block) {
                      EXPECT_EQ(block.param, RDR_PARAM_PASSWORD_FLAGS);
                      block.value = 1u << 10;
                      return DWORD{0};
                  }));
    DWORD exists = 7;
    EXPECT_EQ(rdr_exist_default_password(reader.instance(), 0x25, &exists), 0u);
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(rdr_exist_default_password(reader.instance(), 0x15, &exists), 0u);
    EXPECT_EQ(exists, 0u);
    EXPECT_EQ(reader.calls().size(), 2u);
    EXPECT_EQ(rdr_exist_default_password(reader.instance(), 0x40, &exists), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rdr_exist_default_password(reader.instance(), 0x0F, &exists), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reader.calls().size(), 2u);
}

TEST(Parameters, FlagReadersAskTheirNumbers) {
    using Reader = DWORD (*)(const TSupSysContext_ *, DWORD *);
    const struct {
        Reader read;
        uint32_t param;
    } cases[] = {
        {rdr_get_universal_flags, 6},    {rdr_get_fkc_flags, 3},      {rdr_get_fkc_crypt_flags, 4},
        {rdr_get_container_level, 0x11}, {rdr_all_password_flags, 5},
    };
    for (const auto &c : cases) {
        RecordingReader reader;
        reader.answer(SUPSYS_FUN_GET_PARAM, typed<TRdrParamBlock_>([](TRdrParamBlock_ &block) {
                          block.value = 0x5A;
                          return DWORD{0};
                      }));
        DWORD value = 0;
        EXPECT_EQ(c.read(reader.instance(), &value), 0u);
        EXPECT_EQ(value, 0x5Au);
        EXPECT_EQ(reader.block<TRdrParamBlock_>(0).param, c.param);
        EXPECT_EQ(reader.block<TRdrParamBlock_>(0).value, 0u);
    }
}

TEST(Parameters, SespakeCountersAreBigEndian) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_GET_PARAM, typed<TRdrSespakeCountersBlock_>([](TRdrSespakeCountersBlock_ &block) {
                      block.first = 0x01000000;  // 1
                      block.second_third = 0x0300000002000000;  // 2, then 3
                      return DWORD{0};
                  }));
    DWORD counters[3] = {};
    EXPECT_EQ(rdr_get_sespake_counters(reader.instance(), 0x27, counters), 0u);
    EXPECT_THAT(counters, ElementsAre(1u, 2u, 3u));
    EXPECT_EQ(reader.block<TRdrSespakeCountersBlock_>(0).kind_group, 0x20u);
    EXPECT_EQ(rdr_get_sespake_counters(reader.instance(), 0x27, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Parameters, ContainerParameters) {
    const uint32_t word = 0xCAFE;
    const struct {
        DWORD param;
        const void *data;
        DWORD value;
        DWORD status;
        uint64_t sent;
    } cases[] = {
        {8, "x", 10, 0, 10}, {11, "x", 3, 0, 3},        {9, "x", 10, 0, 9},    {14, "x", 1, 0, 0},
        {13, "x", 0, 87, 0}, {16, &word, 4, 0, 0xCAFE}, {16, &word, 8, 87, 0}, {16, nullptr, 4, 87, 0},
        {17, "x", 1, 87, 0}, {7, "x", 1, 87, 0},
    };
    for (const auto &c : cases) {
        RecordingReader reader;
        reader.answer(SUPSYS_FUN_SET_CONTAINER_PARAM, 0);
        EXPECT_EQ(rdr_set_container_param(reader.instance(), c.param, c.data, c.value), c.status) << c.param;
        if (c.status != 0) {
            EXPECT_THAT(reader.ids(), IsEmpty()) << c.param;
            continue;
        }
        const auto block = reader.block<TRdrContainerParamBlock_>(0);
        EXPECT_EQ(block.param, c.param);
        EXPECT_EQ(block.value, c.sent) << c.param;
        EXPECT_EQ(block.data, c.param == 16 ? nullptr : c.data);
    }
}

// ---- Reader and carrier ----

TEST(Carrier, ConnectReportsAtLeastOneAndSendsTheCarrierList) {
    const struct {
        DWORD status;
        uint32_t answered;
        DWORD result;
        DWORD returned;
    } cases[] = {{0, 0, 1, 0}, {0, 5, 5, 0}, {ERROR_NOT_SUPPORTED, 1, 1, 0}, {0x80100069, 7, 0xFF, 0x80100069}};
    for (const auto &c : cases) {
        RecordingReader reader;
        reader.instance()->item_value = 0x1234;
        reader.answer(SUPSYS_FUN_CONNECT_CARRIER, typed<TRdrConnectCarrierBlock_>([&](TRdrConnectCarrierBlock_ &b) {
                          b.result = c.answered;
                          return c.status;
                      }));
        DWORD result = 0xFF;
        EXPECT_EQ(rdr_connect_carrier(reader.instance(), &result), c.returned);
        EXPECT_EQ(result, c.result);
        const auto block = reader.block<TRdrConnectCarrierBlock_>(0);
        EXPECT_EQ(block.carrier_list, reinterpret_cast<void *>(0x1234));
        EXPECT_EQ(block.result, 1u);
    }
}

TEST(Carrier, UnsupportedIsSuccessOnlyWhereNoHarmIsDone) {
    RecordingReader reader;  // answers every id with 50
    char caller_block[4];
    EXPECT_EQ(rdr_lock(reader.instance(), caller_block), 0u);
    EXPECT_EQ(rdr_local_machine(reader.instance(), 1), 0u);
    EXPECT_EQ(rdr_select_applet(reader.instance(), 2), 0u);
    EXPECT_EQ(rdr_folder_close(reader.instance()), 0u);
    EXPECT_EQ(rdr_folder_clear(reader.instance()), 0u);
    EXPECT_EQ(rdr_folder_open(reader.instance(), FALSE, "folder"), 0u);
    EXPECT_EQ(rdr_folder_open(reader.instance(), TRUE, "folder"), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(rdr_unlock(reader.instance()), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(rdr_logout(reader.instance()), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(reader.calls()[0].block, caller_block);
    const auto opened = reader.block<TRdrFolderOpenBlock_>(5);
    EXPECT_EQ(opened.mode.bits, 8u);
    EXPECT_EQ(opened.mode.mode, 0x3u);
    EXPECT_EQ(opened.name_length, 6u);
    EXPECT_EQ(reader.block<TRdrFolderOpenBlock_>(6).mode.mode, 0x7u);
}

TEST(Carrier, AlgorithmIdsThroughATemporaryArray) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_GET_ALGID_INFO, typed<TRdrAlgIdBlock_>([](TRdrAlgIdBlock_ &block) {
                      if (block.count < 3) {
                          block.count = 3;
                          return DWORD{ERROR_MORE_DATA};
                      }
                      for (uint32_t i = 0; i < 3; ++i) block.algids[i] = 0x6600 + i;
                      block.count = 3;
                      return DWORD{0};
                  }));
    uint64_t count = 1;
    DWORD algids[4] = {};
    EXPECT_EQ(rdr_get_userkey_algids(reader.instance(), algids, &count), ERROR_MORE_DATA);
    EXPECT_EQ(count, 3u);
    count = 4;
    EXPECT_EQ(rdr_get_sespake_algids(reader.instance(), 2, algids, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_THAT(algids, ElementsAre(0x6600u, 0x6601u, 0x6602u, 0u));
    const auto first = reader.block<TRdrAlgIdBlock_>(0), second = reader.block<TRdrAlgIdBlock_>(1);
    EXPECT_EQ(first.kind, 1u);
    EXPECT_EQ(first.sub_kind, 0u);
    EXPECT_EQ(second.kind, 0u);
    EXPECT_EQ(second.sub_kind, 2u);
    EXPECT_NE(second.algids, algids);
}

// ---- Files and folders ----

TEST(Files, OpenModeLetters) {
    const struct {
        const char *mode;
        DWORD status;
        uint8_t bits;
    } cases[] = {{"rw", 0, 0x7}, {"r", 0, 0x1}, {"w", 0, 0x6}, {"r+", 0, 0x3},
                 {"rp", 0, 0x9}, {"", 0, 0},    {"rx", 87, 0}, {"R", 87, 0}};
    for (const auto &c : cases) {
        RecordingReader reader;
        reader.answer(SUPSYS_FUN_FILE_OPEN, 0);
        EXPECT_EQ(rdr_file_open(reader.instance(), c.mode, "primary.key", 0x10), c.status) << c.mode;
        if (c.status != 0) {
            EXPECT_THAT(reader.ids(), IsEmpty()) << c.mode;
            continue;
        }
        const auto block = reader.block<TRdrFileOpenBlock_>(0);
        EXPECT_EQ(block.mode.bits, 8u);
        EXPECT_EQ(block.mode.mode, c.bits) << c.mode;
        EXPECT_EQ(block.mode.zero[0] | block.mode.zero[1] | block.mode.zero[2], 0);
        EXPECT_EQ(block.name_length, 11u);
        EXPECT_EQ(block.flags, 0x10u);
    }
}

TEST(Files, ReadWriteAndSize) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_FILE_READ, typed<TRdrFileIoBlock_>([](TRdrFileIoBlock_ &block) {
                      block.length = 3;  // three bytes short
                      return DWORD{RDR_STATUS_PARTIAL};
                  }));
    reader.answer(SUPSYS_FUN_FILE_CHSIZE, typed<TSupSysSizeBlock_>([](TSupSysSizeBlock_ &block) {
                      block.size = 100;
                      return DWORD{0};
                  }));
    BYTE buffer[10];
    uint64_t done = 0;
    EXPECT_EQ(rdr_file_read(reader.instance(), 5, 10, buffer, &done), RDR_STATUS_PARTIAL);
    EXPECT_EQ(done, 7u);
    const auto read = reader.block<TRdrFileIoBlock_>(0);
    EXPECT_EQ(read.offset, 5u);
    EXPECT_EQ(read.length, 10u);
    EXPECT_EQ(read.buffer, buffer);

    done = 99;
    EXPECT_EQ(rdr_file_write(reader.instance(), 0, 4, buffer, &done), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(done, 99u);

    uint64_t size = 200;
    EXPECT_EQ(rdr_file_chsize(reader.instance(), &size), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(size, 100u);
    size = 50;
    EXPECT_EQ(rdr_file_chsize(reader.instance(), &size), 0u);
    EXPECT_EQ(size, 100u);
}

TEST(Folders, EnumerationCopiesEachNameCutToTheLongest) {
    RecordingReader reader;
    std::vector<std::string> names = {"abc", "a-much-longer-name"};
    size_t next = 0;
    reader.answer(SUPSYS_FUN_FOLDER_ENUM_OPEN, typed<TRdrFolderEnum_>([](TRdrFolderEnum_ &handle) {
                      EXPECT_STREQ(handle.prefix, "pre");
                      EXPECT_EQ(handle.prefix_length, 3u);
                      EXPECT_EQ(handle.flags, 5u);
                      handle.name_capacity = 8;
                      return DWORD{0};
                  }));
    reader.answer(SUPSYS_FUN_FOLDER_ENUM_NEXT, typed<TRdrFolderEnum_>([&](TRdrFolderEnum_ &handle) {
                      if (next == names.size()) return DWORD{SCARD_E_READER_UNAVAILABLE};
                      const std::string &name = names[next++];
                      memcpy(handle.name, name.data(), std::min<size_t>(name.size(), handle.name_capacity));
                      handle.name_capacity = name.size();
                      return DWORD{0};
                  }));
    reader.answer(SUPSYS_FUN_FOLDER_ENUM_CLOSE, 0);

    TRdrFolderEnum_ *handle = nullptr;
    uint64_t longest = 0;
    ASSERT_EQ(rdr_folder_enum_open(reader.instance(), &handle, &longest, "pre", 5), 0u);
    ASSERT_EQ(longest, 8u);
    char buffer[9];
    EXPECT_EQ(rdr_folder_enum_next(handle, buffer), 0u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(rdr_folder_enum_next(handle, buffer), 0u);
    EXPECT_STREQ(buffer, "a-much-l");
    EXPECT_EQ(rdr_folder_enum_next(handle, buffer), SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(handle->name_capacity, 8u);
    EXPECT_EQ(rdr_folder_enum_close(handle), 0u);
    EXPECT_THAT(reader.ids(),
                ElementsAre(SUPSYS_FUN_FOLDER_ENUM_OPEN, SUPSYS_FUN_FOLDER_ENUM_NEXT, SUPSYS_FUN_FOLDER_ENUM_NEXT,
                            SUPSYS_FUN_FOLDER_ENUM_NEXT, SUPSYS_FUN_FOLDER_ENUM_CLOSE));
    EXPECT_EQ(rdr_folder_enum_next(nullptr, buffer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rdr_folder_enum_close(nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Folders, FailedEnumerationOpenLeavesNothing) {
    RecordingReader reader;
    reader.answer(SUPSYS_FUN_FOLDER_ENUM_OPEN, 0x80100069);
    TRdrFolderEnum_ *handle = reinterpret_cast<TRdrFolderEnum_ *>(1);
    uint64_t longest = 9;
    EXPECT_EQ(rdr_folder_enum_open(reader.instance(), &handle, &longest, nullptr, 0), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(longest, 0u);
}

// ---- The engine hash object ----

class CarrierHash : public testing::Test {
protected:
    void SetUp() override {
        reader.answer(SUPSYS_FUN_HASH_INIT, typed<TRdrHashInitBlock_>([this](TRdrHashInitBlock_ &block) {
                          block.handle = &module_hash;
                          return DWORD{0};
                      }));
        // The module takes at most three bytes a call.
        reader.answer(SUPSYS_FUN_HASH_DATA, typed<TRdrHashDataBlock_>([this](TRdrHashDataBlock_ &block) {
                          block.taken = block.length < 3 ? block.length : 3;
                          fed.append(reinterpret_cast<const char *>(block.data), block.taken);
                          return DWORD{block.length > 3 ? RDR_STATUS_PARTIAL : 0};
                      }));
        reader.answer(SUPSYS_FUN_HASH_GETVAL, typed<TRdrHashValueBlock_>([](TRdrHashValueBlock_ &block) {
                          for (uint64_t i = 0; i < block.length; ++i) block.value[i] = static_cast<BYTE>(i + 1);
                          return DWORD{0};
                      }));
        reader.answer(SUPSYS_FUN_HASH_DESTROY, 0);
    }

    size_t count(DWORD id) const {
        size_t n = 0;
        for (DWORD seen : reader.ids()) n += seen == id;
        return n;
    }

    RecordingReader reader;
    int module_hash = 0;
    std::string fed;
};

TEST_F(CarrierHash, DataIsFedInPiecesAndTheValueIsAskedOnce) {
    TRdrHash_ *hash = nullptr;
    ASSERT_EQ(rdr_crypt_hash_init(reader.instance(), CALG_SHA1, &hash), 0u);
    EXPECT_EQ(reader.block<TRdrHashInitBlock_>(0).algid, CALG_SHA1);
    EXPECT_EQ(hash->handle, &module_hash);

    const BYTE data[] = "abcdefgh";
    uint64_t taken = 0;
    EXPECT_EQ(rdr_crypt_hash_data(reader.instance(), hash, data, 8, &taken), 0u);
    EXPECT_EQ(taken, 8u);
    EXPECT_EQ(fed, "abcdefgh");
    EXPECT_EQ(count(SUPSYS_FUN_HASH_DATA), 3u);
    EXPECT_EQ(reader.block<TRdrHashDataBlock_>(2).length, 5u);
    EXPECT_EQ(reader.block<TRdrHashDataBlock_>(2).data, data + 3);

    BYTE value[64] = {};
    uint64_t length = 19;
    EXPECT_EQ(rdr_crypt_hash_getval(reader.instance(), hash, value, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(count(SUPSYS_FUN_HASH_GETVAL), 0u);
    for (int round = 0; round < 2; ++round) {
        length = sizeof value;
        memset(value, 0, sizeof value);
        EXPECT_EQ(rdr_crypt_hash_getval(reader.instance(), hash, value, &length), 0u);
        EXPECT_EQ(length, 20u);
        EXPECT_EQ(value[0], 1);
        EXPECT_EQ(value[19], 20);
        EXPECT_EQ(value[20], 0);
    }
    EXPECT_EQ(count(SUPSYS_FUN_HASH_GETVAL), 1u);
    EXPECT_EQ(rdr_crypt_hash_data(reader.instance(), hash, data, 8, &taken), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(rdr_crypt_hash_destroy(reader.instance(), hash), 0u);
    EXPECT_EQ(reader.calls().back().id, SUPSYS_FUN_HASH_DESTROY);
    EXPECT_EQ(reader.calls().back().block, &module_hash);
}

TEST_F(CarrierHash, ValueLengthsByAlgorithm) {
    const struct {
        DWORD algid;
        DWORD status;
        uint64_t length;
    } cases[] = {{CALG_SHA1, 0, 20},
                 {CALG_GR3411, 0, 32},
                 {CALG_GR3411_2012_256, 0, 32},
                 {CALG_GR3411_2012_512, 0, 64},
                 {0x800C, 87, 0}};
    for (const auto &c : cases) {
        const size_t before = reader.calls().size();
        TRdrHash_ *hash = nullptr;
        EXPECT_EQ(rdr_crypt_hash_init(reader.instance(), c.algid, &hash), c.status);
        if (c.status != 0) {
            EXPECT_EQ(hash, nullptr);
            EXPECT_EQ(reader.calls().size(), before);  // nothing was opened on the carrier
            continue;
        }
        EXPECT_EQ(hash->value_length, c.length);
        EXPECT_EQ(hash->state, RDR_HASH_OPEN);
        rdr_crypt_hash_destroy(reader.instance(), hash);
    }
}

TEST_F(CarrierHash, AModuleThatTakesNothingFails) {
    reader.answer(SUPSYS_FUN_HASH_DATA, 0);
    TRdrHash_ *hash = nullptr;
    ASSERT_EQ(rdr_crypt_hash_init(reader.instance(), CALG_GR3411, &hash), 0u);
    const BYTE data[4] = {};
    uint64_t taken = 0;
    EXPECT_EQ(rdr_crypt_hash_data(reader.instance(), hash, data, 4, &taken), NTE_FAIL);
    EXPECT_EQ(count(SUPSYS_FUN_HASH_DATA), 1u);
    rdr_crypt_hash_destroy(reader.instance(), hash);
}

TEST_F(CarrierHash, SignatureCarriesTheModulesHashHandle) {
    TRdrHash_ *hash = nullptr;
    ASSERT_EQ(rdr_crypt_hash_init(reader.instance(), CALG_GR3411_2012_256, &hash), 0u);
    reader.answer(SUPSYS_FUN_SIGNATURE, typed<TRdrSignatureBlock_>([](TRdrSignatureBlock_ &block) {
                      block.a8 = 64;
                      block.a10 = 2;
                      return DWORD{0};
                  }));
    BYTE signature[64];
    uint64_t signature_length = sizeof signature, other = 0;
    EXPECT_EQ(
        rdr_crypt_signature(reader.instance(), 1, 2, hash, nullptr, 0, signature, &signature_length, nullptr, &other),
        0u);
    EXPECT_EQ(signature_length, 64u);
    EXPECT_EQ(other, 2u);
    const auto block = reader.block<TRdrSignatureBlock_>(reader.calls().size() - 1);
    EXPECT_EQ(block.hash, &module_hash);
    EXPECT_EQ(block.a2, 1u);
    EXPECT_EQ(block.a3, 2u);
    EXPECT_EQ(block.a7, signature);
    rdr_crypt_hash_destroy(reader.instance(), hash);
}

// ---- Authentication information ----

TEST(AuthInfo, SelectorsAndAnswers) {
    RecordingReader reader;
    int data = 0;
    reader.answer(SUPSYS_FUN_GET_AUTH_INFO, typed<TRdrAuthBlock_>([&](TRdrAuthBlock_ &block) {
                      block.identifier = 0x77;
                      block.value = 0x1234;
                      if (block.selector == RDR_AUTH_PASSWORD_INFO) {
                          block.data = &data;
                          block.last.state = 1;
                          block.selector = 9;
                      }
                      return DWORD{0};
                  }));
    uint64_t value = 0, selector = 0;
    void *pointer = nullptr;
    DWORD state = 0, identifier = 0;
    BYTE length = 0;
    EXPECT_EQ(rdr_get_password_info(reader.instance(), 0x11, &value, &pointer, &selector, &state), 0u);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(pointer, &data);
    EXPECT_EQ(selector, 9u);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(rdr_get_sespake_id(reader.instance(), 0x11, &identifier), 0u);
    EXPECT_EQ(identifier, 0x77u);
    BYTE randoms[32];
    EXPECT_EQ(rdr_get_sespake_randoms(reader.instance(), 0x11, randoms, &length), 0u);
    EXPECT_EQ(length, 0x34);
    EXPECT_EQ(reader.block<TRdrAuthBlock_>(2).data, randoms);
    EXPECT_EQ(reader.block<TRdrAuthBlock_>(2).selector, RDR_AUTH_SESPAKE_RANDOMS);

    reader.answer(SUPSYS_FUN_SET_AUTH_INFO, 0);
    EXPECT_EQ(rdr_set_sespake_full(reader.instance(), 0x21, 5, randoms, 32, &data), 0u);
    const auto set = reader.block<TRdrAuthBlock_>(3);
    EXPECT_EQ(set.kind, 0x21u);
    EXPECT_EQ(set.selector, RDR_AUTH_SET_SESPAKE_FULL);
    EXPECT_EQ(set.identifier, 5u);
    EXPECT_EQ(set.data, randoms);
    EXPECT_EQ(set.value, 32u);
    EXPECT_EQ(set.last.pointer, &data);
}

// ---- Tracing ----

// The support library's trace context reads its settings once, so this runs in a fresh process.
bool traces_each_call() {
    support_registry_put_long("\\config\\debug\\support", DB_CALL);
    support_registry_put_long("\\config\\debug\\support_fmt", 0x1D);
    SyslogCapture capture;
    RecordingReader reader;
    rdr_unlock(reader.instance());
    rdr_crypt_set_gost_2001(reader.instance());
    const auto lines = SyslogCapture::lines();
    return lines.size() == 1 && lines[0].second.find("<support>rdr_unlock (...)") == 0;
}

TEST(CarrierTrace, EachWrapperNotesItsCallAtTheCallLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool passed = traces_each_call();
            std::error_code ignored;
            std::filesystem::remove_all(test_tree::base(), ignored);
            std::exit(passed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
