// The client's handshake state machine: the ClientHello with its extensions, the checks of the ServerHello,
// the server's certificate, certificate status and request, the client's flight, Finished, resumption and
// renegotiation.
#include <cstring>
#include <ctime>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "events.h"
#include "handshake.h"
#include "sspkv.h"
#include "tlsgost.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

using Bytes = std::vector<BYTE>;
using namespace wire;

constexpr DWORD kEventStatusRequestSent = 0x426401F7u;
constexpr DWORD kEventStatusReceived = 0x426401F8u;
constexpr DWORD kEventReusedSession = 0x426401F9u;
constexpr DWORD kEventMalformedExtensions = 0xC264013Au;
constexpr DWORD kEventUnrequestedStatus = 0xC264013Bu;
constexpr DWORD kEventUnsentExtension = 0xC264013Cu;
constexpr DWORD kEventRenegotiationInfo = 0xC2640141u;
constexpr DWORD kEventNoRenegotiationInfo = 0xC2640142u;
constexpr DWORD kEventAsn1 = 0xC2640138u;
constexpr DWORD kEventSuiteChanged = 0xC2640148u;
constexpr DWORD kEventLegacySuite = 0xC2640149u;
constexpr DWORD kEventClientVerifyRefused = 0xC2640134u;
constexpr DWORD kRevocationFlags = 0x100 | 0x200 | 0x400;
constexpr DWORD kSchannelManualValidation = 0x8;
constexpr DWORD kOcspResponseProperty = 70;
constexpr BYTE kStatusTypeOcsp = 1;

// The credentials' switch of a client extension.
bool Disabled(const KvSSPCredentials *credentials, uint64_t bit) { return (credentials->flags & bit) != 0; }

// The target name in UTF-8 (wide characters are UTF-32 here); false when it holds no valid character.
bool Utf8(const wchar_t *text, Bytes &out) {
    for (const wchar_t *at = text; *at != 0; ++at) {
        const auto c = static_cast<uint32_t>(*at);
        if (c >= 0xD800 && c < 0xE000) return false;
        if (c < 0x80) {
            out.push_back(static_cast<BYTE>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<BYTE>(0xC0 | c >> 6));
            out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<BYTE>(0xE0 | c >> 12));
            out.push_back(static_cast<BYTE>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<BYTE>(0xF0 | c >> 18));
            out.push_back(static_cast<BYTE>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<BYTE>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<BYTE>(0x80 | (c & 0x3F)));
        } else {
            return false;
        }
    }
    return !out.empty();
}

// The client's key exchange of a suite (the server's extraction comes with the server handshake).
KeyExchangeSend SendOperation(const CipherSuite *suite) {
    if (suite == nullptr) return nullptr;
    switch (suite->id) {
    case 0xC101:
    case 0xC100:
        return send_client_key_exchange_gr3412;
    case 0xFF85:
    case 0x0081:
    case 0x0032:
    case 0x0031:
        return send_client_key_exchange_g28147;
    case 0x003D:
    case 0x003C:
    case 0x0035:
    case 0x002F:
    case 0x000A:
        return send_client_key_exchange_rsa;
    default:
        return nullptr;
    }
}

bool IsTls12(DWORD protocol) { return (protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) != 0; }

bool IsGostSuite(WORD id) {
    return id == 0x0031 || id == 0x0032 || id == 0x0081 || id == 0xC100 || id == 0xC101 || id == 0xFF85;
}

SECURITY_STATUS Extension(const char *text, DWORD event, DWORD insert) {
    TraceError("ssl3_connect", "%s", text);
    AddToMessageLog(TRUE, event, 0, insert, nullptr, nullptr);
    return SEC_E_ILLEGAL_MESSAGE;
}

