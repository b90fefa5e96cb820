// Seeding from the physical sources: the root generator's creation and re-seeding (SetPhysicRSG), the
// conditioning of a source's bytes (rndm_universal), the seeding of a generator before key generation
// (DSRFInitRSG) and the enumeration of the sources.
#include <array>
#include <algorithm>
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/streebog.h>
#include <provider/pool_secret.h>
#include <secmem/secmem.h>
#include <support/modules.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "random/prsg_internal.h"
#include "random/rndm.h"

namespace {

constexpr DWORD kSourceBlock = 40;
constexpr DWORD kRawBlock = 43;
constexpr DWORD kMaterialBytes = 64;
constexpr DWORD kDrawBlock = 32;
constexpr DWORD kMissingValue = 1006;
constexpr DWORD kAcquireSilent = 0x40;
constexpr DWORD kRegisterFirst = SUPSYS_REGISTER_STRICT;
constexpr DWORD kRegisterAgain = SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_REFRESH;

bool CompoundTime(_KV_CALL_CTX_ *ctx, uint64_t *time) {
    if (KvCGetCompoundTime(ctx, time) == 0) return true;
    return KVC_REFUSE(ctx, NTE_FAIL, "KvCGetCompoundTime failed");
}

void Xor64(BYTE *at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] ^= static_cast<BYTE>(value >> (8 * i));
}

void SetRootFlags(_KV_CALL_CTX_ *ctx, PRSGenerator *root, DWORD physical, DWORD seeded) {
    zt::random::LockForWriting(ctx, &root->lock);
    root->physicallyInitialised = physical;
    root->seeded = seeded;
    KvC_RWLOCK_UNLOCK(ctx, &root->lock);
}

// The root generator's stored seed from the 48-byte area: its check word computed, or the area's own.
BOOL StoreRootSeed(_KV_CALL_CTX_ *ctx, PRSGenerator *root, const BYTE *area, bool computeCheck) {
    zt::random::LockForWriting(ctx, &root->lock);
    if (root->storedSeed == nullptr)
        root->storedSeed = CreateDataBlob(ctx, nullptr, PRSG_SEED_BYTES, KV_POOL_DATA, 1, 0);
    const bool made = root->storedSeed != nullptr;
    if (made) {
        std::memcpy(root->storedSeed->data, area, PRSG_SEED_BYTES);
        if (computeCheck)
            CheckMem32_DWORD(area, PRSG_SEED_WORDS, &root->storedSeed->checksum);
        else
            std::memcpy(&root->storedSeed->checksum, area + PRSG_SEED_BYTES, 4);
    }
    KvC_RWLOCK_UNLOCK(ctx, &root->lock);
    return made ? TRUE : KVC_REFUSE(ctx, NTE_NO_MEMORY, "CreateDataBlob fail");
}

// The stored seed no longer counts (its check word is made not to match), so that the next seeding takes
// its seed from the material. The blob stays: a draw that refills meanwhile still finds it.
void InvalidateStoredSeed(_KV_CALL_CTX_ *ctx, PRSGenerator *root) {
    zt::random::LockForWriting(ctx, &root->lock);
    if (root->storedSeed != nullptr && root->storedSeed->data != nullptr) {
        CheckMem32_DWORD(root->storedSeed->data, PRSG_SEED_WORDS, &root->storedSeed->checksum);
        root->storedSeed->checksum = ~root->storedSeed->checksum;
    }
    KvC_RWLOCK_UNLOCK(ctx, &root->lock);
}

// Init mode on an existing root generator: seeded from two compound times, not physically initialised, so
// nothing is saved and the next seeding asks a source again.
BOOL SeedFromClock(_KV_CALL_CTX_ *ctx, PRSGenerator *root, uint64_t t0) {
    BYTE area[PRSG_STORED_SEED_BYTES] = {};
    BYTE material[kMaterialBytes] = {};
    const zt::WipeOnExit wipeArea(area), wipeMaterial(material);
    uint64_t t1 = 0, t2 = 0;
    if (!CompoundTime(ctx, &t1)) return FALSE;
    std::memcpy(area, &t0, 8);
    std::memcpy(area + 8, &t1, 8);
    SetRootFlags(ctx, root, 0, 0);
    if (!StoreRootSeed(ctx, root, area, true) || !CompoundTime(ctx, &t2)) return FALSE;
    std::memcpy(material, &t0, 8);
    std::memcpy(material + 8, &t2, 8);
    return InitPRSG(ctx, root, nullptr, nullptr, material, 0, 0);
}

