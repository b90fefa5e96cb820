// Dispatch of key, hash, signature, parameter and random calls: each entry point checks its handles,
// resolves them to the provider's own and calls one slot of the provider's function table. The entry
// points are rows of one table below; what a row's arguments mean is told by their roles.
#include <new>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>

#include "fail.h"
#include "handles.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

// The main handle of a call, always its first argument: its provider context goes first to the slot,
// followed by its own key or hash handle. A destroying call frees the record whatever the slot answers.
template <HandleKind Kind, bool Destroys = false>
struct On {
    ULONG_PTR handle;
};
using Prov = On<HandleKind::provider>;
using Key = On<HandleKind::key>;
using Hash = On<HandleKind::hash>;
using KeyToDestroy = On<HandleKind::key, true>;
using HashToDestroy = On<HandleKind::hash, true>;

// A second handle (exchange key, public key, base hash): the slot gets its own handle, or 0.
template <HandleKind Kind, bool Optional>
struct Second {
    ULONG_PTR handle;
    ULONG_PTR own = 0;
};
using OptKey = Second<HandleKind::key, true>;
using OptHash = Second<HandleKind::hash, true>;
using ReqKey = Second<HandleKind::key, false>;
using ReqHash = Second<HandleKind::hash, false>;

// The caller's output of a creating call: the slot writes into a new record, the caller gets its handle.
template <HandleKind Kind>
struct New {
    ULONG_PTR *out;
};
using NewKey = New<HandleKind::key>;
using NewHash = New<HandleKind::hash>;

// A pointer the call cannot go without (when needed).
template <class T>
struct Required {
    T *pointer;
    bool needed = true;
};
template <class T>
Required(T *) -> Required<T>;
template <class T>
Required(T *, bool) -> Required<T>;

struct Call {
    Resolved main;
    CAPI_HANDLE_RECORD *parent = nullptr;  // the provider handle record new records hang under
    CAPI_HANDLE_RECORD *created = nullptr;
    ULONG_PTR *created_out = nullptr;
};

template <HandleKind Kind, bool Destroys>
bool Resolve(Call &call, const On<Kind, Destroys> &main) {
    if constexpr (Kind == HandleKind::provider) {
        if (!ResolveProvider(main.handle, call.main)) return false;
        call.parent = call.main.record;
    } else {
        if (!ResolveObject(main.handle, Kind, call.main)) return false;
        call.parent = call.main.record->parent;
    }
    // Only one caller may go on to destroy a record.
    return !Destroys || ClaimObject(call.main.record);
}

template <class T>
bool Check(Call &, T &) {
    return true;
}
template <HandleKind Kind, bool Optional>
bool Check(Call &, Second<Kind, Optional> &second) {
    return ResolveSecond(second.handle, Kind, Optional, second.own);
}
template <HandleKind Kind>
bool Check(Call &, New<Kind> &output) {
    return output.out != nullptr;
}
template <class T>
bool Check(Call &, Required<T> &required) {
    return required.pointer != nullptr || !required.needed;
}

template <class T>
bool Prepare(Call &, T &) {
    return true;
}
template <HandleKind Kind>
bool Prepare(Call &call, New<Kind> &output) {
    call.created = CreateRecord(Kind, call.parent, call.main.entry);
    call.created_out = output.out;
    return call.created != nullptr;
}

template <class T>
T Lower(Call &, T &value) {
    return value;
}
template <HandleKind Kind, bool Optional>
ULONG_PTR Lower(Call &, Second<Kind, Optional> &second) {
    return second.own;
}
template <HandleKind Kind>
ULONG_PTR *Lower(Call &call, New<Kind> &) {
    return Kind == HandleKind::key ? &call.created->provider_key : &call.created->provider_hash;
}
template <class T>
T *Lower(Call &, Required<T> &required) {
    return required.pointer;
}

