// A dispatch group: a count of outstanding pieces of work, entered before each starts and left when it is
// done, and notifications that are queued once the count comes back to zero. A DispatchGroup object is a
// handle: copies refer to the same group.
#pragma once

#include <functional>
#include <memory>

#include <dispatch/dispatch_queue.h>
#include <winapi/export.h>

class ZT_EXPORT DispatchGroup {
public:
    DispatchGroup();

    void enter() const;
    // A leave with no enter to balance changes nothing, so that it cannot release a later enter early.
    void leave() const;

    // Queues the work on the queue once every enter has been left: at once when the group is balanced now,
    // else when the last leave comes. Each notification is queued once; later enters do not hold it back.
    void notify(const DispatchQueue &queue, std::function<void()> work) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
