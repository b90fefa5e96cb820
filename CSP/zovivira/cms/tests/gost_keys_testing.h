// What the GOST content-key tests share: a provider that makes GOST R 34.12-2015 keys and named containers
// on the carrier stand-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <fstream>
#include <string>

#include <asn1rt/asn1rt.h>
#include <support/registry.h>
#include <winapi/cms_recipients.h>
#include <zovivira/capi.h>

#include "cms_testing.h"

#include "carrier_standin.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace zt::cms::testing {

constexpr char kGost89[] = "1.2.643.2.2.21";
constexpr char kMagma[] = "1.2.643.7.1.1.5.1.1";
constexpr char kKuznyechik[] = "1.2.643.7.1.1.5.2.1";

// In a fresh process, before the provider starts: Magma and Kuznyechik keys are made only where the setting
// allows them.
inline void StartProviderWithGr3412() {
    ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", 1), 0u);
    ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
}

// The carrier stand-in, installed once a process, under a seeded provider (only such a provider stores keys).
inline void InstallCarrier() {
    static bool installed = false;
    if (installed) return;
    zt::provider::testing::CarrierStandIn::Instance().Install();
    KvGetDefaultCSP()->generator->physicallyInitialised = 1;
    installed = true;
}

// A working folder with an OpenSSL configuration that loads the GOST engine.
struct Peer {
    Peer() {
        static int round = 0;
        dir = folder / ("k" + std::to_string(++round));
        std::system(("mkdir -p " + dir).c_str());
        std::ofstream(dir + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                            "engine_id = gost\ndefault_algorithms = ALL\n";
    }
    bool Run(const std::string &arguments) const {
        const std::string command = "OPENSSL_CONF=" + dir + "/gost.cnf openssl " + arguments + " 2>" + dir + "/errors";
        if (std::system(command.c_str()) == 0) return true;
        std::ifstream errors(dir + "/errors");
        ADD_FAILURE() << arguments << ": " << std::string(std::istreambuf_iterator<char>(errors), {});
        return false;
    }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }
    TempFolder folder;
    std::string dir;
};

