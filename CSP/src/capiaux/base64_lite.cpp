// Base64 text of RFC 4648 in lines of 48 bytes, and the armour header walk in front of it.
#include "capiaux/base64_lite.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "refusal.h"

using zt::capiaux::Refuse;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr DWORD kBytesPerLine = 48;
constexpr DWORD kCharsPerLine = 64;

// What a byte of base64 text is to the decoder.
enum class CharClass { Letter, Pad, Blank, LineEnd, Dash, Invalid };

struct Decoded {
    CharClass kind;
    BYTE value;
};

// Bytes of 0x80 and above are invalid rather than read with their top bit cleared: a Latin-1 or
// Windows-1251 letter must not pass as a base64 letter.
Decoded Classify(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return {CharClass::Letter, static_cast<BYTE>(c - 'A')};
    if (c >= 'a' && c <= 'z') return {CharClass::Letter, static_cast<BYTE>(c - 'a' + 26)};
    if (c >= '0' && c <= '9') return {CharClass::Letter, static_cast<BYTE>(c - '0' + 52)};
    switch (c) {
    case '+':
        return {CharClass::Letter, 62};
    case '/':
        return {CharClass::Letter, 63};
    case '=':
        return {CharClass::Pad, 0};
    case ' ':
    case '\t':
        return {CharClass::Blank, 0};
    case '\n':
    case '\r':
        return {CharClass::LineEnd, 0};
    case '-':
        return {CharClass::Dash, 0};
    default:
        return {CharClass::Invalid, 0};
    }
}

uint64_t EncodedLength(DWORD length) {
    const uint64_t rest = length % kBytesPerLine;
    return uint64_t{length / kBytesPerLine} * (kCharsPerLine + 1) + (rest ? 4 * ((rest + 2) / 3) + 1 : 0);
}

// The significant characters of one text line being collected, and the running output.
class LineDecoder {
public:
    LineDecoder(BYTE *out, DWORD capacity) : out_(out), capacity_(capacity) {}

    bool Add(Decoded c) {
        values_[count_++] = c.value;
        if (c.kind == CharClass::Pad) ++pads_;
        return count_ < kCharsPerLine || Flush();
    }

    // Decodes the collected line; false when it is not made of whole groups of four.
    bool Flush() {
        if (count_ % 4 != 0) return false;
        BYTE line[kBytesPerLine];
        DWORD produced = 0;
        for (DWORD i = 0; i < count_; i += 4) {
            const uint32_t v = (uint32_t{values_[i]} << 18) | (uint32_t{values_[i + 1]} << 12) |
                               (uint32_t{values_[i + 2]} << 6) | values_[i + 3];
            line[produced++] = static_cast<BYTE>(v >> 16);
            line[produced++] = static_cast<BYTE>(v >> 8);
            line[produced++] = static_cast<BYTE>(v);
        }
        const DWORD yield = produced > pads_ ? produced - pads_ : 0;
        for (DWORD i = 0; i < yield; ++i, ++total_)
            if (out_ != nullptr && total_ < capacity_) out_[total_] = line[i];
        count_ = pads_ = 0;
        return true;
    }

