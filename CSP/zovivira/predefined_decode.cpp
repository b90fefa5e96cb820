// Decoding of the predefined structure types: each type's fields are decoded one by one at their
// offsets in the structure, their variable data following in decoding order.
#include <cstddef>
#include <cstring>
#include <utility>

#include <support/lasterror.h>

#include "fail.h"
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

// A field of a structure that a decoder fills, placed by the structure's own layout: one member, or the members
// from first to last with the padding between them (a count and its array, a value type and its value).
struct Field {
    size_t offset;
    DWORD size;
};
#define FIELD(Type, member) (Field{offsetof(Type, member), sizeof(Type::member)})
#define FIELDS(Type, first, last) \
    (Field{offsetof(Type, first), offsetof(Type, last) + sizeof(Type::last) - offsetof(Type, first)})

// Decodes into the field of the structure that starts at the target's pFixed; the field's variable data go on
// where the structure's left off.
template <class Decode>
bool At(Target &structure, Field place, Decode &&decode) {
    Target field{0, nullptr, structure.cbVar, structure.pVar};
    if (!IsSizing(structure)) {
        if (structure.pFixed == nullptr || structure.cbFixed < place.offset + place.size) return false;
        field.cbFixed = place.size;
        field.pFixed = structure.pFixed + place.offset;
    }
    if (!decode(field)) return false;
    structure.cbVar = field.cbVar;
    structure.pVar = field.pVar;
    return true;
}

auto Simple(Input &input, BYTE tag, DWORD kind) {
    return [&input, tag, kind](Target &field) { return ASN1DecodeSimpleEx(&input, tag, kind, &field) != FALSE; };
}

auto Dword(DWORD value) {
    return [value](Target &field) { return PutDword(field, value); };
}

BYTE NextIdentifier(const Input &input) { return input.length != 0 ? input.data[0] : 0; }

// A SEQUENCE's content; an exhausted input reads as an empty SEQUENCE.
bool Sequence(Input &input, Input &content) {
    if (input.length != 0 && input.data[0] != kSequence) return false;
    return ASN1StartDecodeConstructed(0x10, nullptr, &content, &input) != FALSE;
}

bool ReadElement(Input &input, Element &out) { return ASN1GetObject(&input, &out) != FALSE; }

// A signed 32-bit number of 1 to 4 content octets.
bool SmallNumber(const Element &number, DWORD &value) {
    if (number.length < 1 || number.length > 4) return false;
    value = number.content[0] & 0x80 ? 0xFFFFFFFFu : 0;
    for (DWORD i = 0; i < number.length; ++i) value = value << 8 | number.content[i];
    return true;
}

bool Algorithm(Input &input, Target &field) {
    Input content{};
    return Sequence(input, content) &&
           At(field, FIELD(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), Simple(content, kAnyTag, kOidToText)) &&
           At(field, FIELD(CRYPT_ALGORITHM_IDENTIFIER, Parameters), Simple(content, kAnyTag, kElement));
}

bool PublicKeyInfo(Input &input, Target &field) {
    Input content{};
    return Sequence(input, content) &&
           At(field, FIELD(CERT_PUBLIC_KEY_INFO, Algorithm), [&](Target &f) { return Algorithm(content, f); }) &&
           At(field, FIELD(CERT_PUBLIC_KEY_INFO, PublicKey), Simple(content, kAnyTag, kBits));
}

auto List(Input &input, BYTE tag, DWORD entry_size, ElementDecoder decoder) {
    return [&input, tag, entry_size, decoder](Target &field) {
        return ASN1DecodeConstructedList(&input, &field, tag, entry_size, decoder) != FALSE;
    };
}

BOOL DecodeExtension(Input *input, Target *entry) {
    Input content{};
    return Sequence(*input, content) &&
           At(*entry, FIELD(CERT_EXTENSION, pszObjId), Simple(content, kAnyTag, kOidToText)) &&
           At(*entry, FIELD(CERT_EXTENSION, fCritical), Simple(content, 1, kBoolean)) &&
           At(*entry, FIELD(CERT_EXTENSION, Value), Simple(content, kAnyTag, kOctetString));
}

bool Extensions(Input &input, Target &field) {
    return List(input, 0x10, sizeof(CERT_EXTENSION), DecodeExtension)(field);
}

