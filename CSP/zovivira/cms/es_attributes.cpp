// CAdES-BES signed attributes for GOST signers and the memory chain of private structure copies.
#include "es_attributes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/supporttime.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "fail.h"
#include "signed_internal.h"

using zt::capi::Fail;

namespace zt::cms {

struct KvCmsAttrBlock {
    KvCmsAttrBlock *next;
    void *data;
};

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kSigningCertificateOid[] = "1.2.840.113549.1.9.16.2.12";
constexpr char kSigningCertificateV2Oid[] = "1.2.840.113549.1.9.16.2.47";
constexpr char kOtherSigningCertificateOid[] = "1.2.840.113549.1.9.16.2.19";
constexpr char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
constexpr char kSigningCertificateV2Encoder[] = "{42AB327A-BE56-4899-9B81-1BF2F3C5E154}";
const char *const kGostHashes[] = {"1.2.643.2.2.9", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3"};

// How far a caller's cbSize must reach before a field is read.
constexpr DWORD kSignedCertificatesEnd = 32;
constexpr DWORD kSignedSignersEnd = 16;
constexpr DWORD kSignedAreaSize = 64;
constexpr DWORD kSignerKeySpecEnd = 28;
constexpr DWORD kSignerHashEnd = 56;
constexpr DWORD kSignerAttributesEnd = 80;
constexpr DWORD kSignerIdEnd = 136;
constexpr DWORD kEnvelopedCmsSize = 136;
static_assert(offsetof(CMSG_SIGNED_ENCODE_INFO, rgCertEncoded) + sizeof(void *) == kSignedCertificatesEnd);
static_assert(sizeof(CMSG_SIGNED_ENCODE_INFO) == kSignedAreaSize);
static_assert(offsetof(CMSG_SIGNER_ENCODE_INFO, dwKeySpec) + sizeof(DWORD) == kSignerKeySpecEnd);
static_assert(offsetof(CMSG_SIGNER_ENCODE_INFO, rgAuthAttr) + sizeof(void *) == kSignerAttributesEnd);
static_assert(offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId) + sizeof(CERT_ID) == kSignerIdEnd);
static_assert(sizeof(CMSG_ENVELOPED_ENCODE_INFO) == kEnvelopedCmsSize);

struct Module {
    std::string name;
    std::mutex mutex;
    bool ready = false;
    TSupportDbContext_ *trace = nullptr;
};

Module &TheModule() {
    static Module *module = new Module;  // outlives every static destructor that may still trace
    return *module;
}

void Trace(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Trace(const char *function, const char *format, ...) {
    TSupportDbContext_ *context = KvCmsAttrTraceContext();
    if (!support_print_is(context, SUPPORT_DB_ALL_SINKS(DB_ERROR))) return;
    va_list args;
    va_start(args, format);
    support_print(context, DB_ERROR, format, nullptr, 0, "", __LINE__, function, args);
    va_end(args);
}

// The module's own lifetime follows the library's.
struct ModuleLifetime {
    ModuleLifetime() { KvCmsAttrInit("zovivira"); }
    ~ModuleLifetime() { KvCmsAttrFree(); }
} lifetime;

bool GostHash(const char *oid) {
    if (oid == nullptr) return false;
    return std::any_of(std::begin(kGostHashes), std::end(kGostHashes),
                       [&](const char *gost) { return strcmp(gost, oid) == 0; });
}

bool HasAttribute(const char *oid, DWORD count, PCRYPT_ATTRIBUTE attributes) {
    return attributes != nullptr && count != 0 && CertFindAttribute(oid, count, attributes) != nullptr;
}

// Appends {oid, one value: the encoding of the structure} to the attributes in a new array of the chain.
bool AppendAttribute(const char *function, PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const char *oid,
                     const char *structType, const void *structure, KVCMSATTR_MEMORY_CHAIN *chain) {
    if (*pcAuthAttr != 0 && *prgAuthAttr == nullptr) {
        Trace(function, "bad *prgAuthAttr");
        return false;
    }
    DWORD encodedSize = 0;
    if (!CryptEncodeObject(kEncoding, structType, structure, nullptr, &encodedSize)) {
        Trace(function, "CryptEncodeObject failed: err=0x%x", GetLastError());
        return false;
    }
    const size_t count = static_cast<size_t>(*pcAuthAttr) + 1;
    const size_t pack = count * sizeof(CRYPT_ATTRIBUTE) + sizeof(CRYPT_ATTR_BLOB) + encodedSize;
    auto *block = static_cast<unsigned char *>(KvCmsAttrAlloc(chain, pack));
    if (block == nullptr) {
        Trace(function, "KvCmsAttrAlloc failed: pMemChain=0x%p, cbAttrPack=%d", static_cast<void *>(chain),
              static_cast<int>(pack));
        return false;
    }
    auto *attributes = reinterpret_cast<CRYPT_ATTRIBUTE *>(block);
    auto *value = reinterpret_cast<CRYPT_ATTR_BLOB *>(block + count * sizeof(CRYPT_ATTRIBUTE));
    BYTE *encoded = block + count * sizeof(CRYPT_ATTRIBUTE) + sizeof(CRYPT_ATTR_BLOB);
    if (!CryptEncodeObject(kEncoding, structType, structure, encoded, &encodedSize)) {
        Trace(function, "CryptEncodeObject failed: err=0x%x", GetLastError());
        return false;
    }
    if (*pcAuthAttr != 0) memcpy(attributes, *prgAuthAttr, *pcAuthAttr * sizeof(CRYPT_ATTRIBUTE));
    *value = {encodedSize, encoded};
    attributes[count - 1] = {const_cast<char *>(oid), 1, value};
    *prgAuthAttr = attributes;
    *pcAuthAttr = static_cast<DWORD>(count);
    return true;
}

bool AddSigningCertV2(PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const CRYPT_ALGORITHM_IDENTIFIER &hash,
                      PCCERT_CONTEXT certificate, KVCMSATTR_MEMORY_CHAIN *chain) {
    static const char *const kFunction = "AddSigningCertV2";
    if (*pcAuthAttr != 0 && *prgAuthAttr == nullptr) {
        Trace(kFunction, "bad *prgAuthAttr");
        return false;
    }
    const ALG_ID algorithm = CertOIDToAlgId(hash.pszObjId);
    if (algorithm == 0) {
        Trace(kFunction, "CertOIDToAlgId failed for OID: %s", hash.pszObjId);
        return false;
    }
    BYTE fixed[64];
    BYTE *digest = fixed;
    DWORD digestSize = sizeof fixed;
    if (!CryptHashCertificate(0, algorithm, 0, certificate->pbCertEncoded, certificate->cbCertEncoded, digest,
                              &digestSize)) {
        if (GetLastError() != ERROR_MORE_DATA) {
            Trace(kFunction, "CryptHashCertificate failed: err=0x%x", GetLastError());
            return false;
        }
        digest = static_cast<BYTE *>(KvCmsAttrAlloc(chain, digestSize));
        if (digest == nullptr) {
            Trace(kFunction, "KvCmsAttrAlloc failed: pMemChain=0x%p, cbHash=%d", static_cast<void *>(chain),
                  static_cast<int>(digestSize));
            return false;
        }
        if (!CryptHashCertificate(0, algorithm, 0, certificate->pbCertEncoded, certificate->cbCertEncoded, digest,
                                  &digestSize)) {
            Trace(kFunction, "CryptHashCertificate failed: err=0x%x", GetLastError());
            return false;
        }
    }
    KvCMSG_SIGNING_CERT_IDV2 id{};
    id.HashAlgorithm = hash;
    id.CertHash = {digestSize, digest};
    id.IssuerSerial.Issuer = certificate->pCertInfo->Issuer;
    id.IssuerSerial.SerialNumber = certificate->pCertInfo->SerialNumber;
    KvCMSG_SIGNING_CERTIFICATEV2 signingCertificate{1, &id, 0, nullptr};
    return AppendAttribute(kFunction, prgAuthAttr, pcAuthAttr, kSigningCertificateV2Oid, kSigningCertificateV2Encoder,
                           &signingCertificate, chain);
}

void AddSigningTime(PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const FILETIME *time,
                    KVCMSATTR_MEMORY_CHAIN *chain) {
    if (HasAttribute(kSigningTimeOid, *pcAuthAttr, *prgAuthAttr)) return;
    FILETIME now{};
    if (time == nullptr) GetSystemTimeAsFileTime(&now);
    AppendAttribute("AddSigningTime", prgAuthAttr, pcAuthAttr, kSigningTimeOid, kSigningTimeOid,
                    time != nullptr ? time : &now, chain);
}

// ---- The signer certificate search ----

PCCERT_CONTEXT FindInStore(HCERTSTORE store, const CERT_ID &id) {
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
}

PCCERT_CONTEXT FindSignerCertInEncodeInfo(const CMSG_SIGNED_ENCODE_INFO *info, const CERT_ID &id) {
    static const char *const kFunction = "FindSignerCertInEncodeInfo";
    if (info == nullptr || info->cbSize < kSignedCertificatesEnd || info->cCertEncoded == 0 ||
        info->rgCertEncoded == nullptr)
        return nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        Trace(kFunction, "failed to open memory store: err=0x%x", GetLastError());
        return nullptr;
    }
    for (DWORD i = 0; i < info->cCertEncoded; ++i) {
        const CERT_BLOB &blob = info->rgCertEncoded[i];
        if (!CertAddEncodedCertificateToStore(store, kEncoding, blob.pbData, blob.cbData, CERT_STORE_ADD_ALWAYS,
                                              nullptr)) {
            Trace(kFunction, "CertAddEncodedCertificateToStore failed: err=0x%x", GetLastError());
            CertCloseStore(store, 0);
            return nullptr;
        }
    }
    PCCERT_CONTEXT found = FindInStore(store, id);
    if (!CertCloseStore(store, 0)) Trace(kFunction, "CertCloseStore failed: err=0x%x", GetLastError());
    return found;
}

PCCERT_CONTEXT FindSignerCertInMessage(HCRYPTMSG message, const CERT_ID &id) {
    static const char *const kFunction = "FindSignerCertInMessage";
    if (message == nullptr) return nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, CERT_STORE_READONLY_FLAG, message);
    if (store == nullptr) {
        Trace(kFunction, "failed to open message store: err=0x%x", GetLastError());
        return nullptr;
    }
    PCCERT_CONTEXT found = FindInStore(store, id);
    if (!CertCloseStore(store, 0)) {
        Trace(kFunction, "CertCloseStore failed: err=0x%x", GetLastError());
        if (found != nullptr) CertFreeCertificateContext(found);
        return nullptr;
    }
    return found;
}

