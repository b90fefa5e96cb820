// The URL cache over the current user's store "cache" and the two context function sets.
#include "url_cache.h"

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/supporttime.h>
#include <winapi/errors.h>
#include <winapi/sspi.h>

#include "trace.h"
#include "zovivira/capi.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kNotValidNow = static_cast<DWORD>(SEC_E_CONTEXT_EXPIRED);  // the context is outside its validity
constexpr DWORD kCacheOff = static_cast<DWORD>(SEC_E_INTERNAL_ERROR);  // no store behind the cache
constexpr DWORD kOutOfMemory = 0x80040205;
constexpr DWORD kNoMemoryForEntry = static_cast<DWORD>(SEC_E_INSUFFICIENT_MEMORY);

uint64_t Ticks(const FILETIME &t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

FILETIME Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
}

DWORD LastErrorOr(DWORD fallback) {
    const DWORD e = GetLastError();
    return e != 0 ? e : fallback;
}

void Trace(const char *function, const char *format, DWORD code) {
    zt::capi::TraceAt(DB_CRUCIAL, function, format, code);
}

PCCERT_CONTEXT Cert(const void *c) { return static_cast<PCCERT_CONTEXT>(c); }
PCCRL_CONTEXT Crl(const void *c) { return static_cast<PCCRL_CONTEXT>(c); }

}  // namespace

// --- Context function sets ---

const void *CertContextFunc::CreateContext(DWORD encoding, const BYTE *bytes, DWORD length) const {
    return CertCreateCertificateContext(encoding, bytes, length);
}
BOOL CertContextFunc::SetContextProperty(const void *c, DWORD id, DWORD flags, const void *data) const {
    return CertSetCertificateContextProperty(Cert(c), id, flags, data);
}
BOOL CertContextFunc::GetContextProperty(const void *c, DWORD id, void *buffer, DWORD *length) const {
    return CertGetCertificateContextProperty(Cert(c), id, buffer, length);
}
BOOL CertContextFunc::AddContextToStore(HCERTSTORE store, const void *c, DWORD disposition, const void **added) const {
    PCCERT_CONTEXT out = nullptr;
    const BOOL ok = CertAddCertificateContextToStore(store, Cert(c), disposition, added != nullptr ? &out : nullptr);
    if (added != nullptr) *added = out;
    return ok;
}
void CertContextFunc::FreeContext(const void *c) const { CertFreeCertificateContext(Cert(c)); }
const void *CertContextFunc::DuplicateContext(const void *c) const { return CertDuplicateCertificateContext(Cert(c)); }
BOOL CertContextFunc::DeleteContextFromStore(const void *c) const { return CertDeleteCertificateFromStore(Cert(c)); }
const void *CertContextFunc::FindInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                         const void *para, const void *previous) const {
    return CertFindCertificateInStore(store, encoding, findFlags, findType, para, Cert(previous));
}
bool CertContextFunc::IsTimeValid(const void *c) const {
    const uint64_t now = Ticks(Now());
    const CERT_INFO *info = Cert(c)->pCertInfo;
    return Ticks(info->NotBefore) < now && Ticks(info->NotAfter) > now;
}
HCERTSTORE CertContextFunc::GetStoreHandle(const void *c) const { return Cert(c)->hCertStore; }

const void *CRLContextFunc::CreateContext(DWORD encoding, const BYTE *bytes, DWORD length) const {
    return CertCreateCRLContext(encoding, bytes, length);
}
BOOL CRLContextFunc::SetContextProperty(const void *c, DWORD id, DWORD flags, const void *data) const {
    return CertSetCRLContextProperty(Crl(c), id, flags, data);
}
BOOL CRLContextFunc::GetContextProperty(const void *c, DWORD id, void *buffer, DWORD *length) const {
    return CertGetCRLContextProperty(Crl(c), id, buffer, length);
}
BOOL CRLContextFunc::AddContextToStore(HCERTSTORE store, const void *c, DWORD disposition, const void **added) const {
    PCCRL_CONTEXT out = nullptr;
    const BOOL ok = CertAddCRLContextToStore(store, Crl(c), disposition, added != nullptr ? &out : nullptr);
    if (added != nullptr) *added = out;
    return ok;
}
void CRLContextFunc::FreeContext(const void *c) const { CertFreeCRLContext(Crl(c)); }
const void *CRLContextFunc::DuplicateContext(const void *c) const { return CertDuplicateCRLContext(Crl(c)); }
BOOL CRLContextFunc::DeleteContextFromStore(const void *c) const { return CertDeleteCRLFromStore(Crl(c)); }
const void *CRLContextFunc::FindInStore(HCERTSTORE store, DWORD, DWORD findFlags, DWORD findType, const void *para,
                                        const void *previous) const {
    return CertFindCRLInStore(store, 0, findFlags, findType, para, Crl(previous));
}
bool CRLContextFunc::IsTimeValid(const void *c) const {
    const uint64_t now = Ticks(Now());
    const CRL_INFO *info = Crl(c)->pCrlInfo;
    return Ticks(info->ThisUpdate) < now && Ticks(info->NextUpdate) > now;
}
HCERTSTORE CRLContextFunc::GetStoreHandle(const void *c) const { return Crl(c)->hCertStore; }

