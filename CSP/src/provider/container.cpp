// Container contexts: creation and opening with their seeding, the per-provider defaults with their
// cache, teardown and the user keys of a context.
#include "provider/container.h"

#include <cstring>
#include <string>

#include <gost/keymaterial.h>
#include <random/prsg.h>
#include <random/reg13.h>
#include <random/rndm.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/clock.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kcar.h"
#include "provider/kdf.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/pool_secret.h"
#include "provider/provparams_carrier.h"
#include "provider/rsa_keys.h"
#include "provider/rwlock.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"

namespace {

constexpr DWORD kSeedBufferBytes = 136;
constexpr DWORD kSeedHalf = kSeedBufferBytes / 2;
constexpr DWORD kDrawBytes = 64;
constexpr DWORD kKeyMaterialBytes = 32;
constexpr int64_t kGateSeconds = 10;
constexpr DWORD kGateForcedSaves = 10;
constexpr int kGateAttempts = 3;
constexpr DWORD kMediaChars = 63;
constexpr DWORD kReaderChars = 254;
constexpr size_t kCachedNameChars = 1025;

// The thirteen default sets in the order they are connected, with the slot each fills.
struct ParamConnection {
    DWORD kind;
    KvCContainerParamSlot slot;
};
constexpr ParamConnection kConnections[] = {
    {CRYPT_PARAMS_KIND_CIPHER, KVC_SLOT_CIPHER},
    {CRYPT_PARAMS_KIND_CIPHER_2012, KVC_SLOT_CIPHER_2012},
    {CRYPT_PARAMS_KIND_KUZNYECHIK, KVC_SLOT_KUZNYECHIK},
    {CRYPT_PARAMS_KIND_MAGMA, KVC_SLOT_MAGMA},
    {CRYPT_PARAMS_KIND_SIGN_EL_2001, KVC_SLOT_SIGN_EL_2001},
    {CRYPT_PARAMS_KIND_DH_EL_2001, KVC_SLOT_DH_EL_2001},
    {CRYPT_PARAMS_KIND_SIGN_EL_2012, KVC_SLOT_SIGN_EL_2012},
    {CRYPT_PARAMS_KIND_DH_EL_2012, KVC_SLOT_DH_EL_2012},
    {CRYPT_PARAMS_KIND_SIGN_EL512, KVC_SLOT_SIGN_EL512},
    {CRYPT_PARAMS_KIND_DH_EL512, KVC_SLOT_DH_EL512},
    {CRYPT_PARAMS_KIND_HASH_2012_512, KVC_SLOT_HASH_2012_512},
    {CRYPT_PARAMS_KIND_HASH_2012_256, KVC_SLOT_HASH_2012_256},
    {CRYPT_PARAMS_KIND_HASH, KVC_SLOT_HASH},
};

// Default key algorithms by provider type.
struct ProviderTypeAlgs {
    DWORD type;
    ALG_ID signature;
    ALG_ID exchange;
};
constexpr ProviderTypeAlgs kProviderTypes[] = {
    {16, CALG_ECDSA, CALG_ECDH},
    {24, CALG_RSA_SIGN, CALG_RSA_KEYX},
    {75, CALG_GR3410EL, CALG_DH_EL_SF},
    {80, CALG_GR3410EL_12_256, CALG_DH_GR3410_12_256_SF},
    {81, CALG_GR3410EL_12_512, CALG_DH_GR3410_12_512_SF},
};
constexpr DWORD kDefaultProviderType = 75;

// The state of a root-seed save gate, or of the defaults cache: valid, the time of the last save or read.
struct RecentGate {
    bool valid = false;
    int64_t time = 0;
    DWORD count = 0;
};
RecentGate createSaveGate;
RecentGate openSaveGate;

// The values read last for one provider.
struct DefaultsCache {
    RecentGate gate;
    std::string provider;
    bool hasMedia = false, hasReader = false;
    std::string media, reader;
    DWORD impType = KVC_DEFAULT_IMP_TYPE;
    LONG keyTimeControlMode = -1;
};
DefaultsCache defaultsCache;

bool Seconds(_KV_CALL_CTX_ *ctx, int64_t *seconds) {
    KvC_TIME_VALUE_ now{};
    if (!KvC_GET_TIME(ctx, &now)) return false;
    *seconds = now.tv_sec;
    return true;
}

// A gate's last event is recent: within 10 seconds and the clock not set back by 10 seconds or more.
bool Recent(const RecentGate &gate, int64_t now) {
    return gate.valid && now - gate.time < kGateSeconds && gate.time - now < kGateSeconds;
}

PRSGenerator *Root(_KV_CALL_CTX_ *ctx) { return ctx->provider->generator; }
PRSGenerator *DrawSource(_KV_CALL_CTX_ *ctx) { return PRSGForCall(ctx, Root(ctx)); }

bool RootInited(_KV_CALL_CTX_ *ctx) {
    PRSGenerator *root = Root(ctx);
    return root != nullptr && root->IsRandomInited(root);
}

// Saves the root seed unless the gate says it was saved within the last 10 seconds.
BOOL SaveRootSeedThroughGate(_KV_CALL_CTX_ *ctx, RecentGate &gate) {
    CRYPT_CSP *csp = ctx->provider;
    if (csp->usePlatformLocks == 0) return PRSGSaveRandom(ctx, Root(ctx));
    for (int attempt = 0; attempt < kGateAttempts; ++attempt) {
        int64_t now = 0;
        if (!Seconds(ctx, &now)) {
            if (KvC_RWLOCK_WRLOCK(ctx, &csp->ParamsLock)) {
                gate = RecentGate{};
                KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
            }
            return PRSGSaveRandom(ctx, Root(ctx));
        }
        if (!KvC_RWLOCK_RDLOCK(ctx, &csp->ParamsLock)) continue;
        const bool rootInited = RootInited(ctx);
        const bool forced = !rootInited || gate.count < kGateForcedSaves;
        const bool skip = !forced && Recent(gate, now);
        KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
        if (skip) return TRUE;
        if (!KvC_RWLOCK_WRLOCK(ctx, &csp->ParamsLock)) continue;
        gate.valid = false;
        gate.time = 0;
        if (!rootInited) gate.count = 0;
        KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
        const BOOL saved = PRSGSaveRandom(ctx, Root(ctx));
        if (saved && KvC_RWLOCK_WRLOCK(ctx, &csp->ParamsLock)) {
            int64_t after = 0;
            if (!gate.valid && Seconds(ctx, &after)) {
                ++gate.count;
                gate.time = after;
                gate.valid = true;
            }
            KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
        }
        return saved;
    }
    return PRSGSaveRandom(ctx, Root(ctx));
}

bool CompoundTimeInto(_KV_CALL_CTX_ *ctx, BYTE *buffer, DWORD word, const char *failure) {
    uint64_t time = 0;
    if (KvCGetCompoundTime(ctx, &time) != 0) {
        return KVC_REFUSE(ctx, NTE_FAIL, "%s", failure);
    }
    std::memcpy(buffer + 8 * word, &time, 8);
    return true;
}

// Adds the 64 drawn bytes word by word (32-bit, modulo 2^32) into the first 64 bytes of the buffer.
void AddWords(BYTE *buffer, const BYTE *drawn) {
    for (DWORD i = 0; i < kDrawBytes; i += 4) {
        DWORD a = 0, b = 0;
        std::memcpy(&a, buffer + i, 4);
        std::memcpy(&b, drawn + i, 4);
        a += b;
        std::memcpy(buffer + i, &a, 4);
    }
}

// The container's generator seeded with fresh key material from itself and the given seed material.
bool SeedWithKeyMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const BYTE *seed, DWORD runStatistics,
                         const char *keyFailure, const char *initFailure) {
    KeyMaterial *km = CreateUserKeyMaterial(ctx, c->generator, nullptr, kKeyMaterialBytes, KEY_OPTION_MASK,
                                            KEY_MASK_ADD32, nullptr, 0);
    if (km == nullptr) {
        KVC_TRACE_ERROR(ctx, "%s", keyFailure);
        return false;
    }
    const BOOL ok = InitPRSG(ctx, c->generator, km, nullptr, seed, runStatistics, 0);
    DestroyKeyMaterial(ctx, km);
    if (!ok) KVC_TRACE_ERROR(ctx, "%s", initFailure);
    return ok != FALSE;
}

