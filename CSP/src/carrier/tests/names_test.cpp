// Carrier and container names: the grammar with its refusals, the record an open starts from, the unique name
// and its checksum in both of the process's encodings, the length-checked copies and the reader's own names.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/users.h>

#include "carrier/names.h"
#include "carrier/open_container.h"
#include "fresh_process.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "test_tree.h"

namespace {

using zt::carrier::NameChecksum;
using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;
using zt::provider::testing::CallWithArena;
using zt::provider::testing::RunInFreshProcess;

std::string Field(const char *text) { return text != nullptr ? text : "-"; }

// The record's pieces as one line: reader|type|media|folder|container|crc ("-" for an absent piece).
std::string Pieces(const carrier_names &names) {
    char crc[8] = "-";
    if ((names.flags & NAME_CRC_VALID) != 0) std::snprintf(crc, sizeof crc, "%04X", names.name_crc);
    return Field(names.reader_name) + "|" + (names.carrier_type[0] != '\0' ? names.carrier_type : "-") + "|" +
           Field(names.media_unique) + "|" + Field(names.folder) + "|" + Field(names.container_name) + "|" + crc;
}

void FreeTexts(_KV_CALL_CTX_ *ctx, carrier_names *names) {
    for (char *text : {names->reader_name, names->media_unique, names->folder, names->container_name})
        rFreeMemory(ctx, text, KV_POOL_DATA);
}

std::string UserName() {
    char buffer[256];
    DWORD length = sizeof buffer - 1;
    EXPECT_EQ(support_user_name(buffer, &length), 0u);
    return buffer;
}

TEST(NameGrammar, EveryFormGivesItsPiecesOrItsRefusal) {
    const std::string type255(255, 'T'), type256(256, 'T'), name260(260, 'n'), name261(261, 'n');
    const std::string long255 = type255 + "\\m\\c", long256 = type256 + "\\m\\c";
    struct Case {
        const char *name;
        DWORD flags;
        DWORD rc;
        std::string pieces;
    } cases[] = {
        {"\\\\.\\HDIMAGE\\keys1", 0, 0, "HDIMAGE|-|-|-|keys1|-"},
        {"\\\\.\\HDIMAGE", 0, 0, "HDIMAGE|-|-|-|-|-"},
        {"\\\\.\\HDIMAGE\\", 0, 0, "HDIMAGE|-|-|-|-|-"},
        {"keys1", 0, 0, "-|-|-|-|keys1|-"},
        {"", 0, 0, "-|-|-|-|-|-"},
        {nullptr, 0x28, 0, "-|-|-|-|-|-"},
        {"FLASH\\0A1B\\keys1", 0, 0, "-|FLASH|0A1B|-|keys1|-"},
        {"FLASH\\\\keys1", 0, 0, "-|FLASH|-|-|keys1|-"},
        {"FLASH\\0A1B", 0, 0, "-|FLASH|0A1B|-|-|-"},
        {"FLASH\\0A1B\\dir7\\3897", 0, 0, "-|FLASH|0A1B|dir7|-|9738"},
        {"FLASH\\0A1B\\dir7\\3897", 0x8, SCARD_E_CARD_UNSUPPORTED, ""},
        {"FLASH\\0A1B\\\\3897", 0, SCARD_E_CARD_UNSUPPORTED, ""},
        {"FLASH\\0A1B\\dir7\\389", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"FLASH\\0A1B\\dir7\\38970", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"FLASH\\0A1B\\dir7\\389G", 0, SCARD_E_CARD_UNSUPPORTED, ""},
        {"\\\\.\\R1\\FLASH\\0A1B\\dir7\\a8f7", 0, 0, "R1|FLASH|0A1B|dir7|-|F7A8"},
        {"A:\\b\\c", 0, SCARD_E_CARD_UNSUPPORTED, ""},
        {long255.c_str(), 0, 0, "-|" + type255 + "|m|-|c|-"},
        {long256.c_str(), 0, SCARD_E_CARD_UNSUPPORTED, ""},
        {name260.c_str(), 0, 0, "-|-|-|-|" + name260 + "|-"},
        {name261.c_str(), 0, NTE_BAD_KEYSET_PARAM, ""},
        {"\\\\.\\R", 0x28, NTE_BAD_KEYSET, ""},
        {"\\\\.\\R\\", 0x28, NTE_BAD_KEYSET, ""},
        {"\\\\.\\R", 0x8, 0, "R|-|-|-|-|-"},
        // Names that would step out of their place in a path.
        {"a/b", 0, NTE_BAD_KEYSET_PARAM, ""},
        {".", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"..", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"\\\\.\\R\\..", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"FLASH\\0A1B\\..\\3897", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"FLASH\\0A/1B\\k", 0, NTE_BAD_KEYSET_PARAM, ""},
        {"a..b", 0, 0, "-|-|-|-|a..b|-"},
        {"FLASH\\..\\k", 0, 0, "-|FLASH|..|-|k|-"},
    };
    CallWithArena call;
    for (const Case &c : cases) {
        carrier_names names;
        std::memset(&names, 0x5A, sizeof names);
        const DWORD rc = carrier_parse_name(call.ctx(), c.name, &names, c.flags);
        EXPECT_EQ(rc, c.rc) << Field(c.name).substr(0, 40);
        if (rc == 0) {
            EXPECT_EQ(Pieces(names), c.pieces) << Field(c.name).substr(0, 40);
            EXPECT_EQ(names.given_name, nullptr);
        } else {
            EXPECT_EQ(Pieces(names), "-|-|-|-|-|-") << c.name;
            EXPECT_EQ(names.flags, 0u);
        }
        FreeTexts(call.ctx(), &names);
    }
}

TEST(NameAssembly, TakesTheConfiguredTypeAndTheUsersNameAsDefaultContainer) {
    const std::string user = UserName();
    struct Case {
        const char *configured;
        const char *name;
        DWORD flags;
        DWORD rc;
        std::string pieces;
    } cases[] = {
        {"FLASH", "flash\\0A1B\\k", 0, 0, "-|flash|0A1B|-|k|-"},
        {"FLASH", "HDD\\0A1B\\k", 0, NTE_BAD_KEY_STATE, ""},
        {"FLASH", nullptr, 0, 0, "-|FLASH|-|-|" + user + "|-"},
        {nullptr, nullptr, 0x28, 0, "-|-|-|-|" + user + "|-"},
        {nullptr, "\\\\.\\R\\", 0x8, 0, "R|-|-|-|" + user + "|-"},
        {nullptr, "\\\\.\\R\\", 0x88, 0, "R|-|-|-|-|-"},
        {nullptr, "\\\\.\\R", 0, 0, "R|-|-|-|-|-"},
        {nullptr, "", 0x80, 0, "-|-|-|-|-|-"},
        {nullptr, "FLASH\\0A1B", 0x8, 0, "-|FLASH|0A1B|-|" + user + "|-"},
        {nullptr, "a/b", 0, NTE_BAD_KEYSET_PARAM, ""},
    };
    CallWithArena call;
    for (const Case &c : cases) {
        carrier_names *names = reinterpret_cast<carrier_names *>(1);
        const DWORD rc = carrier_name_assembler(call.ctx(), c.configured, c.name, c.flags, &names);
        EXPECT_EQ(rc, c.rc) << Field(c.name) << " " << c.flags;
        if (rc != 0) {
            EXPECT_EQ(names, nullptr);
            continue;
        }
        EXPECT_EQ(Pieces(*names), c.pieces) << Field(c.name) << " " << c.flags;
        EXPECT_EQ(names->given_name, c.name);
        carrier_names_free(call.ctx(), names);
    }
}

TEST(UniqueName, CarriesTheFolderAndTheNamesChecksumAndParsesBack) {
    CallWithArena call;
    carrier_names names{};
    std::strcpy(names.carrier_type, "FLASH");
    names.media_unique = const_cast<char *>("0A1B");
    names.folder = const_cast<char *>("dir7");
    for (const char *container : {"abc", "ABC", "aBc"}) {
        names.container_name = const_cast<char *>(container);
        char *unique = nullptr;
        ASSERT_EQ(make_unique_name(call.ctx(), &names, &unique), 0u);
        EXPECT_STREQ(unique, "FLASH\\0A1B\\dir7\\3897");
        carrier_names back{};
        ASSERT_EQ(carrier_parse_name(call.ctx(), unique, &back, 0), 0u);
        EXPECT_EQ(Pieces(back), "-|FLASH|0A1B|dir7|-|9738");
        FreeTexts(call.ctx(), &back);
        rFreeMemory(call.ctx(), unique, KV_POOL_DATA);
    }
    // Without a folder the name itself follows; without a unique number its place stays empty.
    names.folder = nullptr;
    names.media_unique = nullptr;
    char *unique = nullptr;
    ASSERT_EQ(make_unique_name(call.ctx(), &names, &unique), 0u);
    EXPECT_STREQ(unique, "FLASH\\\\aBc");
    rFreeMemory(call.ctx(), unique, KV_POOL_DATA);

    names.carrier_type[0] = '\0';
    EXPECT_EQ(make_unique_name(call.ctx(), &names, &unique), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    names.container_name = nullptr;
    EXPECT_EQ(make_unique_name(call.ctx(), &names, &unique), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

uint16_t Checksum(const char *text, uint16_t start = 0) {
    uint16_t crc = start;
    NameChecksum(&crc, text);
    return crc;
}

// "Ключ" / "КЛЮЧ" and "ёж" / "Ёж" in UTF-8 and in the engine's code page (Windows-1251).
const char kKeyUtf8[] = "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", kKeyCapsUtf8[] = "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7";
const char kHedgehogUtf8[] = "\xD1\x91\xD0\xB6", kHedgehogCapsUtf8[] = "\xD0\x81\xD0\xB6";
const char kKeyCp1251[] = "\xEA\xEB\xFE\xF7", kKeyCapsCp1251[] = "\xCA\xCB\xDE\xD7";
const char kHedgehogCp1251[] = "\xB8\xE6", kHedgehogCapsCp1251[] = "\xA8\xE6";

TEST(NameChecksum, IsCrc16ArcOverTheFoldedNameInEitherEncoding) {
    RunInFreshProcess([] {
        setenv("LC_ALL", "C.UTF-8", 1);
        EXPECT_EQ(Checksum("123456789"), 0xBB3D);
        EXPECT_EQ(Checksum("abc"), 0x9738);
        EXPECT_EQ(Checksum("ABC"), 0x9738);
        EXPECT_EQ(Checksum("bc", Checksum("a")), 0x9738);
        const uint16_t key = Checksum(kKeyUtf8), hedgehog = Checksum(kHedgehogUtf8);
        EXPECT_EQ(Checksum(kKeyCapsUtf8), key);
        EXPECT_EQ(Checksum(kHedgehogCapsUtf8), hedgehog);
        EXPECT_NE(key, hedgehog);

        // A process whose locale is a single-byte one, made as the catalogue build makes its locales: the same
        // names in its encoding give the same checksums.
        const std::string locales = test_tree::fresh_directory("locales");
        ASSERT_GE(std::system(("localedef -i C -f CP1251 " + locales + "/ru_RU.CP1251 2>/dev/null").c_str()), 0);
        setenv("LOCPATH", locales.c_str(), 1);
        setenv("LC_ALL", "ru_RU.CP1251", 1);
        EXPECT_EQ(Checksum("ABC"), 0x9738);
        EXPECT_EQ(Checksum(kKeyCp1251), key);
        EXPECT_EQ(Checksum(kKeyCapsCp1251), key);
        EXPECT_EQ(Checksum(kHedgehogCp1251), hedgehog);
        EXPECT_EQ(Checksum(kHedgehogCapsCp1251), hedgehog);
    });
}

class NameCopies : public testing::Test {
protected:
    NameCopies() {
        std::strcpy(names_.carrier_type, "TESTCARRIER");
        names_.reader_name = const_cast<char *>("R1");
        params_.names = &names_;
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    CallWithArena call_;
    carrier_names names_{};
    current_params params_{};
};

TEST_F(NameCopies, AreLengthCheckedUpTo4096Bytes) {
    std::string name(4095, 'n');
    names_.container_name = name.data();
    std::string buffer(4200, '\x7F');
    DWORD length = 0;
    ASSERT_TRUE(kcar_get_container_name(ctx(), &params_, &length, nullptr));
    EXPECT_EQ(length, 4096u);
    length = 4095;
    EXPECT_FALSE(kcar_get_container_name(ctx(), &params_, &length, buffer.data()));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 4095u);
    length = 4200;
    ASSERT_TRUE(kcar_get_container_name(ctx(), &params_, &length, buffer.data()));
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(std::string(buffer.c_str()), name);
    char *copy = enc_get_container_name(ctx(), &params_);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), name);
    rFreeMemory(ctx(), copy, KV_POOL_DATA);

    name.push_back('n');
    names_.container_name = name.data();
    length = 0;
    EXPECT_FALSE(kcar_get_container_name(ctx(), &params_, &length, nullptr));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(enc_get_container_name(ctx(), &params_), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_KEY_STATE));

    names_.container_name = nullptr;
    EXPECT_FALSE(kcar_get_container_name(ctx(), &params_, &length, buffer.data()));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_FALSE(kcar_get_container_name(ctx(), nullptr, &length, buffer.data()));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(NameCopies, ACarrierWithoutContainerReportsAnEmptyNameAndOnlyItsReader) {
    names_.flags = CARRIER_ONLY;
    char buffer[10];
    std::memset(buffer, 'x', sizeof buffer);
    DWORD length = sizeof buffer;
    ASSERT_TRUE(kcar_get_container_name(ctx(), &params_, &length, buffer));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], '\0');
    length = 0;
    EXPECT_FALSE(kcar_get_container_name(ctx(), &params_, &length, buffer));
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 1u);
    length = 0;
    EXPECT_TRUE(kcar_get_container_name(ctx(), &params_, &length, nullptr));
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(enc_get_container_name(ctx(), &params_), nullptr);
    EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));

    char *text = nullptr;
    EXPECT_EQ(get_formatted_carrier_name(ctx(), nullptr, &params_, 0x18, &text), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(get_formatted_carrier_name(ctx(), nullptr, &params_, 0, &text), static_cast<DWORD>(NTE_BAD_FLAGS));
    ASSERT_EQ(get_formatted_carrier_name(ctx(), nullptr, &params_, 0x10, &text), 0u);
    EXPECT_STREQ(text, "\\\\.\\R1");
    rFreeMemory(ctx(), text, KV_POOL_DATA);
}

