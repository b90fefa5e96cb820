// The group's count and its waiting notifications under one lock; the notifications are queued outside it.
#include "dispatch/dispatch_group.h"

#include <mutex>
#include <utility>
#include <vector>

struct DispatchGroup::State {
    std::mutex mutex;
    size_t entered = 0;
    std::vector<std::pair<DispatchQueue, std::function<void()>>> waiting;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->entered;
}

void DispatchGroup::leave() const {
    std::vector<std::pair<DispatchQueue, std::function<void()>>> due;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->entered == 0 || --state_->entered != 0) return;
        due.swap(state_->waiting);
    }
    for (auto &[queue, work] : due) queue.async(std::move(work));
}

void DispatchGroup::notify(const DispatchQueue &queue, std::function<void()> work) const {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->entered != 0) {
            state_->waiting.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}
