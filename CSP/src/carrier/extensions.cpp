// Container extensions: the list kept with an open container, its changes, and the walk the provider makes over it.
#include <winapi/errors.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "carrier/carrier_files.h"
#include "carrier/extensions.h"
#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "container/file_set.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/kcar.h"
#include "provider/params.h"
#include "x509.h"

namespace {

static_assert(sizeof(kcar_extension_item) == sizeof(KvCKeyExtension) &&
              offsetof(kcar_extension_item, length) == offsetof(KvCKeyExtension, length) &&
              offsetof(kcar_extension_item, value) == offsetof(KvCKeyExtension, value));

void *const kFailed = reinterpret_cast<void *>(~uintptr_t{0});

kcar_extensions *NewStruct(_KV_CALL_CTX_ *ctx) {
    auto *made = static_cast<kcar_extensions *>(rAllocMemory(ctx, sizeof(kcar_extensions), KV_POOL_DATA));
    if (made == nullptr) return nullptr;
    std::memset(made, 0, sizeof *made);
    if (rtInitContext(&made->codec) != 0) {
        rFreeMemory(ctx, made, KV_POOL_DATA);
        return nullptr;
    }
    rtDListInit(&made->list);
    return made;
}

const ASN1T_Extension *ExtensionOf(const Asn1RTDListNode *node) {
    return static_cast<const ASN1T_Extension *>(node->data);
}

bool SameOid(const ASN1OBJID &a, const KV_OID &b) {
    if (a.numids != b.count) return false;
    for (ASN1UINT i = 0; i < a.numids; ++i)
        if (a.subid[i] != b.arcs[i]) return false;
    return true;
}

void Unlink(Asn1RTDList *list, Asn1RTDListNode *node) {
    (node->prev != nullptr ? node->prev->next : list->head) = node->next;
    (node->next != nullptr ? node->next->prev : list->tail) = node->prev;
    --list->count;
}

DWORD Apply(kcar_extensions *target, const kcar_extension_item &item) {
    if (item.oid == nullptr || item.oid->count == 0 || item.oid->count > ASN_K_MAXSUBIDS) return ERROR_INVALID_PARAMETER;
    for (Asn1RTDListNode *node = target->list.head; node != nullptr; node = node->next) {
        if (!SameOid(ExtensionOf(node)->extnID, *item.oid)) continue;
        Unlink(&target->list, node);
        break;
    }
    if (item.value == nullptr) return 0;
    Asn1RTDListNode *node = rtDListNewNode(&target->codec, sizeof(ASN1T_Extension));
    if (node == nullptr) return NTE_NO_MEMORY;
    auto *extension = static_cast<ASN1T_Extension *>(node->data);
    extension->extnID.numids = item.oid->count;
    for (DWORD i = 0; i < item.oid->count; ++i) extension->extnID.subid[i] = item.oid->arcs[i];
    extension->critical = 0;
    if (item.length != 0) {
        auto *copy = static_cast<ASN1OCTET *>(rtMemHeapAlloc(&target->codec, item.length));
        if (copy == nullptr) return NTE_NO_MEMORY;
        std::memcpy(copy, item.value, item.length);
        extension->extnValue.data = copy;
    }
    extension->extnValue.numocts = item.length;
    rtDListAppendNode(&target->list, node);
    return 0;
}

bool SameValue(const ASN1T_Extension &a, const ASN1T_Extension &b) {
    return a.extnValue.numocts == b.extnValue.numocts &&
           (a.extnValue.numocts == 0 || std::memcmp(a.extnValue.data, b.extnValue.data, a.extnValue.numocts) == 0);
}

current_params *OpenContextOf(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

}  // namespace

void DeleteExtensionsStruct(_KV_CALL_CTX_ *ctx, kcar_extensions *extensions) {
    if (extensions == nullptr) return;
    rtFreeContext(&extensions->codec);
    rFreeMemory(ctx, extensions, KV_POOL_DATA);
}

DWORD CopyExtensionsStruct(_KV_CALL_CTX_ *ctx, const void *list, kcar_extensions **copy) {
    if (copy == nullptr) return ERROR_INVALID_PARAMETER;
    *copy = nullptr;
    kcar_extensions *made = NewStruct(ctx);
    if (made == nullptr) return NTE_NO_MEMORY;
    if (list != nullptr) {
        // The generated copy takes its source as writable though it only reads it.
        asn1Copy_Extensions(&made->codec, static_cast<ASN1T_Extensions *>(const_cast<void *>(list)), &made->list);
        if (made->codec.errInfo.status != 0) {
            DeleteExtensionsStruct(ctx, made);
            return NTE_NO_MEMORY;
        }
    }
    *copy = made;
    return 0;
}

DWORD AddExtensionToList(_KV_CALL_CTX_ *ctx, const kcar_extensions *old, const kcar_extension_item *items, DWORD count,
                         kcar_extensions **result) {
    if (result == nullptr || (items == nullptr && count != 0)) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    kcar_extensions *made = nullptr;
    if (const DWORD rc = CopyExtensionsStruct(ctx, old != nullptr ? &old->list : nullptr, &made); rc != 0) return rc;
    for (DWORD i = 0; i < count; ++i) {
        if (const DWORD rc = Apply(made, items[i]); rc != 0) {
            DeleteExtensionsStruct(ctx, made);
            return rc;
        }
    }
    if (made->list.count == 0) {
        DeleteExtensionsStruct(ctx, made);
        return 0;
    }
    *result = made;
    return 0;
}

bool set1_includes_set2(const kcar_extensions *a, const kcar_extensions *b) {
    if (b == nullptr) return true;
    for (const Asn1RTDListNode *wanted = b->list.head; wanted != nullptr; wanted = wanted->next) {
        bool found = false;
        for (const Asn1RTDListNode *have = a != nullptr ? a->list.head : nullptr; have != nullptr && !found;
             have = have->next)
            found = rtOidEqual(&ExtensionOf(have)->extnID, &ExtensionOf(wanted)->extnID) &&
                    SameValue(*ExtensionOf(have), *ExtensionOf(wanted));
        if (!found) return false;
    }
    return true;
}

bool extensions_differ(const kcar_extensions *a, const kcar_extensions *b) {
    if (a == nullptr && b == nullptr) return false;
    if (a == nullptr || b == nullptr || a->list.count == 0) return true;
    return !set1_includes_set2(a, b) || !set1_includes_set2(b, a);
}

DWORD write_extensions_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            const kcar_extensions *list) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    char text[ASN_K_MAXSUBIDS * 11 + 1];
    std::vector<BYTE> file;
    for (const Asn1RTDListNode *node = list->list.head; node != nullptr; node = node->next) {
        const ASN1T_Extension *extension = ExtensionOf(node);
        if (rtOidToStr(extension->extnID.numids, extension->extnID.subid, text, sizeof text) == nullptr)
            return NTE_BAD_KEY_STATE;
        DWORD length = 0;
        if (const DWORD rc = format_extension_record(text, extension->extnValue.data, extension->extnValue.numocts,
                                                     nullptr, 0, &length);
            rc != 0)
            return rc;
        const size_t at = file.size();
        file.resize(at + length);
        if (const DWORD rc = format_extension_record(text, extension->extnValue.data, extension->extnValue.numocts,
                                                     file.data() + at, length, &length);
            rc != 0)
            return rc;
    }
    if (const DWORD rc = create_file(ctx, container, params, CARRIER_FILE_EXTENSIONS, -1, file.size(), "w"); rc != 0)
        return rc;
    uint64_t written = file.size();
    DWORD rc = car_file_write(ctx, container, params, CARRIER_FILE_EXTENSIONS, file.data(), &written);
    if (rc == 0 && written != file.size()) rc = NTE_TOKEN_KEYSET_STORAGE_FULL;
    const DWORD closed = car_file_close(ctx, container, params);
    return rc != 0 ? rc : closed;
}

