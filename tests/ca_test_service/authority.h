// The test CA's hierarchy, made with libcrypto when the service starts: a root and an intermediate CA with
// GOST R 34.10-2012 256-bit keys, end-entity certificates issued by the intermediate from PKCS#10 requests, TLS
// server certificates, and a base and a delta CRL. Everything is DER unless a name says otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ca_service {

// How the next certificate is made.
struct IssueOptions {
    bool highSerial = false;  // the serial's top bit set (its DER then needs a leading zero)
    bool copyKey = false;  // the request's key information copied byte for byte, not as OpenSSL encodes the key
};

struct Issued {
    std::string certificate;
    std::string chain;  // certificates-only PKCS#7: the certificate, the intermediate, the root
    std::string serial;  // upper-case hexadecimal
};

class Authority {
public:
    // False with the error when the GOST engine does not give keys.
    bool Start(std::string *error);

    const std::string &root() const { return rootDer_; }
    const std::string &issuer() const { return issuerDer_; }
    const std::string &caChain() const { return caChain_; }  // PKCS#7 of the intermediate and the root
    const std::string &baseCrl() const { return baseCrl_; }
    const std::string &deltaCrl() const { return deltaCrl_; }

    // Whether the DER is a PKCS#10 request whose signature its own key verifies; the reason when not.
    bool Verify(const std::string &request, std::string *refusal) const;
    // Whether the request asks for a certificate template by name (the template-name extension).
    bool NamesTemplate(const std::string &request) const;
    // Verifies the request's signature and issues its certificate (subject and requested extensions copied, a
    // random serial); nothing with the reason when the request is refused.
    std::optional<Issued> Issue(const std::string &request, const IssueOptions &options, std::string *refusal);
    // A TLS server certificate for the name (an IPv4 address or a host name) with its key, and the chain
    // beside it: certificate, intermediate, root, then the key, all PEM.
    void ServerIdentity(const std::string &name, std::string *chainPem, std::string *keyPem);
    std::string CaPem() const;  // the intermediate and the root

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    Key rootKey_{nullptr, EVP_PKEY_free};
    Key issuerKey_{nullptr, EVP_PKEY_free};
    Certificate rootCert_{nullptr, X509_free};
    Certificate issuerCert_{nullptr, X509_free};
    std::string rootDer_, issuerDer_, caChain_, baseCrl_, deltaCrl_;
};

// The DER in PEM armour with CR LF line ends, as a Windows CA's pages give it ("CERTIFICATE", "X509 CRL").
std::string Armour(const std::string &der, const char *label);
std::string Base64(const std::string &bytes);
std::string Unbase64(const std::string &text);  // ignores line ends; empty on a fault

}  // namespace ca_service
