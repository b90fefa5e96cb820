// The certificate stores a carrier serves through provider parameters 42 and 46, as an application linked only
// against the engine library sees them: three containers on the key-folder reader (two with a certificate in their
// header, one without), the user store binding each certificate to its container, a caller's root store written
// into one container's extensions and read back by fresh processes, and then emptied.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/supporttime.h>

#include "capi_phases.h"
#include "gost_engine.h"
#include "zovivira/capi.h"
#include "zovivira/container_certificates.h"

namespace {

using CsBytes = std::vector<BYTE>;

constexpr char kCsPhase[] = "ZT_CERT_STORES_PHASE";
constexpr DWORD kCsEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kCsUserStore = 42, kCsRootStore = 46, kCsStoreFlag = 0x4000;
constexpr char kCsSignatureOid[] = "1.2.643.7.1.1.3.2";
constexpr char kCsProviderName[] = "Zentaro GOST R 34.10-2012 (256) Provider";

struct CsContainer {
    const char *name;
    DWORD spec;
    bool certified;
};
const CsContainer kCsA{"cs-a", AT_KEYEXCHANGE, true}, kCsB{"cs-b", AT_SIGNATURE, true},
    kCsC{"cs-c", AT_KEYEXCHANGE, false};

std::string CsPath(const CsContainer &c) { return std::string("\\\\.\\HDIMAGE\\") + c.name; }

HCRYPTPROV CsOpen(const CsContainer &c, DWORD flags = 0) {
    HCRYPTPROV provider = 0;
    EXPECT_TRUE(CryptAcquireContextA(&provider, CsPath(c).c_str(), nullptr, PROV_GOST_2012_256, flags | CRYPT_SILENT))
        << c.name << " 0x" << std::hex << GetLastError();
    return provider;
}

CsBytes CsName(const std::string &text) {
    DWORD size = 0;
    if (!CertStrToNameA(kCsEncoding, text.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) return {};
    CsBytes out(size);
    if (!CertStrToNameA(kCsEncoding, text.c_str(), CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr)) return {};
    return out;
}

// A certificate of the subject's key, signed by the issuer's key.
CsBytes CsCertificate(HCRYPTPROV subject, const CsContainer &s, HCRYPTPROV issuer, const CsContainer &i) {
    DWORD size = 0;
    CryptExportPublicKeyInfo(subject, s.spec, kCsEncoding, nullptr, &size);
    CsBytes info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    if (size == 0 || !CryptExportPublicKeyInfo(subject, s.spec, kCsEncoding, publicKey, &size)) return {};
    CsBytes subjectName = CsName(std::string("CN=") + s.name), issuerName = CsName(std::string("CN=") + i.name);
    BYTE serial[] = {0x21, static_cast<BYTE>(s.name[3]), static_cast<BYTE>(i.name[3])};
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {sizeof serial, serial};
    cert.SignatureAlgorithm = {const_cast<char *>(kCsSignatureOid), {0, nullptr}};
    cert.Issuer = {static_cast<DWORD>(issuerName.size()), issuerName.data()};
    cert.Subject = {static_cast<DWORD>(subjectName.size()), subjectName.data()};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t start = (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 864000000000ull;
    const uint64_t end = start + 864000000000ull * 30;
    cert.NotBefore = {static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)};
    cert.NotAfter = {static_cast<DWORD>(end), static_cast<DWORD>(end >> 32)};
    cert.SubjectPublicKeyInfo = *publicKey;
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>(kCsSignatureOid), {0, nullptr}};
    size = 0;
    if (!CryptSignAndEncodeCertificate(issuer, i.spec, kCsEncoding, X509_CERT_TO_BE_SIGNED, &cert, &signature, nullptr,
                                       nullptr, &size))
        return {};
    CsBytes out(size);
    if (!CryptSignAndEncodeCertificate(issuer, i.spec, kCsEncoding, X509_CERT_TO_BE_SIGNED, &cert, &signature, nullptr,
                                       out.data(), &size))
        return {};
    out.resize(size);
    return out;
}

void CsSetCertificate(HCRYPTPROV provider, DWORD spec, const CsBytes &certificate) {
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(provider, spec, &key)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, certificate.data(), 0)) << std::hex << GetLastError();
    CryptDestroyKey(key);
}

std::string CsUniqueName(HCRYPTPROV provider) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, PP_UNIQUE_CONTAINER, nullptr, &size, 0)) return {};
    std::string name(size, '\0');
    if (!CryptGetProvParam(provider, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE *>(name.data()), &size, 0)) return {};
    return name.c_str();
}

