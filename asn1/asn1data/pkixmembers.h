// The information objects of the PKIX core module that the object sets hold. Most follow one
// pattern, TypedObject: the value is a value structure (or runtime kind) of the object's type, coded
// by that type's generated functions and control class (ASN1ValueOps).
#pragma once

#include "asn1data/algorithms.h"
#include "asn1data/certificate.h"
#include "asn1data/dirstrings.h"
#include "asn1data/ess.h"
#include "asn1data/foreignparams.h"
#include "asn1data/gostparams.h"
#include "asn1data/gostsyntax.h"
#include "asn1data/qualified.h"
#include "asn1data/timeattrs.h"
#include "pkixobjects.h"

namespace asn1data {

// Base is ATTRIBUTE or ALGORITHM_ID; Ops the value operations of the object's type.
template <class Base, class Ops>
class TypedObject : public Base {
public:
    void *constructASN1TType(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
    ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) override {
        return Ops::constructC(msgBuf, pvalue);
    }
    void destructASN1CType(ASN1CType *pctype) override { Ops::destructC(pctype); }
    int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::encode(ctxt, object); }
    int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::decode(ctxt, object); }
    void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override { Ops::copy(ctxt, src, dst); }
    void freeType(ASN1CTXT *ctxt, Asn1TObject &object) override { Ops::free(ctxt, object); }
};

#define ASN1DATA_TYPED(Base, T) TypedObject<Base, ASN1_VALUE_OPS(T)>
// A value whose parts all go with the heap: freeing it only clears `decoded`.
#define ASN1DATA_TYPED_HEAP_ONLY(Base, T) TypedObject<Base, ASN1_VALUE_OPS_HEAP_ONLY(T)>

// PrintableString values held as bare text, without a size bound or control class (dnQualifier, countryName).
int encodePrintableText(ASN1CTXT *ctxt, const char **pvalue, ASN1TagType tagging);
int decodePrintableText(ASN1CTXT *ctxt, const char **pvalue, ASN1TagType tagging, int length);
void copyPrintableText(ASN1CTXT *ctxt, const char **pSrcValue, const char **pDstValue);
void freePrintableText(ASN1CTXT *ctxt, const char **pvalue);
using PrintableTextObject =
    TypedObject<ATTRIBUTE,
                ASN1ValueOps<void, encodePrintableText, decodePrintableText, copyPrintableText, freePrintableText>>;

// An OID value owns no memory: freeing it only clears `decoded`.
using ContentTypeObject =
    TypedObject<ATTRIBUTE, ASN1ValueOps<ASN1C_ContentTypeIdentifier, asn1E_ContentTypeIdentifier,
                                        asn1D_ContentTypeIdentifier, asn1Copy_ContentTypeIdentifier, nullptr>>;

// Algorithms whose parameters are a NULL: nothing to hold, 05 00 written, a NULL required on input.
class NullParamsAlgorithm : public ALGORITHM_ID {
public:
    ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) override;
    void destructASN1CType(ASN1CType *pctype) override;
    int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override;
    int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override;
    void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override;
    void freeType(ASN1CTXT *ctxt, Asn1TObject &object) override;
};

// One class per object; its constructor stores the OID (and, for an algorithm, whether it has a
// parameter type).
#define ASN1DATA_OBJECT(Name, Base) \
    class Name : public Base {      \
    public:                         \
        Name();                     \
    };

