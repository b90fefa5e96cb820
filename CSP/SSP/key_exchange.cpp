// The client's side of the certificates and the key exchange: the server's chain into a memory store with the
// server-end-point binding, the effective exchange algorithm and strength, the server key's GOST parameters,
// the GOST 28147-89 ClientKeyExchange (an ephemeral key agreed with the server's key wraps the premaster
// secret) and the RSA one (the server's key wraps it); the premaster secret never leaves the provider in clear.
#include <cstring>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <secmem/secmem.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "events.h"
#include "gost.h"
#include "korvelblob.h"
#include "handshake.h"
#include "sspkv.h"
#include "tlsgost.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr BYTE kClientKeyExchange = 16;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kKpHashOid = 103;
constexpr DWORD kSimpleBlobLength = 60;
constexpr DWORD kSimpleBlobHeader = 12;
constexpr DWORD kEventPublicKey = 0xC2640134u;
constexpr DWORD kEventAsn1 = 0xC2640138u;
constexpr DWORD kEventServerKeyAlgorithm = 0xC264013Eu;

const char *KeyOid(PCCERT_CONTEXT certificate) {
    return certificate != nullptr ? certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr;
}

bool Is(const char *oid, const char *expected) { return oid != nullptr && std::strcmp(oid, expected) == 0; }

// Handles destroyed on every way out.
struct KeyGuard {
    KvSSPCredentials *credentials;
    const char *function;
    HCRYPTKEY key = 0;
    ~KeyGuard() {
        if (key != 0 && !SSPKvDestroyKey(credentials, key)) {
            TraceError(function, " SSPKvDestroyKey() failed!");
            AddToMessageLog(FALSE, kEventCspError, 0, GetLastError(), nullptr, nullptr);
        }
    }
};

bool DecodeKeyParameters(ASN1CTXT *codec, PCCERT_CONTEXT certificate, ASN1T_GostR3410_2012_PublicKeyParameters *out) {
    const CRYPT_OBJID_BLOB &parameters = certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
    if (parameters.cbData == 0 || parameters.pbData == nullptr) return false;
    if (xd_setp(codec, parameters.pbData, parameters.cbData) != 0 ||
        asn1D_GostR3410_2012_PublicKeyParameters(codec, out, ASN1EXPL, 0) != 0) {
        TraceError("CertGetPublicKeyParameters", " asn1D_GostR3410_2012_PublicKeyParameters failed");
        AddToMessageLog(FALSE, kEventAsn1, 0, 0, nullptr, nullptr);
        return false;
    }
    return true;
}

