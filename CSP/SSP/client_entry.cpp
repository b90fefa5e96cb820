// The handshake steps of both roles (InitializeSecurityContext, AcceptSecurityContext) and the message entries
// over record protection.
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "events.h"
#include "handshake.h"
#include "package.h"
#include "sspkv.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr DWORD kRenegotiationState = 10;
constexpr DWORD kFinishedState = 255;
constexpr unsigned long kSuccessAttributes = 0x9C19E;
constexpr unsigned long kAlertAttributes = 0x4100;
constexpr DWORD kErrorBusy = 170;

bool ChainMember(const KvSSPCredentials *credentials, const KvSSPCredentials *candidate) {
    return candidate == credentials || (credentials->chainHead != nullptr && credentials->chainHead == candidate);
}

// Credentials given on a later step are taken only to add a certificate the session lacked (the answer to
// SEC_I_INCOMPLETE_CREDENTIALS), on a session not taken from the cache whose keys are all still the session's.
bool TakeNewCredentials(KvSSPContext *context, KvSSPCredentials *credentials) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *old = session->credentials;
    if (old->certificate != nullptr || credentials->certificate == nullptr || context->resumed != 0 ||
        context->writeCredentials != old || context->readCredentials != old || context->otherCredentials != old)
        return false;
    for (HCRYPTKEY *key : {&session->masterSecret, &session->premasterSecret}) {
        if (*key != 0 && !SSPKvDestroyKey(old, *key)) {
            TraceError("KvInitializeSecurityContextW", " SSPKvDestroyKey() failed!");
            AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
        }
        *key = 0;
    }
    // The context's three references keep the old record, each with a reference of its own, until the next
    // cipher-state switch replaces them; the session's own reference moves to the new record.
    old->references.fetch_add(3);
    KvSSPExtractCachedSession(session);
    credentials->references.fetch_add(1);
    session->credentials = credentials;
    KvDeleteKvSSPCredentials(old, TRUE);
    return true;
}

// Attaches the step's output buffer to the context; false when another step holds it.
bool Attach(KvSSPContext *context, SecBuffer *token) {
    SecBuffer *none = nullptr;
    return context->outputToken.compare_exchange_strong(none, token);
}

void Detach(KvSSPContext *context) { context->outputToken.store(nullptr); }

bool AlertWaiting(KvSSPContext *context) {
    const RecordBuffer *alert = FindRecordBuffer(context->outgoing, kContentAlert);
    return alert != nullptr && alert->length != 0;
}

// Hands the waiting alert out in the step's SECBUFFER_ALERT buffer; whether one was written.
bool WriteAlert(KvSSPContext *context, PSecBufferDesc output, bool allocate) {
    if (!AlertWaiting(context)) return false;
    SecBuffer *alert = ssl_find_buffer_by_type(output, SECBUFFER_ALERT);
    if (alert == nullptr) return false;
    const DWORD capacity = static_cast<DWORD>(alert->cbBuffer);
    alert->cbBuffer = 0;
    if (allocate) {
        alert->pvBuffer = nullptr;
        alert->BufferType = SECBUFFER_EMPTY;
    }
    const bool written = ssl3_flush_output(context, alert, capacity) == SEC_E_OK;
    alert->BufferType = SECBUFFER_ALERT;
    return written;
}

// The output token of a step and what the caller passed in it.
struct OutputToken {
    SecBuffer *token = nullptr;
    unsigned long given = 0;
    void *givenData = nullptr;
};

// The output token of a step: found, attached to the context and prepared; null with *status set when not.
SecBuffer *TakeOutputToken(KvSSPContext *context, PSecBufferDesc output, bool allocate, SECURITY_STATUS *status,
                           OutputToken *taken) {
    SecBuffer *token = ssl_find_buffer_by_type(output, SECBUFFER_TOKEN);
    if (token == nullptr) token = ssl_find_buffer_by_type(output, SECBUFFER_EMPTY);
    if (token == nullptr) {
        *status = SEC_E_INSUFFICIENT_MEMORY;
        return nullptr;
    }
    if (!Attach(context, token)) {
        *status = static_cast<SECURITY_STATUS>(kErrorBusy);
        return nullptr;
    }
    *taken = OutputToken{token, token->cbBuffer, token->pvBuffer};
    if (allocate) {
        *token = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
        context->outputCapacity = 0;
    } else {
        context->outputCapacity = static_cast<DWORD>(token->cbBuffer);
        token->BufferType = SECBUFFER_TOKEN;
        token->cbBuffer = 0;
    }
    return token;
}

