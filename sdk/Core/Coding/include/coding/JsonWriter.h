// Compact JSON text, written in the order the values are given (no whitespace, keys as given,
// texts as UTF-8 with only the escapes JSON requires).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::coding {

class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    // Fails with EncodingError when the text is not valid UTF-8.
    void string(std::string_view text);
    void boolean(bool value);
    // Fails with EncodingError for infinities and NaN, which JSON cannot hold.
    void number(double value);
    void number(std::int64_t value);
    void null();
    // A value that is already JSON text.
    void raw(std::string_view json);

    std::string take() { return std::move(text_); }

private:
    void beforeValue();
    void quoted(std::string_view text);

    std::string text_;
    std::vector<bool> firstInContainer_;
    bool afterKey_ = false;
};

}  // namespace quillon::coding
