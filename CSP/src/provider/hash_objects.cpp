// Hash objects: creation by algorithm, feeding, duplication and destruction, the GOST R 34.11-94 and
// GOST R 34.11-2012 contexts, and the block and value sizes of the digests. The GOST HMACs share the
// digests' contexts; the other keyed and output-only objects live in keyed_hash.cpp, the TLS key-block and
// PRF objects in tls_prf.cpp.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>

#include <gost/foreign.h>
#include <gost/keymaterial.h>
#include <random/rndm.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/key_objects.h"
#include "provider/hash_state.h"
#include "provider/hash.h"
#include "provider/pool_secret.h"

using namespace zt::provider;

namespace {

constexpr DWORD kShaMd5ValueBytes = 36;
constexpr WORD kUecCounter = 5u << 10;

// Plain digests take no key; with StrengthenedKeyUsageControl a key given to one is refused.
bool KeyRuleA(_KV_CALL_CTX_ *ctx, const void *key) {
    if (key == nullptr || ctx->provider == nullptr || ctx->provider->StrengthenedKeyUsageControl == 0) return true;
    rSetLastError(ctx, NTE_BAD_KEY);
    return false;
}

template <typename T>
T *AllocState(_KV_CALL_CTX_ *ctx) {
    return static_cast<T *>(rAllocMemory(ctx, sizeof(T), KV_POOL_DATA));
}

const GostHashFunctions *HashSlots(_KV_CALL_CTX_ *ctx) {
    return ctx->provider != nullptr ? &ctx->provider->gostFunctions.hash : nullptr;
}

// The installed routine of a slot, or the portable one where none is installed.
template <typename Fn>
Fn Slot(_KV_CALL_CTX_ *ctx, GOST_HASH_FN GostHashFunctions::*slot, Fn portable) {
    const GostHashFunctions *slots = HashSlots(ctx);
    return slots != nullptr && slots->*slot != nullptr ? reinterpret_cast<Fn>(slots->*slot) : portable;
}

const DWORD *SBoxOf(const CRYPT_PARAMS *params) {
    return reinterpret_cast<const DWORD *>(static_cast<const DataBlob *>(params->tables)->data);
}

DWORD ArrayValueSize(ALG_ID algId) {
    switch (algId) {
    case CALG_MD2:
    case CALG_MD4:
    case CALG_MD5:
        return 16;
    default:
        return getOrdinaryHashSize(algId);
    }
}

bool CreateForeign(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *digest = AllocState<ForeignDigest>(ctx);
    if (digest == nullptr) return false;
    hash->state = digest;
    if (hash->algId == CALG_SSL3_SHAMD5) {
        hash->valueLength = kShaMd5ValueBytes;
        return true;
    }
    if (ForeignDigestStart(ctx, digest, hash->algId, &hash->valueLength)) return true;
    rSetLastError(ctx, NTE_NO_MEMORY);
    return false;
}

// The hash parameter set of a new GOST R 34.11-94 object: the one given, else the container's carrier hash
// set when it is a hash set, else the container's default.
CRYPT_PARAMS *Gr3411Params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_PARAMS_ENTRY *given) {
    if (given != nullptr) return given->kind == CRYPT_PARAMS_KIND_HASH ? ConnectCryptParams(ctx, given) : nullptr;
    if (container == nullptr) return connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_HASH, nullptr);
    CRYPT_PARAMS *carrierSet = KvCKeyParams(container, 0);
    if (carrierSet != nullptr && carrierSet->kind == CRYPT_PARAMS_KIND_HASH) return carrierSet;
    return ConnectCryptParams(ctx, container->params[KVC_SLOT_HASH]);
}

