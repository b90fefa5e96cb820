// The information objects of the extension class codecs. Every one follows one pattern: its value
// is a value structure (or runtime kind) of the object's type, coded by that type's generated
// functions and control class (ASN1ValueOps); the classes differ only in what they call the operations.
#pragma once

#include "asn1data/certext.h"
#include "asn1data/cmp.h"
#include "asn1data/extnobjects.h"
#include "asn1data/ocsp.h"
#include "asn1data/qualified.h"

namespace asn1data {

template <class Ops>
class ExtensionObject : public EXTENSION {
public:
    void *constructASN1TExtnType(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
    ASN1CType *constructASN1CExtnType(ASN1MessageBufferIF &msgBuf, void *pvalue) override {
        return Ops::constructC(msgBuf, pvalue);
    }
    void destructASN1CExtnType(ASN1CType *pctype) override { Ops::destructC(pctype); }
    int encodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::encode(ctxt, object); }
    int decodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::decode(ctxt, object); }
    void copyExtnType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override { Ops::copy(ctxt, src, dst); }
    void freeExtnType(ASN1CTXT *ctxt, Asn1TObject &object) override { Ops::free(ctxt, object); }

protected:
    explicit ExtensionObject(const ASN1OBJID &oid) { id = oid; }
};

template <class Ops>
class QualifierObject : public CERT_POLICY_QUALIFIER {
public:
    void *constructASN1TQualifier(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
    ASN1CType *constructASN1CQualifier(ASN1MessageBufferIF &msgBuf, void *pvalue) override {
        return Ops::constructC(msgBuf, pvalue);
    }
    void destructASN1CQualifier(ASN1CType *pctype) override { Ops::destructC(pctype); }
    int encodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::encode(ctxt, object); }
    int decodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::decode(ctxt, object); }
    void copyQualifier(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override { Ops::copy(ctxt, src, dst); }
    void freeQualifier(ASN1CTXT *ctxt, Asn1TObject &object) override { Ops::free(ctxt, object); }

protected:
    explicit QualifierObject(const ASN1OBJID &oid) {
        m.QualifierPresent = 1;
        id = oid;
    }
};

// The matching rules are in no set (applications use them with their assertion types). Of the
// class's three optional fields only the assertion type is ever given, so every object sets bit 1 of
// the presence word and leaves the unique-match indicator empty.
template <class Ops>
class MatchingRuleObject : public MATCHING_RULE {
public:
    void *constructASN1TAssertionType(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
    ASN1CType *constructASN1CAssertionType(ASN1MessageBufferIF &msgBuf, void *pvalue) override {
        return Ops::constructC(msgBuf, pvalue);
    }
    void destructASN1CAssertionType(ASN1CType *pctype) override { Ops::destructC(pctype); }
    int encodeBERAssertionType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::encode(ctxt, object); }
    int decodeBERAssertionType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::decode(ctxt, object); }
    void copyAssertionType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override { Ops::copy(ctxt, src, dst); }
    void freeAssertionType(ASN1CTXT *ctxt, Asn1TObject &object) override { Ops::free(ctxt, object); }

protected:
    explicit MatchingRuleObject(const ASN1OBJID &oid) {
        m.AssertionTypePresent = 1;
        id = oid;
    }
};

// The operations of an object whose value is a NULL: nothing is held, so `decoded` stays null; C is
// the control class made for a value (void: none).
template <class C>
struct NullValueOps {
    static void *constructT(ASN1CTXT *) { return nullptr; }
    static ASN1CType *constructC(ASN1MessageBufferIF &msgBuf, void *) {
        if constexpr (std::is_void_v<C>) {
            return nullptr;
        } else {
            void *block = rtMemHeapAllocZ(msgBuf.getCtxtPtr(), sizeof(C));
            return block ? new (block) C(msgBuf) : nullptr;
        }
    }
    static void destructC(ASN1CType *pctype) {
        if (pctype) pctype->~ASN1CType();
    }
    static int encode(ASN1CTXT *ctxt, Asn1TObject &) { return xe_null(ctxt, ASN1EXPL); }
    static int decode(ASN1CTXT *ctxt, Asn1TObject &object) {
        object.decoded = nullptr;
        return xd_null(ctxt, ASN1EXPL);
    }
    static void copy(ASN1CTXT *, Asn1TObject &, Asn1TObject &dst) { dst.decoded = nullptr; }
    static void free(ASN1CTXT *, Asn1TObject &object) { object.decoded = nullptr; }
};

// ---- extension objects (the set's members, in table order)

class authorityKeyIdentifier : public ExtensionObject<ASN1_VALUE_OPS(AuthorityKeyIdentifier)> {
public:
    authorityKeyIdentifier() : ExtensionObject(id_ce_authorityKeyIdentifier) {}
};

class subjectKeyIdentifier : public ExtensionObject<ASN1_VALUE_OPS(SubjectKeyIdentifier)> {
public:
    subjectKeyIdentifier() : ExtensionObject(id_ce_subjectKeyIdentifier) {}
};