// A seeding that failed after it touched the root generator leaves it seeded from the clock as at
// provider creation, so that the provider never stays without a working root generator. The failure's
// code stays the caller's.
BOOL ReseedAfterFailure(_KV_CALL_CTX_ *ctx, PRSGenerator *root) {
    const DWORD failure = rGetLastError(ctx);
    uint64_t t0 = 0;
    if (KvCGetCompoundTime(ctx, &t0) == 0) SeedFromClock(ctx, root, t0);
    rSetLastError(ctx, failure);
    return FALSE;
}

// The source for (mask, value) from the provider's module list, made on first use and refreshed after.
TSupSysContext_ *FindSource(_KV_CALL_CTX_ *ctx, DWORD mask, DWORD value) {
    CRYPT_CSP *csp = ctx->provider;
    zt::random::LockForWriting(ctx, &csp->randomSourceListLock);
    auto *list = static_cast<TSupSysList_ *>(csp->randomSourceList);
    if (list == nullptr) {
        if (rndm_register_start(&list) != 0) {
            KvC_RWLOCK_UNLOCK(ctx, &csp->randomSourceListLock);
            return KVC_REFUSE(ctx, NTE_FAIL, "rndm_register_start fail");
        }
        supsys_register_all_ext(list, kRegisterFirst);
        csp->randomSourceList = list;
        TSupSysContext_ *fallback = nullptr;
        if (rndm_find_mask(list, &fallback, RNDM_DEFAULT_MASK, RNDM_DEFAULT_VALUE) == 0)
            csp->randomSourceContext = fallback;
    } else {
        supsys_register_all_ext(list, kRegisterAgain);
    }
    KvC_RWLOCK_UNLOCK(ctx, &csp->randomSourceListLock);
    TSupSysContext_ *source = nullptr;
    if (rndm_find_mask(list, &source, mask, value) == 0) return source;
    if ((mask & value & RNDM_TYPE_SILENT) != 0) {
        KVC_TRACE_ERROR(ctx, "rndm_find_mask fail: mask %lx value %lx &random_list %p",
                        static_cast<unsigned long>(mask), static_cast<unsigned long>(value),
                        static_cast<void *>(&csp->randomSourceList));
        rSetLastError(ctx, NTE_SILENT_CONTEXT);
    } else {
        KVC_REFUSE(ctx, NTE_FAIL, "rndm_find_mask fail");
    }
    return nullptr;
}

// head bytes of the source into material; a seeding of more than 40 bytes reads length + head - 40 and
// leaves the bytes past head in the extra area for the later chunks.
BOOL ReadSource(_KV_CALL_CTX_ *ctx, TSupSysContext_ *source, DWORD length, DWORD head, BYTE *material, BYTE *extra) {
    DWORD rc;
    if (length <= kSourceBlock) {
        rc = rndm_universal(ctx, source, head, material);
    } else {
        const DWORD total = length + head - kSourceBlock;
        zt::SecretBytes temp(length + PRSG_SEED_BYTES);
        if (temp.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY, " rAllocMemory for pbTempInitSec failed");
        rc = rndm_universal(ctx, source, total, temp.data());
        if (rc == 0) {
            if (extra == nullptr) return KVC_REFUSE(ctx, NTE_FAIL, "rndm fail - extra data left");
            std::memcpy(material, temp.data(), head);
            std::memcpy(extra, temp.data() + head, length - kSourceBlock);
        }
    }
    if (rc == 0) return TRUE;
    return KVC_REFUSE(ctx, rc == SCARD_W_CANCELLED_BY_USER ? rc : NTE_PROVIDER_DLL_FAIL, "rndm fail");
}

