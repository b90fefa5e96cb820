// Traits of the primitive values and of the whole-DER values, with the framework instances built on them.
#include "pki/PrimitiveTraits.h"

#include <cstring>
#include <vector>

#include <asn1data/certificate.h>
#include <asn1data/crl.h>
#include <asn1data/names.h>

#include "codec_templates.h"
#include "utf8.h"

namespace Korvel::ASN1 {
namespace {

// The bytes of a blob in the context's heap; an empty blob still gets a valid block.
const ASN1OCTET *HeapCopy(ASN1CTXT *ctxt, const unsigned char *data, unsigned long length) {
    auto *block = CheckedAlloc<ASN1OCTET>(rtMemHeapAlloc(ctxt, length));
    if (length != 0) std::memcpy(block, data, length);
    return block;
}

const char *HeapText(ASN1CTXT *ctxt, const char *text) {
    const size_t size = std::strlen(text) + 1;
    auto *block = CheckedAlloc<char>(rtMemHeapAlloc(ctxt, size));
    std::memcpy(block, text, size);
    return block;
}

void CheckCopy(int status) {
    if (status != 0) ThrowCodecStatus(status);
}

// Texts the object model keeps zero-terminated: contents holding a zero octet would read as a shorter,
// different text, so they are refused.
int DecodeText(ASN1BERDecodeBuffer &buffer, const char *&value, ASN1TagType universalTag, const char *path) {
    const int status = buffer.init();
    if (status != 0) return status;
    return xd_charstrNoNul(buffer.getCtxtPtr(), &value, ASN1EXPL, universalTag, 0, path);
}

int EncodeText(ASN1BEREncodeBuffer &buffer, const char *value, ASN1TagType universalTag) {
    const int status = buffer.init();
    return status != 0 ? status : xe_charstr(buffer.getCtxtPtr(), value, ASN1EXPL, universalTag);
}

}  // namespace

void ASN1TObjId_traits::set(ASN1CTXT *, ASN1OBJID &out, const char *text) {
    if (str2oid(text, &out) != 0) ATL::AtlThrow(E_INVALIDARG);
}

void ASN1TObjId_traits::get(const ASN1OBJID &in, CStringProxy &text) { text = toOID(in); }

void ASN1TObjId_traits::copy(ASN1CTXT *, const ASN1OBJID &in, ASN1OBJID &out) { out = in; }

int ASN1TObjId_traits::encode(ASN1BEREncodeBuffer &buffer, ASN1OBJID &value) {
    const int status = buffer.init();
    return status != 0 ? status : xe_objid(buffer.getCtxtPtr(), &value, ASN1EXPL);
}

int ASN1TObjId_traits::decode(ASN1BERDecodeBuffer &buffer, ASN1OBJID &value) {
    const int status = buffer.init();
    return status != 0 ? status : xd_objid(buffer.getCtxtPtr(), &value, ASN1EXPL, 0);
}

void ASN1TDynOctStr_traits::set(ASN1CTXT *ctxt, ASN1DynOctStr &out, const CBlob &in) {
    out.data = HeapCopy(ctxt, in.pbData(), in.cbData());
    out.numocts = in.cbData();
}

void ASN1TDynOctStr_traits::get(const ASN1DynOctStr &in, CBlob &out) { out.assign(in.data, in.numocts); }

void ASN1TDynOctStr_traits::copy(ASN1CTXT *ctxt, const ASN1DynOctStr &in, ASN1DynOctStr &out) {
    CheckCopy(rtCopyDynOctStr(ctxt, &in, &out));
}

void ASN1TDynBitStr_traits::set(ASN1CTXT *ctxt, ASN1DynBitStr &out, const CBlob &in) {
    // The count of bits has 32 bits.
    if (in.cbData() > 0xFFFFFFFFu / 8) ATL::AtlThrow(kCodecFailure);
    out.data = HeapCopy(ctxt, in.pbData(), in.cbData());
    out.numbits = in.cbData() * 8;
}

void ASN1TDynBitStr_traits::get(const ASN1DynBitStr &in, CBlob &out) {
    out.assign(in.data, static_cast<unsigned long>((static_cast<unsigned long long>(in.numbits) + 7) / 8));
}

void ASN1TDynBitStr_traits::copy(ASN1CTXT *ctxt, const ASN1DynBitStr &in, ASN1DynBitStr &out) {
    CheckCopy(rtCopyDynBitStr(ctxt, &in, &out));
}

void ASN1TOpenType_traits::set(ASN1CTXT *ctxt, ASN1OpenType &out, const CBlob &in) {
    out.data = HeapCopy(ctxt, in.pbData(), in.cbData());
    out.numocts = in.cbData();
}

void ASN1TOpenType_traits::get(const ASN1OpenType &in, CBlob &out) { out.assign(in.data, in.numocts); }

void ASN1TOpenType_traits::copy(ASN1CTXT *ctxt, const ASN1OpenType &in, ASN1OpenType &out) {
    CheckCopy(rtCopyOpenType(ctxt, &in, &out));
}

void Asn1TObject_traits::set(ASN1CTXT *ctxt, Asn1TObject &out, const CBlob &in) {
    ASN1TOpenType_traits::set(ctxt, out, in);
}

void Asn1TObject_traits::get(const Asn1TObject &in, CBlob &out) { ASN1TOpenType_traits::get(in, out); }

void Asn1TObject_traits::copy(ASN1CTXT *ctxt, const Asn1TObject &in, Asn1TObject &out) {
    ASN1TOpenType_traits::copy(ctxt, in, out);
}

void ASN1IA5String_traits::set(ASN1CTXT *ctxt, const char *&out, const char *in) {
    out = HeapText(ctxt, in != nullptr ? in : "");
}

void ASN1IA5String_traits::get(const char *in, CStringProxy &out) { out = CStringProxy(in); }

void ASN1IA5String_traits::copy(ASN1CTXT *ctxt, const char *in, const char *&out) {
    CheckCopy(rtCopyCharStr(ctxt, in, &out));
}

int ASN1IA5String_traits::encode(ASN1BEREncodeBuffer &buffer, const char *&value) {
    return EncodeText(buffer, value, ASN1UNIV_IA5STR);
}

int ASN1IA5String_traits::decode(ASN1BERDecodeBuffer &buffer, const char *&value) {
    return DecodeText(buffer, value, ASN1UNIV_IA5STR, "IA5String");
}

const char *WideToUTF8(ASN1CTXT *ctxt, const wchar_t *text, HRESULT failure) {
    if (text == nullptr) text = L"";
    size_t size = 1;
    for (const wchar_t *c = text; *c != 0; ++c) {
        const int octets = rtUTF8CharSize(*c);
        if (octets <= 0) ATL::AtlThrow(failure);
        size += static_cast<size_t>(octets);
    }
    auto *block = CheckedAlloc<ASN1OCTET>(rtMemHeapAlloc(ctxt, size));
    if (rtWCSToUTF8(ctxt, text, block, size) < 0) ATL::AtlThrow(failure);
    return reinterpret_cast<const char *>(block);
}

std::wstring UTF8ToWide(const char *text, HRESULT failure) {
    if (text == nullptr) text = "";
    const int characters = rtUTF8Len(text);
    if (characters < 0) ATL::AtlThrow(failure);
    std::vector<wchar_t> wide(static_cast<size_t>(characters) + 1);
    if (rtUTF8ToWCS(nullptr, reinterpret_cast<const ASN1OCTET *>(text), wide.data(), wide.size()) < 0)
        ATL::AtlThrow(failure);
    return std::wstring(wide.data(), static_cast<size_t>(characters));
}

void ASN1UTF8String_traits::set(ASN1CTXT *ctxt, const char *&out, const wchar_t *in) {
    out = WideToUTF8(ctxt, in, E_INVALIDARG);
}

void ASN1UTF8String_traits::get(const char *in, CWStringProxy &out) {
    out = CWStringProxy(UTF8ToWide(in, kCodecFailure).c_str());
}

void ASN1UTF8String_traits::copy(ASN1CTXT *ctxt, const char *in, const char *&out) {
    CheckCopy(rtCopyCharStr(ctxt, in, &out));
}

int ASN1UTF8String_traits::encode(ASN1BEREncodeBuffer &buffer, const char *&value) {
    return EncodeText(buffer, value, ASN1UNIV_UTF8STR);
}

int ASN1UTF8String_traits::decode(ASN1BERDecodeBuffer &buffer, const char *&value) {
    return DecodeText(buffer, value, ASN1UNIV_UTF8STR, "UTF8String");
}

const char *DateToASN1GeneralizedTime(ASN1CTXT *ctxt, const CDateTime &date, bool wholeSeconds) {
    CDateTime written(date);
    if (wholeSeconds) {
        if (written.millisecond() >= 500) written += CDateTimeSpan::OneSecond();
        written = CDateTime(written.year(), written.month(), written.day(), written.hour(), written.minute(),
                            written.second(), 0, 0);
    }
    // Four digits of year are all the text has: a later date would be written as another one.
    if (written.year() > 9999) ATL::AtlThrow(kCodecFailure);
    return HeapText(ctxt, written.getGeneralizedTime().c_str());
}

void ASN1GeneralizedTime_traits::set(ASN1CTXT *ctxt, const char *&out, const CDateTime &in) {
    out = DateToASN1GeneralizedTime(ctxt, in, true);
}

void ASN1GeneralizedTime_traits::get(const char *in, CDateTime &out) { out = CDateTime(in); }

void ASN1GeneralizedTime_traits::copy(ASN1CTXT *ctxt, const char *in, const char *&out) {
    out = DateToASN1GeneralizedTime(ctxt, CDateTime(in), true);
}

int ASN1GeneralizedTime_traits::encode(ASN1BEREncodeBuffer &buffer, const char *&value) {
    return EncodeText(buffer, value, ASN1UNIV_GENTIME);
}

int ASN1GeneralizedTime_traits::decode(ASN1BERDecodeBuffer &buffer, const char *&value) {
    return DecodeText(buffer, value, ASN1UNIV_GENTIME, "GeneralizedTime");
}

void ASN1T_Name_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &out, const CBlob &in) {
    ASN1BERDecodeBuffer decoder(in.pbData(), in.cbData());
    asn1data::ASN1T_Name decoded;
    const int status = CCodeClassT<asn1data::ASN1T_Name, asn1data::ASN1C_Name>::decode(decoder, decoded);
    if (status < 0) ThrowCodecStatus(status);
    CopyInContext(ctxt, [&] { asn1data::asn1Copy_Name(ctxt, &decoded, &out); });
}

