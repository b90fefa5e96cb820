// The chain tests' fixtures, stores, roots and chains.
#include "chain_testing.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <random/screen.h>
#include <support/lasterror.h>
#include <support/modules.h>

#include "chain/chain.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace chain_testing {

FILETIME FromUnix(long long seconds, long long ticks) {
    const unsigned long long value = (seconds + 11644473600ll) * 10000000ull + ticks;
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

FILETIME JudgingTime() { return FromUnix(kJudgingEpoch); }

std::string FixturePath(const std::string &name) { return std::string(ZT_CHAIN_VECTORS) + "/" + name; }

Bytes Fixture(const std::string &name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Cert LoadCert(const std::string &name) {
    // The engine's provider verifies signatures and opens the system stores' confirmation.
    static const bool bound = KvCSP_GetFunctionTable() != nullptr;
    EXPECT_TRUE(bound);
    const Bytes der = Fixture(name + ".der");
    return Cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

Crl LoadCrl(const std::string &name) {
    const Bytes der = Fixture(name + ".der");
    return Crl(CertCreateCRLContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

HCERTSTORE StoreOf(const std::vector<std::string> &names) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const std::string &name : names) {
        const Bytes der = Fixture(name + ".der");
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr))
            << name;
    }
    return store;
}

namespace {
DWORD Accept(const KV_MESSAGE_RECORD *) { return 0; }
}  // namespace

void TrustRootEncodings(const std::vector<Bytes> &encodings) {
    ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
    const ENGINE_SCREEN_HOOKS hooks{Accept, nullptr, nullptr, nullptr};
    const ENGINE_SCREEN_HOOKS previous = KvSetEngineScreenHooks(&hooks);
    support_register_builtin_symbol("KvDisplayMessageEx", reinterpret_cast<void *>(&KvDisplayMessageEx));
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    ASSERT_NE(root, nullptr) << std::hex << GetLastError();
    for (const Bytes &der : encodings) {
        EXPECT_TRUE(CertAddEncodedCertificateToStore(root, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            << std::hex << GetLastError();
    }
    CertCloseStore(root, 0);
    KvSetEngineScreenHooks(&previous);
}

void TrustRoots(const std::vector<std::string> &names) {
    std::vector<Bytes> encodings;
    for (const std::string &name : names) {
        Bytes der = Fixture(name + ".der");
        if (der.empty()) der = Fixture(name + ".crt");
        encodings.push_back(der);
    }
    TrustRootEncodings(encodings);
}

void ClearUrlCache() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"cache");
    ASSERT_NE(store, nullptr);
    while (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr)) CertDeleteCertificateFromStore(c);
    while (PCCRL_CONTEXT c = CertEnumCRLsInStore(store, nullptr)) CertDeleteCRLFromStore(c);
    CertCloseStore(store, 0);
}

ChainPtr BuildChain(const std::string &end, const std::vector<std::string> &others, DWORD flags,
                    const CERT_CHAIN_PARA *para) {
    Cert cert = LoadCert(end);
    EXPECT_NE(cert, nullptr) << end;
    if (!cert) return nullptr;
    HCERTSTORE store = StoreOf(others);
    FILETIME at = JudgingTime();
    CERT_CHAIN_PARA plain{};
    plain.cbSize = sizeof plain;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, cert.get(), &at, store,
                                        const_cast<CERT_CHAIN_PARA *>(para != nullptr ? para : &plain), flags, nullptr,
                                        &chain))
        << end << " " << std::hex << GetLastError();
    CertCloseStore(store, 0);
    return ChainPtr(chain);
}

}  // namespace chain_testing
