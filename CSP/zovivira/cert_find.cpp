// Finding certificates and CRLs in stores: the walk over a store's members and their lists (newest
// first, continuing after a previous context), every certificate find type, the four CRL find types with
// the name rule and the existing-CRL rule, enumeration, and the identical-element lookups of the adds.
//
// Candidates are tested on their elements; a context is made only for the match, so a search decodes an
// element at most once while it lives (the decoded information stays with the element).
#include <cstring>
#include <cwchar>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_index.h"
#include "cert_stores.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/pubkey_info.h"

namespace zt::capi {
namespace {

constexpr char kEnhancedKeyUsageOid[] = "2.5.29.37";
constexpr char kApplicationPoliciesOid[] = "1.3.6.1.4.1.311.21.10";
constexpr char kAuthorityKeyIdentifierOid[] = "2.5.29.35";
constexpr char kDeltaCrlIndicatorOid[] = "2.5.29.27";

enum class Verdict { no, yes, fail };

Verdict VerdictOf(bool match) { return match ? Verdict::yes : Verdict::no; }

struct Request {
    DWORD encoding;
    DWORD flags;
    DWORD type;
    const void *para;
};

bool SameBytes(const BYTE *a, DWORD aLength, const BYTE *b, DWORD bLength) {
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

bool SameBlob(const CRYPT_DATA_BLOB &a, const CRYPT_DATA_BLOB &b) {
    return SameBytes(a.pbData, a.cbData, b.pbData, b.cbData);
}

// The store a context names, read under its element's lock (closes and deletes change it).
HCERTSTORE ContextStore(const void *context) {
    CertEncoded *element = ElementOf(context);
    std::lock_guard lock(element->ref_mutex);
    return static_cast<const CERT_CONTEXT *>(context)->hCertStore;
}

// The encoding type a candidate's context has, or would get from this request.
DWORD CandidateEncoding(CertEncoded *element, DWORD requested) {
    std::lock_guard lock(element->ref_mutex);
    return element->header != nullptr ? element->header->certificate.dwCertEncodingType : requested;
}

// A property of the candidate (computed and kept when it is one of the computed ids) equal to a value.
Verdict PropertyEquals(CertEncoded *element, DWORD id, const CRYPT_DATA_BLOB &wanted) {
    std::lock_guard lock(element->property_mutex);
    CertProperty *record = DoFindCertProperty(element, id);
    return VerdictOf(record != nullptr && SameBytes(record->data(), record->length, wanted.pbData, wanted.cbData));
}

Verdict HasProperty(CertEncoded *element, DWORD id) {
    std::lock_guard lock(element->property_mutex);
    return VerdictOf(FindCertProperty(element, id) != nullptr);
}

// A name function that is not supported ends the search with its code instead of passing every
// candidate over.
Verdict UnsupportedOrNo() { return GetLastError() == ERROR_NOT_SUPPORTED ? Verdict::fail : Verdict::no; }

Verdict NamesEqual(DWORD encoding, const CERT_NAME_BLOB &a, const CERT_NAME_BLOB &b) {
    CERT_NAME_BLOB first = a, second = b;
    SetLastError(ERROR_SUCCESS);
    if (CertCompareCertificateName(encoding, &first, &second)) return Verdict::yes;
    return UnsupportedOrNo();
}

// The name as simple text is longer than an empty string and holds the wanted text, case-sensitively.
template <class Char>
Verdict NameTextContains(DWORD encoding, const CERT_NAME_BLOB &name, const Char *wanted) {
    CERT_NAME_BLOB blob = name;
    auto toText = [&](Char *text, DWORD size) {
        if constexpr (sizeof(Char) == 1)
            return CertNameToStrA(encoding, &blob, CERT_SIMPLE_NAME_STR, text, size);
        else
            return CertNameToStrW(encoding, &blob, CERT_SIMPLE_NAME_STR, text, size);
    };
    SetLastError(ERROR_SUCCESS);
    const DWORD size = toText(nullptr, 0);
    if (size == 0) return UnsupportedOrNo();
    if (size <= 1) return Verdict::no;
    std::vector<Char> text(size + 1);
    if (toText(text.data(), size) <= 1) return UnsupportedOrNo();
    if constexpr (sizeof(Char) == 1)
        return VerdictOf(std::strstr(text.data(), wanted) != nullptr);
    else
        return VerdictOf(std::wcsstr(text.data(), wanted) != nullptr);
}

// The usage identifiers of an extended key usage or application policies extension; false when the
// extension does not decode. Application policies decode as policies, whose identifiers are the usages.
bool ExtensionUsages(const CERT_EXTENSION &extension, bool policies, std::vector<std::string> &usages) {
    const LPCSTR type = policies ? X509_CERT_POLICIES : X509_ENHANCED_KEY_USAGE;
    DWORD size = 0;
    if (!CryptDecodeObject(kBothEncodings, type, extension.Value.pbData, extension.Value.cbData, 0, nullptr, &size))
        return false;
    std::vector<uint64_t> block((size + 7) / 8);
    if (!CryptDecodeObject(kBothEncodings, type, extension.Value.pbData, extension.Value.cbData, 0, block.data(),
                           &size))
        return false;
    if (policies) {
        const auto *info = reinterpret_cast<const CERT_POLICIES_INFO *>(block.data());
        for (DWORD i = 0; i < info->cPolicyInfo; ++i) usages.emplace_back(info->rgPolicyInfo[i].pszPolicyIdentifier);
    } else {
        const auto *usage = reinterpret_cast<const CERT_ENHKEY_USAGE *>(block.data());
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) usages.emplace_back(usage->rgpszUsageIdentifier[i]);
    }
    return true;
}

// Every extension of the two kinds in turn: an empty request matches any of them, otherwise every
// requested usage must be in one extension's list. Without either extension only the optional flag
// matches; one that does not decode is present and does not match.
Verdict UsageMatches(const CERT_INFO &info, const CERT_ENHKEY_USAGE &wanted, DWORD flags) {
    bool present = false;
    for (DWORD i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION &extension = info.rgExtension[i];
        if (extension.pszObjId == nullptr) continue;
        const bool policies = std::strcmp(extension.pszObjId, kApplicationPoliciesOid) == 0;
        if (!policies && std::strcmp(extension.pszObjId, kEnhancedKeyUsageOid) != 0) continue;
        present = true;
        std::vector<std::string> usages;
        if (!ExtensionUsages(extension, policies, usages)) continue;
        bool all = true;
        for (DWORD w = 0; w < wanted.cUsageIdentifier && all; ++w) {
            bool found = false;
            for (const std::string &usage : usages) found = found || usage == wanted.rgpszUsageIdentifier[w];
            all = found;
        }
        if (all) return Verdict::yes;
    }
    return VerdictOf(!present && flags == CERT_FIND_OPTIONAL_ENHKEY_USAGE_FLAG);
}

Verdict ExistingCertificate(CertEncoded *candidate, const CERT_CONTEXT &source, DWORD requested) {
    if (candidate->length != source.cbCertEncoded) return Verdict::no;
    if ((CandidateEncoding(candidate, requested) & source.dwCertEncodingType) == 0) return Verdict::no;
    return VerdictOf(std::memcmp(candidate->bytes(), source.pbCertEncoded, candidate->length) == 0);
}

// Equal issuers, then authority key identifiers that agree (both absent, or both present and equal) and a
// delta CRL indicator on both sides or on neither. A CRL that does not agree is passed over.
Verdict ExistingCrl(CertEncoded *candidate, const CRL_CONTEXT &source) {
    const auto *info = static_cast<const CRL_INFO *>(ElementInfo(candidate, X509_ASN_ENCODING));
    const CRL_INFO *wanted = source.pCrlInfo;
    if (info == nullptr || wanted == nullptr || !SameBlob(info->Issuer, wanted->Issuer)) return Verdict::no;
    auto find = [](const CRL_INFO &crl, const char *oid) {
        return crl.rgExtension != nullptr ? CertFindExtension(oid, crl.cExtension, crl.rgExtension) : nullptr;
    };
    const CERT_EXTENSION *key = find(*info, kAuthorityKeyIdentifierOid);
    const CERT_EXTENSION *wantedKey = find(*wanted, kAuthorityKeyIdentifierOid);
    const bool delta = find(*info, kDeltaCrlIndicatorOid) != nullptr;
    const bool wantedDelta = find(*wanted, kDeltaCrlIndicatorOid) != nullptr;
    if ((key == nullptr) != (wantedKey == nullptr)) return Verdict::no;
    if (key != nullptr && !SameBlob(key->Value, wantedKey->Value)) return Verdict::no;
    return VerdictOf(delta == wantedDelta);
}

// Whether a certificate request can run at all: its type known and its parameter present.
bool ValidCertificateRequest(const Request &r) {
    switch (r.type) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_MD5_HASH:
    case CERT_FIND_KEY_IDENTIFIER:
    case CERT_FIND_ISSUER_NAME:
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_PROPERTY:
    case CERT_FIND_PUBLIC_KEY:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ENHKEY_USAGE:
    case CERT_FIND_SUBJECT_CERT:
    case CERT_FIND_EXISTING:
        return r.para != nullptr;
    case CERT_FIND_CERT_ID: {
        const auto *id = static_cast<const CERT_ID *>(r.para);
        return id != nullptr && id->dwIdChoice >= CERT_ID_ISSUER_SERIAL_NUMBER && id->dwIdChoice <= CERT_ID_SHA1_HASH;
    }
    default:
        return false;
    }
}

// The matching rules that need the candidate's decoded to-be-signed part.
Verdict TestDecodedCertificate(const CERT_INFO &info, const Request &r) {
    switch (r.type) {
    case CERT_FIND_ISSUER_NAME:
        return VerdictOf(SameBlob(info.Issuer, *static_cast<const CERT_NAME_BLOB *>(r.para)));
    case CERT_FIND_SUBJECT_NAME:
        return VerdictOf(SameBlob(info.Subject, *static_cast<const CERT_NAME_BLOB *>(r.para)));
    case CERT_FIND_PUBLIC_KEY: {
        CERT_PUBLIC_KEY_INFO key = info.SubjectPublicKeyInfo;
        auto *wanted = const_cast<CERT_PUBLIC_KEY_INFO *>(static_cast<const CERT_PUBLIC_KEY_INFO *>(r.para));
        if (CertComparePublicKeyInfo(r.encoding, &key, wanted)) return Verdict::yes;
        // A certificate issued elsewhere may write the same GOST key's optional parameter sets its own way.
        return VerdictOf((r.flags & CERT_FIND_GOST_KEY_IDENTITY_FLAG) != 0 && SameGostKeyInfo(key, *wanted));
    }
    case CERT_FIND_ISSUER_STR_A:
        return NameTextContains(r.encoding, info.Issuer, static_cast<const char *>(r.para));
    case CERT_FIND_SUBJECT_STR_A:
        return NameTextContains(r.encoding, info.Subject, static_cast<const char *>(r.para));
    case CERT_FIND_ISSUER_STR_W:
        return NameTextContains(r.encoding, info.Issuer, static_cast<const WCHAR *>(r.para));
    case CERT_FIND_SUBJECT_STR_W:
        return NameTextContains(r.encoding, info.Subject, static_cast<const WCHAR *>(r.para));
    case CERT_FIND_ENHKEY_USAGE:
        return UsageMatches(info, *static_cast<const CERT_ENHKEY_USAGE *>(r.para), r.flags);
    case CERT_FIND_SUBJECT_CERT: {
        const auto *wanted = static_cast<const CERT_INFO *>(r.para);
        return VerdictOf(SameBlob(info.Issuer, wanted->Issuer) && SameBlob(info.SerialNumber, wanted->SerialNumber));
    }
    case CERT_FIND_CERT_ID: {
        const CERT_ISSUER_SERIAL_NUMBER &wanted = static_cast<const CERT_ID *>(r.para)->IssuerSerialNumber;
        const Verdict names = NamesEqual(kBothEncodings, wanted.Issuer, info.Issuer);
        if (names != Verdict::yes) return names;
        CRYPT_INTEGER_BLOB serial = wanted.SerialNumber, candidate = info.SerialNumber;
        return VerdictOf(CertCompareIntegerBlob(&serial, &candidate));
    }
    default:
        return Verdict::no;
    }
}

Verdict TestCertificate(CertEncoded *element, const Request &r) {
    switch (r.type) {
    case CERT_FIND_ANY:
        return Verdict::yes;
    case CERT_FIND_SHA1_HASH:
        return PropertyEquals(element, CERT_SHA1_HASH_PROP_ID, *static_cast<const CRYPT_HASH_BLOB *>(r.para));
    case CERT_FIND_MD5_HASH:
        return PropertyEquals(element, CERT_MD5_HASH_PROP_ID, *static_cast<const CRYPT_HASH_BLOB *>(r.para));
    case CERT_FIND_KEY_IDENTIFIER:
        if (ElementInfo(element, r.encoding) == nullptr) return Verdict::no;
        return PropertyEquals(element, CERT_KEY_IDENTIFIER_PROP_ID, *static_cast<const CRYPT_HASH_BLOB *>(r.para));
    case CERT_FIND_PROPERTY:
        return HasProperty(element, *static_cast<const DWORD *>(r.para));
    case CERT_FIND_EXISTING:
        return ExistingCertificate(element, *static_cast<const CERT_CONTEXT *>(r.para), r.encoding);
    case CERT_FIND_CERT_ID: {
        const auto *id = static_cast<const CERT_ID *>(r.para);
        if (id->dwIdChoice == CERT_ID_SHA1_HASH) return PropertyEquals(element, CERT_SHA1_HASH_PROP_ID, id->HashId);
        if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
            if (ElementInfo(element, r.encoding) == nullptr) return Verdict::no;
            return PropertyEquals(element, CERT_KEY_IDENTIFIER_PROP_ID, id->KeyId);
        }
        break;
    }
    default:
        break;
    }
    const auto *info = static_cast<const CERT_INFO *>(ElementInfo(element, r.encoding));
    return info != nullptr ? TestDecodedCertificate(*info, r) : Verdict::no;
}

