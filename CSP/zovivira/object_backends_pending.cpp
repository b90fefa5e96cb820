// The OID encoders and decoders whose converters do not exist yet: the routes of the entry points
// reach them already, and they answer ERROR_NOT_SUPPORTED until their converters replace them here
// (the signing-certificate family, policies, attributes, issuing distribution points, signer infos,
// RSA public keys, algorithm identifiers, templates, the vendor key extensions, the sign tool and
// ECC signatures).
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "object_backends.h"

namespace {

BOOL NotSupported() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace

extern "C" {

#define ZT_PENDING_ENCODER(name) \
    BOOL name(DWORD, LPCSTR, const void *, BYTE *, DWORD *) { return NotSupported(); }
#define ZT_PENDING_DECODER(name) \
    BOOL name(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *) { return NotSupported(); }
#define ZT_PENDING_ID_DECODER(name) \
    BOOL name(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *) { return NotSupported(); }

ZT_PENDING_ENCODER(DIzeDllGostPrivateCertificateStoreEncode)
ZT_PENDING_ENCODER(DIzeDllSigningCertificateEncode)
ZT_PENDING_ENCODER(DIzeDllSigningCertificateV2Encode)
ZT_PENDING_ENCODER(DIzeDllOtherSigningCertificateEncode)
ZT_PENDING_ENCODER(DIzeDllPrivateKeyUsagePeriodEncode)
ZT_PENDING_ENCODER(DIzeDllIssuerSignToolEncode)
ZT_PENDING_ENCODER(CertTemplateExtEncode)
ZT_PENDING_ENCODER(DIzeDllX509AlgorithmIdentifierEncode)

ZT_PENDING_DECODER(DIzeDllGostPrivateCertificateStoreDecode)
ZT_PENDING_DECODER(DIzeDllPrivateKeyUsagePeriodDecode)
ZT_PENDING_DECODER(DIzeDllPrivateKeyDeriveCounterDecode)
ZT_PENDING_DECODER(DIzeDllGostPrivateKeyTimeValidityControlModeDecode)
ZT_PENDING_DECODER(DIzeDllSigningCertificateDecode)
ZT_PENDING_DECODER(DIzeDllSigningCertificateV2Decode)
ZT_PENDING_DECODER(DIzeDllOtherSigningCertificateDecode)
ZT_PENDING_DECODER(DIzeDllIssuerSignToolDecode)

ZT_PENDING_ID_DECODER(DIzeDllCertPolicyDecode)
ZT_PENDING_ID_DECODER(DIzeDllPKCSAttributeDecode)
ZT_PENDING_ID_DECODER(DIzeDllIssuingDistPointDecode)
ZT_PENDING_ID_DECODER(DIzeDllPKCSSignerInfoDecode)

BOOL CRYPT_AsnEncodeRsaPubKey(DWORD, LPCSTR, const void *, DWORD, PCRYPT_ENCODE_PARA, void *, DWORD *) {
    return NotSupported();
}
BOOL CRYPT_AsnDecodeRsaPubKey(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, PCRYPT_DECODE_PARA, void *, DWORD *) {
    return NotSupported();
}
BOOL x509eccSignatureEncode(DWORD, const void *, BYTE *, DWORD *) { return NotSupported(); }
BOOL x509eccSignatureDecode(DWORD, const BYTE *, DWORD, void *, DWORD *) { return NotSupported(); }

}  // extern "C"
