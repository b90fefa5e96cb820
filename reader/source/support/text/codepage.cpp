// Conversions between UTF-8, wide text and the single-byte code pages, with the thread's code page.
#include "support/codepage.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <winapi/errors.h>

#include "codepage_tables.h"
#include "support/lasterror.h"

using namespace support::codepage;

namespace {

// Trailing-byte count of a UTF-8 lead byte 0x80-0xFF; 0 means it cannot start a sequence.
const uint8_t utf8_length[128] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                  2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Payload bits of the lead byte, and the least value that is not an overlong form, by trailing count.
const uint8_t utf8_mask[4] = {0x7F, 0x1F, 0x0F, 0x07};
const uint32_t utf8_minval[4] = {0, 0x80, 0x800, 0x10000};

constexpr uint32_t kLastCodePoint = 0x10FFFF;
constexpr uint32_t kReplacement = 0xFFFD;

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
uint32_t join_surrogates(uint32_t high, uint32_t low) { return (high - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000; }

int fail(DWORD code) {
    support_set_last_error(code);
    return 0;
}

struct EightBitTable {
    const CodeRecord *records;
    int mapped;
};

bool eight_bit_table(UINT code_page, EightBitTable &table) {
    if (code_page == CP_ACP) {
        table = {CodeTable1251, kCodeTable1251Mapped};
        return true;
    }
    if (code_page == CP_ISO8859_5) {
        table = {CodeTable28595, kCodeTable28595Mapped};
        return true;
    }
    return false;
}

bool byte_to_unit(const EightBitTable &table, uint8_t byte, WCHAR &unit) {
    for (int i = 0; i < table.mapped; ++i) {
        if (table.records[i].byte == byte) {
            unit = table.records[i].code_point;
            return true;
        }
    }
    return false;
}

bool unit_to_byte(const EightBitTable &table, WCHAR unit, char &byte) {
    for (int i = 0; i < table.mapped; ++i) {
        if (table.records[i].code_point == static_cast<uint32_t>(unit)) {
            byte = static_cast<char>(table.records[i].byte);
            return true;
        }
    }
    return false;
}

bool compose(uint32_t base, uint32_t mark, uint32_t &composed) {
    const ComposeRecord *marks = unicode_compose_table;
    const ComposeRecord *marks_end = marks + kComposeMarks;
    auto by_first = [](const ComposeRecord &r, uint32_t v) { return r.first < v; };
    const ComposeRecord *m = std::lower_bound(marks, marks_end, mark, by_first);
    if (m == marks_end || m->first != mark) return false;
    const ComposeRecord *group = unicode_compose_table + m->second;
    const ComposeRecord *group_end = unicode_compose_table + (m + 1)->second;
    const ComposeRecord *p = std::lower_bound(group, group_end, base, by_first);
    if (p == group_end || p->first != base) return false;
    composed = p->second;
    return true;
}

// Hands a converted text to the caller by the Win32 rules: the count when only asked for it,
// else as much as fits and 122 when that is not all of it. A NUL follows when there is room
// and the code page asks for one.
template <class Unit>
int deliver(const std::vector<Unit> &text, Unit *output, int output_size, size_t nul_units) {
    if (text.size() > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
    const int length = static_cast<int>(text.size());
    if (output_size == 0) return length;
    if (output_size < length) {
        std::copy_n(text.begin(), output_size, output);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(text.begin(), text.end(), output);
    if (static_cast<size_t>(output_size - length) >= nul_units) std::fill_n(output + length, nul_units, Unit{0});
    return length;
}

// ---- narrow to wide ----

int eight_bit_to_wide(const EightBitTable &table, const char *input, size_t length, WCHAR *output, int output_size) {
    if (length > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
    if (output_size == 0) return static_cast<int>(length);
    const size_t todo = std::min(length, static_cast<size_t>(output_size));
    for (size_t i = 0; i < todo; ++i) {
        if (!byte_to_unit(table, static_cast<uint8_t>(input[i]), output[i]))
            return fail(todo < length ? ERROR_INSUFFICIENT_BUFFER : ERROR_NO_UNICODE_TRANSLATION);
    }
    if (todo < length) return fail(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<int>(length);
}

int utf16_to_wide(const char *input, int input_length, WCHAR *output, int output_size) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(input);
    auto unit_at = [bytes](size_t i) { return static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    size_t units = 0;
    if (input_length == -1) {
        while (unit_at(units) != 0) ++units;
        ++units;
    } else {
        if (input_length % 2 != 0) return fail(ERROR_NO_UNICODE_TRANSLATION);
        units = static_cast<size_t>(input_length) / 2;
    }
    std::vector<WCHAR> text;
    text.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit_at(i);
        if (is_high_surrogate(u)) {
            if (i + 1 >= units || !is_low_surrogate(unit_at(i + 1))) return fail(ERROR_NO_UNICODE_TRANSLATION);
            text.push_back(join_surrogates(u, unit_at(++i)));
        } else if (is_low_surrogate(u)) {
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        } else {
            text.push_back(u);
        }
    }
    return deliver(text, output, output_size, 1);
}

int utf8_to_wide(DWORD flags, const char *input, size_t length, WCHAR *output, int output_size) {
    const auto *s = reinterpret_cast<const uint8_t *>(input);
    std::vector<WCHAR> text;
    text.reserve(length);
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = s[i];
        if (lead < 0x80) {
            text.push_back(lead);
            ++i;
            continue;
        }
        const int trailing = utf8_length[lead - 0x80];
        size_t next = i + 1;
        bool valid = trailing != 0;
        uint32_t value = lead & utf8_mask[trailing];
        for (int k = 0; valid && k < trailing; ++k, ++next) {
            if (next >= length || (s[next] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            value = (value << 6) | (s[next] & 0x3F);
        }
        if (valid && (value < utf8_minval[trailing] || value > kLastCodePoint)) valid = false;
        i = next;  // an invalid sequence resumes at its first byte that was not accepted
        if (!valid) {
            if (flags & MB_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION);
            continue;
        }
        if (value > 0xFFFF) {
            value -= 0x10000;
            text.push_back(0xD800 + (value >> 10));
            text.push_back(0xDC00 + (value & 0x3FF));
        } else {
            text.push_back(value);
        }
    }
    if (flags & MB_COMPOSITE) {
        size_t kept = 0;
        for (size_t k = 0; k < text.size(); ++k) {
            uint32_t composed;
            if (kept > 0 && compose(text[kept - 1], text[k], composed))
                text[kept - 1] = composed;
            else
                text[kept++] = text[k];
        }
        text.resize(kept);
    }
    return deliver(text, output, output_size, 0);
}

// ---- wide to narrow ----

int wide_to_eight_bit(const EightBitTable &table, const WCHAR *input, size_t length, char *output, int output_size) {
    if (length > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
    if (output_size == 0) return static_cast<int>(length);
    const size_t todo = std::min(length, static_cast<size_t>(output_size));
    for (size_t i = 0; i < todo; ++i) {
        if (!unit_to_byte(table, input[i], output[i]))
            return fail(todo < length ? ERROR_INSUFFICIENT_BUFFER : ERROR_NO_UNICODE_TRANSLATION);
    }
    if (todo < length) return fail(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<int>(length);
}

void put_utf16(std::vector<char> &out, uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

int wide_to_utf16(const WCHAR *input, size_t length, char *output, int output_size) {
    std::vector<char> text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t u = input[i];
        if (is_high_surrogate(u) && i + 1 < length && is_low_surrogate(input[i + 1])) {
            // A pair already split into two units (as UTF-8 decoding leaves it) stays that pair.
            put_utf16(text, u);
            put_utf16(text, input[++i]);
        } else if (is_surrogate(u) || u > kLastCodePoint) {
            return fail(ERROR_NO_UNICODE_TRANSLATION);
        } else if (u > 0xFFFF) {
            put_utf16(text, 0xD800 + ((u - 0x10000) >> 10));
            put_utf16(text, 0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            put_utf16(text, u);
        }
    }
    return deliver(text, output, output_size, 2);
}

int wide_to_utf8(DWORD flags, const WCHAR *input, size_t length, char *output, int output_size) {
    std::vector<char> text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t u = input[i];
        if (is_high_surrogate(u) && i + 1 < length && is_low_surrogate(input[i + 1])) {
            u = join_surrogates(u, input[++i]);
        } else if (is_surrogate(u) || u > kLastCodePoint) {
            if (flags & WC_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION);
            u = kReplacement;
        }
        if (u < 0x80) {
            text.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (u >> 6)));
            text.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (u >> 12)));
            text.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (u >> 18)));
            text.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return deliver(text, output, output_size, 0);
}

bool arguments_valid(const void *input, int input_length, const void *output, int output_size) {
    return input != nullptr && input_length != 0 && input_length >= -1 && output_size >= 0 &&
           (output != nullptr || output_size == 0) && output != input;
}

bool code_page_by_name(const char *encoding, UINT &code_page) {
    if (encoding == nullptr || std::strcmp(encoding, "CP1251") == 0)
        code_page = CP_ACP;
    else if (std::strcmp(encoding, "ISO8859-5") == 0)
        code_page = CP_ISO8859_5;
    else if (std::strcmp(encoding, "UTF-8") == 0)
        code_page = CP_UTF8;
    else
        return false;
    return true;
}

DWORD invalid_argument() {
    support_set_last_error(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
}

size_t utf16_units_before_nul(const BYTE *text, size_t max_units) {
    size_t n = 0;
    while (n < max_units && (text[2 * n] != 0 || text[2 * n + 1] != 0)) ++n;
    return n;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR input, int input_length, LPWSTR output, int output_size) {
    if (!arguments_valid(input, input_length, output, output_size)) return fail(ERROR_INVALID_PARAMETER);
    const size_t length = input_length == -1 ? std::strlen(input) + 1 : static_cast<size_t>(input_length);
    try {
        EightBitTable table;
        if (eight_bit_table(code_page, table)) return eight_bit_to_wide(table, input, length, output, output_size);
        if (code_page == CP_UTF16LE) return utf16_to_wide(input, input_length, output, output_size);
        if (code_page == CP_UTF8) return utf8_to_wide(flags, input, length, output, output_size);
    } catch (const std::bad_alloc &) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return fail(ERROR_INVALID_PARAMETER);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR input, int input_length, LPSTR output, int output_size,
                        LPCSTR /*default_char*/, BOOL *used_default_char) {
    if (!arguments_valid(input, input_length, output, output_size)) return fail(ERROR_INVALID_PARAMETER);
    size_t length = static_cast<size_t>(input_length);
    if (input_length == -1) {
        length = 0;
        while (input[length] != 0) ++length;
        ++length;
    }
    try {
        EightBitTable table;
        if (eight_bit_table(code_page, table)) return wide_to_eight_bit(table, input, length, output, output_size);
        if (code_page == CP_UTF16LE) return wide_to_utf16(input, length, output, output_size);
        if (code_page == CP_UTF8) {
            if (used_default_char != nullptr) *used_default_char = FALSE;
            return wide_to_utf8(flags, input, length, output, output_size);
        }
    } catch (const std::bad_alloc &) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return fail(ERROR_INVALID_PARAMETER);
}

int safe_mbsrtowcs(LPWSTR output, LPCSTR input, int length) {
    return MultiByteToWideChar(CP_ACP, 0, input, length, output, length);
}

int safe_wcsrtombs(LPSTR output, LPCWSTR input, int length) {
    return WideCharToMultiByte(CP_ACP, 0, input, length, output, length, nullptr, nullptr);
}

DWORD support_to_utf16le(const char *encoding, BYTE *output, size_t *count, const char *text, size_t max_length) {
    UINT code_page;
    if (count == nullptr || text == nullptr || !code_page_by_name(encoding, code_page)) return invalid_argument();
    const size_t length = strnlen(text, max_length);
    if (output == nullptr) {
        *count = length;
        return NTE_NO_MEMORY;
    }
    const size_t take = std::min(*count, length);
    if (take > static_cast<size_t>(INT_MAX / 2)) return invalid_argument();
    size_t units = 0;
    if (take > 0) {
        try {
            const int input_length = static_cast<int>(take);
            const int wide_length = MultiByteToWideChar(code_page, 0, text, input_length, nullptr, 0);
            if (wide_length == 0) return ERROR_INVALID_PARAMETER;
            std::vector<WCHAR> wide(wide_length);
            if (MultiByteToWideChar(code_page, 0, text, input_length, wide.data(), wide_length) == 0)
                return ERROR_INVALID_PARAMETER;
            const int bytes =
                WideCharToMultiByte(CP_UTF16LE, 0, wide.data(), wide_length, reinterpret_cast<char *>(output),
                                    static_cast<int>(take * 2), nullptr, nullptr);
            if (bytes == 0) return ERROR_INVALID_PARAMETER;
            units = static_cast<size_t>(bytes) / 2;
        } catch (const std::bad_alloc &) {
            support_set_last_error(ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_INVALID_PARAMETER;
        }
    }
    output[2 * units] = 0;
    output[2 * units + 1] = 0;
    *count = units;
    return length > take ? NTE_NO_MEMORY : 0;
}

DWORD support_from_utf16le(const char *encoding, char *output, size_t *size, const BYTE *text, size_t max_units) {
    UINT code_page;
    if (size == nullptr || text == nullptr || !code_page_by_name(encoding, code_page)) return invalid_argument();
    const size_t units = utf16_units_before_nul(text, max_units);
    const size_t per_unit = code_page == CP_UTF8 ? 4 : 1;
    if (output == nullptr) {
        *size = units * per_unit;
        return NTE_NO_MEMORY;
    }
    size_t take = std::min(*size / per_unit, units);
    // Never split a surrogate pair when the text has to be cut.
    if (take > 0 && take < units && (text[2 * take - 1] & 0xFC) == 0xD8 && (text[2 * take + 1] & 0xFC) == 0xDC) --take;
    if (take > static_cast<size_t>(INT_MAX / 2) || *size > static_cast<size_t>(INT_MAX)) return invalid_argument();
    size_t bytes = 0;
    if (take > 0) {
        try {
            const char *utf16 = reinterpret_cast<const char *>(text);
            const int input_length = static_cast<int>(take * 2);
            const int wide_length = MultiByteToWideChar(CP_UTF16LE, 0, utf16, input_length, nullptr, 0);
            if (wide_length == 0) return ERROR_INVALID_PARAMETER;
            std::vector<WCHAR> wide(wide_length);
            if (MultiByteToWideChar(CP_UTF16LE, 0, utf16, input_length, wide.data(), wide_length) == 0)
                return ERROR_INVALID_PARAMETER;
            const int written = WideCharToMultiByte(code_page, 0, wide.data(), wide_length, output,
                                                    static_cast<int>(*size), nullptr, nullptr);
            if (written == 0) return ERROR_INVALID_PARAMETER;
            bytes = static_cast<size_t>(written);
        } catch (const std::bad_alloc &) {
            support_set_last_error(ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_INVALID_PARAMETER;
        }
    }
    output[bytes] = 0;
    *size = bytes;
    return take < units ? NTE_NO_MEMORY : 0;
}

}  // extern "C"

namespace support {

bool utf8_locale() {
    const char *name = "C";
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    return std::strstr(name, "utf8") != nullptr || std::strstr(name, "UTF-8") != nullptr;
}

}  // namespace support
