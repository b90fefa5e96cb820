// Multi-threaded packet calls: private copies of a session key's cipher state and of its MAC hash on the
// caller's stack, and the atomic merge of what the copies counted into the shared key afterwards. Several
// threads hold the key shared at once; they read its state, and write only its counters, atomically.
#include <cstddef>
#include <cstring>

#include "packets.h"

#include <gost/masking.h>

namespace zt::provider::packets {

bool CopyContext(const CContext *from, CContext *to) {
    // The provider appends no area to its contexts; one that has an area cannot live in a fixed copy.
    if (from->extensionSize != 0) return false;
    constexpr size_t kCountersBegin = offsetof(CContext, processed);
    constexpr size_t kCountersEnd = offsetof(CContext, derivedKey);
    constexpr size_t kEnd = offsetof(CContext, extension);
    std::memcpy(static_cast<void *>(to), from, kCountersBegin);
    std::memset(reinterpret_cast<BYTE *>(to) + kCountersBegin, 0, kCountersEnd - kCountersBegin);
    std::memcpy(reinterpret_cast<BYTE *>(to) + kCountersEnd, reinterpret_cast<const BYTE *>(from) + kCountersEnd,
                kEnd - kCountersEnd);
    return true;
}

namespace {

KeyMaterial **KeySlot(CContext *c, int i) {
    KeyMaterial **slots[] = {&c->key,        &c->savedKey,        &c->roundKey,  &c->savedRoundKey,
                             &c->decryptKey, &c->savedDecryptKey, &c->secondKey, &c->savedSecondKey};
    return slots[i];
}
constexpr int kKeySlots = 8;

// Gives a copied context duplicates of its key material (a call that mixes re-keys them); on failure the
// slots hold only what was duplicated.
bool DuplicateKeys(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *c) {
    bool ok = true;
    for (int i = 0; i < kKeySlots; ++i) {
        KeyMaterial **slot = KeySlot(c, i);
        if (*slot == nullptr) continue;
        *slot = ok ? DuplicateKeyMaterial_(ctx, generator, *slot, 1) : nullptr;
        ok = ok && *slot != nullptr;
    }
    return ok;
}

// A re-keying copy keeps a key of its own from before the first diversification: mixing sets one when there is
// none, and it must never free or change the original key's.
bool OwnUndiversified(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_SESSION_KEY *part) {
    const KeyMaterial *shared = part->undiversified;
    part->undiversified = shared != nullptr ? DuplicateKeyMaterial_(ctx, generator, shared, 1) : nullptr;
    return shared == nullptr || part->undiversified != nullptr;
}

void DestroyKeys(_KV_CALL_CTX_ *ctx, CContext *c) {
    for (int i = 0; i < kKeySlots; ++i) {
        DestroyKeyMaterial(ctx, *KeySlot(c, i));
        *KeySlot(c, i) = nullptr;
    }
}

// The load blocks a context has counted, including those of its open message.
uint64_t CountedBlocks(const CContext &c) {
    uint64_t blocks = c.loadBlocks;
    if (c.derivedKey == 0 && c.segmentLength != 0 && c.processed > 0)
        blocks += (static_cast<uint64_t>(c.processed) + c.segmentLength - 1) / c.segmentLength;
    return blocks;
}

}  // namespace

bool FillThreadTempCipherData(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_KEY_OBJECT *key, DWORD flags,
                              ThreadCopy *copy) {
    copy->duplicated = false;
    copy->hash.duplicated = false;
    copy->part.undiversified = nullptr;
    copy->hash.macPart.undiversified = nullptr;
    const CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr || !CopyContext(part->context, copy->context.get())) return false;
    if ((flags & kMixing) != 0) {
        copy->duplicated = true;
        if (!DuplicateKeys(ctx, generator, copy->context.get())) return false;
    }
    copy->key = *key;
    copy->part = *part;
    copy->key.payload = &copy->part;
    copy->part.context = copy->context.get();
    copy->part.packetArea = nullptr;
    copy->part.packetAreaSize = 0;
    if (copy->duplicated && !OwnUndiversified(ctx, generator, &copy->part)) return false;
    // The copy starts a message of its own; the key's operation state is only read.
    copy->part.state &= ~SESSION_STATE_IN_PROGRESS;
    return true;
}

