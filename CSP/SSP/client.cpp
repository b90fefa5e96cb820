// The client's handshake state machine: the ClientHello with its extensions, the checks of the ServerHello,
// the server's certificate, certificate status and request, the client's flight, Finished, resumption and
// renegotiation.
#include <cstring>
#include <ctime>
#include <vector>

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

void Put16(Bytes &out, DWORD value) {
    out.push_back(static_cast<BYTE>(value >> 8));
    out.push_back(static_cast<BYTE>(value));
}

DWORD Get16(const BYTE *at) { return static_cast<DWORD>(at[0]) << 8 | at[1]; }

void PutExtension(Bytes &out, WORD type, const Bytes &body) {
    Put16(out, type);
    Put16(out, static_cast<DWORD>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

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
    Put16(hello, version);
    hello.insert(hello.end(), context->clientRandom, context->clientRandom + 32);
    if (session->cached != 0) {
        hello.push_back(session->sessionIdLength);
        hello.insert(hello.end(), session->sessionId, session->sessionId + session->sessionIdLength);
    } else {
        hello.push_back(0);
    }
    Bytes suites;
    if (session->suite != nullptr) {
        Put16(suites, session->suite->id);
        if (session->suite->id == 0x0031 || session->suite->id == 0x0032) context->handshakeFlags |= kHsLegacySuite;
    }
    for (BYTE i = 0; i < credentials->enabled[0]; ++i) {
        const CipherSuite &suite = g_ciphers[credentials->enabled[i + 1]];
        // A suite whose key exchange the client cannot run is not offered.
        if (suite.minimumVersion > version || &suite == session->suite || SendOperation(&suite) == nullptr) continue;
        Put16(suites, suite.id);
    }
    Put16(hello, static_cast<DWORD>(suites.size()));
    hello.insert(hello.end(), suites.begin(), suites.end());
    hello.push_back(1);
    hello.push_back(0);

    DWORD flags = context->handshakeFlags & ~kHsExtensionMask;
    const DWORD confirmed = context->handshakeFlags;
    Bytes extensions;
    const bool renegotiationInfo =
        first ? !Disabled(credentials, kCredNoRenegotiationInfo) : (confirmed & kHsRenegotiationInfo) != 0;
    if (renegotiationInfo) {
        flags |= kHsRenegotiationInfo;
        Bytes body{context->ownVerifyLength};
        body.insert(body.end(), context->ownVerify, context->ownVerify + context->ownVerifyLength);
        PutExtension(extensions, kExtRenegotiationInfo, body);
    }
    if (!Disabled(credentials, kCredNoOcspExtension) && (credentials->flags & kCredClientOcsp) != 0 &&
        (credentials->schannelFlags & kRevocationFlags) != 0) {
        flags |= kHsStatusRequest;
        AddToMessageLog(FALSE, kEventStatusRequestSent, 0, 0, nullptr, nullptr);
        PutExtension(extensions, kExtStatusRequest, Bytes{1, 0, 0, 0, 0});
    }
    if (first ? !Disabled(credentials, kCredNoSessionTicket) : (confirmed & kHsSessionTicket) != 0) {
        flags |= kHsSessionTicket;
        PutExtension(extensions, kExtSessionTicket, {});
    }
    Bytes name;
    if ((first ? !Disabled(credentials, kCredNoSni) : (confirmed & kHsServerName) != 0) &&
        session->targetName != nullptr && Utf8(session->targetName, name) && name.size() < 0xFFF0) {
        flags |= kHsServerName;
        Bytes body;
        Put16(body, static_cast<DWORD>(name.size()) + 3);
        body.push_back(0);
        Put16(body, static_cast<DWORD>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        PutExtension(extensions, kExtServerName, body);
    }
    if (!Disabled(credentials, kCredNoEmsExtension) && (credentials->flags & kCredClientEms) != 0) {
        flags |= kHsExtendedMasterSecret;
        PutExtension(extensions, kExtExtendedMasterSecret, {});
    }
    if (!Disabled(credentials, kCredNoSigAlgs) && (session->protocol & SP_PROT_TLS1_2_CLIENT) != 0 &&
        context->resumed == 0) {
        flags |= kHsSignatureAlgorithms;
        Bytes pairs;
        const BYTE bits = session->sigpairs;
        if (bits & kSigpairGost2012_256) pairs.insert(pairs.end(), {0xEE, 0xEE, 0x08, 0x40});
        if (bits & kSigpairGost2012_512) pairs.insert(pairs.end(), {0xEF, 0xEF, 0x08, 0x41});
        if (bits & kSigpairGost2001) pairs.insert(pairs.end(), {0xED, 0xED});
        if (bits & kSigpairRsa) pairs.insert(pairs.end(), {0x02, 0x01});
        Bytes body;
        Put16(body, static_cast<DWORD>(pairs.size()));
        body.insert(body.end(), pairs.begin(), pairs.end());
        PutExtension(extensions, kExtSignatureAlgorithms, body);
    }
    if (!Disabled(credentials, kCredNoAlpn) && context->alpnLength != 0 && context->alpnLength < 0xFFF0) {
        flags |= kHsAlpn;
        Bytes body;
        Put16(body, context->alpnLength);
        body.insert(body.end(), context->alpn, context->alpn + context->alpnLength);
        PutExtension(extensions, kExtAlpn, body);
    }
    if (!Disabled(credentials, kCredNoNpn) && context->npnLength != 0) {
        flags |= kHsNpn;
        PutExtension(extensions, kExtNpn, {});
    }
    if (!extensions.empty()) {
        Put16(hello, static_cast<DWORD>(extensions.size()));
        hello.insert(hello.end(), extensions.begin(), extensions.end());
    }
    context->handshakeFlags = flags;
    ssl_log_send_client_hello(context, hello.data(), static_cast<DWORD>(hello.size()));
    return ssl3_put_message(context, hello.data(), static_cast<DWORD>(hello.size()), kClientHello);
}

SECURITY_STATUS CheckRenegotiationInfo(KvSSPContext *context, const BYTE *body, DWORD length) {
    const DWORD expected = context->ownVerifyLength + context->peerVerifyLength;
    const char *text = nullptr;
    if (length < 1 || body[0] != length - 1 || body[0] != expected)
        text = " invalid renegotiation info length received";
    else if (std::memcmp(body + 1, context->ownVerify, context->ownVerifyLength) != 0 ||
             std::memcmp(body + 1 + context->ownVerifyLength, context->peerVerify, context->peerVerifyLength) != 0)
        text = " invalid renegotiation info received";
    if (text == nullptr) return SEC_E_OK;
    TraceError("ssl3_connect", "%s", text);
    AddToMessageLog(FALSE, kEventRenegotiationInfo, 0, 0, nullptr, nullptr);
    ssl3_send_alert(context, 2, 40);
    return SEC_E_ILLEGAL_MESSAGE;
}

SECURITY_STATUS CheckHashMacSelect(const BYTE *body, DWORD size) {
    ASN1CTXT codec{};
    if (rtInitContext(&codec) != 0) return SEC_E_INTERNAL_ERROR;
    ASN1T_TLSGostExtensionHashHMACSelectServer value{};
    SECURITY_STATUS status = SEC_E_OK;
    if (xd_setp(&codec, body, size) != 0 ||
        asn1D_TLSGostExtensionHashHMACSelectServer(&codec, &value, ASN1EXPL, 0) != 0) {
        TraceError("ssl3_connect", " asn1D_TLSGostExtensionHashHMACSelectServer() FAILED!");
        AddToMessageLog(FALSE, kEventAsn1, 0, static_cast<DWORD>(SEC_E_INTERNAL_ERROR), nullptr, nullptr);
        status = SEC_E_INTERNAL_ERROR;
    } else if (!rtOidEqual(&value.hashAlgorithm.algorithm, &id_GostR3411_94) ||
               !rtOidEqual(&value.macAlgorithm.algorithm, &id_Gost28147_89_MAC) ||
               !rtOidEqual(&value.prfAlgorithm.algorithm, &id_PRF_GostR3411_94)) {
        TraceError("ssl3_connect", " TLS_EXT_HASH_AND_MAC_ALG_SELECT: wrong algorithms!");
        status = SEC_E_ALGORITHM_MISMATCH;
    }
    rtFreeContext(&codec);
    return status;
}

SECURITY_STATUS ReadServerExtensions(KvSSPContext *context, const BYTE *block, DWORD length, DWORD *confirmed) {
    const DWORD sent = context->handshakeFlags;
    KvSSPCredentials *credentials = context->session->credentials;
    for (DWORD at = 0; at < length;) {
        if (length - at < 4) return Extension(" malformed extensions!", kEventMalformedExtensions, 0);
        const WORD type = static_cast<WORD>(Get16(block + at));
        const DWORD size = Get16(block + at + 2);
        at += 4;
        if (size > length - at) return Extension(" malformed extensions!", kEventMalformedExtensions, 0);
        const BYTE *body = block + at;
        at += size;
        auto unsent = [&](const char *text) { return Extension(text, kEventUnsentExtension, type); };
        switch (type) {
        case kExtRenegotiationInfo:
            if ((sent & kHsRenegotiationInfo) == 0) return unsent(" no TLS_EXT_RENEGOTIATION_INFO has been sent");
            if (const SECURITY_STATUS status = CheckRenegotiationInfo(context, body, size); status != SEC_E_OK)
                return status;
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
            if (size != 0)
                return Extension(" malformed extensions TLS_EXT_STATUS_REQUEST", kEventMalformedExtensions, type);
            AddToMessageLog(FALSE, kEventStatusReceived, 0, 0, nullptr, nullptr);
            *confirmed |= kHsStatusRequest;
            break;
        case kExtAlpn: {
            if ((sent & kHsAlpn) == 0)
                return unsent(" no TLS_EXT_APPLICATION_LAYER_PROTOCOL_NEGOTIATION has been sent");
            if (size < 2 || Get16(body) > size - 2)
                return Extension(" malformed ALPN extension!", kEventMalformedExtensions, type);
            if (context->alpnLength == 0) {
                TraceError("ssl3_connect", " empty client ALPN protos");
                return SEC_E_INTERNAL_ERROR;
            }
            const BYTE *match = nullptr;
            BYTE matchLength = 0;
            if (ssl_match_proto(body + 2, Get16(body), context->alpn, context->alpnLength, TRUE, &match,
                                &matchLength) != SEC_E_OK)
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
            if (ssl_match_proto(body, size, own, ownLength, TRUE, &match, &matchLength) != SEC_E_OK)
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
            if (const SECURITY_STATUS status = CheckHashMacSelect(body, size); status != SEC_E_OK) return status;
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
    const BYTE *body = message.body;
    const DWORD length = message.length;
    if (length < 2) return SEC_E_ILLEGAL_MESSAGE;
    const DWORD version = Get16(body);
    const DWORD protocol = convert_proto_rec_to_sp(version, FALSE);
    // The server may only choose a version the client offered and its credentials enable: a version the
    // client switched off must not come back through a man in the middle before Finished.
    if (protocol == 0xFFFFFFFFu || version > session->offeredVersion ||
        (protocol & credentials->enabledProtocols) == 0) {
        TraceError(__func__, " unsupported server version 0x%lx", static_cast<unsigned long>(version));
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    session->protocol = protocol;
    if (length < 34) return SEC_E_ILLEGAL_MESSAGE;
    std::memcpy(context->serverRandom, body + 2, 32);
    DWORD at = 34;
    if (length < at + 1 || body[at] > 32 || length < at + 1 + body[at]) return SEC_E_ILLEGAL_MESSAGE;
    const BYTE idLength = body[at];
    const BYTE *id = body + at + 1;
    at += 1 + idLength;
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
    if (length < at + 3) return SEC_E_ILLEGAL_MESSAGE;
    const WORD suiteId = static_cast<WORD>(Get16(body + at));
    at += 2;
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
    if (body[at] != 0) return SEC_E_ILLEGAL_MESSAGE;
    at += 1;
    DWORD confirmed = 0;
    if (at < length) {
        if (length - at < 2 || Get16(body + at) > length - at - 2) return SEC_E_ILLEGAL_MESSAGE;
        const DWORD blockLength = Get16(body + at);
        at += 2;
        if (const SECURITY_STATUS status = ReadServerExtensions(context, body + at, blockLength, &confirmed);
            status != SEC_E_OK)
            return status;
        at += blockLength;
    }
    if (context->ownVerifyLength != 0 && (context->handshakeFlags & kHsRenegotiationInfo) != 0 &&
        (confirmed & kHsRenegotiationInfo) == 0) {
        TraceError(__func__, " no requested renegotiation info received");
        AddToMessageLog(FALSE, kEventNoRenegotiationInfo, 0, 0, nullptr, nullptr);
        ssl3_send_alert(context, 2, 40);
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (at != length) return SEC_E_ILLEGAL_MESSAGE;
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
        if (message.length < 4 || message.body[0] != 1) return SEC_E_ILLEGAL_MESSAGE;
        const DWORD length = static_cast<DWORD>(message.body[1]) << 16 | message.body[2] << 8 | message.body[3];
        if (length + 4 != message.length) return SEC_E_ILLEGAL_MESSAGE;
        if (context->session->peerCertificate != nullptr) {
            const CRYPT_DATA_BLOB response{length, message.body + 4};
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
    const BYTE *body = message.body;
    const DWORD length = message.length;
    if (length < 1 || length < 1u + body[0]) return SEC_E_ILLEGAL_MESSAGE;
    DWORD at = 1u + body[0];
    KvSSPSession *session = context->session;
    const KvSSPCredentials *credentials = session->credentials;
    const WORD suite = session->suite->id;
    if (suite != 0x0031 && suite != 0x0032 && !check_cert_matches_types(credentials->certificate, body + 1, body[0])) {
        TraceError("ssl3_connect", " check_cert_matches_types() failed!");
        return SEC_E_INCOMPLETE_CREDENTIALS;
    }
    if (IsTls12(session->protocol)) {
        if (length - at < 2 || Get16(body + at) > length - at - 2) return SEC_E_ILLEGAL_MESSAGE;
        const DWORD end = at + 2 + Get16(body + at);
        BYTE pairs = 0;
        for (DWORD pair = at + 2; pair + 1 < end; pair += 2)
            if (is_sigpair_allowed(session->suite, body[pair], body[pair + 1]))
                pairs |= SigpairBitOf(body[pair], body[pair + 1]);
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
        at = end;
    }
    if (length - at < 2 || Get16(body + at) != length - at - 2) return SEC_E_ILLEGAL_MESSAGE;
    const DWORD end = length;
    DWORD count = 0;
    for (DWORD names = at + 2; names < end; ++count) {
        if (end - names < 2 || Get16(body + names) > end - names - 2) return SEC_E_ILLEGAL_MESSAGE;
        names += 2 + Get16(body + names);
    }
    // The acceptable issuers are kept for the caller (ISSUER_LIST_EX), each name as sent.
    for (DWORD i = 0; i < session->issuerCount; ++i) KvSUPFreeMemory(session->issuers[i].pbData);
    KvSUPFreeMemory(session->issuers);
    session->issuers = nullptr;
    session->issuerCount = 0;
    if (count != 0) {
        session->issuers = static_cast<CRYPT_DATA_BLOB *>(KvSUPAllocZeroMemory(count * sizeof(CRYPT_DATA_BLOB)));
        if (session->issuers == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    }
    for (at += 2; at < end; ++session->issuerCount) {
        const DWORD size = Get16(body + at);
        CRYPT_DATA_BLOB &name = session->issuers[session->issuerCount];
        name.pbData = static_cast<BYTE *>(KvSUPAllocMemory(size != 0 ? size : 1));
        if (name.pbData == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        name.cbData = size;
        std::memcpy(name.pbData, body + at + 2, size);
        at += 2 + size;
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
    if (IsTls12(session->protocol)) {
        WORD word = 0;
        if (!get_sigpair_word_from_algid(hashAlgorithm, signatureAlgorithm, &word))
            return VerifyRefused(" TLS 1.2 - unexpected hash for certificate verify used!", kEventUnsupportedKey);
        Put16(body, word);
        Put16(body, static_cast<DWORD>(signature.size()));
    } else if ((session->suite->blockRecords != 0 && session->suite->mac == CALG_HMAC) ||
               Disabled(credentials, kCredClientStrictCertificateVerify)) {
        Put16(body, static_cast<DWORD>(signature.size()));
    }
    body.insert(body.end(), signature.begin(), signature.end());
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
