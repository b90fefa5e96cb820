// The information objects of the PKCS#12 object sets (bags, certificate and CRL types, bag attributes)
// and the two PKCS#9 attribute objects that no set holds. Each follows the typed-object pattern of the
// PKIX core (TypedObject); the attribute objects are of the certificate core's attribute class.
#pragma once

#include "asn1data/pkcs12.h"
#include "asn1data/pkcs12objects.h"
#include "asn1data/pkcs8.h"
#include "pkixmembers.h"

namespace asn1data {

// An attribute whose value is a NULL: nothing to hold, 05 00 written, a NULL required on input.
class NullValueAttribute : public ATTRIBUTE {
public:
    void *constructASN1TType(ASN1CTXT *ctxt) override;
    ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) override;
    void destructASN1CType(ASN1CType *pctype) override;
    int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override;
    int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override;
    void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override;
    void freeType(ASN1CTXT *ctxt, Asn1TObject &object) override;
};

// One class per object; its constructor stores the OID.
#define ASN1DATA_PKCS12_OBJECT(Name, Base) \
    class Name : public Base {             \
    public:                                \
        Name();                            \
    };

// PKCS12BagSet
ASN1DATA_PKCS12_OBJECT(keyBag, ASN1DATA_TYPED(BAG_TYPE, KeyBag))
ASN1DATA_PKCS12_OBJECT(pkcs8ShroudedKeyBag, ASN1DATA_TYPED(BAG_TYPE, PKCS8ShroudedKeyBag))
ASN1DATA_PKCS12_OBJECT(certBag, ASN1DATA_TYPED(BAG_TYPE, CertBag))
ASN1DATA_PKCS12_OBJECT(crlBag, ASN1DATA_TYPED(BAG_TYPE, CRLBag))
ASN1DATA_PKCS12_OBJECT(secretBag, ASN1DATA_TYPED(BAG_TYPE, SecretBag))
ASN1DATA_PKCS12_OBJECT(safeContentsBag, ASN1DATA_TYPED(BAG_TYPE, SafeContents))

// CertTypes, CRLTypes
ASN1DATA_PKCS12_OBJECT(x509Certificate, ASN1DATA_TYPED(BAG_TYPE, _x509Certificate_Type))
ASN1DATA_PKCS12_OBJECT(x509CRL, ASN1DATA_TYPED(BAG_TYPE, _x509CRL_Type))

// PKCS12AttrSet; the BMPStrings have no free function of their own, their characters go with the heap.
ASN1DATA_PKCS12_OBJECT(friendlyName, ASN1DATA_TYPED_HEAP_ONLY(ATTRIBUTE, _friendlyName_Type))
ASN1DATA_PKCS12_OBJECT(localKeyId, ASN1DATA_TYPED(ATTRIBUTE, _localKeyId_Type))
ASN1DATA_PKCS12_OBJECT(providerName, ASN1DATA_TYPED_HEAP_ONLY(ATTRIBUTE, _providerName_Type))
ASN1DATA_PKCS12_OBJECT(localMachine, NullValueAttribute)
ASN1DATA_PKCS12_OBJECT(pkcs12EnhKeyUsage, ASN1DATA_TYPED(ATTRIBUTE, _pkcs12EnhKeyUsage_Type))
ASN1DATA_PKCS12_OBJECT(pkcs12CertDescription, ASN1DATA_TYPED(ATTRIBUTE, _pkcs12CertDescription_Type))
ASN1DATA_PKCS12_OBJECT(pkcs12KeyIdentifier, ASN1DATA_TYPED(ATTRIBUTE, _pkcs12KeyIdentifier_Type))

// PKCS#9 attributes in no set: their values stay open types wherever they occur.
ASN1DATA_PKCS12_OBJECT(encryptedPrivateKeyInfo, ASN1DATA_TYPED(ATTRIBUTE, EncryptedPrivateKeyInfo))
ASN1DATA_PKCS12_OBJECT(pKCS7PDU, ASN1DATA_TYPED(ATTRIBUTE, ContentInfo))

#undef ASN1DATA_PKCS12_OBJECT

}  // namespace asn1data