BOOL CreateHash_GR3411(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_PARAMS_ENTRY *given,
                       CRYPT_HASH_OBJECT *hash) {
    hash->valueLength = kGr3411Bytes;
    auto *state = AllocState<Gr3411Hash>(ctx);
    if (state == nullptr) return FALSE;
    hash->state = state;
    state->params = Gr3411Params(ctx, container, given);
    if (state->params == nullptr) return FALSE;
    state->context = HContextCreateContext(ctx, state->params->second.startVector);
    if (state->context == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    if (hash->algId == CALG_UEC_GATHER_HASH || hash->algId == CALG_UEC_SPLIT_HASH)
        state->context->flagWord = kUecCounter;
    return TRUE;
}

const uint64_t *ContainerStreebogTables(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    CRYPT_PARAMS *params = container != nullptr
                               ? ConnectCryptParams(ctx, container->params[KVC_SLOT_HASH_2012_256])
                               : connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_HASH_2012_256, nullptr);
    return params != nullptr ? CryptParamsStreebogTables(params) : nullptr;
}

BOOL CreateHash_GR3411_2012(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, CRYPT_HASH_OBJECT *hash) {
    if (algId == CALG_GR3411_2012_256) hash->valueLength = 32;
    if (algId == CALG_GR3411_2012_512) hash->valueLength = 64;
    auto *state = AllocState<Gr3411_2012Hash>(ctx);
    if (state == nullptr) return FALSE;
    hash->state = state;
    state->context = CreateStrbgaContext(ctx, algId, ContainerStreebogTables(ctx, container));
    if (state->context == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    return TRUE;
}

bool CreateValueArray(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, DWORD flags) {
    hash->flags |= CRYPT_HASH_VALUE_ARRAY;
    const DWORD size = ArrayValueSize(hash->algId);
    const DWORD count = flags >> 24;
    if (size == 0 || count == 0 || count > CRYPT_HASH_ARRAY_MAX) return false;
    auto *array = AllocState<ValueArray>(ctx);
    if (array == nullptr) return false;
    hash->state = array;
    array->count = count;
    array->size = size;
    array->values = static_cast<BYTE *>(rAllocMemory(ctx, size * count, KV_POOL_DATA | KV_POOL_NO_ZERO));
    hash->valueLength = size * count;
    return array->values != nullptr;
}

bool CreateState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, void *key, DWORD flags,
                 CRYPT_PARAMS_ENTRY *oidEntry) {
    auto *keyObject = static_cast<CRYPT_KEY_OBJECT *>(key);
    const bool keyed = IsGostHmac(hash->algId) || CarriesKey(hash->algId);
    switch (HashAreaOf(hash->algId)) {
    case HashArea::Foreign:
    case HashArea::ShaMd5:
        return CreateForeign(ctx, hash);
    case HashArea::Gr3411:
        return CreateHash_GR3411(ctx, container, oidEntry, hash) != FALSE &&
               (!keyed || CreateGostKeyed(ctx, container, hash, keyObject));
    case HashArea::Gr3411_2012:
        // The HMACs' value length follows their digest.
        hash->valueLength =
            hash->algId == CALG_GR3411_2012_512_HMAC || hash->algId == CALG_GR3411_2012_512_HMAC_KEY_VALUE ? 64 : 32;
        return CreateHash_GR3411_2012(ctx, container, hash->algId, hash) != FALSE &&
               (!keyed || CreateGostKeyed(ctx, container, hash, keyObject));
    case HashArea::None:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    default:
        return CreateKeyedState(ctx, container, hash, keyObject, flags);
    }
}

bool StepGr3411(_KV_CALL_CTX_ *ctx, Gr3411Hash *state, const BYTE *data, DWORD length) {
    return Gr3411Update(ctx, state->params, &state->context->step, data, length);
}

