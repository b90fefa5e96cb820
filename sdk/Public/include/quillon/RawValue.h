// Enumerations with a raw value (a text or an integer), as the service's JSON codes them.
// Each such enumeration specialises RawValues<E> with a table of its cases and raw values, in
// case order; rawValue(e) and fromRawValue<E>(raw) read that table, and so do the JSON coders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quillon {

template <class E>
struct RawValues;

template <class E>
concept RawValued = requires {
    RawValues<E>::table;
};

template <RawValued E>
using RawValueType = typename std::remove_cvref_t<decltype(RawValues<E>::table)>::value_type::second_type;

template <RawValued E>
constexpr RawValueType<E> rawValue(E value) {
    for (const auto &[item, raw] : RawValues<E>::table)
        if (item == value) return raw;
    return RawValueType<E>{};
}

// The case whose raw value is exactly `raw` (texts compared byte for byte), or nothing.
template <RawValued E>
constexpr std::optional<E> fromRawValue(RawValueType<E> raw) {
    for (const auto &[item, value] : RawValues<E>::table)
        if (value == raw) return item;
    return std::nullopt;
}

}  // namespace quillon