// The KEK of the GOST 28147-89 suites: the agreement of the own key with the server's, the UKM its IV.
SECURITY_STATUS PerformVKOG28147(KvSSPContext *context, HCRYPTKEY own, const CERT_PUBLIC_KEY_INFO *peer, const BYTE *sv,
                                 HCRYPTKEY *kek) {
    KvSSPCredentials *credentials = context->session->credentials;
    const ALG_ID exchange = context->session->suite->exchangeKey;
    // A client's static key lives in its certificate's container, where the agreement must take place too.
    const bool containerKey = context->serverSide == 0 && (context->handshakeFlags & kHsStaticKey) != 0 &&
                              credentials->keyProvider != 0;
    ssl_log_public_key_from_cert(context, peer);
    if (!SSPKvImportPublicKeyInfoEx(containerKey ? credentials->keyProvider : credentials->provider, peer, own, kek))
        return CspFailure(__func__, " SSPKvImportPublicKeyInfoEx failed!");
    if (!SSPKvSetKeyParam(credentials, *kek, KP_ALGID, reinterpret_cast<const BYTE *>(&exchange), 0) ||
        !SSPKvSetKeyParam(credentials, *kek, KP_IV, sv, 0)) {
        SSPKvDestroyKey(credentials, *kek);
        *kek = 0;
        return CspFailure(__func__, " SSPKvSetKeyParam failed!");
    }
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS ssl3_get_certificate_chain(KvSSPContext *context, const BYTE *body, DWORD length) {
    KvSSPSession *session = context->session;
    if (length <= 2) return SEC_E_ILLEGAL_MESSAGE;
    const DWORD listLength = static_cast<DWORD>(body[0]) << 16 | body[1] << 8 | body[2];
    if (listLength + 3 != length) return SEC_E_ILLEGAL_MESSAGE;
    if (session->peerCertificate != nullptr) CertFreeCertificateContext(session->peerCertificate);
    session->peerCertificate = nullptr;
    if (session->peerChain != nullptr) CertCloseStore(session->peerChain, 0);
    session->peerChain = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0x2001, nullptr);
    if (session->peerChain == nullptr) {
        TraceError(__func__, " failed to create memory store!");
        return SEC_E_INTERNAL_ERROR;
    }
    for (DWORD at = 3; at < length;) {
        if (length - at < 3) return SEC_E_ILLEGAL_MESSAGE;
        const DWORD size = static_cast<DWORD>(body[at]) << 16 | body[at + 1] << 8 | body[at + 2];
        at += 3;
        if (size > length - at) return SEC_E_ILLEGAL_MESSAGE;
        PCCERT_CONTEXT added = nullptr;
        if (!CertAddEncodedCertificateToStore(session->peerChain, kEncoding, body + at, size,
                                              CERT_STORE_ADD_USE_EXISTING, &added))
            return SEC_E_ILLEGAL_MESSAGE;
        if (session->peerCertificate == nullptr)
            session->peerCertificate = added;
        else
            CertFreeCertificateContext(added);
        at += size;
    }
    if (context->serverSide != 0 || session->peerCertificate == nullptr) return SEC_E_OK;
    const char *oid = KeyOid(session->peerCertificate);
    ALG_ID algId = 0;
    if (Is(oid, "1.2.643.2.2.19"))
        algId = CALG_GR3411;
    else if (Is(oid, "1.2.643.7.1.1.1.1"))
        algId = CALG_GR3411_2012_256;
    else if (Is(oid, "1.2.643.7.1.1.1.2"))
        algId = CALG_GR3411_2012_512;
    else if (Is(oid, "1.2.840.113549.1.1.1"))
        algId = CALG_SHA1;
    if (algId == 0) {
        TraceError(__func__, " Wrong public key algorithm");
        return SEC_E_INTERNAL_ERROR;
    }
    KvSSPCredentials *credentials = session->credentials;
    HCRYPTHASH hash = 0;
    BYTE value[64];
    DWORD size = 0, sizeLength = sizeof size;
    SECURITY_STATUS status = SEC_E_OK;
    if (!SSPKvCreateHash(credentials, algId, 0, 0, &hash)) return CspFailure(__func__, " SSPKvCreateHash() failed!");
    if (!SSPKvGetHashParam(credentials, hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &sizeLength, 0) ||
        size > sizeof value)
        status = CspFailure(__func__, " SSPKvGetHashParam(HP_HASHSIZE) failed!");
    else if (!SSPKvHashData(credentials, hash, session->peerCertificate->pbCertEncoded,
                            session->peerCertificate->cbCertEncoded, 0))
        status = CspFailure(__func__, " SSPKvHashData() failed!");
    else if (!SSPKvGetHashParam(credentials, hash, HP_HASHVAL, value, &size, 0))
        status = CspFailure(__func__, " SSPKvGetHashParam() failed!");
    SSPKvDestroyHash(credentials, hash);
    if (status != SEC_E_OK) return status;
    ChannelBinding binding = MakeEndPointBinding(value, size);
    if (binding.data == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    KvSUPFreeMemory(session->serverEndPoint.data);
    session->serverEndPoint = binding;
    return SEC_E_OK;
}

ALG_ID get_effective_exch_alg_id(KvSSPContext *context) {
    const PCCERT_CONTEXT certificate =
        context->serverSide != 0 ? context->session->credentials->certificate : context->session->peerCertificate;
    const DWORD staticKey = (context->handshakeFlags & kHsStaticKey) != 0 ? 1 : 0;
    const char *oid = KeyOid(certificate);
    ALG_ID algId = 0xAA25 ^ staticKey;
    if (Is(oid, "1.2.643.7.1.1.1.2"))
        algId = 0xAA43 ^ staticKey;
    else if (Is(oid, "1.2.643.7.1.1.1.1"))
        algId = 0xAA47 ^ staticKey;
    else if (Is(oid, "1.2.840.113549.1.1.1"))
        algId = CALG_RSA_KEYX;
    context->session->exchangeAlgorithm = algId;
    return algId;
}

DWORD get_exch_strength(const KvSSPContext *context) {
    const PCCERT_CONTEXT certificate =
        context->serverSide != 0 ? context->session->credentials->certificate : context->session->peerCertificate;
    constexpr DWORD kWithoutKey = 2048;
    if (certificate == nullptr) return kWithoutKey;
    const CERT_PUBLIC_KEY_INFO &info = certificate->pCertInfo->SubjectPublicKeyInfo;
    // The modulus length is the RSAPUBKEY's bitlen, after the 8-byte BLOBHEADER and the magic.
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, info.PublicKey.pbData, info.PublicKey.cbData, 0, nullptr,
                           &size) ||
        size < 16)
        return kWithoutKey;
    std::vector<BYTE> blob(size);
    if (!CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, info.PublicKey.pbData, info.PublicKey.cbData, 0,
                           blob.data(), &size) ||
        size < 16)
        return kWithoutKey;
    const DWORD bits =
        static_cast<DWORD>(blob[12]) | blob[13] << 8 | blob[14] << 16 | static_cast<DWORD>(blob[15]) << 24;
    return bits / 128 * 128;
}

