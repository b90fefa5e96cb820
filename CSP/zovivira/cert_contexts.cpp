// Certificate and CRL contexts: the element record over one encoded object, the one shared context per
// element with its decoded information, the two reference counts, and the registry of live context
// headers through which every context argument is checked before anything is read through it.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_index.h"
#include "fail.h"
#include "predefined_codec.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

static_assert(offsetof(CertContextHeader, certificate) == offsetof(CertContextHeader, crl));
static_assert(offsetof(CERT_CONTEXT, pbCertEncoded) == offsetof(CRL_CONTEXT, pbCrlEncoded));
static_assert(offsetof(CERT_CONTEXT, pCertInfo) == offsetof(CRL_CONTEXT, pCrlInfo));
static_assert(sizeof(CertEncoded) % 8 == 0, "the encoded bytes follow the record aligned");

// The live context headers of the process. Made once and never destroyed, so that contexts freed while
// the process exits still find it.
struct ContextSet {
    std::mutex mutex;  // CSSupport
    std::unordered_set<uintptr_t> headers;
};

ContextSet &LiveContexts() {
    static ContextSet *set = new ContextSet;
    return *set;
}

uintptr_t HeaderAddress(const void *context) {
    return reinterpret_cast<uintptr_t>(context) - offsetof(CertContextHeader, certificate);
}

CertContextHeader *HeaderOf(const void *context) {
    return reinterpret_cast<CertContextHeader *>(HeaderAddress(context));
}

CertEncoded *AllocateElement(DWORD length, DWORD kind) {
    void *memory = ::operator new(sizeof(CertEncoded) + length, std::nothrow);
    if (memory == nullptr) return nullptr;
    auto *element = new (memory) CertEncoded;
    element->kind = kind;
    element->length = length;
    return element;
}

// Destroys an element and, for a deleted one, drops its reference on the element that followed it,
// which may be the last one of that element in turn (a loop, not a recursion, however long the chain).
void DestroyElement(CertEncoded *element) {
    while (element != nullptr) {
        CertEncoded *pinned = element->nextPinned ? element->next : nullptr;
        if (const auto provider = static_cast<HCRYPTPROV>(element->key_context[1]); provider != 0)
            CryptReleaseContext(provider, 0);
        FreeCertProperties(element->properties);
        FreeCrlSerialIndex(element->crlIndex.load());
        free(element->info.load());
        element->~CertEncoded();
        ::operator delete(element);
        element = nullptr;
        if (pinned != nullptr) {
            std::lock_guard lock(pinned->ref_mutex);
            if (pinned->refs-- <= 1) element = pinned;
        }
    }
}

// The decoded information of an element: a certificate's to-be-signed part through the decode entry
// point, a CRL's through the predefined-structure codec. Null when it does not decode. The CRL is filled in
// a single pass: its size was just measured over the same bytes, and measuring again would walk every entry
// of a large CRL once more.
void *DecodeInfo(DWORD encoding, const CertEncoded &element, const BYTE *bytes) {
    const bool certificate = element.kind == kCertificateElement;
    auto decode = [&](void *out, DWORD *size) {
        return certificate
                   ? CryptDecodeObject(encoding, X509_CERT_TO_BE_SIGNED, bytes, element.length, 0, out, size)
                   : KvDecodeObject(out != nullptr, X509_CERT_CRL_TO_BE_SIGNED, bytes, element.length, 0, out, size);
    };
    DWORD size = 0;
    if (!decode(nullptr, &size)) return nullptr;
    void *info = calloc(1, size);
    if (info == nullptr) return nullptr;
    if (!decode(info, &size)) {
        free(info);
        return nullptr;
    }
    return info;
}

// The element's kept information, decoded now when it is not yet (the caller holds the reference mutex).
// An element that failed once is not decoded again.
void *InfoLocked(CertEncoded *element, DWORD encoding) {
    if (void *info = element->info.load(std::memory_order_relaxed)) return info;
    if (element->undecodable) return nullptr;
    void *info = DecodeInfo(encoding, *element, element->bytes());
    if (info == nullptr) {
        element->undecodable = true;
        return nullptr;
    }
    element->info.store(info, std::memory_order_release);
    return info;
}

