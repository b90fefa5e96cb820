// The text grammar of hive files: names, quoted strings and their escapes, section and value lines,
// value types, the layout of written values, and the decoders of value records.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/registry_hive.h"

namespace support::registry {
namespace {

// Lines are kept near 75 characters: the room of the first piece depends on the name in front of it.
constexpr size_t kStringFirstRoom = 72;
constexpr size_t kStringBrokenRoom = 75;
constexpr size_t kHexFirstRoom = 67;
constexpr size_t kHexBrokenRoom = 70;
constexpr size_t kFurtherRoom = 73;
constexpr size_t kPieceSlack = 4;
constexpr char kLineBreak[] = " \\\n";  // the reader joins a line ending in "\" with the next one

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

size_t skip_blanks(std::string_view text, size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

namespace {

// The escape of one character; printable characters stand for themselves.
std::string escape(unsigned char c) {
    static constexpr char kControls[] = "abtnvfr";
    if (c >= 0x07 && c <= 0x0D) return std::string{'\\', kControls[c - 0x07]};
    if (c == '"' || c == '\'' || c == '\\') return std::string{'\\', static_cast<char>(c)};
    if (c < 0x20 || c >= 0x7F) {
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string{'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    }
    return std::string(1, static_cast<char>(c));
}

// Writes strings as quoted pieces of limited room; each further piece goes on a line of its own.
class PieceWriter {
public:
    PieceWriter(std::string &out, size_t first_room) : out_(out), room_(first_room) {}

    void string(std::string_view text) {
        open_piece();
        for (size_t i = 0; i < text.size(); ++i) {
            const std::string unit = escape(static_cast<unsigned char>(text[i]));
            // A "\x" escape takes every hexadecimal digit that follows; a closed and reopened quote stops it.
            if (after_hex_escape_ && is_hex_digit(unit[0])) append("\"\"");
            append(unit);
            after_hex_escape_ = unit.size() == 4 && unit[1] == 'x';
            if (used_ + kPieceSlack >= room_ && i + 1 < text.size()) {
                out_ += '"';
                next_line();
                open_piece();
            }
        }
        out_ += '"';
    }

    void next_line() {
        out_ += kLineBreak;
        room_ = kFurtherRoom;
    }

private:
    void open_piece() {
        used_ = 0;
        after_hex_escape_ = false;
        append("\"");
    }
    void append(const std::string &text) {
        out_ += text;
        used_ += text.size();
    }

    std::string &out_;
    size_t room_;
    size_t used_ = 0;
    bool after_hex_escape_ = false;
};

// Room of the first string piece; a name too long for any room moves the value to the next line.
size_t string_first_room(std::string &out, size_t name_length) {
    if (name_length < kStringFirstRoom + 1) return kStringFirstRoom - name_length;
    out += "\\\n";
    return kStringBrokenRoom;
}

}  // namespace

std::vector<std::string> split_key_path(std::string_view path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('\\', at), path.size());
        if (end > at) names.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::string encode_string(std::string_view text) {
    std::string out;
    PieceWriter(out, SIZE_MAX).string(text);
    return out;
}

std::string encode_name(std::string_view name) {
    for (char c : name) {
        if (!is_name_char(c)) return encode_string(name);
    }
    return std::string(name);
}

std::string encode_section(const std::vector<std::string> &names) {
    std::string line = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) line += '\\';
        line += encode_name(names[i]);
    }
    return line + "]";
}

std::string encode_param(std::string_view name, std::string_view value_text) {
    return encode_name(name) + " = " + std::string(value_text);
}

std::string value_text_string(std::string_view text, size_t name_length) {
    std::string out;
    const size_t room = string_first_room(out, name_length);
    PieceWriter(out, room).string(text);
    return out;
}

std::string value_text_multi_string(const std::vector<std::string> &strings, size_t name_length) {
    std::string out = "msz:";
    if (strings.empty()) return out;
    PieceWriter writer(out, string_first_room(out, name_length));
    for (size_t i = 0; i < strings.size(); ++i) {
        if (i) {
            out += ',';
            writer.next_line();
        }
        writer.string(strings[i]);
    }
    return out;
}

// A byte takes three characters ("xx,"), the last one two. A byte goes on a line only while it stays
// strictly inside the line's room: the delivered files break a four-character name's binary value after
// 20 bytes, and the layout keeps them byte for byte.
std::string value_text_hex(const BYTE *data, size_t size, size_t name_length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    size_t room = kHexFirstRoom - name_length;
    if (name_length >= kHexFirstRoom + 1) {
        out += "\\\n";
        room = kHexBrokenRoom;
    }
    out += "hex: ";
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        const bool last = i + 1 == size;
        const size_t width = last ? 2 : 3;
        if (used > 0 && used + width >= room) {
            out += kLineBreak;
            room = kFurtherRoom;
            used = 0;
        }
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
        if (!last) out += ',';
        used += width;
    }
    return out;
}

size_t decode_string(std::string_view text, size_t at, std::string &out) {
    size_t i = at + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                i += 2;
                continue;
            }
            return i + 1;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            out += '\\';
            ++i;
            continue;
        }
        const char e = text[i + 1];
        i += 2;
        switch (e) {
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        case '"':
        case '\'':
            out += e;
            break;
        case 'x':
            if (i < text.size() && is_hex_digit(text[i])) {
                unsigned value = 0;
                while (i < text.size() && is_hex_digit(text[i])) value = (value << 4 | hex_value(text[i++])) & 0xFF;
                out += static_cast<char>(value);
            } else {
                out += 'x';
            }
            break;
        default:
            if (e >= '0' && e <= '7') {
                unsigned value = static_cast<unsigned>(e - '0');
                while (i < text.size() && text[i] >= '0' && text[i] <= '7')
                    value = (value << 3 | (text[i++] - '0')) & 0xFF;
                out += static_cast<char>(value);
            } else {
                out += '\\';  // the escaped character itself is dropped
            }
        }
    }
    return std::string_view::npos;
}

