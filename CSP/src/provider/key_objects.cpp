// The object layer over keys and hashes: creation by algorithm or `keySpec` with its checks in order, the
// family dispatch of creation, duplication and destruction, registration with the container, the deferred
// load of user keys and the key-length rules. The families (session keys, key pairs, RSA, TLS and UEC
// master keys, stored user keys) lend their constructors through one table; until a family is built its
// algorithms are refused with NTE_BAD_ALGID.
#include <atomic>
#include <cstring>

#include <algid_convert.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/container.h"
#include "provider/hash.h"
#include "provider/kcar.h"
#include "provider/key_objects.h"
#include "provider/kvtrace.h"

using zt::provider::IsVerifyContext;

namespace {

constexpr DWORD kSeedBufferBytes = 64;
constexpr DWORD kCurvePrivateAlign = 32;
constexpr DWORD kMaterialPoint = 2;
constexpr DWORD kMaterialPrivate = 1;
constexpr DWORD kPointMaskType = 0x30;
constexpr DWORD kOpenExisting = 0x1000;
constexpr DWORD kFkcLengthBits = 0x74000;

KvCKeyFamilies builtFamilies{};
std::atomic<const KvCKeyFamilies *> installedFamilies{nullptr};

const KvCKeyFamilies &Families() {
    const KvCKeyFamilies *families = installedFamilies.load(std::memory_order_acquire);
    return families != nullptr ? *families : builtFamilies;
}

DWORD ClassOf(ALG_ID algId) { return algId == CALG_AGREED_KEY ? CRYPT_OBJECT_CLASS_SESSION : algId & 0xE000u; }

bool IsKeySpec(DWORD request) { return request == AT_KEYEXCHANGE || request == AT_SIGNATURE; }
bool IsRsa(ALG_ID algId) { return algId == 0x2400 || algId == 0xA400; }
bool IsEcdsa(ALG_ID algId) { return algId == 0x2203 || algId == 0xAA05; }

// A refusal of this layer: the trace line in the refusing step, then the code.
#define KEY_REFUSE(ctx, code, text)       \
    do {                                  \
        KVC_TRACE_ERROR(ctx, "%s", text); \
        rSetLastError(ctx, code);         \
    } while (0)

void *NotBuilt(_KV_CALL_CTX_ *ctx) {
    rSetLastError(ctx, NTE_BAD_ALGID);
    return nullptr;
}

CRYPT_KEY_OBJECT *AsKey(void *object) { return static_cast<CRYPT_KEY_OBJECT *>(object); }
_CRYPT_OBJECT_HEADER_ *AsHeader(void *object) { return static_cast<_CRYPT_OBJECT_HEADER_ *>(object); }

template <typename T>
T *Register(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID classAlgId, DWORD kind, T *object) {
    if (object != nullptr) AddCryptObjToContainer(ctx, container, classAlgId, kind, &object->header);
    return object;
}

// ---- Key lengths ----------------------------------------------------------------------------------------

DWORD BadLength(_KV_CALL_CTX_ *ctx) {
    rSetLastError(ctx, NTE_BAD_FLAGS);
    return 0;
}

DWORD Fixed(_KV_CALL_CTX_ *ctx, DWORD requested, DWORD only) {
    return requested == 0 || requested == only ? only : BadLength(ctx);
}

DWORD Ranged(_KV_CALL_CTX_ *ctx, DWORD requested, DWORD byDefault, DWORD low, DWORD high) {
    if (requested == 0) return byDefault;
    return requested >= low && requested <= high && requested % 8 == 0 ? requested : BadLength(ctx);
}

// The elliptic-curve sizes: 384, 448, 512 and 768 as given; the other multiples of 64 up to 768 round up.
DWORD EcLength(_KV_CALL_CTX_ *ctx, DWORD requested) {
    if (requested == 0) return 512;
    if (requested < 384 || requested > 768 || requested % 64 != 0) return BadLength(ctx);
    return requested <= 512 ? requested : 768;
}

DWORD KeySpecLength(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD requested) {
    switch (zt::provider::ContainerProviderType(container)) {
    case 16:
        return EcLength(ctx, requested);
    case 24:
        return Ranged(ctx, requested, 1024, 384, 16384);
    case 75:
    case 80:
        return Fixed(ctx, requested, 512);
    case 81:
        return Fixed(ctx, requested, 1024);
    default:
        rSetLastError(ctx, NTE_FAIL);
        return 0;
    }
}

// ---- Creation ---------------------------------------------------------------------------------------------

// CRYPT_PREGEN only in a verify-only context, where a `keySpec` asks for an ephemeral pair.
bool check_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD request, DWORD flags, bool *ephemeral) {
    *ephemeral = false;
    if (!IsKeySpec(request)) return true;
    if (!IsVerifyContext(container)) {
        if ((flags & CRYPT_KEY_CREATE_PREGEN) == 0) return true;
        KEY_REFUSE(ctx, NTE_BAD_FLAGS, "CRYPT_PREGEN not supported");
        return false;
    }
    *ephemeral = true;
    return true;
}