bool DuplicateState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *source,
                    CRYPT_HASH_OBJECT *copy) {
    if ((source->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        const auto *from = static_cast<const ValueArray *>(source->state);
        auto *to = AllocState<ValueArray>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        *to = *from;
        to->values = static_cast<BYTE *>(rAllocMemory(ctx, from->size * from->count, KV_POOL_DATA | KV_POOL_NO_ZERO));
        if (to->values == nullptr) return false;
        std::memcpy(to->values, from->values, from->size * from->count);
        return true;
    }
    switch (HashAreaOf(source->algId)) {
    case HashArea::Foreign:
    case HashArea::ShaMd5: {
        const auto *from = static_cast<const ForeignDigest *>(source->state);
        auto *to = AllocState<ForeignDigest>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        return ForeignDigestCopy(ctx, to, from);
    }
    case HashArea::Gr3411: {
        const auto *from = static_cast<const Gr3411Hash *>(source->state);
        auto *to = AllocState<Gr3411Hash>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        std::memcpy(to->value, from->value, sizeof to->value);
        to->params = ConnectCryptParams(ctx, from->params->entry);
        if (to->params == nullptr) to->params = from->params;
        to->context = HContextDuplicateContext(ctx, from->context);
        return to->context != nullptr && DuplicateGostKeyed(ctx, container, source, copy);
    }
    case HashArea::Gr3411_2012: {
        const auto *from = static_cast<const Gr3411_2012Hash *>(source->state);
        auto *to = AllocState<Gr3411_2012Hash>(ctx);
        if (to == nullptr) return false;
        copy->state = to;
        to->context = static_cast<StreebogState *>(rAllocMemory(ctx, sizeof(StreebogState), KV_POOL_DATA));
        if (to->context == nullptr) return false;
        std::memcpy(to->context, from->context, sizeof(StreebogState));
        return DuplicateGostKeyed(ctx, container, source, copy);
    }
    case HashArea::None:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    default:
        return DuplicateKeyedState(ctx, container, source, copy);
    }
}

}  // namespace

namespace zt::provider {

bool CarriesKey(ALG_ID algId) { return algId == CALG_GR3411_KEYED || algId == CALG_UEC_SPLIT_HASH; }

bool Gr3411Update(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, GR3411State *state, const BYTE *data, DWORD length) {
    const DWORD *tables = SBoxOf(params);
    auto update = Slot<GR3411_UPDATE_FN>(ctx, &GostHashFunctions::HContextGR3411HashNative, HContextGR3411HashNative);
    auto step = Slot<GR3411_STEP_FN>(ctx, &GostHashFunctions::StepHashSLOW, StepHashSLOW);
    return update(ctx, HashSlots(ctx), data, length, state, &tables, step) != FALSE;
}

bool Gr3411Final(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const GR3411State *state, BYTE *out) {
    const DWORD *tables = SBoxOf(params);
    auto value =
        Slot<GR3411_VALUE_FN>(ctx, &GostHashFunctions::HContextGR3411GetHashValNative, HContextGR3411GetHashValNative);
    auto step = Slot<GR3411_STEP_FN>(ctx, &GostHashFunctions::StepHashSLOW, StepHashSLOW);
    return value(ctx, HashSlots(ctx), out, state, &tables, step) != FALSE;
}

bool StreebogUpdate(_KV_CALL_CTX_ *ctx, StreebogState *state, const BYTE *data, DWORD length) {
    auto process = Slot<STREEBOG_PROCESS_FN>(ctx, &GostHashFunctions::Stribog_process_c, Stribog_process_c);
    return process(ctx, HashSlots(ctx), state, data, length) != FALSE;
}

bool StreebogFinal(_KV_CALL_CTX_ *ctx, StreebogState *state, ALG_ID algId) {
    auto done = Slot<STREEBOG_DONE_FN>(ctx, &GostHashFunctions::Stribog_done_c, Stribog_done_c);
    DWORD length = 0;
    return done(ctx, HashSlots(ctx), state, algId, &length) != FALSE;
}

bool UseGr3411Params(_KV_CALL_CTX_ *ctx, Gr3411Hash *state, CRYPT_PARAMS *params) {
    const DataBlob *start = params->second.startVector;
    if (start == nullptr || !VerifyMem32_DWORD(start->data, start->length >> 2, start->checksum)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    state->params = params;
    std::memcpy(state->context->step.H, start->data, GR3411_BLOCK);
    return true;
}

bool RestartHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    if (IsGostHmac(hash->algId)) {
        RestartGostHmac(hash);
        return true;
    }
    switch (HashAreaOf(hash->algId)) {
    case HashArea::Foreign:
        if (!ForeignDigestRestart(static_cast<ForeignDigest *>(hash->state))) break;
        return true;
    case HashArea::ShaMd5:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return false;
    case HashArea::Gr3411: {
        if (hash->algId != CALG_GR3411) {
            rSetLastError(ctx, NTE_BAD_TYPE);
            return false;
        }
        auto *state = static_cast<Gr3411Hash *>(hash->state);
        GR3411State &step = state->context->step;
        zt::SecureWipe(&step, sizeof step);
        return UseGr3411Params(ctx, state, state->params);
    }
    case HashArea::Gr3411_2012: {
        StreebogState *context = static_cast<Gr3411_2012Hash *>(hash->state)->context;
        const uint64_t *tables = context->tables;
        zt::SecureWipe(context, sizeof *context);
        if (!Stribog_initStrbga(ctx, hash->algId, context, tables)) break;
        return true;
    }
    case HashArea::None:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return false;
    default:
        return RestartKeyed(ctx, hash);
    }
    rSetLastError(ctx, NTE_FAIL);
    return false;
}

}  // namespace zt::provider