// A failed step gives its token back: freed when the package allocated it, else as the caller passed it.
void ReturnToken(const OutputToken &taken, bool allocate) {
    if (allocate) {
        KvSUPFreeMemory(taken.token->pvBuffer);
        *taken.token = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    } else {
        taken.token->pvBuffer = taken.givenData;
        taken.token->cbBuffer = taken.given;
    }
}

// A step refused before the call hands out the context it made for itself: that context goes, the caller is
// granted no attributes, and the step's status is the call's.
SECURITY_STATUS DropNewContext(SECURITY_STATUS status, KvSSPContext *context, bool created, unsigned long *attributes) {
    if (created) KvDeleteKvSSPContext(context);
    if (attributes != nullptr) *attributes = 0;
    return status;
}

}  // namespace

SECURITY_STATUS ReadAndRun(KvSSPContext *context, PSecBufferDesc input, SecBuffer *token, bool created,
                           StateMachine machine) {
    DWORD consumed = 0;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    bool any = false;
    for (;;) {
        ExtraMissing descriptor;
        const SECURITY_STATUS read = ssl3_verify_records_new(context, consumed, token, &descriptor);
        if (read == SEC_E_INCOMPLETE_MESSAGE) {
            if (descriptor.type == SECBUFFER_MISSING && input->cBuffers >= 2) {
                SecBuffer &second = input->pBuffers[1];
                second.BufferType = SECBUFFER_MISSING | (second.BufferType & SECBUFFER_ATTRMASK);
                second.cbBuffer = descriptor.count;
            }
            if (any) {
                status = SEC_I_CONTINUE_NEEDED;
                break;
            }
            // A server reads its first flight as the network hands it over, so it asks for the rest.
            return created && context->serverSide == 0 ? SEC_E_INTERNAL_ERROR : read;
        }
        const DWORD extra = descriptor.type == SECBUFFER_EXTRA ? descriptor.count : 0;
        if (read != SEC_E_OK && read != SEC_I_CONTINUE_NEEDED)
            return created && read != SEC_E_INVALID_TOKEN ? SEC_E_INTERNAL_ERROR : read;
        consumed = token->cbBuffer - extra;
        any = true;
        if (read == SEC_I_CONTINUE_NEEDED) {
            status = SEC_I_CONTINUE_NEEDED;
            if (consumed < token->cbBuffer) continue;
            break;
        }
        status = machine(context);
        if (status != SEC_I_CONTINUE_NEEDED || consumed >= token->cbBuffer) break;
    }
    if (consumed < token->cbBuffer && status >= 0) {
        if (input->cBuffers < 2) return SEC_E_INVALID_TOKEN;
        SecBuffer &second = input->pBuffers[1];
        second.BufferType = SECBUFFER_EXTRA | (second.BufferType & SECBUFFER_ATTRMASK);
        second.cbBuffer = token->cbBuffer - consumed;
    }
    return status;
}

