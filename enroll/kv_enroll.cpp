// The enrollment objects: their properties, the PKCS#10 request made in the key container with its placeholder
// certificate, and the CMS wrapping of a request.
#include <enroll/kv_enroll.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include <winapi/errors.h>
#include <zovivira/container_certificates.h>

#include "enroll_capi.h"
#include "enroll_text.h"

namespace {

using zt::enroll::kEncoding;
using zt::enroll::LastError;
using zt::enroll::Narrow;
using zt::enroll::OwnedMessage;

constexpr char kCertExtensionsAttribute[] = "1.3.6.1.4.1.311.2.1.14";
constexpr char kKeyUsageOid[] = "2.5.29.15";
constexpr char kEnhancedKeyUsageOid[] = "2.5.29.37";

// Key-usage bits of the first byte.
constexpr BYTE kSignatureUsage = 0xC0;  // digital signature, non-repudiation
constexpr BYTE kEnciphermentUsage = 0x30;  // key and data encipherment

// The CMS digest that goes with the signer's public-key algorithm.
struct DigestOfKey {
    const char *publicKey;
    const char *digest;
};
constexpr DigestOfKey kDigests[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
};
constexpr char kSha1Oid[] = "1.3.14.3.2.26";

BSTR Copy(BSTR text) { return text ? SysAllocString(text) : nullptr; }

void Replace(BSTR &field, BSTR value) {
    BSTR copy = Copy(value);
    SysFreeString(field);
    field = copy;
}

// The structure encoded as type; false with the last error set.
bool Encoded(LPCSTR type, const void *info, std::vector<BYTE> &out) {
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, type, info, nullptr, &size)) return false;
    out.resize(size);
    if (!CryptEncodeObject(kEncoding, type, info, out.data(), &size)) return false;
    out.resize(size);
    return true;
}

}  // namespace

