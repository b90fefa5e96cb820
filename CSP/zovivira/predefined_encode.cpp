// Encoding of the predefined structure types in DER: every constructed element is measured by encoding
// its content once into a measuring output, then written in place; lists whose content is empty write
// nothing; blobs that already hold encoded elements are copied as they are.
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/supporttime.h>

#include "predefined_codec.h"
#include "zovivira/capi.h"

namespace zt::capi {

using namespace ber;

namespace {

constexpr BYTE kSequence = 0x10;
constexpr BYTE kSet = 0x11;
constexpr DWORD kAltNameCapacity = 512;  // bytes of a converted RFC 822 name, DNS name or URL

template <class T>
const T &as(const void *value) {
    return *static_cast<const T *>(value);
}

BOOL encode_elements(const BYTE *items, size_t stride, DWORD count, ContentEncoder element, Output *output) {
    for (DWORD i = 0; i < count; ++i)
        if (!element(items + i * stride, output)) return FALSE;
    return TRUE;
}

// A list under one header: measured element by element, nothing at all when the content is empty.
BOOL encode_list(BYTE tag, const void *items, size_t stride, DWORD count, ContentEncoder element, Output *output) {
    if (count != 0 && items == nullptr) return FALSE;
    const auto *bytes = static_cast<const BYTE *>(items);
    Output measured{0, nullptr};
    if (!encode_elements(bytes, stride, count, element, &measured)) return FALSE;
    if (measured.count == 0) return TRUE;
    if (!ASN1StartEncodeConstructed(tag, &measured, output)) return FALSE;
    if (measured.data == nullptr) return TRUE;
    return encode_elements(bytes, stride, count, element, &measured) && measured.count == 0;
}

// An element encoder that wraps a content encoder in a SEQUENCE.
template <ContentEncoder Content>
BOOL sequence_of(const void *value, Output *output) {
    return ASN1EncodeConstructed(kSequence, value, Content, output);
}

BOOL encode_oid(const char *oid, Output *output) {
    return oid != nullptr && ASN1EncodeSimple(6, kOidText, oid, output);
}

// Already encoded bytes as they are (an empty blob becomes NULL).
BOOL encode_as_is(const void *blob, Output *output) { return ASN1EncodeSimple(kAnyTag, kElement, blob, output); }

bool is_zero(const FILETIME &time) { return time.dwLowDateTime == 0 && time.dwHighDateTime == 0; }

// A required time: UTCTime for 1950 to 2049, GeneralizedTime otherwise (which refuses years above 9999).
BOOL encode_time(const FILETIME &time, Output *output) {
    if (is_zero(time)) return FALSE;
    SYSTEMTIME system{};
    if (!FileTimeToSystemTime(&time, &system)) return FALSE;
    const bool utc = system.wYear >= 1950 && system.wYear <= 2049;
    return ASN1EncodeSimple(kAnyTag, utc ? kUtcTime : kGeneralizedTime, &time, output);
}

// The algorithm's OID information says its empty parameters are left out rather than written as NULL.
bool takes_no_null_parameters(const char *oid) {
    const DWORD saved = GetLastError();  // a miss is no failure of the encoding
    auto flag_at = [oid](DWORD group, DWORD word) {
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), group);
        if (info == nullptr || info->ExtraInfo.pbData == nullptr || info->ExtraInfo.cbData < 4 * (word + 1))
            return false;
        DWORD flags = 0;
        memcpy(&flags, info->ExtraInfo.pbData + 4 * word, 4);
        return (flags & CRYPT_OID_NO_NULL_ALGORITHM_PARA_FLAG) != 0;
    };
    const bool no_null = flag_at(CRYPT_SIGN_ALG_OID_GROUP_ID, 1) || flag_at(CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0);
    SetLastError(saved);
    return no_null;
}

BOOL EncodeAlgorithmID(const void *value, Output *output) {
    const auto &algorithm = as<CRYPT_ALGORITHM_IDENTIFIER>(value);
    if (!encode_oid(algorithm.pszObjId, output)) return FALSE;
    if (algorithm.Parameters.cbData == 0 && takes_no_null_parameters(algorithm.pszObjId)) return TRUE;
    return encode_as_is(&algorithm.Parameters, output);
}