PCCERT_CONTEXT FindSignerCertInContainer(const CMSG_SIGNER_ENCODE_INFO *signer, const CERT_ID &id) {
    static const char *const kFunction = "FindSignerCertInContainer";
    if (signer->cbSize < kSignerKeySpecEnd) return nullptr;
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(signer->hCryptProv, signer->dwKeySpec, &key)) {
        Trace(kFunction, "CryptGetUserKey failed: err=0x%x", GetLastError());
        return nullptr;
    }
    std::vector<BYTE> encoded;
    DWORD size = 2048;
    bool read = false;
    try {
        encoded.resize(size);
        read = CryptGetKeyParam(key, KP_CERTIFICATE, encoded.data(), &size, 0) != FALSE;
        if (!read && GetLastError() == ERROR_MORE_DATA) {
            try {
                encoded.resize(size);
            } catch (const std::bad_alloc &) {
                Trace(kFunction, "KvCmsAttrAlloc failed: pMemChain=0x%p, cbCertEncoded=%d", nullptr,
                      static_cast<int>(size));
                throw;
            }
            read = CryptGetKeyParam(key, KP_CERTIFICATE, encoded.data(), &size, 0) != FALSE;
        }
        if (!read) Trace(kFunction, "CryptGetKeyParam(KP_CERTIFICATE) failed: err=0x%x", GetLastError());
    } catch (const std::bad_alloc &) {
        read = false;
    }
    if (!CryptDestroyKey(key)) Trace(kFunction, "CryptDestroyKey() failed: err=0x%x", GetLastError());
    if (!read) return nullptr;
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(kEncoding, encoded.data(), size);
    if (certificate == nullptr) {
        Trace(kFunction, "CertCreateCertificateContext() failed: err=0x%x", GetLastError());
        return nullptr;
    }
    CERT_NAME_BLOB issuer = id.IssuerSerialNumber.Issuer;
    CRYPT_INTEGER_BLOB serial = id.IssuerSerialNumber.SerialNumber;
    if (!CertCompareCertificateName(kEncoding, &certificate->pCertInfo->Issuer, &issuer) ||
        !CertCompareIntegerBlob(&certificate->pCertInfo->SerialNumber, &serial)) {
        Trace(kFunction, "certificate in container doesn't match cert id");
        CertFreeCertificateContext(certificate);
        return nullptr;
    }
    return certificate;
}