// A new user key must not replace a stored one. A verify-only context lends its own cached pair, which is
// left alone; a key opened from the carrier is a fresh object and goes again.
bool NoUserKeyYet(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD request) {
    rSetLastError(ctx, 0);
    void *existing = OpenUserKey(ctx, container, request, kOpenExisting);
    if (existing != nullptr) {
        const bool lent = existing == container->verifyKeys[0] || existing == container->verifyKeys[1];
        if (!lent) DestroyCryptObject(ctx, container, AsHeader(existing));
        rSetLastError(ctx, NTE_EXISTS);
        return false;
    }
    // A lookup that found nothing may leave no code at all.
    const DWORD code = ctx->lastError;
    if (code != 0 && code != NTE_NO_KEY && code != NTE_BAD_KEYSET) return false;
    rSetLastError(ctx, 0);
    return true;
}

bool CarrierKeepsKeys(_CRYPT_CONTAINER_ *container) {
    return container->carrier != nullptr && !KvCCarrierFunctions()->kcar_is_old_csp(container);
}

// Whether a public key on this curve carries its digest parameter set.
DWORD WriteDigestParams(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *curve) {
    const DWORD mode = ctx->provider != nullptr ? static_cast<DWORD>(ctx->provider->WritePublicKeyParams) : 0;
    if (curve == nullptr || curve->oid == nullptr || curve->oid->count > ASN_K_MAXSUBIDS)
        return ShouldWriteDigestParamSet(nullptr, mode);
    ASN1OBJID oid{};
    oid.numids = curve->oid->count;
    for (DWORD i = 0; i < oid.numids; ++i) oid.subid[i] = curve->oid->arcs[i];
    return static_cast<DWORD>(ShouldWriteDigestParamSet(&oid, mode));
}

DWORD PairFlags(DWORD privateBits, DWORD flags) { return (privateBits << CRYPT_KEY_LENGTH_SHIFT) | (flags & 0xFFFFu); }

bool SeedGeneratorForCreation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    if (make_sure_PRSG_physically_initialized(ctx, container)) return true;
    KVC_TRACE_ERROR(ctx, "random generator not initialized");
    return false;
}

bool SelectPairParams(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, CRYPT_PARAMS **hashParams,
                      CRYPT_PARAMS **cipherParams) {
    *hashParams = container->keyParams[0];
    *cipherParams = nullptr;
    if (*hashParams != nullptr || IsEcdsa(algId)) return true;
    if (!AlgIdOneOf({0x2E23, 0x2E49, 0x2E3D, 0xAA24, 0xAA42, 0xAA46}, algId)) {
        KEY_REFUSE(ctx, NTE_BAD_KEYSET, "BAD_KEYSET");
        return false;
    }
    *hashParams = get_def_hash_params_by_algid(container, algId);
    *cipherParams = get_def_cipher_params_by_algid(container, algId);
    if (*hashParams != nullptr && *cipherParams != nullptr) return true;
    KEY_REFUSE(ctx, NTE_BAD_KEYSET, "pContainer->pCarrierHashParms");
    return false;
}

// A key pair kept by a functional key carrier: with 0x4000 the provider makes the pair when the carrier
// takes a key from outside (and caches it), otherwise the card makes it.
CRYPT_KEY_OBJECT *CreateCarrierPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                    DWORD flags, DWORD pairFlags, CRYPT_PARAMS *curve, CRYPT_PARAMS *hashParams,
                                    CRYPT_PARAMS *cipherParams) {
    const KvCKeyFamilies &f = Families();
    if (f.create_fkc_key_with_extensions == nullptr) return static_cast<CRYPT_KEY_OBJECT *>(NotBuilt(ctx));
    bool providerMade = false;
    if ((flags & CRYPT_KEY_CREATE_ARCHIVABLE) != 0) {
        DWORD able = 0;
        if (const DWORD rc = KvCCarrierFunctions()->kcar_is_able_set_key(ctx, container, &able); rc != 0) {
            KEY_REFUSE(ctx, rc, "kcar_is_able_set_key fail");
            return nullptr;
        }
        if (able != 0 && f.create_random_key != nullptr) {
            CRYPT_KEY_OBJECT *pair =
                f.create_random_key(ctx, container, keySpec, algId, pairFlags, curve, hashParams, cipherParams);
            if (pair != nullptr) {
                void *&slot = container->verifyKeys[keySpec == AT_SIGNATURE ? 0 : 1];
                DestroyKeyPairCommon(ctx, slot);
                slot = pair;
                providerMade = true;
            }
        }
    }
    if (!providerMade) pairFlags &= ~kFkcLengthBits;
    return f.create_fkc_key_with_extensions(ctx, container, algId, pairFlags, curve, cipherParams, keySpec, TRUE,
                                            WriteDigestParams(ctx, curve));
}

