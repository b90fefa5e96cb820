// The server's handshake state machine: the ClientHello with its extensions, the version, session and suite
// choice, the server's flight, the client's certificate, key exchange, CertificateVerify and Finished,
// resumption and renegotiation. A client context handed a ClientHello reads it with the same parser.
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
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

enum : DWORD {
    kStateClientHello = 20,
    kStateServerHello = 21,
    kStateServerFlight = 22,
    kStateClientCertificate = 232,
    kStateClientKeyExchange = 23,
    kStateCertificateVerify = 231,
    kStateNextProtocol = 233,
    kStateFinished = 24,
    kStateChangeCipherSpec = 25,
    kStateOwnFinished = 26,
    kStateRenegotiate = 12,
    kStateDone = 255,
    kStateHandedHello = 100,
    kStateClientServerHello = 2,
};

constexpr WORD kScsv = 0x00FF;
constexpr DWORD kSessionIdLength = 32;

bool IsTls12(DWORD protocol) { return (protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) != 0; }

bool Has(const KvSSPCredentials *credentials, uint64_t bit) { return (credentials->flags & bit) != 0; }

// A server switch of an extension (the client's bit is the one below).
bool ServerIgnores(const KvSSPContext *context, uint64_t clientBit) {
    return context->serverSide != 0 && Has(context->session->credentials, clientBit << 1);
}

SECURITY_STATUS Protocol(const char *text, SECURITY_STATUS status) {
    TraceError("ssl3_get_client_hello", "%s", text);
    AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(status), nullptr, nullptr);
    return status;
}

SECURITY_STATUS Fatal(KvSSPContext *context, const char *text, DWORD event, SECURITY_STATUS status) {
    TraceError("ssl3_get_client_hello", "%s", text);
    AddToMessageLog(FALSE, event, 0, static_cast<DWORD>(status), nullptr, nullptr);
    ssl3_send_alert(context, 2, 40);
    return status;
}

const char *KeyOidOf(PCCERT_CONTEXT certificate) {
    return certificate != nullptr ? certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr;
}

bool OidIs(const char *oid, const char *expected) { return oid != nullptr && std::strcmp(oid, expected) == 0; }

constexpr char kGost2001[] = "1.2.643.2.2.19";
constexpr char kGost2012_256[] = "1.2.643.7.1.1.1.1";
constexpr char kGost2012_512[] = "1.2.643.7.1.1.1.2";

// The member of a group of alternative credentials that serves the offered suites. A match on 0x0081 with a key
// that is not GOST R 34.10-2001 gives way to a later member that has one.
void ChooseGroupMember(KvSSPContext *context, const BYTE *suites, DWORD count, DWORD version) {
    KvSSPCredentials *head = context->session->credentials->chainHead;
    if (head == nullptr) return;
    KvSSPCredentials *chosen = nullptr;
    for (KvSSPCredentials *member = head; member != nullptr; member = member->chainNext) {
        const CipherSuite *suite = match_cipher(member->enabled, suites, count, TRUE, FALSE, version);
        if (suite == nullptr) continue;
        if (suite->id == 0x0081 && !OidIs(KeyOidOf(member->certificate), kGost2001)) {
            bool later = false;
            for (KvSSPCredentials *next = member->chainNext; next != nullptr; next = next->chainNext)
                later = later || OidIs(KeyOidOf(next->certificate), kGost2001);
            if (later) continue;
        }
        chosen = member;
        break;
    }
    if (chosen != nullptr) KvSSPChangeSessionCredentials(context, chosen);
}

SECURITY_STATUS ReadHashMacSelect(KvSSPContext *context, ByteReader body) {
    context->handshakeFlags &= ~kHsHashMacMatch;
    ASN1ScopedContext codec;
    if (!codec.ready()) {
        TraceError("ssl3_get_client_hello", " cannot initialize ASN1CTXT!");
        return SEC_E_INTERNAL_ERROR;
    }
    ASN1T_TLSGostExtensionHashHMACSelectClient value{};
    SECURITY_STATUS status = SEC_E_OK;
    if (xd_setp(codec.get(), body.Data(), static_cast<int>(body.Left())) != 0 ||
        asn1D_TLSGostExtensionHashHMACSelectClient(codec.get(), &value, ASN1EXPL, 0) != 0) {
        TraceError("ssl3_get_client_hello", " asn1D_TLSGostExtensionHashHMACSelectClient() failed!");
        AddToMessageLog(FALSE, kEventAsn1Codec, 0, static_cast<DWORD>(SEC_E_INTERNAL_ERROR), nullptr, nullptr);
        status = SEC_E_INTERNAL_ERROR;
    } else {
        for (Asn1RTDListNode *node = value.head; node != nullptr; node = node->next) {
            const auto *triple = static_cast<const ASN1T_TLSGostExtensionHashHMACSelect *>(node->data);
            if (rtOidEqual(&triple->hashAlgorithm.algorithm, &id_GostR3411_94) &&
                rtOidEqual(&triple->macAlgorithm.algorithm, &id_Gost28147_89_MAC) &&
                rtOidEqual(&triple->prfAlgorithm.algorithm, &id_PRF_GostR3411_94))
                context->handshakeFlags |= kHsHashMacMatch;
        }
        context->handshakeFlags |= kHsHashMacSent;
    }
    return status;
}

