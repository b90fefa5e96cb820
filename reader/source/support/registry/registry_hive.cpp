// Hive files: which file a key lives in, finding keys and values by a forward scan, and changing a file
// by writing a complete new copy beside it and renaming it over the old one, under "registry_lock".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "registry_lock.h"
#include "support/asuser.h"
#include "support/paths.h"
#include "support/registry_hive.h"
#include "support/snapshot.h"
#include "support/strerror.h"
#include "support/syslog.h"
#include "support/users.h"

using namespace support::registry;

namespace {

constexpr size_t kCopyChunk = 1024;
constexpr DWORD kUserDirSize = 1024;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char *duplicate(const std::string &text) { return strdup(text.c_str()); }

// --- File steps as the thread's user -----------------------------------------------------------------

std::function<void(int, int)> log_file_step(const support::FileStep &step, std::string call) {
    return [step, call](int result, int error) {
        support::syslog_event(SUPPORT_SYSLOG_DEBUG, "", step.name, step.line, "%s = %d fail %s(%d)%s", call.c_str(),
                              result, support_strerror(error), error, "");
    };
}

int an_mkstemp(std::string &path_template) {
    const support::FileStep step{"support_an_mkstemp", 51};
    return support::as_thread_user(
        step, [&] { return mkstemp(path_template.data()); }, log_file_step(step, "mkstemp(" + path_template + ")"));
}

int an_rename(const std::string &from, const std::string &to) {
    const support::FileStep step{"support_an_rename", 147};
    return support::as_thread_user(
        step, [&] { return rename(from.c_str(), to.c_str()); },
        log_file_step(step, "rename(" + from + ", " + to + ")"));
}

void an_remove(const std::string &path) {
    const int saved = errno;
    const support::FileStep step{"support_an_remove", 139};
    support::as_thread_user(
        step, [&] { return remove(path.c_str()); }, log_file_step(step, "remove(" + path + ")"));
    errno = saved;
}

// The folder that holds a file; "." for a bare name.
std::string folder_of(const std::string &file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The file a hive path names, symbolic links followed.
DWORD link_target(const char *path, std::string &target) {
    char *resolved = realpath(path, nullptr);
    if (!resolved) return support_registry_error(errno);
    target = resolved;
    free(resolved);
    return 0;
}

// What the bytes copied so far end with: the start of a line or not, and whether the last line (white
// space ignored) ends in a backslash, which makes the reader join the next line onto it.
class LineEnds {
public:
    void note(const char *bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const int c = static_cast<unsigned char>(bytes[i]);
            if (c == '\n') {
                ended_tail_ = tail_;
                tail_ = 0;
            } else if (!is_blank(c)) {
                tail_ = c;
            }
        }
        if (size > 0) at_line_start_ = bytes[size - 1] == '\n';
    }
    bool at_line_start() const { return at_line_start_; }
    bool continued() const { return (at_line_start_ ? ended_tail_ : tail_) == '\\'; }

private:
    bool at_line_start_ = true;
    int tail_ = 0;  // the last byte that is no white space on the line being copied
    int ended_tail_ = 0;  // the same for the last line ended
};

// Puts a folder's entries on disk: 0, or the error number. File systems that cannot sync a folder
// (EINVAL) have nothing more to do.
int sync_folder(const std::string &folder) {
    int fd = -1;
    do fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (fsync(fd) != 0 && errno != EINVAL) error = errno;
        close(fd);
    }
    if (error != 0) {
        support::syslog_event(SUPPORT_SYSLOG_DEBUG, "", "support_sync_folder", 0, "fsync(%s) fail %s(%d)%s",
                              folder.c_str(), support_strerror(error), error, "");
    }
    return error;
}

// --- Logical lines ---------------------------------------------------------------------------------

struct LogicalLine {
    long start = 0;  // the first physical line, leading white space included
    long end = 0;  // after the last physical line's newline
    std::string text;
};

// One physical line without its newline, of any length; false at the end of the file. The stream is locked
// once for the line: every value read scans the file from its start, and a lock taken for each character
// cost more than the rest of the scan.
bool read_physical(FILE *file, std::string &line) {
    line.clear();
    int c = 0;
    flockfile(file);
    while ((c = getc_unlocked(file)) != EOF && c != '\n') line += static_cast<char>(c);
    funlockfile(file);
    return c == '\n' || !line.empty();
}

void trim(std::string &line) {
    size_t end = line.size();
    while (end > 0 && is_blank(static_cast<unsigned char>(line[end - 1]))) --end;
    size_t begin = 0;
    while (begin < end && is_blank(static_cast<unsigned char>(line[begin]))) ++begin;
    line = line.substr(begin, end - begin);
}

