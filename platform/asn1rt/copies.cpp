// Deep copies of values onto the context heap.
#include "asn1rt/asn1rt.h"

#include <string.h>

static int noMemory(ASN1CTXT *ctxt) { return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY); }

static int dupOctets(ASN1CTXT *ctxt, const ASN1OCTET *src, size_t n, const ASN1OCTET **dst) {
    *dst = nullptr;
    if (n == 0 || !src) return ASN1_OK;
    ASN1OCTET *p = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, n));
    if (!p) return noMemory(ctxt);
    memcpy(p, src, n);
    *dst = p;
    return ASN1_OK;
}

int rtCopyOID(ASN1CTXT *, const ASN1OBJID *src, ASN1OBJID *dst) {
    rtSetOID(dst, src);
    return ASN1_OK;
}

int rtCopyOctStr(ASN1CTXT *, ASN1UINT srcNumocts, const ASN1OCTET *src, ASN1UINT *dstNumocts, ASN1OCTET *dst) {
    if (dst != src) memmove(dst, src, srcNumocts);
    *dstNumocts = srcNumocts;
    return ASN1_OK;
}

int rtCopyDynOctStr(ASN1CTXT *ctxt, const ASN1DynOctStr *src, ASN1DynOctStr *dst) {
    if (src == dst) return ASN1_OK;
    ASN1UINT n = src->data ? src->numocts : 0;
    dst->numocts = n;
    return dupOctets(ctxt, src->data, n, &dst->data);
}

int rtCopyBitStr(ASN1CTXT *, ASN1UINT srcNumbits, const ASN1OCTET *src, ASN1UINT *dstNumbits, ASN1OCTET *dst) {
    if (dst != src) memmove(dst, src, (srcNumbits + 7u) / 8u);
    *dstNumbits = srcNumbits;
    return ASN1_OK;
}

int rtCopyDynBitStr(ASN1CTXT *ctxt, const ASN1DynBitStr *src, ASN1DynBitStr *dst) {
    if (src == dst) return ASN1_OK;
    ASN1UINT n = src->data ? src->numbits : 0;
    dst->numbits = n;
    return dupOctets(ctxt, src->data, (static_cast<size_t>(n) + 7) / 8, &dst->data);
}

int rtCopyCharStr(ASN1CTXT *ctxt, const char *src, const char **dst) {
    if (!src) {
        *dst = nullptr;
        return ASN1_OK;
    }
    size_t n = strlen(src) + 1;
    char *p = static_cast<char *>(rtMemHeapAlloc(ctxt, n));
    if (!p) {
        *dst = nullptr;
        return noMemory(ctxt);
    }
    memcpy(p, src, n);
    *dst = p;
    return ASN1_OK;
}

template <class Str, class Unit>
static int copyWide(ASN1CTXT *ctxt, const Str *src, Str *dst) {
    if (src == dst) return ASN1_OK;
    dst->nchars = src->data ? src->nchars : 0;
    dst->data = nullptr;
    if (dst->nchars == 0) return ASN1_OK;
    size_t bytes = static_cast<size_t>(dst->nchars) * sizeof(Unit);
    Unit *p = static_cast<Unit *>(rtMemHeapAlloc(ctxt, bytes));
    if (!p) {
        dst->nchars = 0;
        return noMemory(ctxt);
    }
    memcpy(p, src->data, bytes);
    dst->data = p;
    return ASN1_OK;
}

int rtCopy16BitCharStr(ASN1CTXT *ctxt, const Asn116BitCharString *src, Asn116BitCharString *dst) {
    return copyWide<Asn116BitCharString, ASN116BITCHAR>(ctxt, src, dst);
}

int rtCopy32BitCharStr(ASN1CTXT *ctxt, const Asn132BitCharString *src, Asn132BitCharString *dst) {
    return copyWide<Asn132BitCharString, ASN132BITCHAR>(ctxt, src, dst);
}

int rtCopyOpenType(ASN1CTXT *ctxt, const ASN1OpenType *src, ASN1OpenType *dst) {
    if (src == dst) return ASN1_OK;
    ASN1UINT n = src->data ? src->numocts : 0;
    dst->numocts = n;
    int stat = dupOctets(ctxt, src->data, n, &dst->data);
    if (stat) dst->numocts = 0;
    return stat;
}

int rtCopyOpenTypeExt(ASN1CTXT *ctxt, const Asn1RTDList *src, Asn1RTDList *dst) {
    if (src == dst) return ASN1_OK;
    rtDListInit(dst);
    for (const Asn1RTDListNode *n = src->head; n; n = n->next) {
        Asn1RTDListNode *node = rtDListNewNode(ctxt, sizeof(ASN1OpenType));
        if (!node) return noMemory(ctxt);
        int stat =
            rtCopyOpenType(ctxt, static_cast<const ASN1OpenType *>(n->data), static_cast<ASN1OpenType *>(node->data));
        if (stat) return stat;
        rtDListAppendNode(dst, node);
    }
    return ASN1_OK;
}
