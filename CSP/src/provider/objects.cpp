// Destroying the objects behind handles. Key and hash objects are destroyed by the layer of their object
// class, which registers its destructor; a container context is torn down with every object made in it.
#include <atomic>

#include <winapi/errors.h>

#include "provider/handles.h"

namespace {

// One destructor per object class: the class bits 0x2000 ... 0xE000 select the entry.
constexpr DWORD kClassShift = 13;
std::atomic<CryptObjectDestructor> destructors[8];

std::atomic<CryptObjectDestructor> *DestructorEntry(DWORD objectClass) {
    if ((objectClass & ~0xE000u) != 0) return nullptr;
    return &destructors[objectClass >> kClassShift];
}

}  // namespace

extern "C" {

void SetCryptObjectDestructor(DWORD objectClass, CryptObjectDestructor destructor) {
    if (std::atomic<CryptObjectDestructor> *entry = DestructorEntry(objectClass)) entry->store(destructor);
}

BOOL DestroyCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object) {
    std::atomic<CryptObjectDestructor> *entry = DestructorEntry(object->objectClass);
    CryptObjectDestructor destructor = entry != nullptr ? entry->load() : nullptr;
    if (destructor == nullptr) {
        rSetLastError(ctx, NTE_BAD_TYPE);
        return FALSE;
    }
    return destructor(ctx, container, object);
}

// The container contexts complete this with the release of their generator, parameter sets, carrier
// and enumerations; what every container has is torn down here.
BOOL DestroyContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    KvCSPFreeAllContexts(ctx, container);
    KvC_RWLOCK_DESTROY(ctx, &container->lock);
    rFreeMemory(ctx, container, KV_POOL_DATA);
    return TRUE;
}

}  // extern "C"
