// Members of the PKCS#12 object sets, in set order, and the PKCS#9 attribute objects.
#include "asn1data/pkcs12members.h"

namespace asn1data {

void *NullValueAttribute::constructASN1TType(ASN1CTXT *) { return nullptr; }

ASN1CType *NullValueAttribute::constructASN1CType(ASN1MessageBufferIF &, void *) { return nullptr; }

void NullValueAttribute::destructASN1CType(ASN1CType *) {}

int NullValueAttribute::encodeBERType(ASN1CTXT *ctxt, Asn1TObject &) {
    return asn1E_NULLParams_(ctxt, nullptr, ASN1EXPL);
}

int NullValueAttribute::decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) {
    int stat = asn1D_NULLParams_(ctxt, nullptr, ASN1EXPL, 0);
    object.decoded = nullptr;
    return stat;
}

void NullValueAttribute::copyType(ASN1CTXT *, Asn1TObject &, Asn1TObject &dst) { dst.decoded = nullptr; }

void NullValueAttribute::freeType(ASN1CTXT *, Asn1TObject &object) { object.decoded = nullptr; }

keyBag::keyBag() { id = keyBagType; }
pkcs8ShroudedKeyBag::pkcs8ShroudedKeyBag() { id = pkcs8ShroudedKeyBagType; }
certBag::certBag() { id = certBagType; }
crlBag::crlBag() { id = crlBagType; }
secretBag::secretBag() { id = secretBagType; }
safeContentsBag::safeContentsBag() { id = safeContentsBagType; }
x509Certificate::x509Certificate() { id = x509CertificateType; }
x509CRL::x509CRL() {
    static const ASN1OBJID x509CRLType = {8, {1, 2, 840, 113549, 1, 9, 23, 1}};
    id = x509CRLType;
}
friendlyName::friendlyName() { id = pkcs_9_at_friendlyName; }
localKeyId::localKeyId() { id = pkcs_9_at_localKeyId; }
providerName::providerName() { id = pkcs_12_key_provider_name_attr; }
localMachine::localMachine() { id = pkcs_12_local_machine_keyset; }
pkcs12EnhKeyUsage::pkcs12EnhKeyUsage() { id = cert_enhkey_usage_prop_id; }
pkcs12CertDescription::pkcs12CertDescription() { id = cert_description_prop_id; }
pkcs12KeyIdentifier::pkcs12KeyIdentifier() { id = cert_key_identifier_prop_id; }
encryptedPrivateKeyInfo::encryptedPrivateKeyInfo() { id = pkcs_9_at_encryptedPrivateKeyInfo; }
pKCS7PDU::pKCS7PDU() { id = pkcs_9_at_pkcs7PDU; }

PKCS12BagSet::PKCS12BagSet(ASN1CTXT *) {
    add(new keyBag);
    add(new pkcs8ShroudedKeyBag);
    add(new certBag);
    add(new crlBag);
    add(new secretBag);
    add(new safeContentsBag);
}

CertTypes::CertTypes(ASN1CTXT *) { add(new x509Certificate); }

CRLTypes::CRLTypes(ASN1CTXT *) { add(new x509CRL); }

// No secret type is typed: a secret bag's value stays its encoding.
SecretTypes::SecretTypes(ASN1CTXT *) {}

PKCS12AttrSet::PKCS12AttrSet(ASN1CTXT *) {
    add(new friendlyName);
    add(new localKeyId);
    add(new providerName);
    add(new localMachine);
    add(new pkcs12EnhKeyUsage);
    add(new pkcs12CertDescription);
    add(new pkcs12KeyIdentifier);
}

}  // namespace asn1data
