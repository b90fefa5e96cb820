// The object layer over keys and hashes: creation by algorithm or `keySpec` with its checks in order, the
// family dispatch of creation, duplication and destruction, registration with the container, the deferred
// load of user keys and the key-length rules. The families (session keys, key pairs, RSA, TLS and UEC
// master keys, stored user keys) lend their constructors through one table; until a family is built its
// algorithms are refused with NTE_BAD_ALGID.
#include <atomic>
#include <cstring>

#include <algid_convert.h>
#include <capi/algorithms.h>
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
#include "provider/pool_secret.h"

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

bool IsKeySpec(DWORD request) { return request == AT_KEYEXCHANGE || request == AT_SIGNATURE; }

CRYPT_KEY_OBJECT *AsKey(void *object) { return static_cast<CRYPT_KEY_OBJECT *>(object); }
_CRYPT_OBJECT_HEADER_ *AsHeader(void *object) { return static_cast<_CRYPT_OBJECT_HEADER_ *>(object); }

template <typename T>
T *Register(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID classAlgId, DWORD kind, T *object) {
    if (object != nullptr) AddCryptObjToContainer(ctx, container, classAlgId, kind, &object->header);
    return object;
}

// ---- Key lengths ----------------------------------------------------------------------------------------

// A length the key cannot have is refused with NTE_BAD_FLAGS and answers 0.
DWORD Fixed(_KV_CALL_CTX_ *ctx, DWORD requested, DWORD only) {
    if (requested == 0 || requested == only) return only;
    return KVC_REFUSE(ctx, NTE_BAD_FLAGS), 0;
}

DWORD Ranged(_KV_CALL_CTX_ *ctx, DWORD requested, DWORD byDefault, DWORD low, DWORD high) {
    if (requested == 0) return byDefault;
    if (requested >= low && requested <= high && requested % 8 == 0) return requested;
    return KVC_REFUSE(ctx, NTE_BAD_FLAGS), 0;
}

// The elliptic-curve sizes: 384, 448, 512 and 768 as given; the other multiples of 64 up to 768 round up.
DWORD EcLength(_KV_CALL_CTX_ *ctx, DWORD requested) {
    if (requested == 0) return 512;
    if (requested < 384 || requested > 768 || requested % 64 != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS), 0;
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
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS, "CRYPT_PREGEN not supported");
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
    *hashParams = KvCKeyParams(container, 0);
    *cipherParams = nullptr;
    if (*hashParams != nullptr || zt::alg::IsEcdsa(algId)) return true;
    if (!zt::alg::IsStaticGostPair(algId)) {
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "BAD_KEYSET");
    }
    *hashParams = get_def_hash_params_by_algid(container, algId);
    *cipherParams = get_def_cipher_params_by_algid(container, algId);
    if (*hashParams != nullptr && *cipherParams != nullptr) return true;
    return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "pContainer->pCarrierHashParms");
}

