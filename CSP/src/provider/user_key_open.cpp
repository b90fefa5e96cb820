// Opening the key pair stored in a container: the stored algorithm, curve, length and attributes read
// from the carrier, the pair made with its material deferred and loaded at once (unless the caller
// defers it or the carrier keeps the key itself), its validity checked and the pair registered.
#include <capi/algorithms.h>
#include <math/curve.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/rsa_keys.h"
#include "provider/uec.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kPregen = 0x40;
constexpr DWORD kDefaultPrivateLength = 32;
constexpr DWORD kStoredAttributeMask = 0xA001;
// The stored key's second attribute word says whether its public key carries the digest parameter set; read
// through an empty mask it would always come back 0, and a key made with the digest set would lose it on reopen.
constexpr DWORD kStoredDigestMask = 0x1;
constexpr DWORD kUserPairPermissions = 0x20018;
constexpr DWORD kUecMasterRequest = 0x80000004;
constexpr DWORD kSymmetricRequest = 0x80000005;

// The stored key a request names: 2 for the signature key, 1 for the exchange key, 0 for none.
DWORD SpecOf(DWORD request) {
    switch (request) {
    case AT_SIGNATURE:
    case CALG_ECDSA:
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_512:
    case CALG_GR3410EL_12_256:
        return AT_SIGNATURE;
    case AT_KEYEXCHANGE:
    case CALG_ECDH:
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_256_SF:
        return AT_KEYEXCHANGE;
    default:
        return 0;
    }
}

// The container's hash set must suit a GOST algorithm: kind 30 the 2001 keys, 48 the 256-bit, 49 the 512-bit.
bool HashSetFits(const CRYPT_PARAMS *hash, ALG_ID algId) {
    if (hash == nullptr) return false;
    switch (hash->kind) {
    case 30:
        return algId == CALG_GR3410EL || algId == CALG_DH_EL_SF;
    case 48:
        return algId == CALG_GR3410EL_12_256 || algId == CALG_DH_GR3410_12_256_SF;
    case 49:
        return algId == CALG_GR3410EL_12_512 || algId == CALG_DH_GR3410_12_512_SF;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *create_one_user_object(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD request, DWORD flags,
                                         DWORD openFlags, DWORD keySpec) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    rSetLastError(ctx, 0);
    // The signature key's place of a container with a UEC master holds that master.
    if (keySpec == AT_SIGNATURE && get_uec_params(ctx, container, nullptr, nullptr, nullptr) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "create_one_user_object");
    rSetLastError(ctx, 0);
    ALG_ID algId = 0;
    if (!layer->kcar_get_key_alg_id(ctx, container, &algId, keySpec)) return nullptr;
    const bool symmetric = zt::alg::IsForeignSessionKey(algId) || zt::alg::IsGostCipher(algId);
    if (request == kSymmetricRequest && symmetric) return create_at_symmetric_key(ctx, container, algId, openFlags);
    if (symmetric || request == kSymmetricRequest)
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "stored key does not match the request");
    const void *stored = nullptr;
    if (!layer->kcar_get_key_param(ctx, container, &stored, keySpec)) {
        const DWORD code = rGetLastError(ctx);
        return KVC_REFUSE(ctx, code == SCARD_W_WRONG_CHV || code == NTE_SILENT_CONTEXT ? code : NTE_BAD_KEYSET,
                          "kcar_get_key_param fail");
    }
    auto *curve = static_cast<CRYPT_PARAMS *>(const_cast<void *>(stored));
    DWORD privateLength = 0;
    if (!layer->kcar_get_priv_keylen(ctx, container, keySpec, &privateLength))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_priv_keylen fail");
    if (privateLength == 0) privateLength = kDefaultPrivateLength;
    if (zt::alg::IsRsa(algId)) {
        DWORD rsaAttributes = flags;
        if (!layer->kcar_get_attributes(ctx, container, keySpec, kStoredAttributeMask, &rsaAttributes, 0, nullptr))
            return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_attributes fail");
        return OpenRsaUserKey(ctx, container, algId, keySpec, rsaAttributes, openFlags);
    }
    if (curve == nullptr || !zt::alg::IsCurvePair(algId))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "no key-pair parameters");

    CRYPT_PARAMS *hashParams = nullptr;
    CRYPT_PARAMS *cipherParams = nullptr;
    if (!zt::alg::IsEcdsa(algId)) {
        hashParams = get_def_hash_params_by_algid(container, algId);
        if (hashParams == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "ConnectContainerCryptParams_2 fail");
        if (!HashSetFits(hashParams, algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY, "ConnectContainerCryptParams_2 fail");
        cipherParams = get_def_cipher_params_by_algid(container, algId);
    }
    DWORD attributes = flags;
    DWORD indicator = 0;
    if (!layer->kcar_get_attributes(ctx, container, keySpec, kStoredAttributeMask, &attributes, kStoredDigestMask,
                                    &indicator))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_attributes fail");

    const DWORD bits = zt::alg::IsEcdsa(algId) && curve->curve != nullptr ? curve->curve->len * 8 : privateLength * 8;
    const bool load = is_simple_csp(ctx, container) && (openFlags & CRYPT_KEY_PRIVATE_NOT_LOADED) == 0;
    const DWORD pairFlags =
        (bits << CRYPT_KEY_LENGTH_SHIFT) | ((openFlags | attributes | CRYPT_KEY_PRIVATE_NOT_LOADED) & 0xFFFFu);
    CRYPT_KEY_OBJECT *pair =
        CreateKeyPair(ctx, container, nullptr, 0, keySpec, algId, nullptr, kUserPairPermissions, pairFlags, nullptr,
                      nullptr, curve, hashParams, cipherParams != nullptr ? cipherParams->oid : nullptr, indicator);
    if (pair == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE, "pCreateObj");
    if ((load && !CompleteUserKey(ctx, container, pair)) || !SetupAndCheckKeyTimeValidity(ctx, container, keySpec)) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairObject(ctx, pair);
        return KVC_REFUSE(ctx, code, "CheckKeyTimeValidity");
    }
    if (keySpec == AT_SIGNATURE) pair->flags |= CRYPT_KEY_VALIDITY_CHECKED;
    AddCryptObjToContainer(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, &pair->header);
    return pair;
}

