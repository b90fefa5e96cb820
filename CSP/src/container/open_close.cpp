// The life of an open container: opening by name (sharing a context the container cache already holds, or
// choosing a carrier), creating and deleting at open time, closing through the cache, deleting a container from
// its carrier, making its folder, and the frame every later operation on an open container runs in.
#include <strings.h>

#include <cstring>
#include <string>

#include <support/trace.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/choice.h"
#include "carrier/container_cache.h"
#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/logins.h"
#include "carrier/messages.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "container/header.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/csp.h"
#include "provider/kvtrace.h"

namespace {

constexpr DWORD kOpenNew = 0x08;
constexpr DWORD kOpenDelete = 0x10;
constexpr DWORD kOpenVerifyBits = 0xF0000000u;
// Readers whose containers are protected by the provider's encryption carrier say so with this support flag.
constexpr DWORD kSupportEncryptionCarrier = 2;
constexpr DWORD kKind30Present = 0x01;
constexpr DWORD kMainKindIs20 = 0x20;
constexpr char kCreateLockPrefix[] = "create_lock_";

const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

bool SameOptional(const char *asked, const char *remembered, bool ignoreCase) {
    if (asked == nullptr) return true;
    if (remembered == nullptr) return false;
    return (ignoreCase ? strcasecmp(asked, remembered) : std::strcmp(asked, remembered)) == 0;
}

// A delete asks for the container announced and never written only when every part of its name that the request
// gives is the one remembered: one container name on two readers are two containers.
bool NamesAnnounced(const carrier_names *asked, const carrier_names *remembered) {
    if (remembered == nullptr || remembered->container_name == nullptr ||
        std::strcmp(asked->container_name, remembered->container_name) != 0)
        return false;
    const char *askedType = asked->carrier_type[0] != '\0' ? asked->carrier_type : nullptr;
    return SameOptional(asked->reader_name, remembered->reader_name, true) &&
           SameOptional(askedType, remembered->carrier_type[0] != '\0' ? remembered->carrier_type : nullptr, true) &&
           SameOptional(asked->media_unique, remembered->media_unique, true) &&
           SameOptional(asked->folder, remembered->folder, false);
}

DWORD CacheEnabled(_KV_CALL_CTX_ *ctx, DWORD openFlags) {
    DWORD enabled = 0;
    get_cache_enable_flag(ctx, openFlags, &enabled);
    return enabled;
}

DWORD OpenFlagsOf(const _CRYPT_CONTAINER_ *container) { return container != nullptr ? container->acquireFlags : 0; }

DWORD CloseInternal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD deleteContainer,
                    DWORD releaseReference, DWORD useCache);

void LogDeletion(_KV_CALL_CTX_ *ctx, const carrier_names *names) {
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (!support_print_is(trace, SUPPORT_DB_ALL_SINKS(DB_CRUCIAL))) return;
    const char *container = names != nullptr ? names->container_name : nullptr;
    const char *folder = names != nullptr && names->folder != nullptr ? names->folder : container;
    support_cprint_print_N_DB_CRUCIAL(
        trace,
        "A key container was deleted. Container: \"%s\", Reader: \"%s\", Media unique name: \"%s\", Folder: \"%s\".",
        __FILE__, __LINE__, "log_delete_container", OrEmpty(container),
        OrEmpty(names != nullptr ? names->reader_name : nullptr),
        names != nullptr && names->media_unique != nullptr ? names->media_unique : "n/a", OrEmpty(folder));
}

// The folder-creation lock of a reader: its name with every space made an underscore.
std::string CreateLockName(const char *reader) {
    std::string name = kCreateLockPrefix;
    for (const char *c = OrEmpty(reader); *c != '\0'; ++c) name += *c == ' ' ? '_' : *c;
    return name;
}

void Unlock(current_params *params) { ubi_mutex_unlock(params->carrier_mutex); }

}  // namespace

