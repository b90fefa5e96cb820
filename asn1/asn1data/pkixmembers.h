// The information objects of the PKIX core module that the object sets hold. Most follow one
// pattern, TypedObject: the value is a value structure (or runtime kind) of the object's type, coded
// by that type's generated functions and control class.
#pragma once

#include "asn1data/algorithms.h"
#include "asn1data/dirstrings.h"
#include "pkixobjects.h"

#include <new>
#include <type_traits>

namespace asn1data {

template <class F>
struct CodecValueOf;
template <class V>
struct CodecValueOf<int (*)(ASN1CTXT *, V *, ASN1TagType)> {
  using type = V;
};

// Base is ATTRIBUTE or ALGORITHM_ID; C the type's control class (void: none); Free null for a
// type that owns nothing to release (freeing then only clears `decoded`).
template <class Base, class C, auto Enc, auto Dec, auto Copy, auto Free>
class TypedObject : public Base {
  using V = typename CodecValueOf<decltype(Enc)>::type;

 public:
  void *constructASN1TType(ASN1CTXT *ctxt) override { return rtMemHeapAllocZ(ctxt, sizeof(V)); }

  ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) override {
    if constexpr (std::is_void_v<C>) {
      (void)msgBuf;
      (void)pvalue;
      return nullptr;
    } else {
      // binding leaves the value as it was, so there is nothing to save and restore around it
      void *block = rtMemHeapAllocZ(msgBuf.getCtxtPtr(), sizeof(C));
      return block ? new (block) C(msgBuf, *static_cast<V *>(pvalue)) : nullptr;
    }
  }

  void destructASN1CType(ASN1CType *pctype) override {
    if (pctype) pctype->~ASN1CType();
  }

  int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override {
    // a registered OID without its typed value has nothing to encode from
    if (!object.decoded) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
    return Enc(ctxt, static_cast<V *>(object.decoded), ASN1EXPL);
  }

  int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override {
    auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
    object.decoded = value;
    if (!value) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
    return Dec(ctxt, value, ASN1EXPL, 0);
  }

  void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override {
    dst.decoded = nullptr;
    if (!src.decoded) return;
    auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
    if (!value) {
      rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
      return;
    }
    Copy(ctxt, static_cast<V *>(src.decoded), value);
    dst.decoded = value;
  }

  void freeType(ASN1CTXT *ctxt, Asn1TObject &object) override {
    if constexpr (!std::is_null_pointer_v<decltype(Free)>) {
      if (object.decoded) Free(ctxt, static_cast<V *>(object.decoded));
    } else {
      (void)ctxt;
    }
    object.decoded = nullptr;
  }
};

#define ASN1DATA_TYPED(Base, T) \
  TypedObject<Base, ASN1C_##T, asn1E_##T, asn1D_##T, asn1Copy_##T, asn1Free_##T>

// PrintableString values held as bare text, without a size bound or control class (dnQualifier, countryName).
int encodePrintableText(ASN1CTXT *ctxt, const char **pvalue, ASN1TagType tagging);
int decodePrintableText(ASN1CTXT *ctxt, const char **pvalue, ASN1TagType tagging, int length);
void copyPrintableText(ASN1CTXT *ctxt, const char **pSrcValue, const char **pDstValue);
void freePrintableText(ASN1CTXT *ctxt, const char **pvalue);
using PrintableTextObject =
    TypedObject<ATTRIBUTE, void, encodePrintableText, decodePrintableText, copyPrintableText, freePrintableText>;

// An OID value owns no memory: freeing it only clears `decoded`.
using ContentTypeObject = TypedObject<ATTRIBUTE, ASN1C_ContentTypeIdentifier, asn1E_ContentTypeIdentifier,
                                      asn1D_ContentTypeIdentifier, asn1Copy_ContentTypeIdentifier, nullptr>;

// Algorithms whose parameters are a NULL: nothing to hold, 05 00 written, a NULL required on input.
class NullParamsAlgorithm : public ALGORITHM_ID {
 public:
  ASN1CType *constructASN1CType(ASN1MessageBufferIF &msgBuf, void *pvalue) override;
  void destructASN1CType(ASN1CType *pctype) override;
  int encodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override;
  int decodeBERType(ASN1CTXT *ctxt, Asn1TObject &object) override;
  void copyType(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) override;
  void freeType(ASN1CTXT *ctxt, Asn1TObject &object) override;
};

