// Default verify-context providers: one verify context per provider type kept for the process, the
// ALG_ID maps that choose the type, and the search through the configured providers for an ALG_ID.
#include "default_providers.h"

#include <atomic>
#include <utility>

#include <support/lasterror.h>
#include <support/snapshot.h>

#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr DWORD kUnknownType = 0xFFFFFFFFu;
constexpr DWORD kAnyType = 0;  // the first of type 1, else type 75

constexpr DWORD kSlotTypes[] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512,
                                PROV_RSA_FULL,     PROV_RSA_AES,       PROV_EC_ECDSA_FULL,
                                kAnyType};
constexpr size_t kSlots = sizeof kSlotTypes / sizeof kSlotTypes[0];
std::atomic<HCRYPTPROV> hDcp[kSlots];

struct AlgType {
    ALG_ID algid;
    DWORD type;
};

// The type whose cached context serves an algorithm. The GOST 2001 key (0x2E23) and GOST 28147-89
// (0x661E) go to type 80 here and to type 75 for encryption.
constexpr AlgType kDefaultCryptProvTypes[] = {
    {0, kAnyType},
    {CALG_MD2, kAnyType},
    {CALG_MD4, kAnyType},
    {CALG_MD5, kAnyType},
    {CALG_SHA1, kAnyType},
    {CALG_SSL3_SHAMD5, kAnyType},
    {CALG_SHA_256, kAnyType},
    {CALG_SHA_384, kAnyType},
    {CALG_SHA_512, kAnyType},
    {CALG_RSA_SIGN, 1},
    {CALG_RSA_KEYX, 1},
    {CALG_DES, 1},
    {CALG_3DES, 1},
    {CALG_3DES_112, 1},
    {CALG_ECDSA, 16},
    {CALG_ECDH, 16},
    {CALG_ECDH_EPHEM, 16},
    {CALG_GR3410EL, 80},
    {CALG_GR3410EL_12_256, 80},
    {CALG_G28147_NO_MAC_CHECK, 80},
    {CALG_G28147, 80},
    {CALG_TLS1PRF, 80},
    {CALG_GR3411, 80},
    {CALG_G28147_IMIT, 80},
    {CALG_TLS_KEY_BLOCK_GR3411, 80},
    {CALG_GR3411_2012_256, 80},
    {CALG_GR3411_2012_512, 80},
    {CALG_GR3411_HMAC, 80},
    {CALG_GR3411_HMAC_REVERSED, 80},
    {CALG_TLS1PRF_2012, 80},
    {CALG_GR3411_2012_256_HMAC, 80},
    {CALG_GR3411_2012_512_HMAC, 80},
    {CALG_TLS_KEY_BLOCK_2012_256, 80},
    {CALG_DH_EL_SF, 80},
    {CALG_DH_EL_EPHEM, 80},
    {CALG_DH_EL_KEK, 80},
    {CALG_DH_GR3410_12_256_SF, 80},
    {CALG_DH_GR3410_12_256_EPHEM, 80},
    {CALG_GR3410EL_12_512, 81},
    {CALG_DH_GR3410_12_512_SF, 81},
    {CALG_DH_GR3410_12_512_EPHEM, 81},
};
constexpr AlgType kEncryptCipherTypes[] = {
    {0, kAnyType}, {CALG_DES, 1}, {CALG_3DES, 1}, {CALG_3DES_112, 1}, {CALG_G28147, 75}};
constexpr AlgType kEncryptPublicKeyTypes[] = {{CALG_GR3410EL, 75},
                                              {CALG_DH_EL_SF, 75},
                                              {CALG_DH_EL_EPHEM, 75},
                                              {CALG_GR3410EL_12_256, 80},
                                              {CALG_DH_GR3410_12_256_SF, 80},
                                              {CALG_DH_GR3410_12_256_EPHEM, 80},
                                              {CALG_GR3410EL_12_512, 81},
                                              {CALG_DH_GR3410_12_512_SF, 81},
                                              {CALG_DH_GR3410_12_512_EPHEM, 81},
                                              {CALG_RSA_KEYX, 1}};

template <size_t N>
DWORD TypeOf(const AlgType (&table)[N], ALG_ID algid) {
    for (const AlgType &row : table)
        if (row.algid == algid) return row.type;
    return kUnknownType;
}

HCRYPTPROV AcquireVerifyContext(DWORD type) {
    HCRYPTPROV handle = 0;
    return CryptAcquireContextA(&handle, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT) ? handle : 0;
}

HCRYPTPROV WithTraceOnFailure(HCRYPTPROV handle, const char *function) {
    if (handle == 0) TraceFailed(function);
    return handle;
}

HRESULT HresultOfLastError() { return ATL::AtlHresultFromWin32(GetLastError()); }

// Whether the provider lists the algorithm; at the end of the list, false when asked to tolerate any
// error or when the error is ERROR_NO_MORE_ITEMS, else a throw.
bool ListsAlgorithm(HCRYPTPROV provider, ALG_ID wanted, bool tolerate_errors) {
    PROV_ENUMALGS_EX algorithm{};
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD size = sizeof algorithm;
        if (!CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE *>(&algorithm), &size, flags)) {
            if (tolerate_errors || GetLastError() == ERROR_NO_MORE_ITEMS) return false;
            ATL::AtlThrow(HresultOfLastError());
        }
        if (algorithm.aiAlgid == wanted) return true;
    }
}

