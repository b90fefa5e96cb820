// Session keys: the provider's symmetric keys. A session key is a CRYPT_KEY_OBJECT whose payload is either
// a GOST part (CRYPT_SESSION_KEY over a GOST cipher context) or a foreign part (CRYPT_FOREIGN_KEY over an
// OpenSSL cipher context); their creation from random, raw bytes, key material, a hash object, a cipher
// context or a TLS key block, their duplication and destruction, and what the encryption, parameter and
// key-hashing code reads of them.
#pragma once

#include <gost/ccontext.h>

#include "provider/hash.h"
#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sources of CreateSessionKey (the origin of the key). */
#define SESSION_SOURCE_BYTES 1u /* the raw key bytes */
#define SESSION_SOURCE_MATERIAL 2u /* a KeyMaterial that the new key takes over */
#define SESSION_SOURCE_HASH 3u /* a hash object to derive from */
#define SESSION_SOURCE_CONTEXT 4u /* a CContext that the new key takes over */

/* Generation flags beyond winapi/crypt.h's: an IV from the upper half of a 64-byte value, the server side of a
   TLS key block; bits 16-31 the key length in bits. */
#define CRYPT_CREATE_IV 0x200u
#define CRYPT_SERVER 0x400u
#define SESSION_KEY_LENGTH_BITS(flags) ((flags) >> 16)

/* Kind of a key object (key-flag bits 18-19): an ordinary key, or an object that only carries parameters. */
#define CRYPT_KEY_KIND_MASK 0xC0000u
#define CRYPT_KEY_KIND_PARAMS 0x80000u
/* Key-flag bits that tie a key to a UEC master key. */
#define CRYPT_KEY_UEC_MASK 0x6000u
#define CRYPT_KEY_UEC_DERIVED 0x2000u

/* State flags of a GOST session key. */
#define SESSION_STATE_IN_PROGRESS 0x1u /* the IV has been loaded; an operation runs */
#define SESSION_STATE_AGREEMENT_PAIRS 0x4u /* the context holds the two key pairs of an agreement */
#define SESSION_STATE_AGREED_IN_SLOTS 0x8u /* the agreed key is in the current and original slots */
#define SESSION_STATE_AGREED_IMPORT 0x10u /* the agreed key waits in the import slots */
#define SESSION_STATE_AGREED_COMPUTED 0x20u
#define SESSION_STATE_DIVERSIFIED 0x40u /* no longer duplicable */

/* Cipher modes of GOST session keys (KP_MODE). */
#define SESSION_MODE_CBC 1u
#define SESSION_MODE_ECB 2u
#define SESSION_MODE_CNT 3u /* counter (gamma) for GOST 28147-89, OFB for Magma and Kuznyechik */
#define SESSION_MODE_CFB 4u
#define SESSION_MODE_CBC_MESHED_IV 31u
#define SESSION_MODE_CTR_ACPKM 32u
#define SESSION_MODE_MGM 33u

/* The GOST part of a session key. */
typedef struct CRYPT_SESSION_KEY {
    DWORD mode; /* SESSION_MODE_*; from the parameter set's default mode */
    DWORD keyMeshing; /* 0 off, 1 on; always 0 for Magma */
    DWORD state; /* SESSION_STATE_* */
    DWORD padding; /* the padding rule of the encryption code; 1 at creation */
    DWORD blockBits; /* 128 for Kuznyechik, else 64 */
    DWORD activeOperation; /* the operation code of an unfinished multi-call operation; 0 none */
    ALG_ID agreementHashAlgId;
    DWORD streamBlockLength; /* KP_BLOCKLEN of keys in modes 3, 4 and 32 */
    void *registerState; /* a copy of the container's register generator (may be absent) */
    CRYPT_PARAMS *params; /* the cipher parameter set, attached */
    CContext *context;
    KDF_TREE_RECORD *divers; /* the KDF-tree record of keys derived from this one (may be absent) */
    CRYPT_HASH_OBJECT *macHash; /* the MAC object of MGM and of the authentication tag (may be absent) */
    BYTE *value64; /* a 64-byte value kept with the key (may be absent) */
    DWORD lastMgmOperation; /* SESSION_MGM_*: the direction of the last finished MGM operation */
    /* The key before its diversification in place (may be absent): the context's original key then holds the
       diversified value, which a reset with key meshing restores, and a new diversification starts from this. */
    KeyMaterial *undiversified;
    void *packetArea; /* the per-packet state of multi-packet calls, made on first use (may be absent) */
    DWORD packetAreaSize;
} CRYPT_SESSION_KEY;

/* The last finished MGM operation of a key (its tag is read after an encryption, checked after a decryption). */
#define SESSION_MGM_NONE 0u
#define SESSION_MGM_ENCRYPTED 1u
#define SESSION_MGM_DECRYPTED 2u

/* The foreign part of a session key: the foreign cipher layer's key record (cipher context, algorithm, masked
   key, salt, mode, padding, effective length, operation state), declared in gost/foreign.h. That header brings
   OpenSSL's names, which collide with the CryptoAPI's (X509_NAME): a source that needs both includes it first. */
