// The URL cache: certificates and CRLs fetched by URL, kept as contexts of the current user's store
// "cache", each with a property recording its URL, its document time and its last use. One object serves
// one retrieval or one CRL download run: it reads the store into a map when made and writes back when
// destroyed. ContextFunc hides whether the contexts are certificates or CRLs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <winapi/crypt.h>

// One kind of context behind the store and property functions.
class ContextFunc {
public:
    virtual ~ContextFunc() = default;
    virtual const void *CreateContext(DWORD encoding, const BYTE *bytes, DWORD length) const = 0;
    virtual BOOL SetContextProperty(const void *context, DWORD id, DWORD flags, const void *data) const = 0;
    virtual BOOL GetContextProperty(const void *context, DWORD id, void *buffer, DWORD *length) const = 0;
    virtual BOOL AddContextToStore(HCERTSTORE store, const void *context, DWORD disposition,
                                   const void **added) const = 0;
    virtual void FreeContext(const void *context) const = 0;
    virtual const void *DuplicateContext(const void *context) const = 0;
    virtual BOOL DeleteContextFromStore(const void *context) const = 0;
    virtual const void *FindInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType, const void *para,
                                    const void *previous) const = 0;
    virtual bool IsTimeValid(const void *context) const = 0;
    virtual HCERTSTORE GetStoreHandle(const void *context) const = 0;
};

class CertContextFunc : public ContextFunc {
public:
    const void *CreateContext(DWORD encoding, const BYTE *bytes, DWORD length) const override;
    BOOL SetContextProperty(const void *context, DWORD id, DWORD flags, const void *data) const override;
    BOOL GetContextProperty(const void *context, DWORD id, void *buffer, DWORD *length) const override;
    BOOL AddContextToStore(HCERTSTORE store, const void *context, DWORD disposition, const void **added) const override;
    void FreeContext(const void *context) const override;
    const void *DuplicateContext(const void *context) const override;
    BOOL DeleteContextFromStore(const void *context) const override;
    const void *FindInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType, const void *para,
                            const void *previous) const override;
    bool IsTimeValid(const void *context) const override;
    HCERTSTORE GetStoreHandle(const void *context) const override;
};

class CRLContextFunc : public ContextFunc {
public:
    const void *CreateContext(DWORD encoding, const BYTE *bytes, DWORD length) const override;
    BOOL SetContextProperty(const void *context, DWORD id, DWORD flags, const void *data) const override;
    BOOL GetContextProperty(const void *context, DWORD id, void *buffer, DWORD *length) const override;
    BOOL AddContextToStore(HCERTSTORE store, const void *context, DWORD disposition, const void **added) const override;
    void FreeContext(const void *context) const override;
    const void *DuplicateContext(const void *context) const override;
    BOOL DeleteContextFromStore(const void *context) const override;
    const void *FindInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType, const void *para,
                            const void *previous) const override;
    bool IsTimeValid(const void *context) const override;
    HCERTSTORE GetStoreHandle(const void *context) const override;
};

// Object types of retrieval by URL, as the small integers of the object-OID argument.
constexpr uintptr_t kUrlObjectBlob = 0;
constexpr uintptr_t kUrlObjectCertificate = 1;
constexpr uintptr_t kUrlObjectCrl = 2;
constexpr uintptr_t kUrlObjectPkcs7 = 4;

struct ContextFuncFactory {
    // A certificate function set for the blob, certificate and PKCS#7 types, a CRL one for CRLs, else null.
    static std::unique_ptr<ContextFunc> CreateContextFunc(uintptr_t type);
};

// One URL's entry. A bundle keeps every context it brought: an issuer bundle cut down to one certificate
// would leave a later chain partial.
class CachedUrlObject {
public:
    CachedUrlObject(FILETIME documentTime, FILETIME lastUse, const void *context, bool changed)
        : documentTime(documentTime), lastUse(lastUse), context(context), changed(changed) {}
    void UpdateLastRetrieveTime();
    bool IsFresh(DWORD seconds) const;
    // The first context and then the bundle's others.
    std::vector<const void *> Contexts() const;

    FILETIME documentTime;
    FILETIME lastUse;
    const void *context;  // the first; a reference into the cache store, released by the cache
    std::vector<const void *> more;  // the bundle's others, references like `context`
    bool changed;
};

// Cache keys: scheme and host compare without regard to case, the rest of the URL exactly, so that two
// resources whose paths differ only in case stay two entries.
struct UrlKeyLess {
    bool operator()(const std::string &a, const std::string &b) const;
};
std::string UrlCacheKey(const std::string &url);

class UrlCache {
public:
    static constexpr DWORD kPropertyId = 0x8001;
    static constexpr long kDefaultMaxElements = 100;
    // The empty entry: no URL, no object.
    static const std::pair<const std::string, CachedUrlObject *> EmptyPair;

    UrlCache(uintptr_t type, bool writable);
    ~UrlCache();
    UrlCache(const UrlCache &) = delete;
    UrlCache &operator=(const UrlCache &) = delete;

    bool enabled() const { return store_ != nullptr; }
    CachedUrlObject *FindItem(const std::string &url);
    // Whether every context of the entry is valid now.
    bool IsTimeValid(const CachedUrlObject &entry) const;
    DWORD CacheItem(const std::string &url, FILETIME documentTime, const void *context);
    // Every context of the store under the one URL, replacing what the URL held; nothing when one of them is
    // not valid now.
    bool CacheStore(const std::string &url, FILETIME documentTime, HCERTSTORE store);
    DWORD CacheItemNoTimeCheck(const std::string &url, FILETIME documentTime, const void *context);
    const ContextFunc *contextFunc() const { return func_.get(); }
    size_t size() const { return map_.size(); }

private:
    using Map = std::map<std::string, std::unique_ptr<CachedUrlObject>, UrlKeyLess>;

    static long GetCacheSizeFromConfig();
    DWORD InitURLCacheMap();
    bool ExtractFromCachedContext(const void *context);
    DWORD CacheContexts(const std::string &url, FILETIME documentTime, const std::vector<const void *> &contexts);
    std::unique_ptr<CachedUrlObject> AddItemToStore(const std::vector<const void *> &contexts, FILETIME documentTime,
                                                    DWORD &error);
    DWORD InsertNewItem(const std::string &url, FILETIME documentTime, const std::vector<const void *> &contexts);
    DWORD ReplaceItem(Map::iterator entry, FILETIME documentTime, const std::vector<const void *> &contexts);
    // Deletes the entry's contexts from the store (through duplicates); false, with the last error, at the first
    // that will not go.
    bool DeleteFromStore(const CachedUrlObject &entry);
    void Release(const CachedUrlObject &entry);
    DWORD RemoveLeastRecentUsedItem();
    DWORD UpdateContextProperty(const std::string &url, const CachedUrlObject &entry);
    Map::iterator FindInMap(const std::string &url) { return map_.find(url); }

    Map map_;
    HCERTSTORE store_ = nullptr;
    long maxElements_ = 0;
    std::unique_ptr<ContextFunc> func_;
    bool dirty_ = false;
};