// One class per object; its constructor stores the OID (and, for an algorithm, whether it has a
// parameter type).
#define ASN1DATA_OBJECT(Name, Base) \
  class Name : public Base {        \
   public:                          \
    Name();                         \
  };

// SupportedAttributes
ASN1DATA_OBJECT(name, ASN1DATA_TYPED(ATTRIBUTE, _name_Type))
ASN1DATA_OBJECT(commonName, ASN1DATA_TYPED(ATTRIBUTE, _commonName_Type))
ASN1DATA_OBJECT(surname, ASN1DATA_TYPED(ATTRIBUTE, _surname_Type))
ASN1DATA_OBJECT(givenName, ASN1DATA_TYPED(ATTRIBUTE, _givenName_Type))
ASN1DATA_OBJECT(initials, ASN1DATA_TYPED(ATTRIBUTE, _initials_Type))
ASN1DATA_OBJECT(generationQualifier, ASN1DATA_TYPED(ATTRIBUTE, _generationQualifier_Type))
ASN1DATA_OBJECT(dnQualifier, PrintableTextObject)
ASN1DATA_OBJECT(countryName, PrintableTextObject)
ASN1DATA_OBJECT(localityName, ASN1DATA_TYPED(ATTRIBUTE, _localityName_Type))
ASN1DATA_OBJECT(streetAddress, ASN1DATA_TYPED(ATTRIBUTE, _streetAddress_Type))
ASN1DATA_OBJECT(stateOrProvinceName, ASN1DATA_TYPED(ATTRIBUTE, _stateOrProvinceName_Type))
ASN1DATA_OBJECT(organizationName, ASN1DATA_TYPED(ATTRIBUTE, _organizationName_Type))
ASN1DATA_OBJECT(organizationalUnitName, ASN1DATA_TYPED(ATTRIBUTE, _organizationalUnitName_Type))
ASN1DATA_OBJECT(title, ASN1DATA_TYPED(ATTRIBUTE, _title_Type))
ASN1DATA_OBJECT(pkcs9email, ASN1DATA_TYPED(ATTRIBUTE, PHGStringNonStrict))
ASN1DATA_OBJECT(x520Pseudonym, ASN1DATA_TYPED(ATTRIBUTE, _x520Pseudonym_Type))
ASN1DATA_OBJECT(contentType, ContentTypeObject)
ASN1DATA_OBJECT(messageDigest, ASN1DATA_TYPED(ATTRIBUTE, _messageDigest_Type))
ASN1DATA_OBJECT(domainComponent, ASN1DATA_TYPED(ATTRIBUTE, CaseIgnoreIA5StringSyntaxNonStrict))
ASN1DATA_OBJECT(unstructuredName, ASN1DATA_TYPED(ATTRIBUTE, _unstructuredName_Type))
ASN1DATA_OBJECT(postalCode, ASN1DATA_TYPED(ATTRIBUTE, _postalCode_Type))
ASN1DATA_OBJECT(postalAddress, ASN1DATA_TYPED(ATTRIBUTE, PostalAddress))

// SupportedAlgorithms
ASN1DATA_OBJECT(gost12_256_WithGostR34102012_256_Sign, NullParamsAlgorithm)
ASN1DATA_OBJECT(gost12_512_WithGostR34102012_512_Sign, NullParamsAlgorithm)
ASN1DATA_OBJECT(gostR341112_256_DigestParams, NullParamsAlgorithm)
ASN1DATA_OBJECT(gostR341112_512_DigestParams, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaPublicKey, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaSHA_1, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaMD5, NullParamsAlgorithm)
ASN1DATA_OBJECT(rsaMD2, NullParamsAlgorithm)
ASN1DATA_OBJECT(dsaSHA_1, ALGORITHM_ID)
ASN1DATA_OBJECT(sha1DigestParams, NullParamsAlgorithm)

#undef ASN1DATA_OBJECT

}  // namespace asn1data
