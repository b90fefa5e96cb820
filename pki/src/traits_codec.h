// The codec members every value-class traits class has in the same form: encode and decode run the
// generated control class, copy the generated deep copy in the target's context.
#pragma once

#include "codec_templates.h"

#define ZT_PKI_TRAITS_CODEC(Traits, Type)                                                                         \
    int Traits::encode(ASN1BEREncodeBuffer &buffer, asn1data::ASN1T_##Type &value) {                              \
        return CCodeClassT<asn1data::ASN1T_##Type, asn1data::ASN1C_##Type>::encode(buffer, value);                \
    }                                                                                                             \
    int Traits::decode(ASN1BERDecodeBuffer &buffer, asn1data::ASN1T_##Type &value) {                              \
        return CCodeClassT<asn1data::ASN1T_##Type, asn1data::ASN1C_##Type>::decode(buffer, value);                \
    }                                                                                                             \
    void Traits::copy(ASN1CTXT *ctxt, const asn1data::ASN1T_##Type &in, asn1data::ASN1T_##Type &out) {            \
        CopyInContext(ctxt,                                                                                       \
                      [&] { asn1data::asn1Copy_##Type(ctxt, const_cast<asn1data::ASN1T_##Type *>(&in), &out); }); \
    }
