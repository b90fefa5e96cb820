// Provider parameters answered by the carrier layer: what is read of the open carrier, the container, reader
// and extension enumerations, PINs, passwords and authentication, the containers named by other provider
// handles, container extensions, and the list of carriers used for encryption. The carrier layer's answer and
// code are passed on unchanged.
#include <algorithm>
#include <cstring>
#include <string>

#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/kcar.h"
#include "provider/key_objects.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "provider/provparams_carrier.h"
#include "provider/session_key.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kFirst = CRYPT_FIRST;
constexpr DWORD kVerifyOnlyFlags = 0xF0000000u;
constexpr DWORD kAcquireMachineKeyset = 0x20;
constexpr DWORD kCertStoreFlag = 0x4000;
constexpr DWORD kEntryReturned = 0x10000;
constexpr DWORD kSecondName = 0x8;
constexpr DWORD kNameTail = 0x400;
constexpr DWORD kSelectFlags = 0x710;
constexpr DWORD kExtensionSlack = 1416;
constexpr DWORD kCacheRecordBytes = 12;
constexpr DWORD kCarrierTypesBytes = 8;
constexpr DWORD kKeysetRecordBytes = 20;
constexpr DWORD kStatusGood = 0;
constexpr DWORD kStatusAbsent = 0x00000001;
constexpr DWORD kStatusBroken = 0x40000000;
constexpr DWORD kNoReader = SCARD_W_CANCELLED_BY_USER;
constexpr DWORD kBadHandleList = SCARD_W_WRONG_CHV;
constexpr DWORD kMaxOidArcs = 128;
constexpr char kAuditOid[] = "1.2.643.2.2.37.3.12";
constexpr char kBothKeysOid[] = "1.2.643.2.2.37.3.11";
constexpr char kSignatureKeyOid[] = "1.2.643.2.2.37.3.9";
constexpr char kExchangeKeyOid[] = "1.2.643.2.2.37.3.10";

const KvCCarrierLayer &Layer() { return *KvCCarrierFunctions(); }

// The two-call convention for a value of n bytes.
BOOL Put(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, const void *value, DWORD n) {
    return KvCPutParam(ctx, value, n, data, length);
}

BOOL PutWord(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, DWORD value) {
    return Put(ctx, data, length, &value, sizeof value);
}

DWORD Word(const BYTE *data, DWORD index = 0) {
    DWORD value;
    std::memcpy(&value, data + 4 * index, sizeof value);
    return value;
}

// A carrier-layer result given as a code: 0 is success, anything else the call's error.
BOOL Code(_KV_CALL_CTX_ *ctx, DWORD code) { return code == 0 ? TRUE : KVC_REFUSE(ctx, code); }

// A 4-byte value the carrier layer reads into a word: the call's result, then the two-call convention.
template <class Read>
BOOL LayerWord(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, Read read) {
    DWORD value = 0;
    if (!read(&value)) return FALSE;
    return PutWord(ctx, data, length, value);
}

// ---- Handles of other contexts --------------------------------------------------------------------------------

_CRYPT_CONTAINER_ *LockOther(_KV_CALL_CTX_ *ctx, DWORD handle) {
    return static_cast<_CRYPT_CONTAINER_ *>(KvCSPGetHandle(ctx, handle, CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_WRITE));
}

void UnlockOther(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *other) {
    if (other != nullptr) KvCSPReleaseHandle(ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(other), CRWLOCK_WRITE);
}

// Runs a carrier call on the carrier of another provider handle, locked until the call returns.
template <class Call>
BOOL WithOtherCarrier(_KV_CALL_CTX_ *ctx, DWORD handle, DWORD lockError, Call call) {
    rSetLastError(ctx, 0);
    _CRYPT_CONTAINER_ *other = LockOther(ctx, handle);
    if (other == nullptr) return KVC_REFUSE(ctx, lockError != 0 ? lockError : rGetLastError(ctx));
    const BOOL ok = call(other->carrier);
    UnlockOther(ctx, other);
    return ok;
}

// Runs a carrier call on the containers of a handle list, all locked until the call returns.
template <class Call>
BOOL WithListedContainers(_KV_CALL_CTX_ *ctx, const KvCPinRecord *record, Call call) {
    _CRYPT_CONTAINER_ **containers = get_containers_by_handles(ctx, &record->u.list);
    if (containers == nullptr) return FALSE;
    const KvCContainerList list{record->u.list.count, containers, &record->u.list, record};
    const BOOL ok = call(&list);
    release_containers_by_handles(ctx, containers, record->u.list.count);
    return ok;
}

// ---- Enumerations -------------------------------------------------------------------------------------------

void CloseReaderList(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, int slot) {
    if (c->carrierState[slot] != nullptr) Layer().kcar_close_rdr_list(ctx, c->carrierState[slot]);
    c->carrierState[slot] = nullptr;
}

