// The client's handshake step (InitializeSecurityContext) and the message entries over record protection.
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <zovivira/capi.h>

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

// Attaches the step's output buffer to the context; false when another step holds it.
bool Attach(KvSSPContext *context, SecBuffer *token) {
    SecBuffer *none = nullptr;
    return context->outputToken.compare_exchange_strong(none, token);
}

void Detach(KvSSPContext *context) { context->outputToken.store(nullptr); }

// Runs the reader over the input token and the state machine after each complete run.
SECURITY_STATUS ReadAndRun(KvSSPContext *context, PSecBufferDesc input, SecBuffer *token, bool created) {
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
            return created ? SEC_E_INTERNAL_ERROR : read;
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
        status = ssl3_connect(context);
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

bool AlertWaiting(KvSSPContext *context) {
    const RecordBuffer *alert = FindRecordBuffer(context->outgoing, kContentAlert);
    return alert != nullptr && alert->length != 0;
}

}  // namespace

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
    auto fail = [&](SECURITY_STATUS status) {
        if (created) KvDeleteKvSSPContext(context);
        if (attributes != nullptr) *attributes = 0;
        return status;
    };
    if ((request & ISC_REQ_FRAGMENT_SUPPLIED) != 0) context->splitRecords = 1;
    if ((request & ISC_REQ_USE_SUPPLIED_CREDS) != 0) context->useSuppliedCredentials = 1;
    if ((request & ISC_REQ_MANUAL_CRED_VALIDATION) != 0) context->manualValidation = 1;
    if (const SECURITY_STATUS status = SecBufferSaveALPNsList(input, context); status != SEC_E_OK) {
        TraceError(__func__, "SecBufferSaveALPNsList");
        return fail(status);
    }
    SecBuffer *inputToken = ssl_find_buffer_by_type(input, SECBUFFER_TOKEN);
    const bool hasInput = inputToken != nullptr && inputToken->cbBuffer != 0 && inputToken->pvBuffer != nullptr;
    if (!hasInput && context->state == kFinishedState && (context->control & kControlShutdown) == 0)
        context->state = kRenegotiationState;
    KvSSPSession *session = context->session;
    if (!ChainMember(session->credentials, credentials) && session->credentials != credentials) {
        // Other credentials are taken only to add a certificate the session lacked; none made here has one.
        TraceError(__func__, "other credentials refused");
        return fail(SEC_E_UNKNOWN_CREDENTIALS);
    }
    SecBuffer *token = ssl_find_buffer_by_type(output, SECBUFFER_TOKEN);
    if (token == nullptr) token = ssl_find_buffer_by_type(output, SECBUFFER_EMPTY);
    if (token == nullptr) return fail(SEC_E_INSUFFICIENT_MEMORY);
    if (!Attach(context, token)) {
        if (attributes != nullptr) *attributes = 0;
        return static_cast<SECURITY_STATUS>(kErrorBusy);
    }
    const unsigned long given = token->cbBuffer;
    void *const givenData = token->pvBuffer;
    if ((request & ISC_REQ_ALLOCATE_MEMORY) != 0) {
        *token = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
        context->outputCapacity = 0;
    } else {
        context->outputCapacity = static_cast<DWORD>(token->cbBuffer);
        token->BufferType = SECBUFFER_TOKEN;
        token->cbBuffer = 0;
    }
    SECURITY_STATUS status;
    if (hasInput) {
        if (created) context->state = 100;
        status = ReadAndRun(context, input, inputToken, created);
    } else if (context->state == 1 || context->state == 4 || context->state == kRenegotiationState ||
               (context->control & kControlShutdown) != 0) {
        status = ssl3_connect(context);
    } else {
        TraceError(__func__, "Empty token");
        status = SEC_E_INCOMPLETE_MESSAGE;
    }
    bool alertWritten = false;
    if ((request & ISC_REQ_EXTENDED_ERROR) != 0 && status < 0 && AlertWaiting(context)) {
        if (SecBuffer *alert = ssl_find_buffer_by_type(output, SECBUFFER_ALERT)) {
            const DWORD capacity = static_cast<DWORD>(alert->cbBuffer);
            alert->cbBuffer = 0;
            if ((request & ISC_REQ_ALLOCATE_MEMORY) != 0) {
                alert->pvBuffer = nullptr;
                alert->BufferType = SECBUFFER_EMPTY;
            }
            alertWritten = ssl3_flush_output(context, alert, capacity) == SEC_E_OK;
            alert->BufferType = SECBUFFER_ALERT;
        }
    }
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
        if ((request & ISC_REQ_ALLOCATE_MEMORY) != 0) {
            KvSUPFreeMemory(token->pvBuffer);
            *token = SecBuffer{0, SECBUFFER_EMPTY, nullptr};
        } else {
            token->pvBuffer = givenData;
            token->cbBuffer = given;
        }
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
