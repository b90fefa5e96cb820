// The key-folder readers (hdimage, hsm) registered from the delivered configuration and driven through the
// carrier calls: containers, files, names, enumerations, errors and what the readers tell of themselves.
#include <errno.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "fat12_internal.h"
#include "reader/fat12.h"
#include "reader_fixture.h"
#include "support/rdr.h"
#include "support/registry.h"
#include "test_tree.h"

namespace {

using reader_test::BasePath;
using reader_test::ModeOf;

constexpr char kLongNamesSetting[] = "\\config\\KeyDevices\\hdimage\\Default\\long_names";

// One instance of a reader of the delivered configuration, freed at the end of the test.
struct Reader {
    explicit Reader(const char *nickname) : instance(list.Find(nickname)) {}
    ~Reader() { supsys_context_free(instance); }
    reader_test::ReaderList list;
    TSupSysContext_ *instance;
};

std::vector<std::string> Enumerate(const TSupSysContext_ *instance, const char *filter, DWORD flags) {
    std::vector<std::string> names;
    TRdrFolderEnum_ *handle = nullptr;
    uint64_t longest = 0;
    if (rdr_folder_enum_open(instance, &handle, &longest, filter, flags) != 0) return {"<open failed>"};
    std::string buffer(longest + 1, '\0');
    while (rdr_folder_enum_next(handle, buffer.data()) == 0) names.emplace_back(buffer.c_str());
    EXPECT_EQ(rdr_folder_enum_close(handle), 0u);
    return names;
}

TEST(KeyFolders, HdimageAndHsmRegisterFromTheDeliveredConfigurationWithPrivateUserFolders) {
    Reader hdimage("HDIMAGE"), hsm("HSM");
    ASSERT_NE(hdimage.instance, nullptr);
    ASSERT_NE(hsm.instance, nullptr);
    const std::string folder = BasePath(hdimage.instance);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(BasePath(hsm.instance), folder + "hsm_keys/");
    EXPECT_EQ(ModeOf(folder + "hsm_keys"), 0700u);
}

// Modes do not depend on the umask: a strict one must not narrow the machine's group access, a lax one
// must not widen the user's.
TEST(KeyFolders, AContainerIsMadeWrittenResizedReadAndRemovedWithItsModes) {
    struct Case {
        DWORD machine;
        mode_t umask;
        mode_t folder, file;
    } const cases[] = {{0, 0000, 0700, 0600}, {1, 0077, 0770, 0660}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machine);
        Reader reader("HDIMAGE");
        ASSERT_NE(reader.instance, nullptr);
        const std::string userFolder = BasePath(reader.instance);
        ASSERT_EQ(rdr_local_machine(reader.instance, c.machine), 0u);
        const std::string base = BasePath(reader.instance);
        EXPECT_EQ(base != userFolder, c.machine == 1);
        const mode_t saved = umask(c.umask);
        const char *name = c.machine ? "life-m" : "life-u";
        ASSERT_EQ(rdr_folder_open(reader.instance, TRUE, name), 0u);
        ASSERT_EQ(rdr_file_open(reader.instance, "w+", "header.key", 3), 0u);
        umask(saved);
        EXPECT_EQ(ModeOf(base + name), c.folder);
        EXPECT_EQ(ModeOf(base + name + "/header.key"), c.file);

        const std::string data = "0123456789";
        uint64_t done = 0;
        ASSERT_EQ(rdr_file_write(reader.instance, 0, data.size(), data.data(), &done), 0u);
        EXPECT_EQ(done, data.size());
        uint64_t size = 4;
        ASSERT_EQ(rdr_file_chsize(reader.instance, &size), 0u);
        uint64_t length = 0;
        ASSERT_EQ(rdr_file_length(reader.instance, &length), 0u);
        EXPECT_EQ(length, 4u);
        size = 16;
        ASSERT_EQ(rdr_file_chsize(reader.instance, &size), 0u);
        ASSERT_EQ(rdr_file_close(reader.instance), 0u);

        ASSERT_EQ(rdr_file_open(reader.instance, "r", "header.key", 3), 0u);
        char back[16] = {};
        ASSERT_EQ(rdr_file_read(reader.instance, 0, sizeof(back), back, &done), 0u);
        EXPECT_EQ(done, 16u);
        EXPECT_EQ(std::string(back, 16), std::string("0123") + std::string(12, '\0'));
        ASSERT_EQ(rdr_file_close(reader.instance), 0u);

        ASSERT_EQ(rdr_file_unlink(reader.instance, "header.key", 3), 0u);
        ASSERT_EQ(rdr_folder_clear(reader.instance), 0u);
        EXPECT_FALSE(std::filesystem::exists(base + name));
    }
}

