// Information-object sets of the class codecs: a fixed table of objects looked up by OID, and the
// single process-wide instance of each set. The sets of every module (attributes, algorithms,
// extensions, ...) share this; their own classes only fill the table.
#pragma once

#include "asn1rt/asn1cpp.h"

#include <stddef.h>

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
