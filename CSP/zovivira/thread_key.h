// A thread-specific value of the layer's own, over the support runtime's keys: each thread sees the value
// it set (null before). The PIN-callback keys of certificates bound to containers live in these.
#pragma once

#include <winapi/types.h>

namespace zt::capi {

class ThreadSpecificKey {
public:
    // A key the system refuses leaves every later call failing quietly, as the callers expect no error here.
    ThreadSpecificKey();
    ~ThreadSpecificKey();
    ThreadSpecificKey(const ThreadSpecificKey &) = delete;
    ThreadSpecificKey &operator=(const ThreadSpecificKey &) = delete;

    void *GetValue() const;
    // TRUE when stored; previous, when given, receives the thread's value before.
    BOOL SetValue(void *value, void **previous = nullptr);

private:
    DWORD key_ = 0;
    bool created_ = false;
};

}  // namespace zt::capi