namespace {

// The operations of a GOST kind: the key agreement giving the KEK, and the body built from the own public key,
// the KEK and the premaster secret exported under it.
using Agreement = SECURITY_STATUS (*)(KvSSPContext *context, HCRYPTKEY own, const CERT_PUBLIC_KEY_INFO *peer,
                                      const BYTE *sv, HCRYPTKEY *kek);
using BodyBuilder = BOOL (*)(ASN1CTXT *codec, void *value, KvSSPCredentials *credentials, HCRYPTKEY own, HCRYPTKEY kek,
                             const BYTE *blob, DWORD length, BOOL staticKey);

constexpr DWORD kKExp15Header = 16;

// The KEK of the GR 34.12 suites (KEG): the agreement under the UKM from SV, for a 256-bit key followed by the
// KDF_TREE step with the seed from SV; its IV from SV's last bytes.
SECURITY_STATUS PerformVKOGR3412(KvSSPContext *context, HCRYPTKEY own, const CERT_PUBLIC_KEY_INFO *peer, const BYTE *sv,
                                 HCRYPTKEY *kek) {
    KvSSPCredentials *credentials = context->session->credentials;
    const ALG_ID exchange = context->session->suite->exchangeKey;
    *kek = 0;
    KeyGuard agreement{credentials, __func__};
    ssl_log_public_key_from_cert(context, peer);
    if (!SSPKvImportPublicKeyInfoEx(credentials->provider, peer, own, &agreement.key))
        return CspFailure(__func__, " SSPKvImportPublicKeyInfoEx failed!");
    BYTE ukm[16];
    bool zero = true;
    for (int i = 0; i < 16; ++i) {
        ukm[i] = sv[15 - i];
        zero = zero && ukm[i] == 0;
    }
    if (zero) ukm[0] = 1;
    const CRYPT_DATA_BLOB ukmBlob{sizeof ukm, ukm};
    ALG_ID ownAlg = 0;
    DWORD algLength = sizeof ownAlg;
    if (!SSPKvSetKeyParam(credentials, agreement.key, KP_IV_EX, reinterpret_cast<const BYTE *>(&ukmBlob), 0) ||
        !SSPKvGetKeyParam(credentials, own, KP_ALGID, reinterpret_cast<BYTE *>(&ownAlg), &algLength, 0))
        return CspFailure(__func__, " SSPKvSetKeyParam failed!");
    if (ownAlg == CALG_DH_GR3410_12_512_SF || ownAlg == CALG_DH_GR3410_12_512_EPHEM || ownAlg == CALG_GR3410EL_12_512) {
        // The agreement key itself becomes the KEK (a copy would serve alike, but a key that still holds its
        // agreement's key pairs cannot be copied).
        const ALG_ID wide = CALG_SYMMETRIC_512;
        if (!SSPKvSetKeyParam(credentials, agreement.key, KP_ALGID, reinterpret_cast<const BYTE *>(&wide), 0))
            return CspFailure(__func__, " SSPKvSetKeyParam failed!");
        *kek = agreement.key;
        agreement.key = 0;
    } else {
        const ALG_ID agreed = CALG_G28147;
        BYTE blob[48] = {0x72, 0x20};
        const DWORD words[7] = {CALG_SYMMETRIC_512, CALG_DIVERS_KDF_TREE, 1, 512, 1, 8, 8};
        for (int w = 0; w < 7; ++w)
            for (int b = 0; b < 4; ++b) blob[4 + 4 * w + b] = static_cast<BYTE>(words[w] >> (8 * b));
        std::memcpy(blob + 32, sv + 16, 8);
        std::memcpy(blob + 40, "kdf tree", 8);
        if (!SSPKvSetKeyParam(credentials, agreement.key, KP_ALGID, reinterpret_cast<const BYTE *>(&agreed), 0) ||
            !SSPKvImportKey(credentials, blob, sizeof blob, agreement.key, 0, kek)) {
            *kek = 0;
            return CspFailure(__func__, " KDF_TREE failed!");
        }
    }
    const CRYPT_DATA_BLOB iv{exchange == CALG_KEXP15_KUZNYECHIK ? 8u : 4u, const_cast<BYTE *>(sv + 24)};
    if (!SSPKvSetKeyParam(credentials, *kek, KP_ALGID, reinterpret_cast<const BYTE *>(&exchange), 0) ||
        !SSPKvSetKeyParam(credentials, *kek, KP_IV_EX, reinterpret_cast<const BYTE *>(&iv), 0)) {
        SSPKvDestroyKey(credentials, *kek);
        *kek = 0;
        return CspFailure(__func__, " SSPKvSetKeyParam failed!");
    }
    return SEC_E_OK;
}

// PSEXP (the wrapped premaster and its MAC from the KExp15 blob) and the ephemeral key; no UKM.
BOOL BuildClientKeyExchangeDataGR3412(ASN1CTXT *codec, void *value, KvSSPCredentials *, HCRYPTKEY own, HCRYPTKEY,
                                      const BYTE *blob, DWORD length, BOOL) {
    auto *transport = static_cast<ASN1T_GostR3410_GostR3412_KeyTransport *>(value);
    ASN1T_GostKeyTransportKExp15 exported{};
    if (length <= kKExp15Header || xd_setp(codec, blob + kKExp15Header, length - kKExp15Header) != 0 ||
        asn1D_GostKeyTransportKExp15(codec, &exported, ASN1EXPL, 0) != 0)
        return FALSE;
    const DWORD total = exported.encryptedKey.numocts + exported.mac.numocts;
    auto *psexp = static_cast<BYTE *>(rtMemHeapAlloc(codec, total));
    if (psexp == nullptr) return FALSE;
    std::memcpy(psexp, exported.encryptedKey.data, exported.encryptedKey.numocts);
    std::memcpy(psexp + exported.encryptedKey.numocts, exported.mac.data, exported.mac.numocts);
    transport->encryptedKey.numocts = total;
    transport->encryptedKey.data = psexp;
    transport->m.ukmPresent = 0;
    return SSPKvExportSubjectPublicKeyInfo(codec, own, &transport->ephemeralPublicKey);
}

// The GOST 28147-89 transport: wrapped key and MAC from the SIMPLEBLOB, the KEK's S-box, the UKM and, unless the
// certificate's key took part, the ephemeral key.
BOOL BuildClientKeyExchangeDataG28147(ASN1CTXT *codec, void *value, KvSSPCredentials *credentials, HCRYPTKEY own,
                                      HCRYPTKEY kek, const BYTE *blob, DWORD length, BOOL staticKey) {
    if (length != kSimpleBlobLength) return FALSE;
    ASN1T_GostR3410_KeyTransport &transport = static_cast<ASN1T_TLSGostKeyTransportBlob *>(value)->keyBlob;
    transport.sessionEncryptedKey.encryptedKey.numocts = 32;
    std::memcpy(transport.sessionEncryptedKey.encryptedKey.data, blob + 24, 32);
    transport.sessionEncryptedKey.macKey.numocts = 4;
    std::memcpy(transport.sessionEncryptedKey.macKey.data, blob + 56, 4);
    transport.m.transportParametersPresent = 1;
    ASN1T_GostR3410_TransportParameters &parameters = transport.transportParameters;
    parameters.ukm.numocts = 8;
    std::memcpy(parameters.ukm.data, blob + 16, 8);
    if (!SSPKvExportOIDKeyParam(credentials, kek, KP_CIPHEROID, &parameters.encryptionParamSet)) return FALSE;
    parameters.m.ephemeralPublicKeyPresent = staticKey ? 0 : 1;
    return staticKey || SSPKvExportSubjectPublicKeyInfo(codec, own, &parameters.ephemeralPublicKey);
}

// The common client routine of both GOST kinds: the own key (the certificate's, or an ephemeral one on the
// server key's parameter set), the agreement, the premaster exported under the KEK, and the body built.
SECURITY_STATUS ssl3_ecdh_client_key_exchange_internal(ASN1CTXT *codec, BodyBuilder build, Agreement agree,
                                                       KvSSPCredentials *keyCredentials, HCRYPTKEY premaster,
                                                       PCCERT_CONTEXT server, void *value, const BYTE *sv,
                                                       BOOL staticKey,
                                                       const ASN1T_GostR3410_2012_PublicKeyParameters *parameters,
                                                       KvSSPContext *context) {
    KvSSPCredentials *credentials = keyCredentials;
    KeyGuard own{credentials, __func__}, kek{credentials, __func__};
    if (staticKey) {
        if (!CryptGetUserKey(credentials->keyProvider != 0 ? credentials->keyProvider : credentials->provider,
                             AT_KEYEXCHANGE, &own.key))
            return CspFailure(__func__, " CryptGetUserKey failed!");
        ssl_log_asymmetric_key(context, own.key, "Client static", true);
    } else {
        const ALG_ID serverAlg = OID_2_ALGID(KeyOid(server));
        ALG_ID ephemeralAlg = 0;
        if (serverAlg == CALG_GR3410EL)
            ephemeralAlg = 0xAA25;
        else if (serverAlg == CALG_GR3410EL_12_512)
            ephemeralAlg = CALG_DH_GR3410_12_512_EPHEM;
        else if (serverAlg == CALG_GR3410EL_12_256)
            ephemeralAlg = CALG_DH_GR3410_12_256_EPHEM;
        if (ephemeralAlg == 0) {
            TraceError(__func__, " unsupported public key algorithm!");
            AddToMessageLog(FALSE, kEventServerKeyAlgorithm, 0, 0, nullptr, nullptr);
            return SEC_E_ALGORITHM_MISMATCH;
        }
        if (!SSPKvGenKey(credentials, ephemeralAlg, CRYPT_EXPORTABLE | CRYPT_PREGEN, &own.key) ||
            !SSPKvImportOIDKeyParam(credentials, own.key, KP_DHOID, &parameters->publicKeyParamSet))
            return CspFailure(__func__, " ephemeral key failed!");
        if (ephemeralAlg == CALG_DH_EL_EPHEM) {
            if (!parameters->m.digestParamSetPresent) {
                TraceError(__func__, "digestParamSet does not present in publicKeyParameters");
                return SEC_E_INTERNAL_ERROR;
            }
            if (!SSPKvImportOIDKeyParam(credentials, own.key, kKpHashOid, &parameters->digestParamSet))
                return CspFailure(__func__, " ephemeral key failed!");
        }
        if (!SSPKvSetKeyParam(credentials, own.key, KP_X, nullptr, 0))
            return CspFailure(__func__, " ephemeral key failed!");
        ssl_log_asymmetric_key(context, own.key, "Client ephemeral", false);
    }
    if (agree(context, own.key, &server->pCertInfo->SubjectPublicKeyInfo, sv, &kek.key) != SEC_E_OK) {
        TraceError(__func__, " PerformDiffieHellman() failed!");
        return SEC_E_INTERNAL_ERROR;
    }
    TlsLogLabel(context, "hash(client_random, server_random)");
    DWORD blobLength = 0;
    if (!SSPKvExportKey(credentials, premaster, kek.key, SIMPLEBLOB, 0, nullptr, &blobLength) || blobLength == 0)
        return CspFailure(__func__, " SSPKvExportKey failed!");
    std::vector<BYTE> blob(blobLength);
    if (!SSPKvExportKey(credentials, premaster, kek.key, SIMPLEBLOB, 0, blob.data(), &blobLength))
        return CspFailure(__func__, " SSPKvExportKey failed!");
    ssl_log_symmetric_key(context, kek.key, "Common exchange key");
    const BOOL built = build(codec, value, credentials, own.key, kek.key, blob.data(), blobLength, staticKey);
    zt::SecureWipe(blob.data(), blob.size());
    if (!built) {
        TraceError(__func__, " building the key exchange failed!");
        AddToMessageLog(FALSE, kEventAsn1, 0, 0, nullptr, nullptr);
        return SEC_E_ENCRYPT_FAILURE;
    }
    TlsLogLabel(context, "premastersecret encrypted on exchange key");
    return SEC_E_OK;
}

// The server key's parameters and a fresh premaster secret: the first steps of both GOST kinds.
SECURITY_STATUS PrepareGostExchange(KvSSPContext *context, ASN1CTXT *codec,
                                    ASN1T_GostR3410_2012_PublicKeyParameters *parameters) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    // A key of another kind (RSA, ECDSA) cannot take part in the agreement: an algorithm mismatch, found before its
    // parameters are read as GOST ones.
    const ALG_ID serverAlg = OID_2_ALGID(KeyOid(session->peerCertificate));
    if (serverAlg != CALG_GR3410EL && serverAlg != CALG_GR3410EL_12_256 && serverAlg != CALG_GR3410EL_12_512) {
        TraceError("ssl3_ecdh_client_key_exchange_internal", " unsupported public key algorithm!");
        AddToMessageLog(FALSE, kEventServerKeyAlgorithm, 0, 0, nullptr, nullptr);
        return SEC_E_ALGORITHM_MISMATCH;
    }
    if (!DecodeKeyParameters(codec, session->peerCertificate, parameters)) {
        TraceError("CertGetPublicKeyParameters", " CertGetPublicKeyParameters failed");
        AddToMessageLog(FALSE, kEventPublicKey, 0, 0, nullptr, nullptr);
        return SEC_E_INTERNAL_ERROR;
    }
    if (session->premasterSecret != 0) SSPKvDestroyKey(credentials, session->premasterSecret);
    session->premasterSecret = 0;
    if (!SSPKvGenKey(credentials, CALG_TLS1_MASTER, (256u << 16) | CRYPT_EXPORTABLE, &session->premasterSecret))
        return CspFailure(__func__, " SSPKvGenKey (premaster) failed!");
    ssl_log_symmetric_key(context, session->premasterSecret, "PreMasterSecret");
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS send_client_key_exchange_gr3412(KvSSPContext *context) {
    BYTE sv[64];
    DWORD svLength = sizeof sv;
    if (CalculateSV(context, sv, &svLength) != SEC_E_OK || svLength < 32) return SEC_E_ENCRYPT_FAILURE;
    return send_client_key_exchange_gr3412_sv(context, sv);
}

SECURITY_STATUS send_client_key_exchange_gr3412_sv(KvSSPContext *context, const BYTE *sv) {
    KvSSPSession *session = context->session;
    ASN1ScopedContext codec;
    if (!codec.ready()) return SEC_E_INTERNAL_ERROR;
    ASN1T_GostR3410_2012_PublicKeyParameters parameters{};
    SECURITY_STATUS status = PrepareGostExchange(context, codec.get(), &parameters);
    if (status != SEC_E_OK) return status;
    ASN1T_GostR3410_GostR3412_KeyTransport value{};
    status = ssl3_ecdh_client_key_exchange_internal(codec.get(), BuildClientKeyExchangeDataGR3412, PerformVKOGR3412,
                                                    session->credentials, session->premasterSecret,
                                                    session->peerCertificate, &value, sv, FALSE, &parameters, context);
    if (status != SEC_E_OK) return status;
    context->handshakeFlags &= ~kHsStaticKey;
    int length = -1;
    if (xe_setp(codec.get(), nullptr, 0) == 0)
        length = asn1E_GostR3410_GostR3412_KeyTransport(codec.get(), &value, ASN1EXPL);
    if (length <= 0) {
        TraceError(__func__, " asn1E_GostR3410_GostR3412_KeyTransport failed");
        AddToMessageLog(FALSE, kEventAsn1, 0, 0, nullptr, nullptr);
        return SEC_E_INTERNAL_ERROR;
    }
    return ssl3_put_message(context, xe_getp(codec.get()), static_cast<DWORD>(length), kClientKeyExchange);
}

namespace {

// Whether the client's certificate key may take part in the exchange itself: allowed by the credentials, a
// certificate sent, its key an exchange key on the server key's algorithm and parameters, and a key usage (when it
// has one) that allows key agreement or key encipherment.
bool StaticKeyAllowed(const KvSSPContext *context) {
    const KvSSPSession *session = context->session;
    const KvSSPCredentials *credentials = session->credentials;
    const PCCERT_CONTEXT own = credentials->certificate, server = session->peerCertificate;
    if ((credentials->flags & kCredClientFixedDh) == 0 || (context->handshakeFlags & kHsClientAuth) == 0 ||
        own == nullptr || server == nullptr || credentials->keySpec != AT_KEYEXCHANGE)
        return false;
    const CRYPT_ALGORITHM_IDENTIFIER &a = own->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    const CRYPT_ALGORITHM_IDENTIFIER &b = server->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    if (!Is(a.pszObjId, b.pszObjId) || a.Parameters.cbData != b.Parameters.cbData ||
        (a.Parameters.cbData != 0 && std::memcmp(a.Parameters.pbData, b.Parameters.pbData, a.Parameters.cbData) != 0))
        return false;
    BYTE usage = 0;
    return !CertGetIntendedKeyUsage(kEncoding, own->pCertInfo, &usage, 1) || (usage & 0x28) != 0;
}

// The premaster secret carried from the package provider into the certificate's container under a transfer key
// both derive from SV.
SECURITY_STATUS MovePremasterToContainer(KvSSPContext *context, const BYTE *sv, DWORD svLength, HCRYPTKEY *moved) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    KeyGuard packageSide{credentials, __func__}, containerSide{credentials, __func__};
    packageSide.key = create_inter_provider_key(credentials->provider, sv, svLength);
    containerSide.key = create_inter_provider_key(credentials->keyProvider, sv, svLength);
    if (packageSide.key == 0 || containerSide.key == 0) return SEC_E_INTERNAL_ERROR;
    DWORD length = 0;
    if (!SSPKvExportKey(credentials, session->premasterSecret, packageSide.key, SIMPLEBLOB, 0, nullptr, &length) ||
        length == 0)
        return CspFailure("export_premaster_from_lsa", " SSPKvExportKey failed!");
    std::vector<BYTE> blob(length);
    const bool done =
        SSPKvExportKey(credentials, session->premasterSecret, packageSide.key, SIMPLEBLOB, 0, blob.data(), &length) &&
        CryptImportKey(credentials->keyProvider, blob.data(), length, containerSide.key, CRYPT_EXPORTABLE, moved);
    zt::SecureWipe(blob.data(), blob.size());
    if (!done) return CspFailure("import_premaster_to_userspace", " CryptImportKey failed!");
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS send_client_key_exchange_g28147(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    const BOOL staticKey = StaticKeyAllowed(context) ? TRUE : FALSE;
    if (staticKey)
        context->handshakeFlags |= kHsStaticKey;
    else
        context->handshakeFlags &= ~kHsStaticKey;
    BYTE sv[64];
    DWORD svLength = sizeof sv;
    if (CalculateSV(context, sv, &svLength) != SEC_E_OK || svLength < 8) return SEC_E_INTERNAL_ERROR;
    ASN1ScopedContext codec;
    if (!codec.ready()) return SEC_E_INTERNAL_ERROR;
    ASN1T_GostR3410_2012_PublicKeyParameters parameters{};
    SECURITY_STATUS status = PrepareGostExchange(context, codec.get(), &parameters);
    if (status != SEC_E_OK) return status;
    // The static key agrees inside its container: the premaster goes there first.
    KeyGuard moved{credentials, __func__};
    if (staticKey && credentials->keyProvider != 0 &&
        (status = MovePremasterToContainer(context, sv, svLength, &moved.key)) != SEC_E_OK)
        return status;
    ASN1T_TLSGostKeyTransportBlob value{};
    status = ssl3_ecdh_client_key_exchange_internal(
        codec.get(), BuildClientKeyExchangeDataG28147, PerformVKOG28147, credentials,
        moved.key != 0 ? moved.key : session->premasterSecret, session->peerCertificate, &value, sv, staticKey,
        &parameters, context);
    if (status != SEC_E_OK) return status;
    int length = -1;
    if (xe_setp(codec.get(), nullptr, 0) == 0) length = asn1E_TLSGostKeyTransportBlob(codec.get(), &value, ASN1EXPL);
    if (length <= 0) {
        TraceError(__func__, " asn1E_TLSGostKeyTransportBlob failed");
        AddToMessageLog(FALSE, kEventAsn1, 0, 0, nullptr, nullptr);
        return SEC_E_ENCRYPT_FAILURE;
    }
    TlsLogLabel(context, "\nclient key exchange");
    return ssl3_put_message(context, xe_getp(codec.get()), static_cast<DWORD>(length), kClientKeyExchange);
}

SECURITY_STATUS send_client_key_exchange_rsa(KvSSPContext *context) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    // A server that picked an RSA suite over a key of another kind would have the premaster wrapped under
    // that key in a form it cannot read.
    if (!Is(KeyOid(session->peerCertificate), "1.2.840.113549.1.1.1")) {
        TraceError(__func__, " unsupported public key algorithm!");
        return SEC_E_ALGORITHM_MISMATCH;
    }
    KeyGuard server{credentials, __func__};
    if (!CryptImportPublicKeyInfo(credentials->provider, kEncoding,
                                  &session->peerCertificate->pCertInfo->SubjectPublicKeyInfo, &server.key))
        return CspFailure(__func__, " CryptImportPublicKeyInfo failed!");
    if (session->premasterSecret != 0) SSPKvDestroyKey(credentials, session->premasterSecret);
    session->premasterSecret = 0;
    if (!SSPKvGenKey(credentials, CALG_TLS1_MASTER, CRYPT_EXPORTABLE, &session->premasterSecret))
        return CspFailure(__func__, " SSPKvGenKey (premaster) failed!");
    ssl_log_symmetric_key(context, session->premasterSecret, "PreMasterSecret");
    // The server checks the version in the premaster's leading bytes against the ClientHello's, not the
    // negotiated one, so that a downgrade shows (RFC 5246 7.4.7.1).
    const DWORD version = session->offeredVersion;
    if (!SSPKvSetKeyParam(credentials, session->premasterSecret, KP_HIGHEST_VERSION,
                          reinterpret_cast<const BYTE *>(&version), 0))
        return CspFailure(__func__, " SSPKvSetKeyParam (KP_HIGHEST_VERSION) failed!");
    DWORD blobLength = 0;
    if (!SSPKvExportKey(credentials, session->premasterSecret, server.key, SIMPLEBLOB, 0, nullptr, &blobLength))
        return CspFailure(__func__, " SSPKvExportKey failed!");
    // The length field has two bytes: a key longer than 65535 bytes cannot be sent.
    if (blobLength <= kSimpleBlobHeader || blobLength - kSimpleBlobHeader > 0xFFFF) {
        TraceError(__func__, " wrong SIMPLEBLOB length!");
        return SEC_E_INTERNAL_ERROR;
    }
    std::vector<BYTE> blob(blobLength);
    if (!SSPKvExportKey(credentials, session->premasterSecret, server.key, SIMPLEBLOB, 0, blob.data(), &blobLength) ||
        blobLength <= kSimpleBlobHeader || blobLength > blob.size())
        return CspFailure(__func__, " SSPKvExportKey failed!");
    const DWORD cipherLength = blobLength - kSimpleBlobHeader;
    std::vector<BYTE> body(2 + cipherLength);
    body[0] = static_cast<BYTE>(cipherLength >> 8);
    body[1] = static_cast<BYTE>(cipherLength);
    memcpy_rev(body.data() + 2, blob.data() + kSimpleBlobHeader, cipherLength);
    context->handshakeFlags &= ~kHsStaticKey;
    return ssl3_put_message(context, body.data(), static_cast<DWORD>(body.size()), kClientKeyExchange);
}

namespace {

constexpr DWORD kKExp15Version = 0x21;
constexpr DWORD kKExp15Magic = 0x374A51FF;
constexpr DWORD kGostBlobVersion = 0x20;
constexpr DWORD kGostBlobMagic = 0x374A51FD;
constexpr DWORD kRsaBlobVersion = 2;
constexpr DWORD kPremasterBytes = 32;

void PutWord(BYTE *at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

// The 16-byte head of a wrapped premaster blob: type, version, the wrapped algorithm, the magic, the KEK's algorithm.
void PutBlobHead(BYTE *blob, DWORD version, DWORD magic, ALG_ID kekAlg) {
    std::memset(blob, 0, 16);
    blob[0] = SIMPLEBLOB;
    blob[1] = static_cast<BYTE>(version);
    PutWord(blob + 4, CALG_TLS1_MASTER);
    PutWord(blob + 8, magic);
    PutWord(blob + 12, kekAlg);
}

SECURITY_STATUS DecryptFailure(const char *function, const char *text, DWORD event) {
    TraceError(function, "%s", text);
    if (event != 0) AddToMessageLog(FALSE, event, 0, GetLastError(), nullptr, nullptr);
    return SEC_E_DECRYPT_FAILURE;
}

// The parameters of the server key's algorithm, which an ephemeral key without parameters shares.
const CRYPT_OBJID_BLOB *OwnKeyParameters(const KvSSPCredentials *credentials) {
    return credentials->certificate != nullptr
               ? &credentials->certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters
               : nullptr;
}

void RequireCertificateVerify(KvSSPContext *context) {
    if (context->clientAuthentication != 0 && context->session->peerCertificate != nullptr)
        context->handshakeFlags |= kHsCertificateVerify;
}

}  // namespace

SECURITY_STATUS extract_premaster_gr3412(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    ASN1ScopedContext codec;
    if (!codec.ready()) return SEC_E_INTERNAL_ERROR;
    ASN1T_GostR3410_GostR3412_KeyTransport value{};
    if (xd_setp(codec.get(), data, length) != 0 ||
        asn1D_GostR3410_GostR3412_KeyTransport(codec.get(), &value, ASN1EXPL, 0) != 0)
        return DecryptFailure(__func__, " asn1D_PSKeyTransport failed", kEventAsn1);
    // The wrapped key takes the first 32 bytes, its MAC the rest: nothing after them is no MAC at all.
    if (value.encryptedKey.numocts <= kPremasterBytes) return DecryptFailure(__func__, " invalid PSEXP length", 0);
    CERT_PUBLIC_KEY_INFO peer{};
    if (!pubKeyInfo2CertPubKeyInfo(&value.ephemeralPublicKey, OwnKeyParameters(credentials), &peer))
        return DecryptFailure(__func__, " pubKeyInfo2CertPubKeyInfo failed", kEventPublicKey);
    struct OidText {
        char *text;
        ~OidText() { KvSUPFreeMemory(text); }
    } oid{peer.Algorithm.pszObjId};
    BYTE sv[64];
    DWORD svLength = sizeof sv;
    if (CalculateSV(context, sv, &svLength) != SEC_E_OK || svLength < 32) return SEC_E_DECRYPT_FAILURE;
    KeyGuard kek{credentials, __func__};
    if (PerformVKOGR3412(context, own, &peer, sv, &kek.key) != SEC_E_OK) return SEC_E_DECRYPT_FAILURE;
    RequireCertificateVerify(context);
    ssl_log_symmetric_key(context, kek.key, "Common exchange key");
    const ALG_ID exchange = session->suite->exchangeKey;
    ASN1T_GostKeyTransportKExp15 exported{};
    exported.iv = {exchange == CALG_KEXP15_KUZNYECHIK ? 8u : 4u, sv + 24};
    exported.encryptedKey = {kPremasterBytes, value.encryptedKey.data};
    exported.mac = {value.encryptedKey.numocts - kPremasterBytes, value.encryptedKey.data + kPremasterBytes};
    int encoded = -1;
    if (xe_setp(codec.get(), nullptr, 0) == 0) encoded = asn1E_GostKeyTransportKExp15(codec.get(), &exported, ASN1EXPL);
    if (encoded <= 0) {
        TraceError(__func__, " asn1E_GostKeyTransportKExp15 failed");
        AddToMessageLog(FALSE, kEventAsn1, 0, 0, nullptr, nullptr);
        return SEC_E_INTERNAL_ERROR;
    }
    std::vector<BYTE> blob(kKExp15Header + static_cast<DWORD>(encoded));
    PutBlobHead(blob.data(), kKExp15Version, kKExp15Magic, exchange);
    std::memcpy(blob.data() + kKExp15Header, xe_getp(codec.get()), static_cast<size_t>(encoded));
    if (!SSPKvImportKey(credentials, blob.data(), static_cast<DWORD>(blob.size()), kek.key, CRYPT_EXPORTABLE,
                        &session->premasterSecret)) {
        session->premasterSecret = 0;
        return DecryptFailure(__func__, " ImportKey failed!", kEventPremasterImport);
    }
    ssl_log_symmetric_key(context, session->premasterSecret, "PreMasterSecret");
    return SEC_E_OK;
}

SECURITY_STATUS extract_premaster_g28147(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    ASN1ScopedContext codec;
    if (!codec.ready()) return SEC_E_INTERNAL_ERROR;
    ASN1T_TLSGostKeyTransportBlob value{};
    if (xd_setp(codec.get(), data, length) != 0 || asn1D_TLSGostKeyTransportBlob(codec.get(), &value, ASN1EXPL, 0) != 0)
        return DecryptFailure(__func__, " asn1D_TLSGostKeyTransportBlob failed", kEventAsn1);
    const ASN1T_GostR3410_KeyTransport &transport = value.keyBlob;
    if (!transport.m.transportParametersPresent) return DecryptFailure(__func__, " no transportParameters!", 0);
    const ASN1T_GostR3410_TransportParameters &parameters = transport.transportParameters;
    CERT_PUBLIC_KEY_INFO peer{};
    char *oid = nullptr;
    const bool ephemeral = parameters.m.ephemeralPublicKeyPresent != 0;
    if (ephemeral) {
        if (!pubKeyInfo2CertPubKeyInfo(&parameters.ephemeralPublicKey, OwnKeyParameters(credentials), &peer))
            return DecryptFailure(__func__, " pubKeyInfo2CertPubKeyInfo failed", kEventPublicKey);
        oid = peer.Algorithm.pszObjId;
    } else if ((credentials->flags & kCredServerFixedDh) == 0) {
        TraceError(__func__, "(%c): Fixed DH disabled!", 's');
        return SEC_E_CERT_UNKNOWN;
    } else if (session->peerCertificate == nullptr) {
        return DecryptFailure(__func__, "(s): no client pubkey!", 0);
    } else {
        peer = session->peerCertificate->pCertInfo->SubjectPublicKeyInfo;
    }
    struct OidText {
        char *text;
        ~OidText() { KvSUPFreeMemory(text); }
    } oidText{oid};
    BYTE sv[64];
    DWORD svLength = sizeof sv;
    if (CalculateSV(context, sv, &svLength) != SEC_E_OK || svLength < 8) return SEC_E_DECRYPT_FAILURE;
    KeyGuard kek{credentials, __func__};
    if (PerformVKOG28147(context, own, &peer, sv, &kek.key) != SEC_E_OK) return SEC_E_DECRYPT_FAILURE;
    if (!SSPKvImportOIDKeyParam(credentials, kek.key, KP_CIPHEROID, &parameters.encryptionParamSet)) {
        TraceError(__func__, " SetKeyParam (KP_CIPHEROID) failed (%lx)!", static_cast<unsigned long>(GetLastError()));
        return SEC_E_DECRYPT_FAILURE;
    }
    ssl_log_symmetric_key(context, kek.key, "Common exchange key");
    // The server's CertificateVerify flag shares its bit with the client's static-key flag, so the use of the
    // client's own key is marked apart.
    if (ephemeral) {
        RequireCertificateVerify(context);
        context->handshakeFlags &= ~kHsPeerStaticKey;
    } else {
        context->handshakeFlags |= kHsPeerStaticKey;
    }
    const ASN1T_Gost28147_89_EncryptedKey &wrapped = transport.sessionEncryptedKey;
    if (parameters.ukm.numocts != 8 || wrapped.encryptedKey.numocts != 32 || wrapped.macKey.numocts != 4 ||
        wrapped.m.maskKeyPresent)
        return DecryptFailure("import_premaster_g28147", " invalid key exchange!", kEventProtocolError);
    if (std::memcmp(parameters.ukm.data, sv, 8) != 0) {
        TraceError("import_premaster_g28147", " incorrect SV!");
        AddToMessageLog(FALSE, kEventProtocolError, 0, static_cast<DWORD>(SEC_E_MESSAGE_ALTERED), nullptr, nullptr);
        return SEC_E_MESSAGE_ALTERED;
    }
    TlsLogLabel(context, "hash(client_random, server_random)");
    BYTE blob[kSimpleBlobLength];
    PutBlobHead(blob, kGostBlobVersion, kGostBlobMagic, CALG_G28147);
    std::memcpy(blob + 16, parameters.ukm.data, 8);
    std::memcpy(blob + 24, wrapped.encryptedKey.data, 32);
    std::memcpy(blob + 56, wrapped.macKey.data, 4);
    const BOOL imported =
        SSPKvImportKey(credentials, blob, sizeof blob, kek.key, CRYPT_EXPORTABLE, &session->premasterSecret);
    zt::SecureWipe(blob, sizeof blob);
    if (!imported) {
        session->premasterSecret = 0;
        TraceError(__func__, " ImportKey failed (%lx)!", static_cast<unsigned long>(GetLastError()));
        return SEC_E_DECRYPT_FAILURE;
    }
    ssl_log_symmetric_key(context, session->premasterSecret, "PreMasterSecret");
    return SEC_E_OK;
}

SECURITY_STATUS extract_premaster_rsa(KvSSPContext *context, HCRYPTKEY own, const BYTE *data, DWORD length) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *credentials = session->credentials;
    if (credentials->providerVersion < 0x500) return SEC_E_INTERNAL_ERROR;
    if (length <= 1 || (static_cast<DWORD>(data[0]) << 8 | data[1]) != length - 2) return SEC_E_ILLEGAL_MESSAGE;
    RequireCertificateVerify(context);
    // The stand-in premaster is made before the import is tried, and a failed import is neither traced nor
    // logged: whatever shows only on failure would time the padding check. A wrong premaster then fails Finished.
    HCRYPTKEY standIn = 0;
    const DWORD version = session->offeredVersion;
    if (!SSPKvGenKey(credentials, CALG_TLS1_MASTER, 0, &standIn) ||
        !SSPKvSetKeyParam(credentials, standIn, KP_HIGHEST_VERSION, reinterpret_cast<const BYTE *>(&version), 0)) {
        if (standIn != 0) SSPKvDestroyKey(credentials, standIn);
        return CspFailure(__func__, " random premaster failed!");
    }
    ALG_ID ownAlg = CALG_RSA_KEYX;
    DWORD algLength = sizeof ownAlg;
    SSPKvGetKeyParam(credentials, own, KP_ALGID, reinterpret_cast<BYTE *>(&ownAlg), &algLength, 0);
    const DWORD cipherLength = length - 2;
    std::vector<BYTE> blob(kSimpleBlobHeader + cipherLength);
    blob[0] = SIMPLEBLOB;
    blob[1] = kRsaBlobVersion;
    PutWord(blob.data() + 4, CALG_TLS1_MASTER);
    PutWord(blob.data() + 8, ownAlg);
    memcpy_rev(blob.data() + kSimpleBlobHeader, data + 2, cipherLength);
    HCRYPTKEY imported = 0;
    if (SSPKvImportKey(credentials, blob.data(), static_cast<DWORD>(blob.size()), own, CRYPT_EXPORTABLE, &imported)) {
        SSPKvDestroyKey(credentials, standIn);
        session->premasterSecret = imported;
    } else {
        session->premasterSecret = standIn;
    }
    ssl_log_symmetric_key(context, session->premasterSecret, "PreMasterSecret");
    return SEC_E_OK;
}

}  // namespace zt::ssp