CRYPT_KEY_OBJECT *create_one_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                 DWORD length, DWORD flags) {
    CRYPT_PARAMS *curve = get_ec_params_by_algid(ctx, container, algId, length);
    if (curve == nullptr) {
        KEY_REFUSE(ctx, NTE_BAD_KEYSET, "BAD_KEYSET");
        return nullptr;
    }
    CRYPT_PARAMS *hashParams = nullptr;
    CRYPT_PARAMS *cipherParams = nullptr;
    if (!SelectPairParams(ctx, container, algId, &hashParams, &cipherParams)) return nullptr;
    const DWORD pairFlags = PairFlags(length / 2, flags);
    if (keySpec != 0 && CarrierKeepsKeys(container))
        return CreateCarrierPair(ctx, container, algId, keySpec, flags, pairFlags, curve, hashParams, cipherParams);
    const KvCKeyFamilies &f = Families();
    if (f.create_random_key == nullptr || (keySpec != 0 && f.write_key_to_carrier == nullptr))
        return static_cast<CRYPT_KEY_OBJECT *>(NotBuilt(ctx));
    CRYPT_KEY_OBJECT *pair =
        f.create_random_key(ctx, container, keySpec, algId, pairFlags, curve, hashParams, cipherParams);
    if (pair == nullptr) {
        KVC_TRACE_ERROR(ctx, "pNewKeyPair");
        return nullptr;
    }
    if (keySpec != 0 && !f.write_key_to_carrier(ctx, container, pair, keySpec)) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairCommon(ctx, pair);
        rSetLastError(ctx, code);
        return nullptr;
    }
    return Register(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, pair);
}

bool DrawPhysicalSeed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    auto *seed = static_cast<BYTE *>(rAllocMemory(ctx, kSeedBufferBytes, KV_POOL_DATA));
    if (seed == nullptr) {
        KEY_REFUSE(ctx, NTE_NO_MEMORY, "hard_rng_bytes");
        return false;
    }
    bool ok = DSRFInitRSG(ctx, ctx->provider->generator, container->acquireFlags, 0, 0, seed, kSeedBufferBytes);
    if (!ok) {
        KVC_TRACE_ERROR(ctx, "DSRFInitRSG");
    } else if (!(ok = InitPRSG(ctx, container->generator, nullptr, nullptr, seed, 0, 0))) {
        KVC_TRACE_ERROR(ctx, "InitPRSG");
    }
    zt::SecureWipe(seed, kSeedBufferBytes);
    rFreeMemory(ctx, seed, KV_POOL_DATA);
    return ok;
}

CRYPT_KEY_OBJECT *create_rsa_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                 DWORD length, DWORD flags) {
    const KvCKeyFamilies &f = Families();
    if (f.CreateRsaKeyPair == nullptr || (keySpec != 0 && f.WriteRsaKeyPairToContainer == nullptr))
        return static_cast<CRYPT_KEY_OBJECT *>(NotBuilt(ctx));
    if (keySpec != 0 ? !DrawPhysicalSeed(ctx, container) : !SeedGeneratorForCreation(ctx, container)) return nullptr;
    CRYPT_KEY_OBJECT *pair = f.CreateRsaKeyPair(ctx, container, nullptr, 0, keySpec, algId, CRYPT_KEY_PAIR_PERMISSIONS,
                                                PairFlags(length, flags));
    if (pair == nullptr) {
        KVC_TRACE_ERROR(ctx, "pCreateObj");
        return nullptr;
    }
    if (keySpec != 0 && !f.WriteRsaKeyPairToContainer(ctx, container, pair)) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairCommon(ctx, pair);
        rSetLastError(ctx, code);
        return nullptr;
    }
    return Register(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, pair);
}

// An ephemeral exchange pair: the container's generator takes in the compound time first.
CRYPT_KEY_OBJECT *CreateEphemeralPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD length,
                                      DWORD flags) {
    if (algId == 0xAE06 && (flags & CRYPT_KEY_CREATE_PREGEN) != 0) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return nullptr;
    }
    // The other exchange ids have no ephemeral form.
    if (!AlgIdOneOf({0xAA25, 0xAA43, 0xAA47, 0xAE06}, algId)) return static_cast<CRYPT_KEY_OBJECT *>(NotBuilt(ctx));
    const KvCKeyFamilies &f = Families();
    auto *seed = static_cast<BYTE *>(rAllocMemory(ctx, kSeedBufferBytes, KV_POOL_DATA));
    if (seed == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    uint64_t now = 0;
    bool ok = KvCGetCompoundTime(ctx, &now) == 0;
    if (!ok) {
        KEY_REFUSE(ctx, NTE_FAIL, "KvCGetCompoundTime failed");
    } else {
        std::memcpy(seed, &now, sizeof now);
        if (PRSGIsRandomInited(container->generator) &&
            !(ok = InitPRSG(ctx, container->generator, nullptr, nullptr, seed, 0, 0)))
            KVC_TRACE_ERROR(ctx, "InitPRSG failed");
    }
    zt::SecureWipe(seed, kSeedBufferBytes);
    rFreeMemory(ctx, seed, KV_POOL_DATA);
    if (!ok) return nullptr;
    // The GOST ephemeral ids take the container's default DH set; ECDH has none and its curve goes by size.
    CRYPT_PARAMS *curve = get_ec_params_by_algid(ctx, container, algId, length);
    const DWORD writeDigest = WriteDigestParams(ctx, algId == 0xAE06 ? nullptr : curve);
    CRYPT_KEY_OBJECT *pair =
        f.CreateKeyPair(ctx, container, nullptr, 0, 0, algId, nullptr, CRYPT_KEY_PAIR_PERMISSIONS,
                        PairFlags(length / 2, flags), nullptr, nullptr, curve, nullptr, nullptr, writeDigest);
    return Register(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, pair);
}

