// The enrollment objects: a caller sets the properties of a key container and its stores, then asks for a
// certificate request for a key pair made (or reused) in that container, optionally wrapped in one or two CMS
// SignedData layers signed by an existing certificate. Making a request leaves a placeholder certificate in the
// "Request" store, by which the CA's answer is matched to its key later. Results are HRESULT codes.
#pragma once

#include <string>
#include <vector>

#include <SecureBuffer.h>
#include <atl/bstr.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

// A system store opened by name, closed with the holder.
class ZT_EXPORT kvcrypt_store_handle {
public:
    kvcrypt_store_handle() = default;
    ~kvcrypt_store_handle();
    kvcrypt_store_handle(const kvcrypt_store_handle &) = delete;
    kvcrypt_store_handle &operator=(const kvcrypt_store_handle &) = delete;

    // The store with the system-store location flags; isRoot tells whether the name is exactly "Root".
    bool open(const wchar_t *name, unsigned int flags);
    // The same in the machine's location or the current user's.
    bool open(const wchar_t *name, bool machine, unsigned int flags);

    HCERTSTORE store = nullptr;
    bool isRoot = false;
};

class ZT_EXPORT KvEnroll {
public:
    // What the caller supplies to ask its user; the enrollment object keeps a clone of it.
    class ZT_EXPORT UserCallbacks {
    public:
        // True to add the certificate (its DER bytes) to the root store.
        virtual bool askPermissionToAddToRootStore(const unsigned char *certificate, unsigned int length,
                                                   bool suppressUI) = 0;
        // A heap copy that the receiver owns and deletes through the destructor.
        virtual UserCallbacks *clone() const = 0;
        virtual ~UserCallbacks() = default;
    };

    // A new enrollment object owned by the caller; null for null callbacks. The flag is kept without effect.
    static KvEnroll *KvEFactory(const UserCallbacks *callbacks, bool flag);

    // The order of these operations is the interface's; every one answers E_NOTIMPL here.
    virtual ~KvEnroll() = default;
    virtual HRESULT put_EnableSMIMECapabilities(bool value);
    virtual HRESULT put_UseExistingKeySet(bool value);
    virtual HRESULT put_HashAlgorithm(BSTR value);
    virtual HRESULT put_ContainerName(BSTR value);
    virtual HRESULT put_ProviderType(unsigned int value);
    virtual HRESULT put_ProviderName(BSTR value);
    virtual HRESULT put_GenKeyFlags(unsigned int value);
    virtual HRESULT put_RequestStoreFlags(unsigned int value);
    virtual HRESULT put_ProviderFlags(unsigned int value);
    virtual HRESULT put_KeySpec(unsigned int value);
    virtual HRESULT put_LimitExchangeKeyToEncipherment(int value);
    virtual HRESULT put_CAStoreFlags(unsigned int value);
    virtual HRESULT put_MyStoreFlags(unsigned int value);
    virtual HRESULT put_RootStoreFlags(unsigned int value);
    virtual HRESULT put_MyStoreName(BSTR value);
    virtual HRESULT put_DeleteRequestCert(bool value);
    virtual HRESULT put_WriteCertToCSP(bool value);
    virtual HRESULT put_PIN(const CSecureBufferT<char> &pin);
    virtual HRESULT put_SupressAddRootUI(bool value);
    virtual HRESULT addExtensionToRequest(int critical, BSTR oid, BSTR value);
    virtual HRESULT get_InstallToContainerStatus(unsigned int *status);
    virtual HRESULT get_ContainerName(BSTR *name);
    virtual HRESULT createPKCS10(BSTR subject, BSTR keyUsages, BSTR *request);
    virtual HRESULT createRequest(int kind, BSTR subject, BSTR keyUsages, BSTR *request);
    virtual HRESULT acceptPKCS7(BSTR answer);
    virtual HRESULT installPKCS7(BSTR message);
    virtual HRESULT SetSignerCertificate(PCCERT_CONTEXT certificate);
};

// The hash of the request signature and the signer of the CMS wrapping.
class ZT_EXPORT KvEnrollImpl : public KvEnroll {
public:
    KvEnrollImpl() = default;
    ~KvEnrollImpl() override;
    KvEnrollImpl(const KvEnrollImpl &) = delete;
    KvEnrollImpl &operator=(const KvEnrollImpl &) = delete;

    HRESULT put_HashAlgorithm(BSTR value) override;
    // Keeps a duplicate of the context.
    HRESULT SetSignerCertificate(PCCERT_CONTEXT certificate) override;

    // The pieces of the text between its commas, empty ones included, in order.
    static void prepareKeyUsage(const std::string &text, std::vector<std::string> &usages);

protected:
    BSTR hashAlgorithm_ = nullptr;
    PCCERT_CONTEXT signerCertificate_ = nullptr;
};

class ZT_EXPORT UnixEnroll : public KvEnrollImpl {
public:
    UnixEnroll(const UserCallbacks *callbacks, bool flag);
    ~UnixEnroll() override;

