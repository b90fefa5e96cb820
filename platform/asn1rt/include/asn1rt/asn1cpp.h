// C++ layer of the runtime under the generated class codecs (namespace asn1data): the reference-counted
// codec context, the message buffers, the control-class bases and the value kinds.
//
// Memory rule: everything a value points to lives in the heap of a codec context and goes when that
// heap goes. Heaps behind an ASN1Context never give blocks back one by one (rtMemHeapDeferFrees), so
// the member-wise copies of value structures, which share pointers, can each free through their
// context without freeing what the other still uses.
#pragma once

#include "asn1rt/asn1rt.h"

#include <atomic>
#include <vector>

class ASN1Context;
struct ASN1TPDU;

// Returns a block to the context heap when it is one (texts, octets and nodes of a value).
inline void rtMemHeapFreeChecked(ASN1CTXT *ctxt, const void *ptr) {
  if (rtMemHeapCheckPtr(ctxt, ptr)) rtMemHeapFreePtr(ctxt, const_cast<void *>(ptr));
}
// Frees the open types kept for the extension of an extensible type, then their list.
void rtMemFreeOpenSeqExt(ASN1CTXT *ctxt, Asn1RTDList *ext);

// What a control class needs of a message buffer.
class ASN1MessageBufferIF {
 public:
  virtual ~ASN1MessageBufferIF() = default;
  virtual ASN1Context *getContext() = 0;
  virtual ASN1CTXT *getCtxtPtr() = 0;
  // Makes the buffer ready for one encode (write position at its end) or one decode (input current).
  virtual int init() = 0;
};

class ASN1MessageBuffer : public ASN1MessageBufferIF {
 public:
  // Thrown when a codec context cannot be started.
  class RTLError {
   public:
    explicit RTLError(int stat) : mStatus(stat) {}
    int getStatus() const { return mStatus; }

   private:
    int mStatus;
  };

  ~ASN1MessageBuffer() override;
  ASN1MessageBuffer(const ASN1MessageBuffer &) = delete;
  ASN1MessageBuffer &operator=(const ASN1MessageBuffer &) = delete;
  ASN1Context *getContext() override { return mpContext; }
  ASN1CTXT *getCtxtPtr() override;
  int getStatus() const;

 protected:
  ASN1MessageBuffer();
  ASN1Context *mpContext;
};

class ASN1Context {
 public:
  // Count 0; throws ASN1MessageBuffer::RTLError when the codec context cannot start.
  ASN1Context();
  ASN1Context(const ASN1Context &) = delete;
  ASN1Context &operator=(const ASN1Context &) = delete;
  ASN1CTXT *getPtr() { return &mCtxt; }
  void _ref() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the context when the last reference goes, or when the only ones left are held by values
  // that live in its own heap (those could never be released: the heap goes with the context).
  void _unref();
  // Gives a value without a context reference this context; heapHeld for a value allocated from the
  // context's heap, whose destructor never runs: its reference is dropped when the context goes.
  void attach(ASN1TPDU &value, bool heapHeld);
  unsigned getRefCount() const { return mRefCount.load(std::memory_order_relaxed); }
  // Makes this context allocate from other's heap; the heap it leaves stays alive with this context,
  // since values copied into it may still hold references to this context.
  void useHeapOf(ASN1CTXT *other);

 private:
  ~ASN1Context();
  ASN1CTXT mCtxt;
  std::atomic<unsigned> mRefCount;
  std::vector<ASN1MemHeap *> mRetiredHeaps;
  std::vector<ASN1TPDU *> mHeapHeld;
  std::atomic<unsigned> mHeapHeldCount{0};
};

// Encodings are written from the end of the buffer towards its start.
class ASN1BEREncodeBuffer : public ASN1MessageBuffer {
 public:
  ASN1BEREncodeBuffer() = default;  // a dynamic buffer on the context heap
  ASN1BEREncodeBuffer(ASN1OCTET *buf, size_t size) : mpUserBuf(buf), mUserSize(size) {}
  int init() override;
  ASN1OCTET *getMsgPtr();
  size_t getMsgLen();

 private:
  ASN1OCTET *mpUserBuf = nullptr;
  size_t mUserSize = 0;
};

class ASN1BERDecodeBuffer : public ASN1MessageBuffer {
 public:
  ASN1BERDecodeBuffer(const ASN1OCTET *msg, size_t len) : mpMsg(msg), mLen(len) {}
  int init() override { return xd_setp(getCtxtPtr(), mpMsg, mLen); }

 private:
  const ASN1OCTET *mpMsg;
  size_t mLen;
};

