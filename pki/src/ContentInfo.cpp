// CMS content info and the signer-information view, with their traits.
#include "pki/ContentInfo.h"

#include <cstring>

#include <asn1data/cms.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {

CBlob CContentInfo::encode() const { return asn1Encode<ASN1T_ContentInfo_traits>(*this); }
void CContentInfo::decode(const CBlob &der) { asn1Decode<ASN1T_ContentInfo_traits>(der, *this); }

bool operator==(const CSignerInfo &a, const CSignerInfo &b) {
    return a.get_version() == b.get_version() && a.get_digestAlgorithm() == b.get_digestAlgorithm() &&
           a.get_issuer() == b.get_issuer() && a.get_serialNumber() == b.get_serialNumber() &&
           a.get_signature() == b.get_signature() && a.get_signatureAlgorithm() == b.get_signatureAlgorithm();
}
bool operator!=(const CSignerInfo &a, const CSignerInfo &b) { return !(a == b); }

void ASN1T_SignerInfo_get(CSignerInfo &out, const asn1data::ASN1T_SignerInfo &in) {
    out.put_version(in.version);
    CAlgorithmIdentifier digestAlgorithm, signatureAlgorithm;
    ASN1T_AlgorithmIdentifier_get(digestAlgorithm, in.digestAlgorithm);
    out.put_digestAlgorithm(digestAlgorithm);
    ASN1T_AlgorithmIdentifier_get(signatureAlgorithm, in.signatureAlgorithm);
    out.put_signatureAlgorithm(signatureAlgorithm);
    CBlob signature;
    ASN1TDynOctStr_traits::get(in.signature, signature);
    out.put_signature(signature);
    if (in.sid.t != T_SignerIdentifier_issuerAndSerialNumber || in.sid.u.issuerAndSerialNumber == nullptr)
        ATL::AtlThrow(kCodecFailure);
    const asn1data::ASN1T_IssuerAndSerialNumber &id = *in.sid.u.issuerAndSerialNumber;
    CBigInteger serialNumber;
    ASN1StringToBigInteger(id.serialNumber, serialNumber);
    out.put_serialNumber(serialNumber);
    CBlob issuer;
    ASN1T_Name_traits::get(id.issuer, issuer);
    if (issuer.cbData() < 1) ATL::AtlThrow(kCodecFailure);
    out.put_issuer(issuer);
}

void ASN1T_ContentInfo_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CContentInfo &in) {
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    asn1data::ASN1T_ContentInfo built;
    ASN1TObjId_traits::set(scratch.getCtxtPtr(), built.contentType, in.get_contentType());
    ASN1TOpenType_traits::set(scratch.getCtxtPtr(), built.content, in.get_content());
    // Kept with what the check read: the generated encoder writes a known type's content from it.
    if (asn1data::asn1DTC_ContentInfo(scratch.getCtxtPtr(), &built) != 0) ATL::AtlThrow(kCodecFailure);
    copy(ctxt, built, out);
}

void ASN1T_ContentInfo_traits::get(const ASN1_T &in, CContentInfo &out) {
    CStringProxy contentType("");
    ASN1TObjId_traits::get(in.contentType, contentType);
    CBlob content;
    ASN1TOpenType_traits::get(in.content, content);
    out.put_contentType(contentType.c_str());
    out.put_content(content);
}

void ASN1T_ContentInfo_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CBlob &in) {
    asn1DecodeT<ASN1T_ContentInfo_traits>(in, ctxt, out);
}

void ASN1T_ContentInfo_traits::get(const ASN1_T &in, CBlob &out) { out = asn1EncodeT<ASN1T_ContentInfo_traits>(in); }
ZT_PKI_TRAITS_CODEC(ASN1T_ContentInfo_traits, ContentInfo)

void ASN1T_SignerInfo_traits::get(const ASN1_T &in, CSignerInfo &out) { ASN1T_SignerInfo_get(out, in); }
void ASN1T_SignerInfo_traits::copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out) {
    CopyInContext(ctxt, [&] { asn1data::asn1Copy_SignerInfo(ctxt, const_cast<ASN1_T *>(&in), &out); });
}

template CBlob asn1Encode<ASN1T_ContentInfo_traits, CBlob>(const CBlob &);
template void asn1Decode<ASN1T_ContentInfo_traits, CBlob>(const CBlob &, CBlob &);

}  // namespace Korvel::ASN1
