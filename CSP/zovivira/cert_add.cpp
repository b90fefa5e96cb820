// Adding and deleting certificates and CRLs: the four dispositions over a store's members, the write path
// that picks the member taking a new element, the member write with its copy of the bytes and property
// records, the replacement of identical elements in the first member that holds one, and deletion.
//
// An add holds the store's own mutex (a collection's, or a plain store's) from its lookup to its write,
// so that two adds of one element with CERT_STORE_ADD_NEW never both succeed.
#include <cstring>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_index.h"
#include "cert_stores.h"
#include "fail.h"
#include "store_files.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

std::atomic<WriteConfirmation> confirmation{ConfirmRootWrite};

void UnlinkFrom(_CERT_STORE *member, CertEncoded *element) {
    if (element->kind == kCertificateElement) IndexRemoved(member, element);
    CertEncoded *&head = element->kind == kCertificateElement ? member->certificates : member->crls;
    if (element->prev != nullptr)
        element->prev->next = element->next;
    else
        head = element->next;
    if (element->next != nullptr) element->next->prev = element->prev;
}

// The context of an element a store gives back: a certificate's with the encoding type of the context
// that asked, a CRL's with X509_ASN_ENCODING.
const void *StoreContext(CertEncoded *element, const void *asking) {
    if (element->kind == kCertificateElement)
        return STCertCreateCertificateContext(static_cast<const CERT_CONTEXT *>(asking)->dwCertEncodingType,
                                              element->bytes(), element->length);
    return STCertCreateCRLContext(X509_ASN_ENCODING, element->bytes(), element->length);
}

// The confirmation some stores ask before a certificate enters them.
BOOL Confirmed(_CERT_STORE *member, const void *source) {
    const WriteConfirmation confirm = confirmation.load();
    return ElementOf(source)->kind != kCertificateElement || confirm == nullptr || confirm(member, source);
}

// AddEncodedToStore: a new element at the head of the member's list with a copy of the source's bytes
// and of its property records in their order (not its key context). The caller holds the member's mutex.
BOOL AddEncodedToStore(_CERT_STORE *member, const void *source, const void **out, bool refresh) {
    if (!refresh && (member->openFlags & CERT_STORE_READONLY_FLAG) != 0)
        return Fail(static_cast<DWORD>(E_ACCESSDENIED));
    member->changed = true;
    CertEncoded *from = ElementOf(source);
    CertEncoded *element = AddElementBytes(member, from->kind, from->bytes(), from->length);
    if (element == nullptr) return FALSE;
    bool copied = true;
    {
        std::lock_guard lock(from->property_mutex);
        for (CertProperty *p = from->properties; p != nullptr && copied; p = p->next) {
            CertProperty *copy = CreateCertProperty(element, p->length, p->id);
            if (copy != nullptr && p->length != 0) std::memcpy(copy->data(), p->data(), p->length);
            copied = copy != nullptr;
        }
    }
    const void *context = nullptr;
    if (copied && out != nullptr) {
        context = StoreContext(element, source);
        copied = context != nullptr;
    }
    if (!copied) {
        const DWORD code = GetLastError();
        UnlinkFrom(member, element);
        FreeCertEncoded(element, 0);
        return Fail(code);
    }
    if (out != nullptr) *out = context;
    return TRUE;
}

// The members in order (in a collection those with update flag 1) until one takes the element.
BOOL WritePath(const StoreMembers &members, bool collection, const void *source, const void **out) {
    for (const StoreMember &member : members.list()) {
        if (member.store == nullptr || (collection && member.updateFlag != 1)) continue;
        std::lock_guard lock(member.store->mutex);
        if (MemberWrite(member.store, source, out)) return TRUE;
    }
    return Fail(static_cast<DWORD>(E_ACCESSDENIED));
}

BOOL DeleteFromMember(_CERT_STORE *member, CertEncoded *element) {
    if ((member->openFlags & CERT_STORE_READONLY_FLAG) != 0) return Fail(static_cast<DWORD>(E_ACCESSDENIED));
    member->changed = true;
    DeleteElement(member, element);
    return TRUE;
}