// The name rule: a CRL whose kept issuer name differs is passed over undecoded; otherwise the names are
// compared as names.
Verdict CrlIssuedUnder(CertEncoded *element, const CERT_NAME_BLOB &wanted) {
    {
        std::lock_guard lock(element->property_mutex);
        CertProperty *issuer = DoFindCertProperty(element, CRL_ISSUER_NAME_PROP_ID);
        if (issuer != nullptr && !SameBytes(issuer->data(), issuer->length, wanted.pbData, wanted.cbData))
            return Verdict::no;
    }
    const auto *info = static_cast<const CRL_INFO *>(ElementInfo(element, X509_ASN_ENCODING));
    if (info == nullptr) return Verdict::no;
    return NamesEqual(X509_ASN_ENCODING, info->Issuer, wanted);
}

// The element after which a continued search goes on in a member: the previous element's successor, or
// for a deleted one the first element of its old chain still in the member.
CertEncoded *FirstAfter(_CERT_STORE *member, CertEncoded *previous) {
    CertEncoded *element = previous->next;
    while (element != nullptr && element->store != member) element = element->next;
    return element;
}

// Makes the context of a matching element; an element whose bytes do not decode is passed over (null,
// nothing set), any other failure ends the search.
const void *ContextOfMatch(CertEncoded *element, DWORD encoding, bool &failed) {
    if (element->length == 0) return nullptr;
    const void *context =
        element->kind == kCertificateElement
            ? static_cast<const void *>(STCertCreateCertificateContext(encoding, element->bytes(), element->length))
            : static_cast<const void *>(STCertCreateCRLContext(X509_ASN_ENCODING, element->bytes(), element->length));
    failed = context == nullptr && GetLastError() != CRYPT_E_OSS_ERROR;
    return context;
}

