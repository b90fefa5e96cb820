// The HMAC objects: the GOST R 34.11-94 and GOST R 34.11-2012 HMACs (their start states made once from the
// key, the value, restart, duplication and end) and CALG_HMAC over a foreign digest with its HMAC_INFO.
// Key values are joined only inside the key hashing of hmac.cpp.
#include <cstring>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/container.h"
#include "provider/hmac.h"
#include "provider/key_objects.h"
#include "provider/pool_secret.h"

using namespace zt::provider;

namespace {

constexpr DWORD kDefaultPadBytes = 128;
constexpr char kOuterSet[] = "1.2.643.2.2.30.1";

template <typename T>
void Free(_KV_CALL_CTX_ *ctx, T *&p) {
    zt::provider::ReleasePoolSecret(ctx, p, sizeof(T), KV_POOL_DATA);
    p = nullptr;
}

// The key an HMAC is keyed with: the bytes given to it, else its key object's value.
const KeyMaterial *HmacKey(KeyMaterial *value, CRYPT_KEY_OBJECT *key) {
    return value != nullptr ? value : key != nullptr ? SessionKeyValue(key) : nullptr;
}

void TakeStart(const GR3411State &step, Gr3411Start *start) {
    std::memcpy(start->H, step.H, GR3411_BLOCK);
    std::memcpy(start->controlSum, step.controlSum, GR3411_BLOCK);
    start->count = step.count;
    start->countHigh = step.countHigh;
}

void PutStart(const Gr3411Start &start, GR3411State *step) {
    zt::SecureWipe(step, sizeof *step);
    std::memcpy(step->H, start.H, GR3411_BLOCK);
    std::memcpy(step->controlSum, start.controlSum, GR3411_BLOCK);
    step->count = start.count;
    step->countHigh = start.countHigh;
}

void Take2012(const StreebogState &state, uint64_t (*start)[8]) {
    std::memcpy(start[0], state.h, sizeof state.h);
    std::memcpy(start[1], state.N, sizeof state.N);
    std::memcpy(start[2], state.Sigma, sizeof state.Sigma);
}

void Put2012(const uint64_t (*start)[8], StreebogState *state) {
    std::memcpy(state->h, start[0], sizeof state->h);
    std::memcpy(state->N, start[1], sizeof state->N);
    std::memcpy(state->Sigma, start[2], sizeof state->Sigma);
    state->buffered = 0;
}

CRYPT_PARAMS *OuterSetParams(_KV_CALL_CTX_ *ctx) {
    KvOidBuffer oid;
    if (!TextToOid(kOuterSet, &oid)) return nullptr;
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid.AsOid());
    return entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
}

// Byte order of the key in the pad blocks: 0x8028 hashes it last byte first.
DWORD OrderFlag(ALG_ID algId) { return algId == CALG_GR3411_HMAC_REVERSED ? 0 : HASH_KEY_STORED_ORDER; }

