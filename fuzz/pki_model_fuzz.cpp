// libFuzzer target over the object model's readers of outside text and DER: the first input octet picks
// the blob's hex text, the date-time or span text, dotted OID text, or a standalone OBJECT IDENTIFIER,
// GeneralizedTime, Certificate, CertificateList or Name, or one of the value classes' readers (names and
// attributes from DER and from text, character strings, general names, extensions, distribution points,
// access descriptions, the Time choice, big integers, OCTET STRINGs, the CMP status, failure bits, free-text
// strings, revocation announcements and information lists, CMS attributes, the typed signed attributes,
// content info and certificate values); the rest is the input. Whatever reads
// is written and read again to an equal value; the object model's exceptions are the only failures allowed.
#include <cstddef>
#include <cstdint>
#include <string>

#include <asn1data/certificate.h>
#include <asn1data/cmp.h>
#include <asn1data/cmpaudit.h>
#include <asn1data/crl.h>
#include <asn1data/names.h>
#include <atl/atlexcept.h>
#include <pki/CertIdentifiers.h>
#include <pki/ContentInfo.h>
#include <pki/DistributionPoints.h>
#include <pki/Extensions.h>
#include <pki/PKIStatus.h>
#include <pki/PrimitiveTraits.h>
#include <pki/SignedAttributes.h>

using namespace Korvel;
using namespace Korvel::ASN1;

