// The shared state of the SDK's futures, compiled once for every type of value.
#include "promise/Future.h"

namespace quillon::detail {

void FutureCore::observe(Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::shared_ptr<const void> stored;
    std::thread::id origin;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks_.push_back(shared);
        stored = result_;
        origin = origin_;
    }
    if (stored) {
        const Delivering delivering(origin);
        (*shared)(stored.get());
    }
}

std::thread::id FutureCore::origin() {
    std::lock_guard<std::mutex> lock(mutex_);
    return origin_;
}

void FutureCore::assign(std::shared_ptr<const void> result) {
    const std::thread::id origin = Delivering::current ? *Delivering::current : std::this_thread::get_id();
    std::vector<std::shared_ptr<const Callback>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
        origin_ = origin;
        snapshot = callbacks_;
    }
    const Delivering delivering(origin);
    for (const auto &callback : snapshot) (*callback)(result.get());
}

}  // namespace quillon::detail
