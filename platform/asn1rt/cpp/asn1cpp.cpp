// C++ layer of the runtime: contexts, message buffers, control-class bases and value kinds.
#include "asn1rt/asn1cpp.h"

#include <stdio.h>
#include <string.h>

// ---- context ----

ASN1Context::ASN1Context() : mRefCount(0) {
    int stat = rtInitContext(&mCtxt);
    if (stat != 0) throw ASN1MessageBuffer::RTLError(stat);
    rtMemHeapDeferFrees(&mCtxt);
}

ASN1Context::~ASN1Context() {
    // the values still pointing here lie in heaps this context keeps until the end of this destructor
    for (ASN1TPDU *value : mHeapHeld)
        if (value->mpContext == this) value->mpContext = nullptr;
    rtFreeContext(&mCtxt);
    for (ASN1MemHeap *heap : mRetiredHeaps) rtMemHeapRelease(heap);
}

void ASN1Context::_unref() {
    unsigned left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == mHeapHeldCount.load(std::memory_order_acquire)) delete this;
}

void ASN1Context::attach(ASN1TPDU &value, bool heapHeld) {
    if (value.mpContext) return;
    _ref();
    value.mpContext = this;
    if (heapHeld) {
        mHeapHeld.push_back(&value);
        mHeapHeldCount.fetch_add(1, std::memory_order_release);
    }
}

void rtMemFreeOpenSeqExt(ASN1CTXT *ctxt, Asn1RTDList *ext) {
    for (Asn1RTDListNode *node = ext->head; node; node = node->next) {
        auto *open = static_cast<ASN1OpenType *>(node->data);
        if (open) rtMemHeapFreeChecked(ctxt, open->data);
    }
    rtDListFreeAll(ctxt, ext);
}

void ASN1Context::useHeapOf(ASN1CTXT *other) {
    if (!other || other->heap == mCtxt.heap) return;
    if (ASN1MemHeap *old = rtMemHeapRetain(&mCtxt)) mRetiredHeaps.push_back(old);
    rtCtxtSetMemHeap(&mCtxt, other);
}

// ---- message buffers ----

ASN1MessageBuffer::ASN1MessageBuffer() : mpContext(new ASN1Context) { mpContext->_ref(); }

ASN1MessageBuffer::~ASN1MessageBuffer() { mpContext->_unref(); }

ASN1CTXT *ASN1MessageBuffer::getCtxtPtr() { return mpContext->getPtr(); }

int ASN1MessageBuffer::getStatus() const { return mpContext->getPtr()->errInfo.status; }

int ASN1BEREncodeBuffer::init() {
    ASN1CTXT *ctxt = getCtxtPtr();
    rtErrReset(&ctxt->errInfo);
    if (mpUserBuf) return xe_setp(ctxt, mpUserBuf, mUserSize);
    if (ctxt->buffer.dynamic && ctxt->buffer.data) {  // reuse the buffer of the previous encoding
        ctxt->buffer.byteIndex = ctxt->buffer.size;
        return ASN1_OK;
    }
    return xe_setp(ctxt, nullptr, 0);
}

ASN1OCTET *ASN1BEREncodeBuffer::getMsgPtr() { return xe_getp(getCtxtPtr()); }

size_t ASN1BEREncodeBuffer::getMsgLen() {
    const ASN1Buffer &b = getCtxtPtr()->buffer;
    return b.size - b.byteIndex;
}

// ---- control-class bases ----

ASN1CType::ASN1CType() : mpContext(new ASN1Context), mpMsgBuf(nullptr) { mpContext->_ref(); }

ASN1CType::ASN1CType(ASN1MessageBufferIF &buf) : mpContext(buf.getContext()), mpMsgBuf(&buf) { mpContext->_ref(); }

ASN1CType::ASN1CType(ASN1Context *ctx) : mpContext(ctx ? ctx : new ASN1Context), mpMsgBuf(nullptr) {
    mpContext->_ref();
}

ASN1CType::ASN1CType(const ASN1CType &other) : mpContext(other.mpContext), mpMsgBuf(other.mpMsgBuf) {
    mpContext->_ref();
}

ASN1CType::~ASN1CType() { mpContext->_unref(); }

void ASN1CType::setMsgBuf(ASN1MessageBufferIF &buf) {
    mpMsgBuf = &buf;
    if (buf.getContext() != mpContext) mpContext->useHeapOf(buf.getCtxtPtr());
}