// A store parameter read with the usual length query.
CsBytes CsReadStore(HCRYPTPROV provider, DWORD param) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &size, kCsStoreFlag)) {
        ADD_FAILURE() << param << " 0x" << std::hex << GetLastError();
        return {};
    }
    CsBytes out(size);
    EXPECT_TRUE(CryptGetProvParam(provider, param, out.data(), &size, kCsStoreFlag)) << std::hex << GetLastError();
    out.resize(size);
    return out;
}

// The certificates of a serialized store, by their encoding, each with its key-provider information (if any).
struct CsBound {
    std::wstring container, provider;
    DWORD type = 0, flags = 0, spec = 0;
};
std::map<CsBytes, CsBound> CsCertificates(const CsBytes &serialized) {
    std::map<CsBytes, CsBound> found;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(serialized.size()), const_cast<BYTE *>(serialized.data())};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SERIALIZED, 0, 0, 0, &blob);
    if (store == nullptr) {
        ADD_FAILURE() << "the store does not open: 0x" << std::hex << GetLastError();
        return found;
    }
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
        CsBound &bound = found[CsBytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded)];
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
        CsBytes property(size);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, property.data(), &size)) continue;
        const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(property.data());
        bound = {info->pwszContainerName, info->pwszProvName, info->dwProvType, info->dwFlags, info->dwKeySpec};
    }
    CertCloseStore(store, 0);
    return found;
}

// Through a certificate of the user store: its key found with the key check, a signature made with it, and
// OpenSSL's GOST engine's verdict on that signature under the certificate's public key.
bool CsSignsForItsCertificate(const CsBytes &serialized, const CsBytes &encoded) {
    static const char kMessage[] = "signed through the certificate a carrier keeps";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(serialized.size()), const_cast<BYTE *>(serialized.data())};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SERIALIZED, 0, 0, 0, &blob);
    if (store == nullptr) return false;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
        if (CsBytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded) == encoded) break;
    HCRYPTPROV provider = 0;
    DWORD spec = 0;
    BOOL callerFrees = FALSE;
    CsBytes signature;
    if (cert != nullptr && CryptAcquireCertificatePrivateKey(cert, 0x4, nullptr, &provider, &spec, &callerFrees)) {
        HCRYPTHASH hash = 0;
        DWORD length = 0;
        if (CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash) &&
            CryptHashData(hash, reinterpret_cast<const BYTE *>(kMessage), sizeof kMessage - 1, 0) &&
            CryptSignHashA(hash, spec, nullptr, 0, nullptr, &length)) {
            signature.resize(length);
            if (!CryptSignHashA(hash, spec, nullptr, 0, signature.data(), &length)) signature.clear();
        }
        if (hash != 0) CryptDestroyHash(hash);
        if (callerFrees) CryptReleaseContext(provider, 0);
    }
    EXPECT_FALSE(signature.empty()) << std::hex << GetLastError();
    if (cert != nullptr) CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    // The engine's signature is little-endian; OpenSSL reads it the other way round.
    std::reverse(signature.begin(), signature.end());
    const unsigned char *at = encoded.data();
    X509 *x509 = d2i_X509(nullptr, &at, static_cast<long>(encoded.size()));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const EVP_MD *digest = EVP_get_digestbyname("md_gost12_256");
    const bool ok =
        x509 != nullptr && digest != nullptr && !signature.empty() &&
        EVP_DigestVerifyInit(context, nullptr, digest, zt::gost::testing::GostEngine(), X509_get0_pubkey(x509)) == 1 &&
        EVP_DigestVerify(context, signature.data(), signature.size(), reinterpret_cast<const unsigned char *>(kMessage),
                         sizeof kMessage - 1) == 1;
    EVP_MD_CTX_free(context);
    X509_free(x509);
    return ok;
}

