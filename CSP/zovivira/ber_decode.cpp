// The decoding side of the BER primitives: element headers, primitive values by kind, lists, object
// identifiers and times, written into a decode target that is sized by one pass and filled by another.
#include <cstdio>
#include <cstring>
#include <vector>

#include <support/codepage.h>
#include <support/supporttime.h>

#include "ber_primitives.h"

namespace zt::capi::ber {

const BYTE CERT_RDNTag[32] = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  13, 0, 0,  0,
                              1, 1, 3, 4, 5, 6, 7, 0, 0, 8, 9, 10, 11, 0, 12, 0};
const BYTE TagCERT_RDN[16] = {31, 31, 4, 18, 19, 20, 21, 22, 25, 26, 27, 28, 30, 12, 31, 31};

namespace {

constexpr BYTE kTagNumberMask = 0x1F;
constexpr BYTE kUtcTimeTag = 0x17;
constexpr BYTE kGeneralizedTimeTag = 0x18;
constexpr DWORD kMaxSubidentifierOctets = 8;

uint64_t Round8(uint64_t size) { return (size + 7) & ~uint64_t{7}; }

// Reads the header of the next element without consuming it.
bool Peek(const Input &input, Element &element) {
    if (input.length < 2) return false;
    const BYTE identifier = input.data[0];
    const BYTE first = input.data[1];
    DWORD position = 2;
    uint64_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first != 0x80) {  // 0x80, the indefinite form, reads as length 0
        const DWORD octets = first & 0x7F;
        if (octets > 4 || input.length - position < octets) return false;
        for (DWORD i = 0; i < octets; ++i) length = length << 8 | input.data[position + i];
        position += octets;
    }
    if (length > input.length - position) return false;
    element = Element{static_cast<BYTE>(identifier & kTagNumberMask),
                      static_cast<BYTE>(identifier & 0xE0),
                      input.data + position,
                      static_cast<DWORD>(length),
                      input.data,
                      position + static_cast<DWORD>(length)};
    return true;
}

void Consume(Input &input, DWORD size) {
    input.data += size;
    input.length -= size;
}

bool PutBlob(ASN1DecodeTarget &target, const BYTE *bytes, DWORD size, bool reversed = false) {
    BYTE *item = nullptr;
    if (size != 0 && !ReserveVar(target, size, item)) return false;
    if (item != nullptr) {
        for (DWORD i = 0; i < size; ++i) item[i] = reversed ? bytes[size - 1 - i] : bytes[i];
    }
    return PutDword(target, size) && PutPointer(target, item);
}

// Converts text to count wide characters, into out or (sizing) into scratch space. The code pages' size
// query does not look at every byte, so both passes convert: they must agree on what decodes.
bool Convert(UINT code_page, const char *text, DWORD size, int count, WCHAR *out) {
    if (out != nullptr) return MultiByteToWideChar(code_page, 0, text, static_cast<int>(size), out, count) == count;
    constexpr int kScratch = 256;
    WCHAR scratch[kScratch];
    std::vector<WCHAR> large(count > kScratch ? static_cast<size_t>(count) : 0);
    WCHAR *target = count > kScratch ? large.data() : scratch;
    return MultiByteToWideChar(code_page, 0, text, static_cast<int>(size), target, count) == count;
}

// A wide text as 4-byte units; code_page 65001 or 0, no terminator unless asked.
bool PutConverted(ASN1DecodeTarget &target, UINT code_page, const BYTE *bytes, DWORD size, bool terminated,
                  bool as_blob) {
    const char *text = reinterpret_cast<const char *>(bytes);
    const int count = size == 0 ? 0 : MultiByteToWideChar(code_page, 0, text, static_cast<int>(size), nullptr, 0);
    if (size != 0 && count == 0) return false;
    if (terminated && count == 0) return false;
    const uint64_t units = static_cast<uint64_t>(count) + (terminated ? 1 : 0);
    BYTE *item = nullptr;
    if (units != 0 && !ReserveVar(target, static_cast<DWORD>(units * 4), item)) return false;
    auto *wide = reinterpret_cast<WCHAR *>(item);  // variable items are 8-byte aligned
    if (count != 0 && !Convert(code_page, text, size, count, wide)) return false;
    if (wide != nullptr && terminated) wide[count] = 0;
    if (!as_blob) return PutPointer(target, item);
    return PutDword(target, static_cast<DWORD>(count) * 4) && PutPointer(target, item);
}