// DER: a tag over contents, and the contents of an element.
inline Bytes Tlv(BYTE tag, const Bytes &contents) {
    Bytes out{tag};
    const size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        Bytes length;
        for (size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<BYTE>(v));
        out.push_back(static_cast<BYTE>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
inline Bytes ContentsOf(const Bytes &element) {
    const size_t skip = element.at(1) < 0x80 ? 2 : 2 + (element.at(1) & 0x7F);
    return Bytes(element.begin() + static_cast<long>(skip), element.end());
}
inline Bytes OidDer(const char *text) {
    ASN1OBJID oid{};
    rtStrToOid(text, &oid);
    Bytes body{static_cast<BYTE>(oid.subid[0] * 40 + oid.subid[1])};
    for (ASN1UINT i = 2; i < oid.numids; ++i) {
        Bytes arc;
        for (ASN1UINT v = oid.subid[i];; v >>= 7) {
            arc.insert(arc.begin(), static_cast<BYTE>((v & 0x7F) | (arc.empty() ? 0 : 0x80)));
            if (v < 0x80) break;
        }
        body.insert(body.end(), arc.begin(), arc.end());
    }
    return Tlv(0x06, body);
}
// Content bytes of a size that differ from position to position.
inline Bytes Content(size_t size) {
    Bytes content(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<BYTE>(i * 13 + 1);
    return content;
}

// Our recipient key in a named container with a certificate that an OpenSSL CA issued for it.
struct OurRecipient {
    HCRYPTPROV provider = 0;
    std::string certificatePem;
};

inline OurRecipient MakeOurRecipient(const Peer &peer, DWORD type, const char *container, const char *signatureOid,
                                     const char *caAlgorithm) {
    InstallCarrier();
    OurRecipient r;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptAcquireContextA(&r.provider, container, nullptr, type, CRYPT_NEWKEYSET | 0x40));
    EXPECT_TRUE(CryptGenKey(r.provider, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    DWORD size = 0;
    CryptExportPublicKeyInfo(r.provider, AT_KEYEXCHANGE, (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING), nullptr, &size);
    Bytes info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(r.provider, AT_KEYEXCHANGE, (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING),
                                         publicKey, &size));
    // A self-signed certificate of the key, re-issued by an OpenSSL CA of the same kind.
    BYTE name[] = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x04, 'R', 'c', 'p', 't'};
    BYTE serial[] = {0x42};
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {sizeof serial, serial};
    cert.SignatureAlgorithm = {const_cast<char *>(signatureOid), {0, nullptr}};
    cert.Issuer = cert.Subject = {sizeof name, name};
    cert.NotBefore = {0xD5B28000u, 0x01DAD1CAu};
    cert.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
    cert.SubjectPublicKeyInfo = *publicKey;
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>(signatureOid), {0, nullptr}};
    size = 0;
    EXPECT_TRUE(CryptSignAndEncodeCertificate(r.provider, AT_KEYEXCHANGE, (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING),
                                              X509_CERT_TO_BE_SIGNED, &cert, &signature, nullptr, nullptr, &size));
    Bytes der(size);
    EXPECT_TRUE(CryptSignAndEncodeCertificate(r.provider, AT_KEYEXCHANGE, (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING),
                                              X509_CERT_TO_BE_SIGNED, &cert, &signature, nullptr, der.data(), &size));
    der.resize(size);
    const std::string base = peer / container;
    WriteFile(base + ".der", der);
    r.certificatePem = base + ".pem";
    EXPECT_TRUE(
        peer.Run(std::string("genpkey -algorithm ") + caAlgorithm + " -pkeyopt paramset:A -out " + base + "-ca.key") &&
        peer.Run("req -new -x509 -days 30 -subj /CN=CA -key " + base + "-ca.key -out " + base + "-ca.pem") &&
        peer.Run("x509 -inform DER -in " + base + ".der -CA " + base + "-ca.pem -CAkey " + base +
                 "-ca.key -set_serial 7 -days 30 -out " + r.certificatePem));
    return r;
}

// An OpenSSL key pair with its certificate (subject key identifier included) and our view of it.
struct PeerRecipient {
    PeerRecipient(const Peer &peer, const std::string &name, const char *algorithm) {
        key = peer / (name + ".key");
        cert = peer / (name + ".pem");
        EXPECT_TRUE(peer.Run(std::string("genpkey -algorithm ") + algorithm + " -pkeyopt paramset:A -out " + key) &&
                    peer.Run("req -new -x509 -days 30 -subj /CN=" + name + " -addext subjectKeyIdentifier=hash -key " +
                             key + " -out " + cert) &&
                    peer.Run("x509 -in " + cert + " -outform DER -out " + cert + ".der"));
        const Bytes der = ReadFile(cert + ".der");
        context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_NE(context, nullptr);
        if (context == nullptr) return;
        PCERT_EXTENSION ski =
            CertFindExtension("2.5.29.14", context->pCertInfo->cExtension, context->pCertInfo->rgExtension);
        if (ski != nullptr) keyId.assign(ski->Value.pbData + 2, ski->Value.pbData + ski->Value.cbData);
    }
    ~PeerRecipient() {
        if (context) CertFreeCertificateContext(context);
    }
    bool Opens(const Peer &peer, const Bytes &message, Bytes *content) const {
        WriteFile(peer / "ours.der", message);
        if (!peer.Run("cms -decrypt -binary -inform DER -in " + (peer / "ours.der") + " -inkey " + key + " -recip " +
                      cert + " -out " + (peer / "opened")))
            return false;
        *content = ReadFile(peer / "opened");
        return true;
    }
    std::string key, cert;
    Bytes keyId;
    PCCERT_CONTEXT context = nullptr;
};

// Decrypts a decoded message through control 2 or through control 16 with the description of parameter 36.
inline DWORD DecryptTransport(HCRYPTMSG message, HCRYPTPROV provider, DWORD index, bool control16) {
    if (!control16) {
        CMSG_CTRL_DECRYPT_PARA para{sizeof para, provider, AT_KEYEXCHANGE, index};
        return FailureOf([&] { return CryptMsgControl(message, 0, CMSG_CTRL_DECRYPT, &para); });
    }
    DWORD size = 0;
    if (!CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_INFO_PARAM, index, nullptr, &size)) return GetLastError();
    std::vector<unsigned char> blob(size);
    if (!CryptMsgGetParam(message, CMSG_CMS_RECIPIENT_INFO_PARAM, index, blob.data(), &size)) return GetLastError();
    const auto *info = reinterpret_cast<const CMSG_CMS_RECIPIENT_INFO *>(blob.data());
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{sizeof para, provider, AT_KEYEXCHANGE, info->pKeyTrans, index};
    return FailureOf([&] { return CryptMsgControl(message, 0, CMSG_CTRL_KEY_TRANS_DECRYPT, &para); });
}

// OpenSSL's engine decrypts CTR-ACPKM content with its default sections, not those it encrypts with, so
// its reading is right only up to the first section (1024 bytes of Magma, 4096 of Kuznyechik).
inline size_t PeerReadsRight(const std::string &cipher, size_t size) {
    return std::min(size, cipher == kMagma ? size_t{1024} : cipher == kKuznyechik ? size_t{4096} : size);
}

inline void ExpectOpened(const Bytes &opened, const Bytes &plain, const std::string &cipher) {
    ASSERT_EQ(opened.size(), plain.size());
    const size_t right = PeerReadsRight(cipher, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(right), opened.begin()));
}

}  // namespace zt::cms::testing