// The carrier layer, initialised once per provider under ReaderLock.
bool InitCarrierLayer(_KV_CALL_CTX_ *ctx, const char *failure) {
    const bool ok = KvCInitCarrierLayer(ctx) != FALSE;
    if (!ok) KVC_TRACE_ERROR(ctx, "%s", failure);
    return ok;
}

template <class F>
KvCCarrierCallback Lent(F *function) {
    return reinterpret_cast<KvCCarrierCallback>(function);
}

// The provider functions the carrier layer reaches only through the container's slots.
void LendCarrierCallbacks(_CRYPT_CONTAINER_ *c) {
    c->callbacks[KVC_CALLBACK_PBKDF2] = Lent(&PBKDF2);
    c->callbacks[KVC_CALLBACK_DIVERS_KDF] = Lent(&DiversKDF);
    c->callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = Lent(&ComputeFullHash);
    c->callbacks[KVC_CALLBACK_GOSTR3411_HMAC] = Lent(&GOSTR3411_HMAC);
    c->callbacks[KVC_CALLBACK_PRF_COMMON] = Lent(&PRF_COMMON);
    c->callbacks[KVC_CALLBACK_ENCRYPT_BLOCK_DATA] = Lent(&EncryptBlockData);
    c->callbacks[KVC_CALLBACK_DECRYPT_BLOCK_DATA] = Lent(&DecryptBlockData);
    c->callbacks[KVC_CALLBACK_CREATE_SESSION_KEY] = Lent(&CreateSessionKey);
    c->callbacks[KVC_CALLBACK_DUPLICATE_SESSION_KEY] = Lent(&DuplicateSessionKey);
    c->callbacks[KVC_CALLBACK_DESTROY_SESSION_KEY] = Lent(&DestroySessionKey);
    c->callbacks[KVC_CALLBACK_CREATE_HASH] = Lent(&CreateHash);
    c->callbacks[KVC_CALLBACK_DESTROY_HASH] = Lent(&DestroyHash);
    c->callbacks[KVC_CALLBACK_COMPUTE_FULL_KEY_HASH] = Lent(&ComputeFullKeyHash);
    c->callbacks[KVC_CALLBACK_COMPUTE_RSA_SIGNATURE] = Lent(&ComputeRsaSignatureCallback);
    c->callbacks[KVC_CALLBACK_VERIFY_RSA_SIGNATURE] = Lent(&VerifyRsaSignatureCallback);
}