namespace zt::carrier {

char *CreateLockNameOf(_KV_CALL_CTX_ *ctx, const char *reader) { return CopyText(ctx, CreateLockName(reader).c_str()); }

DWORD ContainerOperation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD synchronise,
                         const std::function<DWORD(current_params *)> &operation) {
    auto *params = container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    DWORD rc = prepare_for_container_operation(ctx, container, params, synchronise);
    if (rc == 0) rc = operation(params);
    car_release_reader(params);
    Unlock(params);
    return rc;
}

DWORD LoadEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *carrier) {
    if (const DWORD rc = ubi_mutex_lock(carrier->carrier_mutex); rc != 0) return rc;
    const DWORD rc = ins_kcar_load_container(ctx, container, carrier) ? 0 : LastErrorOr(ctx, NTE_FAIL);
    car_release_reader(carrier);
    Unlock(carrier);
    return rc;
}

DWORD OpenNamedEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    const CRYPT_CSP *csp = ctx->provider;
    for (DWORD i = 0; i < csp->pointerListCount; ++i) {
        auto *carrier = static_cast<current_params *>(csp->pointerList[i]);
        if (carrier == nullptr || carrier == params ||
            !enc_compare_name(ctx, container, carrier, params->enc_carrier_name))
            continue;
        current_params *found = find_current_params_in_cache(ctx, ContextOf(ctx), carrier);
        if (found == nullptr) {
            KVC_TRACE_ERROR(ctx, "encryption carrier cannot be opened");
            return SCARD_W_WRONG_CHV;
        }
        params->enc_carrier_params = found;
        if (LoadEncryptionCarrier(ctx, container, found) == 0) return 0;
        close_carrier_with_cache(ctx, container, found);
        params->enc_carrier_params = nullptr;
        return SCARD_W_WRONG_CHV;
    }
    KVC_TRACE_ERROR(ctx, "encryption current_params not set");
    return SCARD_W_WRONG_CHV;
}

}  // namespace zt::carrier

DWORD car_file_length_by_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                            uint64_t *length) {
    if (params == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = car_file_open(ctx, container, params, "r", index); rc != 0) return rc;
    const DWORD rc = car_file_length(ctx, container, params, length);
    const DWORD closed = car_file_close(ctx, container, params);
    return rc != 0 ? rc : closed;
}

DWORD prepare_for_container_operation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                      DWORD synchronise) {
    if (ctx == nullptr || container == nullptr || params == nullptr || params->names == nullptr)
        return ERROR_INVALID_PARAMETER;
    if ((params->names->flags & CARRIER_ONLY) != 0) return SCARD_E_NO_KEY_CONTAINER;
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0 && (params->state_flags & STATE_FOLDER_EXISTS) != 0 &&
        (params->reader_state & READER_FOLDER) == 0) {
        if (const DWORD rc = car_my_folder_open_with_restore_auth(ctx, container, params); rc != 0) {
            car_release_reader(params);
            return rc;
        }
    }
    if (synchronise != 0 && !synchronize_container_info(ctx, container, params)) {
        car_release_reader(params);
        const DWORD rc = rGetLastError(ctx);
        return rc != 0 ? rc : NTE_FAIL;
    }
    return 0;
}

DWORD preopen_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD openFlags) {
    DWORD protectedReader = 0;
    DWORD rc = 0;
    if ((openFlags & kOpenNew) != 0 && params->reader != nullptr &&
        rdr_get_support_flag(params->reader, kSupportEncryptionCarrier, &protectedReader) == 0 &&
        protectedReader != 0) {
        auto *carrier = static_cast<current_params *>(ctx->provider->pointerListLast);
        current_params *found = nullptr;
        if (carrier == nullptr) {
            KVC_TRACE_ERROR(ctx, "encryption carrier not set");
            rc = SCARD_W_WRONG_CHV;
        } else if ((found = find_current_params_in_cache(ctx, zt::carrier::ContextOf(ctx), carrier)) == nullptr) {
            KVC_TRACE_ERROR(ctx, "encryption carrier cannot be opened");
            rc = SCARD_W_WRONG_CHV;
        } else {
            if (params->enc_carrier_params != nullptr) close_carrier_with_cache(ctx, container, params->enc_carrier_params);
            params->enc_carrier_params = found;
            rc = zt::carrier::LoadEncryptionCarrier(ctx, container, found);
        }
    }
    car_release_reader(params);
    return rc;
}