SECURITY_STATUS ReadSignatureAlgorithms(KvSSPContext *context, ByteReader body, BYTE *pairs) {
    KvSSPSession *session = context->session;
    context->handshakeFlags |= kHsSignatureAlgorithms;
    if (context->serverSide == 0 || context->resumed != 0) return SEC_E_OK;
    *pairs = 0;
    if (!IsTls12(session->protocol)) return SEC_E_OK;
    ByteReader list;
    if (!body.Prefixed16(&list) || !body.Empty() || list.Left() % 2 != 0)
        return Protocol(" malformed extensions TLS_EXT_SIGNATURE_ALGORITHMS", SEC_E_ILLEGAL_MESSAGE);
    for (uint8_t hash = 0, signature = 0; list.U8(&hash) && list.U8(&signature);)
        *pairs |= SigpairBitOf(hash, signature);
    if (Has(session->credentials, kCredServerStrictSigpairIntersection)) session->sigpairs &= *pairs;
    return SEC_E_OK;
}

SECURITY_STATUS ReadAlpn(KvSSPContext *context, ByteReader body) {
    ByteReader list;
    if (!body.Prefixed16(&list)) {
        TraceError("ssl3_get_client_hello", " malformed ALPN extension!");
        AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE), nullptr, nullptr);
        return SEC_E_ILLEGAL_MESSAGE;
    }
    const DWORD listLength = static_cast<DWORD>(list.Left());
    if (context->serverSide == 0) {
        KvSUPFreeMemory(context->alpn);
        context->alpn = static_cast<BYTE *>(KvSUPAllocMemory(listLength + 1));
        if (context->alpn == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(context->alpn, list.Data(), listLength);
        context->alpnLength = listLength;
        context->handshakeFlags |= kHsAlpn;
        return SEC_E_OK;
    }
    if (context->alpnLength == 0) return SEC_E_OK;
    const BYTE *match = nullptr;
    BYTE matchLength = 0;
    const SECURITY_STATUS status =
        ssl_match_proto(list.Data(), listLength, context->alpn, context->alpnLength, FALSE, &match, &matchLength);
    if (status == SEC_E_INTERNAL_ERROR) {
        TraceError("ssl3_get_client_hello", " corrupted ALPN protos");
        return SEC_E_INTERNAL_ERROR;
    }
    if (status != SEC_E_OK) {
        TraceError("ssl3_get_client_hello", " malformed ALPN extension!");
        AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE), nullptr, nullptr);
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (match == nullptr) return SEC_E_OK;
    KvSUPFreeMemory(context->selectedAlpn);
    context->selectedAlpn = static_cast<BYTE *>(KvSUPAllocMemory(matchLength));
    if (context->selectedAlpn == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(context->selectedAlpn, match, matchLength);
    context->selectedAlpnLength = matchLength;
    context->handshakeFlags |= kHsAlpn;
    return SEC_E_OK;
}

SECURITY_STATUS ReadRenegotiationInfo(KvSSPContext *context, ByteReader body) {
    KvSSPCredentials *credentials = context->session->credentials;
    if (context->serverSide == 0 || !Has(credentials, kCredServerUseRenegotiationInfo)) {
        if (context->serverSide == 0)
            context->handshakeFlags |= kHsRenegotiationInfo;
        else
            context->handshakeFlags &= ~kHsRenegotiationInfo;
        return SEC_E_OK;
    }
    context->handshakeFlags |= kHsRenegotiationInfo;
    const char *text = nullptr;
    ByteReader verify;
    if (!body.Prefixed8(&verify) || !body.Empty() || verify.Left() != context->peerVerifyLength)
        text = " invalid renegotiation info length received";
    else if (std::memcmp(verify.Data(), context->peerVerify, context->peerVerifyLength) != 0)
        text = " invalid renegotiation info received";
    if (text == nullptr) return SEC_E_OK;
    return Fatal(context, text, kEventRenegotiationInfoInvalid, SEC_E_ILLEGAL_MESSAGE);
}

// The extension block of a ClientHello; *sawRenegotiationInfo tells whether the extension came.
SECURITY_STATUS ReadClientExtensions(KvSSPContext *context, ByteReader block, BYTE *pairs, bool *sawRenegotiationInfo) {
    while (!block.Empty()) {
        uint16_t type = 0;
        ByteReader body;
        if (!block.U16(&type) || !block.Prefixed16(&body))
            return Protocol(" malformed extensions!", SEC_E_ILLEGAL_MESSAGE);
        SECURITY_STATUS status = SEC_E_OK;
        switch (type) {
        case kExtServerName:
            if (!ServerIgnores(context, kCredNoSni)) context->handshakeFlags |= kHsServerName;
            break;
        case kExtSignatureAlgorithms:
            if (!ServerIgnores(context, kCredNoSigAlgs)) status = ReadSignatureAlgorithms(context, body, pairs);
            break;
        case kExtAlpn:
            if (!ServerIgnores(context, kCredNoAlpn)) status = ReadAlpn(context, body);
            break;
        case kExtExtendedMasterSecret:
            if (!ServerIgnores(context, kCredNoEmsExtension)) context->handshakeFlags |= kHsExtendedMasterSecret;
            break;
        case kExtSessionTicket:
            if (!ServerIgnores(context, kCredNoSessionTicket)) context->handshakeFlags |= kHsSessionTicket;
            break;
        case kExtNpn:
            if (!ServerIgnores(context, kCredNoNpn)) context->handshakeFlags |= kHsNpn;
            break;
        case kExtHashMacSelect:
            if (!ServerIgnores(context, kCredNoHashMacSelect)) status = ReadHashMacSelect(context, body);
            break;
        case kExtRenegotiationInfo:
            if (!ServerIgnores(context, kCredNoRenegotiationInfo)) {
                *sawRenegotiationInfo = true;
                status = ReadRenegotiationInfo(context, body);
            }
            break;
        default:
            break;
        }
        if (status != SEC_E_OK) return status;
    }
    return SEC_E_OK;
}