// Big-endian units of width octets (2 for BMPString, 4 for UniversalString) as 4-byte characters.
bool PutWideUnits(ASN1DecodeTarget &target, const BYTE *bytes, DWORD size, DWORD width) {
    const DWORD characters = size / width;
    BYTE *item = nullptr;
    if (characters != 0 && !ReserveVar(target, characters * 4, item)) return false;
    if (item != nullptr) {
        for (DWORD i = 0; i < characters; ++i) {
            uint32_t unit = 0;
            for (DWORD k = 0; k < width; ++k) unit = unit << 8 | bytes[i * width + k];
            const WCHAR character = static_cast<WCHAR>(unit);
            memcpy(item + 4 * i, &character, 4);
        }
    }
    return PutDword(target, characters * 4) && PutPointer(target, item);
}

bool DecodeNameValue(const Element &element, ASN1DecodeTarget &target) {
    const BYTE tag = element.tag_number;
    if (!PutDword(target, CERT_RDNTag[tag])) return false;
    switch (tag) {
    case 4:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 25:
    case 26:
    case 27:
        return PutBlob(target, element.content, element.length);
    case 12:
        return PutConverted(target, CP_UTF8, element.content, element.length, false, true);
    case 28:
        return PutWideUnits(target, element.content, element.length, 4);
    case 30:
        return PutWideUnits(target, element.content, element.length, 2);
    default:
        return false;
    }
}

bool DecodeBits(bool present, const Element &element, ASN1DecodeTarget &target) {
    if (!present) return PutDword(target, 0) && PutPointer(target, nullptr) && PutDword(target, 0);
    if (element.length == 0) return false;
    return PutBlob(target, element.content + 1, element.length - 1) && PutDword(target, element.content[0]);
}

bool DecodeInteger(const Element &element, ASN1DecodeTarget &target) {
    if (element.length < 1 || element.length > 4) return false;
    uint32_t value = element.content[0] & 0x80 ? 0xFFFFFFFFu : 0;
    for (DWORD i = 0; i < element.length; ++i) value = value << 8 | element.content[i];
    return PutDword(target, value);
}

bool DecodeOid(const Element &element, ASN1DecodeTarget &target) {
    if (element.length == 0) return false;
    std::vector<uint64_t> arcs;
    uint64_t value = 0;
    DWORD octets = 0;
    for (DWORD i = 0; i < element.length; ++i) {
        if (++octets > kMaxSubidentifierOctets) return false;
        value = value << 7 | (element.content[i] & 0x7F);
        if (element.content[i] & 0x80) continue;
        if (arcs.empty()) {
            arcs.push_back(value < 80 ? value / 40 : 2);
            arcs.push_back(value < 80 ? value % 40 : value - 80);
        } else {
            arcs.push_back(value);
        }
        value = 0;
        octets = 0;
    }
    if (octets != 0) return false;  // the content ended inside a sub-identifier
    uint64_t size = 1 + 1;
    for (size_t i = 1; i < arcs.size(); ++i) size += 1 + suboidlen(arcs[i]);
    BYTE *item = nullptr;
    if (size > UINT32_MAX || !ReserveVar(target, static_cast<DWORD>(size), item)) return false;
    if (item != nullptr) {
        char *text = reinterpret_cast<char *>(item);
        *text++ = static_cast<char>('0' + arcs[0]);
        for (size_t i = 1; i < arcs.size(); ++i) {
            *text++ = '.';
            text += suboidput(text, arcs[i]);
        }
        *text = '\0';
    }
    return PutPointer(target, item);
}