// The next logical line: comments and blank lines skipped, continuation lines joined. False at the end of
// the file or on a read error. Lines of any length are read: a cut-off line would hide every later value
// and make a write add a copy of one that is there.
bool next_logical(FILE *file, LogicalLine &out) {
    std::string physical;
    for (;;) {
        out.start = ftell(file);
        if (!read_physical(file, physical)) return false;
        if (!physical.empty() && (physical[0] == '#' || physical[0] == ';')) continue;
        trim(physical);
        if (!physical.empty()) break;
    }
    out.text = physical;
    while (!out.text.empty() && out.text.back() == '\\') {
        out.text.back() = ' ';
        if (!read_physical(file, physical)) break;
        trim(physical);
        out.text += physical;
    }
    out.end = ftell(file);
    return true;
}

// --- Scans -------------------------------------------------------------------------------------------

int match_names(const std::vector<std::string> &key, const std::vector<std::string> &section) {
    int matched = 0;
    while (static_cast<size_t>(matched) < key.size() && static_cast<size_t>(matched) < section.size() &&
           iequals(key[matched], section[matched])) {
        ++matched;
    }
    return matched;
}

struct SectionScan {
    long own = -1, own_end = -1;  // the key's own section line
    long first = -1;  // the first section of the key or a descendant
    long insert = -1;  // where a missing section belongs
    long block_end = -1;  // the end of the key's first block (whole-block scans)
    int section_depth = 0;
    int matched = 0;
};

// 0 when the key exists (its own section or a descendant's), 2 when not (insert set when it belongs
// somewhere a writer may put it), 0x8009001D for a malformed section line or a read error.
//
// The store keeps a key and its descendants together, but a person editing the file by hand appends a
// section at its end: a lookup that stopped where the order says a key ends would ignore what was written
// there without a word. So a key is looked for in the whole file, its own section first wherever it
// stands; only where a missing section belongs follows the order. In a file in the store's order the
// results are the ones an ordered scan gives, and so is every byte the store writes. A whole-block scan
// may start at a later block's end (from) to find the key's next block.
DWORD scan_sections(FILE *file, const std::vector<std::string> &key, bool whole_block, bool update, SectionScan &scan,
                    long from = 0) {
    if (fseek(file, from, SEEK_SET) != 0) return NTE_PROVIDER_DLL_FAIL;
    const int depth = static_cast<int>(key.size());
    int best = 0;
    bool placed = false;  // a missing section's place is known unless a closer relative stands further on
    LogicalLine line;
    std::vector<std::string> names;
    while (next_logical(file, line)) {
        if (line.text[0] != '[') continue;
        if (decode_section(line.text, names) != 0) return NTE_PROVIDER_DLL_FAIL;
        const int matched = match_names(key, names);
        if (matched == depth) {
            if (scan.first < 0) {
                scan.first = line.start;
                scan.section_depth = static_cast<int>(names.size());
            }
            if (static_cast<int>(names.size()) == depth && scan.own < 0) {
                scan.own = line.start;
                scan.own_end = line.end;
            }
            scan.matched = depth;
            if (!whole_block && scan.own >= 0) return 0;
            continue;  // after a descendant the key's own section may still stand further on
        }
        if (whole_block && scan.first >= 0) {
            scan.block_end = line.start;
            return 0;
        }
        if (scan.first >= 0) continue;
        // A section standing apart that is a closer relative than any before it: a missing section goes
        // beside it rather than beside the more distant ones (never so in a file in the store's order).
        if (matched > best) {
            best = matched;
            placed = false;
            scan.insert = -1;
        } else if (matched < best && !placed) {
            scan.insert = line.start;
            placed = true;
        }
        scan.matched = best;
    }
    if (ferror(file)) return NTE_PROVIDER_DLL_FAIL;
    fseek(file, 0, SEEK_END);
    if (scan.first >= 0) {
        if (whole_block) scan.block_end = ftell(file);
        return 0;
    }
    if (update && !placed) scan.insert = ftell(file);
    return ERROR_FILE_NOT_FOUND;
}

struct ParamScan {
    long start = -1, end = -1;  // the line found
    long after_last = -1;  // the end of the last value line passed
    std::string name, text;
    DWORD type = 0;
};

// Value lines from the current position up to the next section line (the stream is left on it).
DWORD scan_params(FILE *file, const char *name, ParamScan &scan) {
    scan.after_last = ftell(file);
    LogicalLine line;
    while (next_logical(file, line)) {
        if (line.text[0] == '[') {
            fseek(file, line.start, SEEK_SET);
            break;
        }
        std::string value_text;
        if (decode_param(line.text, scan.name, value_text) != 0) return ERROR_FILE_INVALID;
        if (!name || iequals(scan.name, name)) {
            std::string_view payload;
            scan.type = value_type(value_text, &payload);
            scan.text.assign(payload);
            scan.start = line.start;
            scan.end = line.end;
            return 0;
        }
        scan.after_last = line.end;
    }
    if (ferror(file)) return NTE_PROVIDER_DLL_FAIL;
    return ERROR_FILE_NOT_FOUND;
}

