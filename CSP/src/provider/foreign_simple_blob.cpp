// The foreign simple blob (type 1, version 2): a foreign session key's plain value, or a TLS master key's
// foreign premaster, encrypted as one final piece with an exchange key that is a foreign cipher or an RSA
// exchange pair (PKCS#1 v1.5, or OAEP with flag 0x40).
#include "provider/foreign_simple_blob.h"

#include <cstring>

#include <capi/algorithms.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/frame.h"
#include "provider/pool_secret.h"
#include "provider/rsa_keys.h"
#include "provider/session_key.h"
#include "provider/tls_master.h"
#include "provider/words.h"

namespace {

using zt::provider::PutWord;
using zt::provider::Word;

constexpr DWORD kHead = 12;
constexpr BYTE kVersion = 2;
constexpr DWORD kFlagOnCopy = 0x40;

bool IsExchangeKey(const CRYPT_KEY_OBJECT *key) {
    return key != nullptr && zt::alg::IsForeignWrapKey(key->header.algId);
}

// The value a blob carries: a foreign key's material, or the premaster of a master key not yet expanded.
const KeyMaterial *ExportedMaterial(CRYPT_KEY_OBJECT *key) {
    if (const CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key))
        return (master->flags & TLS_MASTER_EXPANDED) == 0 ? master->secret : nullptr;
    return zt::alg::IsForeignSessionKey(key->header.algId) ? SessionKeyMaterial(key) : nullptr;
}

// A master key over the decrypted premaster, whose two leading bytes are the version the client offered
// (big-endian); the key remembers whether that is a TLS version.
CRYPT_KEY_OBJECT *PremasterKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *plain, DWORD length,
                               DWORD keyFlags, DWORD genFlags) {
    if (length < 2) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    KeyMaterial *secret = CreateUserKeyMaterial(ctx, SessionKeyGenerator(ctx, container), plain, length,
                                                KEY_OPTION_MASK, KEY_MASK_ADD2, nullptr, 0);
    if (secret == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    CheckKeyMaterial(secret);
    CRYPT_KEY_OBJECT *key =
        CreateMasterKey(ctx, container, secret, keyFlags, (length << 19) | (genFlags & CRYPT_KEY_CREATE_EXPORTABLE));
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_FAIL);
    CRYPT_MASTER_KEY_DATA *master = MasterKeyData(key);
    master->version = static_cast<DWORD>(plain[0]) << 8 | plain[1];
    master->flags |= master->version >= 0x301 && master->version <= 0x303 ? TLS_MASTER_VERSION : TLS_MASTER_NOT_TLS;
    return key;
}

}  // namespace

extern "C" {

BOOL ExportForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                             CRYPT_KEY_OBJECT *exchangeKey, DWORD blobType, BYTE *buffer, DWORD *length, DWORD flags) {
    // The opaque form comes with the opaque foreign blobs.
    if (blobType == 9) return KVC_REFUSE(ctx, NTE_NOT_SUPPORTED);
    if (blobType != 1) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    const KeyMaterial *material = ExportedMaterial(key);
    if (material == nullptr || !IsExchangeKey(exchangeKey)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (flags != 0 && flags != kFlagOnCopy) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD keyBytes = material->keyShare->length;
    DWORD encrypted = keyBytes;
    if (!EncryptBlockData(ctx, container, exchangeKey, nullptr, TRUE, flags, nullptr, &encrypted, 0)) return FALSE;
    const DWORD size = kHead + encrypted;
    if (buffer == nullptr) {
        *length = size;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return KVC_REFUSE(ctx, ERROR_MORE_DATA);
    }
    zt::SecretBytes scratch = zt::provider::PoolSecret(ctx, encrypted > keyBytes ? encrypted : keyBytes, KV_POOL_DATA);
    if (scratch.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    DWORD done = keyBytes;
    bool ok = DemaskKeyMaterial(ctx, nullptr, material, scratch.data()) == 1 &&
              EncryptBlockData(ctx, container, exchangeKey, nullptr, TRUE, flags, scratch.data(), &done,
                               static_cast<DWORD>(scratch.size())) != FALSE &&
              done == encrypted;
    if (!ok) {
        zt::SecureWipe(buffer, size);
        return KVC_REFUSE(ctx, NTE_FAIL);
    }
    std::memset(buffer, 0, kHead);
    buffer[0] = 1;
    buffer[1] = kVersion;
    PutWord(buffer + 4, key->header.algId);
    PutWord(buffer + 8, exchangeKey->header.algId);
    std::memcpy(buffer + kHead, scratch.data(), encrypted);
    *length = size;
    return TRUE;
}

CRYPT_KEY_OBJECT *ImportForeignSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                          DWORD blobLength, CRYPT_KEY_OBJECT *exchangeKey, DWORD keyFlags,
                                          DWORD genFlags) {
    if (blob == nullptr || blobLength == 0) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    // The opaque form comes with the opaque foreign blobs.
    if (blob[0] == 9) return KVC_REFUSE(ctx, NTE_NOT_SUPPORTED);
    if (blob[0] != 1) return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    if (blobLength < kHead) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (blob[1] != kVersion) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const ALG_ID algId = Word(blob + 4);
    if (algId != CALG_TLS1_MASTER && !zt::alg::IsForeignSessionKey(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (!IsExchangeKey(exchangeKey) || exchangeKey->header.algId != Word(blob + 8)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((genFlags & ~(0x01u | 0x10u | kFlagOnCopy)) != 0) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (blobLength == kHead) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const DWORD encrypted = blobLength - kHead;
    zt::SecretBytes copy = zt::provider::PoolSecret(ctx, encrypted, KV_POOL_DATA);
    if (copy.data() == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    std::memcpy(copy.data(), blob + kHead, encrypted);
    DWORD plain = encrypted;
    if (!DecryptBlockData(ctx, container, exchangeKey, nullptr, TRUE, genFlags & kFlagOnCopy, copy.data(), &plain))
        return nullptr;
    if (plain == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    CRYPT_KEY_OBJECT *key = algId == CALG_TLS1_MASTER
                                ? PremasterKey(ctx, container, copy.data(), plain, keyFlags, genFlags)
                                : CreateSessionKeyForeign(ctx, container, algId, copy.data(), SESSION_SOURCE_BYTES,
                                                          keyFlags, (plain * 8) << 16 | (genFlags & 0x11u));
    if (key == nullptr) {
        if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

}  // extern "C"
