// The container's user keys as signing and key agreement reach them: the per-container cache of opened
// user keys, and the seeding of the container's generator from real entropy before keys are made or used.
#include <sched.h>

#include <cstring>

#include <gost/keymaterial.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/rwlock.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kDrawBytes = 64;
constexpr DWORD kRandomStart = 38;

// Two slots per key spec 0..4: keys opened in mode 0x1000, then in mode 0x800.
int CacheSlot(DWORD keySpec, DWORD mode) {
    if ((keySpec & 0xF) > 4 || (mode != KVC_OPEN_MODE_CACHED && mode != KVC_OPEN_MODE_CACHED_ALT)) return -1;
    return static_cast<int>(2 * (keySpec & 0xF) + (mode == KVC_OPEN_MODE_CACHED ? 1 : 0));
}

void *Duplicate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, void *key) {
    const KvCKeyObjectFunctions *keys = KvCKeyObjects();
    if (keys->DuplicateCryptObject == nullptr) {
        rSetLastError(ctx, NTE_NO_KEY);
        return nullptr;
    }
    return keys->DuplicateCryptObject(ctx, c, key);
}

void SetFlagsUnderLock(_KV_CALL_CTX_ *ctx, PRSGenerator *g, DWORD physical, DWORD seeded) {
    KvC_RWLOCK_WRLOCK(ctx, &g->lock);
    g->physicallyInitialised = physical;
    g->seeded = seeded;
    KvC_RWLOCK_UNLOCK(ctx, &g->lock);
}

// The stored root seed re-seeds the root: true when a seed was stored, with the result in *ok.
bool SeedRootFromStore(_KV_CALL_CTX_ *ctx, PRSGenerator *root, BOOL *ok) {
    BYTE stored[PRSG_STORED_SEED_BYTES] = {};
    const zt::WipeOnExit wipeStored(stored);
    DWORD size = sizeof stored;
    if (support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, stored) != 0 || size != sizeof stored) return false;
    SetFlagsUnderLock(ctx, root, 1, root->seeded);
    *ok = InitPRSG(ctx, root, nullptr, stored, nullptr, 0, 0);
    return true;
}

// The last resort: a root seed made from clock jitter alone.
BOOL SeedRootFromClockJitter(_KV_CALL_CTX_ *ctx, PRSGenerator *root) {
    CRYPT_CSP *csp = ctx->provider;
    BYTE seed[PRSG_SEED_BYTES];
    const zt::WipeOnExit wipeSeed(seed);
    if (InitRootRandomSeed(&csp->config, seed, sizeof seed) != 0) return FALSE;
    KvC_RWLOCK_WRLOCK(ctx, &root->lock);
    if (root->storedSeed == nullptr)
        root->storedSeed = CreateDataBlob(ctx, nullptr, PRSG_SEED_BYTES, KV_POOL_DATA, 1, 0);
    const bool stored = root->storedSeed != nullptr;
    if (stored) {
        std::memcpy(root->storedSeed->data, seed, sizeof seed);
        CheckMem32_DWORD(root->storedSeed->data, PRSG_SEED_WORDS, &root->storedSeed->checksum);
    }
    KvC_RWLOCK_UNLOCK(ctx, &root->lock);
    if (!stored || !InitPRSG(ctx, root, nullptr, nullptr, nullptr, 0, 0)) return FALSE;
    const bool strengthened = csp->StrengthenedKeyUsageControl != 0;
    SetFlagsUnderLock(ctx, root, strengthened ? root->physicallyInitialised : 1, 1);
    if (!strengthened && !PRSGSaveRandom(ctx, root)) {
        KVC_TRACE_ERROR(ctx, "PRSGSaveRandom fail");
        return FALSE;
    }
    return TRUE;
}

// Brings the root generator to a physical seeding: the stored seed, else the random sources, and only
// when no source can serve, clock jitter.
BOOL SeedRoot(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, PRSGenerator *root) {
    BOOL ok = FALSE;
    if (SeedRootFromStore(ctx, root, &ok)) return ok;
    if (SetProvParams(ctx, c, kRandomStart, nullptr, 0) && root->physicallyInitialised != 0) return TRUE;
    if (ctx->provider->StrengthenedKeyUsageControl != 0) {
        if (rGetLastError(ctx) != NTE_SILENT_CONTEXT) return FALSE;
        if (root->seeded != 0) return TRUE;
    }
    return SeedRootFromClockJitter(ctx, root);
}

// The container's small lock over its key-time record: a word taken by compare-and-swap and held only for a copy
// or a masking of the record, never across a call.
class ValidityHold {
public:
    ValidityHold(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) : ctx_(ctx), c_(c) {
        while (!KvC_INTERLOCKED_CASL(ctx_, &c_->validityLock, 1, 0)) sched_yield();
    }
    ~ValidityHold() { KvC_INTERLOCKED_CASL(ctx_, &c_->validityLock, 0, 1); }
    ValidityHold(const ValidityHold &) = delete;
    ValidityHold &operator=(const ValidityHold &) = delete;

private:
    _KV_CALL_CTX_ *ctx_;
    _CRYPT_CONTAINER_ *c_;
};

