// The common modulus of secret sharing for key material without a curve of its own: 2^288 - 167,
// the largest prime below 2^288, held in 40 bytes, and the OID 1.2.643.2.2.35.255 that names it.
#pragma once

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_SECRET_COMMON_MODULUS_BYTES 40

/* Arc count then arcs. */
extern const DWORD id_shared_secret_common_modulus_oid[8];
extern const DWORD pdwSharedSecretCommonModulus[SHARED_SECRET_COMMON_MODULUS_BYTES / 4];
extern const uint64_t pqwSharedSecretCommonModulus[SHARED_SECRET_COMMON_MODULUS_BYTES / 8];

#ifdef __cplusplus
}
#endif
