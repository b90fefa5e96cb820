// The passwords a user entered for a container, kept nowhere, in the open-container record or in the process-wide
// cache (enciphered in place, each under its own diversified copy of one cache key), and the secure-messaging
// contexts agreed with cards, kept in the record or process-wide, each with a verifier of the password that made
// it.
#include <cstring>
#include <string>

#include <gost/ccontext.h>
#include <gost/keymaterial.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/lists.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "provider/compare.h"
#include "provider/hash.h"
#include "provider/key_objects.h"
#include "provider/params.h"
#include "provider/pool_secret.h"
#include "provider/session_key.h"
#include "random/prsg.h"

namespace {

using zt::carrier::LastErrorOr;

constexpr DWORD kMaxPasswordLength = 160;
constexpr DWORD kNoPosition = 0xFFFFFFFFu;
constexpr DWORD kSmVerifierIterations = 2000;
constexpr DWORD kDiversSeedBytes = 8;
constexpr DWORD kSmKind = 0x00;
constexpr DWORD kShortUniqueFlag = 0x200;
constexpr DWORD kKind20FollowsKind10 = 0x40;

using CreateSessionKeyFn = CRYPT_KEY_OBJECT *(*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, void *, DWORD,
                                                 CRYPT_PARAMS *, DWORD, DWORD);
using DuplicateSessionKeyFn = CRYPT_KEY_OBJECT *(*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *);
using DiversKdfFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, CContext *, const BYTE *, DWORD, const BYTE *, DWORD,
                             DWORD, DWORD, DWORD);
using EncryptBlockDataFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *, CRYPT_HASH_OBJECT *, BOOL,
                                    DWORD, BYTE *, DWORD *, DWORD);
using DecryptBlockDataFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, CRYPT_KEY_OBJECT *, CRYPT_HASH_OBJECT *, BOOL,
                                    DWORD, BYTE *, DWORD *);

template <typename Fn>
Fn Slot(const _CRYPT_CONTAINER_ *container, KvCCarrierCallbackSlot slot) {
    return container != nullptr ? reinterpret_cast<Fn>(container->callbacks[slot]) : nullptr;
}

// The 2-bit position of a kind in the record; kNoPosition for a kind outside 0x10..0x50.
DWORD PositionOf(const current_params *params, DWORD kind) {
    int shift;
    switch (kind & 0xF0) {
    case KCAR_AUTH_KIND_CONTAINER:
        shift = 0;
        break;
    case KCAR_AUTH_KIND_PIN:
        shift = (params->auth_flags & kKind20FollowsKind10) != 0 ? 4 : 2;
        break;
    case KCAR_AUTH_KIND_UNBLOCKING:
        shift = 4;
        break;
    case KCAR_AUTH_KIND_OTHER_1:
        shift = 6;
        break;
    case KCAR_AUTH_KIND_OTHER_2:
        shift = 8;
        break;
    default:
        return kNoPosition;
    }
    return (params->auth_positions >> shift) & 3;
}

kcar_password *NewPasswordRecord(_KV_CALL_CTX_ *ctx) {
    return static_cast<kcar_password *>(rAllocMemory(ctx, sizeof(kcar_password), KV_POOL_DATA));
}

kcar_password *CopyPassword(_KV_CALL_CTX_ *ctx, const kcar_password *password) {
    kcar_password *copy = NewPasswordRecord(ctx);
    if (copy != nullptr) std::memcpy(copy, password, sizeof *copy);
    return copy;
}

void FreeText(_KV_CALL_CTX_ *ctx, char *text) {
    if (text != nullptr) rFreeMemory(ctx, text, KV_POOL_DATA);
}