void CloseContainerEnum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    if (c->containerEnum != nullptr && c->containerEnum != KVC_ENUM_NONE)
        Layer().kcar_enum_containers_close(ctx, c->containerEnum);
    c->containerEnum = nullptr;
    CloseReaderList(ctx, c, KVC_STATE_CONTAINER_READERS);
}

void CloseReaderEnum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    if (c->readerEnum != nullptr && c->readerEnum != KVC_ENUM_NONE) Layer().kcar_enum_readers_close(ctx, c->readerEnum);
    c->readerEnum = nullptr;
    CloseReaderList(ctx, c, KVC_STATE_READER_READERS);
}

void CloseExtensionEnum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    if (c->extensionEnum != nullptr && c->extensionEnum != KVC_ENUM_NONE)
        Layer().kcar_enum_extensions_close(ctx, c->extensionEnum);
    c->extensionEnum = nullptr;
}

BOOL InitLayer(_KV_CALL_CTX_ *ctx) { return KvCInitCarrierLayer(ctx) ? TRUE : KVC_REFUSE(ctx, NTE_PROVIDER_DLL_FAIL); }

// Parameter 2: the next container name of the carriers.
BOOL EnumerateContainers(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    const DWORD maxLength = Layer().kcar_enum_containers_get_maxlen(flags);
    const bool first = (flags & kFirst) != 0;
    if (first && data == nullptr) *length = maxLength;
    if (!first && data == nullptr && c->containerEnum != KVC_ENUM_NONE &&
        (Layer().kcar_enum_containers_get_flags(c->containerEnum) & kEntryReturned) != 0) {
        *length = maxLength;
        return TRUE;
    }
    if (!InitLayer(ctx)) return FALSE;
    if (first) {
        CloseContainerEnum(ctx, c);
        void *readers = nullptr;
        if (const DWORD rc = Layer().kcar_open_rdr_list(ctx, &readers); rc != 0) return KVC_REFUSE(ctx, rc);
        c->carrierState[KVC_STATE_CONTAINER_READERS] = readers;
        void *opened = nullptr;
        DWORD openedMax = 0;
        const DWORD rc = Layer().kcar_enum_containers_open(ctx, c, readers, c->media, &opened, &openedMax,
                                                           flags | (c->acquireFlags & kAcquireMachineKeyset));
        if (rc != 0) {
            CloseReaderList(ctx, c, KVC_STATE_CONTAINER_READERS);
            return KVC_REFUSE(ctx, rc);
        }
        c->containerEnum = opened;
    } else if (c->containerEnum == KVC_ENUM_NONE) {
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    } else if (c->containerEnum == nullptr) {
        return KVC_REFUSE(ctx, ERROR_NO_MORE_ITEMS);
    }
    std::string entry(maxLength, '\0');
    const auto next = [&](KvCBuffer *buffer) {
        const DWORD rc = Layer().kcar_enum_containers_next(ctx, c->containerEnum, buffer);
        if (rc != 0) CloseContainerEnum(ctx, c);
        return rc;
    };
    if (data != nullptr) {
        // The entry's size first: one that does not fit the caller's buffer stays for the call that brings room.
        KvCBuffer size{0, reinterpret_cast<BYTE *>(entry.data())};
        if (const DWORD rc = next(&size); rc != 0) return KVC_REFUSE(ctx, rc);
        if (*length < size.length) return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    KvCBuffer buffer{maxLength, reinterpret_cast<BYTE *>(entry.data())};
    if (const DWORD rc = next(&buffer); rc != 0) return KVC_REFUSE(ctx, rc);
    if (data == nullptr) return TRUE;
    Layer().kcar_enum_containers_set_flag(c->containerEnum, kEntryReturned);
    const size_t name = strnlen(entry.data(), maxLength);
    size_t size = std::min<size_t>(name + 1, maxLength);
    if ((flags & kSecondName) != 0 && size < maxLength) size += strnlen(entry.data() + size, maxLength - size) + 1;
    // The two bytes of container information follow the texts.
    if ((flags & kNameTail) != 0) size = std::min<size_t>(size + 2, maxLength);
    if (*length < size) return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    std::memcpy(data, entry.data(), size);
    *length = static_cast<DWORD>(size);
    return TRUE;
}

// Parameter 114: the next reader.
BOOL EnumerateReaders(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    if (!InitLayer(ctx)) return FALSE;
    const DWORD maxLength = Layer().kcar_get_enum_readers_maxlen();
    zt::SecretBytes entry(maxLength);
    if (entry.empty()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    if ((flags & kFirst) != 0) {
        CloseReaderEnum(ctx, c);
        void *readers = nullptr;
        if (const DWORD rc = Layer().kcar_open_rdr_list(ctx, &readers); rc != 0) return KVC_REFUSE(ctx, rc);
        c->carrierState[KVC_STATE_READER_READERS] = readers;
        void *opened = nullptr;
        DWORD openedMax = 0;
        if (const DWORD rc = Layer().kcar_enum_readers_open(ctx, c, readers, &opened, flags, &openedMax); rc != 0) {
            CloseReaderList(ctx, c, KVC_STATE_READER_READERS);
            return KVC_REFUSE(ctx, rc);
        }
        c->readerEnum = opened;
    } else if (c->readerEnum == KVC_ENUM_NONE) {
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    } else if (c->readerEnum == nullptr) {
        return KVC_REFUSE(ctx, ERROR_NO_MORE_ITEMS);
    }
    KvCBuffer buffer{maxLength, entry.data()};
    if (const DWORD rc = Layer().kcar_enum_readers_next(ctx, c->readerEnum, c->media, &buffer); rc != 0) {
        CloseReaderEnum(ctx, c);
        return KVC_REFUSE(ctx, rc);
    }
    if (data == nullptr) {
        *length = maxLength;
        return TRUE;
    }
    if (*length < buffer.length) {
        *length = maxLength;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    std::memcpy(data, entry.data(), buffer.length);
    *length = buffer.length;
    return TRUE;
}

std::string OidText(const DWORD *words) {
    std::string text;
    for (DWORD i = 0; i < words[0] && i < kMaxOidArcs; ++i) {
        if (i != 0) text.push_back('.');
        text.append(std::to_string(words[1 + i]));
    }
    return text;
}

// Parameter 133: the next extension of the container but the key-audit one.
BOOL EnumerateExtensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    if (c->carrier == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if ((flags & kFirst) != 0) {
        CloseExtensionEnum(ctx, c);
        void *opened = Layer().kcar_enum_extensions_open(ctx, c);
        if (opened == KVC_ENUM_NONE) return FALSE;
        c->extensionEnum = opened;
    } else if (c->extensionEnum == KVC_ENUM_NONE) {
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    }
    if (c->extensionEnum == nullptr) return KVC_REFUSE(ctx, ERROR_NO_MORE_ITEMS);
    const DWORD maxLength = Layer().kcar_enum_extensions_maxlens(c->extensionEnum);
    if ((flags & kFirst) != 0 && data == nullptr) {
        *length = maxLength + kExtensionSlack;
        return TRUE;
    }
    zt::SecretBytes value(maxLength + 1);
    DWORD oid[1 + kMaxOidArcs + 1] = {};
    std::string text;
    KvCBuffer buffer{maxLength, value.data()};
    do {
        buffer.length = maxLength;
        rSetLastError(ctx, 0);
        if (!Layer().kcar_enum_extensions_next(ctx, c->extensionEnum, oid, &buffer)) {
            const DWORD code = rGetLastError(ctx);
            CloseExtensionEnum(ctx, c);
            return KVC_REFUSE(ctx, code != 0 ? code : ERROR_NO_MORE_ITEMS);
        }
        text = OidText(oid);
    } while (text == kAuditOid);
    const DWORD size = static_cast<DWORD>(text.size()) + buffer.length + 9;
    if (data == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    const DWORD zero = 0;
    std::memcpy(data, &zero, 4);
    std::memcpy(data + 4, &buffer.length, 4);
    std::memcpy(data + 8, value.data(), buffer.length);
    std::memcpy(data + 8 + buffer.length, text.c_str(), text.size() + 1);
    *length = size;
    return TRUE;
}

// Parameter 110: the user picks a container through the carrier layer.
BOOL SelectContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    const DWORD maxLength = Layer().kcar_enum_containers_get_maxlen(flags);
    if (data == nullptr) {
        *length = maxLength;
        return TRUE;
    }
    if (!InitLayer(ctx)) return FALSE;
    void *readers = nullptr;
    const bool own = c->carrier == nullptr;
    if (!own) {
        if (!Layer().kcar_get_refreshed_rdr_list(ctx, c->carrier, &readers)) return FALSE;
    } else if (const DWORD rc = Layer().kcar_open_rdr_list(ctx, &readers); rc != 0) {
        return KVC_REFUSE(ctx, rc);
    }
    std::string chosen(maxLength, '\0');
    DWORD chosenLength = maxLength;
    const char *provider = c->description != nullptr ? c->description->pszProvName : nullptr;
    const DWORD rc = Layer().kcar_select_container(ctx, c, readers, c->media,
                                                   (flags & kSelectFlags) | (c->acquireFlags & kAcquireMachineKeyset),
                                                   provider, chosen.data(), &chosenLength);
    if (own) Layer().kcar_close_rdr_list(ctx, readers);
    if (rc != 0) return KVC_REFUSE(ctx, rc);
    const DWORD copied = std::min(*length, std::min(chosenLength, maxLength));
    std::memcpy(data, chosen.data(), copied);
    *length = copied;
    return TRUE;
}

// Parameter 146: the container's status on its carrier.
BOOL ContainerStatus(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length, DWORD flags) {
    if ((flags & kFirst) != 0) {
        BYTE record[kKeysetRecordBytes] = {};
        if (data != nullptr && *length >= kKeysetRecordBytes && !Layer().kcar_get_keyset_enum(ctx, c, record))
            return FALSE;
        return Put(ctx, data, length, record, sizeof record);
    }
    DWORD status = kStatusGood;
    rSetLastError(ctx, 0);
    if (!Layer().kcar_read_carrier(ctx, c, c->carrier)) {
        switch (const DWORD code = rGetLastError(ctx)) {
        case ERROR_FILE_NOT_FOUND:
        case SCARD_W_UNSUPPORTED_CARD:
        case CRYPT_E_NO_REVOCATION_DLL:
        case CRYPT_E_HASH_VALUE:
        case NTE_BAD_KEY_STATE:
        case NTE_BAD_KEYSET:
            status = kStatusAbsent;
            break;
        case kNoReader:
        case NTE_SILENT_CONTEXT:
            return KVC_REFUSE(ctx, code);
        default:
            status = kStatusBroken;
            break;
        }
    }
    rSetLastError(ctx, 0);
    return PutWord(ctx, data, length, status);
}

// Parameters 211 and 212: a key's fingerprint.
BOOL Fingerprint(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec, BYTE *data, DWORD *length) {
    KvCBuffer fingerprint{0, nullptr};
    if (!Layer().kcar_get_fp(ctx, c, keySpec, &fingerprint)) return FALSE;
    const BOOL ok = Put(ctx, data, length, fingerprint.data, fingerprint.length);
    rFreeMemory(ctx, fingerprint.data, KV_POOL_DATA);
    return ok;
}

// Parameter 36: the unique container name.
BOOL UniqueName(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length) {
    char *text = nullptr;
    if (!Layer().kcar_get_unique_name(ctx, c, c->carrier, &text)) return FALSE;
    const BOOL ok = Put(ctx, data, length, text, static_cast<DWORD>(std::strlen(text) + 1));
    rFreeMemory(ctx, text, KV_POOL_DATA);
    return ok;
}

// Parameter 6: the container name of the open carrier, in two calls.
BOOL ContainerName(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length) {
    if (c->carrier == nullptr) return KVC_REFUSE(ctx, NTE_BAD_UID);
    if (data != nullptr)
        return Layer().kcar_get_container_name(ctx, c->carrier, length, reinterpret_cast<char *>(data));
    DWORD needed = 0;
    char probe[1];
    if (Layer().kcar_get_container_name(ctx, c->carrier, &needed, probe)) {
        *length = needed;
        return TRUE;
    }
    if (rGetLastError(ctx) != ERROR_MORE_DATA) return FALSE;
    rSetLastError(ctx, 0);
    *length = needed;
    return TRUE;
}

// Parameter 226: whether the automatic carrier window should close.
BOOL AutoWindowCloses(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length) {
    if (data == nullptr && *length == 0) {
        *length = 4;
        return TRUE;
    }
    if (data == nullptr || *length != 4) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD closes = Layer().kcar_should_close_autownd(c);
    std::memcpy(data, &closes, 4);
    return TRUE;
}

// ---- Extensions ---------------------------------------------------------------------------------------------

// The data of set 132: the OID text, the critical flag, the value.
struct ExtensionRecord {
    const char *oid;
    DWORD critical;
    CRYPT_DATA_BLOB value;
};

BOOL SetExtension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const char *oidText, const CRYPT_DATA_BLOB *value) {
    zt::provider::KvOidBuffer oid;
    if (oidText == nullptr || !zt::provider::TextToOid(oidText, &oid) || c->carrier == nullptr ||
        std::strcmp(oidText, kAuditOid) == 0)
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const KvCKeyExtension extension{oid.AsOid(), value != nullptr ? value->cbData : 0,
                                    value != nullptr ? value->pbData : nullptr};
    if (!Layer().kcar_set_extension(ctx, c, &extension, 1)) return FALSE;
    return check_OID_for_KTV(ctx, c, oidText);
}

// A key the container holds must have readable attributes and be within its time of use.
bool KeyPassesTimeCheck(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec) {
    ALG_ID algId = 0;
    if (!Layer().kcar_get_key_alg_id(ctx, c, &algId, keySpec)) {
        rSetLastError(ctx, 0);
        return true;
    }
    DWORD word1 = 0, word2 = 0;
    return Layer().kcar_get_attributes(ctx, c, keySpec, 0, &word1, 0, &word2) &&
           SetupAndCheckKeyTimeValidity(ctx, c, keySpec);
}

// ---- The list of carriers used for encryption ---------------------------------------------------------------

BOOL AddEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    CUK_clear(ctx, c);
    CRYPT_CSP *csp = ctx->provider;
    if (csp->pointerListCount != 0) remove_carrier_from_encryption_list(ctx, c->carrier);
    const DWORD count = csp->pointerListCount;
    auto **grown = static_cast<void **>(rAllocMemory(ctx, (count + 1) * sizeof(void *), KV_POOL_DATA));
    if (grown == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    if (count != 0) std::memcpy(grown, csp->pointerList, count * sizeof(void *));
    grown[count] = c->carrier;
    rFreeMemory(ctx, csp->pointerList, KV_POOL_DATA);
    csp->pointerList = grown;
    csp->pointerListCount = count + 1;
    csp->pointerListLast = c->carrier;
    return TRUE;
}

// Parameter 109 on a container with a carrier: every cached copy of its user keys closed, the container read
// again, and for the simple format its two stored keys completed. A key the container does not hold is no
// failure.
BOOL Reload(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    CUK_clear(ctx, c);
    for (DWORD keySpec : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) {
        void *key = OpenUserKey(ctx, c, keySpec, 0);
        if (key != nullptr) DestroyCryptObject(ctx, c, static_cast<_CRYPT_OBJECT_HEADER_ *>(key));
    }
    if (!Layer().kcar_load_container(ctx, c)) return FALSE;
    if (!is_simple_csp(ctx, c)) return TRUE;
    for (DWORD keySpec : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) {
        void *key = OpenUserKey(ctx, c, keySpec, 0);
        if (key == nullptr) continue;
        const BOOL completed = CompleteUserKey(ctx, c, static_cast<CRYPT_KEY_OBJECT *>(key));
        DestroyCryptObject(ctx, c, static_cast<_CRYPT_OBJECT_HEADER_ *>(key));
        if (!completed) return FALSE;
    }
    rSetLastError(ctx, 0);
    return TRUE;
}

BOOL DeleteContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    CUK_clear(ctx, c);
    remove_carrier_from_encryption_list(ctx, c->carrier);
    if (const DWORD rc = Layer().kcar_delete(ctx, c, c->carrier); rc != 0) return KVC_REFUSE(ctx, rc);
    c->carrier = nullptr;
    rSetLastError(ctx, 0);
    return TRUE;
}

}  // namespace

