// The opening, closing and deleting of containers.
#pragma once

#include <functional>
#include <stdint.h>

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* The request of a close. */
typedef struct close_flags {
    DWORD delete_container;
    DWORD release_reference;
    DWORD use_cache;
} close_flags;

BOOL kcar_open(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags, void **carrier);
/* 0 when the context went, ERROR_SHARING_VIOLATION while it stays alive, or an error. */
DWORD kcar_close(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier);
DWORD kcar_delete(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier);
DWORD open_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags,
                   current_params **params);
DWORD preopen_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD openFlags);
DWORD close_carrier_internal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             const close_flags *flags);
DWORD close_carrier_with_cache(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD prepare_for_container_operation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                      DWORD synchronise);
DWORD delete_physical_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                DWORD openFlags);
DWORD create_container_folder(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_file_length_by_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                            uint64_t *length);

namespace zt::carrier {

/* The name of the folder-creation lock of a reader (pool 3), or null without memory. */
char *CreateLockNameOf(_KV_CALL_CTX_ *ctx, const char *reader);

/* The frame of every operation on the container's open context: its lock, the preparation (with the container
   information brought up to date when asked), the operation, then the reader released and the lock let go. */
DWORD ContainerOperation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD synchronise,
                         const std::function<DWORD(current_params *)> &operation);

/* Loads an encryption carrier under its own lock, which a container holding its own may take (never the
   reverse); 0 or the load's code. */
DWORD LoadEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *carrier);

/* The encryption carrier a stored container names, found among the provider's carriers for encryption, taken
   through the container cache into `enc_carrier_params` and loaded; SCARD_W_WRONG_CHV when none matches or it
   does not load. */
DWORD OpenNamedEncryptionCarrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

}  // namespace zt::carrier