// Whether a cached session may be resumed for this hello: same protocol as chosen now, and a validated client
// certificate when the context asks for one.
bool Resumable(const KvSSPContext *context, const KvSSPSession *cached, DWORD protocol) {
    if (cached->protocol != protocol || cached->suite == nullptr) return false;
    return context->clientAuthentication == 0 || (cached->peerCertificate != nullptr && cached->peerValidated != 0);
}

SECURITY_STATUS TakeSession(KvSSPContext *context, const BYTE *id, BYTE idLength) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    context->resumed = 0;
    context->handshakeFlags &= ~kHsResumed;
    if (idLength != 0) {
        KvSSPSession *cached = KvSSPLookupSession(credentials, id, idLength, FALSE);
        if (cached != nullptr && Resumable(context, cached, session->protocol)) {
            cached->offeredVersion = session->offeredVersion;
            context->session = cached;
            KvDeleteKvSSPSession(session);
            context->resumed = 1;
            context->handshakeFlags |= kHsResumed;
            return SEC_E_OK;
        }
        if (cached != nullptr) KvDeleteKvSSPSession(cached);
    }
    if (session->cached != 0) {
        // A renegotiation starts from the connection's session, which the cache may hold: a new one is made.
        if (const SECURITY_STATUS status = KvSSPRestartSession(context); status != SEC_E_OK) return status;
        session = context->session;
    }
    if (!SSPKvGenRandom(credentials, kSessionIdLength, session->sessionId)) {
        TraceError("ssl3_get_client_hello", " SSPKvGenRandom() failed!");
        AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
        return SEC_E_INTERNAL_ERROR;
    }
    session->sessionIdLength = kSessionIdLength;
    return SEC_E_OK;
}

bool HasGostPair(BYTE pairs) { return (pairs & (kSigpairGost2001 | kSigpairGost2012_256 | kSigpairGost2012_512)) != 0; }