extern "C" {

DWORD getHashBlockSize(ALG_ID algId) {
    switch (algId) {
    case CALG_MD2:
        return 16;
    case CALG_MD4:
    case CALG_MD5:
    case CALG_SHA1:
    case CALG_SHA_224:
    case CALG_SHA_256:
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512:
        return 64;
    case CALG_SHA_384:
    case CALG_SHA_512:
        return 128;
    case CALG_GR3411:
        return 32;
    default:
        return 0;
    }
}

DWORD getOrdinaryHashSize(ALG_ID algId) {
    switch (algId) {
    case CALG_MD2:
    case CALG_MD4:
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SHA_224:
        return 28;
    case CALG_SHA_256:
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
        return 32;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
    case CALG_GR3411_2012_512:
        return 64;
    default:
        return 0;
    }
}

DWORD getTLSIntegrityFuncKeySize(ALG_ID algId, ALG_ID *keyAlgId) {
    if (algId == CALG_G28147 || algId == CALG_GR3412_2015_M || algId == CALG_GR3412_2015_K) {
        if (keyAlgId != nullptr) *keyAlgId = algId;
        return 32;
    }
    if (keyAlgId != nullptr) *keyAlgId = CALG_GENERIC_SECRET;
    return getOrdinaryHashSize(algId);
}

HContext *HContextCreateContext(_KV_CALL_CTX_ *ctx, const DataBlob *startVector) {
    auto *context = static_cast<HContext *>(rAllocMemory(ctx, sizeof(HContext), KV_POOL_DATA));
    if (context == nullptr) return nullptr;
    if (startVector != nullptr) {
        if (!VerifyMem32_DWORD(startVector->data, startVector->length >> 2, startVector->checksum)) {
            rFreeMemory(ctx, context, KV_POOL_DATA);
            return nullptr;
        }
        std::memcpy(context->step.H, startVector->data, GR3411_BLOCK);
    }
    return context;
}

HContext *HContextDuplicateContext(_KV_CALL_CTX_ *ctx, const HContext *source) {
    if (source == nullptr) return nullptr;
    auto *copy = static_cast<HContext *>(rAllocMemory(ctx, sizeof(HContext), KV_POOL_DATA));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, source, sizeof(HContext));
    copy->ownedBlock = nullptr;
    if (source->ownedBlock != nullptr) {
        copy->ownedBlock = static_cast<BYTE *>(rAllocMemory(ctx, GR3411_BLOCK, KV_POOL_DATA));
        if (copy->ownedBlock == nullptr) {
            HContextDestroyContext(ctx, copy);
            return nullptr;
        }
        std::memcpy(copy->ownedBlock, source->ownedBlock, GR3411_BLOCK);
    }
    return copy;
}

void HContextDestroyContext(_KV_CALL_CTX_ *ctx, HContext *context) {
    if (context == nullptr) return;
    if (context->ownedBlock != nullptr) rFreeMemory(ctx, context->ownedBlock, KV_POOL_DATA);
    zt::provider::ReleasePoolSecret(ctx, context, sizeof *context, KV_POOL_DATA);
}

