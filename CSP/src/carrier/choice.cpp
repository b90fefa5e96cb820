// Choosing the carrier of a container: whether an applet may be used and holds (or can take) the container,
// the search over the readers that match a name, and handing an open question to the reader-selection window.
#include <winapi/errors.h>
#include <support/undo.h>

#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "carrier/carrier_files.h"
#include "carrier/choice.h"
#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "carrier/selection_window.h"
#include "container/configuration.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/open_close.h"
#include "provider/kvtrace.h"

namespace {

constexpr DWORD kOpenNew = 0x8;
constexpr DWORD kOpenDelete = 0x10;
constexpr DWORD kOpenSilent = KCAR_OPEN_SILENT;
constexpr DWORD kOpenDefaultOptional = 0x80;
constexpr DWORD kOpenInWindow = 0x40000;
constexpr DWORD kSilentOrNew = kOpenSilent | kOpenNew;
constexpr uint64_t kNeededFreeSpace = 8192;
constexpr DWORD kNamesFileFolders = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME;
constexpr DWORD kFkcCanCreate = 0x02 | 0x04;
// Support flags of a reader.
constexpr DWORD kSupportRemovable = 0;
constexpr DWORD kSupportUnique = 1;

bool NamesReader(const carrier_names *names) { return names->reader_name != nullptr; }
bool NamesReaderOrType(const carrier_names *names) {
    return names->reader_name != nullptr || names->carrier_type[0] != '\0';
}

// The operations on a disabled carrier kind that the configuration allows: creation, or the others.
bool AllowedOnDisabled(DWORD flags, const kcar_carrier_types *types) {
    return (types->operations & ((flags & kOpenNew) != 0 ? 0x2u : 0x1u)) != 0;
}

DWORD CarrierKindBit(const current_params *params) {
    if ((params->universal_flags & UNIVERSAL_FKC) == 0) return 0x1;
    return (params->fkc_flags & FKC_SECURE_MESSAGING) != 0 ? 0x4 : 0x2;
}

// Whether any of the open folder's files holds data; a file that cannot be checked counts as holding some.
bool AnyHoldsData(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                  std::initializer_list<DWORD> indexes) {
    for (const DWORD index : indexes) {
        bool holds = true;
        if (car_file_holds_data(ctx, container, params, index, &holds) != 0 || holds) return true;
    }
    return false;
}

// The stored container name of one folder: 0 and the name; 2 when the folder holds no container files;
// NTE_BAD_KEYSET when its name data cannot be read; other carrier errors. Files that are there but hold nothing
// count as missing: cards whose files are fixed from personalisation, and deletions that can only empty or
// overwrite them, leave a folder like that.
DWORD StoredNameOfFolder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder,
                         char **name) {
    *name = nullptr;
    if (const DWORD rc = car_folder_open(ctx, container, params, FALSE, folder); rc != 0)
        return rc == ERROR_FILE_NOT_FOUND ? NTE_BAD_KEYSET : rc;
    DWORD rc = get_carrier_name(ctx, container, params, name);
    if (rc == NTE_BAD_KEYSET &&
        !AnyHoldsData(ctx, container, params,
                      {CARRIER_FILE_HEADER, CARRIER_FILE_NAME, CARRIER_FILE_PRIMARY, CARRIER_FILE_PRIMARY2}))
        rc = ERROR_FILE_NOT_FOUND;
    car_folder_close(ctx, container, params);
    if (rc != 0) zt::carrier::FreeDataText(ctx, name);
    return rc;
}

// A folder whose name data cannot be read may still hold the keys of a container: it is taken for a new one
// only when neither key file holds data. A folder the carrier does not have yet holds nothing: on a carrier that
// makes its folders when a container is created (a token's file system), the names it offers are such folders.
bool HoldsNoKeys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder) {
    const DWORD opened = car_folder_open(ctx, container, params, FALSE, folder);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != 0) return false;
    const bool empty = !AnyHoldsData(ctx, container, params, {CARRIER_FILE_PRIMARY, CARRIER_FILE_PRIMARY2});
    car_folder_close(ctx, container, params);
    return empty;
}