BOOL EncodePublicKeyInfo(const void *value, Output *output) {
    const auto &key = as<CERT_PUBLIC_KEY_INFO>(value);
    if (key.Algorithm.pszObjId == nullptr || key.PublicKey.pbData == nullptr) return FALSE;
    return ASN1EncodeConstructed(kSequence, &key.Algorithm, EncodeAlgorithmID, output) &&
           ASN1EncodeSimple(kAnyTag, kBits, &key.PublicKey, output);
}

BOOL EncodeExtension(const void *value, Output *output) {
    const auto &extension = as<CERT_EXTENSION>(value);
    const BOOL critical = TRUE;
    return encode_oid(extension.pszObjId, output) &&
           (!extension.fCritical || ASN1EncodeSimple(kAnyTag, kBoolean, &critical, output)) &&
           ASN1EncodeSimple(kAnyTag, kOctetString, &extension.Value, output);
}

BOOL encode_extension_list(DWORD count, const CERT_EXTENSION *extensions, Output *output) {
    return encode_list(kSequence, extensions, sizeof(CERT_EXTENSION), count, sequence_of<EncodeExtension>, output);
}

BOOL ASN1EncodeExtensions(const void *value, Output *output) {
    const auto &extensions = as<CERT_EXTENSIONS>(value);
    return encode_extension_list(extensions.cExtension, extensions.rgExtension, output);
}

BOOL EncodeCertVersion(const void *value, Output *output) { return ASN1EncodeSimple(2, kInteger, value, output); }

BOOL EncodeValidity(const void *value, Output *output) {
    const auto &info = as<CERT_INFO>(value);
    return encode_time(info.NotBefore, output) && encode_time(info.NotAfter, output);
}

BOOL encode_certificate_extensions(const void *value, Output *output) {
    const auto &info = as<CERT_INFO>(value);
    return encode_extension_list(info.cExtension, info.rgExtension, output);
}

BOOL EncodeTBSCertificate(const void *value, Output *output) {
    const auto &info = as<CERT_INFO>(value);
    return (info.dwVersion == 0 || ASN1EncodeConstructed(0xA0, &info.dwVersion, EncodeCertVersion, output)) &&
           ASN1EncodeSimple(2, kMultiByteInteger, &info.SerialNumber, output) &&
           ASN1EncodeConstructed(kSequence, &info.SignatureAlgorithm, EncodeAlgorithmID, output) &&
           encode_as_is(&info.Issuer, output) && ASN1EncodeConstructed(kSequence, &info, EncodeValidity, output) &&
           encode_as_is(&info.Subject, output) &&
           ASN1EncodeConstructed(kSequence, &info.SubjectPublicKeyInfo, EncodePublicKeyInfo, output) &&
           (info.IssuerUniqueId.cbData == 0 || ASN1EncodeSimple(0x81, kBits, &info.IssuerUniqueId, output)) &&
           (info.SubjectUniqueId.cbData == 0 || ASN1EncodeSimple(0x82, kBits, &info.SubjectUniqueId, output)) &&
           (info.cExtension == 0 || ASN1EncodeConstructed(0xA3, &info, encode_certificate_extensions, output));
}

BOOL EncodeCRLEntry(const void *value, Output *output) {
    const auto &entry = as<CRL_ENTRY>(value);
    return ASN1EncodeSimple(2, kMultiByteInteger, &entry.SerialNumber, output) &&
           encode_time(entry.RevocationDate, output) &&
           encode_extension_list(entry.cExtension, entry.rgExtension, output);
}

BOOL encode_crl_extensions(const void *value, Output *output) {
    const auto &info = as<CRL_INFO>(value);
    return encode_extension_list(info.cExtension, info.rgExtension, output);
}

