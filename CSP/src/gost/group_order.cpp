// The group orders that key material of mask type 48 is masked modulo: that of a parameter set's curve,
// or the secret-sharing common modulus.
#include <math/curve.h>
#include <random/shared_modulus.h>

#include "keymaterial_internal.h"

using namespace zt::gost;

extern "C" {

const DWORD *getQ32ByCRYPT_PARAMS(const CRYPT_PARAMS *parameters) {
    if (parameters == nullptr || parameters->curve == nullptr) return nullptr;
    return reinterpret_cast<const DWORD *>(parameters->curve->qCopy);
}

const uint64_t *getQ64ByCRYPT_PARAMS(const CRYPT_PARAMS *parameters) {
    if (parameters == nullptr) return nullptr;
    if (parameters->curve != nullptr) return parameters->curve->q;
    if (parameters->entry == nullptr || parameters->entry->row == nullptr) return nullptr;
    return reinterpret_cast<const uint64_t *>(parameters->entry->row->q.value);
}

const DWORD *getQ32ByASN1OBJID(_KV_CALL_CTX_ *ctx, const KV_OID *oid) {
    if (oid == nullptr) return nullptr;
    if (CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid)) return getQ32ByCRYPT_PARAMS(entry->params);
    return OidEqual(oid, SharedModulusOid()) ? pdwSharedSecretCommonModulus : nullptr;
}

const uint64_t *getQ64ByASN1OBJID(_KV_CALL_CTX_ *ctx, const KV_OID *oid) {
    if (oid == nullptr) return nullptr;
    if (CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, oid)) return getQ64ByCRYPT_PARAMS(entry->params);
    return OidEqual(oid, SharedModulusOid()) ? pqwSharedSecretCommonModulus : nullptr;
}

}  // extern "C"
