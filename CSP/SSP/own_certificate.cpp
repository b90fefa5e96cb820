// The own certificate of a credentials record: its key usage and chain when the record is made, the chain sent
// in a Certificate message, and the CA names a server asks its clients for.
#include <cstring>
#include <mutex>
#include <vector>

#include <support/lasterror.h>
#include <support/memory.h>
#include <support/registry.h>
#include <zovivira/capi.h>

#include "chain/chain.h"
#include <winapi/alg_id.h>

#include "ciphers.h"

#include "events.h"
#include "handshake.h"
#include "tls_log.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr BYTE kCertificateMessage = 11;
constexpr BYTE kClientKeyUsage = 0xA8;  // digital signature, key encipherment, key agreement
constexpr BYTE kServerKeyUsage = 0x28;  // key encipherment, key agreement
constexpr DWORD kOwnChainFlags = 0x80;
constexpr DWORD kChainParaSize = 32;
constexpr DWORD kIssuerListLimit = 16380;
constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";

using Bytes = std::vector<BYTE>;

bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

bool SelfIssued(PCCERT_CONTEXT certificate) {
    const CERT_INFO *info = certificate->pCertInfo;
    return info->Subject.cbData == info->Issuer.cbData &&
           std::memcmp(info->Subject.pbData, info->Issuer.pbData, info->Subject.cbData) == 0;
}

// The certificates of a chain context and its lower-quality chains, each as a 3-byte length and its DER: the
// certificate already sent is not repeated, nor a self-signed root of a chain of two or more.
void put_chain_helper(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT *sent, Bytes *output) {
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[c];
        for (DWORD e = 0; e < simple->cElement; ++e) {
            PCCERT_CONTEXT certificate = simple->rgpElement[e]->pCertContext;
            if (SameEncoding(certificate, *sent) || (simple->cElement >= 2 && SelfIssued(certificate))) continue;
            const DWORD size = certificate->cbCertEncoded;
            output->insert(output->end(),
                           {static_cast<BYTE>(size >> 16), static_cast<BYTE>(size >> 8), static_cast<BYTE>(size)});
            output->insert(output->end(), certificate->pbCertEncoded, certificate->pbCertEncoded + size);
            if (*sent == nullptr) *sent = certificate;
        }
    }
    for (DWORD l = 0; l < chain->cLowerQualityChainContext; ++l)
        put_chain_helper(chain->rgpLowerQualityChainContext[l], sent, output);
}

// Whether a certificate may name a CA of client certificates: no extended key usage at all, or clientAuth.
bool NamesClientCa(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size))
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    std::vector<BYTE> buffer(size);
    auto *usage = reinterpret_cast<CERT_ENHKEY_USAGE *>(buffer.data());
    if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size))
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    // No usage listed at all: the certificate is good for every usage.
    if (usage->cUsageIdentifier == 0) return true;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::strcmp(usage->rgpszUsageIdentifier[i], kClientAuth) == 0) return true;
    return false;
}

void BuildIssuerList(KvSSPCredentials *credentials) {
    std::vector<CRYPT_DATA_BLOB> names;
    DWORD total = 5;
    bool fits = true;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(credentials->rootStore, nullptr);
         certificate != nullptr; certificate = CertEnumCertificatesInStore(credentials->rootStore, certificate)) {
        if (!NamesClientCa(certificate)) continue;
        const CERT_NAME_BLOB &subject = certificate->pCertInfo->Subject;
        bool seen = false;
        for (const CRYPT_DATA_BLOB &name : names)
            seen =
                seen || (name.cbData == subject.cbData && std::memcmp(name.pbData, subject.pbData, name.cbData) == 0);
        if (seen) continue;
        total += subject.cbData + 2;
        if (names.size() >= credentials->caNameLimit || total >= kIssuerListLimit) {
            // Too many to ask for: no names at all, for the life of these credentials.
            fits = false;
            CertFreeCertificateContext(certificate);
            break;
        }
        CRYPT_DATA_BLOB copy{subject.cbData, static_cast<BYTE *>(KvSUPAllocMemory(subject.cbData + 1))};
        if (copy.pbData == nullptr) {
            fits = false;
            CertFreeCertificateContext(certificate);
            break;
        }
        std::memcpy(copy.pbData, subject.pbData, subject.cbData);
        names.push_back(copy);
    }
    if (fits && !names.empty()) {
        credentials->issuers = static_cast<CRYPT_DATA_BLOB *>(KvSUPAllocMemory(names.size() * sizeof(CRYPT_DATA_BLOB)));
        if (credentials->issuers != nullptr) {
            std::memcpy(credentials->issuers, names.data(), names.size() * sizeof(CRYPT_DATA_BLOB));
            credentials->issuerCount = static_cast<DWORD>(names.size());
            return;
        }
    }
    for (CRYPT_DATA_BLOB &name : names) KvSUPFreeMemory(name.pbData);
}

}  // namespace