// The loop of both enumerators: at an ERROR_MORE_DATA straight after a success (or at the start) the
// buffer grows to twice the need and the same index is asked again.
template <class Buffer, class Next, class Visit>
HRESULT EnumerateNames(Buffer &buffer, Next next, Visit visit) {
    bool may_grow = true;
    for (DWORD index = 0;;) {
        DWORD type = 0;
        auto size = static_cast<DWORD>(buffer.size());
        if (next(index, nullptr, 0, &type, buffer.data(), &size)) {
            if (!visit(type, buffer.data())) return S_OK;
            ++index;
            may_grow = true;
            continue;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_ITEMS) return S_OK;
        if (code != ERROR_MORE_DATA || !may_grow) return ATL::AtlHresultFromWin32(code);
        if (size <= buffer.size()) return ATL::AtlHresultFromWin32(ERROR_MORE_DATA);
        buffer.Reallocate(2 * size_t{size});
        may_grow = false;
    }
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

namespace ATL2 {

HRESULT CCryptProviderTypesEnumT<char>::Enum() {
    return EnumerateNames(name_, CryptEnumProviderTypesA,
                          [this](DWORD type, const char *name) { return OnType(type, name); });
}

HRESULT CCryptProvidersEnumT<char>::Enum() {
    return EnumerateNames(name_, CryptEnumProvidersA,
                          [this](DWORD type, const char *name) { return OnProv(name, type); });
}

}  // namespace ATL2

namespace Korvel {

CFindAlgIdIn::~CFindAlgIdIn() {
    if (candidate_ != 0) CryptReleaseContext(candidate_, 0);
}

bool CFindAlgIdIn::TryNextProv(DWORD type, const char *name) {
    matched_ = false;
    if (const HCRYPTPROV held = std::exchange(candidate_, 0); held != 0 && !CryptReleaseContext(held, 0))
        ATL::AtlThrow(HresultOfLastError());
    if (!CryptAcquireContextA(&candidate_, nullptr, name, type, CRYPT_VERIFYCONTEXT)) {
        candidate_ = 0;
        ATL::AtlThrow(HresultOfLastError());
    }
    if (!ListsAlgorithm(candidate_, wanted_, false)) return false;
    matched_ = second_ == 0 || ListsAlgorithm(candidate_, second_, true);
    return matched_;
}

namespace {

template <class Finder>
HCRYPTPROV Search(ALG_ID alg, ALG_ID alg2) {
    Finder finder(alg, alg2);
    finder.Enum();
    const HCRYPTPROV found = finder.matched();
    if (found != 0) CryptContextAddRef(found, nullptr, 0);  // the finder drops its own reference
    return found;
}

}  // namespace

HCRYPTPROV KvGetDefaultCSPThrow(ALG_ID alg, ALG_ID alg2) {
    if (alg == 0) return 0;
    // The search asks the default provider of each type and acquires candidates: one view of the settings.
    const support::OperationSnapshot snapshot;
    if (const HCRYPTPROV cached = KvCAPI_I_CryptGetDefaultCryptProv(alg); cached != 0) return cached;
    if (const HCRYPTPROV found = Search<CFindAlgIdInDefaultProviders>(alg, alg2); found != 0) return found;
    return Search<CFindAlgIdInProviders>(alg, alg2);
}

}  // namespace Korvel

extern "C" {

HCRYPTPROV KvCAPI_I_GetDefaultProvider(DWORD dwProvType) {
    return zt::capi::Guarded(__func__, 0, [&]() -> HCRYPTPROV {
        static const char kFunction[] = "KvCAPI_I_GetDefaultProvider";
        size_t slot = 0;
        while (slot < kSlots && kSlotTypes[slot] != dwProvType) ++slot;
        if (slot == kSlots) {
            TraceError(kFunction,
                       dwProvType == kUnknownType ? "() Unknown, dwProvType=%u" : "() Unimplemented, dwProvType=%u",
                       dwProvType);
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return 0;
        }
        if (hDcp[slot].load(std::memory_order_acquire) == 0) {
            HCRYPTPROV made = AcquireVerifyContext(dwProvType == kAnyType ? PROV_RSA_FULL : dwProvType);
            if (made == 0 && dwProvType == kAnyType) made = AcquireVerifyContext(PROV_GOST_2001_DH);
            if (made == 0) {
                TraceError(kFunction, "Reconnect FAIL, hProv = %p", reinterpret_cast<void *>(made));
            } else if (HCRYPTPROV expected = 0; !hDcp[slot].compare_exchange_strong(expected, made)) {
                CryptReleaseContext(made, 0);  // another thread stored its context first
            }
        }
        const HCRYPTPROV cached = hDcp[slot].load(std::memory_order_acquire);
        if (cached == 0) return 0;
        CryptContextAddRef(cached, nullptr, 0);
        return cached;
    });
}

HCRYPTPROV KvCAPI_I_CryptGetDefaultCryptProv(ALG_ID aiAlgid) {
    return zt::capi::Guarded(__func__, 0, [&]() -> HCRYPTPROV {
        return WithTraceOnFailure(KvCAPI_I_GetDefaultProvider(TypeOf(kDefaultCryptProvTypes, aiAlgid)),
                                  "KvCAPI_I_CryptGetDefaultCryptProv");
    });
}

HCRYPTPROV KvCAPI_I_CryptGetDefaultCryptProvForEncrypt(ALG_ID aiPubKey, ALG_ID aiEncrypt) {
    return zt::capi::Guarded(__func__, 0, [&]() -> HCRYPTPROV {
        const DWORD type =
            aiPubKey != 0 ? TypeOf(kEncryptPublicKeyTypes, aiPubKey) : TypeOf(kEncryptCipherTypes, aiEncrypt);
        return WithTraceOnFailure(KvCAPI_I_GetDefaultProvider(type), "KvCAPI_I_CryptGetDefaultCryptProvForEncrypt");
    });
}

}  // extern "C"
