// Codec context: its start, its end, the heap it allocates from and the buffer state it saves.
#include "asn1rt/asn1rt.h"

#include <string.h>

#include "heap.h"

int rtInitContext(ASN1CTXT *ctxt, ASN1CTXT *heapOwner) {
    if (!ctxt) return ASN1_ERR_BAD_VALUE;
    memset(ctxt, 0, sizeof *ctxt);
    ctxt->maxDepth = ASN_K_MAXDEPTH;
    if (heapOwner && heapOwner->heap) {
        ctxt->heap = heapOwner->heap;
        asn1rt::heapAddRef(ctxt->heap);
    } else {
        ctxt->heap = asn1rt::heapNew();
        if (!ctxt->heap) return ASN1_ERR_NO_MEMORY;
    }
    return ASN1_OK;
}

void rtFreeContext(ASN1CTXT *ctxt) {
    if (!ctxt) return;
    asn1rt::heapRelease(ctxt->heap);
    memset(ctxt, 0, sizeof *ctxt);
}

void rtCtxtSetMemHeap(ASN1CTXT *ctxt, ASN1CTXT *other) {
    if (!ctxt || !other || ctxt->heap == other->heap) return;
    asn1rt::heapRelease(ctxt->heap);
    ctxt->heap = other->heap;
    if (ctxt->heap) asn1rt::heapAddRef(ctxt->heap);
}

void rtCopyContext(ASN1CTXT *dst, const ASN1CTXT *src) { dst->buffer = src->buffer; }
