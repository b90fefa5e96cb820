// Information-object classes of the PKIX core module and the two object sets through which
// AttributeTypeAndValue and AlgorithmIdentifier resolve their open types. The members of the sets
// are in pkixmembers.h.
#pragma once

#include "asn1rt/asn1objset.h"

namespace asn1data {

// An attribute: its OID and the operations on values of its type (every object has a type).
class ATTRIBUTE {
 public:
  ASN1TObjId id;

  // A zero-filled value of the type on the context heap (no constructor runs); null when exhausted.
  virtual void *constructASN1TType(ASN1CTXT *ctxt) = 0;
  // The type's control object over msgBuf and the value, on the buffer context's heap; null when exhausted.
  virtual ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) = 0;
  // Ends a control object made above; its block stays in the heap.
  virtual void destructASN1CType(ASN1CType *pctype) = 0;
  virtual ~ATTRIBUTE() = default;
  // Encodes *object.decoded with its own tag into the context's current buffer: length or status.
  virtual int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
  // Decodes a new value from the context's input into object.decoded (kept also on failure): 0 or status.
  virtual int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
  // Deep-copies src.decoded into a new value in dst.decoded; the encoded forms are the caller's.
  virtual void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) = 0;
  // Releases what object.decoded owns and clears it.
  virtual void freeType(ASN1CTXT *ctxt, Asn1TObject &object) = 0;
};

// An algorithm: whether it has a parameter type, its OID, and the operations on its parameters.
// An algorithm without a parameter type keeps these defaults, which touch nothing.
class ALGORITHM_ID {
 public:
  struct {
    ASN1UINT TypePresent : 1;
  } m{};
  ASN1TObjId id;

  virtual void *constructASN1TType(ASN1CTXT *) { return nullptr; }
  virtual ASN1CType *constructASN1CType(ASN1MessageBufferIF &, void *) { return nullptr; }
  virtual void destructASN1CType(ASN1CType *) {}
  virtual ~ALGORITHM_ID() = default;
  virtual int encodeBERType(ASN1CTXT *, Asn1TObject &) { return 0; }
  virtual int decodeBERType(ASN1CTXT *, Asn1TObject &) { return 0; }
  virtual void copyType(ASN1CTXT *, Asn1TObject &, Asn1TObject &) {}
  virtual void freeType(ASN1CTXT *, Asn1TObject &) {}
};

class SupportedAttributes : public ASN1ObjectSet<SupportedAttributes, ATTRIBUTE, 44> {
 public:
  explicit SupportedAttributes(ASN1CTXT *ctxt);
};

class SupportedAlgorithms : public ASN1ObjectSet<SupportedAlgorithms, ALGORITHM_ID, 20> {
 public:
  explicit SupportedAlgorithms(ASN1CTXT *ctxt);
};

}  // namespace asn1data