// Steps 4 to 6 of both creators: the zero-filled context, its lock, generator and default sets.
_CRYPT_CONTAINER_ *NewContext(_KV_CALL_CTX_ *ctx, DWORD flags, bool opening) {
    auto *c = static_cast<_CRYPT_CONTAINER_ *>(rAllocMemory(ctx, sizeof(_CRYPT_CONTAINER_), KV_POOL_DATA));
    if (c == nullptr) {
        KVC_TRACE_ERROR(ctx, opening ? "OpenContainer rAllocMemory for pOpenContainer fail" : "rAllocMemory failed");
        return nullptr;
    }
    c->kind = CRYPT_OBJECT_KIND_CONTAINER;
    c->objectCount = 0;
    c->algEnumPosition = c->algExEnumPosition = c->oidTablePosition = -1;
    c->containerEnum = c->readerEnum = c->randomEnum = c->extensionEnum = KVC_ENUM_NONE;
    for (LONG &position : c->oidEnumPositions) position = -1;
    c->noReadLock = (flags & CRYPT_CONTAINER_NO_READ_LOCK) != 0 ? 1 : 0;
    c->keyTimeControlMode = -1;
    if (!opening) c->containerVersion = KVC_CONTAINER_VERSION;
    if (!KvC_RWLOCK_INIT(ctx, &c->lock, ctx->provider->usePlatformLocks)) {
        KVC_TRACE_ERROR(ctx, opening ? "OpenContainer KvC_RWLOCK_INIT failed" : "KvC_RWLOCK_INIT failed");
        rFreeMemory(ctx, c, KV_POOL_DATA);
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    c->acquireFlags = flags;
    CRYPT_CSP *csp = ctx->provider;
    c->generator = CreatePRSGenerator(ctx, c, csp->sBoxBlob, csp->startHashVectorBlob);
    if (c->generator == nullptr) {
        KVC_TRACE_ERROR(ctx, opening ? "OpenContainer CreatePRSGenerator fail" : "CreatePRSGenerator failed");
        DestroyContainer(ctx, c);
        return nullptr;
    }
    for (const ParamConnection &connection : kConnections) {
        c->params[connection.slot] = ConnectContainerCryptParams_2(ctx, connection.kind, nullptr);
        if (c->params[connection.slot] == nullptr) {
            KVC_TRACE_ERROR(ctx, "ConnectContainerCryptParams_2 failed");
            DestroyContainer(ctx, c);
            return nullptr;
        }
    }
    c->permission = KVC_PERMISSION_ALL;
    if (opening) c->containerVersion = KVC_CONTAINER_VERSION;
    LendCarrierCallbacks(c);
    return c;
}

_CRYPT_CONTAINER_ *Abandon(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    const DWORD failure = rGetLastError(ctx);
    DestroyContainer(ctx, c);
    rSetLastError(ctx, failure);
    return nullptr;
}

bool NameTooLong(_KV_CALL_CTX_ *ctx, const char *name, const char *format) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    if (length <= MAX_INPUT_CONTAINER_STRING_LEN) return false;
    KVC_TRACE_ERROR(ctx, format, static_cast<int>(length), static_cast<int>(MAX_INPUT_CONTAINER_STRING_LEN));
    rSetLastError(ctx, NTE_BAD_KEYSET_PARAM);
    return true;
}

