/* What a caller hands the package to move an established security context into a flat blob and back
   (ExportSecurityContext and ImportSecurityContext of the package's table): its own provider, reached through
   the provider's entry table, and an exchange key under which the secret keys of the blob travel. */
#pragma once

#include <stdint.h>

#include <winapi/crypt.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KvC_FUNCTION_TABLE_;

/* The exchange key as the caller keeps it: three words the package does not read, the length of the key blob
   and the blob itself (a SIMPLEBLOB of a GOST 28147-89 key wrapped under the caller's import key). */
typedef struct KvSecExchangeKeyBlob {
    uint32_t unused[3];
    uint32_t length;
    BYTE data[1];
} KvSecExchangeKeyBlob;

/* Passed as the token argument of both entries. The blob of an export starts with the exchange key's IV, which
   the import sets again, so both sides need the same exchange key value. */
typedef struct KvSecContextEnvironment {
    struct KvC_FUNCTION_TABLE_ *table;
    HCRYPTPROV provider;
    HCRYPTKEY import_key;
    const KvSecExchangeKeyBlob *exchange_key;
} KvSecContextEnvironment;

/* The statuses of the two entries beyond the SEC_E codes. */
#define KV_STATUS_INVALID_HANDLE 0xC0000008u
#define KV_STATUS_NO_MEMORY 0xC0000017u
#define KV_STATUS_INTERNAL_ERROR 0xC00000E5u
/* The export flag of the kernel form (the live record state of a context). */
#define KV_EXPORT_KERNEL_FORM 0x1000u

#ifdef __cplusplus
}
#endif