// ReplaceContextInCollection: in the first member that holds an identical element (whatever its update
// flag) every identical element is deleted and the new one written there. False when no member holds one.
bool ReplaceInMembers(const StoreMembers &members, const void *source, const void **out, BOOL &result) {
    for (const StoreMember &member : members.list()) {
        if (member.store == nullptr) continue;
        std::lock_guard lock(member.store->mutex);
        CertEncoded *found = FindIdenticalInMember(member.store, source);
        if (found == nullptr) continue;
        SetLastError(ERROR_SUCCESS);
        result = TRUE;
        // Asked before anything is deleted: a refused replacement leaves the member as it was.
        result = Confirmed(member.store, source);
        for (; found != nullptr && result; found = FindIdenticalInMember(member.store, source))
            result = DeleteFromMember(member.store, found);
        if (result) result = AddEncodedToStore(member.store, source, out, false);
        if (!result && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INTERNAL_ERROR);
        return true;
    }
    return false;
}

// The checks of the exported adds, then the add; a NULL store hands back a duplicate of the context.
BOOL AddContext(HCERTSTORE hCertStore, const void *context, DWORD kind, DWORD disposition, const void **out) {
    if (out != nullptr) *out = nullptr;
    const auto *certificate = static_cast<const CERT_CONTEXT *>(context);
    if (!ContextExists(context) || ElementOf(context)->kind != kind || certificate->pbCertEncoded == nullptr ||
        certificate->cbCertEncoded == 0 || (certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if (hCertStore == nullptr) {
        if (out == nullptr) return TRUE;
        *out = kind == kCertificateElement
                   ? static_cast<const void *>(CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(context)))
                   : static_cast<const void *>(CertDuplicateCRLContext(static_cast<PCCRL_CONTEXT>(context)));
        return *out != nullptr;
    }
    StorePin store(ResolveStore(hCertStore));
    return store && AddContextToStore(store.get(), context, disposition, out);
}

BOOL AddEncoded(HCERTSTORE hCertStore, DWORD encoding, const BYTE *bytes, DWORD length, DWORD kind, DWORD disposition,
                const void **out) {
    const void *temporary = kind == kCertificateElement
                                ? static_cast<const void *>(CertCreateCertificateContext(encoding, bytes, length))
                                : static_cast<const void *>(CertCreateCRLContext(encoding, bytes, length));
    if (temporary == nullptr) return FALSE;
    const BOOL done = AddContext(hCertStore, temporary, kind, disposition, out);
    const DWORD code = GetLastError();
    FreeContext(temporary);
    SetLastError(code);
    return done;
}

// DeleteContextFromStore. A context without a store stays as it is; otherwise the caller's reference is
// released, also when the store refuses.
BOOL DeleteContext(const void *context, DWORD kind) {
    if (!ContextExists(context) || ElementOf(context)->kind != kind) return Fail(ERROR_INVALID_PARAMETER);
    CertEncoded *element = ElementOf(context);
    _CERT_STORE *owner = nullptr;
    {
        std::lock_guard lock(element->property_mutex);
        if (element->store != nullptr && TryPinStore(element->store)) owner = element->store;
    }
    if (owner == nullptr) return TRUE;
    StorePin pin(owner);
    BOOL done = TRUE;
    {
        std::lock_guard lock(owner->mutex);
        if (element->store != owner) return TRUE;  // deleted by another caller meanwhile
        done = DeleteFromMember(owner, element);
    }
    const DWORD code = GetLastError();
    FreeContext(context);
    SetLastError(code);
    return done;
}

}  // namespace

CertEncoded *AddElementBytes(_CERT_STORE *member, DWORD kind, const BYTE *bytes, DWORD length) {
    if (kind != kCertificateElement && kind != kCrlElement) return Fail(ERROR_INVALID_PARAMETER);
    CertEncoded *element = CreateCertEncoded(member, length, kind);
    if (element != nullptr && length != 0) std::memcpy(element->bytes(), bytes, length);
    return element;
}

