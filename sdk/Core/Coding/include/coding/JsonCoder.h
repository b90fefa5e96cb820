// One JSON coder for every model: each model lists its fields once, in a table of
// (JSON key, member) pairs, and the templates below decode and encode it from that table.
//
//   template <> struct coding::Fields<VessaDocument> {
//       static constexpr auto list = std::tuple{field("id", &VessaDocument::id), ...};
//   };
//
// A member of type std::optional<V> is optional: a missing key or null gives no value, and an
// absent value is not written. Any other member is required. A lenientField takes any failure to
// decode its value as the member's empty value.
#pragma once

#include "coding/JsonWriter.h"
#include "coding/Base64.h"

#include <quillon/Coding.h>
#include <quillon/Foundation.h>
#include <quillon/RawValue.h>

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quillon::coding {

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    bool lenient = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member, false};
}

template <class T, class M>
constexpr Field<T, M> lenientField(std::string_view key, M T::*member) {
    return {key, member, true};
}

template <class T>
concept Keyed = requires {
    Fields<T>::list;
};

template <class T>
inline constexpr bool isOptional = false;
template <class V>
inline constexpr bool isOptional<std::optional<V>> = true;

[[noreturn]] void typeMismatch(const char *expected, const Json::Value &found);
[[noreturn]] void dataCorrupted(std::string description);

// Parses a JSON text (UTF-8, one value, nothing after it).
Json::Value parse(std::string_view json);
// The same for a document whose top level must be an object or an array: a lone scalar, an empty text
// or malformed text fails with DecodingError.
Json::Value parseDocument(std::string_view json);

template <class V>
struct ValueCoder;

template <class V>
V decodeValue(const Json::Value &value) {
    return ValueCoder<V>::decode(value);
}

template <class V>
void encodeValue(JsonWriter &out, const V &value) {
    ValueCoder<V>::encode(out, value);
}

template <>
struct ValueCoder<std::string> {
    static std::string decode(const Json::Value &value);
    static void encode(JsonWriter &out, const std::string &value) { out.string(value); }
};

template <>
struct ValueCoder<bool> {
    static bool decode(const Json::Value &value);
    static void encode(JsonWriter &out, bool value) { out.boolean(value); }
};

// Any JSON number, integral or not, as it comes.
template <>
struct ValueCoder<double> {
    static double decode(const Json::Value &value);
    static void encode(JsonWriter &out, double value) { out.number(value); }
};

// A JSON number with an integral value inside the signed 64-bit range; anything else fails.
template <>
struct ValueCoder<std::int64_t> {
    static std::int64_t decode(const Json::Value &value);
    static void encode(JsonWriter &out, std::int64_t value) { out.number(value); }
};

// Bytes travel as standard Base64 text with padding.
template <>
struct ValueCoder<Data> {
    static Data decode(const Json::Value &value);
    static void encode(JsonWriter &out, const Data &value) { out.string(base64Encode(value)); }
};

template <>
struct ValueCoder<URL> {
    static URL decode(const Json::Value &value);
    static void encode(JsonWriter &out, const URL &value) { out.string(value.absoluteString()); }
};

template <RawValued E>
struct ValueCoder<E> {
    using Raw = RawValueType<E>;
    static E decode(const Json::Value &value) {
        // Held here: for text enumerations `Raw` is a view of it.
        const auto decoded = decodeValue<std::conditional_t<std::is_integral_v<Raw>, std::int64_t, std::string>>(value);
        const Raw raw = decoded;
        if (auto item = fromRawValue<E>(raw)) return *item;
        if constexpr (std::is_integral_v<Raw>)
            dataCorrupted("Cannot initialize the enumeration from invalid raw value " + std::to_string(raw));
        else
            dataCorrupted("Cannot initialize the enumeration from invalid raw value \"" + std::string(raw) + "\"");
    }
    static void encode(JsonWriter &out, E value) {
        if constexpr (std::is_integral_v<Raw>)
            out.number(static_cast<std::int64_t>(rawValue(value)));
        else
            out.string(rawValue(value));
    }
};

