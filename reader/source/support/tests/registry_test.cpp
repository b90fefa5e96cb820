// The configuration store: paths, values, sections, locking and its files on disk.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/altreg.h"
#include "support/paths.h"
#include "support/registry.h"
#include "support/snapshot.h"
#include "support/ubimutex.h"
#include "file_faults.h"
#include "support/users.h"
#include "test_tree.h"
#include "child_process.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string user_directory() {
    char name[1024] = "";
    DWORD length = sizeof name - 1;
    EXPECT_EQ(support_user_dir(&length, name), 0u);
    return std::string(csp_get_paths()->path[CSP_PATH_USERS]) + "/" + name;
}

// Each test works in a hive of its own: "\<hive>" is the file "<hive>.ini" in the user's directory.
class HiveTest : public testing::Test {
public:
    void SetUp() override {
        hive_ = "t" + std::to_string(++counter_);
        fs::create_directories(user_directory());
        fs::remove(file());
    }
    std::string file() const { return user_directory() + "/" + hive_ + ".ini"; }
    std::string path(const std::string &rest) const { return "\\" + hive_ + "\\" + rest; }
    void given(const std::string &content) const { write_file(file(), content); }
    std::string content() const { return read_file(file()); }

    std::string hive_;
    static inline int counter_ = 0;
};

// Takes from the calling process the power to pass permission bits (root's), so that they hold for it.
void drop_permission_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[0].effective &= ~(1u << capability);
    }
    syscall(SYS_capset, &header, data);
}

// Names of the store's temporary copies ("bc" and six characters) left in a folder.
std::vector<std::string> temporaries_in(const std::string &folder) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("bc", 0) == 0 && name.size() == 8) found.push_back(name);
    }
    return found;
}

std::string hex_list(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char byte[16];
        snprintf(byte, sizeof byte, "%02x", i);
        text += (i ? "," : "") + std::string(byte);
    }
    return text;
}

// What an enumeration of a key gives (mode 0 values, else subkeys), as "name:type", or "error <code>".
std::vector<std::string> enumerated(const std::string &key, int mode) {
    std::vector<std::string> found;
    TSupportRegistrySearch_ *search = nullptr;
    DWORD max_name = 0;
    const DWORD rc = support_registry_search_open(key.c_str(), &search, &max_name, mode);
    if (rc != 0) return std::vector<std::string>{"error " + std::to_string(rc)};
    EXPECT_EQ(max_name, 1024u);
    TSupportRegistryValue_ *value = nullptr;
    while (support_registry_search_next(search, &value) == 0) {
        char name[64];
        DWORD length = sizeof name - 1;
        EXPECT_EQ(support_registry_value_name(value, &length, name), 0u);
        DWORD type = 0;
        EXPECT_EQ(support_registry_value_type(value, &type, nullptr), 0u);
        found.push_back(name + std::string(":") + std::to_string(type));
        support_registry_value_free(value);
    }
    support_registry_search_close(search);
    return found;
}

}  // namespace

TEST(RegistryConfig, NewSectionAndValueAppendedToConfigIni) {
    const std::string config = std::string(csp_get_paths()->path[CSP_PATH_ETC]) + "/config.ini";
    const std::string before = read_file(config);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(support_registry_put_string("\\config\\test\\Name", "a\"b"), 0u);
    EXPECT_EQ(read_file(config), before + "\n[test]\nName = \"a\\\"b\"\n");
    char text[8] = "";
    DWORD length = 7;
    EXPECT_EQ(support_registry_get_string("\\config\\test\\Name", &length, text), 0u);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(text, "a\"b");
    EXPECT_EQ(support_registry_delete_section("\\config\\test", nullptr), 0u);
}