BOOL ASN1DecodeAltNameEntry(Input *input, Target *entry) {
    Element name{};
    Input probe = *input;
    if (input->length == 0 || !ReadElement(probe, name)) return FALSE;
    if (!At(*entry, FIELD(CERT_ALT_NAME_ENTRY, dwAltNameChoice), Dword(name.tag_number + 1u))) return FALSE;
    switch (name.tag_number) {
    case 0: {
        if (name.start[0] != 0xA0) return FALSE;
        Input inner{name.length, name.content};
        BYTE *other = nullptr;
        if (!ReserveVar(*entry, sizeof(CERT_OTHER_NAME), other)) return FALSE;
        Target placed{other != nullptr ? static_cast<DWORD>(sizeof(CERT_OTHER_NAME)) : 0, other, entry->cbVar,
                      entry->pVar};
        if (other != nullptr) memset(other, 0, sizeof(CERT_OTHER_NAME));
        if (!At(placed, FIELD(CERT_OTHER_NAME, pszObjId), Simple(inner, kAnyTag, kOidToText)) ||
            !At(placed, FIELD(CERT_OTHER_NAME, Value), Simple(inner, kAnyTag, kContent)))
            return FALSE;
        entry->cbVar = placed.cbVar;
        entry->pVar = placed.pVar;
        *input = probe;
        return At(*entry, FIELD(CERT_ALT_NAME_ENTRY, pOtherName), [other](Target &f) { return PutPointer(f, other); });
    }
    case 1:
    case 2:
    case 6:
        // Names are held as NUL-terminated text: one with a zero octet would read as a shorter name.
        if (memchr(name.content, 0, name.length) != nullptr) return FALSE;
        return At(*entry, FIELD(CERT_ALT_NAME_ENTRY, pwszDNSName), Simple(*input, kAnyTag, kWideString));
    case 4:
    case 7:
        return At(*entry, FIELD(CERT_ALT_NAME_ENTRY, DirectoryName), Simple(*input, kAnyTag, kContent));
    case 8:
        return At(*entry, FIELD(CERT_ALT_NAME_ENTRY, pszRegisteredID), Simple(*input, kAnyTag, kOidToText));
    default:
        return FALSE;
    }
}

auto AltNames(Input &input, BYTE tag) { return List(input, tag, sizeof(CERT_ALT_NAME_ENTRY), ASN1DecodeAltNameEntry); }

BOOL ASN1DecodeRDNAttr(Input *input, Target *entry) {
    Input content{};
    return Sequence(*input, content) &&
           At(*entry, FIELD(CERT_RDN_ATTR, pszObjId), Simple(content, kAnyTag, kOidToText)) &&
           At(*entry, FIELDS(CERT_RDN_ATTR, dwValueType, Value), Simple(content, kAnyTag, kNameValue));
}

BOOL ASN1DecodeRDN(Input *input, Target *entry) {
    return ASN1DecodeConstructedList(input, entry, 0x11, sizeof(CERT_RDN_ATTR), ASN1DecodeRDNAttr);
}

BOOL ASN1DecodeAuthAccessInfoEntry(Input *input, Target *entry) {
    Input content{};
    return Sequence(*input, content) &&
           At(*entry, FIELD(CERT_ACCESS_DESCRIPTION, pszAccessMethod), Simple(content, kAnyTag, kOidToText)) &&
           At(*entry, FIELD(CERT_ACCESS_DESCRIPTION, AccessLocation),
              [&](Target &f) { return ASN1DecodeAltNameEntry(&content, &f) != FALSE; });
}

BOOL DecodeCryptAttributes(Input *input, Target *entry) {
    Input content{};
    if (!Sequence(*input, content) ||
        !At(*entry, FIELD(CRYPT_ATTRIBUTE, pszObjId), Simple(content, kAnyTag, kOidToText)))
        return FALSE;
    if (NextIdentifier(content) != 0x31) return FALSE;
    return At(*entry, FIELDS(CRYPT_ATTRIBUTE, cValue, rgValue),
              List(content, 0x11, sizeof(CRYPT_ATTR_BLOB), DecodeDERBlob));
}