BOOL EncodeCRL(const void *value, Output *output) {
    const auto &info = as<CRL_INFO>(value);
    return (info.dwVersion == 0 || ASN1EncodeSimple(2, kInteger, &info.dwVersion, output)) &&
           ASN1EncodeConstructed(kSequence, &info.SignatureAlgorithm, EncodeAlgorithmID, output) &&
           encode_as_is(&info.Issuer, output) && encode_time(info.ThisUpdate, output) &&
           (is_zero(info.NextUpdate) || encode_time(info.NextUpdate, output)) &&
           encode_list(kSequence, info.rgCRLEntry, sizeof(CRL_ENTRY), info.cCRLEntry, sequence_of<EncodeCRLEntry>,
                       output) &&
           (info.cExtension == 0 || ASN1EncodeConstructed(0xA0, &info, encode_crl_extensions, output));
}

BOOL EncodeCryptAttribute(const void *value, Output *output) {
    const auto &attribute = as<CRYPT_ATTRIBUTE>(value);
    return encode_oid(attribute.pszObjId, output) &&
           encode_list(kSet, attribute.rgValue, sizeof(CRYPT_ATTR_BLOB), attribute.cValue, encode_as_is, output);
}

// The attributes of a request one after another, as the content of its IMPLICIT SET OF (unsorted).
BOOL encode_request_attributes(const void *value, Output *output) {
    const auto &info = as<CERT_REQUEST_INFO>(value);
    if (info.rgAttribute == nullptr) return FALSE;
    return encode_elements(reinterpret_cast<const BYTE *>(info.rgAttribute), sizeof(CRYPT_ATTRIBUTE), info.cAttribute,
                           sequence_of<EncodeCryptAttribute>, output);
}

BOOL EncodeRequestCertificate(const void *value, Output *output) {
    const auto &info = as<CERT_REQUEST_INFO>(value);
    return ASN1EncodeSimple(2, kInteger, &info.dwVersion, output) && encode_as_is(&info.Subject, output) &&
           ASN1EncodeConstructed(kSequence, &info.SubjectPublicKeyInfo, EncodePublicKeyInfo, output) &&
           (info.cAttribute == 0 || ASN1EncodeConstructed(0xA0, &info, encode_request_attributes, output));
}

BOOL EncodeCertificate(const void *value, Output *output) {
    const auto &content = as<CERT_SIGNED_CONTENT_INFO>(value);
    return encode_as_is(&content.ToBeSigned, output) &&
           ASN1EncodeConstructed(kSequence, &content.SignatureAlgorithm, EncodeAlgorithmID, output) &&
           ASN1EncodeSimple(kAnyTag, kBits, &content.Signature, output);
}

BOOL EncodeRDNAttr(const void *value, Output *output) {
    const auto &attribute = as<CERT_RDN_ATTR>(value);
    if (!encode_oid(attribute.pszObjId, output)) return FALSE;
    if (attribute.dwValueType == CERT_RDN_ANY_TYPE || attribute.dwValueType >= 16) return FALSE;
    if (attribute.dwValueType == CERT_RDN_ENCODED_BLOB)
        return ASN1EncodeSimple(kAnyTag, kContent, &attribute.Value, output);
    const CERT_NAME_VALUE name_value{attribute.dwValueType, attribute.Value};
    return ASN1EncodeSimple(TagCERT_RDN[attribute.dwValueType], kNameValue, &name_value, output);
}

BOOL encode_rdn(const void *value, Output *output) {
    const auto &rdn = as<CERT_RDN>(value);
    return encode_list(kSet, rdn.rgRDNAttr, sizeof(CERT_RDN_ATTR), rdn.cRDNAttr, sequence_of<EncodeRDNAttr>, output);
}

BOOL encode_name(const void *value, Output *output) {
    const auto &name = as<CERT_NAME_INFO>(value);
    return encode_list(kSequence, name.rgRDN, sizeof(CERT_RDN), name.cRDN, encode_rdn, output);
}

BOOL EncodeOtherName(const void *value, Output *output) {
    const auto &other = as<CERT_OTHER_NAME>(value);
    auto inner = [](const void *blob, Output *out) { return ASN1EncodeSimple(kAnyTag, kContent, blob, out); };
    return encode_oid(other.pszObjId, output) && ASN1EncodeConstructed(0xA0, &other.Value, inner, output);
}