TEST(KeyFolders, ShortFolderNamesFollowTheRule) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    struct Case {
        const char *name;
        DWORD status;
    } const cases[] = {
        {"abcdefgh.abc", 0},      {"abcdefghijkl", 0},     {"abc.defg", NTE_NO_MEMORY},
        {"a.b.c", NTE_NO_MEMORY}, {"ab_c", NTE_NO_MEMORY}, {"abcdefghijklm", ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rdr_folder_open(reader.instance, TRUE, c.name), c.status);
        if (c.status == 0) {
            EXPECT_EQ(rdr_folder_clear(reader.instance), 0u);
        }
    }
    ASSERT_EQ(rdr_folder_open(reader.instance, TRUE, "twice"), 0u);
    EXPECT_EQ(rdr_folder_open(reader.instance, TRUE, "twice"), 0u);  // the open folder answers at once
    ASSERT_EQ(rdr_folder_close(reader.instance), 0u);
    EXPECT_EQ(rdr_folder_open(reader.instance, TRUE, "twice"), NTE_EXISTS);
    EXPECT_EQ(rdr_folder_open(reader.instance, FALSE, "twice"), 0u);
    EXPECT_EQ(rdr_folder_clear(reader.instance), 0u);
    EXPECT_EQ(rdr_folder_open(reader.instance, FALSE, "absent"), ERROR_FILE_NOT_FOUND);
}

TEST(KeyFolders, ALongNameIsStillOnePathComponent) {
    ASSERT_EQ(support_registry_put_long(kLongNamesSetting, 1), 0u);
    {
        Reader reader("HDIMAGE");
        ASSERT_NE(reader.instance, nullptr);
        for (const char *name : {"../x", "a/b", ".", ".."}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(rdr_folder_open(reader.instance, TRUE, name), NTE_NO_MEMORY);
        }
        ASSERT_EQ(rdr_folder_open(reader.instance, TRUE, "A long name, with blanks"), 0u);
        for (const char *name : {"../x", "a/b", ".", ".."}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(rdr_file_open(reader.instance, "w", name, 1), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(rdr_file_unlink(reader.instance, name, 1), ERROR_INVALID_PARAMETER);
        }
        const std::vector<std::string> names = Enumerate(reader.instance, nullptr, 0);
        EXPECT_NE(std::find(names.begin(), names.end(), "A long name, with blanks"), names.end());
        EXPECT_EQ(rdr_folder_clear(reader.instance), 0u);
    }
    support_registry_delete_param(kLongNamesSetting, nullptr);
}

TEST(KeyFolders, UniqueNamesComeOneAtATimeAndNeverEndInFff) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    const std::string base = BasePath(reader.instance);
    EXPECT_EQ(Enumerate(reader.instance, "My Cont!", 1), std::vector<std::string>{"MygConth.000"});
    ASSERT_EQ(rdr_folder_open(reader.instance, TRUE, "MygConth.000"), 0u);
    EXPECT_EQ(Enumerate(reader.instance, "My Cont!", 1), std::vector<std::string>{"MygConth.001"});
    EXPECT_EQ(rdr_folder_clear(reader.instance), 0u);

    char candidate[16];
    for (unsigned n = 0; n < 0xfff; ++n) {
        snprintf(candidate, sizeof(candidate), "Full.%03x", n);
        ASSERT_EQ(mkdir((base + candidate).c_str(), 0700), 0);
    }
    EXPECT_TRUE(Enumerate(reader.instance, "Full", 1).empty());
    for (unsigned n = 0; n < 0xfff; ++n) {
        snprintf(candidate, sizeof(candidate), "Full.%03x", n);
        rmdir((base + candidate).c_str());
    }
}

