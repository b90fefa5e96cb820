// The exported message functions over the message contexts, and the entries they give the CryptoAPI
// layer's table of upper-layer functions when the library loads.
#include "cms/messages.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include <support/lasterror.h>
#include <support/trace.h>
#include <winapi/errors.h>
#include <zovivira/exceptions.h>
#include <zovivira/upper_layer.h>

#include "CMSMessage.h"
#include "es_attributes.h"
#include "fail.h"
#include "gost_compat.h"
#include "message_handles.h"
#include "trace.h"

using zt::capi::Fail;
using zt::capi::Guarded;
using zt::capi::ReportException;
using zt::capi::TraceInvalidArguments;
using namespace zt::cms;

namespace {

constexpr char kIdData[] = "1.2.840.113549.1.7.1";
constexpr DWORD kEncodingTypes = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

BOOL InvalidArguments(const char *function) {
    TraceInvalidArguments(function);
    return Fail(ERROR_INVALID_PARAMETER);
}

// A message that does not fit the type asked for is common while callers probe a message, so it is traced
// below the error level; its text is made only for a trace that takes it.
void PrintProbe(TSupportDbContext_ *context, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void PrintProbe(TSupportDbContext_ *context, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    support_print(context, DB_CRUCIAL, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

void TraceProbe(const char *function, const CryptException &error) {
    TSupportDbContext_ *context = zt::capi::TraceContext();
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_CRUCIAL))) return;
    PrintProbe(context, function, "() %s", error.what());
}

// DER length of a definite-length TLV with one tag octet around `contents` octets.
uint64_t TlvLength(uint64_t contents) {
    if (contents < 0x80) return 2 + contents;
    uint64_t header = 2;
    for (uint64_t rest = contents; rest != 0; rest >>= 8) ++header;
    return header + contents;
}

// What `count` content octets add at most to a hashed or enveloped encoding made with none: the octets, a
// cipher's padding block, the tag and length of an encrypted content left out when empty, and four more length
// octets at each of the (at most eight) enclosing levels.
constexpr uint64_t kContentSlack = 16 + 6 + 8 * 4;

// The information a signed or enveloped context reads: a private copy in the chain, repaired and (signed
// messages) given the CAdES attributes; the caller's own when no copy could be made. Null with the last error
// left when the attribute step refuses.
const void *PrepareEncodeInfo(DWORD type, const void *info, DWORD flags, KVCMSATTR_MEMORY_CHAIN *chain) {
    if (info == nullptr || (type != CMSG_SIGNED && type != CMSG_ENVELOPED)) return info;
    void *copy = CopyEncodeInfo(info, type, chain);
    if (copy == nullptr) return info;
    if (ShouldFixAlgorithms()) TryUpdateEncodeInfoToGostCompatible(copy, type);
    if (type == CMSG_SIGNED &&
        !TryAddESAttributesToSigners(static_cast<CMSG_SIGNED_ENCODE_INFO *>(copy), flags & KVCMSG_CADES_FLAGS, chain))
        return nullptr;
    return copy;
}

}  // namespace

extern "C" {

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, const void *pvMsgEncodeInfo,
                               LPCSTR pszInnerContentObjID, PCMSG_STREAM_INFO pStreamInfo) {
    static const char *const kFunction = "CryptMsgOpenToEncode";
    const bool encoding = dwMsgEncodingType != 0 && (dwMsgEncodingType & ~kEncodingTypes) == 0;
    const bool type = dwMsgType >= CMSG_DATA && dwMsgType <= CMSG_HASHED;
    const bool info = pvMsgEncodeInfo != nullptr || dwMsgType == CMSG_DATA;
    const bool stream =
        pStreamInfo == nullptr ||
        ((pszInnerContentObjID == nullptr || strcmp(pszInnerContentObjID, kIdData) == 0) && dwMsgType != CMSG_HASHED);
    if (!(encoding && type && info && stream)) {
        InvalidArguments(kFunction);
        return nullptr;
    }
    return Guarded(kFunction, HCRYPTMSG{nullptr}, [&]() -> HCRYPTMSG {
        ScopedMemoryChain chain;
        const void *info = PrepareEncodeInfo(dwMsgType, pvMsgEncodeInfo, dwFlags, chain.get());
        if (info == nullptr && pvMsgEncodeInfo != nullptr) return nullptr;
        ContextHolder<MessageEncodeContext> context(
            MessageContextFactory::CreateEncodeContext(dwMsgType, pStreamInfo, dwFlags & CMSG_BARE_CONTENT_FLAG));
        if (dwFlags & CMSG_DETACHED_FLAG) context->setDetached(true);
        context->readInfo(info);
        if (pszInnerContentObjID != nullptr) context->setInnerContentType(pszInnerContentObjID);
        RegisterMessage(context.get());
        return context.release();
    });
}

