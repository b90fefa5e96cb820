// Members of the PKIX core object sets, in set order. The CAdES attributes whose value types belong to
// the message class codecs are declared with the message objects.
#include "pkixmembers.h"

#include "asn1data/msgmembers.h"

#include <initializer_list>

namespace asn1data {

namespace {

ASN1TObjId oidOf(std::initializer_list<ASN1UINT> arcs) {
    return ASN1TObjId(static_cast<ASN1UINT>(arcs.size()), arcs.begin());
}

}  // namespace

int encodePrintableText(ASN1CTXT *ctxt, const char **pvalue, ASN1TagType tagging) {
    int len = xe_charstr(ctxt, *pvalue, tagging, ASN1UNIV_PRINTABLESTR);
    return len < 0 ? rtErrFail(ctxt, len) : len;
}

int decodePrintableText(ASN1CTXT *ctxt, const char **pvalue, ASN1TagType tagging, int length) {
    return xd_charstr(ctxt, pvalue, tagging, ASN1UNIV_PRINTABLESTR, length);
}

void copyPrintableText(ASN1CTXT *ctxt, const char **pSrcValue, const char **pDstValue) {
    rtCopyCharStr(ctxt, *pSrcValue, pDstValue);
}

void freePrintableText(ASN1CTXT *ctxt, const char **pvalue) { rtMemHeapFreeChecked(ctxt, *pvalue); }

ASN1CType *NullParamsAlgorithm::constructASN1CType(ASN1MessageBufferIF &msgBuf, void *) {
    void *block = rtMemHeapAllocZ(msgBuf.getCtxtPtr(), sizeof(ASN1C_NULLParams));
    return block ? new (block) ASN1C_NULLParams(msgBuf) : nullptr;
}

void NullParamsAlgorithm::destructASN1CType(ASN1CType *pctype) {
    if (pctype) pctype->~ASN1CType();
}

int NullParamsAlgorithm::encodeBERType(ASN1CTXT *ctxt, Asn1TObject &) {
    return asn1E_NULLParams_(ctxt, nullptr, ASN1EXPL);
}

int NullParamsAlgorithm::decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) {
    int stat = asn1D_NULLParams_(ctxt, nullptr, ASN1EXPL, 0);
    object.decoded = nullptr;
    return stat;
}

void NullParamsAlgorithm::copyType(ASN1CTXT *, Asn1TObject &, Asn1TObject &dst) { dst.decoded = nullptr; }

void NullParamsAlgorithm::freeType(ASN1CTXT *, Asn1TObject &object) { object.decoded = nullptr; }

#define ATTRIBUTE_OBJECT(Name, ...) \
    Name::Name() { id = oidOf({__VA_ARGS__}); }
#define ALGORITHM_OBJECT(Name, typePresent, ...) \
    Name::Name() {                               \
        m.TypePresent = typePresent;             \
        id = oidOf({__VA_ARGS__});               \
    }

ATTRIBUTE_OBJECT(msEnrollmentCSP, 1, 3, 6, 1, 4, 1, 311, 13, 2, 2)
ATTRIBUTE_OBJECT(msOsVersion, 1, 3, 6, 1, 4, 1, 311, 13, 2, 3)
ATTRIBUTE_OBJECT(name, 2, 5, 4, 41)
ATTRIBUTE_OBJECT(commonName, 2, 5, 4, 3)
ATTRIBUTE_OBJECT(surname, 2, 5, 4, 4)
ATTRIBUTE_OBJECT(givenName, 2, 5, 4, 42)
ATTRIBUTE_OBJECT(initials, 2, 5, 4, 43)
ATTRIBUTE_OBJECT(generationQualifier, 2, 5, 4, 44)
ATTRIBUTE_OBJECT(dnQualifier, 2, 5, 4, 46)
ATTRIBUTE_OBJECT(countryName, 2, 5, 4, 6)
ATTRIBUTE_OBJECT(localityName, 2, 5, 4, 7)
ATTRIBUTE_OBJECT(streetAddress, 2, 5, 4, 9)
ATTRIBUTE_OBJECT(stateOrProvinceName, 2, 5, 4, 8)
ATTRIBUTE_OBJECT(organizationName, 2, 5, 4, 10)
ATTRIBUTE_OBJECT(organizationalUnitName, 2, 5, 4, 11)
ATTRIBUTE_OBJECT(title, 2, 5, 4, 12)
ATTRIBUTE_OBJECT(pkcs9email, 1, 2, 840, 113549, 1, 9, 1)
ATTRIBUTE_OBJECT(x520Pseudonym, 2, 5, 4, 65)
ATTRIBUTE_OBJECT(contentType, 1, 2, 840, 113549, 1, 9, 3)
ATTRIBUTE_OBJECT(messageDigest, 1, 2, 840, 113549, 1, 9, 4)
ATTRIBUTE_OBJECT(signingTime, 1, 2, 840, 113549, 1, 9, 5)
ATTRIBUTE_OBJECT(signingCertificate, 1, 2, 840, 113549, 1, 9, 16, 2, 12)
ATTRIBUTE_OBJECT(otherSigningCertificate, 1, 2, 840, 113549, 1, 9, 16, 2, 19)
ATTRIBUTE_OBJECT(signingCertificateV2, 1, 2, 840, 113549, 1, 9, 16, 2, 47)
ATTRIBUTE_OBJECT(domainComponent, 0, 9, 2342, 19200300, 100, 1, 25)
ATTRIBUTE_OBJECT(msCertExtensions, 1, 3, 6, 1, 4, 1, 311, 2, 1, 14)
ATTRIBUTE_OBJECT(extensionRequest, 1, 2, 840, 113549, 1, 9, 14)
ogrn::ogrn() { id = id_ogrn_attribute; }
ogrnip::ogrnip() { id = id_ogrnip_attribute; }
inn::inn() { id = id_inn_attribute; }
snils::snils() { id = id_snils_attribute; }
ATTRIBUTE_OBJECT(unstructuredName, 1, 2, 840, 113549, 1, 9, 2)
ATTRIBUTE_OBJECT(postalCode, 2, 5, 4, 17)
ATTRIBUTE_OBJECT(postalAddress, 2, 5, 4, 16)