// Walks the folders of a carrier: the visitor answers true to stop the walk.
// The code that ended the enumeration (no more folders, or a failure) goes to *ended.
template <typename Visit>
DWORD WalkFolders(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *hint,
                  DWORD mode, Visit visit, DWORD *ended = nullptr) {
    TRdrFolderEnum_ *enumeration = nullptr;
    uint64_t longest = 0;
    if (const DWORD rc = car_folder_enum_open(ctx, container, params, &enumeration, &longest, hint, mode); rc != 0)
        return rc;
    std::vector<char> folder(longest + 1);
    DWORD rc = 0;
    for (;;) {
        std::fill(folder.begin(), folder.end(), '\0');
        if (const DWORD next = car_folder_enum_next(ctx, container, params, enumeration, folder.data()); next != 0) {
            if (ended != nullptr) *ended = next;
            break;
        }
        folder.back() = '\0';
        if (visit(folder.data(), &rc)) break;
    }
    car_folder_enum_close(ctx, container, params, enumeration);
    return rc;
}

// Folders of a carrier whose folders hold name files: the first with the wanted name.
DWORD FindFolderOfName(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *wanted,
                       char **folder) {
    DWORD found = ERROR_FILE_NOT_FOUND;
    const DWORD rc = WalkFolders(ctx, container, params, wanted, 0, [&](const char *name, DWORD *) {
        char *stored = nullptr;
        if (StoredNameOfFolder(ctx, container, params, name, &stored) != 0) return false;
        const bool same = std::strcmp(stored, wanted) == 0;
        zt::carrier::FreeDataText(ctx, &stored);
        if (!same) return false;
        *folder = zt::carrier::CopyText(ctx, name);
        found = *folder != nullptr ? 0 : NTE_NO_MEMORY;
        return true;
    });
    return rc != 0 ? rc : found;
}

// A carrier without folders keeps one container: its stored name (null when there is none).
DWORD SingleContainerName(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **name) {
    const DWORD rc = get_carrier_name(ctx, container, params, name);
    if (rc == NTE_BAD_KEYSET) {
        zt::carrier::FreeDataText(ctx, name);
        return 0;
    }
    return rc;
}

// The folder opens (0), is missing (2), or fails otherwise.
DWORD FolderPresent(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder) {
    const DWORD rc = car_folder_open(ctx, container, params, FALSE, folder);
    if (rc == 0) car_folder_close(ctx, container, params);
    return rc;
}

}  // namespace

BOOL is_valid_applet(const current_params *params, DWORD flags, const kcar_carrier_types *types) {
    if (params == nullptr || types == nullptr) return FALSE;
    if (AllowedOnDisabled(flags, types)) return TRUE;
    return (types->types & CarrierKindBit(params)) != 0 ? TRUE : FALSE;
}

DWORD is_exist_free_space(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    uint64_t bytes = 0;
    const DWORD rc = car_get_free_space(ctx, container, params, &bytes);
    if (rc == ERROR_NOT_SUPPORTED) return 0;
    if (rc != 0) return rc;
    return bytes < kNeededFreeSpace ? NTE_TOKEN_KEYSET_STORAGE_FULL : 0;
}

