// Lists on the context heap: doubly linked lists of values and singly linked lists of records.
#include <string.h>

#include <limits>

#include "heap.h"

void rtDListInit(Asn1RTDList *list) { memset(list, 0, sizeof *list); }

void rtDListAppendNode(Asn1RTDList *list, Asn1RTDListNode *node) {
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->count;
}

Asn1RTDListNode *rtDListAppend(ASN1CTXT *ctxt, Asn1RTDList *list, void *data) {
    Asn1RTDListNode *node = static_cast<Asn1RTDListNode *>(rtMemHeapAllocZ(ctxt, sizeof(Asn1RTDListNode)));
    if (!node) return nullptr;
    node->data = data;
    rtDListAppendNode(list, node);
    return node;
}

Asn1RTDListNode *rtDListNewNode(ASN1CTXT *ctxt, size_t elemSize) {
    size_t head = asn1rt::heapAlignUp(sizeof(Asn1RTDListNode));
    if (elemSize > std::numeric_limits<size_t>::max() - head) return nullptr;
    auto *node = static_cast<Asn1RTDListNode *>(rtMemHeapAllocZ(ctxt, head + elemSize));
    if (node) node->data = reinterpret_cast<unsigned char *>(node) + head;
    return node;
}

void rtDListFreeAll(ASN1CTXT *ctxt, Asn1RTDList *list) {
    for (Asn1RTDListNode *n = list->head; n;) {
        Asn1RTDListNode *next = n->next;
        rtMemHeapFreePtr(ctxt, n);
        n = next;
    }
    rtDListInit(list);
}

void rtSListInitEx(ASN1CTXT *ctxt, Asn1RTSList *list) {
    memset(list, 0, sizeof *list);
    list->ctxt = ctxt;
}

Asn1RTSListNode *rtSListAppend(Asn1RTSList *list, void *data) {
    auto *node = static_cast<Asn1RTSListNode *>(rtMemHeapAllocZ(list->ctxt, sizeof(Asn1RTSListNode)));
    if (!node) return nullptr;
    node->data = data;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->count;
    return node;
}