void ASN1CSeqOfList::clear() {
    rtDListFreeAll(getCtxtPtr(), pList);
    ++modCount;
}

bool ASN1CSeqOfList::append(void *data) {
    ++modCount;
    return rtDListAppend(getCtxtPtr(), pList, data) != nullptr;
}

void *ASN1CSeqOfList::get(int index) const {
    if (index < 0) return nullptr;
    Asn1RTDListNode *node = pList->head;
    for (int i = 0; node && i < index; ++i) node = node->next;
    return node ? node->data : nullptr;
}

void ASN1CBitStr::init(ASN1UINT &numbits, ASN1OCTET *data, ASN1UINT capacity, bool cut) {
    mpBits = nullptr;
    mpNumBits = &numbits;
    mpFixed = data;
    mCapacity = capacity;
    if (numbits > capacity) {
        if (!cut) return;
        numbits = capacity;
    }
    for (ASN1UINT i = numbits; i < capacity; ++i) data[i / 8] &= static_cast<ASN1OCTET>(~(0x80u >> (i % 8)));
}

int ASN1CBitStr::reserve(ASN1UINT numbits) {
    if (numbits <= *mpNumBits) return ASN1_OK;
    if (mpFixed) {
        if (numbits > mCapacity) return rtErrFail(getCtxtPtr(), ASN1_ERR_STRING_OVERFLOW);
        *mpNumBits = numbits;
        return ASN1_OK;
    }
    size_t have = (mpBits->numbits + 7) / 8, need = (static_cast<size_t>(numbits) + 7) / 8;
    if (need > have) {
        auto *fresh = static_cast<ASN1OCTET *>(rtMemHeapAllocZ(getCtxtPtr(), need));
        if (!fresh) return rtErrFail(getCtxtPtr(), ASN1_ERR_NO_MEMORY);
        if (have) memcpy(fresh, mpBits->data, have);
        mpBits->data = fresh;
    }
    mpBits->numbits = numbits;
    return ASN1_OK;
}

int ASN1CBitStr::set(ASN1UINT index) {
    if (index == UINT32_MAX) return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    int stat = reserve(index + 1);
    if (stat) return stat;
    // the octets are the bound array, or were allocated through this object or by a decoder: writable
    return rtSetBit(const_cast<ASN1OCTET *>(bits()), *mpNumBits, index);
}

int ASN1CBitStr::clear(ASN1UINT index) {
    if (index >= *mpNumBits) return 0;
    return rtClearBit(const_cast<ASN1OCTET *>(bits()), *mpNumBits, index);
}

bool ASN1CBitStr::get(ASN1UINT index) const { return index < *mpNumBits && rtTestBit(bits(), *mpNumBits, index) > 0; }

// ---- time ----

static bool digits(const char *&p, int n, int &out) {
    out = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (*p < '0' || *p > '9') return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

bool ASN1CTime::getFields(Fields &f) const {
    const char *p = *mpText;
    if (!p) return false;
    if (!digits(p, mUtc ? 2 : 4, f.year)) return false;
    if (mUtc) f.year += f.year < 50 ? 2000 : 1900;
    if (!digits(p, 2, f.month) || !digits(p, 2, f.day) || !digits(p, 2, f.hour) || !digits(p, 2, f.minute))
        return false;
    f.second = 0;
    if (*p >= '0' && *p <= '9' && !digits(p, 2, f.second)) return false;
    if (!mUtc && *p == '.') {
        int ignored;
        for (++p; *p >= '0' && *p <= '9';) digits(p, 1, ignored);
    }
    return p[0] == 'Z' && p[1] == 0 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 && f.hour <= 23 &&
           f.minute <= 59 && f.second <= 59;
}

int ASN1CTime::setFields(const Fields &f) {
    if (mUtc ? (f.year < 1950 || f.year > 2049) : (f.year < 0 || f.year > 9999))
        return rtErrFail(getCtxtPtr(), ASN1_ERR_BAD_VALUE);
    char text[32];
    if (mUtc)
        snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", f.year % 100, f.month, f.day, f.hour, f.minute,
                 f.second);
    else
        snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return rtCopyCharStr(getCtxtPtr(), text, mpText);
}

// ---- value kinds ----

ASN1TObjId::ASN1TObjId(ASN1UINT n, const ASN1UINT *arcs) {
    numids = n > ASN_K_MAXSUBIDS ? ASN_K_MAXSUBIDS : n;
    for (ASN1UINT i = 0; i < numids; ++i) subid[i] = arcs[i];
}
