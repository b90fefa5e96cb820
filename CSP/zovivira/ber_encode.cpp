// The encoding side of the BER primitives: element headers, primitive values by kind, constructed
// elements whose content is measured by a first encoding, and object identifiers from dotted text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/supporttime.h>

#include "ber_primitives.h"
#include "fail.h"

namespace zt::capi::ber {
namespace {

using Bytes = std::vector<BYTE>;

DWORD HeaderSize(BYTE tag, uint64_t length) {
    if ((tag & 0x1F) == kAnyTag) return 0;
    if (length < 0x80) return 2;
    DWORD octets = 0;
    for (uint64_t rest = length; rest != 0; rest >>= 8) ++octets;
    return 2 + octets;
}

// Room for size bytes: always when measuring, else ERROR_MORE_DATA when they do not fit.
bool Room(Output &output, uint64_t size) {
    if (output.data == nullptr) {
        if (output.count + size > UINT32_MAX) return false;
        return true;
    }
    if (output.count < size) return Fail(ERROR_MORE_DATA);
    return true;
}

void Emit(Output &output, const BYTE *bytes, DWORD size) {
    if (output.data == nullptr) {
        output.count += size;
        return;
    }
    if (size != 0) memcpy(output.data, bytes, size);
    output.data += size;
    output.count -= size;
}

void EmitHeader(Output &output, BYTE identifier, DWORD length) {
    if ((identifier & 0x1F) == kAnyTag) return;
    BYTE header[6] = {identifier};
    DWORD size = 2;
    if (length < 0x80) {
        header[1] = static_cast<BYTE>(length);
    } else {
        const DWORD octets = HeaderSize(identifier, length) - 2;
        header[1] = static_cast<BYTE>(0x80 | octets);
        for (DWORD i = 0; i < octets; ++i) header[2 + i] = static_cast<BYTE>(length >> (8 * (octets - 1 - i)));
        size += octets;
    }
    Emit(output, header, size);
}

// A whole element, or nothing when it does not fit.
BOOL PutElement(BYTE identifier, const BYTE *content, size_t size, Output &output) {
    const uint64_t total = HeaderSize(identifier, size) + uint64_t{size};
    if (size > UINT32_MAX || !Room(output, total)) return FALSE;
    EmitHeader(output, identifier, static_cast<DWORD>(size));
    Emit(output, content, static_cast<DWORD>(size));
    return TRUE;
}
BOOL PutElement(BYTE identifier, const Bytes &content, Output &output) {
    return PutElement(identifier, content.data(), content.size(), output);
}

bool IsBlobKind(DWORD kind) { return kind == kOctetString || kind == kContent || kind == kElement; }

bool NameValueContent(const CERT_NAME_VALUE &value, Bytes &content) {
    const BYTE *bytes = value.Value.pbData;
    const DWORD size = value.Value.pbData != nullptr ? value.Value.cbData : 0;
    const DWORD characters = size / 4;
    auto unit = [&](DWORD i) {
        WCHAR character;
        memcpy(&character, bytes + 4 * i, 4);
        return static_cast<uint32_t>(character);
    };
    switch (value.dwValueType) {
    case 0:
        return false;
    case 11:
        for (DWORD i = 0; i < characters; ++i)
            for (int shift = 24; shift >= 0; shift -= 8) content.push_back(static_cast<BYTE>(unit(i) >> shift));
        return true;
    case 12:
        for (DWORD i = 0; i < characters; ++i) {
            content.push_back(static_cast<BYTE>(unit(i) >> 8));
            content.push_back(static_cast<BYTE>(unit(i)));
        }
        return true;
    case 13: {
        if (characters == 0) return true;
        std::vector<WCHAR> wide(characters);
        memcpy(wide.data(), bytes, 4 * characters);
        content.resize(size);
        const int written =
            WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(characters),
                                reinterpret_cast<char *>(content.data()), static_cast<int>(size), nullptr, nullptr);
        if (written <= 0) return false;
        content.resize(static_cast<size_t>(written));
        return true;
    }
    default:
        if (value.dwValueType > 13) return false;
        content.assign(bytes, bytes + size);  // 1 (already encoded) to 10: the bytes as they are
        return true;
    }
}

bool TimeContent(const FILETIME &time, bool generalized, Bytes &content) {
    SYSTEMTIME system{};
    FileTimeToSystemTime(&time, &system);
    char text[24];
    if (generalized) {
        if (system.wYear > 9999) return false;
        snprintf(text, sizeof text, "%04hu%02hu%02hu%02hu%02hu%02huZ", system.wYear, system.wMonth, system.wDay,
                 system.wHour, system.wMinute, system.wSecond);
    } else {
        if (system.wYear < 1950 || system.wYear > 2049) return false;
        snprintf(text, sizeof text, "%02hu%02hu%02hu%02hu%02hu%02huZ", static_cast<WORD>(system.wYear % 100),
                 system.wMonth, system.wDay, system.wHour, system.wMinute, system.wSecond);
    }
    content.assign(text, text + strlen(text));
    return true;
}

// The shortest two's-complement form of a big-endian number.
void TrimInteger(Bytes &content) {
    size_t drop = 0;
    while (drop + 1 < content.size() && ((content[drop] == 0x00 && content[drop + 1] < 0x80) ||
                                         (content[drop] == 0xFF && content[drop + 1] >= 0x80)))
        ++drop;
    content.erase(content.begin(), content.begin() + static_cast<long>(drop));
}

BYTE DefaultTag(DWORD kind, const void *value) {
    switch (kind) {
    case kNameValue: {
        const DWORD type = static_cast<const CERT_NAME_VALUE *>(value)->dwValueType;
        return type < 16 ? TagCERT_RDN[type] : kAnyTag;
    }
    case kUtcTime:
        return 0x17;
    case kGeneralizedTime:
        return 0x18;
    case kOctetString:
        return 4;
    case kBits:
        return 3;
    case kInteger:
    case kMultiByteInteger:
    case kEnumerated:
        return 2;
    case kOidText:
        return 6;
    case kBoolean:
        return 1;
    case kNarrowString:
    case kWideString:
        return 0;
    default:
        return kAnyTag;
    }
}

bool ContentOf(DWORD kind, const void *value, Bytes &content) {
    switch (kind) {
    case kNameValue:
        return NameValueContent(*static_cast<const CERT_NAME_VALUE *>(value), content);
    case kUtcTime:
    case kGeneralizedTime:
        return TimeContent(*static_cast<const FILETIME *>(value), kind == kGeneralizedTime, content);
    case kOctetString:
    case kContent:
    case kElement: {
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(value);
        if (blob->pbData != nullptr) content.assign(blob->pbData, blob->pbData + blob->cbData);
        return true;
    }
    case kBits: {
        const auto *bits = static_cast<const CRYPT_BIT_BLOB *>(value);
        content.push_back(static_cast<BYTE>(bits->cUnusedBits));
        if (bits->pbData != nullptr) content.insert(content.end(), bits->pbData, bits->pbData + bits->cbData);
        return true;
    }
    case kInteger:
    case kEnumerated: {
        const auto number = static_cast<uint32_t>(*static_cast<const int32_t *>(value));
        for (int shift = 24; shift >= 0; shift -= 8) content.push_back(static_cast<BYTE>(number >> shift));
        TrimInteger(content);
        return true;
    }
    case kMultiByteInteger: {
        const auto *blob = static_cast<const CRYPT_INTEGER_BLOB *>(value);
        if (blob->pbData == nullptr) return true;
        content.assign(blob->pbData, blob->pbData + blob->cbData);
        std::reverse(content.begin(), content.end());
        TrimInteger(content);
        return true;
    }
    case kOidText: {
        const char *text = static_cast<const char *>(value);
        Output measured{0, nullptr};
        if (!ASN1StringToOID(text, &measured)) return false;
        content.resize(measured.count);
        Output filled{measured.count, content.data()};
        return ASN1StringToOID(text, &filled) != FALSE;
    }
    case kBoolean:
        content.push_back(*static_cast<const BOOL *>(value) ? 0xFF : 0x00);
        return true;
    case kNarrowString: {
        const char *text = static_cast<const char *>(value);
        content.assign(text, text + strlen(text));
        return true;
    }
    case kWideString: {
        const auto *text = static_cast<const WCHAR *>(value);
        size_t characters = 0;
        while (text[characters] != 0) ++characters;
        const auto *bytes = reinterpret_cast<const BYTE *>(text);
        content.assign(bytes, bytes + 4 * characters);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

BOOL ASN1PutObject(BYTE tag, DWORD content_length, Output *output) {
    if (!Room(*output, HeaderSize(tag, content_length))) return FALSE;
    EmitHeader(*output, tag, content_length);
    return TRUE;
}

BOOL ASN1EncodeSimple(BYTE tag, DWORD kind, const void *value, Output *output) {
    if (value == nullptr) return FALSE;
    const BYTE identifier = (tag & 0x1F) == kAnyTag ? DefaultTag(kind, value) : tag;
    // The most frequent kinds go straight to the output, without a copy of their content.
    if (IsBlobKind(kind)) {
        static const BYTE kNull[] = {0x05, 0x00};
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(value);
        const DWORD size = blob->pbData != nullptr ? blob->cbData : 0;
        if (kind == kElement && identifier == kAnyTag && size == 0) return PutElement(kAnyTag, kNull, 2, *output);
        return PutElement(identifier, blob->pbData, size, *output);
    }
    if (kind == kOidText) {
        Output measured{0, nullptr};
        if (!ASN1StringToOID(static_cast<const char *>(value), &measured)) return FALSE;
        if (!Room(*output, uint64_t{HeaderSize(identifier, measured.count)} + measured.count)) return FALSE;
        EmitHeader(*output, identifier, measured.count);
        if (output->data == nullptr) {
            output->count += measured.count;
            return TRUE;
        }
        Output filled{measured.count, output->data};
        if (!ASN1StringToOID(static_cast<const char *>(value), &filled)) return FALSE;
        output->data += measured.count;
        output->count -= measured.count;
        return TRUE;
    }
    try {
        Bytes content;
        if (!ContentOf(kind, value, content)) return FALSE;
        if (kind == kElement && identifier == kAnyTag && content.empty()) content = {0x05, 0x00};
        return PutElement(identifier, content, *output);
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL ASN1StartEncodeConstructed(BYTE tag, Output *measured, Output *output) {
    const BYTE identifier = static_cast<BYTE>(tag | kConstructed);
    const DWORD length = measured->count;
    if (!Room(*output, uint64_t{HeaderSize(identifier, length)} + length)) return FALSE;
    EmitHeader(*output, identifier, length);
    if (output->data == nullptr) {
        output->count += length;
        *measured = Output{0, nullptr};
        return TRUE;
    }
    *measured = Output{length, output->data};
    output->data += length;
    output->count -= length;
    return TRUE;
}

BOOL ASN1EncodeConstructed(BYTE tag, const void *value, ContentEncoder content, Output *output) {
    Output measured{0, nullptr};
    if (!content(value, &measured)) return FALSE;
    if (!ASN1StartEncodeConstructed(tag, &measured, output)) return FALSE;
    if (measured.data == nullptr) return TRUE;
    // The second encoding must fill exactly what the first one measured.
    return content(value, &measured) && measured.count == 0;
}

BOOL ASN1StringToOID(const char *text, Output *output) {
    if (text == nullptr || (text[0] < '0' || text[0] > '2') || (text[1] != '.' && text[1] != ' ')) return FALSE;
    // Reads the next arc; false at a character that is neither a digit nor a separator, or on overflow.
    const char *cursor = text + 2;
    auto next_arc = [&cursor](uint64_t &arc) {
        arc = 0;
        for (;; ++cursor) {
            if (*cursor >= '0' && *cursor <= '9') {
                if (arc > (UINT64_MAX - 9) / 10) return false;
                arc = arc * 10 + static_cast<uint64_t>(*cursor - '0');
            } else if (*cursor == '.' || *cursor == ' ' || *cursor == '\0') {
                return true;
            } else {
                return false;
            }
        }
    };
    const auto first = static_cast<uint64_t>(text[0] - '0');
    uint64_t arc = 0;
    if (!next_arc(arc) || (first < 2 && arc > 39) || arc > UINT64_MAX - 80) return FALSE;
    uint64_t value = first * 40 + arc;
    // Measures every sub-identifier; with a buffer writes it too, and the whole must fit.
    DWORD written = 0;
    for (;;) {
        BYTE groups[10];
        int count = 0;
        do {
            groups[count++] = static_cast<BYTE>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        if (output->data != nullptr && written + static_cast<DWORD>(count) > output->count) return FALSE;
        while (count-- > 0) {
            if (output->data != nullptr)
                output->data[written] = static_cast<BYTE>(groups[count] | (count != 0 ? 0x80 : 0));
            ++written;
        }
        if (*cursor == '\0') break;
        ++cursor;
        if (!next_arc(value)) return FALSE;
    }
    output->count = written;
    return TRUE;
}

BOOL blbAlloc(CRYPT_DATA_BLOB *blob) {
    blob->pbData = static_cast<BYTE *>(calloc(blob->cbData != 0 ? blob->cbData : 1, 1));
    if (blob->pbData != nullptr) return TRUE;
    blob->cbData = 0;
    return FALSE;
}

void blbFree(CRYPT_DATA_BLOB *blob) {
    if (blob == nullptr) return;
    free(blob->pbData);
    blob->pbData = nullptr;
}

}  // namespace zt::capi::ber