// A wide name as 8-bit text of code page 0, at most 512 bytes with its terminator.
BOOL encode_narrowed(BYTE tag, const WCHAR *name, Output *output) {
    if (name == nullptr) return FALSE;
    char text[kAltNameCapacity];
    if (WideCharToMultiByte(CP_ACP, 0, name, -1, text, sizeof text, nullptr, nullptr) <= 0) return FALSE;
    return ASN1EncodeSimple(tag, kNarrowString, text, output);
}

BOOL EncodeAltNameEntry(const void *value, Output *output) {
    const auto &entry = as<CERT_ALT_NAME_ENTRY>(value);
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME:
        return entry.pOtherName != nullptr && ASN1EncodeConstructed(0xA0, entry.pOtherName, EncodeOtherName, output);
    case CERT_ALT_NAME_RFC822_NAME:
        return encode_narrowed(0x81, entry.pwszRfc822Name, output);
    case CERT_ALT_NAME_DNS_NAME:
        return encode_narrowed(0x82, entry.pwszDNSName, output);
    case CERT_ALT_NAME_URL:
        return encode_narrowed(0x86, entry.pwszURL, output);
    case CERT_ALT_NAME_DIRECTORY_NAME:
        return ASN1EncodeSimple(0xA4, kContent, &entry.DirectoryName, output);
    case CERT_ALT_NAME_IP_ADDRESS:
        return ASN1EncodeSimple(0x87, kOctetString, &entry.IPAddress, output);
    case CERT_ALT_NAME_REGISTERED_ID:
        return entry.pszRegisteredID != nullptr && ASN1EncodeSimple(0x88, kOidText, entry.pszRegisteredID, output);
    default:
        return FALSE;
    }
}

BOOL ASN1EncodeAltName(BYTE tag, const CERT_ALT_NAME_INFO *names, Output *output) {
    return encode_list(tag, names->rgAltEntry, sizeof(CERT_ALT_NAME_ENTRY), names->cAltEntry, EncodeAltNameEntry,
                       output);
}

BOOL alt_name_elements(const void *value, Output *output) {
    const auto &names = as<CERT_ALT_NAME_INFO>(value);
    if (names.rgAltEntry == nullptr) return FALSE;
    return encode_elements(reinterpret_cast<const BYTE *>(names.rgAltEntry), sizeof(CERT_ALT_NAME_ENTRY),
                           names.cAltEntry, EncodeAltNameEntry, output);
}

BOOL EncodeAuthorityKeyId(const void *value, Output *output) {
    const auto &id = as<CERT_AUTHORITY_KEY_ID_INFO>(value);
    // The issuer is a Name, so its [1] is constructed (the Name's element is its content).
    return (id.KeyId.cbData == 0 || ASN1EncodeSimple(0x80, kOctetString, &id.KeyId, output)) &&
           (id.CertIssuer.cbData == 0 || ASN1EncodeSimple(0xA1, kContent, &id.CertIssuer, output)) &&
           (id.CertSerialNumber.cbData == 0 || ASN1EncodeSimple(0x82, kMultiByteInteger, &id.CertSerialNumber, output));
}

BOOL EncodeAuthorityKeyId2(const void *value, Output *output) {
    const auto &id = as<CERT_AUTHORITY_KEY_ID2_INFO>(value);
    return (id.KeyId.cbData == 0 || ASN1EncodeSimple(0x80, kOctetString, &id.KeyId, output)) &&
           (id.AuthorityCertIssuer.cAltEntry == 0 ||
            ASN1EncodeConstructed(0xA1, &id.AuthorityCertIssuer, alt_name_elements, output)) &&
           (id.AuthorityCertSerialNumber.cbData == 0 ||
            ASN1EncodeSimple(0x82, kMultiByteInteger, &id.AuthorityCertSerialNumber, output));
}

BOOL EncodeBasicConstraints2(const void *value, Output *output) {
    const auto &constraints = as<CERT_BASIC_CONSTRAINTS2_INFO>(value);
    const BOOL ca = TRUE;
    return (!constraints.fCA || ASN1EncodeSimple(kAnyTag, kBoolean, &ca, output)) &&
           (!constraints.fPathLenConstraint || ASN1EncodeSimple(2, kInteger, &constraints.dwPathLenConstraint, output));
}

