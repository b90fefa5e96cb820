// Walks over the readers and over the containers of every carrier, one record per call. Each walk keeps a probe
// context that is made afresh for every reader and never holds the reader's lock between calls.
#include <winapi/errors.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "carrier/carrier_files.h"
#include "carrier/choice.h"
#include "carrier/context.h"
#include "carrier/enumeration.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "container/configuration.h"
#include "container/container_info.h"
#include "container/container_params.h"
#include "container/header.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"

namespace {

// What the provider holds for an enumeration that was never started.
void *const kNeverStarted = reinterpret_cast<void *>(~uintptr_t{0});
constexpr DWORD kReaderFlagsAllowed = 0x01 | 0x02 | 0x20 | 0x40;
constexpr DWORD kReaderPerApplet = 0x20, kReaderInsertedOnly = 0x40;
constexpr DWORD kReaderRecordMax = 298;
constexpr DWORD kUnique = 0x8, kQualified = 0x10, kMachine = 0x20, kFilterByType = 0x100, kContainerInfo = 0x400;
constexpr char kNoMedia[] = "NO_MEDIA", kNoUnique[] = "NO_UNIQUE", kReaderPrefix[] = "\\\\.\\";
// The support flag of a reader with a unique number.
constexpr DWORD kSupportUnique = 1;

// The reader's registered name (pool 3), or null.
char *RegisteredName(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader) {
    size_t length = 0;
    if (supsys_register_name(reader, &length, nullptr) != 0) return nullptr;
    std::vector<char> name(length + 1, '\0');
    if (supsys_register_name(reader, &length, name.data()) != 0) return nullptr;
    name.back() = '\0';
    return zt::carrier::CopyText(ctx, name.data());
}

// Reader and carrier connected, the reader captured; a failure leaves the reader released.
DWORD ConnectCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    DWORD applets = 0;
    DWORD rc = car_capture_reader(ctx, container, params);
    if (rc == 0) rc = car_connect_carrier(ctx, container, params, &applets);
    if (rc != 0) car_release_reader(params);
    return rc;
}

// The unique number is read again for the next record: another carrier may be in the reader by then.
void ForgetUnique(_KV_CALL_CTX_ *ctx, current_params *params) {
    if (params != nullptr && params->names != nullptr && zt::carrier::ReaderSupports(params->reader, kSupportUnique))
        zt::carrier::FreeDataText(ctx, &params->names->media_unique);
}

bool GetTypes(_KV_CALL_CTX_ *ctx, kcar_carrier_types *types) {
    return kcar_get_carrier_types(ctx, reinterpret_cast<BYTE *>(types)) != FALSE;
}

}  // namespace

// ---- Readers --------------------------------------------------------------------------------------------------------

struct kcar_enum_readers_state {
    _CRYPT_CONTAINER_ *container;
    current_params *params;
    DWORD applet;
    TSupSysFind_ *search;
    DWORD flags;
    DWORD scanning;
    DWORD found;
    char *registered_name;
    kcar_carrier_types carrier_types;
};