SECURITY_STATUS ChooseSuite(KvSSPContext *context, const BYTE *suites, DWORD count, BYTE clientPairs) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const bool legacyDisabled = Has(credentials, kCredServerLegacyDisabled);
    const CipherSuite *suite = nullptr;
    if (context->resumed != 0 || (legacyDisabled && session->suite != nullptr)) {
        if (OffersSuite(suites, count, session->suite->id)) suite = session->suite;
        if (suite == nullptr)
            return Protocol(" we need a cipher in list if we are resuming a session!", SEC_E_ILLEGAL_MESSAGE);
    } else if (count != 0) {
        suite = match_cipher(credentials->enabled, suites, count, session->suite == nullptr ? TRUE : FALSE, FALSE,
                             convert_proto_sp_to_rec(session->protocol));
        if (suite == nullptr && !legacyDisabled && (credentials->enabledProtocols & SP_PROT_TLS1_0_SERVER) != 0) {
            // Older GOST clients take the legacy suite at TLS 1.0; Finished covers the hello, so nothing is
            // downgraded unseen.
            session->protocol = SP_PROT_TLS1_0_SERVER;
            suite = get_cipher_by_id(get_all_ciphers(), Kb2TlsMode() != 0 ? 0x0032 : 0x0031);
        }
        if (suite == nullptr) {
            TraceError("ssl3_get_client_hello", " no cipher suite!");
            AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_ALGORITHM_MISMATCH), nullptr,
                            nullptr);
            ssl3_send_alert(context, 2, 40);
            return SEC_E_ALGORITHM_MISMATCH;
        }
    } else {
        return Protocol(" we need a cipher if we are NOT resuming a session!", SEC_E_ILLEGAL_MESSAGE);
    }
    const WORD id = suite->id;
    const bool readPairs = (context->handshakeFlags & kHsSignatureAlgorithms) != 0 && context->resumed == 0;
    const bool legacyGost = id == 0x0031 || id == 0x0032 || id == 0x0081;
    if (legacyGost && (context->handshakeFlags & kHsHashMacSent) != 0 &&
        (context->handshakeFlags & kHsHashMacMatch) == 0) {
        TraceError("ssl3_get_client_hello", " TLS_EXT_HASH_AND_MAC_ALG_SELECT: algorithms don't match!");
        return SEC_E_ALGORITHM_MISMATCH;
    }
    if ((legacyGost || id == 0xFF85) && Has(credentials, kCredServerEmsDefault))
        context->handshakeFlags &= ~kHsExtendedMasterSecret;
    const bool gost = legacyGost || id == 0xFF85 || id == 0xC100 || id == 0xC101;
    if (readPairs && IsTls12(session->protocol)) {
        if (gost) {
            if (!Has(credentials, kCredServerStrictSigpairIntersection) && HasGostPair(clientPairs))
                session->sigpairs &= clientPairs;
        } else {
            session->sigpairs &= clientPairs;
        }
    }
    if (!legacyGost) context->handshakeFlags &= ~kHsHashMacSent;
    if (is_client_version_too_old(context, id)) return SEC_E_UNSUPPORTED_FUNCTION;
    session->suite = suite;
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS ssl3_get_client_hello(KvSSPContext *context) {
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kClientHello, FALSE); status != SEC_E_OK)
        return status;
    const bool server = context->serverSide != 0;
    ByteReader hello(message.body, message.length);
    KvSSPSession *session = context->session;
    uint16_t offered = 0;
    const BYTE *random = nullptr;
    uint8_t idLength = 0;
    if (!hello.U16(&offered) || !hello.View(&random, sizeof context->clientRandom) || !hello.U8(&idLength))
        return Protocol(" not enough data!", SEC_E_ILLEGAL_MESSAGE);
    // The group member is chosen by the offered suites before the version is negotiated on its credentials.
    ByteReader ahead = hello, offeredSuites;
    if (server && idLength <= kSessionIdLength && ahead.Skip(idLength) && ahead.Prefixed16(&offeredSuites))
        ChooseGroupMember(context, offeredSuites.Data(), static_cast<DWORD>(offeredSuites.Left() / 2), offered);
    session = context->session;
    KvSSPCredentials *credentials = session->credentials;

    session->offeredVersion = offered;
    if (server) {
        DWORD protocol = convert_proto_rec_to_sp(offered, TRUE);
        if (protocol == 0xFFFFFFFFu) return Protocol(" unknown protocol version!", SEC_E_ILLEGAL_MESSAGE);
        if (context->renegotiating != 0 && session->protocol != 0 && session->protocol < protocol)
            protocol = session->protocol;
        if ((protocol & credentials->enabledProtocols) == 0)
            protocol = downgrade_tls_version(credentials->enabledProtocols, protocol);
        const DWORD recordVersion = context->recordVersion;
        if (protocol == 0xFFFFFFFFu || (recordVersion != 0 && protocol < recordVersion)) {
            TraceError(__func__, " bad client protocol version!");
            AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_UNSUPPORTED_FUNCTION), nullptr,
                            nullptr);
            return SEC_E_UNSUPPORTED_FUNCTION;
        }
        session->protocol = protocol;
    }
    std::memcpy(context->clientRandom, random, sizeof context->clientRandom);
    if (idLength > kSessionIdLength) return Protocol(" session id too long!", SEC_E_ILLEGAL_MESSAGE);
    const BYTE *id = nullptr;
    ByteReader suiteList;
    if (!hello.View(&id, idLength) || hello.Left() < 2) return Protocol(" not enough data!", SEC_E_ILLEGAL_MESSAGE);
    if (server) {
        if (const SECURITY_STATUS status = TakeSession(context, id, idLength); status != SEC_E_OK) return status;
        session = context->session;
        credentials = session->credentials;
    }
    if (!hello.Prefixed16(&suiteList)) return Protocol(" not enough data!", SEC_E_ILLEGAL_MESSAGE);
    const BYTE *suites = suiteList.Data();
    const DWORD count = static_cast<DWORD>(suiteList.Left() / 2);
    // The flags of this hello replace those of an earlier handshake on the context.
    context->handshakeFlags &= ~(kHsExtensionMask | kHsHashMacSent | kHsHashMacMatch | kHsLegacySuite);
    // The signalling suite asks for the binding of RFC 5746 as the extension does, and a server that switched the
    // extension off answers neither.
    if (OffersSuite(suites, count, kScsv) && (!server || (Has(credentials, kCredServerUseRenegotiationInfo) &&
                                                          !ServerIgnores(context, kCredNoRenegotiationInfo))))
        context->handshakeFlags |= kHsRenegotiationInfo;
    ByteReader compression;
    if (!hello.Prefixed8(&compression)) return Protocol(" malformed client hello!", SEC_E_ILLEGAL_MESSAGE);
    BYTE clientPairs = 0;
    bool sawRenegotiationInfo = false;
    if (!hello.Empty()) {
        ByteReader block;
        if (!hello.Prefixed16(&block)) return Protocol(" malformed client hello!", SEC_E_ILLEGAL_MESSAGE);
        if (const SECURITY_STATUS status = ReadClientExtensions(context, block, &clientPairs, &sawRenegotiationInfo);
            status != SEC_E_OK)
            return status;
    }
    if (server) {
        if ((context->handshakeFlags & kHsRenegotiationInfo) != 0 && context->peerVerifyLength != 0 &&
            !sawRenegotiationInfo)
            return Fatal(context, " no requested renegotiation info received", kEventRenegotiationInfoMissing,
                         SEC_E_ILLEGAL_MESSAGE);
        if ((context->handshakeFlags & kHsExtendedMasterSecret) != 0 && (credentials->flags & kCredServerEms) == 0)
            context->handshakeFlags &= ~kHsExtendedMasterSecret;
    }
    if (!hello.Empty()) return Protocol(" malformed client hello!", SEC_E_ILLEGAL_MESSAGE);
    if (!server) {
        if (OffersSuite(suites, count, 0x0031) || OffersSuite(suites, count, 0x0032))
            context->handshakeFlags |= kHsLegacySuite;
        return SEC_E_OK;
    }
    if (const SECURITY_STATUS status = ChooseSuite(context, suites, count, clientPairs); status != SEC_E_OK)
        return status;
    if (context->peerVerifyLength != 0 && Has(credentials, kCredServerRequireRenegotiationInfo) &&
        (context->handshakeFlags & kHsRenegotiationInfo) == 0)
        return Fatal(context, " Server requires renegotiation indication but client hello does not contain it!",
                     kEventRenegotiationRefused, SEC_E_ILLEGAL_MESSAGE);
    return SEC_E_OK;
}

