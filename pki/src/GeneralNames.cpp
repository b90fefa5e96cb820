// General names, their lists, RDNs and names: the value classes, their text forms and their traits.
#include "pki/GeneralNames.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include <asn1data/certext.h>
#include <asn1data/names.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {
namespace {

template <unsigned int kind>
using TextTraits = ChoiceValueTraitsT<std::wstring, kind>;

using GeneralNamesList =
    ASN1TSeqOfList_traits<asn1data::ASN1T_GeneralName, ASN1T_GeneralName_traits, CGeneralName, CGeneralNames>;
using RdnList = ASN1TSeqOfList_traits<asn1data::ASN1T_AttributeTypeAndValue, ASN1T_AttributeTypeAndValue_traits,
                                      CAttributeTypeAndValue, CRelativeDistinguishedName>;
using RdnSequenceList =
    ASN1TSeqOfList_traits<asn1data::ASN1T_RelativeDistinguishedName, ASN1T_RelativeDistinguishedName_traits,
                          CRelativeDistinguishedName, CRDNSequence>;

// An IA5 name in code page 0: a character above 0x7F would make invalid DER, and one that the code page
// cannot carry has no bytes at all.
const char *IA5Text(ASN1CTXT *ctxt, const std::wstring &text) {
    if (!std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0 && c <= 0x7F; }))
        ATL::AtlThrow(E_INVALIDARG);
    const std::string narrow = tostring(text.c_str());
    auto *block = CheckedAlloc<char>(rtMemHeapAlloc(ctxt, narrow.size() + 1));
    std::memcpy(block, narrow.c_str(), narrow.size() + 1);
    return block;
}

// Cuts text at every separator, empty pieces included.
template <class Each>
void ForEachPiece(const wchar_t *text, wchar_t separator, Each each) {
    if (text == nullptr) ATL::AtlThrow(E_INVALIDARG);
    const std::wstring all(text);
    size_t start = 0;
    for (;;) {
        const size_t end = all.find(separator, start);
        each(all.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) return;
        start = end + 1;
    }
}

}  // namespace

CGeneralNameImpl::~CGeneralNameImpl() = default;

const ChoiceValueTraits *CGeneralNameImpl::findTraits(unsigned int kind) const {
    static const ChoiceValueTraits *const kTable[] = {
        &TextTraits<2>::instance(),
        &TextTraits<3>::instance(),
        &ChoiceFallbackTraits::instance(),
        &ChoiceValueTraitsT<CBlob, 5>::instance(),
        &ChoiceFallbackTraits::instance(),
        &TextTraits<7>::instance(),
        &ChoiceValueTraitsT<CBlob, 8>::instance(),
        &TextTraits<9>::instance(),
    };
    if (kind < 2 || kind > 9) return &ChoiceFallbackTraits::instance();
    return kTable[kind - 2];
}

CGeneralName::CGeneralName() : impl_(new CGeneralNameImpl()) {}
CGeneralName::CGeneralName(const CGeneralName &other) : impl_(new CGeneralNameImpl(*other.impl_)) {}

CGeneralName &CGeneralName::operator=(const CGeneralName &other) {
    assignChoiceImpl(impl_, *other.impl_);
    return *this;
}

CGeneralName::~CGeneralName() { clear(); }

void CGeneralName::clear() {
    delete impl_;
    impl_ = nullptr;
}

const wchar_t *CGeneralName::Text(unsigned int kind) const {
    const auto *text = impl_->get_as<std::wstring>(kind);
    return text != nullptr ? text->c_str() : nullptr;
}

void CGeneralName::PutText(unsigned int kind, const wchar_t *text) {
    if (text == nullptr) ATL::AtlThrow(E_INVALIDARG);
    const std::wstring value(text);
    impl_->put(kind, &value);
}

CBlob CGeneralName::encode() const { return asn1Encode<ASN1T_GeneralName_traits>(*this); }
void CGeneralName::decode(const CBlob &der) { asn1Decode<ASN1T_GeneralName_traits>(der, *this); }

CWStringProxy CGeneralName::toString() const {
    std::wostringstream text;
    switch (get_type()) {
    case kRfc822Name:
        text << L"rfc822Name: " << get_rfc822Name();
        break;
    case kDNSName:
        text << L"dNSName: " << get_dNSName();
        break;
    case kDirectoryName: {
        CName name;
        name.decode(*get_directoryName());
        text << L"directoryName: " << name.toString().c_str();
        break;
    }
    case kURI:
        text << L"uniformResourceIdentifier: " << get_uniformResourceIdentifier();
        break;
    case kIPAddress:
        text << L"iPAddress: (to string is not implemented)";
        break;
    case kRegisteredID:
        text << L"registeredID: " << get_registeredID();
        break;
    default:
        break;
    }
    return CWStringProxy(text.str().c_str());
}

