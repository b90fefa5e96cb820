// The back ends of the object encoding and decoding entry points besides the predefined-structure
// codec that are not exported: the converters of policies, attributes, issuing distribution points,
// signer infos, RSA keys, algorithm identifiers, templates, the time-validity control mode and ECC
// signatures (the exported ones are in zovivira/capi.h). Each takes the arguments its route hands it
// and leaves its failure in the thread's last error.
#pragma once

#include <winapi/crypt.h>

#include "zovivira/capi.h"

extern "C" {

// (encoding type, structure type as the caller gave it, structure, output pair)
BOOL CertTemplateExtEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllX509AlgorithmIdentifierEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
// (encoding type, structure type, structure, flags, encode parameters, output pair)
BOOL CRYPT_AsnEncodeRsaPubKey(DWORD, LPCSTR, const void *, DWORD, PCRYPT_ENCODE_PARA, void *, DWORD *);
// (encoding type, structure, output pair)
BOOL x509eccSignatureEncode(DWORD, const void *, BYTE *, DWORD *);

// (encoding type, structure type, data, length, flags, output pair)
BOOL DIzeDllGostPrivateKeyTimeValidityControlModeDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
// (structure id, data, length, flags, output pair)
BOOL DIzeDllCertPolicyDecode(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllPKCSAttributeDecode(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllIssuingDistPointDecode(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllPKCSSignerInfoDecode(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
// (encoding type, structure type, data, length, flags, decode parameters, output pair)
BOOL CRYPT_AsnDecodeRsaPubKey(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, PCRYPT_DECODE_PARA, void *, DWORD *);
// (encoding type, data, length, output pair)
BOOL x509eccSignatureDecode(DWORD, const BYTE *, DWORD, void *, DWORD *);

}  // extern "C"

// The subject public key info of a provider's RSA key pair (for CryptExportPublicKeyInfoEx).
extern "C" BOOL CRYPT_ExportRsaPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                              LPSTR pszPublicKeyObjId, DWORD dwFlags, void *pvAuxInfo,
                                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD *pcbInfo);