// The walk over a store's members (skipping to the previous context's store) and each member's list
// under its mutex; null with the code when nothing matches or a test fails.
template <class Test>
const void *Walk(_CERT_STORE *store, DWORD kind, DWORD encoding, const void *previous, Test &&test) {
    StoreMembers members(store);
    const std::vector<StoreMember> &list = members.list();
    size_t at = 0;
    CertEncoded *after = nullptr;
    if (previous != nullptr) {
        const HCERTSTORE previousStore = ContextStore(previous);
        while (at < list.size() && list[at].store != previousStore) ++at;
        after = ElementOf(previous);
    }
    for (; at < list.size(); ++at) {
        _CERT_STORE *member = list[at].store;
        if (member == nullptr) return Fail(ERROR_INTERNAL_ERROR);
        std::lock_guard lock(member->mutex);
        CertEncoded *element = after != nullptr              ? FirstAfter(member, after)
                               : kind == kCertificateElement ? member->certificates
                                                             : member->crls;
        after = nullptr;
        for (; element != nullptr; element = element->next) {
            const Verdict v = test(element);
            if (v == Verdict::fail) return nullptr;
            if (v == Verdict::no) continue;
            bool failed = false;
            if (const void *context = ContextOfMatch(element, encoding, failed)) return context;
            if (failed) return nullptr;
        }
    }
    return Fail(CRYPT_E_NOT_FOUND);
}