// From the stream's position, the next section line of the key's own: the stream is left after it, on its
// value lines. 0, 2 when there is none, 0x8009001D for a malformed section line or a read error.
DWORD seek_own_section(FILE *file, const std::vector<std::string> &key) {
    LogicalLine line;
    std::vector<std::string> names;
    while (next_logical(file, line)) {
        if (line.text[0] != '[') continue;
        if (decode_section(line.text, names) != 0) return NTE_PROVIDER_DLL_FAIL;
        if (names.size() == key.size() && match_names(key, names) == static_cast<int>(key.size())) return 0;
    }
    return ferror(file) ? NTE_PROVIDER_DLL_FAIL : ERROR_FILE_NOT_FOUND;
}

// From the end of one of the key's sections: the first line of the name in the key's later own sections.
// The root's values precede every section, so it has no later ones.
DWORD scan_later_own_params(FILE *file, const std::vector<std::string> &key, const char *name, ParamScan &scan) {
    DWORD rc = ERROR_FILE_NOT_FOUND;
    while (!key.empty() && (rc = seek_own_section(file, key)) == 0) {
        if ((rc = scan_params(file, name, scan)) != ERROR_FILE_NOT_FOUND) return rc;
    }
    return rc;
}

// A value of a key: the first line of the name in the key's own sections. The store writes one section a
// key, but a hand that appends the key's section again at the file's end means its values to count, so a
// name the first section lacks is looked for in the later ones. first_after_last (optional) receives where
// a new value line of the first section goes.
DWORD scan_own_params(TSupportRegistryKey_ *key, const char *name, ParamScan &scan, long *first_after_last) {
    if (fseek(key->file, key->values_pos, SEEK_SET) != 0) return NTE_PROVIDER_DLL_FAIL;
    const DWORD rc = scan_params(key->file, name, scan);
    if (first_after_last) *first_after_last = scan.after_last;
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    return scan_later_own_params(key->file, split_key_path(key->key_path), name, scan);
}

// --- Hive files --------------------------------------------------------------------------------------

std::string without_trailing_separators(const char *directory) {
    std::string text = directory ? directory : "";
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

// A hive name becomes part of a file name: one that could leave the users directory is refused.
bool acceptable_hive_name(const std::string &hive) {
    return !hive.empty() && hive != "." && hive != ".." && hive.find('/') == std::string::npos;
}

DWORD hive_file_path(const std::string &hive, bool create, std::string &path) {
    const TCspPaths_ *paths = csp_get_paths();
    if (!paths) return NTE_NO_MEMORY;
    if (hive == "config" || hive == "cryptography") {
        path = without_trailing_separators(paths->path[CSP_PATH_ETC]) + "/config.ini";
        return 0;
    }
    const std::string users = without_trailing_separators(paths->path[CSP_PATH_USERS]);
    if (hive == "global") {
        path = users + "/global.ini";
        return 0;
    }
    char user_dir[kUserDirSize];
    DWORD length = kUserDirSize - 1;
    if (const DWORD rc = support_user_dir(&length, user_dir); rc != 0) return rc;
    const std::string directory = users + "/" + user_dir;
    if (create && support::support_an_mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return support_registry_error(errno);
    }
    path = directory + "/" + hive + ".ini";
    return 0;
}

std::string join_key_path(const char *base, const char *relative) {
    std::string path = base ? base : "";
    if (relative && *relative) {
        if (!path.empty()) path += '\\';
        path += relative;
    }
    return path;
}

void free_key(TSupportRegistryKey_ *key) {
    if (!key) return;
    free(key->file_path);
    free(key->key_path);
    free(key);
}

// A hive file opened under "registry_lock" (held from open_hive until the key made from it is closed).
struct HiveFile {
    std::string path;
    FILE *file = nullptr;
    const char *key_path = nullptr;  // the key's names after the hive's, or null for the hive's root
};

// The hive file a key path lives in and the key's names after the hive's; nothing opened yet.
DWORD locate_hive(const char *path, DWORD access, HiveFile &hive) {
    if (path[0] != '\\') return ERROR_INVALID_PARAMETER;
    const char *hive_start = path + 1;
    const char *hive_end = strchr(hive_start, '\\');
    std::string name(hive_start, hive_end ? hive_end : hive_start + strlen(hive_start));
    for (char &c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    if (!acceptable_hive_name(name)) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = hive_file_path(name, access & SUPPORT_REG_CREATE, hive.path); rc != 0) return rc;
    hive.key_path = hive_end ? hive_end + 1 : nullptr;
    return 0;
}

DWORD open_hive(const char *path, DWORD access, HiveFile &hive) {
    if (const DWORD rc = locate_hive(path, access, hive); rc != 0) return rc;
    // What the thread's operation read so far may be about to change under it.
    if (access & (SUPPORT_REG_UPDATE_BITS | SUPPORT_REG_CREATE)) support::snapshot_invalidate();
    if (const DWORD rc = support::registry_lock(); rc != 0) return rc;

    hive.file = support::support_an_fopen(hive.path.c_str(), access & SUPPORT_REG_UPDATE_BITS ? "r+b" : "rb");
    if (!hive.file && (access & SUPPORT_REG_CREATE)) hive.file = support::support_an_fopen(hive.path.c_str(), "w+b");
    if (!hive.file) {
        const DWORD rc = support_registry_error(errno);
        support::registry_unlock();
        return rc;
    }
    return 0;
}

// The key takes over the hive's stream and, on success, the lock; on failure the stream is closed and the
// caller still holds the lock.
DWORD open_key_in(HiveFile &hive, DWORD access, TSupportRegistryKey_ **key) {
    TSupportRegistryKey_ carrier{};
    carrier.file = hive.file;
    carrier.file_path = hive.path.data();
    carrier.key_path = const_cast<char *>("");
    const DWORD rc = support_registry_reopen(&carrier, hive.key_path, access, key, SUPPORT_REG_TAKE_FILE);
    if (carrier.file) fclose(carrier.file);
    hive.file = nullptr;
    return rc;
}

// --- Reads answered from memory ------------------------------------------------------------------------

// Every value read scans the hive file from its start, and a chain validation or a context acquisition
// reads dozens of settings. What a read found is kept with the bytes of the file it was found in and
// reused only while the file holds exactly those bytes: comparing the bytes (one read of the file) is
// far cheaper than the scan, and unlike sizes and times it cannot miss a change made by another process,
// by an editor in place, or within one tick of the file system's clock.
struct FoundValue {
    DWORD rc = 0;  // 0 or a result that follows from the bytes alone (not found, malformed)
    DWORD type = 0;
    std::string name, text;
};

struct HiveReads {
    std::string bytes;
    std::unordered_map<std::string, FoundValue> found;  // by key path and value name
};

// Bounds on what is kept, so that a process reading ever new names cannot grow it without end.
constexpr size_t kMaxHivesKept = 16;
constexpr size_t kMaxReadsKept = 1024;

// By the hive file's path; only touched under "registry_lock", which already serialises the threads.
std::unordered_map<std::string, HiveReads> reads_by_hive;

bool read_whole(FILE *file, std::string &bytes) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0) return false;
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t got = fread(bytes.data(), 1, bytes.size(), file);
    // A file that grew since the fstat is read to its end all the same.
    char chunk[kCopyChunk];
    for (size_t more = 0; got == bytes.size() && (more = fread(chunk, 1, sizeof chunk, file)) > 0;) {
        bytes.append(chunk, more);
        got += more;
    }
    bytes.resize(got);
    return !ferror(file);
}

