// The error a libcurl result code gives a retrieval.
#pragma once

#include <winapi/types.h>

namespace UrlRetrieverInternal {

// The mapped error of codes 0 to 61; NTE_FAIL for every other code and for the unlisted ones.
DWORD CurlCodeToError(int code);

}  // namespace UrlRetrieverInternal