HCRYPTMSG CryptMsgOpenToDecode(DWORD, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV hCryptProv, void *,
                               PCMSG_STREAM_INFO pStreamInfo) {
    static const char *const kFunction = "CryptMsgOpenToDecode";
    if ((dwFlags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) && hCryptProv == 0) {
        InvalidArguments(kFunction);
        return nullptr;
    }
    return Guarded(kFunction, HCRYPTMSG{nullptr}, [&]() -> HCRYPTMSG {
        ContextHolder<MessageDecodeContext> context(MessageContextFactory::CreateDecodeContext(dwMsgType, pStreamInfo));
        if (hCryptProv != 0) context->setCryptProv(hCryptProv);
        if (dwFlags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) context->setReleaseContext(true);
        if (dwFlags & CMSG_DETACHED_FLAG) context->setDetached(true);
        RegisterMessage(context.get());
        return context.release();
    });
}

namespace {

// The two open kinds share one update: an encode context takes content, a decode context its message.
void AddInput(MessageContext *context, const BYTE *data, DWORD length, BOOL final) {
    if (auto *encoder = dynamic_cast<MessageEncodeContext *>(context))
        return encoder->addInputData(data, length, final);
    static_cast<MessageDecodeContext *>(context)->addInputData(data, length, final);
}

}  // namespace

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal) {
    static const char *const kFunction = "CryptMsgUpdate";
    MessageContext *context = FindMessage(hCryptMsg);
    if (context == nullptr || (pbData == nullptr && cbData != 0)) return InvalidArguments(kFunction);
    // An empty final update still ends the message: a stream of unknown length is ended so.
    if (pbData == nullptr && !fFinal) return TRUE;
    return Guarded(kFunction, FALSE, [&]() -> BOOL {
        try {
            AddInput(context, pbData, cbData, fFinal);
        } catch (const CryptException &error) {
            if (error.code() != CRYPT_E_INVALID_MSG_TYPE) throw;
            TraceProbe(kFunction, error);
            return Fail(error.code());
        }
        return TRUE;
    });
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData) {
    static const char *const kFunction = "CryptMsgGetParam";
    const MessageContext *context = FindMessage(hCryptMsg);
    if (context == nullptr) return InvalidArguments(kFunction);
    return Guarded(kFunction, FALSE, [&]() -> BOOL {
        MessageParameter parameter(dwParamType, dwIndex, pvData, pcbData);
        context->getParam(parameter);
        return TRUE;
    });
}

BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void *pvCtrlPara) {
    static const char *const kFunction = "CryptMsgControl";
    MessageContext *context = FindMessage(hCryptMsg);
    if (context == nullptr) return InvalidArguments(kFunction);
    return Guarded(kFunction, FALSE, [&]() -> BOOL {
        ScopedMemoryChain chain;
        const void *parameter = pvCtrlPara;
        if (dwCtrlType == CMSG_CTRL_ADD_SIGNER && pvCtrlPara != nullptr) {
            auto *copy = CopySignerEncodeInfo(static_cast<const CMSG_SIGNER_ENCODE_INFO *>(pvCtrlPara), chain.get());
            if (copy != nullptr) {
                if (ShouldFixAlgorithms()) PrepareHashCompatibleSigner(copy);
                if (!TryAddESAttributes(&copy->rgAuthAttr, &copy->cAuthAttr, &copy->HashAlgorithm, nullptr, hCryptMsg,
                                        dwFlags & KVCMSG_CADES_FLAGS, copy, nullptr, nullptr, chain.get()))
                    return FALSE;
                parameter = copy;
            }
        }
        MessageControl control(dwCtrlType, parameter, dwFlags);
        context->performControl(control);
        return TRUE;
    });
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        if (!CloseMessage(hCryptMsg)) return InvalidArguments("CryptMsgClose");
        return TRUE;
    });
}

HCRYPTMSG CryptMsgDuplicate(HCRYPTMSG hCryptMsg) {
    return Guarded(__func__, nullptr, [&]() -> HCRYPTMSG {
        if (!DuplicateMessage(hCryptMsg)) {
            InvalidArguments("CryptMsgDuplicate");
            return nullptr;
        }
        return hCryptMsg;
    });
}

