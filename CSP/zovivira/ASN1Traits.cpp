// Conversions between the layer's value classes and the generated ASN.1 values.
#include "zovivira/ASN1Traits.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char kOutOfMemory[] = "out of memory";

[[noreturn]] void ThrowRuntime(ASN1CTXT *ctxt) { throw Asn1Exception(Asn1RuntimeErrorText(*ctxt), __FILE__, __LINE__); }

// A copy of the bytes on the context heap (null for none).
const ASN1OCTET *CopyBytes(ASN1CTXT *ctxt, const unsigned char *bytes, unsigned length) {
    if (length == 0) return nullptr;
    auto *copy = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt, length));
    if (copy == nullptr) throw CAException(kOutOfMemory, __FILE__, __LINE__);
    std::memcpy(copy, bytes, length);
    return copy;
}

// Runs a table-constrained decoder over a value in the caller's context; the context's buffer state
// is kept, since the decoder points it at the open types it reads.
template <class T>
void ResolveTableConstraint(ASN1CTXT *ctxt, T &value, int (*resolve)(ASN1CTXT *, T *)) {
    ASN1CTXT saved;
    rtCopyContext(&saved, ctxt);
    const int status = resolve(ctxt, &value);
    rtCopyContext(ctxt, &saved);
    if (status != 0) ThrowRuntime(ctxt);
}

}  // namespace

void ASN1TObjId_traits::set(ASN1CTXT *, ASN1TObjId &value, const std::string &text) { value = str2oid(text.c_str()); }

void ASN1TObjId_traits::get(const ASN1TObjId &value, std::string &text) {
    if (!oid2str(text, &value)) throw CAException("Can't convert oid to str.", __FILE__, __LINE__);
}

void ASN1TDynOctStr_traits::set(ASN1CTXT *ctxt, ASN1TDynOctStr &value, const CACMPT_BLOB &bytes) {
    value.data = CopyBytes(ctxt, bytes.data, bytes.length);
    value.numocts = bytes.length;
}

void ASN1TDynOctStr_traits::set(ASN1CTXT *ctxt, ASN1TDynOctStr &value, const CRYPT_DATA_BLOB &bytes) {
    value.data = CopyBytes(ctxt, bytes.pbData, bytes.cbData);
    value.numocts = bytes.cbData;
}

void ASN1TDynOctStr_traits::get(const ASN1TDynOctStr &value, CACMPT_BLOB &bytes) {
    bytes.assign(value.data, value.numocts);
}

void ASN1TOpenType_traits::set(ASN1CTXT *ctxt, ASN1OpenType &value, const CACMPT_BLOB &encoding) {
    value.data = CopyBytes(ctxt, encoding.data, encoding.length);
    value.numocts = encoding.length;
}

void ASN1TOpenType_traits::get(const ASN1OpenType &value, CACMPT_BLOB &encoding) {
    encoding.assign(value.data, value.numocts);
}

void Asn1TObject_traits::set(ASN1CTXT *ctxt, Asn1TObject &value, const CACMPT_BLOB &encoding) {
    value.decoded = nullptr;
    ASN1TOpenType_traits::set(ctxt, value, encoding);
}

void Asn1TObject_traits::get(const Asn1TObject &value, CACMPT_BLOB &encoding) {
    ASN1TOpenType_traits::get(value, encoding);
}

void Asn1TObject_traits::copy(ASN1CTXT *ctxt, const Asn1TObject &source, Asn1TObject &target) {
    target.decoded = nullptr;
    if (rtCopyOpenType(ctxt, &source, &target) != 0) throw CAException(kOutOfMemory, __FILE__, __LINE__);
}

void ASN1T_AttributeTypeAndValue_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_AttributeTypeAndValue &value,
                                             const CACMPT_AttributeTypeAndValue &source) {
    ASN1TObjId_traits::set(ctxt, value.type, source.type);
    Asn1TObject_traits::set(ctxt, value.value, source.value);
    ResolveTableConstraint(ctxt, value, asn1data::asn1DTC_AttributeTypeAndValue);
}

// Reads values decoded from an encoding, which keep their bytes beside the typed value.
void ASN1T_AttributeTypeAndValue_traits::get(const asn1data::ASN1T_AttributeTypeAndValue &value,
                                             CACMPT_AttributeTypeAndValue &target) {
    ASN1TObjId_traits::get(value.type, target.type);
    Asn1TObject_traits::get(value.value, target.value);
}