std::unique_ptr<ContextFunc> ContextFuncFactory::CreateContextFunc(uintptr_t type) {
    switch (type) {
    case kUrlObjectBlob:
    case kUrlObjectCertificate:
    case kUrlObjectPkcs7:
        return std::make_unique<CertContextFunc>();
    case kUrlObjectCrl:
        return std::make_unique<CRLContextFunc>();
    default:
        return nullptr;
    }
}

// --- Entries and keys ---

void CachedUrlObject::UpdateLastRetrieveTime() {
    lastUse = Now();
    changed = true;
}

bool CachedUrlObject::IsFresh(DWORD seconds) const {
    return Ticks(lastUse) + uint64_t{seconds} * 10000000u >= Ticks(Now());
}

std::vector<const void *> CachedUrlObject::Contexts() const {
    std::vector<const void *> all{context};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

std::string UrlCacheKey(const std::string &url) {
    std::string key = url;
    const size_t scheme = key.find("://");
    if (scheme == std::string::npos) return key;
    size_t end = key.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos) end = key.size();
    // User information before an '@' keeps its case; the host (and the port's digits) do not matter.
    const size_t at = key.rfind('@', end);
    const size_t host = at != std::string::npos && at > scheme ? at + 1 : scheme + 3;
    for (size_t k = 0; k < end; ++k)
        if (k < scheme || k >= host) key[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[k])));
    return key;
}

bool UrlKeyLess::operator()(const std::string &a, const std::string &b) const {
    return UrlCacheKey(a) < UrlCacheKey(b);
}

// --- The cache ---

const std::pair<const std::string, CachedUrlObject *> UrlCache::EmptyPair{std::string(), nullptr};

long UrlCache::GetCacheSizeFromConfig() {
    long value = 0;
    if (support_registry_get_long("\\config\\Zovivira\\cache_settings\\max_elements", &value) != 0)
        return kDefaultMaxElements;
    return value;
}

UrlCache::UrlCache(uintptr_t type, bool writable) {
    maxElements_ = GetCacheSizeFromConfig();
    func_ = ContextFuncFactory::CreateContextFunc(type);
    dirty_ = false;
    // A negative maximum has no meaning: the cache is off as for 0.
    if (maxElements_ <= 0 || !func_) return;
    SetLastError(0);
    store_ = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, 0,
        writable ? CERT_SYSTEM_STORE_CURRENT_USER
                 : CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
        L"cache");
    if (store_ == nullptr) {
        Trace("UrlCache", "(): can't open / create cache store %x", LastErrorOr(NTE_FAIL));
        return;
    }
    const DWORD error = InitURLCacheMap();
    if (error != 0) Trace("UrlCache", "(): error creating cache %x", error);
}

UrlCache::~UrlCache() {
    if (dirty_ && store_ != nullptr) {
        for (const auto &[url, entry] : map_)
            if (entry->changed) UpdateContextProperty(url, *entry);
    }
    for (auto &[url, entry] : map_) Release(*entry);
    map_.clear();
    if (store_ != nullptr) CertCloseStore(store_, 0);
}

void UrlCache::Release(const CachedUrlObject &entry) {
    func_->FreeContext(entry.context);
    for (const void *c : entry.more) func_->FreeContext(c);
}

