// The attribute queries of a security context and of credentials: sizes for message protection, the peer's
// and the own certificate, protocol, suite, algorithms and strengths, session, channel bindings, the
// negotiated application protocol, the EAP key block and the signature pairs. They change nothing; what they
// hand out is allocated by the package and freed with FreeContextBuffer (certificate contexts by the caller).
#include <cstring>
#include <cwchar>

#include <secmem/secmem.h>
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

constexpr DWORD kNameFlags = 0x20000003u;  // X.500 names without "+" joins
constexpr uint64_t kLifespan = 73425ull << 32;  // 100-ns units
constexpr unsigned long kAttributeZeroWord = 109;
constexpr unsigned long kAttributeCredentials = 0x1001;
constexpr DWORD kBindingHeader = 64;

bool IsCbcSuite(const CipherSuite *suite) { return suite != nullptr && suite->blockRecords != 0; }

uint64_t Ticks(const FILETIME &time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

void PutTimeStamp(TimeStamp *stamp, uint64_t ticks) {
    stamp->LowPart = static_cast<unsigned long>(ticks & 0xFFFFFFFFu);
    stamp->HighPart = static_cast<long>(ticks >> 32);
}

SECURITY_STATUS Failed(SECURITY_STATUS status) {
    SetLastError(static_cast<DWORD>(status));
    TraceError("KvQueryContextAttributesA", "failed: LastError = 0x%.8X", GetLastError());
    return status;
}

void CopyWide(WCHAR *target, const wchar_t *text) {
    std::wcsncpy(target, text, SZ_ALG_MAX_SIZE - 1);
    target[SZ_ALG_MAX_SIZE - 1] = 0;
}

SECURITY_STATUS CertificateCopy(PCCERT_CONTEXT certificate, void *buffer) {
    if (certificate == nullptr) return SEC_E_NO_CREDENTIALS;
    auto *info = static_cast<SecPkgContext_RemoteCredentialInfo *>(buffer);
    auto *copy = static_cast<BYTE *>(KvSUPAllocMemory(certificate->cbCertEncoded));
    if (copy == nullptr) return Failed(SEC_E_INSUFFICIENT_MEMORY);
    std::memcpy(copy, certificate->pbCertEncoded, certificate->cbCertEncoded);
    std::memset(info, 0, sizeof *info);
    info->cbCertificateChain = certificate->cbCertEncoded;
    info->pbCertificateChain = copy;
    info->cCertificates = 1;
    return SEC_E_OK;
}

SECURITY_STATUS ContextCertificate(PCCERT_CONTEXT certificate, void *buffer) {
    if (certificate == nullptr) return SEC_E_NO_CREDENTIALS;
    SetLastError(0);
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(certificate);
    if (copy == nullptr)
        return Failed(GetLastError() != 0 ? static_cast<SECURITY_STATUS>(GetLastError()) : SEC_E_INTERNAL_ERROR);
    *static_cast<PCCERT_CONTEXT *>(buffer) = copy;
    return SEC_E_OK;
}

SECURITY_STATUS Binding(const ChannelBinding &binding, void *buffer) {
    if (binding.data == nullptr || binding.length < kBindingHeader ||
        reinterpret_cast<const SEC_CHANNEL_BINDINGS *>(binding.data)->cbApplicationDataLength == 0)
        return Failed(SEC_E_UNSUPPORTED_FUNCTION);
    const auto *header = reinterpret_cast<const SEC_CHANNEL_BINDINGS *>(binding.data);
    const DWORD length = kBindingHeader + static_cast<DWORD>(header->cbApplicationDataLength);
    if (length > binding.length) return Failed(SEC_E_INTERNAL_ERROR);
    auto *copy = static_cast<BYTE *>(KvSUPAllocMemory(length));
    if (copy == nullptr) return Failed(SEC_E_INSUFFICIENT_MEMORY);
    std::memcpy(copy, binding.data, length);
    auto *out = static_cast<SecPkgContext_Bindings *>(buffer);
    out->BindingsLength = length;
    out->Bindings = reinterpret_cast<SEC_CHANNEL_BINDINGS *>(copy);
    return SEC_E_OK;
}

SECURITY_STATUS Names(const KvSSPSession *session, void *buffer) {
    if (session->peerCertificate == nullptr) return SEC_E_NO_CREDENTIALS;
    CERT_NAME_BLOB *subject = &session->peerCertificate->pCertInfo->Subject;
    const DWORD size = CertNameToStrA(X509_ASN_ENCODING, subject, kNameFlags, nullptr, 0);
    if (size == 0) return Failed(SEC_E_INTERNAL_ERROR);
    auto *text = static_cast<char *>(KvSUPAllocMemory(size));
    if (text == nullptr) return Failed(SEC_E_INSUFFICIENT_MEMORY);
    if (CertNameToStrA(X509_ASN_ENCODING, subject, kNameFlags, text, size) == 0) {
        KvSUPFreeMemory(text);
        return Failed(SEC_E_INTERNAL_ERROR);
    }
    static_cast<SecPkgContext_NamesA *>(buffer)->sUserName = text;
    return SEC_E_OK;
}

void Lifespan(const KvSSPContext *context, void *buffer) {
    const uint64_t start = Ticks(context->created);
    uint64_t expiry = start + kLifespan;
    for (PCCERT_CONTEXT certificate : {context->session->peerCertificate, context->session->credentials->certificate})
        if (certificate != nullptr && Ticks(certificate->pCertInfo->NotAfter) < expiry)
            expiry = Ticks(certificate->pCertInfo->NotAfter);
    auto *span = static_cast<SecPkgContext_Lifespan *>(buffer);
    PutTimeStamp(&span->tsStart, start);
    PutTimeStamp(&span->tsExpiry, expiry);
}

SECURITY_STATUS KeyInfo(const KvSSPSession *session, void *buffer) {
    const CipherSuite *suite = session->suite;
    if (suite == nullptr) return Failed(SEC_E_INTERNAL_ERROR);
    auto *info = static_cast<SecPkgContext_KeyInfoA *>(buffer);
    const ALG_ID signature = session->signatureAlgorithm;
    switch (signature) {
    case CALG_RSA_SIGN:
        info->sSignatureAlgorithmName = const_cast<SEC_CHAR *>("SHA-1");
        break;
    case CALG_GR3410EL_12_512:
        info->sSignatureAlgorithmName = const_cast<SEC_CHAR *>("GOST R 34.11 2012 512");
        break;
    case CALG_GR3410EL_12_256:
        info->sSignatureAlgorithmName = const_cast<SEC_CHAR *>("GOST R 34.11 2012 256");
        break;
    default:
        info->sSignatureAlgorithmName = const_cast<SEC_CHAR *>("GOST R 34.11");
    }
    const char *name = nullptr;
    unsigned long bits = 0;
    switch (suite->cipher) {
    case CALG_AES_128:
        name = "AES 128";
        bits = 128;
        break;
    case CALG_GR3412_2015_M:
        name = "GR 34.12-2015 Magma";
        bits = 256;
        break;
    case CALG_GR3412_2015_K:
        name = "GR 34.12-2015 Kuznyechik";
        bits = 256;
        break;
    case CALG_G28147:
        name = "GOST 28147-89";
        bits = 256;
        break;
    case CALG_AES_256:
        name = "AES 256";
        bits = 256;
        break;
    default:  // triple DES: 112 effective bits
        name = "3DES";
        bits = 112;
    }
    info->sEncryptAlgorithmName = const_cast<SEC_CHAR *>(name);
    info->KeySize = bits;
    info->SignatureAlgorithm = signature != 0 ? signature : CALG_GR3410EL;
    info->EncryptAlgorithm = suite->cipher;
    return SEC_E_OK;
}

void ApplicationProtocol(const KvSSPContext *context, void *buffer) {
    auto *protocol = static_cast<SecPkgContext_ApplicationProtocol *>(buffer);
    std::memset(protocol, 0, sizeof *protocol);
    const BYTE *selected = context->selectedAlpn;
    BYTE length = context->selectedAlpnLength;
    unsigned long extension = SecApplicationProtocolNegotiationExt_ALPN;
    if (selected == nullptr || length == 0) {
        selected = context->selectedNpn;
        length = context->selectedNpnLength;
        extension = SecApplicationProtocolNegotiationExt_NPN;
    }
    if (selected == nullptr || length == 0) return;
    protocol->ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
    protocol->ProtoNegoExt = extension;
    protocol->ProtocolIdSize = length;
    std::memcpy(protocol->ProtocolId, selected, length);
}

SECURITY_STATUS IssuerList(const KvSSPSession *session, void *buffer) {
    size_t total = sizeof(CERT_NAME_BLOB) * session->issuerCount;
    for (DWORD i = 0; i < session->issuerCount; ++i) total += session->issuers[i].cbData;
    auto *list = static_cast<SecPkgContext_IssuerListInfoEx *>(buffer);
    list->cIssuers = session->issuerCount;
    list->aIssuers = nullptr;
    if (session->issuerCount == 0) return SEC_E_OK;
    auto *entries = static_cast<CERT_NAME_BLOB *>(KvSUPAllocMemory(total));
    if (entries == nullptr) return Failed(SEC_E_INSUFFICIENT_MEMORY);
    BYTE *bytes = reinterpret_cast<BYTE *>(entries + session->issuerCount);
    for (DWORD i = 0; i < session->issuerCount; ++i) {
        entries[i].cbData = session->issuers[i].cbData;
        entries[i].pbData = bytes;
        std::memcpy(bytes, session->issuers[i].pbData, session->issuers[i].cbData);
        bytes += session->issuers[i].cbData;
    }
    list->aIssuers = entries;
    return SEC_E_OK;
}

void CipherInfo(const KvSSPContext *context, void *buffer) {
    const KvSSPSession *session = context->session;
    auto *info = static_cast<SecPkgContext_CipherInfo *>(buffer);
    std::memset(info, 0, sizeof *info);
    info->dwVersion = 1;
    info->dwProtocol = session->protocol;
    const PCCERT_CONTEXT server =
        context->serverSide != 0 ? session->credentials->certificate : session->peerCertificate;
    const char *oid =
        server != nullptr ? server->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr;
    const auto is = [oid](const char *expected) { return oid != nullptr && std::strcmp(oid, expected) == 0; };
    if (is("1.2.840.113549.1.1.1")) {
        CopyWide(info->szExchange, L"RSA");
        CopyWide(info->szCertificate, L"RSA");
        info->dwMinExchangeLen = 384;
        info->dwMaxExchangeLen = 16384;
    } else if (is("1.2.643.7.1.1.1.2")) {
        CopyWide(info->szExchange, L"GOST DH 34.10-2012 512");
        CopyWide(info->szCertificate, L"GR 34.10-2012 512");
        info->dwMinExchangeLen = info->dwMaxExchangeLen = 1024;
    } else if (is("1.2.643.7.1.1.1.1")) {
        CopyWide(info->szExchange, L"GOST DH 34.10-2012 256");
        CopyWide(info->szCertificate, L"GR 34.10-2012 256");
        info->dwMinExchangeLen = info->dwMaxExchangeLen = 512;
    } else {
        CopyWide(info->szExchange, L"GOST DH 34.10-2001");
        CopyWide(info->szCertificate, L"GR 34.10-2001");
        info->dwMinExchangeLen = info->dwMaxExchangeLen = 512;
    }
    const CipherSuite *suite = session->suite;
    if (suite == nullptr) return;
    info->dwCipherSuite = info->dwBaseCipherSuite = suite->id;
    CopyWide(info->szCipherSuite, suite->name);
    info->dwCipherLen = 256;
    info->dwCipherBlockLen = 1;
    info->dwHashLen = 256;
    const wchar_t *cipher = L"", *hash = L"";
    bool cbc = false;
    switch (suite->id) {
    case 0x000A:
        cipher = L"3DES", hash = L"SHA1", cbc = true;
        break;
    case 0x002F:
    case 0x0035:
        cipher = L"AES", hash = L"SHA1", cbc = true;
        break;
    case 0x003C:
    case 0x003D:
        cipher = L"AES", hash = L"SHA256", cbc = true;
        break;
    case 0x0081:
        cipher = L"GOST 28147-89", hash = L"GOST R 34.11-94";
        break;
    case 0xC100:
        cipher = L"GR 34.12 128 K", hash = L"GR 34.11-2012 256";
        break;
    case 0xC101:
        cipher = L"GR 34.12 64 M", hash = L"GR 34.11-2012 256";
        break;
    case 0xFF85:
        cipher = L"GOST 28147-89", hash = L"GR 34.11-2012 256";
        break;
    default:  // 0x0031, 0x0032
        hash = L"GOST R 34.11-94";
    }
    CopyWide(info->szCipher, cipher);
    CopyWide(info->szHash, hash);
    if (cbc) {
        info->dwCipherLen = suite->keyBits;
        info->dwCipherBlockLen = suite->blockSize;
        info->dwHashLen = suite->macSize * 8;
    }
}

SECURITY_STATUS SupportedSignatures(const KvSSPSession *session, void *buffer) {
    WORD words[6];
    WORD count = 0;
    const bool tree = UsesKeyTree(session->suite);
    const BYTE pairs = session->sigpairs;
    if ((pairs & kSigpairGost2012_256) != 0) {
        words[count++] = 0xEEEE;
        if (tree) words[count++] = 0x4008;
    }
    if ((pairs & kSigpairGost2012_512) != 0) {
        words[count++] = 0xEFEF;
        if (tree) words[count++] = 0x4108;
    }
    if ((pairs & kSigpairGost2001) != 0) words[count++] = 0xEDED;
    if ((pairs & kSigpairRsa) != 0) words[count++] = 0x0102;
    auto *out = static_cast<SecPkgContext_SupportedSignatures *>(buffer);
    out->cSignatureAndHashAlgorithms = count;
    out->pSignatureAndHashAlgorithms = nullptr;
    if (count == 0) return SEC_E_OK;
    auto *copy = static_cast<WORD *>(KvSUPAllocMemory(count * sizeof(WORD)));
    if (copy == nullptr) return Failed(SEC_E_INSUFFICIENT_MEMORY);
    std::memcpy(copy, words, count * sizeof(WORD));
    out->pSignatureAndHashAlgorithms = copy;
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS KvQueryContextAttributesA(PCtxtHandle handle, unsigned long attribute, void *buffer) {
    KvSSPContext *context = ContextOfHandle(handle);
    if (context == nullptr) return SEC_E_INVALID_HANDLE;
    if (buffer == nullptr) return Failed(SEC_E_INTERNAL_ERROR);
    KvSSPSession *session = context->session;
    const CipherSuite *suite = session->suite;
    const bool cbc = IsCbcSuite(suite);
    const bool explicitIv = cbc && IsTls11OrLater(session->protocol);
    switch (attribute) {
    case SECPKG_ATTR_SIZES: {
        if (suite == nullptr) return Failed(SEC_E_INTERNAL_ERROR);
        auto *sizes = static_cast<SecPkgContext_Sizes *>(buffer);
        sizes->cbMaxToken = 0x4000;
        sizes->cbMaxSignature = suite->macSize + (cbc ? suite->blockSize : 0);
        sizes->cbBlockSize = cbc ? suite->blockSize : 1;
        sizes->cbSecurityTrailer = sizes->cbMaxSignature + 5 + (explicitIv ? suite->blockSize : 0);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_NAMES:
        return Names(session, buffer);
    case SECPKG_ATTR_LIFESPAN:
        Lifespan(context, buffer);
        return SEC_E_OK;
    case SECPKG_ATTR_STREAM_SIZES: {
        if (suite == nullptr) return Failed(SEC_E_INTERNAL_ERROR);
        auto *sizes = static_cast<SecPkgContext_StreamSizes *>(buffer);
        sizes->cbHeader = 5 + (explicitIv ? suite->blockSize : 0);
        sizes->cbTrailer = suite->macSize + (cbc ? suite->blockSize : 0);
        sizes->cbMaximumMessage = 0x4000;
        sizes->cBuffers = 4;
        sizes->cbBlockSize = cbc ? suite->blockSize : 1;
        return SEC_E_OK;
    }
    case SECPKG_ATTR_KEY_INFO:
        return KeyInfo(session, buffer);
    case SECPKG_ATTR_PACKAGE_INFO: {
        const SECURITY_STATUS status =
            KvQuerySecurityPackageInfoA(nullptr, &static_cast<SecPkgContext_PackageInfoA *>(buffer)->PackageInfo);
        return status == SEC_E_OK ? status : Failed(status);
    }
    case SECPKG_ATTR_UNIQUE_BINDINGS:
        return Binding(session->tlsUnique, buffer);
    case SECPKG_ATTR_ENDPOINT_BINDINGS:
        return Binding(session->serverEndPoint, buffer);
    case SECPKG_ATTR_APPLICATION_PROTOCOL:
        ApplicationProtocol(context, buffer);
        return SEC_E_OK;
    case SECPKG_ATTR_REMOTE_CRED:
        return CertificateCopy(session->peerCertificate, buffer);
    case SECPKG_ATTR_LOCAL_CRED:
        return CertificateCopy(session->credentials->certificate, buffer);
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
        return ContextCertificate(session->peerCertificate, buffer);
    case SECPKG_ATTR_LOCAL_CERT_CONTEXT:
        return ContextCertificate(session->credentials->certificate, buffer);
    case SECPKG_ATTR_ISSUER_LIST_EX:
        return IssuerList(session, buffer);
    case SECPKG_ATTR_CONNECTION_INFO: {
        if (suite == nullptr) return Failed(SEC_E_INTERNAL_ERROR);
        auto *info = static_cast<SecPkgContext_ConnectionInfo *>(buffer);
        info->dwProtocol = session->protocol;
        info->aiCipher = suite->cipher;
        info->aiHash = GetSuiteHashOrPRFAlgid(context, 3);
        info->aiExch = get_effective_exch_alg_id(context);
        if (cbc) {
            info->dwCipherStrength = suite->keyBits;
            info->dwHashStrength = suite->macSize * 8;
            info->dwExchStrength = get_exch_strength(context);
        } else {
            info->dwCipherStrength = 256;
            info->dwHashStrength = 256;
            info->dwExchStrength =
                info->aiExch == CALG_DH_GR3410_12_512_SF || info->aiExch == CALG_DH_GR3410_12_512_EPHEM ? 1024 : 512;
        }
        return SEC_E_OK;
    }
    case SECPKG_ATTR_EAP_KEY_BLOCK: {
        // The key block goes to the caller's record only.
        auto *block = static_cast<SecPkgContext_EapKeyBlock *>(buffer);
        if (!SSPKvImportEAPKeyBlock(context, reinterpret_cast<BYTE *>(block))) {
            zt::SecureWipe(block, sizeof *block);
            return Failed(SEC_E_INTERNAL_ERROR);
        }
        return SEC_E_OK;
    }
    case SECPKG_ATTR_SESSION_INFO: {
        auto *info = static_cast<SecPkgContext_SessionInfo *>(buffer);
        info->dwFlags = context->resumed != 0 || (context->handshakeFlags & kHsResumed) != 0 ? 1 : 0;
        info->cbSessionId = session->sessionIdLength;
        std::memcpy(info->rgbSessionId, session->sessionId, session->sessionIdLength);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CIPHER_INFO:
        CipherInfo(context, buffer);
        return SEC_E_OK;
    case SECPKG_ATTR_SUPPORTED_SIGNATURES:
        return SupportedSignatures(session, buffer);
    case kAttributeZeroWord:
        std::memset(buffer, 0, sizeof(DWORD));
        return SEC_E_OK;
    case kAttributeCredentials: {
        auto *credentials = static_cast<SecHandle *>(buffer);
        credentials->dwLower = 0;
        credentials->dwUpper = reinterpret_cast<ULONG_PTR>(session->credentials);
        return SEC_E_OK;
    }
    default:
        TraceError(__func__, "Unsupported context attribute!!!");
        return Failed(SEC_E_UNSUPPORTED_FUNCTION);
    }
}

SECURITY_STATUS KvQueryCredentialsAttributesA(PCredHandle handle, unsigned long attribute, void *buffer) {
    static const ALG_ID kSupported[] = {CALG_G28147,
                                        CALG_GR3412_2015_K,
                                        CALG_GR3412_2015_M,
                                        0x801E,
                                        0x8021,
                                        0x801F,
                                        CALG_GR3413_2015_K_IMIT,
                                        CALG_GR3413_2015_M_IMIT,
                                        CALG_GR3410EL,
                                        CALG_GR3410EL_12_256,
                                        CALG_GR3410EL_12_512};
    KvSSPCredentials *credentials = ReferenceCredentialsHandle(handle);
    if (credentials == nullptr) return SEC_E_INVALID_HANDLE;
    SECURITY_STATUS status = SEC_E_OK;
    if (buffer == nullptr) {
        status = SEC_E_INTERNAL_ERROR;
    } else if (attribute == SECPKG_ATTR_SUPPORTED_ALGS) {
        auto *algs = static_cast<SecPkgCred_SupportedAlgs *>(buffer);
        auto *copy = static_cast<ALG_ID *>(KvSUPAllocMemory(sizeof kSupported));
        if (copy == nullptr) {
            status = SEC_E_INSUFFICIENT_MEMORY;
        } else {
            std::memcpy(copy, kSupported, sizeof kSupported);
            algs->cSupportedAlgs = sizeof kSupported / sizeof kSupported[0];
            algs->palgSupportedAlgs = copy;
        }
    } else if (attribute == SECPKG_ATTR_CIPHER_STRENGTHS) {
        auto *strengths = static_cast<SecPkgCred_CipherStrengths *>(buffer);
        strengths->dwMinimumCipherStrength = 256;
        strengths->dwMaximumCipherStrength = 256;
    } else if (attribute == SECPKG_ATTR_SUPPORTED_PROTOCOLS) {
        const DWORD role = credentials->IsServer()
                               ? SP_PROT_TLS1_0_SERVER | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_2_SERVER
                               : SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT;
        static_cast<SecPkgCred_SupportedProtocols *>(buffer)->grbitProtocol = credentials->configuredProtocols & role;
    } else {
        TraceError(__func__, "unknown attribute!");
        status = SEC_E_UNSUPPORTED_FUNCTION;
    }
    KvDeleteKvSSPCredentials(credentials, TRUE);
    return status;
}

SECURITY_STATUS KvQueryCredentialsAttributesW(PCredHandle handle, unsigned long attribute, void *buffer) {
    return KvQueryCredentialsAttributesA(handle, attribute, buffer);
}

}  // namespace zt::ssp