// The diversified copy of the cache key under which one record is enciphered.
CRYPT_KEY_OBJECT *RecordKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *cacheKey,
                            const kcar_password *password) {
    auto duplicate = Slot<DuplicateSessionKeyFn>(container, KVC_CALLBACK_DUPLICATE_SESSION_KEY);
    auto divers = Slot<DiversKdfFn>(container, KVC_CALLBACK_DIVERS_KDF);
    auto destroy = Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY);
    CRYPT_KEY_OBJECT *key = duplicate(ctx, container, cacheKey);
    if (key == nullptr) return nullptr;
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr ||
        !divers(ctx, container, part->context, password->divers_seed, kDiversSeedBytes, nullptr, 0, 0, 0, 0)) {
        destroy(ctx, key);
        return nullptr;
    }
    return key;
}

bool HasPasswordRoutines(const _CRYPT_CONTAINER_ *container, KvCCarrierCallbackSlot cipher) {
    return Slot<DuplicateSessionKeyFn>(container, KVC_CALLBACK_DUPLICATE_SESSION_KEY) != nullptr &&
           Slot<DiversKdfFn>(container, KVC_CALLBACK_DIVERS_KDF) != nullptr &&
           Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY) != nullptr &&
           container->callbacks[cipher] != nullptr;
}

// The cache key of a kind for the record's user and carrier.
DWORD CacheKey(_KV_CALL_CTX_ *ctx, const current_params *params, DWORD kind, DWORD shortUnique, char **key) {
    if (params->names == nullptr) return NTE_BAD_KEYSET;
    return getUniqueUserString(ctx, params->sid, params->names, kind, shortUnique, key);
}

DWORD ShortUnique(const current_params *params) { return (params->auth_flags & kShortUniqueFlag) != 0 ? 1 : 0; }

void DestroySmContext(_KV_CALL_CTX_ *ctx, sm_context *context) {
    if (context == nullptr) return;
    if (context->destroy_key != nullptr) {
        if (context->cipher_key != nullptr) context->destroy_key(ctx, context->cipher_key);
        if (context->decipher_key != nullptr) context->destroy_key(ctx, context->decipher_key);
    }
    if (context->mac_hash != nullptr && context->destroy_hash != nullptr) context->destroy_hash(ctx, context->mac_hash);
    zt::provider::ReleasePoolSecret(ctx, context, sizeof *context, KV_POOL_DATA);
}

bool VerifierMatches(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const sm_context *context,
                     const char *password) {
    BYTE value[sizeof context->verifier];
    const zt::WipeOnExit wipe(value);
    if (compute_pbkdf2(ctx, container, reinterpret_cast<const BYTE *>(password),
                       static_cast<DWORD>(std::strlen(password)), context->salt, sizeof context->salt,
                       kSmVerifierIterations, context->pbkdf2, value, sizeof value) != 0)
        return false;
    return CmpMemory(value, context->verifier, sizeof value) == CMP_MEMORY_EQUAL;
}

}  // namespace

// ---- Cache keys ---------------------------------------------------------------------------------------------------

DWORD getUniqueUserString(_KV_CALL_CTX_ *ctx, const char *sid, const carrier_names *names, DWORD kind,
                          DWORD shortUnique, char **text) {
    if (names == nullptr || text == nullptr) return NTE_FAIL;
    char letter;
    switch (kind) {
    case 0x00:
        letter = 'S';
        break;
    case KCAR_AUTH_KIND_UNBLOCKING:
        letter = 'P';
        break;
    case KCAR_AUTH_KIND_PIN:
        letter = 'R';
        break;
    case KCAR_AUTH_KIND_CONTAINER:
        letter = 'C';
        break;
    case KCAR_AUTH_KIND_OTHER_1:
        letter = '1';
        break;
    case KCAR_AUTH_KIND_OTHER_2:
        letter = '2';
        break;
    default:
        return NTE_FAIL;
    }
    std::string key(1, letter);
    key += '/';
    if (kind == KCAR_AUTH_KIND_CONTAINER) {
        if (names->container_name == nullptr) return NTE_BAD_KEYSET;
        key += names->container_name;
    }
    key += '/';
    if (names->media_unique != nullptr) {
        const char *unique = names->media_unique;
        if (shortUnique != 0 && unique[0] != '\0') {
            const char *underscore = std::strrchr(unique + 1, '_');
            if (underscore != nullptr) unique = underscore + 1;
        }
        key += unique;
        key += "//";
    } else {
        key += '/';
        key += names->carrier_type;
        key += '/';
        if (names->reader_name != nullptr) key += names->reader_name;
    }
    key += '/';
    if (sid != nullptr) key += sid;
    *text = zt::carrier::CopyText(ctx, key.c_str());
    return *text != nullptr ? 0 : NTE_NO_MEMORY;
}

