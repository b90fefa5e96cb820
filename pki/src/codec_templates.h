// The bodies of the codec framework's templates, for the library's own files that make their instances:
// nothing outside the library compiles them.
#pragma once

#include <new>

#include "errors.h"
#include "pki/Codec.h"
#include "pki/SeqOfList.h"

namespace Korvel::ASN1 {

// A fresh generated value in the context's heap, gone with the heap.
template <class T>
T *HeapNew(ASN1CTXT *ctxt) {
    return new (CheckedAlloc<void>(rtMemHeapAllocZ(ctxt, sizeof(T)))) T();
}

template <class Traits, class Value>
CBlob asn1Encode(const Value &value) {
    ASN1BEREncodeBuffer encoder;
    // Only its context is used: the generated value is built there, so that the encoder's context holds
    // nothing but the encoding.
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    typename Traits::ASN1_T generated{};
    Traits::set(scratch.getCtxtPtr(), generated, value);
    const int length = Traits::encode(encoder, generated);
    if (length < 0) ThrowCodecStatus(length);
    return CBlob(encoder.getMsgPtr(), static_cast<unsigned long>(length));
}

template <class Traits, class Value>
void asn1Decode(const CBlob &encoding, Value &value) {
    ASN1BERDecodeBuffer decoder(encoding.pbData(), encoding.cbData());
    typename Traits::ASN1_T generated{};
    const int status = Traits::decode(decoder, generated);
    if (status < 0) ThrowCodecStatus(status);
    Traits::get(generated, value);
}

template <class Traits>
CBlob asn1EncodeT(const typename Traits::ASN1_T &value) {
    ASN1BEREncodeBuffer encoder;
    typename Traits::ASN1_T copy{};
    Traits::copy(encoder.getCtxtPtr(), value, copy);
    const int length = Traits::encode(encoder, copy);
    if (length < 0) ThrowCodecStatus(length);
    return CBlob(encoder.getMsgPtr(), static_cast<unsigned long>(length));
}

template <class Traits>
void asn1DecodeT(const CBlob &encoding, ASN1CTXT *target, typename Traits::ASN1_T &value) {
    ASN1BERDecodeBuffer decoder(encoding.pbData(), encoding.cbData());
    typename Traits::ASN1_T generated{};
    const int status = Traits::decode(decoder, generated);
    if (status < 0) ThrowCodecStatus(status);
    Traits::copy(target, generated, value);
}

template <class E, class ET, class V, class L>
void ASN1TSeqOfList_traits<E, ET, V, L>::set(ASN1CTXT *ctxt, Asn1RTDList &out, const L &in) {
    // Built aside and handed over whole, so that a failure leaves out as it was.
    Asn1RTDList built;
    rtDListInit(&built);
    for (const V &element : in) {
        E *item = HeapNew<E>(ctxt);
        ET::set(ctxt, *item, element);
        if (rtDListAppend(ctxt, &built, item) == nullptr) ATL::AtlThrow(kCodecMemory);
    }
    out = built;
}

template <class E, class ET, class V, class L>
void ASN1TSeqOfList_traits<E, ET, V, L>::get(const Asn1RTDList &in, L &out) {
    out.clear();
    for (const Asn1RTDListNode *node = in.head; node != nullptr; node = node->next) {
        V element;
        ET::get(*static_cast<const E *>(node->data), element);
        out.push_back(element);
    }
}

}  // namespace Korvel::ASN1

namespace Korvel::ASN1 {

// Runs a generated deep copy into ctxt, whose copies report exhausted memory only in the context's error
// record: a copy cut short throws 0x80093106 instead of leaving null members behind. A record that held
// an earlier failure is given back untouched.
template <class Copy>
void CopyInContext(ASN1CTXT *ctxt, Copy copy) {
    const ASN1ErrInfo earlier = ctxt->errInfo;
    rtErrReset(&ctxt->errInfo);
    copy();
    if (ctxt->errInfo.status == ASN1_ERR_NO_MEMORY) ATL::AtlThrow(kCodecMemory);
    if (ctxt->errInfo.status < 0) ATL::AtlThrow(kCodecFailure);
    ctxt->errInfo = earlier;
}

}  // namespace Korvel::ASN1
