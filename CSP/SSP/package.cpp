// The package's start, its function table and the entry points of the table.
#include "package.h"

#include <cstring>
#include <mutex>

#include <support/lasterror.h>
#include <support/memory.h>
#include <support/supporttime.h>
#include <zovivira/capi.h>

#include "context_transfer.h"
#include "handshake.h"
#include "ssp/ssp.h"
#include "trace.h"

namespace zt::ssp {
namespace {

SecurityFunctionTableA KvSecTableA;
std::once_flag started;

constexpr char kPackageName[] = "Korvel SSP";
constexpr char kPackageComment[] = "Korvel Security Package";
constexpr unsigned long kCapabilities = 0x107B3;
constexpr unsigned long kMaxToken = 16379;
constexpr uint64_t kNoCertificateExpiry = 0x7FFFFF36D5969FFFull;
constexpr DWORD kClientState = 1;
constexpr DWORD kServerState = 20;
constexpr DWORD kRenegotiationState = 10;
constexpr BYTE kContentTypes[3] = {21, 22, 20};
constexpr unsigned long kControlSplitRecords = 256;
constexpr unsigned long kExportSmallFlag = 0x1000;

PSecPkgInfoA NewPackageInfo() {
    const size_t size = sizeof(SecPkgInfoA) + sizeof kPackageName + sizeof kPackageComment;
    auto *info = static_cast<SecPkgInfoA *>(KvSUPAllocZeroMemory(size));
    if (info == nullptr) return nullptr;
    char *names = reinterpret_cast<char *>(info + 1);
    std::memcpy(names, kPackageName, sizeof kPackageName);
    std::memcpy(names + sizeof kPackageName, kPackageComment, sizeof kPackageComment);
    info->fCapabilities = kCapabilities;
    info->wVersion = 1;
    info->wRPCID = 0xFFFF;
    info->cbMaxToken = kMaxToken;
    info->Name = names;
    info->Comment = names + sizeof kPackageName;
    return info;
}

void WriteExpiry(PTimeStamp expiry, uint64_t value) {
    expiry->LowPart = static_cast<DWORD>(value);
    expiry->HighPart = static_cast<LONG>(value >> 32);
}

uint64_t NotAfter(PCCERT_CONTEXT certificate) {
    const FILETIME &time = certificate->pCertInfo->NotAfter;
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// Releases a chain of records made by one acquisition, emptying each record's session cache first.
SECURITY_STATUS ReleaseChain(KvSSPCredentials *head) {
    SECURITY_STATUS result = SEC_E_OK;
    for (KvSSPCredentials *credentials = head; credentials != nullptr;) {
        KvSSPCredentials *next = credentials->chainNext;
        for (;;) {
            KvSSPSession *session = nullptr;
            {
                std::shared_lock lock(credentials->cacheLock);
                session = credentials->cacheHead;
                if (session != nullptr) session->references.fetch_add(1);
            }
            if (session == nullptr) break;
            KvSSPExtractCachedSession(session);
            KvDeleteKvSSPSession(session);
        }
        result |= KvDeleteKvSSPCredentials(credentials, TRUE);
        credentials = next;
    }
    return result;
}

SECURITY_STATUS ReplaceList(BYTE *&list, DWORD &length, const BYTE *bytes, DWORD count) {
    BYTE *copy = nullptr;
    if (count != 0) {
        copy = static_cast<BYTE *>(KvSUPAllocMemory(count));
        if (copy == nullptr) return SEC_E_INTERNAL_ERROR;
        std::memcpy(copy, bytes, count);
    }
    KvSUPFreeMemory(list);
    list = copy;
    length = count;
    return SEC_E_OK;
}

uint32_t Word32(const BYTE *at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

SECURITY_STATUS ApplyToken(KvSSPContext *context, const BYTE *token, unsigned long length) {
    const uint32_t type = Word32(token);
    switch (type) {
    case SCHANNEL_RENEGOTIATE:
        if (context->serverSide != 0) {
            // A renegotiation not bound to the connection could be spliced onto another: none is started.
            if (!RenegotiationBound(context)) return SEC_E_UNSUPPORTED_FUNCTION;
            if (const SECURITY_STATUS status = KvSSPRestartSession(context); status != SEC_E_OK) return status;
            KvSUPFreeMemory(context->messageLog);
            context->messageLog = nullptr;
            context->messageLogLength = 0;
            context->renegotiating = 1;
            context->state = kServerState;
        } else {
            context->state = kRenegotiationState;
        }
        return SEC_E_OK;
    case SCHANNEL_SHUTDOWN:
        context->control |= kControlShutdown;
        return SEC_E_OK;
    case SCHANNEL_SESSION:
        if (length < 8) {
            TraceError("KvApplyControlToken", "Too small Buffer");
            return SEC_E_INVALID_TOKEN;
        }
        switch (Word32(token + 4)) {
        case SSL_SESSION_ENABLE_RECONNECTS:
            return SEC_E_OK;
        case SSL_SESSION_DISABLE_RECONNECTS:
            KvSSPExtractCachedSession(context->session);
            return SEC_E_OK;
        default:
            TraceError("KvApplyControlToken", "Unknown Session Flag");
            return SEC_E_INVALID_TOKEN;
        }
    case kControlSplitRecords:
        context->splitRecords = context->splitRecords != 0 ? 0 : 1;
        return SEC_E_OK;
    default:
        TraceError("KvApplyControlToken", "unknown token type %ld", static_cast<long>(type));
        return SEC_E_INVALID_TOKEN;
    }
}

SECURITY_STATUS KvImpersonateSecurityContext(PCtxtHandle) { return SEC_E_INTERNAL_ERROR; }
SECURITY_STATUS KvRevertSecurityContext(PCtxtHandle) { return SEC_E_INTERNAL_ERROR; }
SECURITY_STATUS KvMakeSignature(PCtxtHandle, unsigned long, PSecBufferDesc, unsigned long) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS Kv_VerifySignature(PCtxtHandle, PSecBufferDesc, unsigned long, unsigned long *) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS KvQuerySecurityContextToken(PCtxtHandle, void **) { return SEC_E_NO_IMPERSONATION; }

}  // namespace

BOOL KvSSPInitialize() {
    std::call_once(started, [] {
        KvSUPInitMemory();
        std::memset(&KvSecTableA, 0, sizeof KvSecTableA);
        KvSecTableA.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
        KvSecTableA.EnumerateSecurityPackagesA = KvEnumerateSecurityPackagesA;
        KvSecTableA.QueryCredentialsAttributesA = KvQueryCredentialsAttributesA;
        KvSecTableA.AcquireCredentialsHandleA = KvAcquireCredentialsHandleA;
        KvSecTableA.FreeCredentialsHandle = KvFreeCredentialsHandle;
        KvSecTableA.InitializeSecurityContextA = KvInitializeSecurityContextA;
        KvSecTableA.AcceptSecurityContext = KvAcceptSecurityContext;
        KvSecTableA.CompleteAuthToken = KvCompleteAuthToken;
        KvSecTableA.DeleteSecurityContext = KvDeleteSecurityContext;
        KvSecTableA.ApplyControlToken = KvApplyControlToken;
        KvSecTableA.QueryContextAttributesA = KvQueryContextAttributesA;
        KvSecTableA.ImpersonateSecurityContext = KvImpersonateSecurityContext;
        KvSecTableA.RevertSecurityContext = KvRevertSecurityContext;
        KvSecTableA.MakeSignature = KvMakeSignature;
        KvSecTableA.VerifySignature = Kv_VerifySignature;
        KvSecTableA.FreeContextBuffer = KvFreeContextBuffer;
        KvSecTableA.QuerySecurityPackageInfoA = KvQuerySecurityPackageInfoA;
        KvSecTableA.Reserved3 = KvEncryptMessage;
        KvSecTableA.Reserved4 = KvDecryptMessage;
        KvSecTableA.ExportSecurityContext = KvExportSecurityContext;
        KvSecTableA.ImportSecurityContextA = KvImportSecurityContextA;
        KvSecTableA.QuerySecurityContextToken = KvQuerySecurityContextToken;
        KvSecTableA.EncryptMessage = KvEncryptMessage;
        KvSecTableA.DecryptMessage = KvDecryptMessage;
    });
    return TRUE;
}

SECURITY_STATUS KvEnumerateSecurityPackagesA(unsigned long *count, PSecPkgInfoA *info) {
    if (count == nullptr || info == nullptr) return SEC_E_INTERNAL_ERROR;
    *count = 1;
    *info = NewPackageInfo();
    return *info != nullptr ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

SECURITY_STATUS KvQuerySecurityPackageInfoA(SEC_CHAR *, PSecPkgInfoA *info) {
    if (info == nullptr) return SEC_E_INTERNAL_ERROR;
    *info = NewPackageInfo();
    return *info != nullptr ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

SECURITY_STATUS KvAcquireCredentialsHandleA(SEC_CHAR *, SEC_CHAR *, unsigned long use, void *, void *authData,
                                            SEC_GET_KEY_FN, void *, PCredHandle credential, PTimeStamp expiry) {
    if (credential == nullptr) return SEC_E_INVALID_HANDLE;
    const auto *data = static_cast<const SCHANNEL_CRED *>(authData);
    const LONG count = GetCertsCountFromAuthData(data);
    KvSSPCredentials *head = nullptr, *last = nullptr;
    for (LONG index = 0; index < (count > 1 ? count : 1); ++index) {
        KvSSPCredentials *credentials = KvSSPCreateCredentials(data, use, static_cast<DWORD>(index));
        if (credentials == nullptr) {
            ReleaseChain(head);
            SetLastError(static_cast<DWORD>(SEC_E_INTERNAL_ERROR));
            TraceError(__func__, "failed: LastError = 0x%.8X", GetLastError());
            return SEC_E_INTERNAL_ERROR;
        }
        if (head == nullptr) head = credentials;
        if (count > 1) {
            credentials->chainHead = head;
            if (last != nullptr) last->chainNext = credentials;
        }
        last = credentials;
    }
    RegisterCredentialsHandle(head);
    credential->dwLower = 0;
    credential->dwUpper = reinterpret_cast<ULONG_PTR>(head);
    if (expiry != nullptr)
        WriteExpiry(expiry, head->certificate != nullptr ? NotAfter(head->certificate) : kNoCertificateExpiry);
    return SEC_E_OK;
}

SECURITY_STATUS KvFreeCredentialsHandle(PCredHandle credential) {
    if (!UsableHandle(credential)) return SEC_E_INVALID_HANDLE;
    auto *head = reinterpret_cast<KvSSPCredentials *>(credential->dwUpper);
    if (!UnregisterCredentialsHandle(head)) return SEC_E_INVALID_HANDLE;
    credential->dwLower = credential->dwUpper = ~ULONG_PTR{0};
    const SECURITY_STATUS result = ReleaseChain(head);
    if (result != SEC_E_OK) TraceError(__func__, "failed: LastError = 0x%X", static_cast<DWORD>(result));
    return result;
}

SECURITY_STATUS KvDeleteSecurityContext(PCtxtHandle handle) {
    if (!UsableHandle(handle)) return SEC_E_INVALID_HANDLE;
    auto *context = reinterpret_cast<KvSSPContext *>(handle->dwUpper);
    if (!UnregisterContextHandle(context)) return SEC_E_INVALID_HANDLE;
    handle->dwLower = handle->dwUpper = ~ULONG_PTR{0};
    const SECURITY_STATUS result = KvDeleteKvSSPContext(context);
    if (result != SEC_E_OK) TraceError(__func__, "failed: LastError = 0x%X", static_cast<DWORD>(result));
    return result;
}

KvSSPContext *KvCreateSecurityContext(KvSSPCredentials *credentials, BOOL server, const wchar_t *targetName,
                                      BOOL noLookup) {
    if (credentials == nullptr) return nullptr;
    KvSSPContext *context = NewRecord<KvSSPContext>();
    if (context == nullptr) return nullptr;
    context->serverSide = server ? 1 : 0;
    context->splitRecords = (credentials->flags & kCredSplitByMessages) != 0 ? 1 : 0;
    if (!server && targetName != nullptr && !noLookup) {
        context->session = KvSSPLookupSession(credentials, targetName, 0, FALSE);
        if (context->session != nullptr) context->resumed = 1;
    }
    if (context->session == nullptr) {
        context->session = KvSSPCreateSession(credentials, targetName, 0, 0, server ? 0 : 1, 0);
        if (context->session == nullptr) {
            FreeRecord(context);
            return nullptr;
        }
    }
    context->writeCredentials = context->readCredentials = context->otherCredentials = context->session->credentials;
    for (size_t i = 0; i < 3; ++i)
        context->outgoing[i].contentType = context->incoming[i].contentType = kContentTypes[i];
    context->state = credentials->IsServer() ? kServerState : kClientState;
    GetSystemTimeAsFileTime(&context->created);
    return context;
}

void IssueContextHandle(KvSSPContext *context, PCtxtHandle handle) {
    RegisterContextHandle(context);
    SecSetKvCtxHandle(handle, context);
}

PSecBuffer ssl_find_buffer_by_type(PSecBufferDesc descriptor, unsigned long type) {
    if (descriptor == nullptr || descriptor->pBuffers == nullptr) return nullptr;
    for (unsigned long i = 0; i < descriptor->cBuffers; ++i)
        if ((descriptor->pBuffers[i].BufferType & ~static_cast<unsigned long>(SECBUFFER_ATTRMASK)) == type)
            return &descriptor->pBuffers[i];
    return nullptr;
}

SECURITY_STATUS SecBufferSaveALPNsList(PSecBufferDesc input, KvSSPContext *context) {
    const PSecBuffer buffer = ssl_find_buffer_by_type(input, SECBUFFER_APPLICATION_PROTOCOLS);
    if (buffer == nullptr || buffer->cbBuffer == 0 || (buffer->BufferType & 0x40000000u) != 0) return SEC_E_OK;
    if (buffer->cbBuffer < 8 || buffer->pvBuffer == nullptr) return SEC_E_INTERNAL_ERROR;
    const BYTE *bytes = static_cast<const BYTE *>(buffer->pvBuffer);
    uint64_t listsSize;
    std::memcpy(&listsSize, bytes, sizeof listsSize);
    // Compared without adding to the caller's 64-bit size, which could wrap round.
    if (listsSize > buffer->cbBuffer - 8) return SEC_E_INTERNAL_ERROR;
    if (listsSize == 0) return SEC_E_OK;
    const uint64_t end = 8 + listsSize;
    const BYTE *alpn = nullptr, *npn = nullptr;
    DWORD alpnLength = 0, npnLength = 0;
    for (uint64_t at = 8; at < end;) {
        const uint64_t left = end - at;
        if (left < 4) return SEC_E_INTERNAL_ERROR;
        const uint32_t kind = Word32(bytes + at);
        if (kind == 0) {
            at += 4;
            continue;
        }
        if (left < 8) return SEC_E_INTERNAL_ERROR;
        WORD listSize;
        std::memcpy(&listSize, bytes + at + 4, sizeof listSize);
        if (left < static_cast<uint64_t>(listSize) + 8) return SEC_E_INTERNAL_ERROR;
        if (kind == SecApplicationProtocolNegotiationExt_ALPN) {
            alpn = bytes + at + 6;
            alpnLength = listSize;
        } else if (kind == SecApplicationProtocolNegotiationExt_NPN) {
            npn = bytes + at + 6;
            npnLength = listSize;
        }
        at += static_cast<uint64_t>(listSize) + 8;
    }
    if (alpn != nullptr && ReplaceList(context->alpn, context->alpnLength, alpn, alpnLength) != SEC_E_OK)
        return SEC_E_INTERNAL_ERROR;
    if (npn != nullptr && ReplaceList(context->npn, context->npnLength, npn, npnLength) != SEC_E_OK)
        return SEC_E_INTERNAL_ERROR;
    return SEC_E_OK;
}

SECURITY_STATUS KvApplyControlToken(PCtxtHandle handle, PSecBufferDesc input) {
    KvSSPContext *context = ContextOfHandle(handle);
    if (context == nullptr) return SEC_E_INVALID_HANDLE;
    SECURITY_STATUS result;
    if (input == nullptr || input->cBuffers == 0 || input->pBuffers == nullptr) {
        result = SEC_E_INVALID_TOKEN;
    } else if (const SecBuffer &token = input->pBuffers[0]; token.cbBuffer <= 3 || token.pvBuffer == nullptr) {
        TraceError(__func__, "token too short(%ld bytes)", static_cast<long>(token.cbBuffer));
        result = SEC_E_INVALID_TOKEN;
    } else {
        result = ApplyToken(context, static_cast<const BYTE *>(token.pvBuffer), token.cbBuffer);
    }
    if (result != SEC_E_OK) TraceError(__func__, "failed: LastError = 0x%X", static_cast<DWORD>(result));
    return result;
}

SECURITY_STATUS KvCompleteAuthToken(PCtxtHandle, PSecBufferDesc) { return SEC_E_OK; }

SECURITY_STATUS KvFreeContextBuffer(void *buffer) {
    KvSUPFreeMemory(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS KvExportSecurityContext(PCtxtHandle context, unsigned long flags, PSecBuffer packed, void **token) {
    if (packed == nullptr) return static_cast<SECURITY_STATUS>(KV_STATUS_INVALID_HANDLE);
    if (packed->pvBuffer == nullptr) {
        packed->cbBuffer = (flags & kExportSmallFlag) != 0 ? 10000 : 300000;
        return SEC_E_OK;
    }
    return ExportContext(context, flags, packed, reinterpret_cast<const KvSecContextEnvironment *>(token));
}

SECURITY_STATUS KvImportSecurityContextA(SEC_CHAR *, PSecBuffer packed, void *token, PCtxtHandle context) {
    return ImportContext(context, packed, static_cast<const KvSecContextEnvironment *>(token));
}

void SecSetKvCtxHandle(PCtxtHandle handle, void *object) {
    if (handle == nullptr) return;
    handle->dwLower = 0;
    handle->dwUpper = reinterpret_cast<ULONG_PTR>(object);
}

void *SecGetKvCtxHandle(const CtxtHandle *handle) {
    if (handle == nullptr || reinterpret_cast<uintptr_t>(handle) % 8 != 0 || handle->dwUpper == ~ULONG_PTR{0})
        return nullptr;
    return reinterpret_cast<void *>(handle->dwUpper);
}

}  // namespace zt::ssp

PSecurityFunctionTableA InitSecurityInterfaceA(void) {
    zt::ssp::KvSSPInitialize();
    return &zt::ssp::KvSecTableA;
}