// The reason-code extension in its shared form: the entry points to the program's constants.
bool SharedReason(Target &extension, BYTE reason) {
    if (reason > kMaxSharedReason) return false;
    return At(extension, FIELD(CERT_EXTENSION, pszObjId), [](Target &f) { return PutPointer(f, kReasonCodeOid); }) &&
           At(extension, FIELD(CERT_EXTENSION, fCritical), Dword(FALSE)) &&
           At(extension, FIELD(CERT_EXTENSION, Value.cbData), Dword(sizeof CRLr[reason])) &&
           At(extension, FIELD(CERT_EXTENSION, Value.pbData),
              [reason](Target &f) { return PutPointer(f, CRLr[reason]); });
}

BOOL DecodeCRLEntryExtension(Input *input, Target *entry) {
    if (input->length == sizeof oid21 + 1 && memcmp(input->data, oid21, sizeof oid21) == 0) {
        if (!SharedReason(*entry, input->data[sizeof oid21])) return FALSE;
        input->data += input->length;
        input->length = 0;
        return TRUE;
    }
    return DecodeExtension(input, entry);
}

BOOL DecodeCRLEntry(Input *input, Target *entry) {
    Input content{};
    if (NextIdentifier(*input) != kSequence || !Sequence(*input, content) || NextIdentifier(content) != 0x02)
        return FALSE;
    if (!At(*entry, FIELD(CRL_ENTRY, SerialNumber), Simple(content, kAnyTag, kMultiByteInteger)) ||
        !At(*entry, FIELD(CRL_ENTRY, RevocationDate),
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&content, &f, FALSE) != FALSE; }))
        return FALSE;
    if (content.length == sizeof Entrys21 + 1 && memcmp(content.data, Entrys21, sizeof Entrys21) == 0) {
        const BYTE reason = content.data[sizeof Entrys21];
        BYTE *extension = nullptr;
        if (reason > kMaxSharedReason || !ReserveVar(*entry, sizeof(CERT_EXTENSION), extension)) return FALSE;
        Target placed{extension != nullptr ? static_cast<DWORD>(sizeof(CERT_EXTENSION)) : 0, extension, 0, nullptr};
        if (extension != nullptr && !SharedReason(placed, reason)) return FALSE;
        return At(*entry, FIELD(CRL_ENTRY, cExtension), Dword(1)) &&
               At(*entry, FIELD(CRL_ENTRY, rgExtension), [extension](Target &f) { return PutPointer(f, extension); });
    }
    return At(*entry, FIELDS(CRL_ENTRY, cExtension, rgExtension),
              List(content, 0x10, sizeof(CERT_EXTENSION), DecodeCRLEntryExtension));
}

bool CertificateVersion(Input &tbs, Target &structure) {
    if (NextIdentifier(tbs) != 0xA0) return true;  // version 1: zero
    if (tbs.length < 5 || tbs.data[1] != 0x03 || tbs.data[2] != 0x02 || tbs.data[3] != 0x01) return false;
    const BYTE version = tbs.data[4];
    tbs.data += 5;
    tbs.length -= 5;
    return At(structure, FIELD(CERT_INFO, dwVersion), Dword(version));
}

bool DecodeCertificateInfo(Input &input, Target &s) {
    Input tbs{}, validity{};
    if (!Sequence(input, tbs) || !CertificateVersion(tbs, s) ||
        !At(s, FIELD(CERT_INFO, SerialNumber), Simple(tbs, kAnyTag, kMultiByteInteger)) ||
        !At(s, FIELD(CERT_INFO, SignatureAlgorithm), [&](Target &f) { return Algorithm(tbs, f); }) ||
        !At(s, FIELD(CERT_INFO, Issuer), Simple(tbs, kAnyTag, kElement)) || !Sequence(tbs, validity) ||
        !At(s, FIELD(CERT_INFO, NotBefore),
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&validity, &f, FALSE) != FALSE; }) ||
        !At(s, FIELD(CERT_INFO, NotAfter),
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&validity, &f, FALSE) != FALSE; }) ||
        !At(s, FIELD(CERT_INFO, Subject), Simple(tbs, kAnyTag, kElement)) ||
        !At(s, FIELD(CERT_INFO, SubjectPublicKeyInfo), [&](Target &f) { return PublicKeyInfo(tbs, f); }) ||
        !At(s, FIELD(CERT_INFO, IssuerUniqueId), Simple(tbs, 1, kBits)) ||
        !At(s, FIELD(CERT_INFO, SubjectUniqueId), Simple(tbs, 2, kBits)))
        return false;
    if (NextIdentifier(tbs) != 0xA3) return true;
    Input wrapped{};
    if (!ASN1StartDecodeConstructed(0x83, nullptr, &wrapped, &tbs)) return false;
    return At(s, FIELDS(CERT_INFO, cExtension, rgExtension), [&](Target &f) { return Extensions(wrapped, f); });
}