void ASN1T_Name_traits::get(const asn1data::ASN1T_Name &in, CBlob &out) {
    ASN1BEREncodeBuffer encoder;
    asn1data::ASN1T_Name copy;
    CopyInContext(encoder.getCtxtPtr(), [&] {
        asn1data::asn1Copy_Name(encoder.getCtxtPtr(), const_cast<asn1data::ASN1T_Name *>(&in), &copy);
    });
    const int length = encode(encoder, copy);
    if (length < 0) ThrowCodecStatus(length);
    out.assign(encoder.getMsgPtr(), static_cast<unsigned long>(length));
}

int ASN1T_Name_traits::encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_Name &value) {
    return CCodeClassT<asn1data::ASN1T_Name, asn1data::ASN1C_Name>::encode(buffer, value);
}

int ASN1T_Name_traits::decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_Name &value) {
    return CCodeClassT<asn1data::ASN1T_Name, asn1data::ASN1C_Name>::decode(buffer, value);
}

void ASN1T_Certificate_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_Certificate &out, const CBlob &in) {
    asn1DecodeT<ASN1T_Certificate_traits>(in, ctxt, out);
}

void ASN1T_Certificate_traits::get(const asn1data::ASN1T_Certificate &in, CBlob &out) {
    out = asn1EncodeT<ASN1T_Certificate_traits>(in);
}