bool Prepare94(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, bool outerSet) {
    auto *state = static_cast<Gr3411Hash *>(hash->state);
    const KeyMaterial *key = HmacKey(state->keyValue, state->key);
    if (key == nullptr || state->hmac == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    ScopedHash temp(ctx, CreateHash(ctx, container, CALG_GR3411, nullptr, 0, nullptr));
    if (temp.get() == nullptr) return false;
    auto *tempState = static_cast<Gr3411Hash *>(temp.get()->state);
    if (!UseGr3411Params(ctx, tempState, state->params)) return false;
    const DWORD order = OrderFlag(hash->algId);
    Gr3411Hmac *hmac = state->hmac;
    if (!HashKeyMaterial(ctx, temp.get(), key, HASH_KEY_INNER_BLOCK | order)) return false;
    TakeStart(tempState->context->step, &hmac->inner);
    if (!RestartHash(ctx, temp.get())) return false;
    temp.get()->flags = 0;
    if (outerSet) {
        CRYPT_PARAMS *outer = OuterSetParams(ctx);
        if (outer == nullptr || !UseGr3411Params(ctx, tempState, outer)) {
            if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
            return false;
        }
    }
    if (!HashKeyMaterial(ctx, temp.get(), key, HASH_KEY_OUTER_BLOCK | order)) return false;
    TakeStart(tempState->context->step, &hmac->outer);
    hmac->outerParams = tempState->params;
    PutStart(hmac->inner, &state->context->step);
    hmac->prepared = 1;
    return true;
}

bool Prepare2012(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash) {
    auto *state = static_cast<Gr3411_2012Hash *>(hash->state);
    const KeyMaterial *key = HmacKey(state->keyValue, state->key);
    if (key == nullptr || state->hmac == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    Gr3411_2012Hmac *hmac = state->hmac;
    ScopedHash temp(ctx, CreateHash(ctx, container, hmac->digest, nullptr, 0, nullptr));
    if (temp.get() == nullptr) return false;
    StreebogState *tempContext = static_cast<Gr3411_2012Hash *>(temp.get()->state)->context;
    tempContext->secret = 1;
    if (!HashKeyMaterial(ctx, temp.get(), key, HASH_KEY_OUTER_BLOCK | HASH_KEY_STORED_ORDER)) return false;
    Take2012(*tempContext, hmac->outer);
    if (!RestartHash(ctx, temp.get())) return false;
    temp.get()->flags = 0;
    tempContext->secret = 1;
    if (!HashKeyMaterial(ctx, temp.get(), key, HASH_KEY_INNER_BLOCK | HASH_KEY_STORED_ORDER)) return false;
    Take2012(*tempContext, hmac->inner);
    Put2012(hmac->inner, state->context);
    hmac->prepared = 1;
    return true;
}

// Takes the foreign digest states of a temporary hash of the digest.
bool CopyDigest(_KV_CALL_CTX_ *ctx, ForeignDigest *to, const CRYPT_HASH_OBJECT *from) {
    ForeignDigestEnd(ctx, to);
    if (ForeignDigestCopy(ctx, to, static_cast<const ForeignDigest *>(from->state))) return true;
    rSetLastError(ctx, NTE_NO_MEMORY);
    return false;
}

}  // namespace

namespace zt::provider {

bool CreateGostKeyed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key) {
    const ALG_ID algId = hash->algId;
    const bool byBytes = algId == CALG_GR3411_HMAC_KEY_VALUE || algId == CALG_GR3411_2012_256_HMAC_KEY_VALUE ||
                         algId == CALG_GR3411_2012_512_HMAC_KEY_VALUE;
    if (byBytes ? key != nullptr : key == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    const bool family94 = HashAreaOf(algId) == HashArea::Gr3411;
    CRYPT_KEY_OBJECT **held =
        family94 ? &static_cast<Gr3411Hash *>(hash->state)->key : &static_cast<Gr3411_2012Hash *>(hash->state)->key;
    if (CarriesKey(algId)) {
        *held = DuplicateHeldKey(ctx, nullptr, key);
        if (*held == nullptr) rSetLastError(ctx, NTE_NO_MEMORY);
        return *held != nullptr;
    }
    if (!byBytes) {
        if (!zt::alg::IsGostSecret(key->header.algId)) {
            rSetLastError(ctx, NTE_BAD_KEY);
            return false;
        }
        *held = DuplicateHeldKey(ctx, container, key);
        if (*held == nullptr) {
            rSetLastError(ctx, NTE_FAIL);
            return false;
        }
    }
    if (family94) {
        auto *state = static_cast<Gr3411Hash *>(hash->state);
        state->hmac = NewState<Gr3411Hmac>(ctx);
        if (state->hmac == nullptr) return false;
        return byBytes || Prepare94(ctx, container, hash, false);
    }
    auto *state = static_cast<Gr3411_2012Hash *>(hash->state);
    state->hmac = NewState<Gr3411_2012Hmac>(ctx);
    if (state->hmac == nullptr) return false;
    state->hmac->digest = algId == CALG_GR3411_2012_512_HMAC || algId == CALG_GR3411_2012_512_HMAC_KEY_VALUE
                              ? CALG_GR3411_2012_512
                              : CALG_GR3411_2012_256;
    return byBytes || Prepare2012(ctx, container, hash);
}

bool DuplicateGostKeyed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *source,
                        CRYPT_HASH_OBJECT *copy) {
    const ALG_ID algId = source->algId;
    if (!IsGostHmac(algId) && !CarriesKey(algId)) return true;
    // The objects keyed by bytes and those that carry a key for derivation are not copied.
    if (CarriesKey(algId) || algId == CALG_GR3411_HMAC_KEY_VALUE || algId == CALG_GR3411_2012_256_HMAC_KEY_VALUE ||
        algId == CALG_GR3411_2012_512_HMAC_KEY_VALUE) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    }
    if (HashAreaOf(algId) == HashArea::Gr3411) {
        const auto *from = static_cast<const Gr3411Hash *>(source->state);
        auto *to = static_cast<Gr3411Hash *>(copy->state);
        to->key = nullptr;
        to->keyValue = nullptr;
        to->hmac = nullptr;
        if (from->key != nullptr && (to->key = DuplicateHeldKey(ctx, container, from->key)) == nullptr) return false;
        if (from->hmac == nullptr) return true;
        to->hmac = NewState<Gr3411Hmac>(ctx);
        if (to->hmac == nullptr) return false;
        *to->hmac = *from->hmac;
        return true;
    }
    const auto *from = static_cast<const Gr3411_2012Hash *>(source->state);
    auto *to = static_cast<Gr3411_2012Hash *>(copy->state);
    to->key = nullptr;
    to->keyValue = nullptr;
    to->hmac = nullptr;
    if (from->key != nullptr && (to->key = DuplicateHeldKey(ctx, container, from->key)) == nullptr) return false;
    if (from->hmac == nullptr) return true;
    to->hmac = NewState<Gr3411_2012Hmac>(ctx);
    if (to->hmac == nullptr) return false;
    *to->hmac = *from->hmac;
    return true;
}