// The table a certificate request can be answered from and the key it looks up: the find types that
// match a value exactly (issuer and serial through the serial number). The others walk the lists.
bool IndexedRequest(const Request &r, IndexedValue &value, uint64_t &key) {
    const CRYPT_DATA_BLOB *wanted = nullptr;
    switch (r.type) {
    case CERT_FIND_SHA1_HASH:
        value = IndexedValue::sha1;
        wanted = static_cast<const CRYPT_HASH_BLOB *>(r.para);
        break;
    case CERT_FIND_MD5_HASH:
        value = IndexedValue::md5;
        wanted = static_cast<const CRYPT_HASH_BLOB *>(r.para);
        break;
    case CERT_FIND_KEY_IDENTIFIER:
        value = IndexedValue::keyIdentifier;
        wanted = static_cast<const CRYPT_HASH_BLOB *>(r.para);
        break;
    case CERT_FIND_SUBJECT_NAME:
        value = IndexedValue::subject;
        wanted = static_cast<const CERT_NAME_BLOB *>(r.para);
        break;
    case CERT_FIND_ISSUER_NAME:
        value = IndexedValue::issuer;
        wanted = static_cast<const CERT_NAME_BLOB *>(r.para);
        break;
    case CERT_FIND_SUBJECT_CERT:
        value = IndexedValue::serial;
        wanted = &static_cast<const CERT_INFO *>(r.para)->SerialNumber;
        break;
    case CERT_FIND_CERT_ID: {
        // Issuer and serial number compare the issuers as names, which can fail; that find keeps its walk.
        const auto *id = static_cast<const CERT_ID *>(r.para);
        if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) return false;
        value = id->dwIdChoice == CERT_ID_SHA1_HASH ? IndexedValue::sha1 : IndexedValue::keyIdentifier;
        wanted = id->dwIdChoice == CERT_ID_SHA1_HASH ? &id->HashId : &id->KeyId;
        break;
    }
    default:
        return false;
    }
    key = IndexKey(value, wanted->pbData, wanted->cbData);
    return true;
}

