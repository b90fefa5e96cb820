// The store tests' fixtures and readers.
#include "store_testing.h"

#include <map>

#include <gtest/gtest.h>

#include <support/lasterror.h>

#include "capi_testing.h"
#include "zovivira/capi.h"

namespace store_testing {
namespace {

const std::map<Bytes, std::string> &fixtures_by_bytes() {
    static const auto *map = [] {
        auto *m = new std::map<Bytes, std::string>;
        for (const std::string &name : capi_testing::x509_vectors(".der"))
            if (name.rfind("store-", 0) == 0) (*m)[capi_testing::read_x509_vector(name)] = name;
        return m;
    }();
    return *map;
}

}  // namespace

std::vector<std::string> certificate_fixtures() {
    std::vector<std::string> names;
    for (const char *kind : {"rsa", "ec", "gost256"})
        for (const char *role : {"ca", "tls", "code", "plain"})
            names.push_back(std::string("store-") + kind + "-" + role + "-cert.der");
    return names;
}

Bytes fixture(const std::string &name) {
    Bytes bytes = capi_testing::read_x509_vector(name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

HCERTSTORE open_memory(DWORD flags) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, flags, nullptr);
    EXPECT_NE(store, nullptr) << std::hex << GetLastError();
    return store;
}

bool add_certificate(HCERTSTORE store, const std::string &name, DWORD disposition, PCCERT_CONTEXT *added) {
    const Bytes der = fixture(name);
    return CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()), disposition,
                                            added) != FALSE;
}

bool add_crl(HCERTSTORE store, const std::string &name, DWORD disposition) {
    const Bytes der = fixture(name);
    return CertAddEncodedCRLToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()), disposition,
                                    nullptr) != FALSE;
}

std::string name_of(const BYTE *bytes, DWORD length) {
    const auto at = fixtures_by_bytes().find(Bytes(bytes, bytes + length));
    return at != fixtures_by_bytes().end() ? at->second : "?";
}

std::vector<std::string> certificates_in(HCERTSTORE store) {
    std::vector<std::string> names;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        names.push_back(name_of(c->pbCertEncoded, c->cbCertEncoded));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    return names;
}

std::vector<std::string> crls_in(HCERTSTORE store) {
    std::vector<std::string> names;
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;)
        names.push_back(name_of(c->pbCrlEncoded, c->cbCrlEncoded));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    return names;
}

std::vector<std::string> found(HCERTSTORE store, DWORD type, const void *para, DWORD flags) {
    std::vector<std::string> names;
    for (PCCERT_CONTEXT c = nullptr;
         (c = CertFindCertificateInStore(store, kEncoding, flags, type, para, c)) != nullptr;)
        names.push_back(name_of(c->pbCertEncoded, c->cbCertEncoded));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    return names;
}

Bytes saved(HCERTSTORE store) {
    CRYPT_DATA_BLOB blob{};
    EXPECT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
    Bytes out(blob.cbData);
    blob.pbData = out.data();
    EXPECT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
    out.resize(blob.cbData);
    return out;
}

}  // namespace store_testing