BOOL GetCredentialsCertificateChain(KvSSPCredentials *credentials) {
    PCCERT_CONTEXT certificate = credentials->certificate;
    if (certificate == nullptr) return TRUE;
    const bool server = credentials->IsServer();
    BYTE usage = 0;
    if (CertGetIntendedKeyUsage(kEncoding, certificate->pCertInfo, &usage, 1) &&
        (usage & (server ? kServerKeyUsage : kClientKeyUsage)) == 0) {
        TraceError(__func__, " certificate doesn't allow required key usage!");
        AddToMessageLog(FALSE, kEventOwnKeyUsage, 0, 0, nullptr, nullptr);
        return FALSE;
    }
    LPSTR identifier = const_cast<LPSTR>(server ? kServerAuth : kClientAuth);
    CERT_CHAIN_PARA para{};
    para.cbSize = kChainParaSize;
    const uint64_t noUsageCheck = server ? kCredServerNoSelfUsage : kCredClientNoSelfUsage;
    if ((credentials->flags & noUsageCheck) == 0) {
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = &identifier;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, kOwnChainFlags, nullptr,
                                 &chain)) {
        TraceError(__func__, " certificate validation FAILED!");
        AddToMessageLog(FALSE, kEventOwnChainFailed, 0, GetLastError(), nullptr, nullptr);
        return FALSE;
    }
    if (chain->TrustStatus.dwErrorStatus != 0)
        AddToMessageLog(TRUE, kEventOwnCertificateInvalid, 0, chain->TrustStatus.dwErrorStatus, nullptr, nullptr);
    if (credentials->ownChain != nullptr) CertFreeCertificateChain(credentials->ownChain);
    credentials->ownChain = chain;
    return TRUE;
}

SECURITY_STATUS ssl3_put_certificate_chain(KvSSPContext *context) {
    KvSSPCredentials *credentials = context->session->credentials;
    Bytes body(3);
    PCCERT_CONTEXT sent = nullptr;
    if (credentials->ownChain != nullptr) put_chain_helper(credentials->ownChain, &sent, &body);
    const DWORD size = static_cast<DWORD>(body.size() - 3);
    body[0] = static_cast<BYTE>(size >> 16);
    body[1] = static_cast<BYTE>(size >> 8);
    body[2] = static_cast<BYTE>(size);
    TraceInfo(__func__, "%s", context->serverSide != 0 ? "Server Certificate" : "Client Certificate");
    if (context->serverSide != 0) ssl_log_send_server_certificate(context);
    return ssl3_put_message(context, body.data(), static_cast<DWORD>(body.size()), kCertificateMessage);
}

void ssl3_refresh_issuer_list(KvSSPCredentials *credentials, BOOL locked) {
    if (credentials->issuersBuilt != 0 || credentials->rootStore == nullptr) return;
    if (locked) credentials->issuerLock.unlock_shared();
    {
        std::unique_lock lock(credentials->issuerLock);
        if (credentials->issuersBuilt == 0) {
            BuildIssuerList(credentials);
            credentials->issuersBuilt = 1;
        }
    }
    if (locked) credentials->issuerLock.lock_shared();
}