namespace {

SECURITY_STATUS EncodeHashMacSelect(Bytes &out) {
    ASN1ScopedContext codec;
    if (!codec.ready()) return SEC_E_INTERNAL_ERROR;
    ASN1T_TLSGostExtensionHashHMACSelectServer value{};
    value.hashAlgorithm.algorithm = id_GostR3411_94;
    value.macAlgorithm.algorithm = id_Gost28147_89_MAC;
    value.prfAlgorithm.algorithm = id_PRF_GostR3411_94;
    SECURITY_STATUS status = SEC_E_OK;
    if (xe_setp(codec.get(), nullptr, 0) != 0) {
        TraceError("ssl3_accept", " TLS_EXT_HASH_AND_MAC_ALG_SELECT: xe_setp() failed");
        status = SEC_E_INTERNAL_ERROR;
    } else {
        const int length = asn1E_TLSGostExtensionHashHMACSelectServer(codec.get(), &value, ASN1EXPL);
        if (length <= 0) {
            TraceError("ssl3_accept", " asn1E_TLSGostExtensionHashHMACSelectServer() failed");
            status = SEC_E_INTERNAL_ERROR;
        } else {
            out.assign(xe_getp(codec.get()), xe_getp(codec.get()) + length);
        }
    }
    if (status != SEC_E_OK) AddToMessageLog(FALSE, kEventAsn1Codec, 0, static_cast<DWORD>(status), nullptr, nullptr);
    return status;
}

SECURITY_STATUS SendServerHello(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const DWORD version = convert_proto_sp_to_rec(session->protocol);
    if (version == 0xFFFFFFFFu) return SEC_E_UNSUPPORTED_FUNCTION;
    const time_t now = time(nullptr);
    for (int i = 0; i < 4; ++i)
        context->serverRandom[i] = static_cast<BYTE>(static_cast<uint32_t>(now) >> (24 - 8 * i));
    if (!SSPKvGenRandom(credentials, 28, context->serverRandom + 4)) {
        TraceError("ssl3_accept", " SSPKvGenRandom() failed!");
        AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
        return SEC_E_INTERNAL_ERROR;
    }
    Bytes hello;
    ByteWriter out(hello);
    out.U16(version);
    out.Put(context->serverRandom, sizeof context->serverRandom);
    const ByteWriter::Mark id = out.Open8();
    out.Put(session->sessionId, session->sessionIdLength);
    out.Close(id);
    out.U16(session->suite->id);
    out.U8(0);

    Bytes extensions;
    ByteWriter block(extensions);
    if (!Has(credentials, kCredNoHashMacSelect << 1) &&
        ((context->handshakeFlags & kHsHashMacSent) != 0 || session->suite->id == 0x0081)) {
        Bytes body;
        if (const SECURITY_STATUS status = EncodeHashMacSelect(body); status != SEC_E_OK) return status;
        const ByteWriter::Mark extension = OpenExtension(block, kExtHashMacSelect);
        block.Put(body.data(), body.size());
        block.Close(extension);
    }
    if ((context->handshakeFlags & kHsExtendedMasterSecret) != 0)
        block.Close(OpenExtension(block, kExtExtendedMasterSecret));
    if ((context->handshakeFlags & kHsNpn) != 0 && context->npnLength != 0) {
        const ByteWriter::Mark extension = OpenExtension(block, kExtNpn);
        block.Put(context->npn, context->npnLength);
        block.Close(extension);
    } else {
        context->handshakeFlags &= ~kHsNpn;
    }
    if ((context->handshakeFlags & kHsAlpn) != 0 && context->selectedAlpnLength != 0) {
        const ByteWriter::Mark extension = OpenExtension(block, kExtAlpn);
        const ByteWriter::Mark list = block.Open16();
        const ByteWriter::Mark name = block.Open8();
        block.Put(context->selectedAlpn, context->selectedAlpnLength);
        block.Close(name);
        block.Close(list);
        block.Close(extension);
    } else {
        context->handshakeFlags &= ~kHsAlpn;
    }
    if ((context->handshakeFlags & kHsRenegotiationInfo) != 0) {
        const ByteWriter::Mark extension = OpenExtension(block, kExtRenegotiationInfo);
        const ByteWriter::Mark verify = block.Open8();
        block.Put(context->peerVerify, context->peerVerifyLength);
        block.Put(context->ownVerify, context->ownVerifyLength);
        block.Close(verify);
        block.Close(extension);
    }
    if (!block.Ok() || !PutExtensionBlock(out, extensions)) return SEC_E_INTERNAL_ERROR;
    TraceInfo("ssl3_accept", "Server Hello");
    ssl_log_send_server_hello(context, hello.data(), static_cast<DWORD>(hello.size()));
    return ssl3_put_message(context, hello.data(), static_cast<DWORD>(hello.size()), kServerHello);
}

SECURITY_STATUS SendCertificateRequest(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const CipherSuite *suite = session->suite;
    Bytes body;
    ByteWriter out(body);
    // An older provider signs the 0x0081 CertificateVerify with GOST R 34.10-2001 only.
    static const BYTE kOlderTypes[] = {22}, kOlderPairs[] = {0xED, 0xED};
    const bool older = suite->id == 0x0081 && credentials->providerVersion < 0x400;
    const ByteWriter::Mark types = out.Open8();
    if (older)
        out.Put(kOlderTypes, sizeof kOlderTypes);
    else
        out.Put(suite->certificateTypes, suite->certificateTypeCount);
    out.Close(types);
    if (IsTls12(session->protocol)) {
        const ByteWriter::Mark pairs = out.Open16();
        if (older)
            out.Put(kOlderPairs, sizeof kOlderPairs);
        else
            out.Put(suite->sigpairs, suite->sigpairBytes);
        out.Close(pairs);
    }
    std::shared_lock lock(credentials->issuerLock);
    ssl3_refresh_issuer_list(credentials, TRUE);
    const ByteWriter::Mark names = out.Open16();
    for (DWORD i = 0; i < credentials->issuerCount; ++i) {
        const ByteWriter::Mark name = out.Open16();
        out.Put(credentials->issuers[i].pbData, credentials->issuers[i].cbData);
        out.Close(name);
    }
    if (!out.Close(names)) return SEC_E_INTERNAL_ERROR;
    ssl_log_send_certificate_request(context, body.data(), static_cast<DWORD>(body.size()));
    return ssl3_put_message(context, body.data(), static_cast<DWORD>(body.size()), kCertificateRequest);
}

SECURITY_STATUS SendServerFlight(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    if (credentials->certificate == nullptr) return SEC_E_INCOMPLETE_CREDENTIALS;
    if (!check_cert_has_enabled_sigpairs(credentials->certificate, session->sigpairs,
                                         Has(credentials, kCredServerStrictSigpairCert) ? TRUE : FALSE)) {
        TraceError("ssl3_accept", " Server certificate cannot be verified by client");
        return SEC_E_INCOMPLETE_CREDENTIALS;
    }
    if (const SECURITY_STATUS status = ssl3_put_certificate_chain(context); status != SEC_E_OK) return status;
    if (context->clientAuthentication != 0)
        if (const SECURITY_STATUS status = SendCertificateRequest(context); status != SEC_E_OK) return status;
    return ssl3_put_message(context, nullptr, 0, kServerHelloDone);
}

// The fatal alert of a client certificate that did not validate.
BYTE AlertOfTrust(DWORD trust) {
    switch (trust) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDCA:
        return 48;
    case CERT_E_EXPIRED:
        return 45;
    case CERT_E_REVOKED:
        return 44;
    case CERT_E_WRONG_USAGE:
        return 43;
    default:
        return 42;
    }
}

