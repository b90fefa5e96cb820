// What the message benchmarks share: contents, the peak-size counters, our GOST
// R 34.10-2012 256-bit exchange key with its self-signed certificate, fresh content keys, and libcrypto's GOST key
// of the same kind with the engine's way of addressing a message to a certificate.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <cms/gost_keys.h>
#include <cms/messages.h>
#include <support/registry.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace zt::bench::messages {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Content bytes of a size that differ from position to position.
inline const std::vector<unsigned char> &Content(size_t size) {
    static std::map<size_t, std::vector<unsigned char>> contents;
    auto &bytes = contents[size];
    if (bytes.empty()) {
        bytes.resize(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 13));
    }
    return bytes;
}

// The resident size now, from /proc/self/statm.
inline double ResidentMiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The process's peak resident size (getrusage); it only grows, so it is a benchmark's own when the benchmark
// runs alone (--benchmark_filter) or raises it.
inline void PeakCounter(benchmark::State &state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A self-signed certificate of a container key (GOST R 34.10-2012 256), made and signed through the CryptoAPI;
// the run ends when it cannot be made.
inline PCCERT_CONTEXT SelfSignedCertificate(HCRYPTPROV provider, DWORD keySpec) {
    DWORD size = 0;
    CryptExportPublicKeyInfo(provider, keySpec, kEncoding, nullptr, &size);
    std::vector<BYTE> info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    if (!CryptExportPublicKeyInfo(provider, keySpec, kEncoding, publicKey, &size)) std::abort();
    BYTE name[] = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x04, 'B', 'e', 'n', 'c'};
    BYTE serial[] = {1};
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {sizeof serial, serial};
    cert.SignatureAlgorithm = {const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
    cert.Issuer = cert.Subject = {sizeof name, name};
    cert.NotBefore = {0xD5B28000u, 0x01DAD1CAu};
    cert.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
    cert.SubjectPublicKeyInfo = *publicKey;
    CRYPT_ALGORITHM_IDENTIFIER algorithm = cert.SignatureAlgorithm;
    DWORD encodedSize = 0;
    CryptSignAndEncodeCertificate(provider, keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &cert, &algorithm, nullptr,
                                  nullptr, &encodedSize);
    std::vector<BYTE> encoded(encodedSize);
    if (!CryptSignAndEncodeCertificate(provider, keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &cert, &algorithm, nullptr,
                                       encoded.data(), &encodedSize))
        std::abort();
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(kEncoding, encoded.data(), encodedSize);
    if (certificate == nullptr) std::abort();
    return certificate;
}

// Our key: an exchange key pair in a container of the carrier stand-in with a self-signed certificate.
struct OurKey {
    HCRYPTPROV provider = 0;
    PCCERT_CONTEXT certificate = nullptr;
};

inline const OurKey &TheOurKey() {
    static const OurKey key = [] {
        OurKey made;
        // The engine's working tree goes to a folder of this run, where Kuznyechik keys are switched on before the
        // provider starts.
        char folder[] = "/tmp/zt-message-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr || setenv("ZENTARO_BASE_DIR", folder, 1) != 0 ||
            support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0 ||
            KvCSP_GetFunctionTable() == nullptr)
            std::abort();
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTKEY pair = 0;
        if (!CryptAcquireContextA(&made.provider, "bench-messages", nullptr, PROV_GOST_2012_256,
                                  CRYPT_NEWKEYSET | 0x40) ||
            !CryptGenKey(made.provider, AT_KEYEXCHANGE, 0, &pair))
            std::abort();
        CryptDestroyKey(pair);
        made.certificate = SelfSignedCertificate(made.provider, AT_KEYEXCHANGE);
        return made;
    }();
    return key;
}

