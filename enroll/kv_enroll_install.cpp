// Installing the CA's answer: the chain into "CA" and "Root" (a root only when the user agrees), and the issued
// certificate into the personal store, bound to the container whose placeholder in "Request" carries its key.
#include <enroll/kv_enroll.h>

#include <cwchar>

#include <winapi/errors.h>
#include <zovivira/container_certificates.h>

#include "enroll_capi.h"

using zt::enroll::kEncoding;
using zt::enroll::LastError;
using zt::enroll::OwnedMessage;

namespace {

// The verification failures that leave a certificate's self-signature unknown: such a certificate is taken as a
// root.
bool KeyUnusable(DWORD code) { return code == NTE_BAD_ALGID || code == NTE_PROV_TYPE_NOT_DEF; }

}  // namespace

kvcrypt_store_handle::~kvcrypt_store_handle() {
    if (store) CertCloseStore(store, 0);
}

bool kvcrypt_store_handle::open(const wchar_t *name, unsigned int flags) {
    isRoot = name && std::wcscmp(name, L"Root") == 0;
    if (store) CertCloseStore(store, 0);
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
    return store != nullptr;
}

bool kvcrypt_store_handle::open(const wchar_t *name, bool machine, unsigned int flags) {
    return open(name, flags | (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER));
}

HRESULT UnixEnroll::getMessageFromBSTR(BSTR text, std::vector<unsigned char> &bytes) {
    if (!text) return E_INVALIDARG;
    DWORD size = 0;
    if (!CryptStringToBinaryW(text, 0, CRYPT_STRING_ANY, nullptr, &size, nullptr, nullptr)) return LastError();
    bytes.resize(size);
    if (!CryptStringToBinaryW(text, 0, CRYPT_STRING_ANY, bytes.data(), &size, nullptr, nullptr)) return LastError();
    bytes.resize(size);
    return 0;
}

HRESULT UnixEnroll::getCertificatesFromPKCS7(const unsigned char *bytes, unsigned int length, HCERTSTORE *store) {
    if (!bytes || length == 0 || !store) return E_INVALIDARG;
    OwnedMessage message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (!message || !CryptMsgUpdate(message.get(), bytes, length, TRUE)) return LastError();
    *store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get());
    return *store ? 0 : LastError();
}

// 1 self-signed, 0 not (or not a certificate), or the verification's "unknown algorithm / provider" code.
HRESULT UnixEnroll::isSelfSigned(const unsigned char *bytes, unsigned int length) {
    if (!bytes || length == 0) return E_INVALIDARG;
    zt::capi::OwnedCertificate certificate(CertCreateCertificateContext(kEncoding, bytes, length));
    if (!certificate) return 0;
    if (CryptVerifyCertificateSignature(0, kEncoding, bytes, length,
                                        &certificate.get()->pCertInfo->SubjectPublicKeyInfo))
        return 1;
    const DWORD code = GetLastError();
    return KeyUnusable(code) ? static_cast<HRESULT>(code) : 0;
}

HRESULT UnixEnroll::getVersion() {
    zt::capi::OwnedProvider verify;
    if (!CryptAcquireContextW(verify.out(), nullptr, providerName_, providerType_, CRYPT_VERIFYCONTEXT))
        return LastError();
    DWORD size = sizeof providerVersion_;
    if (!CryptGetProvParam(verify.get(), PP_VERSION, reinterpret_cast<BYTE *>(&providerVersion_), &size, 0))
        return LastError();
    return 0;
}

HRESULT UnixEnroll::addCertificateToStore(const unsigned char *bytes, unsigned int length,
                                          const kvcrypt_store_handle &holder) {
    if (!bytes || length == 0 || !holder.store) return E_INVALIDARG;
    return CertAddEncodedCertificateToStore(holder.store, kEncoding, bytes, length, CERT_STORE_ADD_REPLACE_EXISTING,
                                            nullptr)
               ? 0
               : LastError();
}