namespace {

void FreeReadersState(_KV_CALL_CTX_ *ctx, kcar_enum_readers_state *state) {
    zt::carrier::FreeDataText(ctx, &state->registered_name);
    if (state->search != nullptr) supsys_find_close(state->search);
    if (state->params != nullptr) delete_current_params(ctx, state->container, state->params, FALSE, FALSE);
    rFreeMemory(ctx, state, KV_POOL_DATA);
}

// Writes the record, shortening the registered name first and then the media text so that it never passes the
// maximum; false when even the internal name does not fit.
bool WriteReaderRecord(_KV_CALL_CTX_ *ctx, const kcar_enum_readers_state *state, const char *media,
                       KvCBuffer *buffer) {
    const current_params *params = state->params;
    const char *registered = state->registered_name != nullptr ? state->registered_name : "";
    const char *internal = params->names->reader_name != nullptr ? params->names->reader_name : "";
    const size_t internalLength = std::strlen(internal);
    const size_t fixed = internalLength + 1 + 1 + 1 + (media != nullptr ? 1 : 0);  // NULs and the flags byte
    if (fixed > kReaderRecordMax) {
        // The reason before the name: a name too long for the record would push it out of the trace line.
        KVC_TRACE_ERROR(ctx, ": a reader is passed over, as its name does not fit a reader record: \"%s\".", internal);
        return false;
    }
    size_t room = kReaderRecordMax - fixed;
    size_t registeredLength = std::strlen(registered);
    size_t mediaLength = media != nullptr ? std::strlen(media) : 0;
    if (registeredLength + mediaLength > room) {
        registeredLength = room > mediaLength ? room - mediaLength : 0;
        if (mediaLength > room - registeredLength) mediaLength = room - registeredLength;
    }
    BYTE *out = buffer->data;
    size_t at = 0;
    const auto put = [&](const char *text, size_t length) {
        std::memcpy(out + at, text, length);
        at += length;
        out[at++] = 0;
    };
    put(registered, registeredLength);
    put(internal, internalLength);
    if (media != nullptr) put(media, mediaLength);
    out[at++] = get_carrier_flags(params);
    buffer->length = static_cast<DWORD>(at);
    return true;
}

// The next usable reader into the probe context: 0, or 259 when the list is done.
DWORD TakeReader(_KV_CALL_CTX_ *ctx, kcar_enum_readers_state *state, const char *carrierType) {
    zt::carrier::FreeDataText(ctx, &state->registered_name);
    for (;;) {
        TSupSysContext_ *reader = nullptr;
        if (supsys_find_next_cc(ctx, state->search, &reader) != 0) return ERROR_NO_MORE_ITEMS;
        char *registered = RegisteredName(ctx, reader);
        if (registered == nullptr || remake_current_params(ctx, state->container, &state->params) != 0) {
            zt::carrier::FreeDataText(ctx, &registered);
            supsys_context_free(reader);
            continue;
        }
        state->params->reader = reader;
        if (add_reader_names_2_carrier_name(ctx, reader, state->params->names) != 0 ||
            (carrierType != nullptr && strcasecmp(state->params->names->carrier_type, carrierType) != 0)) {
            zt::carrier::FreeDataText(ctx, &registered);
            continue;
        }
        state->registered_name = registered;
        state->applet = 0;
        return 0;
    }
}

}  // namespace

DWORD kcar_get_enum_readers_maxlen(void) { return kReaderRecordMax; }

