// A streaming JSON writer with the service's formatting.
#include "coding/JsonWriter.h"

#include "coding/Utf8.h"

#include <quillon/Coding.h>

#include <charconv>
#include <cmath>

namespace quillon::coding {

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!firstInContainer_.empty()) {
        if (!firstInContainer_.back()) text_ += ',';
        firstInContainer_.back() = false;
    }
}

void JsonWriter::beginObject() {
    beforeValue();
    text_ += '{';
    firstInContainer_.push_back(true);
}

void JsonWriter::endObject() {
    firstInContainer_.pop_back();
    text_ += '}';
}

void JsonWriter::beginArray() {
    beforeValue();
    text_ += '[';
    firstInContainer_.push_back(true);
}

void JsonWriter::endArray() {
    firstInContainer_.pop_back();
    text_ += ']';
}

void JsonWriter::key(std::string_view name) {
    beforeValue();
    quoted(name);
    text_ += ':';
    afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
    beforeValue();
    quoted(text);
}

void JsonWriter::quoted(std::string_view text) {
    if (!isValidUtf8(text)) throw EncodingError("Text is not valid UTF-8");
    text_ += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            text_ += "\\\"";
            break;
        case '\\':
            text_ += "\\\\";
            break;
        case '\b':
            text_ += "\\b";
            break;
        case '\f':
            text_ += "\\f";
            break;
        case '\n':
            text_ += "\\n";
            break;
        case '\r':
            text_ += "\\r";
            break;
        case '\t':
            text_ += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                text_ += "\\u00";
                text_ += hex[(c >> 4) & 0xF];
                text_ += hex[c & 0xF];
            } else {
                text_ += c;
            }
        }
    }
    text_ += '"';
}

void JsonWriter::boolean(bool value) {
    beforeValue();
    text_ += value ? "true" : "false";
}

void JsonWriter::number(double value) {
    if (!std::isfinite(value)) throw EncodingError("Unable to encode a non-finite number in JSON");
    // Whole numbers as plain digits (time stamps stay readable), the rest in the shortest text
    // that reads back as the same double.
    if (value == std::trunc(value) && std::fabs(value) < 1e17) {
        number(static_cast<std::int64_t>(value));
        return;
    }
    beforeValue();
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text_.append(buffer, result.ptr);
}

void JsonWriter::number(std::int64_t value) {
    beforeValue();
    text_ += std::to_string(value);
}

void JsonWriter::null() {
    beforeValue();
    text_ += "null";
}

void JsonWriter::raw(std::string_view json) {
    beforeValue();
    text_ += json;
}

}  // namespace quillon::coding