// Base of every control class: a context reference and, optionally, a message buffer.
class ASN1CType {
 public:
  virtual ~ASN1CType();
  virtual int Encode() { return mpMsgBuf ? EncodeTo(*mpMsgBuf) : rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE); }
  virtual int Decode() { return mpMsgBuf ? DecodeFrom(*mpMsgBuf) : rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE); }
  virtual int EncodeTo(ASN1MessageBufferIF &) { return 0; }
  virtual int DecodeFrom(ASN1MessageBufferIF &) { return 0; }
  ASN1Context *getContext() { return mpContext; }
  ASN1CTXT *getCtxtPtr() { return mpContext->getPtr(); }
  ASN1MessageBufferIF *getMsgBuf() { return mpMsgBuf; }
  // Remembers the buffer and makes this object's context allocate from the buffer context's heap.
  void setMsgBuf(ASN1MessageBufferIF &buf);

 protected:
  ASN1CType();                           // a context of its own
  explicit ASN1CType(ASN1MessageBufferIF &buf);  // the buffer's context
  explicit ASN1CType(ASN1Context *ctx);  // a given context
  ASN1CType(const ASN1CType &other);     // the other's context and buffer
  ASN1CType &operator=(const ASN1CType &) = delete;

  ASN1Context *mpContext;
  ASN1MessageBufferIF *mpMsgBuf;
};

// Base of SEQUENCE OF / SET OF control classes; the list itself is never owned.
class ASN1CSeqOfList : public ASN1CType {
 public:
  explicit ASN1CSeqOfList(Asn1RTDList &list) : pList(&list) {}
  ASN1CSeqOfList(ASN1MessageBufferIF &buf, Asn1RTDList &list) : ASN1CType(buf), pList(&list) {}
  ASN1CSeqOfList(ASN1Context *ctx, Asn1RTDList &list) : ASN1CType(ctx), pList(&list) {}
  ASN1CSeqOfList(const ASN1CSeqOfList &other) : ASN1CType(other), pList(other.pList) {}
  // Frees the list's nodes (the elements they carry go with the heap) and empties it.
  void clear();
  // Appends data (a value on this object's heap) with a node of its own; false when the heap is exhausted.
  bool append(void *data);
  void *get(int index) const;
  int size() const { return static_cast<int>(pList->count); }
  bool isEmpty() const { return pList->count == 0; }

 protected:
  void setList(Asn1RTDList &list) { pList = &list; }
  Asn1RTDList *pList;
  int modCount = 0;
};

// Base of BIT STRING control classes over a dynamic bit string.
class ASN1CBitStr : public ASN1CType {
 public:
  explicit ASN1CBitStr(ASN1DynBitStr &bits) { init(bits); }
  ASN1CBitStr(ASN1MessageBufferIF &buf, ASN1DynBitStr &bits) : ASN1CType(buf) { init(bits); }
  ASN1CBitStr(ASN1Context *ctx, ASN1DynBitStr &bits) : ASN1CType(ctx) { init(bits); }
  // A string held in place: room for `capacity` bits in `data`, its length in `numbits`.
  ASN1CBitStr(ASN1OCTET *data, ASN1UINT &numbits, ASN1UINT capacity) { init(data, numbits, capacity); }
  ASN1CBitStr(ASN1MessageBufferIF &buf, ASN1OCTET *data, ASN1UINT &numbits, ASN1UINT capacity) : ASN1CType(buf) {
    init(data, numbits, capacity);
  }
  ASN1CBitStr(const ASN1CBitStr &other) = default;
  void init(ASN1DynBitStr &bits) {
    mpBits = &bits;
    mpNumBits = &bits.numbits;
    mpFixed = nullptr;
    mCapacity = 0;
  }
  void init(ASN1OCTET *data, ASN1UINT &numbits, ASN1UINT capacity) {
    mpBits = nullptr;
    mpNumBits = &numbits;
    mpFixed = data;
    mCapacity = capacity;
  }
  // Sets or clears a bit, growing the string when the bit lies beyond it (a string held in place
  // grows up to its capacity, beyond which -17); the previous value, or a negative status.
  int set(ASN1UINT index);
  int clear(ASN1UINT index);
  // The bit's value (0 beyond the string's end).
  bool get(ASN1UINT index) const;
  ASN1UINT length() const { return *mpNumBits; }

