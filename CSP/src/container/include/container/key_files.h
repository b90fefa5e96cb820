// The key files in the GOST format and in the exportable format, and the seed kept in the mask file.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* The key file (GOST format: into keyBuffer) and the mask file (into maskBuffer) of the pending key set; the
   exportable format encodes into the codec context. */
DWORD format_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    struct PRSGenerator *generator, const kcar_password *password, ASN1CTXT *codec, BYTE *keyBuffer,
                    DWORD keyBufferSize, BYTE *maskBuffer, DWORD maskBufferSize, ALG_ID firstAlgId, BYTE **keyFile,
                    DWORD *keyFileLength, BYTE **maskFile, DWORD *maskFileLength);

/* The key of a PBKDF2 key-derivation identifier (RFC 8018) from a password (none: one zero byte) through the
   container's PBKDF2 routine; FALSE on any refusal. */
BOOL derivePBKDF2key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ASN1CTXT *codec,
                     const struct ASN1T_AlgorithmIdentifier *algorithm, const char *password, BYTE *key,
                     DWORD keyLength);
/* HMAC-SHA-256 (RFC 2104) into 32 bytes. */
DWORD calc_hmac_sha56(_KV_CALL_CTX_ *ctx, const BYTE *key, DWORD keyLength, const BYTE *data, DWORD length, BYTE *out);

/* The keys of a container kept in the exportable format from key file index (1 or 3) and its mask file. */
BOOL load_foreign_private_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);

namespace zt::carrier {

/* The same from the bytes of a key file (deciphered in place) and its mask file: 0 or the load's code. */
DWORD ForeignKeysFromBytes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BYTE *keyFile,
                           DWORD keyLength, const BYTE *maskFile, DWORD maskLength);

/* Seeds the generator with a seed read from (or written to) a mask file, mixed at once with fresh bytes of the
   operating system's source, so that whoever knows the file cannot foresee what the generator draws next. */
bool SeedMixedWithFresh(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *seed, DWORD length);

/* Sees the generator seed that the GOST key format exports into the mask file; tests only, null removes it. */
using SeedExportHook = void (*)(const BYTE *seed, DWORD length);
void SetSeedExportHookForTests(SeedExportHook hook);

}  // namespace zt::carrier