// A first search through each member's table; a match whose context cannot be made (bytes that do not
// decode) hands the rest of that member to the walk, as the walk would pass it over.
const void *IndexedSearch(_CERT_STORE *store, const Request &r, IndexedValue value, uint64_t key) {
    StoreMembers members(store);
    auto test = [&](CertEncoded *element) { return TestCertificate(element, r); };
    for (const StoreMember &member : members.list()) {
        if (member.store == nullptr) return Fail(ERROR_INTERNAL_ERROR);
        std::lock_guard lock(member.store->mutex);
        CertEncoded *match =
            IndexedFind(member.store, value, key, [&](CertEncoded *element) { return test(element) == Verdict::yes; });
        if (match == nullptr) continue;
        bool failed = false;
        if (const void *context = ContextOfMatch(match, r.encoding, failed)) return context;
        if (failed) return nullptr;
        for (CertEncoded *element = match->next; element != nullptr; element = element->next) {
            if (test(element) != Verdict::yes) continue;
            if (const void *context = ContextOfMatch(element, r.encoding, failed)) return context;
            if (failed) return nullptr;
        }
    }
    return Fail(CRYPT_E_NOT_FOUND);
}

// Releases the previous context of a search once, whatever the search's outcome.
class PreviousContext {
public:
    explicit PreviousContext(const void *context) : context_(context) {}
    ~PreviousContext() {
        if (context_ == nullptr || !ContextExists(context_)) return;
        const DWORD code = GetLastError();
        FreeContext(context_);
        SetLastError(code);
    }
    PreviousContext(const PreviousContext &) = delete;
    PreviousContext &operator=(const PreviousContext &) = delete;

private:
    const void *context_;
};

