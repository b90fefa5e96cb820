// Certificate and CRL items: normalized names, decoded extensions, signer tests and trace texts.

// OpenSSL's names come before the CryptoAPI's, whose X509_NAME would otherwise replace OpenSSL's type.
#include <openssl/evp.h>

#include "cert_items.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/supporttime.h>

#include "trust_status.h"
#include "zovivira/exceptions.h"

namespace {

// A signature check gives the same answer again for the same bytes and key. Chain building asks the same
// questions on every call (each certificate against its issuer and against itself, each CRL against its
// signer), and a GOST verification costs far more than a digest, so the answers are kept, by a SHA-256
// digest of the key and the signed object together: a forged object would need a collision in SHA-256 to
// pass for a verified one. Only the two definite answers are kept, a good signature and a bad one; any
// other failure (a provider that could not be reached, no memory) says nothing about the signature.
class SignatureAnswers {
public:
    bool Verifies(const BYTE *encoded, DWORD length, const CERT_PUBLIC_KEY_INFO *key) {
        std::string digest;
        const bool digested = Digest(encoded, length, key, digest);
        if (digested) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (const auto known = known_.find(digest); known != known_.end()) {
                if (known->second == ERROR_SUCCESS) return true;
                SetLastError(known->second);
                return false;
            }
        }
        const bool verified = CryptVerifyCertificateSignature(0, kChainEncoding, encoded, length,
                                                              const_cast<CERT_PUBLIC_KEY_INFO *>(key)) != FALSE;
        const DWORD answer = verified ? ERROR_SUCCESS : GetLastError();
        if (digested && (answer == ERROR_SUCCESS || answer == static_cast<DWORD>(NTE_BAD_SIGNATURE))) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (known_.size() >= kMaxKept) known_.clear();
            known_.emplace(std::move(digest), answer);
        }
        return verified;
    }

private:
    // Bounds the memory of a process that sees ever new certificates.
    static constexpr size_t kMaxKept = 4096;

    // Each part is preceded by its length, so that no two different inputs run together into one.
    static bool Digest(const BYTE *encoded, DWORD length, const CERT_PUBLIC_KEY_INFO *key, std::string &out) {
        if (key == nullptr || encoded == nullptr) return false;
        const char *oid = key->Algorithm.pszObjId != nullptr ? key->Algorithm.pszObjId : "";
        const auto part = [](EVP_MD_CTX *ctx, const void *data, size_t size) {
            const uint64_t prefix = size;
            return EVP_DigestUpdate(ctx, &prefix, sizeof prefix) == 1 &&
                   (size == 0 || EVP_DigestUpdate(ctx, data, size) == 1);
        };
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLength = 0;
        const bool done = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                          part(ctx, oid, strlen(oid)) &&
                          part(ctx, key->Algorithm.Parameters.pbData, key->Algorithm.Parameters.cbData) &&
                          part(ctx, &key->PublicKey.cUnusedBits, sizeof key->PublicKey.cUnusedBits) &&
                          part(ctx, key->PublicKey.pbData, key->PublicKey.cbData) && part(ctx, encoded, length) &&
                          EVP_DigestFinal_ex(ctx, md, &mdLength) == 1;
        EVP_MD_CTX_free(ctx);
        if (done) out.assign(reinterpret_cast<const char *>(md), mdLength);
        return done;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, DWORD> known_;  // the answer by digest: 0 or NTE_BAD_SIGNATURE
};

bool SignatureVerifies(const BYTE *encoded, DWORD length, const CERT_PUBLIC_KEY_INFO *key) {
    static SignatureAnswers answers;
    return answers.Verifies(encoded, length, key);
}

using Tlv = DerElement;
constexpr auto ReadTlv = ReadDerElement;

