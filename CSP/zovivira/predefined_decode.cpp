// Decoding of the predefined structure types: each type's fields are decoded one by one at their
// offsets in the structure, their variable data following in decoding order.
#include <cstddef>
#include <cstring>
#include <utility>

#include <support/lasterror.h>

#include "predefined_codec.h"

namespace zt::capi {

using namespace ber;
using Target = ASN1DecodeTarget;

namespace {

constexpr BYTE kSequence = 0x30;
constexpr DWORD kToBeSignedFlag = 0x2;  // CRYPT_DECODE_TO_BE_SIGNED_FLAG

// The shared reason-code extension of CRL entries: values and texts that the blocks point to.
const BYTE CRLr[11][3] = {{0x0A, 0x01, 0x00}, {0x0A, 0x01, 0x01}, {0x0A, 0x01, 0x02}, {0x0A, 0x01, 0x03},
                          {0x0A, 0x01, 0x04}, {0x0A, 0x01, 0x05}, {0x0A, 0x01, 0x06}, {0x0A, 0x01, 0x07},
                          {0x0A, 0x01, 0x08}, {0x0A, 0x01, 0x09}, {0x0A, 0x01, 0x0A}};
const BYTE Entrys21[13] = {0x30, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01};
const BYTE oid21[11] = {0x30, 0x0A, 0x06, 0x03, 0x55, 0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01};
const char kReasonCodeOid[] = "2.5.29.21";
constexpr BYTE kMaxSharedReason = 10;

// Decodes into the field at offset of the structure that starts at the target's pFixed; the field's
// variable data go on where the structure's left off.
template <class Decode>
bool at(Target &structure, size_t offset, DWORD size, Decode &&decode) {
    Target field{0, nullptr, structure.cbVar, structure.pVar};
    if (!is_sizing(structure)) {
        if (structure.pFixed == nullptr || structure.cbFixed < offset + size) return false;
        field.cbFixed = size;
        field.pFixed = structure.pFixed + offset;
    }
    if (!decode(field)) return false;
    structure.cbVar = field.cbVar;
    structure.pVar = field.pVar;
    return true;
}

auto simple(Input &input, BYTE tag, DWORD kind) {
    return [&input, tag, kind](Target &field) { return ASN1DecodeSimpleEx(&input, tag, kind, &field) != FALSE; };
}

auto dword(DWORD value) {
    return [value](Target &field) { return put_dword(field, value); };
}

BYTE next_identifier(const Input &input) { return input.length != 0 ? input.data[0] : 0; }

// A SEQUENCE's content; an exhausted input reads as an empty SEQUENCE.
bool sequence(Input &input, Input &content) {
    if (input.length != 0 && input.data[0] != kSequence) return false;
    return ASN1StartDecodeConstructed(0x10, nullptr, &content, &input) != FALSE;
}

bool element(Input &input, Element &out) { return ASN1GetObject(&input, &out) != FALSE; }

// A signed 32-bit number of 1 to 4 content octets.
bool small_number(const Element &number, DWORD &value) {
    if (number.length < 1 || number.length > 4) return false;
    value = number.content[0] & 0x80 ? 0xFFFFFFFFu : 0;
    for (DWORD i = 0; i < number.length; ++i) value = value << 8 | number.content[i];
    return true;
}

bool algorithm(Input &input, Target &field) {
    Input content{};
    return sequence(input, content) && at(field, 0, 8, simple(content, kAnyTag, kOidToText)) &&
           at(field, 8, 16, simple(content, kAnyTag, kElement));
}

bool public_key_info(Input &input, Target &field) {
    Input content{};
    return sequence(input, content) && at(field, 0, 24, [&](Target &f) { return algorithm(content, f); }) &&
           at(field, 24, 24, simple(content, kAnyTag, kBits));
}

auto list(Input &input, BYTE tag, DWORD entry_size, ElementDecoder decoder) {
    return [&input, tag, entry_size, decoder](Target &field) {
        return ASN1DecodeConstructedList(&input, &field, tag, entry_size, decoder) != FALSE;
    };
}

BOOL DecodeExtension(Input *input, Target *entry) {
    Input content{};
    return sequence(*input, content) && at(*entry, 0, 8, simple(content, kAnyTag, kOidToText)) &&
           at(*entry, 8, 4, simple(content, 1, kBoolean)) && at(*entry, 16, 16, simple(content, kAnyTag, kOctetString));
}

bool extensions(Input &input, Target &field) {
    return list(input, 0x10, sizeof(CERT_EXTENSION), DecodeExtension)(field);
}

BOOL ASN1DecodeAltNameEntry(Input *input, Target *entry) {
    Element name{};
    Input probe = *input;
    if (input->length == 0 || !element(probe, name)) return FALSE;
    if (!at(*entry, 0, 4, dword(name.tag_number + 1u))) return FALSE;
    switch (name.tag_number) {
    case 0: {
        if (name.start[0] != 0xA0) return FALSE;
        Input inner{name.length, name.content};
        BYTE *other = nullptr;
        if (!reserve_var(*entry, sizeof(CERT_OTHER_NAME), other)) return FALSE;
        Target placed{other != nullptr ? static_cast<DWORD>(sizeof(CERT_OTHER_NAME)) : 0, other, entry->cbVar,
                      entry->pVar};
        if (other != nullptr) memset(other, 0, sizeof(CERT_OTHER_NAME));
        if (!at(placed, 0, 8, simple(inner, kAnyTag, kOidToText)) ||
            !at(placed, 8, 16, simple(inner, kAnyTag, kContent)))
            return FALSE;
        entry->cbVar = placed.cbVar;
        entry->pVar = placed.pVar;
        *input = probe;
        return at(*entry, 8, 8, [other](Target &f) { return put_pointer(f, other); });
    }
    case 1:
    case 2:
    case 6:
        return at(*entry, 8, 8, simple(*input, kAnyTag, kWideString));
    case 4:
    case 7:
        return at(*entry, 8, 16, simple(*input, kAnyTag, kContent));
    case 8:
        return at(*entry, 8, 8, simple(*input, kAnyTag, kOidToText));
    default:
        return FALSE;
    }
}

auto alt_names(Input &input, BYTE tag) { return list(input, tag, sizeof(CERT_ALT_NAME_ENTRY), ASN1DecodeAltNameEntry); }

BOOL ASN1DecodeRDNAttr(Input *input, Target *entry) {
    Input content{};
    return sequence(*input, content) && at(*entry, 0, 8, simple(content, kAnyTag, kOidToText)) &&
           at(*entry, 8, 24, simple(content, kAnyTag, kNameValue));
}

BOOL ASN1DecodeRDN(Input *input, Target *entry) {
    return ASN1DecodeConstructedList(input, entry, 0x11, sizeof(CERT_RDN_ATTR), ASN1DecodeRDNAttr);
}

BOOL ASN1DecodeAuthAccessInfoEntry(Input *input, Target *entry) {
    Input content{};
    return sequence(*input, content) && at(*entry, 0, 8, simple(content, kAnyTag, kOidToText)) &&
           at(*entry, 8, 24, [&](Target &f) { return ASN1DecodeAltNameEntry(&content, &f) != FALSE; });
}

BOOL DecodeCryptAttributes(Input *input, Target *entry) {
    Input content{};
    if (!sequence(*input, content) || !at(*entry, 0, 8, simple(content, kAnyTag, kOidToText))) return FALSE;
    if (next_identifier(content) != 0x31) return FALSE;
    return at(*entry, 8, 16, list(content, 0x11, sizeof(CRYPT_ATTR_BLOB), DecodeDERBlob));
}

// The reason-code extension in its shared form: the entry points to the program's constants.
bool shared_reason(Target &extension, BYTE reason) {
    if (reason > kMaxSharedReason) return false;
    return at(extension, 0, 8, [](Target &f) { return put_pointer(f, kReasonCodeOid); }) &&
           at(extension, 8, 4, dword(FALSE)) && at(extension, 16, 4, dword(3)) &&
           at(extension, 24, 8, [reason](Target &f) { return put_pointer(f, CRLr[reason]); });
}

BOOL DecodeCRLEntryExtension(Input *input, Target *entry) {
    if (input->length == sizeof oid21 + 1 && memcmp(input->data, oid21, sizeof oid21) == 0) {
        if (!shared_reason(*entry, input->data[sizeof oid21])) return FALSE;
        input->data += input->length;
        input->length = 0;
        return TRUE;
    }
    return DecodeExtension(input, entry);
}

BOOL DecodeCRLEntry(Input *input, Target *entry) {
    Input content{};
    if (next_identifier(*input) != kSequence || !sequence(*input, content) || next_identifier(content) != 0x02)
        return FALSE;
    if (!at(*entry, 0, 16, simple(content, kAnyTag, kMultiByteInteger)) ||
        !at(*entry, 16, 8, [&](Target &f) { return ASN1DecodeChoiceOfTime(&content, &f, FALSE) != FALSE; }))
        return FALSE;
    if (content.length == sizeof Entrys21 + 1 && memcmp(content.data, Entrys21, sizeof Entrys21) == 0) {
        const BYTE reason = content.data[sizeof Entrys21];
        BYTE *extension = nullptr;
        if (reason > kMaxSharedReason || !reserve_var(*entry, sizeof(CERT_EXTENSION), extension)) return FALSE;
        Target placed{extension != nullptr ? static_cast<DWORD>(sizeof(CERT_EXTENSION)) : 0, extension, 0, nullptr};
        if (extension != nullptr && !shared_reason(placed, reason)) return FALSE;
        return at(*entry, 24, 4, dword(1)) &&
               at(*entry, 32, 8, [extension](Target &f) { return put_pointer(f, extension); });
    }
    return at(*entry, 24, 16, list(content, 0x10, sizeof(CERT_EXTENSION), DecodeCRLEntryExtension));
}

bool certificate_version(Input &tbs, Target &structure) {
    if (next_identifier(tbs) != 0xA0) return true;  // version 1: zero
    if (tbs.length < 5 || tbs.data[1] != 0x03 || tbs.data[2] != 0x02 || tbs.data[3] != 0x01) return false;
    const BYTE version = tbs.data[4];
    tbs.data += 5;
    tbs.length -= 5;
    return at(structure, offsetof(CERT_INFO, dwVersion), 4, dword(version));
}

bool decode_certificate_info(Input &input, Target &s) {
    Input tbs{}, validity{};
    if (!sequence(input, tbs) || !certificate_version(tbs, s) ||
        !at(s, offsetof(CERT_INFO, SerialNumber), 16, simple(tbs, kAnyTag, kMultiByteInteger)) ||
        !at(s, offsetof(CERT_INFO, SignatureAlgorithm), 24, [&](Target &f) { return algorithm(tbs, f); }) ||
        !at(s, offsetof(CERT_INFO, Issuer), 16, simple(tbs, kAnyTag, kElement)) || !sequence(tbs, validity) ||
        !at(s, offsetof(CERT_INFO, NotBefore), 8,
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&validity, &f, FALSE) != FALSE; }) ||
        !at(s, offsetof(CERT_INFO, NotAfter), 8,
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&validity, &f, FALSE) != FALSE; }) ||
        !at(s, offsetof(CERT_INFO, Subject), 16, simple(tbs, kAnyTag, kElement)) ||
        !at(s, offsetof(CERT_INFO, SubjectPublicKeyInfo), 48, [&](Target &f) { return public_key_info(tbs, f); }) ||
        !at(s, offsetof(CERT_INFO, IssuerUniqueId), 24, simple(tbs, 1, kBits)) ||
        !at(s, offsetof(CERT_INFO, SubjectUniqueId), 24, simple(tbs, 2, kBits)))
        return false;
    if (next_identifier(tbs) != 0xA3) return true;
    Input wrapped{};
    if (!ASN1StartDecodeConstructed(0x83, nullptr, &wrapped, &tbs)) return false;
    return at(s, offsetof(CERT_INFO, cExtension), 16, [&](Target &f) { return extensions(wrapped, f); });
}