CRYPT_HASH_OBJECT *CreateHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *key, DWORD flags,
                              CRYPT_PARAMS_ENTRY *oidEntry) {
    const HashArea family = HashAreaOf(algId);
    const bool plain =
        family == HashArea::Foreign || family == HashArea::ShaMd5 ||
        ((family == HashArea::Gr3411 || family == HashArea::Gr3411_2012) && !IsGostHmac(algId) && !CarriesKey(algId));
    if (plain && !KeyRuleA(ctx, key)) return nullptr;
    auto *hash = static_cast<CRYPT_HASH_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_HASH_OBJECT), KV_POOL_DATA));
    if (hash == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    hash->header.objectClass = CRYPT_OBJECT_CLASS_HASH;
    hash->header.kind = CRYPT_OBJECT_KIND_HASH;
    hash->header.algId = algId;
    hash->algId = algId;
    const bool built = (flags & 0xFFFFu) == CRYPT_HASH_CREATE_ARRAY
                           ? CreateValueArray(ctx, hash, flags)
                           : CreateState(ctx, container, hash, key, flags, oidEntry);
    if (!built) {
        const DWORD code = rGetLastError(ctx);
        DestroyHash(ctx, hash);
        rSetLastError(ctx, code);
        return nullptr;
    }
    return hash;
}

BOOL HashData(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *data, DWORD length) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        rSetLastError(ctx, NTE_BAD_TYPE);
        return FALSE;
    }
    if ((hash->flags & CRYPT_HASH_FINAL) != 0) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return FALSE;
    }
    if (data == nullptr && length != 0) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    bool ok = true;
    switch (HashAreaOf(hash->algId)) {
    case HashArea::Foreign:
        ok = ForeignDigestUpdate(static_cast<ForeignDigest *>(hash->state), data, length);
        if (!ok) rSetLastError(ctx, NTE_FAIL);
        break;
    case HashArea::Gr3411:
        // The UEC hashes take their input only through key hashing.
        if (hash->algId == CALG_UEC_GATHER_HASH || hash->algId == CALG_UEC_SPLIT_HASH) {
            rSetLastError(ctx, NTE_BAD_KEY);
            ok = false;
            break;
        }
        ok = length == 0 || StepGr3411(ctx, static_cast<Gr3411Hash *>(hash->state), data, length);
        break;
    case HashArea::Gr3411_2012: {
        auto *state = static_cast<Gr3411_2012Hash *>(hash->state);
        // The HMACs keyed by bytes take data only once their key is there.
        if ((hash->algId == CALG_GR3411_2012_256_HMAC_KEY_VALUE ||
             hash->algId == CALG_GR3411_2012_512_HMAC_KEY_VALUE) &&
            (state->hmac == nullptr || !state->hmac->prepared)) {
            rSetLastError(ctx, NTE_BAD_KEY);
            ok = false;
            break;
        }
        ok = length == 0 || StreebogUpdate(ctx, state->context, data, length);
        break;
    }
    case HashArea::None:
        rSetLastError(ctx, NTE_BAD_KEY);
        ok = false;
        break;
    default:
        ok = KeyedHashData(ctx, hash, data, length);
        break;
    }
    hash->flags |= CRYPT_HASH_FED;
    return ok ? TRUE : FALSE;
}