void ASN1T_AttributeTypeAndValue_traits::copy(ASN1CTXT *ctxt, asn1data::ASN1T_AttributeTypeAndValue &source,
                                              asn1data::ASN1T_AttributeTypeAndValue &target) {
    asn1data::asn1Copy_AttributeTypeAndValue(ctxt, &source, &target);
}

void ASN1T_Attribute_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_Attribute &value, const CACMPT_Attribute &source) {
    ASN1TObjId_traits::set(ctxt, value.type, source.type);
    std::vector<CACMPT_BLOB> blobs;
    for (const CACMPT_AttrValue &v : source.values) blobs.push_back(v.value);
    Asn1TObjectList_traits::set(ctxt, value.values, blobs);
    ResolveTableConstraint(ctxt, value, asn1data::asn1DTC_Attribute);
}

void ASN1T_Attribute_traits::get(const asn1data::ASN1T_Attribute &value, CACMPT_Attribute &target) {
    std::string type;
    ASN1TObjId_traits::get(value.type, type);
    CACMPT_Attribute result(type);
    std::vector<CACMPT_BLOB> blobs;
    Asn1TObjectList_traits::get(value.values, blobs);
    for (const CACMPT_BLOB &blob : blobs) result.add(blob);
    target.type = result.type;
    target.values.swap(result.values);
}

void ASN1T_Attribute_traits::copy(ASN1CTXT *ctxt, asn1data::ASN1T_Attribute &source,
                                  asn1data::ASN1T_Attribute &target) {
    asn1data::asn1Copy_Attribute(ctxt, &source, &target);
}

void ASN1T_RelativeDistinguishedName_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_RelativeDistinguishedName &value,
                                                 const CACMPT_RelativeDistinguishedName &source) {
    ASN1T_ATAVList_traits::set(ctxt, value, source);
}

void ASN1T_RelativeDistinguishedName_traits::get(const asn1data::ASN1T_RelativeDistinguishedName &value,
                                                 CACMPT_RelativeDistinguishedName &target) {
    ASN1T_ATAVList_traits::get(value, target);
}

void ASN1T_RelativeDistinguishedName_traits::copy(ASN1CTXT *ctxt, asn1data::ASN1T_RelativeDistinguishedName &source,
                                                  asn1data::ASN1T_RelativeDistinguishedName &target) {
    asn1data::asn1Copy_RelativeDistinguishedName(ctxt, &source, &target);
}

void ASN1T_Name_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &value, const CACMPT_BLOB &der) {
    ASN1BERDecodeBuffer buffer(der.data, der.length);
    asn1data::ASN1T_Name decoded;
    asn1data::ASN1C_Name control(buffer, decoded);
    if (der.data == nullptr || control.Decode() != 0) ThrowRuntime(buffer.getCtxtPtr());
    asn1data::asn1Copy_Name(ctxt, &decoded, &value);
}

void ASN1T_Name_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &value, const CACMPT_Name &source) {
    auto *sequence =
        static_cast<asn1data::ASN1T_RDNSequence *>(rtMemHeapAllocZ(ctxt, sizeof(asn1data::ASN1T_RDNSequence)));
    if (sequence == nullptr) throw CAException(kOutOfMemory, __FILE__, __LINE__);
    new (sequence) asn1data::ASN1T_RDNSequence();
    ASN1T_RDNList_traits::set(ctxt, *sequence, source);
    value.t = T_Name_rdnSequence;
    value.u.rdnSequence = sequence;
}

void ASN1T_Name_traits::get(const asn1data::ASN1T_Name &value, CACMPT_BLOB &der) {
    ASN1BEREncodeBuffer buffer;
    asn1data::ASN1T_Name copy;
    asn1data::asn1Copy_Name(buffer.getCtxtPtr(), const_cast<asn1data::ASN1T_Name *>(&value), &copy);
    asn1data::ASN1C_Name control(buffer, copy);
    const int length = control.Encode();
    if (length < 0) ThrowRuntime(buffer.getCtxtPtr());
    der.assign(buffer.getMsgPtr(), static_cast<unsigned>(length));
}

void ASN1T_Name_traits::get(const asn1data::ASN1T_Name &value, CACMPT_Name &target) {
    if (value.t != T_Name_rdnSequence || value.u.rdnSequence == nullptr) return;
    ASN1T_RDNList_traits::get(*value.u.rdnSequence, target);
}

void ASN1T_ContentInfo_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_ContentInfo &value, const CACMPT_BLOB &der) {
    asn1Decode<ASN1T_ContentInfo_traits>(der, ctxt, value);
}