CRYPT_KEY_OBJECT *CreateUserCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD request, DWORD flags,
                                        DWORD openFlags) {
    const DWORD keySpec = SpecOf(request);
    if (keySpec != 0 && (flags & kPregen) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS, "CRYPT_PREGEN not supported");
    if (request == kUecMasterRequest) return CreateUserUECMaster(ctx, container, request, 0, openFlags);
    if (request == kSymmetricRequest) {
        // A verify-only context keeps no stored key, and its cached exchange pair is no symmetric key.
        if (zt::provider::IsVerifyContext(container))
            return KVC_REFUSE(ctx, NTE_PERM, "CRYPT_VERIFYCONTEXT supported for CALG_DH_E[LX]_SF fail");
        return create_one_user_object(ctx, container, request, flags, openFlags, AT_KEYEXCHANGE);
    }
    if (keySpec == 0) return KVC_REFUSE(ctx, NTE_BAD_KEY, "create_one_user_object");
    if (zt::provider::IsVerifyContext(container)) {
        void *cached = container->verifyKeys[keySpec == AT_SIGNATURE ? 0 : 1];
        if (cached == nullptr)
            return KVC_REFUSE(ctx, NTE_PERM, "CRYPT_VERIFYCONTEXT supported for CALG_DH_E[LX]_SF fail");
        return static_cast<CRYPT_KEY_OBJECT *>(cached);
    }
    return create_one_user_object(ctx, container, request, flags, openFlags, keySpec);
}

}  // extern "C"