void DestroyGostKeyed(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    if (HashAreaOf(hash->algId) == HashArea::Gr3411) {
        auto *state = static_cast<Gr3411Hash *>(hash->state);
        DestroyHeldKey(ctx, state->key);
        DestroyKeyMaterial(ctx, state->keyValue);
        Free(ctx, state->hmac);
        zt::SecureWipe(state->value, sizeof state->value);
        return;
    }
    auto *state = static_cast<Gr3411_2012Hash *>(hash->state);
    DestroyHeldKey(ctx, state->key);
    DestroyKeyMaterial(ctx, state->keyValue);
    Free(ctx, state->hmac);
}

bool Gr3411HmacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *state = static_cast<Gr3411Hash *>(hash->state);
    const Gr3411Hmac *hmac = state->hmac;
    if (hmac == nullptr || hmac->prepared == 0) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    if (!Gr3411Final(ctx, state->params, &state->context->step, state->value)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    GR3411State outer;
    PutStart(hmac->outer, &outer);
    const bool ok = Gr3411Update(ctx, hmac->outerParams, &outer, state->value, kGr3411Bytes) &&
                    Gr3411Final(ctx, hmac->outerParams, &outer, state->value);
    zt::SecureWipe(&outer, sizeof outer);
    if (!ok) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

bool Gr3411_2012HmacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *state = static_cast<Gr3411_2012Hash *>(hash->state);
    const Gr3411_2012Hmac *hmac = state->hmac;
    if (hmac == nullptr || hmac->prepared == 0) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    StreebogState *running = state->context;
    if (!StreebogFinal(ctx, running, hash->algId)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    StreebogState outer = *running;
    Put2012(hmac->outer, &outer);
    const bool ok = StreebogUpdate(ctx, &outer, reinterpret_cast<const BYTE *>(running->digest), hash->valueLength) &&
                    StreebogFinal(ctx, &outer, hash->algId);
    if (ok) std::memcpy(running->digest, outer.digest, sizeof running->digest);
    zt::SecureWipe(&outer, sizeof outer);
    if (!ok) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

void RestartGostHmac(CRYPT_HASH_OBJECT *hash) {
    if (HashAreaOf(hash->algId) == HashArea::Gr3411) {
        auto *state = static_cast<Gr3411Hash *>(hash->state);
        if (state->hmac != nullptr && state->hmac->prepared != 0) PutStart(state->hmac->inner, &state->context->step);
        return;
    }
    auto *state = static_cast<Gr3411_2012Hash *>(hash->state);
    if (state->hmac != nullptr && state->hmac->prepared != 0) Put2012(state->hmac->inner, state->context);
}

bool PrepareGostHmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, bool outerSet) {
    return HashAreaOf(hash->algId) == HashArea::Gr3411 ? Prepare94(ctx, container, hash, outerSet)
                                                       : Prepare2012(ctx, container, hash);
}

bool SetHmacKeyValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                     const CRYPT_DATA_BLOB *blob) {
    DWORD keyLength = 64;
    ALG_ID digest = 0;
    switch (hash->algId) {
    case CALG_GR3411_HMAC_KEY_VALUE:
        keyLength = 32;
        digest = CALG_GR3411;
        break;
    case CALG_GR3411_2012_256_HMAC_KEY_VALUE:
        digest = CALG_GR3411_2012_256;
        break;
    case CALG_GR3411_2012_512_HMAC_KEY_VALUE:
        digest = CALG_GR3411_2012_512;
        break;
    default:
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    }
    if (blob == nullptr || (blob->pbData == nullptr && blob->cbData != 0)) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return false;
    }
    BYTE buffer[64] = {};
    bool ok = true;
    if (blob->cbData <= keyLength) {
        if (blob->cbData != 0) std::memcpy(buffer, blob->pbData, blob->cbData);
    } else {
        // A longer key is replaced by its digest.
        ScopedHash temp(ctx, CreateHash(ctx, container, digest, nullptr, 0, nullptr));
        DWORD length = sizeof buffer;
        ok = temp.get() != nullptr && HashData(ctx, temp.get(), blob->pbData, blob->cbData) &&
             GetHashParam_HP_HASHVAL(ctx, container, temp.get(), buffer, &length);
        if (!ok && rGetLastError(ctx) != NTE_NO_MEMORY) rSetLastError(ctx, NTE_FAIL);
    }
    KeyMaterial *material = nullptr;
    if (ok) {
        material = CreateUserKeyMaterial(ctx, GeneratorFor(ctx, container), buffer, keyLength, KEY_OPTION_MASK,
                                         KEY_MASK_ADD32, nullptr, 0);
        if (material == nullptr) rSetLastError(ctx, NTE_FAIL);
        ok = material != nullptr;
    }
    zt::SecureWipe(buffer, sizeof buffer);
    if (!ok) return false;
    KeyMaterial **held = HashAreaOf(hash->algId) == HashArea::Gr3411
                             ? &static_cast<Gr3411Hash *>(hash->state)->keyValue
                             : &static_cast<Gr3411_2012Hash *>(hash->state)->keyValue;
    DestroyKeyMaterial(ctx, *held);
    *held = material;
    return PrepareGostHmac(ctx, container, hash, false);
}