SYSTEMTIME &EndOf(_CRYPT_CONTAINER_ *c, DWORD keySpec) { return c->keyUsageEnds[keySpec == AT_SIGNATURE ? 1 : 0]; }

}  // namespace

extern "C" {

void KvCRecordKeyUsageEnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec, const SYSTEMTIME *end) {
    const ValidityHold hold(ctx, c);
    EndOf(c, keySpec) = *end;
}

SYSTEMTIME KvCKeyUsageEnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec) {
    const ValidityHold hold(ctx, c);
    return EndOf(c, keySpec);
}

void KvCWithdrawPermissions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE bits) {
    const ValidityHold hold(ctx, c);
    c->permission = static_cast<BYTE>(c->permission & ~bits);
}

DWORD KvCContainerPermits(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec, DWORD use) {
    BYTE permission;
    {
        const ValidityHold hold(ctx, c);
        permission = c->permission;
    }
    return GetContainerPermission(keySpec, permission, use);
}

DWORD KvCKeyAuditOf(const _CRYPT_CONTAINER_ *c) { return __atomic_load_n(&c->keyAudit, __ATOMIC_ACQUIRE); }

void KvCSetKeyAudit(_CRYPT_CONTAINER_ *c, DWORD audit) { __atomic_store_n(&c->keyAudit, audit, __ATOMIC_RELEASE); }

BOOL make_sure_PRSG_physically_initialized(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    PRSGenerator *g = c->generator;
    if (g->physicallyInitialised != 0) return TRUE;
    PRSGenerator *root = ctx->provider->generator;
    if (root->physicallyInitialised == 0 && !SeedRoot(ctx, c, root)) return FALSE;
    BYTE drawn[kDrawBytes];
    PRSGenerator *source = PRSGForCall(ctx, root);
    BOOL ok = source->MakeRandom(ctx, source, drawn, sizeof drawn, 0);
    if (!ok) {
        KVC_TRACE_ERROR(ctx, "MakeRandom failed");
    } else if (!(ok = InitPRSG(ctx, g, nullptr, nullptr, drawn, 0, 0))) {
        KVC_TRACE_ERROR(ctx, "InitPRSG failed");
    }
    zt::SecureWipe(drawn, sizeof drawn);
    if (ok) SetFlagsUnderLock(ctx, g, root->physicallyInitialised, root->seeded);
    return ok;
}

DWORD GetContainerPermission(DWORD keySpec, BYTE permission, DWORD use) {
    if (keySpec == 0) return 1;
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return 0;
    DWORD bit;
    switch (use) {
    case 2:
        bit = 1;
        break;
    case 4:
        bit = 3;
        break;
    case 8:
        bit = 5;
        break;
    default:
        return 0;
    }
    if (keySpec == AT_SIGNATURE) ++bit;
    return (permission >> bit) & 1u;
}

void load_vessa_key_auditibility(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    // Signers that hold the container's lock shared may load it together: each finds the same flag.
    if (__atomic_load_n(&c->auditLoaded, __ATOMIC_ACQUIRE) != 0) return;
    // Only a container on a carrier keeps private-key extensions.
    KVC_AUDIT_INFO info{};
    const DWORD code = rGetLastError(ctx);
    KvCSetKeyAudit(c, c->carrier != nullptr && get_private_key_kp_audit_info(ctx, c, &info) == 1 ? 1 : 0);
    rSetLastError(ctx, code);
    __atomic_store_n(&c->auditLoaded, 1, __ATOMIC_RELEASE);
}

int get_private_key_kp_audit_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, KVC_AUDIT_INFO *info) {
    if (info == nullptr) return -1;
    return get_extension_by_id(ctx, c, KVC_PKE_AUDIT, decode_vessa_audit_info, info);
}

void CUK_clear(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    for (volatile LONGLONG &slot : c->userKeys) {
        void *key = reinterpret_cast<void *>(__atomic_exchange_n(&slot, 0, __ATOMIC_ACQ_REL));
        if (key != nullptr) DestroyCryptObject(ctx, c, static_cast<_CRYPT_OBJECT_HEADER_ *>(key));
    }
}

void *CUK_OpenUserKey_interlocked(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec, DWORD mode, DWORD giveOwn) {
    const int index = c->carrier != nullptr ? CacheSlot(keySpec, mode) : -1;
    if (index >= 0) {
        void *cached = reinterpret_cast<void *>(__atomic_load_n(&c->userKeys[index], __ATOMIC_ACQUIRE));
        if (cached != nullptr) return Duplicate(ctx, c, cached);
    }
    void *key = OpenUserKey(ctx, c, keySpec, mode);
    if (key == nullptr) return nullptr;
    if (index < 0) return giveOwn != 0 ? key : Duplicate(ctx, c, key);
    if (!KvC_INTERLOCKED_CASLL(ctx, &c->userKeys[index], reinterpret_cast<LONGLONG>(key), 0))
        DestroyCryptObject(ctx, c, static_cast<_CRYPT_OBJECT_HEADER_ *>(key));
    return Duplicate(ctx, c, reinterpret_cast<void *>(__atomic_load_n(&c->userKeys[index], __ATOMIC_ACQUIRE)));
}

}  // extern "C"