    HRESULT put_EnableSMIMECapabilities(bool value) override;
    HRESULT put_UseExistingKeySet(bool value) override;
    HRESULT put_ContainerName(BSTR value) override;
    HRESULT put_ProviderType(unsigned int value) override;
    HRESULT put_ProviderName(BSTR value) override;
    HRESULT put_GenKeyFlags(unsigned int value) override;
    HRESULT put_RequestStoreFlags(unsigned int value) override;
    // Adds the bits to those held.
    HRESULT put_ProviderFlags(unsigned int value) override;
    HRESULT put_KeySpec(unsigned int value) override;
    HRESULT put_LimitExchangeKeyToEncipherment(int value) override;
    HRESULT put_CAStoreFlags(unsigned int value) override;
    HRESULT put_MyStoreFlags(unsigned int value) override;
    HRESULT put_RootStoreFlags(unsigned int value) override;
    HRESULT put_MyStoreName(BSTR value) override;
    HRESULT put_DeleteRequestCert(bool value) override;
    HRESULT put_WriteCertToCSP(bool value) override;
    // The PIN with its final zero; NTE_BAD_DATA for an empty one or one without the zero, keeping the old.
    HRESULT put_PIN(const CSecureBufferT<char> &pin) override;
    HRESULT put_SupressAddRootUI(bool value) override;
    // value: the extension's DER in any Base64 form (or DER); only createRequest puts it into a request.
    HRESULT addExtensionToRequest(int critical, BSTR oid, BSTR value) override;
    HRESULT get_InstallToContainerStatus(unsigned int *status) override;
    // A PKCS#10 request without the added extensions.
    HRESULT createPKCS10(BSTR subject, BSTR keyUsages, BSTR *request) override;
    // kind 1 or 4: a PKCS#10 with the added extensions; 2: wrapped once in CMS SignedData; 5: twice. Any other
    // kind E_NOTIMPL before anything is touched.
    HRESULT createRequest(int kind, BSTR subject, BSTR keyUsages, BSTR *request) override;

    // Installs the answer's chain into "CA" and "Root" and the issued certificate into the personal store, bound
    // to the container of its placeholder in "Request"; a bare certificate is taken as the issued one.
    HRESULT acceptPKCS7(BSTR answer) override;
    // Installs every certificate of the message into "Root" (self-signed) or "CA", counting those added.
    HRESULT installPKCS7(BSTR message) override;
    HRESULT installPKCS7Ex(BSTR message, int *count);

    // "<SEQUENCE_OF>" and a "<KeyPurposeId>" element for each comma-separated piece of the text.
    static std::string prepareKeyUsageString(const std::string &text);

    // The answer's bytes from any Base64 form (or DER).
    static HRESULT getMessageFromBSTR(BSTR text, std::vector<unsigned char> &bytes);
    // A store over the certificates of a PKCS#7 message; CRYPT_E_ASN1_BADTAG when the bytes are no message.
    static HRESULT getCertificatesFromPKCS7(const unsigned char *bytes, unsigned int length, HCERTSTORE *store);
    // 1 when the certificate verifies with its own key, 0 when not or when the bytes are no certificate, and
    // NTE_BAD_ALGID or NTE_PROV_TYPE_NOT_DEF when its key cannot be used to verify.
    static HRESULT isSelfSigned(const unsigned char *bytes, unsigned int length);
    // The provider's version into providerVersion_.
    HRESULT getVersion();
    static HRESULT addCertificateToStore(const unsigned char *bytes, unsigned int length,
                                         const kvcrypt_store_handle &holder);
    // Asks the callbacks first unless the certificate is there already; ERROR_CANCELLED when refused.
    HRESULT addCertificateToRootStore(const unsigned char *bytes, unsigned int length);
    HRESULT addCertificateToCAStore(const unsigned char *bytes, unsigned int length);
    // The first certificate of the message that has a placeholder in "Request", and that placeholder.
    HRESULT findRequestedCertificate(HCERTSTORE message, std::vector<unsigned char> &issued,
                                     PCCERT_CONTEXT *placeholder);
    // The container and provider names of the placeholder's key, where none is set.
    HRESULT fetchContInfoFromCertContext(PCCERT_CONTEXT placeholder);
    HRESULT processPKCS7Ex(BSTR message, int *count, bool findIssued, std::vector<unsigned char> &issued);

protected:
    struct Extension {
        std::string oid;
        int critical = 0;
        std::vector<unsigned char> value;
    };

    HRESULT createPKCSRequest(BSTR subject, BSTR keyUsages, BSTR *request, bool withExtensions, int wrapCount);
    // The bytes replaced by a SignedData over them, signed by the signer certificate's key.
    HRESULT encodeRequestToPKCS7(std::vector<unsigned char> &bytes);
    // The PIN set on the open container for the chosen key pair (signature or exchange), when one is held.
    bool setPin();
    // The find flags of a search for a placeholder by public key.
    HRESULT placeholderFindFlags(unsigned int *flags);
    HRESULT installCertificateToStore(PCCERT_CONTEXT placeholder, const std::vector<unsigned char> &issued);

    HCRYPTPROV provider_ = 0;
    unsigned int keySpec_ = 0;
    BSTR containerName_ = nullptr;
    unsigned int providerType_ = 0;
    BSTR providerName_ = nullptr;
    unsigned int genKeyFlags_ = 0;
    unsigned int requestStoreFlags_ = CERT_SYSTEM_STORE_CURRENT_USER;
    unsigned int rootStoreFlags_ = CERT_SYSTEM_STORE_CURRENT_USER;
    unsigned int myStoreFlags_ = CERT_SYSTEM_STORE_CURRENT_USER;
    unsigned int caStoreFlags_ = CERT_SYSTEM_STORE_CURRENT_USER;
    unsigned int providerFlags_ = 0;
    unsigned int providerVersion_ = 0;
    bool limitExchangeKeyToEncipherment_ = false;
    BSTR myStoreName_ = nullptr;
    bool deleteRequestCert_ = true;
    bool writeCertToCSP_ = false;
    bool useExistingKeySet_ = false;
    CSecureBufferT<char> pin_;
    unsigned int installToContainerStatus_ = 0;
    bool suppressAddRootUI_ = false;
    std::vector<Extension> extensions_;
    UserCallbacks *callbacks_ = nullptr;
    bool flag_ = false;
};
