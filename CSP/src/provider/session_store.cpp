// Storing a session key in its container (KP_STORE): a copy of the key as it was loaded, GOST or foreign, is
// written to the container's carrier beside the container's key pairs.
// OpenSSL first: its names collide with the CryptoAPI header's.
#include <capi/algorithms.h>
#include <gost/foreign.h>

#include <cstring>

#include <gost/masking.h>
#include <random/prsg.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/frame.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/session_key.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kStoreOption = 0x1000001u;

// A key stored by a generator that never saw a physical source would carry guessable bits onto the carrier.
bool PhysicallySeeded(_KV_CALL_CTX_ *ctx) {
    const PRSGenerator *root = ctx->provider->generator;
    return root != nullptr && root->physicallyInitialised != 0;
}

// The parameter-set kind a stored key of this algorithm is written with; 0 when it cannot be stored.
DWORD StoreKind(ALG_ID algId) {
    if (algId == CALG_G28147 || zt::alg::IsForeignSessionKey(algId)) return CRYPT_PARAMS_KIND_CIPHER;
    if (algId == CALG_GR3412_2015_M) return CRYPT_PARAMS_KIND_MAGMA;
    if (algId == CALG_GR3412_2015_K) return CRYPT_PARAMS_KIND_KUZNYECHIK;
    return 0;
}

// The material to copy and, for GOST keys, the parameter set it is written with.
bool StoreSource(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD kind, const KeyMaterial **material,
                 CRYPT_PARAMS **params) {
    *params = nullptr;
    if (zt::alg::IsForeignSessionKey(key->header.algId)) {
        const CRYPT_FOREIGN_KEY *part = ForeignSessionPart(key);
        *material = part != nullptr ? part->key : nullptr;
        return *material != nullptr || KVC_REFUSE(ctx, NTE_BAD_KEY);
    }
    const CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part == nullptr || part->context == nullptr || part->context->savedKey == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    *material = part->context->savedKey;
    const KV_OID *oid = part->params != nullptr ? part->params->oid : nullptr;
    *params = connect_container_lpcrypt_params(ctx, kind, oid);
    return *params != nullptr || KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
}

}  // namespace

extern "C" {

BOOL StoreSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data) {
    if (!PhysicallySeeded(ctx)) {
        KVC_TRACE_ERROR(ctx, "unable to set KP_STORE on ephem key generated without physical PRSG");
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    }
    if (container == nullptr || container->carrier == nullptr || container->acquireFlags >= KVC_VERIFY_CONTEXT_FLOOR)
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET);
    DWORD keySpec;
    std::memcpy(&keySpec, data, sizeof keySpec);
    if (keySpec != KVC_KEYSPEC_SPECIAL_5) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    const ALG_ID algId = key->header.algId;
    const DWORD kind = StoreKind(algId);
    if (kind == 0) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    const KeyMaterial *source = nullptr;
    CRYPT_PARAMS *params = nullptr;
    if (!StoreSource(ctx, key, kind, &source, &params)) return FALSE;
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, SessionKeyGenerator(ctx, container), source, 1);
    if (copy == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    // The carrier keeps attributes as generation flags, which opening the key reads back.
    const KvCNewKeyRecord description{nullptr, algId, keySpec, StoredAttributes(key), nullptr, params, nullptr, 0, 0};
    const BOOL written = KvCCarrierFunctions()->kcar_set_material(ctx, container, container->carrier, copy,
                                                                  kStoreOption, params, &description);
    DestroyKeyMaterial(ctx, copy);
    return written != 0 ? TRUE : FALSE;
}

}  // extern "C"
