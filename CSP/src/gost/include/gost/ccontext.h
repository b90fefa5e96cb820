// The GOST cipher context: one key of GOST 28147-89, Magma, Kuznyechik or a 512-bit secret with its
// prepared round keys, the synchro, the running register of the current mode and the load counters;
// the provider's table of mode routines and the dispatcher that selects a routine by mode code.
#pragma once

#include <provider/csp.h>
#include <winapi/alg_id.h>
#include <provider/keypair.h>

#include "gost/keymaterial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CContextCreateContext: a context without a key; the owner installs one later. */
#define CCONTEXT_NO_KEY 0x800u

#define CCONTEXT_IV_BYTES 256u
#define CCONTEXT_STATE_BYTES 256u

/* Mode codes of the dispatcher. */
#define GOST_MODE_CNT 3u
#define GOST_MODE_CTR 32u
#define GOST_MODE_MGM 33u
#define GOST_MODE_ECB_ENCRYPT 100u
#define GOST_MODE_ECB_DECRYPT 101u
#define GOST_MODE_CBC_ENCRYPT 102u
#define GOST_MODE_CBC_DECRYPT 103u
#define GOST_MODE_CFB_ENCRYPT 104u
#define GOST_MODE_CFB_DECRYPT 105u
#define GOST_MODE_IMIT 106u
#define GOST_MODE_CNT_SESSION 107u
#define GOST_MODE_OFB 108u
#define GOST_MODE_CBC_ENCRYPT_MESHED_IV 134u
#define GOST_MODE_CBC_DECRYPT_MESHED_IV 139u

typedef struct CContext {
    BYTE iv[CCONTEXT_IV_BYTES];
    BYTE state[CCONTEXT_STATE_BYTES];
    BYTE gamma[16];
    BYTE pending[16];
    int64_t processed;
    int64_t finishedBytes;
    int64_t loadBytes;
    uint64_t loadBlocks;
    DWORD messageCount;
    DWORD derivedKey;
    DWORD algId;
    KeyMaterial *key;
    KeyMaterial *savedKey;
    KeyMaterial *roundKey;
    KeyMaterial *savedRoundKey;
    KeyMaterial *decryptKey;
    KeyMaterial *savedDecryptKey;
    CRYPT_KEY_PAIR *keyPair;
    CRYPT_KEY_PAIR *peerKeyPair;
    KeyMaterial *secondKey;
    KeyMaterial *savedSecondKey;
    DWORD ivLength;
    DWORD segmentLength;
    DWORD position;
    int32_t sectionBlocks;
    PRSGenerator *generator;
    void *ownerData;
    uint64_t ownerWord;
    DWORD extensionSize;
    BYTE extension[];
} CContext;

/* What a context's reset reads of the session key that owns it (the rest of that record belongs to
   the session-key layer). */
typedef struct GOST_KEY_CIPHER_STATE {
    DWORD cipherMode;
    DWORD keyMeshing; /* 1: data runs through the key-meshing driver and reset restores the keys */
    DWORD flags;
    CRYPT_PARAMS *params;
    CContext *context;
    void *macHash;
} GOST_KEY_CIPHER_STATE;

/* Slot 2 of the mode table has a signature of its own. */
typedef BOOL (*GOST_DECRYPT_MASK_ECB_FN)(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length,
                                         CContext *context, const void *tables, DWORD verify);

ZT_EXPORT CContext *CContextCreateContext(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD algId,
                                          KeyMaterial *keyMaterial, DWORD flags);
ZT_EXPORT int CContextResetContext(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const GOST_KEY_CIPHER_STATE *keyState);
ZT_EXPORT CContext *CContextDuplicateContext(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CContext *source);
ZT_EXPORT void CContextDestroyContext(_KV_CALL_CTX_ *ctx, CContext *context);
ZT_EXPORT int CContextVerifyContext(const CContext *context, const void *cipherTables);

ZT_EXPORT void set_SLOW_CIPHER(GostFunctions *functions);
ZT_EXPORT void cpuident_cipher(GostFunctions *functions);

ZT_EXPORT int CContextG28147Common_NoDivers(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                            const void *cipherTables, DWORD modeCode);

/* Block length of an algorithm: 16 for Kuznyechik, else 8. */
ZT_EXPORT DWORD CContextBlockLength(DWORD algId);

#ifdef __cplusplus
}
#endif