bool is_kept_result(DWORD rc) { return rc == 0 || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_FILE_INVALID; }

// The hive files the thread's operation snapshots have read: later reads of an operation take neither
// the lock nor the file again, and all its reads agree with the one version it read first. What the
// reads found stays with the bytes from one operation to the next (as in reads_by_hive, but without its
// lock), and serves an operation only once it has read the file and found the same bytes.
struct ThreadHive {
    uint64_t snapshot = 0;  // the snapshot that read these bytes last
    HiveReads reads;
};
thread_local std::unordered_map<std::string, ThreadHive> thread_hives;

// The reads of a hive file that the snapshot in force has read, or null.
HiveReads *snapshot_reads(const std::string &path) {
    const uint64_t snapshot = support::snapshot_in_force();
    if (snapshot == 0) return nullptr;
    const auto kept = thread_hives.find(path);
    return kept == thread_hives.end() || kept->second.snapshot != snapshot ? nullptr : &kept->second.reads;
}

// The bytes just read of a hive file become the snapshot's version of it.
void keep_in_snapshot(const std::string &path, const std::string &bytes) {
    const uint64_t snapshot = support::snapshot_in_force();
    if (snapshot == 0) return;
    if (thread_hives.size() >= kMaxHivesKept && !thread_hives.count(path)) thread_hives.clear();
    ThreadHive &hive = thread_hives[path];
    hive.snapshot = snapshot;
    if (hive.reads.bytes == bytes) return;
    hive.reads.bytes = bytes;
    hive.reads.found.clear();
}

// What support_registry_open and support_registry_find_ give for the value, found by the scan.
FoundValue scan_for_value(HiveFile &hive, const char *name) {
    FoundValue found;
    TSupportRegistryKey_ *key = nullptr;
    found.rc = open_key_in(hive, SUPPORT_REG_READ, &key);
    if (found.rc != 0) return found;
    TSupportRegistryValue_ *value = nullptr;
    found.rc = support_registry_find_(key, name, &value);
    if (found.rc == 0) {
        found.type = value->type;
        found.name = value->name;
        found.text = value->value;
    }
    old_support_registry_value_free(value);
    key->flags |= SUPPORT_REG_SHARED;  // the caller still holds the lock
    support_registry_close(key);
    return found;
}