// The kind of context follows the element's kind.
const void *MakeContext(DWORD encoding, const BYTE *bytes, DWORD length) {
    if (bytes == nullptr || length == 0 || (encoding & X509_ASN_ENCODING) == 0) return Fail(ERROR_INVALID_PARAMETER);
    CertEncoded *element = CertEncoded::of_bytes(bytes);
    std::lock_guard lock(element->ref_mutex);
    if (CertContextHeader *header = element->header) {
        ++header->refs;
        ++element->refs;
        return &header->certificate;
    }
    void *info = InfoLocked(element, encoding);
    if (info == nullptr) return Fail(CRYPT_E_OSS_ERROR);
    CertContextHeader *header = CheckedAlloc(sizeof(CertContextHeader));
    if (header == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    header->refs = 1;
    header->certificate.dwCertEncodingType = encoding;
    header->certificate.pbCertEncoded = const_cast<BYTE *>(bytes);
    header->certificate.cbCertEncoded = length;
    header->certificate.pCertInfo = static_cast<PCERT_INFO>(info);
    header->certificate.hCertStore = element->store;
    ++element->refs;
    element->header = header;
    return &header->certificate;
}

// A standalone element holding a copy of the bytes, with its first context.
const void *CreateStandalone(DWORD encoding, const BYTE *bytes, DWORD length, DWORD kind, const char *function) {
    if (bytes == nullptr || length == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        TraceFailed(function);
        return nullptr;
    }
    CertEncoded *element = AllocateElement(length, kind);
    if (element == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        TraceFailed(function);
        return nullptr;
    }
    std::memcpy(element->bytes(), bytes, length);
    const void *context = MakeContext(encoding, element->bytes(), length);
    if (context == nullptr) {
        DestroyElement(element);
        TraceFailed(function);
    }
    return context;
}

const void *Duplicate(const void *context, const char *function) {
    if (!ContextExists(context)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        TraceFailed(function);
        return nullptr;
    }
    CertEncoded *element = ElementOf(context);
    std::lock_guard lock(element->ref_mutex);
    ++HeaderOf(context)->refs;
    ++element->refs;
    return context;
}

BOOL FreeChecked(const void *context, const char *function) {
    if (!ContextExists(context)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        TraceFailed(function);
        return FALSE;
    }
    return FreeContext(context);
}

}  // namespace

CertContextHeader *CheckedAlloc(size_t size) {
    auto *header = static_cast<CertContextHeader *>(calloc(1, size));
    if (header == nullptr) return nullptr;
    ContextSet &set = LiveContexts();
    std::lock_guard lock(set.mutex);
    set.headers.insert(reinterpret_cast<uintptr_t>(header));
    return header;
}

void CheckedFree(CertContextHeader *header) {
    ContextSet &set = LiveContexts();
    {
        std::lock_guard lock(set.mutex);
        if (set.headers.erase(reinterpret_cast<uintptr_t>(header)) == 0) return;
    }
    free(header);
}

bool ContextExists(const void *context) {
    if (context == nullptr) return false;
    ContextSet &set = LiveContexts();
    std::lock_guard lock(set.mutex);
    return set.headers.count(HeaderAddress(context)) != 0;
}

CertEncoded *ElementOf(const void *context) {
    return CertEncoded::of_bytes(static_cast<const CERT_CONTEXT *>(context)->pbCertEncoded);
}

