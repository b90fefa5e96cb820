// What the runtime's own files share about the arena heap behind a codec context: its life (made
// with a context, shared by reference) and the alignment of its blocks.
#pragma once

#include "asn1rt/asn1rt.h"

namespace asn1rt {

// Every block starts at this alignment, so a list node and the element behind it share one block.
constexpr size_t kHeapAlign = 16;

inline size_t heapAlignUp(size_t n) { return (n + kHeapAlign - 1) & ~(kHeapAlign - 1); }

// A new heap with one reference and the default limit; null when the system has no memory.
ASN1MemHeap *heapNew();
void heapAddRef(ASN1MemHeap *heap);
// Drops one reference; the last one frees every block.
void heapRelease(ASN1MemHeap *heap);

}  // namespace asn1rt
