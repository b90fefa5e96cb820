// The default memory functions of the provider's configuration.
#include <cstdlib>

#include <winapi/errors.h>

#include "provider/config.h"

namespace {

KvC_MEMORY_FUNCTIONS_ standardMemoryFunctions = {stdValidateMemory, stdDoneMemory, stdAllocMemory,
                                                 stdFreeMemory,     stdStatMemory, {0, 0}};

}  // namespace

extern "C" {

DWORD stdInitMemory(KvC_MEMORY_FUNCTIONS_ **table, const void *, DWORD) {
    *table = &standardMemoryFunctions;
    return 0;
}

void stdValidateMemory(KvC_MEMORY_FUNCTIONS_ *, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {}

void stdDoneMemory(KvC_MEMORY_FUNCTIONS_ *) {}

DWORD stdAllocMemory(KvC_MEMORY_FUNCTIONS_ *, uint64_t size, DWORD, DWORD, void **memory) {
    *memory = std::malloc(size != 0 ? size : 1);
    return *memory != nullptr ? 0 : NTE_NO_MEMORY;
}

DWORD stdFreeMemory(KvC_MEMORY_FUNCTIONS_ *, void *memory, DWORD) {
    std::free(memory);
    return 0;
}

void stdStatMemory(KvC_MEMORY_FUNCTIONS_ *) {}
}
