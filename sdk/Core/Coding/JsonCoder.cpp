// Decoding of models from JSON with a path in every error.
#include "coding/JsonCoder.h"

#include "coding/Utf8.h"

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <memory>

namespace quillon {

namespace {

const char *kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::typeMismatch:
        return "typeMismatch";
    case DecodingError::Kind::valueNotFound:
        return "valueNotFound";
    case DecodingError::Kind::keyNotFound:
        return "keyNotFound";
    case DecodingError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    return "";
}

std::string describe(DecodingError::Kind kind, const std::string &path, const std::string &description) {
    return std::string(kindName(kind)) + (path.empty() ? "" : " at " + path) + ": " + description;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : std::runtime_error(describe(kind, codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

DecodingError DecodingError::within(std::string_view component) const {
    std::string path(component);
    if (!codingPath_.empty() && codingPath_.front() != '[') path += '.';
    path += codingPath_;
    return DecodingError(kind_, std::move(path), debugDescription_);
}

}  // namespace quillon

namespace quillon::coding {

namespace {

const char *typeName(const Json::Value &value) {
    switch (value.type()) {
    case Json::nullValue:
        return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return "a number";
    case Json::stringValue:
        return "a string";
    case Json::booleanValue:
        return "a boolean";
    case Json::arrayValue:
        return "an array";
    case Json::objectValue:
        return "an object";
    }
    return "a value";
}

}  // namespace

void typeMismatch(const char *expected, const Json::Value &found) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "",
                        std::string("Expected ") + expected + " but found " + typeName(found) + " instead.");
}

void dataCorrupted(std::string description) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", std::move(description));
}

void keyNotFound(std::string_view key) {
    throw DecodingError(DecodingError::Kind::keyNotFound, "",
                        "No value associated with key \"" + std::string(key) + "\".");
}

void valueNotFound(std::string_view key) {
    throw DecodingError(DecodingError::Kind::valueNotFound, "",
                        "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
}

static Json::Value parseWithRoot(std::string_view json, bool strictRoot) {
    if (!isValidUtf8(json)) dataCorrupted("The given data was not valid JSON: it is not UTF-8.");
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = strictRoot;  // otherwise a single string or number is a document too
    builder.settings_["rejectDupKeys"] = false;  // a repeated key takes its last value
    builder.settings_["stackLimit"] = 512;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
    } catch (const Json::Exception &e) {
        // The parser throws instead of answering false for nesting beyond its stack limit.
        errors = e.what();
    }
    if (!parsed) dataCorrupted("The given data was not valid JSON. " + errors);
    return root;
}

Json::Value parse(std::string_view json) { return parseWithRoot(json, false); }

Json::Value parseDocument(std::string_view json) { return parseWithRoot(json, true); }

void requireArray(const Json::Value &value) {
    if (!value.isArray()) typeMismatch("an array", value);
}

void requireObject(const Json::Value &value) {
    if (!value.isObject()) typeMismatch("an object", value);
}

void requireUtf8(std::string_view text) {
    // Escapes such as a lone "\udc00" decode to bytes that are no UTF-8.
    if (!isValidUtf8(text)) dataCorrupted("The string is not valid Unicode.");
}

std::string indexComponent(Json::ArrayIndex index) { return "[" + std::to_string(index) + "]"; }

std::string ValueCoder<std::string>::decode(const Json::Value &value) {
    if (!value.isString()) typeMismatch("a string", value);
    std::string text = value.asString();
    requireUtf8(text);
    return text;
}

bool ValueCoder<bool>::decode(const Json::Value &value) {
    if (!value.isBool()) typeMismatch("a boolean", value);
    return value.asBool();
}

double ValueCoder<double>::decode(const Json::Value &value) {
    if (!value.isDouble()) typeMismatch("a number", value);
    const double number = value.asDouble();
    if (!std::isfinite(number)) dataCorrupted("Parsed JSON number is not finite.");
    return number;
}

std::int64_t ValueCoder<std::int64_t>::decode(const Json::Value &value) {
    if (!value.isNumeric() || value.isBool()) typeMismatch("a number", value);
    bool fits;
    if (value.type() == Json::realValue) {
        // Numbers written with a fraction or exponent, or too long for an integer, arrive as
        // doubles. -2^63 itself is excluded: texts below the range round to it.
        const double d = value.asDouble();
        fits = d > -0x1p63 && d < 0x1p63 && d == std::trunc(d);
    } else {
        fits = value.isInt64();
    }
    if (!fits) dataCorrupted("Parsed JSON number <" + value.asString() + "> does not fit in Int64.");
    return value.asInt64();
}

Data ValueCoder<Data>::decode(const Json::Value &value) {
    auto bytes = base64Decode(ValueCoder<std::string>::decode(value));
    if (!bytes) dataCorrupted("Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

URL ValueCoder<URL>::decode(const Json::Value &value) {
    auto url = URL::make(ValueCoder<std::string>::decode(value));
    if (!url) dataCorrupted("Invalid URL string.");
    return std::move(*url);
}

}  // namespace quillon::coding
