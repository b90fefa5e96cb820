// The pseudo-random sequence generator: a 352-bit seed state advanced by phi with timing events, turned
// into a GOST 28147-89 key and IV whose counter-mode keystream fills a 1024-byte buffer, guarded word by
// word by a check buffer.
#include <sched.h>

#include <algorithm>
#include <cstring>

#include <gost/ccontext.h>
#include <gost/gr3411_94.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/meshing.h>
#include <math/mpint.h>
#include <secmem/secmem.h>
#include <support/altreg.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/csp.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"
#include "random/prsg.h"
#include "random/prsg_internal.h"

namespace {

constexpr DWORD kSeedWords = PRSG_SEED_WORDS;
constexpr DWORD kSeedBytes = PRSG_SEED_BYTES;
constexpr DWORD kBuffer = PRSG_BUFFER_SIZE;
constexpr DWORD kSeedUpdateFills = 101;
constexpr DWORD kMeshedFills = 32;
constexpr DWORD kFillAttempts = 10;
constexpr DWORD kMeshingMode = 0x68;
constexpr DWORD kContainerNameBytes = 260;
constexpr uint64_t kPokerLimit = 265344;

void StoreSeed(DataBlob *blob, const DWORD *words) {
    std::memcpy(blob->data, words, kSeedBytes);
    CheckMem32_DWORD(blob->data, kSeedWords, &blob->checksum);
}

bool SeedValid(const DataBlob *blob) {
    return blob != nullptr && blob->data != nullptr && VerifyMem32_DWORD(blob->data, kSeedWords, blob->checksum) != 0;
}

// The compound time added to the first two words of a seed or block.
bool AddCompoundTime(_KV_CALL_CTX_ *ctx, DWORD *words) {
    uint64_t time = 0;
    if (KvCGetCompoundTime(ctx, &time) != 0) {
        return KVC_REFUSE(ctx, NTE_FAIL, "KvCGetCompoundTime failed");
    }
    words[0] += static_cast<DWORD>(time);
    words[1] += static_cast<DWORD>(time >> 32);
    return true;
}

// The container's name for the personalisation, zero-padded to 260 bytes, read from its carrier through
// the carrier table; a container without a carrier (a verify-only context) hashes 260 zero bytes.
void ContainerName(_KV_CALL_CTX_ *ctx, void *container, BYTE name[kContainerNameBytes]) {
    std::memset(name, 0, kContainerNameBytes);
    void *carrier = container != nullptr ? static_cast<_CRYPT_CONTAINER_ *>(container)->carrier : nullptr;
    if (carrier == nullptr) return;
    DWORD length = kContainerNameBytes;
    const DWORD saved = ctx->lastError;
    if (!KvCCarrierFunctions()->kcar_get_container_name(ctx, carrier, &length, reinterpret_cast<char *>(name)))
        std::memset(name, 0, kContainerNameBytes);
    rSetLastError(ctx, saved);
}

BOOL HashContainerName(_KV_CALL_CTX_ *ctx, PRSGenerator *g, BYTE out[32]) {
    BYTE name[kContainerNameBytes];
    BYTE work[GR3411_WORK_BYTES];
    ContainerName(ctx, g->container, name);
    const GostHashFunctions &slots = ctx->provider->gostFunctions.hash;
    auto hash = reinterpret_cast<GR3411_SINGLE_PASS_FN>(slots.GR3411HashSinglePassNative);
    auto step = reinterpret_cast<GR3411_STEP_FN>(slots.StepHashSLOW);
    const BOOL ok = hash != nullptr && step != nullptr &&
                    hash(ctx, &slots, out, name, kContainerNameBytes,
                         reinterpret_cast<const DWORD *>(g->sBoxTable->data), g->startVector->data, step, work);
    zt::SecureWipe(name, sizeof name);
    zt::SecureWipe(work, sizeof work);
    return ok;
}

BOOL CfbEncrypt(_KV_CALL_CTX_ *ctx, PRSGenerator *g, CContext *cipher, void *data, DWORD length) {
    return ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptCFB_O(ctx, static_cast<BYTE *>(data), length,
                                                                               cipher, g->sBoxTable, 4);
}

// A context over a copy of the caller's key material: the context owns the key it is given.
CContext *KeyedCipher(_KV_CALL_CTX_ *ctx, const KeyMaterial *keyMaterial) {
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, nullptr, keyMaterial, 0);
    if (copy == nullptr) return nullptr;
    CContext *context = CContextCreateContext(ctx, nullptr, CALG_G28147, copy, 0);
    if (context == nullptr) DestroyKeyMaterial(ctx, copy);
    return context;
}

