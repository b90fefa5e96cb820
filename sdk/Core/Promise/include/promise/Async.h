// Work run on a dispatch queue into a future: the one producer of the SDK's futures besides promises.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <dispatch/dispatch_queue.h>

#include "promise/Future.h"

namespace quillon {

// Queues the work, which returns a Result<T>, and returns its future at once, before the work runs. The
// queued item holds the promise and the work until it has run; the result is reported on the queue's
// thread to the callbacks registered by then. Work that throws fails the future with what it threw.
template <typename Work>
auto async(const DispatchQueue &queue, Work work) -> Future<typename std::invoke_result_t<Work &>::ValueType> {
    using T = typename std::invoke_result_t<Work &>::ValueType;
    Promise<T> promise;
    queue.async([promise, work = std::move(work)]() mutable {
        std::optional<Result<T>> result;
        try {
            result.emplace(work());
        } catch (...) {
            result.emplace(Result<T>::failure(std::current_exception()));
        }
        promise.set(std::move(*result));
    });
    return promise;
}

}  // namespace quillon
