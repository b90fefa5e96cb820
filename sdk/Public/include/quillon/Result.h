// What an asynchronous operation of the SDK reports: a value or the error it failed with, as thrown.
// Hosts receive it in the managers' callbacks.
#pragma once

#include <exception>
#include <functional>
#include <utility>
#include <variant>

namespace quillon {

// The value of futures that carry none.
struct Empty {
    bool operator==(const Empty &) const = default;
};

template <typename Value>
class Result {
public:
    using ValueType = Value;

    static Result success(Value value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(std::exception_ptr error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool isSuccess() const { return outcome_.index() == 0; }
    // Only for a success.
    const Value &value() const { return std::get<0>(outcome_); }
    // Null for a success.
    std::exception_ptr error() const { return isSuccess() ? nullptr : std::get<1>(outcome_); }
    // The value, or the failure rethrown.
    const Value &get() const {
        if (!isSuccess()) std::rethrow_exception(std::get<1>(outcome_));
        return value();
    }

private:
    template <size_t Index, typename Content>
    Result(std::in_place_index_t<Index> index, Content &&content) : outcome_(index, std::forward<Content>(content)) {}

    std::variant<Value, std::exception_ptr> outcome_;
};

// The completion of a manager's operation: called once, with the value or the error.
template <class T>
using Callback = std::function<void(Result<T>)>;

}  // namespace quillon