SECURITY_STATUS SendClientHello(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const bool first = context->ownVerifyLength == 0;
    const time_t now = time(nullptr);
    for (int i = 0; i < 4; ++i)
        context->clientRandom[i] = static_cast<BYTE>(static_cast<uint32_t>(now) >> (24 - 8 * i));
    if (!SSPKvGenRandom(credentials, 28, context->clientRandom + 4))
        return CspFailure(__func__, " SSPKvGenRandom failed!");
    const DWORD version = convert_proto_sp_to_rec(session->protocol);
    if (version == 0xFFFFFFFFu) return SEC_E_INTERNAL_ERROR;
    session->offeredVersion = version;
    Bytes hello;
    ByteWriter out(hello);
    out.U16(version);
    out.Put(context->clientRandom, sizeof context->clientRandom);
    const ByteWriter::Mark id = out.Open8();
    if (session->cached != 0) out.Put(session->sessionId, session->sessionIdLength);
    out.Close(id);
    const ByteWriter::Mark suites = out.Open16();
    if (session->suite != nullptr) {
        out.U16(session->suite->id);
        if (session->suite->id == 0x0031 || session->suite->id == 0x0032) context->handshakeFlags |= kHsLegacySuite;
    }
    for (BYTE i = 0; i < credentials->enabled[0]; ++i) {
        const CipherSuite &suite = g_ciphers[credentials->enabled[i + 1]];
        // A suite whose key exchange the client cannot run is not offered.
        if (suite.minimumVersion > version || &suite == session->suite || SendOperation(&suite) == nullptr) continue;
        out.U16(suite.id);
    }
    out.Close(suites);
    static const BYTE kNoCompression[] = {1, 0};
    out.Put(kNoCompression, sizeof kNoCompression);

    DWORD flags = context->handshakeFlags & ~kHsExtensionMask;
    const DWORD confirmed = context->handshakeFlags;
    Bytes extensions;
    ByteWriter block(extensions);
    const bool renegotiationInfo =
        first ? !Disabled(credentials, kCredNoRenegotiationInfo) : (confirmed & kHsRenegotiationInfo) != 0;
    if (renegotiationInfo) {
        flags |= kHsRenegotiationInfo;
        const ByteWriter::Mark extension = OpenExtension(block, kExtRenegotiationInfo);
        const ByteWriter::Mark verify = block.Open8();
        block.Put(context->ownVerify, context->ownVerifyLength);
        block.Close(verify);
        block.Close(extension);
    }
    if (!Disabled(credentials, kCredNoOcspExtension) && (credentials->flags & kCredClientOcsp) != 0 &&
        (credentials->schannelFlags & kRevocationFlags) != 0) {
        flags |= kHsStatusRequest;
        AddToMessageLog(FALSE, kEventStatusRequestSent, 0, 0, nullptr, nullptr);
        // OCSP, with no responder list and no request extensions.
        static const BYTE kOcspRequest[] = {1, 0, 0, 0, 0};
        const ByteWriter::Mark extension = OpenExtension(block, kExtStatusRequest);
        block.Put(kOcspRequest, sizeof kOcspRequest);
        block.Close(extension);
    }
    if (first ? !Disabled(credentials, kCredNoSessionTicket) : (confirmed & kHsSessionTicket) != 0) {
        flags |= kHsSessionTicket;
        block.Close(OpenExtension(block, kExtSessionTicket));
    }
    Bytes name;
    if ((first ? !Disabled(credentials, kCredNoSni) : (confirmed & kHsServerName) != 0) &&
        session->targetName != nullptr && Utf8(session->targetName, name) && name.size() < 0xFFF0) {
        flags |= kHsServerName;
        const ByteWriter::Mark extension = OpenExtension(block, kExtServerName);
        const ByteWriter::Mark list = block.Open16();
        block.U8(0);  // host_name
        const ByteWriter::Mark host = block.Open16();
        block.Put(name.data(), name.size());
        block.Close(host);
        block.Close(list);
        block.Close(extension);
    }
    if (!Disabled(credentials, kCredNoEmsExtension) && (credentials->flags & kCredClientEms) != 0) {
        flags |= kHsExtendedMasterSecret;
        block.Close(OpenExtension(block, kExtExtendedMasterSecret));
    }
    if (!Disabled(credentials, kCredNoSigAlgs) && (session->protocol & SP_PROT_TLS1_2_CLIENT) != 0 &&
        context->resumed == 0) {
        flags |= kHsSignatureAlgorithms;
        static const BYTE kGost2012_256[] = {0xEE, 0xEE, 0x08, 0x40}, kGost2012_512[] = {0xEF, 0xEF, 0x08, 0x41},
                          kGost2001[] = {0xED, 0xED}, kRsa[] = {0x02, 0x01};
        const BYTE bits = session->sigpairs;
        const ByteWriter::Mark extension = OpenExtension(block, kExtSignatureAlgorithms);
        const ByteWriter::Mark pairs = block.Open16();
        if (bits & kSigpairGost2012_256) block.Put(kGost2012_256, sizeof kGost2012_256);
        if (bits & kSigpairGost2012_512) block.Put(kGost2012_512, sizeof kGost2012_512);
        if (bits & kSigpairGost2001) block.Put(kGost2001, sizeof kGost2001);
        if (bits & kSigpairRsa) block.Put(kRsa, sizeof kRsa);
        block.Close(pairs);
        block.Close(extension);
    }
    if (!Disabled(credentials, kCredNoAlpn) && context->alpnLength != 0 && context->alpnLength < 0xFFF0) {
        flags |= kHsAlpn;
        const ByteWriter::Mark extension = OpenExtension(block, kExtAlpn);
        const ByteWriter::Mark list = block.Open16();
        block.Put(context->alpn, context->alpnLength);
        block.Close(list);
        block.Close(extension);
    }
    if (!Disabled(credentials, kCredNoNpn) && context->npnLength != 0) {
        flags |= kHsNpn;
        block.Close(OpenExtension(block, kExtNpn));
    }
    if (!block.Ok() || !PutExtensionBlock(out, extensions)) return SEC_E_INTERNAL_ERROR;
    context->handshakeFlags = flags;
    ssl_log_send_client_hello(context, hello.data(), static_cast<DWORD>(hello.size()));
    return ssl3_put_message(context, hello.data(), static_cast<DWORD>(hello.size()), kClientHello);
}

