// UTF-8 text of the codecs and the wide text of the value classes, one conversion for every caller; each
// caller names the code its failure throws.
#pragma once

#include <string>

#include <asn1rt/asn1rt.h>
#include <winapi/types.h>

namespace Korvel::ASN1 {

// Zero-terminated UTF-8 in the context's heap (null text: the empty text).
const char *WideToUTF8(ASN1CTXT *ctxt, const wchar_t *text, HRESULT failure);
std::wstring UTF8ToWide(const char *text, HRESULT failure);

}  // namespace Korvel::ASN1