// A value of a hive file the snapshot has read, from the kept answers or a scan of the kept bytes. False
// when the kept bytes cannot be scanned; the file is then read as outside a snapshot.
bool answer_from_snapshot(HiveReads &reads, HiveFile &hive, const char *name, const std::string &memo_key,
                          FoundValue &found) {
    if (const auto hit = reads.found.find(memo_key); hit != reads.found.end()) {
        found = hit->second;
        return true;
    }
    if (reads.bytes.empty() || reads.found.size() >= kMaxReadsKept) return false;
    hive.file = fmemopen(reads.bytes.data(), reads.bytes.size(), "rb");
    if (!hive.file) return false;
    found = scan_for_value(hive, name);
    if (!is_kept_result(found.rc)) return false;
    reads.found[memo_key] = found;
    return true;
}

// The caller's copy of a value found, or the result that said there was none.
DWORD made_value(const FoundValue &found, TSupportRegistryValue_ **value) {
    if (found.rc != 0) return found.rc;
    auto *made = static_cast<TSupportRegistryValue_ *>(calloc(1, sizeof(TSupportRegistryValue_)));
    if (!made || !(made->value = duplicate(found.text)) || !(made->name = duplicate(found.name))) {
        old_support_registry_value_free(made);
        return NTE_NO_MEMORY;
    }
    made->type = found.type;
    *value = made;
    return 0;
}

}  // namespace

extern "C" {

DWORD support_registry_error(int error) {
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
    case ENODEV:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
        return NTE_NO_MEMORY;
    case EACCES:
        return NTE_PERM;
    default:
        return NTE_PROVIDER_DLL_FAIL;
    }
}

char *support_registry_read_string(FILE *file) {
    LogicalLine line;
    if (!file || !next_logical(file, line)) return nullptr;
    return duplicate(line.text);
}

DWORD support_registry_search_section(FILE *file, long *position, char **path, int32_t *depth) {
    if (!file) return ERROR_INVALID_PARAMETER;
    LogicalLine line;
    std::vector<std::string> names;
    while (next_logical(file, line)) {
        if (line.text[0] != '[') continue;
        if (decode_section(line.text, names) != 0) return NTE_PROVIDER_DLL_FAIL;
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? "\\" : "") + names[i];
        if (position) *position = line.start;
        if (depth) *depth = static_cast<int32_t>(names.size());
        if (path && !(*path = duplicate(joined))) return NTE_NO_MEMORY;
        return 0;
    }
    return ferror(file) ? NTE_PROVIDER_DLL_FAIL : ERROR_FILE_NOT_FOUND;
}

int32_t support_registry_compare_section(const char *key_path, const char *section_path) {
    if (!key_path || !section_path) return 0;
    return match_names(split_key_path(key_path), split_key_path(section_path));
}

DWORD support_registry_set_section(TSupportRegistryKey_ *key) {
    if (!key || !key->file) return ERROR_INVALID_PARAMETER;
    const auto names = split_key_path(key->key_path);
    key->depth = static_cast<int32_t>(names.size());
    key->section_pos = -1;
    key->values_pos = -1;
    if (names.empty()) {
        key->values_pos = 0;
        return 0;
    }
    SectionScan scan;
    const DWORD rc = scan_sections(key->file, names, key->flags & SUPPORT_REG_WHOLE_BLOCK,
                                   key->access & (SUPPORT_REG_UPDATE_BITS | SUPPORT_REG_CREATE), scan);
    key->matched = scan.matched;
    key->section_depth = scan.section_depth;
    if (rc == 0) {
        key->section_pos = scan.own >= 0 ? scan.own : scan.first;
        key->values_pos = scan.own >= 0 ? scan.own_end : -1;
    } else {
        key->section_pos = scan.insert;
    }
    return rc;
}

DWORD support_registry_reopen(TSupportRegistryKey_ *parent, const char *relative, DWORD access,
                              TSupportRegistryKey_ **key, DWORD flags) {
    if (!parent || !key || !parent->file_path) return ERROR_INVALID_PARAMETER;
    auto *made = static_cast<TSupportRegistryKey_ *>(calloc(1, sizeof(TSupportRegistryKey_)));
    if (!made) return NTE_NO_MEMORY;
    made->access = access;
    made->flags = flags;
    made->file_path = strdup(parent->file_path);
    made->key_path = duplicate(join_key_path(parent->key_path, relative));
    if (!made->file_path || !made->key_path) {
        free_key(made);
        return NTE_NO_MEMORY;
    }
    if (flags & SUPPORT_REG_TAKE_FILE) {
        made->file = parent->file;
        parent->file = nullptr;
    } else {
        made->flags |= SUPPORT_REG_SHARED;
        made->file = support::support_an_fopen(made->file_path, access & SUPPORT_REG_UPDATE_BITS ? "r+b" : "rb");
        if (!made->file) {
            const DWORD rc = support_registry_error(errno);
            free_key(made);
            return rc;
        }
    }
    DWORD rc = support_registry_set_section(made);
    if (rc == ERROR_FILE_NOT_FOUND && made->section_pos >= 0 && (access & SUPPORT_REG_CREATE)) {
        rc = support_registry_insert_new_section(made, 0);
    }
    if (rc != 0) {
        made->flags |= SUPPORT_REG_SHARED;  // the caller still owns the lock
        support_registry_close(made);
        return rc;
    }
    *key = made;
    return 0;
}

