// C++ layer of the runtime under the generated class codecs (namespace asn1data): the reference-counted
// codec context, the message buffers, the control-class bases and the value kinds.
//
// Memory rule: everything a value points to lives in the heap of a codec context and goes when that
// heap goes. Heaps behind an ASN1Context never give blocks back one by one (rtMemHeapDeferFrees), so
// the member-wise copies of value structures, which share pointers, can each free through their
// context without freeing what the other still uses.
#pragma once

#include "asn1rt/asn1rt.h"

#include <time.h>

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
    ASN1CType();  // a context of its own
    explicit ASN1CType(ASN1MessageBufferIF &buf);  // the buffer's context
    explicit ASN1CType(ASN1Context *ctx);  // a given context
    ASN1CType(const ASN1CType &other);  // the other's context and buffer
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

// Base of BIT STRING control classes: over a dynamic bit string, or over one held in place (a bit
// count and an array of a fixed number of bits).
class ASN1CBitStr : public ASN1CType {
public:
    explicit ASN1CBitStr(ASN1DynBitStr &bits) { init(bits); }
    ASN1CBitStr(ASN1MessageBufferIF &buf, ASN1DynBitStr &bits) : ASN1CType(buf) { init(bits); }
    ASN1CBitStr(ASN1Context *ctx, ASN1DynBitStr &bits) : ASN1CType(ctx) { init(bits); }
    ASN1CBitStr(ASN1UINT &numbits, ASN1OCTET *data, ASN1UINT capacity, bool cut = true) {
        init(numbits, data, capacity, cut);
    }
    ASN1CBitStr(ASN1MessageBufferIF &buf, ASN1UINT &numbits, ASN1OCTET *data, ASN1UINT capacity, bool cut = true)
        : ASN1CType(buf) {
        init(numbits, data, capacity, cut);
    }
    ASN1CBitStr(const ASN1CBitStr &other) = default;
    void init(ASN1DynBitStr &bits) {
        mpBits = &bits;
        mpNumBits = &bits.numbits;
        mpFixed = nullptr;
        mCapacity = 0;
    }
    // Binds the string held in place: a count past the capacity is cut to it, and the bits after the
    // count are cleared, so the value holds exactly what length() and get() tell.
    // Without cut, a count past the capacity stays as it is, for the encoder's size check to refuse.
    void init(ASN1UINT &numbits, ASN1OCTET *data, ASN1UINT capacity, bool cut = true);
    // Sets or clears a bit, growing the string when the bit lies beyond it (in place: up to the
    // capacity, -17 past it); the previous value, or a negative status.
    int set(ASN1UINT index);
    int clear(ASN1UINT index);
    // The bit's value (0 beyond the string's end).
    bool get(ASN1UINT index) const;
    ASN1UINT length() const { return *mpNumBits; }
    // The capacity in bits of a string held in place; 0 for a dynamic one.
    ASN1UINT capacity() const { return mCapacity; }

private:
    int reserve(ASN1UINT numbits);
    const ASN1OCTET *bits() const { return mpFixed ? mpFixed : mpBits->data; }
    ASN1DynBitStr *mpBits = nullptr;
    ASN1UINT *mpNumBits = nullptr;
    ASN1OCTET *mpFixed = nullptr;
    ASN1UINT mCapacity = 0;
};

// Base of UTCTime / GeneralizedTime control classes: the bound time text, read and written field by
// field. Getters parse the text as it stands (date and hour, optional minutes, seconds and fraction,
// then Z, a +/-hhmm difference or nothing) and give a negative status for a text that does not parse
// or has a field out of range; setters change one field and compile a new text on this object's
// context heap (zero seconds, and zero minutes with them, are left out of the compiled text).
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

    virtual int getYear();
    virtual int getMonth();
    virtual int getDay();
    virtual int getHour();
    virtual int getMinute();
    virtual int getSecond();
    // The fraction of a second as its digits read as a number (".25" gives 25); 0 without one.
    virtual int getFraction();
    virtual int getDiffHour();
    virtual int getDiffMinute();
    // The difference from UTC in minutes (0 for Z or none).
    virtual int getDiff();
    // 1 when the text ends in Z, 0 when it does not, or a negative status.
    virtual int getUTC();
    // The instant in seconds since 1970 (the difference applied); -1 for a text that does not parse.
    virtual time_t getTime();
    virtual int setUTC(bool utc);
    virtual int setYear(int year);
    virtual int setMonth(int month);
    virtual int setDay(int day);
    virtual int setHour(int hour);
    virtual int setMinute(int minute);
    virtual int setSecond(int second);
    virtual int setFraction(int fraction);
    // The text of the instant, in UTC with Z.
    virtual int setTime(time_t time);
    virtual int setDiffHour(int hour);
    virtual int setDiff(int hour, int minute);
    virtual int setDiff(int inMinutes);
    // Checks text and binds a copy of it on this object's heap; 0 or a negative status.
    virtual int parseString(const char *text);
    // Unbinds the text (the pointer becomes null).
    virtual void clear();
    virtual bool equals(ASN1CTime &other);
    virtual bool operator==(ASN1CTime &other);
    virtual bool operator!=(ASN1CTime &other);
    virtual bool operator>(ASN1CTime &other);
    virtual bool operator<(ASN1CTime &other);
    virtual bool operator>=(ASN1CTime &other);
    virtual bool operator<=(ASN1CTime &other);
    // Compiles the current fields into a new text (rewriting it in its shortest form); 0 or status.
    virtual int compileString();

    // A time text taken apart; fraction holds fracDigits digits.
    struct Parts {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        int fraction = 0, fracDigits = 0;
        bool utc = false;
        int diff = 0;  // minutes east of UTC
    };
    // Parses text as this object's kind of time; false when it does not parse or a field is out of range.
    bool parse(const char *text, Parts &out) const;
    // The text of parts in the shortest form; 0 or a negative status (a field out of range).
    int compile(const Parts &parts);

