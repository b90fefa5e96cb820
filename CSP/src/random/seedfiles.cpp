// The seed-file random sources: stocks of single-use 36-byte records (32 random bytes and a check word)
// prepared per installation and consumed from the end. "KVSD" keeps two mirrored files with a CRC-32 in
// every record, "DSRF" two mirrored files without a check, "DSRF_EX" eight files combined by XOR.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <secmem/secmem.h>
#include <support/paths.h>
#include <support/registry.h>
#include <support/resource.h>
#include <support/ubimutex.h>
#include <support/users.h>
#include <winapi/errors.h>

#include "random/module_answers.h"
#include "random/rndm.h"
#include "random/seedfiles.h"

namespace {

constexpr uint64_t kRecord = 36;
constexpr uint64_t kData = 32;
constexpr DWORD kNotEnoughSeed = 8;

struct Stock {
    const char *nickname;
    DWORD files;
    const char *prefix;
    const char *configKey;
    DWORD type;
};
const Stock kStocks[] = {
    {"DSRF", 2, "/db", "\\config\\Random\\DSRF\\Default\\", RNDM_TYPE_SILENT | RNDM_TYPE_ENGINE | RNDM_TYPE_SEED_FILES},
    {"KVSD", 2, "/db", "\\config\\Random\\KVSD\\Default\\", RNDM_TYPE_SILENT | RNDM_TYPE_ENGINE},
    {"DSRF_EX", 8, "/hdb", "\\config\\Random\\DSRF_EX\\Default\\",
     RNDM_TYPE_SILENT | RNDM_TYPE_ENGINE | RNDM_TYPE_SEED_FILES},
};

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool LengthOf(FILE *file, uint64_t *length) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return false;
    *length = static_cast<uint64_t>(st.st_size);
    return true;
}

bool ReadAt(FILE *file, uint64_t offset, BYTE *out, uint64_t length) {
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, length, file) == length;
}

// Zeros over what was read, then the file cut to start: no record is served twice.
bool Consume(FILE *file, uint64_t start, uint64_t length) {
    std::vector<BYTE> zeros(length);
    if (std::fseek(file, static_cast<long>(start), SEEK_SET) != 0 ||
        std::fwrite(zeros.data(), 1, length, file) != length || std::fflush(file) != 0)
        return false;
    uint64_t now = 0;
    return ftruncate(fileno(file), static_cast<off_t>(start)) == 0 && LengthOf(file, &now) && now == start;
}

void CutAll(const std::vector<File> &files, uint64_t length) {
    for (const File &file : files) {
        std::fflush(file.get());
        if (ftruncate(fileno(file.get()), static_cast<off_t>(length)) != 0) continue;
    }
}

bool RecordChecks(const BYTE *record) {
    DWORD stored;
    std::memcpy(&stored, record + kData, 4);
    return static_cast<DWORD>(crc32(0, record, kData)) == stored;
}

// The two mirrors of DSRF: records without a check, a partial record at the end served first.
DWORD ReadMirrors(const std::vector<File> &files, BYTE *out, uint64_t n) {
    uint64_t a = 0, b = 0;
    if (!LengthOf(files[0].get(), &a) || !LengthOf(files[1].get(), &b)) return NTE_PROVIDER_DLL_FAIL;
    const uint64_t D = std::min(a, b), g = D % kRecord;
    const uint64_t h = (g >= 1 && g <= kData) ? g : 0;
    uint64_t r = n;
    if (h < n) {
        r = n + 4 * ((n - h + kData - 1) / kData);
        if (g >= kData + 1) r = r + g - kRecord;
    }
    if (D < r) return NTE_PROVIDER_DLL_FAIL;
    const uint64_t start = D - r;
    zt::SecretBytes first(r), second(r);
    if (!ReadAt(files[0].get(), start, first.data(), r) || !ReadAt(files[1].get(), start, second.data(), r) ||
        std::memcmp(first.data(), second.data(), r) != 0)
        return NTE_PROVIDER_DLL_FAIL;
    uint64_t done = 0, at = 0;
    uint64_t piece = kData - std::min<uint64_t>(kData, start % kRecord);
    while (done < n) {
        const uint64_t take = std::min(piece, n - done);
        std::memcpy(out + done, first.data() + at, take);
        done += take;
        at += take + (kRecord - kData);
        piece = kData;
    }
    for (const File &file : files)
        if (!Consume(file.get(), start, r)) return NTE_PROVIDER_DLL_FAIL;
    return 0;
}

