// The hand-written members of the X.509 base module's function codecs, beside the generated ones.
#ifndef ASN1FN_X509_SUPPORT_H
#define ASN1FN_X509_SUPPORT_H

#include "winapi/crypt.h"
#include "x509.h"

// NULL parameters: no value to hold. Explicit tagging writes and reads 05 00; implicit tagging
// writes and reads nothing.
int asn1E_NULLParams_(ASN1CTXT *ctxt, void *pvalue, ASN1TagType tagging);
int asn1D_NULLParams_(ASN1CTXT *ctxt, void *pvalue, ASN1TagType tagging, int length);
void asn1Copy_NULLParams_(ASN1CTXT *ctxt, void *pSrcValue, void *pDstValue);

// Converts a CryptoAPI public-key info into a SubjectPublicKeyInfo on the context's heap: the
// parameters become the open type as they are, the key octets the bit string (8 bits per octet).
// Every octet is copied, so the source's buffers may go right after. 1 on success, 0 when the
// identifier text does not convert or the heap runs out; nothing is recorded in the context.
int ms2ac_SubjectPublicKeyInfo(ASN1CTXT *ctxt, const CERT_PUBLIC_KEY_INFO *src, ASN1T_SubjectPublicKeyInfo *dst);

#endif  // ASN1FN_X509_SUPPORT_H
