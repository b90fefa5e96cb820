// The SDK's asynchronous results: Future<Value>, the consumer's side, and Promise<Value>, the producer's
// side of the same shared state, with the two combinators every request step is made of (chained and
// transformed).
//
// A result is success with a Value or failure with a std::exception_ptr, so an error reaches its last
// callback as it was thrown. Callbacks run in registration order on the thread that assigns the result,
// or at once on the observer's thread when the future has finished; a new assignment reports to every
// callback again. Callbacks are never removed: they, and what they capture, live as long as the future.
// A lock guards the result and the list, since a session resolves on its queue while the requester may
// still be registering; callbacks always run outside it, from a snapshot, so a callback may observe or
// resolve its own future.
#pragma once

#include <quillon/Result.h>
#include <winapi/export.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillon {

template <typename Value>
class Promise;

namespace detail {
// Marks the calling thread as delivering a result of that origin, for the results its callbacks store; one
// mark for futures of every value type, since a chain passes through several.
struct Delivering {
    explicit Delivering(std::thread::id origin) : origin(origin), outer(current) { current = &this->origin; }
    ~Delivering() { current = outer; }
    Delivering(const Delivering &) = delete;
    Delivering &operator=(const Delivering &) = delete;
    const std::thread::id origin;
    const std::thread::id *const outer;
    static inline thread_local const std::thread::id *current = nullptr;
};

// The state a future shares with its promises, apart from the value's type, so that its locking and
// delivery are compiled once rather than for every type of value: the result is kept behind an opaque
// pointer, and every callback receives that pointer back and knows the type it points to. Exported: the
// screen library's flows make futures of their own over libquillon's copy of this code.
class ZT_EXPORT FutureCore {
public:
    using Callback = std::function<void(const void *result)>;

    // Registers the callback; when a result is stored, calls it with that result before returning.
    void observe(Callback callback);
    std::thread::id origin();
    // Stores the result and reports it to the callbacks registered by now.
    void assign(std::shared_ptr<const void> result);

private:
    std::mutex mutex_;
    std::shared_ptr<const void> result_;
    std::thread::id origin_;
    std::vector<std::shared_ptr<const Callback>> callbacks_;
};
}  // namespace detail

template <typename Value>
class Future {
public:
    using ValueType = Value;
    using Callback = std::function<void(const Result<Value> &)>;

    // Pending, with no callback.
    Future() : state_(std::make_shared<detail::FutureCore>()) {}

    // Registers the callback; when a result is stored, calls it with that result before returning.
    void observe(Callback callback) const {
        state_->observe([callback = std::move(callback)](const void *result) {
            callback(*static_cast<const Result<Value> *>(result));
        });
    }

    // The thread where the result began: the thread that stored it, or, for a result stored while another
    // future's result was being delivered (every step of a chain), where that one began. No thread while
    // pending. A finished future tells by it whether its result came from elsewhere, a request's queue, or
    // was found on the observer's own thread before anything was sent.
    std::thread::id origin() const { return state_->origin(); }

    // Continues with a future that the continuation makes of the value; its result becomes the result of
    // the future returned. A failure passes on as it is, and a continuation that throws fails the future
    // returned with what it threw. Runs at once when this future has finished.
    template <typename Continuation>
    auto chained(Continuation continuation) const
        -> Future<typename std::invoke_result_t<Continuation &, const Value &>::ValueType>;

    // Maps the value through a function that may throw: chained with a continuation that returns a
    // finished promise of the mapped value. A mapping that returns nothing gives a future of Empty.
    template <typename Mapping>
    auto transformed(Mapping mapping) const;

protected:
    // Stores the result and reports it to the callbacks registered by now.
    void assign(Result<Value> result) const {
        state_->assign(std::make_shared<const Result<Value>>(std::move(result)));
    }

private:
    std::shared_ptr<detail::FutureCore> state_;
};

template <typename Value>
class Promise : public Future<Value> {
public:
    // Pending without a value, finished with success at once with one.
    explicit Promise(std::optional<Value> value = std::nullopt) {
        if (value) resolve(std::move(*value));
    }
    // Finished with failure at once.
    explicit Promise(std::exception_ptr error) { reject(std::move(error)); }

    // Neither looks at an earlier result: a later one replaces it and is reported to every callback again.
    void resolve(Value value) const { this->assign(Result<Value>::success(std::move(value))); }
    void reject(std::exception_ptr error) const { this->assign(Result<Value>::failure(std::move(error))); }
    void set(Result<Value> result) const { this->assign(std::move(result)); }
};

// Every reference of a chain points downstream: the source holds its observer, which holds the new promise
// and the continuation; the intermediate future holds the forwarder, which holds the new promise only.
template <typename Value>
template <typename Continuation>
auto Future<Value>::chained(Continuation continuation) const
    -> Future<typename std::invoke_result_t<Continuation &, const Value &>::ValueType> {
    using Next = std::invoke_result_t<Continuation &, const Value &>;
    using T = typename Next::ValueType;
    static_assert(std::is_base_of_v<Future<T>, Next>, "a continuation returns a future");
    Promise<T> promise;
    observe([continuation = std::move(continuation), promise](const Result<Value> &result) mutable {
        if (!result.isSuccess()) {
            promise.reject(result.error());
            return;
        }
        std::optional<Future<T>> next;
        try {
            next.emplace(continuation(result.value()));
        } catch (...) {
            promise.reject(std::current_exception());
            return;
        }
        next->observe([promise](const Result<T> &outcome) { promise.set(outcome); });
    });
    return promise;
}

template <typename Value>
template <typename Mapping>
auto Future<Value>::transformed(Mapping mapping) const {
    using Mapped = std::invoke_result_t<Mapping &, const Value &>;
    using T = std::conditional_t<std::is_void_v<Mapped>, Empty, std::decay_t<Mapped>>;
    return chained([mapping = std::move(mapping)](const Value &value) mutable -> Future<T> {
        if constexpr (std::is_void_v<Mapped>) {
            mapping(value);
            return Promise<T>(T{});
        } else {
            return Promise<T>(std::optional<T>(mapping(value)));
        }
    });
}

}  // namespace quillon