bool decode_crl_info(Input &input, Target &s) {
    Input tbs{};
    if (!sequence(input, tbs)) return false;
    if ((next_identifier(tbs) & 0x1F) == 0x02 && !at(s, offsetof(CRL_INFO, dwVersion), 4, simple(tbs, 2, kInteger)))
        return false;
    if (!at(s, offsetof(CRL_INFO, SignatureAlgorithm), 24, [&](Target &f) { return algorithm(tbs, f); }) ||
        !at(s, offsetof(CRL_INFO, Issuer), 16, simple(tbs, kAnyTag, kElement)) ||
        !at(s, offsetof(CRL_INFO, ThisUpdate), 8,
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&tbs, &f, FALSE) != FALSE; }) ||
        !at(s, offsetof(CRL_INFO, NextUpdate), 8,
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&tbs, &f, TRUE) != FALSE; }))
        return false;
    if (next_identifier(tbs) == kSequence &&
        !at(s, offsetof(CRL_INFO, cCRLEntry), 16, list(tbs, 0x10, sizeof(CRL_ENTRY), DecodeCRLEntry)))
        return false;
    if (tbs.length == 0) return true;
    Input wrapped{};
    if (next_identifier(tbs) != 0xA0 || !ASN1StartDecodeConstructed(0x80, nullptr, &wrapped, &tbs)) return false;
    return at(s, offsetof(CRL_INFO, cExtension), 16, [&](Target &f) { return extensions(wrapped, f); });
}