bool AcceptedSessionAlgorithm(ALG_ID algId) {
    return AlgIdOneOf({0x6601, 0x6602, 0x6603, 0x6609, 0x660E, 0x660F, 0x6610, 0x6615, 0x661E, 0x6622, 0x6630, 0x6631,
                       0x6801, 0x6C03, 0x6C07},
                      algId);
}

bool AcceptedHashAlgorithm(ALG_ID algId) {
    return (algId >= 0x8001 && algId <= 0x8005) || (algId >= 0x8008 && algId <= 0x800A) ||
           (algId >= 0x800C && algId <= 0x800E) || (algId >= 0x801E && algId <= 0x8022) ||
           AlgIdOneOf({0x8027, 0x8028, 0x802F, 0x8031, 0x8042, 0x811D, 0x9032, 0x9033}, algId) ||
           (algId >= 0x8034 && algId <= 0x8040) || (algId >= 0x804A && algId <= 0x804C);
}

void *CreateHashBranch(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD flags, void *base) {
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, container, algId, base, flags, nullptr);
    if (hash == nullptr) {
        KVC_TRACE_ERROR(ctx, "CreateHash fail");
        return nullptr;
    }
    return Register(ctx, container, algId, CRYPT_OBJECT_KIND_HASH, hash);
}

CRYPT_KEY_OBJECT *CreateSession(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, ALG_ID classAlgId,
                                DWORD flags, void *base) {
    const KvCKeyFamilies &f = Families();
    if (f.CreateSessionKey == nullptr) return static_cast<CRYPT_KEY_OBJECT *>(NotBuilt(ctx));
    CRYPT_KEY_OBJECT *key = f.CreateSessionKey(ctx, container, algId, flags, base, CRYPT_SESSION_KEY_ORIGIN_NEW,
                                               CRYPT_SESSION_KEY_PERMISSIONS);
    if (key == nullptr) {
        KVC_TRACE_ERROR(ctx, "CreateSessionKey fail");
        return nullptr;
    }
    return Register(ctx, container, classAlgId, CRYPT_OBJECT_KIND_KEY, key);
}

const TLS_KEY_SUITE *TlsSuite(void *base) {
    const KvCKeyFamilies &f = Families();
    return f.TlsSuiteOf != nullptr ? f.TlsSuiteOf(static_cast<CRYPT_HASH_OBJECT *>(base)) : nullptr;
}

CRYPT_KEY_OBJECT *CreateTlsObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD flags,
                                  void *base) {
    const KvCKeyFamilies &f = Families();
    switch (algId) {
    case CALG_TLS_MAC_KEY_PSEUDO: {
        // Registered under the class of the key it is (a generic secret or a GOST cipher key), never under the
        // hash class of a digest, whose destructor would take it for a hash.
        ALG_ID keyAlgId = 0;
        getTLSIntegrityFuncKeySize(TlsSuite(base)->macAlgId, &keyAlgId);
        return CreateSession(ctx, container, algId, keyAlgId, flags, base);
    }
    case CALG_TLS_ENCRYPTION_KEY_PSEUDO:
        return CreateSession(ctx, container, algId, TlsSuite(base)->cipherAlgId, flags, base);
    case CALG_TLS_MASTER_KEY: {
        if (f.CreateMasterKey == nullptr) return static_cast<CRYPT_KEY_OBJECT *>(NotBuilt(ctx));
        CRYPT_KEY_OBJECT *key = f.CreateMasterKey(ctx, container, flags, CRYPT_MASTER_KEY_PERMISSIONS);
        if (key == nullptr) {
            KVC_TRACE_ERROR(ctx, "CreateMasterKey fail");
            return nullptr;
        }
        return Register(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, key);
    }
    default:
        KEY_REFUSE(ctx, NTE_BAD_ALGID, "check AlgId fail");
        return nullptr;
    }
}

// Whether the constructor an ephemeral object of this algorithm needs is there.
bool FamilyBuilt(ALG_ID algId) {
    const KvCKeyFamilies &f = Families();
    switch (ClassOf(algId)) {
    case CRYPT_OBJECT_CLASS_TLS:
        if (algId == CALG_TLS_MASTER_HASH) return true;
        if (algId == CALG_TLS_MASTER_KEY) return f.CreateMasterKey != nullptr;
        if (algId == CALG_TLS_MAC_KEY_PSEUDO || algId == CALG_TLS_ENCRYPTION_KEY_PSEUDO)
            return f.CreateSessionKey != nullptr;
        return true;
    case CRYPT_OBJECT_CLASS_EXCHANGE:
        return f.CreateKeyPair != nullptr;
    default:
        return f.CreateSessionKey != nullptr;
    }
}