DWORD delete_physical_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                DWORD openFlags) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->state_flags & STATE_DELETED) != 0) return 0;
    if ((params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0 && (params->reader_state & READER_FOLDER) == 0) {
        if (const DWORD rc = car_my_folder_open_with_restore_auth(ctx, container, params); rc != 0) return rc;
    }
    const auth_param &kind30 = params->auth_params[KCAR_AUTH_INDEX(KCAR_AUTH_KIND_CONTAINER)];
    const bool kind30Present = (params->auth_flags & kKind30Present) != 0;
    if ((params->universal_flags & UNIVERSAL_FKC) == 0) {
        const bool askParts = container != nullptr && (openFlags & KCAR_OPEN_SILENT) == 0 && kind30Present &&
                              (kind30.auth_type & 0x0F) == 0 && params->auth_source == 3;
        const bool partsToo = askParts && carrier_delete_parts(ctx, container->description, params) == 1;
        if (const DWORD rc = delete_kcar_context_file(ctx, container, params); rc != 0) return rc;
        // The header that names the parts authenticates nothing: only parts merged here under the fingerprint
        // check go with the container.
        if (partsToo) delete_merged_parts(ctx, container, params->parts);
    }
    if (const DWORD rc = car_folder_clear(ctx, container, params); rc != 0) return rc;
    if (kind30Present) DeleteMyPassword(ctx, params, KCAR_AUTH_KIND_CONTAINER);
    const auth_param &main = params->auth_params[KCAR_AUTH_INDEX(
        (params->auth_flags & kMainKindIs20) != 0 ? KCAR_AUTH_KIND_PIN : KCAR_AUTH_KIND_CONTAINER)];
    if ((main.auth_type & 0xF0) == KCAR_AUTH_KIND_CONTAINER) car_passwd_default_clear(ctx, container, params);
    LogDeletion(ctx, params->names);
    return 0;
}

DWORD create_container_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr || params->names == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->reader_state & READER_FOLDER) != 0) return NTE_EXISTS;
    if (const DWORD rc = is_exist_free_space(ctx, container, params); rc != 0) return rc;
    char *lockName = zt::carrier::CreateLockNameOf(ctx, params->names->reader_name);
    if (lockName == nullptr) return NTE_NO_MEMORY;
    TUbiMutex_ *lock = nullptr;
    DWORD rc = zt::carrier::OpenCarrierMutex(lockName, false, &lock);
    rFreeMemory(ctx, lockName, KV_POOL_DATA);
    if (rc != 0) return rc;
    if ((rc = ubi_mutex_lock(lock)) != 0) {
        ubi_mutex_close(lock);
        return rc;
    }
    carrier_names *names = params->names;
    rFreeMemory(ctx, names->folder, KV_POOL_DATA);
    names->folder = nullptr;
    char *folder = nullptr;
    rc = is_exist_free_folder(ctx, container, params, names, &folder);
    if (rc == NTE_EXISTS) params->state_flags |= STATE_FOLDER_EXISTS;
    const DWORD universal = params->universal_flags;
    const BOOL create = (universal & UNIVERSAL_NEW_NEEDS_PASSWORD) != 0 ? TRUE : FALSE;
    if (rc == 0 && (universal & (UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME)) == UNIVERSAL_HAS_FOLDERS) {
        rc = folder == nullptr ? SCARD_E_CARD_UNSUPPORTED : car_folder_open(ctx, container, params, create, folder);
        if (rc == 0 && create) params->state_flags |= STATE_NEEDS_PASSWORD;
    } else if (rc == 0 && (universal & UNIVERSAL_HAS_FOLDERS) != 0) {
        rc = car_folder_open(ctx, container, params, create, names->container_name);
        if (rc == 0 && create) params->state_flags |= STATE_NEEDS_PASSWORD;
    } else if (rc == 0 && (params->auth_flags & kKind30Present) != 0 &&
               (params->auth_params[KCAR_AUTH_INDEX(KCAR_AUTH_KIND_CONTAINER)].auth_type & 0x0F) ==
                   KCAR_AUTH_METHOD_ENGINE) {
        params->state_flags |= STATE_NEEDS_PASSWORD;
    }
    if (rc == 0) params->state_flags |= STATE_FOLDER_EXISTS;
    ubi_mutex_unlock(lock);
    ubi_mutex_close(lock);
    if (folder != nullptr) rFreeMemory(ctx, folder, KV_POOL_DATA);
    return rc;
}