bool decode_request_info(Input &input, Target &s) {
    Input info{};
    return sequence(input, info) && at(s, offsetof(CERT_REQUEST_INFO, dwVersion), 4, simple(info, 2, kInteger)) &&
           at(s, offsetof(CERT_REQUEST_INFO, Subject), 16, simple(info, kAnyTag, kElement)) &&
           at(s, offsetof(CERT_REQUEST_INFO, SubjectPublicKeyInfo), 48,
              [&](Target &f) { return public_key_info(info, f); }) &&
           at(s, offsetof(CERT_REQUEST_INFO, cAttribute), 16,
              list(info, 0x80, sizeof(CRYPT_ATTRIBUTE), DecodeCryptAttributes));
}

bool decode_signed_content(Input &input, Target &s) {
    Input content{};
    return sequence(input, content) && at(s, 0, 16, simple(content, kAnyTag, kElement)) &&
           at(s, 16, 24, [&](Target &f) { return algorithm(content, f); }) &&
           at(s, 40, 24, simple(content, kAnyTag, kBits));
}

bool decode_basic_constraints(Input &input, Target &s) {
    Input content{};
    if (!sequence(input, content)) return false;
    if (next_identifier(content) == 0x01) {
        Element ca{};
        if (!element(content, ca) || !at(s, 0, 4, dword(ca.length > 0 && ca.content[0] != 0 ? TRUE : FALSE)))
            return false;
    }
    if (next_identifier(content) != 0x02) return true;
    Element length{};
    DWORD value = 0;
    return element(content, length) && small_number(length, value) && at(s, 4, 4, dword(TRUE)) &&
           at(s, 8, 4, dword(value));
}

