// Conversions between the layer's value classes and the generated ASN.1 values: one traits class per
// type (set into a generated value, get out of it, deep copy), the list traits, and the one-call DER
// encode and decode over them. Everything a set or copy allocates comes from the context it is given.
#pragma once

#include <string>
#include <vector>

#include <asn1data/certext.h>
#include <asn1data/cms.h>
#include <asn1data/crl.h>
#include <asn1data/dirstrings.h>
#include <asn1data/names.h>
#include <asn1rt/asn1cpp.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

#include "zovivira/ASN1Blob.h"
#include "zovivira/ASN1Types.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/exceptions.h"

struct ZT_EXPORT ASN1TObjId_traits {
    using Control = asn1data::ASN1C_ContentTypeIdentifier;
    static void set(ASN1CTXT *ctxt, ASN1TObjId &value, const std::string &text);
    static void get(const ASN1TObjId &value, std::string &text);
};

struct ZT_EXPORT ASN1TDynOctStr_traits {
    static void set(ASN1CTXT *ctxt, ASN1TDynOctStr &value, const CACMPT_BLOB &bytes);
    static void set(ASN1CTXT *ctxt, ASN1TDynOctStr &value, const CRYPT_DATA_BLOB &bytes);
    static void get(const ASN1TDynOctStr &value, CACMPT_BLOB &bytes);
};

struct ZT_EXPORT ASN1TOpenType_traits {
    static void set(ASN1CTXT *ctxt, ASN1OpenType &value, const CACMPT_BLOB &encoding);
    static void get(const ASN1OpenType &value, CACMPT_BLOB &encoding);
};

struct ZT_EXPORT Asn1TObject_traits {
    static void set(ASN1CTXT *ctxt, Asn1TObject &value, const CACMPT_BLOB &encoding);
    static void get(const Asn1TObject &value, CACMPT_BLOB &encoding);
    static void copy(ASN1CTXT *ctxt, const Asn1TObject &source, Asn1TObject &target);
};

// Values are resolved through the attribute table constraint: a type the object set knows has its value
// decoded as that type (and so checked); another keeps its open type.
struct ZT_EXPORT ASN1T_AttributeTypeAndValue_traits {
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_AttributeTypeAndValue &value,
                    const CACMPT_AttributeTypeAndValue &source);
    static void get(const asn1data::ASN1T_AttributeTypeAndValue &value, CACMPT_AttributeTypeAndValue &target);
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_AttributeTypeAndValue &source,
                     asn1data::ASN1T_AttributeTypeAndValue &target);
};

struct ZT_EXPORT ASN1T_Attribute_traits {
    using Control = asn1data::ASN1C_Attribute;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_Attribute &value, const CACMPT_Attribute &source);
    static void get(const asn1data::ASN1T_Attribute &value, CACMPT_Attribute &target);
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_Attribute &source, asn1data::ASN1T_Attribute &target);
};

struct ZT_EXPORT ASN1T_RelativeDistinguishedName_traits {
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_RelativeDistinguishedName &value,
                    const CACMPT_RelativeDistinguishedName &source);
    static void get(const asn1data::ASN1T_RelativeDistinguishedName &value, CACMPT_RelativeDistinguishedName &target);
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_RelativeDistinguishedName &source,
                     asn1data::ASN1T_RelativeDistinguishedName &target);
};

struct ZT_EXPORT ASN1T_Name_traits {
    using Control = asn1data::ASN1C_Name;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &value, const CACMPT_BLOB &der);
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_Name &value, const CACMPT_Name &source);
    static void get(const asn1data::ASN1T_Name &value, CACMPT_BLOB &der);
    // Appends the RDNs.
    static void get(const asn1data::ASN1T_Name &value, CACMPT_Name &target);
};

