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
}  // namespace detail

template <typename Value>
class Future {
public:
    using ValueType = Value;
    using Callback = std::function<void(const Result<Value> &)>;

    // Pending, with no callback.
    Future() : state_(std::make_shared<State>()) {}

    // Registers the callback; when a result is stored, calls it with that result before returning.
    void observe(Callback callback) const {
        auto shared = std::make_shared<const Callback>(std::move(callback));
        std::shared_ptr<const Result<Value>> stored;
        std::thread::id origin;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->callbacks.push_back(shared);
            stored = state_->result;
            origin = state_->origin;
        }
        if (stored) {
            const detail::Delivering delivering(origin);
            (*shared)(*stored);
        }
    }

    // The thread where the result began: the thread that stored it, or, for a result stored while another
    // future's result was being delivered (every step of a chain), where that one began. No thread while
    // pending. A finished future tells by it whether its result came from elsewhere, a request's queue, or
    // was found on the observer's own thread before anything was sent.
    std::thread::id origin() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->origin;
    }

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
        auto stored = std::make_shared<const Result<Value>>(std::move(result));
        const std::thread::id origin =
            detail::Delivering::current ? *detail::Delivering::current : std::this_thread::get_id();
        std::vector<std::shared_ptr<const Callback>> snapshot;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->result = stored;
            state_->origin = origin;
            snapshot = state_->callbacks;
        }
        const detail::Delivering delivering(origin);
        for (const auto &callback : snapshot) (*callback)(*stored);
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<const Result<Value>> result;
        std::thread::id origin;
        std::vector<std::shared_ptr<const Callback>> callbacks;
    };

    std::shared_ptr<State> state_;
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