// ---- Setting extensions ---------------------------------------------------------------------------------------------

DWORD ins_kcar_set_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             const void *items, DWORD count) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    // The header is signed and the key files rewritten under fresh masks, so the keys must be at hand; a container
    // still to be written has none yet, and a functional carrier keeps its own.
    const bool loads = (params->universal_flags & UNIVERSAL_FKC) == 0 && (params->state_flags & STATE_NEW) == 0;
    DWORD fileSet = 0;
    if (loads && !load_exportable_container(ctx, container, params, &fileSet)) {
        clear_unmasked_keys_info(ctx, params);
        return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    }
    DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 0);
    if (rc == 0) {
        set_info *set = params->set_info;
        kcar_extensions *list = nullptr;
        rc = AddExtensionToList(ctx, params->extensions, static_cast<const kcar_extension_item *>(items), count,
                                &list);
        if (rc == 0) {
            set->extensions = list;
            set->changes |= SET_CHANGE_ALL | SET_CHANGE_FIRST_FILES | (fileSet == 1 ? SET_CHANGE_BOTH_FILES : 0);
            rc = SetContainer(ctx, container, params);
        }
        DeleteSetInfo(ctx, params);
    }
    clear_unmasked_keys_info(ctx, params);
    return rc;
}

BOOL kcar_set_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *items, DWORD count) {
    current_params *params = OpenContextOf(container);
    if (params == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) {
        rSetLastError(ctx, rc);
        return FALSE;
    }
    DWORD rc = prepare_for_container_operation(ctx, container, params, (params->state_flags & STATE_NEW) == 0);
    if (rc == 0) rc = ins_kcar_set_extension(ctx, container, params, items, count);
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    if (rc != 0) {
        rSetLastError(ctx, rc);
        return FALSE;
    }
    return TRUE;
}