namespace {

// A bare or quoted name at text[at]; the index after it, or npos when neither starts there.
size_t decode_name(std::string_view text, size_t at, std::string &name) {
    if (at < text.size() && text[at] == '"') return decode_string(text, at, name);
    size_t end = at;
    while (end < text.size() && is_name_char(text[end])) ++end;
    name.assign(text.substr(at, end - at));
    return end;
}

}  // namespace

DWORD decode_section(std::string_view line, std::vector<std::string> &names) {
    names.clear();
    size_t at = 1;
    for (;;) {
        at = skip_blanks(line, at);
        std::string name;
        at = decode_name(line, at, name);
        if (at == std::string_view::npos) return NTE_PROVIDER_DLL_FAIL;
        at = skip_blanks(line, at);
        if (at >= line.size()) return NTE_PROVIDER_DLL_FAIL;
        names.push_back(std::move(name));
        if (line[at] == ']') break;
        if (line[at] != '\\') return NTE_PROVIDER_DLL_FAIL;
        ++at;
    }
    if (names.size() == 1 && names[0].empty()) names.clear();
    return 0;
}

DWORD decode_param(std::string_view line, std::string &name, std::string &value_text) {
    name.clear();
    size_t at = 0;
    // The unnamed (default) value is written with an empty name.
    if (line.empty() || line[0] != '=') {
        if (line.empty() || !(line[0] == '"' || is_name_char(line[0]))) return ERROR_FILE_INVALID;
        at = decode_name(line, 0, name);
        if (at == std::string_view::npos) return ERROR_FILE_INVALID;
        at = skip_blanks(line, at);
    }
    if (at >= line.size() || line[at] != '=') return ERROR_FILE_INVALID;
    at = skip_blanks(line, at + 1);
    value_text.assign(line.substr(at));
    return 0;
}

DWORD value_type(std::string_view text, std::string_view *payload) {
    if (payload) *payload = text;
    if (text.empty()) return SUPPORT_REG_TYPE_NONE;
    if (text[0] == '"') return SUPPORT_REG_TYPE_STRING;
    // A negative number is written with its sign and must read back as itself.
    if (is_digit(text[0]) || (text[0] == '-' && text.size() > 1 && is_digit(text[1]))) return SUPPORT_REG_TYPE_LONG;
    if (iequals(text, "true") || iequals(text, "false")) return SUPPORT_REG_TYPE_BOOL;
    static const struct {
        std::string_view prefix;
        DWORD type;
    } kPrefixed[] = {
        {"hex", SUPPORT_REG_TYPE_HEX}, {"msz", SUPPORT_REG_TYPE_MULTI_STRING}, {"ll", SUPPORT_REG_TYPE_LONG_LONG}};
    for (const auto &kind : kPrefixed) {
        if (text.substr(0, kind.prefix.size()) != kind.prefix) continue;
        size_t at = skip_blanks(text, kind.prefix.size());
        if (at >= text.size() || text[at] != ':') continue;
        if (payload) *payload = text.substr(skip_blanks(text, at + 1));
        return kind.type;
    }
    return SUPPORT_REG_TYPE_NONE;
}