SECURITY_STATUS ReceiveClientCertificate(KvSSPContext *context) {
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kCertificate, FALSE); status != SEC_E_OK)
        return status;
    if (const SECURITY_STATUS status = ssl3_get_certificate_chain(context, message.body, message.length);
        status != SEC_E_OK)
        return status;
    KvSSPSession *session = context->session;
    session->peerValidated = 0;
    if (session->peerCertificate == nullptr) {
        TraceError("ssl3_accept", " no client cerificate!");
        AddToMessageLog(FALSE, kEventClientKeyMissing, 0, 0, nullptr, nullptr);
        ssl3_send_alert(context, 2, 40);
        return SEC_E_NO_CREDENTIALS;
    }
    const DWORD trust =
        KvSSPValidateRemoteCredentials(context, Has(session->credentials, kCredServerNoRevocation) ? TRUE : FALSE);
    if (trust != 0) {
        ssl3_send_alert(context, 2, AlertOfTrust(trust));
        return MapTrustStatusToSecurityStatus(trust);
    }
    return SEC_E_OK;
}

SECURITY_STATUS ReceiveClientKeyExchange(KvSSPContext *context) {
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kClientKeyExchange, FALSE);
        status != SEC_E_OK)
        return status;
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    HCRYPTKEY own = 0;
    if (!SSPKvGetUserKey(credentials, credentials->keySpec, &own)) {
        TraceError("ssl3_accept", " SSPKvGetUserKey() failed!");
        AddToMessageLog(FALSE, kEventPrivateKey, 0, GetLastError(), nullptr, nullptr);
        return SEC_E_DECRYPT_FAILURE;
    }
    ssl_log_asymmetric_key(context, own, "Server", true);
    if (session->premasterSecret != 0) SSPKvDestroyKey(credentials, session->premasterSecret);
    session->premasterSecret = 0;
    context->handshakeFlags &= ~(kHsCertificateVerify | kHsPeerStaticKey);
    const PremasterExtract extract = ExtractOperation(session->suite);
    SECURITY_STATUS status =
        extract != nullptr ? extract(context, own, message.body, message.length) : SEC_E_UNSUPPORTED_FUNCTION;
    if (status == SEC_E_OK) status = SetupMasterKeyAlgorithms(context);
    SSPKvDestroyKey(credentials, own);
    if (status != SEC_E_OK) return status;
    get_effective_exch_alg_id(context);
    return SEC_E_OK;
}

// The hash and signature algorithms of a client key, from its OID.
struct VerifyAlgorithms {
    ALG_ID hash;
    ALG_ID signature;
};

// The pair of a TLS 1.2 CertificateVerify: its hash and signature bytes as algorithms, 0 when unknown. The
// GOST R 34.10-2012 signatures also come as (0x08, 0x40) and (0x08, 0x41), each with its own hash.
VerifyAlgorithms AlgorithmsOfPair(BYTE hash, BYTE signature) {
    if (hash == 0x08 && signature == 0x40) return {CALG_GR3411_2012_256, 0x2E49};
    if (hash == 0x08 && signature == 0x41) return {CALG_GR3411_2012_512, 0x2E3D};
    static const struct {
        BYTE code;
        ALG_ID algId;
    } hashes[] = {{0xED, 0x801E}, {0xEE, 0x8021}, {0xEF, 0x8022}, {2, 0x8004},
                  {3, 0x811D},    {4, 0x800C},    {5, 0x800D},    {6, 0x800E}},
      signatures[] = {{0xED, 0x2E23}, {0xEE, 0x2E49}, {0xEF, 0x2E3D}, {1, 0xA400}, {2, 0x2200}, {3, 0x2203}};
    VerifyAlgorithms out{0, 0};
    for (const auto &entry : hashes)
        if (entry.code == hash) out.hash = entry.algId;
    for (const auto &entry : signatures)
        if (entry.code == signature) out.signature = entry.algId;
    return out;
}