DWORD support_registry_open(const char *path, DWORD access, TSupportRegistryKey_ **key) {
    if (!path || !key) return ERROR_INVALID_PARAMETER;
    HiveFile hive;
    if (const DWORD rc = open_hive(path, access, hive); rc != 0) return rc;
    const DWORD rc = open_key_in(hive, access, key);
    if (rc != 0) support::registry_unlock();
    return rc;
}

DWORD support_registry_close(TSupportRegistryKey_ *key) {
    if (!key) return 0;
    if (key->file) fclose(key->file);
    if (!(key->flags & SUPPORT_REG_SHARED)) support::registry_unlock();
    free_key(key);
    return 0;
}

DWORD support_registry_search_param(FILE *file, const char *name, long *position, char **value_text, char **value_name,
                                    DWORD *type) {
    if (!file) return ERROR_INVALID_PARAMETER;
    ParamScan scan;
    const DWORD rc = scan_params(file, name, scan);
    if (position) *position = rc == 0 ? scan.end : scan.after_last;
    if (rc != 0) return rc;
    if (type) *type = scan.type;
    if (value_text && !(*value_text = duplicate(scan.text))) return NTE_NO_MEMORY;
    if (value_name && !(*value_name = duplicate(scan.name))) return NTE_NO_MEMORY;
    return 0;
}

DWORD support_registry_find_(TSupportRegistryKey_ *key, const char *name, TSupportRegistryValue_ **value) {
    if (!key || !name || !value) return ERROR_INVALID_PARAMETER;
    if (key->values_pos < 0) return ERROR_FILE_NOT_FOUND;
    ParamScan scan;
    if (const DWORD rc = scan_own_params(key, name, scan, nullptr); rc != 0) return rc;
    auto *made = static_cast<TSupportRegistryValue_ *>(calloc(1, sizeof(TSupportRegistryValue_)));
    if (!made || !(made->value = duplicate(scan.text)) || !(made->name = duplicate(scan.name))) {
        old_support_registry_value_free(made);
        return NTE_NO_MEMORY;
    }
    made->type = scan.type;
    *value = made;
    return 0;
}

}  // extern "C"

DWORD support::registry::next_own_section(FILE *file, const char *key_path) {
    if (!file || !key_path) return ERROR_INVALID_PARAMETER;
    const auto names = split_key_path(key_path);
    return names.empty() ? ERROR_FILE_NOT_FOUND : seek_own_section(file, names);
}

DWORD support::registry::find_value(const char *key_path, const char *name, TSupportRegistryValue_ **value) {
    if (!key_path || !name || !value) return ERROR_INVALID_PARAMETER;
    HiveFile hive;
    FoundValue found;
    if (support::snapshot_in_force() != 0 && locate_hive(key_path, SUPPORT_REG_READ, hive) == 0) {
        HiveReads *reads = snapshot_reads(hive.path);
        const std::string memo_key = std::string(hive.key_path ? hive.key_path : "") + '\0' + name;
        if (reads && answer_from_snapshot(*reads, hive, name, memo_key, found)) return made_value(found, value);
        hive = HiveFile{};
    }
    if (const DWORD rc = open_hive(key_path, SUPPORT_REG_READ, hive); rc != 0) return rc;
    std::string bytes;
    // A scan after a miss seeks to where it starts, so the stream is left where the read ended.
    const bool read = read_whole(hive.file, bytes);
    const std::string memo_key = std::string(hive.key_path ? hive.key_path : "") + '\0' + name;
    if (read) keep_in_snapshot(hive.path, bytes);

    bool known = false;
    if (read) {
        const auto reads = reads_by_hive.find(hive.path);
        if (reads != reads_by_hive.end() && reads->second.bytes == bytes) {
            const auto hit = reads->second.found.find(memo_key);
            if (hit != reads->second.found.end()) {
                found = hit->second;
                known = true;
            }
        }
    }
    if (known) {
        fclose(hive.file);
    } else {
        found = scan_for_value(hive, name);
        if (read && is_kept_result(found.rc)) {
            if (reads_by_hive.size() >= kMaxHivesKept && !reads_by_hive.count(hive.path)) reads_by_hive.clear();
            HiveReads &reads = reads_by_hive[hive.path];
            if (reads.bytes != bytes || reads.found.size() >= kMaxReadsKept) {
                reads.bytes = std::move(bytes);
                reads.found.clear();
            }
            reads.found[memo_key] = found;
        }
    }
    if (HiveReads *mine = snapshot_reads(hive.path);
        mine && is_kept_result(found.rc) && mine->found.size() < kMaxReadsKept)
        mine->found[memo_key] = found;
    support::registry_unlock();
    return made_value(found, value);
}

