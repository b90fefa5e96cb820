// Codec context, arena heap, error record, lists, value helpers and heap copies.
#include "asn1rt/asn1rt.h"

#include <stdlib.h>
#include <string.h>

#include <limits>

namespace {

struct Chunk {
  Chunk *next;
  size_t capacity;
  size_t used;
  alignas(16) unsigned char data[1];
};

constexpr size_t kAlign = 16;
constexpr size_t kChunkSize = 8192;
constexpr size_t kChunkHeader = offsetof(Chunk, data);

size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

// Bump allocator in chunks: a decoded value is many small blocks that all die together.
struct ASN1MemHeap {
  Chunk *chunks;
  size_t reserved;  // octets taken from the system
  size_t limit;     // 0: none
  unsigned refs;
  bool deferFrees;
  unsigned char *lastBlock;  // the most recent block, which alone can be given back
  size_t lastBlockOffset;
};

static ASN1MemHeap *heapNew() {
  ASN1MemHeap *heap = static_cast<ASN1MemHeap *>(calloc(1, sizeof(ASN1MemHeap)));
  if (heap) heap->refs = 1;
  return heap;
}

static void heapRelease(ASN1MemHeap *heap) {
  if (!heap || --heap->refs > 0) return;
  for (Chunk *c = heap->chunks; c;) {
    Chunk *next = c->next;
    free(c);
    c = next;
  }
  free(heap);
}

int rtInitContext(ASN1CTXT *ctxt, ASN1CTXT *heapOwner) {
  if (!ctxt) return ASN1_ERR_BAD_VALUE;
  memset(ctxt, 0, sizeof *ctxt);
  ctxt->maxDepth = ASN_K_MAXDEPTH;
  if (heapOwner && heapOwner->heap) {
    ctxt->heap = heapOwner->heap;
    ++ctxt->heap->refs;
  } else {
    ctxt->heap = heapNew();
    if (!ctxt->heap) return ASN1_ERR_NO_MEMORY;
  }
  return ASN1_OK;
}

void rtFreeContext(ASN1CTXT *ctxt) {
  if (!ctxt) return;
  heapRelease(ctxt->heap);
  memset(ctxt, 0, sizeof *ctxt);
}

void rtCtxtSetMemHeap(ASN1CTXT *ctxt, ASN1CTXT *other) {
  if (!ctxt || !other || ctxt->heap == other->heap) return;
  heapRelease(ctxt->heap);
  ctxt->heap = other->heap;
  if (ctxt->heap) ++ctxt->heap->refs;
}

void rtCopyContext(ASN1CTXT *dst, const ASN1CTXT *src) { dst->buffer = src->buffer; }

// ---- errors ----

int rtErrSetData(ASN1ErrInfo *err, int status) {
  if (err && err->status == 0) err->status = status;
  return status;
}

int rtErrReset(ASN1ErrInfo *err) {
  if (err) {
    err->status = 0;
    err->parmcnt = 0;
  }
  return 0;
}

// Parameters belong to the first failure: once a status is stored, later ones are not attached.
static ASN1ErrParm *nextParm(ASN1ErrInfo *err) {
  if (!err || err->status != 0 || err->parmcnt >= ASN_K_MAXERRPARMS) return nullptr;
  ASN1ErrParm *p = &err->parms[err->parmcnt++];
  memset(p, 0, sizeof *p);
  return p;
}

int rtErrAddStrParm(ASN1ErrInfo *err, const char *text) {
  ASN1ErrParm *p = nextParm(err);
  if (!p) return 0;
  strncpy(p->text, text ? text : "", ASN_K_ERRPARMLEN - 1);
  return 1;
}

int rtErrAddIntParm(ASN1ErrInfo *err, int64_t value) {
  ASN1ErrParm *p = nextParm(err);
  if (!p) return 0;
  p->isInt = 1;
  p->intValue = value;
  return 1;
}

int rtErrConstraint(ASN1CTXT *ctxt, const char *path, int64_t value) {
  rtErrAddStrParm(&ctxt->errInfo, path);
  rtErrAddIntParm(&ctxt->errInfo, value);
  return rtErrSetData(&ctxt->errInfo, ASN1_ERR_CONSTRAINT);
}

// ---- heap ----

void *rtMemHeapAlloc(ASN1CTXT *ctxt, size_t size) {
  ASN1MemHeap *heap = ctxt ? ctxt->heap : nullptr;
  if (!heap || size > std::numeric_limits<size_t>::max() / 2) return nullptr;
  size_t need = alignUp(size ? size : 1);
  Chunk *c = heap->chunks;
  if (!c || c->capacity - c->used < need) {
    size_t capacity = need > kChunkSize ? need : kChunkSize;
    size_t bytes = kChunkHeader + capacity;
    if (heap->limit && (heap->reserved + bytes > heap->limit)) return nullptr;
    Chunk *fresh = static_cast<Chunk *>(malloc(bytes));
    if (!fresh) return nullptr;
    fresh->capacity = capacity;
    fresh->used = 0;
    heap->reserved += bytes;
    // A big block gets a chunk of its own behind the current one, so the current one keeps filling.
    if (c && need > kChunkSize) {
      fresh->next = c->next;
      c->next = fresh;
    } else {
      fresh->next = c;
      heap->chunks = fresh;
    }
    c = fresh;
  }
  unsigned char *p = c->data + c->used;
  heap->lastBlock = p;
  heap->lastBlockOffset = c->used;
  c->used += need;
  return p;
}

void *rtMemHeapAllocZ(ASN1CTXT *ctxt, size_t size) {
  void *p = rtMemHeapAlloc(ctxt, size);
  if (p) memset(p, 0, size);
  return p;
}

void rtMemHeapFreePtr(ASN1CTXT *ctxt, void *ptr) {
  ASN1MemHeap *heap = ctxt ? ctxt->heap : nullptr;
  if (!heap || !ptr || heap->deferFrees || ptr != heap->lastBlock) return;
  for (Chunk *c = heap->chunks; c; c = c->next) {
    if (c->data + heap->lastBlockOffset == ptr) {
      c->used = heap->lastBlockOffset;
      break;
    }
  }
  heap->lastBlock = nullptr;
}

int rtMemHeapCheckPtr(ASN1CTXT *ctxt, const void *ptr) {
  ASN1MemHeap *heap = ctxt ? ctxt->heap : nullptr;
  if (!heap || !ptr) return 0;
  const unsigned char *p = static_cast<const unsigned char *>(ptr);
  for (Chunk *c = heap->chunks; c; c = c->next)
    if (p >= c->data && p < c->data + c->used) return 1;
  return 0;
}

void rtMemHeapSetLimit(ASN1CTXT *ctxt, size_t maxBytes) {
  if (ctxt && ctxt->heap) ctxt->heap->limit = maxBytes;
}

void rtMemHeapDeferFrees(ASN1CTXT *ctxt) {
  if (ctxt && ctxt->heap) ctxt->heap->deferFrees = true;
}

ASN1MemHeap *rtMemHeapRetain(ASN1CTXT *ctxt) {
  if (!ctxt || !ctxt->heap) return nullptr;
  ++ctxt->heap->refs;
  return ctxt->heap;
}

void rtMemHeapRelease(ASN1MemHeap *heap) { heapRelease(heap); }

// ---- lists ----

void rtDListInit(Asn1RTDList *list) { memset(list, 0, sizeof *list); }

void rtDListAppendNode(Asn1RTDList *list, Asn1RTDListNode *node) {
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail) list->tail->next = node;
  else list->head = node;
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
  size_t head = alignUp(sizeof(Asn1RTDListNode));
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
  if (list->tail) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  ++list->count;
  return node;
}

