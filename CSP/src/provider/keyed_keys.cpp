// The session keys as the keyed hash objects see them: which ids are GOST and foreign keys, the value and
// the parts of a key, and the duplicates the objects hold.
// First: its OpenSSL headers must come before the CryptoAPI names.
#include "provider/hash_state.h"

#include <cstring>

#include <capi/algorithms.h>
#include <gost/masking.h>
#include <math/mpint.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/key_objects.h"
#include "provider/session_key.h"
#include "provider/uec.h"

namespace {

// The component counter of the UEC hashes: bits 10-13 of their context's flag word.
constexpr WORD kUecCounterShift = 10;
constexpr WORD kUecCounterMask = 0xFu << kUecCounterShift;
constexpr DWORD kUecValueBytes = 32;

}  // namespace

namespace zt::provider {

const KeyMaterial *SessionKeyValue(const CRYPT_KEY_OBJECT *key) {
    if (key == nullptr) return nullptr;
    if (zt::alg::IsForeignSessionKey(key->header.algId)) {
        const EvpKey *part = ForeignKeyOf(key);
        return part != nullptr ? part->key : nullptr;
    }
    GostKeyParts parts{};
    return GostKeyPartsOf(key, &parts) ? parts.context->key : nullptr;
}

bool GostKeyPartsOf(const CRYPT_KEY_OBJECT *key, GostKeyParts *parts) {
    CRYPT_SESSION_KEY *part = key != nullptr ? GostSessionPart(const_cast<CRYPT_KEY_OBJECT *>(key)) : nullptr;
    if (part == nullptr || part->context == nullptr) return false;
    parts->context = part->context;
    parts->params = part->params;
    parts->paramsSlot = &part->params;
    parts->keyMeshing = part->keyMeshing;
    parts->operationInProgress = part->state & SESSION_STATE_IN_PROGRESS;
    return true;
}

EvpKey *ForeignKeyOf(const CRYPT_KEY_OBJECT *key) {
    return key != nullptr ? ForeignSessionPart(const_cast<CRYPT_KEY_OBJECT *>(key)) : nullptr;
}

CRYPT_KEY_OBJECT *DuplicateHeldKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    const KvCKeyFamilies *families = KvCKeyFamilyTable();
    if (key == nullptr || families == nullptr || families->DuplicateSessionKey == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    return families->DuplicateSessionKey(ctx, container, key);
}

void DestroyHeldKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    const KvCKeyFamilies *families = KvCKeyFamilyTable();
    if (key != nullptr && families != nullptr && families->DestroySessionKey != nullptr)
        families->DestroySessionKey(ctx, key);
}

PRSGenerator *GeneratorFor(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    if (container != nullptr && container->generator != nullptr) return container->generator;
    return ctx->provider != nullptr ? ctx->provider->generator : nullptr;
}

