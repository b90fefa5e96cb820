// Key objects: the record every key shares, the object layer that creates a key or hash object by algorithm
// or `keySpec`, duplicates and destroys any of them by class, registers them with their container, finishes
// the deferred load of a user key, and the key-length rules of every algorithm.
#pragma once

#include <winapi/crypt.h>

#include "provider/handles.h"
#include "provider/params.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;
struct CRYPT_HASH_OBJECT;

/* Object classes: the class bits of an algorithm id. */
#define CRYPT_OBJECT_CLASS_MASK 0xE000u
#define CRYPT_OBJECT_CLASS_SIGNATURE 0x2000u
#define CRYPT_OBJECT_CLASS_TLS 0x4000u
#define CRYPT_OBJECT_CLASS_SESSION 0x6000u
#define CRYPT_OBJECT_CLASS_EXCHANGE 0xA000u
#define CRYPT_OBJECT_CLASS_VENDOR 0xC000u

/* Permission bits (the low nine) and state bits of a key object's flags. */
#define CRYPT_KEY_PERM_ENCRYPT 0x01u
#define CRYPT_KEY_PERM_DECRYPT 0x02u
#define CRYPT_KEY_PERM_EXPORT 0x04u
#define CRYPT_KEY_PERM_READ 0x08u
#define CRYPT_KEY_PERM_WRITE 0x10u
#define CRYPT_KEY_PERM_MAC 0x20u
#define CRYPT_KEY_PERM_EXPORT_KEY 0x40u
#define CRYPT_KEY_PERM_IMPORT_KEY 0x80u
#define CRYPT_KEY_PERM_ARCHIVE 0x100u
#define CRYPT_KEY_PRIVATE_NOT_LOADED 0x800u
#define CRYPT_KEY_PUBLIC_NOT_LOADED 0x1000u
#define CRYPT_KEY_VALIDITY_MASK 0x6000u
#define CRYPT_KEY_VALIDITY_CHECKED 0x2000u

/* Creation flags (as CryptGenKey's): the length in bits in the upper half. */
#define CRYPT_KEY_CREATE_EXPORTABLE 0x01u
#define CRYPT_KEY_CREATE_PREGEN 0x40u
#define CRYPT_KEY_CREATE_DEFER_LOAD 0x800u
#define CRYPT_KEY_CREATE_ARCHIVABLE 0x4000u
#define CRYPT_KEY_LENGTH_SHIFT 16u

/* Requests of CreateCryptObject beyond the ALG_IDs: the container's UEC master key. */
#define CRYPT_KEYSPEC_UEC_MASTER 0x80000004u

/* Permissions the object layer gives new keys; the origin of a session key it makes. */
#define CRYPT_KEY_PAIR_PERMISSIONS 0x20018u
#define CRYPT_SESSION_KEY_PERMISSIONS 0xFBu
#define CRYPT_MASTER_KEY_PERMISSIONS 0xFFu
#define CRYPT_SESSION_KEY_ORIGIN_NEW 3u

/* The record every key object begins with (key pairs, RSA pairs and imported public keys are exactly
   this; session and master keys continue it). */
typedef struct CRYPT_KEY_OBJECT {
    _CRYPT_OBJECT_HEADER_ header;
    DWORD flags;
    DWORD firstLength; /* pairs: key length in bits; session keys: block length in bytes */
    DWORD keyLength; /* in bytes */
    void *payload;
    DWORD keySpec;
} CRYPT_KEY_OBJECT;

/* The constructors, copies and destructors of the key families, filled by each family's layer when it
   is built. A family whose entry is null refuses its algorithms with NTE_BAD_ALGID. */