// What each typed writer puts into an empty hive, byte for byte, and that it reads back.
TEST_F(HiveTest, WrittenLinesByteExact) {
    const std::string bytes22 = std::string(
        "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
        "\x10\x11\x12\x13\x14\x15",
        22);
    struct Case {
        const char *label;
        std::function<DWORD(const HiveTest &)> write;
        std::string expected;
    };
    const Case cases[] = {
        {"quoted key name",
         [](const HiveTest &t) { return support_registry_put_string(t.path("my key\\v").c_str(), "x"); },
         "\n[\"my key\"]\nv = \"x\"\n"},
        {"hex escape closed before a digit",
         [](const HiveTest &t) {
             return support_registry_put_string(t.path("k\\s").c_str(),
                                                "\x01"
                                                "2");
         },
         "\n[k]\ns = \"\\x01\"\"2\"\n"},
        {"control and quote escapes",
         [](const HiveTest &t) { return support_registry_put_string(t.path("k\\s").c_str(), "\t'\\\xff"); },
         "\n[k]\ns = \"\\t\\'\\\\\\xff\"\n"},
        {"21 bytes on one line",
         [&](const HiveTest &t) {
             return support_registry_put_hex(t.path("k\\Data").c_str(), 21,
                                             reinterpret_cast<const BYTE *>(bytes22.data()));
         },
         "\n[k]\nData = hex: " + hex_list(21) + "\n"},
        {"22 bytes break after 20",
         [&](const HiveTest &t) {
             return support_registry_put_hex(t.path("k\\Data").c_str(), 22,
                                             reinterpret_cast<const BYTE *>(bytes22.data()));
         },
         "\n[k]\nData = hex: " + hex_list(20) + ", \\\n  14,15\n"},
        {"multi-string one string a line",
         [](const HiveTest &t) { return support_registry_put_multi_string(t.path("k\\m").c_str(), "a\0b\0"); },
         "\n[k]\nm = msz:\"a\", \\\n  \"b\"\n"},
        {"empty multi-string",
         [](const HiveTest &t) { return support_registry_put_multi_string(t.path("k\\m").c_str(), "\0"); },
         "\n[k]\nm = msz:\n"},
        {"negative number", [](const HiveTest &t) { return support_registry_put_long(t.path("k\\n").c_str(), -5); },
         "\n[k]\nn = -5\n"},
        {"64-bit number",
         [](const HiveTest &t) { return support_registry_put_long_long(t.path("k\\q").c_str(), -7000000000LL); },
         "\n[k]\nq = ll:-7000000000\n"},
        {"boolean", [](const HiveTest &t) { return support_registry_put_bool(t.path("k\\b").c_str(), 5); },
         "\n[k]\nb = true\n"},
        {"root value", [](const HiveTest &t) { return support_registry_put_long(t.path("top").c_str(), 1); },
         "top = 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(file());
        ASSERT_EQ(c.write(*this), 0u);
        EXPECT_EQ(content(), c.expected);
    }
}

TEST_F(HiveTest, WrittenValuesReadBack) {
    const std::string text =
        "\x01"
        "2 \"quoted\" \\ tab\t \x80\xff" +
        std::string(200, 'z');
    ASSERT_EQ(support_registry_put_string(path("k\\s").c_str(), text.c_str()), 0u);
    std::string read(text.size(), '\0');
    DWORD length = static_cast<DWORD>(read.size());
    ASSERT_EQ(support_registry_get_string(path("k\\s").c_str(), &length, read.data()), 0u);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(read, text);

    std::vector<BYTE> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(
        support_registry_put_hex(path("a long value name that pushes the bytes onto lines of their own ok").c_str(),
                                 static_cast<DWORD>(bytes.size()), bytes.data()),
        0u);
    std::vector<BYTE> back(bytes.size());
    DWORD size = static_cast<DWORD>(back.size());
    ASSERT_EQ(
        support_registry_get_hex(path("a long value name that pushes the bytes onto lines of their own ok").c_str(),
                                 &size, back.data()),
        0u);
    EXPECT_EQ(back, bytes);

    ASSERT_EQ(support_registry_put_multi_string(path("k\\m").c_str(), "one\0two words\0\0"), 0u);
    char multi[32];
    length = sizeof multi;
    ASSERT_EQ(support_registry_get_multi_string(path("k\\m").c_str(), &length, multi), 0u);
    EXPECT_EQ(std::string(multi, length), std::string("one\0two words\0\0", 15));

    for (long number : {0L, 7L, -5L, 2147483648L, -9223372036854775807L - 1}) {
        ASSERT_EQ(support_registry_put_long(path("k\\n").c_str(), number), 0u);
        long got = 1;
        EXPECT_EQ(support_registry_get_long(path("k\\n").c_str(), &got), 0u);
        EXPECT_EQ(got, number);
    }
    int64_t wide = 0;
    ASSERT_EQ(support_registry_put_long_long(path("k\\w").c_str(), -42), 0u);
    EXPECT_EQ(support_registry_get_long_long(path("k\\w").c_str(), &wide), 0u);
    EXPECT_EQ(wide, -42);
}

// Reads are answered from memory while the hive file is unchanged: each change below, made after the value
// was read twice, must be seen by the next read, whoever made it and however little it changed the file.
TEST_F(HiveTest, ReadsFollowEveryChangeOfTheFile) {
    const std::string value = path("k\\n");
    // Rewrites the file's one digit in place from another process and puts its times back, so that its size,
    // inode and modification time stay those of the read before.
    const auto in_place = [this](char digit) {
        return [this, digit] {
            return in_child([&] {
                struct stat before {};
                FILE *stream = fopen(file().c_str(), "r+b");
                if (!stream || fstat(fileno(stream), &before) != 0) return 1;
                const std::string bytes = content();
                const size_t at = bytes.find_first_of("0123456789");
                if (at == std::string::npos || fseek(stream, static_cast<long>(at), SEEK_SET) != 0 ||
                    fputc(digit, stream) == EOF || fclose(stream) != 0) {
                    return 2;
                }
                const timespec times[2] = {before.st_atim, before.st_mtim};
                return utimensat(AT_FDCWD, file().c_str(), times, 0) == 0 ? 0 : 3;
            });
        };
    };
    struct Change {
        const char *what;
        std::function<int()> make;  // 0 when made
        DWORD rc;
        long number;
    };
    const Change changes[] = {
        {"put by this process", [&] { return static_cast<int>(support_registry_put_long(value.c_str(), 2)); }, 0, 2},
        {"put by another process",
         [&] { return in_child([&] { return static_cast<int>(support_registry_put_long(value.c_str(), 3)); }); }, 0, 3},
        {"one byte rewritten in place by another process, times kept", in_place('4'), 0, 4},
        {"the file removed", [&] { return fs::remove(file()) ? 0 : 1; }, ERROR_FILE_NOT_FOUND, 0},
        {"the file written again by hand",
         [&] {
             given("[k]\nn = 5\n");
             return 0;
         },
         0, 5},
        {"the value's line made malformed",
         [&] {
             given("[k]\nn 5\n");
             return 0;
         },
         ERROR_FILE_INVALID, 0},
        {"the line mended",
         [&] {
             given("[k]\nn = 6\n");
             return 0;
         },
         0, 6},
        {"the value moved under another key",
         [&] {
             given("[j]\nn = 6\n[k]\nm = 6\n");
             return 0;
         },
         ERROR_FILE_NOT_FOUND, 0},
        {"the same bytes written again",
         [&] {
             given("[j]\nn = 6\n[k]\nm = 6\n");
             return 0;
         },
         ERROR_FILE_NOT_FOUND, 0},
    };
    ASSERT_EQ(support_registry_put_long(value.c_str(), 1), 0u);
    // Reads inside an operation snapshot keep what they found from one operation to the next: the
    // operation after a change must see it, before any read outside one has looked at the file.
    const auto expect_read = [&](const Change &change, const char *how) {
        long number = 0;
        EXPECT_EQ(support_registry_get_long(value.c_str(), &number), change.rc) << change.what << how;
        if (change.rc == 0) {
            EXPECT_EQ(number, change.number) << change.what << how;
        }
    };
    for (const Change &change : changes) {
        long before = 0;
        {
            const support::OperationSnapshot operation;
            support_registry_get_long(value.c_str(), &before);
            support_registry_get_long(path("k\\other").c_str(), &before);
        }
        support_registry_get_long(value.c_str(), &before);
        support_registry_get_long(value.c_str(), &before);
        ASSERT_EQ(change.make(), 0) << change.what;
        {
            const support::OperationSnapshot operation;
            expect_read(change, ", in the next operation");
            expect_read(change, ", read again in it");
        }
        for (int read = 0; read < 2; ++read) {
            long number = 0;
            EXPECT_EQ(support_registry_get_long(value.c_str(), &number), change.rc) << change.what;
            if (change.rc == 0) {
                EXPECT_EQ(number, change.number) << change.what;
            }
        }
    }
    // Keys of one file and hives of other files are told apart.
    given("[a]\nn = 7\n[b]\nn = 8\n");
    long a = 0, b = 0, other = 0;
    EXPECT_EQ(support_registry_get_long(path("a\\n").c_str(), &a), 0u);
    EXPECT_EQ(support_registry_get_long(path("b\\n").c_str(), &b), 0u);
    EXPECT_EQ(support_registry_get_long(("\\" + hive_ + "x\\a\\n").c_str(), &other), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(a * 10 + b, 78);
}

// An operation reads the settings as they stood at its first read: a change by another process meanwhile
// shows in the next operation, and the operation's own writes show at once.
TEST_F(HiveTest, OneOperationReadsOneVersionAndSeesItsOwnWrites) {
    given("[k]\nn = 1\nm = 1\n");
    const auto read = [this](const char *name) {
        long number = 0;
        EXPECT_EQ(support_registry_get_long(path(std::string("k\\") + name).c_str(), &number), 0u) << name;
        return number;
    };
    const auto put_elsewhere = [this](long number) {
        return in_child([&] {
            return static_cast<int>(support_registry_put_long(path("k\\n").c_str(), number) |
                                    support_registry_put_long(path("k\\m").c_str(), number));
        });
    };
    {
        const support::OperationSnapshot operation;
        EXPECT_EQ(read("n"), 1);
        ASSERT_EQ(put_elsewhere(2), 0);
        EXPECT_EQ(read("m"), 1);
        {
            const support::OperationSnapshot nested;
            EXPECT_EQ(read("n"), 1);
        }
        EXPECT_EQ(read("n"), 1);
        ASSERT_EQ(support_registry_put_long(path("k\\n").c_str(), 3), 0u);
        EXPECT_EQ(read("n"), 3);
        EXPECT_EQ(read("m"), 2);
    }
    EXPECT_EQ(read("m"), 2);
    {
        const support::OperationSnapshot operation;
        ASSERT_EQ(put_elsewhere(4), 0);
        EXPECT_EQ(read("n"), 4);
        EXPECT_EQ(read("m"), 4);
    }
}

// How hand-written lines read: number bases, comments, continuation lines, escapes and malformed lines.
TEST_F(HiveTest, ReadingHandWrittenLines) {
    struct Case {
        const char *file;
        const char *value;
        DWORD result;
        long number;  // for numbers
    };
    const Case numbers[] = {
        {"x = 0x1F\n", "x", 0, 31},
        {"x = 0x0\n", "x", ERROR_FILE_INVALID, 0},
        {"x = 007\n", "x", 0, 7},
        {"x = 0\n", "x", 0, 0},
        {"x = -5\n", "x", 0, -5},
        {"x = 12abc\n", "x", ERROR_FILE_INVALID, 0},
        {"x = \"12\"\n", "x", ERROR_FILE_INVALID, 0},
        {"# x = 1\n", "x", ERROR_FILE_NOT_FOUND, 0},
        {"; x = 1\n", "x", ERROR_FILE_NOT_FOUND, 0},
        {"  # x = 1\n", "x", ERROR_FILE_INVALID, 0},
        {"junk\nx = 1\n", "x", ERROR_FILE_INVALID, 0},
        {"y = 1\nx = \\\n   2\n", "x", 0, 2},
        {"X=3\n", "x", 0, 3},
        {"[k]\nx = 1\n", "x", ERROR_FILE_NOT_FOUND, 0},
        {"[k\nx = 1\n[k]\n", "k\\x", NTE_PROVIDER_DLL_FAIL, 0},
        {"[ k \\ \"sub key\" ] trailing\nx = 4\n", "k\\sub key\\x", 0, 4},
        {"[K]\n[k\\a]\nx = 5\n", "k\\A\\x", 0, 5},
    };
    for (const auto &c : numbers) {
        SCOPED_TRACE(c.file);
        given(c.file);
        long number = 99;
        EXPECT_EQ(support_registry_get_long(path(c.value).c_str(), &number), c.result);
        EXPECT_EQ(number, c.result == 0 ? c.number : 99);
    }

    given("m = msz:\"a\", \\\n  \"b\"\ns = \"\\x01\"\"2\" \"\\101\\q\\\\\"\nh = hex:1, 02 ,3f\nbad = hex: 01,,02\n");
    char buffer[16];
    DWORD length = sizeof buffer;
    ASSERT_EQ(support_registry_get_multi_string(path("m").c_str(), &length, buffer), 0u);
    EXPECT_EQ(std::string(buffer, length), std::string("a\0b\0\0", 5));
    length = sizeof buffer - 1;
    ASSERT_EQ(support_registry_get_string(path("s").c_str(), &length, buffer), 0u);
    EXPECT_EQ(std::string(buffer, length),
              "\x01"
              "2A\\\\");
    BYTE bytes[4];
    DWORD size = sizeof bytes;
    ASSERT_EQ(support_registry_get_hex(path("h").c_str(), &size, bytes), 0u);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), (std::vector<BYTE>{0x01, 0x02, 0x3f}));
    EXPECT_EQ(support_registry_get_hex(path("bad").c_str(), &size, bytes), ERROR_FILE_INVALID);
}

