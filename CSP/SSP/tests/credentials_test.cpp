// Credentials records without a certificate: the suites each configuration enables, the protocol
// choice, the refusal of a server record, every switch of the configuration, the provider probe of older
// providers and the mapping of trust results. Each configuration is written before the first record
// (and the first provider) of a process of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/registry.h>
#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "bare_records.h"
#include "fresh_process.h"
#include "package.h"
#include "sspkv.h"
#include "ssp_testing.h"

using namespace zt::ssp;
using ssp_testing::SetParameter;
using zt::provider::testing::RunInFreshProcess;

namespace {

using Ids = std::vector<unsigned>;
const Ids kRsaSuites = {0x003D, 0x003C, 0x0035, 0x002F, 0x000A};

Ids Concat(Ids first, const Ids &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Credential data that asks for the configured protocols, as no data does.
const SCHANNEL_CRED *Configured() {
    static SCHANNEL_CRED data = [] {
        SCHANNEL_CRED made = {};
        made.dwVersion = 4;
        made.dwFlags = 0x18;
        return made;
    }();
    return &data;
}

// A client handle from the table.
struct Acquired {
    explicit Acquired(const SCHANNEL_CRED *data = Configured(), unsigned long use = SECPKG_CRED_OUTBOUND) {
        status = ssp_testing::Table()->AcquireCredentialsHandleA(
            nullptr, nullptr, use, nullptr, const_cast<SCHANNEL_CRED *>(data), nullptr, nullptr, &handle, nullptr);
    }
    ~Acquired() {
        if (status == SEC_E_OK) ssp_testing::Table()->FreeCredentialsHandle(&handle);
    }
    const KvSSPCredentials &record() const { return *reinterpret_cast<const KvSSPCredentials *>(handle.dwUpper); }
    SECURITY_STATUS status;
    CredHandle handle = {};
};

void SetGr3412(long value) { ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", value), 0u); }

void WithGr3412() {
    ssp_testing::UseEnginesProvider();
    SetGr3412(1);
}

TEST(Credentials, AClientRecordWithoutConfigurationEnablesTheGostAndRsaSuites) {
    RunInFreshProcess([] {
        WithGr3412();
        ssp_testing::TraceCapture trace;
        Acquired client;
        ASSERT_EQ(client.status, SEC_E_OK);
        EXPECT_EQ(ssp_testing::EnabledSuites(client.handle), Concat({0xC101, 0xC100, 0xFF85, 0x0081}, kRsaSuites));
        EXPECT_EQ(client.record().protocol, SP_PROT_TLS1_2_CLIENT);
        EXPECT_EQ(client.record().configuredProtocols, 0xFFFu);
        EXPECT_EQ(client.record().schannelFlags, 0x18u);
        EXPECT_EQ(client.record().sessionLimit, 64u);
        EXPECT_GE(client.record().providerVersion, 0x500u);
        EXPECT_TRUE(trace.contains("Korvel TLS. Credentials created. Flags: 0x18"));
        // Older protocols asked for: TLS 1.0 only, where the GR 34.12 suites cannot run.
        SCHANNEL_CRED data = {};
        data.dwVersion = 4;
        data.grbitEnabledProtocols = SP_PROT_TLS1_0_CLIENT;
        data.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION;
        Acquired old(&data);
        ASSERT_EQ(old.status, SEC_E_OK);
        EXPECT_EQ(old.record().protocol, SP_PROT_TLS1_0_CLIENT);
        EXPECT_EQ(old.record().schannelFlags, SCH_CRED_MANUAL_CRED_VALIDATION);
        EXPECT_EQ(ssp_testing::EnabledSuites(old.handle), Concat({0xFF85, 0x0081}, kRsaSuites));
    });
}

// Without credential data a record takes the configured protocols, as data with a zero mask does: the highest
// version leads, the GR 34.12 suites run, and a version switched off in the configuration stays off.
TEST(Credentials, ARecordWithoutDataTakesTheConfiguredProtocols) {
    RunInFreshProcess([] {
        WithGr3412();
        {
            Acquired none(nullptr);
            ASSERT_EQ(none.status, SEC_E_OK);
            EXPECT_EQ(none.record().protocol, SP_PROT_TLS1_2_CLIENT);
            EXPECT_EQ(none.record().enabledProtocols, none.record().configuredProtocols);
            EXPECT_EQ(ssp_testing::EnabledSuites(none.handle), Concat({0xC101, 0xC100, 0xFF85, 0x0081}, kRsaSuites));
        }
        ssp_testing::SetProtocol("TLS 1.2", "Client", 0);
        Acquired none(nullptr);
        ASSERT_EQ(none.status, SEC_E_OK);
        EXPECT_EQ(none.record().protocol, SP_PROT_TLS1_1_CLIENT);
        EXPECT_EQ(none.record().enabledProtocols & SP_PROT_TLS1_2_CLIENT, 0u);
        EXPECT_NE(none.record().enabledProtocols & SP_PROT_TLS1_0_CLIENT, 0u);
    });
}

TEST(Credentials, WithoutGr3412TheProviderListsNoMagmaOrKuznyechikSuite) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        SetGr3412(0);
        Acquired client;
        ASSERT_EQ(client.status, SEC_E_OK);
        EXPECT_EQ(ssp_testing::EnabledSuites(client.handle), Concat({0xFF85, 0x0081}, kRsaSuites));
    });
}