PCCERT_CONTEXT FindSignerCertInMyStores(const CERT_ID &id) {
    static const char *const kFunction = "FindSignerCertInMyStores";
    constexpr DWORD kOpen = CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG;
    struct Source {
        DWORD location;
        const char *failure;
    };
    const Source sources[] = {{CERT_SYSTEM_STORE_CURRENT_USER, "failed to open current user 'my' store: err=0x%x"},
                              {CERT_SYSTEM_STORE_LOCAL_MACHINE, "failed to open local machine 'my' store: err=0x%x"}};
    for (const Source &source : sources) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, source.location | kOpen, L"My");
        if (store == nullptr) {
            Trace(kFunction, source.failure, GetLastError());
            continue;
        }
        PCCERT_CONTEXT found = FindInStore(store, id);
        if (!CertCloseStore(store, 0)) {
            Trace(kFunction, "CertCloseStore failed: err=0x%x", GetLastError());
            if (found != nullptr) CertFreeCertificateContext(found);
            return nullptr;
        }
        if (found != nullptr) return found;
    }
    return nullptr;
}

// The issuer and serial number that name the signer, from its certificate information or its CMS identifier.
bool SignerIssuerSerial(const CMSG_SIGNER_ENCODE_INFO *signer, CERT_ID &id) {
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    const bool cms = signer->cbSize >= kSignerIdEnd;
    if (!cms || signer->SignerId.dwIdChoice == 0) {
        if (signer->cbSize < offsetof(CMSG_SIGNER_ENCODE_INFO, pCertInfo) + sizeof(void *) ||
            signer->pCertInfo == nullptr)
            return false;
        id.IssuerSerialNumber = {signer->pCertInfo->Issuer, signer->pCertInfo->SerialNumber};
        return true;
    }
    if (signer->SignerId.dwIdChoice != CERT_ID_ISSUER_SERIAL_NUMBER) return false;
    id.IssuerSerialNumber = signer->SignerId.IssuerSerialNumber;
    return true;
}

