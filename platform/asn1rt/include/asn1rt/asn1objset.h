// Information-object sets of the class codecs: a fixed table of objects looked up by OID, and the
// single process-wide instance of each set. The sets of every module (attributes, algorithms,
// extensions, ...) share this; their own classes only fill the table.
#pragma once

#include "asn1rt/asn1cpp.h"

#include <stddef.h>

#include <new>
#include <type_traits>

// The first size of the buffer that the table constraints encode a typed open type into: most are a few
// dozen octets (parameters, attribute and extension values), and a message may hold thousands of them;
// the buffer grows for the few large ones (a content info's content).
constexpr size_t kOpenTypeFirstSize = 256;

// The first of count objects (each with an `id` OID) whose id equals oid, or null. A linear scan:
// the sets are small and fixed, and a prefix or an extension of a member's OID matches nothing.
template <class Obj>
Obj *rtLookupObject(Obj *const *objects, size_t count, const ASN1OBJID &oid) {
    for (size_t i = 0; i < count; ++i) {
        if (objects[i] && rtOidEqual(&objects[i]->id, &oid)) return objects[i];
    }
    return nullptr;
}

// Base of an object set class Set holding at most Capacity objects of class Obj. Set's constructor
// (taking an ignored codec context) adds its members in table order; the set and its objects are
// never destroyed.
template <class Set, class Obj, size_t Capacity>
class ASN1ObjectSet {
public:
    // The set, built on the first call. Built once even when several threads make their first call at
    // the same time; when building throws, nothing is recorded and the next call tries again.
    static Set *instance(ASN1CTXT * /*ctxt*/) {
        static Set *const built = (mpInstance = new Set(nullptr));
        return built;
    }
    Obj *lookupObject(ASN1TObjId oid) const { return rtLookupObject(mObjectSet, mNumObjects, oid); }
    size_t numObjects() const { return mNumObjects; }
    ASN1ObjectSet(const ASN1ObjectSet &) = delete;
    ASN1ObjectSet &operator=(const ASN1ObjectSet &) = delete;

protected:
    ASN1ObjectSet() = default;
    ~ASN1ObjectSet() = default;
    void add(Obj *object) {
        if (mNumObjects < Capacity) mObjectSet[mNumObjects++] = object;
    }

    Obj *mObjectSet[Capacity] = {};
    size_t mNumObjects = 0;
    static inline Set *mpInstance = nullptr;
};

template <class F>
struct ASN1CodecValueOf;
template <class V>
struct ASN1CodecValueOf<int (*)(ASN1CTXT *, V *, ASN1TagType)> {
    using type = V;
};

// What an information object does with a value of its type, whatever its class calls the
// operations: C is the type's control class (void: none), Enc/Dec/Copy/Free its generated
// functions (Free nullptr for a type that owns nothing to release; freeing then only clears
// `decoded`). The value type is the one Enc takes.
template <class C, auto Enc, auto Dec, auto Copy, auto Free>
struct ASN1ValueOps {
    using V = typename ASN1CodecValueOf<decltype(Enc)>::type;

    // A zero-filled value of the type on the context heap (no constructor runs); null when exhausted.
    static void *constructT(ASN1CTXT *ctxt) { return rtMemHeapAllocZ(ctxt, sizeof(V)); }

    // The control object over msgBuf and the value, on the buffer context's heap; null when exhausted.
    // Binding leaves the value as it was, so there is nothing to save and restore around it.
    static ASN1CType *constructC(ASN1MessageBufferIF &msgBuf, void *pvalue) {
        if constexpr (std::is_void_v<C>) {
            (void)msgBuf;
            (void)pvalue;
            return nullptr;
        } else {
            void *block = rtMemHeapAllocZ(msgBuf.getCtxtPtr(), sizeof(C));
            return block ? new (block) C(msgBuf, *static_cast<V *>(pvalue)) : nullptr;
        }
    }

    // Ends a control object made above; its block stays in the heap.
    static void destructC(ASN1CType *pctype) {
        if (pctype) pctype->~ASN1CType();
    }

    // Encodes *object.decoded with its own tag into the context's current buffer: length or status.
    static int encode(ASN1CTXT *ctxt, Asn1TObject &object) {
        // a registered OID without its typed value has nothing to encode from
        if (!object.decoded) return rtErrFail(ctxt, ASN1_ERR_BAD_VALUE);
        return Enc(ctxt, static_cast<V *>(object.decoded), ASN1EXPL);
    }

    // Decodes a new value from the context's input into object.decoded, kept also on failure so a
    // caller can see how far it got: 0 or status.
    static int decode(ASN1CTXT *ctxt, Asn1TObject &object) {
        auto *value = static_cast<V *>(rtMemHeapAllocZ(ctxt, sizeof(V)));
        object.decoded = value;
        if (!value) return rtErrFail(ctxt, ASN1_ERR_NO_MEMORY);
        return Dec(ctxt, value, ASN1EXPL, 0);
    }

    // Deep-copies src.decoded into a new value in dst.decoded; the encoded forms are the caller's.
    // Without heap room the target gets no value rather than a copy into nothing.
    static void copy(ASN1CTXT *ctxt, Asn1TObject &src, Asn1TObject &dst) {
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

    // Releases what object.decoded owns and clears it.
    static void free(ASN1CTXT *ctxt, Asn1TObject &object) {
        if constexpr (!std::is_null_pointer_v<decltype(Free)>) {
            if (object.decoded) Free(ctxt, static_cast<V *>(object.decoded));
        } else {
            (void)ctxt;
        }
        object.decoded = nullptr;
    }
};

// The value operations of a generated type T.
#define ASN1_VALUE_OPS(T) ASN1ValueOps<ASN1C_##T, asn1E_##T, asn1D_##T, asn1Copy_##T, asn1Free_##T>
// The value operations of a generated type T whose value is released with its heap only (an integer
// text, an identifier, bits held in place): freeing only clears `decoded`.
#define ASN1_VALUE_OPS_HEAP_ONLY(T) ASN1ValueOps<ASN1C_##T, asn1E_##T, asn1D_##T, asn1Copy_##T, nullptr>
