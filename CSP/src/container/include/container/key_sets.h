// Key sets: the pending set of a change, its writing, new keys and their material.
#pragma once

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD MakeSameSetInfo(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD version,
                      DWORD freshSalt);
void DeleteSetInfo(_KV_CALL_CTX_ *ctx, current_params *params);
DWORD ChangeContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                      const kcar_password *password);
DWORD SetContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
void restore_old_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD SetSoftwarePasswordWithSetContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                          const kcar_password *password);
void copy_carrier_key(_KV_CALL_CTX_ *ctx, carrier_key *target, const carrier_key *source);
BOOL carrier_sync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *split, current_params *part,
                  DWORD index);

/* The software container's files from the pending set: the name (a new container), the second file set, the
   header, then the first file set, so that the carrier holds a loadable key set at every moment. */
DWORD save_exportable_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD newKey);
DWORD change_software_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

/* One record of extensions.key: 4-byte little-endian length of the rest, a zero byte, the 4-byte value length, the
   value, the dotted OID and a NUL; a null out only gives the length. */
DWORD format_extension_record(const char *oid, const BYTE *value, DWORD valueLength, BYTE *out, DWORD size,
                              DWORD *length);
/* The 8-byte fingerprint of a symmetric key: its hash through the container's key-hash slot. */
DWORD hash_sym_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const struct KeyMaterial *material,
                   struct CRYPT_PARAMS *params, BYTE *out);
/* Builds the pending set for a new key and gives its slot; replaced tells that a stored key of the key spec goes. */
DWORD prepare_new_set_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ALG_ID algId,
                          DWORD keySpec, DWORD attributes, DWORD attributes2, struct CRYPT_PARAMS *keyParams,
                          struct CRYPT_PARAMS *cipherParams, carrier_key **slot, DWORD *replaced);
/* The written slot moves into the open container (a replaced key is destroyed first). */
void done_new_set_key(_KV_CALL_CTX_ *ctx, current_params *params, carrier_key *slot, DWORD index, DWORD replaced);
BOOL kcar_set_material(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier,
                       const struct KeyMaterial *material, DWORD option, const void *params, const void *description);
BOOL kcar_get_material_with_public(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier,
                                   struct KeyMaterial *privateMaterial, void *publicMaterial, DWORD keySpec);
BOOL kcar_get_key_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, DWORD keySpec, DWORD *length);
/* FALSE when the container lies on a functional key carrier (which makes its keys itself), else TRUE. */
BOOL kcar_is_old_csp(_CRYPT_CONTAINER_ *container);

namespace zt::carrier {

/* The crucial trace line of a key made in the container. */
void LogCreatedKey(_KV_CALL_CTX_ *ctx, const current_params *params, ALG_ID algId, DWORD keySpec);

}  // namespace zt::carrier