namespace {

// A run of bytes of a hive file: from start up to end.
struct Span {
    long start = 0, end = 0;
};

// Rewrites the hive file without the spans (in file order, none overlapping), text put in place of the
// first. A change that takes several spans makes one copy: removing them one copy at a time, a failure
// after the first would leave the file half changed.
DWORD rewrite_hive(TSupportRegistryKey_ *key, const std::vector<Span> &spans, const char *text, int blank_line_first,
                   long *position) {
    if (!key || !key->file || spans.empty()) return ERROR_INVALID_PARAMETER;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].start < (i ? spans[i - 1].end : 0) || spans[i].end < spans[i].start)
            return ERROR_INVALID_PARAMETER;
    }
    support::snapshot_invalidate();
    // A hive file that is a symbolic link keeps it: the file the link names is replaced, in its own folder.
    std::string hive;
    if (const DWORD rc = link_target(key->file_path, hive); rc != 0) return rc;
    const std::string folder = folder_of(hive);
    std::string temporary = folder + "/bcXXXXXX";
    const int fd = an_mkstemp(temporary);
    // A folder the caller may not write to refuses the write as a read-only hive file does.
    if (fd < 0) return support_registry_error(errno);
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        const int error = errno;
        close(fd);
        an_remove(temporary);
        return support_registry_error(error);
    }

    // The error number of the step that failed, taken at once, before a later call can change it.
    int error = 0;
    const auto step = [&error](bool done) {
        if (!done) error = errno ? errno : EIO;
        return done;
    };
    char chunk[kCopyChunk];
    LineEnds ends;
    const auto copy = [&](long limit) {  // up to limit, or to the end of the file for -1
        while (limit < 0 || ftell(key->file) < limit) {
            const long left = limit < 0 ? static_cast<long>(sizeof chunk) : limit - ftell(key->file);
            const size_t want = static_cast<size_t>(std::min<long>(left, static_cast<long>(sizeof chunk)));
            const size_t got = fread(chunk, 1, want, key->file);
            ends.note(chunk, got);
            if (got > 0 && fwrite(chunk, 1, got, out) != got) return false;
            if (got < want) return limit < 0 && !ferror(key->file);
        }
        return true;
    };
    bool ok = step(fseek(key->file, 0, SEEK_SET) == 0) && step(copy(spans.front().start));
    // Text put after a last line without its newline would otherwise join that line, and text put after
    // a line ending in a backslash would become its continuation: an empty line ends such a line.
    if (ok && (text || blank_line_first) && !ends.at_line_start()) ok = step(putc('\n', out) != EOF);
    if (ok && (blank_line_first || (text && ends.continued()))) ok = step(putc('\n', out) != EOF);
    if (ok && text) ok = step(support_registry_put_value_(out, text) == 0);
    const long after_text = ftell(out);
    for (size_t i = 0; ok && i < spans.size(); ++i) {
        const long next = i + 1 < spans.size() ? spans[i + 1].start : -1;
        ok = step(fseek(key->file, spans[i].end, SEEK_SET) == 0) && step(copy(next));
    }

    // A copy that cannot take the hive's permission bits must not replace it.
    struct stat hive_status {};
    if (ok && fstat(fileno(key->file), &hive_status) == 0) {
        ok = step(fchmod(fileno(out), hive_status.st_mode & 07777) == 0);
    }
    // The new copy is complete on disk before it replaces the old one.
    ok = ok && step(fflush(out) == 0) && step(fsync(fileno(out)) == 0);
    const bool closed = fclose(out) == 0;
    ok = ok && step(closed);
    ok = ok && step(an_rename(temporary, hive) == 0);
    if (!ok) {
        an_remove(temporary);
        return support_registry_error(error);
    }
    fclose(key->file);
    key->file = support::support_an_fopen(hive.c_str(), "rb");
    if (!key->file) return NTE_PERM;
    // The rename itself is durable only once the folder that names the file is on disk.
    if (const int synced = sync_folder(folder); synced != 0) return support_registry_error(synced);
    if (position) *position = after_text;
    return 0;
}

}  // namespace