// A seeding of the existing root generator from a source (chunk 0) or from the extra area (chunk i).
BOOL SeedFromSource(_KV_CALL_CTX_ *ctx, PRSGenerator *root, TSupSysContext_ *source, uint64_t t0, DWORD length,
                    BYTE *extra, DWORD chunk) {
    BYTE material[kMaterialBytes] = {};
    const zt::WipeOnExit wipeMaterial(material);
    BOOL ok = FALSE;
    bool stored = true;
    if (chunk != 0) {
        if (root->storedSeed == nullptr) return KVC_REFUSE(ctx, NTE_FAIL, "No RandomSeed");
        std::memcpy(material, extra + (chunk - 1) * kSourceBlock, kSourceBlock);
    } else {
        // A stored seed of the wrong size or with a broken check word is taken as no stored seed: it would
        // make every later seeding fail.
        BYTE area[PRSG_STORED_SEED_BYTES] = {};
        const zt::WipeOnExit wipeArea(area);
        DWORD size = sizeof area;
        const DWORD rc = support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, area);
        DWORD check = 0;
        std::memcpy(&check, area + PRSG_SEED_BYTES, 4);
        if (rc == ERROR_FILE_NOT_FOUND || rc == kMissingValue || rc == ERROR_MORE_DATA ||
            (rc == 0 && (size != sizeof area || !VerifyMem32_DWORD(area, PRSG_SEED_WORDS, check)))) {
            stored = false;
        } else if (rc != 0) {
            return KVC_REFUSE(ctx, rc, "support_registry_get_hex fail");
        } else {
            SetRootFlags(ctx, root, 1, 0);
            ok = StoreRootSeed(ctx, root, area, false);
        }
        if (stored && !ok) return ReseedAfterFailure(ctx, root);
        if (!ReadSource(ctx, source, length, stored ? kSourceBlock : kMaterialBytes, material, extra))
            return stored ? ReseedAfterFailure(ctx, root) : FALSE;
    }
    uint64_t t2 = 0;
    if (!CompoundTime(ctx, &t2)) return ReseedAfterFailure(ctx, root);
    if (stored) {
        Xor64(material, t0);
        Xor64(material + 32, t2);
        ok = InitPRSG(ctx, root, nullptr, nullptr, material, 0, 1);
    } else {
        Xor64(material + 44, t0);
        Xor64(material + 56, t2);
        InvalidateStoredSeed(ctx, root);
        SetRootFlags(ctx, root, 1, 0);
        ok = InitPRSG(ctx, root, nullptr, nullptr, material, 0, 0);
    }
    if (!ok) {
        KVC_TRACE_ERROR(ctx, "InitPRSG fail");
        return ReseedAfterFailure(ctx, root);
    }
    if (!PRSGSaveRandom(ctx, root)) return KVC_REFUSE(ctx, NTE_FAIL, "PRSGSaveRandom fail");
    return TRUE;
}

// The GOST R 34.11-2012 tables of the provider's default set of kind 48.
const uint64_t *StreebogTables(_KV_CALL_CTX_ *ctx) {
    return CryptParamsStreebogTables(connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_HASH_2012_256, nullptr));
}

// Each 43 raw bytes become the first 40 bytes of their Streebog-512 digest.
BOOL Condition(_KV_CALL_CTX_ *ctx, const BYTE *raw, DWORD rawLength, BYTE *out, DWORD length) {
    const uint64_t *tables = StreebogTables(ctx);
    StreebogState *state = CreateStrbgaContext(ctx, CALG_GR3411_2012_512, tables);
    if (state == nullptr) return FALSE;
    const GostHashFunctions &slots = ctx->provider->gostFunctions.hash;
    auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots.Stribog_process_c);
    auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots.Stribog_done_c);
    BOOL ok = process != nullptr && done != nullptr;
    for (DWORD in = 0, at = 0; ok && at < length;) {
        const DWORD take = std::min(rawLength - in, kRawBlock);
        DWORD digestLength = 0;
        ok = process(ctx, &slots, state, raw + in, take) &&
             done(ctx, &slots, state, CALG_GR3411_2012_512, &digestLength);
        if (!ok) break;
        const DWORD give = std::min(length - at, kSourceBlock) & ~7u;
        std::memcpy(out + at, state->digest, give);
        in += take;
        at += give;
        ok = give != 0 && Stribog_initStrbga(ctx, CALG_GR3411_2012_512, state, tables);
    }
    DestroyStrbgaContext(ctx, state);
    return ok;
}

}  // namespace