// The container's generator seeded from 64 bytes of the root generator (or the call's override).
bool SeedFromRoot(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *upperHalf) {
    PRSGenerator *source = DrawSource(ctx);
    if (!source->MakeRandom(ctx, source, upperHalf, kDrawBytes, 0)) {
        KVC_TRACE_ERROR(ctx, "MakeRandom failed");
        return false;
    }
    if (!InitPRSG(ctx, c->generator, nullptr, nullptr, upperHalf, 0, 0)) {
        KVC_TRACE_ERROR(ctx, "InitPRSG failed");
        return false;
    }
    return true;
}

// The final seeding of a container on a carrier (step 12 of the creator, the end of the opener).
bool SeedOnCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *buffer, DWORD runStatistics, bool opening) {
    BYTE drawn[kDrawBytes];
    PRSGenerator *source = DrawSource(ctx);
    if (!source->MakeRandom(ctx, source, drawn, sizeof drawn, 0)) {
        KVC_TRACE_ERROR(ctx, opening ? "OpenContainer MakeRandom fail" : "CreateContainer: MakeRandom failed!");
        return false;
    }
    bool ok = CompoundTimeInto(ctx, buffer, 2, "KvCGetCompoundTime failed");
    if (ok) {
        AddWords(buffer, drawn);
        ok = SeedWithKeyMaterial(ctx, c, buffer, runStatistics,
                                 opening ? "OpenContainer CreateUserKeyMaterial fail" : "CreateUserKeyMaterial failed",
                                 opening ? "OpenContainer InitPRSG fail" : "CreateContainer: InitPRSG failed!");
    }
    zt::SecureWipe(drawn, sizeof drawn);
    if (ok) {
        // The container's generator takes over the root's seeding state.
        PRSGenerator *root = Root(ctx);
        c->generator->physicallyInitialised = root->physicallyInitialised;
        c->generator->seeded = root->seeded;
    }
    return ok;
}