extern "C" {

int support_registry_put_value_(FILE *stream, const char *text) {
    std::string_view rest = text ? text : "";
    bool first = true;
    for (;;) {
        const size_t newline = rest.find('\n');
        const std::string_view piece = rest.substr(0, newline);
        if ((!first && fputs("  ", stream) < 0) || fwrite(piece.data(), 1, piece.size(), stream) != piece.size() ||
            putc('\n', stream) == EOF) {
            return -1;
        }
        first = false;
        if (newline == std::string_view::npos) return 0;
        rest.remove_prefix(newline + 1);
    }
}

DWORD support_registry_copy_block(TSupportRegistryKey_ *key, long start, long end, const char *text,
                                  int blank_line_first, long *position) {
    if (start < 0 || end < start) return ERROR_INVALID_PARAMETER;
    return rewrite_hive(key, {Span{start, end}}, text, blank_line_first, position);
}

DWORD support_registry_insert_new_section(TSupportRegistryKey_ *key, DWORD /*flags*/) {
    if (!key) return ERROR_INVALID_PARAMETER;
    if (!(key->access & SUPPORT_REG_CREATE) || key->section_pos < 0) return ERROR_FILE_NOT_FOUND;
    const std::string line = encode_section(split_key_path(key->key_path));
    long after = 0;
    if (const DWORD rc = support_registry_copy_block(key, key->section_pos, key->section_pos, line.c_str(), 1, &after);
        rc != 0) {
        return rc;
    }
    key->values_pos = after;
    key->section_pos = after - static_cast<long>(line.size()) - 1;
    key->section_depth = key->depth;
    return 0;
}

DWORD support_registry_put_value(TSupportRegistryKey_ *key, const char *name, const char *value_text) {
    if (!key || !name || !value_text) return ERROR_INVALID_PARAMETER;
    if (!(key->access & SUPPORT_REG_WRITE)) return NTE_PERM;
    if (key->values_pos < 0) {
        if (!(key->access & SUPPORT_REG_CREATE)) return ERROR_FILE_NOT_FOUND;
        if (const DWORD rc = support_registry_insert_new_section(key, 0); rc != 0) return rc;
    }
    ParamScan scan;
    long first_after_last = -1;
    const DWORD rc = scan_own_params(key, name, scan, &first_after_last);
    if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) return rc;
    const std::string line = encode_param(name, value_text);
    const long start = rc == 0 ? scan.start : first_after_last;
    const long end = rc == 0 ? scan.end : first_after_last;
    return support_registry_copy_block(key, start, end, line.c_str(), 0, nullptr);
}

DWORD support_registry_put_bool_(TSupportRegistryKey_ *key, const char *name, DWORD flag) {
    return support_registry_put_value(key, name, flag ? "true" : "false");
}

DWORD support_registry_put_long_(TSupportRegistryKey_ *key, const char *name, long number) {
    return support_registry_put_value(key, name, std::to_string(number).c_str());
}

DWORD support_registry_put_long_long_(TSupportRegistryKey_ *key, const char *name, int64_t number) {
    return support_registry_put_value(key, name, ("ll:" + std::to_string(static_cast<long long>(number))).c_str());
}

DWORD support_registry_put_hex_(TSupportRegistryKey_ *key, const char *name, DWORD size, const BYTE *data) {
    if (!name || (!data && size != 0)) return ERROR_INVALID_PARAMETER;
    return support_registry_put_value(key, name, value_text_hex(data, size, encode_name(name).size()).c_str());
}

DWORD support_registry_put_string_(TSupportRegistryKey_ *key, const char *name, const char *text) {
    if (!name || !text) return ERROR_INVALID_PARAMETER;
    return support_registry_put_value(key, name, value_text_string(text, encode_name(name).size()).c_str());
}

DWORD support_registry_put_multi_string_(TSupportRegistryKey_ *key, const char *name, const char *list) {
    if (!name || !list) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> strings;
    for (const char *item = list; *item; item += strlen(item) + 1) strings.emplace_back(item);
    return support_registry_put_value(key, name, value_text_multi_string(strings, encode_name(name).size()).c_str());
}

DWORD support_registry_delete_param_(TSupportRegistryKey_ *key, const char *name) {
    if (!key || !name) return ERROR_INVALID_PARAMETER;
    if (key->values_pos < 0) return ERROR_FILE_NOT_FOUND;
    // Every line of the name goes: one left behind would be read in place of the one deleted. All are
    // found before the file is touched, so that a malformed line after the first fails the call whole.
    ParamScan scan;
    DWORD rc = scan_own_params(key, name, scan, nullptr);
    const auto names = split_key_path(key->key_path);
    std::vector<Span> lines;
    while (rc == 0) {
        lines.push_back(Span{scan.start, scan.end});
        // The stream stands after the line found, in the rest of its section.
        scan = ParamScan{};
        if ((rc = scan_params(key->file, name, scan)) == ERROR_FILE_NOT_FOUND) {
            rc = scan_later_own_params(key->file, names, name, scan);
        }
    }
    if (rc != ERROR_FILE_NOT_FOUND || lines.empty()) return rc;
    return rewrite_hive(key, lines, nullptr, 0, nullptr);
}

DWORD support_registry_delete_section_(TSupportRegistryKey_ *key, const char *relative) {
    if (!key || !key->file) return ERROR_INVALID_PARAMETER;
    const auto names = split_key_path(join_key_path(key->key_path, relative));
    if (names.empty()) return ERROR_INVALID_PARAMETER;
    // Sections of the key that a hand appended apart from its block go too: a key reported deleted that
    // the next lookup still finds would be a failure reported as success. Every block is found before the
    // file is touched, so that a malformed section line after the first fails the call whole.
    std::vector<Span> blocks;
    DWORD rc = 0;
    for (long from = 0;; from = blocks.back().end) {
        SectionScan scan;
        if ((rc = scan_sections(key->file, names, true, false, scan, from)) != 0) break;
        blocks.push_back(Span{scan.first, scan.block_end});
    }
    if (rc != ERROR_FILE_NOT_FOUND || blocks.empty()) return rc;
    return rewrite_hive(key, blocks, nullptr, 0, nullptr);
}
}
