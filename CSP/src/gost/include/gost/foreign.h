// The foreign ciphers (DES, triple DES, RC2, RC4, AES) over OpenSSL's EVP interface: the cipher table by
// algorithm identifier, the foreign key record, MACs on a cipher context and DES key checks on two shares.
//
// OpenSSL 3 keeps its cipher context opaque, so the fields the MACs and the feedback width need (the
// block buffer, its fill, the chaining value, the feedback width) live in a record of our own that
// holds the EVP context beside them.
#pragma once

#include <winapi/alg_id.h>

#include "gost/keymaterial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's own opaque declarations, so that this header does not bring in OpenSSL's: those declare a type
 * X509_NAME that the CryptoAPI headers' structure-type constant of the same name would rename. A source that
 * calls EVP includes <openssl/evp.h> before any CryptoAPI header. */
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

/* Cipher modes. */
#define FOREIGN_MODE_CBC 1u
#define FOREIGN_MODE_ECB 2u
#define FOREIGN_MODE_OFB 3u
#define FOREIGN_MODE_CFB 4u
#define FOREIGN_MODE_CTR 32u
#define FOREIGN_MODE_GCM 34u

/* MAC paddings (the key's padding setting). */
#define FOREIGN_PAD_PKCS5 1u
#define FOREIGN_PAD_ZERO 3u
#define FOREIGN_PAD_ISO9797_2 7u

#define FOREIGN_MAX_BLOCK 16u
#define FOREIGN_MAX_KEY 64u

typedef struct ForeignCipherContext {
    EVP_CIPHER_CTX *evp;
    DWORD numbits; /* feedback width (KP_MODE_BITS) */
    DWORD buffered; /* bytes held in block */
    BYTE block[FOREIGN_MAX_BLOCK]; /* the block held back for the MAC final */
    BYTE chain[FOREIGN_MAX_BLOCK]; /* chaining value after the last block run through */
} ForeignCipherContext;

/* AES-GCM on a state of our own (OpenSSL's is hidden), which an opaque blob carries in the middle of a message. */
#define FOREIGN_GCM_BLOCK 16u

typedef struct ForeignGcm {
    EVP_CIPHER_CTX *aes; /* AES in ECB, encrypting, under the key */
    BYTE h[FOREIGN_GCM_BLOCK]; /* the hash key, E(K, 0) */
    BYTE ek0[FOREIGN_GCM_BLOCK]; /* E(K, first counter block), masks the tag */
    BYTE yi[FOREIGN_GCM_BLOCK]; /* the counter block of the current keystream block */
    BYTE eki[FOREIGN_GCM_BLOCK]; /* the current keystream block, E(K, yi) */
    BYTE xi[FOREIGN_GCM_BLOCK]; /* the GHASH accumulator, unfinished blocks XORed in */
    uint64_t aadBytes;
    uint64_t messageBytes;
    DWORD mres; /* bytes of the keystream block used */
    DWORD ares; /* bytes of an unfinished additional-data block */
    BYTE tag[FOREIGN_GCM_BLOCK];
    int finished;
} ForeignGcm;

/* The fields a GCM state travels as: len holds the additional-data and message lengths in bits, big-endian. */
typedef struct ForeignGcmFields {
    BYTE yi[FOREIGN_GCM_BLOCK];
    BYTE eki[FOREIGN_GCM_BLOCK];
    BYTE xi[FOREIGN_GCM_BLOCK];
    BYTE len[FOREIGN_GCM_BLOCK];
    DWORD mres;
    DWORD ares;
} ForeignGcmFields;

typedef struct EvpKey {
    ForeignCipherContext cipher; /* first: the MAC finals take the record through its context */
    DWORD algId;
    KeyMaterial *key; /* XOR-masked (KEY_MASK_ADD2) or null */
    DWORD extraLength;
    BYTE *extra;
    DWORD mode;
    DWORD padding;
    DWORD effectiveLength;
    DWORD state; /* bit 0: the cipher context is initialised for a direction */
    BYTE rc4[258]; /* RC4 runs on this state (S, then i and j), which an opaque blob carries; OpenSSL's is hidden */
    ForeignGcm *gcm; /* the GCM message in progress or last finished, or null */
} EvpKey;