BOOL EncodeAuthAccessInfoEntry(const void *value, Output *output) {
    const auto &description = as<CERT_ACCESS_DESCRIPTION>(value);
    return encode_oid(description.pszAccessMethod, output) && EncodeAltNameEntry(&description.AccessLocation, output);
}

BOOL encode_oid_entry(const void *value, Output *output) { return encode_oid(as<LPSTR>(value), output); }

BOOL encode_type(uintptr_t type, const void *value, Output *output) {
    switch (type) {
    case 1:
        return ASN1EncodeConstructed(kSequence, value, EncodeCertificate, output);
    case 2:
        return ASN1EncodeConstructed(kSequence, value, EncodeTBSCertificate, output);
    case 3:
        return ASN1EncodeConstructed(kSequence, value, EncodeCRL, output);
    case 4:
        return ASN1EncodeConstructed(kSequence, value, EncodeRequestCertificate, output);
    case 5:
        return ASN1EncodeExtensions(value, output);
    case 7:
        return encode_name(value, output);
    case 8:
        return ASN1EncodeConstructed(kSequence, value, EncodePublicKeyInfo, output);
    case 9:
        return ASN1EncodeConstructed(kSequence, value, EncodeAuthorityKeyId, output);
    case 12:
        return ASN1EncodeAltName(kSequence, static_cast<const CERT_ALT_NAME_INFO *>(value), output);
    case 15:
        return ASN1EncodeConstructed(kSequence, value, EncodeBasicConstraints2, output);
    case 22:
        return ASN1EncodeConstructed(kSequence, value, EncodeCryptAttribute, output);
    case 29:
        return ASN1EncodeSimple(0x0A, kEnumerated, value, output);
    case 30:
        return encode_time(as<FILETIME>(value), output);
    case 31:
        return ASN1EncodeConstructed(kSequence, value, EncodeAuthorityKeyId2, output);
    case 32: {
        const auto &access = as<CERT_AUTHORITY_INFO_ACCESS>(value);
        return encode_list(kSequence, access.rgAccDescr, sizeof(CERT_ACCESS_DESCRIPTION), access.cAccDescr,
                           sequence_of<EncodeAuthAccessInfoEntry>, output);
    }
    case 34: {
        const auto &values = as<CRYPT_SEQUENCE_OF_ANY>(value);
        return encode_list(kSequence, values.rgValue, sizeof(CRYPT_DER_BLOB), values.cValue, encode_as_is, output);
    }
    case 36: {
        const auto &usage = as<CERT_ENHKEY_USAGE>(value);
        return encode_list(kSequence, usage.rgpszUsageIdentifier, sizeof(LPSTR), usage.cUsageIdentifier,
                           encode_oid_entry, output);
    }
    case 17:
        if (is_zero(as<FILETIME>(value))) return FALSE;
        return ASN1EncodeSimple(kAnyTag, kUtcTime, value, output);
    case kNameValue:
    case kOctetString:
    case kBits:
    case kInteger:
    case kMultiByteInteger:
    case kContent:
    case kElement:
    case kOidText:
    case kBoolean:
    case kNarrowString:
    case kWideString:
    case kGeneralizedTime:
        return ASN1EncodeSimple(kAnyTag, static_cast<DWORD>(type), value, output);
    default:
        return FALSE;
    }
}

}  // namespace

BOOL KvEncodeObject(LPCSTR lpszStructType, const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded) {
    if (lpszStructType == nullptr || pvStructInfo == nullptr || pcbEncoded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Output output = pbEncoded != nullptr ? Output{*pcbEncoded, pbEncoded} : Output{0, nullptr};
    const BOOL encoded = encode_type(predefined_numeric_type(lpszStructType), pvStructInfo, &output);
    *pcbEncoded = pbEncoded != nullptr ? *pcbEncoded - output.count : output.count;
    return encoded;
}

}  // namespace zt::capi