namespace {

// Strings of quoted pieces separated by white space; the index after the last piece, or npos.
size_t decode_pieces(std::string_view text, size_t at, std::string &out) {
    if (at >= text.size() || text[at] != '"') return std::string_view::npos;
    while (at < text.size() && text[at] == '"') {
        at = decode_string(text, at, out);
        if (at == std::string_view::npos) return at;
        const size_t next = skip_blanks(text, at);
        if (next < text.size() && text[next] == '"')
            at = next;
        else
            return next;
    }
    return at;
}

DWORD decode_multi_string(std::string_view text, std::string &out) {
    size_t at = skip_blanks(text, 0);
    while (at < text.size()) {
        std::string one;
        at = decode_pieces(text, at, one);
        if (at == std::string_view::npos) return ERROR_FILE_INVALID;
        out += one;
        out += '\0';
        at = skip_blanks(text, at);
        if (at >= text.size()) break;
        if (text[at] != ',') return ERROR_FILE_INVALID;
        at = skip_blanks(text, at + 1);
    }
    out += '\0';
    return 0;
}

DWORD decode_hex(std::string_view text, std::string &bytes) {
    size_t at = skip_blanks(text, 0);
    bool expect_byte = true;
    while (at < text.size()) {
        if (text[at] == ',') {
            if (expect_byte) return ERROR_FILE_INVALID;
            expect_byte = true;
        } else if (is_hex_digit(text[at])) {
            int value = hex_value(text[at++]);
            if (at < text.size() && is_hex_digit(text[at])) value = value << 4 | hex_value(text[at++]);
            bytes += static_cast<char>(value);
            expect_byte = false;
            at = skip_blanks(text, at);
            continue;
        } else {
            return ERROR_FILE_INVALID;
        }
        at = skip_blanks(text, at + 1);
    }
    return 0;
}

template <typename Number, typename Convert>
DWORD decode_number(const TSupportRegistryValue_ *value, DWORD type, Number *number, Convert convert) {
    if (!value || !number) return ERROR_INVALID_PARAMETER;
    if (value->type != type || !value->value) return ERROR_FILE_INVALID;
    const char *text = value->value;
    char *end = nullptr;
    errno = 0;
    const Number result = convert(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return ERROR_FILE_INVALID;
    if (result == 0 && strspn(text, "0") != strlen(text)) return ERROR_FILE_INVALID;
    *number = result;
    return 0;
}

// Copies what fits of a decoded text and reports its full length.
void deliver(const std::string &text, DWORD *length, char *buffer, bool terminate) {
    if (buffer) {
        const size_t stored = std::min<size_t>(text.size(), *length);
        memcpy(buffer, text.data(), stored);
        if (terminate) buffer[stored] = '\0';
    }
    *length = static_cast<DWORD>(text.size());
}

DWORD decoded_text(const TSupportRegistryValue_ *value, DWORD type, std::string &out) {
    if (!value) return ERROR_INVALID_PARAMETER;
    if (value->type != type || !value->value) return ERROR_FILE_INVALID;
    const std::string_view text = value->value;
    switch (type) {
    case SUPPORT_REG_TYPE_STRING: {
        const size_t end = decode_pieces(text, 0, out);
        return end == std::string_view::npos || end != text.size() ? ERROR_FILE_INVALID : 0;
    }
    case SUPPORT_REG_TYPE_MULTI_STRING:
        return decode_multi_string(text, out);
    default:
        return decode_hex(text, out);
    }
}

char *duplicate(const char *text) { return text ? strdup(text) : nullptr; }

}  // namespace
}  // namespace support::registry

using namespace support::registry;