struct ZT_EXPORT ASN1T_AlgorithmIdentifier_traits {
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_AlgorithmIdentifier &value,
                    const CACMPT_AlgorithmIdentifier &source);
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_AlgorithmIdentifier &value,
                    const CRYPT_ALGORITHM_IDENTIFIER &source);
    static void get(const asn1data::ASN1T_AlgorithmIdentifier &value, CACMPT_AlgorithmIdentifier &target);
};

struct ZT_EXPORT ASN1T_CertificateList_traits {
    using Control = asn1data::ASN1C_CertificateList;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_CertificateList &value, const CACMPT_BLOB &der);
    static void get(const asn1data::ASN1T_CertificateList &value, CACMPT_BLOB &der);
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_CertificateList &source, asn1data::ASN1T_CertificateList &target);
};

// Content is resolved through the content-type table constraint: a type the set knows has its content
// decoded as that type (and so checked); another keeps its octets.
struct ZT_EXPORT ASN1T_ContentInfo_traits {
    using Control = asn1data::ASN1C_ContentInfo;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_ContentInfo &value, const CACMPT_BLOB &der);
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_ContentInfo &value, const CACMPT_ContentInfo &source);
    static void get(const asn1data::ASN1T_ContentInfo &value, CACMPT_BLOB &der);
    static void get(const asn1data::ASN1T_ContentInfo &value, CACMPT_ContentInfo &target);
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_ContentInfo &source, asn1data::ASN1T_ContentInfo &target);
};

// SEQUENCE OF and SET OF: the generated element type T with its traits, and the layer's element and
// container types. get appends to the container; copy drops (without freeing) the target's elements.
template <class T, class ElementTraits, class Element, class Container>
struct ASN1TSeqOfList_traits {
    static void set(ASN1CTXT *ctxt, Asn1RTDList &list, const Container &container) {
        Asn1RTDList built;
        rtDListInit(&built);
        for (const Element &element : container) {
            T *value = NewElement(ctxt);
            ElementTraits::set(ctxt, *value, element);
            if (rtDListAppend(ctxt, &built, value) == nullptr) ThrowOutOfMemory();
        }
        copy(ctxt, built, list);
    }
    static void copy(ASN1CTXT *ctxt, const Asn1RTDList &source, Asn1RTDList &target) {
        rtDListInit(&target);
        for (const Asn1RTDListNode *node = source.head; node != nullptr; node = node->next) {
            T *value = NewElement(ctxt);
            ElementTraits::copy(ctxt, *static_cast<T *>(node->data), *value);
            if (rtDListAppend(ctxt, &target, value) == nullptr) ThrowOutOfMemory();
        }
    }
    static void get(const Asn1RTDList &list, Container &container) {
        for (const Asn1RTDListNode *node = list.head; node != nullptr; node = node->next) {
            Element element;
            ElementTraits::get(*static_cast<const T *>(node->data), element);
            container.push_back(element);
        }
    }

private:
    static T *NewElement(ASN1CTXT *ctxt) {
        void *block = rtMemHeapAllocZ(ctxt, sizeof(T));
        if (block == nullptr) ThrowOutOfMemory();
        return new (block) T();
    }
    [[noreturn]] static void ThrowOutOfMemory() { throw CAException("out of memory", __FILE__, __LINE__); }
};

using ASN1T_AttributeList_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_Attribute, ASN1T_Attribute_traits, CACMPT_Attribute, CACMPT_Attributes>;
using ASN1T_RDNList_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_RelativeDistinguishedName, ASN1T_RelativeDistinguishedName_traits,
                          CACMPT_RelativeDistinguishedName, CACMPT_Name>;
using ASN1T_ATAVList_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_AttributeTypeAndValue, ASN1T_AttributeTypeAndValue_traits,
                          CACMPT_AttributeTypeAndValue, CACMPT_RelativeDistinguishedName>;
using Asn1TObjectList_traits =
    ASN1TSeqOfList_traits<Asn1TObject, Asn1TObject_traits, CACMPT_BLOB, std::vector<CACMPT_BLOB>>;