// A fresh content key of a cipher, made as the message encoder makes one (the generator acquires a context of its
// own, released with the key); the run ends when it cannot be made.
class ContentKey {
public:
    explicit ContentKey(const char *cipher) {
        info_.cbSize = sizeof info_;
        info_.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
        info_.pfnAlloc = std::malloc;
        info_.pfnFree = std::free;
        if (!DIzeMsgDllGenContentEncryptKey(&info_, 0, nullptr)) {
            std::fprintf(stderr, "content key: 0x%x\n", static_cast<unsigned>(GetLastError()));
            std::abort();
        }
    }
    ~ContentKey() {
        CryptDestroyKey(info_.hContentEncryptKey);
        if (info_.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) CryptReleaseContext(info_.hCryptProv, 0);
        std::free(info_.ContentEncryptionAlgorithm.Parameters.pbData);
    }
    ContentKey(const ContentKey &) = delete;
    ContentKey &operator=(const ContentKey &) = delete;
    HCRYPTKEY get() const { return info_.hContentEncryptKey; }

private:
    CMSG_CONTENT_ENCRYPT_INFO info_{};
};

// libcrypto's key: a GOST R 34.10-2012 256-bit key of parameter set A and its self-signed certificate, made by
// the openssl command line with the GOST engine and read back; null members without the engine.
struct PeerKey {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
};

inline const PeerKey &ThePeerKey() {
    static const PeerKey key = [] {
        PeerKey made;
        if (zt::gost::testing::GostEngine() == nullptr) return made;
            // CMS_decrypt looks the content cipher up among the default ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        ENGINE_set_default(zt::gost::testing::GostEngine(), ENGINE_METHOD_CIPHERS);
#pragma GCC diagnostic pop
        const std::string dir = "/tmp/zt-message-peer-" + std::to_string(getpid());
        if (std::system(("mkdir -p " + dir).c_str()) != 0) return made;
        std::FILE *config = std::fopen((dir + "/gost.cnf").c_str(), "w");
        if (config == nullptr) return made;
        std::fputs(
            "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\n"
            "default_algorithms = ALL\n",
            config);
        std::fclose(config);
        const std::string run = "OPENSSL_CONF=" + dir + "/gost.cnf openssl ";
        if (std::system(
                (run + "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + dir + "/key.pem").c_str()) != 0 ||
            std::system(
                (run + "req -new -x509 -days 1 -subj /CN=Peer -key " + dir + "/key.pem -out " + dir + "/cert.pem")
                    .c_str()) != 0)
            return made;
        BIO *bio = BIO_new_file((dir + "/key.pem").c_str(), "r");
        made.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_file((dir + "/cert.pem").c_str(), "r");
        made.certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return made;
    }();
    return key;
}

// A certificate of libcrypto's as a context of ours; the run ends when it cannot be made.
inline PCCERT_CONTEXT ContextOf(X509 *certificate) {
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    PCCERT_CONTEXT made =
        length > 0 ? CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(length)) : nullptr;
    OPENSSL_free(der);
    if (made == nullptr) std::abort();
    return made;
}

// The engine's cipher of a name ("gost89", "kuznyechik-ctr-acpkm"), or null without the engine.
inline const EVP_CIPHER *PeerCipher(const char *name) {
    if (zt::gost::testing::GostEngine() == nullptr) return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ENGINE_get_cipher(zt::gost::testing::GostEngine(), OBJ_sn2nid(name));
#pragma GCC diagnostic pop
}

// An enveloped message of libcrypto to the certificate, made as the openssl command line makes one: the engine
// refuses the recipient CMS_encrypt adds itself (its envelope control fails), and takes one added with its own
// key context (CMS_KEY_PARAM). Without CMS_STREAM the content is read and encrypted here; with it, by the
// caller's i2d_CMS_bio_stream. Null with libcrypto's errors printed on failure.
inline CMS_ContentInfo *PeerEnvelope(X509 *recipient, BIO *in, const EVP_CIPHER *cipher, unsigned flags) {
    CMS_ContentInfo *made = CMS_encrypt(nullptr, in, cipher, flags | CMS_PARTIAL);
    if (made == nullptr || CMS_add1_recipient_cert(made, recipient, CMS_KEY_PARAM) == nullptr ||
        (!(flags & CMS_STREAM) && CMS_final(made, in, nullptr, flags) != 1)) {
        ERR_print_errors_fp(stderr);
        CMS_ContentInfo_free(made);
        return nullptr;
    }
    return made;
}

}  // namespace zt::bench::messages