void ASN1T_Certificate_traits::copy(ASN1CTXT *ctxt, const asn1data::ASN1T_Certificate &in,
                                    asn1data::ASN1T_Certificate &out) {
    CopyInContext(ctxt,
                  [&] { asn1data::asn1Copy_Certificate(ctxt, const_cast<asn1data::ASN1T_Certificate *>(&in), &out); });
}

int ASN1T_Certificate_traits::encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_Certificate &value) {
    return CCodeClassT<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>::encode(buffer, value);
}

int ASN1T_Certificate_traits::decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_Certificate &value) {
    return CCodeClassT<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>::decode(buffer, value);
}

void ASN1T_CertificateList_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_CertificateList &out, const CBlob &in) {
    asn1DecodeT<ASN1T_CertificateList_traits>(in, ctxt, out);
}

void ASN1T_CertificateList_traits::get(const asn1data::ASN1T_CertificateList &in, CBlob &out) {
    out = asn1EncodeT<ASN1T_CertificateList_traits>(in);
}

void ASN1T_CertificateList_traits::copy(ASN1CTXT *ctxt, const asn1data::ASN1T_CertificateList &in,
                                        asn1data::ASN1T_CertificateList &out) {
    CopyInContext(ctxt, [&] {
        asn1data::asn1Copy_CertificateList(ctxt, const_cast<asn1data::ASN1T_CertificateList *>(&in), &out);
    });
}

