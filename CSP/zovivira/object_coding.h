// The routing of the object encoding and decoding entry points, for the layer's own callers.
#pragma once

#include <cstddef>

#include <winapi/crypt.h>

namespace zt::capi {

// A structure-type argument with the OIDs that name a predefined structure replaced by its id; ids
// and other texts come back unchanged.
LPCSTR NormalizeStructType(LPCSTR lpszStructType);

// One pass of the encode routing (no second, sizing call after a failure).
BOOL CryptEncodeObjectInternal(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                               BYTE *pbEncoded, DWORD *pcbEncoded);

}  // namespace zt::capi