bool SetUpForeignHmac(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, const HMAC_INFO *info) {
    auto *hmac = static_cast<ForeignHmac *>(hash->state);
    if (hmac->infoSet != 0 && hmac->digest == info->HashAlgid) return true;
    const DWORD valueLength = getOrdinaryHashSize(info->HashAlgid);
    const DWORD block = getHashBlockSize(info->HashAlgid);
    if (valueLength == 0 || block == 0 || HashAreaOf(info->HashAlgid) != HashArea::Foreign) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return false;
    }
    // Pad strings shorter than the block would be read past their end.
    if ((info->cbInnerString != 0 && info->cbInnerString < block) ||
        (info->cbOuterString != 0 && info->cbOuterString < block) ||
        (info->cbInnerString != 0 && info->pbInnerString == nullptr) ||
        (info->cbOuterString != 0 && info->pbOuterString == nullptr)) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return false;
    }
    const KeyMaterial *key = HmacKey(hmac->keyValue, hmac->key);
    if (key == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    // A working copy with the default pads in place of empty strings.
    BYTE innerPad[kDefaultPadBytes], outerPad[kDefaultPadBytes];
    std::memset(innerPad, HMAC_INNER_PAD, sizeof innerPad);
    std::memset(outerPad, HMAC_OUTER_PAD, sizeof outerPad);
    HMAC_INFO work = *info;
    if (work.cbInnerString == 0) {
        work.pbInnerString = innerPad;
        work.cbInnerString = sizeof innerPad;
    }
    if (work.cbOuterString == 0) {
        work.pbOuterString = outerPad;
        work.cbOuterString = sizeof outerPad;
    }
    // The set-up counts only once it is whole; a failure leaves no HMAC to compute with.
    hmac->infoSet = 0;
    hmac->digest = 0;
    hash->valueLength = 0;
    ScopedHash temp(ctx, CreateHash(ctx, nullptr, info->HashAlgid, nullptr, 0, nullptr));
    if (temp.get() == nullptr) return false;
    if (!HashForeignSessionKey(ctx, temp.get(), key, HASH_KEY_STORED_ORDER | HASH_KEY_INNER_BLOCK, &work) ||
        !CopyDigest(ctx, &hmac->inner, temp.get()) || !CopyDigest(ctx, &hmac->running, temp.get()))
        return false;
    if (!RestartHash(ctx, temp.get())) return false;
    temp.get()->flags = 0;
    if (!HashForeignSessionKey(ctx, temp.get(), key, HASH_KEY_STORED_ORDER | HASH_KEY_OUTER_BLOCK, &work) ||
        !CopyDigest(ctx, &hmac->outer, temp.get()))
        return false;
    hmac->digest = info->HashAlgid;
    hash->valueLength = valueLength;
    hmac->infoSet = 1;
    return true;
}

bool ForeignHmacValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash) {
    auto *hmac = static_cast<ForeignHmac *>(hash->state);
    ForeignDigest work{};
    bool ok = ForeignDigestCopy(ctx, &work, &hmac->running) && ForeignDigestFinish(&work);
    BYTE inner[kForeignValueBytes];
    if (ok) std::memcpy(inner, work.value, hash->valueLength);
    ForeignDigestEnd(ctx, &work);
    ok = ok && ForeignDigestCopy(ctx, &work, &hmac->outer) && ForeignDigestUpdate(&work, inner, hash->valueLength) &&
         ForeignDigestFinish(&work);
    if (ok) std::memcpy(hmac->value, work.value, hash->valueLength);
    ForeignDigestEnd(ctx, &work);
    zt::SecureWipe(inner, sizeof inner);
    if (!ok) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

}  // namespace zt::provider

extern "C" {

BOOL PrepareHmac_GR3411(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD outerSet) {
    return Prepare94(ctx, container, hash, outerSet != 0) ? TRUE : FALSE;
}

BOOL PrepareHmac_GR3411_2012(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash) {
    return Prepare2012(ctx, container, hash) ? TRUE : FALSE;
}

}  // extern "C"
