// The object model's exceptions for failed system calls and codec statuses.
#include "errors.h"

#include <asn1rt/asn1rt.h>
#include <support/lasterror.h>

namespace Korvel {

void ThrowLastError() {
    const HRESULT hr = ATL::AtlHresultFromWin32(GetLastError());
    ATL::AtlThrow(hr < 0 ? hr : E_FAIL);
}

void ThrowCodecStatus(int status) { ATL::AtlThrow(status == ASN1_ERR_NO_MEMORY ? kCodecMemory : kCodecFailure); }

}  // namespace Korvel
