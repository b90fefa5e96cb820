// The control pane's maintenance functions over the engine's store files and containers: each step runs
// in a process of its own, so what one step leaves on disk is what the next one reads back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <provider/callctx.h>
#include <provider/kcar.h>
#include <random/screen.h>
#include <support/lasterror.h>
#include <support/modules.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "bridge/maintenance.h"
#include "carrier_standin.h"
#include "fresh_process.h"
#include "zovivira/capi.h"

using zt::provider::testing::CarrierStandIn;
using zt::provider::testing::RunInFreshProcess;
using zt::provider::testing::RunStepsInFreshProcesses;

namespace {

using Bytes = std::vector<BYTE>;
using Texts = std::vector<std::string>;

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kGost2001Provider[] = "Zentaro GOST R 34.10-2001 Provider";

Bytes Fixture(const char *name) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/maintenance/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Adds the certificate to the store, with key-provider information when asked.
void Add(HCERTSTORE store, const char *fixture, bool withKey = false) {
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    const Bytes der = Fixture(fixture);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEncodings, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &added))
        << std::hex << GetLastError();
    if (withKey) {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(L"holder");
        info.pwszProvName = const_cast<LPWSTR>(L"Zentaro GOST R 34.10-2001 Provider");
        info.dwProvType = 75;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    CertFreeCertificateContext(added);
}

HCERTSTORE OpenUserRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncodings, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

// The user answers yes to the question that adding to his Root store asks.
DWORD Agree(const KV_MESSAGE_RECORD *) { return 0; }

void AgreeToEveryQuestion() {
    const ENGINE_SCREEN_HOOKS hooks{Agree, nullptr, nullptr, nullptr};
    KvSetEngineScreenHooks(&hooks);
    // The engine's entry point, found where the user-interface library is not installed.
    support_register_builtin_symbol("KvDisplayMessageEx", reinterpret_cast<void *>(&KvDisplayMessageEx));
}

size_t Count(HCERTSTORE store) {
    size_t count = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) ++count;
    return count;
}

struct Listing {
    uint32_t result;
    Texts subjects, from, to, thumbprints;
};

Listing List() {
    Listing listing;
    listing.subjects = {"stale"};
    listing.result = EnumCerts(listing.subjects, listing.from, listing.to, listing.thumbprints);
    return listing;
}

// The stand-in's containers, with one that refuses to be deleted.
const char kUndeletable[] = "locked";
KvCCarrierLayer guarded;

BOOL OpenRefusingDeletion(KcarCtx *ctx, KcarContainer *container, const char *name, DWORD flags, void **carrier) {
    if ((flags & CRYPT_DELETEKEYSET) != 0 && name != nullptr && std::string(name).find(kUndeletable) != std::string::npos) {
        rSetLastError(ctx, NTE_PERM);
        return FALSE;
    }
    return CarrierStandIn::Instance().Layer()->kcar_open(ctx, container, name, flags, carrier);
}

void InstallContainers(const std::vector<std::string> &names) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    standIn.Reset();
    guarded = *standIn.Layer();
    guarded.kcar_open = OpenRefusingDeletion;
    KvCInstallCarrierLayer(&guarded);
    for (const std::string &name : names) standIn.AddContainer(name);
}

}  // namespace

TEST(Maintenance, EnumCertsListsThePersonalCertificatesWithAPrivateKey) {
    RunStepsInFreshProcesses(2, [](int step) {
        if (step == 0) {
            Listing empty = List();
            EXPECT_EQ(empty.result, 0u);
            EXPECT_TRUE(empty.subjects.empty() && empty.from.empty() && empty.to.empty() && empty.thumbprints.empty());

            HCERTSTORE my = CertOpenSystemStoreA(0, "My");
            Add(my, "stranger.der");
            ASSERT_TRUE(CertCloseStore(my, 0));
            Listing keyless = List();
            EXPECT_EQ(keyless.result, 0u);
            EXPECT_TRUE(keyless.subjects.empty() && keyless.from.empty() && keyless.thumbprints.empty());

            my = CertOpenSystemStoreA(0, "My");
            Add(my, "holder.der", true);
            ASSERT_TRUE(CertCloseStore(my, 0));
            return;
        }
        const Listing listing = List();
        EXPECT_EQ(listing.result, 0u);
        EXPECT_EQ(listing.subjects, Texts{"C=RU, O=Zentaro Tests, CN=Maintenance Holder"});
        EXPECT_EQ(listing.from, Texts{"01.03.2021 10:05"});
        EXPECT_EQ(listing.to, Texts{"01.03.2031 23:59"});
        // openssl x509 -inform DER -noout -fingerprint -sha1, without the colons
        EXPECT_EQ(listing.thumbprints, Texts{"820062B3B51B5636F01DCD2C05B11EDD9F831082"});
    });
}

