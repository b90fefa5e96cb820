// The carrier twin of a hash: a computation the key carrier runs beside the provider's own, started by
// HP_CARRIER_HASH, fed with the same data, asked to check the value and ended when anything else about
// the hash changes or the hash goes.
#include <winapi/errors.h>

#include "provider/hash_state.h"
#include "provider/container_record.h"
#include "provider/kcar.h"

namespace zt::provider {

namespace {

bool HasTwin(const _CRYPT_CONTAINER_ *container, const CRYPT_HASH_OBJECT *hash) {
    return container != nullptr && container->carrier != nullptr && hash->carrierHash != nullptr;
}

}  // namespace

DWORD StartCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash) {
    if (hash->algId != CALG_GR3411 && hash->algId != CALG_GR3411_2012_256 && hash->algId != CALG_GR3411_2012_512)
        return NTE_BAD_ALGID;
    if (container == nullptr || container->carrier == nullptr || hash->carrierHash != nullptr) return 0;
    return KvCCarrierFunctions()->kcar_hash_init(ctx, container, container->carrier, hash->algId, &hash->carrierHash);
}

DWORD FeedCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *data,
                      DWORD length) {
    if (!HasTwin(container, hash)) return 0;
    return KvCCarrierFunctions()->kcar_hash_data(ctx, container, container->carrier, hash->carrierHash, data, length);
}

DWORD CheckCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *value) {
    if (!HasTwin(container, hash)) return 0;
    const DWORD check = KvCCarrierFunctions()->kcar_hash_check_hashval(ctx, container, container->carrier,
                                                                       hash->carrierHash, value, hash->valueLength);
    const DWORD end = EndCarrierHash(ctx, container, hash);
    return check != 0 ? check : end;
}

DWORD EndCarrierHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash) {
    if (!HasTwin(container, hash)) return 0;
    return KvCCarrierFunctions()->kcar_hash_destroy(ctx, container, container->carrier, &hash->carrierHash);
}

}  // namespace zt::provider