PCCERT_CONTEXT FindSignerCertificate(const CMSG_SIGNED_ENCODE_INFO *signedInfo, HCRYPTMSG message, DWORD flags,
                                     const CMSG_SIGNER_ENCODE_INFO *signer, PCCERT_CONTEXT given) {
    if (given != nullptr) return CertDuplicateCertificateContext(given);
    if (signer == nullptr) return nullptr;
    CERT_ID id{};
    if (!SignerIssuerSerial(signer, id)) return nullptr;
    if (PCCERT_CONTEXT found = FindSignerCertInEncodeInfo(signedInfo, id)) return found;
    if (PCCERT_CONTEXT found = FindSignerCertInMessage(message, id)) return found;
    if (flags & KVCMSG_CADES_NO_CERT_SEARCH) return nullptr;
    if (PCCERT_CONTEXT found = FindSignerCertInContainer(signer, id)) return found;
    return FindSignerCertInMyStores(id);
}

std::once_flag switchRead;
bool esDisabled = false;

}  // namespace

void KvCmsAttrInit(const char *outerModule) {
    Module &module = TheModule();
    std::lock_guard<std::mutex> lock(module.mutex);
    module.name = outerModule != nullptr ? outerModule : "";
    module.ready = true;
}

void KvCmsAttrFree() {
    Module &module = TheModule();
    std::lock_guard<std::mutex> lock(module.mutex);
    module.ready = false;
    if (module.trace != nullptr) support_print_done(module.trace);
    module.trace = nullptr;
}