void *create_ephem_object(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD length, DWORD flags,
                          void *base) {
    const DWORD objectClass = ClassOf(algId);
    if (objectClass == CRYPT_OBJECT_CLASS_HASH) {
        if (AcceptedHashAlgorithm(algId)) return CreateHashBranch(ctx, container, algId, flags, base);
        KEY_REFUSE(ctx, NTE_BAD_ALGID, "check AlgId fail");
        return nullptr;
    }
    const bool keyClass = objectClass == CRYPT_OBJECT_CLASS_TLS || objectClass == CRYPT_OBJECT_CLASS_SESSION ||
                          objectClass == CRYPT_OBJECT_CLASS_EXCHANGE || objectClass == CRYPT_OBJECT_CLASS_VENDOR;
    if (!keyClass) {
        KEY_REFUSE(ctx, NTE_BAD_ALGID, "BAD_ALGID fail");
        return nullptr;
    }
    // A family not built yet refuses before the generator is touched.
    if (!FamilyBuilt(algId)) return NotBuilt(ctx);
    if (base == nullptr && !SeedGeneratorForCreation(ctx, container)) return nullptr;
    const DWORD sized = (length << CRYPT_KEY_LENGTH_SHIFT) | (flags & 0xFFFFu);
    switch (objectClass) {
    case CRYPT_OBJECT_CLASS_TLS:
        if (algId == CALG_TLS_MASTER_HASH) return CreateHashBranch(ctx, container, algId, flags, base);
        return CreateTlsObject(ctx, container, algId, sized, base);
    case CRYPT_OBJECT_CLASS_SESSION:
        if (!AcceptedSessionAlgorithm(algId)) {
            KEY_REFUSE(ctx, NTE_BAD_ALGID, "check AlgId fail");
            return nullptr;
        }
        return CreateSession(ctx, container, algId, algId, sized, base);
    case CRYPT_OBJECT_CLASS_VENDOR:
        return CreateSession(ctx, container, algId, algId, sized, base);
    default:
        return CreateEphemeralPair(ctx, container, algId, length, flags);
    }
}

// The length of a key taken from a TLS master hash: the MAC key of its suite, or its cipher's key.
DWORD TlsKeyLength(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *base) {
    const auto *hash = static_cast<const CRYPT_HASH_OBJECT *>(base);
    if (hash == nullptr || hash->header.kind != CRYPT_OBJECT_KIND_HASH || hash->algId != CALG_TLS_MASTER_HASH) {
        rSetLastError(ctx, NTE_BAD_HASH);
        return 0;
    }
    if (Families().TlsSuiteOf == nullptr) {
        rSetLastError(ctx, NTE_BAD_ALGID);
        return 0;
    }
    const TLS_KEY_SUITE *suite = TlsSuite(base);
    if (suite == nullptr) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return 0;
    }
    if (algId == CALG_TLS_MAC_KEY_PSEUDO) {
        // The MAC key is checked as the key type it is made of: a generic secret, or the GOST cipher's key.
        ALG_ID keyAlgId = 0;
        const DWORD bits = getTLSIntegrityFuncKeySize(suite->macAlgId, &keyAlgId) * 8;
        if (bits == 0) {
            rSetLastError(ctx, NTE_BAD_ALGID);
            return 0;
        }
        return get_key_length(ctx, container, bits << CRYPT_KEY_LENGTH_SHIFT, keyAlgId);
    }
    return get_key_length(ctx, container, suite->cipherKeyBits << CRYPT_KEY_LENGTH_SHIFT, suite->cipherAlgId);
}

// ---- Duplication, destruction, completion ------------------------------------------------------------------

bool KnownDestroyClass(const _CRYPT_OBJECT_HEADER_ *object) {
    switch (object->objectClass) {
    case CRYPT_OBJECT_CLASS_SIGNATURE:
    case CRYPT_OBJECT_CLASS_EXCHANGE:
    case CRYPT_OBJECT_CLASS_SESSION:
    case CRYPT_OBJECT_CLASS_VENDOR:
    case CRYPT_OBJECT_CLASS_HASH:
        return true;
    case CRYPT_OBJECT_CLASS_TLS:
        return object->algId == CALG_TLS_MASTER_HASH || object->algId == CALG_TLS_MASTER_KEY;
    default:
        return false;
    }
}

void ForgetCachedPair(_CRYPT_CONTAINER_ *container, const void *pair) {
    for (void *&slot : container->verifyKeys)
        if (slot == pair) slot = nullptr;
}

