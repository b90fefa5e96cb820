// The public key of an X.509 certificate as key material (RSA, elliptic-curve and GOST R 34.10 keys) with
// its algorithm and parameter sets, and the check that a certificate fits a key pair.
#pragma once

#include <asn1rt/asn1rt.h>

#include "provider/handles.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;
struct CRYPT_KEY_OBJECT;

/* The parameter sets of a certificate's key: GOST public-key parameters, or the curve OID in keySet. */
typedef struct KVC_CERT_PARAM_SETS {
    ASN1OBJID keySet;
    ASN1OBJID digestSet;
    ASN1OBJID cipherSet;
    DWORD digestPresent;
} KVC_CERT_PARAM_SETS;

/* 0, NTE_BAD_KEYSET or NTE_NO_MEMORY; every output may be null. The raw parameters live on codec's heap. */
DWORD parse_certificate_for_public_key_and_algid(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const BYTE *certificate,
                                                 DWORD length, struct KeyMaterial **material, ASN1OBJID *algorithm,
                                                 KVC_CERT_PARAM_SETS *sets, ASN1OpenType *rawParams);
/* The key material of the certificate's public key, or null. */
struct KeyMaterial *parse_certificate_for_public_key(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const BYTE *certificate,
                                                     DWORD length, ASN1OpenType *rawParams);
/* TRUE when the certificate's key is of the pair's algorithm and its parameters are the pair's. */
BOOL CheckCertParameters(_KV_CALL_CTX_ *ctx, struct CRYPT_KEY_OBJECT *pair, const BYTE *certificate, DWORD length);

#ifdef __cplusplus
}
#endif