HRESULT UnixEnroll::addCertificateToRootStore(const unsigned char *bytes, unsigned int length) {
    if (!bytes || length == 0) return E_INVALIDARG;
    kvcrypt_store_handle root;
    if (!root.open(L"Root", rootStoreFlags_)) return LastError();
    zt::capi::OwnedCertificate candidate(CertCreateCertificateContext(kEncoding, bytes, length));
    if (candidate) {
        zt::capi::OwnedCertificate present(
            CertFindCertificateInStore(root.store, kEncoding, 0, CERT_FIND_EXISTING, candidate.get(), nullptr));
        if (present) return 0;
    }
    if (callbacks_ && !callbacks_->askPermissionToAddToRootStore(bytes, length, suppressAddRootUI_))
        return static_cast<HRESULT>(ERROR_CANCELLED);
    return addCertificateToStore(bytes, length, root);
}

HRESULT UnixEnroll::addCertificateToCAStore(const unsigned char *bytes, unsigned int length) {
    if (!bytes || length == 0) return E_INVALIDARG;
    kvcrypt_store_handle ca;
    if (!ca.open(L"CA", caStoreFlags_)) return LastError();
    return addCertificateToStore(bytes, length, ca);
}

HRESULT UnixEnroll::placeholderFindFlags(unsigned int *flags) {
    *flags = 0;
    if (providerType_ != PROV_GOST_2001_DH && providerType_ != PROV_GOST_2012_256 &&
        providerType_ != PROV_GOST_2012_512)
        return 0;
    const HRESULT version = getVersion();
    if (version != 0) return version;
    if (providerVersion_ > 1023) *flags = CERT_FIND_GOST_KEY_IDENTITY_FLAG;
    return 0;
}

HRESULT UnixEnroll::findRequestedCertificate(HCERTSTORE message, std::vector<unsigned char> &issued,
                                             PCCERT_CONTEXT *placeholder) {
    kvcrypt_store_handle request;
    if (!request.open(L"Request", requestStoreFlags_)) return LastError();
    if (!message) return E_INVALIDARG;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(message, c)) != nullptr;) {
        unsigned int flags = 0;
        const HRESULT read = placeholderFindFlags(&flags);
        if (read != 0) {
            CertFreeCertificateContext(c);
            return read;
        }
        PCCERT_CONTEXT found = CertFindCertificateInStore(request.store, kEncoding, flags, CERT_FIND_PUBLIC_KEY,
                                                          &c->pCertInfo->SubjectPublicKeyInfo, nullptr);
        if (!found) continue;
        issued.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        CertFreeCertificateContext(c);
        if (placeholder) {
            *placeholder = found;
        } else {
            CertFreeCertificateContext(found);
        }
        return 0;
    }
    return E_FAIL;
}

HRESULT UnixEnroll::fetchContInfoFromCertContext(PCCERT_CONTEXT placeholder) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(placeholder, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return GetLastError() ? LastError() : E_FAIL;
    std::vector<BYTE> bytes(size);
    if (!CertGetCertificateContextProperty(placeholder, CERT_KEY_PROV_INFO_PROP_ID, bytes.data(), &size))
        return GetLastError() ? LastError() : E_FAIL;
    const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(bytes.data());
    if (!containerName_ && info->pwszContainerName) containerName_ = SysAllocString(info->pwszContainerName);
    if (!providerName_ && info->pwszProvName) providerName_ = SysAllocString(info->pwszProvName);
    return 0;
}