bool DecodeTime(bool generalized, const Element &element, ASN1DecodeTarget &target) {
    const CRYPT_DATA_BLOB content{element.length, const_cast<BYTE *>(element.content)};
    FILETIME time{};
    const BOOL ok =
        generalized ? ASN1GeneralizedTimeToFileTime(&content, &time) : ASN1UTCTimeToFileTime(&content, &time);
    return ok && PutFixed(target, &time, sizeof time);
}

bool DecodeKind(DWORD kind, bool present, const Element &element, ASN1DecodeTarget &target) {
    const Element empty{};
    const Element &value = present ? element : empty;
    switch (kind) {
    case kNameValue:
        return present && DecodeNameValue(value, target);
    case kOctetString:
    case kContent:
        return PutBlob(target, value.content, value.length);
    case kElement:
        return PutBlob(target, value.start, value.size);
    case kBits:
        return DecodeBits(present, value, target);
    case kInteger:
    case kEnumerated:
        return present && DecodeInteger(value, target);
    case kMultiByteInteger:
        return PutBlob(target, value.content, value.length, true);
    case kBoolean:
        return PutDword(target, present && value.length > 0 && value.content[0] != 0 ? TRUE : FALSE);
    case kOidToText:
        return present && DecodeOid(value, target);
    case kWideString:
        return present && PutConverted(target, CP_ACP, value.content, value.length, true, false);
    case kUtcTime:
    case kGeneralizedTime:
        return present && DecodeTime(kind == kGeneralizedTime, value, target);
    default:
        return false;
    }
}

int Digits(const BYTE *text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool Leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The fields after the year: MMDDhhmm[ss]; every position a digit and every field in range.
bool ReadTimeFields(const BYTE *text, bool with_seconds, int year, SYSTEMTIME &time) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int month = Digits(text, 2), day = Digits(text + 2, 2), hour = Digits(text + 4, 2),
              minute = Digits(text + 6, 2), second = with_seconds ? Digits(text + 8, 2) : 0;
    if (month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    const int month_days = kDays[month - 1] + (month == 2 && Leap(year) ? 1 : 0);
    if (day < 1 || day > month_days) return false;
    time = SYSTEMTIME{
        static_cast<WORD>(year),   static_cast<WORD>(month),  0, static_cast<WORD>(day), static_cast<WORD>(hour),
        static_cast<WORD>(minute), static_cast<WORD>(second), 0};
    return true;
}

BOOL ToFileTime(const SYSTEMTIME &system, FILETIME *time) {
    if (time != nullptr) SystemTimeToFileTime(&system, time);
    return TRUE;
}

}  // namespace

bool IsSizing(const ASN1DecodeTarget &target) { return target.pFixed == nullptr && target.pVar == nullptr; }

bool PutFixed(ASN1DecodeTarget &target, const void *bytes, DWORD size) {
    if (IsSizing(target)) return true;
    if (target.pFixed == nullptr || target.cbFixed < size) return false;
    memcpy(target.pFixed, bytes, size);
    target.pFixed += size;
    target.cbFixed -= size;
    return true;
}

bool PutPointer(ASN1DecodeTarget &target, const void *pointer) { return PutFixed(target, &pointer, sizeof pointer); }

bool PutDword(ASN1DecodeTarget &target, DWORD value) {
    if (IsSizing(target)) return true;
    if (target.pFixed == nullptr || target.cbFixed < 4) return false;
    memcpy(target.pFixed, &value, 4);
    if (target.cbFixed < 8) {  // the structure ends here
        target.pFixed += 4;
        target.cbFixed = 0;
        return true;
    }
    const auto address = reinterpret_cast<uintptr_t>(target.pFixed);
    const DWORD step = static_cast<DWORD>(((address + 4 + 7) & ~uintptr_t{7}) - address);
    target.pFixed += step;
    target.cbFixed -= step < target.cbFixed ? step : target.cbFixed;
    return true;
}