extern "C" {

DWORD old_support_registry_value_bool(const TSupportRegistryValue_ *value, DWORD *flag) {
    if (!value || !flag) return ERROR_INVALID_PARAMETER;
    if (value->type != SUPPORT_REG_TYPE_BOOL || !value->value) return ERROR_FILE_INVALID;
    *flag = iequals(value->value, "true") ? 1 : 0;
    return 0;
}

DWORD old_support_registry_value_long(const TSupportRegistryValue_ *value, long *number) {
    return decode_number(value, SUPPORT_REG_TYPE_LONG, number, strtol);
}

DWORD old_support_registry_value_long_long(const TSupportRegistryValue_ *value, int64_t *number) {
    long long result = 0;
    const DWORD rc = decode_number(value, SUPPORT_REG_TYPE_LONG_LONG, &result, strtoll);
    if (rc == 0 && number) *number = result;
    return rc;
}

DWORD old_support_registry_value_hex(const TSupportRegistryValue_ *value, DWORD *size, BYTE *buffer) {
    if (!size) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    if (const DWORD rc = decoded_text(value, SUPPORT_REG_TYPE_HEX, bytes); rc != 0) return rc;
    deliver(bytes, size, reinterpret_cast<char *>(buffer), false);
    return 0;
}

DWORD old_support_registry_value_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer) {
    if (!length) return ERROR_INVALID_PARAMETER;
    std::string text;
    if (const DWORD rc = decoded_text(value, SUPPORT_REG_TYPE_STRING, text); rc != 0) return rc;
    deliver(text, length, buffer, true);
    return 0;
}

DWORD old_support_registry_value_multi_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer) {
    if (!length) return ERROR_INVALID_PARAMETER;
    if (buffer && *length == 0) return ERROR_FILE_INVALID;
    std::string list;
    if (const DWORD rc = decoded_text(value, SUPPORT_REG_TYPE_MULTI_STRING, list); rc != 0) return rc;
    deliver(list, length, buffer, false);
    return 0;
}

DWORD old_support_registry_value_name(const TSupportRegistryValue_ *value, DWORD *length, char *buffer) {
    if (!value || !length || !value->name) return ERROR_INVALID_PARAMETER;
    const size_t name_length = strlen(value->name);
    if (buffer) {
        if (*length < name_length) return ERROR_INVALID_PARAMETER;
        memcpy(buffer, value->name, name_length + 1);
    }
    *length = static_cast<DWORD>(name_length);
    return 0;
}

DWORD old_support_registry_value_type(const TSupportRegistryValue_ *value, DWORD *type, DWORD *size) {
    if (!value || !type) return ERROR_INVALID_PARAMETER;
    DWORD needed = 0;
    switch (value->type) {
    case SUPPORT_REG_TYPE_LONG:
    case SUPPORT_REG_TYPE_LONG_LONG:
        needed = 8;
        break;
    case SUPPORT_REG_TYPE_BOOL:
        needed = 4;
        break;
    case SUPPORT_REG_TYPE_SUBKEY:
        break;
    case SUPPORT_REG_TYPE_HEX:
    case SUPPORT_REG_TYPE_STRING:
    case SUPPORT_REG_TYPE_MULTI_STRING: {
        std::string decoded;
        if (const DWORD rc = decoded_text(value, value->type, decoded); rc != 0) return rc;
        needed = static_cast<DWORD>(value->type == SUPPORT_REG_TYPE_HEX ? decoded.size() : decoded.size() * 4 + 4);
        break;
    }
    default:
        return ERROR_FILE_INVALID;
    }
    *type = value->type;
    if (size) *size = needed;
    return 0;
}

DWORD old_support_registry_value_cpy(TSupportRegistryValue_ **copy, const TSupportRegistryValue_ *value) {
    if (!copy || !value) return ERROR_INVALID_PARAMETER;
    auto *made = static_cast<TSupportRegistryValue_ *>(calloc(1, sizeof(TSupportRegistryValue_)));
    if (!made) return NTE_NO_MEMORY;
    made->value = duplicate(value->value);
    made->name = duplicate(value->name);
    made->type = value->type;
    if ((value->value && !made->value) || (value->name && !made->name)) {
        old_support_registry_value_free(made);
        return NTE_NO_MEMORY;
    }
    *copy = made;
    return 0;
}

void old_support_registry_value_free(TSupportRegistryValue_ *value) {
    if (!value) return;
    free(value->value);
    free(value->name);
    free(value);
}
}