SECURITY_STATUS CheckRenegotiationInfo(KvSSPContext *context, ByteReader body) {
    const DWORD expected = context->ownVerifyLength + context->peerVerifyLength;
    const char *text = nullptr;
    ByteReader verify;
    if (!body.Prefixed8(&verify) || !body.Empty() || verify.Left() != expected)
        text = " invalid renegotiation info length received";
    else if (std::memcmp(verify.Data(), context->ownVerify, context->ownVerifyLength) != 0 ||
             std::memcmp(verify.Data() + context->ownVerifyLength, context->peerVerify, context->peerVerifyLength) != 0)
        text = " invalid renegotiation info received";
    if (text == nullptr) return SEC_E_OK;
    TraceError("ssl3_connect", "%s", text);
    AddToMessageLog(FALSE, kEventRenegotiationInfo, 0, 0, nullptr, nullptr);
    ssl3_send_alert(context, 2, 40);
    return SEC_E_ILLEGAL_MESSAGE;
}

SECURITY_STATUS CheckHashMacSelect(ByteReader body) {
    ASN1ScopedContext codec;
    if (!codec.ready()) return SEC_E_INTERNAL_ERROR;
    ASN1T_TLSGostExtensionHashHMACSelectServer value{};
    SECURITY_STATUS status = SEC_E_OK;
    if (xd_setp(codec.get(), body.Data(), static_cast<int>(body.Left())) != 0 ||
        asn1D_TLSGostExtensionHashHMACSelectServer(codec.get(), &value, ASN1EXPL, 0) != 0) {
        TraceError("ssl3_connect", " asn1D_TLSGostExtensionHashHMACSelectServer() FAILED!");
        AddToMessageLog(FALSE, kEventAsn1, 0, static_cast<DWORD>(SEC_E_INTERNAL_ERROR), nullptr, nullptr);
        status = SEC_E_INTERNAL_ERROR;
    } else if (!rtOidEqual(&value.hashAlgorithm.algorithm, &id_GostR3411_94) ||
               !rtOidEqual(&value.macAlgorithm.algorithm, &id_Gost28147_89_MAC) ||
               !rtOidEqual(&value.prfAlgorithm.algorithm, &id_PRF_GostR3411_94)) {
        TraceError("ssl3_connect", " TLS_EXT_HASH_AND_MAC_ALG_SELECT: wrong algorithms!");
        status = SEC_E_ALGORITHM_MISMATCH;
    }
    return status;
}