bool DecodeCrlInfo(Input &input, Target &s) {
    Input tbs{};
    if (!Sequence(input, tbs)) return false;
    if ((NextIdentifier(tbs) & 0x1F) == 0x02 && !At(s, FIELD(CRL_INFO, dwVersion), Simple(tbs, 2, kInteger)))
        return false;
    if (!At(s, FIELD(CRL_INFO, SignatureAlgorithm), [&](Target &f) { return Algorithm(tbs, f); }) ||
        !At(s, FIELD(CRL_INFO, Issuer), Simple(tbs, kAnyTag, kElement)) ||
        !At(s, FIELD(CRL_INFO, ThisUpdate),
            [&](Target &f) { return ASN1DecodeChoiceOfTime(&tbs, &f, FALSE) != FALSE; }) ||
        !At(s, FIELD(CRL_INFO, NextUpdate), [&](Target &f) { return ASN1DecodeChoiceOfTime(&tbs, &f, TRUE) != FALSE; }))
        return false;
    if (NextIdentifier(tbs) == kSequence &&
        !At(s, FIELDS(CRL_INFO, cCRLEntry, rgCRLEntry), List(tbs, 0x10, sizeof(CRL_ENTRY), DecodeCRLEntry)))
        return false;
    if (tbs.length == 0) return true;
    Input wrapped{};
    if (NextIdentifier(tbs) != 0xA0 || !ASN1StartDecodeConstructed(0x80, nullptr, &wrapped, &tbs)) return false;
    return At(s, FIELDS(CRL_INFO, cExtension, rgExtension), [&](Target &f) { return Extensions(wrapped, f); });
}

bool DecodeRequestInfo(Input &input, Target &s) {
    Input info{};
    return Sequence(input, info) && At(s, FIELD(CERT_REQUEST_INFO, dwVersion), Simple(info, 2, kInteger)) &&
           At(s, FIELD(CERT_REQUEST_INFO, Subject), Simple(info, kAnyTag, kElement)) &&
           At(s, FIELD(CERT_REQUEST_INFO, SubjectPublicKeyInfo), [&](Target &f) { return PublicKeyInfo(info, f); }) &&
           At(s, FIELDS(CERT_REQUEST_INFO, cAttribute, rgAttribute),
              List(info, 0x80, sizeof(CRYPT_ATTRIBUTE), DecodeCryptAttributes));
}

bool DecodeSignedContent(Input &input, Target &s) {
    Input content{};
    return Sequence(input, content) &&
           At(s, FIELD(CERT_SIGNED_CONTENT_INFO, ToBeSigned), Simple(content, kAnyTag, kElement)) &&
           At(s, FIELD(CERT_SIGNED_CONTENT_INFO, SignatureAlgorithm),
              [&](Target &f) { return Algorithm(content, f); }) &&
           At(s, FIELD(CERT_SIGNED_CONTENT_INFO, Signature), Simple(content, kAnyTag, kBits));
}

bool DecodeBasicConstraints(Input &input, Target &s) {
    Input content{};
    if (!Sequence(input, content)) return false;
    if (NextIdentifier(content) == 0x01) {
        Element ca{};
        if (!ReadElement(content, ca) ||
            !At(s, FIELD(CERT_BASIC_CONSTRAINTS2_INFO, fCA), Dword(ca.length > 0 && ca.content[0] != 0 ? TRUE : FALSE)))
            return false;
    }
    if (NextIdentifier(content) != 0x02) return true;
    Element length{};
    DWORD value = 0;
    return ReadElement(content, length) && SmallNumber(length, value) &&
           At(s, FIELD(CERT_BASIC_CONSTRAINTS2_INFO, fPathLenConstraint), Dword(TRUE)) &&
           At(s, FIELD(CERT_BASIC_CONSTRAINTS2_INFO, dwPathLenConstraint), Dword(value));
}

