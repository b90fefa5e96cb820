// The search of the provider's parameter-set list by OID.
#include "provider/params.h"

#include <cstring>

#include "provider/csp.h"

namespace zt::provider {

bool OidEqual(const KV_OID *a, const KV_OID *b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->count != b->count) return false;
    return std::memcmp(a->arcs, b->arcs, sizeof(DWORD) * a->count) == 0;
}

}  // namespace zt::provider

extern "C" CRYPT_PARAMS_ENTRY *FindeOIDPointer(_KV_CALL_CTX_ *ctx, const KV_OID *oid) {
    if (ctx->provider == nullptr || oid == nullptr) return nullptr;
    CRYPT_PARAMS_ENTRY *last = nullptr;
    for (CRYPT_PARAMS_ENTRY *entry = ctx->provider->paramsHead; entry != nullptr; entry = entry->next) {
        if (entry->row == nullptr || !zt::provider::OidEqual(entry->row->oid, oid)) continue;
        if (entry->params != nullptr) return entry;
        last = entry;
    }
    return last;
}