class keyUsage : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(KeyUsage)> {
public:
    keyUsage() : ExtensionObject(id_ce_keyUsage) {}
};

class extKeyUsage : public ExtensionObject<ASN1_VALUE_OPS(_extKeyUsage_ExtnType)> {
public:
    extKeyUsage() : ExtensionObject(id_ce_extKeyUsage) {}
};

class privateKeyUsagePeriod : public ExtensionObject<ASN1_VALUE_OPS(PrivateKeyUsagePeriod)> {
public:
    privateKeyUsagePeriod() : ExtensionObject(id_ce_privateKeyUsagePeriod) {}
};

class certificatePolicies : public ExtensionObject<ASN1_VALUE_OPS(CertificatePoliciesSyntax)> {
public:
    certificatePolicies() : ExtensionObject(id_ce_certificatePolicies) {}
};

class policyMappings : public ExtensionObject<ASN1_VALUE_OPS(PolicyMappingsSyntax)> {
public:
    policyMappings() : ExtensionObject(id_ce_policyMappings) {}
};

class subjectAltName : public ExtensionObject<ASN1_VALUE_OPS(GeneralNames)> {
public:
    subjectAltName() : ExtensionObject(id_ce_subjectAltName) {}
};

class issuerAltName : public ExtensionObject<ASN1_VALUE_OPS(GeneralNames)> {
public:
    issuerAltName() : ExtensionObject(id_ce_issuerAltName) {}
};

class cRLDistributionPoints : public ExtensionObject<ASN1_VALUE_OPS(CRLDistPointsSyntax)> {
public:
    cRLDistributionPoints() : ExtensionObject(id_ce_cRLDistributionPoints) {}
};

class issuingDistributionPoint : public ExtensionObject<ASN1_VALUE_OPS(IssuingDistPointSyntax)> {
public:
    issuingDistributionPoint() : ExtensionObject(id_ce_issuingDistributionPoint) {}
};

class certificateIssuer : public ExtensionObject<ASN1_VALUE_OPS(CertificateIssuer)> {
public:
    certificateIssuer() : ExtensionObject(id_ce_certificateIssuer) {}
};

class subjectDirectoryAttributes : public ExtensionObject<ASN1_VALUE_OPS(AttributesSyntax)> {
public:
    subjectDirectoryAttributes() : ExtensionObject(id_ce_subjectDirectoryAttributes) {}
};

class basicConstraints : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(BasicConstraintsSyntax)> {
public:
    basicConstraints() : ExtensionObject(id_ce_basicConstraints) {}
};

// Registered under the identifier that certificates carry (the X.509 and RFC 5280 one).
class nameConstraints : public ExtensionObject<ASN1_VALUE_OPS(NameConstraintsSyntax)> {
public:
    nameConstraints() : ExtensionObject(id_ce_nameConstraints) {}
};

class policyConstraints : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(PolicyConstraintsSyntax)> {
public:
    policyConstraints() : ExtensionObject(id_ce_policyConstraints) {}
};

class deltaCRLIndicator : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(BaseCRLNumber)> {
public:
    deltaCRLIndicator() : ExtensionObject(id_ce_deltaCRLIndicator) {}
};

class freshestCrl : public ExtensionObject<ASN1_VALUE_OPS(FreshestCRL)> {
public:
    freshestCrl() : ExtensionObject(id_ce_freshestCRL) {}
};

class authorityInfoAccess : public ExtensionObject<ASN1_VALUE_OPS(AuthorityInfoAccessSyntax)> {
public:
    authorityInfoAccess() : ExtensionObject(id_pe_authorityInfoAccess) {}
};

class subjectInfoAccess : public ExtensionObject<ASN1_VALUE_OPS(SubjectInfoAccessSyntax)> {
public:
    subjectInfoAccess() : ExtensionObject(id_pe_subjectInfoAccess) {}
};

class cRLNumber : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(CRLNumber)> {
public:
    cRLNumber() : ExtensionObject(id_ce_cRLNumber) {}
};

class reasonCode : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(CRLReason)> {
public:
    reasonCode() : ExtensionObject(id_ce_reasonCode) {}
};

class instructionCode : public ExtensionObject<ASN1_VALUE_OPS_HEAP_ONLY(HoldInstruction)> {
public:
    instructionCode() : ExtensionObject(id_ce_instructionCode) {}
};

class invalidityDate : public ExtensionObject<ASN1_VALUE_OPS(InvalidityDate)> {
public:
    invalidityDate() : ExtensionObject(id_ce_invalidityDate) {}
};

// the OCSP extensions (those whose value is a whole CMP message join when its codecs exist)
class ocspCrl : public ExtensionObject<ASN1_VALUE_OPS(CrlID)> {
public:
    ocspCrl() : ExtensionObject(id_pkix_ocsp_crl) {}
};