bool FillThreadTempHashData(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CRYPT_HASH_OBJECT *hash, DWORD flags,
                            HashCopy *copy) {
    // A twin on a carrier, or a value array, cannot be shared between threads.
    if (hash->carrierHash != nullptr || (hash->flags & CRYPT_HASH_VALUE_ARRAY) != 0 || hash->state == nullptr)
        return false;
    copy->hash = *hash;
    copy->original = hash;
    if (hash->algId == CALG_G28147_IMIT) {
        const auto *mac = static_cast<const GostMac *>(hash->state);
        CRYPT_SESSION_KEY *macPart = mac->key != nullptr ? GostSessionPart(mac->key) : nullptr;
        // A meshing MAC key changes its material as it runs, which the copies share.
        const bool mixing = (flags & kMixing) != 0;
        if (macPart == nullptr || macPart->context == nullptr || (macPart->keyMeshing != 0 && !mixing)) return false;
        if (!CopyContext(macPart->context, copy->macContext.get())) return false;
        if (mixing) {
            copy->duplicated = true;
            if (!DuplicateKeys(ctx, generator, copy->macContext.get())) return false;
        }
        copy->mac = *mac;
        copy->macKey = *mac->key;
        copy->macPart = *macPart;
        copy->macPart.context = copy->macContext.get();
        copy->macPart.packetArea = nullptr;
        if (copy->duplicated && !OwnUndiversified(ctx, generator, &copy->macPart)) return false;
        copy->macKey.payload = &copy->macPart;
        copy->mac.key = &copy->macKey;
        copy->hash.state = &copy->mac;
        return true;
    }
    if (hash->algId == CALG_GR3411) {
        const auto *state = static_cast<const Gr3411Hash *>(hash->state);
        if (state->context == nullptr || state->key != nullptr || state->hmac != nullptr) return false;
        copy->gr3411 = *state;
        copy->gr3411Context = *state->context;
        if (state->context->ownedBlock != nullptr) {
            std::memcpy(copy->ownedBlock, state->context->ownedBlock, sizeof copy->ownedBlock);
            copy->gr3411Context.ownedBlock = copy->ownedBlock;
        }
        copy->gr3411.context = &copy->gr3411Context;
        copy->hash.state = &copy->gr3411;
        return true;
    }
    return false;
}

void DestroyThreadKeys(_KV_CALL_CTX_ *ctx, ThreadCopy *copy) {
    if (copy->duplicated) {
        DestroyKeys(ctx, copy->context.get());
        DestroyKeyMaterial(ctx, copy->part.undiversified);
        copy->part.undiversified = nullptr;
    }
    if (copy->hash.duplicated) {
        DestroyKeys(ctx, copy->hash.macContext.get());
        DestroyKeyMaterial(ctx, copy->hash.macPart.undiversified);
        copy->hash.macPart.undiversified = nullptr;
    }
    copy->duplicated = copy->hash.duplicated = false;
}

void UpdateKeyLoadNoKeyWLock(CContext *context, const ThreadCopy &copy, DWORD packets) {
    // The call's bytes were reserved in the key's counters before it ran; what remains are its blocks and
    // messages.
    __atomic_fetch_add(&context->loadBlocks, CountedBlocks(*copy.context.get()), __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&context->messageCount, packets, __ATOMIC_SEQ_CST);
}

void UpdateHashKeyLoadNoKeyWLock(const HashCopy &copy) {
    if (copy.hash.algId != CALG_G28147_IMIT) return;
    const auto *mac = static_cast<const GostMac *>(copy.original->state);
    CRYPT_SESSION_KEY *macPart = GostSessionPart(mac->key);
    CContext *target = macPart->context;
    const CContext &c = *copy.macContext.get();
    const int64_t bytes = c.finishedBytes + c.processed;
    __atomic_fetch_add(&target->finishedBytes, bytes, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&target->loadBlocks, CountedBlocks(c), __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&target->messageCount, c.messageCount, __ATOMIC_SEQ_CST);
}

}  // namespace zt::provider::packets