bool DecodeAuthorityKeyId2(Input &input, Target &s) {
    Input content{};
    if (!Sequence(input, content)) return false;
    if (content.length == 0) return true;
    const BYTE first = content.data[0] & ~kConstructed;
    if (first != 0x80 && first != 0x81 && first != 0x82) return false;
    if ((NextIdentifier(content) & ~kConstructed) == 0x80 &&
        !At(s, FIELD(CERT_AUTHORITY_KEY_ID2_INFO, KeyId), Simple(content, 0, kOctetString)))
        return false;
    if ((NextIdentifier(content) & ~kConstructed) == 0x81 &&
        !At(s, FIELD(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertIssuer), AltNames(content, 0x81)))
        return false;
    if ((NextIdentifier(content) & ~kConstructed) == 0x82 &&
        !At(s, FIELD(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertSerialNumber), Simple(content, 2, kMultiByteInteger)))
        return false;
    return true;
}

bool DecodePolicyConstraints(Input &input, Target &s) {
    Input content{};
    if (!Sequence(input, content)) return false;
    const struct {
        BYTE tag;
        Field present, skipCerts;
    } kConstraints[] = {
        {0x80, FIELD(CERT_POLICY_CONSTRAINTS_INFO, fRequireExplicitPolicy),
         FIELD(CERT_POLICY_CONSTRAINTS_INFO, dwRequireExplicitPolicySkipCerts)},
        {0x81, FIELD(CERT_POLICY_CONSTRAINTS_INFO, fInhibitPolicyMapping),
         FIELD(CERT_POLICY_CONSTRAINTS_INFO, dwInhibitPolicyMappingSkipCerts)},
    };
    for (const auto &constraint : kConstraints) {
        if ((NextIdentifier(content) & ~kConstructed) != constraint.tag) continue;
        Element skip{};
        DWORD value = 0;
        if (!ReadElement(content, skip) || !SmallNumber(skip, value) || !At(s, constraint.present, Dword(TRUE)) ||
            !At(s, constraint.skipCerts, Dword(value)))
            return false;
    }
    return true;
}

bool DecodeType(uintptr_t type, Input &input, Target &s) {
    switch (type) {
    case 1:
        return DecodeSignedContent(input, s);
    case 2:
        return DecodeCertificateInfo(input, s);
    case 3:
        return DecodeCrlInfo(input, s);
    case 4:
        return DecodeRequestInfo(input, s);
    case 5:
        return Extensions(input, s);
    case 6:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kNameValue, &s);
    case 7:
        return List(input, 0x10, sizeof(CERT_RDN), ASN1DecodeRDN)(s);
    case 8:
        return PublicKeyInfo(input, s);
    case 9: {
        Input content{};
        return Sequence(input, content) &&
               At(s, FIELD(CERT_AUTHORITY_KEY_ID_INFO, KeyId), Simple(content, 0, kOctetString)) &&
               At(s, FIELD(CERT_AUTHORITY_KEY_ID_INFO, CertIssuer), Simple(content, 1, kOctetString)) &&
               At(s, FIELD(CERT_AUTHORITY_KEY_ID_INFO, CertSerialNumber), Simple(content, 2, kMultiByteInteger));
    }
    case 12:
        return AltNames(input, 0x10)(s);
    case 14:
    case 26:
        return ASN1DecodeSimpleEx(&input, kAnyTag, kBits, &s);
    case 15:
        return DecodeBasicConstraints(input, s);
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
        return DecodeAuthorityKeyId2(input, s);
    case 32:
        return List(input, 0x10, sizeof(CERT_ACCESS_DESCRIPTION), ASN1DecodeAuthAccessInfoEntry)(s);
    case 34:
        return List(input, 0x10, sizeof(CRYPT_DER_BLOB), DecodeDERBlob)(s);
    case 36:
        return List(input, 0x10, sizeof(LPSTR), DecodeOIDToString)(s);
    case 57:
        return DecodePolicyConstraints(input, s);
    case kContent:
    case kElement:
    case kGeneralizedTime:
        return ASN1DecodeSimpleEx(&input, kAnyTag, static_cast<DWORD>(type), &s);
    default:
        return false;
    }
}

