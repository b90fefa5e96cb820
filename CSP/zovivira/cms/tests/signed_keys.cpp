// Signing keys, certificates and CRLs of the signed-message tests, and OpenSSL's verification of messages.
#include "signed_keys.h"

#include <cstdlib>
#include <fstream>

#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace zt::cms::testing {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct Kind {
    DWORD providerType;
    const char *container, *keyOid, *hashOid, *signatureOid;
    DWORD flags;
};

Kind KindOf(KeyKind kind) {
    switch (kind) {
    case KeyKind::Gost256:
        return {PROV_GOST_2012_256, "signed-256", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.3.2", 0};
    case KeyKind::Gost512:
        return {PROV_GOST_2012_512, "signed-512", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", "1.2.643.7.1.1.3.3", 0};
    case KeyKind::Rsa2048:
        return {PROV_RSA_AES, "signed-rsa", "1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11",
                2048u << 16};
    case KeyKind::EcP256:
        return {PROV_EC_ECDSA_FULL,       "signed-ec",           "1.2.840.10045.2.1",
                "2.16.840.1.101.3.4.2.1", "1.2.840.10045.4.3.2", 0};
    }
    return {};
}

Bytes NameOf(const char *text) {
    DWORD size = 0;
    if (!CertStrToNameA(kEncoding, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) return {};
    Bytes out(size);
    if (!CertStrToNameA(kEncoding, text, CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr)) return {};
    return out;
}

Bytes SignedEncoding(HCRYPTPROV provider, LPCSTR type, const void *structure, const char *algorithm) {
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>(algorithm), {0, nullptr}};
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(provider, AT_SIGNATURE, kEncoding, type, structure, &signature, nullptr, nullptr,
                                       &size))
        return {};
    Bytes out(size);
    if (!CryptSignAndEncodeCertificate(provider, AT_SIGNATURE, kEncoding, type, structure, &signature, nullptr,
                                       out.data(), &size))
        return {};
    out.resize(size);
    return out;
}

std::string Pem(const std::string &folder, const std::string &name, const Bytes &der) {
    WriteFile(folder + "/" + name + ".der", der);
    const std::string pem = folder + "/" + name + ".pem";
    std::system(("openssl x509 -inform DER -in " + folder + "/" + name + ".der -out " + pem + " 2>/dev/null").c_str());
    return pem;
}

}  // namespace

TestSigner MakeSigner(KeyKind kind, DWORD extraFlags) {
    static bool installed = false;
    if (!installed) {
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;  // keys are stored only by a seeded provider
        installed = true;
    }
    const Kind k = KindOf(kind);
    TestSigner signer;
    signer.kind = kind;
    signer.hashOid = k.hashOid;
    signer.keyOid = k.keyOid;
    if (!CryptAcquireContextA(&signer.provider, k.container, nullptr, k.providerType, CRYPT_NEWKEYSET | 0x40)) {
        ADD_FAILURE() << k.container << ": 0x" << std::hex << GetLastError();
        return signer;
    }
    HCRYPTKEY key = 0;
    if (!CryptGenKey(signer.provider, AT_SIGNATURE, k.flags | extraFlags, &key)) {
        ADD_FAILURE() << k.container << " key: 0x" << std::hex << GetLastError();
        return signer;
    }
    CryptDestroyKey(key);
    DWORD size = 0;
    CryptExportPublicKeyInfo(signer.provider, AT_SIGNATURE, kEncoding, nullptr, &size);
    Bytes info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    if (size == 0 || !CryptExportPublicKeyInfo(signer.provider, AT_SIGNATURE, kEncoding, publicKey, &size)) {
        ADD_FAILURE() << k.container << " public key: 0x" << std::hex << GetLastError();
        return signer;
    }
    const Bytes name = NameOf((std::string("CN=Zentaro ") + k.container + ", O=Zentaro").c_str());
    signer.keyId.assign(20, 0);
    for (size_t i = 0; i < signer.keyId.size(); ++i) signer.keyId[i] = static_cast<BYTE>(k.providerType * 7 + i);
    Bytes keyIdDer = {0x04, 0x14};
    keyIdDer.insert(keyIdDer.end(), signer.keyId.begin(), signer.keyId.end());
    CERT_EXTENSION extension{
        const_cast<char *>("2.5.29.14"), FALSE, {static_cast<DWORD>(keyIdDer.size()), keyIdDer.data()}};
    BYTE serial[] = {0x11, 0x22, 0x33, static_cast<BYTE>(k.providerType)};
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {sizeof serial, serial};
    cert.SignatureAlgorithm = {const_cast<char *>(k.signatureOid), {0, nullptr}};
    cert.Issuer = cert.Subject = {static_cast<DWORD>(name.size()), const_cast<BYTE *>(name.data())};
    cert.NotBefore = {0xD5B28000u, 0x01DAD1CAu};  // 2024
    cert.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
    cert.SubjectPublicKeyInfo = *publicKey;
    cert.cExtension = 1;
    cert.rgExtension = &extension;
    signer.certificate = SignedEncoding(signer.provider, X509_CERT_TO_BE_SIGNED, &cert, k.signatureOid);
    CRL_INFO crl{};
    crl.dwVersion = CRL_V2;
    crl.SignatureAlgorithm = cert.SignatureAlgorithm;
    crl.Issuer = cert.Issuer;
    crl.ThisUpdate = cert.NotBefore;
    crl.NextUpdate = cert.NotAfter;
    signer.crl = SignedEncoding(signer.provider, X509_CERT_CRL_TO_BE_SIGNED, &crl, k.signatureOid);
    signer.context = CertCreateCertificateContext(kEncoding, signer.certificate.data(),
                                                  static_cast<DWORD>(signer.certificate.size()));
    EXPECT_NE(signer.context, nullptr) << k.container;
    return signer;
}

