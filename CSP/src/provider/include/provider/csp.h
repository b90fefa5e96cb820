// The provider object. It begins with its entry table, so a pointer to it is the hCSP of every entry
// point; a provider clone begins with a copy of that table and kind 1.
#pragma once

#include "provider/callctx.h"
#include "provider/config.h"
#include "provider/rwlock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _PROV_ENUMALGS_EX;
struct DataBlob;
struct PRSGenerator;
struct CRYPT_PARAMS_ENTRY;
struct CContext;
struct TSupportDbContext_;
struct _CRYPT_CONTAINER_;

/* An entry slot; each entry point gives it its CryptoSPI signature. */
typedef void (*KvC_ENTRY_POINT)(void);

typedef struct KvC_FUNCTION_TABLE_ {
    KvC_ENTRY_POINT KvCAcquireContext;
    KvC_ENTRY_POINT KvCReleaseContext;
    KvC_ENTRY_POINT KvCGetProvParam;
    KvC_ENTRY_POINT KvCSetProvParam;
    KvC_ENTRY_POINT KvCGenKey;
    KvC_ENTRY_POINT KvCDestroyKey;
    KvC_ENTRY_POINT KvCCreateHash;
    KvC_ENTRY_POINT KvCDestroyHash;
    KvC_ENTRY_POINT KvCEncrypt;
    KvC_ENTRY_POINT KvCDecrypt;
    KvC_ENTRY_POINT KvCDeriveKey;
    KvC_ENTRY_POINT KvCDuplicateKey;
    KvC_ENTRY_POINT KvCDuplicateHash;
    KvC_ENTRY_POINT KvCExportKey;
    KvC_ENTRY_POINT KvCGenRandom;
    KvC_ENTRY_POINT KvCGetHashParam;
    KvC_ENTRY_POINT KvCGetKeyParam;
    KvC_ENTRY_POINT KvCGetUserKey;
    KvC_ENTRY_POINT KvCHashData;
    KvC_ENTRY_POINT KvCHashSessionKey;
    KvC_ENTRY_POINT KvCImportKey;
    KvC_ENTRY_POINT KvCSetHashParam;
    KvC_ENTRY_POINT KvCSetKeyParam;
    KvC_ENTRY_POINT KvCSignHash;
    KvC_ENTRY_POINT KvCVerifySignature;
    KvC_ENTRY_POINT KvCDestroyProvider;
} KvC_FUNCTION_TABLE_;

#define KVC_KIND_PROVIDER 0u
#define KVC_KIND_CLONE 1u

/* A provider clone: a copy of the entry table that names its provider. */
typedef struct KvC_PROVIDER_CLONE_ {
    KvC_FUNCTION_TABLE_ table;
    DWORD kind;
    struct CRYPT_CSP *provider;
    DWORD creatorThreadId;
    KvC_RWLOCK_ lock;
    void *privateBlock;
} KvC_PROVIDER_CLONE_;

typedef struct KvC_ALG_LIST_ {
    const struct _PROV_ENUMALGS_EX *const *entries;
    DWORD count;
} KvC_ALG_LIST_;

/* A cipher-mode routine: (call context, data, length, cipher context, S-box or tables, option). */
typedef BOOL (*GOST_CIPHER_MODE_FN)(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, struct CContext *context,
                                    const void *tables, DWORD option);
/* The field multiplication installed for the 256-bit curves. */
typedef int (*GOST_MULT_MOD_P_FN)(_KV_CALL_CTX_ *ctx, uint64_t *out, const uint64_t *x, const uint64_t *y,
                                  const uint64_t *p, const uint64_t *reduceTab, const uint64_t *twoP, DWORD mode);
/* A hash slot; each hash routine gives it its own signature when it is installed. */
typedef void (*GOST_HASH_FN)(void);

/* The cipher-mode table of the 14 mode routines, in slot order. */
typedef struct CipherModeTable {
    GOST_CIPHER_MODE_FN CContextG28147Imit_OLD;
    GOST_CIPHER_MODE_FN CContextG28147DecryptMaskECB_O;
    GOST_CIPHER_MODE_FN CContextG28147EncryptECB_O;
    GOST_CIPHER_MODE_FN CContextG28147DecryptECB_O;
    GOST_CIPHER_MODE_FN CContextG28147EncryptCBC_O;
    GOST_CIPHER_MODE_FN CContextG28147DecryptCBC_O;
    GOST_CIPHER_MODE_FN CContextG28147GammaCNT_O;
    GOST_CIPHER_MODE_FN CContextG28147EncryptCFB_O;
    GOST_CIPHER_MODE_FN CContextG28147DecryptCFB_O;
    GOST_CIPHER_MODE_FN CContextGR3412GammaOFB_O;
    GOST_CIPHER_MODE_FN CContextGR3412GammaCTR_O;
    GOST_CIPHER_MODE_FN CContextGR3413Imit_O;
    GOST_CIPHER_MODE_FN CContextGR3412MGMAuth_O;
    GOST_CIPHER_MODE_FN CContextGR3412MGMCrypt_O;
} CipherModeTable;

