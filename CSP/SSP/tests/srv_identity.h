// A server identity the TLS tests make for themselves: a key pair in a fresh container and its self-signed
// certificate, and server credentials on certificates.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/supporttime.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "provider/provider.h"
#include "random/prsg.h"
#include "ssp_testing.h"

namespace ssp_testing {

using SrvBytes = std::vector<unsigned char>;

inline constexpr DWORD kSrvEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
inline constexpr unsigned long kSrvRequest = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                                             ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_EXTENDED_ERROR;

struct SrvKeyKind {
    DWORD providerType;
    const char *signatureOid;
    DWORD generation;
};
inline const SrvKeyKind kSrv2001{PROV_GOST_2001_DH, "1.2.643.2.2.3", 0};
inline const SrvKeyKind kSrv2012_256{PROV_GOST_2012_256, "1.2.643.7.1.1.3.2", 0};
inline const SrvKeyKind kSrv2012_512{PROV_GOST_2012_512, "1.2.643.7.1.1.3.3", 0};
inline const SrvKeyKind kSrvRsa{PROV_RSA_AES, "1.2.840.113549.1.1.11", 2048u << 16};

// Keys live in containers of the test carrier layer, which a seeded provider writes.
class StandInKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseEnginesProvider();
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
    }
    void TearDown() override { zt::provider::testing::CarrierStandIn::Instance().Uninstall(); }
};

// A key pair in a fresh in-memory container and its self-signed certificate, which names the container's open
// provider as the holder of its key.
class SrvIdentity {
public:
    // keyUsage: the DER of a key usage extension's value, none when empty.
    SrvIdentity(const SrvKeyKind &kind, const std::string &container, DWORD keySpec = AT_KEYEXCHANGE,
                const SrvBytes &keyUsage = {}) {
        if (!CryptAcquireContextA(&provider_, container.c_str(), nullptr, kind.providerType, CRYPT_NEWKEYSET | 0x40)) {
            ADD_FAILURE() << container << ": 0x" << std::hex << GetLastError();
            return;
        }
        HCRYPTKEY key = 0;
        if (!CryptGenKey(provider_, keySpec, kind.generation, &key)) {
            ADD_FAILURE() << container << " key: 0x" << std::hex << GetLastError();
            return;
        }
        CryptDestroyKey(key);
        const std::string name = "CN=localhost, O=Zentaro test server";
        CertificateExtensions extensions;
        if (!keyUsage.empty()) extensions.push_back({"2.5.29.15", keyUsage});
        encoded_ = SignContainerCertificate(provider_, keySpec, provider_, keySpec, kind.signatureOid, name, name,
                                            {0x42, 0x07, static_cast<BYTE>(kind.providerType)}, 30, extensions, true);
        if (encoded_.empty()) {
            ADD_FAILURE() << "signing: 0x" << std::hex << GetLastError();
            return;
        }
        const DWORD size = static_cast<DWORD>(encoded_.size());
        certificate_ = CertCreateCertificateContext(kSrvEncoding, encoded_.data(), size);
        CERT_KEY_CONTEXT keyContext{sizeof keyContext, {provider_}, keySpec};
        if (certificate_ == nullptr ||
            !CertSetCertificateContextProperty(certificate_, CERT_KEY_CONTEXT_PROP_ID, 0, &keyContext))
            ADD_FAILURE() << "certificate: 0x" << std::hex << GetLastError();
    }
    ~SrvIdentity() {
        if (certificate_ != nullptr) CertFreeCertificateContext(certificate_);
        if (provider_ != 0) CryptReleaseContext(provider_, 0);
    }
    SrvIdentity(const SrvIdentity &) = delete;
    SrvIdentity &operator=(const SrvIdentity &) = delete;

    PCCERT_CONTEXT certificate() const { return certificate_; }
    const SrvBytes &encoded() const { return encoded_; }
    HCRYPTPROV provider() const { return provider_; }

private:
    HCRYPTPROV provider_ = 0;
    PCCERT_CONTEXT certificate_ = nullptr;
    SrvBytes encoded_;
};

// Server credentials on certificates, limited to one suite when one is named.
class SrvCredentials {
public:
    SrvCredentials(std::vector<PCCERT_CONTEXT> certificates, DWORD protocols, unsigned suite = 0,
                   HCERTSTORE rootStore = nullptr) {
        SCHANNEL_CRED data{};
        data.dwVersion = 4;
        data.hRootStore = rootStore;
        data.cCreds = static_cast<DWORD>(certificates.size());
        data.paCred = certificates.data();
        data.grbitEnabledProtocols = protocols;
        ALG_ID only = static_cast<ALG_ID>(suite | 0x1E00);
        if (suite != 0) {
            data.cSupportedAlgs = 1;
            data.palgSupportedAlgs = &only;
        }
        status_ = ssp_testing::Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_INBOUND, nullptr, &data,
                                                                  nullptr, nullptr, &handle_, nullptr);
    }
    ~SrvCredentials() {
        if (status_ == SEC_E_OK) ssp_testing::Table()->FreeCredentialsHandle(&handle_);
    }
    SrvCredentials(const SrvCredentials &) = delete;
    SrvCredentials &operator=(const SrvCredentials &) = delete;

    SECURITY_STATUS status() const { return status_; }
    const CredHandle &handle() const { return handle_; }

private:
    CredHandle handle_{};
    SECURITY_STATUS status_ = SEC_E_INTERNAL_ERROR;
};

}  // namespace ssp_testing