namespace {

// The algorithms of a certificate, by its public-key OID or its signature OID.
struct CertificateAlgorithms {
    const char *keyOid;
    const char *signatureOid;
    const char *otherSignatureOid;
    ALG_ID hash;
    ALG_ID signature;
    DWORD signatureLength;
    BYTE pair;
};
const CertificateAlgorithms kCertificateAlgorithms[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.3", nullptr, CALG_GR3411, CALG_GR3410EL, 64, kSigpairGost2001},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.3.2", nullptr, CALG_GR3411_2012_256, CALG_GR3410EL_12_256, 64,
     kSigpairGost2012_256},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.3.3", nullptr, CALG_GR3411_2012_512, CALG_GR3410EL_12_512, 128,
     kSigpairGost2012_512},
    {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11", CALG_SHA1, CALG_RSA_KEYX, 2048,
     kSigpairRsa},
};

bool OidEquals(const char *oid, const char *expected) {
    return oid != nullptr && expected != nullptr && std::strcmp(oid, expected) == 0;
}

const CertificateAlgorithms *RowOf(const char *oid, bool *byKey) {
    for (const CertificateAlgorithms &row : kCertificateAlgorithms) {
        if (OidEquals(oid, row.keyOid)) {
            if (byKey != nullptr) *byKey = true;
            return &row;
        }
        if (OidEquals(oid, row.signatureOid) || OidEquals(oid, row.otherSignatureOid)) {
            if (byKey != nullptr) *byKey = false;
            return &row;
        }
    }
    return nullptr;
}

const char *KeyOid(PCCERT_CONTEXT certificate) {
    return certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
}

}  // namespace

BOOL check_cert_matches_types(PCCERT_CONTEXT certificate, const BYTE *types, DWORD count) {
    if (certificate == nullptr) return TRUE;
    static const struct {
        BYTE type;
        const char *oid;
    } kTypes[] = {{1, "1.2.840.113549.1.1.1"},
                  {21, "1.2.643.2.2.19"},
                  {22, "1.2.643.2.2.19"},
                  {0xEE, "1.2.643.7.1.1.1.1"},
                  {0xEF, "1.2.643.7.1.1.1.2"},
                  // RFC 9189's gost_sign256 and gost_sign512, which servers of 0xC100 and 0xC101 ask for.
                  {67, "1.2.643.7.1.1.1.1"},
                  {68, "1.2.643.7.1.1.1.2"}};
    for (DWORD i = 0; i < count; ++i)
        for (const auto &known : kTypes)
            if (known.type == types[i] && OidEquals(KeyOid(certificate), known.oid)) return TRUE;
    return FALSE;
}

BOOL check_cert_has_enabled_sigpairs(PCCERT_CONTEXT certificate, BYTE pairs, BOOL strict) {
    if (certificate == nullptr) return TRUE;
    bool byKey = false;
    const CertificateAlgorithms *key = RowOf(KeyOid(certificate), &byKey);
    if (key == nullptr || !byKey || (key->pair & pairs) == 0) return FALSE;
    if (!strict) return TRUE;
    const CertificateAlgorithms *signature = RowOf(certificate->pCertInfo->SignatureAlgorithm.pszObjId, nullptr);
    return signature != nullptr && (signature->pair & pairs) != 0;
}

BOOL get_hash_and_sign_algs_from_cert(const char *oid, BYTE pairs, DWORD protocol, ALG_ID *signature, ALG_ID *hash,
                                      DWORD *signatureLength, BOOL *enabled) {
    bool byKey = false;
    const CertificateAlgorithms *row = RowOf(oid, &byKey);
    if (row == nullptr) return FALSE;
    const bool tls12 = (protocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER)) != 0;
    if (hash != nullptr) *hash = !byKey ? 0 : (row->pair == kSigpairRsa && !tls12 ? CALG_SSL3_SHAMD5 : row->hash);
    if (signature != nullptr) *signature = row->signature;
    if (signatureLength != nullptr) *signatureLength = row->signatureLength;
    if (enabled != nullptr) *enabled = (row->pair & pairs) != 0 ? TRUE : FALSE;
    return TRUE;
}

}  // namespace zt::ssp