DWORD kcar_enum_readers_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, void **out,
                             DWORD flags, DWORD *maxLength) {
    if (container == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    if ((flags & ~kReaderFlagsAllowed) != 0) return NTE_BAD_FLAGS;
    auto *list = static_cast<rdr_list *>(readerList);
    if (list == nullptr || list->modules == nullptr) return NTE_PROVIDER_DLL_FAIL;
    auto *state = static_cast<kcar_enum_readers_state *>(rAllocMemory(ctx, sizeof(kcar_enum_readers_state),
                                                                       KV_POOL_DATA));
    if (state == nullptr) return NTE_NO_MEMORY;
    std::memset(state, 0, sizeof *state);
    state->container = container;
    state->flags = flags;
    DWORD positions = 0;
    get_start_auth_positions(ctx, container->acquireFlags, &positions);
    DWORD rc = create_new_current_params(ctx, container->acquireFlags, nullptr, nullptr, nullptr, list, positions,
                                         &state->params);
    if (rc == 0 && !GetTypes(ctx, &state->carrier_types)) rc = NTE_PROVIDER_DLL_FAIL;
    if (rc == 0 && supsys_find_open(list->modules, &state->search) != 0) {
        state->search = nullptr;
        rc = NTE_PROVIDER_DLL_FAIL;
    }
    if (rc != 0) {
        FreeReadersState(ctx, state);
        return rc;
    }
    *out = state;
    if (maxLength != nullptr) *maxLength = kReaderRecordMax;
    return 0;
}

DWORD kcar_enum_readers_next(_KV_CALL_CTX_ *ctx, void *enumeration, const char *carrierType, KvCBuffer *buffer) {
    auto *state = static_cast<kcar_enum_readers_state *>(enumeration);
    if (state == nullptr || buffer == nullptr) return ERROR_NO_MORE_ITEMS;
    if (buffer->data == nullptr) {
        buffer->length = kReaderRecordMax;
        return 0;
    }
    if (buffer->length < kReaderRecordMax) {
        buffer->length = kReaderRecordMax;
        return ERROR_MORE_DATA;
    }
    current_params *params = nullptr;
    const auto record = [&](const char *media) {
        const bool written = WriteReaderRecord(ctx, state, media, buffer);
        car_release_reader(params);
        return written;
    };
    for (;;) {
        if (state->scanning == 0) {
            if (const DWORD rc = TakeReader(ctx, state, carrierType); rc != 0) return rc;
            params = state->params;
            if ((state->flags & kReaderInsertedOnly) != 0) {
                if ((params->reader_state & READER_CONNECTED) == 0 &&
                    (supsys_connect(params->reader) != 0 || ConnectCarrier(ctx, state->container, params) != 0)) {
                    car_release_reader(params);
                    continue;
                }
                car_release_reader(params);
            }
            if ((state->flags & kReaderPerApplet) == 0) {
                if (record(nullptr)) return 0;
                continue;
            }
            state->found = 0;
            if (supsys_connect(params->reader) != 0 || ConnectCarrier(ctx, state->container, params) != 0) {
                if (record(kNoMedia)) return 0;
                continue;
            }
            state->applet = 0;
            state->scanning = 1;
        }
        params = state->params;
        while (state->applet < params->applet_count) {
            const DWORD applet = state->applet++;
            if (car_select_applet(ctx, state->container, params, applet, 1) != 0 ||
                !is_valid_applet(params, 0, &state->carrier_types))
                continue;
            state->found = 1;
            char *unique = nullptr;
            const bool known = get_unique_number(ctx, state->container, params, &unique) == 0 && unique != nullptr;
            const bool written = record(known ? unique : kNoUnique);
            zt::carrier::FreeDataText(ctx, &unique);
            if (written) return 0;
        }
        state->scanning = 0;
        if (state->found == 0 && record(kNoMedia)) return 0;
        car_release_reader(params);
    }
}

void kcar_enum_readers_close(_KV_CALL_CTX_ *ctx, void *enumeration) {
    if (enumeration != nullptr) FreeReadersState(ctx, static_cast<kcar_enum_readers_state *>(enumeration));
}

// ---- Containers -----------------------------------------------------------------------------------------------------

struct kcar_enum_containers_state {
    _CRYPT_CONTAINER_ *container;
    current_params *params;
    DWORD applet;
    TRdrFolderEnum_ *folder_search;
    TSupSysFind_ *search;
    DWORD flags;
    uint64_t folder_name_max;
    char *media_filter;
    char *reader_filter;
    kcar_carrier_types carrier_types;
    DWORD stage;
    // The record made but not yet handed over (it did not fit the caller's buffer), and the end reached.
    BYTE *pending;
    DWORD pending_length;
    DWORD ended;
};

namespace {

void CloseFolderSearch(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state) {
    if (state->folder_search != nullptr && state->params != nullptr)
        car_folder_enum_close(ctx, state->container, state->params, state->folder_search);
    state->folder_search = nullptr;
}

void DropPending(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state) {
    if (state->pending != nullptr) rFreeMemory(ctx, state->pending, KV_POOL_DATA);
    state->pending = nullptr;
    state->pending_length = 0;
}

void FreeContainersState(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state) {
    CloseFolderSearch(ctx, state);
    if (state->search != nullptr) supsys_find_close(state->search);
    zt::carrier::FreeDataText(ctx, &state->media_filter);
    zt::carrier::FreeDataText(ctx, &state->reader_filter);
    DropPending(ctx, state);
    if (state->params != nullptr) delete_current_params(ctx, state->container, state->params, FALSE, FALSE);
    rFreeMemory(ctx, state, KV_POOL_DATA);
}

// The record of the container the probe context is on, from its formatted name; it becomes the pending record.
DWORD MakeContainerRecord(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state, const char *name, bool inFolder,
                          bool exportable) {
    const carrier_names *names = state->params->names;
    const char *containerName = names != nullptr ? names->container_name : nullptr;
    if (name == nullptr || containerName == nullptr) return NTE_FAIL;
    const DWORD flags = state->flags;
    std::string record;
    if ((flags & (kUnique | kQualified)) == (kUnique | kQualified)) {
        if (names->reader_name == nullptr) return NTE_FAIL;
        record.append(name).push_back('\0');
        record.append(kReaderPrefix).append(names->reader_name).append("\\").append(containerName).push_back('\0');
    } else if ((flags & kUnique) != 0) {
        record.append(name).push_back('\0');
        record.append(containerName).push_back('\0');
    } else if ((flags & kQualified) != 0) {
        record.append(name).push_back('\0');
    } else {
        record.append(containerName).push_back('\0');
    }
    if ((flags & kContainerInfo) != 0) {
        record.push_back(inFolder ? 1 : 0);
        record.push_back(exportable ? 1 : 0);
    }
    auto *bytes = static_cast<BYTE *>(rAllocMemory(ctx, record.size(), KV_POOL_DATA));
    if (bytes == nullptr) return NTE_NO_MEMORY;
    std::memcpy(bytes, record.data(), record.size());
    state->pending = bytes;
    state->pending_length = static_cast<DWORD>(record.size());
    return 0;
}

// Every key of the header's container may be exported, and it has a first key.
bool AllExportable(const FKCKCRead *info) {
    if ((info->flags & FKC_READ_FIRST_EMPTY) != 0 || (info->keys[0].attributes & 0x01) == 0) return false;
    return (info->flags & FKC_READ_SECOND_KEY) == 0 || (info->keys[1].attributes & 0x01) != 0;
}

// Stage 0: the next reader whose carrier connects (and passes the filters) into a fresh probe context.
DWORD NextReader(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state) {
    for (;;) {
        CloseFolderSearch(ctx, state);
        if (remake_current_params(ctx, state->container, &state->params) != 0) return NTE_FAIL;
        state->applet = 0;
        TSupSysContext_ *reader = nullptr;
        if (supsys_find_next_cc(ctx, state->search, &reader) != 0) return ERROR_NO_MORE_ITEMS;
        current_params *params = state->params;
        params->reader = reader;
        if (supsys_connect(reader) != 0) continue;
        if (state->media_filter != nullptr || state->reader_filter != nullptr) {
            char type[256] = {};
            char *readerName = nullptr;
            if (get_reader_names(ctx, reader, type, &readerName) != 0) continue;
            const bool other = (state->media_filter != nullptr && strcasecmp(type, state->media_filter) != 0) ||
                               (state->reader_filter != nullptr && strcasecmp(readerName, state->reader_filter) != 0);
            zt::carrier::FreeDataText(ctx, &readerName);
            if (other) continue;
        }
        if (ConnectCarrier(ctx, state->container, params) != 0 ||
            car_local_machine(ctx, state->container, params, (state->flags & kMachine) != 0 ? 1 : 0) != 0) {
            car_release_reader(params);
            continue;
        }
        state->stage = 1;
        return 0;
    }
}

// The filter on the provider type: the configuration's word when it says yes or no, else the caller's flag.
DWORD FilterByType(_KV_CALL_CTX_ *ctx, DWORD flags) {
    const kcar_context *context = zt::carrier::ContextOf(ctx);
    const DWORD configured = context != nullptr ? context->filter_enum_by_provider_type : 2;
    if (configured <= 1) return configured;
    return (flags & kFilterByType) != 0 ? 1 : 0;
}

// Stage 2: the next folder of the applet; 0 with a pending record, 0 without one when the folder gave none
// (the walk goes on), or the code that ends the call.
DWORD NextFolder(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state) {
    _CRYPT_CONTAINER_ *container = state->container;
    current_params *params = state->params;
    state->stage = 2;
    if (state->folder_search == nullptr || (params->reader_state & READER_FOLDER_ENUM) == 0) {
        state->folder_search = nullptr;
        if (car_folder_enum_open(ctx, container, params, &state->folder_search, &state->folder_name_max, nullptr, 0) !=
            0) {
            state->folder_search = nullptr;
            // The applet moves on: opened again, its walk would fail again.
            ++state->applet;
            state->stage = 1;
            return 0;
        }
    }
    std::vector<char> folder(state->folder_name_max + 1, '\0');
    if (const DWORD rc = car_folder_enum_next(ctx, container, params, state->folder_search, folder.data()); rc != 0) {
        CloseFolderSearch(ctx, state);
        if (rc == NTE_NO_MEMORY) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            car_release_reader(params);
            state->stage = 0;
            return NTE_FAIL;
        }
        ++state->applet;
        state->stage = 1;
        return 0;
    }
    folder.back() = '\0';
    if (car_folder_open(ctx, container, params, FALSE, folder.data()) != 0) return 0;
    if ((params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) == 0) zt::carrier::FreeDataText(ctx, &params->names->container_name);
    const DWORD filter = FilterByType(ctx, state->flags);
    const bool wantExportable = (state->flags & kContainerInfo) != 0 && (params->universal_flags & UNIVERSAL_FKC) == 0;
    bool exportable = false;
    if (filter != 0 || wantExportable) {
        FKCKCRead *info = nullptr;
        if (read_header_info(ctx, container, params, filter, &info) != 0) {
            DeleteLPFKCKCRead(ctx, info);
            car_folder_close(ctx, container, params);
            ForgetUnique(ctx, params);
            return 0;
        }
        if (wantExportable) exportable = AllExportable(info);
        if (params->names->container_name == nullptr && info->name != nullptr)
            params->names->container_name = zt::carrier::CopyText(ctx, info->name);
        DeleteLPFKCKCRead(ctx, info);
    }
    char *name = nullptr;
    const DWORD formatted = get_formatted_carrier_name(ctx, container, params, state->flags & (kUnique | kQualified),
                                                       &name);
    car_folder_close(ctx, container, params);
    DWORD rc = formatted == 0 ? MakeContainerRecord(ctx, state, name, true, exportable) : 0;
    zt::carrier::FreeDataText(ctx, &name);
    ForgetUnique(ctx, params);
    return rc == NTE_NO_MEMORY ? rc : 0;
}

// Makes the next record pending: 0, 259 at the end, or the code that ends the call.
DWORD MakeNextRecord(_KV_CALL_CTX_ *ctx, kcar_enum_containers_state *state) {
    while (state->pending == nullptr) {
        if (state->stage == 0) {
            if (const DWORD rc = NextReader(ctx, state); rc != 0) return rc;
        }
        current_params *params = state->params;
        if (state->stage == 1) {
            if (state->applet >= params->applet_count) {
                car_release_reader(params);
                ForgetUnique(ctx, params);
                state->stage = 0;
                continue;
            }
            if (car_select_applet(ctx, state->container, params, state->applet, 1) != 0 ||
                !is_valid_applet(params, 0, &state->carrier_types)) {
                ++state->applet;
                continue;
            }
            if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) == 0) {
                char *name = nullptr;
                const DWORD formatted = get_formatted_carrier_name(ctx, state->container, params,
                                                                   state->flags & (kUnique | kQualified), &name);
                ++state->applet;
                DWORD rc = formatted == 0 ? MakeContainerRecord(ctx, state, name, false, false) : 0;
                zt::carrier::FreeDataText(ctx, &name);
                ForgetUnique(ctx, params);
                if (rc == NTE_NO_MEMORY) return rc;
                continue;
            }
        }
        if (const DWORD rc = NextFolder(ctx, state); rc != 0) return rc;
    }
    car_release_reader(state->params);
    return 0;
}

}  // namespace