CRYPT_HASH_OBJECT *DuplicateHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *hash) {
    auto *copy = static_cast<CRYPT_HASH_OBJECT *>(rAllocMemory(ctx, sizeof(CRYPT_HASH_OBJECT), KV_POOL_DATA));
    if (copy == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    copy->header.objectClass = hash->header.objectClass;
    copy->header.kind = CRYPT_OBJECT_KIND_HASH;
    copy->header.algId = hash->algId;
    copy->algId = hash->algId;
    copy->valueLength = hash->valueLength;
    copy->flags = hash->flags & (CRYPT_HASH_FED | CRYPT_HASH_FINAL | CRYPT_HASH_SET_OUTSIDE | CRYPT_HASH_VALUE_ARRAY);
    rSetLastError(ctx, NTE_NO_MEMORY);
    if (!DuplicateState(ctx, container, hash, copy)) {
        const DWORD code = rGetLastError(ctx);
        DestroyHash(ctx, copy);
        rSetLastError(ctx, code);
        return nullptr;
    }
    return copy;
}

void DestroyHash(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    if (hash == nullptr) return;
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        auto *array = static_cast<ValueArray *>(hash->state);
        if (array != nullptr && array->values != nullptr) rFreeMemory(ctx, array->values, KV_POOL_DATA);
    } else if (hash->state != nullptr) {
        switch (HashAreaOf(hash->algId)) {
        case HashArea::Foreign:
        case HashArea::ShaMd5:
            ForeignDigestEnd(ctx, static_cast<ForeignDigest *>(hash->state));
            break;
        case HashArea::Gr3411:
            DestroyGostKeyed(ctx, hash);
            HContextDestroyContext(ctx, static_cast<Gr3411Hash *>(hash->state)->context);
            break;
        case HashArea::Gr3411_2012:
            DestroyGostKeyed(ctx, hash);
            DestroyStrbgaContext(ctx, static_cast<Gr3411_2012Hash *>(hash->state)->context);
            break;
        case HashArea::None:
            rSetLastError(ctx, NTE_BAD_ALGID);
            break;
        default:
            DestroyKeyedState(ctx, hash);
            break;
        }
    }
    if (hash->state != nullptr) rFreeMemory(ctx, hash->state, KV_POOL_DATA);
    rFreeMemory(ctx, hash, KV_POOL_DATA);
}

const BYTE *HashValueArea(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) return static_cast<ValueArray *>(hash->state)->values;
    const bool final = (hash->flags & CRYPT_HASH_FINAL) != 0;
    switch (HashAreaOf(hash->algId)) {
    case HashArea::Foreign: {
        auto *digest = static_cast<ForeignDigest *>(hash->state);
        if (!final && !ForeignDigestFinish(digest)) break;
        return digest->value;
    }
    case HashArea::ShaMd5:
        if (!final) break;
        return static_cast<ForeignDigest *>(hash->state)->value;
    case HashArea::Gr3411: {
        auto *state = static_cast<Gr3411Hash *>(hash->state);
        if (!final) {
            if (IsGostHmac(hash->algId)) {
                if (!Gr3411HmacValue(ctx, hash)) return nullptr;
            } else if (!Gr3411Final(ctx, state->params, &state->context->step, state->value)) {
                break;
            }
        }
        return state->value;
    }
    case HashArea::Gr3411_2012: {
        StreebogState *context = static_cast<Gr3411_2012Hash *>(hash->state)->context;
        if (!final) {
            if (IsGostHmac(hash->algId)) {
                if (!Gr3411_2012HmacValue(ctx, hash)) return nullptr;
            } else if (!StreebogFinal(ctx, context, hash->algId)) {
                break;
            }
        }
        return reinterpret_cast<const BYTE *>(context->digest);
    }
    case HashArea::None:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return nullptr;
    default:
        return KeyedValueArea(ctx, hash);
    }
    if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return nullptr;
}

BOOL HashSetValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const BYTE *value) {
    BYTE *area = nullptr;
    if ((hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0) {
        area = static_cast<ValueArray *>(hash->state)->values;
    } else {
        switch (HashAreaOf(hash->algId)) {
        case HashArea::Foreign:
        case HashArea::ShaMd5:
            area = static_cast<ForeignDigest *>(hash->state)->value;
            break;
        case HashArea::Gr3411:
            if (hash->algId == CALG_GR3411) area = static_cast<Gr3411Hash *>(hash->state)->value;
            break;
        case HashArea::Gr3411_2012:
            if (hash->algId != CALG_GR3411_2012_256 && hash->algId != CALG_GR3411_2012_512) break;
            area = reinterpret_cast<BYTE *>(static_cast<Gr3411_2012Hash *>(hash->state)->context->digest);
            break;
        default:
            break;
        }
    }
    if (area == nullptr) {
        rSetLastError(ctx, NTE_BAD_TYPE);
        return FALSE;
    }
    std::memcpy(area, value, hash->valueLength);
    hash->flags |= CRYPT_HASH_FINAL | CRYPT_HASH_SET_OUTSIDE;
    return TRUE;
}

}  // extern "C"