SECURITY_STATUS ReadServerExtensions(KvSSPContext *context, ByteReader block, DWORD *confirmed) {
    const DWORD sent = context->handshakeFlags;
    KvSSPCredentials *credentials = context->session->credentials;
    while (!block.Empty()) {
        uint16_t type = 0;
        ByteReader body;
        if (!block.U16(&type) || !block.Prefixed16(&body))
            return Extension(" malformed extensions!", kEventMalformedExtensions, 0);
        auto unsent = [&](const char *text) { return Extension(text, kEventUnsentExtension, type); };
        switch (type) {
        case kExtRenegotiationInfo:
            if ((sent & kHsRenegotiationInfo) == 0) return unsent(" no TLS_EXT_RENEGOTIATION_INFO has been sent");
            if (const SECURITY_STATUS status = CheckRenegotiationInfo(context, body); status != SEC_E_OK) return status;
            *confirmed |= kHsRenegotiationInfo;
            break;
        case kExtSessionTicket:
            if ((sent & kHsSessionTicket) == 0) return unsent(" no TLS_EXT_SESSION_TICKET has been sent");
            *confirmed |= kHsSessionTicket;
            break;
        case kExtExtendedMasterSecret:
            if ((sent & kHsExtendedMasterSecret) == 0 || (credentials->flags & kCredClientEms) == 0)
                return unsent(" no TLS_EXT_EXTENDED_MASTER_SECRET has been sent");
            *confirmed |= kHsExtendedMasterSecret;
            break;
        case kExtServerName:
            if ((sent & kHsServerName) == 0) return unsent(" no TLS_EXT_SERVER_NAME has been sent");
            *confirmed |= kHsServerName;
            break;
        case kExtStatusRequest:
            if ((sent & kHsStatusRequest) == 0)
                return Extension(" unrequested extensions TLS_EXT_STATUS_REQUEST", kEventUnrequestedStatus, type);
            if (!body.Empty())
                return Extension(" malformed extensions TLS_EXT_STATUS_REQUEST", kEventMalformedExtensions, type);
            AddToMessageLog(FALSE, kEventStatusReceived, 0, 0, nullptr, nullptr);
            *confirmed |= kHsStatusRequest;
            break;
        case kExtAlpn: {
            if ((sent & kHsAlpn) == 0)
                return unsent(" no TLS_EXT_APPLICATION_LAYER_PROTOCOL_NEGOTIATION has been sent");
            ByteReader list;
            if (!body.Prefixed16(&list))
                return Extension(" malformed ALPN extension!", kEventMalformedExtensions, type);
            if (context->alpnLength == 0) {
                TraceError("ssl3_connect", " empty client ALPN protos");
                return SEC_E_INTERNAL_ERROR;
            }
            const BYTE *match = nullptr;
            BYTE matchLength = 0;
            if (ssl_match_proto(list.Data(), static_cast<DWORD>(list.Left()), context->alpn, context->alpnLength, TRUE,
                                &match, &matchLength) != SEC_E_OK)
                return Extension(" malformed ALPN extension!", kEventMalformedExtensions, type);
            if (match != nullptr) {
                KvSUPFreeMemory(context->selectedAlpn);
                context->selectedAlpn = static_cast<BYTE *>(KvSUPAllocMemory(matchLength));
                if (context->selectedAlpn == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
                std::memcpy(context->selectedAlpn, match, matchLength);
                context->selectedAlpnLength = matchLength;
            }
            *confirmed |= kHsAlpn;
            break;
        }
        case kExtNpn: {
            if ((sent & kHsNpn) == 0) return unsent(" no TLS_EXT_NEXT_PROTOCOL_NEGOTIATION has been sent");
            const BYTE *own = context->npnLength != 0 ? context->npn : context->alpn;
            const DWORD ownLength = context->npnLength != 0 ? context->npnLength : context->alpnLength;
            if (ownLength == 0) {
                TraceError("ssl3_connect", " empty client NPN protos");
                return SEC_E_INTERNAL_ERROR;
            }
            const BYTE *match = nullptr;
            BYTE matchLength = 0;
            if (ssl_match_proto(body.Data(), static_cast<DWORD>(body.Left()), own, ownLength, TRUE, &match,
                                &matchLength) != SEC_E_OK)
                return Extension(" malformed NPN extension!", kEventProtocolError, type);
            if (match != nullptr) {
                KvSUPFreeMemory(context->selectedNpn);
                context->selectedNpn = static_cast<BYTE *>(KvSUPAllocMemory(matchLength));
                if (context->selectedNpn == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
                std::memcpy(context->selectedNpn, match, matchLength);
                context->selectedNpnLength = matchLength;
            }
            *confirmed |= kHsNpn;
            break;
        }
        case kExtHashMacSelect: {
            // The client never offers the selection; the older GOST suites may carry it unasked, and then it
            // must name the algorithms those suites run on.
            const WORD suite = context->session->suite != nullptr ? context->session->suite->id : 0;
            if (suite != 0x0031 && suite != 0x0032 && suite != 0x0081) break;
            if (const SECURITY_STATUS status = CheckHashMacSelect(body); status != SEC_E_OK) return status;
            break;
        }
        default: {
            char text[64];
            std::snprintf(text, sizeof text, " no such extension has been sent: %ld!", static_cast<long>(type));
            return unsent(text);
        }
        }
    }
    return SEC_E_OK;
}

SECURITY_STATUS ReceiveServerHello(KvSSPContext *context) {
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kServerHello, FALSE); status != SEC_E_OK)
        return status;
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    ByteReader hello(message.body, message.length);
    uint16_t version = 0;
    if (!hello.U16(&version)) return SEC_E_ILLEGAL_MESSAGE;
    const DWORD protocol = convert_proto_rec_to_sp(version, FALSE);
    // The server may only choose a version the client offered and its credentials enable: a version the
    // client switched off must not come back through a man in the middle before Finished.
    if (protocol == 0xFFFFFFFFu || version > session->offeredVersion ||
        (protocol & credentials->enabledProtocols) == 0) {
        TraceError(__func__, " unsupported server version 0x%lx", static_cast<unsigned long>(version));
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    session->protocol = protocol;
    ByteReader idPart;
    if (!hello.Take(context->serverRandom, sizeof context->serverRandom) || !hello.Prefixed8(&idPart) ||
        idPart.Left() > sizeof session->sessionId)
        return SEC_E_ILLEGAL_MESSAGE;
    const BYTE idLength = static_cast<BYTE>(idPart.Left());
    const BYTE *id = idPart.Data();
    const bool same =
        idLength != 0 && idLength == session->sessionIdLength && std::memcmp(id, session->sessionId, idLength) == 0;
    if (same) {
        AddToMessageLog(FALSE, kEventReusedSession, 0, 0, nullptr, nullptr);
        if (context->resumed == 0) return SEC_E_ILLEGAL_MESSAGE;
        context->handshakeFlags |= kHsResumed;
    } else {
        if (context->resumed != 0) {
            if (const SECURITY_STATUS status = KvSSPRestartSession(context); status != SEC_E_OK) return status;
            session = context->session;
            session->suite = nullptr;
            session->protocol = protocol;
            session->offeredVersion = convert_proto_sp_to_rec(credentials->protocol);
        }
        session->sessionIdLength = idLength;
        std::memcpy(session->sessionId, id, idLength);
    }
    uint16_t suiteId = 0;
    if (hello.Left() < 3 || !hello.U16(&suiteId)) return SEC_E_ILLEGAL_MESSAGE;
    const bool legacyDisabled = (credentials->flags & kCredClientLegacyDisabled) != 0;
    const CipherSuite *suite = nullptr;
    if (session->suite != nullptr && legacyDisabled && session->suite->id != suiteId) {
        TraceError(__func__, " server renegotiated a different cipher suite!");
        TraceError(__func__, " you can set\"tls_client_disable_legacy_cipher_suites\" = 0!");
        AddToMessageLog(FALSE, kEventSuiteChanged, 0, 0, nullptr, nullptr);
        return SEC_E_ALGORITHM_MISMATCH;
    }
    const BYTE offered[2] = {static_cast<BYTE>(suiteId >> 8), static_cast<BYTE>(suiteId)};
    suite = match_cipher(credentials->enabled, offered, 1, FALSE, FALSE, session->offeredVersion);
    if (suite == nullptr && (suiteId == 0x0031 || suiteId == 0x0032)) {
        if ((context->handshakeFlags & kHsLegacySuite) != 0 || !legacyDisabled) {
            suite = get_cipher_by_id(get_all_ciphers(), suiteId);
        } else {
            TraceError(__func__, " server sent a legacy cipher suite!");
            TraceError(__func__, " you can set\"tls_client_disable_legacy_cipher_suites\" = 0!");
            AddToMessageLog(FALSE, kEventLegacySuite, 0, 0, nullptr, nullptr);
            return SEC_E_ALGORITHM_MISMATCH;
        }
    }
    // A suite the client did not offer (its key exchange is not built) is refused like any other miss.
    if (suite == nullptr || SendOperation(suite) == nullptr) return SEC_E_ALGORITHM_MISMATCH;
    if (is_client_version_too_old(context, suiteId)) return SEC_E_UNSUPPORTED_FUNCTION;
    session->suite = suite;
    uint8_t compression = 0;
    if (!hello.U8(&compression) || compression != 0) return SEC_E_ILLEGAL_MESSAGE;
    DWORD confirmed = 0;
    if (!hello.Empty()) {
        ByteReader block;
        if (!hello.Prefixed16(&block)) return SEC_E_ILLEGAL_MESSAGE;
        if (const SECURITY_STATUS status = ReadServerExtensions(context, block, &confirmed); status != SEC_E_OK)
            return status;
    }
    if (context->ownVerifyLength != 0 && (context->handshakeFlags & kHsRenegotiationInfo) != 0 &&
        (confirmed & kHsRenegotiationInfo) == 0) {
        TraceError(__func__, " no requested renegotiation info received");
        AddToMessageLog(FALSE, kEventNoRenegotiationInfo, 0, 0, nullptr, nullptr);
        ssl3_send_alert(context, 2, 40);
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (!hello.Empty()) return SEC_E_ILLEGAL_MESSAGE;
    context->handshakeFlags = (context->handshakeFlags & ~kHsExtensionMask) | confirmed;
    return SEC_E_OK;
}

SECURITY_STATUS ReceiveCertificateStatus(KvSSPContext *context) {
    HandshakeMessage message;
    const SECURITY_STATUS status = ssl3_get_message(context, &message, kCertificateStatus, TRUE);
    if (status == SEC_E_OK) {
        if ((context->handshakeFlags & kHsStatusRequest) == 0) {
            TraceError("ssl3_connect", " server did not send status request extension!");
            AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE), nullptr, nullptr);
            return SEC_E_ILLEGAL_MESSAGE;
        }
        ByteReader body(message.body, message.length), der;
        uint8_t type = 0;
        if (!body.U8(&type) || type != kStatusTypeOcsp || !body.Prefixed24(&der) || !body.Empty())
            return SEC_E_ILLEGAL_MESSAGE;
        if (context->session->peerCertificate != nullptr) {
            const CRYPT_DATA_BLOB response{static_cast<DWORD>(der.Left()), const_cast<BYTE *>(der.Data())};
            CertSetCertificateContextProperty(context->session->peerCertificate, kOcspResponseProperty, 0, &response);
        }
    } else if (status != kStatusOtherMessage) {
        return status;
    }
    KvSSPCredentials *credentials = context->session->credentials;
    if ((credentials->schannelFlags & kSchannelManualValidation) != 0 || context->manualValidation != 0)
        return SEC_E_OK;
    const DWORD trust =
        KvSSPValidateRemoteCredentials(context, (credentials->flags & kCredClientNoRevocation) != 0 ? TRUE : FALSE);
    return MapTrustStatusToSecurityStatus(trust);
}