template <auto Slot, HandleKind Kind, bool Destroys, class... Args>
BOOL Forward(const char *function, On<Kind, Destroys> main, Args... args) {
    Call call;
    if (!(Check(call, args) && ...) || !Resolve(call, main)) {
        TraceInvalidArguments(function);
        return Fail(function, ERROR_INVALID_PARAMETER);
    }
    if (!(Prepare(call, args) && ...)) return Fail(function, ERROR_NOT_ENOUGH_MEMORY);
    // The record a destroying call claimed goes whatever the slot answers, the new record of a creating
    // call stays only when the slot succeeds; both also when the slot throws.
    PendingRecord destroyed(Destroys ? call.main.record : nullptr);
    PendingRecord created(call.created);
    const auto slot = call.main.entry->table->*Slot;
    BOOL result;
    if constexpr (Kind == HandleKind::provider)
        result = slot(call.main.context, Lower(call, args)...);
    else
        result = slot(call.main.context, call.main.own, Lower(call, args)...);
    if (result && call.created != nullptr) *call.created_out = HandleOf(created.Keep());
    if (!result) TraceFailed(function);
    return result;
}

// A narrow description in the default code page as wide text; an empty conversion passes none.
bool WidenDescription(LPCSTR narrow, std::vector<WCHAR> &wide, LPCWSTR &out) {
    out = nullptr;
    if (narrow == nullptr) return true;
    const int count = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
    if (count == 0) return true;
    try {
        wide.assign(static_cast<size_t>(count), 0);
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide.data(), count) == 0) return false;
    out = wide.data();
    return true;
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

