// The container header: its writing, signature, reading into container information and the public key bytes
// it holds.
#pragma once

#include <stdint.h>

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

struct KeyMaterial;
struct CRYPT_PARAMS;

/* The signature over a version-4 header: r then s, each the curve's length, little-endian; GOST R 34.10 with
   gost set, else ECDSA. */
DWORD check_signature_internal(_KV_CALL_CTX_ *ctx, struct CRYPT_PARAMS *curveParams, const BYTE *hash, DWORD hashLength,
                               const BYTE *x, const BYTE *y, const BYTE *signature, DWORD signatureLength,
                               const BYTE *untrusted, BOOL gost);
DWORD create_signature_internal(_KV_CALL_CTX_ *ctx, struct CRYPT_PARAMS *curveParams, struct PRSGenerator *generator,
                                const BYTE *hash, DWORD hashLength, struct KeyMaterial *privateKey, BYTE *signature,
                                DWORD *signatureLength, BOOL gost);
/* On failure the private material is destroyed; on success it stays the caller's. */
struct KeyMaterial *get_public_material_from_private(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, ALG_ID algId,
                                                     struct KeyMaterial *privateKey, struct CRYPT_PARAMS *keyParams);
/* The least significant outLength bytes of the modulus of an encoded RsaPubKey. */
DWORD get_fp_from_rsa_pubkey(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, BYTE *out, DWORD outLength);

/* The encoded header.key of the pending key set, in the codec context's memory. */
DWORD format_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ASN1CTXT *codec,
                    struct PRSGenerator *generator, DWORD rebuildParts, DWORD *length, BYTE **encoding);

DWORD format_name(current_params *params, ASN1CTXT *codec, BYTE *buffer, DWORD size, DWORD *length, BYTE **encoding);
DWORD write_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, const char *folder,
                    ASN1CTXT *codec);
DWORD delete_kcar_context_file(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD get_asn1_encryption_carrier_name(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, current_params *of, const char **text);

/* Header kinds of parse_header_universal. */
#define HEADER_KIND_V12 1u
#define HEADER_KIND_V4 2u

BOOL synchronize_container_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

DWORD read_header_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD checkAlgorithms,
                       FKCKCRead **record);
/* Slot index of the record from the key of that spec a functional carrier holds (certificate file or the card's
   answers); NTE_NO_KEY when the card has none. */
DWORD make_csp_interface_key_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                    DWORD keySpec, FKCKCRead *record, DWORD index);

namespace zt::carrier {

/* The bytes of a public key as the header, fingerprints and key identifiers know them: an RSA key's encoding as
   held, a point's affine X then Y (each the curve's coordinate length); false when there is none or it is longer
   than *length. */
bool PublicKeyBytes(_KV_CALL_CTX_ *ctx, const carrier_key &key, BYTE *out, DWORD *length);

}  // namespace zt::carrier

/* One key slot of the record from a version-1/2 header's key parameters (slot 0 also sets the record's hash and
   cipher parameters): 0 or an error. */
DWORD get_private_key_parameters(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const struct ASN1T_KrvPrivateKeyParameters *in,
                                 FKCKCRead *record, DWORD index);
/* The same from a version-4 header's key information, with the slot's public key and fingerprint. */
DWORD get_krv_private_key_parameters(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec,
                                     const struct ASN1T_KrvKeyInfo *info, FKCKCRead *record, DWORD index);
BOOL kcar_read_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier);

namespace zt::carrier {

/* One signing step of the header signature (the curve arithmetic's signature routines have this form); tests
   put their own in to see the attempts counted, null puts the real ones back. */
using SignStep = int (*)(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
                         const uint64_t *k, const KeyMaterial *key, const struct DataBlob *table, DWORD method);
void SetSignStepForTests(SignStep step);

/* The container authenticates with a software password: the kind-0x30 authentication is present and its method
   is none of the carrier's own. */
bool SoftwarePasswordAuth(const current_params *params);

}  // namespace zt::carrier