class ocspHistoricalRequest : public ExtensionObject<ASN1_VALUE_OPS(CrlID)> {
public:
    ocspHistoricalRequest() : ExtensionObject(id_ocsp_historicalRequest) {}
};

class ocspResponse : public ExtensionObject<ASN1_VALUE_OPS(AcceptableResponses)> {
public:
    ocspResponse() : ExtensionObject(id_pkix_ocsp_response) {}
};

class ocspArchiveCutoff : public ExtensionObject<ASN1_VALUE_OPS(ArchiveCutoff)> {
public:
    ocspArchiveCutoff() : ExtensionObject(id_pkix_ocsp_archive_cutoff) {}
};

class ocspServiceLocator : public ExtensionObject<ASN1_VALUE_OPS(ServiceLocator)> {
public:
    ocspServiceLocator() : ExtensionObject(id_pkix_ocsp_service_locator) {}
};

class ocspCRLLocator : public ExtensionObject<ASN1_VALUE_OPS(CrlLocator)> {
public:
    ocspCRLLocator() : ExtensionObject(id_ocsp_crlLocator) {}
};

// A whole CMP message each: such a message may nest another one, so the depth bound ends hostile input.
class ocspInstantRevocationIndicator : public ExtensionObject<ASN1_VALUE_OPS(PKIMessage)> {
public:
    ocspInstantRevocationIndicator() : ExtensionObject(id_ocsp_instantRevocationIndicator) {}
};

class ocspInstantRevocationAnnouncementReference : public ExtensionObject<ASN1_VALUE_OPS(PKIMessage)> {
public:
    ocspInstantRevocationAnnouncementReference() : ExtensionObject(id_ocsp_instantRevocationAnnouncementReference) {}
};

class ocspTreatsExpKeyOrExpCertRev : public ExtensionObject<NullValueOps<void>> {
public:
    ocspTreatsExpKeyOrExpCertRev() : ExtensionObject(id_ocsp_treatsExpKeyOrExpCertRev) {}
};

// In no set: a no-check extension stays octets.
class ocspNoCheck : public ExtensionObject<NullValueOps<ASN1C_NULLParams>> {
public:
    ocspNoCheck() : ExtensionObject(id_pkix_ocsp_nocheck) {}
};

// the signing tools of qualified certificates, the set's last entries
class subjectSignTool : public ExtensionObject<ASN1_VALUE_OPS(SubjectSignTool)> {
public:
    subjectSignTool() : ExtensionObject(id_subjectSignTool_extension) {}
};

class issuerSignTool : public ExtensionObject<ASN1_VALUE_OPS(IssuerSignTool)> {
public:
    issuerSignTool() : ExtensionObject(id_issuerSignTool_extension) {}
};

// ---- matching-rule objects (in no set)

class certificateExactMatch : public MatchingRuleObject<ASN1_VALUE_OPS(CertificateExactAssertion)> {
public:
    certificateExactMatch() : MatchingRuleObject(id_mr_certificateExactMatch) {}
};

class certificateMatch : public MatchingRuleObject<ASN1_VALUE_OPS(CertificateAssertion)> {
public:
    certificateMatch() : MatchingRuleObject(id_mr_certificateMatch) {}
};

class certificatePairExactMatch : public MatchingRuleObject<ASN1_VALUE_OPS(CertificatePairExactAssertion)> {
public:
    certificatePairExactMatch() : MatchingRuleObject(id_mr_certificatePairExactMatch) {}
};

class certificatePairMatch : public MatchingRuleObject<ASN1_VALUE_OPS(CertificatePairAssertion)> {
public:
    certificatePairMatch() : MatchingRuleObject(id_mr_certificatePairMatch) {}
};

class certificateListExactMatch : public MatchingRuleObject<ASN1_VALUE_OPS(CertificateListExactAssertion)> {
public:
    certificateListExactMatch() : MatchingRuleObject(id_mr_certificateListExactMatch) {}
};

class certificateListMatch : public MatchingRuleObject<ASN1_VALUE_OPS(CertificateListAssertion)> {
public:
    certificateListMatch() : MatchingRuleObject(id_mr_certificateListMatch) {}
};

class algorithmIdentifierMatch : public MatchingRuleObject<ASN1_VALUE_OPS(AlgorithmIdentifier)> {
public:
    algorithmIdentifierMatch() : MatchingRuleObject(id_mr_algorithmIdentifierMatch) {}
};

// ---- policy-qualifier objects

class qtCpsQualifier : public QualifierObject<ASN1_VALUE_OPS(CPSuri)> {
public:
    qtCpsQualifier() : QualifierObject(id_qt_cps) {}
};

class qtUnoticeQualifier : public QualifierObject<ASN1_VALUE_OPS(QTUserNotice)> {
public:
    qtUnoticeQualifier() : QualifierObject(id_qt_unotice) {}
};

}  // namespace asn1data
