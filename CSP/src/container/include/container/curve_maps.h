// The elliptic-curve parameter sets as readers number and name them, and points in a reader's form.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "provider/callctx.h"

/* The reader's point form: X then Y, 64 bytes each, a coordinate big-endian in the first L bytes. */
typedef struct kcar_reader_point {
    BYTE x[64];
    BYTE y[64];
} kcar_reader_point;

DWORD ec_oid_to_str(const ASN1OBJID *oid, char *text);
DWORD ec_str_to_oid(const char *text, const ASN1OBJID **oid);
DWORD ec_oid_to_rdr_id(const ASN1OBJID *oid, DWORD *id);
struct CRYPT_PARAMS *IDg_2_LPCRYPT_PARAMS(_KV_CALL_CTX_ *ctx, DWORD id, DWORD second);
DWORD MakeListLPCRYPT_PARAMS_for_rdr_ID(_KV_CALL_CTX_ *ctx, const DWORD *ids, DWORD count, struct CRYPT_PARAMS **params,
                                        DWORD *entries);
BOOL check_keys_non_hybrid(ALG_ID first, ALG_ID second);
/* 0x80090005 (the point left zero) for a blob shorter than its header and both coordinates or a bit length
   of 1040 or more. */
DWORD MakePointFromBlob(kcar_reader_point *point, DWORD blobLength, const BYTE *blob, DWORD *coordinateLength);