// KVSD (checked mirrors) and DSRF_EX (files combined by XOR): whole records from the end.
DWORD ReadRecords(DWORD index, const std::vector<File> &files, BYTE *out, uint64_t n) {
    std::vector<uint64_t> lengths(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (!LengthOf(files[i].get(), &lengths[i])) return NTE_BAD_DATA;
    const uint64_t smallest = *std::min_element(lengths.begin(), lengths.end());
    if (*std::max_element(lengths.begin(), lengths.end()) != smallest) {
        CutAll(files, smallest - smallest % kRecord);
        return NTE_BAD_DATA;
    }
    const uint64_t E = smallest, u = E % kRecord;
    if (index == SEED_STOCK_KVSD && u != 0) {
        CutAll(files, E - u);
        return NTE_BAD_DATA;
    }
    const uint64_t G = kRecord * ((n + kData - 1) / kData);
    if (E - u < G) {
        CutAll(files, 0);
        return kNotEnoughSeed;
    }
    const uint64_t start = E - u - G;
    zt::SecretBytes records(G);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!ReadAt(files[i].get(), start, records.data(), G)) return NTE_PROVIDER_DLL_FAIL;
        for (uint64_t at = 0, done = 0; at < G; at += kRecord, done += kData) {
            const BYTE *record = records.data() + at;
            const uint64_t take = std::min(kData, n - std::min(n, done));
            if (index == SEED_STOCK_KVSD && !RecordChecks(record)) return NTE_PROVIDER_DLL_FAIL;
            if (i == 0) {
                std::memcpy(out + done, record, take);
            } else if (index == SEED_STOCK_KVSD) {
                if (std::memcmp(out + done, record, take) != 0) return NTE_PROVIDER_DLL_FAIL;
            } else {
                for (uint64_t k = 0; k < take; ++k) out[done + k] ^= record[k];
            }
        }
    }
    for (const File &file : files)
        if (!Consume(file.get(), start, G)) return NTE_PROVIDER_DLL_FAIL;
    return 0;
}

}  // namespace

namespace zt::random {

DWORD uni_get_files_list(DWORD index, std::vector<std::string> *paths) {
    if (index > SEED_STOCK_DSRF_EX) return ERROR_NOT_SUPPORTED;
    if (paths == nullptr) return NTE_PROVIDER_DLL_FAIL;
    const Stock &stock = kStocks[index];
    paths->clear();
    for (DWORD i = 1; i <= stock.files; ++i) {
        const std::string relative = std::string(stock.prefix) + std::to_string(i) + "/kis_1";
        const std::string key = std::string(stock.configKey) + relative;
        DWORD size = 0;
        DWORD rc = support_registry_get_string(key.c_str(), &size, nullptr);
        if (rc == 0) {
            std::string path(size + 1, '\0');
            rc = support_registry_get_string(key.c_str(), &size, path.data());
            if (rc != 0) return rc;
            path.resize(std::strlen(path.c_str()));
            paths->push_back(path);
        } else if (rc == ERROR_FILE_NOT_FOUND) {
            const TCspPaths_ *tree = csp_get_paths();
            if (tree == nullptr) return NTE_NO_MEMORY;
            paths->push_back(std::string(tree->path[CSP_PATH_DSRF]) + "/" + relative);
        } else {
            return rc;
        }
    }
    return 0;
}

namespace {

// The caller's user ids in force around the file operations (nothing to do unless the engine acts for
// users in its delayed mode).
class CallerIds {
public:
    CallerIds() : inForce_(support_thread_actualize_uids() == 0) {}
    ~CallerIds() {
        if (inForce_) support_thread_deactualize_uids();
    }
    bool inForce() const { return inForce_; }

private:
    bool inForce_;
};

// The process's own user ids for the life of the scope; the caller's ids come back at its end when
// they were others.
class ProcessIds {
public:
    ProcessIds() {
        if (support_user_id_ex(nullptr, nullptr, &uid_, &gid_) != 0) return;
        support_revert_to_self();
        uint32_t uid = 0, gid = 0;
        restore_ = support_user_id_ex(nullptr, nullptr, &uid, &gid) != 0 || uid != uid_ || gid != gid_;
    }
    ~ProcessIds() {
        if (restore_) support_impersonate_user_by_uids(uid_, gid_);
    }
    ProcessIds(const ProcessIds &) = delete;
    ProcessIds &operator=(const ProcessIds &) = delete;

private:
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    bool restore_ = false;
};

DWORD ReadStock(DWORD index, BYTE *out, DWORD length, const std::vector<std::string> &paths) {
    std::vector<File> files;
    for (const std::string &path : paths) {
        files.emplace_back(std::fopen(path.c_str(), "r+b"));
        if (!files.back()) return NTE_BAD_DATA;
    }
    if (files.empty()) return NTE_PROVIDER_DLL_FAIL;
    return index == SEED_STOCK_DSRF ? ReadMirrors(files, out, length) : ReadRecords(index, files, out, length);
}

}  // namespace

DWORD read_rndm(DWORD index, BYTE *out, DWORD length, const std::vector<std::string> &paths) {
    CallerIds ids;
    if (!ids.inForce()) return NTE_PERM;
    return ReadStock(index, out, length, paths);
}

DWORD uni_rndm(DWORD index, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *request = static_cast<TSupSysRandomBlock_ *>(block);
    if (request->length == 0) return 0;
    if (request->buffer == nullptr) return ERROR_INVALID_PARAMETER;
    // The seed files belong to the installation: their paths are looked up as the process itself.
    ProcessIds own;
    std::vector<std::string> paths;
    if (const DWORD rc = uni_get_files_list(index, &paths); rc != 0) return rc;
    TUbiMutex_ *mutex = nullptr;
    if (ubi_mutex_open(&mutex, "dsrf_mutex", UBI_MUTEX_BY_NAME) != 0) return NTE_PROVIDER_DLL_FAIL;
    if (ubi_mutex_lock(mutex) != 0) {
        ubi_mutex_close(mutex);
        return NTE_PROVIDER_DLL_FAIL;
    }
    const DWORD rc = read_rndm(index, request->buffer, static_cast<DWORD>(request->length), paths);
    ubi_mutex_unlock(mutex);
    ubi_mutex_close(mutex);
    return rc;
}

DWORD uni_register(DWORD index) {
    std::vector<std::string> paths;
    if (const DWORD rc = uni_get_files_list(index, &paths); rc != 0) return rc;
    CallerIds ids;
    if (!ids.inForce()) return NTE_PERM;
    for (const std::string &path : paths) {
        File file(std::fopen(path.c_str(), "r+b"));
        if (!file) return NTE_PROVIDER_DLL_FAIL;
    }
    return 0;
}

}  // namespace zt::random

