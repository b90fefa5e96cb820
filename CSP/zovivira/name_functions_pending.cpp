// The name functions before the name classes exist: every call answers ERROR_NOT_SUPPORTED, so that the
// searches by name text and by compared names fail with that code instead of finding nothing.
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "name_functions.h"

extern "C" {

DWORD CertNameToStrA(DWORD, PCERT_NAME_BLOB, DWORD, LPSTR psz, DWORD csz) {
    if (psz != nullptr && csz != 0) psz[0] = '\0';
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB, DWORD, LPWSTR psz, DWORD csz) {
    if (psz != nullptr && csz != 0) psz[0] = L'\0';
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

BOOL CertCompareCertificateName(DWORD, PCERT_NAME_BLOB, PCERT_NAME_BLOB) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // extern "C"