namespace {

void Require(bool holds) {
    if (!holds) __builtin_trap();
}

void HexText(const std::string &text) {
    CBlob blob;
    blob.readFromHexString(text.c_str());
    CBlob again;
    again.readFromHexString(blob.writeToHexString(static_cast<unsigned long>(text.size() % 5)).c_str());
    Require(again == blob);
}

void DateText(const std::string &text) {
    const CDateTime date(text.c_str());
    Require(CDateTime(date.getGeneralizedTime().c_str()) == date);
}

void SpanText(const std::string &text) {
    const CDateTimeSpan span(text.c_str());
    // The text form reads four digits of years: longer spans have no text that reads back.
    if (span / CDateTimeSpan::OneYear() > 9999) return;
    Require(CDateTimeSpan(span.getGeneralizedTime().c_str()) == span);
}

void OidText(const std::string &text) {
    ASN1OBJID oid{}, again{};
    if (str2oid(text.c_str(), &oid) != 0) return;
    Require(str2oid(toOID(oid).c_str(), &again) == 0 && again == oid);
}

void OidDer(const CBlob &der) {
    CStringProxy text(nullptr);
    asn1Decode<ASN1TObjId_traits>(der, text);
    const char *dotted = text.c_str();
    CStringProxy again(nullptr);
    asn1Decode<ASN1TObjId_traits>(asn1Encode<ASN1TObjId_traits>(dotted), again);
    Require(std::string(again.c_str()) == text.c_str());
}

void TimeDer(const CBlob &der) {
    CDateTime date(0LL, 0u);
    asn1Decode<ASN1GeneralizedTime_traits>(der, date);
    // Written with whole seconds: read again it is the date rounded, and written again the same octets.
    const CBlob written = asn1Encode<ASN1GeneralizedTime_traits>(date);
    CDateTime again(0LL, 0u);
    asn1Decode<ASN1GeneralizedTime_traits>(written, again);
    Require(again.millisecond() == 0 && again.microsecond() == 0);
    Require(again.ticks() + 5000000 > date.ticks() && again.ticks() <= date.ticks() + 5000000);
    Require(asn1Encode<ASN1GeneralizedTime_traits>(again) == written);
}

template <class Traits>
void WholeDer(const CBlob &der) {
    ctxt_handle ctxt;
    if (!ctxt.init()) return;
    typename Traits::ASN1_T value;
    asn1DecodeT<Traits>(der, ctxt.get(), value);
    const CBlob written = asn1EncodeT<Traits>(value);
    typename Traits::ASN1_T again;
    asn1DecodeT<Traits>(written, ctxt.get(), again);
    Require(asn1EncodeT<Traits>(again) == written);
}

void NameDer(const CBlob &der) {
    CBlob written, again;
    asn1Decode<ASN1T_Name_traits>(der, written);
    asn1Decode<ASN1T_Name_traits>(written, again);
    Require(again == written);
}

// What a value class wrote it reads back, and writes again the same; a value read that cannot be
// written (a general name of no kind, a point relative to its CRL issuer) is no failure.
template <class T>
void ClassDer(const CBlob &der) {
    T value;
    value.decode(der);
    CBlob written;
    try {
        written = value.encode();
    } catch (const ATL::CAtlException &) {
        return;
    }
    T again;
    try {
        again.decode(written);
        Require(again.encode() == written);
    } catch (const ATL::CAtlException &) {
        Require(false);
    }
}

void NameText(const std::string &text) {
    CName name(towstring(text.c_str()).c_str());
    ClassDer<CName>(name.encode());
}

void AttributeText(const std::string &text) {
    const CAttributeTypeAndValue attribute(towstring(text.c_str()).c_str(), kStringOfRegister);
    CWStringProxy shown(nullptr);
    try {
        shown = attribute.toString();
    } catch (const ATL::CAtlException &) {
        return;  // a value that the caller's string type made but the register's reading refuses
    }
    Require(CAttributeTypeAndValue(shown.c_str(), kStringOfRegister) == attribute);
}

void CharString(const CBlob &der) {
    const CWStringProxy text = decodeCharString(der);
    Require(decodeCharString(encodeCharString(text.c_str(), kUniversalString)).c_str() == std::wstring(text.c_str()));
}

void OctetString(const CBlob &der) {
    const CBlob contents = fromOctetString(der);
    Require(fromOctetString(toOctetString(contents)) == contents);
}

// One received free-text string: what parses is written and parses again to the same string.
void FreeTextString(const std::string &text) {
    asn1data::ASN1T_PKIFreeText received;
    const char *strings[] = {text.c_str()};
    received.n = 1;
    received.elem = strings;
    CPKIFreeText parsed;
    CPKIFreeText_Parse(nullptr, parsed, received);
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    asn1data::ASN1T_PKIFreeText written;
    CPKIFreeText_Encode(scratch.getCtxtPtr(), written, parsed);
    CPKIFreeText again;
    CPKIFreeText_Parse(nullptr, again, written);
    Require(again == parsed);
    received.n = 0;
    received.elem = nullptr;
}

// The information list of a general message as read, written through the list encoder and read again.
void InfoList(const CBlob &der) {
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    asn1data::ASN1T_GenMsgContent content;
    asn1data::ASN1C_GenMsgContent control(decoder, content);
    if (control.Decode() < 0) return;
    CInfoTypeAndValueList list;
    ASN1TavList_Parse(content, list);
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    asn1data::ASN1T_GenMsgContent written;
    ASN1TavList_Encode(list, written, scratch);
    CInfoTypeAndValueList again;
    ASN1TavList_Parse(written, again);
    Require(again == list);
}

// A typed attribute from an encoded value: whatever reads is written from its fields and read again.
template <class T>
void TypedAttribute(const CBlob &value) {
    try {
        T attribute(value);
        attribute.encode();
        const T again(attribute.get_value());
        Require(CAttrValue(again) == CAttrValue(attribute));
    } catch (const ATL::CAtlException &) {}
}

void TypedAttributes(const CBlob &value) {
    TypedAttribute<CAttrSigningCertificate>(value);
    TypedAttribute<CAttrSigningCertificateV2>(value);
    TypedAttribute<CAttrOtherSigningCertificate>(value);
    TypedAttribute<CAttrSigningTime>(value);
    TypedAttribute<CAttrContentType>(value);
    TypedAttribute<CAttrMessageDigest>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const CBlob der(data + 1, static_cast<unsigned long>(size - 1));
    try {
        switch (data[0] % 31) {
        case 0:
            HexText(text);
            break;
        case 1:
            DateText(text);
            break;
        case 2:
            SpanText(text);
            break;
        case 3:
            OidText(text);
            break;
        case 4:
            OidDer(der);
            break;
        case 5:
            TimeDer(der);
            break;
        case 6:
            WholeDer<ASN1T_Certificate_traits>(der);
            break;
        case 7:
            WholeDer<ASN1T_CertificateList_traits>(der);
            break;
        case 8:
            NameDer(der);
            break;
        case 9:
            ClassDer<CName>(der);
            break;
        case 10:
            NameText(text);
            break;
        case 11:
            ClassDer<CAttributeTypeAndValue>(der);
            break;
        case 12:
            AttributeText(text);
            break;
        case 13:
            CharString(der);
            break;
        case 14:
            ClassDer<CGeneralNames>(der);
            break;
        case 15:
            ClassDer<CExtensions>(der);
            break;
        case 16:
            ClassDer<CCRLDistPointsSyntax>(der);
            break;
        case 17:
            ClassDer<CAuthorityInfoAccessSyntax>(der);
            break;
        case 18:
            ClassDer<CTimeChoice>(der);
            break;
        case 19:
            ClassDer<CBigInteger>(der);
            break;
        case 20:
            OctetString(der);
            break;
        case 21:
            ClassDer<CPKIStatusInfo>(der);
            break;
        case 22:
            ClassDer<CPKIFailureInfo>(der);
            break;
        case 23:
            FreeTextString(text);
            break;
        case 24:
            ClassDer<CRevAnnContent>(der);
            break;
        case 25:
            InfoList(der);
            break;
        case 26:
            ClassDer<CAttribute>(der);
            break;
        case 27:
            ClassDer<CAttributes>(der);
            break;
        case 28:
            TypedAttributes(der);
            break;
        case 29:
            ClassDer<CContentInfo>(der);
            break;
        default:
            ClassDer<CCertificateValues>(der);
            break;
        }
    } catch (const ATL::CAtlException &) {}
    return 0;
}