namespace {

DWORD CloseInternal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD deleteContainer,
                    DWORD releaseReference, DWORD useCache) {
    if (ctx == nullptr || params == nullptr || params->names == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    if (deleteContainer != 0 && (params->names->flags & CARRIER_ONLY) != 0) {
        Unlock(params);
        return SCARD_E_NO_KEY_CONTAINER;
    }
    const DWORD openFlags = OpenFlagsOf(container);
    current_params *target = params;
    bool last = true;
    if (useCache != 0) {
        const params_cache_close request{deleteContainer, releaseReference, 1};
        DWORD dropped = 0;
        current_params *used = nullptr;
        const DWORD rc = remove_current_params_from_cache(ctx, zt::carrier::ContextOf(ctx), params, &request,
                                                          &dropped, &used);
        if (rc == ERROR_FILE_NOT_FOUND) {
            // Out of the cache already (deleted by another handle, or never cached): the last handle ends it.
            if (deleteContainer != 0) {
                if (const DWORD deleted = delete_physical_container(ctx, container, params, openFlags); deleted != 0) {
                    car_release_reader(params);
                    Unlock(params);
                    return deleted;
                }
            }
            if (releaseReference != 0 && params->ref_count > 0) --params->ref_count;
            if (params->ref_count > 0) {
                car_release_reader(params);
                Unlock(params);
                return deleteContainer != 0 ? 0 : ERROR_SHARING_VIOLATION;
            }
            delete_current_params(ctx, container, params, TRUE, TRUE);
            return 0;
        }
        if (rc != 0) {
            Unlock(params);
            return rc;
        }
        if (used != nullptr && used != params) {
            delete_current_params(ctx, container, params, TRUE, deleteContainer == 0 ? TRUE : FALSE);
            if (used->carrier_mutex == nullptr) return ERROR_INVALID_PARAMETER;
            if (const DWORD locked = ubi_mutex_lock(used->carrier_mutex); locked != 0) return locked;
            target = used;
        }
        last = dropped != 0;
    }
    if (deleteContainer != 0) {
        if (const DWORD rc = delete_physical_container(ctx, container, target, openFlags); rc != 0) {
            car_release_reader(target);
            Unlock(target);
            return rc;
        }
        if (target->ref_count > 0) {
            target->state_flags |= STATE_DELETED;
            car_release_reader(target);
            Unlock(target);
            return 0;
        }
        delete_current_params(ctx, container, target, TRUE, TRUE);
        return 0;
    }
    if (!last || target->ref_count != 0) {
        car_release_reader(target);
        Unlock(target);
        return ERROR_SHARING_VIOLATION;
    }
    if ((openFlags & kOpenNew) != 0 && (target->state_flags & STATE_NEW) != 0)
        put_name_to_uncreated_cache(ctx, zt::carrier::ContextOf(ctx), target->sid, target->names);
    delete_current_params(ctx, container, target, TRUE, TRUE);
    return 0;
}

// Steps 7 to 12 of the opening, once the names are known and no remembered name answered.
class Opening {
public:
    Opening(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags)
        : ctx_(ctx), container_(container), flags_(flags) {}
    ~Opening() {
        if (names_ != nullptr) carrier_names_free(ctx_, names_);
        if (sid_ != nullptr) rFreeMemory(ctx_, sid_, KV_POOL_DATA);
        if (list_ != nullptr) kcar_close_rdr_list(ctx_, list_);
    }
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;

    DWORD Run(const char *name, current_params **out);

private:
    DWORD FromCache(current_params **out);
    DWORD FromCarrier(current_params **out);

    _KV_CALL_CTX_ *ctx_;
    _CRYPT_CONTAINER_ *container_;
    DWORD flags_;
    DWORD positions_ = 0;
    DWORD cache_ = 0;
    rdr_list *list_ = nullptr;
    carrier_names *names_ = nullptr;
    char *sid_ = nullptr;
};

DWORD Opening::Run(const char *name, current_params **out) {
    get_start_auth_positions(ctx_, flags_, &positions_);
    cache_ = CacheEnabled(ctx_, flags_);
    void *list = nullptr;
    if (const DWORD rc = kcar_open_rdr_list(ctx_, &list); rc != 0) return rc;
    list_ = static_cast<rdr_list *>(list);
    if (const DWORD rc = carrier_name_assembler(ctx_, container_->media, name, flags_, &names_); rc != 0) return rc;
    if (const DWORD rc = makeSID(ctx_, flags_, nullptr, &sid_); rc != 0) return rc;
    kcar_context *context = zt::carrier::ContextOf(ctx_);
    bool announced = false;
    if ((flags_ & kOpenDelete) != 0 && names_->container_name != nullptr)
        announced = NamesAnnounced(names_, get_name_from_my_uncreated_cache(ctx_, context, sid_));
    clear_my_uncreated_cache(ctx_, context, sid_);
    if (announced) return 0;
    if (cache_ != 0) {
        const DWORD rc = FromCache(out);
        if (rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    return FromCarrier(out);
}

// Step 7: a context of this user for this container that the cache holds.
DWORD Opening::FromCache(current_params **out) {
    current_params *probe = nullptr;
    if (const DWORD rc = create_new_current_params(ctx_, flags_, sid_, names_, nullptr, list_, positions_, &probe);
        rc != 0)
        return rc;
    current_params *hit = find_current_params_in_cache(ctx_, zt::carrier::ContextOf(ctx_), probe);
    delete_current_params(ctx_, container_, probe, FALSE, FALSE);
    if (hit == nullptr) return ERROR_FILE_NOT_FOUND;
    if ((flags_ & kOpenNew) != 0 && (hit->state_flags & STATE_NEW) == 0) {
        const DWORD rc = CloseInternal(ctx_, container_, hit, 0, 1, 1);
        if (rc != 0 && rc != ERROR_SHARING_VIOLATION) return rc;
        // The user may make the container on another carrier, unless the name fixes the carrier.
        return names_->media_unique != nullptr || (flags_ & KCAR_OPEN_SILENT) != 0 ? NTE_EXISTS
                                                                                   : ERROR_FILE_NOT_FOUND;
    }
    if ((flags_ & kOpenDelete) != 0) return CloseInternal(ctx_, container_, hit, 1, 1, 1);
    if (const DWORD rc = ubi_mutex_lock(hit->carrier_mutex); rc != 0) {
        CloseInternal(ctx_, container_, hit, 0, 1, 1);
        return rc;
    }
    const DWORD rc = preopen_container(ctx_, container_, hit, flags_);
    car_release_reader(hit);
    Unlock(hit);
    if (rc != 0) {
        CloseInternal(ctx_, container_, hit, 0, 1, 1);
        return rc;
    }
    *out = hit;
    return 0;
}

// Steps 8 to 12: a carrier chosen for the name.
DWORD Opening::FromCarrier(current_params **out) {
    current_params *chosen = nullptr;
    if (const DWORD rc = make_choice_carrier(ctx_, container_, list_, names_, positions_, &chosen); rc != 0) return rc;
    if (chosen == nullptr) return NTE_BAD_KEYSET;
    // From here the chosen context holds the reader list and gives it back when it goes.
    list_ = nullptr;
    if ((flags_ & kOpenDelete) != 0) {
        const DWORD rc = CloseInternal(ctx_, container_, chosen, 1, 0, cache_);
        if (rc != 0) delete_current_params(ctx_, container_, chosen, FALSE, TRUE);
        return rc;
    }
    if ((flags_ & kOpenNew) != 0) {
        chosen->state_flags |= STATE_NEW;
        chosen->state_flags &= ~STATE_FOLDER_EXISTS;
    } else {
        chosen->state_flags |= STATE_FOLDER_EXISTS;
        chosen->state_flags &= ~STATE_NEW;
    }
    if ((chosen->names->flags & CARRIER_ONLY) == 0) {
        if (const DWORD rc = preopen_container(ctx_, container_, chosen, flags_); rc != 0) {
            delete_current_params(ctx_, container_, chosen, FALSE, TRUE);
            return rc;
        }
    }
    if (cache_ != 0) {
        current_params *used = nullptr;
        if (const DWORD rc = put_current_params_to_cache(ctx_, zt::carrier::ContextOf(ctx_), chosen, &used); rc != 0) {
            delete_current_params(ctx_, container_, chosen, FALSE, TRUE);
            return rc;
        }
        if (used != chosen) {
            delete_current_params(ctx_, container_, chosen, FALSE, TRUE);
            chosen = used;
        }
    }
    *out = chosen;
    return 0;
}

}  // namespace

DWORD open_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags,
                   current_params **params) {
    if (params != nullptr) *params = nullptr;
    if (container == nullptr || params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((openFlags & kOpenVerifyBits) != 0 && (openFlags & (kOpenNew | kOpenDelete)) != 0) return NTE_BAD_FLAGS;
    Opening opening(ctx, container, openFlags);
    const DWORD rc = opening.Run(name, params);
    if (rc != 0 || (openFlags & kOpenDelete) != 0) *params = nullptr;
    return rc;
}

DWORD close_carrier_internal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             const close_flags *flags) {
    if (flags == nullptr) return ERROR_INVALID_PARAMETER;
    return CloseInternal(ctx, container, params, flags->delete_container, flags->release_reference, flags->use_cache);
}

DWORD close_carrier_with_cache(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    const DWORD rc = CloseInternal(ctx, container, params, 0, 1, 1);
    return rc == ERROR_SHARING_VIOLATION ? 0 : rc;
}

BOOL kcar_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags, void **carrier) {
    if (carrier == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    *carrier = nullptr;
    char *copy = nullptr;
    if (name != nullptr && (copy = zt::carrier::CopyText(ctx, name)) == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    current_params *params = nullptr;
    const DWORD rc = open_carrier(ctx, container, copy, openFlags, &params);
    if (copy != nullptr) rFreeMemory(ctx, copy, KV_POOL_DATA);
    if (rc != 0) return KVC_REFUSE(ctx, rc);
    *carrier = params;
    return TRUE;
}

DWORD kcar_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier) {
    return CloseInternal(ctx, container, static_cast<current_params *>(carrier), 0, 1,
                         CacheEnabled(ctx, OpenFlagsOf(container)));
}

DWORD kcar_delete(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier) {
    const DWORD rc = CloseInternal(ctx, container, static_cast<current_params *>(carrier), 1, 1,
                                   CacheEnabled(ctx, OpenFlagsOf(container)));
    return rc == ERROR_SHARING_VIOLATION ? 0 : rc;
}