TEST(Credentials, LegacySuitesFollowTheClientSwitch) {
    RunInFreshProcess([] {
        WithGr3412();
        SetParameter("tls_client_disable_legacy_cipher_suites", 0);
        Acquired client;
        ASSERT_EQ(client.status, SEC_E_OK);
        EXPECT_EQ(ssp_testing::EnabledSuites(client.handle),
                  Concat({0xC101, 0xC100, 0xFF85, 0x0081, 0x0032, 0x0031}, kRsaSuites));
    });
}

TEST(Credentials, Kb2ModeKeepsSuite0x0031Out) {
    RunInFreshProcess([] {
        WithGr3412();
        SetParameter("tls_client_disable_legacy_cipher_suites", 0);
        SetParameter("kb2_tls_mode", 1);
        Acquired client;
        ASSERT_EQ(client.status, SEC_E_OK);
        EXPECT_EQ(ssp_testing::EnabledSuites(client.handle),
                  Concat({0xC101, 0xC100, 0xFF85, 0x0081, 0x0032}, kRsaSuites));
        // Read once per process: a later change is not seen.
        SetParameter("kb2_tls_mode", 0);
        Acquired later;
        EXPECT_EQ(ssp_testing::EnabledSuites(later.handle), ssp_testing::EnabledSuites(client.handle));
    });
}

