// libFuzzer target over the configuration store, which reads hive files that users and other programs
// write by hand. The input is four control octets and a hive file: the file is put in place as the hive
// "\fz" of a temporary working tree, one value is read, enumerated, written or deleted, and then every
// value that read before must read the same (the one written or deleted aside), a value written must read
// back as written, and a call that fails must leave the file as it was.
//
// Control octets: [0] % 4 the operation (0 read, 1 enumerate, 2 write, 3 delete); [1] the target (% 3 == 2:
// a new value in a key found, or the key itself for a deletion; otherwise a value found); [2] % 5 the type
// written (string, number, binary, multi-string, boolean); [3] % 32 the length of the written payload,
// which follows them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/registry.h"
#include "support/sandbox.h"
#include "support/users.h"

namespace {

constexpr char kHive[] = "\\fz";
constexpr size_t kMaxValues = 200;
constexpr int kMaxDepth = 6;
constexpr size_t kMaxPath = 1024;

std::string g_base;
std::string g_file;

[[noreturn]] void fault(const std::string &what, const std::string &path) {
    fprintf(stderr, "registry_fuzz: %s: %s\n", what.c_str(), path.c_str());
    abort();
}

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return text;
}

std::string file_content() {
    std::ifstream in(g_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a reader sees of a value: its type and the text it decodes.
using Reading = std::pair<DWORD, std::string>;

struct Snapshot {
    std::map<std::string, Reading> values;  // by lowered path
    std::vector<std::string> value_paths;  // as found
    std::vector<std::string> keys;  // the hive's root first
};

// Names of the values (mode 0) or subkeys (mode 1) of a key, as an enumeration gives them.
std::vector<std::string> names_of(const std::string &key, int mode) {
    std::vector<std::string> names;
    TSupportRegistrySearch_ *search = nullptr;
    if (support_registry_search_open(key.c_str(), &search, nullptr, mode) != 0) return names;
    TSupportRegistryValue_ *value = nullptr;
    while (names.size() < kMaxValues && support_registry_search_next(search, &value) == 0) {
        if (value && value->name) names.emplace_back(value->name);
        support_registry_value_free(value);
        value = nullptr;
    }
    support_registry_search_close(search);
    return names;
}

// A name that a path can carry: not empty and without the separator.
bool addressable(const std::string &name) { return !name.empty() && name.find('\\') == std::string::npos; }

// The reading of a value by its path; false when it does not read.
bool read_value(const std::string &path, Reading &reading) {
    TSupportRegistryValue_ *value = nullptr;
    if (support_registry_find(path.c_str(), &value) != 0) return false;
    reading = Reading{value->type, value->value ? value->value : ""};
    support_registry_value_free(value);
    return true;
}

void collect(const std::string &key, int depth, Snapshot &out) {
    out.keys.push_back(key);
    for (const std::string &name : names_of(key, 0)) {
        const std::string path = key + "\\" + name;
        if (!addressable(name) || path.size() > kMaxPath || out.values.size() >= kMaxValues) continue;
        Reading reading;
        if (read_value(path, reading) && out.values.emplace(lower(path), reading).second)
            out.value_paths.push_back(path);
    }
    if (depth >= kMaxDepth) return;
    for (const std::string &name : names_of(key, 1)) {
        const std::string sub = key + "\\" + name;
        if (addressable(name) && sub.size() < kMaxPath) collect(sub, depth + 1, out);
    }
}

Snapshot snapshot() {
    Snapshot shot;
    collect(kHive, 0, shot);
    return shot;
}

// One typed write and the check that it reads back.
struct Write {
    int kind;
    std::string payload;

    DWORD put(const std::string &path) const {
        switch (kind) {
        case 0:
            return support_registry_put_string(path.c_str(), text().c_str());
        case 1:
            return support_registry_put_long(path.c_str(), static_cast<long>(number()));
        case 2:
            return support_registry_put_hex(path.c_str(), static_cast<DWORD>(payload.size()),
                                            reinterpret_cast<const BYTE *>(payload.data()));
        case 3:
            return support_registry_put_multi_string(path.c_str(), list().c_str());
        default:
            return support_registry_put_bool(path.c_str(), payload.empty() ? 0 : 1);
        }
    }

    void check(const std::string &path) const {
        DWORD status = 0;
        bool same = false;
        switch (kind) {
        case 0: {
            const std::string expected = text();
            std::string got(expected.size() + 1, '\0');
            DWORD length = static_cast<DWORD>(expected.size());
            status = support_registry_get_string(path.c_str(), &length, got.data());
            same = length == expected.size() && got.compare(0, length, expected) == 0;
            break;
        }
        case 1: {
            long got = 0;
            status = support_registry_get_long(path.c_str(), &got);
            same = static_cast<unsigned long>(got) == number();
            break;
        }
        case 2: {
            std::string got(payload.size(), '\0');
            DWORD size = static_cast<DWORD>(got.size());
            status = support_registry_get_hex(path.c_str(), &size, reinterpret_cast<BYTE *>(got.data()));
            same = size == payload.size() && got == payload;
            break;
        }
        case 3: {
            const std::string expected = list();  // each string with its NUL, then the final NUL
            std::string got(expected.size(), '\0');
            DWORD length = static_cast<DWORD>(got.size());
            status = support_registry_get_multi_string(path.c_str(), &length, got.data());
            same = length == expected.size() && got == expected;
            break;
        }
        default: {
            DWORD flag = 7;
            status = support_registry_get_bool(path.c_str(), &flag);
            same = (flag != 0) == !payload.empty();
        }
        }
        if (status != 0 || !same)
            fault("written value reads back otherwise (status " + std::to_string(status) + ")", path);
    }

    std::string text() const { return std::string(payload.c_str()); }
    // Unsigned, so that long payloads wrap instead of overflowing.
    unsigned long number() const {
        unsigned long value = 0;
        for (unsigned char c : payload) value = value * 131 + c;
        return value;
    }
    // NUL-separated strings without empty ones (an empty string ends a list), closed by an empty string.
    std::string list() const {
        std::string out;
        size_t at = 0;
        while (at <= payload.size()) {
            const size_t end = std::min(payload.find('\0', at), payload.size());
            if (end > at) out.append(payload, at, end - at).push_back('\0');
            at = end + 1;
        }
        out.push_back('\0');
        return out;
    }
};

bool below(const std::string &path, const std::string &key) {
    const std::string prefix = lower(key) + "\\";
    return lower(path).compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // In memory where the system has it: every write syncs the file and its folder.
    for (const char *folder : {"/dev/shm", "/tmp"}) {
        std::string base = std::string(folder) + "/zt-registry-fuzz-XXXXXX";
        if (mkdtemp(base.data())) {
            g_base = base;
            break;
        }
    }
    if (g_base.empty()) abort();
    setenv(SUPPORT_BASE_DIR_ENV, g_base.c_str(), 1);
    atexit([] { std::filesystem::remove_all(g_base); });
    // Makes the working tree, the user's folder and the hive file.
    if (support_registry_put_section("\\fz\\made") != 0) abort();
    char user_dir[1024] = "";
    DWORD length = sizeof user_dir - 1;
    if (support_user_dir(&length, user_dir) != 0) abort();
    g_file = std::string(csp_get_paths()->path[CSP_PATH_USERS]) + "/" + user_dir + "/fz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const int operation = data[0] % 4;
    const unsigned target = data[1];
    const Write write{data[2] % 5,
                      std::string(reinterpret_cast<const char *>(data) + 4, std::min<size_t>(data[3] % 32, size - 4))};
    const size_t hive_start = 4 + write.payload.size();
    std::ofstream(g_file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data) + hive_start, static_cast<std::streamsize>(size - hive_start));

    const std::string before_bytes = file_content();
    const Snapshot before = snapshot();
    const bool new_value = target % 3 == 2 || before.value_paths.empty();
    const std::string key = before.keys[target % before.keys.size()];
    const std::string path = new_value ? key + "\\fuzz_new" : before.value_paths[target % before.value_paths.size()];

    DWORD status = 0;
    std::string changed;  // the value written or deleted, or the key deleted
    bool whole_key = false;
    switch (operation) {
    case 0: {
        DWORD length = 0;
        support_registry_get_string(path.c_str(), &length, nullptr);
        DWORD type = 0, value_size = 0;
        support_registry_type(path.c_str(), &type, &value_size);
        break;
    }
    case 1:
        names_of(key, 0), names_of(key, 1);
        break;
    case 2:
        status = write.put(path);
        changed = path;
        if (status == 0) write.check(path);
        break;
    default:
        whole_key = new_value && key != kHive;
        changed = whole_key ? key : path;
        status = whole_key ? support_registry_delete_section(key.c_str(), nullptr)
                           : support_registry_delete_param(path.c_str(), nullptr);
    }

    if (status != 0 || changed.empty()) {
        if (file_content() != before_bytes) fault("a call that changed nothing rewrote the file", path);
        return 0;
    }
    // Names compare without regard to ASCII case, so the lowered paths still name the values.
    for (const auto &[value_path, reading] : before.values) {
        if (value_path == lower(changed) || (whole_key && below(value_path, changed))) continue;
        Reading now;
        if (!read_value(value_path, now)) fault("a value no longer reads", value_path);
        if (now != reading) fault("a value reads otherwise", value_path);
    }
    return 0;
}