 private:
  int reserve(ASN1UINT numbits);
  const ASN1OCTET *octets() const { return mpBits ? mpBits->data : mpFixed; }
  ASN1DynBitStr *mpBits = nullptr;  // a string by pointer, or null for one held in place
  ASN1UINT *mpNumBits = nullptr;
  ASN1OCTET *mpFixed = nullptr;
  ASN1UINT mCapacity = 0;
};

// Base of UTCTime / GeneralizedTime control classes: the time text and its fields.
class ASN1CTime : public ASN1CType {
 public:
  struct Fields {
    int year, month, day, hour, minute, second;
  };
  ASN1CTime(const char *&text, bool utc) : mpText(&text), mUtc(utc) {}
  ASN1CTime(ASN1MessageBufferIF &buf, const char *&text, bool utc) : ASN1CType(buf), mpText(&text), mUtc(utc) {}
  // Reads the fields of a "YYMMDDhhmm[ss]Z" or "YYYYMMDDhhmm[ss][.f]Z" text; false when it is not one.
  bool getFields(Fields &out) const;
  // Writes the text of the given fields (in UTC) on this object's heap; 0 or a negative status.
  int setFields(const Fields &in);

 private:
  const char **mpText;
  bool mUtc;
};

class ASN1CUTCTime : public ASN1CTime {
 public:
  explicit ASN1CUTCTime(const char *&text) : ASN1CTime(text, true) {}
  ASN1CUTCTime(ASN1MessageBufferIF &buf, const char *&text) : ASN1CTime(buf, text, true) {}
};

class ASN1CGeneralizedTime : public ASN1CTime {
 public:
  explicit ASN1CGeneralizedTime(const char *&text) : ASN1CTime(text, false) {}
  ASN1CGeneralizedTime(ASN1MessageBufferIF &buf, const char *&text) : ASN1CTime(buf, text, false) {}
};

// ---- value kinds ----

struct ASN1TObjId : ASN1OBJID {
  ASN1TObjId() { numids = 0; }
  ASN1TObjId(ASN1UINT n, const ASN1UINT *arcs);
  ASN1TObjId(const ASN1OBJID &oid) { rtSetOID(this, &oid); }
  ASN1TObjId(const ASN1TObjId &oid) : ASN1OBJID() { rtSetOID(this, &oid); }
  ASN1TObjId &operator=(const ASN1OBJID &oid) { rtSetOID(this, &oid); return *this; }
  ASN1TObjId &operator=(const ASN1TObjId &oid) { rtSetOID(this, &oid); return *this; }
};
inline bool operator==(const ASN1OBJID &a, const ASN1OBJID &b) { return rtOidEqual(&a, &b) != 0; }
inline bool operator!=(const ASN1OBJID &a, const ASN1OBJID &b) { return !(a == b); }

struct ASN1TDynOctStr : ASN1DynOctStr {
  ASN1TDynOctStr() { numocts = 0; data = nullptr; }
  ASN1TDynOctStr(ASN1UINT n, const ASN1OCTET *d) { numocts = n; data = d; }
};

struct ASN1TDynBitStr : ASN1DynBitStr {
  ASN1TDynBitStr() { numbits = 0; data = nullptr; }
  ASN1TDynBitStr(ASN1UINT n, const ASN1OCTET *d) { numbits = n; data = d; }
};

struct ASN1TOpenType : ASN1OpenType {
  ASN1TOpenType() { numocts = 0; data = nullptr; }
};

// Open type of a table constraint: the encoding beside the typed value that an information object decoded.
struct Asn1TObject : ASN1OpenType {
  void *decoded;
  ASN1UINT index;
  Asn1TObject() : decoded(nullptr), index(0) { numocts = 0; data = nullptr; }
};

struct ASN1TSeqOfList : Asn1RTDList {
  ASN1TSeqOfList() { rtDListInit(this); }
};

// The context reference that begins every structured value: shared by member-wise copies, released
// when the value goes.
struct ASN1TPDU {
  ASN1Context *mpContext = nullptr;
  ASN1TPDU() = default;
  ASN1TPDU(const ASN1TPDU &o) : mpContext(o.mpContext) { if (mpContext) mpContext->_ref(); }
  ASN1TPDU &operator=(const ASN1TPDU &o) { setContext(o.mpContext); return *this; }
  ~ASN1TPDU() { if (mpContext) mpContext->_unref(); }
  void setContext(ASN1Context *ctx) {
    if (ctx) ctx->_ref();
    if (mpContext) mpContext->_unref();
    mpContext = ctx;
  }
};

// A SEQUENCE OF / SET OF type of its own: the list, then the context reference.
struct ASN1TPDUSeqOfList : ASN1TSeqOfList, ASN1TPDU {};