// The seed half of InitPRSG, under the generator's lock. FALSE with the code set on a hard failure; the
// success flag of the hash and encryptions goes to ok.
BOOL SeedStep(_KV_CALL_CTX_ *ctx, PRSGenerator *g, const KeyMaterial *km, const BYTE *cs, const BYTE *sm,
              DWORD mixSecondBlock, BYTE W[32], DWORD S[kSeedWords], DWORD M[5], CContext **c2, BOOL *ok) {
    *ok = g->container != nullptr ? HashContainerName(ctx, g, W) : TRUE;
    for (DataBlob **blob : {&g->storedSeed, &g->workingSeed}) {
        if (*blob == nullptr) *blob = CreateDataBlob(ctx, nullptr, kSeedBytes, KV_POOL_DATA, 1, 0);
        if (*blob == nullptr) {
            KVC_TRACE_ERROR(ctx, "CreateDataBlob failed");
            return FALSE;
        }
    }
    const BYTE *material = sm;
    if (cs != nullptr) {
        DWORD check;
        std::memcpy(&check, cs + kSeedBytes, 4);
        if (!VerifyMem32_DWORD(cs, kSeedWords, check)) {
            return KVC_REFUSE(ctx, NTE_KEYSET_ENTRY_BAD, "Mismatch");
        }
        std::memcpy(S, cs, kSeedBytes);
    } else if (SeedValid(g->storedSeed)) {
        std::memcpy(S, g->storedSeed->data, kSeedBytes);
    } else {
        if (material != nullptr) {
            if (mixSecondBlock != 0) {
                rSetLastError(ctx, NTE_FAIL);
                return FALSE;
            }
            std::memcpy(S, material, kSeedBytes);
            material += kSeedBytes;
        } else {
            BigAdd(PRSG_SEED_FILL, g->storedSeed->data, S, kSeedBytes);
            if (!AddCompoundTime(ctx, S)) return FALSE;
        }
        if (km != nullptr) {
            *c2 = KeyedCipher(ctx, km);
            *ok &= *c2 != nullptr && CfbEncrypt(ctx, g, *c2, S, kSeedBytes);
        }
    }
    if (material != nullptr) {
        std::memcpy(M, material, 20);
    } else {
        BigAdd(PRSG_BLOCK_FILL, W, M, 20);
        if (!AddCompoundTime(ctx, M)) return FALSE;
    }
    if (km != nullptr) {
        CContextDestroyContext(ctx, g->seedCipher);
        g->seedCipher = nullptr;
        std::memcpy(W, S, 32);
        if (*c2 == nullptr && (*c2 = KeyedCipher(ctx, km)) == nullptr) {
            KVC_TRACE_ERROR(ctx, "CContextCreateContext fail");
            return FALSE;
        }
        *ok &= CfbEncrypt(ctx, g, *c2, W, 32);
        KeyMaterial *seedKey = CreateUserKeyMaterial(ctx, nullptr, W, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
        if (seedKey == nullptr) {
            KVC_TRACE_ERROR(ctx, "CreateUserKeyMaterial fail");
            return FALSE;
        }
        g->seedCipher = CContextCreateContext(ctx, nullptr, CALG_G28147, seedKey, 0);
        if (g->seedCipher == nullptr) {
            KVC_TRACE_ERROR(ctx, "CContextCreateContext fail");
            DestroyKeyMaterial(ctx, seedKey);
            return FALSE;
        }
        *ok &= CfbEncrypt(ctx, g, *c2, M, 20);
    }
    zt::random::MixSeed(S, M);
    if (mixSecondBlock != 0 && sm != nullptr) {
        std::memcpy(M, sm + 20, 20);
        phi(S, M, 5);
    }
    if (g->storedSeed->data == nullptr) {
        KVC_TRACE_ERROR(ctx, "pdbRandomSeed uninitialized");
        return FALSE;
    }
    StoreSeed(g->storedSeed, S);
    return TRUE;
}

void FreeBuffers(_KV_CALL_CTX_ *ctx, PRSGenerator *g) {
    for (BYTE **buffer : {&g->outputBuffer, &g->checkBuffer}) {
        if (*buffer == nullptr) continue;
        zt::SecureWipe(*buffer, kBuffer);
        rFreeMemory(ctx, *buffer, KV_POOL_DATA);
        *buffer = nullptr;
    }
}

void DestroySeeds(_KV_CALL_CTX_ *ctx, PRSGenerator *g) {
    for (DataBlob **blob : {&g->storedSeed, &g->workingSeed}) {
        if (*blob != nullptr && (*blob)->data != nullptr) zt::SecureWipe((*blob)->data, (*blob)->length);
        DestroyDataBlob(ctx, *blob);
        *blob = nullptr;
    }
}

BOOL BufferStep(_KV_CALL_CTX_ *ctx, PRSGenerator *g) {
    const int retries = zt::random::LockForWriting(ctx, &g->lock);
    if (retries != 0) KVC_TRACE_CALL(ctx, "retry cnt = %d", retries);
    for (BYTE **buffer : {&g->outputBuffer, &g->checkBuffer}) {
        if (*buffer == nullptr) *buffer = static_cast<BYTE *>(rAllocMemory(ctx, kBuffer, KV_POOL_DATA));
        if (*buffer == nullptr) {
            KVC_TRACE_ERROR(ctx, "rAllocMemory failed");
            KvC_RWLOCK_UNLOCK(ctx, &g->lock);
            return FALSE;
        }
    }
    g->fillCounter = kSeedUpdateFills;
    g->readPosition = 0;
    std::memset(g->outputBuffer, 0, kBuffer);
    if (!FillRndBuffer(ctx, g, 1)) {
        KVC_TRACE_ERROR(ctx, "FillRndBuffer failed");
        rSetLastError(ctx, NTE_FAIL);
        FreeBuffers(ctx, g);
        DestroySeeds(ctx, g);
        KvC_RWLOCK_UNLOCK(ctx, &g->lock);
        return FALSE;
    }
    KvC_RWLOCK_UNLOCK(ctx, &g->lock);
    return TRUE;
}

// The nibble counts of the poker test: the sum of their squares above the limit is a chi-square above 25.
bool PokerPasses(const BYTE *buffer) {
    uint64_t counts[16] = {};
    for (DWORD i = 0; i < kBuffer; ++i) {
        ++counts[buffer[i] & 0xF];
        ++counts[buffer[i] >> 4];
    }
    uint64_t sum = 0;
    for (uint64_t c : counts) sum += c * c;
    return sum <= kPokerLimit;
}

uint64_t Load64(const BYTE *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void WriteCheckBuffer(PRSGenerator *g) {
    for (DWORD at = 0; at < kBuffer; at += 8) {
        const uint64_t c = 0 - (Load64(g->outputBuffer + at) + PRSG_CHECK_CONSTANT);
        std::memcpy(g->checkBuffer + at, &c, 8);
    }
}

bool WordsIntact(const PRSGenerator *g, DWORD from, DWORD to) {
    for (DWORD at = from; at < to; at += 8)
        if (Load64(g->checkBuffer + at) + Load64(g->outputBuffer + at) != 0 - PRSG_CHECK_CONSTANT) return false;
    return true;
}

// Loads a new output key and IV from B, which phi has advanced with fresh timing events.
BOOL NewOutputKey(_KV_CALL_CTX_ *ctx, PRSGenerator *g, DWORD *B, BYTE *events) {
    if (!GetRandomEvents(ctx, g, events, reinterpret_cast<BYTE *>(B), 16)) return FALSE;
    phi(B, reinterpret_cast<const DWORD *>(events), 4);
    CContext *c = g->outputCipher;
    const BYTE *key = reinterpret_cast<const BYTE *>(B);
    if (c->key != nullptr) {
        if (!InitUserKeyMaterial(ctx, nullptr, c->key, key, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0))
            return FALSE;
    } else {
        c->key = CreateUserKeyMaterial(ctx, nullptr, key, 32, KEY_OPTION_MASK, KEY_MASK_ADD32, nullptr, 0);
        if (c->key == nullptr) return FALSE;
    }
    // Counter mode starts from the encrypted IV.
    std::memcpy(c->iv, key + 32, 8);
    std::memcpy(c->state, c->iv, 8);
    if (!ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptECB_O(ctx, c->state, 8, c, g->sBoxTable, 1))
        return FALSE;
    std::memset(c->gamma, 0, sizeof c->gamma);
    c->processed = 0;
    g->rekeyCounter = 0;
    std::memset(g->outputBuffer, 0, kBuffer);
    std::memset(g->checkBuffer, 0, kBuffer);
    return TRUE;
}

BOOL FillAttempt(_KV_CALL_CTX_ *ctx, PRSGenerator *g, DWORD rekey, DWORD *A, DWORD *B, BYTE *events) {
    if (g->storedSeed == nullptr || g->workingSeed == nullptr) return FALSE;
    std::memcpy(B, g->workingSeed->data, kSeedBytes);
    std::memset(g->outputBuffer, 0, kBuffer);
    if (g->fillCounter >= kSeedUpdateFills) {
        std::memcpy(A, g->storedSeed->data, kSeedBytes);
        if (!GetRandomEvents(ctx, g, events, reinterpret_cast<BYTE *>(A), 20)) return FALSE;
        phi(A, reinterpret_cast<const DWORD *>(events), 5);
        std::memcpy(B, A, kSeedBytes);
        A[0] += 1;
        StoreSeed(g->storedSeed, A);
        g->fillCounter = 0;
    }
    CContext *c = g->outputCipher;
    if (rekey == 0 && g->rekeyCounter <= kMeshedFills && c->key != nullptr) {
        if (!UniversalChangeSeanceKeyAndSynchr(ctx, c, g->sBoxTable, kMeshingMode)) return FALSE;
        ++g->rekeyCounter;
    } else if (!NewOutputKey(ctx, g, B, events)) {
        return FALSE;
    }
    StoreSeed(g->workingSeed, B);
    ++g->fillCounter;
    return ctx->provider->gostFunctions.cipherModes.CContextG28147GammaCNT_O(ctx, g->outputBuffer, kBuffer, c,
                                                                             g->sBoxTable, 3);
}

}  // namespace

namespace zt::random {

void MixSeed(DWORD seed[PRSG_SEED_WORDS], const DWORD block[5]) {
    DWORD any = 0;
    for (DWORD i = 0; i < kSeedWords; ++i) any |= seed[i];
    if (any == 0) seed[0] = 15;
    phi(seed, block, 5);
}

int LockForWriting(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock) {
    int retries = 0;
    while (!KvC_RWLOCK_WRLOCK(ctx, lock)) {
        ++retries;
        sched_yield();
    }
    return retries;
}

}  // namespace zt::random

extern "C" {

PRSGenerator *CreatePRSGenerator(_KV_CALL_CTX_ *ctx, void *container, DataBlob *sBox, DataBlob *startVector) {
    auto *g = static_cast<PRSGenerator *>(rAllocMemory(ctx, sizeof(PRSGenerator), KV_POOL_DATA));
    if (g == nullptr) return nullptr;
    std::memset(g, 0, sizeof *g);
    g->MakeRandom = PRSGMakeRandom;
    g->IsRandomInited = PRSGIsRandomInited;
    g->GetRandomSeed = PRSGGetRandomSeed;
    g->SetRandomSeed = PRSGSetRandomSeed;
    g->sBoxTable = sBox;
    g->startVector = startVector;
    g->container = container;
    if (!KvC_RWLOCK_INIT(ctx, &g->lock, 1)) {
        rFreeMemory(ctx, g, KV_POOL_DATA);
        return nullptr;
    }
    return g;
}

void PRSGeneratorDone(_KV_CALL_CTX_ *ctx, PRSGenerator *g) {
    if (g == nullptr) return;
    KvC_RWLOCK_DESTROY(ctx, &g->lock);
    CContextDestroyContext(ctx, g->seedCipher);
    CContextDestroyContext(ctx, g->outputCipher);
    FreeBuffers(ctx, g);
    DestroySeeds(ctx, g);
    zt::provider::ReleasePoolSecret(ctx, g, sizeof *g, KV_POOL_DATA);
}

BOOL InitPRSG(_KV_CALL_CTX_ *ctx, PRSGenerator *g, const KeyMaterial *km, const BYTE *cs, const BYTE *sm,
              DWORD runStatistics, DWORD mixSecondBlock) {
    BYTE W[32] = {};
    DWORD S[kSeedWords] = {};
    DWORD M[5] = {};
    CContext *c2 = nullptr;
    BOOL ok = FALSE;
    const int retries = zt::random::LockForWriting(ctx, &g->lock);
    if (retries != 0) KVC_TRACE_CALL(ctx, "retry cnt = %d", retries);
    const BOOL seeded = SeedStep(ctx, g, km, cs, sm, mixSecondBlock, W, S, M, &c2, &ok);
    zt::SecureWipe(W, sizeof W);
    zt::SecureWipe(S, sizeof S);
    zt::SecureWipe(M, sizeof M);
    KvC_RWLOCK_UNLOCK(ctx, &g->lock);
    CContextDestroyContext(ctx, c2);
    if (!seeded || !ok) return FALSE;
    if (!BufferStep(ctx, g)) return FALSE;
    if (runStatistics != 0 && !zt::random::PRSGStatistics(ctx, g)) {
        return KVC_REFUSE(ctx, NTE_FAIL, "PRSGStatistics failed");
    }
    return TRUE;
}

BOOL FillRndBuffer(_KV_CALL_CTX_ *ctx, PRSGenerator *g, DWORD rekey) {
    if (g->outputCipher == nullptr) {
        g->outputCipher = CContextCreateContext(ctx, nullptr, CALG_G28147, nullptr, CCONTEXT_NO_KEY);
        if (g->outputCipher == nullptr) return FALSE;
    }
    DWORD work[32] = {};
    DWORD *A = work, *B = work + 16;
    BYTE events[32] = {};
    BOOL passed = FALSE;
    for (DWORD attempt = 0; attempt < kFillAttempts && !passed; ++attempt) {
        if (!FillAttempt(ctx, g, rekey, A, B, events)) break;
        passed = PokerPasses(g->outputBuffer) ? TRUE : FALSE;
        if (!passed) std::memset(g->outputBuffer, 0, kBuffer);
    }
    zt::SecureWipe(work, sizeof work);
    zt::SecureWipe(events, sizeof events);
    if (!passed) {
        return KVC_REFUSE(ctx, NTE_FAIL, "failed after %u attempts ", kFillAttempts);
    }
    WriteCheckBuffer(g);
    return TRUE;
}

BOOL PRSGMakeRandom(_KV_CALL_CTX_ *ctx, PRSGenerator *g, BYTE *out, DWORD length, DWORD rekey) {
    if (g == nullptr || g->outputBuffer == nullptr || g->checkBuffer == nullptr || out == nullptr) return FALSE;
    if (length == 0) return TRUE;
    // A busy lock is waited for: serving from a copy of the output cipher while its holder re-keys it could
    // hand out keystream under a half-written key.
    zt::random::LockForWriting(ctx, &g->lock);
    if (g->outputBuffer == nullptr) {
        KvC_RWLOCK_UNLOCK(ctx, &g->lock);
        return FALSE;
    }
    DWORD done = 0;
    while (done < length) {
        const DWORD position = g->readPosition;
        const DWORD chunk = std::min(kBuffer - position, length - done);
        const DWORD end = std::min(kBuffer, (position + chunk + 7) & ~7u);
        if (!WordsIntact(g, position & ~7u, end)) {
            KVC_TRACE_ERROR(ctx, "[2] pdwpBuffer&pdwpCheckBuffer integrity check failed");
            g->readPosition = kBuffer;
        } else {
            std::memcpy(out + done, g->outputBuffer + (position & ~7u), chunk);
            std::memset(g->outputBuffer + (position & ~7u), 0, chunk);
            done += chunk;
            g->readPosition = end;
        }
        if (g->readPosition >= kBuffer) {
            if (!FillRndBuffer(ctx, g, rekey)) {
                KvC_RWLOCK_UNLOCK(ctx, &g->lock);
                return FALSE;
            }
            g->readPosition = 0;
        }
    }
    KvC_RWLOCK_UNLOCK(ctx, &g->lock);
    return TRUE;
}

BOOL PRSGIsRandomInited(PRSGenerator *g) { return g != nullptr ? TRUE : FALSE; }

BOOL PRSGGetRandomSeed(PRSGenerator *g, BYTE *out, DWORD length) {
    if (g == nullptr || g->storedSeed == nullptr || g->storedSeed->data == nullptr || out == nullptr ||
        length < kSeedBytes)
        return FALSE;
    std::memcpy(out, g->storedSeed->data, kSeedBytes);
    return TRUE;
}

BOOL PRSGSetRandomSeed(_KV_CALL_CTX_ *ctx, PRSGenerator *g, const BYTE *seed, DWORD length) {
    if (seed == nullptr) return InitPRSG(ctx, g, nullptr, nullptr, nullptr, 0, 0);
    if (length < kSeedBytes) return FALSE;
    BYTE withCheck[PRSG_STORED_SEED_BYTES];
    std::memcpy(withCheck, seed, kSeedBytes);
    DWORD check;
    CheckMem32_DWORD(withCheck, kSeedWords, &check);
    std::memcpy(withCheck + kSeedBytes, &check, 4);
    const BOOL ok = InitPRSG(ctx, g, nullptr, withCheck, nullptr, 0, 0);
    zt::SecureWipe(withCheck, sizeof withCheck);
    return ok;
}

BOOL PRSGSaveRandom(_KV_CALL_CTX_ *ctx, PRSGenerator *g) {
    if (g->physicallyInitialised == 0) return TRUE;
    if (!KvC_RWLOCK_WRLOCK(ctx, &g->lock)) return FALSE;
    BOOL ok = FALSE;
    if (g->storedSeed != nullptr && g->storedSeed->data != nullptr) {
        BYTE record[PRSG_STORED_SEED_BYTES];
        std::memcpy(record, g->storedSeed->data, kSeedBytes);
        std::memcpy(record + kSeedBytes, &g->storedSeed->checksum, 4);
        ok = support_registry_put_hex(PRSG_ROOT_SEED_PATH, sizeof record, record) == 0 ? TRUE : FALSE;
        zt::SecureWipe(record, sizeof record);
        if (ok && isnewreg() != 0) ok = write_random_seed() == 0 ? TRUE : FALSE;
    }
    KvC_RWLOCK_UNLOCK(ctx, &g->lock);
    return ok;
}

}  // extern "C"