bool decode_authority_key_id2(Input &input, Target &s) {
    Input content{};
    if (!sequence(input, content)) return false;
    if (content.length == 0) return true;
    const BYTE first = content.data[0] & ~kConstructed;
    if (first != 0x80 && first != 0x81 && first != 0x82) return false;
    if ((next_identifier(content) & ~kConstructed) == 0x80 &&
        !at(s, offsetof(CERT_AUTHORITY_KEY_ID2_INFO, KeyId), 16, simple(content, 0, kOctetString)))
        return false;
    if ((next_identifier(content) & ~kConstructed) == 0x81 &&
        !at(s, offsetof(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertIssuer), 16, alt_names(content, 0x81)))
        return false;
    if ((next_identifier(content) & ~kConstructed) == 0x82 &&
        !at(s, offsetof(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertSerialNumber), 16,
            simple(content, 2, kMultiByteInteger)))
        return false;
    return true;
}

bool decode_policy_constraints(Input &input, Target &s) {
    Input content{};
    if (!sequence(input, content)) return false;
    for (const auto &[tag, offset] : {std::pair<BYTE, size_t>{0x80, 0}, {0x81, 8}}) {
        if ((next_identifier(content) & ~kConstructed) != tag) continue;
        Element skip{};
        DWORD value = 0;
        if (!element(content, skip) || !small_number(skip, value) || !at(s, offset, 4, dword(TRUE)) ||
            !at(s, offset + 4, 4, dword(value)))
            return false;
    }
    return true;
}

