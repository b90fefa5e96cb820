// The certificates kept beside a container's keys and the check of their public keys and fingerprints.
#pragma once

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

BOOL kcar_get_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer, DWORD keySpec);
/* key: the provider's key object the certificate is for (its parameters must fit the certificate's). */
BOOL kcar_set_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *key, DWORD length,
                          const BYTE *certificate, DWORD keySpec);
BOOL kcar_check_fp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, const BYTE *certificate,
                   DWORD length, DWORD keySpec);
/* TRUE when the certificate's public key gives the stored fingerprint of the key of the key spec. */
BOOL ins_kcar_check_fp(_KV_CALL_CTX_ *ctx, current_params *params, const BYTE *certificate, DWORD length,
                       DWORD keySpec);
/* 0 when the certificate's public key is the given one (a point compared under the curve's parameters). */
DWORD check_cert_by_pubkey(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *publicKey, const struct CRYPT_PARAMS *curve,
                           const BYTE *certificate, DWORD length);
BOOL is_same_cert(const current_params *params, DWORD index, const BYTE *bytes, DWORD length);
/* TRUE when the certificate's first extended-key-usage extension names smart-card logon or the request agent. */
BOOL has_extensions_for_default(_KV_CALL_CTX_ *ctx, const struct KvCBuffer *record);

DWORD save_detached_certificate(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                                const BYTE *certificate, DWORD length, carrier_key *slot);