int ASN1T_CertificateList_traits::encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_CertificateList &value) {
    return CCodeClassT<asn1data::ASN1T_CertificateList, asn1data::ASN1C_CertificateList>::encode(buffer, value);
}

int ASN1T_CertificateList_traits::decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_CertificateList &value) {
    return CCodeClassT<asn1data::ASN1T_CertificateList, asn1data::ASN1C_CertificateList>::decode(buffer, value);
}

template CBlob asn1Encode<ASN1TObjId_traits, const char *>(const char *const &);
template void asn1Decode<ASN1TObjId_traits, CStringProxy>(const CBlob &, CStringProxy &);
template CBlob asn1Encode<ASN1GeneralizedTime_traits, CDateTime>(const CDateTime &);
template void asn1Decode<ASN1GeneralizedTime_traits, CDateTime>(const CBlob &, CDateTime &);
template CBlob asn1Encode<ASN1IA5String_traits, const char *>(const char *const &);
template void asn1Decode<ASN1IA5String_traits, CStringProxy>(const CBlob &, CStringProxy &);
template CBlob asn1Encode<ASN1UTF8String_traits, const wchar_t *>(const wchar_t *const &);
template void asn1Decode<ASN1UTF8String_traits, CWStringProxy>(const CBlob &, CWStringProxy &);
template CBlob asn1Encode<ASN1T_Name_traits, CBlob>(const CBlob &);
template void asn1Decode<ASN1T_Name_traits, CBlob>(const CBlob &, CBlob &);
template CBlob asn1EncodeT<ASN1T_Certificate_traits>(const asn1data::ASN1T_Certificate &);
template void asn1DecodeT<ASN1T_Certificate_traits>(const CBlob &, ASN1CTXT *, asn1data::ASN1T_Certificate &);
template CBlob asn1EncodeT<ASN1T_CertificateList_traits>(const asn1data::ASN1T_CertificateList &);
template void asn1DecodeT<ASN1T_CertificateList_traits>(const CBlob &, ASN1CTXT *, asn1data::ASN1T_CertificateList &);
template struct ASN1TSeqOfList_traits<Asn1TObject, Asn1TObject_traits, CBlob, CBlobList>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_Certificate, ASN1T_Certificate_traits, CBlob, CBlobList>;

}  // namespace Korvel::ASN1
