// The per-thread last error code.
#include "support/lasterror.h"

#include <pthread.h>

#include <cstdint>

namespace {

// The code is kept as the slot's value itself, so a thread that never set one reads 0.
class SupportLastErrorInitializer {
public:
    SupportLastErrorInitializer() { pthread_key_create(&key_, nullptr); }
    ~SupportLastErrorInitializer() { pthread_key_delete(key_); }
    pthread_key_t key() const { return key_; }

private:
    pthread_key_t key_ = 0;
};

// Made at load; reached through a function so that other modules' load-time code finds it ready too.
pthread_key_t last_error_key() {
    static SupportLastErrorInitializer initializer;
    return initializer.key();
}

const bool made_at_load = (last_error_key(), true);

}  // namespace

extern "C" {

void support_set_last_error(DWORD code) {
    pthread_setspecific(last_error_key(), reinterpret_cast<void *>(static_cast<uintptr_t>(code)));
}

DWORD support_get_last_error(void) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(pthread_getspecific(last_error_key())));
}

void SetLastError(DWORD code) { support_set_last_error(code); }

DWORD GetLastError(void) { return support_get_last_error(); }
}