DWORD is_exist_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                         const carrier_names *names, char **text) {
    if (params == nullptr || names == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    *text = nullptr;
    const DWORD universal = params->universal_flags;
    if (names->folder != nullptr) {
        if ((universal & kNamesFileFolders) != UNIVERSAL_HAS_FOLDERS) return NTE_BAD_KEYSET;
        char *stored = nullptr;
        if (get_container_name_in_folder(ctx, container, params, names->folder, &stored) != 0 || stored == nullptr)
            return ERROR_FILE_NOT_FOUND;
        if ((names->flags & NAME_CRC_VALID) != 0) {
            uint16_t checksum = 0;
            zt::carrier::NameChecksum(&checksum, stored);
            if (checksum != names->name_crc) {
                zt::carrier::FreeDataText(ctx, &stored);
                return ERROR_FILE_NOT_FOUND;
            }
        }
        *text = stored;
        return 0;
    }
    if (names->container_name == nullptr) return NTE_BAD_KEYSET;
    if ((universal & kNamesFileFolders) == UNIVERSAL_HAS_FOLDERS)
        return FindFolderOfName(ctx, container, params, names->container_name, text);
    if ((universal & UNIVERSAL_HAS_FOLDERS) != 0) return FolderPresent(ctx, container, params, names->container_name);
    char *stored = nullptr;
    if (const DWORD rc = SingleContainerName(ctx, container, params, &stored); rc != 0) return rc;
    const bool same = stored != nullptr && std::strcmp(stored, names->container_name) == 0;
    zt::carrier::FreeDataText(ctx, &stored);
    return same ? 0 : ERROR_FILE_NOT_FOUND;
}

DWORD is_exist_free_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                           const carrier_names *names, char **folder) {
    if (params == nullptr || names == nullptr || folder == nullptr) return ERROR_INVALID_PARAMETER;
    *folder = nullptr;
    if (names->container_name == nullptr || names->folder != nullptr) return NTE_BAD_KEYSET;
    const char *wanted = names->container_name;
    const DWORD universal = params->universal_flags;
    if ((universal & kNamesFileFolders) == UNIVERSAL_HAS_FOLDERS) {
        const bool proposes = (universal & UNIVERSAL_NEW_NEEDS_PASSWORD) != 0;
        char *free = nullptr;
        char *damaged = nullptr;
        DWORD rc = WalkFolders(ctx, container, params, wanted, 0, [&](const char *name, DWORD *stop) {
            char *stored = nullptr;
            const DWORD verdict = StoredNameOfFolder(ctx, container, params, name, &stored);
            if (verdict == 0) {
                const bool same = std::strcmp(stored, wanted) == 0;
                zt::carrier::FreeDataText(ctx, &stored);
                if (same) *stop = NTE_EXISTS;
                return same;
            }
            char **slot = nullptr;
            if (verdict == NTE_BAD_KEYSET && HoldsNoKeys(ctx, container, params, name))
                slot = proposes ? &damaged : &free;
            // A folder none of whose container files holds data holds no container: on a card whose folders are
            // fixed (A to D) it is the only kind of free folder there is, so it is free whether or not the
            // carrier proposes folders.
            else if (verdict == ERROR_FILE_NOT_FOUND)
                slot = &free;
            else if (verdict != NTE_BAD_KEYSET) {
                *stop = verdict;
                return true;
            }
            if (slot != nullptr && *slot == nullptr && (*slot = zt::carrier::CopyText(ctx, name)) == nullptr) {
                *stop = NTE_NO_MEMORY;
                return true;
            }
            return false;
        });
        if (rc == 0 && free == nullptr && proposes) {
            // The carrier proposes the folder of a new container: the first name of its second enumeration.
            bool noMemory = false;
            DWORD ended = 0;
            const DWORD opened = WalkFolders(
                ctx, container, params, wanted, 1,
                [&](const char *name, DWORD *) {
                    free = zt::carrier::CopyText(ctx, name);
                    noMemory = free == nullptr;
                    return true;
                },
                &ended);
            if (noMemory)
                rc = NTE_NO_MEMORY;
            else if (free == nullptr && damaged == nullptr)
                rc = opened != 0 ? opened : ended;
        }
        if (rc == 0 && free == nullptr && damaged == nullptr) rc = NTE_TOKEN_KEYSET_STORAGE_FULL;
        if (rc != 0) {
            zt::carrier::FreeDataText(ctx, &free);
            zt::carrier::FreeDataText(ctx, &damaged);
            return rc;
        }
        if (free != nullptr) {
            zt::carrier::FreeDataText(ctx, &damaged);
            *folder = free;
        } else {
            *folder = damaged;
        }
        return 0;
    }
    if ((universal & UNIVERSAL_HAS_FOLDERS) != 0) {
        const DWORD rc = FolderPresent(ctx, container, params, wanted);
        if (rc == ERROR_FILE_NOT_FOUND) return 0;
        return rc != 0 ? rc : NTE_EXISTS;
    }
    char *stored = nullptr;
    if (const DWORD rc = SingleContainerName(ctx, container, params, &stored); rc != 0) return rc;
    if (stored == nullptr) return 0;
    const bool same = std::strcmp(stored, wanted) == 0;
    zt::carrier::FreeDataText(ctx, &stored);
    return same ? NTE_EXISTS : NTE_TOKEN_KEYSET_STORAGE_FULL;
}

