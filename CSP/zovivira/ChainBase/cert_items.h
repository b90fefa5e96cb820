// The certificates and CRLs as the chain builder holds them: each with its own context reference, the
// extensions that path building and revocation consult (decoded once), normalized names and the signer
// tests the search repeats many times.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <winapi/crypt.h>

#include "zovivira/ASN1Blob.h"
#include "zovivira/capi.h"

constexpr DWORD kChainEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A name as the builder compares it: by its normalized DER, built on first use.
class CACMPT_CERT_NAME {
public:
    explicit CACMPT_CERT_NAME(const CERT_NAME_BLOB *name = nullptr) : name(name) {}
    CACMPT_CERT_NAME(const CACMPT_CERT_NAME &other, const CERT_NAME_BLOB *name);
    CACMPT_CERT_NAME(const CACMPT_CERT_NAME &) = delete;
    CACMPT_CERT_NAME &operator=(const CACMPT_CERT_NAME &) = delete;

    // An undecodable name normalizes to the empty blob; never throws for bad input.
    void fill_norm() const;
    const CACMPT_BLOB &normalized() const;
    bool built() const { return norm != nullptr; }
    bool operator==(const CACMPT_CERT_NAME &other) const;

    const CERT_NAME_BLOB *name;
    mutable std::unique_ptr<CACMPT_BLOB> norm;
};

// One definite-length DER element with a one-byte tag at the start of [p, p + n): its tag, the size of
// its header and the length of its contents; false when malformed or overrunning n.
struct DerElement {
    BYTE tag = 0;
    size_t header = 0;
    size_t length = 0;
    const BYTE *contents(const BYTE *p) const { return p + header; }
    size_t size() const { return header + length; }
};
bool ReadDerElement(const BYTE *p, size_t n, DerElement &out);

// The normalized DER of an encoded Name; empty when it does not decode.
CACMPT_BLOB NormalizeName(const BYTE *der, DWORD length);

// The identifier inside a subjectKeyIdentifier value (an OCTET STRING): every byte after its header when
// the declared length fits; false with an empty view for a malformed value.
bool SubjectKeyIdentifierView(const BYTE *value, DWORD n, const BYTE **data, DWORD *length);

// The structure type CryptDecodeObject takes for an extension OID; 0 for others.
LPCSTR decode_type(LPCSTR oid);

// An extension's value decoded as the structure type, or null; the caller frees it with free().
void *DecodeExtension(LPCSTR type, const CERT_EXTENSION *extension);

// A decoded extension of the array, or null; the caller frees it with free().
template <class T>
T *X509_tdecodeEx(DWORD count, CERT_EXTENSION *extensions, LPCSTR oid);

bool StrictPkupCheckEnabled();
// Resets the process-wide cache of the switch (tests in one process only).
void ResetStrictPkupCheckForTesting();

std::wstring AltName_toString(const CERT_ALT_NAME_INFO *info);

template <class T>
struct FreeDeleter {
    void operator()(T *p) const { free(p); }
};
template <class T>
using Decoded = std::unique_ptr<T, FreeDeleter<T>>;

class CertificateItem {
public:
    explicit CertificateItem(PCCERT_CONTEXT context);
    CertificateItem(const CertificateItem &other);
    CertificateItem &operator=(const CertificateItem &) = delete;
    ~CertificateItem();

    void clear();

    PCCERT_CONTEXT get() const { return context; }
    const CERT_INFO *info() const { return context->pCertInfo; }
    bool is_signed_by(const CERT_PUBLIC_KEY_INFO *key) const;
    bool is_self_signed() const;
    bool is_self_issued() const;
    bool was_valid_to_sign(const CertificateItem &signer) const;
    bool is_extKeyUsage(const CERT_USAGE_MATCH *usage) const;
    DWORD get_pathLenConstraint() const;
    bool time_valid(const FILETIME &time) const;
    std::wstring toString(const std::string &prefix) const;

    // The subject key identifier as a view into the certificate (empty when absent or malformed).
    DWORD skiLength = 0;
    const BYTE *skiData = nullptr;

    PCCERT_CONTEXT context = nullptr;
    Decoded<CERT_AUTHORITY_KEY_ID2_INFO> aki;
    Decoded<CRYPT_BIT_BLOB> keyUsage;
    Decoded<CERT_POLICIES_INFO> policies;
    Decoded<CERT_POLICIES_INFO> applicationPolicies;
    CACMPT_CERT_NAME issuer;
    std::unique_ptr<CACMPT_BLOB> akiBlob;
    CACMPT_CERT_NAME subject;
    Decoded<CTL_USAGE> eku;
    Decoded<CRL_DIST_POINTS_INFO> crlDistPoints;
    Decoded<CRL_DIST_POINTS_INFO> freshestCrl;
    bool hasBasicConstraints = false;
    CERT_BASIC_CONSTRAINTS2_INFO basicConstraints{};
    Decoded<KvCERT_PRIVATEKEY_USAGE_PERIOD> pkup;
    bool hasPolicyConstraints = false;
    CERT_POLICY_CONSTRAINTS_INFO policyConstraints{};
    bool hasApplicationPolicyConstraints = false;
    CERT_POLICY_CONSTRAINTS_INFO applicationPolicyConstraints{};
    Decoded<CERT_AUTHORITY_INFO_ACCESS> authorityInfoAccess;
    mutable int selfSigned = 2;
    mutable int selfIssued = 2;
    mutable std::vector<std::string> issuanceUsage;
    // The usages the path's CAs and the certificate leave: none set means any usage (only anyPolicy remained,
    // or no validation reached the certificate); an empty list means that no usage is left.
    mutable std::optional<std::vector<std::string>> applicationUsage;

private:
    void fill_aki();
    void fill_subject_key_identifier();
    void decode_extensions();
};

class CRLItem {
public:
    explicit CRLItem(PCCRL_CONTEXT context);
    CRLItem(const CRLItem &other);
    CRLItem &operator=(const CRLItem &) = delete;
    ~CRLItem();

    void clear();
    PCCRL_CONTEXT get() const { return context; }
    PCCRL_CONTEXT get_ctx() const;
    bool is_signed_by(const CERT_PUBLIC_KEY_INFO *key) const;
    bool was_valid_to_sign(const CertificateItem &signer) const;
    // 0xFFFF when not listed (or listed after `time`), else the reason code (0 without a readable one).
    DWORD get_CRLReason(const CRYPT_INTEGER_BLOB &serial, const FILETIME *time) const;
    std::wstring toString(const std::string &prefix) const;

    PCCRL_CONTEXT context = nullptr;
    Decoded<CERT_AUTHORITY_KEY_ID2_INFO> aki;
    DWORD rawAkiLength = 0;
    const BYTE *rawAki = nullptr;
    Decoded<CRL_ISSUING_DIST_POINT> idp;
    CACMPT_BLOB rawIdp;
    CACMPT_CERT_NAME issuer;
    std::unique_ptr<CACMPT_BLOB> akiBlob;
    int matchingMode = -1;
    Decoded<CRL_DIST_POINTS_INFO> freshestCrl;
    mutable const CERT_PUBLIC_KEY_INFO *signatureKey = nullptr;
    mutable bool signatureValid = false;

private:
    void fill_aki();
    void fill_idp();
    void fill_kvCertCrlMatching();
    void index_entries() const;
    mutable bool indexed_ = false;
    mutable std::map<std::vector<BYTE>, const CRL_ENTRY *> entries_;
};
