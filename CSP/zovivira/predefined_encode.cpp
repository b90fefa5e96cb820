// Encoding of the predefined structure types in DER: every constructed element is measured by encoding
// its content once into a measuring output, then written in place; lists whose content is empty write
// nothing; blobs that already hold encoded elements are copied as they are.
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/supporttime.h>

#include "fail.h"
#include "predefined_codec.h"
#include "zovivira/capi.h"

namespace zt::capi {

using namespace ber;

namespace {

constexpr BYTE kSequence = 0x10;
constexpr BYTE kSet = 0x11;
constexpr DWORD kAltNameCapacity = 512;  // bytes of a converted RFC 822 name, DNS name or URL

template <class T>
const T &As(const void *value) {
    return *static_cast<const T *>(value);
}

BOOL EncodeElements(const BYTE *items, size_t stride, DWORD count, ContentEncoder element, Output *output) {
    for (DWORD i = 0; i < count; ++i)
        if (!element(items + i * stride, output)) return FALSE;
    return TRUE;
}

// A list under one header: measured element by element, nothing at all when the content is empty.
BOOL EncodeList(BYTE tag, const void *items, size_t stride, DWORD count, ContentEncoder element, Output *output) {
    if (count != 0 && items == nullptr) return FALSE;
    const auto *bytes = static_cast<const BYTE *>(items);
    Output measured{0, nullptr};
    if (!EncodeElements(bytes, stride, count, element, &measured)) return FALSE;
    if (measured.count == 0) return TRUE;
    if (!ASN1StartEncodeConstructed(tag, &measured, output)) return FALSE;
    if (measured.data == nullptr) return TRUE;
    return EncodeElements(bytes, stride, count, element, &measured) && measured.count == 0;
}

// An element encoder that wraps a content encoder in a SEQUENCE.
template <ContentEncoder Content>
BOOL SequenceOf(const void *value, Output *output) {
    return ASN1EncodeConstructed(kSequence, value, Content, output);
}

BOOL EncodeOid(const char *oid, Output *output) { return oid != nullptr && ASN1EncodeSimple(6, kOidText, oid, output); }

// Already encoded bytes as they are (an empty blob becomes NULL).
BOOL EncodeAsIs(const void *blob, Output *output) { return ASN1EncodeSimple(kAnyTag, kElement, blob, output); }

bool IsZero(const FILETIME &time) { return time.dwLowDateTime == 0 && time.dwHighDateTime == 0; }

// A required time: UTCTime for 1950 to 2049, GeneralizedTime otherwise (which refuses years above 9999).
BOOL EncodeTime(const FILETIME &time, Output *output) {
    if (IsZero(time)) return FALSE;
    SYSTEMTIME system{};
    if (!FileTimeToSystemTime(&time, &system)) return FALSE;
    const bool utc = system.wYear >= 1950 && system.wYear <= 2049;
    return ASN1EncodeSimple(kAnyTag, utc ? kUtcTime : kGeneralizedTime, &time, output);
}

// The algorithm's OID information says its empty parameters are left out rather than written as NULL.
bool TakesNoNullParameters(const char *oid) {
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
    const auto &algorithm = As<CRYPT_ALGORITHM_IDENTIFIER>(value);
    if (!EncodeOid(algorithm.pszObjId, output)) return FALSE;
    if (algorithm.Parameters.cbData == 0 && TakesNoNullParameters(algorithm.pszObjId)) return TRUE;
    return EncodeAsIs(&algorithm.Parameters, output);
}

BOOL EncodePublicKeyInfo(const void *value, Output *output) {
    const auto &key = As<CERT_PUBLIC_KEY_INFO>(value);
    if (key.Algorithm.pszObjId == nullptr || key.PublicKey.pbData == nullptr) return FALSE;
    return ASN1EncodeConstructed(kSequence, &key.Algorithm, EncodeAlgorithmID, output) &&
           ASN1EncodeSimple(kAnyTag, kBits, &key.PublicKey, output);
}

BOOL EncodeExtension(const void *value, Output *output) {
    const auto &extension = As<CERT_EXTENSION>(value);
    const BOOL critical = TRUE;
    return EncodeOid(extension.pszObjId, output) &&
           (!extension.fCritical || ASN1EncodeSimple(kAnyTag, kBoolean, &critical, output)) &&
           ASN1EncodeSimple(kAnyTag, kOctetString, &extension.Value, output);
}

BOOL EncodeExtensionList(DWORD count, const CERT_EXTENSION *extensions, Output *output) {
    return EncodeList(kSequence, extensions, sizeof(CERT_EXTENSION), count, SequenceOf<EncodeExtension>, output);
}

BOOL ASN1EncodeExtensions(const void *value, Output *output) {
    const auto &extensions = As<CERT_EXTENSIONS>(value);
    return EncodeExtensionList(extensions.cExtension, extensions.rgExtension, output);
}

BOOL EncodeCertVersion(const void *value, Output *output) { return ASN1EncodeSimple(2, kInteger, value, output); }

BOOL EncodeValidity(const void *value, Output *output) {
    const auto &info = As<CERT_INFO>(value);
    return EncodeTime(info.NotBefore, output) && EncodeTime(info.NotAfter, output);
}

BOOL EncodeCertificateExtensions(const void *value, Output *output) {
    const auto &info = As<CERT_INFO>(value);
    return EncodeExtensionList(info.cExtension, info.rgExtension, output);
}

BOOL EncodeTBSCertificate(const void *value, Output *output) {
    const auto &info = As<CERT_INFO>(value);
    return (info.dwVersion == 0 || ASN1EncodeConstructed(0xA0, &info.dwVersion, EncodeCertVersion, output)) &&
           ASN1EncodeSimple(2, kMultiByteInteger, &info.SerialNumber, output) &&
           ASN1EncodeConstructed(kSequence, &info.SignatureAlgorithm, EncodeAlgorithmID, output) &&
           EncodeAsIs(&info.Issuer, output) && ASN1EncodeConstructed(kSequence, &info, EncodeValidity, output) &&
           EncodeAsIs(&info.Subject, output) &&
           ASN1EncodeConstructed(kSequence, &info.SubjectPublicKeyInfo, EncodePublicKeyInfo, output) &&
           (info.IssuerUniqueId.cbData == 0 || ASN1EncodeSimple(0x81, kBits, &info.IssuerUniqueId, output)) &&
           (info.SubjectUniqueId.cbData == 0 || ASN1EncodeSimple(0x82, kBits, &info.SubjectUniqueId, output)) &&
           (info.cExtension == 0 || ASN1EncodeConstructed(0xA3, &info, EncodeCertificateExtensions, output));
}

BOOL EncodeCRLEntry(const void *value, Output *output) {
    const auto &entry = As<CRL_ENTRY>(value);
    return ASN1EncodeSimple(2, kMultiByteInteger, &entry.SerialNumber, output) &&
           EncodeTime(entry.RevocationDate, output) && EncodeExtensionList(entry.cExtension, entry.rgExtension, output);
}

BOOL EncodeCrlExtensions(const void *value, Output *output) {
    const auto &info = As<CRL_INFO>(value);
    return EncodeExtensionList(info.cExtension, info.rgExtension, output);
}

BOOL EncodeCRL(const void *value, Output *output) {
    const auto &info = As<CRL_INFO>(value);
    return (info.dwVersion == 0 || ASN1EncodeSimple(2, kInteger, &info.dwVersion, output)) &&
           ASN1EncodeConstructed(kSequence, &info.SignatureAlgorithm, EncodeAlgorithmID, output) &&
           EncodeAsIs(&info.Issuer, output) && EncodeTime(info.ThisUpdate, output) &&
           (IsZero(info.NextUpdate) || EncodeTime(info.NextUpdate, output)) &&
           EncodeList(kSequence, info.rgCRLEntry, sizeof(CRL_ENTRY), info.cCRLEntry, SequenceOf<EncodeCRLEntry>,
                      output) &&
           (info.cExtension == 0 || ASN1EncodeConstructed(0xA0, &info, EncodeCrlExtensions, output));
}

BOOL EncodeCryptAttribute(const void *value, Output *output) {
    const auto &attribute = As<CRYPT_ATTRIBUTE>(value);
    return EncodeOid(attribute.pszObjId, output) &&
           EncodeList(kSet, attribute.rgValue, sizeof(CRYPT_ATTR_BLOB), attribute.cValue, EncodeAsIs, output);
}

// The attributes of a request one after another, as the content of its IMPLICIT SET OF (unsorted).
BOOL EncodeRequestAttributes(const void *value, Output *output) {
    const auto &info = As<CERT_REQUEST_INFO>(value);
    if (info.rgAttribute == nullptr) return FALSE;
    return EncodeElements(reinterpret_cast<const BYTE *>(info.rgAttribute), sizeof(CRYPT_ATTRIBUTE), info.cAttribute,
                          SequenceOf<EncodeCryptAttribute>, output);
}

BOOL EncodeRequestCertificate(const void *value, Output *output) {
    const auto &info = As<CERT_REQUEST_INFO>(value);
    return ASN1EncodeSimple(2, kInteger, &info.dwVersion, output) && EncodeAsIs(&info.Subject, output) &&
           ASN1EncodeConstructed(kSequence, &info.SubjectPublicKeyInfo, EncodePublicKeyInfo, output) &&
           (info.cAttribute == 0 || ASN1EncodeConstructed(0xA0, &info, EncodeRequestAttributes, output));
}

BOOL EncodeCertificate(const void *value, Output *output) {
    const auto &content = As<CERT_SIGNED_CONTENT_INFO>(value);
    return EncodeAsIs(&content.ToBeSigned, output) &&
           ASN1EncodeConstructed(kSequence, &content.SignatureAlgorithm, EncodeAlgorithmID, output) &&
           ASN1EncodeSimple(kAnyTag, kBits, &content.Signature, output);
}

BOOL EncodeRDNAttr(const void *value, Output *output) {
    const auto &attribute = As<CERT_RDN_ATTR>(value);
    if (!EncodeOid(attribute.pszObjId, output)) return FALSE;
    if (attribute.dwValueType == CERT_RDN_ANY_TYPE || attribute.dwValueType >= 16) return FALSE;
    if (attribute.dwValueType == CERT_RDN_ENCODED_BLOB)
        return ASN1EncodeSimple(kAnyTag, kContent, &attribute.Value, output);
    const CERT_NAME_VALUE name_value{attribute.dwValueType, attribute.Value};
    return ASN1EncodeSimple(TagCERT_RDN[attribute.dwValueType], kNameValue, &name_value, output);
}

BOOL EncodeRdn(const void *value, Output *output) {
    const auto &rdn = As<CERT_RDN>(value);
    return EncodeList(kSet, rdn.rgRDNAttr, sizeof(CERT_RDN_ATTR), rdn.cRDNAttr, SequenceOf<EncodeRDNAttr>, output);
}

BOOL EncodeName(const void *value, Output *output) {
    const auto &name = As<CERT_NAME_INFO>(value);
    return EncodeList(kSequence, name.rgRDN, sizeof(CERT_RDN), name.cRDN, EncodeRdn, output);
}

BOOL EncodeOtherName(const void *value, Output *output) {
    const auto &other = As<CERT_OTHER_NAME>(value);
    auto inner = [](const void *blob, Output *out) { return ASN1EncodeSimple(kAnyTag, kContent, blob, out); };
    return EncodeOid(other.pszObjId, output) && ASN1EncodeConstructed(0xA0, &other.Value, inner, output);
}

// A wide name as 8-bit text of code page 0, at most 512 bytes with its terminator.
BOOL EncodeNarrowed(BYTE tag, const WCHAR *name, Output *output) {
    if (name == nullptr) return FALSE;
    char text[kAltNameCapacity];
    if (WideCharToMultiByte(CP_ACP, 0, name, -1, text, sizeof text, nullptr, nullptr) <= 0) return FALSE;
    return ASN1EncodeSimple(tag, kNarrowString, text, output);
}

BOOL EncodeAltNameEntry(const void *value, Output *output) {
    const auto &entry = As<CERT_ALT_NAME_ENTRY>(value);
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME:
        return entry.pOtherName != nullptr && ASN1EncodeConstructed(0xA0, entry.pOtherName, EncodeOtherName, output);
    case CERT_ALT_NAME_RFC822_NAME:
        return EncodeNarrowed(0x81, entry.pwszRfc822Name, output);
    case CERT_ALT_NAME_DNS_NAME:
        return EncodeNarrowed(0x82, entry.pwszDNSName, output);
    case CERT_ALT_NAME_URL:
        return EncodeNarrowed(0x86, entry.pwszURL, output);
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
    return EncodeList(tag, names->rgAltEntry, sizeof(CERT_ALT_NAME_ENTRY), names->cAltEntry, EncodeAltNameEntry,
                      output);
}

BOOL AltNameElements(const void *value, Output *output) {
    const auto &names = As<CERT_ALT_NAME_INFO>(value);
    if (names.rgAltEntry == nullptr) return FALSE;
    return EncodeElements(reinterpret_cast<const BYTE *>(names.rgAltEntry), sizeof(CERT_ALT_NAME_ENTRY),
                          names.cAltEntry, EncodeAltNameEntry, output);
}

BOOL EncodeAuthorityKeyId(const void *value, Output *output) {
    const auto &id = As<CERT_AUTHORITY_KEY_ID_INFO>(value);
    // The issuer is a Name, so its [1] is constructed (the Name's element is its content).
    return (id.KeyId.cbData == 0 || ASN1EncodeSimple(0x80, kOctetString, &id.KeyId, output)) &&
           (id.CertIssuer.cbData == 0 || ASN1EncodeSimple(0xA1, kContent, &id.CertIssuer, output)) &&
           (id.CertSerialNumber.cbData == 0 || ASN1EncodeSimple(0x82, kMultiByteInteger, &id.CertSerialNumber, output));
}

BOOL EncodeAuthorityKeyId2(const void *value, Output *output) {
    const auto &id = As<CERT_AUTHORITY_KEY_ID2_INFO>(value);
    return (id.KeyId.cbData == 0 || ASN1EncodeSimple(0x80, kOctetString, &id.KeyId, output)) &&
           (id.AuthorityCertIssuer.cAltEntry == 0 ||
            ASN1EncodeConstructed(0xA1, &id.AuthorityCertIssuer, AltNameElements, output)) &&
           (id.AuthorityCertSerialNumber.cbData == 0 ||
            ASN1EncodeSimple(0x82, kMultiByteInteger, &id.AuthorityCertSerialNumber, output));
}

BOOL EncodeBasicConstraints2(const void *value, Output *output) {
    const auto &constraints = As<CERT_BASIC_CONSTRAINTS2_INFO>(value);
    const BOOL ca = TRUE;
    return (!constraints.fCA || ASN1EncodeSimple(kAnyTag, kBoolean, &ca, output)) &&
           (!constraints.fPathLenConstraint || ASN1EncodeSimple(2, kInteger, &constraints.dwPathLenConstraint, output));
}

BOOL EncodeAuthAccessInfoEntry(const void *value, Output *output) {
    const auto &description = As<CERT_ACCESS_DESCRIPTION>(value);
    return EncodeOid(description.pszAccessMethod, output) && EncodeAltNameEntry(&description.AccessLocation, output);
}

BOOL EncodeOidEntry(const void *value, Output *output) { return EncodeOid(As<LPSTR>(value), output); }

BOOL EncodeType(uintptr_t type, const void *value, Output *output) {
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
        return EncodeName(value, output);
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
        return EncodeTime(As<FILETIME>(value), output);
    case 31:
        return ASN1EncodeConstructed(kSequence, value, EncodeAuthorityKeyId2, output);
    case 32: {
        const auto &access = As<CERT_AUTHORITY_INFO_ACCESS>(value);
        return EncodeList(kSequence, access.rgAccDescr, sizeof(CERT_ACCESS_DESCRIPTION), access.cAccDescr,
                          SequenceOf<EncodeAuthAccessInfoEntry>, output);
    }
    case 34: {
        const auto &values = As<CRYPT_SEQUENCE_OF_ANY>(value);
        return EncodeList(kSequence, values.rgValue, sizeof(CRYPT_DER_BLOB), values.cValue, EncodeAsIs, output);
    }
    case 36: {
        const auto &usage = As<CERT_ENHKEY_USAGE>(value);
        return EncodeList(kSequence, usage.rgpszUsageIdentifier, sizeof(LPSTR), usage.cUsageIdentifier, EncodeOidEntry,
                          output);
    }
    case 17:
        if (IsZero(As<FILETIME>(value))) return FALSE;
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
    if (lpszStructType == nullptr || pvStructInfo == nullptr || pcbEncoded == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    Output output = pbEncoded != nullptr ? Output{*pcbEncoded, pbEncoded} : Output{0, nullptr};
    const BOOL encoded = EncodeType(PredefinedNumericType(lpszStructType), pvStructInfo, &output);
    *pcbEncoded = pbEncoded != nullptr ? *pcbEncoded - output.count : output.count;
    return encoded;
}

}  // namespace zt::capi