bool OpenOnCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const char *name, DWORD flags, bool opening) {
    if (KvCCarrierFunctions()->kcar_open(ctx, c, name, flags, &c->carrier)) return true;
    c->carrier = nullptr;
    if (opening)
        KVC_TRACE_ERROR(ctx, "OpenContainer kcar_open fail (0x%lx)", static_cast<unsigned long>(rGetLastError(ctx)));
    else
        KVC_TRACE_ERROR(ctx, "CreateContainer: kcar_open failed!");
    return false;
}

char *CopyText(_KV_CALL_CTX_ *ctx, const std::string &text) {
    auto *copy = static_cast<char *>(rAllocMemory(ctx, text.size() + 1, KV_POOL_DATA));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// One configured string of the provider; false when the path cannot be built.
bool ReadProviderString(_KV_CALL_CTX_ *ctx, const char *provider, const char *value, DWORD maxChars, bool *present,
                        std::string *text) {
    char *path = get_provider_param_path(ctx, provider, value, 1);
    if (path == nullptr) return false;
    std::string buffer(maxChars + 1, '\0');
    DWORD length = maxChars + 1;
    *present = support_registry_get_string(path, &length, buffer.data()) == 0;
    if (*present) text->assign(buffer.c_str());
    rFreeMemory(ctx, path, KV_POOL_DATA);
    return true;
}

bool ReadProviderLong(_KV_CALL_CTX_ *ctx, const char *provider, const char *value, DWORD flag, bool *present,
                      long *number) {
    char *path = get_provider_param_path(ctx, provider, value, flag);
    if (path == nullptr) return false;
    *present = support_registry_get_long(path, number) == 0;
    rFreeMemory(ctx, path, KV_POOL_DATA);
    return true;
}

// Reads the four configured defaults of a provider into an entry of the cache's shape.
bool ReadProviderDefaults(_KV_CALL_CTX_ *ctx, const char *provider, DefaultsCache *out) {
    if (!ReadProviderString(ctx, provider, "Media", kMediaChars, &out->hasMedia, &out->media)) return false;
    if (!ReadProviderString(ctx, provider, "ReaderDefault", kReaderChars, &out->hasReader, &out->reader)) return false;
    bool present = false;
    long number = 0;
    if (!ReadProviderLong(ctx, provider, "ImpType", 1, &present, &number)) return false;
    out->impType = present ? static_cast<DWORD>(number) : KVC_DEFAULT_IMP_TYPE;
    if (!ReadProviderLong(ctx, provider, "KeyTimeValidityControlMode", 0, &present, &number)) return false;
    out->keyTimeControlMode = present ? static_cast<LONG>(number) : -1;
    return true;
}

// The defaults of a provider from the cache when it holds a recent entry for it, else from the configuration.
bool ProviderDefaults(_KV_CALL_CTX_ *ctx, const char *provider, DefaultsCache *values) {
    CRYPT_CSP *csp = ctx->provider;
    const bool cached = csp->usePlatformLocks != 0 && std::strlen(provider) <= kCachedNameChars;
    int64_t now = 0;
    const bool haveTime = cached && Seconds(ctx, &now);
    if (haveTime && KvC_RWLOCK_RDLOCK(ctx, &csp->ParamsLock)) {
        const bool hit = Recent(defaultsCache.gate, now) && defaultsCache.provider == provider;
        if (hit) *values = defaultsCache;
        KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
        if (hit) return true;
    }
    if (!ReadProviderDefaults(ctx, provider, values)) return false;
    if (haveTime && KvC_RWLOCK_WRLOCK(ctx, &csp->ParamsLock)) {
        defaultsCache = *values;
        defaultsCache.provider = provider;
        defaultsCache.gate.valid = true;
        defaultsCache.gate.time = now;
        KvC_RWLOCK_UNLOCK(ctx, &csp->ParamsLock);
    }
    return true;
}

// A copy of the caller's provider description, with its own copy of the name from version 3 on.
bool CopyDescription(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const VTableProvStruc *description) {
    auto *copy = static_cast<VTableProvStruc *>(rAllocMemory(ctx, sizeof(VTableProvStruc), KV_POOL_DATA));
    if (copy == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return false;
    }
    *copy = *description;
    copy->pszProvName = nullptr;
    c->description = copy;
    if (description->Version >= 3 && description->pszProvName != nullptr) {
        copy->pszProvName = CopyText(ctx, description->pszProvName);
        if (copy->pszProvName == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return false;
        }
    }
    return true;
}

void CloseEnumeration(void **enumeration, void (*close)(_KV_CALL_CTX_ *, void *), _KV_CALL_CTX_ *ctx) {
    if (*enumeration != nullptr && *enumeration != KVC_ENUM_NONE) close(ctx, *enumeration);
    *enumeration = nullptr;
}

}  // namespace