// The caller's side of writing parameter 46: a serialized store of the certificates.
void CsWriteRootStore(HCRYPTPROV provider, const std::vector<CsBytes> &certificates) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kCsEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    ASSERT_NE(store, nullptr);
    for (const CsBytes &c : certificates)
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, kCsEncoding, c.data(), static_cast<DWORD>(c.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CRYPT_DATA_BLOB blob{0, nullptr};
    ASSERT_TRUE(CertSaveStore(store, kCsEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
    CsBytes bytes(blob.cbData);
    blob.pbData = bytes.data();
    ASSERT_TRUE(CertSaveStore(store, kCsEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
    CertCloseStore(store, 0);
    EXPECT_TRUE(CryptSetProvParam(provider, kCsRootStore, reinterpret_cast<const BYTE *>(&blob), kCsStoreFlag))
        << std::hex << GetLastError();
}

void CsSave(const std::string &path, const CsBytes &bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

CsBytes CsLoad(const std::string &path) {
    CsBytes bytes;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<BYTE>(c));
        std::fclose(file);
    }
    return bytes;
}

std::wstring CsWide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// The certificate-store extensions of the container: OID text -> the certificates of its SET, in encoded order.
std::map<std::string, std::vector<CsBytes>> CsStoreExtensions(HCRYPTPROV provider) {
    std::map<std::string, std::vector<CsBytes>> found;
    DWORD size = 0;
    if (!CryptGetProvParam(provider, PP_ENUM_CONTAINER_EXTENSION, nullptr, &size, CRYPT_FIRST)) return found;
    CsBytes record(size);
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD length = static_cast<DWORD>(record.size());
        if (!CryptGetProvParam(provider, PP_ENUM_CONTAINER_EXTENSION, record.data(), &length, flags)) break;
        DWORD valueLength = 0;
        std::memcpy(&valueLength, record.data() + 4, 4);
        const BYTE *value = record.data() + 8;
        const std::string oid = reinterpret_cast<const char *>(value + valueLength);
        if (oid.rfind("1.2.643.2.2.37.3.", 0) != 0) continue;
        EXPECT_EQ(value[0], 0x31) << oid;  // a SET
        DWORD decodedSize = 0;
        EXPECT_TRUE(CryptDecodeObject(kCsEncoding, oid.c_str(), value, valueLength, 0, nullptr, &decodedSize));
        CsBytes decoded(decodedSize);
        if (!CryptDecodeObject(kCsEncoding, oid.c_str(), value, valueLength, 0, decoded.data(), &decodedSize)) {
            ADD_FAILURE() << oid << " does not decode";
            continue;
        }
        const auto *set = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY *>(decoded.data());
        std::vector<CsBytes> &certificates = found[oid];
        for (DWORD i = 0; i < set->cValue; ++i)
            certificates.emplace_back(set->rgValue[i].pbData, set->rgValue[i].pbData + set->rgValue[i].cbData);
    }
    return found;
}

// The elements of a DER SET OF in their encoded order.
std::vector<CsBytes> CsDerOrder(std::vector<CsBytes> elements) {
    std::sort(elements.begin(), elements.end());
    return elements;
}

void CsMake(const std::string &tree) {
    // A carrier whose only container keeps no certificate serves an empty store of either kind.
    {
        const CsContainer lone{"cs-0", AT_SIGNATURE, false};
        HCRYPTPROV provider = CsOpen(lone, CRYPT_NEWKEYSET);
        ASSERT_NE(provider, 0u);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(provider, lone.spec, 0, &key)) << std::hex << GetLastError();
        CryptDestroyKey(key);
        for (DWORD param : {kCsUserStore, kCsRootStore}) {
            const CsBytes empty = CsReadStore(provider, param);
            EXPECT_FALSE(empty.empty()) << param;
            EXPECT_TRUE(CsCertificates(empty).empty()) << param;
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        EXPECT_TRUE(
            CryptAcquireContextA(&provider, CsPath(lone).c_str(), nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
    }
    std::map<const CsContainer *, HCRYPTPROV> open;
    for (const CsContainer *c : {&kCsA, &kCsB, &kCsC}) {
        HCRYPTPROV provider = CsOpen(*c, CRYPT_NEWKEYSET);
        ASSERT_NE(provider, 0u);
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(provider, c->spec, 0, &key)) << std::hex << GetLastError();
        CryptDestroyKey(key);
        open[c] = provider;
    }
    const CsBytes rootA = CsCertificate(open[&kCsA], kCsA, open[&kCsA], kCsA);
    const CsBytes rootB = CsCertificate(open[&kCsB], kCsB, open[&kCsB], kCsB);
    const CsBytes issuedB = CsCertificate(open[&kCsB], kCsB, open[&kCsA], kCsA);
    ASSERT_FALSE(rootA.empty() || rootB.empty() || issuedB.empty()) << std::hex << GetLastError();
    CsSetCertificate(open[&kCsA], kCsA.spec, rootA);
    CsSetCertificate(open[&kCsB], kCsB.spec, rootB);
    CsSave(tree + "/rootA", rootA);
    CsSave(tree + "/issuedB", issuedB);

    // The user store: the two header certificates, each bound to its own container and key.
    const HCRYPTPROV a = open[&kCsA];
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(a, kCsUserStore, nullptr, &size, kCsStoreFlag)) << std::hex << GetLastError();
    CsBytes user(size);
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CryptGetProvParam(a, kCsUserStore, user.data(), &shortSize, kCsStoreFlag));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_MORE_DATA});
    EXPECT_EQ(shortSize, size);
    ASSERT_TRUE(CryptGetProvParam(a, kCsUserStore, user.data(), &size, kCsStoreFlag));
    EXPECT_EQ(size, user.size());
    const std::map<CsBytes, CsBound> listed = CsCertificates(user);
    ASSERT_EQ(listed.size(), 2u);
    for (const auto &[cert, c] : {std::pair{rootA, &kCsA}, std::pair{rootB, &kCsB}}) {
        SCOPED_TRACE(c->name);
        ASSERT_EQ(listed.count(cert), 1u);
        const CsBound &bound = listed.at(cert);
        EXPECT_EQ(bound.container, CsWide(CsUniqueName(open[c])));
        EXPECT_EQ(bound.provider, CsWide(kCsProviderName));
        EXPECT_EQ(bound.type, DWORD{PROV_GOST_2012_256});
        EXPECT_EQ(bound.flags, 1u);
        EXPECT_EQ(bound.spec, c->spec);
    }

    // A carrier changed under a handle does not change the store the handle already has.
    CsSetCertificate(open[&kCsC], kCsC.spec, CsCertificate(open[&kCsC], kCsC, open[&kCsC], kCsC));
    EXPECT_EQ(CsReadStore(a, kCsUserStore), user);
    EXPECT_EQ(CsCertificates(CsReadStore(open[&kCsC], kCsUserStore)).size(), 3u);

    // The root store of an exchange-key container: the self-issued certificate and the one it issued.
    CsWriteRootStore(a, {rootA, issuedB});
    CsWriteRootStore(open[&kCsB], {rootB});
    CsSave(tree + "/rootB", rootB);
    for (auto &[c, provider] : open) EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

}  // namespace