void PutTlv(std::vector<BYTE> &out, BYTE tag, const std::vector<BYTE> &contents) {
    out.push_back(tag);
    const size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        BYTE bytes[4];
        int count = 0;
        for (size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<BYTE>(v);
        out.push_back(static_cast<BYTE>(0x80 | count));
        while (count > 0) out.push_back(bytes[--count]);
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

// Whether an attribute type's PrintableString values compare case-insensitively with folded blanks.
bool Normalized(const BYTE *oid, size_t n) {
    static const BYTE email[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
    if (n == sizeof email && std::memcmp(oid, email, n) == 0) return true;
    if (n != 3 || oid[0] != 0x55 || oid[1] != 0x04) return false;
    switch (oid[2]) {
    case 3:
    case 4:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 42:
    case 43:
        return true;
    default:
        return false;
    }
}

std::vector<BYTE> NormalizeString(const BYTE *p, size_t n) {
    std::vector<BYTE> out;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    for (; i < n; ++i) {
        if (p[i] == ' ') {
            if (out.empty() || out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(static_cast<BYTE>(std::tolower(p[i])));
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Rewrites one AttributeTypeAndValue; false when it is malformed.
bool NormalizeAttribute(const BYTE *p, size_t n, std::vector<BYTE> &out) {
    Tlv oid, value;
    if (!ReadTlv(p, n, oid) || oid.tag != 0x06) return false;
    const size_t valueAt = oid.header + oid.length;
    if (!ReadTlv(p + valueAt, n - valueAt, value) || valueAt + value.header + value.length != n) return false;
    std::vector<BYTE> contents(p, p + valueAt);
    if (value.tag == 0x13 && Normalized(p + oid.header, oid.length)) {
        PutTlv(contents, 0x13, NormalizeString(p + valueAt + value.header, value.length));
    } else {
        contents.insert(contents.end(), p + valueAt, p + n);
    }
    PutTlv(out, 0x30, contents);
    return true;
}

template <class Each>
bool ForEachElement(const BYTE *p, size_t n, BYTE tag, Each &&each) {
    size_t at = 0;
    while (at < n) {
        Tlv element;
        if (!ReadTlv(p + at, n - at, element) || element.tag != tag) return false;
        if (!each(p + at + element.header, element.length)) return false;
        at += element.header + element.length;
    }
    return true;
}

std::wstring NameText(const CERT_NAME_BLOB &name) {
    if (name.cbData == 0) return {};
    CERT_NAME_BLOB copy = name;
    const DWORD n = CertNameToStrW(kChainEncoding, &copy, CERT_X500_NAME_STR, nullptr, 0);
    if (n <= 1) return {};
    std::wstring text(n, L'\0');
    const DWORD written = CertNameToStrW(kChainEncoding, &copy, CERT_X500_NAME_STR, text.data(), n);
    text.resize(written > 0 ? written - 1 : 0);
    return text;
}

// The time-of-signing check shared by certificates and CRLs.
bool SignedWithinSignerPeriod(const FILETIME &signedAt, const CertificateItem &signer) {
    if (!StrictPkupCheckEnabled()) return true;
    const FILETIME *lower = &signer.info()->NotBefore, *upper = &signer.info()->NotAfter;
    if (signer.pkup) {
        lower = signer.pkup->pNotBefore;
        upper = signer.pkup->pNotAfter;
    }
    if (lower != nullptr && CompareFileTime(&signedAt, lower) < 0) return false;
    return upper == nullptr || CompareFileTime(&signedAt, upper) <= 0;
}

std::atomic<int> strictPkup{0};

std::wstring WidenOid(const char *oid) { return oid != nullptr ? WidenAscii(oid) : std::wstring(); }

template <class T>
Decoded<T> DecodeFixed(DWORD count, CERT_EXTENSION *extensions, LPCSTR oid) {
    return Decoded<T>(X509_tdecodeEx<T>(count, extensions, oid));
}

}  // namespace

bool ReadDerElement(const BYTE *p, size_t n, DerElement &out) {
    if (p == nullptr || n < 2 || (p[0] & 0x1F) == 0x1F) return false;
    out.tag = p[0];
    size_t at = 1;
    const BYTE first = p[at++];
    size_t length = first;
    if (first & 0x80) {
        const size_t count = first & 0x7F;
        if (count == 0 || count > 4 || at + count > n) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | p[at++];
    }
    if (length > n - at) return false;
    out.header = at;
    out.length = length;
    return true;
}

CACMPT_BLOB NormalizeName(const BYTE *der, DWORD length) {
    CACMPT_BLOB empty;
    Tlv name;
    if (der == nullptr || !ReadTlv(der, length, name) || name.tag != 0x30 || name.header + name.length != length)
        return empty;
    std::vector<BYTE> rdns;
    const bool ok = ForEachElement(der + name.header, name.length, 0x31, [&](const BYTE *p, size_t n) {
        std::vector<BYTE> attributes;
        if (!ForEachElement(p, n, 0x30,
                            [&](const BYTE *a, size_t an) { return NormalizeAttribute(a, an, attributes); }))
            return false;
        PutTlv(rdns, 0x31, attributes);
        return true;
    });
    if (!ok) return empty;
    std::vector<BYTE> out;
    PutTlv(out, 0x30, rdns);
    return CACMPT_BLOB(out.data(), static_cast<unsigned>(out.size()));
}

CACMPT_CERT_NAME::CACMPT_CERT_NAME(const CACMPT_CERT_NAME &other, const CERT_NAME_BLOB *name) : name(name) {
    if (other.norm) norm = std::make_unique<CACMPT_BLOB>(*other.norm);
}

void CACMPT_CERT_NAME::fill_norm() const {
    if (norm) return;
    norm = std::make_unique<CACMPT_BLOB>(name != nullptr ? NormalizeName(name->pbData, name->cbData) : CACMPT_BLOB());
}

const CACMPT_BLOB &CACMPT_CERT_NAME::normalized() const {
    fill_norm();
    return *norm;
}

bool CACMPT_CERT_NAME::operator==(const CACMPT_CERT_NAME &other) const {
    const CACMPT_BLOB &a = normalized(), &b = other.normalized();
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

LPCSTR decode_type(LPCSTR oid) {
    if (oid == nullptr) return nullptr;
    const std::string o = oid;
    if (o == "2.5.29.31" || o == "2.5.29.46") return X509_CRL_DIST_POINTS;
    if (o == "2.5.29.19") return X509_BASIC_CONSTRAINTS2;
    if (o == "2.5.29.37") return X509_ENHANCED_KEY_USAGE;
    if (o == "2.5.29.32" || o == "1.3.6.1.4.1.311.21.10") return X509_CERT_POLICIES;
    if (o == "2.5.29.15") return X509_KEY_USAGE;
    if (o == "2.5.29.16") return "{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}";
    if (o == "2.5.29.36" || o == "1.3.6.1.4.1.311.21.12") return X509_POLICY_CONSTRAINTS;
    if (o == "1.3.6.1.5.5.7.1.1") return X509_AUTHORITY_INFO_ACCESS;
    if (o == "2.5.29.17" || o == "2.5.29.18") return X509_ALTERNATE_NAME;
    return nullptr;
}

void *DecodeExtension(LPCSTR type, const CERT_EXTENSION *extension) {
    DWORD size = 0;
    if (!CryptDecodeObject(kChainEncoding, type, extension->Value.pbData, extension->Value.cbData, 0, nullptr, &size))
        return nullptr;
    void *buffer = malloc(size);
    if (buffer == nullptr) return nullptr;
    if (!CryptDecodeObject(kChainEncoding, type, extension->Value.pbData, extension->Value.cbData, 0, buffer, &size)) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

template <class T>
T *X509_tdecodeEx(DWORD count, CERT_EXTENSION *extensions, LPCSTR oid) {
    LPCSTR type = decode_type(oid);
    if (type == nullptr) return nullptr;
    const CERT_EXTENSION *extension = CertFindExtension(oid, count, extensions);
    if (extension == nullptr) return nullptr;
    return static_cast<T *>(DecodeExtension(type, extension));
}
template CERT_ALT_NAME_INFO *X509_tdecodeEx<CERT_ALT_NAME_INFO>(DWORD, CERT_EXTENSION *, LPCSTR);
template CRL_DIST_POINTS_INFO *X509_tdecodeEx<CRL_DIST_POINTS_INFO>(DWORD, CERT_EXTENSION *, LPCSTR);
template CERT_AUTHORITY_INFO_ACCESS *X509_tdecodeEx<CERT_AUTHORITY_INFO_ACCESS>(DWORD, CERT_EXTENSION *, LPCSTR);
template KvCERT_PRIVATEKEY_USAGE_PERIOD *X509_tdecodeEx<KvCERT_PRIVATEKEY_USAGE_PERIOD>(DWORD, CERT_EXTENSION *,
                                                                                        LPCSTR);
template CTL_USAGE *X509_tdecodeEx<CTL_USAGE>(DWORD, CERT_EXTENSION *, LPCSTR);
template CERT_POLICIES_INFO *X509_tdecodeEx<CERT_POLICIES_INFO>(DWORD, CERT_EXTENSION *, LPCSTR);
template CRYPT_BIT_BLOB *X509_tdecodeEx<CRYPT_BIT_BLOB>(DWORD, CERT_EXTENSION *, LPCSTR);

bool StrictPkupCheckEnabled() {
    int state = strictPkup.load();
    if (state == 0) {
        long value = 0;
        state =
            (support_registry_get_long("\\config\\PkiValidator\\StrictPkupCheck", &value) == 0 && value != 0) ? 2 : 1;
        strictPkup.store(state);
    }
    return state == 2;
}

void ResetStrictPkupCheckForTesting() { strictPkup.store(0); }

std::wstring AltName_toString(const CERT_ALT_NAME_INFO *info) {
    if (info == nullptr || info->cAltEntry == 0 || info->rgAltEntry == nullptr) return {};
    const CERT_ALT_NAME_ENTRY &entry = info->rgAltEntry[0];
    auto wide = [](const wchar_t *text) { return std::wstring(text != nullptr ? text : L""); };
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME:
        return L"otherName=" + WidenOid(entry.pOtherName != nullptr ? entry.pOtherName->pszObjId : nullptr);
    case CERT_ALT_NAME_RFC822_NAME:
        return L"rfc822Name=" + wide(entry.pwszRfc822Name);
    case CERT_ALT_NAME_DNS_NAME:
        return L"dNSName=" + wide(entry.pwszDNSName);
    case CERT_ALT_NAME_X400_ADDRESS:
        return L"ALTNAME=<X400_ADDRESS>";
    case CERT_ALT_NAME_DIRECTORY_NAME:
        return L"ALTNAME=<DIRECTORY_NAME>";
    case CERT_ALT_NAME_EDI_PARTY_NAME:
        return L"ALTNAME=<EDI_PARTY_NAME>";
    case CERT_ALT_NAME_URL:
        return L"uniformResourceIdentifier=" + wide(entry.pwszURL);
    case CERT_ALT_NAME_IP_ADDRESS:
        return L"ALTNAME=iPAddress";
    case CERT_ALT_NAME_REGISTERED_ID:
        return L"registeredID=" + WidenOid(entry.pszRegisteredID);
    default:
        return L"unknown AltName";
    }
}

CertificateItem::CertificateItem(PCCERT_CONTEXT source) : issuer(nullptr), subject(nullptr) {
    context = CertDuplicateCertificateContext(source);
    if (context == nullptr) ZT_THROW_CRYPT(GetLastError());
    issuer.name = &context->pCertInfo->Issuer;
    subject.name = &context->pCertInfo->Subject;
    fill_aki();
    decode_extensions();
    DWORD size = sizeof basicConstraints;
    const CERT_INFO *i = context->pCertInfo;
    if (const CERT_EXTENSION *e = CertFindExtension("2.5.29.19", i->cExtension, i->rgExtension))
        hasBasicConstraints = CryptDecodeObject(kChainEncoding, X509_BASIC_CONSTRAINTS2, e->Value.pbData,
                                                e->Value.cbData, 0, &basicConstraints, &size) != FALSE;
    fill_subject_key_identifier();
}

void CertificateItem::decode_extensions() {
    const CERT_INFO *i = context->pCertInfo;
    keyUsage = DecodeFixed<CRYPT_BIT_BLOB>(i->cExtension, i->rgExtension, "2.5.29.15");
    policies = DecodeFixed<CERT_POLICIES_INFO>(i->cExtension, i->rgExtension, "2.5.29.32");
    applicationPolicies = DecodeFixed<CERT_POLICIES_INFO>(i->cExtension, i->rgExtension, "1.3.6.1.4.1.311.21.10");
    auto constraints = [&](LPCSTR oid, CERT_POLICY_CONSTRAINTS_INFO &out) {
        const CERT_EXTENSION *e = CertFindExtension(oid, i->cExtension, i->rgExtension);
        DWORD size = sizeof out;
        return e != nullptr && CryptDecodeObject(kChainEncoding, X509_POLICY_CONSTRAINTS, e->Value.pbData,
                                                 e->Value.cbData, 0, &out, &size) != FALSE;
    };
    hasPolicyConstraints = constraints("2.5.29.36", policyConstraints);
    hasApplicationPolicyConstraints = constraints("1.3.6.1.4.1.311.21.12", applicationPolicyConstraints);
    eku = DecodeFixed<CTL_USAGE>(i->cExtension, i->rgExtension, "2.5.29.37");
    crlDistPoints = DecodeFixed<CRL_DIST_POINTS_INFO>(i->cExtension, i->rgExtension, "2.5.29.31");
    freshestCrl = DecodeFixed<CRL_DIST_POINTS_INFO>(i->cExtension, i->rgExtension, "2.5.29.46");
    pkup = DecodeFixed<KvCERT_PRIVATEKEY_USAGE_PERIOD>(i->cExtension, i->rgExtension, "2.5.29.16");
    if (pkup && pkup->pNotBefore == nullptr && pkup->pNotAfter == nullptr) pkup.reset();
    authorityInfoAccess = DecodeFixed<CERT_AUTHORITY_INFO_ACCESS>(i->cExtension, i->rgExtension, "1.3.6.1.5.5.7.1.1");
}

CertificateItem::CertificateItem(const CertificateItem &other)
    : issuer(other.issuer, nullptr), subject(other.subject, nullptr) {
    context = CertDuplicateCertificateContext(other.context);
    if (context == nullptr) ZT_THROW_CRYPT(GetLastError());
    issuer.name = &context->pCertInfo->Issuer;
    subject.name = &context->pCertInfo->Subject;
    hasBasicConstraints = other.hasBasicConstraints;
    basicConstraints = other.basicConstraints;
    fill_aki();
    decode_extensions();
    hasPolicyConstraints = other.hasPolicyConstraints;
    policyConstraints = other.policyConstraints;
    hasApplicationPolicyConstraints = other.hasApplicationPolicyConstraints;
    applicationPolicyConstraints = other.applicationPolicyConstraints;
    fill_subject_key_identifier();
}

CertificateItem::~CertificateItem() { clear(); }

void CertificateItem::clear() {
    aki.reset();
    keyUsage.reset();
    policies.reset();
    applicationPolicies.reset();
    akiBlob.reset();
    eku.reset();
    crlDistPoints.reset();
    freshestCrl.reset();
    pkup.reset();
    authorityInfoAccess.reset();
    skiLength = 0;
    skiData = nullptr;
    if (context != nullptr) CertFreeCertificateContext(context);
    context = nullptr;
    selfSigned = selfIssued = 2;
}

void CertificateItem::fill_aki() {
    const CERT_INFO *i = context->pCertInfo;
    if (const CERT_EXTENSION *e = CertFindExtension("2.5.29.35", i->cExtension, i->rgExtension)) {
        aki.reset(static_cast<CERT_AUTHORITY_KEY_ID2_INFO *>(DecodeExtension(X509_AUTHORITY_KEY_ID2, e)));
        if (!aki) return;
    }
    akiBlob = std::make_unique<CACMPT_BLOB>();
    if (aki && aki->KeyId.cbData != 0) akiBlob->assign(aki->KeyId.pbData, aki->KeyId.cbData);
}

bool SubjectKeyIdentifierView(const BYTE *value, DWORD n, const BYTE **data, DWORD *length) {
    *data = nullptr;
    *length = 0;
    if (value == nullptr || n < 2 || value[0] != 0x04) return false;
    const BYTE *p = value + 1;
    size_t left = n - 1;
    size_t declared = *p;
    if (declared & 0x80) {
        const size_t count = declared & 0x7F;
        if (count != 0) {
            if (count > 4 || left < count + 1) return false;
            declared = 0;
            for (size_t k = 1; k <= count; ++k) declared = (declared << 8) | p[k];
            p += count;
            left -= count;
        }
    }
    ++p;
    --left;
    if (left < declared) return false;
    *length = static_cast<DWORD>(left);
    *data = left != 0 ? p : nullptr;
    return true;
}

void CertificateItem::fill_subject_key_identifier() {
    const CERT_INFO *i = context->pCertInfo;
    const CERT_EXTENSION *e = CertFindExtension("2.5.29.14", i->cExtension, i->rgExtension);
    if (e == nullptr) {
        skiLength = 0;
        skiData = nullptr;
        return;
    }
    SubjectKeyIdentifierView(e->Value.pbData, e->Value.cbData, &skiData, &skiLength);
}

bool CertificateItem::is_signed_by(const CERT_PUBLIC_KEY_INFO *key) const {
    return SignatureVerifies(context->pbCertEncoded, context->cbCertEncoded, key);
}

bool CertificateItem::is_self_signed() const {
    if (selfSigned == 2) selfSigned = is_signed_by(&info()->SubjectPublicKeyInfo) ? 1 : 0;
    return selfSigned == 1;
}

bool CertificateItem::is_self_issued() const {
    if (selfIssued == 2) selfIssued = subject == issuer ? 1 : 0;
    return selfIssued == 1;
}

bool CertificateItem::was_valid_to_sign(const CertificateItem &signer) const {
    return SignedWithinSignerPeriod(info()->NotBefore, signer);
}

bool CertificateItem::time_valid(const FILETIME &time) const {
    return CompareFileTime(&info()->NotAfter, &time) >= 0 && CompareFileTime(&info()->NotBefore, &time) <= 0;
}

bool CertificateItem::is_extKeyUsage(const CERT_USAGE_MATCH *usage) const {
    if (!eku) return true;
    const bool orMatch = usage->dwType == USAGE_MATCH_TYPE_OR;
    for (DWORD k = 0; k < usage->Usage.cUsageIdentifier; ++k) {
        bool found = false;
        for (DWORD j = 0; j < eku->cUsageIdentifier && !found; ++j)
            found = std::strcmp(eku->rgpszUsageIdentifier[j], usage->Usage.rgpszUsageIdentifier[k]) == 0;
        if (orMatch && found) return true;
        if (!orMatch && !found) return false;
    }
    return !orMatch;
}

DWORD CertificateItem::get_pathLenConstraint() const {
    if (!hasBasicConstraints || !basicConstraints.fCA || !basicConstraints.fPathLenConstraint)
        ZT_THROW_CRYPT(GetLastError());
    return basicConstraints.dwPathLenConstraint;
}

std::wstring CertificateItem::toString(const std::string &prefix) const {
    const std::wstring p = WidenAscii(prefix);
    std::wstring out = p + L"Subject:'" + NameText(info()->Subject) + L"'\n";
    auto altName = [&](LPCSTR oid) {
        Decoded<CERT_ALT_NAME_INFO> names(
            X509_tdecodeEx<CERT_ALT_NAME_INFO>(info()->cExtension, info()->rgExtension, oid));
        const std::wstring text = AltName_toString(names.get());
        if (!text.empty()) out += p + L"AltName:" + text + L"\n";
    };
    altName("2.5.29.17");
    out += p + L"Issuer:'" + NameText(info()->Issuer) + L"'\n";
    altName("2.5.29.18");
    return out;
}

CRLItem::CRLItem(PCCRL_CONTEXT source) : issuer(nullptr) {
    context = CertDuplicateCRLContext(source);
    if (context == nullptr) ZT_THROW_CRYPT(GetLastError());
    issuer.name = &context->pCrlInfo->Issuer;
    fill_aki();
    fill_idp();
    fill_kvCertCrlMatching();
    freshestCrl =
        DecodeFixed<CRL_DIST_POINTS_INFO>(context->pCrlInfo->cExtension, context->pCrlInfo->rgExtension, "2.5.29.46");
}

CRLItem::CRLItem(const CRLItem &other) : issuer(other.issuer, nullptr) {
    context = CertDuplicateCRLContext(other.context);
    if (context == nullptr) ZT_THROW_CRYPT(GetLastError());
    issuer.name = &context->pCrlInfo->Issuer;
    signatureKey = other.signatureKey;
    signatureValid = other.signatureValid;
    fill_aki();
    fill_idp();
    matchingMode = other.matchingMode;
    freshestCrl =
        DecodeFixed<CRL_DIST_POINTS_INFO>(context->pCrlInfo->cExtension, context->pCrlInfo->rgExtension, "2.5.29.46");
}

CRLItem::~CRLItem() { clear(); }

void CRLItem::clear() {
    aki.reset();
    idp.reset();
    akiBlob.reset();
    freshestCrl.reset();
    rawAki = nullptr;
    rawAkiLength = 0;
    signatureKey = nullptr;
    signatureValid = false;
    entries_.clear();
    indexed_ = false;
    if (context != nullptr) CertFreeCRLContext(context);
    context = nullptr;
}

void CRLItem::fill_aki() {
    const CRL_INFO *i = context->pCrlInfo;
    if (const CERT_EXTENSION *e = CertFindExtension("2.5.29.35", i->cExtension, i->rgExtension)) {
        aki.reset(static_cast<CERT_AUTHORITY_KEY_ID2_INFO *>(DecodeExtension(X509_AUTHORITY_KEY_ID2, e)));
        if (!aki) return;
        rawAki = e->Value.pbData;
        rawAkiLength = e->Value.cbData;
    }
    akiBlob = std::make_unique<CACMPT_BLOB>();
    if (aki && aki->KeyId.cbData != 0) akiBlob->assign(aki->KeyId.pbData, aki->KeyId.cbData);
}

void CRLItem::fill_idp() {
    rawIdp.assign(nullptr, 0);
    const CRL_INFO *i = context->pCrlInfo;
    if (const CERT_EXTENSION *e = CertFindExtension("2.5.29.28", i->cExtension, i->rgExtension)) {
        rawIdp.assign(e->Value.pbData, e->Value.cbData);
        idp.reset(static_cast<CRL_ISSUING_DIST_POINT *>(DecodeExtension(X509_ISSUING_DIST_POINT, e)));
    }
}

void CRLItem::fill_kvCertCrlMatching() {
    matchingMode = -1;
    const CRL_INFO *i = context->pCrlInfo;
    const CERT_EXTENSION *e = CertFindExtension("1.2.643.2.2.49.1", i->cExtension, i->rgExtension);
    if (e == nullptr) return;
    int value = -1;
    DWORD size = sizeof value;
    if (CryptDecodeObject(kChainEncoding, X509_ENUMERATED, e->Value.pbData, e->Value.cbData, 0, &value, &size) &&
        (value == 0 || value == 1))
        matchingMode = value;
}

PCCRL_CONTEXT CRLItem::get_ctx() const {
    PCCRL_CONTEXT copy = CertDuplicateCRLContext(context);
    if (copy == nullptr) ZT_THROW_CRYPT(GetLastError());
    return copy;
}

bool CRLItem::is_signed_by(const CERT_PUBLIC_KEY_INFO *key) const {
    if (signatureKey != nullptr && key == signatureKey) return signatureValid;
    signatureValid = SignatureVerifies(context->pbCrlEncoded, context->cbCrlEncoded, key);
    signatureKey = key;
    return signatureValid;
}

bool CRLItem::was_valid_to_sign(const CertificateItem &signer) const {
    return SignedWithinSignerPeriod(context->pCrlInfo->ThisUpdate, signer);
}

void CRLItem::index_entries() const {
    if (indexed_) return;
    const CRL_INFO *i = context->pCrlInfo;
    for (DWORD k = 0; k < i->cCRLEntry; ++k) {
        const CRYPT_INTEGER_BLOB &serial = i->rgCRLEntry[k].SerialNumber;
        entries_.emplace(std::vector<BYTE>(serial.pbData, serial.pbData + serial.cbData), &i->rgCRLEntry[k]);
    }
    indexed_ = true;
}

DWORD CRLItem::get_CRLReason(const CRYPT_INTEGER_BLOB &serial, const FILETIME *time) const {
    index_entries();
    const auto found = entries_.find(std::vector<BYTE>(serial.pbData, serial.pbData + serial.cbData));
    if (found == entries_.end()) return 0xFFFF;
    const CRL_ENTRY *entry = found->second;
    if (time != nullptr && CompareFileTime(time, &entry->RevocationDate) < 0) return 0xFFFF;
    const CERT_EXTENSION *reason = CertFindExtension("2.5.29.21", entry->cExtension, entry->rgExtension);
    // Only the DER form of an ENUMERATED byte is read; anything else counts as unspecified.
    if (reason == nullptr || reason->Value.cbData != 3 || reason->Value.pbData[0] != 0x0A ||
        reason->Value.pbData[1] != 0x01)
        return 0;
    return reason->Value.pbData[2];
}

std::wstring CRLItem::toString(const std::string &prefix) const {
    return WidenAscii(prefix) + L"Issuer:'" + NameText(context->pCrlInfo->Issuer) + L"'\n";
}
