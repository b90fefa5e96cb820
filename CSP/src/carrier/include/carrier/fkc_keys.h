// The key operations of a functional key carrier: generation, import, signatures, agreement, its random source
// and what the card tells of its keys.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <support/rdr.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

DWORD generate_elliptic_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                                  struct CRYPT_PARAMS *keyParams, DWORD strict, const BYTE *publicKey,
                                  struct CRYPT_HASH_OBJECT *hash, struct TRdrHash_ *carrierHash, const BYTE *value,
                                  DWORD valueLength, BYTE *signature, DWORD *length);
DWORD car_get_random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *length,
                     BYTE *buffer);
DWORD check_card_rng(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_simple_key_gen(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                         ALG_ID algId, DWORD agreement, DWORD curveId, const char *oidText, const BYTE *seed,
                         DWORD seedLength, DWORD flags, DWORD *keyNumber, BYTE *point);
/* The private key as two additive shares; the public key's first 2n bytes are X then Y. */
DWORD car_simple_key_set(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keySpec,
                         ALG_ID algId, DWORD agreement, const struct KeyMaterial *privateKey,
                         const struct KeyMaterial *publicKey, DWORD curveId, const char *oidText, DWORD flags,
                         DWORD *keyNumber);
DWORD car_signature_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                           DWORD keySpec, struct TRdrHash_ *carrierHash, const BYTE *hash, DWORD n, BYTE *signature);
/* *record: the 192-byte record of the host check (pool 3), the caller's to free. */
DWORD car_weak_signature_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                const struct CRYPT_PARAMS *keyParams, DWORD slot, DWORD keySpec,
                                struct TRdrHash_ *carrierHash, const BYTE *hash, DWORD n, BYTE *signature,
                                BYTE **record);
DWORD car_agreement_simple(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD slot,
                           const BYTE *point, DWORD pointLength, const BYTE *ukm, DWORD ukmLength,
                           const BYTE *agreementParams, DWORD resultSize, BYTE *result, uint64_t *resultLength);
BOOL kcar_create_full_fkc_signature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *hash, DWORD length,
                                    ALG_ID hashAlg, const void *hashParams, DWORD keySpec, LPCWSTR description,
                                    DWORD flags, BYTE *output, DWORD *outputLength);
/* publicMaterial: a KvCBuffer that receives X then Y, least significant byte first. */
DWORD kcar_fkc_create_user_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                               const struct KeyMaterial *privateMaterial, DWORD flags, const void *curveParams,
                               ALG_ID algId, DWORD keySpec, const void *cipherParams, const void *extension,
                               DWORD digestFlag, const BYTE *seed, DWORD seedLength, void *publicMaterial);
/* secret: the card's 32-byte value with the mask added. */
DWORD kcar_perform_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const BYTE *ukm, DWORD ukmLength,
                      const BYTE *peerBlob, DWORD blobLength, const BYTE *mask, BYTE *secret);
BOOL kcar_get_public_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, void *publicMaterial,
                         const void **keyParams);
DWORD kcar_get_key_enc_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, const void **oid);
BOOL kcar_is_able_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *flag);
DWORD kcar_is_able_set_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flag);
DWORD kcar_is_bad_rng(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flag);
/* The card's answers about a key by its number; the point is X then Y, 64 bytes each, big-endian. */
DWORD car_get_public_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                         BYTE *out, DWORD *length);
DWORD car_set_2001(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD car_get_public_key_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               DWORD keyNumber, DWORD *first, DWORD *second);
DWORD car_get_able_dh(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                      DWORD *able);
DWORD car_get_public_key_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                             const ASN1OBJID **oid);
DWORD car_get_key_permissions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD keyNumber,
                              DWORD *permissions);
/* 1 when the bytes (at most 2048) pass both statistical tests, else 0. */
int isGoodRandom(const BYTE *bytes, DWORD count);
