// The one choice of allocator for results handed out with an allocation flag.
#include "allocators.h"

#include <cstddef>

#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/errors.h>

#include "zovivira/capi.h"

namespace zt::capi {
namespace {

void *LocalHeapAlloc(size_t size) { return LocalAlloc(LMEM_FIXED, size); }

void LocalHeapFree(void *memory) { LocalFree(memory); }

void *SupportHeapAlloc(size_t size) {
    void *memory = KvSUPAllocMemory(size);
    if (memory == nullptr) SetLastError(NTE_NO_MEMORY);
    return memory;
}

void SupportHeapFree(void *memory) { KvSUPFreeMemory(memory); }

template <class Para>
bool Choose(const Para *para, AllocatorRule rule, Allocator &out) {
    if (rule == AllocatorRule::OidFunction) {
        if (para != nullptr && para->cbSize == sizeof(Para) && para->pfnAlloc != nullptr && para->pfnFree != nullptr)
            out = {para->pfnAlloc, para->pfnFree};
        else
            out = {SupportHeapAlloc, SupportHeapFree};
        return true;
    }
    PFN_CRYPT_ALLOC given_alloc = nullptr;
    PFN_CRYPT_FREE given_free = nullptr;
    if (para != nullptr) {
        if (para->cbSize >= offsetof(Para, pfnAlloc) + sizeof para->pfnAlloc) given_alloc = para->pfnAlloc;
        if (para->cbSize >= offsetof(Para, pfnFree) + sizeof para->pfnFree) given_free = para->pfnFree;
    }
    if ((given_alloc == nullptr) != (given_free == nullptr)) return false;
    out = given_alloc != nullptr ? Allocator{given_alloc, given_free} : Allocator{LocalHeapAlloc, LocalHeapFree};
    return true;
}

}  // namespace

bool ChooseAllocator(const CRYPT_ENCODE_PARA *para, AllocatorRule rule, Allocator &out) {
    return Choose(para, rule, out);
}

bool ChooseAllocator(const CRYPT_DECODE_PARA *para, AllocatorRule rule, Allocator &out) {
    return Choose(para, rule, out);
}

}  // namespace zt::capi