bool ReserveVar(ASN1DecodeTarget &target, DWORD size, BYTE *&item) {
    item = nullptr;
    const uint64_t rounded = Round8(size);
    if (IsSizing(target)) {
        if (target.cbVar + rounded > UINT32_MAX) return false;
        target.cbVar += static_cast<DWORD>(rounded);
        return true;
    }
    if (target.pVar == nullptr || target.cbVar < size) return false;
    item = target.pVar;
    if (target.cbVar >= rounded) {
        target.pVar += rounded;
        target.cbVar -= static_cast<DWORD>(rounded);
    } else {  // the item fits exactly but not rounded: it ends the buffer
        target.pVar += size;
        target.cbVar = 0;
    }
    return true;
}

BOOL ASN1GetObject(Input *input, Element *element) {
    if (input == nullptr || element == nullptr || !Peek(*input, *element)) return FALSE;
    Consume(*input, element->size);
    return TRUE;
}

BOOL ASN1DecodeSimpleEx(Input *input, BYTE tag, DWORD kind, ASN1DecodeTarget *target) {
    Element element{};
    bool present = false;
    if (input->length != 0) {
        if (!Peek(*input, element)) return FALSE;
        const BYTE wanted = tag & kTagNumberMask;
        present = wanted == kAnyTag || wanted == element.tag_number;
    }
    if (!DecodeKind(kind, present, element, *target)) return FALSE;
    if (present) Consume(*input, element.size);
    return TRUE;
}

BOOL ASN1DecodeConstructedList(Input *input, ASN1DecodeTarget *target, BYTE tag, DWORD entry_size,
                               ElementDecoder decoder) {
    if (input->length == 0) return PutDword(*target, 0) && PutPointer(*target, nullptr);
    Element list{};
    if (!Peek(*input, list) || input->data[0] != (tag | kConstructed)) return FALSE;
    // Count the children (and, when sizing, add their data).
    ASN1DecodeTarget sizing{0, nullptr, 0, nullptr};
    DWORD count = 0;
    for (Input children{list.length, list.content}; children.length != 0; ++count) {
        const DWORD before = children.length;
        if (!decoder(&children, &sizing) || children.length == before) return FALSE;
    }
    const uint64_t array_size = static_cast<uint64_t>(count) * entry_size;
    BYTE *array = nullptr;
    if (array_size > UINT32_MAX || (count != 0 && !ReserveVar(*target, static_cast<DWORD>(array_size), array)))
        return FALSE;
    if (IsSizing(*target)) {
        if (target->cbVar + static_cast<uint64_t>(sizing.cbVar) > UINT32_MAX) return FALSE;
        target->cbVar += sizing.cbVar;
    } else if (count != 0) {
        memset(array, 0, array_size);
        Input children{list.length, list.content};
        for (DWORD i = 0; i < count; ++i) {
            ASN1DecodeTarget entry{entry_size, array + static_cast<size_t>(i) * entry_size, target->cbVar,
                                   target->pVar};
            if (!decoder(&children, &entry)) return FALSE;
            target->cbVar = entry.cbVar;
            target->pVar = entry.pVar;
        }
    }
    if (!PutDword(*target, count) || !PutPointer(*target, array)) return FALSE;
    Consume(*input, list.size);
    return TRUE;
}

BOOL ASN1DecodeChoiceOfTime(Input *input, ASN1DecodeTarget *target, BOOL optional) {
    const BYTE identifier = input->length != 0 ? input->data[0] : 0;
    if (identifier != kUtcTimeTag && identifier != kGeneralizedTimeTag) {
        const FILETIME none{};
        return optional && PutFixed(*target, &none, sizeof none);
    }
    if (input->length < 2 || input->data[1] >= 0x80 || input->data[1] > input->length - 2) return FALSE;
    const Element element{
        static_cast<BYTE>(identifier & kTagNumberMask), 0, input->data + 2, input->data[1], input->data,
        static_cast<DWORD>(2 + input->data[1])};
    if (!DecodeTime(identifier == kGeneralizedTimeTag, element, *target)) return FALSE;
    Consume(*input, element.size);
    return TRUE;
}