TEST_F(HiveTest, RewriteKeepsEveryOtherByteAndTheMode) {
    // The indented ";" line is a malformed value line of the root key: it never disturbs key a.
    const std::string head = "# settings\n\n  ; not a comment: indented\ntop = 1\n\n[a]\n";
    const std::string after = "  after = \"x\"   \n";
    const std::string rest = "\n# trailing comment\n[b]\nv = hex: 01, \\\n   02\n";
    given(head + "n = 0x10 \\\n   \n" + after + rest);
    chmod(file().c_str(), 0640);
    ASSERT_EQ(support_registry_put_long(path("a\\n").c_str(), 42), 0u);
    EXPECT_EQ(content(), head + "n = 42\n" + after + rest);
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new value goes after the last value line of its section, before the blank and comment lines.
    ASSERT_EQ(support_registry_put_bool(path("a\\flag").c_str(), 0), 0u);
    EXPECT_EQ(content(), head + "n = 42\n" + after + "flag = false\n" + rest);
    for (const auto &entry : fs::directory_iterator(fs::path(file()).parent_path())) {
        EXPECT_NE(entry.path().filename().string().rfind("bc", 0), 0u) << "temporary file left behind";
    }
    long number = 0;
    EXPECT_EQ(support_registry_get_long(path("top").c_str(), &number), ERROR_FILE_INVALID);
}