extern "C" {

BOOL KvCIsCarrierProvParam(DWORD param, BOOL set) {
    static constexpr DWORD kGet[] = {PP_ENUMCONTAINERS,
                                     PP_CONTAINER,
                                     PP_UNIQUE_CONTAINER,
                                     PP_USER_CERTSTORE,
                                     PP_SMARTCARD_READER,
                                     PP_SMARTCARD_GUID,
                                     PP_ROOT_CERTSTORE,
                                     PP_RANDOM_KEY_BLOB,
                                     PP_SELECT_CONTAINER,
                                     PP_FQCN,
                                     PP_ENUMREADERS,
                                     PP_CACHE_SIZE,
                                     PP_PIN_INFO,
                                     PP_PASSWORD_TERM,
                                     PP_SAME_MEDIA,
                                     PP_ENUM_CONTAINER_EXTENSION,
                                     PP_CONTAINER_STATUS,
                                     PP_CARRIER_FORMAT_VERSION,
                                     PP_PASSWORD_CACHE,
                                     PP_SIGNATURE_KEY_FP,
                                     PP_EXCHANGE_KEY_FP,
                                     PP_WINDOW_LIST,
                                     PP_READER_ICON,
                                     PP_CARRIER_TYPES,
                                     PP_AUTH_INFO,
                                     PP_CARRIER_FLAGS,
                                     PP_HARDWARE_STORE_FLAGS,
                                     PP_AUTO_WINDOW_CLOSE,
                                     PP_SPLIT_HEADER};
    static constexpr DWORD kSet[] = {PP_CHANGE_PASSWORD,
                                     PP_KEYEXCHANGE_PIN,
                                     PP_SIGNATURE_PIN,
                                     PP_ROOT_CERTSTORE,
                                     PP_RANDOM_KEY_BLOB,
                                     PP_SET_PIN_RECORD,
                                     PP_CHANGE_PIN,
                                     PP_CACHE_SIZE,
                                     PP_SPLIT_SYNC,
                                     PP_DELETE_CONTAINER,
                                     PP_CLEAR_PASSWORD,
                                     PP_CONTAINER_EXTENSION,
                                     PP_DELETE_CONTAINER_EXTENSION,
                                     PP_SET_AS_DEFAULT,
                                     PP_ENCRYPTION_CARRIER,
                                     PP_CARRIER_FORMAT_VERSION,
                                     PP_PASSWORD_CACHE,
                                     PP_READER_WINDOW_INFO,
                                     PP_CARRIER_TYPES,
                                     PP_CHANGE_AUTH,
                                     PP_CHANGE_AUTH_EX,
                                     PP_DISABLE_PASSWORDS,
                                     PP_CARRIER_CONTAINER_PARAM,
                                     PP_HARDWARE_STORE_FLAGS,
                                     PP_AUTO_WINDOW_CLOSE,
                                     PP_SPLIT_HEADER};
    if (set) return std::find(std::begin(kSet), std::end(kSet), param) != std::end(kSet);
    return std::find(std::begin(kGet), std::end(kGet), param) != std::end(kGet);
}

BOOL ReloadContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    // A context without a carrier has nothing to reload.
    if (c->carrier == nullptr) {
        CUK_clear(ctx, c);
        return TRUE;
    }
    return Reload(ctx, c);
}