private:
    int getPart(int Parts::*field);
    int setPart(int Parts::*field, int value);
    // Seconds since 1970 of the instant, and its fraction for ordering; false when the text does not parse.
    bool instant(int64_t &seconds, double &fraction);
    int compare(ASN1CTime &other, bool &ok);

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
    ASN1TObjId &operator=(const ASN1OBJID &oid) {
        rtSetOID(this, &oid);
        return *this;
    }
    ASN1TObjId &operator=(const ASN1TObjId &oid) {
        rtSetOID(this, &oid);
        return *this;
    }
};
inline bool operator==(const ASN1OBJID &a, const ASN1OBJID &b) { return rtOidEqual(&a, &b) != 0; }
inline bool operator!=(const ASN1OBJID &a, const ASN1OBJID &b) { return !(a == b); }

struct ASN1TDynOctStr : ASN1DynOctStr {
    ASN1TDynOctStr() {
        numocts = 0;
        data = nullptr;
    }
    ASN1TDynOctStr(ASN1UINT n, const ASN1OCTET *d) {
        numocts = n;
        data = d;
    }
};

struct ASN1TDynBitStr : ASN1DynBitStr {
    ASN1TDynBitStr() {
        numbits = 0;
        data = nullptr;
    }
    ASN1TDynBitStr(ASN1UINT n, const ASN1OCTET *d) {
        numbits = n;
        data = d;
    }
};

struct ASN1TOpenType : ASN1OpenType {
    ASN1TOpenType() {
        numocts = 0;
        data = nullptr;
    }
};

// Open type of a table constraint: the encoding beside the typed value that an information object decoded.
struct Asn1TObject : ASN1OpenType {
    void *decoded;
    ASN1UINT index;
    Asn1TObject() : decoded(nullptr), index(0) {
        numocts = 0;
        data = nullptr;
    }
};

struct ASN1TSeqOfList : Asn1RTDList {
    ASN1TSeqOfList() { rtDListInit(this); }
};

// The context reference that begins every structured value: shared by member-wise copies, released
// when the value goes.
struct ASN1TPDU {
    ASN1Context *mpContext = nullptr;
    ASN1TPDU() = default;
    ASN1TPDU(const ASN1TPDU &o) : mpContext(o.mpContext) {
        if (mpContext) mpContext->_ref();
    }
    ASN1TPDU &operator=(const ASN1TPDU &o) {
        setContext(o.mpContext);
        return *this;
    }
    ~ASN1TPDU() {
        if (mpContext) mpContext->_unref();
    }
    void setContext(ASN1Context *ctx) {
        if (ctx) ctx->_ref();
        if (mpContext) mpContext->_unref();
        mpContext = ctx;
    }
};

// A SEQUENCE OF / SET OF type of its own: the list, then the context reference.
struct ASN1TPDUSeqOfList : ASN1TSeqOfList, ASN1TPDU {};

// A list type's value over a list component held bare (without a context reference of its own), for
// one call of the list type's functions: the view takes the list's nodes and, when it goes at the end
// of the full expression that made it, hands them back (a const list is only read).
template <class T>
class ASN1BareListView {
public:
    explicit ASN1BareListView(Asn1RTDList &list) : mpList(&list) { static_cast<Asn1RTDList &>(mValue) = list; }
    explicit ASN1BareListView(const Asn1RTDList &list) : mpList(nullptr) { static_cast<Asn1RTDList &>(mValue) = list; }
    ASN1BareListView(const ASN1BareListView &) = delete;
    ASN1BareListView &operator=(const ASN1BareListView &) = delete;
    ~ASN1BareListView() {
        if (mpList) *mpList = static_cast<Asn1RTDList &>(mValue);
        rtDListInit(&mValue);
    }
    operator T *() { return &mValue; }

private:
    Asn1RTDList *mpList;
    T mValue;  // no context reference: it releases nothing when it goes
};