    uint64_t Total() const { return total_; }

private:
    BYTE *out_;
    DWORD capacity_;
    BYTE values_[kCharsPerLine] = {};
    DWORD count_ = 0;
    DWORD pads_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

extern "C" {

void base64_encode_group(const BYTE *in, DWORD n, char *out) {
    const uint32_t value = (uint32_t{in[0]} << 16) | (n > 1 ? uint32_t{in[1]} << 8 : 0) | (n > 2 ? in[2] : 0);
    out[0] = kAlphabet[(value >> 18) & 0x3F];
    out[1] = kAlphabet[(value >> 12) & 0x3F];
    out[2] = n > 1 ? kAlphabet[(value >> 6) & 0x3F] : '=';
    out[3] = n > 2 ? kAlphabet[value & 0x3F] : '=';
}

BOOL base64_encode(const BYTE *bytes, DWORD length, char *text, DWORD *size) {
    if (bytes == nullptr || size == nullptr) return Refuse(ERROR_BAD_ARGUMENTS);
    const uint64_t needed = EncodedLength(length);
    if (needed > UINT32_MAX) return Refuse(ERROR_BAD_ARGUMENTS);
    if (text == nullptr) {
        *size = static_cast<DWORD>(needed);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (*size < needed) return Refuse(ERROR_MORE_DATA, size, static_cast<DWORD>(needed));
    char *out = text;
    for (DWORD done = 0; done < length;) {
        const DWORD lineEnd = length - done > kBytesPerLine ? done + kBytesPerLine : length;
        for (; done < lineEnd; done += 3, out += 4) base64_encode_group(bytes + done, lineEnd - done, out);
        done = lineEnd;
        *out++ = '\n';
    }
    *size = static_cast<DWORD>(out - text);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL base64_decode(const char *text, DWORD length, BYTE *bytes, DWORD *size) {
    if (text == nullptr || size == nullptr) return Refuse(ERROR_BAD_ARGUMENTS);
    const DWORD capacity = *size;
    *size = 0;
    LineDecoder decoder(bytes, capacity);
    bool footer = false;
    for (DWORD i = 0; i < length && !footer; ++i) {
        const Decoded c = Classify(static_cast<unsigned char>(text[i]));
        bool ok = true;
        switch (c.kind) {
        case CharClass::Letter:
        case CharClass::Pad:
            ok = decoder.Add(c);
            break;
        case CharClass::Blank:
            break;
        case CharClass::LineEnd:
            ok = decoder.Flush();
            break;
        case CharClass::Dash:
            footer = true;
            break;
        case CharClass::Invalid:
            ok = false;
            break;
        }
        if (!ok) return Refuse(CRYPT_E_BAD_ENCODE, size, 0);
    }
    if (!decoder.Flush()) return Refuse(CRYPT_E_BAD_ENCODE, size, 0);
    if (decoder.Total() > UINT32_MAX) return Refuse(CRYPT_E_BAD_ENCODE, size, 0);
    const DWORD total = static_cast<DWORD>(decoder.Total());
    if (bytes != nullptr && total > capacity) return Refuse(ERROR_MORE_DATA, size, total);
    *size = total;
    SetLastError(bytes != nullptr && footer ? ERROR_HANDLE_EOF : ERROR_SUCCESS);
    return TRUE;
}

BOOL skip_base64_header(const char *text, DWORD length, const char **data, DWORD *remaining) {
    if (text == nullptr || data == nullptr || remaining == nullptr) return FALSE;
    enum { BeforeDash, LeadingDashes, Label, ClosingDashes } state = BeforeDash;
    for (DWORD i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isspace(c)) continue;
        if (c == '-') {
            if (state == BeforeDash) state = LeadingDashes;
            if (state == Label) state = ClosingDashes;
            continue;
        }
        if (state == LeadingDashes) state = Label;
        if (state == BeforeDash || state == ClosingDashes) {
            *data = text + i;
            *remaining = length - i;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL base64hdr_decode(const char *text, DWORD length, BYTE *bytes, DWORD *size) {
    const char *data = nullptr;
    DWORD remaining = 0;
    if (!skip_base64_header(text, length, &data, &remaining)) return Refuse(CRYPT_E_BAD_ENCODE, size, 0);
    return base64_decode(data, remaining, bytes, size);
}

BOOL base64hdr_encode(const BASE64_HEADER_INFO *info, const BYTE *bytes, DWORD length, char *text, DWORD *size) {
    if (info == nullptr || info->size != sizeof(BASE64_HEADER_INFO) || info->header == nullptr ||
        info->footer == nullptr || bytes == nullptr || size == nullptr)
        return Refuse(ERROR_BAD_ARGUMENTS);
    const uint64_t header = strlen(info->header), footer = strlen(info->footer);
    const uint64_t needed = header + EncodedLength(length) + footer + 2;
    if (needed > UINT32_MAX) return Refuse(ERROR_BAD_ARGUMENTS);
    if (text == nullptr) {
        *size = static_cast<DWORD>(needed);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (*size < header + footer + 2) return Refuse(ERROR_MORE_DATA, size, static_cast<DWORD>(needed));
    char *out = text;
    memcpy(out, info->header, header);
    out += header;
    *out++ = '\n';
    DWORD body = static_cast<DWORD>(*size - header - footer - 2);
    if (!base64_encode(bytes, length, out, &body)) {
        const DWORD code = GetLastError();
        return Refuse(code, size, code == ERROR_MORE_DATA ? static_cast<DWORD>(needed) : 0);
    }
    out += body;
    memcpy(out, info->footer, footer);
    out[footer] = '\n';
    *size = static_cast<DWORD>(needed);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