CertEncoded *CreateCertEncoded(_CERT_STORE *store, DWORD length, DWORD kind) {
    if (kind != kCertificateElement && kind != kCrlElement) return nullptr;
    CertEncoded *element = AllocateElement(length, kind);
    if (element == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    element->refs = 1;
    element->store = store;
    CertEncoded *&head = kind == kCertificateElement ? store->certificates : store->crls;
    element->next = head;
    if (head != nullptr) head->prev = element;
    head = element;
    if (kind == kCertificateElement) IndexAdded(store, element);
    return element;
}

void FreeCertEncoded(CertEncoded *element, DWORD flags) {
    bool last = false;
    {
        std::lock_guard lock(element->ref_mutex);
        last = element->refs-- <= 1;
    }
    if (last || (flags & 1) != 0) DestroyElement(element);
}

PCCERT_CONTEXT STCertCreateCertificateContext(DWORD encoding, const BYTE *bytes, DWORD length) {
    return static_cast<PCCERT_CONTEXT>(MakeContext(encoding, bytes, length));
}

PCCRL_CONTEXT STCertCreateCRLContext(DWORD encoding, const BYTE *bytes, DWORD length) {
    return static_cast<PCCRL_CONTEXT>(MakeContext(encoding, bytes, length));
}

BOOL FreeContext(const void *context) {
    if (context == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    CertContextHeader *header = HeaderOf(context);
    CertEncoded *element = ElementOf(context);
    std::unique_lock lock(element->ref_mutex);
    if (header->refs-- > 1) {
        --element->refs;
        return TRUE;
    }
    element->header = nullptr;
    lock.unlock();
    CheckedFree(header);
    FreeCertEncoded(element, 0);
    return TRUE;
}

const void *ElementInfo(CertEncoded *element, DWORD encoding) {
    std::lock_guard lock(element->ref_mutex);
    const void *info = InfoLocked(element, encoding);
    if (info == nullptr) SetLastError(CRYPT_E_OSS_ERROR);
    return info;
}

const void *PeekElementInfo(const CertEncoded *element) { return element->info.load(std::memory_order_acquire); }

void DetachElement(CertEncoded *element) {
    std::lock_guard properties(element->property_mutex);
    std::lock_guard lock(element->ref_mutex);
    element->store = nullptr;
    if (element->header != nullptr) element->header->certificate.hCertStore = nullptr;
}

void ReleaseContextCompletely(CertEncoded *element) {
    CertContextHeader *header = nullptr;
    {
        std::lock_guard lock(element->ref_mutex);
        header = element->header;
        if (header == nullptr) return;
        element->refs -= header->refs;
        element->header = nullptr;
    }
    CheckedFree(header);
}

}  // namespace zt::capi

extern "C" {

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE *pbCertEncoded, DWORD cbCertEncoded) {
    return zt::capi::Guarded(__func__, nullptr, [&, function = __func__]() -> PCCERT_CONTEXT {
        return static_cast<PCCERT_CONTEXT>(zt::capi::CreateStandalone(dwCertEncodingType, pbCertEncoded, cbCertEncoded,
                                                                      zt::capi::kCertificateElement, function));
    });
}

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE *pbCrlEncoded, DWORD cbCrlEncoded) {
    return zt::capi::Guarded(__func__, nullptr, [&, function = __func__]() -> PCCRL_CONTEXT {
        return static_cast<PCCRL_CONTEXT>(zt::capi::CreateStandalone(dwCertEncodingType, pbCrlEncoded, cbCrlEncoded,
                                                                     zt::capi::kCrlElement, function));
    });
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    return zt::capi::Guarded(__func__, nullptr, [&, function = __func__]() -> PCCERT_CONTEXT {
        return static_cast<PCCERT_CONTEXT>(zt::capi::Duplicate(pCertContext, function));
    });
}

PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) {
    return zt::capi::Guarded(__func__, nullptr, [&, function = __func__]() -> PCCRL_CONTEXT {
        return static_cast<PCCRL_CONTEXT>(zt::capi::Duplicate(pCrlContext, function));
    });
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    return zt::capi::Guarded(
        __func__, FALSE, [&, function = __func__]() -> BOOL { return zt::capi::FreeChecked(pCertContext, function); });
}

BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
    return zt::capi::Guarded(
        __func__, FALSE, [&, function = __func__]() -> BOOL { return zt::capi::FreeChecked(pCrlContext, function); });
}

}  // extern "C"