// ---- values ----

void rtSetOID(ASN1OBJID *dst, const ASN1OBJID *src) {
  if (dst == src) return;
  ASN1UINT n = src->numids > ASN_K_MAXSUBIDS ? ASN_K_MAXSUBIDS : src->numids;
  dst->numids = n;
  memcpy(dst->subid, src->subid, n * sizeof(ASN1UINT));
}

int rtStrToOid(const char *text, ASN1OBJID *oid) {
  oid->numids = 0;
  if (!text || !*text) return ASN1_ERR_BAD_OBJID;
  const char *p = text;
  while (*p) {
    if (*p < '0' || *p > '9' || oid->numids >= ASN_K_MAXSUBIDS) return ASN1_ERR_BAD_OBJID;
    uint64_t arc = 0;
    while (*p >= '0' && *p <= '9') {
      arc = arc * 10 + static_cast<unsigned>(*p++ - '0');
      if (arc > 0xFFFFFFFFu) return ASN1_ERR_BAD_OBJID;
    }
    oid->subid[oid->numids++] = static_cast<ASN1UINT>(arc);
    if (*p == '.') {
      if (!*++p) return ASN1_ERR_BAD_OBJID;
    } else if (*p) {
      return ASN1_ERR_BAD_OBJID;
    }
  }
  return oid->numids >= 2 ? ASN1_OK : ASN1_ERR_BAD_OBJID;
}