// ---- Enumerating extensions -----------------------------------------------------------------------------------------

Asn1RTDListNode *carrier_enum_extensions_open(kcar_enum_extensions_state *state) {
    state->max_value_length = 0;
    state->max_oid_arcs = 0;
    for (const Asn1RTDListNode *node = state->copy->list.head; node != nullptr; node = node->next) {
        const ASN1T_Extension *extension = ExtensionOf(node);
        if (extension->extnValue.numocts > state->max_value_length)
            state->max_value_length = extension->extnValue.numocts;
        if (extension->extnID.numids > state->max_oid_arcs) state->max_oid_arcs = extension->extnID.numids;
    }
    return state->copy->list.head;
}

void *kcar_enum_extensions_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    current_params *params = OpenContextOf(container);
    if (params == nullptr) return kFailed;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) {
        rSetLastError(ctx, rc);
        return kFailed;
    }
    const auto finish = [&](void *result, DWORD code) {
        car_release_reader(params);
        ubi_mutex_unlock(params->carrier_mutex);
        if (code != 0) rSetLastError(ctx, code);
        return result;
    };
    if ((params->state_flags & STATE_FOLDER_EXISTS) == 0 || (params->state_flags & STATE_NEW) != 0)
        return finish(nullptr, 0);
    if (const DWORD rc = prepare_for_container_operation(ctx, container, params, 1); rc != 0)
        return finish(kFailed, rc);
    if (params->extensions == nullptr || params->extensions->list.count == 0) return finish(nullptr, 0);
    auto *state = static_cast<kcar_enum_extensions_state *>(
        rAllocMemory(ctx, sizeof(kcar_enum_extensions_state), KV_POOL_DATA));
    if (state == nullptr) return finish(kFailed, NTE_NO_MEMORY);
    std::memset(state, 0, sizeof *state);
    if (const DWORD rc = CopyExtensionsStruct(ctx, &params->extensions->list, &state->copy); rc != 0) {
        rFreeMemory(ctx, state, KV_POOL_DATA);
        return finish(kFailed, rc);
    }
    state->current = carrier_enum_extensions_open(state);
    return finish(state, 0);
}

DWORD kcar_enum_extensions_maxlens(void *state) {
    return state != nullptr && state != kFailed ? static_cast<kcar_enum_extensions_state *>(state)->max_value_length
                                                : 0;
}

BOOL carrier_enum_extensions_next(_KV_CALL_CTX_ *ctx, kcar_enum_extensions_state *state, DWORD *oid,
                                  KvCBuffer *value) {
    if (state == nullptr || state->current == nullptr) {
        rSetLastError(ctx, ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (oid == nullptr || value == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ASN1T_Extension *extension = ExtensionOf(state->current);
    oid[0] = extension->extnID.numids;
    for (ASN1UINT i = 0; i < extension->extnID.numids; ++i) oid[1 + i] = extension->extnID.subid[i];
    const DWORD length = extension->extnValue.numocts;
    if (length != 0) {
        // A zero-length buffer asks for the size and leaves the walk where it is.
        if (value->length == 0) {
            value->length = length;
            return TRUE;
        }
        if (value->length < length || value->data == nullptr) {
            value->length = length;
            rSetLastError(ctx, ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(value->data, extension->extnValue.data, length);
    }
    value->length = length;
    state->current = state->current->next;
    return TRUE;
}

BOOL kcar_enum_extensions_next(_KV_CALL_CTX_ *ctx, void *state, DWORD *oid, KvCBuffer *value) {
    return carrier_enum_extensions_next(
        ctx, state == kFailed ? nullptr : static_cast<kcar_enum_extensions_state *>(state), oid, value);
}

void kcar_enum_extensions_close(_KV_CALL_CTX_ *ctx, void *state) {
    if (state == nullptr || state == kFailed) return;
    auto *own = static_cast<kcar_enum_extensions_state *>(state);
    DeleteExtensionsStruct(ctx, own->copy);
    rFreeMemory(ctx, own, KV_POOL_DATA);
}