BOOL HashUecComponent(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                      CRYPT_KEY_OBJECT *key) {
    Gr3411Hash *state = Gr3411Of(hash);
    const KeyMaterial *given = SessionKeyValue(key);
    if (state == nullptr || given == nullptr || given->keyShare == nullptr || given->maskShare == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    // The master key is gathered in a session key of the hash's own.
    if (state->key == nullptr) {
        const ALG_ID algId =
            state->context->uecKeyAlgId == CALG_UEC_MASTER_LOCAL ? CALG_UEC_MASTER_LOCAL : CALG_UEC_MASTER;
        state->key = CreateSessionKey(ctx, container, algId, nullptr, 0, nullptr, 0, 0);
        if (state->key == nullptr) return FALSE;
    }
    KeyMaterial *sum = SessionKeyMaterial(state->key);
    WORD &flagWord = state->context->flagWord;
    DWORD counter = (flagWord & kUecCounterMask) >> kUecCounterShift;
    auto count = [&] {
        --counter;
        flagWord = static_cast<WORD>((flagWord & ~kUecCounterMask) | (counter << kUecCounterShift));
    };
    if ((hash->flags & CRYPT_HASH_FED) == 0) {
        if (sum == nullptr || !CopyKeyMaterial(ctx, GeneratorFor(ctx, container), sum, given)) {
            rSetLastError(ctx, NTE_FAIL);
            return FALSE;
        }
        count();
        hash->flags |= CRYPT_HASH_FED;
        return TRUE;
    }
    if (counter == 0) return TRUE;
    const DWORD n = sum != nullptr ? sum->keyShare->length : 0;
    if (sum == nullptr || n != given->keyShare->length || sum->maskType != KEY_MASK_ADD32 ||
        given->maskType != KEY_MASK_ADD32) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return FALSE;
    }
    // The values add share by share: key shares to key shares, masks to masks.
    for (DWORD i = 0; i + 4 <= n; i += 4) {
        DWORD a, b;
        std::memcpy(&a, sum->keyShare->data + i, 4);
        std::memcpy(&b, given->keyShare->data + i, 4);
        a += b;
        std::memcpy(sum->keyShare->data + i, &a, 4);
        std::memcpy(&a, sum->maskShare->data + i, 4);
        std::memcpy(&b, given->maskShare->data + i, 4);
        a += b;
        std::memcpy(sum->maskShare->data + i, &a, 4);
    }
    CheckKeyMaterial(sum);
    count();
    if (counter != 0) return TRUE;
    hash->flags |= CRYPT_HASH_FINAL;
    // The finished master of a container of its own is stored there.
    if (container != nullptr && !IsVerifyContext(container) && state->context->uecKeyAlgId != CALG_UEC_MASTER_LOCAL)
        return InputUserUecMaster(ctx, container, state->key);
    return TRUE;
}

bool UecGatheredValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *value) {
    // Only a finished component hash whose counter has run out holds a whole master.
    const Gr3411Hash *state = Gr3411Of(hash);
    const KeyMaterial *gathered = state != nullptr ? SessionKeyValue(state->key) : nullptr;
    if ((hash->flags & CRYPT_HASH_FINAL) == 0 || state == nullptr || state->context == nullptr ||
        (state->context->flagWord & kUecCounterMask) != 0 || gathered == nullptr ||
        gathered->keyShare->length != kUecValueBytes) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return false;
    }
    if (DemaskKeyMaterial(ctx, nullptr, gathered, value) == 1) return true;
    rSetLastError(ctx, NTE_FAIL);
    return false;
}

bool UecSplitValue(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, BYTE *value) {
    Gr3411Hash *state = Gr3411Of(hash);
    if ((hash->flags & CRYPT_HASH_FINAL) != 0 || state == nullptr || state->context == nullptr) {
        rSetLastError(ctx, NTE_BAD_HASH_STATE);
        return false;
    }
    KeyMaterial *split = SessionKeyMaterial(state->key);
    PRSGenerator *generator = GeneratorFor(ctx, container);
    if (split == nullptr || split->keyShare == nullptr || split->keyShare->length != kUecValueBytes ||
        generator == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    // The held key is the hash's own copy: it may take the word-wise mask the subtraction needs.
    if (split->maskType != KEY_MASK_ADD32 && !RemaskKeyMaterialAny(ctx, generator, split, nullptr, KEY_MASK_ADD32)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    WORD &flagWord = state->context->flagWord;
    const DWORD counter = (flagWord & kUecCounterMask) >> kUecCounterShift;
    if (counter < 2) {
        // The last component is what remains of the key.
        if (DemaskKeyMaterial(ctx, nullptr, split, value) != 1) {
            rSetLastError(ctx, NTE_FAIL);
            return false;
        }
        flagWord = static_cast<WORD>(flagWord & ~kUecCounterMask);
        hash->flags |= CRYPT_HASH_FED | CRYPT_HASH_FINAL;
        return true;
    }
    // A random component, taken off the key's value (its key share less the mask share) so that the
    // components still add up to the key.
    if (!generator->MakeRandom(ctx, generator, value, kUecValueBytes, 0)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    BigSub(split->keyShare->data, value, split->keyShare->data, kUecValueBytes);
    CheckKeyMaterial(split);
    flagWord = static_cast<WORD>((flagWord & ~kUecCounterMask) | ((counter - 1) << kUecCounterShift));
    hash->flags |= CRYPT_HASH_FED;
    return true;
}

}  // namespace zt::provider
