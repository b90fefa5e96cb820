// Algorithm repair: hash and content-cipher choices that a GOST provider cannot honour, replaced by GOST
// ones in private copies of the caller's structures; and the test whether a certificate name holds given
// RDN attributes.
#include "fail.h"
#include "gost_compat.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "cms/messages.h"
#include "signed_internal.h"
#include "trace.h"

using zt::capi::Fail;

namespace zt::cms {
namespace {

const char *const kGostHashes[] = {"1.2.643.2.2.9", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3"};
const char *const kGostPublicKeys[] = {"1.2.643.2.2.19", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2"};
const char *const kGostContentCiphers[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.1.2",
                                           "1.2.643.7.1.1.5.2.1", "1.2.643.7.1.1.5.2.2"};
const DWORD kGostProviderTypes[] = {75, 80, 81, 32798, 32801, 32802};
constexpr char kFallbackHash[] = "1.2.643.2.2.9";
constexpr char kFallbackCipher[] = "1.2.643.2.2.21";

int shouldFixAlgorithms = 1;
std::once_flag configurationRead;

template <class Set>
bool InSet(const Set &set, const char *oid) {
    if (oid == nullptr) return false;
    for (const char *member : set)
        if (strcmp(member, oid) == 0) return true;
    return false;
}

bool GostProviderType(DWORD type) {
    for (DWORD member : kGostProviderTypes)
        if (member == type) return true;
    return false;
}

// The ends of the fields that a structure of the caller's cbSize must reach before they are read.
constexpr size_t kSignerHashEnd = offsetof(CMSG_SIGNER_ENCODE_INFO, HashAlgorithm) + sizeof(CRYPT_ALGORITHM_IDENTIFIER);
constexpr size_t kSignParaHashEnd =
    offsetof(CRYPT_SIGN_MESSAGE_PARA, HashAlgorithm) + sizeof(CRYPT_ALGORITHM_IDENTIFIER);
constexpr size_t kSignersEnd = offsetof(CMSG_SIGNED_ENCODE_INFO, rgSigners) + sizeof(void *);
static_assert(kSignerHashEnd == 56 && kSignParaHashEnd == 40 && kSignersEnd == 16);

bool ProviderType(HCRYPTPROV provider, DWORD &type) {
    DWORD size = sizeof type;
    return CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0) != FALSE;
}

const char *DefaultHashFor(const char *keyOid) {
    if (keyOid == nullptr) return kFallbackHash;
    PCCRYPT_OID_INFO info = KvCryptGetDefaultHashOIDInfo(keyOid);
    return info != nullptr && info->pszOID != nullptr ? info->pszOID : kFallbackHash;
}

void SetHash(CRYPT_ALGORITHM_IDENTIFIER &hash, const char *keyOid) {
    hash.pszObjId = const_cast<char *>(DefaultHashFor(keyOid));
    hash.Parameters = {0, nullptr};
}

void RepairEnveloped(CMSG_ENVELOPED_ENCODE_INFO *info) {
    constexpr size_t kRecipientsCount = offsetof(CMSG_ENVELOPED_ENCODE_INFO, cRecipients) + sizeof(DWORD);
    constexpr size_t kLegacyRecipients = offsetof(CMSG_ENVELOPED_ENCODE_INFO, rgpRecipients) + sizeof(void *);
    constexpr size_t kCmsRecipients = offsetof(CMSG_ENVELOPED_ENCODE_INFO, rgCmsRecipients) + sizeof(void *);
    constexpr size_t kContentCipher =
        offsetof(CMSG_ENVELOPED_ENCODE_INFO, ContentEncryptionAlgorithm) + sizeof(CRYPT_ALGORITHM_IDENTIFIER);
    constexpr size_t kRecipientKeyAlgorithm =
        offsetof(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO, KeyEncryptionAlgorithm) + sizeof(CRYPT_ALGORITHM_IDENTIFIER);
    static_assert(kRecipientsCount == 52 && kLegacyRecipients == 64 && kCmsRecipients == 72 && kContentCipher == 40);
    static_assert(kRecipientKeyAlgorithm == 32 &&
                  offsetof(CMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO, KeyEncryptionAlgorithm) ==
                      offsetof(CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO, KeyEncryptionAlgorithm));

    if (info == nullptr || info->cbSize < kRecipientsCount || info->cRecipients == 0 ||
        info->cbSize < kLegacyRecipients)
        return;
    const bool cms = info->cbSize >= kCmsRecipients && info->rgCmsRecipients != nullptr;
    if (info->rgpRecipients == nullptr && !cms) return;
    bool gost = false;
    for (DWORD i = 0; i < info->cRecipients && !gost; ++i) {
        const char *keyOid = nullptr;
        if (info->rgpRecipients != nullptr && info->rgpRecipients[i] != nullptr) {
            keyOid = info->rgpRecipients[i]->SubjectPublicKeyInfo.Algorithm.pszObjId;
        } else if (cms) {
            const CMSG_RECIPIENT_ENCODE_INFO &recipient = info->rgCmsRecipients[i];
            // Both recipient forms start with cbSize and the key-encryption algorithm.
            const CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO *head = nullptr;
            if (recipient.dwRecipientChoice == CMSG_KEY_TRANS_RECIPIENT)
                head = recipient.pKeyTrans;
            else if (recipient.dwRecipientChoice == CMSG_KEY_AGREE_RECIPIENT)
                head = reinterpret_cast<const CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO *>(recipient.pKeyAgree);
            if (head == nullptr || head->cbSize < kRecipientKeyAlgorithm) continue;
            keyOid = head->KeyEncryptionAlgorithm.pszObjId;
        } else {
            continue;
        }
        gost = InSet(kGostPublicKeys, keyOid);
    }
    if (!gost || info->cbSize < kContentCipher || info->ContentEncryptionAlgorithm.pszObjId == nullptr) return;
    if (!InSet(kGostContentCiphers, info->ContentEncryptionAlgorithm.pszObjId)) {
        info->ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(kFallbackCipher);
        info->ContentEncryptionAlgorithm.Parameters = {0, nullptr};
    }
    DWORD type = 0;
    // A foreign provider cannot make the GOST content key: the encoder then picks a provider of its own.
    if (info->hCryptProv != 0 && ProviderType(info->hCryptProv, type) && !GostProviderType(type)) info->hCryptProv = 0;
}

}  // namespace

void SetShouldFixAlgorithms() {
    long value = 0;
    if (support_registry_get_long("\\config\\Zovivira\\repair_bad_algs", &value) == 0)
        shouldFixAlgorithms = value != 0 ? 1 : 0;
}

int ShouldFixAlgorithms() {
    std::call_once(configurationRead, SetShouldFixAlgorithms);
    return shouldFixAlgorithms;
}

void PrepareHashCompatibleSigner(CMSG_SIGNER_ENCODE_INFO *signer) {
    if (signer == nullptr || signer->cbSize < kSignerHashEnd) return;
    if (signer->HashAlgorithm.pszObjId == nullptr || signer->hCryptProv == 0) return;
    DWORD type = 0;
    if (!ProviderType(signer->hCryptProv, type)) {
        zt::capi::TraceError("PrepareHashCompatibleSigner", "ProviderType not found");
        return;
    }
    if (!GostProviderType(type) || InSet(kGostHashes, signer->HashAlgorithm.pszObjId)) return;
    SetHash(signer->HashAlgorithm,
            signer->pCertInfo ? signer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr);
}

void PrepareHashCompatibleSignMessage(CRYPT_SIGN_MESSAGE_PARA *para) {
    if (para == nullptr || para->cbSize < kSignParaHashEnd) return;
    if (para->HashAlgorithm.pszObjId == nullptr || para->pSigningCert == nullptr ||
        para->pSigningCert->pCertInfo == nullptr)
        return;
    const char *keyOid = para->pSigningCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    if (!InSet(kGostPublicKeys, keyOid) || InSet(kGostHashes, para->HashAlgorithm.pszObjId)) return;
    SetHash(para->HashAlgorithm, keyOid);
}

void TryUpdateEncodeInfoToGostCompatible(void *info, DWORD messageType) {
    if (messageType == CMSG_SIGNED) {
        auto *signed_ = static_cast<CMSG_SIGNED_ENCODE_INFO *>(info);
        if (signed_ == nullptr || signed_->cbSize < kSignersEnd || signed_->rgSigners == nullptr ||
            signed_->cSigners == 0)
            return;
        CMSG_SIGNER_ENCODE_INFO *signer = signed_->rgSigners;
        for (DWORD i = 0; i < signed_->cSigners; ++i) {
            PrepareHashCompatibleSigner(signer);
            signer = const_cast<CMSG_SIGNER_ENCODE_INFO *>(NextSigner(signer));
        }
    } else if (messageType == CMSG_ENVELOPED) {
        RepairEnveloped(static_cast<CMSG_ENVELOPED_ENCODE_INFO *>(info));
    }
}

}  // namespace zt::cms

extern "C" BOOL CertIsRDNAttrsInCertificateName(DWORD dwCertEncodingType, DWORD, PCERT_NAME_BLOB pCertName,
                                                PCERT_RDN pRDN) {
    if (pCertName == nullptr || pRDN == nullptr || (pRDN->cRDNAttr != 0 && pRDN->rgRDNAttr == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    if (!CryptDecodeObject(dwCertEncodingType, X509_NAME, pCertName->pbData, pCertName->cbData, 0, nullptr, &size))
        return FALSE;
    std::vector<BYTE> block;
    try {
        block.resize(size);
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!CryptDecodeObject(dwCertEncodingType, X509_NAME, pCertName->pbData, pCertName->cbData, 0, block.data(), &size))
        return FALSE;
    const auto *name = reinterpret_cast<const CERT_NAME_INFO *>(block.data());
    // Values are compared byte for byte: the flags of case-insensitive or Unicode matching are not used.
    for (DWORD i = 0; i < pRDN->cRDNAttr; ++i) {
        const CERT_RDN_ATTR &wanted = pRDN->rgRDNAttr[i];
        bool matched = false;
        for (DWORD r = 0; r < name->cRDN && !matched; ++r) {
            for (DWORD a = 0; a < name->rgRDN[r].cRDNAttr && !matched; ++a) {
                const CERT_RDN_ATTR &have = name->rgRDN[r].rgRDNAttr[a];
                matched = (wanted.dwValueType == 0 || wanted.dwValueType == have.dwValueType) &&
                          (wanted.pszObjId == nullptr ||
                           (have.pszObjId != nullptr && strcmp(wanted.pszObjId, have.pszObjId) == 0)) &&
                          (wanted.Value.pbData == nullptr ||
                           (wanted.Value.cbData == have.Value.cbData &&
                            (have.Value.cbData == 0 ||
                             memcmp(wanted.Value.pbData, have.Value.pbData, have.Value.cbData) == 0)));
            }
        }
        if (!matched) return FALSE;
    }
    return TRUE;
}
