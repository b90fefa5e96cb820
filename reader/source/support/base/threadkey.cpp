// Thread-specific storage keys behind 32-bit handles.
#include "support/threadkey.h"

#include <pthread.h>

#include <winapi/errors.h>

static_assert(sizeof(pthread_key_t) <= sizeof(DWORD), "a thread key fits the 32-bit handle");

extern "C" {

DWORD support_tskey_create(DWORD *key) {
    pthread_key_t created;
    if (!key || pthread_key_create(&created, nullptr) != 0) return ERROR_INVALID_PARAMETER;
    *key = static_cast<DWORD>(created);
    return ERROR_SUCCESS;
}

DWORD support_tskey_delete(DWORD key) {
    return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD support_set_thread_specific(DWORD key, void *value, void **previous) {
    void *before = previous ? pthread_getspecific(static_cast<pthread_key_t>(key)) : nullptr;
    if (pthread_setspecific(static_cast<pthread_key_t>(key), value) != 0) return ERROR_INVALID_PARAMETER;
    if (previous) *previous = before;
    return ERROR_SUCCESS;
}

void *support_get_thread_specific(DWORD key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }
}
