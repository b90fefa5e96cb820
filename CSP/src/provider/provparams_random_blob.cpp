// Provider parameter 100: a random GOST 28147-89 key handed out as a simple blob under a configured key, and
// the generators seeded again from such a blob. The wrapping key is a setting shared by every installation so
// that blobs travel between providers; it protects nothing, the blob's content is random bytes, not a secret.
#include <cstring>

#include <gost/masking.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/provparams_carrier.h"
#include "provider/session_exchange.h"
#include "provider/session_key.h"

namespace {

constexpr char kBlobKeyPath[] = "\\config\\Parameters\\RandomBlobKey";
constexpr DWORD kBlobKeyBytes = 32;
constexpr DWORD kAreaBytes = 115;
constexpr DWORD kOfferedBlobBytes = 71;
constexpr DWORD kRandomKeyFlags = 0xFB;
constexpr DWORD kImportKeyFlags = 0x2FB;
constexpr DWORD kDigestBytes = 32;
constexpr DWORD kSeedMaterialBytes = 64;
// 1.2.643.2.2.31.1, the S-box the blob is wrapped with.
constexpr DWORD kWrapSetOid[] = {7, 1, 2, 643, 2, 2, 31, 1};

// The configured wrapping key made a session key; null with NTE_FAIL when the setting is missing or malformed.
CRYPT_KEY_OBJECT *BlobKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, CRYPT_PARAMS *params) {
    zt::SecretBytes value(2 * kBlobKeyBytes);
    DWORD size = static_cast<DWORD>(value.size());
    if (value.data() == nullptr || support_registry_get_hex(kBlobKeyPath, &size, value.data()) != 0 ||
        size != kBlobKeyBytes) {
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    return CreateSessionKey(ctx, c, CALG_G28147, value.data(), SESSION_SOURCE_BYTES, params, kRandomKeyFlags,
                            CRYPT_EXPORTABLE);
}

CRYPT_PARAMS *WrapSet(_KV_CALL_CTX_ *ctx) {
    CRYPT_PARAMS *params =
        connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_CIPHER, reinterpret_cast<const KV_OID *>(kWrapSetOid));
    if (params == nullptr && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return params;
}

// Takes a registered key out of its container and destroys it; a null key is ignored.
void Discard(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, CRYPT_KEY_OBJECT *key) {
    if (key != nullptr) DestroyCryptObject(ctx, c, &key->header);
}

// The GOST R 34.11-94 value of data; false with the error left by the hash layer.
bool Digest94(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const BYTE *data, DWORD length, BYTE *value) {
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, c, CALG_GR3411, nullptr, 0, nullptr);
    DWORD size = kDigestBytes;
    const bool ok = hash != nullptr && HashData(ctx, hash, data, length) &&
                    GetHashParam_HP_HASHVAL(ctx, c, hash, value, &size) && size == kDigestBytes;
    if (hash != nullptr) DestroyHash(ctx, hash);
    return ok;
}

// Seed material from the imported key: the finished GOST R 34.11-94 hash H of the key, then the hash of H.
bool SeedMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, CRYPT_KEY_OBJECT *key, BYTE *material) {
    CRYPT_HASH_OBJECT *hash = CreateHash(ctx, c, CALG_GR3411, nullptr, 0, nullptr);
    if (hash == nullptr) return false;
    DWORD size = kDigestBytes;
    bool ok = HashSessionKey(ctx, c, hash, key, 0) && GetHashParam_HP_HASHVAL(ctx, c, hash, material, &size) &&
              size == kDigestBytes;
    DestroyHash(ctx, hash);
    ok = ok && Digest94(ctx, c, material, kDigestBytes, material + kDigestBytes);
    if (!ok && rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return ok;
}

}  // namespace

extern "C" {

BOOL GetRandomKeyBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, BYTE *data, DWORD *length) {
    if (data == nullptr || *length < kAreaBytes) {
        *length = kAreaBytes;
        return data == nullptr ? TRUE : KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    if (c == nullptr) return KVC_REFUSE(ctx, NTE_BAD_UID);
    zt::SecretBytes area(kAreaBytes);
    if (area.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memset(area.data(), 0, kAreaBytes);
    CRYPT_PARAMS *params = WrapSet(ctx);
    if (params == nullptr) return FALSE;
    CRYPT_KEY_OBJECT *wrapping = BlobKey(ctx, c, params);
    if (wrapping == nullptr) return FALSE;
    CRYPT_KEY_OBJECT *random = CreateSessionKey(ctx, c, CALG_G28147, nullptr, 0, params, kRandomKeyFlags, 0);
    bool ok = random != nullptr;
    if (ok) AddCryptObjToContainer(ctx, c, random->header.algId, CRYPT_OBJECT_KIND_KEY, &random->header);
    DWORD blobLength = kOfferedBlobBytes;
    ok = ok && ExportSessionKey(ctx, c, random, wrapping, 1, area.data(), &blobLength, 0);
    const DWORD code = rGetLastError(ctx);
    Discard(ctx, c, random);
    DestroySessionKey(ctx, wrapping);
    if (!ok) return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL);
    std::memcpy(data, area.data(), kAreaBytes);
    *length = kAreaBytes;
    return TRUE;
}

BOOL SetRandomKeyBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *c, const BYTE *data) {
    if (data == nullptr) return TRUE;
    CRYPT_DATA_BLOB blob;
    std::memcpy(&blob, data, sizeof blob);
    if (blob.cbData != kAreaBytes || blob.pbData == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    CRYPT_PARAMS *params = WrapSet(ctx);
    if (params == nullptr) return FALSE;
    CRYPT_KEY_OBJECT *wrapping = BlobKey(ctx, c, params);
    if (wrapping == nullptr) return FALSE;
    CRYPT_KEY_OBJECT *imported = ImportSessionKey(ctx, c, blob.pbData, kAreaBytes, wrapping, kImportKeyFlags, 0);
    zt::SecretBytes material(kSeedMaterialBytes);
    bool ok = imported != nullptr && material.data() != nullptr && SeedMaterial(ctx, c, imported, material.data());
    PRSGenerator *root = ctx->provider->generator;
    KeyMaterial *duplicate = nullptr;
    if (ok && root != nullptr && root->seedCipher == nullptr) {
        duplicate = DuplicateKeyMaterial_(ctx, root, SessionKeyMaterial(imported), 1);
        ok = duplicate != nullptr;
    }
    ok = ok && root != nullptr && InitPRSG(ctx, root, nullptr, nullptr, material.data(), 0, 0) &&
         InitPRSG(ctx, c->generator, duplicate, nullptr, material.data(), 0, 0);
    if (ok) {
        KvC_RWLOCK_WRLOCK(ctx, &root->lock);
        root->seeded = 1;
        KvC_RWLOCK_UNLOCK(ctx, &root->lock);
    }
    const DWORD code = rGetLastError(ctx);
    DestroyKeyMaterial(ctx, duplicate);
    Discard(ctx, c, imported);
    DestroySessionKey(ctx, wrapping);
    if (!ok) return KVC_REFUSE(ctx, code != 0 ? code : NTE_FAIL);
    return TRUE;
}

}  // extern "C"