class ReaderNames : public testing::Test {
protected:
    bool installed_ = (InstallTestReaders({"names"}), true);
    OpenOnTestReader open_{"names", "keys"};
};

TEST_F(ReaderNames, ComeFromTheModuleAndItsConnectStringAndFilterReaders) {
    char type[256];
    char *name = nullptr;
    ASSERT_EQ(get_reader_names(open_.ctx(), open_.params()->reader, type, &name), 0u);
    EXPECT_STREQ(type, "TESTCARRIER");
    EXPECT_STREQ(name, "TESTRDR_names");
    rFreeMemory(open_.ctx(), name, KV_POOL_DATA);

    struct Case {
        const char *type;
        const char *reader;
        int match;
    } cases[] = {
        {"", nullptr, 0},         {"testcarrier", nullptr, 0}, {"FLASH", nullptr, 1},
        {"", "testrdr_NAMES", 0}, {"", "TESTRDR_other", 1},    {"TESTCARRIER", "TESTRDR_names", 0},
    };
    for (const Case &c : cases) {
        carrier_names names{};
        std::strcpy(names.carrier_type, c.type);
        names.reader_name = const_cast<char *>(c.reader);
        EXPECT_EQ(does_rdr_match(open_.ctx(), &names, open_.params()->reader), c.match)
            << c.type << " " << Field(c.reader);
    }
    carrier_names names{};
    EXPECT_EQ(does_rdr_match(open_.ctx(), &names, nullptr), -1);
}