// (entry point, slot, parameters, arguments by role)
#define ZT_CAPI_FORWARDERS(ROW)                                                                                      \
    ROW(CryptGenKey, CPGenKey, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey),                   \
        (Prov{hProv}, Algid, dwFlags, NewKey{phKey}))                                                                \
    ROW(CryptDeriveKey, CPDeriveKey,                                                                                 \
        (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey),                    \
        (Prov{hProv}, Algid, ReqHash{hBaseData}, dwFlags, NewKey{phKey}))                                            \
    ROW(CryptDestroyKey, CPDestroyKey, (HCRYPTKEY hKey), (KeyToDestroy{hKey}))                                       \
    ROW(CryptSetKeyParam, CPSetKeyParam, (HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags),         \
        (Key{hKey}, dwParam, pbData, dwFlags))                                                                       \
    ROW(CryptGetKeyParam, CPGetKeyParam,                                                                             \
        (HCRYPTKEY hKey, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),                           \
        (Key{hKey}, dwParam, pbData, Required{pdwDataLen}, dwFlags))                                                 \
    ROW(CryptSetHashParam, CPSetHashParam, (HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags),     \
        (Hash{hHash}, dwParam, pbData, dwFlags))                                                                     \
    ROW(CryptGetHashParam, CPGetHashParam,                                                                           \
        (HCRYPTHASH hHash, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),                         \
        (Hash{hHash}, dwParam, pbData, Required{pdwDataLen}, dwFlags))                                               \
    ROW(CryptSetProvParam, CPSetProvParam, (HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags),     \
        (Prov{hProv}, dwParam, pbData, dwFlags))                                                                     \
    ROW(CryptGetProvParam, CPGetProvParam,                                                                           \
        (HCRYPTPROV hProv, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags),                         \
        (Prov{hProv}, dwParam, pbData, Required{pdwDataLen}, dwFlags))                                               \
    ROW(CryptGenRandom, CPGenRandom, (HCRYPTPROV hProv, DWORD dwLen, BYTE * pbBuffer),                               \
        (Prov{hProv}, dwLen, Required{pbBuffer}))                                                                    \
    ROW(CryptGetUserKey, CPGetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey),                   \
        (Prov{hProv}, dwKeySpec, NewKey{phUserKey}))                                                                 \
    ROW(CryptExportKey, CPExportKey,                                                                                 \
        (HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE * pbData, DWORD * pdwDataLen),     \
        (Key{hKey}, OptKey{hExpKey}, dwBlobType, dwFlags, pbData, Required{pdwDataLen}))                             \
    ROW(CryptImportKey, CPImportKey,                                                                                 \
        (HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY *phKey), \
        (Prov{hProv}, Required{pbData}, dwDataLen, OptKey{hPubKey}, dwFlags, NewKey{phKey}))                         \
    ROW(CryptEncrypt, CPEncrypt,                                                                                     \
        (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE * pbData, DWORD * pdwDataLen,             \
         DWORD dwBufLen),                                                                                            \
        (Key{hKey}, OptHash{hHash}, Final, dwFlags, pbData, Required{pdwDataLen}, dwBufLen))                         \
    ROW(CryptDecrypt, CPDecrypt,                                                                                     \
        (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE * pbData, DWORD * pdwDataLen),            \
        (Key{hKey}, OptHash{hHash}, Final, dwFlags, pbData, Required{pdwDataLen}))                                   \
    ROW(CryptCreateHash, CPCreateHash,                                                                               \
        (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash),                        \
        (Prov{hProv}, Algid, OptKey{hKey}, dwFlags, NewHash{phHash}))                                                \
    ROW(CryptHashData, CPHashData, (HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags),           \
        (Hash{hHash}, Required{pbData, dwDataLen != 0}, dwDataLen, dwFlags))                                         \
    ROW(CryptHashSessionKey, CPHashSessionKey, (HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags),                    \
        (Hash{hHash}, ReqKey{hKey}, dwFlags))                                                                        \
    ROW(CryptDestroyHash, CPDestroyHash, (HCRYPTHASH hHash), (HashToDestroy{hHash}))                                 \
    ROW(CryptSignHashW, CPSignHash,                                                                                  \
        (HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE * pbSignature,                \
         DWORD * pdwSigLen),                                                                                         \
        (Hash{hHash}, dwKeySpec, szDescription, dwFlags, pbSignature, Required{pdwSigLen}))                          \
    ROW(CryptVerifySignatureW, CPVerifySignature,                                                                    \
        (HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription,        \
         DWORD dwFlags),                                                                                             \
        (Hash{hHash}, Required{pbSignature}, dwSigLen, ReqKey{hPubKey}, szDescription, dwFlags))                     \
    ROW(CryptDuplicateKey, CPDuplicateKey, (HCRYPTKEY hKey, DWORD * pdwReserved, DWORD dwFlags, HCRYPTKEY * phKey),  \
        (Key{hKey}, pdwReserved, dwFlags, NewKey{phKey}))                                                            \
    ROW(CryptDuplicateHash, CPDuplicateHash,                                                                         \
        (HCRYPTHASH hHash, DWORD * pdwReserved, DWORD dwFlags, HCRYPTHASH * phHash),                                 \
        (Hash{hHash}, pdwReserved, dwFlags, NewHash{phHash}))

#define ZT_CAPI_ARGUMENTS(...) __VA_ARGS__
#define ZT_CAPI_FORWARDER(name, slot, parameters, arguments)                                                           \
    BOOL name parameters {                                                                                             \
        return Guarded(#name, FALSE,                                                                                   \
                       [&]() -> BOOL { return Forward<&KvFunctionTable::slot>(#name, ZT_CAPI_ARGUMENTS arguments); }); \
    }

extern "C" {

ZT_CAPI_FORWARDERS(ZT_CAPI_FORWARDER)

BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        std::vector<WCHAR> wide;
        LPCWSTR description = nullptr;
        if (WidenDescription(szDescription, wide, description) &&
            CryptSignHashW(hHash, dwKeySpec, description, dwFlags, pbSignature, pdwSigLen))
            return TRUE;
        TraceFailed("CryptSignHashA");
        return FALSE;
    });
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        std::vector<WCHAR> wide;
        LPCWSTR description = nullptr;
        if (WidenDescription(szDescription, wide, description) &&
            CryptVerifySignatureW(hHash, pbSignature, dwSigLen, hPubKey, description, dwFlags))
            return TRUE;
        TraceFailed("CryptVerifySignatureA");
        return FALSE;
    });
}

}  // extern "C"