namespace zt::provider {

DWORD ContainerProviderType(const _CRYPT_CONTAINER_ *container) {
    const VTableProvStruc *d = container->description;
    return d != nullptr && d->Version >= 2 ? d->dwProvType : kDefaultProviderType;
}

}  // namespace zt::provider

extern "C" {

char *get_provider_param_path(_KV_CALL_CTX_ *ctx, const char *providerName, const char *valueName, DWORD flag) {
    std::string path = flag != 0 ? "\\cryptography\\Defaults\\provider\\" : "\\config\\parameters\\";
    path += providerName != nullptr ? providerName : "";
    path += '\\';
    path += valueName != nullptr ? valueName : "";
    return CopyText(ctx, path);
}

BOOL KvSetProvDefaults(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const VTableProvStruc *description) {
    if (description != nullptr && !CopyDescription(ctx, c, description)) return FALSE;
    rFreeMemory(ctx, c->media, KV_POOL_DATA);
    rFreeMemory(ctx, c->defaultReader, KV_POOL_DATA);
    c->media = c->defaultReader = nullptr;
    c->impType = KVC_DEFAULT_IMP_TYPE;
    if (c->description != nullptr && c->description->pszProvName != nullptr) {
        DefaultsCache values;
        if (!ProviderDefaults(ctx, c->description->pszProvName, &values)) return FALSE;
        if (values.hasMedia && (c->media = CopyText(ctx, values.media)) == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return FALSE;
        }
        if (values.hasReader && (c->defaultReader = CopyText(ctx, values.reader)) == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return FALSE;
        }
        c->impType = values.impType;
        c->keyTimeControlMode = values.keyTimeControlMode;
    }
    const DWORD type = zt::provider::ContainerProviderType(c);
    for (const ProviderTypeAlgs &entry : kProviderTypes) {
        if (entry.type != type) continue;
        c->signatureAlgId = entry.signature;
        c->exchangeAlgId = entry.exchange;
        return TRUE;
    }
    KVC_TRACE_ERROR(ctx, "KvSetProvDefaults: invalid provider type!");
    return FALSE;
}

_CRYPT_CONTAINER_ *CreateContainer(_KV_CALL_CTX_ *ctx, const char *name, DWORD flags,
                                   const VTableProvStruc *description) {
    if (ctx->provider == nullptr) return nullptr;
    zt::SecretBytes seed = zt::provider::PoolSecret(ctx, kSeedBufferBytes, KV_POOL_DATA);
    BYTE *buffer = seed.data();
    if (buffer == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    if (!CompoundTimeInto(ctx, buffer, 0, "KvCGetCompoundTime failed")) return nullptr;
    if (NameTooLong(ctx, name, "CreateContainer strlen(pszContainerName) > MAX_INPUT_CONTAINER_STRING_LEN (%d > %d)"))
        return nullptr;
    const bool verify = flags >= KVC_VERIFY_CONTEXT_FLOOR;
    if (!verify && !InitCarrierLayer(ctx, "kcar_init failed")) return nullptr;
    _CRYPT_CONTAINER_ *c = NewContext(ctx, flags, false);
    if (c == nullptr) return nullptr;

    if (!CompoundTimeInto(ctx, buffer, 1, "KvCGetCompoundTime failed")) return Abandon(ctx, c);
    if (!InitPRSG(ctx, Root(ctx), nullptr, nullptr, buffer, 0, 0)) {
        KVC_TRACE_ERROR(ctx, "InitPRSG failed");
        return Abandon(ctx, c);
    }
    if (!SaveRootSeedThroughGate(ctx, createSaveGate)) {
        KVC_TRACE_ERROR(ctx, "PRSGSaveRandom failed");
        return Abandon(ctx, c);
    }
    if (!SeedFromRoot(ctx, c, buffer + kSeedHalf)) return Abandon(ctx, c);
    if (!KvSetProvDefaults(ctx, c, description)) {
        KVC_TRACE_ERROR(ctx, "KvSetProvDefaults failed");
        return Abandon(ctx, c);
    }
    if (verify) {
        if (!CompoundTimeInto(ctx, buffer, 2, "KvCGetCompoundTime failed")) return Abandon(ctx, c);
        std::memcpy(buffer + 32, buffer, 32);
        if (!SeedWithKeyMaterial(ctx, c, buffer, 0, "CreateUserKeyMaterial failed", "InitPRSG failed"))
            return Abandon(ctx, c);
        return c;
    }
    if (!OpenOnCarrier(ctx, c, name, flags, false)) return Abandon(ctx, c);
    if (!SeedOnCarrier(ctx, c, buffer, 1, false)) return Abandon(ctx, c);
    return c;
}

_CRYPT_CONTAINER_ *OpenContainer(_KV_CALL_CTX_ *ctx, const char *name, DWORD flags,
                                 const VTableProvStruc *description) {
    if (ctx->provider == nullptr || description == nullptr) return nullptr;
    if (!InitCarrierLayer(ctx, "OpenContainer kcar_init fail")) return nullptr;
    if (NameTooLong(ctx, name, "OpenContainer strlen(pszContainerName) > MAX_INPUT_CONTAINER_STRING_LEN (%d > %d)"))
        return nullptr;
    BYTE block[kSeedBufferBytes] = {};
    const zt::WipeOnExit wipeBlock(block);
    if (!CompoundTimeInto(ctx, block, 0, "KvCGetCompoundTime failed")) return nullptr;
    _CRYPT_CONTAINER_ *c = NewContext(ctx, flags, true);
    if (c == nullptr) return nullptr;
    if (!InitPRSG(ctx, Root(ctx), nullptr, nullptr, block, 0, 0)) {
        KVC_TRACE_ERROR(ctx, "OpenContainer PRSGenerator fail");
        return Abandon(ctx, c);
    }
    if (!SaveRootSeedThroughGate(ctx, openSaveGate)) {
        KVC_TRACE_ERROR(ctx, "OpenContainer PRSGSaveRandom fail");
        return Abandon(ctx, c);
    }
    if (!SeedFromRoot(ctx, c, block + kSeedHalf)) return Abandon(ctx, c);
    if (!KvSetProvDefaults(ctx, c, description)) {
        KVC_TRACE_ERROR(ctx, "OpenContainer KvSetProvDefaults fail");
        return Abandon(ctx, c);
    }
    if (!CompoundTimeInto(ctx, block, 1, " failed")) return Abandon(ctx, c);
    if (!OpenOnCarrier(ctx, c, name, flags, true)) return Abandon(ctx, c);
    if (!SeedOnCarrier(ctx, c, block, 0, true)) return Abandon(ctx, c);
    return c;
}

BOOL DestroyContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    if (c == nullptr) return TRUE;
    KvCSPFreeAllContexts(ctx, c);
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    CloseEnumeration(&c->containerEnum, layer->kcar_enum_containers_close, ctx);
    CloseEnumeration(&c->readerEnum, layer->kcar_enum_readers_close, ctx);
    CloseEnumeration(&c->extensionEnum, layer->kcar_enum_extensions_close, ctx);
    if (c->randomEnum != nullptr && c->randomEnum != KVC_ENUM_NONE)
        RandomEnumClose(ctx, static_cast<RNDM_ENUM_ *>(c->randomEnum));
    c->randomEnum = nullptr;
    KvCCloseEnumerationReaders(ctx, c);
    if (c->carrier != nullptr) {
        // 32: the carrier stays open for its other users; the encryption list no longer names it.
        remove_carrier_from_encryption_list(ctx, c->carrier);
        layer->kcar_close(ctx, c, c->carrier);
        c->carrier = nullptr;
    }
    DestroyVerifyContextKeys(ctx, c);
    PRSGeneratorDone(ctx, c->generator);
    c->generator = nullptr;
    if (c->description != nullptr) rFreeMemory(ctx, c->description->pszProvName, KV_POOL_DATA);
    rFreeMemory(ctx, c->description, KV_POOL_DATA);
    rFreeMemory(ctx, c->media, KV_POOL_DATA);
    rFreeMemory(ctx, c->defaultReader, KV_POOL_DATA);
    REG13Done(ctx, static_cast<REG13Generator *>(c->registerGenerator));
    c->registerGenerator = nullptr;
    KvC_RWLOCK_DESTROY(ctx, &c->lock);
    std::memset(c->carrierState, 0, sizeof c->carrierState);
    std::memset(c->carrierWords, 0, sizeof c->carrierWords);
    rFreeMemory(ctx, c, KV_POOL_DATA);
    return TRUE;
}

void DestroyVerifyContextKeys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c) {
    const KvCKeyObjectFunctions *keys = KvCKeyObjects();
    for (int i : {1, 0}) {
        if (c->verifyKeys[i] != nullptr && keys->DestroyKeyPairCommon != nullptr)
            keys->DestroyKeyPairCommon(ctx, c->verifyKeys[i]);
        c->verifyKeys[i] = nullptr;
    }
}