TEST_F(ReaderNames, FillTheFullyQualifiedNameOfAnOpenContainer) {
    current_params *params = open_.params();
    open_.container()->carrier = params;
    // A carrier whose folders are the containers' names: the name is not read back from the carrier.
    params->universal_flags = UNIVERSAL_FOLDER_IS_NAME;
    char buffer[64];
    DWORD length = 5;
    EXPECT_FALSE(kcar_get_fqcn(open_.ctx(), open_.container(), &length, buffer, 0));
    EXPECT_EQ(rGetLastError(open_.ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, sizeof "\\\\.\\TESTRDR_names\\keys");
    length = sizeof buffer;
    ASSERT_TRUE(kcar_get_fqcn(open_.ctx(), open_.container(), &length, buffer, 0));
    EXPECT_STREQ(buffer, "\\\\.\\TESTRDR_names\\keys");
    EXPECT_STREQ(params->names->carrier_type, "TESTCARRIER");
    length = sizeof buffer;
    ASSERT_TRUE(kcar_get_fqcn(open_.ctx(), open_.container(), &length, buffer, 0x8));
    EXPECT_STREQ(buffer, "\\\\.\\TESTRDR_names\\TESTCARRIER\\\\keys");
    EXPECT_EQ(open_.reader().lockCount, 0);

    // The reader name of a removable carrier only.
    length = sizeof buffer;
    EXPECT_EQ(make_reader_name_ascii(open_.ctx(), open_.container(), &length, buffer),
              static_cast<DWORD>(NTE_NOT_SUPPORTED));
    open_.reader().removable = true;
    length = 3;
    EXPECT_EQ(make_reader_name_ascii(open_.ctx(), open_.container(), &length, buffer),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, sizeof "TESTRDR_names");
    ASSERT_EQ(make_reader_name_ascii(open_.ctx(), open_.container(), &length, buffer), 0u);
    EXPECT_STREQ(buffer, "TESTRDR_names");
    open_.container()->carrier = nullptr;
}

TEST(NewContainerNames, AreRestrictedByWhatTheCarrierKeepsAsFolderNames) {
    CallWithArena call;
    const std::string fits(260, 'n'), tooLong(261, 'n');
    struct Case {
        DWORD universal;
        const std::string *name;
        DWORD rc;
    } cases[] = {
        {0, nullptr, 0},
        {UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD, &tooLong, 0},
        {UNIVERSAL_NEW_NEEDS_PASSWORD, &fits, 0},
        {UNIVERSAL_NEW_NEEDS_PASSWORD, &tooLong, SCARD_E_CARD_UNSUPPORTED},
        {UNIVERSAL_FOLDER_IS_NAME, &fits, SCARD_E_CARD_UNSUPPORTED},
        {0, &fits, 0},
        {UNIVERSAL_HAS_FOLDERS, &tooLong, SCARD_E_CARD_UNSUPPORTED},
    };
    for (const Case &c : cases) {
        carrier_names names{};
        names.container_name = c.name != nullptr ? const_cast<char *>(c.name->c_str()) : nullptr;
        current_params params{};
        params.names = &names;
        params.universal_flags = c.universal;
        EXPECT_EQ(check_contname_restrictions(call.ctx(), nullptr, &params, "f"), c.rc)
            << c.universal << " " << (c.name != nullptr ? c.name->size() : 0);
    }
}

}  // namespace