TEST(CertStoresOnACarrier, UserStoreBindsHeaderCertificatesAndRootStoreIsWrittenReadAndEmptied) {
    const char *phase = std::getenv(kCsPhase);
    if (phase == nullptr) {
        const capi_phases::Tree tree("zt-cert-stores");
        ASSERT_FALSE(tree.path().empty());
        const std::string &base = tree.path();
        [&] {
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kCsPhase, "make"));
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kCsPhase, "read"));
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kCsPhase, "empty"));
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kCsPhase, "read-empty"));
        }();
        return;
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    const std::string step = phase;
    // The configuration may name a CryptoAPI library that is not there: the engine's own functions serve.
    if (step == "read-empty") {
        ASSERT_EQ(support_registry_put_string("\\config\\apppath\\libzovivira.so", "/nonexistent/libzovivira.so"), 0u);
    }
    const bool peer = zt::gost::testing::GostEngineAvailable();
    if (!peer && zt::gost::testing::PeersRequired()) ADD_FAILURE() << "OpenSSL's GOST engine does not load";
    if (step == "make") {
        CsMake(tree);
    } else {
        const CsBytes rootA = CsLoad(tree + "/rootA"), issuedB = CsLoad(tree + "/issuedB"),
                      rootB = CsLoad(tree + "/rootB");
        using Extensions = std::map<std::string, std::vector<CsBytes>>;
        const std::vector<CsBytes> none;
        // Roots go to the trust store of the container's key (exchange: .3, signature: .2), the rest to .1.
        const Extensions kept[] = {{{"1.2.643.2.2.37.3.3", {rootA}}, {"1.2.643.2.2.37.3.1", {issuedB}}},
                                   {{"1.2.643.2.2.37.3.2", {rootB}}, {"1.2.643.2.2.37.3.1", none}}};
        const Extensions emptied = {{"1.2.643.2.2.37.3.3", none}, {"1.2.643.2.2.37.3.1", none}};
        // The root store lists what the extensions of every container on the carrier hold.
        const std::vector<CsBytes> listed =
            step == "read" ? CsDerOrder({rootA, issuedB, rootB}) : std::vector<CsBytes>{rootB};
        for (const CsContainer *c : {&kCsA, &kCsB}) {
            SCOPED_TRACE(c->name);
            HCRYPTPROV provider = CsOpen(*c);
            ASSERT_NE(provider, 0u);
            if (step == "empty" && c == &kCsA) CsWriteRootStore(provider, {});
            if (step == "empty") {
                EXPECT_TRUE(CryptReleaseContext(provider, 0));
                continue;
            }
            EXPECT_EQ(CsStoreExtensions(provider),
                      c == &kCsA && step == "read-empty" ? emptied : kept[c == &kCsA ? 0 : 1]);
            std::vector<CsBytes> roots;
            for (const auto &[cert, bound] : CsCertificates(CsReadStore(provider, kCsRootStore))) roots.push_back(cert);
            EXPECT_EQ(roots, listed);
            // The user store is unchanged by the root stores, and leads from each certificate to its key.
            const CsBytes user = CsReadStore(provider, kCsUserStore);
            EXPECT_EQ(CsCertificates(user).size(), 3u);
            if (step == "read" && peer) {
                EXPECT_TRUE(CsSignsForItsCertificate(user, c == &kCsA ? rootA : rootB));
            }
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        }
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}