// ---- Password records ---------------------------------------------------------------------------------------------

DWORD CreateNewPassword(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind, const char *text,
                        kcar_password **password) {
    if (params == nullptr || password == nullptr || (kind & 0xF0) < KCAR_AUTH_KIND_UNBLOCKING ||
        (kind & 0xF0) > KCAR_AUTH_KIND_OTHER_2)
        return ERROR_INVALID_PARAMETER;
    *password = nullptr;
    const auth_param &param = params->auth_params[KCAR_AUTH_INDEX(kind)];
    const DWORD method = param.auth_type & 0x0F;
    // A method this layer does not know is refused rather than stored without its text.
    if (method > 3) return NTE_FAIL;
    kcar_password *record = NewPasswordRecord(ctx);
    if (record == nullptr) return NTE_NO_MEMORY;
    std::memset(record, 0, sizeof *record);
    record->auth_type = param.auth_type;
    if (method != 1) {
        const size_t length = text != nullptr ? strnlen(text, kMaxPasswordLength + 1) : 0;
        if (text == nullptr || length > kMaxPasswordLength || length > param.max_length || length < param.min_length) {
            DeletePassword(ctx, record);
            return SCARD_E_INVALID_CHV;
        }
        std::memcpy(record->text, text, length);
    }
    *password = record;
    return 0;
}

void DeletePassword(_KV_CALL_CTX_ *ctx, kcar_password *password) {
    zt::provider::ReleasePoolSecret(ctx, password, sizeof *password, KV_POOL_DATA);
}

void password_terminator(_KV_CALL_CTX_ *ctx, void *password) {
    DeletePassword(ctx, static_cast<kcar_password *>(password));
}

DWORD encrypt_one_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *cacheKey,
                           kcar_password *password) {
    if (cacheKey == nullptr || password == nullptr || !HasPasswordRoutines(container, KVC_CALLBACK_ENCRYPT_BLOCK_DATA))
        return NTE_FAIL;
    if (make_random_wrap(ctx, container->generator, password->divers_seed, kDiversSeedBytes, 0, nullptr) == 0)
        return LastErrorOr(ctx, NTE_FAIL);
    CRYPT_KEY_OBJECT *key = RecordKey(ctx, container, cacheKey, password);
    if (key == nullptr) return LastErrorOr(ctx, NTE_FAIL);
    const CContext *context = GostSessionPart(key)->context;
    const DWORD ivLength = context->ivLength & ~3u;
    std::memcpy(password->iv, context->iv, ivLength < sizeof password->iv ? ivLength : sizeof password->iv & ~3u);
    password->iv_len = context->ivLength;
    auto encrypt = Slot<EncryptBlockDataFn>(container, KVC_CALLBACK_ENCRYPT_BLOCK_DATA);
    DWORD length = sizeof password->text;
    const BOOL ok = encrypt(ctx, container, key, nullptr, TRUE, 0, reinterpret_cast<BYTE *>(password->text), &length,
                            sizeof password->text);
    Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY)(ctx, key);
    return ok ? 0 : LastErrorOr(ctx, NTE_FAIL);
}