void requireArray(const Json::Value &value);
void requireObject(const Json::Value &value);
void requireUtf8(std::string_view text);
std::string indexComponent(Json::ArrayIndex index);

template <class Sequence, class V>
Sequence decodeSequence(const Json::Value &value, void (*add)(Sequence &, V &&)) {
    requireArray(value);
    Sequence out;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        try {
            add(out, decodeValue<V>(value[i]));
        } catch (const DecodingError &e) {
            throw e.within(indexComponent(i));
        }
    }
    return out;
}

template <class V>
struct ValueCoder<std::vector<V>> {
    static std::vector<V> decode(const Json::Value &value) {
        return decodeSequence<std::vector<V>, V>(value,
                                                 [](std::vector<V> &out, V &&item) { out.push_back(std::move(item)); });
    }
    static void encode(JsonWriter &out, const std::vector<V> &values) {
        out.beginArray();
        for (const V &item : values) encodeValue(out, item);
        out.endArray();
    }
};

// A set travels as an array; repeated members collapse.
template <class V>
struct ValueCoder<std::set<V>> {
    static std::set<V> decode(const Json::Value &value) {
        return decodeSequence<std::set<V>, V>(value, [](std::set<V> &out, V &&item) { out.insert(std::move(item)); });
    }
    static void encode(JsonWriter &out, const std::set<V> &values) {
        out.beginArray();
        for (const V &item : values) encodeValue(out, item);
        out.endArray();
    }
};

template <class V>
struct ValueCoder<std::map<std::string, V>> {
    static std::map<std::string, V> decode(const Json::Value &value) {
        requireObject(value);
        std::map<std::string, V> out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = it.name();
            try {
                requireUtf8(key);
                out.emplace(key, decodeValue<V>(*it));
            } catch (const DecodingError &e) {
                throw e.within(key);
            }
        }
        return out;
    }
    static void encode(JsonWriter &out, const std::map<std::string, V> &values) {
        out.beginObject();
        for (const auto &[key, item] : values) {
            out.key(key);
            encodeValue(out, item);
        }
        out.endObject();
    }
};

[[noreturn]] void keyNotFound(std::string_view key);
[[noreturn]] void valueNotFound(std::string_view key);

template <class T, class M>
void decodeField(const Json::Value &object, T &out, const Field<T, M> &f) {
    const Json::Value *value = object.find(f.key.data(), f.key.data() + f.key.size());
    try {
        if constexpr (isOptional<M>) {
            if (!value || value->isNull())
                out.*f.member = std::nullopt;
            else
                out.*f.member = decodeValue<typename M::value_type>(*value);
        } else {
            try {
                if (!value) keyNotFound(f.key);
                if (value->isNull()) valueNotFound(f.key);
                out.*f.member = decodeValue<M>(*value);
            } catch (const DecodingError &) {
                if (!f.lenient) throw;
                out.*f.member = M{};
            }
        }
    } catch (const DecodingError &e) {
        throw e.within(f.key);
    }
}

template <class T, class M>
void encodeField(JsonWriter &out, const T &object, const Field<T, M> &f) {
    const M &value = object.*f.member;
    if constexpr (isOptional<M>) {
        if (!value) return;
        out.key(f.key);
        encodeValue(out, *value);
    } else {
        out.key(f.key);
        encodeValue(out, value);
    }
}

template <Keyed T>
struct ValueCoder<T> {
    static T decode(const Json::Value &value) {
        requireObject(value);
        T out{};
        std::apply([&](const auto &...f) { (decodeField(value, out, f), ...); }, Fields<T>::list);
        return out;
    }
    static void encode(JsonWriter &out, const T &value) {
        out.beginObject();
        std::apply([&](const auto &...f) { (encodeField(out, value, f), ...); }, Fields<T>::list);
        out.endObject();
    }
};

template <class T>
T decode(std::string_view json) {
    return decodeValue<T>(parse(json));
}

template <class T>
std::string encode(const T &value) {
    JsonWriter out;
    encodeValue(out, value);
    return out.take();
}

}  // namespace quillon::coding