DWORD check_current_applet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD flags,
                           const carrier_names *wanted) {
    if (params == nullptr || params->names == nullptr || wanted == nullptr) return ERROR_INVALID_PARAMETER;
    // 1. Is it the carrier the name asks for?
    char type[256] = {};
    char *readerName = nullptr;
    if (const DWORD rc = get_reader_names(ctx, params->reader, type, &readerName); rc != 0) return rc;
    bool other = (wanted->reader_name != nullptr && strcasecmp(wanted->reader_name, readerName) != 0) ||
                 (wanted->carrier_type[0] != '\0' && strcasecmp(wanted->carrier_type, type) != 0);
    if (!other && wanted->media_unique != nullptr) {
        char *unique = nullptr;
        other = get_unique_number(ctx, container, params, &unique) != 0 || unique == nullptr ||
                strcasecmp(unique, wanted->media_unique) != 0;
        zt::carrier::FreeDataText(ctx, &unique);
    }
    support::UndoUnlessKept freeReaderName([&] { zt::carrier::FreeDataText(ctx, &readerName); });
    if (other) return ERROR_WRONG_DISK;
    // 2. May this kind of carrier be used?
    kcar_carrier_types types{};
    if (!kcar_get_carrier_types(ctx, reinterpret_cast<BYTE *>(&types))) return rGetLastError(ctx);
    if (!is_valid_applet(params, flags, &types)) return NTE_PERM;
    // 3. Room and form for a new container.
    const bool creating = (flags & kOpenNew) != 0;
    if (creating) {
        if (const DWORD rc = is_exist_free_space(ctx, container, params); rc != 0) return rc;
        if (wanted->folder != nullptr || (wanted->flags & NAME_CRC_VALID) != 0) return NTE_BAD_KEYSET;
        if ((params->universal_flags & UNIVERSAL_FKC) != 0 && (params->fkc_flags & kFkcCanCreate) == 0)
            return NTE_NOT_SUPPORTED;
    }
    // 4. Locate the container.
    char *name = nullptr;
    char *folder = nullptr;
    DWORD setFlags = 0;
    DWORD rc = 0;
    const bool located = wanted->folder != nullptr || (wanted->container_name != nullptr && !creating);
    if (wanted->folder != nullptr) {
        rc = is_exist_container(ctx, container, params, wanted, &name);
        if (rc == 0 && (folder = zt::carrier::CopyText(ctx, wanted->folder)) == nullptr) rc = NTE_NO_MEMORY;
    } else if (wanted->container_name != nullptr && !creating) {
        rc = is_exist_container(ctx, container, params, wanted, &folder);
        if (rc == 0 && (name = zt::carrier::CopyText(ctx, wanted->container_name)) == nullptr) rc = NTE_NO_MEMORY;
    } else if (wanted->container_name != nullptr) {
        char *free = nullptr;
        rc = is_exist_free_folder(ctx, container, params, wanted, &free);
        if (rc == 0) {
            // The restrictions are those of the stored name the new container gets. Only the name is lent: the
            // check may open the folder, which replaces the record's folder name, so it works on the record itself.
            carrier_names *names = params->names;
            char *own = names->container_name;
            names->container_name = wanted->container_name;
            rc = check_contname_restrictions(ctx, container, params, free);
            names->container_name = own;
        }
        zt::carrier::FreeDataText(ctx, &free);
        if (rc == 0 && (name = zt::carrier::CopyText(ctx, wanted->container_name)) == nullptr) rc = NTE_NO_MEMORY;
    } else {
        rc = get_default_folder_on_carrier(ctx, container, params, &name, &folder);
        if (rc == NTE_BAD_KEYSET && (flags & (kOpenDefaultOptional | kOpenDelete | kOpenNew)) == kOpenDefaultOptional) {
            rc = 0;
            setFlags |= CARRIER_ONLY;
        }
    }
    if (rc == NTE_PERM && located && (flags & KCAR_OPEN_MACHINE_KEYSET) != 0) rc = NTE_BAD_KEYSET;
    if (rc != 0) {
        zt::carrier::FreeDataText(ctx, &name);
        zt::carrier::FreeDataText(ctx, &folder);
        return rc;
    }
    // 5. The context now names what it holds.
    carrier_names *names = params->names;
    zt::carrier::FreeDataText(ctx, &names->reader_name);
    zt::carrier::FreeDataText(ctx, &names->container_name);
    zt::carrier::FreeDataText(ctx, &names->folder);
    zt::carrier::FreeDataText(ctx, &names->media_unique);
    names->reader_name = readerName;
    freeReaderName.Keep();
    std::memcpy(names->carrier_type, type, sizeof names->carrier_type);
    names->carrier_type[sizeof names->carrier_type - 1] = '\0';
    names->container_name = name;
    names->folder = folder;
    if (wanted->media_unique != nullptr &&
        (names->media_unique = zt::carrier::CopyText(ctx, wanted->media_unique)) == nullptr)
        return NTE_NO_MEMORY;
    names->name_crc = 0;
    if (name != nullptr && (params->universal_flags & UNIVERSAL_FOLDER_IS_NAME) == 0) {
        zt::carrier::NameChecksum(&names->name_crc, name);
        setFlags |= NAME_CRC_VALID;
    }
    names->flags = setFlags;
    return 0;
}