// Types 2 to 4 may come as the whole signed object: the to-be-signed part is then its first element.
bool UnwrapSigned(uintptr_t type, DWORD flags, Input &input) {
    if ((type != 2 && type != 3 && type != 4) || (flags & kToBeSignedFlag) != 0) return true;
    Input outer = input, content{};
    if (NextIdentifier(outer) != kSequence || !ASN1StartDecodeConstructed(0x10, nullptr, &content, &outer) ||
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

}  // namespace

uintptr_t PredefinedNumericType(LPCSTR lpszStructType) {
    const auto value = reinterpret_cast<uintptr_t>(lpszStructType);
    if (value < 0x10000) return value;
    if (strcmp(lpszStructType, "2.5.29.14") == 0) return 25;
    if (strcmp(lpszStructType, "2.5.29.20") == 0) return 27;
    if (strcmp(lpszStructType, "2.5.29.21") == 0) return 29;
    return 0;
}

DWORD PredefinedStructureSize(LPCSTR lpszStructType) {
    switch (PredefinedNumericType(lpszStructType)) {
    case 1:
        return sizeof(CERT_SIGNED_CONTENT_INFO);
    case 2:
        return sizeof(CERT_INFO);
    case 3:
        return sizeof(CRL_INFO);
    case 4:
        return sizeof(CERT_REQUEST_INFO);
    case 5:
        return sizeof(CERT_EXTENSIONS);
    case 7:
        return sizeof(CERT_NAME_INFO);
    case 12:
        return sizeof(CERT_ALT_NAME_INFO);
    case 32:
        return sizeof(CERT_AUTHORITY_INFO_ACCESS);
    case 34:
        return sizeof(CRYPT_SEQUENCE_OF_ANY);
    case 36:
        return sizeof(CERT_ENHKEY_USAGE);
    case 6:
        return sizeof(CERT_NAME_VALUE);
    case 8:
        return sizeof(CERT_PUBLIC_KEY_INFO);
    case 9:
        return sizeof(CERT_AUTHORITY_KEY_ID_INFO);
    case 31:
        return sizeof(CERT_AUTHORITY_KEY_ID2_INFO);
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
        return sizeof(CRYPT_DATA_BLOB);
    case 27:
    case 29:
        return sizeof(int);
    case 57:
        return sizeof(CERT_POLICY_CONSTRAINTS_INFO);
    default:
        return 0;
    }
}

BOOL KvDecodeObjectInternal(LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded, Target *target) {
    Input input{cbEncoded, pbEncoded};
    return DecodeType(PredefinedNumericType(lpszStructType), input, *target) ? TRUE : FALSE;
}

BOOL KvDecodeObject(BOOL fSinglePass, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                    void *pvStructInfo, DWORD *pcbStructInfo) {
    const DWORD structure_size = PredefinedStructureSize(lpszStructType);
    if (pcbStructInfo == nullptr || structure_size == 0 || (pbEncoded == nullptr && cbEncoded != 0))
        return Fail(CRYPT_E_ASN1_ERROR);
    Input input{cbEncoded, pbEncoded};
    if (!UnwrapSigned(PredefinedNumericType(lpszStructType), dwFlags, input)) return Fail(CRYPT_E_ASN1_ERROR);
    DWORD bound = *pcbStructInfo;
    if (!fSinglePass || pvStructInfo == nullptr) {
        Target sizing{0, nullptr, 0, nullptr};
        if (!KvDecodeObjectInternal(lpszStructType, input.data, input.length, &sizing) ||
            uint64_t{structure_size} + sizing.cbVar > UINT32_MAX)
            return Fail(CRYPT_E_ASN1_ERROR);
        const DWORD size = structure_size + sizing.cbVar;
        if (pvStructInfo == nullptr || *pcbStructInfo < size) {
            *pcbStructInfo = size;
            return pvStructInfo == nullptr ? TRUE : Fail(ERROR_MORE_DATA);
        }
        *pcbStructInfo = size;
        bound = size;
    }
    Target filling{0, nullptr, bound, static_cast<BYTE *>(pvStructInfo)};
    BYTE *structure = nullptr;
    if (!ReserveVar(filling, structure_size, structure)) return Fail(CRYPT_E_ASN1_ERROR);
    memset(structure, 0, structure_size);
    Target fields{structure_size, structure, filling.cbVar, filling.pVar};
    if (!KvDecodeObjectInternal(lpszStructType, input.data, input.length, &fields)) return Fail(CRYPT_E_ASN1_ERROR);
    return TRUE;
}

}  // namespace zt::capi
