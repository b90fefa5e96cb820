// Thread-specific values of the layer over the support runtime's keys.
#include "thread_key.h"

#include <support/threadkey.h>

namespace zt::capi {

ThreadSpecificKey::ThreadSpecificKey() : created_(support_tskey_create(&key_) == 0) {}

ThreadSpecificKey::~ThreadSpecificKey() {
    if (created_) support_tskey_delete(key_);
}

void *ThreadSpecificKey::GetValue() const { return created_ ? support_get_thread_specific(key_) : nullptr; }

BOOL ThreadSpecificKey::SetValue(void *value, void **previous) {
    return created_ && support_set_thread_specific(key_, value, previous) == 0;
}

}  // namespace zt::capi