DWORD decrypt_one_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *cacheKey,
                           kcar_password *password) {
    if (cacheKey == nullptr || password == nullptr || !HasPasswordRoutines(container, KVC_CALLBACK_DECRYPT_BLOCK_DATA))
        return NTE_FAIL;
    CRYPT_KEY_OBJECT *key = RecordKey(ctx, container, cacheKey, password);
    if (key == nullptr) return LastErrorOr(ctx, NTE_FAIL);
    CContext *context = GostSessionPart(key)->context;
    const DWORD stored = password->iv_len < sizeof password->iv ? password->iv_len : sizeof password->iv;
    const DWORD whole = stored & ~3u;
    std::memset(context->iv, 0, sizeof context->iv);
    std::memcpy(context->iv, password->iv, whole);
    if (stored > whole) {
        DWORD last = 0;
        for (DWORD i = whole; i < stored; ++i) last |= static_cast<DWORD>(password->iv[i]) << (8 * (i - whole));
        std::memcpy(context->iv + whole, &last, sizeof last);
    }
    auto decrypt = Slot<DecryptBlockDataFn>(container, KVC_CALLBACK_DECRYPT_BLOCK_DATA);
    DWORD length = sizeof password->text;
    const BOOL ok = decrypt(ctx, container, key, nullptr, TRUE, 0, reinterpret_cast<BYTE *>(password->text), &length);
    Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY)(ctx, key);
    return ok ? 0 : LastErrorOr(ctx, NTE_FAIL);
}

DWORD create_password_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_context *context) {
    auto create = Slot<CreateSessionKeyFn>(container, KVC_CALLBACK_CREATE_SESSION_KEY);
    auto destroy = Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY);
    if (create == nullptr || destroy == nullptr) return NTE_FAIL;
    // It enciphers and deciphers within the process and is never exported.
    constexpr DWORD kPermissions = CRYPT_KEY_PERM_ENCRYPT | CRYPT_KEY_PERM_DECRYPT | CRYPT_KEY_PERM_READ;
    CRYPT_KEY_OBJECT *key = create(ctx, container, CALG_G28147, nullptr, 0, nullptr, kPermissions, 0);
    if (key == nullptr) return LastErrorOr(ctx, NTE_FAIL);
    static const ASN1OBJID kIsoParamSet = {9, {1, 2, 643, 7, 1, 2, 5, 1, 1}};
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    DWORD rc = part != nullptr ? 0 : static_cast<DWORD>(NTE_BAD_KEY);
    if (rc == 0) {
        part->mode = SESSION_MODE_CNT;
        rc = set_oid_to_session_key(ctx, key, &kIsoParamSet);
    }
    if (rc != 0) {
        destroy(ctx, key);
        return rc;
    }
    context->password_cache_key = key;
    context->password_cache_key_destroy = destroy;
    return 0;
}

void destroy_password_key(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, kcar_key_destroy destroy) {
    if (key != nullptr && destroy != nullptr) destroy(ctx, key);
}

DWORD InitPassStack(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    car_tree_init(tchar_string_comparator, mp_work_terminator, password_terminator, &context->password_cache);
    context->password_cache_key = nullptr;
    context->password_cache_key_destroy = nullptr;
    pthread_mutex_init(&context->password_key_mutex, nullptr);
    if (!KvC_RWLOCK_INIT(ctx, &context->password_cache_lock, ctx->provider->usePlatformLocks))
        return LastErrorOr(ctx, NTE_FAIL);
    return 0;
}

void clear_password_cache(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->password_cache_lock)) return;
    car_tree_clear(ctx, &context->password_cache);
    KvC_RWLOCK_UNLOCK(ctx, &context->password_cache_lock);
}