TEST(Maintenance, DeletecertEmptiesThePersonalStoreAndTheUsersRoot) {
    RunStepsInFreshProcesses(3, [](int step) {
        if (step == 0) {
            HCERTSTORE my = CertOpenSystemStoreA(0, "My");
            Add(my, "holder.der", true);
            Add(my, "stranger.der");
            ASSERT_TRUE(CertCloseStore(my, 0));
            AgreeToEveryQuestion();
            HCERTSTORE root = OpenUserRoot();
            Add(root, "stranger.der");
            ASSERT_TRUE(CertCloseStore(root, 0));
            root = OpenUserRoot();
            EXPECT_EQ(Count(root), 1u);
            CertCloseStore(root, 0);
        } else if (step == 1) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(deletecert(), 0u);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(std::regex_match(printed, std::regex("(deleting certcontexp 0x[0-9a-f]+\ndeleting cert\n){2}")))
                << printed;
        } else {
            HCERTSTORE my = CertOpenSystemStoreA(0, "My");
            EXPECT_EQ(Count(my), 0u);
            CertCloseStore(my, 0);
            HCERTSTORE root = OpenUserRoot();
            EXPECT_EQ(Count(root), 0u);
            CertCloseStore(root, 0);
        }
    });
}

TEST(Maintenance, DeleteContainersRemovesEveryContainerOfTheType) {
    RunInFreshProcess([] {
        const std::string longest(40, 'c');
        const struct {
            std::vector<std::string> containers;
            uint32_t result;
            std::string printed;
            std::set<std::string> left;
        } cases[] = {
            // Names that grow in length: each read declares the whole buffer.
            {{"a", "bb", longest}, 0, "Deleting containers:\na\nbb\n" + longest + "\n", {}},
            {{}, 0, "Deleting containers:\ndelete_containers:No containers found.\n", {}},
            {{"a", kUndeletable, "zz"},
             NTE_PERM,
             "Deleting containers:\na\nlocked\ndelete_containers: Deleting failed with 80090010\n",
             {kUndeletable, "zz"}},
        };
        for (const auto &c : cases) {
            InstallContainers(c.containers);
            testing::internal::CaptureStdout();
            EXPECT_EQ(delete_gost2001_containers(), c.result);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
            EXPECT_EQ(CarrierStandIn::Instance().Containers(), c.left);
        }
        KvCInstallCarrierLayer(nullptr);
    });
}

TEST(Maintenance, ProvidersAndTheDefaultOfTheType) {
    RunStepsInFreshProcesses(3, [](int step) {
        std::string name = "stale";
        if (step == 0) {
            EXPECT_EQ(listProviders(), Texts{kGost2001Provider});
            EXPECT_EQ(get_default_provider(name), 0u);
            EXPECT_EQ(name, kGost2001Provider);
            EXPECT_EQ(crypt_get_default_provider(name, 80), 1u);
            EXPECT_EQ(name, "Zentaro GOST R 34.10-2012 (256) Provider");
            name = "stale";
            EXPECT_EQ(crypt_get_default_provider(name, 77), NTE_FAIL);
            EXPECT_EQ(name, "stale");
            EXPECT_TRUE(setDefaultProvider("Another GOST R 34.10-2001 Provider"));
            return;
        }
        if (step == 1) {
            EXPECT_EQ(get_default_provider(name), 0u);
            EXPECT_EQ(name, "Another GOST R 34.10-2001 Provider");
            EXPECT_EQ(crypt_get_default_provider(name, 75), 1u);
            EXPECT_EQ(name, "Another GOST R 34.10-2001 Provider");
            // Without its type name the type is not enumerated.
            ASSERT_EQ(support_registry_delete_param("\\cryptography\\Defaults\\Provider Types\\Type 075\\TypeName",
                                                    nullptr),
                      0u);
            return;
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_default_provider(name), NTE_FAIL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_default_provider:CryptEnumProviderTypes failed with 103\n");
        EXPECT_EQ(name, "stale");
    });
}