// SupportedAttributes
ASN1DATA_OBJECT(msEnrollmentCSP, ASN1DATA_TYPED(ATTRIBUTE, EnrollmentCSPInfo))
ASN1DATA_OBJECT(msOsVersion, ASN1DATA_TYPED(ATTRIBUTE, _msOsVersion_Type))
ASN1DATA_OBJECT(name, ASN1DATA_TYPED(ATTRIBUTE, _name_Type))
ASN1DATA_OBJECT(commonName, ASN1DATA_TYPED(ATTRIBUTE, _commonName_Type))
ASN1DATA_OBJECT(surname, ASN1DATA_TYPED(ATTRIBUTE, _surname_Type))
ASN1DATA_OBJECT(givenName, ASN1DATA_TYPED(ATTRIBUTE, _givenName_Type))
ASN1DATA_OBJECT(initials, ASN1DATA_TYPED(ATTRIBUTE, _initials_Type))
ASN1DATA_OBJECT(generationQualifier, ASN1DATA_TYPED(ATTRIBUTE, _generationQualifier_Type))
ASN1DATA_OBJECT(dnQualifier, PrintableTextObject)
ASN1DATA_OBJECT(countryName, PrintableTextObject)
ASN1DATA_OBJECT(localityName, ASN1DATA_TYPED(ATTRIBUTE, _localityName_Type))
ASN1DATA_OBJECT(streetAddress, ASN1DATA_TYPED(ATTRIBUTE, _streetAddress_Type))
ASN1DATA_OBJECT(stateOrProvinceName, ASN1DATA_TYPED(ATTRIBUTE, _stateOrProvinceName_Type))
ASN1DATA_OBJECT(organizationName, ASN1DATA_TYPED(ATTRIBUTE, _organizationName_Type))
ASN1DATA_OBJECT(organizationalUnitName, ASN1DATA_TYPED(ATTRIBUTE, _organizationalUnitName_Type))
ASN1DATA_OBJECT(title, ASN1DATA_TYPED(ATTRIBUTE, _title_Type))
ASN1DATA_OBJECT(pkcs9email, ASN1DATA_TYPED(ATTRIBUTE, PHGStringNonStrict))
ASN1DATA_OBJECT(x520Pseudonym, ASN1DATA_TYPED(ATTRIBUTE, _x520Pseudonym_Type))
ASN1DATA_OBJECT(contentType, ContentTypeObject)
ASN1DATA_OBJECT(messageDigest, ASN1DATA_TYPED(ATTRIBUTE, _messageDigest_Type))
ASN1DATA_OBJECT(signingTime, ASN1DATA_TYPED(ATTRIBUTE, Time))
ASN1DATA_OBJECT(signingCertificate, ASN1DATA_TYPED(ATTRIBUTE, SigningCertificate))
ASN1DATA_OBJECT(otherSigningCertificate, ASN1DATA_TYPED(ATTRIBUTE, OtherSigningCertificate))
ASN1DATA_OBJECT(signingCertificateV2, ASN1DATA_TYPED(ATTRIBUTE, SigningCertificateV2))
ASN1DATA_OBJECT(domainComponent, ASN1DATA_TYPED(ATTRIBUTE, CaseIgnoreIA5StringSyntaxNonStrict))
ASN1DATA_OBJECT(msCertExtensions, ASN1DATA_TYPED(ATTRIBUTE, Extensions))
ASN1DATA_OBJECT(extensionRequest, ASN1DATA_TYPED(ATTRIBUTE, Extensions))
ASN1DATA_OBJECT(ogrn, ASN1DATA_TYPED(ATTRIBUTE, OGRN))
ASN1DATA_OBJECT(ogrnip, ASN1DATA_TYPED(ATTRIBUTE, OGRNIP))
ASN1DATA_OBJECT(inn, ASN1DATA_TYPED(ATTRIBUTE, INN))
ASN1DATA_OBJECT(snils, ASN1DATA_TYPED(ATTRIBUTE, SNILS))
ASN1DATA_OBJECT(unstructuredName, ASN1DATA_TYPED(ATTRIBUTE, _unstructuredName_Type))
ASN1DATA_OBJECT(postalCode, ASN1DATA_TYPED(ATTRIBUTE, _postalCode_Type))
ASN1DATA_OBJECT(postalAddress, ASN1DATA_TYPED(ATTRIBUTE, PostalAddress))

// SupportedAlgorithms
ASN1DATA_OBJECT(gost2001PubKey, ASN1DATA_TYPED(ALGORITHM_ID, _gost2001PubKey_Type))
ASN1DATA_OBJECT(gost2001DHPubKey, ASN1DATA_TYPED(ALGORITHM_ID, _gost2001DHPubKey_Type))
ASN1DATA_OBJECT(gost2012_256_PubKey, ASN1DATA_TYPED(ALGORITHM_ID, _gost2012_256_PubKey_Type))
ASN1DATA_OBJECT(gost2012_512_PubKey, ASN1DATA_TYPED(ALGORITHM_ID, _gost2012_512_PubKey_Type))
ASN1DATA_OBJECT(gost94WithGostR34102001Sign, ASN1DATA_TYPED(ALGORITHM_ID, _gost94WithGostR34102001Sign_Type))
ASN1DATA_OBJECT(gost12_256_WithGostR34102012_256_Sign, NullParamsAlgorithm)
ASN1DATA_OBJECT(gost12_512_WithGostR34102012_512_Sign, NullParamsAlgorithm)
ASN1DATA_OBJECT(gost2814789Params, ASN1DATA_TYPED_HEAP_ONLY(ALGORITHM_ID, Gost28147_89_Parameters))
ASN1DATA_OBJECT(gostR341194DigestParams, ASN1DATA_TYPED(ALGORITHM_ID, _gostR341194DigestParams_Type))
ASN1DATA_OBJECT(gostR341112_256_DigestParams, NullParamsAlgorithm)
ASN1DATA_OBJECT(gostR341112_512_DigestParams, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaPublicKey, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaSHA_1, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaMD5, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaMD2, NullParamsAlgorithm)
ASN1DATA_OBJECT(dssPublicKey, ASN1DATA_TYPED_HEAP_ONLY(ALGORITHM_ID, Dss_Parms))
ASN1DATA_OBJECT(dsaSHA_1, ALGORITHM_ID)
ASN1DATA_OBJECT(dhPublicKey, ASN1DATA_TYPED(ALGORITHM_ID, DomainParameters))
ASN1DATA_OBJECT(sha1DigestParams, NullParamsAlgorithm)
ASN1DATA_OBJECT(pbeGost28147And3411, ASN1DATA_TYPED(ALGORITHM_ID, _pbeGost28147And3411_Type))

// The key-agreement algorithms of GOST R 34.10-2012, which no set holds: their parameters stay open.
ASN1DATA_OBJECT(gost2012_256DH_PubKey, ASN1DATA_TYPED(ALGORITHM_ID, _gost2012_256DH_PubKey_Type))
ASN1DATA_OBJECT(gost2012_512DH_PubKey, ASN1DATA_TYPED(ALGORITHM_ID, _gost2012_512DH_PubKey_Type))

#undef ASN1DATA_OBJECT

}  // namespace asn1data
