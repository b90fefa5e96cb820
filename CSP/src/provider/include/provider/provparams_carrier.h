// The provider parameters that reach the carrier layer: PINs and passwords, containers named by other provider
// handles, enumerations of containers, readers and extensions, the list of carriers used for encryption, and
// parameter 100's random key blob.
#pragma once

#include "provider/container.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A list of provider handles as the split-container parameters take it. */
typedef struct KvCHandleList {
    uint16_t count;
    uint16_t capacity; /* for a split over the handles: its threshold K */
    const DWORD *handles;
} KvCHandleList;

struct PWDFKC_CONTEXT;
struct window_answer;

/* A PIN record of parameters 7, 107 and 108: its kind, then by kind a PIN text (0), another provider handle
   whose carrier encrypts it (1) or a handle list over whose carriers it is split (2); kind 4 asks again or
   changes through a window and kind 5 carries nothing. Kind 8 is the carrier layer's own password window
   calling back: its operation (0..3), the window's context and its answer. The carrier layer reads the rest of
   what it needs from the record. */
#define KVC_PIN_TEXT 0u
#define KVC_PIN_BY_HANDLE 1u
#define KVC_PIN_SPLIT 2u
#define KVC_PIN_QUERY 4u
#define KVC_PIN_NONE 5u
#define KVC_PIN_WINDOW 8u
typedef struct KvCPinRecord {
    BYTE kind;
    union {
        const char *pin;
        DWORD handle;
        KvCHandleList list;
        struct {
            BYTE subtype;
            struct PWDFKC_CONTEXT *context;
            const struct window_answer *answer;
        } window;
    } u;
} KvCPinRecord;

/* What kcar_set_pin_nk and kcar_change_pin_nk receive: the containers of a handle list, each locked for the
   whole call, and the list itself. */
typedef struct KvCContainerList {
    DWORD count;
    _CRYPT_CONTAINER_ **containers;
    const KvCHandleList *handles;
    const KvCPinRecord *record;
} KvCContainerList;

/* Slots of a container's carrier-layer state used by the parameters: the reader lists under the container
   and reader enumerations, and the automatic carrier window's data (set 226). */
#define KVC_STATE_CONTAINER_READERS 0
#define KVC_STATE_READER_READERS 1
#define KVC_STATE_AUTO_WINDOW 2
/* The password window that runs for the container, while one runs (the carrier layer sets and clears it). */
#define KVC_STATE_PASSWORD_WINDOW 3

/* Whether a parameter number is one of those below (set or get). */
BOOL KvCIsCarrierProvParam(DWORD param, BOOL set);
BOOL GetCarrierProvParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD param, BYTE *data, DWORD *length,
                         DWORD flags);
BOOL SetCarrierProvParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD param, const BYTE *data, DWORD flags);

BOOL Set_PP_SET_PIN(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KvCPinRecord *record, DWORD flags);
BOOL SetPinInternal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *pin, DWORD flags);
/* The containers behind a handle list, each locked as a container for writing (pool 3); they stay locked until
   release_containers_by_handles, so that no other thread can release them while the carrier works on them. */
_CRYPT_CONTAINER_ **get_containers_by_handles(_KV_CALL_CTX_ *ctx, const KvCHandleList *list);
void release_containers_by_handles(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ **containers, DWORD count);
void remove_carrier_from_encryption_list(_KV_CALL_CTX_ *ctx, void *carrier);
BOOL check_OID_for_KTV(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *oidText);
/* The carrier layer started once per provider under ReaderLock: FALSE with NTE_PROVIDER_DLL_FAIL. */
BOOL KvCInitCarrierLayer(_KV_CALL_CTX_ *ctx);
/* Closes the reader lists that the enumerations of a container keep (its teardown). */
void KvCCloseEnumerationReaders(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);

/* Parameter 109: the container read again from its carrier (TRUE at once without a carrier). */
BOOL ReloadContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* Parameter 100. */
BOOL GetRandomKeyBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *data, DWORD *length);
BOOL SetRandomKeyBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *data);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace zt::provider {
// Whether a container of the context's provider type may hold a key of this algorithm (its algorithm list).
bool AlgorithmAllowed(_KV_CALL_CTX_ *ctx, const _CRYPT_CONTAINER_ *container, ALG_ID algId);
}  // namespace zt::provider
#endif
