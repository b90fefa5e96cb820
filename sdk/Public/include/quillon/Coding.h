// JSON coding of the SDK's models. Decoding is strict: a required key that is missing, a value
// of the wrong JSON type, a text outside an enumeration's table or a number that does not fit
// its field fails with DecodingError. Encoding writes compact JSON with the keys in the model's
// own order, so one value always gives the same text.
#pragma once

#include <winapi/export.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon {

class ZT_EXPORT DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    // Where decoding failed, as keys and indices: "documents[1].id"; empty for the top level.
    const std::string &codingPath() const { return codingPath_; }
    const std::string &debugDescription() const { return debugDescription_; }

    // The same error seen from one level up: `component` is a key, or an index as "[n]".
    DecodingError within(std::string_view component) const;

private:
    Kind kind_;
    std::string codingPath_;
    std::string debugDescription_;
};

class ZT_EXPORT EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes a JSON text as T. Defined for every decodable model of the SDK.
template <class T>
ZT_EXPORT T decodeJson(std::string_view json);

// Encodes a value as compact JSON text. Defined for every encodable model of the SDK.
template <class T>
ZT_EXPORT std::string encodeJson(const T &value);

}  // namespace quillon

namespace quillon::coding {
// Specialised, for each model, by its field table (kept with the model's source).
template <class T>
struct Fields;
}  // namespace quillon::coding
