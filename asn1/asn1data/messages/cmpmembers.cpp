// Members of the CMP information-value set, in set order.
#include "asn1data/cmpmembers.h"

namespace asn1data {

namespace {
// The vendor's information types exist only inside their objects.
constexpr ASN1OBJID vendorInfo(ASN1UINT arc) { return {7, {1, 2, 643, 2, 2, 41, arc}}; }
}  // namespace

itCAProtEncCert::itCAProtEncCert() : InfoObject(id_it_CAProtEncCert) {}
itSignKeyPairTypes::itSignKeyPairTypes() : InfoObject(id_it_SignKeyPairTypes) {}
itEncKeyPairTypes::itEncKeyPairTypes() : InfoObject(id_it_EncKeyPairTypes) {}
itPreferredSymmAlg::itPreferredSymmAlg() : InfoObject(id_it_PreferredSymmAlg) {}
itCAKeyUpdateInfo::itCAKeyUpdateInfo() : InfoObject(id_it_CAKeyUpdateInfo) {}
itCurrentCRL::itCurrentCRL() : InfoObject(id_it_CurrentCRL) {}
itPKIAudit::itPKIAudit() : InfoObject(vendorInfo(1)) {}
itGetMessage::itGetMessage() : InfoObject(vendorInfo(2)) {}
itGetMessages::itGetMessages() : InfoObject(vendorInfo(3)) {}
itResumeCertificate::itResumeCertificate() : InfoObject(vendorInfo(4)) {}
itChangeNameReq::itChangeNameReq() : InfoObject(vendorInfo(5)) {}
itDeleteCustomer::itDeleteCustomer() : InfoObject(vendorInfo(6)) {}
itResumeCertificateReply::itResumeCertificateReply() : InfoObject(vendorInfo(7)) {}
itKorvelOrganization::itKorvelOrganization() : InfoObject(vendorInfo(8)) {}
itKorvelPolicy::itKorvelPolicy() : InfoObject(vendorInfo(10)) {}
itKorvelOfficial::itKorvelOfficial() : InfoObject(vendorInfo(11)) {}
itKorvelCertificate::itKorvelCertificate() : InfoObject(vendorInfo(12)) {}

// The published types in identifier order, then the vendor's in the order their clients expect.
SupportedInfos::SupportedInfos(ASN1CTXT *) {
    add(new itCAProtEncCert);
    add(new itSignKeyPairTypes);
    add(new itEncKeyPairTypes);
    add(new itPreferredSymmAlg);
    add(new itCAKeyUpdateInfo);
    add(new itCurrentCRL);
    add(new itPKIAudit);
    add(new itChangeNameReq);
    add(new itResumeCertificate);
    add(new itGetMessage);
    add(new itGetMessages);
    add(new itDeleteCustomer);
    add(new itResumeCertificateReply);
    add(new itKorvelOrganization);
    add(new itKorvelPolicy);
    add(new itKorvelOfficial);
    add(new itKorvelCertificate);
}

}  // namespace asn1data
