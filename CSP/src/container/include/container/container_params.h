// The container parameters a provider reads and writes: key parameters, attributes, versions, media and
// hardware-store flags.
#pragma once

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* The key list of provider parameter 146: up to two {kind, ALG_ID} entries, the exchange key first; a secret key's
   kind is KCAR_SECRET_KEY_KIND. */
typedef struct kcar_key_list {
    DWORD count;
    struct {
        DWORD kind;
        ALG_ID alg_id;
    } entries[2];
} kcar_key_list;
#define KCAR_SECRET_KEY_KIND 0x80000005u

BOOL kcar_get_key_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params, DWORD keySpec);
/* which: 0 the container's cipher parameters, 1 its hash parameters; the code itself is the result. */
DWORD kcar_get_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD which, const void **params);
DWORD kcar_get_container_cipher_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params);
DWORD kcar_get_container_hash_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **params);
BOOL kcar_get_priv_keylen(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *length);
/* Each given word takes the slot's attribute bits under its mask and keeps its own elsewhere. */
BOOL kcar_get_attributes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD maskA, DWORD *a,
                         DWORD maskB, DWORD *b);
DWORD kcar_get_key_oids(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **sets, DWORD *count);
BOOL kcar_get_key_alg_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID *algId, DWORD keySpec);
BOOL kcar_get_keyset_enum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *record);
BOOL kcar_get_container_version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *version);
BOOL kcar_set_container_version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD version);
/* The carrier's unique name into the buffer record (its length counts the NUL; a short one learns the need). */
BOOL kcar_same_media(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KvCBuffer *media);
BOOL kcar_get_smartcard_reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);
BOOL kcar_get_nk_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *buffer, DWORD *length);
BOOL kcar_set_nk_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *header);
BOOL kcar_set_as_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* index 0 a header, 1-4 a text with its NUL, 5-7 any bytes, 8 a 32-bit word. */
BOOL kcar_set_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD index, const BYTE *data,
                              DWORD size);
BOOL kcar_set_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags);
BOOL kcar_get_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flags);
/* The capability byte: removable 0x01, unique names 0x02, encryption carrier 0x04, functional 0x08 with its
   secure messaging 0x10, key import 0x20 and hashing 0x40. */
BYTE get_carrier_flags(const current_params *params);
BOOL kcar_get_carrier_flags(_KV_CALL_CTX_ *ctx, void *carrier, BYTE *flags);