// Frees an object that no longer belongs to its container, by its class.
void DestroyByClass(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object) {
    const KvCKeyFamilies &f = Families();
    CRYPT_KEY_OBJECT *key = AsKey(object);
    switch (object->objectClass) {
    case CRYPT_OBJECT_CLASS_HASH:
        DestroyHash(ctx, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
        return;
    case CRYPT_OBJECT_CLASS_TLS:
        if (object->algId == CALG_TLS_MASTER_HASH)
            DestroyHash(ctx, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
        else if (f.DestroyMasterKey != nullptr)
            f.DestroyMasterKey(ctx, key);
        return;
    case CRYPT_OBJECT_CLASS_SESSION:
    case CRYPT_OBJECT_CLASS_VENDOR:
        if (f.DestroySessionKey != nullptr) f.DestroySessionKey(ctx, key);
        return;
    default:
        DestroyKeyPairCommon(ctx, key);
        return;
    }
}

void *DuplicateByClass(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object) {
    const KvCKeyFamilies &f = Families();
    CRYPT_KEY_OBJECT *key = AsKey(object);
    switch (object->objectClass) {
    case CRYPT_OBJECT_CLASS_SIGNATURE:
    case CRYPT_OBJECT_CLASS_EXCHANGE: {
        auto duplicate = IsRsa(object->algId) ? f.DuplicateRsaKeyPair : f.DuplicateKeyPair;
        return duplicate != nullptr ? duplicate(ctx, container, key) : NotBuilt(ctx);
    }
    case CRYPT_OBJECT_CLASS_TLS:
        // A TLS master hash is a hash object: it is copied as one.
        if (object->kind == CRYPT_OBJECT_KIND_HASH)
            return DuplicateHash(ctx, container, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
        return f.DuplicateMasterKey != nullptr ? f.DuplicateMasterKey(ctx, container, key) : NotBuilt(ctx);
    case CRYPT_OBJECT_CLASS_SESSION:
    case CRYPT_OBJECT_CLASS_VENDOR:
        return f.DuplicateSessionKey != nullptr ? f.DuplicateSessionKey(ctx, container, key) : NotBuilt(ctx);
    case CRYPT_OBJECT_CLASS_HASH:
        return DuplicateHash(ctx, container, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
    default:
        return NotBuilt(ctx);
    }
}

// The material of a deferred user key from the carrier, checked: the public point too when asked for.
bool LoadMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, KeyMaterial *privateMaterial,
                  KeyMaterial *publicMaterial) {
    if (!KvCCarrierFunctions()->kcar_get_material_with_public(ctx, container, container->carrier, privateMaterial,
                                                              publicMaterial, keySpec)) {
        KVC_TRACE_ERROR(ctx, "kcar_get_material_with_public fail");
        return false;
    }
    CheckKeyMaterial(privateMaterial);
    if (publicMaterial != nullptr) CheckKeyMaterial(publicMaterial);
    return true;
}

bool CompleteRsaUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    const KvCKeyFamilies &f = Families();
    if (key->keySpec == 0) return false;
    if (f.DecodePkcs15RsaPrivateKeyObject == nullptr) return NotBuilt(ctx) != nullptr;
    // The carrier fills a material of the stored form's length.
    DWORD storedLength = 0;
    if (!KvCCarrierFunctions()->kcar_get_priv_keylen(ctx, container, key->keySpec, &storedLength) ||
        storedLength == 0) {
        KEY_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_priv_keylen");
        return false;
    }
    KeyMaterial *holder = CreateUserKeyMaterial(ctx, container->generator, nullptr, storedLength, kMaterialPrivate,
                                                KEY_MASK_ADD2, nullptr, 0);
    if (holder == nullptr) {
        KEY_REFUSE(ctx, NTE_NO_MEMORY, "pSecretMaterial");
        return false;
    }
    const bool ok = LoadMaterial(ctx, container, key->keySpec, holder, nullptr) &&
                    f.DecodePkcs15RsaPrivateKeyObject(ctx, key, reinterpret_cast<const BYTE *>(holder));
    DestroyKeyMaterial(ctx, holder);
    return ok;
}

bool CompleteSymmetricKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          KeyMaterial *material) {
    const KvCKeyFamilies &f = Families();
    if (f.SetSessionKeyMaterial == nullptr) return NotBuilt(ctx) != nullptr;
    if (!LoadMaterial(ctx, container, AT_KEYEXCHANGE, material, nullptr)) return false;
    if (!RemaskKeyMaterialAnyEx(ctx, container->generator, material, nullptr, material->maskType)) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, container->generator, material, 1);
    if (copy == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    if (!f.SetSessionKeyMaterial(ctx, key, material, copy)) {
        DestroyKeyMaterial(ctx, copy);
        return false;
    }
    key->flags &= ~CRYPT_KEY_PRIVATE_NOT_LOADED;
    return true;
}

bool CompletePair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, KeyMaterial *material,
                  DWORD privateLength) {
    auto *pair = static_cast<CRYPT_KEY_PAIR *>(key->payload);
    if (key->keySpec == 0 || pair == nullptr) {
        KVC_TRACE_ERROR(ctx, "keypair keyspec undefined");
        rSetLastError(ctx, NTE_BAD_KEY);
        return false;
    }
    KeyMaterial *point = CreateUserKeyMaterial(ctx, container->generator, nullptr, 2 * privateLength, kMaterialPoint,
                                               kPointMaskType, nullptr, 0);
    if (point == nullptr) {
        KEY_REFUSE(ctx, NTE_NO_MEMORY, "pPublicMaterial");
        return false;
    }
    if (!LoadMaterial(ctx, container, key->keySpec, material, point)) {
        DestroyKeyMaterial(ctx, point);
        return false;
    }
    if (material->parameterOid == nullptr && pair->curveParams != nullptr)
        material->parameterOid = pair->curveParams->oid;
    DestroyKeyMaterial(ctx, pair->privateKey);
    DestroyKeyMaterial(ctx, pair->publicKey);
    pair->privateKey = material;
    pair->publicKey = point;
    key->flags &= ~(CRYPT_KEY_PRIVATE_NOT_LOADED | CRYPT_KEY_PUBLIC_NOT_LOADED);
    return true;
}