SECURITY_STATUS KvInitializeSecurityContextW(PCredHandle credential, PCtxtHandle handle, const wchar_t *target,
                                             unsigned long request, unsigned long, unsigned long, PSecBufferDesc input,
                                             unsigned long, PCtxtHandle newContext, PSecBufferDesc output,
                                             unsigned long *attributes, PTimeStamp expiry) {
    KvSSPContext *context = ContextOfHandle(handle);
    KvSSPCredentials *credentials = ReferenceCredentialsHandle(credential);
    if (credentials == nullptr || credentials->IsServer()) {
        if (credentials != nullptr) KvDeleteKvSSPCredentials(credentials, TRUE);
        TraceError(__func__, "non-client credentials!");
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    // The reference of the handle's record is not kept: contexts and sessions hold their own.
    struct Release {
        KvSSPCredentials *credentials;
        ~Release() { KvDeleteKvSSPCredentials(credentials, TRUE); }
    } release{credentials};
    if (output == nullptr || output->pBuffers == nullptr || output->ulVersion != SECBUFFER_VERSION) {
        TraceError(__func__, "Bad output buffer!");
        return SEC_E_INTERNAL_ERROR;
    }
    bool created = false;
    if (context == nullptr) {
        context = KvCreateSecurityContext(credentials, FALSE, target, FALSE);
        if (context == nullptr) {
            if (attributes != nullptr) *attributes = 0;
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        created = true;
    }
    if ((request & ISC_REQ_FRAGMENT_SUPPLIED) != 0) context->splitRecords = 1;
    if ((request & ISC_REQ_USE_SUPPLIED_CREDS) != 0) context->useSuppliedCredentials = 1;
    if ((request & ISC_REQ_MANUAL_CRED_VALIDATION) != 0) context->manualValidation = 1;
    if (const SECURITY_STATUS status = SecBufferSaveALPNsList(input, context); status != SEC_E_OK) {
        TraceError(__func__, "SecBufferSaveALPNsList");
        return DropNewContext(status, context, created, attributes);
    }
    SecBuffer *inputToken = ssl_find_buffer_by_type(input, SECBUFFER_TOKEN);
    const bool hasInput = inputToken != nullptr && inputToken->cbBuffer != 0 && inputToken->pvBuffer != nullptr;
    if (!hasInput && context->state == kFinishedState && (context->control & kControlShutdown) == 0)
        context->state = kRenegotiationState;
    KvSSPSession *session = context->session;
    if (context->imported == 0 && !ChainMember(session->credentials, credentials) &&
        session->credentials != credentials) {
        if (!TakeNewCredentials(context, credentials)) {
            TraceError(__func__, "other credentials refused");
            return DropNewContext(SEC_E_UNKNOWN_CREDENTIALS, context, created, attributes);
        }
        session = context->session;
    }
    const bool allocate = (request & ISC_REQ_ALLOCATE_MEMORY) != 0;
    SECURITY_STATUS refused = SEC_E_OK;
    OutputToken taken;
    SecBuffer *token = TakeOutputToken(context, output, allocate, &refused, &taken);
    if (token == nullptr) {
        if (refused != SEC_E_INSUFFICIENT_MEMORY) {
            if (attributes != nullptr) *attributes = 0;
            return refused;
        }
        return DropNewContext(refused, context, created, attributes);
    }
    SECURITY_STATUS status;
    if (hasInput) {
        if (created) context->state = 100;
        status = ReadAndRun(context, input, inputToken, created, ssl3_connect);
    } else if (context->state == 1 || context->state == 4 || context->state == kRenegotiationState ||
               (context->control & kControlShutdown) != 0) {
        status = ssl3_connect(context);
    } else {
        TraceError(__func__, "Empty token");
        status = SEC_E_INCOMPLETE_MESSAGE;
    }
    const bool alertWritten =
        (request & ISC_REQ_EXTENDED_ERROR) != 0 && status < 0 && WriteAlert(context, output, allocate);
    if (status >= 0) {
        const SECURITY_STATUS flushed = ssl3_flush_output(context, token, context->outputCapacity);
        if (flushed == SEC_E_BUFFER_TOO_SMALL) {
            context->lastStatus = SEC_E_BUFFER_TOO_SMALL;
            Detach(context);
            // What did not fit stays with the context, so the caller needs its handle to call again.
            if (created) IssueContextHandle(context, newContext);
            return SEC_E_BUFFER_TOO_SMALL;
        }
        if (flushed != SEC_E_OK) status = flushed;
    }
    if (status >= 0) {
        token->BufferType = SECBUFFER_TOKEN;
        if (expiry != nullptr) *expiry = TimeStamp{};
    }
    Detach(context);
    if (status < 0) {
        ReturnToken(taken, allocate);
        if (created) KvDeleteKvSSPContext(context);
        if (attributes != nullptr) *attributes = alertWritten ? (request & kAlertAttributes) : 0;
        return status;
    }
    if (attributes != nullptr) *attributes = request & kSuccessAttributes;
    if (created) IssueContextHandle(context, newContext);
    return status;
}

SECURITY_STATUS KvInitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, SEC_CHAR *target,
                                             unsigned long request, unsigned long reserved1, unsigned long dataRep,
                                             PSecBufferDesc input, unsigned long reserved2, PCtxtHandle newContext,
                                             PSecBufferDesc output, unsigned long *attributes, PTimeStamp expiry) {
    wchar_t *wide = nullptr;
    if (target != nullptr) {
        const int length = MultiByteToWideChar(CP_ACP, 0, target, -1, nullptr, 0);
        if (length <= 0) return SEC_E_WRONG_PRINCIPAL;
        wide = static_cast<wchar_t *>(KvSUPAllocMemory(sizeof(wchar_t) * static_cast<size_t>(length)));
        if (wide == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        if (MultiByteToWideChar(CP_ACP, 0, target, -1, wide, length) <= 0) {
            KvSUPFreeMemory(wide);
            return SEC_E_WRONG_PRINCIPAL;
        }
    }
    const SECURITY_STATUS status =
        KvInitializeSecurityContextW(credential, context, wide, request, reserved1, dataRep, input, reserved2,
                                     newContext, output, attributes, expiry);
    KvSUPFreeMemory(wide);
    return status;
}

namespace {

constexpr DWORD kServerFinishedState = 255;
constexpr DWORD kServerRenegotiationState = 12;
constexpr unsigned long kServerSuccessAttributes = 0x3811C;
constexpr unsigned long kServerAlertAttributes = 0x8100;
constexpr uint64_t kContextLifetime = uint64_t{73425} << 32;  // about 365 days in units of 100 ns

uint64_t FileTime(const FILETIME &time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The context's expiry: a year after it was made, no later than the peer's or the own certificate.
void WriteServerExpiry(const KvSSPContext *context, PTimeStamp expiry) {
    uint64_t end = FileTime(context->created) + kContextLifetime;
    for (PCCERT_CONTEXT certificate : {context->session->peerCertificate, context->session->credentials->certificate})
        if (certificate != nullptr && FileTime(certificate->pCertInfo->NotAfter) < end)
            end = FileTime(certificate->pCertInfo->NotAfter);
    expiry->LowPart = static_cast<unsigned long>(end & 0xFFFFFFFFu);
    expiry->HighPart = static_cast<long>(end >> 32);
}

SECURITY_STATUS Traced(SECURITY_STATUS status) {
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE)
        TraceError("KvAcceptSecurityContext", "(failed: 0x%.8lX)",
                   static_cast<unsigned long>(static_cast<DWORD>(status)));
    return status;
}

}  // namespace

SECURITY_STATUS KvAcceptSecurityContext(PCredHandle credential, PCtxtHandle handle, PSecBufferDesc input,
                                        unsigned long request, unsigned long, PCtxtHandle newContext,
                                        PSecBufferDesc output, unsigned long *attributes, PTimeStamp expiry) {
    KvSSPContext *context = ContextOfHandle(handle);
    if (output == nullptr || output->pBuffers == nullptr || output->ulVersion != SECBUFFER_VERSION) {
        TraceError(__func__, "Bad output buffer!");
        return Traced(SEC_E_INTERNAL_ERROR);
    }
    bool created = false;
    if (context == nullptr) {
        KvSSPCredentials *credentials = ReferenceCredentialsHandle(credential);
        if (credentials == nullptr || !credentials->IsServer()) {
            if (credentials != nullptr) KvDeleteKvSSPCredentials(credentials, TRUE);
            TraceError(__func__, "non-server credentials!");
            if (attributes != nullptr) *attributes = 0;
            return Traced(SEC_E_UNKNOWN_CREDENTIALS);
        }
        context = KvCreateSecurityContext(credentials, TRUE, nullptr, TRUE);
        KvDeleteKvSSPCredentials(credentials, TRUE);
        if (context == nullptr) {
            if (attributes != nullptr) *attributes = 0;
            return Traced(SEC_E_INSUFFICIENT_MEMORY);
        }
        created = true;
    }
    if ((request & ASC_REQ_FRAGMENT_SUPPLIED) != 0) context->splitRecords = 1;
    if ((request & ASC_REQ_MUTUAL_AUTH) != 0) {
        context->clientAuthentication = 1;
        context->handshakeFlags |= kHsClientAuth;
    }
    if (const SECURITY_STATUS status = SecBufferSaveALPNsList(input, context); status != SEC_E_OK) {
        TraceError(__func__, "SecBufferSaveALPNsList");
        return Traced(DropNewContext(status, context, created, attributes));
    }
    const bool allocate = (request & ASC_REQ_ALLOCATE_MEMORY) != 0;
    SECURITY_STATUS refused = SEC_E_OK;
    OutputToken taken;
    SecBuffer *token = TakeOutputToken(context, output, allocate, &refused, &taken);
    if (token == nullptr) {
        if (refused != SEC_E_INSUFFICIENT_MEMORY) {
            if (attributes != nullptr) *attributes = 0;
            return Traced(refused);
        }
        return Traced(DropNewContext(refused, context, created, attributes));
    }
    SECURITY_STATUS status;
    SecBuffer *inputToken = ssl_find_buffer_by_type(input, SECBUFFER_TOKEN);
    const bool hasInput = inputToken != nullptr && inputToken->cbBuffer != 0 && inputToken->pvBuffer != nullptr;
    if (context->lastStatus != SEC_E_OK) {
        // The output of the step before did not fit: it is handed out now, and the input waits for the next step.
        status = context->deferredStatus;
        context->lastStatus = SEC_E_OK;
    } else if (hasInput) {
        status = ReadAndRun(context, input, inputToken, created, ssl3_accept);
    } else if (context->state != kServerFinishedState && (context->control & kControlShutdown) == 0) {
        Detach(context);
        return Traced(DropNewContext(SEC_E_INCOMPLETE_MESSAGE, context, created, attributes));
    } else {
        if ((context->control & kControlShutdown) == 0) context->state = kServerRenegotiationState;
        status = ssl3_accept(context);
    }
    const bool alertWritten =
        (request & ASC_REQ_EXTENDED_ERROR) != 0 && status < 0 && WriteAlert(context, output, allocate);
    if (status >= 0) {
        const SECURITY_STATUS flushed = ssl3_flush_output(context, token, context->outputCapacity);
        if (flushed == SEC_E_BUFFER_TOO_SMALL) {
            context->lastStatus = SEC_E_BUFFER_TOO_SMALL;
            context->deferredStatus = status;
            Detach(context);
            if (created) IssueContextHandle(context, newContext);
            return Traced(SEC_E_BUFFER_TOO_SMALL);
        }
        if (flushed != SEC_E_OK) status = flushed;
    }
    if (status >= 0) {
        token->BufferType = SECBUFFER_TOKEN;
        if (expiry != nullptr) WriteServerExpiry(context, expiry);
    }
    Detach(context);
    if (status < 0) {
        ReturnToken(taken, allocate);
        if (created) KvDeleteKvSSPContext(context);
        if (attributes != nullptr) *attributes = alertWritten ? (request & kServerAlertAttributes) : 0;
        return Traced(status);
    }
    unsigned long granted = kServerSuccessAttributes;
    // Mutual authentication is granted only once the client's certificate was validated and its key proven.
    if (context->session->peerValidated != 0 && context->state == kServerFinishedState) granted |= ASC_RET_MUTUAL_AUTH;
    if (attributes != nullptr) *attributes = granted & request;
    if (created) IssueContextHandle(context, newContext);
    return Traced(status);
}

SECURITY_STATUS KvEncryptMessage(PCtxtHandle handle, unsigned long qop, PSecBufferDesc message, unsigned long) {
    const SECURITY_STATUS status = tls_encrypt_message(ContextOfHandle(handle), qop, message);
    if (status != SEC_E_OK)
        TraceError(__func__, "(failed: 0x%.8lX)", static_cast<unsigned long>(static_cast<DWORD>(status)));
    return status;
}

SECURITY_STATUS KvDecryptMessage(PCtxtHandle handle, PSecBufferDesc message, unsigned long, unsigned long *) {
    const SECURITY_STATUS status = tls_decrypt_message(ContextOfHandle(handle), message);
    if (status != SEC_E_OK && status != SEC_E_INCOMPLETE_MESSAGE)
        TraceError(__func__, "(failed: 0x%.8lX)", static_cast<unsigned long>(static_cast<DWORD>(status)));
    return status;
}

}  // namespace zt::ssp
