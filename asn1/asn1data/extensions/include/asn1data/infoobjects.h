// Information objects of the extension class codecs: each binds an object identifier to the type of
// a value that travels as an open type, and an object set finds one by identifier.
//
// The classes differ only in the names of their operations; what an operation does with a value is
// the same for all of them (ValueOps), so each object is one line of types: its value type, control
// class and the four generated functions of that type.
#pragma once

#include "asn1rt/asn1cpp.h"

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace asn1data {

// The seven operations on a value of type V, whose control class is C and whose generated functions
// are Enc, Dec, Copy and Free (Free nullptr for a type that holds nothing in the heap).
template <class V, class C, int (*Enc)(ASN1CTXT *, V *, ASN1TagType),
          int (*Dec)(ASN1CTXT *, V *, ASN1TagType, int), void (*Copy)(ASN1CTXT *, V *, V *), auto Free>
struct ValueOps {
  // A zero-filled value from the heap; no constructor runs.
  static void *constructT(ASN1CTXT *ctxt) { return rtMemHeapAllocZ(ctxt, sizeof(V)); }

  // The control object over (buffer, value), built in a block of the buffer context's heap.
  static ASN1CType *constructC(ASN1MessageBufferIF &buf, void *value) {
    void *block = rtMemHeapAllocZ(buf.getCtxtPtr(), sizeof(C));
    return block ? new (block) C(buf, *static_cast<V *>(value)) : nullptr;
  }

  // Ends the control object's life (its context reference goes); the block stays in the heap.
  static void destructC(ASN1CType *control) {
    if (control) static_cast<C *>(control)->~C();
  }

  static int encode(ASN1CTXT *ctxt, Asn1TObject &holder) {
    return Enc(ctxt, static_cast<V *>(holder.decoded), ASN1EXPL);
  }

  // The value is stored in the holder whatever the decoder says, so a caller can see how far it got.
  static int decode(ASN1CTXT *ctxt, Asn1TObject &holder) {
    auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
    holder.decoded = value;
    if (!value) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    return Dec(ctxt, value, ASN1EXPL, 0);
  }

  // Without heap room the target gets no value rather than a copy into nothing.
  static void copy(ASN1CTXT *ctxt, Asn1TObject &source, Asn1TObject &target) {
    auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
    if (value) Copy(ctxt, static_cast<V *>(source.decoded), value);
    target.decoded = value;
  }

  static void free(ASN1CTXT *ctxt, Asn1TObject &holder) {
    if constexpr (!std::is_null_pointer_v<decltype(Free)>) {
      if (holder.decoded) Free(ctxt, static_cast<V *>(holder.decoded));
    } else {
      (void)ctxt;
    }
    holder.decoded = nullptr;
  }
};

// ---- information-object classes (virtual operations in table order)

class EXTENSION {
 public:
  ASN1TObjId id;

  virtual void *constructASN1TExtnType(ASN1CTXT *ctxt) = 0;
  virtual ASN1CType *constructASN1CExtnType(ASN1MessageBufferIF &buf, void *value) = 0;
  virtual void destructASN1CExtnType(ASN1CType *control) = 0;
  virtual ~EXTENSION() = default;
  virtual int encodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &holder) = 0;
  virtual int decodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &holder) = 0;
  virtual void copyExtnType(ASN1CTXT *ctxt, Asn1TObject &source, Asn1TObject &target) = 0;
  virtual void freeExtnType(ASN1CTXT *ctxt, Asn1TObject &holder) = 0;
};

class CERT_POLICY_QUALIFIER {
 public:
  struct {
    ASN1UINT QualifierPresent : 1;
  } m{};
  ASN1TObjId id;

  virtual void *constructASN1TQualifier(ASN1CTXT *ctxt) = 0;
  virtual ASN1CType *constructASN1CQualifier(ASN1MessageBufferIF &buf, void *value) = 0;
  virtual void destructASN1CQualifier(ASN1CType *control) = 0;
  virtual ~CERT_POLICY_QUALIFIER() = default;
  virtual int encodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &holder) = 0;
  virtual int decodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &holder) = 0;
  virtual void copyQualifier(ASN1CTXT *ctxt, Asn1TObject &source, Asn1TObject &target) = 0;
  virtual void freeQualifier(ASN1CTXT *ctxt, Asn1TObject &holder) = 0;
};

// An object of a class: the class's operations carried out by Ops on the object's value type.
template <class Ops>
class ExtensionObject : public EXTENSION {
 public:
  void *constructASN1TExtnType(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
  ASN1CType *constructASN1CExtnType(ASN1MessageBufferIF &buf, void *value) override {
    return Ops::constructC(buf, value);
  }
  void destructASN1CExtnType(ASN1CType *control) override { Ops::destructC(control); }
  int encodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &holder) override { return Ops::encode(ctxt, holder); }
  int decodeBERExtnType(ASN1CTXT *ctxt, Asn1TObject &holder) override { return Ops::decode(ctxt, holder); }
  void copyExtnType(ASN1CTXT *ctxt, Asn1TObject &source, Asn1TObject &target) override {
    Ops::copy(ctxt, source, target);
  }
  void freeExtnType(ASN1CTXT *ctxt, Asn1TObject &holder) override { Ops::free(ctxt, holder); }

 protected:
  explicit ExtensionObject(const ASN1OBJID &oid) { id = oid; }
};

template <class Ops>
class QualifierObject : public CERT_POLICY_QUALIFIER {
 public:
  void *constructASN1TQualifier(ASN1CTXT *ctxt) override { return Ops::constructT(ctxt); }
  ASN1CType *constructASN1CQualifier(ASN1MessageBufferIF &buf, void *value) override {
    return Ops::constructC(buf, value);
  }
  void destructASN1CQualifier(ASN1CType *control) override { Ops::destructC(control); }
  int encodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &holder) override { return Ops::encode(ctxt, holder); }
  int decodeBERQualifier(ASN1CTXT *ctxt, Asn1TObject &holder) override { return Ops::decode(ctxt, holder); }
  void copyQualifier(ASN1CTXT *ctxt, Asn1TObject &source, Asn1TObject &target) override {
    Ops::copy(ctxt, source, target);
  }
  void freeQualifier(ASN1CTXT *ctxt, Asn1TObject &holder) override { Ops::free(ctxt, holder); }

 protected:
  explicit QualifierObject(const ASN1OBJID &oid) {
    m.QualifierPresent = 1;
    id = oid;
  }
};

// ---- object sets

// A fixed table of objects of one class, searched in table order by exact identifier equality. A
// set and its objects are built once and never destroyed.
template <class Class, size_t N>
class ObjectTable {
 public:
  Class *lookupObject(ASN1TObjId oid) const {
    for (uint64_t i = 0; i < mCount; ++i)
      if (mObjects[i]->id == oid) return mObjects[i];
    return nullptr;
  }
  uint64_t count() const { return mCount; }
  Class *at(uint64_t index) const { return index < mCount ? mObjects[index] : nullptr; }

 protected:
  // Makes each object in table order; when one cannot be made, those made before it go too.
  template <class... Objects>
  void fill() {
    static_assert(sizeof...(Objects) == N, "one entry for each object");
    std::unique_ptr<Class> made[N] = {std::unique_ptr<Class>(new Objects)...};
    mCount = N;
    for (size_t i = 0; i < N; ++i) mObjects[i] = made[i].release();
  }

 private:
  Class *mObjects[N]{};
  uint64_t mCount = 0;
};

}  // namespace asn1data
