// The name functions that the store searches call: a name as text and the comparison of two names.
// Until the name classes exist they answer ERROR_NOT_SUPPORTED (name_functions_pending.cpp); the
// exported forms replace these declarations then.
#pragma once

#include <winapi/crypt.h>

extern "C" {

DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz);
DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1, PCERT_NAME_BLOB pCertName2);

}  // extern "C"