BOOL KvCInitCarrierLayer(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *csp = ctx->provider;
    if (!KvC_RWLOCK_WRLOCK(ctx, &csp->ReaderLock)) {
        KVC_TRACE_ERROR(ctx, "Cannot acquire ReaderLock");
        return FALSE;
    }
    if (csp->kcar_context == nullptr) csp->kcar_context = Layer().kcar_init(ctx);
    const bool ok = csp->kcar_context != nullptr;
    KvC_RWLOCK_UNLOCK(ctx, &csp->ReaderLock);
    return ok ? TRUE : FALSE;
}

void KvCCloseEnumerationReaders(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    CloseReaderList(ctx, c, KVC_STATE_CONTAINER_READERS);
    CloseReaderList(ctx, c, KVC_STATE_READER_READERS);
}

BOOL GetCarrierProvParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD param, BYTE *data, DWORD *length,
                         DWORD flags) {
    const KvCCarrierLayer &layer = Layer();
    switch (param) {
    case PP_ENUMCONTAINERS:
        return EnumerateContainers(ctx, c, data, length, flags);
    case PP_CONTAINER:
        return ContainerName(ctx, c, data, length);
    case PP_UNIQUE_CONTAINER:
        return UniqueName(ctx, c, data, length);
    case PP_USER_CERTSTORE:
    case PP_ROOT_CERTSTORE:
        if (!ctx->provider->CertStoreParamsSupported || (flags & kCertStoreFlag) == 0)
            return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        // The carrier layer tells the stores apart by 0 (the user store) and any other value (the root store).
        return layer.kcar_get_certstore(ctx, c, data, length, param == PP_USER_CERTSTORE ? 0 : 1);
    case PP_SMARTCARD_READER:
        return layer.kcar_get_smartcard_reader(ctx, c, length, data);
    case PP_SMARTCARD_GUID:
        return layer.kcar_get_smartcard_guid(ctx, c, length, data);
    case PP_RANDOM_KEY_BLOB:
        return GetRandomKeyBlob(ctx, c, data, length);
    case PP_SELECT_CONTAINER:
        return SelectContainer(ctx, c, data, length, flags);
    case PP_FQCN:
        return layer.kcar_get_fqcn(ctx, c, length, reinterpret_cast<char *>(data), flags);
    case PP_ENUMREADERS:
        return EnumerateReaders(ctx, c, data, length, flags);
    case PP_CACHE_SIZE: {
        BYTE record[kCacheRecordBytes] = {};
        if (!layer.kcar_cache_size_get(record)) return FALSE;
        return Put(ctx, data, length, record, sizeof record);
    }
    case PP_PIN_INFO:
        return layer.kcar_pin_info(ctx, c, length, data);
    case PP_PASSWORD_TERM:
        if (c->carrier == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
        return layer.kcar_get_passwd_term(ctx, c, length, data, flags);
    case PP_SAME_MEDIA: {
        // The layer writes the needed size back into the record.
        KvCBuffer media{*length, data};
        const BOOL same = layer.kcar_same_media(ctx, c, &media);
        *length = media.length;
        return same;
    }
    case PP_ENUM_CONTAINER_EXTENSION:
        return EnumerateExtensions(ctx, c, data, length, flags);
    case PP_CONTAINER_STATUS:
        return ContainerStatus(ctx, c, data, length, flags);
    case PP_CARRIER_FORMAT_VERSION:
        if (c->carrier == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return LayerWord(ctx, data, length, [&](DWORD *v) { return layer.kcar_get_container_version(ctx, c, v); });
    case PP_PASSWORD_CACHE:
        return LayerWord(ctx, data, length,
                         [&](DWORD *v) { return layer.kcar_password_cache_get(ctx, c->carrier, c->acquireFlags, v); });
    case PP_SIGNATURE_KEY_FP:
        return Fingerprint(ctx, c, AT_SIGNATURE, data, length);
    case PP_EXCHANGE_KEY_FP:
        return Fingerprint(ctx, c, AT_KEYEXCHANGE, data, length);
    case PP_WINDOW_LIST:
        return Code(ctx, layer.kcar_get_wnd_list(ctx, c, length, data, flags));
    case PP_READER_ICON:
        return Code(ctx, layer.kcar_get_wnd_reader_icon(ctx, c, length, data, flags));
    case PP_CARRIER_TYPES: {
        BYTE types[kCarrierTypesBytes] = {};
        if (!layer.kcar_get_carrier_types(ctx, types)) return FALSE;
        return Put(ctx, data, length, types, sizeof types);
    }
    case PP_AUTH_INFO:
        return layer.kcar_auth_info(ctx, c, length, data);
    case PP_CARRIER_FLAGS: {
        if (c->carrier == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        BYTE carrierFlags = 0;
        if (!layer.kcar_get_carrier_flags(ctx, c->carrier, &carrierFlags)) return FALSE;
        return Put(ctx, data, length, &carrierFlags, 1);
    }
    case PP_HARDWARE_STORE_FLAGS:
        if (c->carrier == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return LayerWord(ctx, data, length, [&](DWORD *v) { return layer.kcar_get_hardware_store_flags(ctx, c, v); });
    case PP_AUTO_WINDOW_CLOSE:
        return AutoWindowCloses(ctx, c, data, length);
    case PP_SPLIT_HEADER:
        if (c->carrier == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return layer.kcar_get_nk_header(ctx, c, data, length);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL SetCarrierProvParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD param, const BYTE *data, DWORD flags) {
    const KvCCarrierLayer &layer = Layer();
    switch (param) {
    case PP_CHANGE_PASSWORD:
    case PP_SET_PIN_RECORD:
        return Set_PP_SET_PIN(ctx, c, reinterpret_cast<const KvCPinRecord *>(data), flags);
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
        return SetPinInternal(ctx, c, reinterpret_cast<const char *>(data), flags);
    case PP_ROOT_CERTSTORE:
        if (!ctx->provider->CertStoreParamsSupported) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        if ((flags & kCertStoreFlag) == 0) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        return layer.kcar_set_root_certstore(ctx, c, data, flags, param);
    case PP_RANDOM_KEY_BLOB:
        return SetRandomKeyBlob(ctx, c, data);
    case PP_CHANGE_PIN: {
        CUK_clear(ctx, c);
        const auto *record = reinterpret_cast<const KvCPinRecord *>(data);
        if (record != nullptr && record->kind == KVC_PIN_BY_HANDLE)
            return WithOtherCarrier(ctx, record->u.handle, 0,
                                    [&](void *carrier) { return layer.kcar_change_pin_enc(ctx, c, carrier, flags); });
        if (record != nullptr && record->kind == KVC_PIN_SPLIT)
            return WithListedContainers(ctx, record, [&](const KvCContainerList *list) {
                return layer.kcar_change_pin_nk(ctx, c, list, flags);
            });
        return layer.kcar_change_pin(ctx, c, record, flags);
    }
    case PP_CACHE_SIZE:
        return layer.kcar_cache_size_set(ctx, c->acquireFlags, ctx->provider->kcar_context, data);
    case PP_SPLIT_SYNC:
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return WithOtherCarrier(ctx, Word(data), NTE_BAD_FLAGS, [&](void *carrier) {
            CUK_clear(ctx, c);
            return layer.kcar_nk_sync(ctx, c, carrier);
        });
    case PP_DELETE_CONTAINER:
        return DeleteContainer(ctx, c);
    case PP_CLEAR_PASSWORD:
        CUK_clear(ctx, c);
        return layer.kcar_clear_passwd(ctx, c, nullptr, flags);
    case PP_CONTAINER_EXTENSION: {
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        ExtensionRecord record;
        std::memcpy(&record, data, sizeof record);
        if (record.critical != 0) return FALSE;
        return SetExtension(ctx, c, record.oid, &record.value);
    }
    case PP_DELETE_CONTAINER_EXTENSION:
        return SetExtension(ctx, c, reinterpret_cast<const char *>(data), nullptr);
    case PP_SET_AS_DEFAULT:
        return layer.kcar_set_as_default(ctx, c);
    case PP_ENCRYPTION_CARRIER:
        return AddEncryptionCarrier(ctx, c);
    case PP_CARRIER_FORMAT_VERSION:
        if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        CUK_clear(ctx, c);
        return layer.kcar_set_container_version(ctx, c, Word(data));
    case PP_PASSWORD_CACHE:
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return layer.kcar_password_cache_set(ctx, Word(data));
    case PP_READER_WINDOW_INFO:
        return Code(ctx, layer.kcar_set_wnd_reader_info(ctx, c, data));
    case PP_CARRIER_TYPES:
        return layer.kcar_set_carrier_types(ctx, data, flags);
    case PP_CHANGE_AUTH:
    case PP_CHANGE_AUTH_EX:
        CUK_clear(ctx, c);
        return layer.kcar_change_auth(ctx, c, data, flags);
    case PP_DISABLE_PASSWORDS:
        if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        CUK_clear(ctx, c);
        return layer.kcar_set_disable_passwords(ctx, c, nullptr, Word(data));
    case PP_CARRIER_CONTAINER_PARAM:
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return layer.kcar_set_container_param(ctx, c, Word(data), data + 8, Word(data, 1));
    case PP_HARDWARE_STORE_FLAGS:
        if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return layer.kcar_set_hardware_store_flags(ctx, c, Word(data));
    case PP_AUTO_WINDOW_CLOSE:
        if (data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        c->carrierState[KVC_STATE_AUTO_WINDOW] = const_cast<BYTE *>(data);
        return TRUE;
    case PP_SPLIT_HEADER:
        if (c->carrier == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
        return layer.kcar_set_nk_header(ctx, c, data);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL Set_PP_SET_PIN(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const KvCPinRecord *record, DWORD flags) {
    CUK_clear(ctx, c);
    const KvCCarrierLayer &layer = Layer();
    if (record != nullptr && record->kind == KVC_PIN_BY_HANDLE)
        return WithOtherCarrier(ctx, record->u.handle, 0,
                                [&](void *carrier) { return layer.kcar_set_pin_enc(ctx, c, carrier, flags); });
    if (record != nullptr && record->kind == KVC_PIN_SPLIT)
        return WithListedContainers(
            ctx, record, [&](const KvCContainerList *list) { return layer.kcar_set_pin_nk(ctx, c, list, flags); });
    return layer.kcar_set_pin(ctx, c, record, flags);
}

BOOL SetPinInternal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const char *pin, DWORD flags) {
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, sizeof(KvCPinRecord), KV_POOL_DATA);
    if (!held) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    auto *record = reinterpret_cast<KvCPinRecord *>(held.data());
    std::memset(record, 0, sizeof *record);
    BOOL ok = TRUE;
    if (pin != nullptr) {
        record->kind = KVC_PIN_TEXT;
        record->u.pin = pin;
    } else {
        record->kind = KVC_PIN_NONE;
    }
    // A verify-only context has no carrier to give a PIN to.
    if (pin == nullptr || c->acquireFlags < kVerifyOnlyFlags) {
        CUK_clear(ctx, c);
        ok = Layer().kcar_set_pin(ctx, c, record, flags);
    }
    return ok;
}

_CRYPT_CONTAINER_ **get_containers_by_handles(_KV_CALL_CTX_ *ctx, const KvCHandleList *list) {
    // The second word is the split's threshold, which the carrier layer checks against the count: refusing a
    // count above it here would make every split that needs fewer parts than it has impossible.
    if (list == nullptr || list->count == 0 || list->handles == nullptr) {
        rSetLastError(ctx, kBadHandleList);
        return nullptr;
    }
    auto **containers =
        static_cast<_CRYPT_CONTAINER_ **>(rAllocMemory(ctx, list->count * sizeof(_CRYPT_CONTAINER_ *), KV_POOL_DATA));
    if (containers == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    for (DWORD i = 0; i < list->count; ++i) {
        containers[i] = LockOther(ctx, list->handles[i]);
        if (containers[i] == nullptr || containers[i]->carrier == nullptr) {
            release_containers_by_handles(ctx, containers, containers[i] == nullptr ? i : i + 1);
            rSetLastError(ctx, NTE_BAD_FLAGS);
            return nullptr;
        }
    }
    return containers;
}

void release_containers_by_handles(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ **containers, DWORD count) {
    if (containers == nullptr) return;
    for (DWORD i = 0; i < count; ++i) UnlockOther(ctx, containers[i]);
    rFreeMemory(ctx, containers, KV_POOL_DATA);
}

void remove_carrier_from_encryption_list(_KV_CALL_CTX_ *ctx, void *carrier) {
    CRYPT_CSP *csp = ctx->provider;
    const DWORD count = csp->pointerListCount;
    void **list = csp->pointerList;
    DWORD at = 0;
    while (at < count && list[at] != carrier) ++at;
    if (carrier == nullptr || at == count) return;
    if (count == 1) {
        rFreeMemory(ctx, list, KV_POOL_DATA);
        csp->pointerList = nullptr;
        csp->pointerListCount = 0;
        csp->pointerListLast = nullptr;
        return;
    }
    auto **rebuilt = static_cast<void **>(rAllocMemory(ctx, (count - 1) * sizeof(void *), KV_POOL_DATA));
    if (rebuilt == nullptr) {
        list[at] = nullptr;
        return;
    }
    for (DWORD i = 0, j = 0; i < count; ++i)
        if (i != at) rebuilt[j++] = list[i];
    rFreeMemory(ctx, list, KV_POOL_DATA);
    csp->pointerList = rebuilt;
    csp->pointerListCount = count - 1;
    if (csp->pointerListLast == carrier) csp->pointerListLast = rebuilt[count - 2];
}

BOOL check_OID_for_KTV(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const char *oidText) {
    bool ok = true;
    if (std::strcmp(oidText, kBothKeysOid) == 0)
        ok = KeyPassesTimeCheck(ctx, c, AT_SIGNATURE) && KeyPassesTimeCheck(ctx, c, AT_KEYEXCHANGE);
    else if (std::strcmp(oidText, kSignatureKeyOid) == 0)
        ok = KeyPassesTimeCheck(ctx, c, AT_SIGNATURE);
    else if (std::strcmp(oidText, kExchangeKeyOid) == 0)
        ok = KeyPassesTimeCheck(ctx, c, AT_KEYEXCHANGE);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