DWORD GetMyPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                    kcar_password **password) {
    if (params == nullptr || password == nullptr) return ERROR_INVALID_PARAMETER;
    *password = nullptr;
    const DWORD position = PositionOf(params, kind);
    if (position == kNoPosition || position < 2) return 0;
    if (position == 2) {
        const kcar_password *kept = params->cached_passwords[KCAR_AUTH_INDEX(kind)];
        if (kept == nullptr) return 0;
        *password = CopyPassword(ctx, kept);
        return *password != nullptr ? 0 : NTE_NO_MEMORY;
    }
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr) return NTE_FAIL;
    // One stored without a container to encipher it stays in the record.
    if (const kcar_password *kept = params->cached_passwords[KCAR_AUTH_INDEX(kind)]; kept != nullptr) {
        *password = CopyPassword(ctx, kept);
        return *password != nullptr ? 0 : NTE_NO_MEMORY;
    }
    char *key = nullptr;
    if (params->names == nullptr || CacheKey(ctx, params, kind & 0xF0, ShortUnique(params), &key) != 0) return 0;
    kcar_password *copy = nullptr;
    if (KvC_RWLOCK_RDLOCK(ctx, &context->password_cache_lock)) {
        void *found = nullptr;
        if (car_tree_find_val(&context->password_cache, key, &found) && found != nullptr)
            copy = CopyPassword(ctx, static_cast<const kcar_password *>(found));
        KvC_RWLOCK_UNLOCK(ctx, &context->password_cache_lock);
    }
    FreeText(ctx, key);
    if (copy != nullptr && context->password_cache_key != nullptr) {
        if (const DWORD rc = decrypt_one_password(ctx, container, context->password_cache_key, copy); rc != 0) {
            DeletePassword(ctx, copy);
            return rc;
        }
    }
    *password = copy;
    return 0;
}

namespace {

// The one cache key of the carrier layer, made by the first store that needs it.
DWORD EnsurePasswordKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_context *context) {
    pthread_mutex_lock(&context->password_key_mutex);
    DWORD rc = 0;
    if (context->password_cache_key == nullptr) rc = create_password_key(ctx, container, context);
    pthread_mutex_unlock(&context->password_key_mutex);
    return rc;
}

}  // namespace

DWORD SetMyPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    const kcar_password *password) {
    if (params == nullptr || password == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD kind = password->auth_type & 0xF0;
    const DWORD position = PositionOf(params, kind);
    if (position == kNoPosition || position == 0) return NTE_BAD_KEY_STATE;
    if (position == 1) return 0;
    if (position == 2) {
        kcar_password *&slot = params->cached_passwords[KCAR_AUTH_INDEX(kind)];
        if (slot == nullptr && (slot = NewPasswordRecord(ctx)) == nullptr) return NTE_NO_MEMORY;
        std::memcpy(slot, password, sizeof *slot);
        return 0;
    }
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr) return NTE_FAIL;
    // Without a container nothing can encipher the copy, and the process-wide cache never holds a password in
    // clear: it stays in the record instead.
    if (container == nullptr) {
        kcar_password *&slot = params->cached_passwords[KCAR_AUTH_INDEX(kind)];
        if (slot == nullptr && (slot = NewPasswordRecord(ctx)) == nullptr) return NTE_NO_MEMORY;
        std::memcpy(slot, password, sizeof *slot);
        return 0;
    }
    kcar_password *copy = CopyPassword(ctx, password);
    if (copy == nullptr) return NTE_NO_MEMORY;
    DWORD rc = EnsurePasswordKey(ctx, container, context);
    if (rc == 0) rc = encrypt_one_password(ctx, container, context->password_cache_key, copy);
    char *key = nullptr;
    if (rc == 0) rc = CacheKey(ctx, params, kind, ShortUnique(params), &key);
    if (rc != 0) {
        DeletePassword(ctx, copy);
        return rc;
    }
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->password_cache_lock)) {
        DeletePassword(ctx, copy);
        FreeText(ctx, key);
        return ERROR_BUSY;
    }
    void *old = nullptr;
    rc = car_tree_add(ctx, &context->password_cache, key, copy, &old);
    KvC_RWLOCK_UNLOCK(ctx, &context->password_cache_lock);
    if (rc != 0) {
        DeletePassword(ctx, copy);
        FreeText(ctx, key);
        return rc;
    }
    if (old != nullptr) {
        // The entry kept its own key text.
        DeletePassword(ctx, static_cast<kcar_password *>(old));
        FreeText(ctx, key);
    }
    return 0;
}