DWORD CryptMsgCalculateEncodedLength(DWORD, DWORD dwFlags, DWORD dwMsgType, const void *pvMsgEncodeInfo,
                                     LPCSTR pszInnerContentObjID, DWORD cbData) {
    static const char *const kFunction = "CryptMsgCalculateEncodedLength";
    if (pvMsgEncodeInfo == nullptr && dwMsgType != CMSG_DATA) {
        InvalidArguments(kFunction);
        return 0;
    }
    return Guarded(kFunction, DWORD{0}, [&]() -> DWORD {
        ScopedMemoryChain chain;
        const void *info = PrepareEncodeInfo(dwMsgType, pvMsgEncodeInfo, dwFlags, chain.get());
        if (info == nullptr && pvMsgEncodeInfo != nullptr) return DWORD{0};
        ContextHolder<MessageEncodeContext> context(
            MessageContextFactory::CreateEncodeContext(dwMsgType, nullptr, false));
        context->readInfo(info);
        if (pszInnerContentObjID != nullptr) context->setInnerContentType(pszInnerContentObjID);
        if (dwFlags & CMSG_DETACHED_FLAG) context->setDetached(true);
        // The length is worked out from an encoding without content, never by feeding cbData octets: the
        // context would hold (and an enveloped one encrypt) a copy of the caller's whole size.
        // A final update of no octets ends the content as cbData octets would (a hashed message makes its digest).
        static const unsigned char kNone = 0;
        if (cbData != 0 && dwMsgType != CMSG_SIGNED) context->addData(&kNone, 0, true);
        context->dataFinished();
        const bool bare = (dwFlags & CMSG_BARE_CONTENT_FLAG) != 0;
        uint64_t length = context->getMaxEncodedLength(cbData, bare, info);
        if (dwMsgType == CMSG_DATA) {
            // The octet string alone, or in the content-info sequence after the type's identifier, which is what
            // the short-form sequence around an empty [0] { 04 00 } holds besides.
            const uint64_t identifier = length - 2 - TlvLength(TlvLength(0));
            length = bare ? TlvLength(cbData) : TlvLength(identifier + TlvLength(TlvLength(cbData)));
        } else if (dwMsgType != CMSG_SIGNED && cbData != 0 && !(dwFlags & CMSG_DETACHED_FLAG)) {
            length += cbData + kContentSlack;
        }
        if (length > kMaxMessageSize) ZT_THROW_CRYPT(static_cast<DWORD>(E_OUTOFMEMORY));
        return static_cast<DWORD>(length);
    });
}

namespace {

// The message's certificates or CRLs into the store through its decoding context; any failure is dropped,
// and so is a handle that no live decoding context answers to.
void AddToStore(HCRYPTMSG hCryptMsg, HCERTSTORE hCertStore, bool certificates) {
    if (hCryptMsg == nullptr || hCertStore == nullptr) return;
    const DWORD saved = GetLastError();
    try {
        if (const auto *decoder = dynamic_cast<const MessageDecodeContext *>(FindMessage(hCryptMsg))) {
            if (certificates)
                decoder->addCertificatesToStore(hCertStore);
            else
                decoder->addCRLsToStore(hCertStore);
        }
    } catch (...) {
    }
    SetLastError(saved);
}

}  // namespace

void CMSAddMessageCertificatesToStore(HCRYPTMSG hCryptMsg, HCERTSTORE hCertStore) {
    Guarded(__func__, [&] { AddToStore(hCryptMsg, hCertStore, true); });
}

void CMSAddMessageCRLsToStore(HCRYPTMSG hCryptMsg, HCERTSTORE hCertStore) {
    Guarded(__func__, [&] { AddToStore(hCryptMsg, hCertStore, false); });
}

}  // extern "C"

namespace {

// PKCS#7 stores read their messages through the CryptoAPI layer's table.
const bool installed = [] {
    zt::capi::UpperLayerTable entries{};
    entries.CryptMsgOpenToDecode = CryptMsgOpenToDecode;
    entries.CryptMsgUpdate = CryptMsgUpdate;
    entries.CryptMsgGetParam = CryptMsgGetParam;
    entries.CryptMsgClose = CryptMsgClose;
    entries.CMSAddMessageCertificatesToStore = CMSAddMessageCertificatesToStore;
    entries.CMSAddMessageCRLsToStore = CMSAddMessageCRLsToStore;
    zt::capi::InstallUpperLayer(entries);
    return true;
}();

}  // namespace