bool decode_type(uintptr_t type, Input &input, Target &s) {
    switch (type) {
    case 1:
        return decode_signed_content(input, s);
    case 2:
        return decode_certificate_info(input, s);
    case 3:
        return decode_crl_info(input, s);
    case 4:
        return decode_request_info(input, s);
    case 5:
        return extensions(input, s);
    case 6:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kNameValue, &s);
    case 7:
        return list(input, 0x10, sizeof(CERT_RDN), ASN1DecodeRDN)(s);
    case 8:
        return public_key_info(input, s);
    case 9: {
        Input content{};
        return sequence(input, content) && at(s, 0, 16, simple(content, 0, kOctetString)) &&
               at(s, 16, 16, simple(content, 1, kOctetString)) && at(s, 32, 16, simple(content, 2, kMultiByteInteger));
    }
    case 12:
        return alt_names(input, 0x10)(s);
    case 14:
    case 26:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kBits, &s);
    case 15:
        return decode_basic_constraints(input, s);
    case 17:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kUtcTime, &s);
    case 25:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kOctetString, &s);
    case 27:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kInteger, &s);
    case 28:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kMultiByteInteger, &s);
    case 29:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kEnumerated, &s);
    case 30:
        return ASN1DecodeChoiceOfTime(&input, &s, FALSE);
    case 31:
        return decode_authority_key_id2(input, s);
    case 32:
        return list(input, 0x10, sizeof(CERT_ACCESS_DESCRIPTION), ASN1DecodeAuthAccessInfoEntry)(s);
    case 34:
        return list(input, 0x10, sizeof(CRYPT_DER_BLOB), DecodeDERBlob)(s);
    case 36:
        return list(input, 0x10, sizeof(LPSTR), DecodeOIDToString)(s);
    case 57:
        return decode_policy_constraints(input, s);
    case kContent:
    case kElement:
    case kGeneralizedTime:
        return ASN1DecodeSimpleEx(&input, kAnyTag, static_cast<DWORD>(type), &s);
    default:
        return false;
    }
}

// Types 2 to 4 may come as the whole signed object: the to-be-signed part is then its first element.
bool unwrap_signed(uintptr_t type, DWORD flags, Input &input) {
    if ((type != 2 && type != 3 && type != 4) || (flags & kToBeSignedFlag) != 0) return true;
    Input outer = input, content{};
    if (next_identifier(outer) != kSequence || !ASN1StartDecodeConstructed(0x10, nullptr, &content, &outer) ||
        content.length == 0)
        return false;
    if (content.data[0] != kSequence) return true;
    if (type == 3) {
        Input inner = content, tbs{};
        if (!ASN1StartDecodeConstructed(0x10, nullptr, &tbs, &inner)) return false;
        if (tbs.length == 0 || (tbs.data[0] != 0x02 && tbs.data[0] != kSequence)) return true;
    }
    input = content;
    return true;
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

}  // namespace

