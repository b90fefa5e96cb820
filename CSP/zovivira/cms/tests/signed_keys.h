// Signing keys for the signed-message tests: key pairs of named containers on the carrier stand-in with
// self-signed certificates (a subject key identifier extension in each), a CRL, and OpenSSL's view of them.
#pragma once

#include <string>
#include <vector>

#include <winapi/crypt.h>

#include "cms_testing.h"

namespace zt::cms::testing {

enum class KeyKind { Gost256, Gost512, Rsa2048, EcP256 };

struct TestSigner {
    KeyKind kind = KeyKind::Gost256;
    const char *hashOid = nullptr;
    const char *keyOid = nullptr;
    HCRYPTPROV provider = 0;
    Bytes certificate;
    Bytes crl;
    Bytes keyId;
    PCCERT_CONTEXT context = nullptr;
};

// Installs the carrier stand-in and makes the key, certificate and CRL; only inside a fresh process. The key
// is generated with the extra flags (CRYPT_EXPORTABLE for a key that is to leave its container).
TestSigner MakeSigner(KeyKind kind, DWORD extraFlags = 0);
void ReleaseSigner(TestSigner &signer);

// A signer structure of the CMS form over the signer's certificate and key.
CMSG_SIGNER_ENCODE_INFO SignerInfoFor(const TestSigner &signer, DWORD cAuthAttr = 0,
                                      CRYPT_ATTRIBUTE *rgAuthAttr = nullptr);

// The encode information of a signed message over its signers, certificates and CRLs.
CMSG_SIGNED_ENCODE_INFO EncodeInfo(CMSG_SIGNER_ENCODE_INFO *signers, DWORD count, CERT_BLOB *certs = nullptr,
                                   DWORD certCount = 0, CRL_BLOB *crls = nullptr, DWORD crlCount = 0);
// A blob over bytes the caller keeps.
CERT_BLOB BlobOf(const Bytes &bytes);

// The message made through the entry points: one final update of the content.
Bytes SignWhole(const CMSG_SIGNED_ENCODE_INFO &info, const Bytes &content, DWORD flags = 0,
                const char *innerType = nullptr);

// `openssl cms -verify` of a DER message against the certificates as trust anchors (the GOST engine loaded
// by a configuration the test writes); the recovered content goes to *content.
bool OpensslVerifies(const Bytes &message, const std::vector<Bytes> &anchors, Bytes *content,
                     const Bytes *detached = nullptr, std::string *certsOut = nullptr);

// The elements inside a DER element, each with its header, and the contents of one.
std::vector<Bytes> Children(const Bytes &der);
// The SignerInfo elements of a ContentInfo of a signed message.
std::vector<Bytes> SignerInfosOf(const Bytes &contentInfo);

}  // namespace zt::cms::testing