SECURITY_STATUS ReceiveCertificateRequest(KvSSPContext *context) {
    HandshakeMessage message;
    const SECURITY_STATUS status = ssl3_get_message(context, &message, kCertificateRequest, TRUE);
    if (status == kStatusOtherMessage) {
        context->handshakeFlags &= ~kHsClientAuth;
        return SEC_E_OK;
    }
    if (status != SEC_E_OK) return status;
    ByteReader request(message.body, message.length), types;
    if (!request.Prefixed8(&types)) return SEC_E_ILLEGAL_MESSAGE;
    KvSSPSession *session = context->session;
    const KvSSPCredentials *credentials = session->credentials;
    const WORD suite = session->suite->id;
    if (suite != 0x0031 && suite != 0x0032 &&
        !check_cert_matches_types(credentials->certificate, types.Data(), static_cast<DWORD>(types.Left()))) {
        TraceError("ssl3_connect", " check_cert_matches_types() failed!");
        return SEC_E_INCOMPLETE_CREDENTIALS;
    }
    if (IsTls12(session->protocol)) {
        ByteReader list;
        if (!request.Prefixed16(&list)) return SEC_E_ILLEGAL_MESSAGE;
        BYTE pairs = 0;
        for (uint8_t hash = 0, signature = 0; list.U8(&hash) && list.U8(&signature);)
            if (is_sigpair_allowed(session->suite, hash, signature)) pairs |= SigpairBitOf(hash, signature);
        constexpr BYTE kGostPairs = kSigpairGost2001 | kSigpairGost2012_256 | kSigpairGost2012_512;
        if (!Disabled(credentials, kCredClientStrictSigpairIntersection) && IsGostSuite(suite) &&
            (pairs & kGostPairs) == 0)
            pairs = session->sigpairs;
        if (!check_cert_has_enabled_sigpairs(credentials->certificate, pairs,
                                             Disabled(credentials, kCredClientStrictSigpairCert) ? TRUE : FALSE)) {
            TraceError("ssl3_connect", " check_cert_has_enabled_sigpairs() failed!");
            return SEC_E_INCOMPLETE_CREDENTIALS;
        }
        // CertificateVerify signs with a pair the server asked for.
        session->sigpairs = pairs;
    }
    ByteReader names;
    if (!request.Prefixed16(&names) || !request.Empty()) return SEC_E_ILLEGAL_MESSAGE;
    DWORD count = 0;
    for (ByteReader scan = names, name; !scan.Empty(); ++count)
        if (!scan.Prefixed16(&name)) return SEC_E_ILLEGAL_MESSAGE;
    // The acceptable issuers are kept for the caller (ISSUER_LIST_EX), each name as sent.
    for (DWORD i = 0; i < session->issuerCount; ++i) KvSUPFreeMemory(session->issuers[i].pbData);
    KvSUPFreeMemory(session->issuers);
    session->issuers = nullptr;
    session->issuerCount = 0;
    if (count != 0) {
        session->issuers = static_cast<CRYPT_DATA_BLOB *>(KvSUPAllocZeroMemory(count * sizeof(CRYPT_DATA_BLOB)));
        if (session->issuers == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    }
    for (ByteReader issuer; names.Prefixed16(&issuer); ++session->issuerCount) {
        const DWORD size = static_cast<DWORD>(issuer.Left());
        CRYPT_DATA_BLOB &name = session->issuers[session->issuerCount];
        name.pbData = static_cast<BYTE *>(KvSUPAllocMemory(size != 0 ? size : 1));
        if (name.pbData == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        name.cbData = size;
        issuer.Take(name.pbData, size);
    }
    context->handshakeFlags |= kHsClientAuth;
    return SEC_E_OK;
}

SECURITY_STATUS VerifyRefused(const char *text, DWORD event) {
    TraceError("ssl3_connect", "%s", text);
    AddToMessageLog(FALSE, event, 0, 0, nullptr, nullptr);
    return SEC_E_INTERNAL_ERROR;
}

// The message log signed with the certificate's key in its own container.
SECURITY_STATUS SignMessageLog(KvSSPContext *context, ALG_ID hashAlgorithm, Bytes *signature) {
    KvSSPCredentials *credentials = context->session->credentials;
    BYTE value[64];
    DWORD valueLength = sizeof value;
    if (const SECURITY_STATUS status = get_chain_hash(context, hashAlgorithm, value, &valueLength, TRUE);
        status != SEC_E_OK)
        return status;
    const HCRYPTPROV signer = credentials->keyProvider != 0 ? credentials->keyProvider : credentials->provider;
    HCRYPTHASH hash = 0;
    DWORD length = 0;
    bool done = CryptCreateHash(signer, hashAlgorithm, 0, 0, &hash) && CryptSetHashParam(hash, HP_HASHVAL, value, 0) &&
                CryptSignHashA(hash, credentials->keySpec, nullptr, 0, nullptr, &length) && length != 0;
    if (done) {
        signature->resize(length);
        done = CryptSignHashA(hash, credentials->keySpec, nullptr, 0, signature->data(), &length);
        signature->resize(length);
    }
    const DWORD error = GetLastError();
    if (hash != 0) CryptDestroyHash(hash);
    if (!done) {
        TraceError("ssl3_connect", " signing CERTIFICATE_VERIFY failed!");
        AddToMessageLog(FALSE, kEventCspError, 0, error, nullptr, nullptr);
        SetLastError(error);
        return SEC_E_INTERNAL_ERROR;
    }
    return SEC_E_OK;
}

SECURITY_STATUS SendCertificateVerify(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    const KvSSPCredentials *credentials = session->credentials;
    const char *oid = credentials->certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    const WORD suite = session->suite->id;
    if ((suite == 0xC100 || suite == 0xC101) && std::strcmp(oid, "1.2.643.2.2.19") == 0)
        return VerifyRefused(" GOST R 34.10 2001 certificate cannot be used as 0xc100 and 0xc101 client auth!",
                             kEventClientVerifyRefused);
    ALG_ID signatureAlgorithm = 0, hashAlgorithm = 0;
    BOOL enabled = FALSE;
    if (!get_hash_and_sign_algs_from_cert(oid, session->sigpairs, session->protocol, &signatureAlgorithm,
                                          &hashAlgorithm, nullptr, &enabled) ||
        (IsTls12(session->protocol) && !enabled))
        return VerifyRefused(" TLS 1.2 - certificate doesn't match server hash requirements!",
                             kEventClientVerifyRefused);
    session->signatureAlgorithm = signatureAlgorithm;
    Bytes signature;
    if (const SECURITY_STATUS status = SignMessageLog(context, hashAlgorithm, &signature); status != SEC_E_OK)
        return status;
    if (session->suite->reversedSignatures != 0) rev(signature.data(), signature.size());
    Bytes body;
    ByteWriter out(body);
    const bool tls12 = IsTls12(session->protocol);
    if (tls12) {
        WORD word = 0;
        if (!get_sigpair_word_from_algid(hashAlgorithm, signatureAlgorithm, &word))
            return VerifyRefused(" TLS 1.2 - unexpected hash for certificate verify used!", kEventUnsupportedKey);
        out.U16(word);
    }
    if (tls12 || (session->suite->blockRecords != 0 && session->suite->mac == CALG_HMAC) ||
        Disabled(credentials, kCredClientStrictCertificateVerify)) {
        const ByteWriter::Mark sized = out.Open16();
        out.Put(signature.data(), signature.size());
        if (!out.Close(sized)) return SEC_E_INTERNAL_ERROR;
    } else {
        out.Put(signature.data(), signature.size());
    }
    return ssl3_put_message(context, body.data(), static_cast<DWORD>(body.size()), kCertificateVerify);
}

SECURITY_STATUS SendClientFlight(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    if (session->peerCertificate == nullptr) {
        TraceError("ssl3_connect", "(%c): no server certificate!", 'c');
        AddToMessageLog(FALSE, kEventServerCertificateMissing, 0, 0, nullptr, nullptr);
        return SEC_E_ENCRYPT_FAILURE;
    }
    // Without a certificate of its own the list is empty.
    if ((context->handshakeFlags & kHsClientAuth) != 0)
        if (const SECURITY_STATUS status = ssl3_put_certificate_chain(context); status != SEC_E_OK) return status;
    if (session->masterSecret != 0) {
        if (!SSPKvDestroyKey(session->credentials, session->masterSecret))
            AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
        session->masterSecret = 0;
    }
    const KeyExchangeSend send = SendOperation(session->suite);
    if (send == nullptr) return SEC_E_UNSUPPORTED_FUNCTION;
    if (const SECURITY_STATUS status = send(context); status != SEC_E_OK) return status;
    if (const SECURITY_STATUS status = SetupMasterKeyAlgorithms(context); status != SEC_E_OK) return status;
    if ((context->handshakeFlags & (kHsClientAuth | kHsStaticKey)) != kHsClientAuth ||
        session->credentials->certificate == nullptr)
        return SEC_E_OK;
    return SendCertificateVerify(context);
}

}  // namespace

SECURITY_STATUS ssl3_connect(KvSSPContext *context) {
    if ((context->control & kControlShutdown) != 0) {
        context->control &= ~kControlShutdown;
        return ssl3_send_alert(context, 1, 0);
    }
    for (;;) {
        SECURITY_STATUS status = SEC_E_OK;
        const bool isResumed = (context->handshakeFlags & kHsResumed) != 0;
        const bool ticket = (context->handshakeFlags & kHsSessionTicket) != 0;
        switch (context->state) {
        case 100:
            // A hello made elsewhere and handed in: the context continues that handshake.
            return ReadHandedClientHello(context);
        case 10:
            if ((status = KvSSPRestartSession(context)) != SEC_E_OK) return status;
            ResetMessageLog(context);
            context->renegotiating = 1;
            context->handshakeFlags &= kHsExtensionMask;
            [[fallthrough]];
        case 1:
            if ((status = SendClientHello(context)) != SEC_E_OK) return status;
            context->state = 2;
            return SEC_I_CONTINUE_NEEDED;
        case 2:
            if ((status = ReceiveServerHello(context)) != SEC_E_OK) return status;
            context->state = (context->handshakeFlags & kHsResumed) != 0
                                 ? ((context->handshakeFlags & kHsSessionTicket) != 0 ? 9 : 7)
                                 : 3;
            break;
        case 3: {
            HandshakeMessage message;
            if ((status = ssl3_get_message(context, &message, kCertificate, FALSE)) != SEC_E_OK) return status;
            if ((status = ssl3_get_certificate_chain(context, message.body, message.length)) != SEC_E_OK) return status;
            context->state = 34;
            break;
        }
        case 34:
            if ((status = ReceiveCertificateStatus(context)) != SEC_E_OK) return status;
            context->state = 32;
            break;
        case 32:
            if ((status = ReceiveCertificateRequest(context)) != SEC_E_OK) return status;
            context->state = 33;
            break;
        case 33: {
            HandshakeMessage message;
            if ((status = ssl3_get_message(context, &message, kServerHelloDone, FALSE)) != SEC_E_OK) return status;
            if (message.length != 0) return SEC_E_ILLEGAL_MESSAGE;
            context->state = 4;
            get_effective_exch_alg_id(context);
            // The caller may answer with credentials that hold a certificate and call again without input.
            if ((context->handshakeFlags & kHsClientAuth) != 0 &&
                context->session->credentials->certificate == nullptr && context->useSuppliedCredentials == 0)
                return SEC_I_INCOMPLETE_CREDENTIALS;
            break;
        }
        case 4:
            if ((status = SendClientFlight(context)) != SEC_E_OK) return status;
            context->state = 5;
            break;
        case 5:
            if ((status = ssl3_send_change_cipher_spec(context)) != SEC_E_OK) return status;
            context->state = 52;
            break;
        case 52:
            if ((context->handshakeFlags & kHsNpn) != 0) {
                const bool usable = context->selectedNpnLength != 0 && context->selectedNpnLength <= 30;
                const BYTE *name = usable ? context->selectedNpn : reinterpret_cast<const BYTE *>("http/1.1");
                const BYTE nameLength = usable ? context->selectedNpnLength : 8;
                BYTE body[32] = {};
                body[0] = nameLength;
                std::memcpy(body + 1, name, nameLength);
                body[1 + nameLength] = static_cast<BYTE>(30 - nameLength);
                if ((status = ssl3_put_message(context, body, sizeof body, kNextProtocol)) != SEC_E_OK) return status;
            }
            context->state = 6;
            break;
        case 6:
            if ((status = ssl3_send_finished(context)) != SEC_E_OK) return status;
            if (isResumed) return ssl3_done(context);
            context->state = ticket ? 9 : 7;
            return SEC_I_CONTINUE_NEEDED;
        case 9: {
            HandshakeMessage message;
            status = ssl3_get_message(context, &message, kNewSessionTicket, TRUE);
            if (status != SEC_E_OK && status != kStatusOtherMessage) return status;
            context->state = 7;
            break;
        }
        case 7:
            if ((status = ssl3_get_finished(context)) != SEC_E_OK) return status;
            if (isResumed) {
                context->state = 5;
                break;
            }
            return ssl3_done(context);
        default:
            return static_cast<SECURITY_STATUS>(-1);
        }
    }
}

}  // namespace zt::ssp
