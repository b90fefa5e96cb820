// Information-object classes of the extension class codecs and their object sets: ExtensionSet,
// through which a certificate's or CRL's Extension resolves its value, and SupportedPolicyQualifiers,
// through which a policy qualifier does. The members are in extnmembers.h.
#pragma once

#include "asn1rt/asn1objset.h"

namespace asn1data {

// An extension: its OID and the operations on values of its type.
class EXTENSION {
 public:
  ASN1TObjId id;

  // A zero-filled value of the type on the context heap (no constructor runs); null when exhausted.
  virtual void *constructASN1TExtnType(ASN1CTXT *ctxt) = 0;
  // The type's control object over msgBuf and the value, on the buffer context's heap; null when exhausted.
  virtual ASN1CType *constructASN1CExtnType(ASN1MessageBufferIF &msgBuf, void *pvalue) = 0;
  // Ends a control object made above; its block stays in the heap.
  virtual void destructASN1CExtnType(ASN1CType *pctype) = 0;
  virtual ~EXTENSION() = default;
  // Encodes *object.decoded with its own tag into the context's current buffer: length or status.
  virtual int encodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
  // Decodes a new value from the context's input into object.decoded (kept also on failure): 0 or status.
  virtual int decodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
  // Deep-copies src.decoded into a new value in dst.decoded; the encoded forms are the caller's.
  virtual void copyExtnType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) = 0;
  // Releases what object.decoded owns and clears it.
  virtual void freeExtnType(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
};

// A policy qualifier: whether it has a qualifier type (both members have), its OID, and the same
// operations under the class's own names.
class CERT_POLICY_QUALIFIER {
 public:
  struct {
    ASN1UINT QualifierPresent : 1;
  } m{};
  ASN1TObjId id;

  virtual void *constructASN1TQualifier(ASN1CTXT *ctxt) = 0;
  virtual ASN1CType *constructASN1CQualifier(ASN1MessageBufferIF &msgBuf, void *pvalue) = 0;
  virtual void destructASN1CQualifier(ASN1CType *pctype) = 0;
  virtual ~CERT_POLICY_QUALIFIER() = default;
  virtual int encodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
  virtual int decodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
  virtual void copyQualifier(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) = 0;
  virtual void freeQualifier(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
};

// Room for every extension object; those whose value types do not exist yet are not in the table.
class ExtensionSet : public ASN1ObjectSet<ExtensionSet, EXTENSION, 35> {
 public:
  explicit ExtensionSet(ASN1CTXT *ctxt);
};

class SupportedPolicyQualifiers : public ASN1ObjectSet<SupportedPolicyQualifiers, CERT_POLICY_QUALIFIER, 2> {
 public:
  explicit SupportedPolicyQualifiers(ASN1CTXT *ctxt);
};

}  // namespace asn1data