// A copy that cannot take the hive's permission bits does not replace it; the result is the error of
// that step, not of the clean-up after it.
TEST_F(HiveTest, FailedPermissionCopyKeepsTheHive) {
    const std::pair<int, DWORD> cases[] = {{EIO, NTE_PROVIDER_DLL_FAIL}, {EACCES, NTE_PERM}, {ENOMEM, NTE_NO_MEMORY}};
    for (const auto &[error, result] : cases) {
        SCOPED_TRACE(error);
        given("[k]\nv = 1\n");
        file_faults::fail_next_fchmod("bc", error);  // the store's temporary copy
        EXPECT_EQ(support_registry_put_long(path("k\\v").c_str(), 2), result);
        EXPECT_EQ(content(), "[k]\nv = 1\n");
        EXPECT_EQ(temporaries_in(fs::path(file()).parent_path()), std::vector<std::string>{});
    }
    ASSERT_EQ(support_registry_put_long(path("k\\v").c_str(), 2), 0u);
    EXPECT_EQ(content(), "[k]\nv = 2\n");
}

// A last line that ends in a backslash continues into nothing: a value written after it must not become
// its continuation, and both values read as before.
TEST_F(HiveTest, WriteAfterADanglingContinuationKeepsBothValues) {
    const char *files[] = {"[k]\na = \"1\" \\\n", "[k]\na = \"1\" \\", "[k]\na = \"1\" \\  \t\n", "a = \"1\" \\\n"};
    for (const char *file : files) {
        SCOPED_TRACE(file);
        given(file);
        const std::string key = file[0] == '[' ? "k\\" : "";
        ASSERT_EQ(support_registry_put_string(path(key + "b").c_str(), "2"), 0u);
        for (const auto &[name, text] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
            char buffer[8] = "";
            DWORD length = sizeof buffer - 1;
            EXPECT_EQ(support_registry_get_string(path(key + name).c_str(), &length, buffer), 0u) << name;
            EXPECT_STREQ(buffer, text);
        }
    }
}

// A line of several MiB is read whole: what follows it is found, and writes replace it in place.
TEST_F(HiveTest, LongLinesHideNothing) {
    const std::string long_text(3 << 20, 'x');
    given("[a]\nlong = \"" + long_text + "\"\n[b]\nv = 1\n");
    long number = 0;
    EXPECT_EQ(support_registry_get_long(path("b\\v").c_str(), &number), 0u);
    EXPECT_EQ(number, 1);
    DWORD length = 0;
    EXPECT_EQ(support_registry_get_string(path("a\\long").c_str(), &length, nullptr), 0u);
    EXPECT_EQ(length, long_text.size());
    ASSERT_EQ(support_registry_put_long(path("b\\v").c_str(), 2), 0u);
    ASSERT_EQ(support_registry_put_long(path("b\\w").c_str(), 3), 0u);
    EXPECT_EQ(content(), "[a]\nlong = \"" + long_text + "\"\n[b]\nv = 2\nw = 3\n");
}

// A hive file that is a symbolic link stays one: the write replaces the file it names, in that file's
// folder, and a dangling link gets its file made there.
TEST_F(HiveTest, WritesGoThroughASymbolicLink) {
    const std::string elsewhere = test_tree::fresh_directory("linked");
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a file");
        const std::string target = elsewhere + (dangling ? "/made.ini" : "/hive.ini");
        if (!dangling) write_file(target, "[k]\nv = 1\n");
        fs::remove(file());
        fs::create_symlink(target, file());
        ASSERT_EQ(support_registry_put_long(path("k\\v").c_str(), 2), 0u);
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(read_file(target), dangling ? "\n[k]\nv = 2\n" : "[k]\nv = 2\n");
        long number = 0;
        EXPECT_EQ(support_registry_get_long(path("k\\v").c_str(), &number), 0u);
        EXPECT_EQ(number, 2);
        EXPECT_EQ(temporaries_in(elsewhere), std::vector<std::string>{});
        EXPECT_EQ(temporaries_in(fs::path(file()).parent_path()), std::vector<std::string>{});
    }
}