BOOL DecodeDERBlob(Input *input, ASN1DecodeTarget *target) {
    return ASN1DecodeSimpleEx(input, kAnyTag, kElement, target);
}

BOOL DecodeOIDToString(Input *input, ASN1DecodeTarget *target) {
    return ASN1DecodeSimpleEx(input, kAnyTag, kOidToText, target);
}

BOOL blbCopyDataBlob(ASN1DecodeTarget *target, const CRYPT_DATA_BLOB *source) {
    return PutBlob(*target, source->pbData, source->cbData);
}

BOOL ASN1UTCTimeToFileTime(const CRYPT_DATA_BLOB *content, FILETIME *time) {
    const DWORD length = content->cbData;
    const BYTE *text = content->pbData;
    if ((length != 11 && length != 13) || text[length - 1] != 'Z') return FALSE;
    const int yy = Digits(text, 2);
    if (yy < 0) return FALSE;
    const int year = yy >= 50 ? 1900 + yy : 2000 + yy;
    SYSTEMTIME system{};
    if (!ReadTimeFields(text + 2, length == 13, year, system)) return FALSE;
    return ToFileTime(system, time);
}

BOOL ASN1GeneralizedTimeToFileTime(const CRYPT_DATA_BLOB *content, FILETIME *time) {
    const DWORD length = content->cbData;
    const BYTE *text = content->pbData;
    if ((length != 13 && length != 15 && length != 19) || text[length - 1] != 'Z') return FALSE;
    const int year = Digits(text, 4);
    SYSTEMTIME system{};
    if (year < 0 || !ReadTimeFields(text + 4, length != 13, year, system)) return FALSE;
    if (length == 19) {
        const int milliseconds = Digits(text + 15, 3);
        if (text[14] != '.' || milliseconds < 0) return FALSE;
        system.wMilliseconds = static_cast<WORD>(milliseconds);
    }
    return ToFileTime(system, time);
}

DWORD suboidlen(uint64_t value) {
    DWORD count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

DWORD suboidput(char *buffer, uint64_t value) {
    const DWORD count = suboidlen(value);
    for (DWORD i = count; i-- > 0; value /= 10) buffer[i] = static_cast<char>('0' + value % 10);
    return count;
}

BOOL ASN1StartDecodeConstructed(BYTE tag, DWORD *count, Input *content, Input *input) {
    if (input->length == 0) {
        *content = Input{0, input->data};
        if (count != nullptr) *count = 0;
        return TRUE;
    }
    Element element{};
    if (!Peek(*input, element) || element.tag_number != (tag & kTagNumberMask) ||
        element.class_bits != ((tag & 0xE0) | kConstructed))
        return FALSE;
    if (count != nullptr) {
        DWORD children = 0;
        for (Input rest{element.length, element.content}; rest.length != 0; ++children) {
            Element child{};
            if (!ASN1GetObject(&rest, &child)) return FALSE;
        }
        *count = children;
    }
    *content = Input{element.length, element.content};
    Consume(*input, element.size);
    return TRUE;
}

BOOL ASN1DecodeSimpleStruct(Input *input, BYTE tag, Input *content) {
    if (input->length == 0) {
        *content = Input{0, input->data};
        return TRUE;
    }
    Element element{};
    if (!Peek(*input, element) || element.tag_number != (tag & kTagNumberMask)) return FALSE;
    *content = Input{element.length, element.content};
    Consume(*input, element.size);
    return TRUE;
}

}  // namespace zt::capi::ber