TEST(Credentials, TheSuitesOfACertificateKeyAndOfTheCallersList) {
    RunInFreshProcess([] {
        WithGr3412();
        // A server record with the provider and protocol as creation leaves them, for each key.
        auto enabled = [](bool server, const char *keyOid, std::vector<ALG_ID> filter = {}) {
            KvSSPCredentials *record = ssp_testing::BareCredentials(64, server);
            record->flags |= server ? kCredServerForeign : kCredClientForeign | kCredClientLegacyDisabled;
            EXPECT_TRUE(SSPKvAcquireVerifyContext(record, nullptr, 0, nullptr));
            record->supportedAlgs = filter.empty() ? nullptr : filter.data();
            record->supportedAlgCount = static_cast<DWORD>(filter.size());
            set_enabled_ciphers(record, keyOid);
            Ids ids;
            for (BYTE i = 0; i < record->enabled[0]; ++i) ids.push_back(g_ciphers[record->enabled[i + 1]].id);
            record->supportedAlgs = nullptr;
            KvDeleteKvSSPCredentials(record, TRUE);
            return ids;
        };
        EXPECT_EQ(enabled(true, "1.2.643.2.2.19"), (Ids{0xFF85, 0x0081, 0x0032, 0x0031}));
        EXPECT_EQ(enabled(true, "1.2.643.7.1.1.1.1"), (Ids{0xC101, 0xC100, 0xFF85, 0x0081}));
        EXPECT_EQ(enabled(true, "1.2.643.7.1.1.1.2"), (Ids{0xC101, 0xC100, 0xFF85, 0x0081}));
        EXPECT_EQ(enabled(true, "1.2.840.113549.1.1.1"), kRsaSuites);
        // The caller's list names suites with the bits 0x1E00; a list that names none filters nothing.
        EXPECT_EQ(enabled(false, nullptr, {0xDF00}), (Ids{0xC100}));
        EXPECT_EQ(enabled(false, nullptr, {CALG_G28147}), Concat({0xC101, 0xC100, 0xFF85, 0x0081}, kRsaSuites));
        EXPECT_EQ(enabled(false, nullptr, {0xDF01, 0x1E2F, CALG_G28147}), (Ids{0xC101, 0x002F}));
        // The legacy suites go by the entry of 0x0081.
        EXPECT_EQ(enabled(true, "1.2.643.2.2.19", {0x1E81}), (Ids{0x0081, 0x0032, 0x0031}));
    });
}

TEST(Credentials, RefusedRecords) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        ssp_testing::TraceCapture trace;
        Acquired server(Configured(), SECPKG_CRED_INBOUND);
        EXPECT_EQ(server.status, SEC_E_INTERNAL_ERROR);
        EXPECT_TRUE(trace.contains(" certificate required for server credentials!"));
        EXPECT_TRUE(trace.contains("Korvel TLS. Server's certificate missing"));
        EXPECT_TRUE(trace.contains("failed: LastError = 0x80090304"));
        // A certificate is not taken without its chain.
        SCHANNEL_CRED data = {};
        data.dwVersion = 4;
        PCCERT_CONTEXT certificates[1] = {reinterpret_cast<PCCERT_CONTEXT>(&data)};
        data.cCreds = 1;
        data.paCred = certificates;
        EXPECT_EQ(Acquired(&data).status, SEC_E_INTERNAL_ERROR);
        EXPECT_TRUE(trace.contains(" GetCredentialsCertificateChain fail!"));
        // TLS 1.2 asked for while the configuration switches the client's TLS 1.2 off.
        ssp_testing::SetProtocol("TLS 1.2", "Client", 0);
        SCHANNEL_CRED tls12 = {};
        tls12.dwVersion = 4;
        tls12.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        EXPECT_EQ(Acquired(&tls12).status, SEC_E_INTERNAL_ERROR);
        // Only server protocols asked for by a client.
        tls12.grbitEnabledProtocols = SP_PROT_TLS1_1_SERVER;
        EXPECT_EQ(Acquired(&tls12).status, SEC_E_INTERNAL_ERROR);
        Acquired highest;
        EXPECT_EQ(highest.record().protocol, SP_PROT_TLS1_1_CLIENT);
    });
}

