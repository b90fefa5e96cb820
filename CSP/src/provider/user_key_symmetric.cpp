// The symmetric key a container keeps in its exchange slot (request 0x80000005): its value loaded from the
// carrier into a session key of the stored algorithm, with the stored exportable bit.
#include <gost/keymaterial.h>
#include <gost/owned_key_material.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/key_objects.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/session_key.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kMaterialPrivate = 1;
constexpr DWORD kSessionPermissions = 0xFB;
constexpr DWORD kLongest6615 = 512;
constexpr DWORD kHashSetKind = 30;

DWORD DefaultBytes(ALG_ID algId) {
    switch (algId) {
    case CALG_DES:
    case CALG_GENERIC_SECRET:
        return 8;
    case CALG_RC2:
    case CALG_3DES_112:
    case CALG_AES_128:
    case CALG_RC4:
        return 16;
    case CALG_3DES:
    case CALG_AES_192:
        return 24;
    default:
        return 32;
    }
}

// The length field (bits) of the session key's flags for a stored key of this many bytes.
DWORD LengthBits(ALG_ID algId, DWORD stored) {
    switch (algId) {
    case CALG_G28147:
    case CALG_GR3412_2015_M:
    case CALG_GR3412_2015_K:
    case CALG_AES_256:
        return 256;
    case CALG_3DES_112:
    case CALG_AES_128:
        return 128;
    case CALG_RC2:
    case CALG_RC4:
        return (stored != 0 ? stored : 16) * 8;
    case CALG_3DES:
    case CALG_AES_192:
        return 192;
    case CALG_GENERIC_SECRET:
        return stored == 0 ? 64 : stored <= kLongest6615 ? stored * 8 : 0;
    case CALG_DES:
        return 64;
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *create_at_symmetric_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId,
                                          DWORD openFlags) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    DWORD length = DefaultBytes(algId);
    const void *stored = nullptr;
    if (!layer->kcar_get_key_param(ctx, container, &stored, AT_KEYEXCHANGE)) {
        const DWORD code = rGetLastError(ctx);
        return KVC_REFUSE(ctx, code == SCARD_W_WRONG_CHV ? code : NTE_BAD_KEYSET, "kcar_get_key_param fail");
    }
    if (!layer->kcar_get_key_length(ctx, container, container->carrier, AT_KEYEXCHANGE, &length))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_key_length fail");
    if (length == 0) return KVC_REFUSE(ctx, NTE_FAIL, "kcar_get_key_length fail");
    KeyMaterial *material =
        CreateUserKeyMaterial(ctx, container->generator, nullptr, length, kMaterialPrivate, KEY_MASK_ADD32, nullptr, 0);
    if (material == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY, "CreateUserKeyMaterial fail");
    OwnedKeyMaterial owned(ctx, material);
    if (!layer->kcar_get_material_with_public(ctx, container, container->carrier, material, nullptr, AT_KEYEXCHANGE))
        return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL,
                          "kcar_get_material_with_public fail");
    CheckKeyMaterial(material);
    if (KvCKeyParams(container, 0) == nullptr &&
        KvCBindKeyParams(container, 0, connect_container_lpcrypt_params(ctx, kHashSetKind, nullptr)) == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "ConnectContainerCryptParams_2 fail");
    DWORD attributes = openFlags;
    if (!layer->kcar_get_attributes(ctx, container, AT_KEYEXCHANGE, 0x1, &attributes, 0, nullptr))
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "kcar_get_attributes fail");
    const KvCKeyFamilies *f = KvCKeyFamilyTable();
    if (f->CreateSessionKey == nullptr) return KVC_REFUSE(ctx, NTE_NOT_SUPPORTED, "create_at_symmetric_key");
    // The session key takes the material over, masked its own way.
    const DWORD flags = (LengthBits(algId, length) << 16) | ((openFlags | attributes) & 0xFFFFu);
    CRYPT_KEY_OBJECT *key =
        f->CreateSessionKey(ctx, container, algId, flags, material, SESSION_SOURCE_MATERIAL, kSessionPermissions);
    if (key == nullptr)
        return KVC_REFUSE(ctx, rGetLastError(ctx) != 0 ? rGetLastError(ctx) : NTE_FAIL, "CreateSessionKey fail");
    owned.release();
    key->header.algId = algId;
    AddCryptObjToContainer(ctx, container, algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

}  // extern "C"