void ASN1T_ContentInfo_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_ContentInfo &value,
                                   const CACMPT_ContentInfo &source) {
    ASN1TObjId_traits::set(ctxt, value.contentType, source.contentType);
    Asn1TObject_traits::set(ctxt, value.content, source.content);
    ResolveTableConstraint(ctxt, value, asn1data::asn1DTC_ContentInfo);
}

void ASN1T_ContentInfo_traits::get(const asn1data::ASN1T_ContentInfo &value, CACMPT_BLOB &der) {
    der = asn1Encode<ASN1T_ContentInfo_traits>(const_cast<asn1data::ASN1T_ContentInfo &>(value));
}

// Reads values decoded from an encoding, which keep the content's bytes beside the typed value.
void ASN1T_ContentInfo_traits::get(const asn1data::ASN1T_ContentInfo &value, CACMPT_ContentInfo &target) {
    ASN1TObjId_traits::get(value.contentType, target.contentType);
    Asn1TObject_traits::get(value.content, target.content);
}

void ASN1T_ContentInfo_traits::copy(ASN1CTXT *ctxt, asn1data::ASN1T_ContentInfo &source,
                                    asn1data::ASN1T_ContentInfo &target) {
    asn1data::asn1Copy_ContentInfo(ctxt, &source, &target);
}

void ASN1T_AlgorithmIdentifier_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_AlgorithmIdentifier &value,
                                           const CACMPT_AlgorithmIdentifier &source) {
    const asn1data::ASN1T_AlgorithmIdentifier *built =
        ASN1T_AlgorithmIdentifier_set(ctxt, source.algorithm, source.parameters.data, source.parameters.length);
    value.setContext(built->mpContext);
    value.m = built->m;
    value.algorithm = built->algorithm;
    value.parameters = built->parameters;
}

void ASN1T_AlgorithmIdentifier_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_AlgorithmIdentifier &value,
                                           const CRYPT_ALGORITHM_IDENTIFIER &source) {
    const asn1data::ASN1T_AlgorithmIdentifier *built =
        ASN1T_AlgorithmIdentifier_set(ctxt, source.pszObjId, source.Parameters.pbData, source.Parameters.cbData);
    value.setContext(built->mpContext);
    value.m = built->m;
    value.algorithm = built->algorithm;
    value.parameters = built->parameters;
}

void ASN1T_AlgorithmIdentifier_traits::get(const asn1data::ASN1T_AlgorithmIdentifier &value,
                                           CACMPT_AlgorithmIdentifier &target) {
    ASN1T_AlgorithmIdentifier_get(target, value);
}

void ASN1T_CertificateList_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_CertificateList &value, const CACMPT_BLOB &der) {
    asn1Decode<ASN1T_CertificateList_traits>(der, ctxt, value);
}

void ASN1T_CertificateList_traits::get(const asn1data::ASN1T_CertificateList &value, CACMPT_BLOB &der) {
    der = asn1Encode<ASN1T_CertificateList_traits>(const_cast<asn1data::ASN1T_CertificateList &>(value));
}

void ASN1T_CertificateList_traits::copy(ASN1CTXT *ctxt, asn1data::ASN1T_CertificateList &source,
                                        asn1data::ASN1T_CertificateList &target) {
    asn1data::asn1Copy_CertificateList(ctxt, &source, &target);
}

ASN116BITCHAR *asn1NewArray(ASN1CTXT *ctxt, size_t count) {
    if (count > static_cast<size_t>(LONG_MAX) / sizeof(ASN116BITCHAR))
        throw CAException(kOutOfMemory, __FILE__, __LINE__);
    auto *units = static_cast<ASN116BITCHAR *>(rtMemHeapAlloc(ctxt, count * sizeof(ASN116BITCHAR)));
    if (units == nullptr) throw CAException(kOutOfMemory, __FILE__, __LINE__);
    return units;
}

std::string SmallBitStringToBasicString(const unsigned *masks, const char *const *names, unsigned long count,
                                        unsigned bits) {
    std::string text;
    for (unsigned long i = 0; i < count && bits != 0; ++i) {
        if ((masks[i] & bits) == 0) continue;
        if (!text.empty()) text += '|';
        text += names[i];
        bits &= ~masks[i];
    }
    if (bits != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "0x%x", bits);
        if (!text.empty()) text += '|';
        text += rest;
    }
    return text;
}
