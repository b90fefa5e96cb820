// What the service client's tests share: waiting for a future's result, the error a result failed
// with, and users for signed requests.
#pragma once

#include <models/Access.h>
#include <promise/Future.h>
#include <quillon/VessaError.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quillon::testing {

// The session's limit on one exchange in these tests: only a bound on a broken run. ThreadSanitizer slows the
// client and the test service alike, and bodies of many MiB then outlast the usual bound.
#ifdef __SANITIZE_THREAD__
inline constexpr std::uint64_t kTransferLimitSeconds = 300;
#else
inline constexpr std::uint64_t kTransferLimitSeconds = 30;
#endif

// The first result the future reports (the test fails after twice the transfer limit without one).
template <class Value>
Result<Value> wait(const Future<Value> &future) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<Value>> result;
    };
    auto shared = std::make_shared<Shared>();
    future.observe([shared](const Result<Value> &result) {
        const std::lock_guard lock(shared->mutex);
        if (!shared->result) shared->result.emplace(result);
        shared->changed.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    const bool finished = shared->changed.wait_for(lock, std::chrono::seconds(2 * kTransferLimitSeconds),
                                                   [&] { return shared->result.has_value(); });
    if (!finished) {
        ADD_FAILURE() << "the future did not finish";
        return Result<Value>::failure(std::make_exception_ptr(std::runtime_error("timed out")));
    }
    return *shared->result;
}

// The VessaError a result failed with, or nothing.
template <class Value>
std::optional<VessaError> vessaError(const Result<Value> &result) {
    if (result.isSuccess()) return std::nullopt;
    try {
        std::rethrow_exception(result.error());
    } catch (const VessaError &error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

inline VessaUser userFor(const std::string &kid, KeyFlags flags = {}, double interval = 60) {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "user", kid, 0, 0,
                                    *URL::make("https://vessa.test"), flags, VessaUser::Keys::stored(),
                                    VessaDevice::State::active, interval, std::nullopt,
                                    VessaUser::VerificationType::notRequired, "S-" + kid);
}

}  // namespace quillon::testing
