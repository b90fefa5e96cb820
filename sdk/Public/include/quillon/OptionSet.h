// A set of flags over a signed 64-bit raw value, with the set algebra of the platform's
// option sets. Bits without a name are kept in the raw value.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace quillon {

template <class Self>
struct OptionSet {
    std::int64_t rawValue = 0;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(std::int64_t raw) : rawValue(raw) {}
    constexpr OptionSet(std::initializer_list<Self> members) {
        for (const Self &member : members) rawValue |= member.rawValue;
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Self member) const { return (rawValue & member.rawValue) == member.rawValue; }

    constexpr Self union_(Self other) const { return Self(rawValue | other.rawValue); }
    constexpr Self intersection(Self other) const { return Self(rawValue & other.rawValue); }
    constexpr Self symmetricDifference(Self other) const { return Self(rawValue ^ other.rawValue); }
    constexpr Self subtracting(Self other) const { return Self(rawValue & ~other.rawValue); }

    constexpr void formUnion(Self other) { rawValue |= other.rawValue; }
    constexpr void formIntersection(Self other) { rawValue &= other.rawValue; }
    constexpr void formSymmetricDifference(Self other) { rawValue ^= other.rawValue; }
    constexpr void subtract(Self other) { rawValue &= ~other.rawValue; }

    // (inserted, the member now in the set), as the platform's insert reports it.
    constexpr std::pair<bool, Self> insert(Self member) {
        const bool inserted = !contains(member);
        formUnion(member);
        return {inserted, member};
    }
    // The part of `member` that was in the set, or nothing when none of it was.
    constexpr std::optional<Self> remove(Self member) {
        const Self present = intersection(member);
        subtract(member);
        return present.isEmpty() ? std::nullopt : std::optional<Self>(present);
    }
    // Inserts `member`; returns what of it was already there, or nothing.
    constexpr std::optional<Self> update(Self member) {
        const Self present = intersection(member);
        formUnion(member);
        return present.isEmpty() ? std::nullopt : std::optional<Self>(present);
    }

    constexpr bool isSubset(Self other) const { return (rawValue & ~other.rawValue) == 0; }
    constexpr bool isSuperset(Self other) const { return other.isSubset(self()); }
    constexpr bool isStrictSubset(Self other) const { return isSubset(other) && rawValue != other.rawValue; }
    constexpr bool isStrictSuperset(Self other) const { return isSuperset(other) && rawValue != other.rawValue; }
    constexpr bool isDisjoint(Self other) const { return (rawValue & other.rawValue) == 0; }

    friend constexpr Self operator|(Self a, Self b) { return a.union_(b); }
    friend constexpr Self operator&(Self a, Self b) { return a.intersection(b); }
    friend constexpr Self operator^(Self a, Self b) { return a.symmetricDifference(b); }
    friend constexpr Self operator-(Self a, Self b) { return a.subtracting(b); }
    friend constexpr bool operator==(Self a, Self b) { return a.rawValue == b.rawValue; }

private:
    constexpr Self self() const { return Self(rawValue); }
};

}  // namespace quillon

// Hashing by the raw value, as equality is.
#define QUILLON_OPTION_SET_HASH(Type)                                                                          \
    template <>                                                                                                \
    struct std::hash<Type> {                                                                                   \
        std::size_t operator()(const Type &v) const noexcept { return std::hash<std::int64_t>{}(v.rawValue); } \
    };