/* The hash slots that the hash filler sets, between the processor-feature words that a selection by
   features would read (cleared by the portable filler). */
typedef struct GostHashFunctions {
    DWORD features[2];
    GOST_HASH_FN GR3411HashSinglePassNative;
    GOST_HASH_FN HContextGR3411HashNative;
    GOST_HASH_FN HContextGR3411GetHashValNative;
    GOST_HASH_FN Stribog_process_c;
    GOST_HASH_FN Stribog_done_c;
    GOST_HASH_FN unused;
    GOST_HASH_FN StepHashSLOW;
    DWORD extendedFeatures;
} GostHashFunctions;

/* The installed cipher, hash and multiplication functions through which the provider calls them. */
typedef struct GostFunctions {
    CipherModeTable cipherModes;
    DWORD aesSelector; /* the foreign-cipher option word, passed on to the AES constructors */
    GOST_MULT_MOD_P_FN MultModP_256Ex_OLD;
    GostHashFunctions hash;
} GostFunctions;

/* One position of the handle table: its lock state word, the handle last installed in it, the object
   and the container the object belongs to (null for a container's own slot). */
typedef struct CSPHandle_ {
    volatile LONG state;
    volatile DWORD handle;
    void *object;
    struct _CRYPT_CONTAINER_ *container;
} CSPHandle_;

/* The handle table: a directory of segments of 256 slots, filled from the front, never shrunk. */
typedef struct CSPHandleTable {
    CSPHandle_ **segments;
    DWORD usePlatformLocks;
    volatile LONG allocatedSegments;
    volatile LONG liveHandles;
    LONG maxSegments;
    volatile LONG handleCounter;
    DWORD MaxHandles;
} CSPHandleTable;

/* Life of the provider object: entries are admitted only while it is open. */
#define KVC_PROVIDER_OPEN 0
#define KVC_PROVIDER_CLOSING 1
#define KVC_PROVIDER_DESTROYED 2

typedef struct CRYPT_CSP {
    KvC_FUNCTION_TABLE_ table;
    DWORD kind;

    KvC_ALG_LIST_ algs2001;
    KvC_ALG_LIST_ algs2012_256;
    KvC_ALG_LIST_ algs2012_512;
    KvC_ALG_LIST_ algsRsaAes;
    KvC_ALG_LIST_ algsEcdsaAes;
    DWORD gr3412Absent;

    struct DataBlob *sBoxBlob;
    struct DataBlob *startHashVectorBlob;

    struct PRSGenerator *generator;
    void *randomSourceContext;
    void *randomSourceList;
    KvC_RWLOCK_ randomSourceListLock;

    struct CRYPT_PARAMS_ENTRY *paramsHead;
    struct CRYPT_PARAMS_ENTRY *paramsTail;
    KvC_RWLOCK_ ParamsLock;

    CSPHandleTable handleTable;

    int64_t TesterTime;
    volatile DWORD TesterFlags;
    KvC_RWLOCK_ TesterLock;
    uint64_t TesterCounter;

    GostFunctions gostFunctions;

    KvC_CONFIG_ config;
    DWORD usePlatformLocks;

    void **pointerList;
    DWORD pointerListCount;
    void *pointerListLast;

    DWORD protectionLevel;
    struct TSupportDbContext_ *trace;
    int64_t handle_check;
    int64_t WritePublicKeyParams;

    KvC_RWLOCK_ ReaderLock;
    void *kcar_context;

    int64_t need_stat;
    int64_t need_audit;
    int64_t ControlKeyTimeValidity;
    int64_t StrengthenedKeyUsageControl;
    BOOL CertStoreParamsSupported;
    DWORD forcedAcquireFlags;
    uint64_t warning_time_gen_2001;
    uint64_t warning_time_sign_2001;
    uint64_t forbid_time_sign_2001;
    DWORD forbidTimeSign2001Set;

    /* Teardown: the life state and the number of entries running on the provider. */
    volatile LONG lifeState;
    volatile LONG activeEntries;
} CRYPT_CSP;

/* Installs what the call context, memory, lock, atomic and time services need of a freshly cleared
   provider object: the configuration copy, the lock mode, the interlocked functions and the
   protection level. Provider creation runs it before anything else uses the provider. */
DWORD KvCInstallProviderServices(CRYPT_CSP *csp, const KvC_CONFIG_ *config);

#ifdef __cplusplus
}
#endif
