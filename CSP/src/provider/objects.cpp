// Destroying the objects behind handles. Key and hash objects are destroyed by the layer of their object
// class, which registers its destructor. The key objects also lend the containers their user keys.
#include <atomic>

#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/kvtrace.h"

namespace {

// One destructor per object class: the class bits 0x2000 ... 0xE000 select the entry.
constexpr DWORD kClassShift = 13;
std::atomic<CryptObjectDestructor> destructors[8];

std::atomic<CryptObjectDestructor> *DestructorEntry(DWORD objectClass) {
    if ((objectClass & ~0xE000u) != 0) return nullptr;
    return &destructors[objectClass >> kClassShift];
}

// What the key objects lend the containers; nothing until they are installed.
const KvCKeyObjectFunctions noKeyObjects{};
std::atomic<const KvCKeyObjectFunctions *> keyObjects{nullptr};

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

void AddCryptObjToContainer(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *) {
    if (container != nullptr) __atomic_add_fetch(&container->objectCount, 1, __ATOMIC_SEQ_CST);
}

BOOL DelCryptObjFromContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object) {
    if (container == nullptr) return TRUE;
    const DWORD rc = TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList(ctx, object, container);
    if (rc != 0) {
        KVC_TRACE_ERROR(ctx, ": TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList:%d FAIL", static_cast<int>(rc));
        rSetLastError(ctx, ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    __atomic_sub_fetch(&container->objectCount, 1, __ATOMIC_SEQ_CST);
    return TRUE;
}

const KvCKeyObjectFunctions *KvCKeyObjects(void) {
    const KvCKeyObjectFunctions *functions = keyObjects.load(std::memory_order_acquire);
    return functions != nullptr ? functions : &noKeyObjects;
}

void KvCInstallKeyObjectFunctions(const KvCKeyObjectFunctions *functions) {
    keyObjects.store(functions, std::memory_order_release);
}

}  // extern "C"