// A previous context must be a live context of the kind searched for.
bool ValidPrevious(const void *previous, DWORD kind) {
    return previous == nullptr || (ContextExists(previous) && ElementOf(previous)->kind == kind);
}

PCCERT_CONTEXT FindCertificate(HCERTSTORE hCertStore, const Request &r, PCCERT_CONTEXT previous) {
    if (!ValidPrevious(previous, kCertificateElement)) return Fail(ERROR_INVALID_PARAMETER);
    PreviousContext release(previous);
    StorePin store(ResolveStore(hCertStore));
    if (!store) return nullptr;
    if (previous == nullptr && store.get()->autoResync && !ResyncStore(store.get())) return nullptr;
    if ((r.encoding & kBothEncodings) == 0 || !ValidCertificateRequest(r)) return Fail(ERROR_INVALID_PARAMETER);
    IndexedValue value{};
    uint64_t key = 0;
    if (previous == nullptr && IndexedRequest(r, value, key))
        return static_cast<PCCERT_CONTEXT>(IndexedSearch(store.get(), r, value, key));
    return static_cast<PCCERT_CONTEXT>(Walk(store.get(), kCertificateElement, r.encoding, previous,
                                            [&](CertEncoded *element) { return TestCertificate(element, r); }));
}

PCCRL_CONTEXT FindCrl(HCERTSTORE hCertStore, const Request &r, PCCRL_CONTEXT previous) {
    if (!ValidPrevious(previous, kCrlElement)) return Fail(ERROR_INVALID_PARAMETER);
    PreviousContext release(previous);
    StorePin store(ResolveStore(hCertStore));
    if (!store) return nullptr;
    if (r.encoding != 0 || r.flags != 0) return Fail(ERROR_INVALID_PARAMETER);
    auto search = [&](auto &&test) {
        return static_cast<PCCRL_CONTEXT>(Walk(store.get(), kCrlElement, X509_ASN_ENCODING, previous, test));
    };
    switch (r.type) {
    case CRL_FIND_ANY:
        return search([](CertEncoded *) { return Verdict::yes; });
    case CRL_FIND_ISSUED_BY: {
        const auto *issuer = static_cast<PCCERT_CONTEXT>(r.para);
        if (issuer == nullptr || issuer->pCertInfo == nullptr) break;
        return search([&](CertEncoded *element) { return CrlIssuedUnder(element, issuer->pCertInfo->Subject); });
    }
    case CRL_FIND_EXISTING: {
        const auto *wanted = static_cast<PCCRL_CONTEXT>(r.para);
        if (wanted == nullptr) break;
        return search([&](CertEncoded *element) { return ExistingCrl(element, *wanted); });
    }
    case CRL_FIND_ISSUED_FOR: {
        const auto *para = static_cast<const CRL_FIND_ISSUED_FOR_PARA *>(r.para);
        if (para == nullptr || para->pSubjectCert == nullptr || para->pSubjectCert->pCertInfo == nullptr) break;
        const CERT_NAME_BLOB &subjectIssuer = para->pSubjectCert->pCertInfo->Issuer;
        PCCRL_CONTEXT found = search([&](CertEncoded *element) { return CrlIssuedUnder(element, subjectIssuer); });
        const PCCERT_CONTEXT issuer = para->pIssuerCert;
        if (found != nullptr || GetLastError() != CRYPT_E_NOT_FOUND || issuer == nullptr ||
            issuer->pCertInfo == nullptr)
            return found;
        return search([&](CertEncoded *element) { return CrlIssuedUnder(element, issuer->pCertInfo->Subject); });
    }
    default:
        break;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

}  // namespace

bool IsIdenticalElement(CertEncoded *candidate, const void *source) {
    if (candidate->kind != ElementOf(source)->kind) return false;
    if (candidate->kind == kCertificateElement) {
        const auto *certificate = static_cast<const CERT_CONTEXT *>(source);
        return ExistingCertificate(candidate, *certificate, certificate->dwCertEncodingType) == Verdict::yes;
    }
    return ExistingCrl(candidate, *static_cast<const CRL_CONTEXT *>(source)) == Verdict::yes;
}

CertEncoded *FindIdenticalInMember(_CERT_STORE *member, const void *source) {
    CertEncoded *element = ElementOf(source)->kind == kCertificateElement ? member->certificates : member->crls;
    while (element != nullptr && !IsIdenticalElement(element, source)) element = element->next;
    return element;
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void *pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    return Guarded(__func__, static_cast<PCCERT_CONTEXT>(nullptr), [&] {
        const Request request{dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara};
        PCCERT_CONTEXT found = FindCertificate(hCertStore, request, pPrevCertContext);
        if (found == nullptr) TraceFailed(__func__);
        return found;
    });
}

PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, DWORD dwFindFlags,
                                 DWORD dwFindType, const void *pvFindPara, PCCRL_CONTEXT pPrevCrlContext) {
    return Guarded(__func__, static_cast<PCCRL_CONTEXT>(nullptr), [&] {
        const Request request{0, dwFindFlags, dwFindType, pvFindPara};
        PCCRL_CONTEXT found = FindCrl(hCertStore, request, pPrevCrlContext);
        if (found == nullptr) TraceFailed(__func__);
        return found;
    });
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    return Guarded(__func__, static_cast<PCCERT_CONTEXT>(nullptr), [&] {
        const Request request{kBothEncodings, 0, CERT_FIND_ANY, nullptr};
        PCCERT_CONTEXT found = FindCertificate(hCertStore, request, pPrevCertContext);
        if (found == nullptr) TraceError(__func__, "(failed: LastError = 0x%x)", GetLastError());
        return found;
    });
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
    return Guarded(__func__, static_cast<PCCRL_CONTEXT>(nullptr), [&] {
        const Request request{0, 0, CRL_FIND_ANY, nullptr};
        PCCRL_CONTEXT found = FindCrl(hCertStore, request, pPrevCrlContext);
        if (found == nullptr) TraceError(__func__, "(failed: LastError = 0x%x)", GetLastError());
        return found;
    });
}

}  // extern "C"