namespace {

// One pass of the choice over the readers: the contexts it made, which are deleted on every way out except the
// one handed on.
class Choice {
public:
    Choice(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, rdr_list *list, const carrier_names *names,
           DWORD positions)
        : ctx_(ctx),
          container_(container),
          list_(list),
          names_(names),
          positions_(positions),
          flags_(container->acquireFlags) {}
    ~Choice() {
        Drop(&probe_);
        Drop(&kept_);
        if (find_ != nullptr) supsys_find_close(find_);
        if (reader_ != nullptr) supsys_context_free(reader_);
    }
    Choice(const Choice &) = delete;
    Choice &operator=(const Choice &) = delete;

    DWORD Run(current_params **out);

private:
    enum class Outcome { Chosen, Ask, Done };

    void Drop(current_params **params) {
        if (*params != nullptr) delete_current_params(ctx_, container_, *params, FALSE, FALSE);
        *params = nullptr;
    }
    DWORD MakeProbe() {
        if (const DWORD rc =
                create_new_current_params(ctx_, flags_, nullptr, names_, reader_, list_, positions_, &probe_);
            rc != 0)
            return rc;
        zt::carrier::FreeDataText(ctx_, &probe_->names->media_unique);
        return 0;
    }
    Outcome Reader(DWORD *rc);
    Outcome Ask(DWORD result, bool ambiguous, DWORD *rc);
    DWORD Finish(current_params *chosen, current_params **out);