bool UrlCache::DeleteFromStore(const CachedUrlObject &entry) {
    for (const void *c : entry.Contexts()) {
        SetLastError(0);
        if (!func_->DeleteContextFromStore(func_->DuplicateContext(c))) return false;
    }
    return true;
}

DWORD UrlCache::InitURLCacheMap() {
    std::vector<const void *> surplus;
    try {
        const void *context = nullptr;
        while ((context = func_->FindInStore(store_, kEncoding, 0, 0, nullptr, context)) != nullptr) {
            // Another context of a URL already read belongs to its bundle, even once the map is full.
            if (!ExtractFromCachedContext(context) && map_.size() >= static_cast<size_t>(maxElements_))
                surplus.push_back(func_->DuplicateContext(context));
        }
    } catch (const std::bad_alloc &) {
        for (const void *c : surplus) func_->FreeContext(c);
        for (auto &[url, entry] : map_) Release(*entry);
        map_.clear();
        return kOutOfMemory;
    }
    for (const void *c : surplus)
        if (func_->DeleteContextFromStore(c)) dirty_ = true;
    return 0;
}

bool UrlCache::ExtractFromCachedContext(const void *context) {
    DWORD length = 0;
    if (!func_->GetContextProperty(context, kPropertyId, nullptr, &length) || length < 17) return false;
    std::vector<BYTE> data(length);
    if (!func_->GetContextProperty(context, kPropertyId, data.data(), &length) || length < 17) return false;
    FILETIME document, lastUse;
    std::memcpy(&document, data.data(), 8);
    std::memcpy(&lastUse, data.data() + 8, 8);
    const char *text = reinterpret_cast<const char *>(data.data() + 16);
    const std::string url(text, strnlen(text, length - 16));
    const auto it = map_.find(url);
    if (it != map_.end()) {
        it->second->more.reserve(it->second->more.size() + 1);
        it->second->more.push_back(func_->DuplicateContext(context));
        return true;
    }
    if (map_.size() >= static_cast<size_t>(maxElements_)) return false;
    auto entry = std::make_unique<CachedUrlObject>(document, lastUse, nullptr, false);
    entry->context = func_->DuplicateContext(context);
    map_.emplace(url, std::move(entry));
    return true;
}

CachedUrlObject *UrlCache::FindItem(const std::string &url) {
    const auto it = FindInMap(url);
    if (it == map_.end()) return nullptr;
    it->second->UpdateLastRetrieveTime();
    return it->second.get();
}

bool UrlCache::IsTimeValid(const CachedUrlObject &entry) const {
    if (!func_) return false;
    for (const void *c : entry.Contexts())
        if (!func_->IsTimeValid(c)) return false;
    return true;
}

DWORD UrlCache::CacheItem(const std::string &url, FILETIME documentTime, const void *context) {
    if (!func_ || !func_->IsTimeValid(context)) return kNotValidNow;
    const DWORD error = CacheItemNoTimeCheck(url, documentTime, context);
    if (error != 0) Trace("CacheItem", "(): can't add certificate to cache store, error %x", error);
    return error;
}

bool UrlCache::CacheStore(const std::string &url, FILETIME documentTime, HCERTSTORE store) {
    if (!func_) return false;
    std::vector<const void *> contexts;
    auto release = [&] {
        for (const void *c : contexts) func_->FreeContext(c);
    };
    DWORD error = 0;
    try {
        const void *context = nullptr;
        while ((context = func_->FindInStore(store, kEncoding, 0, 0, nullptr, context)) != nullptr) {
            // A bundle is cached whole or not at all: a part of it would answer later lookups as if it were all.
            if (!func_->IsTimeValid(context)) {
                func_->FreeContext(context);
                release();
                return false;
            }
            contexts.push_back(func_->DuplicateContext(context));
        }
        if (!contexts.empty()) error = CacheContexts(url, documentTime, contexts);
    } catch (const std::bad_alloc &) {
        error = kOutOfMemory;
    }
    release();
    if (error != 0) Trace("CacheStore", "(): can't add certificate to cache store, error %x", error);
    return error == 0;
}

