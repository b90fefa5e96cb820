// The back ends of the object encoding and decoding entry points besides the predefined-structure
// codec: the OID encoders and decoders of the vendor, CAdES, policy, attribute, signer-info, key,
// algorithm structures (the distribution points' are exported: zovivira/capi.h). Each takes the arguments its route hands it and leaves
// its failure in the thread's last error. Those whose converters do not exist yet answer
// ERROR_NOT_SUPPORTED (object_backends_pending.cpp says which).
#pragma once

#include <winapi/crypt.h>

extern "C" {

// (encoding type, structure type as the caller gave it, structure, output pair)
BOOL DIzeDllGostPrivateCertificateStoreEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllSigningCertificateEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllSigningCertificateV2Encode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllOtherSigningCertificateEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllPrivateKeyUsagePeriodEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllIssuerSignToolEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL CertTemplateExtEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
BOOL DIzeDllX509AlgorithmIdentifierEncode(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
// (encoding type, structure type, structure, flags, encode parameters, output pair)
BOOL CRYPT_AsnEncodeRsaPubKey(DWORD, LPCSTR, const void *, DWORD, PCRYPT_ENCODE_PARA, void *, DWORD *);
// (encoding type, structure, output pair)
BOOL x509eccSignatureEncode(DWORD, const void *, BYTE *, DWORD *);

// (encoding type, structure type, data, length, flags, output pair)
BOOL DIzeDllGostPrivateCertificateStoreDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllPrivateKeyUsagePeriodDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllPrivateKeyDeriveCounterDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllGostPrivateKeyTimeValidityControlModeDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllSigningCertificateDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllSigningCertificateV2Decode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllOtherSigningCertificateDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
BOOL DIzeDllIssuerSignToolDecode(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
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