bool operator==(const CGeneralName &a, const CGeneralName &b) {
    if (a.get_type() != b.get_type()) return false;
    switch (a.get_type()) {
    case CGeneralName::kDirectoryName:
        return *a.get_directoryName() == *b.get_directoryName();
    case CGeneralName::kIPAddress:
        return *a.get_iPAddress() == *b.get_iPAddress();
    case CGeneralName::kRfc822Name:
        return std::wcscmp(a.get_rfc822Name(), b.get_rfc822Name()) == 0;
    case CGeneralName::kDNSName:
        return std::wcscmp(a.get_dNSName(), b.get_dNSName()) == 0;
    case CGeneralName::kURI:
        return std::wcscmp(a.get_uniformResourceIdentifier(), b.get_uniformResourceIdentifier()) == 0;
    case CGeneralName::kRegisteredID:
        return std::wcscmp(a.get_registeredID(), b.get_registeredID()) == 0;
    default:
        return true;
    }
}
bool operator!=(const CGeneralName &a, const CGeneralName &b) { return !(a == b); }

CBlob CGeneralNames::encode() const { return asn1Encode<ASN1T_GeneralNames_traits>(*this); }
void CGeneralNames::decode(const CBlob &der) { asn1Decode<ASN1T_GeneralNames_traits>(der, *this); }

bool operator==(const CGeneralNames &a, const CGeneralNames &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
bool operator!=(const CGeneralNames &a, const CGeneralNames &b) { return !(a == b); }

CRelativeDistinguishedName::CRelativeDistinguishedName(const wchar_t *text) { fromString(text); }

void CRelativeDistinguishedName::fromString(const wchar_t *text) {
    ForEachPiece(text, L'+', [&](const std::wstring &piece) {
        push_back(CAttributeTypeAndValue(piece.c_str(), kStringOfRegister));
    });
}

CWStringProxy CRelativeDistinguishedName::toString() const {
    std::wstring text;
    for (auto attribute = begin(); attribute != end(); ++attribute) {
        if (attribute != begin()) text += L"+";
        text += attribute->toString().c_str();
    }
    return CWStringProxy(text.c_str());
}

CBlob CRelativeDistinguishedName::encode() const { return asn1Encode<ASN1T_RelativeDistinguishedName_traits>(*this); }

void CRelativeDistinguishedName::decode(const CBlob &der) {
    asn1Decode<ASN1T_RelativeDistinguishedName_traits>(der, *this);
}

bool operator==(const CRelativeDistinguishedName &a, const CRelativeDistinguishedName &b) {
    return CAttributeTypeAndValueSet(a.begin(), a.end()) == CAttributeTypeAndValueSet(b.begin(), b.end());
}
bool operator!=(const CRelativeDistinguishedName &a, const CRelativeDistinguishedName &b) { return !(a == b); }

CName::CName(const wchar_t *text) { fromString(text); }

void CName::fromString(const wchar_t *text) {
    ForEachPiece(text, L',', [&](const std::wstring &piece) {
        CRelativeDistinguishedName rdn;
        rdn.fromString(piece.c_str());
        push_back(rdn);
    });
}

CWStringProxy CName::toString() const {
    std::wstring text;
    for (auto rdn = begin(); rdn != end(); ++rdn) {
        if (rdn != begin()) text += L",";
        text += rdn->toString().c_str();
    }
    return CWStringProxy(text.c_str());
}

CBlob CName::encode() const { return asn1Encode<ASN1T_Name_traits>(*this); }
void CName::decode(const CBlob &der) { asn1Decode<ASN1T_Name_traits>(der, *this); }

void ASN1T_GeneralName_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CGeneralName &in) {
    out.t = in.get_type();
    switch (in.get_type()) {
    case CGeneralName::kRfc822Name:
        out.u.rfc822Name = IA5Text(ctxt, in.get_rfc822Name());
        break;
    case CGeneralName::kDNSName:
        out.u.dNSName = IA5Text(ctxt, in.get_dNSName());
        break;
    case CGeneralName::kURI:
        out.u.uniformResourceIdentifier = IA5Text(ctxt, in.get_uniformResourceIdentifier());
        break;
    case CGeneralName::kDirectoryName:
        out.u.directoryName = HeapNew<asn1data::ASN1T_Name>(ctxt);
        ASN1T_Name_traits::set(ctxt, *out.u.directoryName, *in.get_directoryName());
        break;
    case CGeneralName::kIPAddress:
        out.u.iPAddress = HeapNew<ASN1TDynOctStr>(ctxt);
        ASN1TDynOctStr_traits::set(ctxt, *out.u.iPAddress, *in.get_iPAddress());
        break;
    case CGeneralName::kRegisteredID:
        out.u.registeredID = HeapNew<ASN1TObjId>(ctxt);
        ASN1TObjId_traits::set(ctxt, *out.u.registeredID, tostring(in.get_registeredID()).c_str());
        break;
    default:
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void ASN1T_GeneralName_traits::get(const ASN1_T &in, CGeneralName &out) {
    switch (in.t) {
    case CGeneralName::kRfc822Name:
        out.put_rfc822Name(towstring(in.u.rfc822Name).c_str());
        break;
    case CGeneralName::kDNSName:
        out.put_dNSName(towstring(in.u.dNSName).c_str());
        break;
    case CGeneralName::kURI:
        out.put_uniformResourceIdentifier(towstring(in.u.uniformResourceIdentifier).c_str());
        break;
    case CGeneralName::kDirectoryName: {
        CBlob name;
        ASN1T_Name_traits::get(*in.u.directoryName, name);
        out.put_directoryName(name);
        break;
    }
    case CGeneralName::kIPAddress: {
        CBlob address;
        ASN1TDynOctStr_traits::get(*in.u.iPAddress, address);
        out.put_iPAddress(address);
        break;
    }
    case CGeneralName::kRegisteredID: {
        CStringProxy oid(nullptr);
        ASN1TObjId_traits::get(*in.u.registeredID, oid);
        out.put_registeredID(towstring(oid.c_str()).c_str());
        break;
    }
    default:
        ATL::AtlThrow(E_INVALIDARG);
    }
}

ZT_PKI_TRAITS_CODEC(ASN1T_GeneralName_traits, GeneralName)

void ASN1T_GeneralNames_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out, const CGeneralNames &in) {
    GeneralNamesList::set(ctxt, out, in);
}
void ASN1T_GeneralNames_traits::get(const Asn1RTDList &in, CGeneralNames &out) { GeneralNamesList::get(in, out); }
ZT_PKI_TRAITS_CODEC(ASN1T_GeneralNames_traits, GeneralNames)

void ASN1T_RelativeDistinguishedName_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out,
                                                 const CRelativeDistinguishedName &in) {
    RdnList::set(ctxt, out, in);
}
void ASN1T_RelativeDistinguishedName_traits::get(const Asn1RTDList &in, CRelativeDistinguishedName &out) {
    RdnList::get(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_RelativeDistinguishedName_traits, RelativeDistinguishedName)

void ASN1T_Name_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &out, const CName &in) {
    auto *sequence = HeapNew<asn1data::ASN1T_RDNSequence>(ctxt);
    RdnSequenceList::set(ctxt, *sequence, in);
    out.t = 1;
    out.u.rdnSequence = sequence;
}