// A folder the caller may not write to refuses a write with the access code of a read-only hive file.
TEST_F(HiveTest, ReadOnlyFolderGivesAccessDenied) {
    given("[k]\nv = 1\n");
    const std::string folder = fs::path(file()).parent_path();
    const int status = in_child([&] {
        // Root passes any permission bits: the child gives up that power first.
        drop_permission_override();
        if (chmod(folder.c_str(), 0500) != 0) return 10;
        const DWORD put = support_registry_put_long(path("k\\v").c_str(), 2);
        long number = 0;
        const DWORD got = support_registry_get_long(path("k\\v").c_str(), &number);
        chmod(folder.c_str(), 0700);
        if (put != NTE_PERM) return 1;
        return got == 0 && number == 1 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(content(), "[k]\nv = 1\n");
}

TEST_F(HiveTest, NewSectionsGoWhereTheirKeyBelongs) {
    struct Case {
        const char *file;
        const char *value;
        const char *expected;
    };
    const Case cases[] = {
        {"[a\\b]\nx = 1\n[c]\n", "a\\v", "\n[a]\nv = 1\n[a\\b]\nx = 1\n[c]\n"},
        {"[a]\nx = 1\n[a\\b]\n[c]\n", "a\\c\\v", "[a]\nx = 1\n[a\\b]\n\n[a\\c]\nv = 1\n[c]\n"},
        {"[a]\n[c]\n", "d\\v", "[a]\n[c]\n\n[d]\nv = 1\n"},
        {"[a]\nx = 1", "a\\v", "[a]\nx = 1\nv = 1\n"},
        {"[a]\n", "a\\v", "[a]\nv = 1\n"},
        {"x = 1\n[a]\n", "y", "x = 1\ny = 1\n[a]\n"},
        // Beside the closest relative, even where a hand put that apart from the rest of its block.
        {"[a]\n[a\\b]\n[c]\n[a\\d]\n[e]\n", "a\\d\\x\\v", "[a]\n[a\\b]\n[c]\n[a\\d]\n\n[a\\d\\x]\nv = 1\n[e]\n"},
        {"[a]\nx = 1\n[c]\n[a]\ny = 2\n", "a\\z", "[a]\nx = 1\nz = 1\n[c]\n[a]\ny = 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        given(c.file);
        ASSERT_EQ(support_registry_put_long(path(c.value).c_str(), 1), 0u);
        EXPECT_EQ(content(), c.expected);
    }
}

TEST_F(HiveTest, InterfaceEdges) {
    long number = 7;
    EXPECT_EQ(support_registry_get_long(path("k\\x").c_str(), &number), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(number, 7);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(support_registry_test_section(path("k").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(file()));

    ASSERT_EQ(support_registry_put_string(path("k\\s").c_str(), "abcdef"), 0u);
    char buffer[5] = "????";
    DWORD length = 4;
    EXPECT_EQ(support_registry_get_string(path("k\\s").c_str(), &length, buffer), 0u);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(buffer, "abcd");
    length = 0;
    EXPECT_EQ(support_registry_get_string(path("k\\s").c_str(), &length, nullptr), 0u);
    EXPECT_EQ(length, 6u);
    DWORD type = 0, size = 0;
    EXPECT_EQ(support_registry_type(path("k\\s").c_str(), &type, &size), 0u);
    EXPECT_EQ(type, static_cast<DWORD>(SUPPORT_REG_TYPE_STRING));
    EXPECT_EQ(size, 28u);

    BYTE bytes[3] = {1, 2, 3}, cut[2] = {};
    ASSERT_EQ(support_registry_put_hex(path("k\\h").c_str(), 3, bytes), 0u);
    size = 2;
    EXPECT_EQ(support_registry_get_hex(path("k\\h").c_str(), &size, cut), 0u);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(cut[1], 2);

    ASSERT_EQ(support_registry_put_long(path("k\\n").c_str(), 3), 0u);
    DWORD flag = 0;
    EXPECT_EQ(support_registry_get_bool(path("k\\n").c_str(), &flag), 0u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(support_registry_get_bool(path("k\\s").c_str(), &flag), ERROR_FILE_INVALID);
    EXPECT_EQ(support_registry_get_long_long(path("k\\n").c_str(), nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_put_hex(path("k\\h").c_str(), 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_put_string(path("k\\h").c_str(), nullptr), ERROR_INVALID_PARAMETER);

    const std::string too_long = path("k\\" + std::string(1025 - path("k\\").size(), 'v'));
    ASSERT_EQ(too_long.size(), 1025u);
    EXPECT_EQ(support_registry_get_long(too_long.c_str(), &number), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_put_long(too_long.c_str(), 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_get_string(too_long.c_str(), &length, buffer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_put_long(too_long.substr(0, 1024).c_str(), 1), 0u);

    EXPECT_EQ(support_registry_put_long("\\..\\x", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_put_long("\\a/b\\x", 1), ERROR_INVALID_PARAMETER);
}

TEST(RegistrySplit, Cases) {
    struct Case {
        const char *path;
        DWORD result;
        const char *key, *name;
    };
    const Case cases[] = {
        {"\\config\\a", 0, "\\config", "a"},
        {"\\config\\k\\sub\\v", 0, "\\config\\k\\sub", "v"},
        {"\\config\\", ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {"\\c", ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {"\\", ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {"", ERROR_INVALID_PARAMETER, nullptr, nullptr},
        {"config", ERROR_INVALID_PARAMETER, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string text = c.path;
        char *key = nullptr, *name = nullptr;
        EXPECT_EQ(support_registry_split(text.data(), &key, &name), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST_F(HiveTest, EnumerationAndDeletion) {
    given("r = 1\n[a]\nx = 1\ny = \"s\"\n[a\\b]\n[a\\b\\c]\n[a\\d]\nz = 2\n[e]\n");
    const auto names = enumerated;
    EXPECT_EQ(names(path("a"), 0), (std::vector<std::string>{"x:2", "y:1"}));
    EXPECT_EQ(names(path("a"), 1), (std::vector<std::string>{"b:16", "d:16"}));
    EXPECT_EQ(names("\\" + hive_, 0), (std::vector<std::string>{"r:2"}));
    EXPECT_EQ(names("\\" + hive_, 1), (std::vector<std::string>{"a:16", "e:16"}));
    EXPECT_EQ(names(path("a\\b"), 0), (std::vector<std::string>{}));
    EXPECT_EQ(names(path("none"), 1), (std::vector<std::string>{"error 2"}));

    TSupportRegistrySearch_ *first = nullptr, *second = nullptr;
    ASSERT_EQ(support_registry_search_open(path("a").c_str(), &first, nullptr, 0), 0u);
    ASSERT_EQ(support_registry_search_open(path("a").c_str(), &second, nullptr, 0), 0u);  // recursive lock
    char name[2];
    EXPECT_EQ(support_registry_get_param(first, 1, name), 0u);
    EXPECT_STREQ(name, "x");
    EXPECT_GT(static_cast<int32_t>(support_registry_search_cmp(first, second)), 0);
    EXPECT_EQ(support_registry_search_cmp(first, nullptr), ERROR_INVALID_PARAMETER);
    support_registry_search_close(first);
    support_registry_search_close(second);

    EXPECT_EQ(support_registry_delete_param(path("a\\x").c_str(), nullptr), 0u);
    EXPECT_EQ(support_registry_delete_param(path("a").c_str(), "x"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_delete_section(path("a").c_str(), "b"), 0u);
    EXPECT_EQ(content(), "r = 1\n[a]\ny = \"s\"\n[a\\d]\nz = 2\n[e]\n");
    EXPECT_EQ(support_registry_test_section(path("a\\b").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_delete_section(path("a").c_str(), nullptr), 0u);
    EXPECT_EQ(content(), "r = 1\n[e]\n");
    EXPECT_EQ(support_registry_delete_section(path("a").c_str(), nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_put_section(path("f\\g").c_str()), 0u);
    EXPECT_EQ(support_registry_test_section(path("f").c_str()), 0u);  // a prefix of a deeper key exists
    EXPECT_EQ(content(), "r = 1\n[e]\n\n[f\\g]\n");
}

// A hive in the store's order, as delivered: a hand editing it appends sections at its end.
const std::string kOrderedHive =
    "# delivered\n[KeyCarriers]\nn = 0\n[KeyCarriers\\Rutoken]\nDLL = \"a\"\n[KeyCarriers\\Rutoken\\Default]\n"
    "[Random]\n[Random\\OSRNG]\nx = 1\n[Random\\DSRF\\Default]\n\n[apppath]\na = \"b\"\n";

// A section appended at the end of the file, apart from its key's block, is read, enumerated, written
// where it stands and deleted with the rest of its key.
TEST_F(HiveTest, SectionsAppendedApartFromTheirKeyAreFound) {
    struct Case {
        const char *label;
        const char *appended;
        const char *key;
        const char *parent;
        std::vector<std::string> subkeys;  // of the parent
        std::vector<std::string> values;  // of the key
    };
    const Case cases[] = {
        {"new subkey of an existing key",
         "\n[KeyCarriers\\X]\nv = 1\n",
         "KeyCarriers\\X",
         "KeyCarriers",
         {"Rutoken:16", "X:16"},
         {"v:2"}},
        {"child of an existing subkey",
         "\n[KeyCarriers\\Rutoken\\Extra]\nv = 1\n",
         "KeyCarriers\\Rutoken\\Extra",
         "KeyCarriers\\Rutoken",
         {"Default:16", "Extra:16"},
         {"v:2"}},
        {"child of a new key",
         "\n[Random\\New\\Default]\nv = 1\n",
         "Random\\New\\Default",
         "Random",
         {"OSRNG:16", "DSRF:16", "New:16"},
         {"v:2"}},
        {"own section after its descendants",
         "\n[Random\\DSRF]\nv = 1\n",
         "Random\\DSRF",
         "Random",
         {"OSRNG:16", "DSRF:16"},
         {"v:2"}},
        {"a key's section written again",
         "\n[KeyCarriers\\Rutoken]\nv = 1\nDLL = \"second\"\n",
         "KeyCarriers\\Rutoken",
         "KeyCarriers",
         {"Rutoken:16"},
         {"DLL:1", "v:2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        given(kOrderedHive + c.appended);
        const std::string value = path(std::string(c.key) + "\\v");
        long number = 0;
        EXPECT_EQ(support_registry_get_long(value.c_str(), &number), 0u);
        EXPECT_EQ(number, 1);
        EXPECT_EQ(support_registry_test_section(path(c.key).c_str()), 0u);
        EXPECT_EQ(enumerated(path(c.parent), 1), c.subkeys);
        EXPECT_EQ(enumerated(path(c.key), 0), c.values);

        // A write replaces the value where it stands: a second section of the key earlier in the file
        // would hide the appended one from every later read.
        ASSERT_EQ(support_registry_put_long(value.c_str(), 7), 0u);
        std::string expected = kOrderedHive + c.appended;
        expected.replace(expected.find("v = 1"), 5, "v = 7");
        EXPECT_EQ(content(), expected);
        EXPECT_EQ(support_registry_get_long(value.c_str(), &number), 0u);
        EXPECT_EQ(number, 7);

        ASSERT_EQ(support_registry_delete_section(path(c.key).c_str(), nullptr), 0u);
        EXPECT_EQ(support_registry_test_section(path(c.key).c_str()), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(support_registry_get_long(value.c_str(), &number), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(support_registry_get_long(path("Random\\OSRNG\\x").c_str(), &number), 0u);
        EXPECT_EQ(number, 1);
    }

    // Of a name in two sections of one key, the first is read and kept, and a deletion takes both.
    given(kOrderedHive + "\n[KeyCarriers\\Rutoken]\nDLL = \"second\"\n");
    char text[16];
    DWORD length = sizeof text - 1;
    EXPECT_EQ(support_registry_get_string(path("KeyCarriers\\Rutoken\\DLL").c_str(), &length, text), 0u);
    EXPECT_STREQ(text, "a");
    EXPECT_EQ(support_registry_delete_param(path("KeyCarriers\\Rutoken\\DLL").c_str(), nullptr), 0u);
    EXPECT_EQ(support_registry_get_string(path("KeyCarriers\\Rutoken\\DLL").c_str(), &length, text),
              ERROR_FILE_NOT_FOUND);
}

// A deletion that takes lines or blocks standing apart either takes them all or, when a malformed line
// stands after them, fails leaving the file byte for byte as it was: one taken before the failure would
// change a file the caller is told was not changed, and could leave a key half deleted.
TEST_F(HiveTest, DeletionsSucceedWholeOrLeaveTheFileAsItWas) {
    struct Case {
        const char *label;
        bool whole_key;  // else the value "v" of the key
        const char *file;
        DWORD result;
        const char *after;  // on success
    };
    const char *value_apart = "[a]\nv = 1\n[b]\nw = 2\n[a]\nv = 3\n";
    const char *key_apart = "[a]\nv = 1\n[a\\c]\n[b]\nw = 2\n[a\\d]\nx = 3\n";
    const std::string value_then_bad_section = std::string(value_apart) + "[c\n";
    const std::string key_then_bad_section = std::string(key_apart) + "[c\n";
    const Case cases[] = {
        {"value in two sections of its key", false, value_apart, 0, "[a]\n[b]\nw = 2\n[a]\n"},
        {"value in two sections, a malformed section line after", false, value_then_bad_section.c_str(),
         NTE_PROVIDER_DLL_FAIL, nullptr},
        {"value, a malformed value line after in its section", false, "[a]\nv = 1\njunk\n[b]\nw = 2\n",
         ERROR_FILE_INVALID, nullptr},
        {"key in two blocks", true, key_apart, 0, "[b]\nw = 2\n"},
        {"key in two blocks, a malformed section line after", true, key_then_bad_section.c_str(), NTE_PROVIDER_DLL_FAIL,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        given(c.file);
        const DWORD result = c.whole_key ? support_registry_delete_section(path("a").c_str(), nullptr)
                                         : support_registry_delete_param(path("a\\v").c_str(), nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(content(), c.after ? c.after : c.file);
    }
}

// Files in the store's order are written exactly as before sections apart from their key were looked for.
TEST_F(HiveTest, OrderedFilesAreWrittenAsBefore) {
    given(kOrderedHive);
    const std::vector<std::function<DWORD()>> steps = {
        [&] { return support_registry_put_long(path("KeyCarriers\\Rutoken\\Default\\PIN").c_str(), 1); },
        [&] { return support_registry_put_string(path("KeyCarriers\\New\\Default\\DLL").c_str(), "x.so"); },
        [&] { return support_registry_put_long(path("Random\\DSRF\\v").c_str(), 2); },
        [&] { return support_registry_put_long(path("Random\\OSRNG\\x").c_str(), 5); },
        [&] { return support_registry_put_long(path("Random\\OSRNG\\Default\\y").c_str(), 6); },
        [&] { return support_registry_put_long(path("Zeta\\q").c_str(), 1); },
        [&] { return support_registry_put_long(path("apppath\\deep\\k").c_str(), 1); },
        [&] { return support_registry_put_long(path("r").c_str(), 1); },
        [&] { return support_registry_delete_param(path("KeyCarriers\\n").c_str(), nullptr); },
        [&] { return support_registry_delete_section(path("Random\\OSRNG").c_str(), nullptr); },
        [&] { return support_registry_put_section(path("KeyCarriers\\Rutoken\\Default\\Sub").c_str()); },
        [&] { return support_registry_put_long(path("KeyCarriers\\a").c_str(), 3); },
    };
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i](), 0u) << "step " << i;
    EXPECT_EQ(content(),
              "r = 1\n# delivered\n[KeyCarriers]\na = 3\n[KeyCarriers\\Rutoken]\nDLL = \"a\"\n"
              "[KeyCarriers\\Rutoken\\Default]\nPIN = 1\n\n\n[KeyCarriers\\Rutoken\\Default\\Sub]\n"
              "[KeyCarriers\\New\\Default]\nDLL = \"x.so\"\n[Random]\n[Random\\DSRF]\nv = 2\n[Random\\DSRF\\Default]\n"
              "\n[apppath]\na = \"b\"\n\n\n[apppath\\deep]\nk = 1\n[Zeta]\nq = 1\n");
}

TEST_F(HiveTest, AccessCheckAndRecords) {
    ASSERT_EQ(support_registry_put_long(path("k\\n").c_str(), 5), 0u);
    DWORD access = SUPPORT_REG_READ | SUPPORT_REG_WRITE | SUPPORT_REG_ENUMERATE;
    EXPECT_EQ(support_registry_check_access(path("k").c_str(), &access), 0u);
    EXPECT_EQ(access, SUPPORT_REG_READ | SUPPORT_REG_WRITE | SUPPORT_REG_ENUMERATE);
    access = SUPPORT_REG_READ;
    EXPECT_EQ(support_registry_check_access(path("none").c_str(), &access), ERROR_FILE_NOT_FOUND);

    TSupportRegistryValue_ *value = nullptr, *copy = nullptr;
    ASSERT_EQ(support_registry_find(path("k\\n").c_str(), &value), 0u);
    ASSERT_EQ(support_registry_value_cpy(&copy, value), 0u);
    support_registry_value_free(value);
    long number = 0;
    EXPECT_EQ(support_registry_value_long(copy, &number), 0u);
    EXPECT_EQ(number, 5);
    DWORD flag = 0;
    EXPECT_EQ(support_registry_value_bool(copy, &flag), ERROR_FILE_INVALID);
    char name[1];
    DWORD length = 0;
    EXPECT_EQ(support_registry_value_name(copy, &length, name), ERROR_INVALID_PARAMETER);
    support_registry_value_free(copy);
}

TEST_F(HiveTest, OtherUsersLocalValue) {
    char me[64] = "";
    DWORD length = sizeof me - 1;
    ASSERT_EQ(support_user_id(&length, me), 0u);
    ASSERT_EQ(support_registry_put_long_as_user(me, "counters\\seen", 12), 0u);
    long number = 0;
    EXPECT_EQ(support_registry_get_long("\\local\\counters\\seen", &number), 0u);
    EXPECT_EQ(number, 12);
    number = 0;
    EXPECT_EQ(support_registry_get_long_as_user(me, "counters\\seen", &number), 0u);
    EXPECT_EQ(number, 12);
    EXPECT_EQ(support_registry_get_long_as_user(nullptr, "x", &number), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_get_long_as_user("no-such-user-zt", "x", &number), NTE_PERM);
    char after[64] = "";
    length = sizeof after - 1;
    ASSERT_EQ(support_user_id(&length, after), 0u);
    EXPECT_STREQ(after, me);
}

TEST_F(HiveTest, ForkedIncrementsUnderTheLockAddUp) {
    const std::string counter = path("count\\n");
    ASSERT_EQ(support_registry_put_long(counter.c_str(), 0), 0u);
    constexpr int kProcesses = 4, kRounds = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < kRounds; ++i) {
                // The open key holds "registry_lock"; the calls inside take it again and keep it.
                TSupportRegistryKey_ *hold = nullptr;
                if (support_registry_open(("\\" + hive_).c_str(), SUPPORT_REG_READ, &hold) != 0) _exit(1);
                long value = 0;
                if (support_registry_get_long(counter.c_str(), &value) != 0) _exit(2);
                if (support_registry_put_long(counter.c_str(), value + 1) != 0) _exit(3);
                support_registry_close(hold);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    long total = 0;
    ASSERT_EQ(support_registry_get_long(counter.c_str(), &total), 0u);
    EXPECT_EQ(total, kProcesses * kRounds);
}

TEST_F(HiveTest, SettingOfContainerFileMutexes) {
    const int status = in_child([] {
        if (support_registry_put_long(UBI_MUTEX_DISABLE_FILE_MUTEXES_SETTING, 1) != 0) return 1;
        ubi_mutex_set_setting_reader(support_registry_get_long);
        TUbiMutex_ *mutex = nullptr;
        if (ubi_mutex_open(&mutex, UBI_MUTEX_CONTAINER_PREFIX_1 "-container", UBI_MUTEX_BY_NAME) != 0) return 2;
        const int without_file = mutex->fd < 0 ? 0 : 3;
        ubi_mutex_close(mutex);
        support_registry_put_long(UBI_MUTEX_DISABLE_FILE_MUTEXES_SETTING, 0);
        return without_file;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(HiveTest, AlternativeBackEndHoldsNothing) {
    ASSERT_EQ(support_registry_put_long(path("k\\n").c_str(), 5), 0u);
    const std::string before = content();
    ASSERT_EQ(usenewreg(), 0);
    EXPECT_EQ(isnewreg(), 1);
    long number = 0;
    DWORD type = 0;
    TSupportRegistrySearch_ *search = nullptr;
    EXPECT_EQ(support_registry_get_long(path("k\\n").c_str(), &number), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_get_long(path("k\\n").c_str(), nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_type(path("k\\n").c_str(), &type, nullptr), SUPPORT_ALTREG_NO_TYPE);
    EXPECT_EQ(support_registry_put_long(path("k\\n").c_str(), 6), 0u);
    EXPECT_EQ(support_registry_test_section(path("k").c_str()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_search_open(path("k").c_str(), &search, nullptr, 0), ERROR_FILE_NOT_FOUND);
    DWORD access = 0xFF;
    EXPECT_EQ(support_registry_check_access(path("k").c_str(), &access), 0u);
    EXPECT_EQ(access, 0xFFu);
    EXPECT_EQ(write_random_seed(), 0);
    EXPECT_EQ(rlsnewreg(), 0);
    EXPECT_EQ(isnewreg(), 0);
    EXPECT_EQ(content(), before);
    EXPECT_EQ(support_registry_get_long(path("k\\n").c_str(), &number), 0u);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(config_setting_index(nullptr), -1);
    EXPECT_EQ(config_setting_remove_elem(nullptr, 0), -1);
    EXPECT_EQ(config_lookup(nullptr, "x"), nullptr);
}

TEST(RegistryAltBackEnd, SettingNames) {
    const std::pair<const char *, const char *> cases[] = {
        {"\\config\\Parameters\\disable_container_filemutexes", "Parameters.disable_container_filemutexes"},
        {"\\CONFIG\\Key Devices\\{ab}.x\\", "Key_Devices.*ab*_x"},
        {"\\local\\a//b\\\\1st\\9", "a.b.*1st.*9"},
        {"\\other\\x", "other.x"},
    };
    for (const auto &[path, key] : cases) EXPECT_EQ(support::altreg::normalize_key(path), key) << path;
}

TEST_F(HiveTest, ThreadsOfOneProcessShareTheLock) {
    const std::string counter = path("count\\n");
    ASSERT_EQ(support_registry_put_long(counter.c_str(), 0), 0u);
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                TSupportRegistryKey_ *hold = nullptr;
                long value = 0;
                if (support_registry_open(("\\" + hive_).c_str(), SUPPORT_REG_READ, &hold) != 0 ||
                    support_registry_get_long(counter.c_str(), &value) != 0 ||
                    support_registry_put_long(counter.c_str(), value + 1) != 0) {
                    ++failures;
                }
                support_registry_close(hold);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    long total = 0;
    ASSERT_EQ(support_registry_get_long(counter.c_str(), &total), 0u);
    EXPECT_EQ(total, kThreads * kRounds);
}

// Threads read in operations of their own while another thread writes: each operation reads one version
// of the file throughout (the file only ever holds n = m or n = m + 1, as n is written first), and the
// operation each thread starts after the last write sees that write, whatever its earlier operations kept.
TEST_F(HiveTest, ThreadsInOperationsReadOneVersionEachWhileAnotherWrites) {
    given("[k]\nn = 0\nm = 0\n");
    constexpr long kLast = 20;
    std::atomic<bool> written{false};
    std::atomic<int> failures{0};
    const auto read = [this](const char *name) {
        long number = -1;
        return support_registry_get_long(path(std::string("k\\") + name).c_str(), &number) == 0 ? number : -1;
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (bool last = false; !last;) {
                last = written;
                const support::OperationSnapshot operation;
                const long n = read("n"), m = read("m");
                if (n < 0 || (m != n && m != n - 1) || read("n") != n || (last && (n != kLast || m != kLast)))
                    ++failures;
            }
        });
    }
    for (long v = 1; v <= kLast; ++v) {
        ASSERT_EQ(support_registry_put_long(path("k\\n").c_str(), v), 0u);
        ASSERT_EQ(support_registry_put_long(path("k\\m").c_str(), v), 0u);
    }
    written = true;
    for (auto &reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
}

// In delayed mode a thread acting for another user reads and writes that user's own hive as that user.
TEST(RegistryIdentity, PerUserHiveMadeAsTheThreadsUser) {
    if (geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    support_set_impersonate(1, 0, 0);
    std::string directory;
    DWORD put = 1, got = 1;
    long number = 0;
    std::thread([&] {
        if (support_impersonate_user("1.1") != 0) return;
        directory = user_directory();
        put = support_registry_put_long("\\local\\seen\\n", 9);
        got = support_registry_get_long("\\local\\seen\\n", &number);
        // Put the real identity back in force before leaving delayed mode.
        support_revert_to_self();
        support_thread_actualize_uids();
        support_thread_deactualize_uids();
    }).join();
    support_set_impersonate(0, 0, 0);
    ASSERT_FALSE(directory.empty());
    EXPECT_EQ(put, 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(number, 9);
    struct stat st {};
    ASSERT_EQ(stat((directory + "/local.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    ASSERT_EQ(stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(directory, user_directory());
}