/* Loads OpenSSL's default and legacy providers once (the legacy one holds DES, RC2, RC4 and MD4). */
ZT_EXPORT void LoadForeignProviders(void);
ZT_EXPORT const EVP_CIPHER *Get_EVP_CIPHER(DWORD algId, DWORD mode, DWORD flags);

/* Sets up the cipher with the key given as two XOR shares (maskShare may be null); the joined key lives
   only in a temporary buffer that is wiped as soon as the key schedule is built. Padding is off. */
ZT_EXPORT int ForeignCipherInit(_KV_CALL_CTX_ *ctx, ForeignCipherContext *cipher, const EVP_CIPHER *type,
                                const BYTE *keyShare, const BYTE *maskShare, DWORD keyLength, const BYTE *iv,
                                int encrypt);
/* The same with the key from XOR-masked key material, verified first (NTE_BAD_KEY when it fails). */
ZT_EXPORT int ForeignCipherInitKeyMaterial(_KV_CALL_CTX_ *ctx, ForeignCipherContext *cipher, const EVP_CIPHER *type,
                                           const KeyMaterial *key, const BYTE *iv, int encrypt);
ZT_EXPORT void ForeignCipherFree(ForeignCipherContext *cipher);

/* A GCM message under the key and a 96-bit IV: none with NTE_BAD_KEY, NTE_NO_MEMORY or NTE_FAIL set. */
ZT_EXPORT ForeignGcm *ForeignGcmStart(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const BYTE *iv, DWORD ivLength);
/* Encrypts or decrypts in place and hashes the ciphertext; 0 once finished or past the message limit. */
ZT_EXPORT int ForeignGcmCrypt(ForeignGcm *gcm, int encrypt, BYTE *data, size_t length);
/* Ends the message and computes its tag. */
ZT_EXPORT int ForeignGcmFinish(ForeignGcm *gcm);
/* Whether the message is finished with this tag (compared in constant time). */
ZT_EXPORT int ForeignGcmTagMatches(const ForeignGcm *gcm, const BYTE tag[FOREIGN_GCM_BLOCK]);
ZT_EXPORT void ForeignGcmSave(const ForeignGcm *gcm, ForeignGcmFields *out);
/* Puts carried fields over a state started with the same key and IV; 0 when they describe no reachable state. */
ZT_EXPORT int ForeignGcmRestore(ForeignGcm *gcm, const ForeignGcmFields *in);
ZT_EXPORT ForeignGcm *ForeignGcmDuplicate(const ForeignGcm *gcm);
ZT_EXPORT void ForeignGcmFree(ForeignGcm *gcm);

ZT_EXPORT void DestroyEvpKey(_KV_CALL_CTX_ *ctx, EvpKey *key);
ZT_EXPORT EvpKey *DuplicateEvpKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EvpKey *key);

ZT_EXPORT int EVP_CIPHER_CTX_set_numbits(ForeignCipherContext *cipher, DWORD bits);
ZT_EXPORT DWORD EVP_CIPHER_CTX_numbits(const ForeignCipherContext *cipher);

ZT_EXPORT int EVP_HashUpdate(ForeignCipherContext *cipher, const BYTE *data, int64_t length);
ZT_EXPORT int EVP_CBC_MAC_HashFinal(ForeignCipherContext *cipher, BYTE *out, DWORD *outLength, DWORD padding,
                                    void *unused);
ZT_EXPORT int EVP_CmacHashFinal(ForeignCipherContext *cipher, const KeyMaterial *k1, const KeyMaterial *k2, BYTE *out,
                                DWORD *outLength);
ZT_EXPORT int EVP_ANSI_X9_19_HashFinal(_KV_CALL_CTX_ *ctx, DWORD algId, EvpKey *key, BYTE *out, void *unused);

ZT_EXPORT void DES_set_key_and_mask_odd_parity(BYTE *keyShare, BYTE *maskShare);
ZT_EXPORT int DES_check_key_and_mask_parity(const BYTE *keyShare, const BYTE *maskShare);
ZT_EXPORT int DES_is_weak_key_and_mask(const BYTE *keyShare, const BYTE *maskShare);

#ifdef __cplusplus
}
#endif