// A key pair kept by a functional key carrier: with 0x4000 the provider makes the pair when the carrier
// takes a key from outside (and caches it), otherwise the card makes it.
CRYPT_KEY_OBJECT *CreateCarrierPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                    DWORD flags, DWORD pairFlags, CRYPT_PARAMS *curve, CRYPT_PARAMS *hashParams,
                                    CRYPT_PARAMS *cipherParams) {
    const KvCKeyFamilies &f = Families();
    if (f.create_fkc_key_with_extensions == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    bool providerMade = false;
    if ((flags & CRYPT_KEY_CREATE_ARCHIVABLE) != 0) {
        DWORD able = 0;
        if (const DWORD rc = KvCCarrierFunctions()->kcar_is_able_set_key(ctx, container, &able); rc != 0) {
            return KVC_REFUSE(ctx, rc, "kcar_is_able_set_key fail");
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
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "BAD_KEYSET");
    }
    CRYPT_PARAMS *hashParams = nullptr;
    CRYPT_PARAMS *cipherParams = nullptr;
    if (!SelectPairParams(ctx, container, algId, &hashParams, &cipherParams)) return nullptr;
    const DWORD pairFlags = PairFlags(length / 2, flags);
    if (keySpec != 0 && CarrierKeepsKeys(container))
        return CreateCarrierPair(ctx, container, algId, keySpec, flags, pairFlags, curve, hashParams, cipherParams);
    const KvCKeyFamilies &f = Families();
    if (f.create_random_key == nullptr || (keySpec != 0 && f.write_key_to_carrier == nullptr))
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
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
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, kSeedBufferBytes, KV_POOL_DATA);
    BYTE *seed = held.data();
    if (!held) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY, "hard_rng_bytes");
    }
    bool ok = DSRFInitRSG(ctx, ctx->provider->generator, container->acquireFlags, 0, 0, seed, kSeedBufferBytes);
    if (!ok) {
        KVC_TRACE_ERROR(ctx, "DSRFInitRSG");
    } else if (!(ok = InitPRSG(ctx, container->generator, nullptr, nullptr, seed, 0, 0))) {
        KVC_TRACE_ERROR(ctx, "InitPRSG");
    }
    return ok;
}

