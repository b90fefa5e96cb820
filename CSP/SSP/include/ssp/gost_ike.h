// The GOST key callbacks that an outside IKE/IPsec implementation takes from the package: ephemeral and
// container key-agreement keys, peer public keys in a 195-byte network blob with a hash check of its own,
// keys made from pre-shared-key texts, and the typed value blobs that carry the texts in.
#pragma once

#include <stdint.h>

#include <winapi/export.h>
#include <winapi/crypt.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KvC_CONFIG_;
struct KvC_FUNCTION_TABLE_;

/* What the bytes of a value blob are; the numbers run from 0 to 13 and only the first three are read here. */
typedef enum DATA_TYPE {
    KV_VBLOB_PEER_ID = 0,
    KV_VBLOB_PSK_TEXT = 1,
    KV_VBLOB_NETWORK_ID = 2,
    KV_VBLOB_LAST_TYPE = 13
} DATA_TYPE;

/* A typed byte string made by the caller; the callbacks only read it, and never past its size. */
typedef struct vblob {
    struct KvC_CONFIG_ *config; /* whose memory interface allocated the blob and its data */
    uint32_t type;              /* a DATA_TYPE */
    const BYTE *data;
    uint32_t size;
    uint8_t invalid; /* 0 for a blob holding an accepted value */
#ifdef __cplusplus
    const BYTE *ref() const { return data; }
#endif
} vblob;

static inline int vis_valid(const vblob *blob) { return blob->invalid == 0; }
static inline uint32_t vdtype(const vblob *blob) { return blob->type; }

/* The head of the caller's context record: a clock that writes seconds since 1970 and answers 0. */
typedef int (*KvIkeTimeSource)(int64_t *now, void *argument);
typedef struct KvIkeContext {
    KvIkeTimeSource time_source;
    void *time_argument;
} KvIkeContext;

/* A private key as the IKE side holds it; the key never leaves the provider. */
typedef struct privkey {
    struct KvC_FUNCTION_TABLE_ *table;
    HCRYPTPROV prov;
    HCRYPTKEY key;
} privkey;

#define KV_SADB_BLOB_TAG 0x002A3000u
#define KV_SADB_BLOB_ROOM 175u
#define KV_SADB_BLOB_SIZE 195u

/* A peer's public key as the IKE side holds it. */
typedef struct PUBKEY_2012 {
    uint64_t receive_time;
    uint32_t tag;
    uint32_t length;
    BYTE blob[KV_SADB_BLOB_ROOM];
} PUBKEY_2012;

/* Callback results. */
#define KV_IKE_OK 0u
#define KV_IKE_BUFFER_TOO_SMALL 1u
#define KV_IKE_BAD_ARGUMENT 2u
#define KV_IKE_CONVERSION_FAILED 4u
#define KV_IKE_PSK_NOT_ACCEPTED 5u
#define KV_IKE_PSK_EXPIRED 6u
#define KV_IKE_PSK_BAD_DIGITS 7u
#define KV_IKE_KEY_FAILED 18u

/* Modes. */
#define KV_IKE_EPHEM_NEW 0u
#define KV_IKE_EPHEM_MOVE 17u
#define KV_IKE_PSK_TEXT 0u
#define KV_IKE_PSK_SESSION_KEY 0x1010000u

typedef DWORD (*KvCreateEphemFn)(struct KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, DWORD mode, privkey *key,
                                 BYTE *blob, void *last);
typedef DWORD (*KvDeSerializePubKeyFn)(struct KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const BYTE *data,
                                       DWORD length, DWORD flags, PUBKEY_2012 *key, KvIkeContext *context);
typedef DWORD (*KvDestroyPrivKeyFn)(DWORD flags, privkey *key);
typedef DWORD (*KvDestroyPubKeyFn)(DWORD flags, PUBKEY_2012 *key);
typedef DWORD (*KvCreateProvFn)(struct KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, DWORD flags, privkey *key,
                                BYTE *blob, DWORD *size);
typedef DWORD (*KvCreatePSKFn)(struct KvC_FUNCTION_TABLE_ *table, HCRYPTPROV prov, const void *first,
                               const void *second, const void *third, DWORD mode, privkey *key, BYTE *blob,
                               DWORD *size, KvIkeContext *context);

/* The table of seven pointers, the package's SSPI table last. */
typedef struct KvGostKeyCallbacks {
    KvCreateEphemFn CreateEphemFn;
    KvDeSerializePubKeyFn deSerializePubKeyFn;
    KvDestroyPrivKeyFn DestroyPrivKeyFn;
    KvDestroyPubKeyFn DestroyPubKeyFn;
    KvCreateProvFn CreateProvFn;
    KvCreatePSKFn CreatePSKFn;
    void *KvSecTableA;
} KvGostKeyCallbacks;

ZT_EXPORT DWORD kvutls_init_gost(KvGostKeyCallbacks *table, const DWORD *room, void *reserved, DWORD *needed);
ZT_EXPORT DWORD kvutls_shutdown_gost(void);

#ifdef __cplusplus
}
#endif