typedef struct KvCKeyFamilies {
    /* Session keys (classes 0x6000 and 0xC000, the keys of a TLS key block). */
    CRYPT_KEY_OBJECT *(*CreateSessionKey)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD flags,
                                          void *base, DWORD origin, DWORD permissions);
    CRYPT_KEY_OBJECT *(*DuplicateSessionKey)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key);
    void (*DestroySessionKey)(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key);
    /* Gives a session key with deferred material its key: the material and the cipher context's copy. */
    BOOL(*SetSessionKeyMaterial)
    (_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, struct KeyMaterial *material, struct KeyMaterial *copy);

    /* Elliptic-curve key pairs (classes 0x2000 and 0xA000). The materials are taken over. */
    CRYPT_KEY_OBJECT *(*CreateKeyPair)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                       DWORD blobLength, DWORD keySpec, ALG_ID algId, void *importKey,
                                       DWORD permissions, DWORD flags, struct KeyMaterial *privateMaterial,
                                       struct KeyMaterial *publicMaterial, CRYPT_PARAMS *curve,
                                       CRYPT_PARAMS *digestParams, const KV_OID *cipherOid, DWORD writeDigestParams);
    CRYPT_KEY_OBJECT *(*DuplicateKeyPair)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
    void (*DestroyKeyPair)(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair);

    /* Generated user key pairs and their carrier. */
    CRYPT_KEY_OBJECT *(*create_random_key)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec,
                                           ALG_ID algId, DWORD flags, CRYPT_PARAMS *curve, CRYPT_PARAMS *hashParams,
                                           CRYPT_PARAMS *cipherParams);
    BOOL(*write_key_to_carrier)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, DWORD keySpec);
    CRYPT_KEY_OBJECT *(*create_fkc_key_with_extensions)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId,
                                                        DWORD flags, CRYPT_PARAMS *curve, CRYPT_PARAMS *cipherParams,
                                                        DWORD keySpec, DWORD writeExtensions, DWORD writeDigestParams);
    /* Asks the user about a GOST R 34.10-2001 key (generation 1) or signature (0); FALSE refuses. */
    BOOL (*warning_for_2001_keys)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD generation);
    /* The stored user key of a container, registered. */
    CRYPT_KEY_OBJECT *(*CreateUserCryptObject)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec,
                                               DWORD flags, DWORD openFlags);

    /* RSA key pairs. */
    CRYPT_KEY_OBJECT *(*CreateRsaKeyPair)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                          DWORD blobLength, DWORD keySpec, ALG_ID algId, DWORD permissions,
                                          DWORD flags);
    BOOL (*WriteRsaKeyPairToContainer)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
    CRYPT_KEY_OBJECT *(*DuplicateRsaKeyPair)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
    void (*DestroyRsaKeyPair)(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair);
    /* Decodes a stored private key into a deferred RSA pair and clears its state bit 0x800. */
    BOOL (*DecodePkcs15RsaPrivateKeyObject)(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair, const BYTE *holder);

    /* TLS master keys, and the MAC and cipher choice a TLS master hash holds (null without a state). */
    CRYPT_KEY_OBJECT *(*CreateMasterKey)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags,
                                         DWORD permissions);
    CRYPT_KEY_OBJECT *(*DuplicateMasterKey)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key);
    void (*DestroyMasterKey)(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key);
    const TLS_KEY_SUITE *(*TlsSuiteOf)(const struct CRYPT_HASH_OBJECT *masterHash);

    /* UEC master keys. */
    CRYPT_KEY_OBJECT *(*CreateUECMaster)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                         void *hash, DWORD flags);

    /* The key parameters of the families that are not session keys (reading: buffer or null, in/out length). */
    BOOL (*GetKeyPairParam)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data, DWORD *length);
    BOOL (*SetKeyPairParam)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data);
    BOOL (*GetRsaKeyPairParam)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data, DWORD *length);
    BOOL (*SetRsaKeyPairParam)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data);
    BOOL (*GetMasterKeyParam)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data, DWORD *length);
    BOOL (*SetMasterKeyParam)
    (_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data);
} KvCKeyFamilies;

/* Installs a families' table (null: the built one again); the layers of the families fill the built copy. */
void KvCInstallKeyFamilies(const KvCKeyFamilies *families);
KvCKeyFamilies *KvCBuiltKeyFamilies(void);
const KvCKeyFamilies *KvCKeyFamilyTable(void);
/* Lends the containers the object layer's user keys, duplicates and pair destruction. */
void InstallKeyObjects(void);

/* Whether public keys on this curve write their digest parameter set (the provider's WritePublicKeyParams). */
DWORD KvCWriteDigestParams(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *curve);
DWORD get_key_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags, ALG_ID algId);
void *CreateCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD flags, void *base);
void *DuplicateCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *object);
void DestroyKeyPairCommon(_KV_CALL_CTX_ *ctx, void *keyPair);
BOOL CompleteUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <initializer_list>

/* Whether the algorithm id is one of those listed. */
inline bool AlgIdOneOf(std::initializer_list<ALG_ID> ids, ALG_ID algId) {
    for (ALG_ID id : ids)
        if (id == algId) return true;
    return false;
}
#endif