void *OpenUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, DWORD keySpec, DWORD flags) {
    DWORD spec = 0;
    switch (keySpec) {
    case AT_SIGNATURE:
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_512:
    case CALG_GR3410EL_12_256:
        spec = AT_SIGNATURE;
        break;
    case AT_KEYEXCHANGE:
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_256_SF:
        spec = AT_KEYEXCHANGE;
        break;
    case KVC_KEYSPEC_SPECIAL_4:
    case KVC_KEYSPEC_SPECIAL_5:
        if (zt::provider::IsVerifyContext(c)) return nullptr;
        spec = keySpec;
        break;
    default:
        rSetLastError(ctx, NTE_BAD_TYPE);
        return nullptr;
    }
    void *key = nullptr;
    if (zt::provider::IsVerifyContext(c) && (spec == AT_SIGNATURE || spec == AT_KEYEXCHANGE)) {
        key = c->verifyKeys[spec == AT_SIGNATURE ? 0 : 1];
        if (key == nullptr) {
            rSetLastError(ctx, NTE_NO_KEY);
            return nullptr;
        }
    } else {
        const KvCKeyObjectFunctions *keys = KvCKeyObjects();
        if (keys->CreateUserCryptObject == nullptr) {
            rSetLastError(ctx, NTE_NO_KEY);
            return nullptr;
        }
        key = keys->CreateUserCryptObject(ctx, c, spec, flags);
        if (key == nullptr) {
            if (spec == AT_SIGNATURE && ctx->lastError == NTE_BAD_KEY_STATE) rSetLastError(ctx, NTE_BAD_KEY);
            return nullptr;
        }
    }
    rSetLastError(ctx, 0);
    return key;
}

}  // extern "C"
