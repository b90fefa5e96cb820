// The Base64 text of a byte range as a BSTR, behind ConvertBinToBSTR; kept apart so that a test can hand it a
// length far beyond its buffer and see it refused before a byte is read or an output allocated.
#pragma once

#include <cstddef>

#include <atl/bstr.h>

namespace zt::atl {

HRESULT Base64ToBSTR(const BYTE *bytes, size_t length, BSTR *text);

}  // namespace zt::atl
