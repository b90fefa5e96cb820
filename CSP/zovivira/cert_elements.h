// Certificate and CRL elements: one record per encoded object with its bytes after the fields, its
// decoded information, the one shared context over it, the registry of live contexts and the property
// list. The store code creates, finds and deletes elements through these.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <winapi/crypt.h>

#include "cert_stores.h"

namespace zt::capi {

constexpr DWORD kCertificateElement = 32;
constexpr DWORD kCrlElement = 33;
constexpr DWORD kStoreReadOnlyFlag = CERT_STORE_READONLY_FLAG;

// One property: its bytes follow the record in the same allocation.
struct CertProperty {
    DWORD length;
    DWORD id;
    CertProperty *prev;
    CertProperty *next;

    BYTE *data() { return reinterpret_cast<BYTE *>(this + 1); }
};

// A CRL's entries by serial number (cert_checks.cpp).
struct CrlSerialIndex;
void FreeCrlSerialIndex(CrlSerialIndex *index);

// The one shared context of an element; callers hold the address of the structure inside.
struct CertContextHeader {
    LONG refs;
    union {
        CERT_CONTEXT certificate;
        CRL_CONTEXT crl;
    };
};

}  // namespace zt::capi

// The element record. The encoded bytes follow it directly, so the element of a context is found by
// stepping back from the context's byte pointer.
struct CertEncoded {
    std::mutex ref_mutex;  // the two counts, the cached header and the decoded information
    std::mutex property_mutex;  // the property list and the key-context slot; taken before ref_mutex
    _CERT_STORE *store = nullptr;  // changed only under both mutexes (and the store's)
    int32_t refs = 0;
    zt::capi::CertContextHeader *header = nullptr;
    zt::capi::CertProperty *properties = nullptr;
    uint64_t key_context[3] = {};  // {cbSize, provider handle, keySpec}
    CertEncoded *prev = nullptr;
    CertEncoded *next = nullptr;
    // The CERT_INFO or CRL_INFO, decoded once by the first context or search that needs it and kept
    // while the element lives, so that searches do not decode an element again for every visit.
    std::atomic<void *> info{nullptr};
    bool undecodable = false;
    // A CRL's entries by serial number, made on its second lookup (one lookup alone is answered sooner by a
    // scan than by making the index first) and kept while the element lives.
    std::atomic<uint32_t> crlLookups{0};
    std::atomic<zt::capi::CrlSerialIndex *> crlIndex{nullptr};
    // A deleted element holds a reference on the element that followed it, so that a search continuing
    // after it finds its way back into the list.
    bool nextPinned = false;
    DWORD kind = 0;
    DWORD length = 0;

    BYTE *bytes() { return reinterpret_cast<BYTE *>(this + 1); }
    static CertEncoded *of_bytes(const BYTE *bytes) {
        return reinterpret_cast<CertEncoded *>(const_cast<BYTE *>(bytes)) - 1;
    }
};

namespace zt::capi {

// --- Elements and contexts ---

// A new element of kind 32 or 33 in a store (count 1, at the head of the store's list; the caller
// holds the store mutex and copies the bytes), or null (8) for another kind or no memory.
CertEncoded *CreateCertEncoded(_CERT_STORE *store, DWORD length, DWORD kind);
// Drops one element reference; destroys the element at the last one or when flag bit 0 forces it.
void FreeCertEncoded(CertEncoded *element, DWORD flags);

// The context of the element that owns `bytes`, made or shared (Algorithms of the contexts).
PCCERT_CONTEXT STCertCreateCertificateContext(DWORD encoding, const BYTE *bytes, DWORD length);
PCCRL_CONTEXT STCertCreateCRLContext(DWORD encoding, const BYTE *bytes, DWORD length);
// Releases one context reference (the caller checked the context).
BOOL FreeContext(const void *context);
inline BOOL STCertStoreProvFreeFindCert(PCCERT_CONTEXT context) { return FreeContext(context); }
inline BOOL STCertStoreProvFreeFindCRL(PCCRL_CONTEXT context) { return FreeContext(context); }

// The registry of live context headers.
CertContextHeader *CheckedAlloc(size_t size);
void CheckedFree(CertContextHeader *header);
bool ContextExists(const void *context);

// The element behind a live context (certificate and CRL contexts share the layout).
CertEncoded *ElementOf(const void *context);

// The decoded information of an element, decoded with the encoding type when it is not yet; null
// (0x80093000) when the bytes do not decode. PeekElementInfo never decodes.
const void *ElementInfo(CertEncoded *element, DWORD encoding);
const void *PeekElementInfo(const CertEncoded *element);
// Called while the owning store closes: the element and its context no longer name the store.
void DetachElement(CertEncoded *element);
// Frees the element's context whatever its count (a forced close); the context's references go with it.
void ReleaseContextCompletely(CertEncoded *element);

// --- Properties ---

CertProperty *CreateCertProperty(CertEncoded *element, DWORD length, DWORD id);
CertProperty *FindCertProperty(CertEncoded *element, DWORD id);
void FreeCertProperties(CertProperty *list);
// The record of an id, computed and appended when it is one of the computed ids; null (CRYPT_E_NOT_FOUND)
// otherwise or when the computation fails.
CertProperty *DoFindCertProperty(CertEncoded *element, DWORD id);
BOOL GetCertificateProperty(CertEncoded *element, DWORD id, void *pvData, DWORD *pcbData);
BOOL SetCertificateProperty(_CERT_STORE *store, CertEncoded *element, DWORD id, const void *value);
// What the exported property calls do once they hold the element's property mutex (the caller holds it):
// the key-provider information read and written in its native form, id 0 refused.
BOOL GetCertificatePropertyWithLock(CertEncoded *element, DWORD id, void *pvData, DWORD *pcbData);
BOOL SetCertificatePropertyWithLock(CertEncoded *element, DWORD id, const void *pvData);

// Appends an element's context group of the store file format (its property records in list order, each
// {id, 1, length} and the bytes, then {kind, 1, length} and the encoded object); false (13) when the group
// would not fit a 32-bit size.
bool AppendContextGroup(CertEncoded *element, std::vector<BYTE> &out);

}  // namespace zt::capi
