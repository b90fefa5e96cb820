// Reading and setting the parameters of a hash object. GetHashParam_HP_HASHVAL is the one place where a
// value is delivered.
#include <cstring>
#include <string>

#include <capi/algorithms.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
// After the hash states, which bring OpenSSL before the CryptoAPI header.
#include <random/divers.h>
#include "provider/container.h"
#include "provider/hash.h"
#include "provider/key_objects.h"
#include "provider/session_key.h"

using namespace zt::provider;

namespace {

constexpr DWORD kHpStartValue = 8;
constexpr DWORD kHpKeyUse = 16;
constexpr DWORD kHpDiversifyKey = 17;
constexpr DWORD kHpUseCounter = 18;
constexpr DWORD kHpUecKeyAlgId = 19;
constexpr DWORD kHpCarrierHash = 20;
constexpr DWORD kHpValueWord = 22;
constexpr DWORD kHpStateBlob = 36;
constexpr DWORD kHpOidAlias1 = 102;
constexpr DWORD kHpOidAlias2 = 103;
constexpr WORD kKeyUseShift = 8;
constexpr WORD kKeyUseMask = 0x3u << kKeyUseShift;
constexpr WORD kCounterShift = 10;
constexpr WORD kCounterMask = 0xFu << kCounterShift;

bool IsOidParam(DWORD param) { return param == HP_OID || param == kHpOidAlias1 || param == kHpOidAlias2; }

// The parameter numbers a hash object knows, whether or not its algorithm has them.
bool IsKnownParam(DWORD param) {
    return (param >= HP_HASHVAL && param <= 8 && param != 3) || (param >= HP_OID && param <= 12) ||
           (param >= 16 && param <= 25) || (param >= 32 && param <= kHpStateBlob) || IsOidParam(param);
}

bool Fresh(_KV_CALL_CTX_ *ctx, const CRYPT_HASH_OBJECT *hash) {
    return (hash->flags & CRYPT_HASH_FED) == 0 || KVC_REFUSE(ctx, NTE_BAD_HASH);
}

DWORD WordAt(const BYTE *data) {
    DWORD value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

BOOL ReadText(_KV_CALL_CTX_ *ctx, BYTE *buffer, DWORD *length, const std::string &text) {
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    const DWORD given = *length;
    *length = needed;
    if (buffer == nullptr) return TRUE;
    if (given < needed) return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    std::memcpy(buffer, text.c_str(), needed);
    return TRUE;
}

// The parameter set of a MAC's GOST key, or null.
GostKeyParts MacKeyParts(const CRYPT_HASH_OBJECT *hash) {
    GostKeyParts parts{};
    const auto *mac = static_cast<const GostMac *>(hash->state);
    if (mac->key != nullptr) GostKeyPartsOf(mac->key, &parts);
    return parts;
}

// The dotted OID of the object's parameter set.
BOOL ReadOid(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *buffer, DWORD *length) {
    switch (hash->algId) {
    case CALG_GR3411:
    case CALG_GR3411_HMAC:
    case CALG_GR3411_HMAC_REVERSED:
        return ReadText(ctx, buffer, length, OidToText(Gr3411Of(hash)->params->oid));
    case CALG_GR3411_2012_256:
        return ReadText(ctx, buffer, length, "1.2.643.7.1.1.2.2");
    case CALG_GR3411_2012_512:
        return ReadText(ctx, buffer, length, "1.2.643.7.1.1.2.3");
    case CALG_GR3411_2012_256_HMAC:
        return ReadText(ctx, buffer, length, "1.2.643.7.1.1.4.1");
    case CALG_GR3411_2012_512_HMAC:
        return ReadText(ctx, buffer, length, "1.2.643.7.1.1.4.2");
    case CALG_G28147_IMIT:
    case CALG_GR3413_2015_M_IMIT:
    case CALG_GR3413_2015_K_IMIT: {
        const GostKeyParts parts = MacKeyParts(hash);
        if (parts.params == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        return ReadText(ctx, buffer, length, OidToText(parts.params->oid));
    }
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

bool SetOid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    const ALG_ID algId = hash->algId;
    if (algId != CALG_GR3411 && algId != CALG_GR3411_HMAC && algId != CALG_GR3411_HMAC_REVERSED &&
        algId != CALG_G28147_IMIT)
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (!Fresh(ctx, hash)) return false;
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    KvOidBuffer oid;
    if (!TextToOid(reinterpret_cast<const char *>(data), &oid)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid.AsOid());
    if (entry == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (algId == CALG_G28147_IMIT) {
        // The MAC key takes the cipher set (its S-box).
        if (entry->kind != CRYPT_PARAMS_KIND_CIPHER && entry->kind != 50) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        const GostKeyParts parts = MacKeyParts(hash);
        if (parts.paramsSlot == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
        if (params == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
        *parts.paramsSlot = params;
        return true;
    }
    if (entry->kind != CRYPT_PARAMS_KIND_HASH) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
    if (params == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    if (!UseGr3411Params(ctx, Gr3411Of(hash), params)) return false;
    // The HMACs hash their pad blocks again: the inner one under the new set, the outer one under the set
    // 1.2.643.2.2.30.1.
    return algId == CALG_GR3411 || PrepareGostHmac(ctx, container, hash, true);
}

bool SetStartValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (hash->algId == CALG_G28147_IMIT) return SetKeyedParam(ctx, container, hash, kHpStartValue, data) != FALSE;
    if (hash->algId != CALG_GR3411) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (!Fresh(ctx, hash)) return false;
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    std::memcpy(Gr3411Of(hash)->context->step.H, data, GR3411_BLOCK);
    return true;
}

// 0 starts again; any other value reopens a final value for more data.
bool Restart(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (data == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if ((hash->flags & (CRYPT_HASH_FED | CRYPT_HASH_FINAL)) == 0) return true;
    const HashArea family = HashAreaOf(hash->algId);
    if (WordAt(data) == 0) {
        if (family == HashArea::ShaMd5 || hash->algId == CALG_UEC_GATHER_HASH) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (!RestartHash(ctx, hash)) return false;
        hash->flags &= ~(CRYPT_HASH_FED | CRYPT_HASH_FINAL);
        return true;
    }
    if ((hash->flags & CRYPT_HASH_SET_OUTSIDE) != 0) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    const bool closes = family == HashArea::Foreign || family == HashArea::ShaMd5 || family == HashArea::CipherMac ||
                        hash->algId == CALG_GR3413_2015_M_IMIT || hash->algId == CALG_GR3413_2015_K_IMIT;
    if (closes) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    hash->flags &= ~CRYPT_HASH_FINAL;
    return true;
}

// The key use can be set once, to exchange (1) or signature (2).
bool SetKeyUse(_KV_CALL_CTX_ *ctx, HContext *context, const BYTE *data) {
    if (context == nullptr || data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const DWORD value = WordAt(data);
    WORD use = 0;
    if (value == AT_KEYEXCHANGE || zt::alg::IsGostExchangeKey(value)) use = 1;
    if (value == AT_SIGNATURE || zt::alg::IsGostSignatureKey(value)) use = 2;
    if (use == 0 || (context->flagWord & kKeyUseMask) != 0) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    context->flagWord = static_cast<WORD>(context->flagWord | (use << kKeyUseShift));
    return true;
}

HContext *ContextOf(CRYPT_HASH_OBJECT *hash) {
    Gr3411Hash *state = Gr3411Of(hash);
    return state != nullptr ? state->context : nullptr;
}

// The two-call manner: a null buffer asks for the length, a short one fails with ERROR_MORE_DATA.
bool RoomFor(_KV_CALL_CTX_ *ctx, const BYTE *buffer, DWORD *length, DWORD needed) {
    const DWORD given = *length;
    *length = needed;
    if (buffer == nullptr) return false;
    if (given < needed) {
        rSetLastError(ctx, ERROR_MORE_DATA);
        return false;
    }
    return true;
}

BOOL ReadWord(_KV_CALL_CTX_ *ctx, BYTE *buffer, DWORD *length, DWORD value) {
    if (!RoomFor(ctx, buffer, length, sizeof value)) return buffer == nullptr ? TRUE : FALSE;
    std::memcpy(buffer, &value, sizeof value);
    return TRUE;
}

// A value array has only its algorithm, value and size to read and its values to set.
bool ArrayTakes(const CRYPT_HASH_OBJECT *hash, DWORD param, bool set) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) == 0) return true;
    if (set) return param == HP_HASHVAL || param == HP_HASHVAL_DATA;
    return param == HP_ALGID || param == HP_HASHVAL || param == HP_HASHSIZE;
}

BOOL SetValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, DWORD param, const BYTE *data) {
    if ((hash->flags & CRYPT_HASH_FED) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return FALSE;
    }
    const BYTE *value = data;
    if (param == HP_HASHVAL_DATA) {
        const auto *blob = reinterpret_cast<const CRYPT_DATA_BLOB *>(data);
        if (blob == nullptr || blob->cbData != hash->valueLength || blob->pbData == nullptr) {
            rSetLastError(ctx, NTE_BAD_DATA);
            return FALSE;
        }
        value = blob->pbData;
    }
    if (value == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return HashSetValue(ctx, hash, value);
}

// Diversifies the key a GOST HMAC or the GOST 28147-89 MAC holds, before any data; the HMACs hash their pad
// blocks again under the new key (the outer one under the set it was hashed under).
bool DiversifyKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data) {
    if (!Fresh(ctx, hash)) return false;
    CRYPT_KEY_OBJECT *key = nullptr;
    if (hash->algId == CALG_GR3411_HMAC || hash->algId == CALG_GR3411_HMAC_REVERSED)
        key = static_cast<Gr3411Hash *>(hash->state)->key;
    else if (hash->algId == CALG_G28147_IMIT)
        key = static_cast<GostMac *>(hash->state)->key;
    CRYPT_SESSION_KEY *part = key != nullptr ? GostSessionPart(key) : nullptr;
    if (part == nullptr || part->context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (!SetDiversKey(ctx, container, key, part->context, data, nullptr, TRUE, FALSE))
        return KVC_REFUSE(ctx, NTE_BAD_HASH);
    if (hash->algId == CALG_G28147_IMIT) return true;
    const auto *state = static_cast<Gr3411Hash *>(hash->state);
    const bool outerSet =
        state->hmac != nullptr && state->hmac->outerParams != nullptr && state->hmac->outerParams != state->params;
    return PrepareGostHmac(ctx, container, hash, outerSet);
}

BOOL SetParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param,
              const BYTE *data) {
    if (IsOidParam(param)) return SetOid(ctx, container, hash, data) ? TRUE : FALSE;
    switch (param) {
    case HP_HASHVAL:
    case HP_HASHVAL_DATA:
        return SetValue(ctx, hash, param, data);
    case kHpStartValue:
        return SetStartValue(ctx, container, hash, data) ? TRUE : FALSE;
    case kHpStateBlob:
        return ImportHashStateBlob(ctx, hash, data);
    case HP_RESTART:
        return Restart(ctx, hash, data) ? TRUE : FALSE;
    case kHpKeyUse:
        return SetKeyUse(ctx, ContextOf(hash), data) ? TRUE : FALSE;
    case kHpDiversifyKey:
        return DiversifyKey(ctx, container, hash, data) ? TRUE : FALSE;
    case kHpUseCounter:
    case kHpUecKeyAlgId: {
        HContext *context = ContextOf(hash);
        if (context == nullptr || data == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (param == kHpUecKeyAlgId) {
            context->uecKeyAlgId = WordAt(data);
        } else {
            const WORD counter = static_cast<WORD>((WordAt(data) & 0xF) << kCounterShift);
            context->flagWord = static_cast<WORD>((context->flagWord & ~kCounterMask) | counter);
        }
        return TRUE;
    }
    default:
        return SetKeyedParam(ctx, container, hash, param, data);
    }
}

}  // namespace

extern "C" {

BOOL GetHashParam_HP_HASHVAL(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *buffer,
                             DWORD *length) {
    if (hash->algId == CALG_HMAC && static_cast<const ForeignHmac *>(hash->state)->infoSet == 0)
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    // The derivation objects deliver as many bytes as are asked for.
    const bool outputOnly = IsOutputOnly(hash->algId) && (hash->flags & CRYPT_HASH_VALUE_ARRAY) == 0;
    const DWORD n = outputOnly ? *length : hash->valueLength;
    if (!RoomFor(ctx, buffer, length, n)) return buffer == nullptr ? TRUE : FALSE;
    if (outputOnly) {
        if (!KeyedOutput(ctx, container, hash, buffer, n)) return FALSE;
        hash->flags |= CRYPT_HASH_FINAL;
        return TRUE;
    }
    const bool final = (hash->flags & CRYPT_HASH_FINAL) != 0;
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 && !final) return KVC_REFUSE(ctx, NTE_BAD_HASH);
    const BYTE *value = HashValueArea(ctx, hash);
    if (value == nullptr) return FALSE;
    // A twin on the carrier checks a value that has just been computed; the caller sees no value it refused.
    const DWORD refused = final ? 0 : CheckCarrierHash(ctx, container, hash, value);
    if (refused != 0) {
        if (hash->algId != CALG_GR3411) std::memset(buffer, 0, n);
        return KVC_REFUSE(ctx, refused);
    }
    std::memcpy(buffer, value, n);
    hash->flags |= CRYPT_HASH_FINAL;
    return TRUE;
}

BOOL GetHashParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param, BYTE *buffer,
                  DWORD *length) {
    if (!ArrayTakes(hash, param, false)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (IsOidParam(param)) return ReadOid(ctx, hash, buffer, length);
    switch (param) {
    case HP_ALGID:
        return ReadWord(ctx, buffer, length, hash->algId);
    case HP_HASHVAL:
        return GetHashParam_HP_HASHVAL(ctx, container, hash, buffer, length);
    case HP_HASHSIZE:
        return ReadWord(ctx, buffer, length, hash->valueLength);
    case kHpStateBlob:
        return ExportHashStateBlob(ctx, hash, buffer, length);
    case kHpUseCounter: {
        const HContext *context = ContextOf(hash);
        if (context == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        return ReadWord(ctx, buffer, length, (context->flagWord & kCounterMask) >> kCounterShift);
    }
    case kHpValueWord: {
        if (hash->algId != CALG_GR3411_2012_512 && hash->algId != CALG_GR3411_2012_512_HMAC)
            return KVC_REFUSE(ctx, NTE_BAD_TYPE);
        if (!RoomFor(ctx, buffer, length, sizeof(DWORD))) return buffer == nullptr ? TRUE : FALSE;
        BYTE value[64];
        DWORD valueLength = sizeof value;
        if (!GetHashParam_HP_HASHVAL(ctx, container, hash, value, &valueLength)) return FALSE;
        std::memcpy(buffer, value + 32, sizeof(DWORD));
        zt::SecureWipe(value, sizeof value);
        *length = sizeof(DWORD);
        return TRUE;
    }
    default:
        return GetKeyedParam(ctx, container, hash, param, buffer, length);
    }
}

BOOL SetHashParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD param,
                  const BYTE *data) {
    if (!ArrayTakes(hash, param, true)) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (param == kHpCarrierHash) {
        const DWORD failure = StartCarrierHash(ctx, container, hash);
        return failure == 0 ? TRUE : KVC_REFUSE(ctx, failure);
    }
    const BOOL set = SetParam(ctx, container, hash, param, data);
    if (!IsKnownParam(param)) return set;
    // Any change to the hash ends the carrier's parallel computation, whether or not the change was taken.
    const DWORD failure = set ? 0 : rGetLastError(ctx);
    const DWORD ended = EndCarrierHash(ctx, container, hash);
    if (ended != 0) return KVC_REFUSE(ctx, ended);
    if (!set) rSetLastError(ctx, failure);
    return set;
}

}  // extern "C"