TEST(KeyFolders, TheShortNameListingSkipsFilesAndLongNames) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    const std::string base = BasePath(reader.instance);
    ASSERT_EQ(mkdir((base + "listed.1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "not listed as long").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + ".hidden").c_str(), 0700), 0);
    FILE *file = fopen((base + "plainfile").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    const std::vector<std::string> names = Enumerate(reader.instance, nullptr, 0);
    const std::set<std::string> found(names.begin(), names.end());
    EXPECT_EQ(found.count("listed.1"), 1u);
    EXPECT_EQ(found.count("not listed as long"), 0u);
    EXPECT_EQ(found.count(".hidden"), 0u);
    EXPECT_EQ(found.count("plainfile"), 0u);
    for (const char *name : {"listed.1", "not listed as long", ".hidden", "plainfile"})
        std::filesystem::remove(base + name);
}

// A link in the key folder would send a container's files out of it: it is no container, whether it points
// at a folder or nowhere, and its name is never handed out again.
TEST(KeyFolders, ALinkInTheKeyFolderIsNoContainer) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    const std::string base = BasePath(reader.instance);
    const std::string elsewhere = test_tree::fresh_directory("elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), (base + "Link.000").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere + "/gone").c_str(), (base + "Link.001").c_str()), 0);
    ASSERT_EQ(mkdir((base + "Real.000").c_str(), 0700), 0);

    const std::vector<std::string> names = Enumerate(reader.instance, nullptr, 0);
    const std::set<std::string> found(names.begin(), names.end());
    EXPECT_EQ(found.count("Real.000"), 1u);
    for (const char *name : {"Link.000", "Link.001"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(found.count(name), 0u);
        EXPECT_EQ(rdr_folder_open(reader.instance, FALSE, name), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(rdr_folder_open(reader.instance, TRUE, name), NTE_EXISTS);
    }
    EXPECT_EQ(Enumerate(reader.instance, "Link", 1), std::vector<std::string>{"Link.002"});
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    for (const char *name : {"Link.000", "Link.001", "Real.000"}) std::filesystem::remove(base + name);
}

TEST(KeyFiles, WithoutAnOpenFileEveryTransferIsRefused) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    char buffer[4];
    uint64_t done = 0, size = 4;
    EXPECT_EQ(rdr_file_read(reader.instance, 0, 4, buffer, &done), SCARD_E_NOT_READY);
    EXPECT_EQ(rdr_file_write(reader.instance, 0, 4, buffer, &done), SCARD_E_NOT_READY);
    EXPECT_EQ(rdr_file_chsize(reader.instance, &size), SCARD_E_NOT_READY);
    EXPECT_EQ(rdr_file_length(reader.instance, &size), SCARD_E_NOT_READY);
    EXPECT_EQ(rdr_file_close(reader.instance), 0u);
    EXPECT_EQ(rdr_file_open(reader.instance, "r", "absent.key", 1), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(rdr_file_open(reader.instance, "r", "", 1), ERROR_INVALID_PARAMETER);
}

TEST(KeyFiles, AReadPastTheEndLeavesARemainderAndASecondOpenIsRefused) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    ASSERT_EQ(rdr_folder_open(reader.instance, TRUE, "pastend"), 0u);
    ASSERT_EQ(rdr_file_open(reader.instance, "w+", "name.key", 6), 0u);
    EXPECT_EQ(rdr_file_open(reader.instance, "r", "name.key", 6), ERROR_INVALID_PARAMETER);
    uint64_t done = 0;
    ASSERT_EQ(rdr_file_write(reader.instance, 0, 3, "abc", &done), 0u);
    char buffer[8] = {};
    ASSERT_EQ(rdr_file_read(reader.instance, 1, sizeof(buffer), buffer, &done), 0u);
    EXPECT_EQ(done, 2u);
    EXPECT_STREQ(buffer, "bc");
    EXPECT_EQ(rdr_file_unlink(reader.instance, "name.key", 6), ERROR_INVALID_PARAMETER);  // still open
    ASSERT_EQ(rdr_file_close(reader.instance), 0u);
    ASSERT_EQ(rdr_file_unlink(reader.instance, "name.key", 6), 0u);
    EXPECT_EQ(rdr_folder_clear(reader.instance), 0u);
}

// A file that may not grow keeps its size, and the call still answers 0; shrinking is unaffected.
TEST(KeyFiles, AnExtensionTheSystemRefusesStillAnswersZero) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    ASSERT_EQ(rdr_folder_open(reader.instance, TRUE, "nogrow"), 0u);
    ASSERT_EQ(rdr_file_open(reader.instance, "w+", "masks.key", 1), 0u);
    uint64_t done = 0;
    ASSERT_EQ(rdr_file_write(reader.instance, 0, 8, "12345678", &done), 0u);
    uint64_t written = 8;
    ASSERT_EQ(rdr_file_chsize(reader.instance, &written), 0u);  // flushed, so the child holds no copy
    const int status = reader_test::InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        uint64_t size = 1 << 20;
        if (rdr_file_chsize(reader.instance, &size) != 0) return 11;
        uint64_t length = 0;
        if (rdr_file_length(reader.instance, &length) != 0 || length != 8) return 12;
        size = 2;
        return rdr_file_chsize(reader.instance, &size) == 0 ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(rdr_file_close(reader.instance), 0u);
    EXPECT_EQ(std::filesystem::file_size(BasePath(reader.instance) + "nogrow/masks.key"), 2u);
    ASSERT_EQ(rdr_file_unlink(reader.instance, "masks.key", 1), 0u);
    EXPECT_EQ(rdr_folder_clear(reader.instance), 0u);
}

TEST(KeyFiles, AFileTheUserMayNotReadGivesAPermissionError) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    const std::string folder = test_tree::fresh_directory("eacces");
    chmod(folder.c_str(), 0755);
    FILE *file = fopen((folder + "/primary.key").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    chmod((folder + "/primary.key").c_str(), 0600);
    auto *context = static_cast<TFat12Context_ *>(reader.instance->handler_context);
    ASSERT_TRUE(zt::reader::ReplaceText(&context->base_path, (folder + "/").c_str()));
    const int status = reader_test::InChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 10;
        return rdr_file_open(reader.instance, "r", "primary.key", 2) == NTE_PERM ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
}

TEST(KeyFiles, EveryErrnoMapsAsTheTableSays) {
    struct Case {
        int error;
        DWORD status;
    } const cases[] = {
        {0, 0},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_FILE_NOT_FOUND},
        {EISDIR, ERROR_FILE_NOT_FOUND},
        {ENFILE, SCARD_E_READER_UNAVAILABLE},
        {EMFILE, SCARD_E_READER_UNAVAILABLE},
        {ENOSPC, SCARD_E_READER_UNAVAILABLE},
        {ENOMEM, NTE_NO_MEMORY},
        {EIO, SCARD_W_UNSUPPORTED_CARD},
        {EPERM, SCARD_W_UNSUPPORTED_CARD},
    };
    for (const Case &c : cases) EXPECT_EQ(zt::reader::MapErrno(c.error), c.status) << c.error;
}

TEST(ReaderInfo, TheTextNeedsACapacityOfThirtyFive) {
    Reader reader("HDIMAGE");
    ASSERT_NE(reader.instance, nullptr);
    char text[64] = {};
    uint64_t length = 34;
    EXPECT_EQ(rdr_get_applet_text_info(reader.instance, &length, text), ERROR_MORE_DATA);
    EXPECT_EQ(length, 35u);
    length = 35;
    ASSERT_EQ(rdr_get_applet_text_info(reader.instance, &length, text), 0u);
    EXPECT_STREQ(text, "Use HDD file system as key storage.");
}

TEST(ReaderInfo, ParametersPasswordTypeAndFlagsOfEachModule) {
    TFat12Context_ *context = zt::reader::NewContext();
    TSupSysContext_ instance{};
    instance.handler_context = context;
    instance.table = hdimage_reader_get_table();

    TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0xFF};
    ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0xE5u);
    context->long_names = 1;
    param = {RDR_PARAM_UNIVERSAL_FLAGS, 0x18};
    ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x07u);
    DWORD flags = 0;
    EXPECT_EQ(rdr_all_password_flags(&instance, &flags), 0u);
    EXPECT_EQ(flags, 4u);
    param = {RDR_PARAM_FKC_FLAGS, 0};
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &param), NTE_NOT_SUPPORTED);

    DWORD type = 0;
    EXPECT_EQ(rdr_password_type(&instance, 0x31, &type), 0u);
    EXPECT_EQ(type, 0x30u);
    EXPECT_EQ(rdr_password_type(&instance, 0x21, &type), ERROR_INVALID_PARAMETER);

    TSupSysVersionBlock_ version{};
    ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_VERSIONSUPPORT, &version), 0u);
    EXPECT_EQ(version.version, 3u);
    EXPECT_EQ(version.second, 0u);
    EXPECT_EQ(info_versionsupport(nullptr, nullptr), ERROR_INVALID_PARAMETER);

    // Support flags (group 0x3000) of each table, and the group table's device bit.
    struct Case {
        const TSupSysFunctionTable_ *table;
        uint64_t group;
        BYTE bits;
        uint64_t count;
    } const cases[] = {
        {fat12_reader_get_table(), SUPSYS_FLAG_GROUP_SUPPORT, 0x80, 3},
        {default_reader_get_table(), SUPSYS_FLAG_GROUP_SUPPORT, 0x80, 3},
        {hdimage_reader_get_table(), SUPSYS_FLAG_GROUP_SUPPORT, 0x00, 3},
        {hsm_reader_get_table(), SUPSYS_FLAG_GROUP_SUPPORT, 0x20, 3},
        {fat12_reader_get_group_table(), SUPSYS_FLAG_GROUP_MODULE, 0x04, 6},
        {hsm_reader_get_table(), SUPSYS_FLAG_GROUP_SYSTEM, 0x00, 1},
    };
    for (const Case &c : cases) {
        instance.table = c.table;
        BYTE bits = 0xAA;
        TSupSysFlagBlock_ block{c.group, 8, &bits};
        ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_FLAGS, &block), 0u);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(block.count, c.count);
    }
    TSupSysFlagBlock_ other{2, 8, nullptr};
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_FLAGS, &other), ERROR_INVALID_PARAMETER);
    zt::reader::FreeContext(context);
}