typedef struct EvpKey CRYPT_FOREIGN_KEY;
#define FOREIGN_KEY_IN_PROGRESS 0x1u /* state: the cipher context is initialised for a direction */

/* The request of GetKeyFromKeyBlock. */
typedef struct KEY_BLOCK_REQUEST {
    DWORD server; /* 0 client, 1 server */
    DWORD macKeyWanted;
    KeyMaterial *key; /* out */
    KeyMaterial *macKey; /* out */
    DWORD keyLength;
    DWORD macKeyLength;
    BYTE *iv; /* out; rAllocMemory pool 3 */
    DWORD ivLength;
    DWORD truncation; /* passed to TruncateKeyMaterial */
} KEY_BLOCK_REQUEST;

/* The GOST or the foreign part of a session key (by its algorithm), else null. */
CRYPT_SESSION_KEY *GostSessionPart(CRYPT_KEY_OBJECT *key);
CRYPT_FOREIGN_KEY *ForeignSessionPart(CRYPT_KEY_OBJECT *key);
/* The key's current key material (GOST: the context's key; foreign: the masked key), or null. */
KeyMaterial *SessionKeyMaterial(CRYPT_KEY_OBJECT *key);
/* The generator a session key draws from: the call context's override, else the container's (may be null). */
PRSGenerator *SessionKeyGenerator(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* What a context reset reads of a GOST session key. */
GOST_KEY_CIPHER_STATE SessionCipherState(const CRYPT_SESSION_KEY *part);
/* Whether the provider has GOST R 34.12-2015 enabled. */
BOOL SessionGR3412Enabled(_KV_CALL_CTX_ *ctx);

CRYPT_KEY_OBJECT *CreateSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *source,
                                   DWORD sourceKind, CRYPT_PARAMS *params, DWORD keyFlags, DWORD genFlags);
CRYPT_KEY_OBJECT *CreateSessionKeyForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, void *source,
                                          DWORD sourceKind, DWORD keyFlags, DWORD genFlags);
/* The value of a keyed GOST R 34.11-94 hash (0x802F) turned into a key value: encrypted once in place in CBC
   under the hash's key from a zero IV. */
BOOL EncryptKeyedHashValue(_KV_CALL_CTX_ *ctx, CRYPT_HASH_OBJECT *hash, BYTE *value, DWORD length);
BOOL GetKeyFromKeyBlock(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *keyBlock,
                        KEY_BLOCK_REQUEST *request);
/* The cut of GetKeyFromKeyBlock on the key block's material: fills the outputs of request (all freed on failure). */
BOOL CutKeyBlock(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *block, KEY_BLOCK_REQUEST *request);
CRYPT_KEY_OBJECT *DuplicateSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key);
void DestroySessionKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key);
BOOL ResetForeignKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, CRYPT_FOREIGN_KEY *part);
/* Loads a foreign key into its cipher context for encryption with the cipher type and IV: RC2 and RC4 as key
   followed by salt with the key length set to both, RC2 with its effective key bits; the joined value lives
   only until the key schedule is built. */
struct evp_cipher_st;
BOOL LoadForeignKey(_KV_CALL_CTX_ *ctx, CRYPT_FOREIGN_KEY *part, const struct evp_cipher_st *type, const BYTE *iv);

/* Fills the session-key rows of the key-family table (called once at provider start). */
void InstallSessionKeys(void);

/* Key parameters (KvCGetKeyParam / KvCSetKeyParam cores) over every key family. */
BOOL GetKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data,
                 DWORD *length, DWORD flags);
BOOL SetKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, const BYTE *data,
                 DWORD flags);

/* The session-key parameters: GOST keys and foreign keys (reading: buffer or null, in/out length). */
BOOL GetSessionKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        BYTE *data, DWORD *length);
BOOL SetSessionKeyParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        const BYTE *data);
BOOL GetSessionKeyParamForeign(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data, DWORD *length);
BOOL SetSessionKeyParamForeign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                               const BYTE *data);

/* Reads KP_KEY_LOAD_COUNTERS, KP_KEY_CHECK_VALUE or KP_ORIGINAL_KEY_BYTES of a GOST session key. */
BOOL GetSessionKeyLoadParam(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part, DWORD param, BYTE *data,
                            DWORD *length);
/* Raises the four load counters together (32 bytes); none may go down. */
BOOL SetSessionKeyLoadCounters(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part, const BYTE *data);
/* KP_STORE: writes a copy of the key as loaded into the container on its carrier (GOST and foreign keys). */
BOOL StoreSessionKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, const BYTE *data);

/* A value read in the two-call manner: without a buffer the length becomes the size; a shorter buffer gets the
   size and ERROR_MORE_DATA. */
BOOL KvCPutParam(_KV_CALL_CTX_ *ctx, const void *value, DWORD size, BYTE *data, DWORD *length);

/* Opens the provider's message catalogue "zovodu.zez" once per process; the handle, or (nl_catd)-1. */
void CSP_once_init(void);
void *CSP_resource_catalog(void);

#ifdef __cplusplus
}
#endif