void DeleteElement(_CERT_STORE *member, CertEncoded *element) {
    UnlinkFrom(member, element);
    bool survives = false;
    {
        std::lock_guard properties(element->property_mutex);
        std::lock_guard lock(element->ref_mutex);
        element->store = nullptr;
        survives = element->refs > 1;
    }
    // A context that outlives the deletion may continue a search: its element keeps the one after it.
    element->prev = nullptr;
    if (survives && element->next != nullptr) {
        std::lock_guard lock(element->next->ref_mutex);
        ++element->next->refs;
        element->nextPinned = true;
    } else {
        element->next = nullptr;
    }
    FreeCertEncoded(element, 0);
}

BOOL AddContextToStore(_CERT_STORE *store, const void *source, DWORD disposition, const void **out) {
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) return Fail(ERROR_INVALID_PARAMETER);
    CertEncoded *from = ElementOf(source);
    if (from->kind == kCrlElement) {
        // Computed first, so that the copy carries it.
        std::lock_guard lock(from->property_mutex);
        DoFindCertProperty(from, CRL_ISSUER_NAME_PROP_ID);
    }
    std::lock_guard lock(store->mutex);
    StoreMembers members(store);
    if (disposition == CERT_STORE_ADD_NEW || disposition == CERT_STORE_ADD_USE_EXISTING) {
        for (const StoreMember &member : members.list()) {
            if (member.store == nullptr) continue;
            std::lock_guard memberLock(member.store->mutex);
            CertEncoded *found = FindIdenticalInMember(member.store, source);
            if (found == nullptr) continue;
            if (disposition == CERT_STORE_ADD_NEW) return Fail(CRYPT_E_EXISTS);
            if (out != nullptr) *out = StoreContext(found, source);
            return out == nullptr || *out != nullptr;
        }
    } else if (disposition == CERT_STORE_ADD_REPLACE_EXISTING) {
        BOOL result = FALSE;
        if (ReplaceInMembers(members, source, out, result)) return result;
    }
    return WritePath(members, store->kind == kStoreCollection, source, out);
}

WriteConfirmation InstallWriteConfirmation(WriteConfirmation hook) { return confirmation.exchange(hook); }

BOOL MemberWrite(_CERT_STORE *member, const void *source, const void **out, bool refresh) {
    return Confirmed(member, source) && AddEncodedToStore(member, source, out, refresh);
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT *ppStoreContext) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = AddContext(hCertStore, pCertContext, kCertificateElement, dwAddDisposition,
                                     reinterpret_cast<const void **>(ppStoreContext));
        if (!done) TraceFailed(__func__);
        return done;
    });
}

BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT *ppStoreContext) {
    return Guarded(__func__, FALSE, [&] {
        return AddContext(hCertStore, pCrlContext, kCrlElement, dwAddDisposition,
                          reinterpret_cast<const void **>(ppStoreContext));
    });
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE *pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT *ppCertContext) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = AddEncoded(hCertStore, dwCertEncodingType, pbCertEncoded, cbCertEncoded, kCertificateElement,
                                     dwAddDisposition, reinterpret_cast<const void **>(ppCertContext));
        if (!done) TraceFailed(__func__);
        return done;
    });
}

BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE *pbCrlEncoded,
                              DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT *ppCrlContext) {
    return Guarded(__func__, FALSE, [&] {
        return AddEncoded(hCertStore, dwCertEncodingType, pbCrlEncoded, cbCrlEncoded, kCrlElement, dwAddDisposition,
                          reinterpret_cast<const void **>(ppCrlContext));
    });
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = DeleteContext(pCertContext, kCertificateElement);
        if (!done) TraceFailed(__func__);
        return done;
    });
}

BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) {
    return Guarded(__func__, FALSE, [&] {
        const BOOL done = DeleteContext(pCrlContext, kCrlElement);
        if (!done) TraceFailed(__func__);
        return done;
    });
}

}  // extern "C"