CRYPT_KEY_OBJECT *create_rsa_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                 DWORD length, DWORD flags) {
    const KvCKeyFamilies &f = Families();
    if (f.CreateRsaKeyPair == nullptr || (keySpec != 0 && f.WriteRsaKeyPairToContainer == nullptr))
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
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
    if (algId == CALG_ECDH_EPHEM && (flags & CRYPT_KEY_CREATE_PREGEN) != 0) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
        return nullptr;
    }
    // The other exchange ids have no ephemeral form.
    if (!zt::alg::IsEphemeral(algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    const KvCKeyFamilies &f = Families();
    zt::SecretBytes held = zt::provider::PoolSecret(ctx, kSeedBufferBytes, KV_POOL_DATA);
    BYTE *seed = held.data();
    if (!held) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    uint64_t now = 0;
    bool ok = KvCGetCompoundTime(ctx, &now) == 0;
    if (!ok) {
        KVC_REFUSE(ctx, NTE_FAIL, "KvCGetCompoundTime failed");
    } else {
        std::memcpy(seed, &now, sizeof now);
        if (PRSGIsRandomInited(container->generator) &&
            !(ok = InitPRSG(ctx, container->generator, nullptr, nullptr, seed, 0, 0)))
            KVC_TRACE_ERROR(ctx, "InitPRSG failed");
    }
    held.reset();
    if (!ok) return nullptr;
    // The GOST ephemeral ids take the container's default DH set; ECDH has none and its curve goes by size.
    CRYPT_PARAMS *curve = get_ec_params_by_algid(ctx, container, algId, length);
    const DWORD writeDigest = WriteDigestParams(ctx, algId == CALG_ECDH_EPHEM ? nullptr : curve);
    CRYPT_KEY_OBJECT *pair =
        f.CreateKeyPair(ctx, container, nullptr, 0, 0, algId, nullptr, CRYPT_KEY_PAIR_PERMISSIONS,
                        PairFlags(length / 2, flags), nullptr, nullptr, curve, nullptr, nullptr, writeDigest);
    return Register(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, pair);
}

bool AcceptedSessionAlgorithm(ALG_ID algId) {
    return AlgIdOneOf({CALG_DES, CALG_RC2, CALG_3DES, CALG_3DES_112, CALG_AES_128, CALG_AES_192, CALG_AES_256,
                       CALG_GENERIC_SECRET, CALG_G28147, CALG_SYMMETRIC_512, CALG_GR3412_2015_M, CALG_GR3412_2015_K,
                       CALG_RC4, CALG_TLS_GOST_MAC_KEY, CALG_TLS_GOST_ENC_KEY},
                      algId);
}

// Every hash object the provider makes but the MGM tag, which only the MGM mode of a key makes.
bool AcceptedHashAlgorithm(ALG_ID algId) {
    return GET_ALG_CLASS(algId) == ALG_CLASS_HASH && zt::alg::IsKnown(algId) && algId != CALG_MGM_TAG;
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
    if (f.CreateSessionKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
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
    case CALG_SCHANNEL_MAC_KEY: {
        // Registered under the class of the key it is (a generic secret or a GOST cipher key), never under the
        // hash class of a digest, whose destructor would take it for a hash.
        ALG_ID keyAlgId = 0;
        getTLSIntegrityFuncKeySize(TlsSuite(base)->macAlgId, &keyAlgId);
        return CreateSession(ctx, container, algId, keyAlgId, flags, base);
    }
    case CALG_SCHANNEL_ENC_KEY:
        return CreateSession(ctx, container, algId, TlsSuite(base)->cipherAlgId, flags, base);
    case CALG_TLS1_MASTER: {
        if (f.CreateMasterKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        CRYPT_KEY_OBJECT *key = f.CreateMasterKey(ctx, container, flags, CRYPT_MASTER_KEY_PERMISSIONS);
        if (key == nullptr) {
            KVC_TRACE_ERROR(ctx, "CreateMasterKey fail");
            return nullptr;
        }
        return Register(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, key);
    }
    default:
        KVC_REFUSE(ctx, NTE_BAD_ALGID, "check AlgId fail");
        return nullptr;
    }
}

// Whether the constructor an ephemeral object of this algorithm needs is there.
bool FamilyBuilt(ALG_ID algId) {
    const KvCKeyFamilies &f = Families();
    switch (zt::alg::ObjectClassOf(algId)) {
    case CRYPT_OBJECT_CLASS_TLS:
        if (algId == CALG_SCHANNEL_MASTER_HASH) return true;
        if (algId == CALG_TLS1_MASTER) return f.CreateMasterKey != nullptr;
        if (algId == CALG_SCHANNEL_MAC_KEY || algId == CALG_SCHANNEL_ENC_KEY) return f.CreateSessionKey != nullptr;
        return true;
    case CRYPT_OBJECT_CLASS_EXCHANGE:
        return f.CreateKeyPair != nullptr;
    default:
        return f.CreateSessionKey != nullptr;
    }
}

void *create_ephem_object(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD length, DWORD flags,
                          void *base) {
    const DWORD objectClass = zt::alg::ObjectClassOf(algId);
    if (objectClass == CRYPT_OBJECT_CLASS_HASH) {
        if (AcceptedHashAlgorithm(algId)) return CreateHashBranch(ctx, container, algId, flags, base);
        return KVC_REFUSE(ctx, NTE_BAD_ALGID, "check AlgId fail");
    }
    const bool keyClass = objectClass == CRYPT_OBJECT_CLASS_TLS || objectClass == CRYPT_OBJECT_CLASS_SESSION ||
                          objectClass == CRYPT_OBJECT_CLASS_EXCHANGE || objectClass == CRYPT_OBJECT_CLASS_VENDOR;
    if (!keyClass) {
        return KVC_REFUSE(ctx, NTE_BAD_ALGID, "BAD_ALGID fail");
    }
    // A family not built yet refuses before the generator is touched.
    if (!FamilyBuilt(algId)) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if (base == nullptr && !SeedGeneratorForCreation(ctx, container)) return nullptr;
    const DWORD sized = (length << CRYPT_KEY_LENGTH_SHIFT) | (flags & 0xFFFFu);
    switch (objectClass) {
    case CRYPT_OBJECT_CLASS_TLS:
        if (algId == CALG_SCHANNEL_MASTER_HASH) return CreateHashBranch(ctx, container, algId, flags, base);
        return CreateTlsObject(ctx, container, algId, sized, base);
    case CRYPT_OBJECT_CLASS_SESSION:
        if (!AcceptedSessionAlgorithm(algId)) {
            return KVC_REFUSE(ctx, NTE_BAD_ALGID, "check AlgId fail");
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
    if (hash == nullptr || hash->header.kind != CRYPT_OBJECT_KIND_HASH || hash->algId != CALG_SCHANNEL_MASTER_HASH) {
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
    if (algId == CALG_SCHANNEL_MAC_KEY) {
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
        return object->algId == CALG_SCHANNEL_MASTER_HASH || object->algId == CALG_TLS1_MASTER;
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
        if (object->algId == CALG_SCHANNEL_MASTER_HASH)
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
        auto duplicate = zt::alg::IsRsa(object->algId) ? f.DuplicateRsaKeyPair : f.DuplicateKeyPair;
        return duplicate != nullptr ? duplicate(ctx, container, key) : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    }
    case CRYPT_OBJECT_CLASS_TLS:
        // A TLS master hash is a hash object: it is copied as one.
        if (object->kind == CRYPT_OBJECT_KIND_HASH)
            return DuplicateHash(ctx, container, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
        return f.DuplicateMasterKey != nullptr ? f.DuplicateMasterKey(ctx, container, key)
                                               : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    case CRYPT_OBJECT_CLASS_SESSION:
    case CRYPT_OBJECT_CLASS_VENDOR:
        return f.DuplicateSessionKey != nullptr ? f.DuplicateSessionKey(ctx, container, key)
                                                : KVC_REFUSE(ctx, NTE_BAD_ALGID);
    case CRYPT_OBJECT_CLASS_HASH:
        return DuplicateHash(ctx, container, reinterpret_cast<CRYPT_HASH_OBJECT *>(object));
    default:
        return KVC_REFUSE(ctx, NTE_BAD_ALGID);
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
    if (f.DecodePkcs15RsaPrivateKeyObject == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    // The carrier fills a material of the stored form's length.
    DWORD storedLength = 0;
    if (!KvCCarrierFunctions()->kcar_get_priv_keylen(ctx, container, key->keySpec, &storedLength) ||
        storedLength == 0) {
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_priv_keylen");
    }
    KeyMaterial *holder = CreateUserKeyMaterial(ctx, container->generator, nullptr, storedLength, kMaterialPrivate,
                                                KEY_MASK_ADD2, nullptr, 0);
    if (holder == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY, "pSecretMaterial");
    }
    const bool ok = LoadMaterial(ctx, container, key->keySpec, holder, nullptr) &&
                    f.DecodePkcs15RsaPrivateKeyObject(ctx, key, reinterpret_cast<const BYTE *>(holder));
    DestroyKeyMaterial(ctx, holder);
    return ok;
}

bool CompleteSymmetricKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          KeyMaterial *material) {
    const KvCKeyFamilies &f = Families();
    if (f.SetSessionKeyMaterial == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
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
        return KVC_REFUSE(ctx, NTE_BAD_KEY, "keypair keyspec undefined");
    }
    KeyMaterial *point = CreateUserKeyMaterial(ctx, container->generator, nullptr, 2 * privateLength, kMaterialPoint,
                                               kPointMaskType, nullptr, 0);
    if (point == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY, "pPublicMaterial");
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
    case CALG_ECDSA:
    case CALG_ECDH:
    case CALG_ECDH_EPHEM:
        return EcLength(ctx, requested);
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX:
        return Ranged(ctx, requested, 1024, 384, 16384);
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_256:
    case CALG_DH_EL_SF:
    case CALG_DH_EL_EPHEM:
    case CALG_DH_GR3410_12_256_SF:
    case CALG_DH_GR3410_12_256_EPHEM:
        return Fixed(ctx, requested, 512);
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_512_EPHEM:
        return Fixed(ctx, requested, 1024);
    case CALG_TLS1_MASTER:
        if (requested == 0) return 384;
        if (requested == 256 || requested == 384) return requested;
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS), 0;
    case CALG_DES:
        return Fixed(ctx, requested, 64);
    case CALG_RC2:
    case CALG_RC4:
        return Ranged(ctx, requested, 128, 40, 128);
    case CALG_3DES:
    case CALG_AES_192:
        return Fixed(ctx, requested, 192);
    case CALG_3DES_112:
    case CALG_AES_128:
        return Fixed(ctx, requested, 128);
    case CALG_GENERIC_SECRET:
        return Ranged(ctx, requested, 64, 8, 4096);
    case CALG_SYMMETRIC_512:
        return Fixed(ctx, requested, 512);
    default:
        return Fixed(ctx, requested, 256);
    }
}

void *CreateCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID request, DWORD flags, void *base) {
    DWORD length = 0;
    if (zt::alg::ObjectClassOf(request) != CRYPT_OBJECT_CLASS_HASH && request != CALG_SCHANNEL_MASTER_HASH) {
        const bool tlsKey = request == CALG_SCHANNEL_MAC_KEY || request == CALG_SCHANNEL_ENC_KEY;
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
        return KVC_REFUSE(ctx, NTE_PERM, "CRYPT_VERIFYCONTEXT supported for AT_SIGNATURE/AT_KEYEXCHANGE keys fail");
    }
    const KvCKeyFamilies &f = Families();
    switch (algId) {
    case CALG_UEC_MASTER:
        if (f.CreateUECMaster == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        return f.CreateUECMaster(ctx, container, algId, IsVerifyContext(container) ? 0 : CRYPT_KEYSPEC_UEC_MASTER, base,
                                 flags);
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_256:
    case CALG_GR3410EL_12_512:
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_256_SF:
    case CALG_ECDSA:
    case CALG_ECDH:
        if ((algId == CALG_GR3410EL || algId == CALG_DH_EL_SF) && f.warning_for_2001_keys != nullptr &&
            !f.warning_for_2001_keys(ctx, container, TRUE))
            return nullptr;
        return create_one_key(ctx, container, algId, keySpec, length, flags);
    case CALG_RSA_SIGN:
    case CALG_RSA_KEYX:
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
    auto destroy = zt::alg::IsRsa(AsHeader(keyPair)->algId) ? f.DestroyRsaKeyPair : f.DestroyKeyPair;
    if (destroy != nullptr) destroy(ctx, AsKey(keyPair));
}

LONG AddCryptObjToContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD kind,
                            _CRYPT_OBJECT_HEADER_ *object) {
    object->objectClass = zt::alg::ObjectClassOf(algId);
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
        return KVC_REFUSE(ctx, ERROR_INTERNAL_ERROR, ": TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList:%d FAIL",
                          static_cast<int>(rc));
    }
    return TRUE;
}

BOOL CompleteUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    if (key == nullptr || (key->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) == 0) return TRUE;
    rSetLastError(ctx, 0);
    const ALG_ID algId = key->header.algId;
    if (zt::alg::IsRsa(algId)) {
        if (CompleteRsaUserKey(ctx, container, key)) return TRUE;
        KVC_TRACE_ERROR(ctx, "CompleteRsaUserKey fail");
        return FALSE;
    }
    // The deferred keys: GOST 28147-89 with its export and diversified forms, its MAC key, and static pairs.
    const bool symmetric =
        zt::alg::IsGost28147Key(algId) ||
        AlgIdOneOf({CALG_DIVERS_G28147, CALG_DIVERS_COUNTER, CALG_DIVERS_KDF, CALG_G28147_IMIT}, algId);
    const bool curvePair = zt::alg::IsCurvePair(algId) && !zt::alg::IsEphemeral(algId);
    if (!symmetric && !curvePair) return TRUE;
    // A pair's byte length is that of its public point; a symmetric key is loaded whole.
    DWORD privateLength = symmetric ? key->keyLength : key->keyLength / 2;
    if (zt::alg::IsEcdsa(algId))
        privateLength = (privateLength + kCurvePrivateAlign - 1) / kCurvePrivateAlign * kCurvePrivateAlign;
    KeyMaterial *material = CreateUserKeyMaterial(ctx, container->generator, nullptr, privateLength, kMaterialPrivate,
                                                  KEY_MASK_ADD32, nullptr, 0);
    if (material == nullptr) {
        return KVC_REFUSE(ctx, NTE_NO_MEMORY, "pSecretMaterial");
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
