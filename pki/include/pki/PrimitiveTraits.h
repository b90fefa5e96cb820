// Traits of the ASN.1 primitive values and of the values the object model keeps as whole DER (names inside
// general names, certificates, CRLs). All memory on the generated side comes from the given context's heap;
// an exhausted heap throws 0x80093106.
#pragma once

#include <asn1rt/asn1cpp.h>
#include <winapi/export.h>

#include "pki/Blob.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/SeqOfList.h"

namespace asn1data {
struct ASN1T_Name;
struct ASN1T_Certificate;
struct ASN1T_CertificateList;
}  // namespace asn1data

namespace Korvel::ASN1 {

class CName;

// Dotted text in, CStringProxy out; bad text throws E_INVALIDARG.
struct ZT_EXPORT ASN1TObjId_traits {
    using ASN1_T = ASN1TObjId;
    static void set(ASN1CTXT *ctxt, ASN1OBJID &out, const char *text);
    static void get(const ASN1OBJID &in, CStringProxy &text);
    static void copy(ASN1CTXT *ctxt, const ASN1OBJID &in, ASN1OBJID &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1OBJID &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1OBJID &value);
};

// The contents octets.
struct ZT_EXPORT ASN1TDynOctStr_traits {
    static void set(ASN1CTXT *ctxt, ASN1DynOctStr &out, const CBlob &in);
    static void get(const ASN1DynOctStr &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const ASN1DynOctStr &in, ASN1DynOctStr &out);
};

// 8 bits a byte in; out, the octets that hold the bits (the unused bits of the last are not kept).
struct ZT_EXPORT ASN1TDynBitStr_traits {
    static void set(ASN1CTXT *ctxt, ASN1DynBitStr &out, const CBlob &in);
    static void get(const ASN1DynBitStr &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const ASN1DynBitStr &in, ASN1DynBitStr &out);
};

// The complete encoding of a value (tag, length and contents).
struct ZT_EXPORT ASN1TOpenType_traits {
    static void set(ASN1CTXT *ctxt, ASN1OpenType &out, const CBlob &in);
    static void get(const ASN1OpenType &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const ASN1OpenType &in, ASN1OpenType &out);
};

// The value of an information object, as its complete encoding.
struct ZT_EXPORT Asn1TObject_traits {
    static void set(ASN1CTXT *ctxt, Asn1TObject &out, const CBlob &in);
    static void get(const Asn1TObject &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const Asn1TObject &in, Asn1TObject &out);
};

// No character-set test is made on the way out. A standalone value that holds a zero octet is refused on
// the way in (0x80093101): the object model keeps texts zero-terminated, and a cut text is another text.
struct ZT_EXPORT ASN1IA5String_traits {
    using ASN1_T = const char *;
    static void set(ASN1CTXT *ctxt, const char *&out, const char *in);
    static void get(const char *in, CStringProxy &out);
    static void copy(ASN1CTXT *ctxt, const char *in, const char *&out);
    static int encode(ASN1BEREncodeBuffer &buffer, const char *&value);
    static int decode(ASN1BERDecodeBuffer &buffer, const char *&value);
};

// Wide text in and out; text the converter rejects throws E_INVALIDARG on the way out and 0x80093101 on
// the way in; a standalone value holding a zero octet is refused as an IA5String is.
struct ZT_EXPORT ASN1UTF8String_traits {
    using ASN1_T = const char *;
    static void set(ASN1CTXT *ctxt, const char *&out, const wchar_t *in);
    static void get(const char *in, CWStringProxy &out);
    static void copy(ASN1CTXT *ctxt, const char *in, const char *&out);
    static int encode(ASN1BEREncodeBuffer &buffer, const char *&value);
    static int decode(ASN1BERDecodeBuffer &buffer, const char *&value);
};

// Every GeneralizedTime the object model writes carries whole seconds: set and copy round to the nearest
// second (half a second up) and write YYYYMMDDHHMMSSZ; get keeps a fraction to the microsecond.
struct ZT_EXPORT ASN1GeneralizedTime_traits {
    using ASN1_T = const char *;
    static void set(ASN1CTXT *ctxt, const char *&out, const CDateTime &in);
    static void get(const char *in, CDateTime &out);
    static void copy(ASN1CTXT *ctxt, const char *in, const char *&out);
    static int encode(ASN1BEREncodeBuffer &buffer, const char *&value);
    static int decode(ASN1BERDecodeBuffer &buffer, const char *&value);
};

// The GeneralizedTime text of a date in the context's heap, rounded to whole seconds when asked.
ZT_EXPORT const char *DateToASN1GeneralizedTime(ASN1CTXT *ctxt, const CDateTime &date, bool wholeSeconds);

// Whole DER values kept as blobs; what get hands back is the generated encoder's DER, so BER comes back
// re-encoded. An undecodable or unencodable blob throws 0x80093101.
// The CName forms (GeneralNames.cpp) build and read the RDN sequence element by element.
struct ZT_EXPORT ASN1T_Name_traits {
    using ASN1_T = asn1data::ASN1T_Name;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &out, const CBlob &in);
    static void get(const asn1data::ASN1T_Name &in, CBlob &out);
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &out, const CName &in);
    static void get(const asn1data::ASN1T_Name &in, CName &out);
    static int encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_Name &value);
    static int decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_Name &value);
};