SECURITY_STATUS BadVerify(DWORD length, SECURITY_STATUS status) {
    TraceError("ssl3_accept", "(%c): Bad CERTIFICATE_VERIFY!!! (%ld bytes) == ", 's', static_cast<long>(length));
    AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(status), nullptr, nullptr);
    return status;
}

SECURITY_STATUS ReceiveCertificateVerify(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    if (session->peerCertificate == nullptr) {
        TraceError("ssl3_accept", " no client cerificate!");
        AddToMessageLog(FALSE, kEventClientKeyMissing, 0, 0, nullptr, nullptr);
        return SEC_E_INTERNAL_ERROR;
    }
    struct Key {
        KvSSPCredentials *credentials;
        HCRYPTKEY handle = 0;
        HCRYPTHASH hash = 0;
        ~Key() {
            if (hash != 0) SSPKvDestroyHash(credentials, hash);
            if (handle != 0) SSPKvDestroyKey(credentials, handle);
        }
    } key{credentials};
    if (!CryptImportPublicKeyInfo(credentials->provider, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  &session->peerCertificate->pCertInfo->SubjectPublicKeyInfo, &key.handle)) {
        TraceError("ssl3_accept", " malformed public key!");
        AddToMessageLog(FALSE, 0xC2640134u, 0, GetLastError(), nullptr, nullptr);
        return SEC_E_ILLEGAL_MESSAGE;
    }
    VerifyAlgorithms expected{};
    BOOL enabled = FALSE;
    if (!get_hash_and_sign_algs_from_cert(KeyOidOf(session->peerCertificate), session->sigpairs, session->protocol,
                                          &expected.signature, &expected.hash, nullptr, &enabled) ||
        expected.hash == 0 || !enabled) {
        TraceError("ssl3_accept", " unsupportable hash!");
        AddToMessageLog(FALSE, kEventUnsupportedKey, 0, 0, nullptr, nullptr);
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    session->signatureAlgorithm = expected.signature;
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kCertificateVerify, FALSE);
        status != SEC_E_OK) {
        TraceError("ssl3_accept", " CERTIFICATE_VERIFY expected!");
        AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(status), nullptr, nullptr);
        return status;
    }
    ByteReader verify(message.body, message.length);
    if (verify.Left() <= 3) return BadVerify(message.length, SEC_E_ILLEGAL_MESSAGE);
    if (IsTls12(session->protocol)) {
        uint8_t hash = 0, sign = 0;
        verify.U8(&hash);
        verify.U8(&sign);
        const VerifyAlgorithms pair = AlgorithmsOfPair(hash, sign);
        if (pair.hash != expected.hash || pair.signature != expected.signature)
            return BadVerify(message.length, SEC_E_ILLEGAL_MESSAGE);
    }
    const bool gostHash =
        expected.hash == CALG_GR3411 || expected.hash == CALG_GR3411_2012_256 || expected.hash == CALG_GR3411_2012_512;
    if (!(gostHash && (verify.Left() == 64 || verify.Left() == 128))) {
        ByteReader sized;
        if (!verify.Prefixed16(&sized) || !verify.Empty()) return BadVerify(message.length, SEC_E_ILLEGAL_MESSAGE);
        verify = sized;
    }
    Bytes signature(verify.Data(), verify.Data() + verify.Left());
    if (session->suite->reversedSignatures != 0) rev(signature.data(), signature.size());
    BYTE value[64];
    DWORD valueLength = sizeof value;
    if (const SECURITY_STATUS status = get_chain_hash(context, expected.hash, value, &valueLength, FALSE);
        status != SEC_E_OK)
        return status;
    if (!SSPKvCreateHash(credentials, expected.hash, 0, 0, &key.hash) ||
        !SSPKvSetHashParam(credentials, key.hash, HP_HASHVAL, value, 0))
        return CspFailure("ssl3_accept", " hashing failed!");
    if (!SSPKvVerifySignature(credentials, key.hash, signature.data(), static_cast<DWORD>(signature.size()), key.handle,
                              nullptr, 0)) {
        TraceError("ssl3_accept", " SSPKvVerifySignature() failed!");
        return BadVerify(message.length, SEC_E_MESSAGE_ALTERED);
    }
    session->peerValidated = 1;
    return SEC_E_OK;
}

SECURITY_STATUS ReceiveNextProtocol(KvSSPContext *context) {
    HandshakeMessage message;
    if (const SECURITY_STATUS status = ssl3_get_message(context, &message, kNextProtocol, FALSE); status != SEC_E_OK)
        return status;
    ByteReader next(message.body, message.length), protocol, padding;
    if (!next.Prefixed8(&protocol) || !next.Prefixed8(&padding) || !next.Empty()) return SEC_E_ILLEGAL_MESSAGE;
    const BYTE length = static_cast<BYTE>(protocol.Left());
    KvSUPFreeMemory(context->selectedNpn);
    context->selectedNpn = static_cast<BYTE *>(KvSUPAllocMemory(length + 1u));
    if (context->selectedNpn == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(context->selectedNpn, protocol.Data(), length);
    context->selectedNpnLength = length;
    // The client's Finished covers the NextProtocol message too.
    return ssl3_final_finish_mac(context, "client finished", context->peerVerify, &context->peerVerifyLength);
}

// The server's end of a handshake: the client's key is proven when it signed CertificateVerify or took part in
// the agreement itself.
SECURITY_STATUS ServerDone(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    if (context->resumed == 0 && session->peerCertificate != nullptr &&
        (context->handshakeFlags & kHsPeerStaticKey) != 0)
        session->peerValidated = 1;
    return ssl3_done(context);
}

}  // namespace