TEST(ReaderInfo, TheDriveGroupListsTheDrivesPresent) {
    const std::string devices = test_tree::fresh_directory("dev");
    for (const char *node : {"/fd0", "/fd3", "/fd9"}) fclose(fopen((devices + node).c_str(), "w"));
    zt::reader::SetDeviceFolder(devices.c_str());
    TSupSysContext_ group{};
    group.table = fat12_reader_get_group_table();
    TSupSysGroupEnum_ enumeration{};
    uint16_t checksum = 0xFFFF;
    ASSERT_EQ(supsys_group_enum_open(&group, &enumeration, &checksum), 0u);
    EXPECT_EQ(checksum, 0u);
    EXPECT_EQ(enumeration.name_capacity, 14u);
    std::vector<std::string> names;
    for (;;) {
        enumeration.name_capacity = 14;
        const DWORD status = supsys_call(&group, SUPSYS_FUN_GROUP_ENUM_NEXT, &enumeration);
        if (status != 0) {
            EXPECT_EQ(status, SCARD_E_READER_UNAVAILABLE);
            break;
        }
        names.emplace_back(enumeration.name, enumeration.name_capacity);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"FAT12_0", "FAT12_3"}));
    supsys_group_enum_close(&group, &enumeration);

    ASSERT_EQ(supsys_group_enum_open(&group, &enumeration, &checksum), 0u);
    enumeration.name_capacity = 6;
    EXPECT_EQ(supsys_call(&group, SUPSYS_FUN_GROUP_ENUM_NEXT, &enumeration), ERROR_INVALID_PARAMETER);
    supsys_group_enum_close(&group, &enumeration);
    zt::reader::SetDeviceFolder(nullptr);
}

}  // namespace
