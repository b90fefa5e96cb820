// The information objects of the CMP information-value set: the published information types, then
// the vendor's. Each follows the typed-object pattern of the PKIX core: its value is a value structure
// (or runtime kind) of the object's type, coded by that type's generated functions and control class.
#pragma once

#include "asn1data/cmp.h"
#include "asn1data/cmpobjects.h"
#include "asn1data/extnmembers.h"

#include <type_traits>

namespace asn1data {

template <class Ops>
class InfoObject : public INFOTYPEANDVALUE {
public:
    void *constructASN1TType(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
    ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) override {
        return Ops::constructC(msgBuf, pvalue);
    }
    void destructASN1CType(ASN1CType *pctype) override { Ops::destructC(pctype); }
    // A value that a caller filled with octets alone, without decoding them, is written as it came: the
    // type's encoder would have no value to write from. A NULL type always writes its 05 00.
    int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override {
        if constexpr (!kNull) {
            if (!object.decoded && object.numocts) return xe_OpenType(ctxt, object.data, object.numocts);
        }
        return Ops::encode(ctxt, object);
    }
    int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override { return Ops::decode(ctxt, object); }
    void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override { Ops::copy(ctxt, src, dst); }
    void freeType(ASN1CTXT *ctxt, Asn1TObject &object) override { Ops::free(ctxt, object); }

protected:
    explicit InfoObject(const ASN1OBJID &oid) { id = oid; }

private:
    static constexpr bool kNull = std::is_same_v<Ops, NullValueOps<void>>;
};

#define ASN1DATA_INFO_OBJECT(Name, Ops)   \
    class Name : public InfoObject<Ops> { \
    public:                               \
        Name();                           \
    };

// the published information types (1.3.6.1.5.5.7.4.1 to .6)
ASN1DATA_INFO_OBJECT(itCAProtEncCert, ASN1_VALUE_OPS(Certificate))
ASN1DATA_INFO_OBJECT(itSignKeyPairTypes, ASN1_VALUE_OPS(_itSignKeyPairTypes_Type))
ASN1DATA_INFO_OBJECT(itEncKeyPairTypes, ASN1_VALUE_OPS(_itEncKeyPairTypes_Type))
ASN1DATA_INFO_OBJECT(itPreferredSymmAlg, ASN1_VALUE_OPS(AlgorithmIdentifier))
ASN1DATA_INFO_OBJECT(itCAKeyUpdateInfo, ASN1_VALUE_OPS(CAKeyUpdAnnContent))
ASN1DATA_INFO_OBJECT(itCurrentCRL, ASN1_VALUE_OPS(CertificateList))
// the vendor's (1.2.643.2.2.41)
ASN1DATA_INFO_OBJECT(itPKIAudit, ASN1_VALUE_OPS_HEAP_ONLY(PKIAudit))
ASN1DATA_INFO_OBJECT(itGetMessage, NullValueOps<void>)
ASN1DATA_INFO_OBJECT(itGetMessages, NullValueOps<void>)
ASN1DATA_INFO_OBJECT(itResumeCertificate, ASN1_VALUE_OPS(RevDetails))
ASN1DATA_INFO_OBJECT(itChangeNameReq, ASN1_VALUE_OPS(ChangeNameReq))
ASN1DATA_INFO_OBJECT(itDeleteCustomer, ASN1_VALUE_OPS(ChangeNameReq))
ASN1DATA_INFO_OBJECT(itResumeCertificateReply, ASN1_VALUE_OPS(RevRepContent))
ASN1DATA_INFO_OBJECT(itKorvelOrganization, ASN1_VALUE_OPS(_itKorvelOrganization_Type))
ASN1DATA_INFO_OBJECT(itKorvelPolicy, ASN1_VALUE_OPS(_itKorvelPolicy_Type))
ASN1DATA_INFO_OBJECT(itKorvelOfficial, ASN1_VALUE_OPS(_itKorvelOfficial_Type))
ASN1DATA_INFO_OBJECT(itKorvelCertificate, ASN1_VALUE_OPS(_itKorvelCertificate_Type))

#undef ASN1DATA_INFO_OBJECT

}  // namespace asn1data
