// Arena heap of a codec context: a decoded value is many small blocks that all die together.
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "heap.h"
#include "secmem/secmem.h"

namespace {

struct Chunk {
    Chunk *next;
    size_t capacity;
    size_t used;
    alignas(asn1rt::kHeapAlign) unsigned char data[1];
};

constexpr size_t kChunkSize = 8192;
constexpr size_t kChunkHeader = offsetof(Chunk, data);

}  // namespace

// Bump allocator in chunks. Decoded masks, enciphered keys and MAC keys live here, so every octet
// that goes back (a whole chunk, or the last block given back early) is wiped first.
struct ASN1MemHeap {
    Chunk *chunks;
    size_t reserved;  // octets taken from the system
    size_t limit;  // 0: none
    unsigned refs;
    bool deferFrees;
    unsigned char *lastBlock;  // the most recent block, which alone can be given back
    size_t lastBlockOffset;
};

namespace {

rtMemHeapReleaseHook releaseHook = nullptr;
void *releaseHookArg = nullptr;

// Frees the chunk whose octets are at data, once they are wiped.
void ReleaseChunk(void *, void *data, unsigned long) {
    Chunk *c = reinterpret_cast<Chunk *>(static_cast<unsigned char *>(data) - kChunkHeader);
    if (releaseHook) releaseHook(c->data, c->used, releaseHookArg);
    free(c);
}

}  // namespace

namespace asn1rt {

ASN1MemHeap *heapNew() {
    ASN1MemHeap *heap = static_cast<ASN1MemHeap *>(calloc(1, sizeof(ASN1MemHeap)));
    if (heap) {
        heap->refs = 1;
        heap->limit = ASN_K_HEAPLIMIT;
    }
    return heap;
}

void heapAddRef(ASN1MemHeap *heap) { ++heap->refs; }

void heapRelease(ASN1MemHeap *heap) {
    if (!heap || --heap->refs > 0) return;
    for (Chunk *c = heap->chunks; c;) {
        Chunk *next = c->next;
        // The octets given out go wiped; the chunk's header stays readable until the chunk itself is freed.
        zt::SecretBytes(c->data, c->used, ReleaseChunk, nullptr, 0).reset();
        c = next;
    }
    free(heap);
}

}  // namespace asn1rt

void *rtMemHeapAlloc(ASN1CTXT *ctxt, size_t size) {
    ASN1MemHeap *heap = ctxt ? ctxt->heap : nullptr;
    if (!heap || size > std::numeric_limits<size_t>::max() / 2) return nullptr;
    size_t need = asn1rt::heapAlignUp(size ? size : 1);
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
            zt::SecureWipe(ptr, c->used - heap->lastBlockOffset);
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

void rtMemHeapRelease(ASN1MemHeap *heap) { asn1rt::heapRelease(heap); }

void rtMemHeapSetReleaseHook(rtMemHeapReleaseHook hook, void *arg) {
    releaseHook = hook;
    releaseHookArg = arg;
}