DWORD UrlCache::CacheItemNoTimeCheck(const std::string &url, FILETIME documentTime, const void *context) {
    try {
        return CacheContexts(url, documentTime, {context});
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
}

DWORD UrlCache::CacheContexts(const std::string &url, FILETIME documentTime,
                              const std::vector<const void *> &contexts) {
    if (store_ == nullptr) return kCacheOff;
    const auto it = FindInMap(url);
    if (it != map_.end()) {
        it->second->UpdateLastRetrieveTime();
        return ReplaceItem(it, documentTime, contexts);
    }
    if (map_.size() >= static_cast<size_t>(maxElements_)) RemoveLeastRecentUsedItem();
    return InsertNewItem(url, documentTime, contexts);
}

std::unique_ptr<CachedUrlObject> UrlCache::AddItemToStore(const std::vector<const void *> &contexts,
                                                          FILETIME documentTime, DWORD &error) {
    dirty_ = true;
    std::vector<const void *> added;
    added.reserve(contexts.size());
    auto undo = [&] {
        for (const void *c : added) {
            func_->DeleteContextFromStore(func_->DuplicateContext(c));
            func_->FreeContext(c);
        }
    };
    for (const void *context : contexts) {
        const void *one = nullptr;
        if (func_->GetStoreHandle(context) == store_) {
            one = func_->DuplicateContext(context);
        } else {
            SetLastError(0);
            if (!func_->AddContextToStore(store_, context, CERT_STORE_ADD_ALWAYS, &one) || one == nullptr) {
                error = LastErrorOr(NTE_FAIL);
                undo();
                return nullptr;
            }
        }
        added.push_back(one);
    }
    std::unique_ptr<CachedUrlObject> entry(new (std::nothrow) CachedUrlObject(documentTime, Now(), added[0], true));
    if (entry) {
        try {
            entry->more.assign(added.begin() + 1, added.end());
        } catch (const std::bad_alloc &) {
            entry.reset();
        }
    }
    if (!entry) {
        undo();
        SetLastError(kNoMemoryForEntry);
        error = kNoMemoryForEntry;
    }
    return entry;
}

DWORD UrlCache::InsertNewItem(const std::string &url, FILETIME documentTime,
                              const std::vector<const void *> &contexts) {
    DWORD error = 0;
    std::unique_ptr<CachedUrlObject> entry = AddItemToStore(contexts, documentTime, error);
    if (!entry) return error;
    try {
        map_.emplace(url, std::move(entry));
    } catch (...) {
        DeleteFromStore(*entry);
        Release(*entry);
        return kOutOfMemory;
    }
    return 0;
}

DWORD UrlCache::ReplaceItem(Map::iterator it, FILETIME documentTime, const std::vector<const void *> &contexts) {
    DWORD error = 0;
    std::unique_ptr<CachedUrlObject> entry = AddItemToStore(contexts, documentTime, error);
    if (!entry) return error;
    if (!DeleteFromStore(*it->second)) {
        error = LastErrorOr(NTE_FAIL);
        Trace("ReplaceItem", "(): can't remove certificate from cache store, error %x", error);
        DeleteFromStore(*entry);
        Release(*entry);
        return error;
    }
    Release(*it->second);
    it->second = std::move(entry);
    return 0;
}

DWORD UrlCache::RemoveLeastRecentUsedItem() {
    dirty_ = true;
    auto oldest = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it)
        if (oldest == map_.end() || Ticks(it->second->lastUse) < Ticks(oldest->second->lastUse)) oldest = it;
    if (oldest == map_.end()) return 0;
    if (!DeleteFromStore(*oldest->second)) {
        const DWORD error = LastErrorOr(NTE_FAIL);
        Trace("RemoveLeastRecentUsedItem", "(): can't remove certificate from cache store, error %x", error);
        return error;
    }
    Release(*oldest->second);
    map_.erase(oldest);
    return 0;
}

DWORD UrlCache::UpdateContextProperty(const std::string &url, const CachedUrlObject &entry) {
    if (store_ == nullptr) return kCacheOff;
    dirty_ = true;
    std::vector<BYTE> data;
    try {
        data.resize(url.size() + 17);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    std::memcpy(data.data(), &entry.documentTime, 8);
    std::memcpy(data.data() + 8, &entry.lastUse, 8);
    std::memcpy(data.data() + 16, url.c_str(), url.size() + 1);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()), data.data()};
    for (const void *c : entry.Contexts()) {
        SetLastError(0);
        if (!func_->SetContextProperty(c, kPropertyId, 0, &blob)) return LastErrorOr(NTE_FAIL);
    }
    return 0;
}