extern "C" {

StreebogState *CreateStrbgaContext(_KV_CALL_CTX_ *ctx, DWORD algId, const uint64_t *tables) {
    if (tables == nullptr) return nullptr;
    auto *state = static_cast<StreebogState *>(rAllocMemory(ctx, sizeof(StreebogState), KV_POOL_DATA));
    if (state == nullptr) return nullptr;
    std::memset(state, 0, sizeof *state);
    if (!Stribog_initStrbga(ctx, algId, state, tables)) {
        rFreeMemory(ctx, state, KV_POOL_DATA);
        return nullptr;
    }
    return state;
}

void DestroyStrbgaContext(_KV_CALL_CTX_ *ctx, StreebogState *state) {
    zt::provider::ReleasePoolSecret(ctx, state, sizeof *state, KV_POOL_DATA);
}

DWORD rndm_universal(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *module, DWORD length, BYTE *out) {
    DWORD type = 0;
    if (const DWORD rc = rndm_type_get(module, &type); rc != 0) return rc;
    if ((type & RNDM_TYPE_SILENT) != 0) return rndm(module, length, out);
    const DWORD rawLength = kRawBlock * (length / kSourceBlock) + length % kSourceBlock;
    zt::SecretBytes raw(rawLength);
    if (raw.data() == nullptr) {
        KVC_TRACE_ERROR(ctx, "no memory");
        return NTE_FAIL;
    }
    if (const DWORD rc = rndm(module, rawLength, raw.data()); rc != 0) return rc;
    if (!Condition(ctx, raw.data(), rawLength, out, length)) {
        KVC_TRACE_ERROR(ctx, "finalize_rndm_data");
        return NTE_PROVIDER_DLL_FAIL;
    }
    return 0;
}

BOOL SetPhysicRSG(_KV_CALL_CTX_ *ctx, DWORD length, DWORD initMode, DWORD mask, DWORD value, DWORD, BYTE *extra,
                  DWORD chunk) {
    CRYPT_CSP *csp = ctx->provider;
    uint64_t t0 = 0;
    if (!CompoundTime(ctx, &t0)) return FALSE;
    if (initMode != 0) {
        PRSGenerator *root = CreatePRSGenerator(ctx, nullptr, csp->sBoxBlob, csp->startHashVectorBlob);
        if (root == nullptr) return KVC_REFUSE(ctx, rGetLastError(ctx), "CreatePRSGenerator fail");
        csp->generator = root;
        if (csp->randomSourceContext != nullptr)
            supsys_context_free(static_cast<TSupSysContext_ *>(csp->randomSourceContext));
        csp->randomSourceContext = nullptr;
        if (SeedFromClock(ctx, root, t0)) return TRUE;
        KVC_TRACE_ERROR(ctx, "InitPRSG fail");
        PRSGeneratorDone(ctx, root);
        csp->generator = nullptr;
        return FALSE;
    }
    PRSGenerator *root = csp->generator;
    if (root == nullptr) return KVC_REFUSE(ctx, NTE_FAIL, "No RandomSeed");
    TSupSysContext_ *source = nullptr;
    if (chunk == 0 && (source = FindSource(ctx, mask, value)) == nullptr) return FALSE;
    const BOOL ok = SeedFromSource(ctx, root, source, t0, length, extra, chunk);
    if (source != nullptr) supsys_context_free(source);
    return ok;
}

BOOL DSRFInitRSG(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD acquireFlags, DWORD runStatistics, DWORD, BYTE *out,
                 DWORD length) {
    const DWORD chunks = length == 0 ? 1 : (length + kDrawBlock - 1) / kDrawBlock;
    const DWORD sourceLength = kSourceBlock * chunks;
    zt::SecretBytes extra(sourceLength - kSourceBlock);
    if (sourceLength > kSourceBlock && extra.data() == nullptr)
        return KVC_REFUSE(ctx, NTE_NO_MEMORY, "rAllocMemory for extra_data failed");
    PRSGenerator *target = PRSGForCall(ctx, generator);
    if (generator->keySeeded != 0) {
        generator->keySeeded = 0;
        if (length != 0 && !target->MakeRandom(ctx, target, out, length, 1)) {
            KVC_TRACE_ERROR(ctx, "MakeRandom failed");
            return FALSE;
        }
        return TRUE;
    }
    const bool silent = (acquireFlags & kAcquireSilent) != 0;
    const DWORD mask = silent ? RNDM_SILENT_MASK : RNDM_USER_MASK;
    const DWORD value = silent ? RNDM_SILENT_VALUE : RNDM_USER_VALUE;
    BYTE seed[kMaterialBytes];
    BOOL ok = TRUE;
    for (DWORD i = 0; i < chunks && ok; ++i) {
        if (!SetPhysicRSG(ctx, sourceLength, 0, mask, value, 0, extra.data(), i)) {
            KVC_TRACE_ERROR(ctx, "SetPhysicRSG failed");
            ok = FALSE;
            break;
        }
        PRSGenerator *root = PRSGForCall(ctx, ctx->provider->generator);
        if (!root->MakeRandom(ctx, root, seed, sizeof seed, 1)) {
            KVC_TRACE_ERROR(ctx, "MakeRandom(64) failed");
            ok = FALSE;
        } else if (!InitPRSG(ctx, generator, nullptr, nullptr, seed, runStatistics, 0)) {
            KVC_TRACE_ERROR(ctx, "InitPRSG failed");
            ok = FALSE;
        } else if (length != 0) {
            const DWORD take = std::min(length - i * kDrawBlock, kDrawBlock);
            ok = target->MakeRandom(ctx, target, out + i * kDrawBlock, take, 1);
            if (!ok) KVC_TRACE_ERROR(ctx, "MakeRandom failed");
        }
    }
    zt::SecureWipe(seed, sizeof seed);
    return ok;
}

DWORD RandomEnumOpen(_KV_CALL_CTX_ *ctx, DWORD kindFlags, DWORD filter, RNDM_ENUM_ **handle) {
    TSupSysList_ *list = nullptr;
    if (rndm_register_start(&list) != 0) return NTE_FAIL;
    supsys_register_all_ext(list, 0);
    auto *e = static_cast<RNDM_ENUM_ *>(rAllocMemory(ctx, sizeof(RNDM_ENUM_), KV_POOL_DATA));
    if (e == nullptr) {
        supsys_unregister_all(list, 1);
        return NTE_NO_MEMORY;
    }
    std::memset(e, 0, sizeof *e);
    if (const DWORD rc = supsys_find_open(list, &e->find); rc != 0) {
        supsys_unregister_all(list, 1);
        rFreeMemory(ctx, e, KV_POOL_DATA);
        return rc;
    }
    e->list = list;
    e->filter = filter;
    e->kindFlags = kindFlags;
    *handle = e;
    return 0;
}

DWORD RandomEnumNext(RNDM_ENUM_ *handle, DWORD test, char *nickname, char *name, BOOL *available, int32_t *level) {
    if (handle == nullptr || handle == reinterpret_cast<RNDM_ENUM_ *>(-1)) return NTE_BAD_FLAGS;
    for (;;) {
        TSupSysContext_ *module = nullptr;
        const DWORD rc = supsys_find_next(handle->find, &module);
        if (rc == SCARD_E_READER_UNAVAILABLE) return ERROR_NO_MORE_ITEMS;
        if (rc != 0) return rc;
        BOOL readable = FALSE;
        DWORD type = 0;
        if (test != 0 && (handle->kindFlags & 0x40) != 0 && rndm_type_get(module, &type) == 0 &&
            (handle->filter == 0 || (type & RNDM_TYPE_SILENT) != 0) && supsys_connect(module) == 0) {
            BYTE probe[kMaterialBytes];
            readable = rndm(module, sizeof probe, probe) == 0 ? TRUE : FALSE;
            zt::SecureWipe(probe, sizeof probe);
            supsys_disconnect(module);
        }
        int32_t moduleLevel = -1;
        rndm_level_get(module, &moduleLevel);
        char nick[SUPSYS_TEXT_BUFFER] = {};
        size_t nameLength = 255;
        const bool named = supsys_nickname(module, nick) == 0 && supsys_register_name(module, &nameLength, name) == 0;
        supsys_context_free(module);
        if (!named) continue;
        std::memcpy(nickname, nick, std::strlen(nick) + 1);
        if (available != nullptr) *available = readable;
        if (level != nullptr) *level = moduleLevel;
        return 0;
    }
}

void RandomEnumClose(_KV_CALL_CTX_ *ctx, RNDM_ENUM_ *handle) {
    if (handle == nullptr || handle == reinterpret_cast<RNDM_ENUM_ *>(-1)) return;
    supsys_find_close(handle->find);
    supsys_unregister_all(handle->list, 1);
    rFreeMemory(ctx, handle, KV_POOL_DATA);
}

}  // extern "C"
