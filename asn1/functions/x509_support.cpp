// Hand-written helpers beside the generated X.509 codecs: NULL parameters and public-key conversions.
#include "x509_support.h"

#include <string.h>

int asn1E_NULLParams_(ASN1CTXT *ctxt, void *, ASN1TagType tagging) {
    int len = xe_null(ctxt, tagging);
    return len < 0 ? rtErrFail(ctxt, len) : len;
}

int asn1D_NULLParams_(ASN1CTXT *ctxt, void *, ASN1TagType tagging, int) {
    int stat = xd_null(ctxt, tagging);
    return stat ? rtErrFail(ctxt, stat) : 0;
}

void asn1Copy_NULLParams_(ASN1CTXT *, void *, void *) {}

namespace {

// A heap copy of n octets; a block also for none, so that success and failure stay apart.
ASN1OCTET *heapCopy(ASN1CTXT *ctxt, const BYTE *data, DWORD n) {
    auto *block = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, n ? n : 1));
    if (block && n) memcpy(block, data, n);
    return block;
}

}  // namespace

int ms2ac_SubjectPublicKeyInfo(ASN1CTXT *ctxt, const CERT_PUBLIC_KEY_INFO *src, ASN1T_SubjectPublicKeyInfo *dst) {
    ASN1T_AlgorithmIdentifier &alg = dst->algorithm;
    alg.m.parametersPresent = 1;
    if (rtStrToOid(src->Algorithm.pszObjId, &alg.algorithm) != ASN1_OK) return 0;

    const CRYPT_OBJID_BLOB &params = src->Algorithm.Parameters;
    ASN1OCTET *paramOctets = heapCopy(ctxt, params.pbData, params.cbData);
    if (!paramOctets) return 0;
    alg.parameters.numocts = params.cbData;
    alg.parameters.data = paramOctets;

    const CRYPT_BIT_BLOB &key = src->PublicKey;
    if (key.cbData > 0xFFFFFFFFu / 8) return 0;  // the bit count would not fit
    ASN1OCTET *keyOctets = heapCopy(ctxt, key.pbData, key.cbData);
    if (!keyOctets) return 0;
    dst->subjectPublicKey.numbits = key.cbData * 8;
    dst->subjectPublicKey.data = keyOctets;
    return 1;
}