void ReleaseSigner(TestSigner &signer) {
    if (signer.context) CertFreeCertificateContext(signer.context);
    if (signer.provider) CryptReleaseContext(signer.provider, 0);
    signer.context = nullptr;
    signer.provider = 0;
}

CMSG_SIGNED_ENCODE_INFO EncodeInfo(CMSG_SIGNER_ENCODE_INFO *signers, DWORD count, CERT_BLOB *certs, DWORD certCount,
                                   CRL_BLOB *crls, DWORD crlCount) {
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = count;
    info.rgSigners = signers;
    info.cCertEncoded = certCount;
    info.rgCertEncoded = certs;
    info.cCrlEncoded = crlCount;
    info.rgCrlEncoded = crls;
    return info;
}

CERT_BLOB BlobOf(const Bytes &bytes) { return {static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())}; }

CMSG_SIGNER_ENCODE_INFO SignerInfoFor(const TestSigner &signer, DWORD cAuthAttr, CRYPT_ATTRIBUTE *rgAuthAttr) {
    CMSG_SIGNER_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.pCertInfo = signer.context ? signer.context->pCertInfo : nullptr;
    info.hCryptProv = signer.provider;
    info.dwKeySpec = AT_SIGNATURE;
    info.HashAlgorithm.pszObjId = const_cast<char *>(signer.hashOid);
    info.cAuthAttr = cAuthAttr;
    info.rgAuthAttr = rgAuthAttr;
    return info;
}

Bytes SignWhole(const CMSG_SIGNED_ENCODE_INFO &info, const Bytes &content, DWORD flags, const char *innerType) {
    Message message(CryptMsgOpenToEncode(kEncoding, flags, CMSG_SIGNED, &info, innerType, nullptr));
    EXPECT_TRUE(message) << std::hex << GetLastError();
    if (!message) return {};
    static const BYTE none = 0;
    EXPECT_TRUE(CryptMsgUpdate(message.get(), content.empty() ? &none : content.data(),
                               static_cast<DWORD>(content.size()), TRUE))
        << std::hex << GetLastError();
    return Param(message.get(), (flags & CMSG_BARE_CONTENT_FLAG) ? CMSG_BARE_CONTENT_PARAM : CMSG_CONTENT_PARAM);
}

bool OpensslVerifies(const Bytes &message, const std::vector<Bytes> &anchors, Bytes *content, const Bytes *detached,
                     std::string *certsOut) {
    static TempFolder folder;
    static int round = 0;
    const std::string dir = folder / ("v" + std::to_string(++round));
    std::system(("mkdir -p " + dir).c_str());
    std::ofstream(dir + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                        "engine_id = gost\ndefault_algorithms = ALL\n";
    std::string anchorsPem = dir + "/anchors.pem";
    {
        std::ofstream all(anchorsPem);
        for (size_t i = 0; i < anchors.size(); ++i) {
            std::ifstream one(Pem(dir, "anchor" + std::to_string(i), anchors[i]));
            all << one.rdbuf();
        }
    }
    WriteFile(dir + "/message.der", message);
    std::string command =
        "OPENSSL_CONF=" + dir + "/gost.cnf openssl cms -verify -binary -purpose any -inform DER -in " + dir +
        "/message.der -CAfile " + anchorsPem + " -certfile " + anchorsPem + " -out " + dir + "/content";
    if (detached) {
        WriteFile(dir + "/detached", *detached);
        command += " -content " + dir + "/detached";
    }
    if (certsOut) command += " -certsout " + dir + "/certs.pem";
    const bool ok = std::system((command + " 2>" + dir + "/errors").c_str()) == 0;
    if (!ok) {
        std::ifstream errors(dir + "/errors");
        ADD_FAILURE() << "openssl: " << std::string(std::istreambuf_iterator<char>(errors), {});
    }
    if (content) *content = ReadFile(dir + "/content");
    if (certsOut) *certsOut = dir + "/certs.pem";
    return ok;
}

std::vector<Bytes> Children(const Bytes &der) {
    auto header = [&der](size_t at, size_t *length) -> size_t {
        const BYTE first = der.at(at + 1);
        if (first < 0x80) {
            *length = first;
            return 2;
        }
        *length = 0;
        for (int i = 0; i < (first & 0x7F); ++i) *length = (*length << 8) | der.at(at + 2 + i);
        return 2 + (first & 0x7F);
    };
    std::vector<Bytes> children;
    if (der.size() < 2) return children;
    size_t length = 0;
    size_t at = header(0, &length);
    const size_t end = std::min(der.size(), at + length);
    while (at < end) {
        const size_t size = header(at, &length) + length;
        children.emplace_back(der.begin() + static_cast<long>(at),
                              der.begin() + static_cast<long>(std::min(der.size(), at + size)));
        at += size;
    }
    return children;
}

std::vector<Bytes> SignerInfosOf(const Bytes &contentInfo) {
    const auto outer = Children(contentInfo);
    if (outer.size() != 2) return {};
    const auto inner = Children(outer[1]);
    if (inner.size() != 1) return {};
    const auto signedData = Children(inner[0]);
    if (signedData.empty()) return {};
    return Children(signedData.back());
}

}  // namespace zt::cms::testing
