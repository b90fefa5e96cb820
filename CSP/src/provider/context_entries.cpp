// The context entry points: acquiring and releasing a container context, reading and setting provider
// parameters, and drawing random bytes, each inside the entry-point frame.
#include <algorithm>
#include <cstring>

#include <random/prsg.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/kvtrace.h"

namespace {

constexpr DWORD kAcquireFlagMask = 0xF0000018u;
constexpr DWORD kVerifyContext = 0xF0000000u;
constexpr DWORD kDeleteKeyset = 0x10u;
constexpr DWORD kNewKeyset = 0x8u;
constexpr DWORD kNewAndDelete = 0x18u;
constexpr DWORD kSilentWithoutName = 0x80u;
constexpr DWORD kRebootFlag = 0x20000u;
constexpr DWORD kHighestCallLineFlags = 0x0FFFFFFFu;
constexpr DWORD kAllGateGroups = 15;

// Provider parameters that only read the context take its lock shared.
bool ReadOnlyParam(DWORD param) {
    static constexpr DWORD kReadOnly[] = {3,  4,   5,   16,  27,  34,  35,  39,  92,  93,  94,
                                          95, 118, 127, 129, 138, 139, 141, 158, 162, 166, 223};
    return std::find(std::begin(kReadOnly), std::end(kReadOnly), param) != std::end(kReadOnly);
}

// Set-parameter numbers that accept flags.
bool FlagsAllowed(DWORD param) {
    static constexpr DWORD kWithFlags[] = {8, 32, 33, 46, 126, 217};
    return std::find(std::begin(kWithFlags), std::end(kWithFlags), param) != std::end(kWithFlags);
}

// What an acquisition asks of the container functions, by its flags.
enum class AcquireRoute { Create, Open, Delete, BadFlags };
AcquireRoute RouteFor(DWORD flags, bool named) {
    switch (flags & kAcquireFlagMask) {
    case kVerifyContext:
        return named ? AcquireRoute::Open : AcquireRoute::Create;
    case kDeleteKeyset:
        return AcquireRoute::Delete;
    case kNewKeyset:
        return AcquireRoute::Create;
    case 0:
        return AcquireRoute::Open;
    default:
        // 0x18 and every value with one of the verify bits beside other ones.
        return AcquireRoute::BadFlags;
    }
}

_CRYPT_CONTAINER_ *ContainerOf(const CSPHandleLock &lock) { return static_cast<_CRYPT_CONTAINER_ *>(lock.object); }

// The teardown "$reboot$" asks for runs after the entry has left the provider.
DWORD RebootProvider(void *hCSP) {
    auto destroy =
        reinterpret_cast<decltype(&KvCDestroyProvider)>(static_cast<CRYPT_CSP *>(hCSP)->table.KvCDestroyProvider);
    return destroy(hCSP);
}

DWORD AcquireInFrame(void *hCSP, HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable,
                     bool *reboot) {
    KvCEntryFrame frame(hCSP, "KvCAcquireContext", kvcErrorsAcquireContext);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock *none[1] = {nullptr};
    if (const DWORD rc = frame.Lock(none, 1); rc != 0) return rc;
    if (ctx->clone != nullptr) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_FAIL));
    }
    if (!KvCValidHandleOut(pVTable) || pVTable->Version < 3 || !KvCValidHandleOut(phProv)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid pVTable or param ptrs"));
    }
    const DWORD flags = dwFlags | ctx->provider->forcedAcquireFlags;
    const char *name = szContainer != nullptr && szContainer[0] != '\0' ? szContainer : nullptr;
    if (name != nullptr && std::strcmp(name, "$DELETE_SAVED_PASSWD$") == 0) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_KEYSET));
    }
    if (name != nullptr && (flags & kRebootFlag) != 0 && std::strcmp(name, "$reboot$") == 0) {
        *phProv = 0;
        *reboot = true;
        return frame.Leave(true);
    }
    if (name == nullptr && (flags & kSilentWithoutName) != 0) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS));
    }
    frame.UseArena();
    const AcquireRoute route = RouteFor(flags, name != nullptr);
    _CRYPT_CONTAINER_ *container = nullptr;
    bool ok = false;
    if (route == AcquireRoute::BadFlags) {
        rSetLastError(ctx, NTE_BAD_FLAGS);
    } else if (frame.Gate(kAllGateGroups)) {
        // A provider whose self-tests failed makes no context at all.
        frame.Core();
        container = route == AcquireRoute::Create ? CreateContainer(ctx, name, flags, pVTable)
                                                  : OpenContainer(ctx, name, flags, pVTable);
    }
    if (container != nullptr && !frame.Gate(kAllGateGroups)) {
        const DWORD failure = rGetLastError(ctx);
        DestroyContainer(ctx, container);
        rSetLastError(ctx, failure);
        container = nullptr;
    }
    frame.WipeArena();
    if (container != nullptr && route == AcquireRoute::Delete) {
        DestroyContainer(ctx, container);
        ok = true;
    } else if (container != nullptr) {
        const DWORD handle = KvCSPNewHandle(ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), nullptr);
        if (handle != 0) {
            *phProv = handle;
            ok = true;
        } else {
            const DWORD failure = rGetLastError(ctx);
            DestroyContainer(ctx, container);
            rSetLastError(ctx, failure);
            KVC_TRACE_ERROR(ctx, ": KvCSPNewHandle failed");
        }
    }
    if (flags <= kHighestCallLineFlags)
        KVC_TRACE_CALL(ctx, "(pszContainer=%s, dwFlags=0x%lx). Result=%d, Err=0x%lx. hProv=0x%lx.",
                       name != nullptr ? name : "null", static_cast<unsigned long>(flags), ok ? 1 : 0,
                       static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)),
                       static_cast<unsigned long>(static_cast<DWORD>(*phProv)));
    return frame.Leave(ok);
}

}  // namespace