// The signed attributes of a signer (SET OF Attribute) and the attributes syntax of an attribute
// certificate, both copied through the attribute list traits.
struct ZT_EXPORT ASN1T_Attributes_traits {
    using Control = asn1data::ASN1C_SignedAttributes;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_SignedAttributes &value, const CACMPT_Attributes &source) {
        ASN1T_AttributeList_traits::set(ctxt, value, source);
    }
    static void get(const asn1data::ASN1T_SignedAttributes &value, CACMPT_Attributes &target) {
        ASN1T_AttributeList_traits::get(value, target);
    }
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_SignedAttributes &source,
                     asn1data::ASN1T_SignedAttributes &target) {
        ASN1T_AttributeList_traits::copy(ctxt, source, target);
    }
};

struct ZT_EXPORT ASN1T_UnorderedAttributes_traits {
    using Control = asn1data::ASN1C_AttributesSyntax;
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_AttributesSyntax &value, const CACMPT_Attributes &source) {
        ASN1T_AttributeList_traits::set(ctxt, value, source);
    }
    static void get(const asn1data::ASN1T_AttributesSyntax &value, CACMPT_Attributes &target) {
        ASN1T_AttributeList_traits::get(value, target);
    }
    static void copy(ASN1CTXT *ctxt, asn1data::ASN1T_AttributesSyntax &source,
                     asn1data::ASN1T_AttributesSyntax &target) {
        ASN1T_AttributeList_traits::copy(ctxt, source, target);
    }
};

// The DER encoding of a layer value through a temporary generated value in a context of its own.
template <class T, class Traits, class Source>
CACMPT_BLOB asn1Encode(const Source &source) {
    ASN1BEREncodeBuffer buffer;
    T value;
    Traits::set(buffer.getCtxtPtr(), value, source);
    typename Traits::Control control(buffer, value);
    const int length = control.Encode();
    if (length < 0) throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
    return CACMPT_BLOB(buffer.getMsgPtr(), static_cast<unsigned>(length));
}

// The DER encoding of a generated value, deep-copied into the encoder's context first.
template <class Traits, class T>
CACMPT_BLOB asn1Encode(T &source) {
    ASN1BEREncodeBuffer buffer;
    T value;
    Traits::copy(buffer.getCtxtPtr(), source, value);
    typename Traits::Control control(buffer, value);
    const int length = control.Encode();
    if (length < 0) throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
    return CACMPT_BLOB(buffer.getMsgPtr(), static_cast<unsigned>(length));
}

// Decodes BER into a temporary generated value and gets the layer value out of it.
template <class T, class Traits, class Target>
void asn1Decode(const CACMPT_BLOB &der, Target &target) {
    ASN1BERDecodeBuffer buffer(der.data, der.length);
    T value;
    typename Traits::Control control(buffer, value);
    if (der.data == nullptr || control.Decode() != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
    Traits::get(value, target);
}

// Decodes BER into a temporary and deep-copies it into the caller's context and value.
template <class Traits, class T>
void asn1Decode(const CACMPT_BLOB &der, ASN1CTXT *ctxt, T &target) {
    ASN1BERDecodeBuffer buffer(der.data, der.length);
    T value;
    typename Traits::Control control(buffer, value);
    if (der.data == nullptr || control.Decode() != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
    Traits::copy(ctxt, value, target);
}

// count 16-bit units from the context heap; CAException "out of memory" when they cannot be had.
ZT_EXPORT ASN116BITCHAR *asn1NewArray(ASN1CTXT *ctxt, size_t count);

// Names of the (mask, name) pairs that share a bit with `bits`, joined by "|", then the bits no pair
// took as "0x%x".
ZT_EXPORT std::string SmallBitStringToBasicString(const unsigned *masks, const char *const *names, unsigned long count,
                                                  unsigned bits);