void ASN1T_Name_traits::get(const asn1data::ASN1T_Name &in, CName &out) {
    if (in.t != 1 || in.u.rdnSequence == nullptr) ATL::AtlThrow(kCodecFailure);
    RdnSequenceList::get(*in.u.rdnSequence, out);
}

template struct ASN1TSeqOfList_traits<asn1data::ASN1T_GeneralName, ASN1T_GeneralName_traits, CGeneralName,
                                      CGeneralNames>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_AttributeTypeAndValue, ASN1T_AttributeTypeAndValue_traits,
                                      CAttributeTypeAndValue, CRelativeDistinguishedName>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_RelativeDistinguishedName, ASN1T_RelativeDistinguishedName_traits,
                                      CRelativeDistinguishedName, CRDNSequence>;
template CBlob asn1Encode<ASN1T_GeneralName_traits, CGeneralName>(const CGeneralName &);
template void asn1Decode<ASN1T_GeneralName_traits, CGeneralName>(const CBlob &, CGeneralName &);
template CBlob asn1Encode<ASN1T_GeneralNames_traits, CGeneralNames>(const CGeneralNames &);
template void asn1Decode<ASN1T_GeneralNames_traits, CGeneralNames>(const CBlob &, CGeneralNames &);
template CBlob asn1Encode<ASN1T_RelativeDistinguishedName_traits, CRelativeDistinguishedName>(
    const CRelativeDistinguishedName &);
template void asn1Decode<ASN1T_RelativeDistinguishedName_traits, CRelativeDistinguishedName>(
    const CBlob &, CRelativeDistinguishedName &);
template CBlob asn1Encode<ASN1T_Name_traits, CName>(const CName &);
template void asn1Decode<ASN1T_Name_traits, CName>(const CBlob &, CName &);

}  // namespace Korvel::ASN1