bool RenegotiationBound(const KvSSPContext *context) {
    return (context->handshakeFlags & kHsRenegotiationInfo) != 0 && context->peerVerifyLength != 0;
}

PremasterExtract ExtractOperation(const CipherSuite *suite) {
    if (suite == nullptr) return nullptr;
    switch (suite->id) {
    case 0xC101:
    case 0xC100:
        return extract_premaster_gr3412;
    case 0xFF85:
    case 0x0081:
    case 0x0032:
    case 0x0031:
        return extract_premaster_g28147;
    case 0x003D:
    case 0x003C:
    case 0x0035:
    case 0x002F:
    case 0x000A:
        return extract_premaster_rsa;
    default:
        return nullptr;
    }
}

SECURITY_STATUS ssl3_accept(KvSSPContext *context) {
    if ((context->control & kControlShutdown) != 0) {
        context->control &= ~kControlShutdown;
        return ssl3_send_alert(context, 1, 0);
    }
    for (;;) {
        SECURITY_STATUS status = SEC_E_OK;
        const bool resumed = (context->handshakeFlags & kHsResumed) != 0;
        switch (context->state) {
        case kStateRenegotiate:
            context->state = kStateDone;
            // Only a connection whose handshake bound renegotiations to it (RFC 5746) asks for another.
            if (!RenegotiationBound(context)) {
                TraceError("ssl3_accept", " renegotiation without renegotiation info refused");
                return SEC_E_UNSUPPORTED_FUNCTION;
            }
            if ((status = ssl3_put_message(context, nullptr, 0, kHelloRequest)) != SEC_E_OK) return status;
            return SEC_I_CONTINUE_NEEDED;
        case kStateDone:
            if (!RenegotiationBound(context)) {
                TraceError("ssl3_accept",
                           " Server requires renegotiation indication but client hello does not contain it!");
                AddToMessageLog(FALSE, kEventRenegotiationRefused, 0, static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE),
                                nullptr, nullptr);
                ssl3_send_alert(context, 2, 40);
                return SEC_E_ILLEGAL_MESSAGE;
            }
            if ((status = KvSSPRestartSession(context)) != SEC_E_OK) return status;
            ResetMessageLog(context);
            context->renegotiating = 1;
            context->state = kStateClientHello;
            break;
        case kStateClientHello:
            if ((status = ssl3_get_client_hello(context)) != SEC_E_OK) return status;
            context->state = kStateServerHello;
            break;
        case kStateServerHello:
            if ((status = SendServerHello(context)) != SEC_E_OK) return status;
            context->state = resumed ? kStateChangeCipherSpec : kStateServerFlight;
            break;
        case kStateServerFlight:
            if ((status = SendServerFlight(context)) != SEC_E_OK) return status;
            context->state = context->clientAuthentication != 0 ? kStateClientCertificate : kStateClientKeyExchange;
            return SEC_I_CONTINUE_NEEDED;
        case kStateClientCertificate:
            if ((status = ReceiveClientCertificate(context)) != SEC_E_OK) return status;
            context->state = kStateClientKeyExchange;
            break;
        case kStateClientKeyExchange:
            if ((status = ReceiveClientKeyExchange(context)) != SEC_E_OK) return status;
            context->state =
                (context->handshakeFlags & kHsCertificateVerify) != 0 ? kStateCertificateVerify : kStateNextProtocol;
            break;
        case kStateCertificateVerify:
            if ((status = ReceiveCertificateVerify(context)) != SEC_E_OK) return status;
            context->state = kStateNextProtocol;
            break;
        case kStateNextProtocol:
            if ((context->handshakeFlags & kHsNpn) != 0 && (status = ReceiveNextProtocol(context)) != SEC_E_OK)
                return status;
            context->state = kStateFinished;
            break;
        case kStateFinished:
            if ((status = ssl3_get_finished(context)) != SEC_E_OK) return status;
            if (resumed) return ServerDone(context);
            context->state = kStateChangeCipherSpec;
            break;
        case kStateChangeCipherSpec:
            if ((status = ssl3_send_change_cipher_spec(context)) != SEC_E_OK) return status;
            context->state = kStateOwnFinished;
            break;
        case kStateOwnFinished:
            if ((status = ssl3_send_finished(context)) != SEC_E_OK) return status;
            if (resumed) {
                context->state = kStateNextProtocol;
                return SEC_I_CONTINUE_NEEDED;
            }
            return ServerDone(context);
        default:
            TraceError("ssl3_accept", " unexpected message!");
            AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE), nullptr, nullptr);
            return SEC_E_ILLEGAL_MESSAGE;
        }
    }
}

SECURITY_STATUS ReadHandedClientHello(KvSSPContext *context) {
    if (const SECURITY_STATUS status = ssl3_get_client_hello(context); status != SEC_E_OK) return status;
    context->state = kStateClientServerHello;
    return SEC_I_CONTINUE_NEEDED;
}

}  // namespace zt::ssp