// The interface's defaults.
HRESULT KvEnroll::put_EnableSMIMECapabilities(bool) { return E_NOTIMPL; }
HRESULT KvEnroll::put_UseExistingKeySet(bool) { return E_NOTIMPL; }
HRESULT KvEnroll::put_HashAlgorithm(BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::put_ContainerName(BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::put_ProviderType(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_ProviderName(BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::put_GenKeyFlags(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_RequestStoreFlags(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_ProviderFlags(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_KeySpec(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_LimitExchangeKeyToEncipherment(int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_CAStoreFlags(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_MyStoreFlags(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_RootStoreFlags(unsigned int) { return E_NOTIMPL; }
HRESULT KvEnroll::put_MyStoreName(BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::put_DeleteRequestCert(bool) { return E_NOTIMPL; }
HRESULT KvEnroll::put_WriteCertToCSP(bool) { return E_NOTIMPL; }
HRESULT KvEnroll::put_PIN(const CSecureBufferT<char> &) { return E_NOTIMPL; }
HRESULT KvEnroll::put_SupressAddRootUI(bool) { return E_NOTIMPL; }
HRESULT KvEnroll::addExtensionToRequest(int, BSTR, BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::get_InstallToContainerStatus(unsigned int *) { return E_NOTIMPL; }
HRESULT KvEnroll::get_ContainerName(BSTR *) { return E_NOTIMPL; }
HRESULT KvEnroll::createPKCS10(BSTR, BSTR, BSTR *) { return E_NOTIMPL; }
HRESULT KvEnroll::createRequest(int, BSTR, BSTR, BSTR *) { return E_NOTIMPL; }
HRESULT KvEnroll::acceptPKCS7(BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::installPKCS7(BSTR) { return E_NOTIMPL; }
HRESULT KvEnroll::SetSignerCertificate(PCCERT_CONTEXT) { return E_NOTIMPL; }

KvEnroll *KvEnroll::KvEFactory(const UserCallbacks *callbacks, bool flag) {
    return callbacks ? new UnixEnroll(callbacks, flag) : nullptr;
}

KvEnrollImpl::~KvEnrollImpl() {
    SysFreeString(hashAlgorithm_);
    if (signerCertificate_) CertFreeCertificateContext(signerCertificate_);
}

HRESULT KvEnrollImpl::put_HashAlgorithm(BSTR value) {
    Replace(hashAlgorithm_, value);
    return 0;
}

HRESULT KvEnrollImpl::SetSignerCertificate(PCCERT_CONTEXT certificate) {
    PCCERT_CONTEXT duplicate = certificate ? CertDuplicateCertificateContext(certificate) : nullptr;
    if (signerCertificate_) CertFreeCertificateContext(signerCertificate_);
    signerCertificate_ = duplicate;
    return 0;
}

void KvEnrollImpl::prepareKeyUsage(const std::string &text, std::vector<std::string> &usages) {
    size_t start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        usages.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    usages.push_back(text.substr(start));
}

UnixEnroll::UnixEnroll(const UserCallbacks *callbacks, bool flag)
    : callbacks_(callbacks ? callbacks->clone() : nullptr), flag_(flag) {}

UnixEnroll::~UnixEnroll() {
    SysFreeString(containerName_);
    SysFreeString(providerName_);
    SysFreeString(myStoreName_);
    delete callbacks_;
    if (provider_) CryptReleaseContext(provider_, 0);
}

HRESULT UnixEnroll::put_EnableSMIMECapabilities(bool) { return 0; }

HRESULT UnixEnroll::put_UseExistingKeySet(bool value) {
    useExistingKeySet_ = value;
    return 0;
}

HRESULT UnixEnroll::put_ContainerName(BSTR value) {
    Replace(containerName_, value);
    return 0;
}

HRESULT UnixEnroll::put_ProviderType(unsigned int value) {
    providerType_ = value;
    return 0;
}

HRESULT UnixEnroll::put_ProviderName(BSTR value) {
    Replace(providerName_, value);
    return 0;
}

HRESULT UnixEnroll::put_GenKeyFlags(unsigned int value) {
    genKeyFlags_ = value;
    return 0;
}

HRESULT UnixEnroll::put_RequestStoreFlags(unsigned int value) {
    requestStoreFlags_ = value;
    return 0;
}

HRESULT UnixEnroll::put_ProviderFlags(unsigned int value) {
    providerFlags_ |= value;
    return 0;
}

HRESULT UnixEnroll::put_KeySpec(unsigned int value) {
    keySpec_ = value;
    return 0;
}

HRESULT UnixEnroll::put_LimitExchangeKeyToEncipherment(int value) {
    limitExchangeKeyToEncipherment_ = value != 0;
    return 0;
}

HRESULT UnixEnroll::put_CAStoreFlags(unsigned int value) {
    caStoreFlags_ = value;
    return 0;
}

HRESULT UnixEnroll::put_MyStoreFlags(unsigned int value) {
    myStoreFlags_ = value;
    return 0;
}

HRESULT UnixEnroll::put_RootStoreFlags(unsigned int value) {
    rootStoreFlags_ = value;
    return 0;
}

HRESULT UnixEnroll::put_MyStoreName(BSTR value) {
    Replace(myStoreName_, value);
    return 0;
}

HRESULT UnixEnroll::put_DeleteRequestCert(bool value) {
    deleteRequestCert_ = value;
    return 0;
}

HRESULT UnixEnroll::put_WriteCertToCSP(bool value) {
    writeCertToCSP_ = value;
    return 0;
}

HRESULT UnixEnroll::put_PIN(const CSecureBufferT<char> &pin) {
    if (pin.empty() || pin.data()[pin.size() - 1] != '\0') return static_cast<HRESULT>(NTE_BAD_DATA);
    // The old PIN is wiped as the copy replaces it.
    pin_.copy(pin);
    return 0;
}

HRESULT UnixEnroll::put_SupressAddRootUI(bool value) {
    suppressAddRootUI_ = value;
    return 0;
}

HRESULT UnixEnroll::addExtensionToRequest(int critical, BSTR oid, BSTR value) {
    if (!value) return E_INVALIDARG;
    DWORD size = 0;
    if (!CryptStringToBinaryW(value, 0, CRYPT_STRING_ANY, nullptr, &size, nullptr, nullptr)) return LastError();
    Extension extension{Narrow(oid), critical, std::vector<unsigned char>(size)};
    if (!CryptStringToBinaryW(value, 0, CRYPT_STRING_ANY, extension.value.data(), &size, nullptr, nullptr))
        return LastError();
    extension.value.resize(size);
    extensions_.push_back(std::move(extension));
    return 0;
}

HRESULT UnixEnroll::get_InstallToContainerStatus(unsigned int *status) {
    if (!status) return E_INVALIDARG;
    *status = installToContainerStatus_;
    return 0;
}

HRESULT UnixEnroll::createPKCS10(BSTR subject, BSTR keyUsages, BSTR *request) {
    return createPKCSRequest(subject, keyUsages, request, false, 0);
}

HRESULT UnixEnroll::createRequest(int kind, BSTR subject, BSTR keyUsages, BSTR *request) {
    switch (kind) {
    case 1:
    case 4:
        return createPKCSRequest(subject, keyUsages, request, true, 0);
    case 2:
        return createPKCSRequest(subject, keyUsages, request, true, 1);
    case 5:
        return createPKCSRequest(subject, keyUsages, request, true, 2);
    default:
        return E_NOTIMPL;
    }
}

std::string UnixEnroll::prepareKeyUsageString(const std::string &text) {
    std::vector<std::string> usages;
    prepareKeyUsage(text, usages);
    std::string out = "<SEQUENCE_OF>";
    for (const std::string &usage : usages) out += "<KeyPurposeId>" + usage + "</KeyPurposeId>";
    return out + "</SEQUENCE_OF>";
}

bool UnixEnroll::setPin() {
    if (pin_.empty()) return true;
    const DWORD parameter = keySpec_ == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
    return CryptSetProvParam(provider_, parameter, reinterpret_cast<const BYTE *>(pin_.data()), 0);
}

HRESULT UnixEnroll::createPKCSRequest(BSTR subject, BSTR keyUsages, BSTR *request, bool withExtensions, int wrapCount) {
    if (useExistingKeySet_) {
        providerFlags_ &= ~CRYPT_NEWKEYSET;
    } else {
        providerFlags_ |= CRYPT_NEWKEYSET;
    }
    // A second request of the object opens the container afresh; the first one's handle is let go.
    HCRYPTPROV opened = 0;
    if (!CryptAcquireContextW(&opened, containerName_, providerName_, providerType_, providerFlags_))
        return LastError();
    if (provider_) CryptReleaseContext(provider_, 0);
    provider_ = opened;
    if (!setPin()) return LastError();
    if (!useExistingKeySet_) {
        zt::capi::OwnedKey key;
        if (!CryptGenKey(provider_, keySpec_, genKeyFlags_, key.out())) return LastError();
    }

    DWORD size = 0;
    if (!CertStrToNameW(kEncoding, subject, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) return LastError();
    std::vector<BYTE> name(size);
    if (!CertStrToNameW(kEncoding, subject, CERT_X500_NAME_STR, nullptr, name.data(), &size, nullptr))
        return LastError();
    name.resize(size);

    size = 0;
    if (!CryptExportPublicKeyInfo(provider_, keySpec_, kEncoding, nullptr, &size)) return LastError();
    std::vector<BYTE> publicKeyBytes(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKeyBytes.data());
    if (!CryptExportPublicKeyInfo(provider_, keySpec_, kEncoding, publicKey, &size)) return LastError();

    std::vector<CERT_EXTENSION> extensions;
    std::vector<BYTE> enhancedUsage;
    std::vector<std::string> usages;
    if (keyUsages) prepareKeyUsage(Narrow(keyUsages), usages);
    std::vector<LPSTR> identifiers;
    // An empty piece names no purpose and cannot be encoded; a text of none gives no extension, as a null one.
    for (std::string &usage : usages) {
        if (!usage.empty()) identifiers.push_back(usage.data());
    }
    if (!identifiers.empty()) {
        CERT_ENHKEY_USAGE value{static_cast<DWORD>(identifiers.size()), identifiers.data()};
        if (!Encoded(X509_ENHANCED_KEY_USAGE, &value, enhancedUsage)) return LastError();
        extensions.push_back({const_cast<char *>(kEnhancedKeyUsageOid),
                              FALSE,
                              {static_cast<DWORD>(enhancedUsage.size()), enhancedUsage.data()}});
    }
    BYTE usageByte = 0;
    if (keySpec_ == AT_KEYEXCHANGE) {
        usageByte = limitExchangeKeyToEncipherment_ ? kEnciphermentUsage : (kEnciphermentUsage | kSignatureUsage);
    } else if (keySpec_ == AT_SIGNATURE) {
        usageByte = kSignatureUsage;
    }
    // The encoder drops the trailing zero bits, as DER wants of a named bit list.
    CRYPT_BIT_BLOB usageBits{1, &usageByte, 0};
    std::vector<BYTE> keyUsage;
    if (!Encoded(X509_KEY_USAGE, &usageBits, keyUsage)) return LastError();
    extensions.push_back(
        {const_cast<char *>(kKeyUsageOid), TRUE, {static_cast<DWORD>(keyUsage.size()), keyUsage.data()}});
    if (withExtensions) {
        for (Extension &added : extensions_) {
            extensions.push_back(
                {added.oid.data(), added.critical, {static_cast<DWORD>(added.value.size()), added.value.data()}});
        }
    }
    CERT_EXTENSIONS allExtensions{static_cast<DWORD>(extensions.size()), extensions.data()};
    std::vector<BYTE> extensionsDer;
    if (!Encoded(X509_EXTENSIONS, &allExtensions, extensionsDer)) return LastError();
    CRYPT_ATTR_BLOB attributeValue{static_cast<DWORD>(extensionsDer.size()), extensionsDer.data()};
    CRYPT_ATTRIBUTE attribute{const_cast<char *>(kCertExtensionsAttribute), 1, &attributeValue};

    CERT_REQUEST_INFO info{};
    info.dwVersion = 0;
    info.Subject = {static_cast<DWORD>(name.size()), name.data()};
    info.SubjectPublicKeyInfo = *publicKey;
    info.cAttribute = 1;
    info.rgAttribute = &attribute;

    const char *keyAlgorithm = publicKey->Algorithm.pszObjId;
    PCCRYPT_OID_INFO signature = hashAlgorithm_
                                     ? KvCryptGetSignatureOIDInfo(keyAlgorithm, Narrow(hashAlgorithm_).c_str())
                                     : KvCryptGetDefaultSignatureOIDInfo(keyAlgorithm);
    if (!signature) return LastError();
    CRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm{const_cast<char *>(signature->pszOID), {0, nullptr}};

    size = 0;
    if (!CryptSignAndEncodeCertificate(provider_, keySpec_, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                       &signatureAlgorithm, nullptr, nullptr, &size))
        return LastError();
    std::vector<BYTE> encoded(size);
    if (!CryptSignAndEncodeCertificate(provider_, keySpec_, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info,
                                       &signatureAlgorithm, nullptr, encoded.data(), &size))
        return LastError();
    encoded.resize(size);
    if (!setPin()) return LastError();

    if (!KvCryptInstallTemplate(provider_, keySpec_, kEncoding, &info, L"Request", requestStoreFlags_))
        return LastError();

    for (int wrap = 0; wrap < wrapCount; ++wrap) {
        const HRESULT wrapped = encodeRequestToPKCS7(encoded);
        if (wrapped != 0) return wrapped;
    }
    return ConvertBinToBSTR(encoded, request);
}

HRESULT UnixEnroll::encodeRequestToPKCS7(std::vector<unsigned char> &bytes) {
    if (!signerCertificate_) return static_cast<HRESULT>(CRYPT_E_NO_KEY_PROPERTY);
    HCRYPTPROV key = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = FALSE;
    if (!CryptAcquireCertificatePrivateKey(signerCertificate_, 0, nullptr, &key, &keySpec, &callerFrees))
        return LastError();
    // A key cached in the certificate stays the certificate's.
    zt::capi::OwnedProvider ownedKey(callerFrees ? key : 0);
    return zt::enroll::WrapInSignedData(signerCertificate_, key, keySpec, bytes);
}

HRESULT zt::enroll::WrapInSignedData(PCCERT_CONTEXT signerCertificate, HCRYPTPROV key, DWORD keySpec,
                                     std::vector<unsigned char> &bytes) {
    const char *digest = kSha1Oid;
    const char *keyAlgorithm = signerCertificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    for (const DigestOfKey &entry : kDigests) {
        if (keyAlgorithm && std::strcmp(keyAlgorithm, entry.publicKey) == 0) digest = entry.digest;
    }

    CMSG_SIGNER_ENCODE_INFO signer{};
    // The PKCS#7 form of the signer: identified by the certificate's issuer and serial number.
    signer.cbSize = offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId);
    signer.pCertInfo = signerCertificate->pCertInfo;
    signer.hCryptProv = key;
    signer.dwKeySpec = keySpec;
    signer.HashAlgorithm.pszObjId = const_cast<char *>(digest);
    CERT_BLOB certificate{signerCertificate->cbCertEncoded, signerCertificate->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certificate;

    const DWORD length =
        CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &info, nullptr, static_cast<DWORD>(bytes.size()));
    if (length == 0) return LastError();
    OwnedMessage message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
    if (!message) return LastError();
    if (!CryptMsgUpdate(message.get(), bytes.data(), static_cast<DWORD>(bytes.size()), TRUE)) return LastError();
    std::vector<BYTE> out(length);
    DWORD size = length;
    if (!CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, out.data(), &size)) return LastError();
    out.resize(size);
    bytes.swap(out);
    return 0;
}
