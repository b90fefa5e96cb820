// Certificate stores served from the containers of a carrier: the user store (the certificates of the container
// headers, each bound to its container by a key-provider-information property), the root store (the certificates
// kept in the three certificate-store extensions) and the writing of a caller's store into those extensions; also
// the smart card's name-based GUID. The stores are built with the CryptoAPI layer's functions, bound by name at
// run time because that layer sits above this one.
#pragma once

#include <winapi/cert_chain.h>

#include "carrier/open_container.h"

/* What the store builder keeps of one container of a scanned carrier (pool 3, owned by the scan list). */
typedef struct ContInfo {
    char *unique_name;
    ALG_ID primary_alg_id;
    ALG_ID secondary_alg_id;
    DWORD primary_cert_len;
    BYTE *primary_cert;
    DWORD secondary_cert_len;
    BYTE *secondary_cert;
    kcar_extensions *extensions;
} ContInfo;

/* One provider sharing this provider's image and medium: its name (NUL-terminated) and its type. */
#define KCAR_FRIEND_NAME_BYTES 1028u
typedef struct kcar_friend_provider {
    char name[KCAR_FRIEND_NAME_BYTES];
    DWORD type;
} kcar_friend_provider;

/* kind 0: the user store, any other value the root store. */
BOOL kcar_get_certstore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *buffer, DWORD *length, DWORD kind);
/* data: the caller's serialized store as a (length, bytes) descriptor; flags and selector are not used. */
BOOL kcar_set_root_certstore(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *data, DWORD flags,
                             DWORD selector);
/* Writes the certificates of one store into the container's certificate-store extensions (root: 1 or 0). */
BOOL set_certstore_extension(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *store, DWORD root);
DWORD readContInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *scan, ContInfo *info);
void freeContInfo(_KV_CALL_CTX_ *ctx, ContInfo *info);
void cont_info_terminator(_KV_CALL_CTX_ *ctx, void *info);
/* length: in, the room in bytes (0 counts only); out, the providers kept times 1032. */
DWORD find_friend_providers(const char *provider, DWORD *length, kcar_friend_provider *entries);
/* 1 once the thirteen CryptoAPI functions are bound; a failed binding is tried again by the next call. */
BOOL init_capi(void);
BOOL kcar_get_smartcard_guid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);
/* 0, or 234 with the length 16 for a buffer shorter than a GUID. */
DWORD uuid_type_toh(const GUID *guid, BYTE *buffer, DWORD *length);
