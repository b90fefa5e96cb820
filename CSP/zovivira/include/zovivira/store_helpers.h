// What other layers use around certificate stores: an owning holder of one store handle, a store name
// with its user/system flag, a store wrapper that shares its handle, the reader that turns a downloaded
// certificate or CRL (DER, or base64 with or without PEM armour, in 8-bit or wide text) into DER, and the
// statics set while the engine loads.
#pragma once

#include <list>
#include <memory>
#include <string>

#include <atl/atlcrypt.h>
#include <winapi/cert_chain.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

// An owning holder of one store reference; isRoot tells that it was opened on the store named "Root".
class ZT_EXPORT store_handle {
public:
    store_handle() = default;
    // Holds a duplicate of the handle, or takes the caller's reference over.
    store_handle(HCERTSTORE handle, bool duplicate, bool isRoot = false);
    // Holds a duplicate; CAException "Store handle is NULL." for an empty source.
    store_handle(const store_handle &other);
    store_handle &operator=(const store_handle &) = delete;
    ~store_handle();

    // The system store of a name at the local machine or for the current user.
    bool open(const wchar_t *name, bool machine, DWORD flags);
    // CAException "Store already opened." when a store is held; false with the open's last error.
    bool open(const wchar_t *name, DWORD flags);

    HCERTSTORE get() const { return store_; }
    bool isRoot() const { return isRoot_; }
    bool operator<(const store_handle &other) const { return store_ < other.store_; }

private:
    HCERTSTORE store_ = nullptr;
    bool isRoot_ = false;
};

// A store name and whether it is a system store; users sort before systems, then names by wcscmp.
class ZT_EXPORT CertificateStore {
public:
    CertificateStore(const wchar_t *name, bool system);
    // "user.<name>" or "system.<name>"; CAException "Store should be EITHER user or system" otherwise.
    explicit CertificateStore(const wchar_t *text);
    CertificateStore(const CertificateStore &other);
    CertificateStore &operator=(const CertificateStore &other);
    ~CertificateStore();

    void Set(const wchar_t *name, bool system);
    void Set(const wchar_t *text);

    const wchar_t *name() const { return name_; }
    bool system() const { return system_; }
    bool operator==(const CertificateStore &other) const;
    bool operator<(const CertificateStore &other) const;

private:
    wchar_t *name_ = nullptr;
    bool system_ = false;
};

// The revocation library that an installation may configure, and the function looked up in it.
// A handle binds the library for one check: Init gives 0, or 1157 without the configuration value and 1114
// when the named library or its function cannot be had; VerifyRevocation answers 0xFFFF (not revoked),
// 0xFFFE (undetermined) or the reason of a revocation.
class ZT_EXPORT RevCheckLibraryHandle {
public:
    static const std::string revocationProviderPath_;
    static const std::string revocationFunctionName_;

    using Function = BOOL (*)(DWORD encoding, DWORD type, DWORD count, void **contexts, DWORD flags,
                              PCERT_REVOCATION_PARA para, PCERT_REVOCATION_STATUS status);

    RevCheckLibraryHandle();
    ~RevCheckLibraryHandle();
    RevCheckLibraryHandle(const RevCheckLibraryHandle &) = delete;
    RevCheckLibraryHandle &operator=(const RevCheckLibraryHandle &) = delete;

    DWORD Init();
    DWORD VerifyRevocation(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD flags, const FILETIME *time) const;

private:
    void *library_ = nullptr;
    Function function_ = nullptr;
};

namespace zt::capi {

// Whether the environment variable KV_PRINT_CHAIN_DETAIL was set (to any value) when the engine loaded.
ZT_EXPORT bool ChainDetailSwitch();

}  // namespace zt::capi

namespace ATL2 {

// Closes the store of a shared cell when its last sharer goes.
struct ZT_EXPORT CCertStoreDeleter {
    bool check = false;
    void operator()(HCERTSTORE *cell) const;
};

// A store wrapper: copies share one cell holding the handle, closed when the last of them goes; other
// wrappers it keeps alive go after it.
class ZT_EXPORT CCertStore {
public:
    CCertStore() = default;
    // Takes the caller's reference over; when the shared cell cannot be made the store is closed at once
    // and the failure passed on.
    explicit CCertStore(HCERTSTORE store, bool check = false);
    CCertStore(const CCertStore &) = default;
    CCertStore &operator=(const CCertStore &) = default;
    ~CCertStore();

    HCERTSTORE handle() const { return m_hStore; }
    void keep(const CCertStore &other) { kept_.push_back(other); }

private:
    HCERTSTORE m_hStore = nullptr;
    std::shared_ptr<HCERTSTORE> cell_;
    std::list<CCertStore> kept_;
};

// The provider holder that stands for no provider.
ZT_EXPORT extern const ATL::CCryptProv EmptyProv;

// A downloaded certificate or CRL as DER: a UTF-8 or UTF-16 byte-order mark, wide or 8-bit text starting
// (after white space) with "-" or "M" is base64 with or without PEM armour; anything else is copied as
// it is. A null output asks for the size; a short one gives 0x800700EA with the size. Sets no last error.
ZT_EXPORT HRESULT CertReadPKIObject(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength);
// Its decoders: 8-bit text, and wide text (4-byte wide characters) in either byte order.
ZT_EXPORT HRESULT CertReadPKIObjectBase64ASCII(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength);
ZT_EXPORT HRESULT CertReadPKIObjectBase64UTF16LE(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength);
ZT_EXPORT HRESULT CertReadPKIObjectBase64UTF16BE(const BYTE *bytes, DWORD length, BYTE *out, DWORD *outLength);

}  // namespace ATL2