extern "C" {

DWORD KvCAcquireContext(void *hCSP, HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
    bool reboot = false;
    const DWORD rc = AcquireInFrame(hCSP, phProv, szContainer, dwFlags, pVTable, &reboot);
    if (reboot) RebootProvider(hCSP);
    return rc;
}

DWORD KvCReleaseContext(void *hCSP, HCRYPTPROV hProv, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCReleaseContext", kvcErrorsReleaseContext);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock *none[1] = {nullptr};
    if (const DWORD rc = frame.Lock(none, 1); rc != 0) return rc;
    if (ctx->clone != nullptr) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_UID));
    }
    frame.Core();
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(ctx, static_cast<DWORD>(hProv), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_WRITE));
    if (container == nullptr) return frame.Leave(false);
    CUK_clear(ctx, container);
    const DWORD acquireFlags = container->acquireFlags;
    KvCSPDelLockedHandle(ctx, container->handle);
    bool ok = true;
    if (dwFlags != 0) {
        KVC_TRACE_ERROR(ctx, "dwFlags 0x%lx", static_cast<unsigned long>(dwFlags));
        rSetLastError(ctx, NTE_BAD_FLAGS);
        ok = false;
    }
    if (acquireFlags <= kHighestCallLineFlags)
        KVC_TRACE_CALL(ctx, "(hProv=0x%lx, dwFlags=0x%lx). Result=%d, Err=0x%lx", static_cast<unsigned long>(hProv),
                       static_cast<unsigned long>(dwFlags), ok ? 1 : 0,
                       static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)));
    return frame.Leave(ok);
}

DWORD KvCGetProvParam(void *hCSP, HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCGetProvParam", kvcErrorsGetProvParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock request = KvCContainerRequest(hProv, ReadOnlyParam(dwParam) ? CRWLOCK_READ : CRWLOCK_WRITE);
    CSPHandleLock *requests[1] = {&request};
    if (const DWORD rc = frame.Lock(requests, 1); rc != 0) return rc;
    if (!KvCValidLengthPtr(pdwDataLen)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    _CRYPT_CONTAINER_ *container = ContainerOf(request);
    if (dwParam == PP_RELOAD_CONTAINER) {
        if (pbData == nullptr) {
            *pdwDataLen = 4;
            return frame.Leave(true);
        }
        if (*pdwDataLen < 4) {
            *pdwDataLen = 4;
            return frame.Leave(KVC_REFUSE(ctx, ERROR_MORE_DATA));
        }
        frame.UseArena();
        frame.Core();
        const bool ok = GetProvParam(ctx, container, dwParam, pbData, pdwDataLen, dwFlags) != FALSE;
        if (ok) {
            *pdwDataLen = 4;
            const DWORD own = static_cast<DWORD>(hProv);
            std::memcpy(pbData, &own, 4);
        }
        return frame.Leave(ok);
    }
    DWORD length = pbData != nullptr ? *pdwDataLen : 0;
    frame.UseArena();
    frame.Core();
    const bool ok = GetProvParam(ctx, container, dwParam, pbData, &length, dwFlags) != FALSE;
    if (length != 0) *pdwDataLen = length;
    return frame.Leave(ok);
}

DWORD KvCSetProvParam(void *hCSP, HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
    KvCEntryFrame frame(hCSP, "KvCSetProvParam", kvcErrorsSetProvParam);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock request = KvCContainerRequest(hProv, CRWLOCK_WRITE);
    CSPHandleLock *requests[1] = {&request};
    if (const DWORD rc = frame.Lock(requests, 1); rc != 0) return rc;
    if (dwFlags != 0 && !FlagsAllowed(dwParam)) {
        return frame.Leave(KVC_REFUSE(ctx, NTE_BAD_FLAGS, "Invalid flags"));
    }
    frame.UseArena();
    frame.Core();
    const bool ok = SetProvParams(ctx, ContainerOf(request), dwParam, pbData, dwFlags) != FALSE;
    if (dwParam == PP_DELETE_CONTAINER)
        KVC_TRACE_CALL(ctx, "(hProv=0x%lx, dwParam=%d). Result=%d, Err=0x%lx.", static_cast<unsigned long>(hProv),
                       static_cast<int>(dwParam), ok ? 1 : 0, static_cast<unsigned long>(ok ? 0 : rGetLastError(ctx)));
    return frame.Leave(ok);
}

DWORD KvCGenRandom(void *hCSP, HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer) {
    KvCEntryFrame frame(hCSP, "KvCGenRandom", kvcErrorsGenRandom);
    if (!frame.admitted()) return NTE_PROVIDER_DLL_FAIL;
    _KV_CALL_CTX_ *ctx = frame.ctx();
    CSPHandleLock request = KvCContainerRequest(hProv, CRWLOCK_READ);
    CSPHandleLock *requests[1] = {&request};
    if (const DWORD rc = frame.Lock(requests, 1); rc != 0) return rc;
    if (!KvCValidData(pbBuffer, dwLen)) {
        return frame.Leave(KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER, "Invalid param ptrs"));
    }
    frame.Core();
    _CRYPT_CONTAINER_ *container = ContainerOf(request);
    if (!make_sure_PRSG_physically_initialized(ctx, container)) {
        KVC_TRACE_ERROR(ctx, "random generator not initialized");
        return frame.Leave(false);
    }
    if (dwLen == 0) return frame.Leave(true);
    PRSGenerator *generator = PRSGForCall(ctx, container->generator);
    return frame.Leave(generator->MakeRandom(ctx, generator, pbBuffer, dwLen, 0) != FALSE);
}

}  // extern "C"
