// The object model's codec framework: every value class reaches DER through a traits class of static
// operations (set, get, copy, encode, decode) that converts between the value class and the generated
// class-codec value, and through the templates below that run the generated codec on a scratch buffer.
//
// The template bodies live in the library: the instances it offers are made there once, so that the
// files that include this header compile none of them.
#pragma once

#include <memory>
#include <string>

#include <asn1rt/asn1cpp.h>
#include <asn1rt/scoped_context.h>
#include <winapi/export.h>

#include "pki/Blob.h"

// The traits class of a value class over the generated value asn1data::ASN1T_<Type>, in the form every
// traits class of the object model has.
#define ZT_PKI_DECLARE_TRAITS(Type, Value)                               \
    struct ZT_EXPORT ASN1T_##Type##_traits {                             \
        using ASN1_T = asn1data::ASN1T_##Type;                           \
        static void set(ASN1CTXT *ctxt, ASN1_T &out, const Value &in);   \
        static void get(const ASN1_T &in, Value &out);                   \
        static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out); \
        static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);   \
        static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);   \
    };

namespace Korvel::ASN1 {

// Value class to DER and back. Decoding reads the first complete value of the blob (BER accepted, bytes
// after it ignored); a codec failure throws 0x80093101 (0x80093106 for exhausted codec memory) and
// leaves the value untouched.
template <class Traits, class Value>
ZT_EXPORT CBlob asn1Encode(const Value &value);
template <class Traits, class Value>
ZT_EXPORT void asn1Decode(const CBlob &encoding, Value &value);
// Generated value to DER and back, for traits whose value class is itself a DER blob; the decoded value
// is copied into the target context so that it outlives the decode buffer.
template <class Traits>
ZT_EXPORT CBlob asn1EncodeT(const typename Traits::ASN1_T &value);
template <class Traits>
ZT_EXPORT void asn1DecodeT(const CBlob &encoding, ASN1CTXT *target, typename Traits::ASN1_T &value);

// The bridge from a generated value type to its control class; holds nothing between calls.
template <class T, class C>
class CCodeClassT {
public:
    static int encode(ASN1BEREncodeBuffer &buffer, T &value) {
        C control(buffer, value);
        return control.Encode();
    }
    static int decode(ASN1BERDecodeBuffer &buffer, T &value) {
        C control(buffer, value);
        return control.Decode();
    }
};

// A standalone codec context used as scratch memory: everything allocated in it goes when it is released,
// at the latest when the handle goes.
class ZT_EXPORT ctxt_handle {
public:
    ctxt_handle() = default;
    ~ctxt_handle();
    ctxt_handle(const ctxt_handle &) = delete;
    ctxt_handle &operator=(const ctxt_handle &) = delete;
    bool init();
    void release();
    ASN1CTXT *get() { return ctxt_.get(); }

private:
    ASN1ScopedContext ctxt_{ASN1ScopedContext::Unready{}};
};

// The owner of an optional member takes a deep copy of the source, or nothing for a null source.
template <class T>
void copy_to_auto_ptr(std::unique_ptr<T> &target, const T *source) {
    target.reset(source != nullptr ? new T(*source) : nullptr);
}

// Dotted text to arcs: 0, or 1 for bad text (the arcs read before the fault are kept). At most 128 arcs
// are written; a longer text is bad text.
ZT_EXPORT int str2oid(const char *text, ASN1OBJID *oid);
// The arcs as zero-terminated dotted text (no arcs: the empty text); always true.
ZT_EXPORT bool oid2str(CBlob &text, const ASN1OBJID *oid);
// As str2oid, throwing E_INVALIDARG for bad text.
ZT_EXPORT ASN1OBJID toASN1OBJID(const char *text);
ZT_EXPORT CStringProxy toOID(const ASN1OBJID &oid);

// Code page 0 both ways; a failed conversion throws the thread's last error as an HRESULT.
ZT_EXPORT std::string tostring(const wchar_t *text);
ZT_EXPORT std::string tostring(const unsigned short *text);
ZT_EXPORT std::wstring towstring(const char *text);
ZT_EXPORT std::string tostring(int value);
ZT_EXPORT std::wstring towstring(int value);

}  // namespace Korvel::ASN1