DWORD kcar_enum_containers_get_maxlen(DWORD flags) {
    return ((flags & kUnique) != 0 ? 1312u : 656u) + ((flags & kContainerInfo) != 0 ? 2u : 0u);
}

DWORD kcar_enum_containers_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *readerList, const char *media,
                                void **out, DWORD *maxLength, DWORD flags) {
    if (container == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    auto *list = static_cast<rdr_list *>(readerList);
    if (list == nullptr || !kcar_refresh_rdr_list(ctx, list) || list->modules == nullptr)
        return NTE_PROVIDER_DLL_FAIL;
    if (maxLength != nullptr) *maxLength = kcar_enum_containers_get_maxlen(flags);
    auto *state = static_cast<kcar_enum_containers_state *>(rAllocMemory(ctx, sizeof(kcar_enum_containers_state),
                                                                         KV_POOL_DATA));
    if (state == nullptr) return NTE_NO_MEMORY;
    std::memset(state, 0, sizeof *state);
    state->container = container;
    state->flags = flags;
    const DWORD openFlags = container->acquireFlags & ~0x80u;
    DWORD positions = 0;
    get_start_auth_positions(ctx, openFlags, &positions);
    DWORD rc = create_new_current_params(ctx, openFlags, nullptr, nullptr, nullptr, list, positions, &state->params);
    if (rc == 0 && !GetTypes(ctx, &state->carrier_types)) rc = NTE_PROVIDER_DLL_FAIL;
    if (rc == 0 && (rc = supsys_find_open(list->modules, &state->search)) != 0) state->search = nullptr;
    if (rc == 0 && media != nullptr && media[0] != '\0' &&
        (state->media_filter = zt::carrier::CopyText(ctx, media)) == nullptr)
        rc = NTE_NO_MEMORY;
    // A handle open on one container enumerates the carriers of that reader only.
    const auto *open = static_cast<const current_params *>(container->carrier);
    if (rc == 0 && open != nullptr && open->reader != nullptr) {
        char type[256] = {};
        rc = get_reader_names(ctx, open->reader, type, &state->reader_filter);
    }
    if (rc != 0) {
        FreeContainersState(ctx, state);
        return rc;
    }
    *out = state;
    return 0;
}

DWORD kcar_enum_containers_next(_KV_CALL_CTX_ *ctx, void *enumeration, KvCBuffer *buffer) {
    auto *state = static_cast<kcar_enum_containers_state *>(enumeration);
    if (state == nullptr || enumeration == kNeverStarted || buffer == nullptr)
        return ERROR_NO_MORE_ITEMS;
    // A size question answers the largest record of these flags and takes nothing.
    if (buffer->data == nullptr) {
        buffer->length = kcar_enum_containers_get_maxlen(state->flags);
        return 0;
    }
    if (state->pending == nullptr) {
        if (state->ended != 0) return ERROR_NO_MORE_ITEMS;
        const DWORD rc = MakeNextRecord(ctx, state);
        if (rc == ERROR_NO_MORE_ITEMS) state->ended = 1;
        if (rc != 0) return rc;
    }
    // A record that does not fit stays for the next call.
    if (buffer->length == 0) {
        buffer->length = state->pending_length;
        return 0;
    }
    if (buffer->length < state->pending_length) {
        buffer->length = kcar_enum_containers_get_maxlen(state->flags);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer->data, state->pending, state->pending_length);
    buffer->length = state->pending_length;
    DropPending(ctx, state);
    return 0;
}

void kcar_enum_containers_close(_KV_CALL_CTX_ *ctx, void *enumeration) {
    if (enumeration == nullptr || enumeration == kNeverStarted) return;
    FreeContainersState(ctx, static_cast<kcar_enum_containers_state *>(enumeration));
}

DWORD kcar_enum_containers_get_flags(void *enumeration) {
    if (enumeration == nullptr || enumeration == kNeverStarted) return 0;
    return static_cast<const kcar_enum_containers_state *>(enumeration)->flags;
}

void kcar_enum_containers_set_flag(void *enumeration, DWORD flag) {
    if (enumeration == nullptr || enumeration == kNeverStarted) return;
    static_cast<kcar_enum_containers_state *>(enumeration)->flags |= flag;
}

const TSupSysContext_ *kcar_enum_containers_reader(void *enumeration) {
    if (enumeration == nullptr || enumeration == kNeverStarted) return nullptr;
    const current_params *params = static_cast<const kcar_enum_containers_state *>(enumeration)->params;
    return params != nullptr ? params->reader : nullptr;
}