DWORD DeleteMyPassword(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind) {
    if (params == nullptr) return 0;
    const DWORD position = PositionOf(params, kind);
    if (position == kNoPosition || position < 2) return 0;
    if (position == 2) {
        LetMyPasswordGo(ctx, params, kind);
        return 0;
    }
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr) return 0;
    char *key = nullptr;
    if (const DWORD rc = CacheKey(ctx, params, kind & 0xF0, ShortUnique(params), &key); rc != 0) return rc;
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->password_cache_lock)) {
        FreeText(ctx, key);
        return ERROR_BUSY;
    }
    void *removed = nullptr, *removedKey = nullptr;
    const DWORD erased = car_tree_erase(ctx, &context->password_cache, key, &removed, &removedKey);
    KvC_RWLOCK_UNLOCK(ctx, &context->password_cache_lock);
    FreeText(ctx, key);
    if (erased == 0) {
        FreeText(ctx, static_cast<char *>(removedKey));
        DeletePassword(ctx, static_cast<kcar_password *>(removed));
    }
    // A password of a position-3 kind may also sit in the record when no container could encipher it.
    LetMyPasswordGo(ctx, params, kind);
    return 0;
}

void DeleteAllMyPasswords(_KV_CALL_CTX_ *ctx, current_params *params) {
    if (params == nullptr || params->names == nullptr) return;
    static constexpr struct {
        DWORD bit;
        DWORD kind;
    } kOrder[] = {{0x01, KCAR_AUTH_KIND_CONTAINER},
                  {0x02, KCAR_AUTH_KIND_PIN},
                  {0x08, KCAR_AUTH_KIND_OTHER_1},
                  {0x10, KCAR_AUTH_KIND_OTHER_2},
                  {0x04, KCAR_AUTH_KIND_UNBLOCKING}};
    for (const auto &entry : kOrder)
        if ((params->auth_flags & entry.bit) != 0) DeleteMyPassword(ctx, params, entry.kind);
}

void LetMyPasswordGo(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind) {
    if (params == nullptr || (kind & 0xF0) < KCAR_AUTH_KIND_UNBLOCKING || (kind & 0xF0) > KCAR_AUTH_KIND_OTHER_2)
        return;
    kcar_password *&slot = params->cached_passwords[KCAR_AUTH_INDEX(kind)];
    DeletePassword(ctx, slot);
    slot = nullptr;
}

// ---- PBKDF2 and random bytes ------------------------------------------------------------------------------------

DWORD compute_pbkdf2(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *password, DWORD passwordLength,
                     const BYTE *salt, DWORD saltLength, DWORD iterations, kcar_pbkdf2 pbkdf2, BYTE *out,
                     DWORD outLength) {
    if (password == nullptr || passwordLength == 0 || saltLength == 0 || salt == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (pbkdf2 == nullptr) return NTE_FAIL;
    DataBlob *secret = CreateDataBlob(ctx, password, passwordLength, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
    DataBlob *salted = CreateDataBlob(ctx, salt, saltLength, KV_POOL_DATA, 1, DATA_BLOB_CHECKSUM);
    DWORD rc = NTE_NO_MEMORY;
    if (secret != nullptr && salted != nullptr)
        rc = pbkdf2(ctx, container, CALG_GR3411_2012_512_HMAC, secret->data, secret->length, salted->data,
                    salted->length, iterations, out, outLength)
                 ? 0
                 : static_cast<DWORD>(NTE_FAIL);
    DestroyDataBlob(ctx, secret);
    DestroyDataBlob(ctx, salted);
    return rc;
}

BOOL make_random_wrap(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *buffer, DWORD length, DWORD flags, void *) {
    PRSGenerator *source = PRSGForCall(ctx, generator);
    if (source == nullptr || source->MakeRandom == nullptr) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    return source->MakeRandom(ctx, source, buffer, length, flags);
}

// ---- Session-key parameters ---------------------------------------------------------------------------------------

DWORD set_oid_to_session_key(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, const ASN1OBJID *oid) {
    CRYPT_SESSION_KEY *part = key != nullptr ? GostSessionPart(key) : nullptr;
    if (part == nullptr || oid == nullptr || oid->numids == 0 || oid->numids > 31) return NTE_BAD_KEY;
    DWORD arcs[32] = {oid->numids};
    for (ASN1UINT i = 0; i < oid->numids; ++i) arcs[i + 1] = oid->subid[i];
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, reinterpret_cast<const KV_OID *>(arcs));
    if (entry == nullptr || (entry->kind != CRYPT_PARAMS_KIND_CIPHER && entry->kind != CRYPT_PARAMS_KIND_CIPHER_2012))
        return NTE_BAD_TYPE;
    if (part->params != nullptr && part->params->entry == entry) return 0;
    CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
    if (params == nullptr) return NTE_FAIL;
    part->params = params;
    return 0;
}

// ---- Secure-messaging contexts --------------------------------------------------------------------------------------

void sm_cache_elem_terminator(_KV_CALL_CTX_ *ctx, void *context) {
    DestroySmContext(ctx, static_cast<sm_context *>(context));
}

void init_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    car_tree_init(tchar_string_comparator, mp_work_terminator, sm_cache_elem_terminator, &context->sm_cache);
    KvC_RWLOCK_INIT(ctx, &context->sm_cache_lock, ctx->provider->usePlatformLocks);
}

