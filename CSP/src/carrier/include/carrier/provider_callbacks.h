// The callbacks the provider offers readers: secure-messaging ciphers and MAC, hashes, HMAC and random bytes.
#pragma once

#include <stdint.h>

#include <support/rdr.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* table: the eight entries of a TRdrProviderCallbacks_; the first six are required. */
DWORD car_set_provider_callbacks(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 const void *table);
/* The entries whose services live with secure messaging, cached passwords and messages; their arguments come
   with their parts. */
DWORD Carrier_Encrypt(const BYTE *source, uint64_t sourceLength, BYTE *destination, uint64_t *destinationLength,
                      DWORD *word, TRdrProviderContext_ context);
DWORD Carrier_Decrypt(void *unused, const BYTE *source, uint64_t sourceLength, BYTE *destination,
                      uint64_t *destinationLength, TRdrProviderContext_ context);
DWORD Carrier_ComputeMac(const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength,
                         TRdrProviderContext_ context);
/* The body of the two cipher services: the session key of the open container's secure-messaging context on the
   buffer in place. */
DWORD interlocked_crypt_fun(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BYTE *buffer,
                            DWORD *length, BOOL encrypt);
/* Each callback gets its own arguments and the context the table was handed over with: {call context, params,
   container object, 0, 0}. Lengths above 0xFFFFFFFF are refused with 87. */
DWORD Carrier_ComputeHash(ALG_ID algId, const BYTE *data, uint64_t length, BYTE *value, uint64_t *valueLength,
                          TRdrProviderContext_ context);
DWORD Carrier_ComputeHMAC(ALG_ID algId, const BYTE *key, uint64_t keyLength, const BYTE *data, uint64_t length,
                          BYTE *value, uint64_t *valueLength, TRdrProviderContext_ context);
DWORD Carrier_GenRandom(BYTE *buffer, uint64_t length, TRdrProviderContext_ context);

namespace zt::carrier {

/* The constant table of the provider's callbacks for readers, in the order readers keep them. */
const TRdrProviderCallbacks_ &CarrierProviderCallbacks();

}  // namespace zt::carrier