    _KV_CALL_CTX_ *ctx_;
    _CRYPT_CONTAINER_ *container_;
    rdr_list *list_;
    const carrier_names *names_;
    DWORD positions_;
    DWORD flags_;
    TSupSysFind_ *find_ = nullptr;
    TSupSysContext_ *reader_ = nullptr;
    current_params *probe_ = nullptr;
    current_params *kept_ = nullptr;
    current_params *chosen_ = nullptr;
    DWORD result_ = 0;
    bool exists_ = false;
    bool final_ = false;
    bool stop_ = false;
};

Choice::Outcome Choice::Ask(DWORD result, bool ambiguous, DWORD *rc) {
    if ((flags_ & kOpenSilent) != 0) {
        *rc = ambiguous ? NTE_SILENT_CONTEXT : result;
        return Outcome::Done;
    }
    if (find_ != nullptr) supsys_find_close(find_);
    find_ = nullptr;
    *rc = select_reader_from_wnd(ctx_, container_, names_, list_, positions_, &chosen_);
    return *rc == 0 ? Outcome::Chosen : Outcome::Done;
}

// Steps a to d for the reader in reader_.
Choice::Outcome Choice::Reader(DWORD *rc) {
    if (names_->media_unique != nullptr && !zt::carrier::ReaderSupports(reader_, kSupportUnique)) return Outcome::Done;
    if ((*rc = MakeProbe()) != 0) return Outcome::Done;
    DWORD applets = 0;
    if (car_capture_reader(ctx_, container_, probe_) != 0 ||
        car_connect_carrier(ctx_, container_, probe_, &applets) != 0 ||
        car_local_machine(ctx_, container_, probe_, (flags_ & KCAR_OPEN_MACHINE_KEYSET) != 0 ? 1 : 0) != 0) {
        Drop(&probe_);
        return Outcome::Done;
    }
    final_ = false;
    const bool unique = names_->media_unique != nullptr;
    for (DWORD applet = 0; applet < applets; ++applet) {
        if (car_select_applet(ctx_, container_, probe_, applet, 1) != 0) continue;
        const DWORD verdict = check_current_applet(ctx_, container_, probe_, flags_, names_);
        if (verdict == NTE_EXISTS && !unique) exists_ = true;
        if (verdict == 0) {
            if (kept_ != nullptr) {
                Drop(&kept_);
                Drop(&probe_);
                return Ask(result_, true, rc);
            }
            if (unique || (flags_ & kSilentOrNew) == kOpenSilent) {
                chosen_ = probe_;
                probe_ = nullptr;
                return Outcome::Chosen;
            }
            car_release_reader(probe_);
            kept_ = probe_;
            probe_ = nullptr;
            if ((*rc = MakeProbe()) != 0) return Outcome::Done;
            probe_->applet_count = kept_->applet_count;
            if ((flags_ & kSilentOrNew) == kSilentOrNew && NamesReader(names_)) break;
            continue;
        }
        if ((unique && verdict != ERROR_WRONG_DISK) ||
            (NamesReaderOrType(names_) && !zt::carrier::ReaderSupports(probe_->reader, kSupportRemovable))) {
            result_ = verdict == ERROR_FILE_NOT_FOUND ? NTE_BAD_KEYSET : verdict;
            final_ = true;
            break;
        }
        if (verdict == NTE_NO_MEMORY) {
            *rc = verdict;
            return Outcome::Done;
        }
        result_ = verdict;
        if ((flags_ & kSilentOrNew) == kSilentOrNew && NamesReader(names_) && !unique) {
            stop_ = true;
            break;
        }
    }
    Drop(&probe_);
    return Outcome::Done;
}

DWORD Choice::Run(current_params **out) {
    DWORD rc = 0;
    if ((flags_ & kOpenInWindow) != 0) {
        if (Ask(NTE_BAD_KEYSET, false, &rc) == Outcome::Chosen) return Finish(chosen_, out);
        return rc;
    }
    if (const DWORD opened =
            supsys_find_open_ext_cc(list_->modules, &find_, const_cast<carrier_names *>(names_), does_rdr_match);
        opened != 0) {
        find_ = nullptr;
        return opened;
    }
    bool anyReader = false;
    bool ambiguous = false;
    while (supsys_find_next_cc(ctx_, find_, &reader_) == 0) {
        anyReader = true;
        const Outcome outcome = Reader(&rc);
        supsys_context_free(reader_);
        reader_ = nullptr;
        if (outcome == Outcome::Chosen) return Finish(chosen_, out);
        if (rc != 0) return rc;
    }
    if (!anyReader) {
        // On a fresh installation this is the usual cause of a failed open, and the code alone reads as a bad name.
        KVC_TRACE_ERROR(ctx_,
                        ": No key carrier answers: no reader matches the name. Container: \"%s\", Reader: \"%s\".",
                        names_->container_name != nullptr ? names_->container_name : "",
                        names_->reader_name != nullptr ? names_->reader_name : "");
        result_ = NTE_KEYSET_ENTRY_BAD;
    } else if (kept_ != nullptr) {
        if (!(exists_ && (flags_ & kSilentOrNew) == kOpenNew)) {
            current_params *chosen = kept_;
            kept_ = nullptr;
            return Finish(chosen, out);
        }
        Drop(&kept_);
        ambiguous = true;
    } else if (final_ || stop_) {
        return result_;
    } else {
        result_ = names_->media_unique != nullptr ? NTE_KEYSET_ENTRY_BAD : NTE_BAD_KEYSET;
    }
    const kcar_context *context = zt::carrier::ContextOf(ctx_);
    if (!ambiguous && (flags_ & kOpenDelete) != 0 && (context == nullptr || context->show_select_window_on_delete == 0))
        return NTE_BAD_KEYSET;
    if (Ask(result_, ambiguous, &rc) == Outcome::Chosen) return Finish(chosen_, out);
    return rc;
}

// Step 6: the chosen context is made ready and handed out with its reader released.
DWORD Choice::Finish(current_params *chosen, current_params **out) {
    chosen_ = nullptr;
    if (chosen == nullptr) return NTE_BAD_KEYSET;
    support::UndoUnlessKept deleteChosen([&] { delete_current_params(ctx_, container_, chosen, FALSE, FALSE); });
    if (chosen->reader == nullptr) return NTE_BAD_KEYSET;
    const DWORD full = (chosen->reader_state & READER_APPLET) == 0 ? 1 : 0;
    if (const DWORD rc = car_select_applet(ctx_, container_, chosen, chosen->applet_index, full); rc != 0) return rc;
    carrier_names *names = chosen->names;
    if (names->reader_name == nullptr || names->carrier_type[0] == '\0') {
        char type[256] = {};
        char *readerName = nullptr;
        if (const DWORD rc = get_reader_names(ctx_, chosen->reader, type, &readerName); rc != 0) return rc;
        zt::carrier::FreeDataText(ctx_, &names->reader_name);
        names->reader_name = readerName;
        std::memcpy(names->carrier_type, type, sizeof names->carrier_type);
    }
    if (names->media_unique == nullptr && zt::carrier::ReaderSupports(chosen->reader, kSupportUnique)) {
        if (const DWORD rc = get_unique_number(ctx_, container_, chosen, &names->media_unique); rc != 0) return rc;
    }
    car_release_reader(chosen);
    deleteChosen.Keep();
    *out = chosen;
    return 0;
}

}  // namespace

DWORD make_choice_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, rdr_list *list, const carrier_names *names,
                          DWORD positions, current_params **params) {
    if (container == nullptr || list == nullptr || names == nullptr || params == nullptr)
        return ERROR_INVALID_PARAMETER;
    *params = nullptr;
    Choice choice(ctx, container, list, names, positions);
    return choice.Run(params);
}