HRESULT UnixEnroll::processPKCS7Ex(BSTR text, int *count, bool findIssued, std::vector<unsigned char> &issued) {
    std::vector<unsigned char> bytes;
    const HRESULT decoded = getMessageFromBSTR(text, bytes);
    if (decoded != 0) return decoded;
    zt::capi::OwnedStore store;
    const HRESULT opened = getCertificatesFromPKCS7(bytes.data(), static_cast<unsigned int>(bytes.size()), store.out());
    // What is no PKCS#7 is taken as one bare certificate. The message layer refuses such bytes as an invalid message
    // type before any ASN.1 decoder reports the bad tag that other decoders give.
    if (opened == static_cast<HRESULT>(CRYPT_E_ASN1_BADTAG) ||
        opened == static_cast<HRESULT>(CRYPT_E_INVALID_MSG_TYPE)) {
        store.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        if (!store || !CertAddEncodedCertificateToStore(store.get(), kEncoding, bytes.data(),
                                                        static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_NEW, nullptr))
            return GetLastError() ? LastError() : E_FAIL;
    } else if (opened != 0) {
        return opened;
    }
    if (findIssued) {
        PCCERT_CONTEXT placeholder = nullptr;
        const HRESULT found = findRequestedCertificate(store.get(), issued, &placeholder);
        if (found != 0) return found;
        zt::capi::OwnedCertificate owned(placeholder);
        if (writeCertToCSP_) {
            const HRESULT fetched = fetchContInfoFromCertContext(placeholder);
            if (fetched != 0) return fetched;
        }
    }
    int added = 0;
    HRESULT result = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;) {
        const std::vector<unsigned char> der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        if (findIssued && der == issued) continue;
        const BOOL verified = CryptVerifyCertificateSignature(0, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                              &c->pCertInfo->SubjectPublicKeyInfo);
        const DWORD code = verified ? 0 : GetLastError();
        if (verified || KeyUnusable(code)) {
            result = addCertificateToRootStore(der.data(), static_cast<unsigned int>(der.size()));
            if (result == 0) ++added;
            if (result != 0 && result != static_cast<HRESULT>(ERROR_CANCELLED)) {
                CertFreeCertificateContext(c);
                break;
            }
        } else {
            result = addCertificateToCAStore(der.data(), static_cast<unsigned int>(der.size()));
            if (result != 0) {
                CertFreeCertificateContext(c);
                break;
            }
            ++added;
        }
    }
    if (count) *count = added;
    return result == static_cast<HRESULT>(ERROR_CANCELLED) ? 0 : result;
}

HRESULT UnixEnroll::installCertificateToStore(PCCERT_CONTEXT placeholder, const std::vector<unsigned char> &issued) {
    HCRYPTPROV key = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = FALSE;
    if (!CryptAcquireCertificatePrivateKey(placeholder, providerFlags_ & CRYPT_SILENT, nullptr, &key, &keySpec,
                                           &callerFrees))
        return LastError();
    zt::capi::OwnedProvider owned(callerFrees ? key : 0);
    if (!pin_.empty()) {
        const DWORD parameter = keySpec == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
        const BOOL set = CryptSetProvParam(key, parameter, reinterpret_cast<const BYTE *>(pin_.data()), 0);
        // The PIN has served its one use; a caller that tries again sets it again.
        pin_.reset();
        if (!set) return LastError();
    }
    DWORD status = 0;
    if (!KvCryptInstallCertificate(key, keySpec, issued.data(), static_cast<DWORD>(issued.size()),
                                   myStoreName_ ? myStoreName_ : L"My", myStoreFlags_, writeCertToCSP_, &status))
        return LastError();
    // Whether the certificate went into the key as well: 0, or the key's refusal.
    installToContainerStatus_ = status;
    return 0;
}

HRESULT UnixEnroll::acceptPKCS7(BSTR answer) {
    std::vector<unsigned char> issued;
    HRESULT result = processPKCS7Ex(answer, nullptr, true, issued);
    if (result == static_cast<HRESULT>(NTE_BAD_ALGID) || result == static_cast<HRESULT>(NTE_PROV_TYPE_NOT_DEF))
        return result;
    if (result != 0) {
        result = getMessageFromBSTR(answer, issued);
        if (result != 0) return result;
    }
    kvcrypt_store_handle request;
    if (!request.open(L"Request", requestStoreFlags_)) return LastError();
    zt::capi::OwnedCertificate certificate(
        CertCreateCertificateContext(kEncoding, issued.data(), static_cast<DWORD>(issued.size())));
    if (!certificate) return LastError();
    // The same flags as the search of the answer's certificates, or a placeholder found then is missed now.
    unsigned int flags = 0;
    result = placeholderFindFlags(&flags);
    if (result != 0) return result;
    zt::capi::OwnedCertificate placeholder(
        CertFindCertificateInStore(request.store, kEncoding, flags, CERT_FIND_PUBLIC_KEY,
                                   &certificate.get()->pCertInfo->SubjectPublicKeyInfo, nullptr));
    if (!placeholder) return LastError();
    result = installCertificateToStore(placeholder.get(), issued);
    if (result != 0) return result;
    if (deleteRequestCert_ && !CertDeleteCertificateFromStore(placeholder.release())) return LastError();
    return 0;
}

HRESULT UnixEnroll::installPKCS7Ex(BSTR message, int *count) {
    std::vector<unsigned char> none;
    return processPKCS7Ex(message, count, false, none);
}

HRESULT UnixEnroll::installPKCS7(BSTR message) { return installPKCS7Ex(message, nullptr); }