int rtOidEqual(const ASN1OBJID *a, const ASN1OBJID *b) {
  return a->numids == b->numids && a->numids <= ASN_K_MAXSUBIDS &&
         memcmp(a->subid, b->subid, a->numids * sizeof(ASN1UINT)) == 0;
}

int rtSetBit(ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index) {
  if (index >= numbits) return -1;
  ASN1OCTET mask = static_cast<ASN1OCTET>(0x80u >> (index % 8));
  int old = (bits[index / 8] & mask) != 0;
  bits[index / 8] |= mask;
  return old;
}

int rtClearBit(ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index) {
  if (index >= numbits) return -1;
  ASN1OCTET mask = static_cast<ASN1OCTET>(0x80u >> (index % 8));
  int old = (bits[index / 8] & mask) != 0;
  bits[index / 8] &= static_cast<ASN1OCTET>(~mask);
  return old;
}

int rtTestBit(const ASN1OCTET *bits, ASN1UINT numbits, ASN1UINT index) {
  if (index >= numbits) return -1;
  return (bits[index / 8] & (0x80u >> (index % 8))) != 0;
}

int rtUTF8Len(const char *text) {
  if (!text) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  int count = 0;
  while (*p) {
    unsigned char lead = *p++;
    unsigned extra;
    uint32_t cp;
    if (lead < 0x80) { extra = 0; cp = lead; }
    else if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; }
    else return ASN1_ERR_BAD_UTF8;
    // Each continuation octet is looked at only after the previous one proved not to be the NUL.
    for (unsigned i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return ASN1_ERR_BAD_UTF8;
      cp = (cp << 6) | (*p & 0x3F);
    }
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ASN1_ERR_BAD_UTF8;
    if (count == std::numeric_limits<int>::max()) return ASN1_ERR_BAD_UTF8;
    ++count;
  }
  return count;
}

const char *rtBigIntToText(ASN1CTXT *ctxt, const ASN1OCTET *octets, size_t numocts) {
  size_t skip = 0;
  while (skip < numocts && octets[skip] == 0) ++skip;
  bool signDigit = skip > 0 && skip < numocts && (octets[skip] & 0x80);
  size_t digits = skip == numocts ? 1 : (numocts - skip) * 2 + (signDigit ? 1 : 0);
  char *text = static_cast<char *>(rtMemHeapAlloc(ctxt, digits + 3));
  if (!text) return nullptr;
  static const char hex[] = "0123456789abcdef";
  char *w = text;
  *w++ = '0';
  *w++ = 'x';
  if (skip == numocts) *w++ = '0';
  if (signDigit) *w++ = '0';
  for (size_t i = skip; i < numocts; ++i) {
    *w++ = hex[octets[i] >> 4];
    *w++ = hex[octets[i] & 0xF];
  }
  *w = '\0';
  return text;
}

// ---- copies ----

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
    int stat = rtCopyOpenType(ctxt, static_cast<const ASN1OpenType *>(n->data), static_cast<ASN1OpenType *>(node->data));
    if (stat) return stat;
    rtDListAppendNode(dst, node);
  }
  return ASN1_OK;
}