TEST(Credentials, EverySwitchSetsItsFlagBit) {
    RunInFreshProcess([] {
        struct Case {
            std::string name;
            long value;
            bool server;
            uint64_t bit;
            bool set;
        };
        std::vector<Case> cases = {
            {"tls_korvel_naive_log", 1, false, kCredNaiveLog, true},
            {"tls_split_by_messages", 3, true, kCredSplitByMessages, true},
            {"tls_split_by_messages", 2, false, kCredSplitByMessages, false},  // only bit 0 counts
            {"tls_client_disable_ocsp_extensions", 2, false, kCredClientOcsp, false},
            {"tls_server_disable_ocsp_extensions", 4, true, kCredServerOcsp, false},
            {"tls_client_fixed_dh_allowed", 1, false, kCredClientFixedDh, true},
            {"tls_server_fixed_dh_allowed", 1, true, kCredServerFixedDh, true},
            {"tls_client_disable_legacy_cipher_suites", 0, false, kCredClientLegacyDisabled, false},
            {"tls_server_disable_legacy_cipher_suites", 1, true, kCredServerLegacyDisabled, true},
            {"tls_client_disable_revocation_check", 1, false, kCredClientNoRevocation, true},
            {"tls_server_disable_revocation_check", 1, true, kCredServerNoRevocation, true},
            {"tls_client_disable_self_certificate_usage_validation", 1, false, kCredClientNoSelfUsage, true},
            {"tls_server_disable_self_certificate_usage_validation", 1, true, kCredServerNoSelfUsage, true},
            {"tls_server_use_renegotiation_info_extension", 0, true, kCredServerUseRenegotiationInfo, false},
            {"tls_server_require_renegotiation_info_extension", 1, true, kCredServerRequireRenegotiationInfo, true},
            {"tls_client_disable_extended_master_secret", 2, false, kCredClientEms, false},
            {"tls_server_disable_extended_master_secret", 0, true, kCredServerEmsDefault, false},
            {"tls_client_support_foreign_cipher_suites", 0, false, kCredClientForeign, false},
            {"tls_server_support_foreign_cipher_suites", 0, true, kCredServerForeign, false},
            {"tls_client_strict_certificate_verify", 1, false, kCredClientStrictCertificateVerify, true},
            {"tls_client_strict_sigpair_cert_check", 1, false, kCredClientStrictSigpairCert, true},
            {"tls_server_strict_sigpair_cert_check", 1, true, kCredServerStrictSigpairCert, true},
            {"tls_client_strict_sigpair_intersection_check", 1, false, kCredClientStrictSigpairIntersection, true},
            {"tls_server_strict_sigpair_intersection_check", 1, true, kCredServerStrictSigpairIntersection, true},
        };
        const char *extensions[] = {"HashMacSelect",     "NPN",           "ALPN", "SigAlgs", "SNI",
                                    "RenegotiationInfo", "SessionTicket", "OCSP", "EMS"};
        for (size_t i = 0; i < 9; ++i) {
            const uint64_t bit = uint64_t{1} << (28 + 2 * i);
            cases.push_back({std::string("tls_client_disable_extension_") + extensions[i], 1, false, bit, true});
            cases.push_back({std::string("tls_server_disable_extension_") + extensions[i], 1, true, bit << 1, true});
        }
        auto flags = [](bool server) {
            KvSSPCredentials *record = ssp_testing::BareCredentials(0, server);
            ReadCredentialSwitches(record);
            const uint64_t read = record->flags;
            KvDeleteKvSSPCredentials(record, TRUE);
            return read;
        };
        const uint64_t client = flags(false), server = flags(true);
        // What no configuration gives: the defaults of the table, and a server that binds renegotiations.
        EXPECT_EQ(client,
                  kCredClient | kCredClientOcsp | kCredClientLegacyDisabled | kCredClientEms | kCredClientForeign);
        EXPECT_EQ(server, kCredServer | kCredServerOcsp | kCredServerEms | kCredServerEmsDefault | kCredServerForeign |
                              kCredServerUseRenegotiationInfo);
        for (const Case &c : cases) {
            SetParameter(c.name, c.value);
            const uint64_t before = c.server ? server : client;
            const uint64_t after = flags(c.server);
            EXPECT_EQ((after ^ before) & ~c.bit, 0u) << c.name;
            EXPECT_EQ((after & c.bit) != 0, c.set) << c.name;
            ssp_testing::RemoveParameter(c.name);
        }
        // A switch of the other role is not read.
        SetParameter("tls_server_fixed_dh_allowed", 1);
        EXPECT_EQ(flags(false), client);
        ssp_testing::RemoveParameter("tls_server_fixed_dh_allowed");
        // Whole values.
        SetParameter("tls_max_sessions", 0x102);
        SetParameter("tls_server_max_certificate_request_cas", 7);
        KvSSPCredentials *record = ssp_testing::BareCredentials(0, true);
        ReadCredentialSwitches(record);
        EXPECT_EQ(record->sessionLimit, 0x102u);
        EXPECT_EQ(record->caNameLimit, 7u);
        KvDeleteKvSSPCredentials(record, TRUE);
    });
}

