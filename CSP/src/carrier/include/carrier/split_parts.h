// Split containers: the parts of a container kept as K of N shares, their merge and their split.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* The parts of a split container in part order: the open record of each (or none) and the shares of the keys of
   key specs 1 and 2 (made on demand); merged[i] is 1 once part i's share took part in a merge whose key passed the
   fingerprint check. */
struct carrier_part_of {
    int32_t count;
    int32_t threshold;
    current_params **part_params;
    void *reserved;
    struct KeyMaterial **shares_exchange;
    struct KeyMaterial **shares_signature;
    BYTE *merged;
};

/* A list of count empty slots, or null. */
carrier_part_of *carrier_part_of_new(_KV_CALL_CTX_ *ctx, int32_t count, int32_t threshold);
void carrier_part_of_free(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts);
/* The part index whose name equals the record's container name byte for byte, or -1. */
int32_t found_part(_KV_CALL_CTX_ *ctx, const auth_params_nk *info, current_params *record, int32_t count);
/* Moves each open record of the old list into the slot of its part in the new one. */
void reorder_parts(_KV_CALL_CTX_ *ctx, carrier_part_of *fresh, carrier_part_of *old, const auth_params_nk *info);
/* The part information of a header: N, K and the container name of every part (each must be open). */
DWORD pack_part_of(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const carrier_part_of *parts,
                   struct ASN1T_GostKeyPartInfo *out);
/* The report of the part information: byte 0 = 2, N at 4, K at 6 (16 bits each), the names from 8. */
DWORD nk_info(const auth_params_nk *info, DWORD *size, BYTE *buffer);

DWORD verify_nk_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL load_parts_containers_k(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL merge_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
BOOL split_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* The split entry points; data is the provider's KvCContainerList: N part containers in part order, K in its handle
   record's second word. */
BOOL kcar_set_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags);
BOOL kcar_change_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags);
BOOL kcar_nk_sync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *part);
BOOL int_set_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    _CRYPT_CONTAINER_ *const *containers, DWORD count, DWORD threshold);
BOOL init_params_for_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *const *containers, current_params *params,
                           DWORD count);
/* A new part list for a re-split from the part containers (or, without them, records; a missing record leaves its
   slot empty). */
DWORD prepare_set_info_for_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD count, DWORD threshold,
                              _CRYPT_CONTAINER_ *const *containers, current_params *const *records,
                              carrier_part_of **out);
BOOL split_parts_key(_KV_CALL_CTX_ *ctx, carrier_part_of *parts, struct PRSGenerator *generator, DWORD keySpec,
                     DWORD flags, const struct KeyMaterial *privateKey, const struct CRYPT_PARAMS *keyParams,
                     HANDLE window);
/* Deletes the part containers whose shares took part in a merge that passed the fingerprint check in this
   context; a part known only by a name from the header is never deleted. */
void delete_merged_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts);
struct KeyMaterial *merge_parts_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts,
                                    DWORD keySpec, const struct CRYPT_PARAMS *keyParams);

DWORD kv_make_auth_params_nk(_KV_CALL_CTX_ *ctx, carrier_part_of *parts, auth_params_nk **out);