TSupportDbContext_ *KvCmsAttrTraceContext() {
    Module &module = TheModule();
    std::lock_guard<std::mutex> lock(module.mutex);
    if (module.ready && module.trace == nullptr) {
        const DWORD saved = GetLastError();
        module.trace = support_print_init(nullptr, module.name.c_str(), 0, 0x7F);
        SetLastError(saved);
    }
    return module.trace;
}

void *KvCmsAttrAlloc(KVCMSATTR_MEMORY_CHAIN *chain, size_t size) {
    if (size > SIZE_MAX - sizeof(KvCmsAttrBlock)) return nullptr;
    auto *block = static_cast<KvCmsAttrBlock *>(calloc(1, sizeof(KvCmsAttrBlock) + size));
    if (block == nullptr) return nullptr;
    block->data = block + 1;
    block->next = chain->head;
    chain->head = block;
    return block->data;
}

void KvCmsAttrFreeBuffer(KVCMSATTR_MEMORY_CHAIN *chain) {
    if (chain == nullptr) return;
    const DWORD saved = GetLastError();
    while (KvCmsAttrBlock *block = chain->head) {
        chain->head = block->next;
        free(block);
    }
    SetLastError(saved);
}

namespace {

// A copy of a structure's own cbSize bytes in a block that holds at least the whole structure.
template <class Structure>
Structure *CopySized(const Structure *structure, KVCMSATTR_MEMORY_CHAIN *chain) {
    if (structure == nullptr) return nullptr;
    void *copy = KvCmsAttrAlloc(chain, std::max<size_t>(structure->cbSize, sizeof(Structure)));
    if (copy != nullptr) memcpy(copy, structure, structure->cbSize);
    return static_cast<Structure *>(copy);
}

void *CopySignedEncodeInfo(const CMSG_SIGNED_ENCODE_INFO *info, KVCMSATTR_MEMORY_CHAIN *chain) {
    const bool signers = info->cbSize >= kSignedSignersEnd && info->cSigners != 0 && info->rgSigners != nullptr;
    size_t total = 0;
    if (signers) {
        const CMSG_SIGNER_ENCODE_INFO *signer = info->rgSigners;
        for (DWORD i = 0; i < info->cSigners; ++i, signer = NextSigner(signer)) total += signer->cbSize;
    }
    auto *block = static_cast<unsigned char *>(KvCmsAttrAlloc(chain, kSignedAreaSize + total));
    if (block == nullptr) return nullptr;
    memcpy(block, info, std::min<DWORD>(info->cbSize, kSignedAreaSize));
    auto *copy = reinterpret_cast<CMSG_SIGNED_ENCODE_INFO *>(block);
    if (signers) {
        memcpy(block + kSignedAreaSize, info->rgSigners, total);
        copy->rgSigners = reinterpret_cast<CMSG_SIGNER_ENCODE_INFO *>(block + kSignedAreaSize);
    }
    return copy;
}

}  // namespace

CMSG_SIGNER_ENCODE_INFO *CopySignerEncodeInfo(const CMSG_SIGNER_ENCODE_INFO *signer, KVCMSATTR_MEMORY_CHAIN *chain) {
    return CopySized(signer, chain);
}

CRYPT_SIGN_MESSAGE_PARA *CopySignMessagePara(const CRYPT_SIGN_MESSAGE_PARA *para, KVCMSATTR_MEMORY_CHAIN *chain) {
    return CopySized(para, chain);
}

void *CopyEncodeInfo(const void *info, DWORD messageType, KVCMSATTR_MEMORY_CHAIN *chain) {
    if (info == nullptr) return nullptr;
    switch (messageType) {
    case CMSG_HASHED:
        return CopySized(static_cast<const CMSG_HASHED_ENCODE_INFO *>(info), chain);
    case CMSG_ENVELOPED: {
        auto *copy = CopySized(static_cast<const CMSG_ENVELOPED_ENCODE_INFO *>(info), chain);
        if (copy != nullptr && copy->cbSize < kEnvelopedCmsSize) copy->cbSize = kEnvelopedCmsSize;
        return copy;
    }
    case CMSG_SIGNED:
        return CopySignedEncodeInfo(static_cast<const CMSG_SIGNED_ENCODE_INFO *>(info), chain);
    default:
        return nullptr;
    }
}

