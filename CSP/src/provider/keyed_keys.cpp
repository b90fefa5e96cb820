// The session keys as the keyed hash objects see them: which ids are GOST and foreign keys, the value and
// the parts of a key, and the duplicates the objects hold.
#include <winapi/errors.h>

#include "hash_state.h"
#include "provider/container.h"
#include "provider/key_objects.h"

namespace zt::provider {

bool IsGostKeyId(ALG_ID algId) {
    return (algId >= 0x661E && algId <= 0x6622) || algId == 0x6630 || algId == 0x6631 ||
           (algId & CRYPT_OBJECT_CLASS_MASK) == CRYPT_OBJECT_CLASS_VENDOR;
}

bool IsForeignKeyId(ALG_ID algId) {
    switch (algId) {
    case FOREIGN_ALG_DES:
    case FOREIGN_ALG_RC2:
    case FOREIGN_ALG_3DES:
    case FOREIGN_ALG_3DES_112:
    case FOREIGN_ALG_AES_128:
    case FOREIGN_ALG_AES_192:
    case FOREIGN_ALG_AES_256:
    case FOREIGN_ALG_NO_CONTEXT:
    case FOREIGN_ALG_RC4:
        return true;
    default:
        return false;
    }
}

const KeyMaterial *SessionKeyValue(const CRYPT_KEY_OBJECT *key) {
    if (key == nullptr) return nullptr;
    if (IsForeignKeyId(key->header.algId)) {
        const EvpKey *part = ForeignKeyOf(key);
        return part != nullptr ? part->key : nullptr;
    }
    GostKeyParts parts{};
    return GostKeyPartsOf(key, &parts) ? parts.context->key : nullptr;
}

bool GostKeyPartsOf(const CRYPT_KEY_OBJECT *, GostKeyParts *) { return false; }

EvpKey *ForeignKeyOf(const CRYPT_KEY_OBJECT *) { return nullptr; }

CRYPT_KEY_OBJECT *DuplicateHeldKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    const KvCKeyFamilies *families = KvCKeyFamilyTable();
    if (key == nullptr || families == nullptr || families->DuplicateSessionKey == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    return families->DuplicateSessionKey(ctx, container, key);
}

void DestroyHeldKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key) {
    const KvCKeyFamilies *families = KvCKeyFamilyTable();
    if (key != nullptr && families != nullptr && families->DestroySessionKey != nullptr)
        families->DestroySessionKey(ctx, key);
}

PRSGenerator *GeneratorFor(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    if (container != nullptr && container->generator != nullptr) return container->generator;
    return ctx->provider != nullptr ? ctx->provider->generator : nullptr;
}

BOOL HashUecComponent(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *, CRYPT_HASH_OBJECT *, CRYPT_KEY_OBJECT *) {
    rSetLastError(ctx, NTE_BAD_KEY);
    return FALSE;
}

}  // namespace zt::provider