TEST(Credentials, AnOlderProviderIsProbedForTheExtendedMasterSecret) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        // What the provider itself answers to the probe.
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        HCRYPTKEY key = 0;
        const BYTE zero = 0;
        const CRYPT_DATA_BLOB value = {1, const_cast<BYTE *>(&zero)};
        const bool supported = CryptGenKey(provider, CALG_TLS1_MASTER, 0, &key) &&
                               CryptSetKeyParam(key, KP_SESSION_HASH, reinterpret_cast<const BYTE *>(&value), 0);
        if (key != 0) CryptDestroyKey(key);
        CryptReleaseContext(provider, 0);

        SetProviderVersionOverride(0x400);
        Acquired older;
        SetProviderVersionOverride(0);
        ASSERT_EQ(older.status, SEC_E_OK);
        EXPECT_EQ(older.record().providerVersion, 0x400u);
        EXPECT_EQ((older.record().flags & kCredClientEms) != 0, supported);
        EXPECT_EQ(ssp_testing::EnabledSuites(older.handle), (Ids{0xFF85, 0x0081}));
        // The probe is for older providers only.
        SetGr3412(0);
        Acquired current;
        EXPECT_NE(current.record().flags & kCredClientEms, 0u);
    });
}

TEST(Credentials, TrustResultsMapToSecurityStatuses) {
    struct Case {
        DWORD trust;
        DWORD status;
    } const cases[] = {
        {0, 0},
        {0x800B0101, 0x80090328},
        {0x800B0109, 0x80090325},
        {0x800B010C, 0x80092010},
        {0x800B010E, 0x80092012},
        {0x800B010F, 0x80090322},
        {0x800B0110, 0x80090349},
        {0x800B0112, 0x80090352},
        {0x800B010A, 0x80090327},
        {0x800B010B, 0x80090327},
        {1, 0x80090327},
    };
    for (const Case &c : cases)
        EXPECT_EQ(static_cast<DWORD>(MapTrustStatusToSecurityStatus(c.trust)), c.status) << std::hex << c.trust;
}

TEST(Credentials, APeerWithoutACertificateIsNotValidated) {
    ssp_testing::TraceCapture trace;
    KvSSPCredentials *credentials = ssp_testing::BareCredentials();
    KvSSPContext *context = KvCreateSecurityContext(credentials, FALSE, L"example.org", TRUE);
    // The chain call's own error (87) passes through: its bits lie within those of the trust codes.
    EXPECT_EQ(KvSSPValidateRemoteCredentials(context, FALSE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MapTrustStatusToSecurityStatus(ERROR_INVALID_PARAMETER), SEC_E_CERT_UNKNOWN);
    EXPECT_TRUE(trace.contains("Korvel TLS. Error 0x57 validating server example.org certificate: "));
    KvDeleteKvSSPContext(context);
    KvDeleteKvSSPCredentials(credentials, TRUE);
}

TEST(Credentials, CertificateCounts) {
    PCCERT_CONTEXT certificates[3] = {};
    SCHANNEL_CRED data = {};
    data.dwVersion = 4;
    data.cCreds = 3;
    data.paCred = certificates;
    EXPECT_EQ(GetCertsCountFromAuthData(&data), 3);
    data.cCreds = 0;
    EXPECT_EQ(GetCertsCountFromAuthData(&data), -1);
    data.cCreds = 3;
    data.dwVersion = 3;
    EXPECT_EQ(GetCertsCountFromAuthData(&data), -1);
    EXPECT_EQ(GetCertsCountFromAuthData(nullptr), -1);
}

}  // namespace