void clear_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->sm_cache_lock)) return;
    car_tree_clear(ctx, &context->sm_cache);
    KvC_RWLOCK_UNLOCK(ctx, &context->sm_cache_lock);
}

void done_sm_cache(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    car_tree_clear(ctx, &context->sm_cache);
    KvC_RWLOCK_DESTROY(ctx, &context->sm_cache_lock);
}

DWORD has_global_sm_cache(const current_params *params, DWORD kind) {
    if (params == nullptr) return 0;
    return PositionOf(params, kind) == 3 ? 1 : 0;
}

sm_context *get_sm_from_cache_ex(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                                 const char *password, BOOL lock) {
    if (params == nullptr || params->names == nullptr || kind == 0 || (password != nullptr && container == nullptr))
        return nullptr;
    if (PositionOf(params, kind) != 3) {
        if (params->sm_kind != kind || params->sm_context == nullptr) return nullptr;
        if (password == nullptr) return params->sm_context;
        return VerifierMatches(ctx, container, params->sm_context, password) ? params->sm_context : nullptr;
    }
    kcar_context *context = zt::carrier::ContextOf(ctx);
    char *key = nullptr;
    if (context == nullptr || CacheKey(ctx, params, kSmKind, 0, &key) != 0) return nullptr;
    if (lock && !KvC_RWLOCK_RDLOCK(ctx, &context->sm_cache_lock)) {
        FreeText(ctx, key);
        return nullptr;
    }
    void *found = nullptr;
    sm_context *result = nullptr;
    if (car_tree_find_val(&context->sm_cache, key, &found) && found != nullptr) {
        result = static_cast<sm_context *>(found);
        if (result->kind != kind || (password != nullptr && !VerifierMatches(ctx, container, result, password)))
            result = nullptr;
    }
    if (lock) KvC_RWLOCK_UNLOCK(ctx, &context->sm_cache_lock);
    FreeText(ctx, key);
    return result;
}

sm_context *get_sm_from_cache_unlocked(_KV_CALL_CTX_ *ctx, current_params *params, DWORD kind) {
    return get_sm_from_cache_ex(ctx, nullptr, params, kind, nullptr, FALSE);
}

DWORD is_exist_sm_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                          const char *password) {
    return get_sm_from_cache_ex(ctx, container, params, kind, password, TRUE) != nullptr ? 1 : 0;
}