bool IsDeferredSymmetric(ALG_ID algId) {
    return AlgIdOneOf({0x661E, 0x661F, 0x6620, 0x6621, 0x6626, 0x6628, 0x662D, 0x801F}, algId);
}

bool IsCurvePair(ALG_ID algId) {
    return AlgIdOneOf({0x2203, 0x2E23, 0x2E3D, 0x2E49, 0xAA05, 0xAA24, 0xAA42, 0xAA46}, algId);
}

// What the containers borrow from this layer.
void *OpenStoredUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD openFlags) {
    const KvCKeyFamilies &f = Families();
    if (f.CreateUserCryptObject == nullptr) {
        rSetLastError(ctx, NTE_NO_KEY);
        return nullptr;
    }
    return f.CreateUserCryptObject(ctx, container, keySpec, 0, openFlags);
}

const KvCKeyObjectFunctions kKeyObjects = {OpenStoredUserKey, DuplicateCryptObject, DestroyKeyPairCommon};

}  // namespace

extern "C" {

void KvCInstallKeyFamilies(const KvCKeyFamilies *families) {
    installedFamilies.store(families, std::memory_order_release);
}

const KvCKeyFamilies *KvCKeyFamilyTable(void) { return &Families(); }

KvCKeyFamilies *KvCBuiltKeyFamilies(void) { return &builtFamilies; }

DWORD KvCWriteDigestParams(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *curve) { return WriteDigestParams(ctx, curve); }

void InstallKeyObjects(void) { KvCInstallKeyObjectFunctions(&kKeyObjects); }

DWORD get_key_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags, ALG_ID algId) {
    const DWORD requested = flags >> CRYPT_KEY_LENGTH_SHIFT;
    if (IsKeySpec(algId)) return KeySpecLength(ctx, container, requested);
    switch (algId) {
    case 0x2203:
    case 0xAA05:
    case 0xAE06:
        return EcLength(ctx, requested);
    case 0x2400:
    case 0xA400:
        return Ranged(ctx, requested, 1024, 384, 16384);
    case 0x2E23:
    case 0x2E49:
    case 0xAA24:
    case 0xAA25:
    case 0xAA46:
    case 0xAA47:
        return Fixed(ctx, requested, 512);
    case 0x2E3D:
    case 0xAA42:
    case 0xAA43:
        return Fixed(ctx, requested, 1024);
    case CALG_TLS_MASTER_KEY:
        return requested == 0 ? 384 : requested == 256 || requested == 384 ? requested : BadLength(ctx);
    case 0x6601:
        return Fixed(ctx, requested, 64);
    case 0x6602:
    case 0x6801:
        return Ranged(ctx, requested, 128, 40, 128);
    case 0x6603:
    case 0x660F:
        return Fixed(ctx, requested, 192);
    case 0x6609:
    case 0x660E:
        return Fixed(ctx, requested, 128);
    case 0x6615:
        return Ranged(ctx, requested, 64, 8, 4096);
    case 0x6622:
        return Fixed(ctx, requested, 512);
    default:
        return Fixed(ctx, requested, 256);
    }
}

void *CreateCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID request, DWORD flags, void *base) {
    DWORD length = 0;
    if (ClassOf(request) != CRYPT_OBJECT_CLASS_HASH && request != CALG_TLS_MASTER_HASH) {
        const bool tlsKey = request == CALG_TLS_MAC_KEY_PSEUDO || request == CALG_TLS_ENCRYPTION_KEY_PSEUDO;
        length = tlsKey ? TlsKeyLength(ctx, container, request, base) : get_key_length(ctx, container, flags, request);
        if (length == 0) return nullptr;
    }
    bool ephemeral = false;
    if (!check_flags(ctx, container, request, flags, &ephemeral)) return nullptr;
    if ((IsKeySpec(request) || request == CRYPT_KEYSPEC_UEC_MASTER) && !NoUserKeyYet(ctx, container, request))
        return nullptr;
    const DWORD keySpec = IsKeySpec(request) ? request : 0;
    ALG_ID algId = request;
    if (request == CRYPT_KEYSPEC_UEC_MASTER) algId = CALG_UEC_MASTER;
    if (request == AT_SIGNATURE) algId = container->signatureAlgId;
    if (request == AT_KEYEXCHANGE) algId = container->exchangeAlgId;
    if (ephemeral && !CarrierKeepsKeys(container)) {
        KEY_REFUSE(ctx, NTE_PERM, "CRYPT_VERIFYCONTEXT supported for AT_SIGNATURE/AT_KEYEXCHANGE keys fail");
        return nullptr;
    }
    const KvCKeyFamilies &f = Families();
    switch (algId) {
    case CALG_UEC_MASTER:
        if (f.CreateUECMaster == nullptr) return NotBuilt(ctx);
        return f.CreateUECMaster(ctx, container, algId, IsVerifyContext(container) ? 0 : CRYPT_KEYSPEC_UEC_MASTER, base,
                                 flags);
    case 0x2E23:
    case 0x2E49:
    case 0x2E3D:
    case 0xAA24:
    case 0xAA42:
    case 0xAA46:
    case 0x2203:
    case 0xAA05:
        if ((algId == 0x2E23 || algId == 0xAA24) && f.warning_for_2001_keys != nullptr &&
            !f.warning_for_2001_keys(ctx, container, TRUE))
            return nullptr;
        return create_one_key(ctx, container, algId, keySpec, length, flags);
    case 0x2400:
    case 0xA400:
        return create_rsa_key(ctx, container, algId, keySpec, length, flags);
    default:
        return create_ephem_object(ctx, container, algId, length, flags, base);
    }
}

