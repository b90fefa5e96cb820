// The lookup index of a store's certificates for the find types that match a value exactly: the SHA-1
// and MD5 hashes, the key identifier, the subject and issuer names, and the serial number (the key of
// the issuer-and-serial find). One table per find type, made on the first find of that type as that find
// walks the list, so the first find visits no more elements than a scan would; later finds read the
// table and test only the few candidates it names.
//
// A table covers a prefix of the store's list (newest first): the elements added since it was made and
// the elements the finds have walked. Every entry is a candidate only; the find's own test decides, so a
// key collision never changes an answer. Adds queue their element, deletes take it out, and a
// property set of a hash or key identifier marks them stale. All of it runs under the store's mutex.
#pragma once

#include <cstdint>
#include <functional>

#include <winapi/crypt.h>

struct CertEncoded;
struct _CERT_STORE;

namespace zt::capi {

class CertIndex;

enum class IndexedValue { sha1, md5, keyIdentifier, subject, issuer, serial, count };

// The adds and deletes of a member's certificate list (the caller holds the member's mutex).
void IndexAdded(_CERT_STORE *member, CertEncoded *element);
void IndexRemoved(_CERT_STORE *member, CertEncoded *element);
// A property the tables read changed on an element of this store (under the element's property mutex).
void IndexPropertyChanged(_CERT_STORE *store, DWORD id);
void DeleteCertIndex(CertIndex *index);

// The first certificate of the member, in list order, whose value has this key and that `accepts`;
// null when none does. The caller holds the member's mutex.
CertEncoded *IndexedFind(_CERT_STORE *member, IndexedValue value, uint64_t key,
                         const std::function<bool(CertEncoded *)> &accepts);

// The key a wanted value is looked up under; serial numbers drop their sign-extension bytes.
uint64_t IndexKey(IndexedValue value, const BYTE *data, DWORD length);

}  // namespace zt::capi