uintptr_t predefined_numeric_type(LPCSTR lpszStructType) {
    const auto value = reinterpret_cast<uintptr_t>(lpszStructType);
    if (value < 0x10000) return value;
    if (strcmp(lpszStructType, "2.5.29.14") == 0) return 25;
    if (strcmp(lpszStructType, "2.5.29.20") == 0) return 27;
    if (strcmp(lpszStructType, "2.5.29.21") == 0) return 29;
    return 0;
}

DWORD predefined_structure_size(LPCSTR lpszStructType) {
    switch (predefined_numeric_type(lpszStructType)) {
    case 1:
        return sizeof(CERT_SIGNED_CONTENT_INFO);
    case 2:
        return sizeof(CERT_INFO);
    case 3:
        return sizeof(CRL_INFO);
    case 4:
        return sizeof(CERT_REQUEST_INFO);
    case 5:
    case 7:
    case 12:
    case 32:
    case 34:
    case 36:
        return 16;
    case 6:
        return sizeof(CERT_NAME_VALUE);
    case 8:
        return sizeof(CERT_PUBLIC_KEY_INFO);
    case 9:
    case 31:
        return 48;
    case 14:
    case 26:
        return sizeof(CRYPT_BIT_BLOB);
    case 15:
        return sizeof(CERT_BASIC_CONSTRAINTS2_INFO);
    case 17:
    case 30:
    case kGeneralizedTime:
        return sizeof(FILETIME);
    case 25:
    case 28:
    case kContent:
    case kElement:
        return 16;
    case 27:
    case 29:
        return 4;
    case 57:
        return sizeof(CERT_POLICY_CONSTRAINTS_INFO);
    default:
        return 0;
    }
}

BOOL KvDecodeObjectInternal(LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded, Target *target) {
    Input input{cbEncoded, pbEncoded};
    return decode_type(predefined_numeric_type(lpszStructType), input, *target) ? TRUE : FALSE;
}

BOOL KvDecodeObject(BOOL fSinglePass, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                    void *pvStructInfo, DWORD *pcbStructInfo) {
    const DWORD structure_size = predefined_structure_size(lpszStructType);
    if (pcbStructInfo == nullptr || structure_size == 0 || (pbEncoded == nullptr && cbEncoded != 0))
        return fail(CRYPT_E_ASN1_ERROR);
    Input input{cbEncoded, pbEncoded};
    if (!unwrap_signed(predefined_numeric_type(lpszStructType), dwFlags, input)) return fail(CRYPT_E_ASN1_ERROR);
    DWORD bound = *pcbStructInfo;
    if (!fSinglePass || pvStructInfo == nullptr) {
        Target sizing{0, nullptr, 0, nullptr};
        if (!KvDecodeObjectInternal(lpszStructType, input.data, input.length, &sizing) ||
            uint64_t{structure_size} + sizing.cbVar > UINT32_MAX)
            return fail(CRYPT_E_ASN1_ERROR);
        const DWORD size = structure_size + sizing.cbVar;
        if (pvStructInfo == nullptr || *pcbStructInfo < size) {
            *pcbStructInfo = size;
            return pvStructInfo == nullptr ? TRUE : fail(ERROR_MORE_DATA);
        }
        *pcbStructInfo = size;
        bound = size;
    }
    Target filling{0, nullptr, bound, static_cast<BYTE *>(pvStructInfo)};
    BYTE *structure = nullptr;
    if (!reserve_var(filling, structure_size, structure)) return fail(CRYPT_E_ASN1_ERROR);
    memset(structure, 0, structure_size);
    Target fields{structure_size, structure, filling.cbVar, filling.pVar};
    if (!KvDecodeObjectInternal(lpszStructType, input.data, input.length, &fields)) return fail(CRYPT_E_ASN1_ERROR);
    return TRUE;
}

}  // namespace zt::capi