void *DuplicateCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *object) {
    if (container == nullptr || object == nullptr) return nullptr;
    _CRYPT_OBJECT_HEADER_ *source = AsHeader(object);
    void *copy = DuplicateByClass(ctx, container, source);
    if (copy == nullptr) return nullptr;
    _CRYPT_OBJECT_HEADER_ *header = AsHeader(copy);
    header->handle = 0;
    header->handleIssued = 0;
    AddCryptObjToContainer(ctx, container, header->algId, source->kind, header);
    return copy;
}

BOOL DestroyCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object) {
    if (!KnownDestroyClass(object)) {
        rSetLastError(ctx, NTE_BAD_TYPE);
        return FALSE;
    }
    // A hash still ends its carrier twin while the carrier is open.
    if (object->kind == CRYPT_OBJECT_KIND_HASH)
        zt::provider::EndCarrierHash(ctx, container, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
    if (!DelCryptObjFromContainer(ctx, container, object)) return TRUE;
    const DWORD objectClass = object->objectClass;
    if (objectClass == CRYPT_OBJECT_CLASS_SIGNATURE || objectClass == CRYPT_OBJECT_CLASS_EXCHANGE)
        ForgetCachedPair(container, object);
    DestroyByClass(ctx, object);
    return TRUE;
}

void DestroyKeyPairCommon(_KV_CALL_CTX_ *ctx, void *keyPair) {
    if (keyPair == nullptr) return;
    const KvCKeyFamilies &f = Families();
    auto destroy = IsRsa(AsHeader(keyPair)->algId) ? f.DestroyRsaKeyPair : f.DestroyKeyPair;
    if (destroy != nullptr) destroy(ctx, AsKey(keyPair));
}

LONG AddCryptObjToContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD kind,
                            _CRYPT_OBJECT_HEADER_ *object) {
    object->objectClass = ClassOf(algId);
    object->kind = kind;
    object->links[0] = 0;
    object->links[1] = 0;
    if (container == nullptr) return 0;
    TODO_XXX_NOBOUNDSCHECKER_AddLockFreeList(ctx, object, container);
    return KvC_INTERLOCKED_INCREMENT(ctx, &container->objectCount);
}

BOOL DelCryptObjFromContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object) {
    if (container == nullptr) return FALSE;
    const DWORD rc = TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList(ctx, object, container);
    KvC_INTERLOCKED_DECREMENT(ctx, &container->objectCount);
    if (rc != 0) {
        KVC_TRACE_ERROR(ctx, ": TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList:%d FAIL", static_cast<int>(rc));
        rSetLastError(ctx, ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    return TRUE;
}

BOOL CompleteUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || (key->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) == 0) return TRUE;
    rSetLastError(ctx, 0);
    const ALG_ID algId = key->header.algId;
    if (IsRsa(algId)) {
        if (CompleteRsaUserKey(ctx, container, key)) return TRUE;
        KVC_TRACE_ERROR(ctx, "CompleteRsaUserKey fail");
        return FALSE;
    }
    const bool symmetric = IsDeferredSymmetric(algId);
    const bool curvePair = IsCurvePair(algId);
    if (!symmetric && !curvePair) return TRUE;
    // A pair's byte length is that of its public point; a symmetric key is loaded whole.
    DWORD privateLength = symmetric ? key->keyLength : key->keyLength / 2;
    if (IsEcdsa(algId))
        privateLength = (privateLength + kCurvePrivateAlign - 1) / kCurvePrivateAlign * kCurvePrivateAlign;
    KeyMaterial *material = CreateUserKeyMaterial(ctx, container->generator, nullptr, privateLength, kMaterialPrivate,
                                                  KEY_MASK_ADD32, nullptr, 0);
    if (material == nullptr) {
        KEY_REFUSE(ctx, NTE_NO_MEMORY, "pSecretMaterial");
        return FALSE;
    }
    const bool done = symmetric ? CompleteSymmetricKey(ctx, container, key, material)
                                : CompletePair(ctx, container, key, material, privateLength);
    if (done) return TRUE;
    const DWORD code = rGetLastError(ctx);
    DestroyKeyMaterial(ctx, material);
    rSetLastError(ctx, code);
    return FALSE;
}

}  // extern "C"