DWORD add_sm_to_cache(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                      const char *password, kcar_pbkdf2 pbkdf2, CRYPT_HASH_OBJECT *mac, CRYPT_KEY_OBJECT *cipher) {
    if (params == nullptr || container == nullptr || password == nullptr) return ERROR_INVALID_PARAMETER;
    auto *context = static_cast<sm_context *>(rAllocMemory(ctx, sizeof(sm_context), KV_POOL_DATA));
    if (context == nullptr) return NTE_NO_MEMORY;
    std::memset(context, 0, sizeof *context);
    context->kind = kind;
    context->pbkdf2 = pbkdf2;
    context->destroy_key = Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY);
    context->destroy_hash = Slot<kcar_hash_destroy>(container, KVC_CALLBACK_DESTROY_HASH);
    DWORD rc = make_random_wrap(ctx, container->generator, context->salt, sizeof context->salt, 0, nullptr)
                   ? 0
                   : static_cast<DWORD>(NTE_FAIL);
    if (rc == 0)
        rc = compute_pbkdf2(ctx, container, reinterpret_cast<const BYTE *>(password),
                            static_cast<DWORD>(std::strlen(password)), context->salt, sizeof context->salt,
                            kSmVerifierIterations, pbkdf2, context->verifier, sizeof context->verifier);
    // The reverse direction's key, copied before either is used so that both streams start where the card's do.
    auto duplicate = Slot<DuplicateSessionKeyFn>(container, KVC_CALLBACK_DUPLICATE_SESSION_KEY);
    if (rc == 0 && cipher != nullptr && duplicate != nullptr) {
        context->decipher_key = duplicate(ctx, container, cipher);
        if (context->decipher_key == nullptr) rc = LastErrorOr(ctx, NTE_NO_MEMORY);
    }
    if (rc != 0) {
        // The objects stay the caller's.
        DestroySmContext(ctx, context);
        return rc;
    }
    context->cipher_key = cipher;
    context->mac_hash = mac;
    if (PositionOf(params, kind) != 3) {
        DestroySmContext(ctx, params->sm_context);
        params->sm_context = context;
        return 0;
    }
    kcar_context *carrierLayer = zt::carrier::ContextOf(ctx);
    char *key = nullptr;
    rc = carrierLayer == nullptr ? static_cast<DWORD>(NTE_FAIL) : CacheKey(ctx, params, kSmKind, 0, &key);
    if (rc == 0 && !KvC_RWLOCK_WRLOCK(ctx, &carrierLayer->sm_cache_lock)) rc = ERROR_BUSY;
    if (rc != 0) {
        context->cipher_key = nullptr;
        context->mac_hash = nullptr;
        DestroySmContext(ctx, context);
        FreeText(ctx, key);
        return rc;
    }
    void *old = nullptr;
    rc = car_tree_add(ctx, &carrierLayer->sm_cache, key, context, &old);
    KvC_RWLOCK_UNLOCK(ctx, &carrierLayer->sm_cache_lock);
    if (rc != 0) {
        context->cipher_key = nullptr;
        context->mac_hash = nullptr;
        DestroySmContext(ctx, context);
        FreeText(ctx, key);
        return rc;
    }
    if (old != nullptr) {
        DestroySmContext(ctx, static_cast<sm_context *>(old));
        FreeText(ctx, key);
    }
    return 0;
}

DWORD delete_sm_context_from_cache(_KV_CALL_CTX_ *ctx, current_params *params) {
    if (params == nullptr || params->sm_kind == 0) return 0;
    if (PositionOf(params, params->sm_kind) == 3) {
        kcar_context *context = zt::carrier::ContextOf(ctx);
        char *key = nullptr;
        if (context == nullptr) return NTE_FAIL;
        if (const DWORD rc = CacheKey(ctx, params, kSmKind, 0, &key); rc != 0) return rc;
        if (!KvC_RWLOCK_WRLOCK(ctx, &context->sm_cache_lock)) {
            FreeText(ctx, key);
            params->sm_kind = 0;
            return ERROR_BUSY;
        }
        car_tree_erase(ctx, &context->sm_cache, key, nullptr, nullptr);
        KvC_RWLOCK_UNLOCK(ctx, &context->sm_cache_lock);
        FreeText(ctx, key);
    } else {
        DestroySmContext(ctx, params->sm_context);
        params->sm_context = nullptr;
    }
    params->sm_kind = 0;
    return 0;
}

namespace zt::carrier {

DWORD PasswordPosition(const current_params *params, DWORD kind) { return PositionOf(params, kind); }

}  // namespace zt::carrier