ALGORITHM_OBJECT(gost2001PubKey, 1, 1, 2, 643, 2, 2, 19)
ALGORITHM_OBJECT(gost2001DHPubKey, 1, 1, 2, 643, 2, 2, 98)
ALGORITHM_OBJECT(gost2012_256_PubKey, 1, 1, 2, 643, 7, 1, 1, 1, 1)
ALGORITHM_OBJECT(gost2012_512_PubKey, 1, 1, 2, 643, 7, 1, 1, 1, 2)
ALGORITHM_OBJECT(gost94WithGostR34102001Sign, 1, 1, 2, 643, 2, 2, 3)
ALGORITHM_OBJECT(gost2814789Params, 1, 1, 2, 643, 2, 2, 21)
ALGORITHM_OBJECT(gostR341194DigestParams, 1, 1, 2, 643, 2, 2, 9)
ALGORITHM_OBJECT(gost12_256_WithGostR34102012_256_Sign, 1, 1, 2, 643, 7, 1, 1, 3, 2)
ALGORITHM_OBJECT(gost12_512_WithGostR34102012_512_Sign, 1, 1, 2, 643, 7, 1, 1, 3, 3)
ALGORITHM_OBJECT(gostR341112_256_DigestParams, 1, 1, 2, 643, 7, 1, 1, 2, 2)
ALGORITHM_OBJECT(gostR341112_512_DigestParams, 1, 1, 2, 643, 7, 1, 1, 2, 3)
ALGORITHM_OBJECT(rsaPublicKey, 1, 1, 2, 840, 113549, 1, 1, 1)
ALGORITHM_OBJECT(rsaSHA_1, 1, 1, 2, 840, 113549, 1, 1, 5)
ALGORITHM_OBJECT(rsaMD5, 1, 1, 2, 840, 113549, 1, 1, 4)
ALGORITHM_OBJECT(rsaMD2, 1, 1, 2, 840, 113549, 1, 1, 2)
ALGORITHM_OBJECT(dssPublicKey, 1, 1, 2, 840, 10040, 4, 1)
ALGORITHM_OBJECT(dsaSHA_1, 0, 1, 2, 840, 10040, 4, 3)
ALGORITHM_OBJECT(dhPublicKey, 1, 1, 2, 840, 10046, 2, 1)
ALGORITHM_OBJECT(sha1DigestParams, 1, 1, 3, 14, 3, 2, 26)
ALGORITHM_OBJECT(pbeGost28147And3411, 1, 1, 2, 643, 2, 2, 1, 1, 969, 1)
ALGORITHM_OBJECT(gost2012_256DH_PubKey, 1, 1, 2, 643, 7, 1, 1, 6, 1)
ALGORITHM_OBJECT(gost2012_512DH_PubKey, 1, 1, 2, 643, 7, 1, 1, 6, 2)

SupportedAttributes::SupportedAttributes(ASN1CTXT *) {
    add(new msEnrollmentCSP);
    add(new msOsVersion);
    add(new name);
    add(new commonName);
    add(new surname);
    add(new givenName);
    add(new initials);
    add(new generationQualifier);
    add(new dnQualifier);
    add(new countryName);
    add(new localityName);
    add(new streetAddress);
    add(new stateOrProvinceName);
    add(new organizationName);
    add(new organizationalUnitName);
    add(new title);
    add(new pkcs9email);
    add(new x520Pseudonym);
    add(new contentType);
    add(new messageDigest);
    add(new signingTime);
    add(new signingCertificate);
    add(new otherSigningCertificate);
    add(new certificateRefs);
    add(new revocationRefs);
    add(new certValues);
    add(new revocationValues);
    add(new signingCertificateV2);
    add(new sigPolicyId);
    add(new contentTimestamp);
    add(new signatureTimeStampToken);
    add(new escTimeStamp);
    add(new certCRLTimestamp);
    add(new archiveTimestamp);
    add(new domainComponent);
    add(new msCertExtensions);
    add(new extensionRequest);
    add(new ogrn);
    add(new ogrnip);
    add(new inn);
    add(new snils);
    add(new unstructuredName);
    add(new postalCode);
    add(new postalAddress);
}

SupportedAlgorithms::SupportedAlgorithms(ASN1CTXT *) {
    add(new gost2001PubKey);
    add(new gost2001DHPubKey);
    add(new gost2012_256_PubKey);
    add(new gost2012_512_PubKey);
    add(new gost94WithGostR34102001Sign);
    add(new gost12_256_WithGostR34102012_256_Sign);
    add(new gost12_512_WithGostR34102012_512_Sign);
    add(new gost2814789Params);
    add(new gostR341194DigestParams);
    add(new gostR341112_256_DigestParams);
    add(new gostR341112_512_DigestParams);
    add(new rsaPublicKey);
    add(new rsaSHA_1);
    add(new rsaMD5);
    add(new rsaMD2);
    add(new dssPublicKey);
    add(new dsaSHA_1);
    add(new dhPublicKey);
    add(new sha1DigestParams);
    add(new pbeGost28147And3411);
}

}  // namespace asn1data