namespace {

SUPPORT_DEFINE_RESOURCE(DSRF_RESOURCE, DSRF_once_init, "librdrdsrf.cat", "Zentaro");

// The module texts of KVSD in its catalogue.
const TSupSysIdsRow_ KVSD_IDS[] = {{SUPSYS_KIND_TEXT, 0x1000, 6}};

DWORD Instance(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupportResource_ **>(block) = &DSRF_RESOURCE;
    return 0;
}

DWORD kvsd_info_ids(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    ids->count = std::size(KVSD_IDS);
    ids->rows = KVSD_IDS;
    return 0;
}

DWORD Unregister(void *, void *block) { return block == nullptr ? ERROR_INVALID_PARAMETER : 0; }

template <DWORD Index>
struct SeedModule {
    static DWORD nickname(void *, void *block) { return zt::random::AnswerNickname(block, kStocks[Index].nickname); }
    static DWORD type(void *, void *block) { return zt::random::AnswerType(block, kStocks[Index].type); }
    static DWORD registered(void *, void *block) {
        return block == nullptr ? ERROR_INVALID_PARAMETER : zt::random::uni_register(Index);
    }
    static DWORD random(void *, void *block) { return zt::random::uni_rndm(Index, block); }
    static constexpr TSupSysFunction_ functions[] = {
        {SUPSYS_FUN_INFO_NICKNAME, nickname},
        {SUPSYS_FUN_INFO_INSTANCE, Instance},
        {SUPSYS_FUN_INFO_FLAGS, zt::random::AnswerModuleFlags},
        {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
        {SUPSYS_FUN_RANDOM_TYPE, type},
        {SUPSYS_FUN_REGISTER, registered},
        {SUPSYS_FUN_UNREGISTER, Unregister},
        {SUPSYS_FUN_RANDOM, random},
    };
    static_assert(supsys_table_sorted(functions), "the dispatcher searches sorted tables");
    static constexpr TSupSysFunctionTable_ table = {std::size(functions), functions};
};

// KVSD answers its catalogue's id table as well.
constexpr TSupSysFunction_ kKvsdFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, SeedModule<SEED_STOCK_KVSD>::nickname},
    {SUPSYS_FUN_INFO_INSTANCE, Instance},
    {SUPSYS_FUN_INFO_IDS, kvsd_info_ids},
    {SUPSYS_FUN_INFO_FLAGS, zt::random::AnswerModuleFlags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_RANDOM_TYPE, SeedModule<SEED_STOCK_KVSD>::type},
    {SUPSYS_FUN_REGISTER, SeedModule<SEED_STOCK_KVSD>::registered},
    {SUPSYS_FUN_UNREGISTER, Unregister},
    {SUPSYS_FUN_RANDOM, SeedModule<SEED_STOCK_KVSD>::random},
};
static_assert(supsys_table_sorted(kKvsdFunctions), "the dispatcher searches sorted tables");
constexpr TSupSysFunctionTable_ kKvsdTable = {std::size(kKvsdFunctions), kKvsdFunctions};

}  // namespace

extern "C" {

const TSupSysFunctionTable_ *dsrf_rndm_get_table(void) { return &SeedModule<SEED_STOCK_DSRF>::table; }
const TSupSysFunctionTable_ *kvsd_rndm_get_table(void) { return &kKvsdTable; }
const TSupSysFunctionTable_ *dsrf_ex_rndm_get_table(void) { return &SeedModule<SEED_STOCK_DSRF_EX>::table; }

}  // extern "C"
