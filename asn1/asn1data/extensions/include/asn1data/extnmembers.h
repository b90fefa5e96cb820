// The information objects of the extension class codecs. Every one follows one pattern: its value
// is a value structure (or runtime kind) of the object's type, coded by that type's generated
// functions and control class (ValueOps); the classes differ only in what they call the operations.
#pragma once

#include "asn1data/certext.h"
#include "asn1data/extnobjects.h"

#include <new>
#include <type_traits>

namespace asn1data {

// The operations on values of one type V, with control class C and generated functions Enc, Dec,
// Copy and Free (Free nullptr for a type that owns nothing to release).
template <class V, class C, int (*Enc)(ASN1CTXT *, V *, ASN1TagType),
          int (*Dec)(ASN1CTXT *, V *, ASN1TagType, int), void (*Copy)(ASN1CTXT *, V *, V *), auto Free>
struct ValueOps {
  static void *constructT(ASN1CTXT *ctxt) { return rtMemHeapAllocZ(ctxt, sizeof(V)); }

  // Binding leaves the value as it was; the control object's block stays in the heap.
  static ASN1CType *constructC(ASN1MessageBufferIF &msgBuf, void *pvalue) {
    void *block = rtMemHeapAllocZ(msgBuf.getCtxtPtr(), sizeof(C));
    return block ? new (block) C(msgBuf, *static_cast<V *>(pvalue)) : nullptr;
  }

  static void destructC(ASN1CType *pctype) {
    if (pctype) pctype->~ASN1CType();
  }

  static int encode(ASN1CTXT *ctxt, Asn1TObject &object) {
    // a registered OID without its typed value has nothing to encode from
    if (!object.decoded) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    return Enc(ctxt, static_cast<V *>(object.decoded), ASN1EXPL);
  }

  static int decode(ASN1CTXT *ctxt, Asn1TObject &object) {
    auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
    object.decoded = value;
    if (!value) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    return Dec(ctxt, value, ASN1EXPL, 0);
  }

  static void copy(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) {
    dst.decoded = nullptr;
    if (!src.decoded) return;
    auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
    if (!value) {
      rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
      return;
    }
    Copy(ctxt, static_cast<V *>(src.decoded), value);
    dst.decoded = value;
  }

  static void free(ASN1CTXT *ctxt, Asn1TObject &object) {
    if constexpr (!std::is_null_pointer_v<decltype(Free)>) {
      if (object.decoded) Free(ctxt, static_cast<V *>(object.decoded));
    } else {
      (void)ctxt;
    }
    object.decoded = nullptr;
  }
};

#define ASN1DATA_VALUE_OPS(V, T) ValueOps<V, ASN1C_##T, asn1E_##T, asn1D_##T, asn1Copy_##T, asn1Free_##T>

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

// ---- extension objects (the set's members, in table order)

class certificatePolicies
    : public ExtensionObject<ASN1DATA_VALUE_OPS(ASN1T_CertificatePoliciesSyntax, CertificatePoliciesSyntax)> {
 public:
  certificatePolicies() : ExtensionObject(id_ce_certificatePolicies) {}
};

class policyMappings : public ExtensionObject<ASN1DATA_VALUE_OPS(ASN1T_PolicyMappingsSyntax, PolicyMappingsSyntax)> {
 public:
  policyMappings() : ExtensionObject(id_ce_policyMappings) {}
};

// ---- policy-qualifier objects

class qtCpsQualifier : public QualifierObject<ASN1DATA_VALUE_OPS(const char *, CPSuri)> {
 public:
  qtCpsQualifier() : QualifierObject(id_qt_cps) {}
};

class qtUnoticeQualifier : public QualifierObject<ASN1DATA_VALUE_OPS(ASN1T_QTUserNotice, QTUserNotice)> {
 public:
  qtUnoticeQualifier() : QualifierObject(id_qt_unotice) {}
};

}  // namespace asn1data
