// Text in new memory in another code page, for the store code: the caller frees the result with free().
// NULL input gives NULL; a failed conversion gives NULL with the converter's code, no memory NULL with 8.
#pragma once

#include <winapi/types.h>

namespace zt::capi {

WCHAR *alloc_c2w(const char *text, UINT codePage);
char *alloc_w2c(const WCHAR *text, UINT codePage);
// alloc_w2c(alloc_c2w(text, from), to).
char *convert_to_from(const char *text, UINT from, UINT to);

}  // namespace zt::capi
