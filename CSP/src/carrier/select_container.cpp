// The container-selection window: its list is a container walk with unique names, each item carrying the reader
// it was found on; the window's answer names the chosen container.
#include <winapi/errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <winapi/sspi.h>

#include "carrier/enumeration.h"
#include "carrier/names.h"
#include "provider/kcar.h"
#include "random/screen.h"

namespace {

constexpr DWORD kUnique = 0x8, kQualified = 0x10, kContainerInfo = 0x400;
constexpr DWORD kWindowFailed = static_cast<DWORD>(SEC_E_INTERNAL_ERROR);  // SEC_E_INTERNAL_ERROR
constexpr size_t kItemText = 255;

struct SelectUser {
    _KV_CALL_CTX_ *ctx;
    _CRYPT_CONTAINER_ *container;
    void *reader_list;
    const char *carrier_type;
};

struct SelectWalk {
    void *walk;
    std::vector<BYTE> buffer;
    DWORD flags;
};

void CopyField(char *field, const char *text, size_t length) {
    const size_t taken = std::min(length, kItemText);
    std::memcpy(field, text, taken);
    field[taken] = '\0';
}

}  // namespace

DWORD selectwnd_enum_open(void *userData, void **state, DWORD flags) {
    auto *user = static_cast<SelectUser *>(userData);
    if (user == nullptr || state == nullptr) return ERROR_INVALID_PARAMETER;
    auto *walk = new (std::nothrow) SelectWalk{nullptr, {}, (flags & ~kQualified) | kUnique};
    if (walk == nullptr) return NTE_NO_MEMORY;
    DWORD maximum = 0;
    if (kcar_enum_containers_open(user->ctx, user->container, user->reader_list, user->carrier_type, &walk->walk,
                                  &maximum, walk->flags) != 0) {
        delete walk;
        return kWindowFailed;
    }
    walk->buffer.resize(maximum);
    *state = walk;
    return 0;
}

DWORD selectwnd_enum_next(void *userData, void *state, selectwnd_item *item) {
    auto *user = static_cast<SelectUser *>(userData);
    auto *walk = static_cast<SelectWalk *>(state);
    if (user == nullptr || walk == nullptr || item == nullptr) return kWindowFailed;
    std::fill(walk->buffer.begin(), walk->buffer.end(), 0);
    KvCBuffer record{static_cast<DWORD>(walk->buffer.size()), walk->buffer.data()};
    if (kcar_enum_containers_next(user->ctx, walk->walk, &record) != 0) return kWindowFailed;
    std::memset(item, 0, sizeof *item);
    const char *unique = reinterpret_cast<const char *>(walk->buffer.data());
    const size_t uniqueLength = strnlen(unique, record.length);
    if (uniqueLength + 1 >= record.length) return kWindowFailed;
    const char *name = unique + uniqueLength + 1;
    const size_t nameLength = strnlen(name, record.length - uniqueLength - 1);
    CopyField(item->unique_name, unique, uniqueLength);
    CopyField(item->container_name, name, nameLength);
    const TSupSysContext_ *reader = kcar_enum_containers_reader(walk->walk);
    if (reader == nullptr) return kWindowFailed;
    char text[512] = {};
    size_t length = sizeof text - 1;
    if (supsys_register_name(reader, &length, text) != 0) return kWindowFailed;
    CopyField(item->reader_name, text, strnlen(text, sizeof text));
    // The window answers "\\.\<this field>\<container>": it takes the reader's internal name, which names this
    // reader instance among the instances of its module (the module's nickname alone names none of them).
    char type[256] = {};
    char *internal = nullptr;
    if (get_reader_names(user->ctx, reader, type, &internal) != 0) return kWindowFailed;
    CopyField(item->nickname, internal, std::strlen(internal));
    rFreeMemory(user->ctx, internal, KV_POOL_DATA);
    std::memset(text, 0, sizeof text);
    length = sizeof text - 1;
    if (supsys_connect_current(reader, &length, text) != 0) return kWindowFailed;
    CopyField(item->connect, text, strnlen(text, sizeof text));
    const size_t texts = uniqueLength + 1 + nameLength + 1;
    if ((walk->flags & kContainerInfo) != 0 && texts + 2 <= record.length)
        std::memcpy(item->info, walk->buffer.data() + texts, 2);
    return 0;
}

DWORD selectwnd_enum_close(void *userData, void *state) {
    auto *user = static_cast<SelectUser *>(userData);
    auto *walk = static_cast<SelectWalk *>(state);
    if (walk == nullptr) return 0;
    if (user != nullptr) kcar_enum_containers_close(user->ctx, walk->walk);
    delete walk;
    return 0;
}

DWORD kcar_select_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, const char *carrierType,
                            DWORD flags, const char *, char *output, DWORD *length) {
    if (container == nullptr || output == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    SelectUser user{ctx, container, readerList, carrierType};
    selectwnd_config config{40, flags, &user, selectwnd_enum_open, selectwnd_enum_next, selectwnd_enum_close};
    char name[KV_SELECT_CONTAINER_OUT] = {};
    if (const DWORD rc = KvSelectContainer(&config, name); rc != 0) return rc;
    const DWORD needed = static_cast<DWORD>(strnlen(name, sizeof name - 1)) + 1;
    const DWORD given = *length;
    *length = needed;
    if (given < needed) return ERROR_MORE_DATA;
    std::memcpy(output, name, needed);
    output[needed - 1] = '\0';
    return 0;
}
