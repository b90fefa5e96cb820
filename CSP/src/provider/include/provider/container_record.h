// The container context behind a provider handle: the state one acquired context keeps for one key
// container, or for none in a verify-only context.
#pragma once

#include <winapi/crypt.h>

#include "provider/rwlock.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CRYPT_PARAMS;
struct CRYPT_PARAMS_ENTRY;
struct PRSGenerator;

/* The default parameter sets a container connects at creation, by slot. */
enum KvCContainerParamSlot {
    KVC_SLOT_HASH, /* 30 */
    KVC_SLOT_CIPHER, /* 31 */
    KVC_SLOT_CIPHER_2012, /* 50 */
    KVC_SLOT_KUZNYECHIK, /* 51 */
    KVC_SLOT_MAGMA, /* 52 */
    KVC_SLOT_SIGN_EL_2001, /* 36 */
    KVC_SLOT_DH_EL_2001, /* 37 */
    KVC_SLOT_SIGN_EL_2012, /* 46 */
    KVC_SLOT_DH_EL_2012, /* 47 */
    KVC_SLOT_SIGN_EL512, /* 38 */
    KVC_SLOT_DH_EL512, /* 39 */
    KVC_SLOT_HASH_2012_256, /* 48 */
    KVC_SLOT_HASH_2012_512, /* 49 */
    KVC_CONTAINER_PARAM_SLOTS
};

/* A provider function lent to the carrier layer; each is called with its own signature. */
typedef void (*KvCCarrierCallback)(void);
#define KVC_CARRIER_CALLBACKS 15

/* The slots of the lent functions, in their order. */
enum KvCCarrierCallbackSlot {
    KVC_CALLBACK_PBKDF2,
    KVC_CALLBACK_DIVERS_KDF,
    KVC_CALLBACK_COMPUTE_FULL_HASH,
    KVC_CALLBACK_GOSTR3411_HMAC,
    KVC_CALLBACK_PRF_COMMON,
    KVC_CALLBACK_ENCRYPT_BLOCK_DATA,
    KVC_CALLBACK_DECRYPT_BLOCK_DATA,
    KVC_CALLBACK_CREATE_SESSION_KEY,
    KVC_CALLBACK_DUPLICATE_SESSION_KEY,
    KVC_CALLBACK_DESTROY_SESSION_KEY,
    KVC_CALLBACK_CREATE_HASH,
    KVC_CALLBACK_DESTROY_HASH,
    KVC_CALLBACK_COMPUTE_FULL_KEY_HASH,
    KVC_CALLBACK_COMPUTE_RSA_SIGNATURE,
    KVC_CALLBACK_VERIFY_RSA_SIGNATURE
};
#define KVC_USER_KEY_SLOTS 10

/* Acquire flags at or above this value mark a verify-only context. */
#define KVC_VERIFY_CONTEXT_FLOOR 0x10000000u
/* An enumeration handle that was never opened. */
#define KVC_ENUM_NONE ((void *)(intptr_t)-1)

typedef struct _CRYPT_CONTAINER_ {
    DWORD objectClass;
    DWORD kind;
    volatile DWORD handle;
    DWORD handleIssued;
    void *objects[2];
    volatile LONG objectCount;
    struct CRYPT_PARAMS_ENTRY *params[KVC_CONTAINER_PARAM_SLOTS];
    /* Bound to the container's own keys: hash parameters, the public-key parameters of the signature key
       and of the exchange key, then the cipher parameters of the key generated last. Opening or making a key
       sets them while other threads of the container may read them: only through KvCKeyParams and
       KvCSetKeyParams. */
    struct CRYPT_PARAMS *keyParams[4];
    struct PRSGenerator *generator;
    void *registerGenerator;
    void *carrier;
    KvCCarrierCallback callbacks[KVC_CARRIER_CALLBACKS];
    void *carrierState[5];
    DWORD carrierWords[3];
    /* The reader-selection window's state, written only by the carrier layer's window protocol. */
    void *wnd_selection;
    void *wnd_icon_key;
    void *wnd_list;
    DWORD wnd_icon_width;
    DWORD wnd_icon_height;
    DWORD wnd_icon_bits;
    volatile LONGLONG userKeys[KVC_USER_KEY_SLOTS];
    DWORD acquireFlags;
    LONG algEnumPosition;
    LONG algExEnumPosition;
    LONG oidTablePosition;
    void *containerEnum;
    void *readerEnum;
    void *randomEnum;
    void *extensionEnum;
    LONG oidEnumPositions[4];
    BYTE permission; /* under validityLock, as the usage ends */
    ALG_ID signatureAlgId;
    ALG_ID exchangeAlgId;
    KvC_RWLOCK_ lock;
    VTableProvStruc *description;
    void *verifyKeys[2]; /* signature pair, exchange pair of a verify-only context */
    char *media;
    char *defaultReader;
    DWORD impType;
    DWORD noReadLock;
    DWORD containerVersion;
    LONG keyTimeControlMode;
    /* The exchange key's and the signature key's usage ends, recorded like the permission byte while a key is
       opened, which entry points do with the container's lock held shared: both are read and written only
       under validityLock (provider/container.h). */
    SYSTEMTIME keyUsageEnds[2];
    /* Loaded once, possibly by several readers at a time: read and written atomically. */
    DWORD auditLoaded;
    DWORD keyAudit;
    volatile LONG validityLock;
} _CRYPT_CONTAINER_;

/* The parameter set bound to the container's key of a slot (see keyParams). */
static inline struct CRYPT_PARAMS *KvCKeyParams(const _CRYPT_CONTAINER_ *container, int slot) {
    return __atomic_load_n(&container->keyParams[slot], __ATOMIC_ACQUIRE);
}
static inline void KvCSetKeyParams(_CRYPT_CONTAINER_ *container, int slot, struct CRYPT_PARAMS *params) {
    __atomic_store_n(&container->keyParams[slot], params, __ATOMIC_RELEASE);
}
/* Binds a set to a slot that has none yet and returns the slot's set: the given one, or the one bound first. */
static inline struct CRYPT_PARAMS *KvCBindKeyParams(_CRYPT_CONTAINER_ *container, int slot,
                                                    struct CRYPT_PARAMS *params) {
    struct CRYPT_PARAMS *bound = 0;
    if (__atomic_compare_exchange_n(&container->keyParams[slot], &bound, params, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return params;
    return bound;
}

#ifdef __cplusplus
}
#endif
