// A provider library for the tests: it records each call it is given and fails on request.
#include "test_provider.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <support/lasterror.h>
#include <winapi/export.h>

#include "hex.h"

namespace {

TestProviderState state;

ULONG_PTR as_word(ULONG_PTR value) { return value; }
template <class T>
ULONG_PTR as_word(T *pointer) {
    return reinterpret_cast<ULONG_PTR>(pointer);
}

// Records the call and answers the injected failure, if any, for this slot and parameter.
template <class... Args>
bool enter_with(unsigned slot, DWORD param, Args... args) {
    std::lock_guard lock(state.mutex);
    if (state.recording) state.calls.push_back({slot, {as_word(args)...}});
    if (slot != state.fail_slot || (state.fail_param != ~0u && state.fail_param != param)) return true;
    if (state.fail_by_throwing) throw std::runtime_error("test provider threw");
    SetLastError(state.fail_code);
    return false;
}

template <class... Args>
bool enter(unsigned slot, Args... args) {
    return enter_with(slot, ~0u, args...);
}

// Hands out bytes with the size query and the short-buffer rule.
BOOL put(const std::vector<BYTE> &value, BYTE *data, DWORD *length) {
    const DWORD size = static_cast<DWORD>(value.size());
    if (data != nullptr && *length < size) {
        *length = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (data != nullptr && size != 0) memcpy(data, value.data(), size);
    *length = size;
    return TRUE;
}

// The configured value of a parameter slot, if there is one.
bool answer(unsigned slot, DWORD param, BYTE *data, DWORD *length, BOOL &result) {
    std::lock_guard lock(state.mutex);
    const auto found = state.values.find({slot, param});
    if (found == state.values.end()) return false;
    result = put(found->second, data, length);
    return true;
}

// The next record of a configured enumeration, if the parameter has one.
bool enumerate(DWORD param, BYTE *data, DWORD *length, DWORD flags, BOOL &result) {
    std::lock_guard lock(state.mutex);
    const auto found = state.enumerations.find(param);
    if (found == state.enumerations.end()) return false;
    if ((flags & CRYPT_FIRST) != 0) state.enumerated = 0;
    if (state.enumerated >= found->second.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        result = FALSE;
        return true;
    }
    result = put(found->second[state.enumerated], data, length);
    if (result && data != nullptr) ++state.enumerated;
    return true;
}

// Keeps what a PP_CONTAINER_EXTENSION record {OID, critical, length, bytes} names.
void keep_extension(const BYTE *data) {
    struct Record {
        const char *oid;
        BOOL critical;
        DWORD length;
        const BYTE *bytes;
    };
    Record record;
    memcpy(&record, data, sizeof record);
    const std::string text =
        std::string(record.oid) + (record.critical ? " 1 " : " 0 ") + zt::testing::ToHex(record.bytes, record.length);
    std::lock_guard lock(state.mutex);
    state.extensions_set.push_back(text);
}

void keep_description(LPCWSTR description) {
    std::lock_guard lock(state.mutex);
    state.had_description = description != nullptr;
    state.description = description != nullptr ? description : L"";
}

ULONG_PTR issue() { return state.next_handle.fetch_add(8); }

BOOL AcquireContext(HCRYPTPROV_CSP *context, LPCSTR container, DWORD flags, PVTableProvStruc vtable) {
    {
        std::lock_guard lock(state.mutex);
        state.vtable = *vtable;
        state.provider_name = vtable->pszProvName != nullptr ? vtable->pszProvName : "";
        state.had_container = container != nullptr;
        state.container = container != nullptr ? container : "";
    }
    if (const int delay = state.acquire_delay_ms.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!enter(kAcquireContext, context, container, static_cast<ULONG_PTR>(flags), vtable)) return FALSE;
    if ((flags & CRYPT_DELETEKEYSET) != 0) return TRUE;
    *context = issue();
    {
        std::lock_guard lock(state.mutex);
        state.walks[*context] = {vtable->pszProvName != nullptr ? vtable->pszProvName : "", 0};
        state.types[*context] = vtable->dwProvType;
    }
    state.open_contexts.fetch_add(1);
    return TRUE;
}

BOOL ReleaseContext(HCRYPTPROV_CSP context, DWORD flags) {
    state.open_contexts.fetch_sub(1);  // gone whatever the answer
    return enter(kReleaseContext, context, static_cast<ULONG_PTR>(flags));
}

// The next algorithm of the context's provider as a PROV_ENUMALGS or PROV_ENUMALGS_EX record.
BOOL next_algorithm(HCRYPTPROV_CSP context, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    std::lock_guard lock(state.mutex);
    auto &[name, next] = state.walks[context];
    if ((flags & CRYPT_FIRST) != 0) next = 0;
    const auto listed = state.algorithms.find(name);
    if (listed == state.algorithms.end() || next >= listed->second.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const ALG_ID algid = listed->second[next++];
    if (param == PP_ENUMALGS) {
        PROV_ENUMALGS record{algid, 256, 4, "alg"};
        memcpy(data, &record, sizeof record);
        *length = sizeof record;
    } else {
        PROV_ENUMALGS_EX record{algid, 256, 256, 256, 0, 4, "alg", 4, "alg"};
        memcpy(data, &record, sizeof record);
        *length = sizeof record;
    }
    return TRUE;
}

BOOL GetProvParam(HCRYPTPROV_CSP context, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    if (!enter_with(kGetProvParam, param, context, static_cast<ULONG_PTR>(param), data, length,
                    static_cast<ULONG_PTR>(flags)))
        return FALSE;
    if (param == PP_ENUMALGS || param == PP_ENUMALGS_EX) return next_algorithm(context, param, data, length, flags);
    BOOL result = TRUE;
    if (enumerate(param, data, length, flags, result) || answer(kGetProvParam, param, data, length, result))
        return result;
    if (param == PP_PROVTYPE) {
        DWORD type = 0;
        {
            std::lock_guard lock(state.mutex);
            type = state.types[context];
        }
        return put(std::vector<BYTE>(reinterpret_cast<BYTE *>(&type), reinterpret_cast<BYTE *>(&type + 1)), data,
                   length);
    }
    return result;
}

BOOL SetProvParam(HCRYPTPROV_CSP context, DWORD param, const BYTE *data, DWORD flags) {
    if (!enter_with(kSetProvParam, param, context, static_cast<ULONG_PTR>(param), data, static_cast<ULONG_PTR>(flags)))
        return FALSE;
    if (param == PP_CONTAINER_EXTENSION && data != nullptr) keep_extension(data);
    return TRUE;
}

// A creating slot: on success a fresh handle of the provider's own goes into *out.
BOOL created(bool ok, ULONG_PTR *out, std::atomic<int> &open) {
    if (!ok) return FALSE;
    *out = issue();
    open.fetch_add(1);
    return TRUE;
}

BOOL GenKey(HCRYPTPROV_CSP context, ALG_ID algid, DWORD flags, HCRYPTKEY_CSP *key) {
    return created(enter(kGenKey, context, static_cast<ULONG_PTR>(algid), static_cast<ULONG_PTR>(flags), key), key,
                   state.open_keys);
}

BOOL DestroyKey(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key) {
    state.open_keys.fetch_sub(1);
    return enter(kDestroyKey, context, key);
}

BOOL DeriveKey(HCRYPTPROV_CSP context, ALG_ID algid, HCRYPTHASH_CSP hash, DWORD flags, HCRYPTKEY_CSP *key) {
    return created(enter(kDeriveKey, context, static_cast<ULONG_PTR>(algid), hash, static_cast<ULONG_PTR>(flags), key),
                   key, state.open_keys);
}

BOOL DuplicateKey(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key, DWORD *reserved, DWORD flags, HCRYPTKEY_CSP *copy) {
    return created(enter(kDuplicateKey, context, key, reserved, static_cast<ULONG_PTR>(flags), copy), copy,
                   state.open_keys);
}

BOOL ExportKey(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key, HCRYPTKEY_CSP exchange, DWORD type, DWORD flags, BYTE *data,
               DWORD *length) {
    if (!enter_with(kExportKey, type, context, key, exchange, static_cast<ULONG_PTR>(type),
                    static_cast<ULONG_PTR>(flags), data, length))
        return FALSE;
    BOOL result = TRUE;
    answer(kExportKey, type, data, length, result);
    return result;
}

BOOL GenRandom(HCRYPTPROV_CSP context, DWORD length, BYTE *buffer) {
    if (!enter(kGenRandom, context, static_cast<ULONG_PTR>(length), buffer)) return FALSE;
    memset(buffer, 0xA5, length);
    return TRUE;
}

BOOL GetKeyParam(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    if (!enter_with(kGetKeyParam, param, context, key, static_cast<ULONG_PTR>(param), data, length,
                    static_cast<ULONG_PTR>(flags)))
        return FALSE;
    BOOL result = TRUE;
    answer(kGetKeyParam, param, data, length, result);
    return result;
}

BOOL GetUserKey(HCRYPTPROV_CSP context, DWORD spec, HCRYPTKEY_CSP *key) {
    return created(enter(kGetUserKey, context, static_cast<ULONG_PTR>(spec), key), key, state.open_keys);
}

BOOL ImportKey(HCRYPTPROV_CSP context, const BYTE *data, DWORD length, HCRYPTKEY_CSP public_key, DWORD flags,
               HCRYPTKEY_CSP *key) {
    return created(enter(kImportKey, context, data, static_cast<ULONG_PTR>(length), public_key,
                         static_cast<ULONG_PTR>(flags), key),
                   key, state.open_keys);
}

BOOL SetKeyParam(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key, DWORD param, const BYTE *data, DWORD flags) {
    if (!enter_with(kSetKeyParam, param, context, key, static_cast<ULONG_PTR>(param), data,
                    static_cast<ULONG_PTR>(flags)))
        return FALSE;
    if ((param == KP_ALGID || param == KP_STORE) && data != nullptr) {
        DWORD word = 0;
        memcpy(&word, data, sizeof word);
        std::lock_guard lock(state.mutex);
        state.key_words_set.push_back({param, word});
    }
    return TRUE;
}

BOOL Encrypt(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key, HCRYPTHASH_CSP hash, BOOL final, DWORD flags, BYTE *data,
             DWORD *length, DWORD buffer_length) {
    return enter(kEncrypt, context, key, hash, static_cast<ULONG_PTR>(final), static_cast<ULONG_PTR>(flags), data,
                 length, static_cast<ULONG_PTR>(buffer_length));
}

BOOL Decrypt(HCRYPTPROV_CSP context, HCRYPTKEY_CSP key, HCRYPTHASH_CSP hash, BOOL final, DWORD flags, BYTE *data,
             DWORD *length) {
    return enter(kDecrypt, context, key, hash, static_cast<ULONG_PTR>(final), static_cast<ULONG_PTR>(flags), data,
                 length);
}

BOOL CreateHash(HCRYPTPROV_CSP context, ALG_ID algid, HCRYPTKEY_CSP key, DWORD flags, HCRYPTHASH_CSP *hash) {
    return created(enter(kCreateHash, context, static_cast<ULONG_PTR>(algid), key, static_cast<ULONG_PTR>(flags), hash),
                   hash, state.open_hashes);
}

BOOL DestroyHash(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash) {
    state.open_hashes.fetch_sub(1);
    return enter(kDestroyHash, context, hash);
}

BOOL DuplicateHash(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, DWORD *reserved, DWORD flags, HCRYPTHASH_CSP *copy) {
    return created(enter(kDuplicateHash, context, hash, reserved, static_cast<ULONG_PTR>(flags), copy), copy,
                   state.open_hashes);
}

BOOL GetHashParam(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, DWORD param, BYTE *data, DWORD *length, DWORD flags) {
    return enter(kGetHashParam, context, hash, static_cast<ULONG_PTR>(param), data, length,
                 static_cast<ULONG_PTR>(flags));
}

BOOL HashData(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, const BYTE *data, DWORD length, DWORD flags) {
    return enter(kHashData, context, hash, data, static_cast<ULONG_PTR>(length), static_cast<ULONG_PTR>(flags));
}

BOOL HashSessionKey(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, HCRYPTKEY_CSP key, DWORD flags) {
    return enter(kHashSessionKey, context, hash, key, static_cast<ULONG_PTR>(flags));
}

BOOL SetHashParam(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, DWORD param, const BYTE *data, DWORD flags) {
    return enter_with(kSetHashParam, param, context, hash, static_cast<ULONG_PTR>(param), data,
                      static_cast<ULONG_PTR>(flags));
}

BOOL SignHash(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, DWORD spec, LPCWSTR description, DWORD flags,
              BYTE *signature, DWORD *length) {
    keep_description(description);
    return enter(kSignHash, context, hash, static_cast<ULONG_PTR>(spec), description, static_cast<ULONG_PTR>(flags),
                 signature, length);
}

BOOL VerifySignature(HCRYPTPROV_CSP context, HCRYPTHASH_CSP hash, const BYTE *signature, DWORD length,
                     HCRYPTKEY_CSP key, LPCWSTR description, DWORD flags) {
    keep_description(description);
    return enter(kVerifySignature, context, hash, signature, static_cast<ULONG_PTR>(length), key, description,
                 static_cast<ULONG_PTR>(flags));
}

const KvFunctionTable table = {
    AcquireContext, ReleaseContext, GetProvParam, SetProvParam,    GenKey,        DestroyKey,   DeriveKey,
    DuplicateKey,   ExportKey,      GenRandom,    GetKeyParam,     GetUserKey,    ImportKey,    SetKeyParam,
    Encrypt,        Decrypt,        CreateHash,   DestroyHash,     DuplicateHash, GetHashParam, HashData,
    HashSessionKey, SetHashParam,   SignHash,     VerifySignature,
};

}  // namespace

extern "C" {
ZT_EXPORT const KvFunctionTable *TestProvider_GetFunctionTable(void) { return &table; }
ZT_EXPORT const KvFunctionTable *TestProvider_GetNoTable(void) { return nullptr; }
ZT_EXPORT TestProviderState *test_provider_state(void) { return &state; }
}
