// The script reader: a directory reader whose folder is named by a configured program, run when the reader
// is locked and again when it is unlocked.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "fat12_internal.h"
#include "support/asuser.h"
#include "support/registry.h"
#include "support/users.h"

namespace zt::reader {

namespace {

constexpr char kItemPrefix[] = "\\Config\\KeyDevices\\";
constexpr char kLongNames[] = "\\config\\KeyDevices\\FAT12_NEW\\Default\\long_names";
constexpr char kAppPath[] = "\\Config\\apppath\\";
constexpr int kDeadlineMs = 5000;
std::atomic<int> scriptDeadlineMs{kDeadlineMs};
// The answer, its "/" and its terminator fill at most the answer buffer.
constexpr size_t kAnswerMax = kOutputLimit - 2;

// The item name of a configuration path below the prefix; false for a foreign path or a name that does not
// fit the nickname.
bool ItemOf(const char *path, size_t length, std::string &itemPath, std::string &item) {
    const size_t prefix = sizeof(kItemPrefix) - 1;
    if (path == nullptr || length < prefix || strncasecmp(path, kItemPrefix, prefix) != 0) return false;
    const std::string whole(path, strnlen(path, length));
    const size_t end = whole.find('\\', prefix);
    itemPath = whole.substr(0, end);
    item = whole.substr(prefix, end == std::string::npos ? std::string::npos : end - prefix);
    return item.size() < SUPSYS_TEXT_BUFFER;
}

// name=value with the whole entry cut to `limit` characters when one is given.
std::string Entry(const char *name, const std::string &value, size_t limit = std::string::npos) {
    return (std::string(name) + "=" + value).substr(0, limit);
}

std::vector<std::string> Environment(const TFat12Context_ *reader) {
    std::vector<std::string> entries;
    if (reader->base_path != nullptr) entries.push_back(Entry("path", reader->base_path));
    char serial[32];
    snprintf(serial, sizeof(serial), "%08lx", static_cast<unsigned long>(reader->volume_serial));
    entries.push_back(Entry("volume_serial", serial, 22));
    if (reader->volume_label != nullptr) entries.push_back(Entry("volume_label", reader->volume_label));
    if (reader->item_path != nullptr) entries.push_back(Entry("path_to_item", reader->item_path));
    entries.push_back(Entry("nickname", reader->nickname));
    entries.push_back(Entry("connect", reader->connect));
    uint32_t euid = 0, egid = 0;
    support_user_id_ex(nullptr, nullptr, &euid, &egid);
    entries.push_back(Entry("uid", std::to_string(static_cast<int>(getuid())), 12));
    entries.push_back(Entry("gid", std::to_string(static_cast<int>(getgid())), 12));
    entries.push_back(Entry("euid", std::to_string(static_cast<int>(euid)), 13));
    entries.push_back(Entry("egid", std::to_string(static_cast<int>(egid)), 13));
    return entries;
}

// The configured program of the reader's item: empty when the item names none or it cannot be run.
std::string Script(const TFat12Context_ *reader) {
    if (reader->item_path == nullptr) return {};
    const std::string name = ConfigString(std::string(reader->item_path) + "\\Script");
    if (name.empty()) return {};
    const std::string program = ConfigString(kAppPath + name);
    return IsRunnable(program) ? program : std::string();
}

int RunScript(const TFat12Context_ *reader, const std::string &program, const char *argument, std::string *answer) {
    const std::vector<std::string> entries = Environment(reader);
    std::vector<const char *> envp;
    for (const std::string &entry : entries) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    const char *argv[] = {program.c_str(), argument, nullptr};
    return RunProgram({argv, envp.data(), true, answer != nullptr, scriptDeadlineMs.load()}, answer);
}

// The folder the script answered: its first line, ending in "/"; false for an empty or oversized line.
bool Folder(std::string answer, std::string &folder) {
    const size_t newline = answer.find('\n');
    if (newline != std::string::npos) answer.resize(newline);
    if (answer.empty() || answer.size() > kAnswerMax) return false;
    if (answer.back() != '/') answer += '/';
    folder = answer;
    return true;
}

bool IsDirectory(const std::string &path) {
    struct stat info {};
    const int rc = support::as_thread_user(
        {"default_stat", __LINE__}, [&] { return stat(path.c_str(), &info); }, [](int, int) {});
    return rc == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void SetScriptDeadline(int milliseconds) { scriptDeadlineMs = milliseconds; }

DWORD RegisterItem(void *, void *block) {
    auto *registration = static_cast<TSupSysRegisterBlock_ *>(block);
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    TFat12Context_ *made = NewContext();
    if (made == nullptr) return NTE_NO_MEMORY;
    long longNames = 0;
    made->long_names = support_registry_get_long(kLongNames, &longNames) == 0 && longNames != 0;
    std::string itemPath, item;
    if (!ItemOf(registration->section, registration->section_length, itemPath, item)) {
        FreeContext(made);
        return SCARD_E_READER_UNAVAILABLE;
    }
    if (!ReplaceText(&made->item_path, itemPath.c_str())) {
        FreeContext(made);
        return NTE_NO_MEMORY;
    }
    memcpy(made->nickname, item.c_str(), item.size() + 1);
    if (const DWORD status = OpenMutex(made); status != 0) {
        FreeContext(made);
        return status;
    }
    if (const DWORD status = TakeLibraryReference(); status != 0) {
        FreeContext(made);
        return status;
    }
    registration->handler_context = made;
    return 0;
}

DWORD CarrierType(void *, void *block) {
    struct Query {
        char buffer[SUPSYS_TEXT_BUFFER];
        const char *path;
    };
    auto *query = static_cast<Query *>(block);
    if (query == nullptr || query->path == nullptr) return ERROR_NOT_SUPPORTED;
    std::string itemPath, item;
    if (!ItemOf(query->path, strlen(query->path), itemPath, item)) return ERROR_NOT_SUPPORTED;
    memcpy(query->buffer, item.c_str(), item.size() + 1);
    return 0;
}

DWORD ScriptLock(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->locked) return 0;
    if (ubi_mutex_lock(reader->mutex) != 0) return SCARD_W_CANCELLED_BY_USER;
    const std::string program = Script(reader);
    std::string answer, folder;
    if (!program.empty() && RunScript(reader, program, "lock", &answer) == 0 && Folder(answer, folder) &&
        IsDirectory(folder) && ReplaceText(&reader->base_path, folder.c_str())) {
        reader->locked = 1;
        return 0;
    }
    ubi_mutex_unlock(reader->mutex);
    return SCARD_E_READER_UNAVAILABLE;
}

// The script's folder stays the base path after the unlock.
DWORD ScriptUnlock(void *context, void *) {
    TFat12Context_ *reader = Of(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (!reader->locked) return 0;
    const std::string program = Script(reader);
    if (!program.empty()) RunScript(reader, program, "unlock", nullptr);
    reader->locked = 0;
    ubi_mutex_unlock(reader->mutex);
    return 0;
}

}  // namespace zt::reader