struct ZT_EXPORT ASN1T_Certificate_traits {
    using ASN1_T = asn1data::ASN1T_Certificate;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_Certificate &out, const CBlob &in);
    static void get(const asn1data::ASN1T_Certificate &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const asn1data::ASN1T_Certificate &in, asn1data::ASN1T_Certificate &out);
    static int encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_Certificate &value);
    static int decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_Certificate &value);
};

struct ZT_EXPORT ASN1T_CertificateList_traits {
    using ASN1_T = asn1data::ASN1T_CertificateList;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_CertificateList &out, const CBlob &in);
    static void get(const asn1data::ASN1T_CertificateList &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const asn1data::ASN1T_CertificateList &in, asn1data::ASN1T_CertificateList &out);
    static int encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_CertificateList &value);
    static int decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_CertificateList &value);
};

// The lists of blobs: the values of an attribute, and certificates.
using CBlobList_Asn1TObject_traits = ASN1TSeqOfList_traits<Asn1TObject, Asn1TObject_traits, CBlob, CBlobList>;
using CBlobList_Certificate_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_Certificate, ASN1T_Certificate_traits, CBlob, CBlobList>;

// The instances the library makes.
extern template CBlob asn1Encode<ASN1TObjId_traits, const char *>(const char *const &);
extern template void asn1Decode<ASN1TObjId_traits, CStringProxy>(const CBlob &, CStringProxy &);
extern template CBlob asn1Encode<ASN1GeneralizedTime_traits, CDateTime>(const CDateTime &);
extern template void asn1Decode<ASN1GeneralizedTime_traits, CDateTime>(const CBlob &, CDateTime &);
extern template CBlob asn1Encode<ASN1IA5String_traits, const char *>(const char *const &);
extern template void asn1Decode<ASN1IA5String_traits, CStringProxy>(const CBlob &, CStringProxy &);
extern template CBlob asn1Encode<ASN1UTF8String_traits, const wchar_t *>(const wchar_t *const &);
extern template void asn1Decode<ASN1UTF8String_traits, CWStringProxy>(const CBlob &, CWStringProxy &);
extern template CBlob asn1Encode<ASN1T_Name_traits, CBlob>(const CBlob &);
extern template void asn1Decode<ASN1T_Name_traits, CBlob>(const CBlob &, CBlob &);
extern template CBlob asn1EncodeT<ASN1T_Certificate_traits>(const asn1data::ASN1T_Certificate &);
extern template void asn1DecodeT<ASN1T_Certificate_traits>(const CBlob &, ASN1CTXT *, asn1data::ASN1T_Certificate &);
extern template CBlob asn1EncodeT<ASN1T_CertificateList_traits>(const asn1data::ASN1T_CertificateList &);
extern template void asn1DecodeT<ASN1T_CertificateList_traits>(const CBlob &, ASN1CTXT *,
                                                               asn1data::ASN1T_CertificateList &);
extern template struct ASN1TSeqOfList_traits<Asn1TObject, Asn1TObject_traits, CBlob, CBlobList>;
extern template struct ASN1TSeqOfList_traits<asn1data::ASN1T_Certificate, ASN1T_Certificate_traits, CBlob, CBlobList>;

}  // namespace Korvel::ASN1