bool KvCmsAttrEsDisabled() {
    std::call_once(switchRead, [] {
        long value = 1;
        esDisabled = support_registry_get_long("\\config\\Parameters\\AddEsAttribute", &value) == 0 && value == 0;
    });
    return esDisabled;
}

BOOL TryAddESAttributes(PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const CRYPT_ALGORITHM_IDENTIFIER *hash,
                        const CMSG_SIGNED_ENCODE_INFO *signedInfo, HCRYPTMSG message, DWORD flags,
                        const CMSG_SIGNER_ENCODE_INFO *signer, PCCERT_CONTEXT certificate, const FILETIME *time,
                        KVCMSATTR_MEMORY_CHAIN *chain) {
    if (KvCmsAttrEsDisabled()) return TRUE;
    return AddESAttributes(prgAuthAttr, pcAuthAttr, hash, signedInfo, message, flags, signer, certificate, time, chain);
}

BOOL AddESAttributes(PCRYPT_ATTRIBUTE *prgAuthAttr, DWORD *pcAuthAttr, const CRYPT_ALGORITHM_IDENTIFIER *hash,
                     const CMSG_SIGNED_ENCODE_INFO *signedInfo, HCRYPTMSG message, DWORD flags,
                     const CMSG_SIGNER_ENCODE_INFO *signer, PCCERT_CONTEXT certificate, const FILETIME *time,
                     KVCMSATTR_MEMORY_CHAIN *chain) {
    static const char *const kFunction = "AddESAttributes";
    if (hash == nullptr || !GostHash(hash->pszObjId)) return TRUE;
    if ((flags & (KVCMSG_CADES_STRICT | KVCMSG_CADES_OFF)) == (KVCMSG_CADES_STRICT | KVCMSG_CADES_OFF)) {
        Trace(kFunction, "strict and disable flags conflict");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (flags & KVCMSG_CADES_OFF) return TRUE;
    for (const char *oid : {kSigningCertificateOid, kSigningCertificateV2Oid, kOtherSigningCertificateOid})
        if (HasAttribute(oid, *pcAuthAttr, *prgAuthAttr)) return TRUE;

    bool added = false;
    if (PCCERT_CONTEXT found = FindSignerCertificate(signedInfo, message, flags, signer, certificate)) {
        added = AddSigningCertV2(prgAuthAttr, pcAuthAttr, *hash, found, chain);
        const DWORD saved = GetLastError();
        CertFreeCertificateContext(found);
        SetLastError(saved);
    } else {
        SetLastError(static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND));
    }
    if (added) {
        AddSigningTime(prgAuthAttr, pcAuthAttr, time, chain);
        return TRUE;
    }
    if (flags & KVCMSG_CADES_STRICT) {
        const DWORD saved = GetLastError();
        Trace(kFunction, "failure due to enabled KVCMSG_CADES_STRICT flag");
        return Fail(saved);
    }
    SetLastError(0);
    return TRUE;
}

BOOL TryAddESAttributesToSigners(CMSG_SIGNED_ENCODE_INFO *info, DWORD flags, KVCMSATTR_MEMORY_CHAIN *chain) {
    if (KvCmsAttrEsDisabled()) return TRUE;
    return AddESAttributesToSigners(info, flags, chain);
}

BOOL AddESAttributesToSigners(CMSG_SIGNED_ENCODE_INFO *info, DWORD flags, KVCMSATTR_MEMORY_CHAIN *chain) {
    if (info == nullptr || info->cbSize < kSignedSignersEnd || info->cSigners == 0 || info->rgSigners == nullptr)
        return TRUE;
    auto *signer = info->rgSigners;
    for (DWORD i = 0; i < info->cSigners; ++i, signer = const_cast<CMSG_SIGNER_ENCODE_INFO *>(NextSigner(signer))) {
        if (signer->cbSize < kSignerHashEnd || signer->HashAlgorithm.pszObjId == nullptr ||
            signer->cbSize < kSignerAttributesEnd)
            continue;
        if (!AddESAttributes(&signer->rgAuthAttr, &signer->cAuthAttr, &signer->HashAlgorithm, info, nullptr, flags,
                             signer, nullptr, nullptr, chain))
            return FALSE;
    }
    return TRUE;
}

}  // namespace zt::cms
