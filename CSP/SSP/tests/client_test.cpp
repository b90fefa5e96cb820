// The client handshake against independent peers: the ClientHello the package writes, whole fetches from
// `openssl s_server -WWW` with the GOST engine for the GOST 28147-89 suites at each version, the master secret
// checked against the server's key log, resumption, and the statuses of altered, cut and foreign input.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "handshake.h"
#include "gost_engine.h"
#include "handles.h"
#include "hex.h"
#include "key_values.h"
#include "package.h"
#include "ssp_testing.h"
#include "sspkv.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"

using ssp_testing::Bytes;
using ssp_testing::TlsDriver;

namespace {

constexpr unsigned long kTls10 = SP_PROT_TLS1_0_CLIENT, kTls11 = SP_PROT_TLS1_1_CLIENT, kTls12 = SP_PROT_TLS1_2_CLIENT;

Bytes Sha256(const Bytes &data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// The body of an HTTP/1.0 answer of s_server -WWW.
Bytes Body(const Bytes &answer) {
    static const char kEnd[] = "\r\n\r\n";
    const auto at = std::search(answer.begin(), answer.end(), kEnd, kEnd + 4);
    return at == answer.end() ? Bytes{} : Bytes(at + 4, answer.end());
}

Bytes Request(const std::string &path) {
    const std::string text = "GET /" + path + " HTTP/1.0\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

// Asks s_server -WWW for file.bin over the connection and checks that the file came back whole.
void ExpectFileFetched(TlsDriver &driver, const Bytes &file) {
    ASSERT_EQ(driver.send(Request("file.bin")), SEC_E_OK);
    Bytes answer;
    const SECURITY_STATUS end = driver.receiveAll(&answer);
    EXPECT_TRUE(end == SEC_E_OK || end == SEC_I_CONTEXT_EXPIRED) << std::hex << end;
    const Bytes body = Body(answer);
    EXPECT_EQ(body.size(), file.size());
    EXPECT_EQ(Sha256(body), Sha256(file));
}

struct GostCase {
    const char *name;
    unsigned suite;
    const char *cipher;
    const char *algorithm;
    const char *paramset;
    unsigned long protocol;
};

// A served folder with a GOST certificate and a random file.
class GostServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ssp_testing::UseEnginesProvider();
        folder_ = test_tree::fresh_directory("tls-peer");
    }
    void Serve(const GostCase &c, std::vector<std::string> extra = {}) {
        certificate_ = tls_peer::MakeCertificate(folder_, "server", c.algorithm, c.paramset);
        ASSERT_FALSE(certificate_.empty());
        std::vector<std::string> arguments = {"-cert",      "server.pem", "-key",
                                              "server.key", "-cipher",    std::string(c.cipher) + ":@SECLEVEL=0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<tls_peer::Server>(folder_, arguments);
        ASSERT_NE(server_->port(), 0) << server_->output();
    }
    Bytes WriteFile(const std::string &name, size_t size) {
        std::mt19937 rng(static_cast<unsigned>(size));
        Bytes data(size);
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        std::ofstream(folder_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        return data;
    }
    std::string folder_;
    Bytes certificate_;
    std::unique_ptr<tls_peer::Server> server_;
};

const GostCase kGostCases[] = {
    {"ff85-tls12", 0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls12},
    {"ff85-tls11", 0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls11},
    {"ff85-tls10", 0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls10},
    {"0081-tls12", 0x0081, "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", kTls12},
    {"0081-tls11", 0x0081, "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", kTls11},
    {"0081-tls10", 0x0081, "GOST2001-GOST89-GOST89", "gost2001", "1.2.643.2.2.35.1", kTls10},
};

// A whole file comes through intact at every version of both GOST 28147-89 suites; the context names suite
// and protocol, and the certificate it hands out is the server's.
TEST_F(GostServerTest, FetchesAFileIntactWithEachSuiteAndVersion) {
    NEED_GOST_PEER(folder_);
    const Bytes file = WriteFile("file.bin", 8u << 20);
    for (const GostCase &c : kGostCases) {
        SCOPED_TRACE(c.name);
        Serve(c, {"-WWW"});
        ssp_testing::TraceCapture trace;
        TlsDriver driver(c.protocol);
        ASSERT_EQ(driver.acquired(), SEC_E_OK);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
            << server_->output() << ::testing::PrintToString(trace.lines());
        SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_CONNECTION_INFO, &info),
                  SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, c.protocol);
        EXPECT_EQ(info.aiCipher, CALG_G28147);
        PCCERT_CONTEXT remote = nullptr;
        ASSERT_EQ(
            ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote),
            SEC_E_OK);
        EXPECT_EQ(Bytes(remote->pbCertEncoded, remote->pbCertEncoded + remote->cbCertEncoded), certificate_);
        CertFreeCertificateContext(remote);
        ASSERT_NO_FATAL_FAILURE(ExpectFileFetched(driver, file));
        server_.reset();
    }
}

// The server's Finished with one changed byte, an application record with one, a record cut before the end
// of the stream: each ends with its status, and no altered plaintext reaches the caller.
TEST_F(GostServerTest, AlteredAndCutServerInputEndsWithItsStatus) {
    NEED_GOST_PEER(folder_);
    WriteFile("file.bin", 50000);
    Serve(kGostCases[0], {"-WWW"});
    {
        SCOPED_TRACE("Finished");
        TlsDriver driver(kTls12);
        int chunk = 0;
        // The server's second flight (ChangeCipherSpec and Finished) ends with the Finished record's MAC.
        driver.onReceive = [&](Bytes &bytes) {
            if (++chunk == 2 || (bytes.size() > 6 && bytes[0] == 20)) bytes.back() ^= 0x01;
        };
        ASSERT_TRUE(driver.connect(server_->port()));
        const SECURITY_STATUS status = driver.handshake("localhost");
        EXPECT_TRUE(status == SEC_E_MESSAGE_ALTERED || status == SEC_E_DECRYPT_FAILURE) << std::hex << status;
    }
    struct Case {
        const char *name;
        std::function<void(Bytes &, TlsDriver &)> change;
        SECURITY_STATUS expected;
    } cases[] = {
        {"flipped byte", [](Bytes &b, TlsDriver &) { b[20] ^= 0x40; }, SEC_E_MESSAGE_ALTERED},
        {"cut record",
         [](Bytes &b, TlsDriver &d) {
             b.resize(40);
             d.endOfStream = true;
         },
         SEC_E_INCOMPLETE_MESSAGE},
        {"declared 18433 bytes",
         [](Bytes &b, TlsDriver &) {
             b[3] = 0x48;
             b[4] = 0x01;
         },
         SEC_E_INVALID_TOKEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsDriver driver(kTls12);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
        bool first = true;
        driver.onReceive = [&](Bytes &bytes) {
            if (first) c.change(bytes, driver);
            first = false;
        };
        ASSERT_EQ(driver.send(Request("file.bin")), SEC_E_OK);
        Bytes answer;
        EXPECT_EQ(driver.receiveAll(&answer), c.expected);
        EXPECT_TRUE(answer.empty()) << "no plaintext of the changed record";
    }
}

// A shutdown token makes the next step send a close_notify, which the server reports.
TEST_F(GostServerTest, AShutdownSendsACloseNotify) {
    NEED_GOST_PEER(folder_);
    Serve(kGostCases[0], {"-msg"});
    TlsDriver driver(kTls12);
    ASSERT_TRUE(driver.connect(server_->port()));
    ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
    ASSERT_EQ(driver.shutdown(), SEC_E_OK);
    std::string printed;
    for (int i = 0; i < 50 && printed.find("close_notify") == std::string::npos; ++i) {
        usleep(100000);
        printed = server_->output();
    }
    EXPECT_NE(printed.find("close_notify"), std::string::npos) << printed;
}

// The extensions of a ClientHello, type by type.
std::vector<unsigned> ExtensionTypes(const Bytes &record, Bytes *signatureAlgorithms = nullptr) {
    std::vector<unsigned> types;
    if (record.size() < 9 || record[0] != 22 || record[5] != 1) return types;
    size_t at = 9 + 2 + 32;
    at += 1 + record[at];
    at += 2 + (record[at] << 8 | record[at + 1]);
    at += 1 + record[at];
    if (at == record.size()) return types;
    const size_t end = at + 2 + (record[at] << 8 | record[at + 1]);
    for (at += 2; at + 4 <= end;) {
        const unsigned type = record[at] << 8 | record[at + 1];
        const size_t length = record[at + 2] << 8 | record[at + 3];
        if (type == 0x000D && signatureAlgorithms != nullptr)
            signatureAlgorithms->assign(record.begin() + static_cast<long>(at + 4),
                                        record.begin() + static_cast<long>(at + 4 + length));
        types.push_back(type);
        at += 4 + length;
    }
    return types;
}

TEST(ClientHello, CarriesItsExtensionsInOrderAndNoneWhenAllAreSwitchedOff) {
    ssp_testing::UseEnginesProvider();
    {
        TlsDriver driver(kTls12);
        driver.setTarget("localhost");
        Bytes hello;
        ASSERT_EQ(driver.stepWith(nullptr, &hello), SEC_I_CONTINUE_NEEDED);
        ASSERT_GT(hello.size(), 5u);
        EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 3), (Bytes{22, 3, 1})) << "a first hello goes in a 1.0 record";
        Bytes pairs;
        EXPECT_EQ(ExtensionTypes(hello, &pairs), (std::vector<unsigned>{0xFF01, 0x0023, 0x0000, 0x0017, 0x000D}));
        // The pairs of the enabled suites, GOST R 34.10-2012 first.
        EXPECT_EQ(pairs, (Bytes{0, 12, 0xEE, 0xEE, 0x08, 0x40, 0xEF, 0xEF, 0x08, 0x41, 0xED, 0xED, 0x02, 0x01}));
    }
    const char *switches[] = {"RenegotiationInfo", "SessionTicket", "SNI", "EMS", "SigAlgs", "OCSP", "ALPN", "NPN"};
    for (const char *name : switches) ssp_testing::SetParameter(std::string("tls_client_disable_extension_") + name, 1);
    {
        TlsDriver driver(kTls10);
        driver.setTarget("localhost");
        Bytes hello;
        ASSERT_EQ(driver.stepWith(nullptr, &hello), SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(ExtensionTypes(hello), std::vector<unsigned>{});
        // The message ends after the compression methods.
        EXPECT_EQ(Bytes(hello.end() - 2, hello.end()), (Bytes{1, 0}));
        // Only suites a TLS 1.0 hello may carry.
        const size_t suitesAt = 9 + 2 + 32 + 1 + hello[9 + 2 + 32];
        const size_t count = (hello[suitesAt] << 8 | hello[suitesAt + 1]) / 2;
        for (size_t i = 0; i < count; ++i) {
            const unsigned id = hello[suitesAt + 2 + 2 * i] << 8 | hello[suitesAt + 3 + 2 * i];
            EXPECT_NE(id, 0x003Cu);
            EXPECT_NE(id, 0x003Du);
        }
    }
    for (const char *name : switches) ssp_testing::RemoveParameter(std::string("tls_client_disable_extension_") + name);
}

// Input that is no TLS record is refused before anything is read from it.
TEST(ClientInput, HttpAndOversizeRecordsAreRefused) {
    ssp_testing::UseEnginesProvider();
    ssp_testing::TraceCapture trace;
    struct Case {
        const char *name;
        Bytes input;
        SECURITY_STATUS expected;
    } cases[] = {
        {"GET", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, SEC_E_INVALID_TOKEN},
        {"18433", Bytes{22, 3, 3, 0x48, 0x01, 0}, SEC_E_INVALID_TOKEN},
        {"18432 passes the check", Bytes{22, 3, 3, 0x48, 0x00, 0}, SEC_E_INCOMPLETE_MESSAGE},
        {"a Certificate declaring 16 MiB", Bytes{22, 3, 3, 0, 4, 11, 0xFF, 0xFF, 0xFF}, SEC_E_ILLEGAL_MESSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsDriver driver(kTls12);
        ASSERT_EQ(driver.stepWith(nullptr), SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(driver.stepWith(&c.input), c.expected);
    }
    EXPECT_TRUE(trace.contains("0x426401f5") || trace.contains("http may be"))
        << ::testing::PrintToString(trace.lines());
}

TEST(RecordChecks, HeadersAlertsAndProtocolLists) {
    using namespace zt::ssp;
    struct Header {
        Bytes bytes;
        SECURITY_STATUS expected;
    } headers[] = {
        {{23, 3, 3, 0x48, 0x00}, SEC_E_INCOMPLETE_MESSAGE},
        {{23, 3, 3, 0x48, 0x01}, SEC_E_INVALID_TOKEN},
        {{24, 3, 3, 0, 8}, SEC_E_INVALID_TOKEN},
        {{23, 2, 0, 0, 8}, SEC_E_INVALID_TOKEN},
        {{23, 3, 3, 0, 3}, SEC_E_INVALID_TOKEN},  // below the minimum of 4
        {{23, 3, 3, 0}, SEC_E_INCOMPLETE_MESSAGE},
    };
    for (const Header &h : headers) {
        SecBuffer missing{};
        EXPECT_EQ(
            ssl3_verify_records(h.bytes.data(), static_cast<DWORD>(h.bytes.size()), 4, nullptr, &missing, nullptr),
            h.expected);
        if (h.expected == SEC_E_INCOMPLETE_MESSAGE) {
            EXPECT_EQ(missing.BufferType, static_cast<unsigned long>(SECBUFFER_MISSING));
        }
    }
    // One and a half records: the rest is extra.
    const Bytes oneAndAHalf = {23, 3, 3, 0, 4, 1, 2, 3, 4, 23, 3, 3};
    SecBuffer extra{};
    EXPECT_EQ(ssl3_verify_records(oneAndAHalf.data(), 12, 4, &extra, nullptr, nullptr), SEC_E_OK);
    EXPECT_EQ(extra.BufferType, static_cast<unsigned long>(SECBUFFER_EXTRA));
    EXPECT_EQ(extra.cbBuffer, 3u);

    struct Alert {
        Bytes bytes;
        SECURITY_STATUS expected;
        bool closes;
    } alerts[] = {
        {{1, 0}, SEC_I_CONTEXT_EXPIRED, true},
        {{1, 100}, kStatusNoRenegotiation, false},
        {{1, 90}, SEC_E_OK, false},
        {{2, 40}, SEC_E_ILLEGAL_MESSAGE, true},
        {{2, 48}, SEC_E_UNTRUSTED_ROOT, true},
        {{2, 99}, SEC_E_ILLEGAL_MESSAGE, true},
        {{2, 20}, SEC_E_MESSAGE_ALTERED, true},
        {{2, 70}, SEC_E_UNSUPPORTED_FUNCTION, true},
        {{3, 0}, SEC_E_INVALID_TOKEN, false},
        {{2, 40, 0}, SEC_E_INVALID_TOKEN, false},
    };
    for (const Alert &a : alerts) {
        KvSSPContext context;
        EXPECT_EQ(tls_parse_alert(&context, a.bytes.data(), static_cast<DWORD>(a.bytes.size())), a.expected)
            << int(a.bytes[0]) << "," << int(a.bytes[1]);
        EXPECT_EQ((context.control & kControlClosed) != 0, a.closes);
    }

    const Bytes ab = {1, 'A', 1, 'B'}, ba = {1, 'B', 1, 'A'}, withEmpty = {1, 'B', 0};
    const BYTE *match = nullptr;
    BYTE length = 0;
    ASSERT_EQ(ssl_match_proto(ab.data(), 4, ba.data(), 4, TRUE, &match, &length), SEC_E_OK);
    ASSERT_EQ(length, 1);
    EXPECT_EQ(*match, 'A');
    EXPECT_EQ(match, ab.data() + 1);
    EXPECT_EQ(ssl_match_proto(ab.data(), 4, withEmpty.data(), 3, TRUE, &match, &length), SEC_E_INTERNAL_ERROR);
    EXPECT_EQ(ssl_match_proto(ab.data(), 4, withEmpty.data(), 3, FALSE, &match, &length), SEC_E_ILLEGAL_MESSAGE);
    const Bytes c = {1, 'C'};
    ASSERT_EQ(ssl_match_proto(ab.data(), 4, c.data(), 2, TRUE, &match, &length), SEC_E_OK);
    EXPECT_EQ(match, nullptr);
}

// A second connection with the same credentials and target resumes the session; with a cache of no sessions
// it does not.
TEST_F(GostServerTest, ASecondConnectionResumesTheSession) {
    NEED_GOST_PEER(folder_);
    Serve(kGostCases[0], {"-no_ticket", "-WWW"});
    WriteFile("small.bin", 1000);
    for (long limit : {64L, 0L}) {
        SCOPED_TRACE(limit);
        ssp_testing::SetParameter("tls_max_sessions", limit);
        TlsDriver owner(kTls12);
        ssp_testing::RemoveParameter("tls_max_sessions");
        DWORD expected[2] = {0, limit != 0 ? 1u : 0u};
        Bytes firstId;
        for (DWORD round : {0u, 1u}) {
            TlsDriver driver(owner.credentials());
            ASSERT_TRUE(driver.connect(server_->port()));
            ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK) << server_->output();
            SecPkgContext_SessionInfo info{};
            ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_SESSION_INFO, &info),
                      SEC_E_OK);
            EXPECT_EQ(info.dwFlags, expected[round]) << round;
            ASSERT_EQ(info.cbSessionId, 32u);
            const Bytes id(info.rgbSessionId, info.rgbSessionId + 32);
            if (round == 0) firstId = id;
            // The bindings: the server certificate's GOST R 34.11-2012 hash and the first Finished.
            const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(driver.context().dwUpper);
            const zt::ssp::ChannelBinding &endPoint = context->session->serverEndPoint;
            const zt::ssp::ChannelBinding &unique = context->session->tlsUnique;
            ASSERT_EQ(endPoint.length, 64u + 21 + 32);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(endPoint.data) + 64, 21), "tls-server-end-point:");
            ASSERT_EQ(unique.length, 64u + 11 + 12);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(unique.data) + 64, 11), "tls-unique:");
            const BYTE *first = expected[round] == 1 ? context->peerVerify : context->ownVerify;
            EXPECT_EQ(0, std::memcmp(unique.data + 75, first, 12));
            EXPECT_EQ(id == firstId, expected[round] == 1u || round == 0);
            ASSERT_EQ(driver.send(Request("small.bin")), SEC_E_OK);
            Bytes answer;
            driver.receiveAll(&answer);
            EXPECT_EQ(Body(answer).size(), 1000u);
        }
    }
}

// The server's renegotiation request mid-connection: the next step renegotiates with the verify data bound in,
// and data flows on under the new keys. Without our renegotiation_info the request is refused.
TEST_F(GostServerTest, TheServersRenegotiationRequestIsFollowed) {
    NEED_GOST_PEER(folder_);
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure);
        Serve(kGostCases[0], secure ? std::vector<std::string>{} : std::vector<std::string>{"-legacy_renegotiation"});
        if (!secure) ssp_testing::SetParameter("tls_client_disable_extension_RenegotiationInfo", 1);
        TlsDriver driver(kTls12);
        if (!secure) ssp_testing::RemoveParameter("tls_client_disable_extension_RenegotiationInfo");
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
        const std::string before = "before renegotiation";
        server_->command(before);
        Bytes received;
        ASSERT_EQ(driver.receiveAll(&received, before.size() + 1), SEC_E_OK);
        server_->command("r");
        Bytes nothing;
        const SECURITY_STATUS request = driver.receiveAll(&nothing, 1);
        if (!secure) {
            EXPECT_EQ(request, SEC_E_ILLEGAL_MESSAGE);
            server_.reset();
            continue;
        }
        ASSERT_EQ(request, SEC_I_RENEGOTIATE);
        ASSERT_EQ(driver.renegotiate(), SEC_E_OK) << server_->output();
        const std::string after = "after renegotiation";
        server_->command(after);
        received.clear();
        ASSERT_EQ(driver.receiveAll(&received, after.size() + 1), SEC_E_OK);
        EXPECT_EQ(std::string(received.begin(), received.end()), after + "\n");
        server_.reset();
    }
}

// The provider's master secret of a finished handshake, read behind the CryptoAPI handle.
Bytes MasterSecretOf(const CtxtHandle &handle) {
    const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(handle.dwUpper);
    const HCRYPTKEY key = context->session->masterSecret;
    const auto *record = reinterpret_cast<const zt::capi::CAPI_HANDLE_RECORD *>(key & ~HCRYPTKEY{3});
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    return zt::provider::testing::MasterKeyValue(&ctx, record->provider_key);
}

// The master secret the server wrote into its key log (keys.log in the folder) for the context's client random;
// empty when it is not there.
std::string LoggedMaster(const std::string &folder, const CtxtHandle &handle) {
    const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(handle.dwUpper);
    const std::string random = zt::testing::ToHex(context->clientRandom, 32);
    std::string logged;
    // The server writes its log after it answered the Finished, a moment after the client is done.
    for (int i = 0; i < 50 && logged.find(random) == std::string::npos; ++i) {
        std::ifstream in(folder + "/keys.log");
        logged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (logged.find(random) == std::string::npos) usleep(20000);
    }
    const size_t at = logged.find("CLIENT_RANDOM " + random);
    return at == std::string::npos ? std::string() : logged.substr(at + 15 + random.size(), 96);
}

// The master secret the provider derived equals the server's (its key log), with the extended master secret
// and without it, for both GOST 28147-89 suites at every version.
TEST_F(GostServerTest, TheMasterSecretIsTheServers) {
    NEED_GOST_PEER(folder_);
    for (bool ems : {true, false}) {
        for (const GostCase &c : kGostCases) {
            SCOPED_TRACE(std::string(c.name) + (ems ? " EMS" : " no EMS"));
            Serve(c, {"-keylogfile", "keys.log"});
            if (!ems) ssp_testing::SetParameter("tls_client_disable_extension_EMS", 1);
            TlsDriver driver(c.protocol);
            ssp_testing::RemoveParameter("tls_client_disable_extension_EMS");
            ASSERT_TRUE(driver.connect(server_->port()));
            ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
            const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(driver.context().dwUpper);
            EXPECT_EQ((context->handshakeFlags & zt::ssp::kHsExtendedMasterSecret) != 0, ems);
            EXPECT_EQ(zt::testing::ToHex(MasterSecretOf(driver.context())), LoggedMaster(folder_, driver.context()));
            server_.reset();
            std::remove((folder_ + "/keys.log").c_str());
        }
    }
}

const GostCase kTreeCases[] = {
    {"c100-256", 0xC100, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls12},
    {"c100-512", 0xC100, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "gost2012_512", "1.2.643.7.1.2.1.2.1", kTls12},
    {"c101-256", 0xC101, "GOST2012-MAGMA-MAGMAOMAC", "gost2012_256", "1.2.643.7.1.2.1.1.1", kTls12},
    {"c101-512", 0xC101, "GOST2012-MAGMA-MAGMAOMAC", "gost2012_512", "1.2.643.7.1.2.1.2.1", kTls12},
};

// The CTR_OMAC suites against the engine's server with 256- and 512-bit keys: the master secret is the server's,
// a body long enough to pass several work keys of the read direction arrives intact, and so does one sent
// through the write direction's tree.
TEST_F(GostServerTest, TheCtrOmacSuitesCompleteAndRunTheirKeyTrees) {
    NEED_GOST_PEER(folder_);
    const Bytes small = WriteFile("small.bin", 2u << 20), large = WriteFile("large.bin", 70u << 20);
    for (const GostCase &c : kTreeCases) {
        SCOPED_TRACE(c.name);
        Serve(c, {"-WWW", "-keylogfile", "keys.log"});
        TlsDriver driver(c.protocol);
        ASSERT_TRUE(driver.connect(server_->port()));
        ssp_testing::TraceCapture trace;
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
            << server_->output() << ::testing::PrintToString(trace.lines());
        SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_CONNECTION_INFO, &info),
                  SEC_E_OK);
        EXPECT_EQ(info.aiCipher, c.suite == 0xC100 ? 0x6631u : 0x6630u);
        EXPECT_EQ(zt::testing::ToHex(MasterSecretOf(driver.context())), LoggedMaster(folder_, driver.context()));
        // 0xC100 renews its work key every 64 records, 0xC101 every 4096: 2 MiB and 70 MiB pass such renewals.
        const bool kuznyechik = c.suite == 0xC100;
        if (std::string(c.name).find("256") != std::string::npos) {
            ASSERT_EQ(driver.send(Request(kuznyechik ? "small.bin" : "large.bin")), SEC_E_OK);
            Bytes answer;
            driver.receiveAll(&answer);
            const Bytes body = Body(answer);
            EXPECT_EQ(body.size(), kuznyechik ? small.size() : large.size());
            EXPECT_EQ(Sha256(body), Sha256(kuznyechik ? small : large));
        }
        server_.reset();
        std::remove((folder_ + "/keys.log").c_str());
    }
    // The write direction: 2 MiB of text to a plain server, which prints what it reads.
    for (const GostCase &c : {kTreeCases[0], kTreeCases[2]}) {
        SCOPED_TRACE(std::string(c.name) + " written");
        Serve(c);
        TlsDriver driver(c.protocol);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
        std::string text;
        for (int line = 0; text.size() < (2u << 20); ++line) text += "line " + std::to_string(line) + " of the body\n";
        for (size_t at = 0; at < text.size(); at += 65536) {
            const std::string part = text.substr(at, 65536);
            ASSERT_EQ(driver.send(Bytes(part.begin(), part.end())), SEC_E_OK);
            server_->output();
        }
        std::string printed;
        for (int i = 0; i < 100 && printed.find(text) == std::string::npos; ++i) {
            usleep(50000);
            printed = server_->output();
        }
        EXPECT_NE(printed.find(text), std::string::npos) << printed.size();
        server_.reset();
    }
}

// The attributes that speak of the server: the end-point binding is the hash of its certificate with the hash of
// its key, and the acceptable issuers are the CA names its CertificateRequest carried.
TEST_F(GostServerTest, BindingsAndIssuersAreTheServers) {
    NEED_GOST_PEER(folder_);
    const Bytes ca = tls_peer::MakeCertificate(folder_, "ca", "gost2012_256", "1.2.643.7.1.2.1.1.1");
    ASSERT_FALSE(ca.empty());
    Serve(kTreeCases[0], {"-verify", "1", "-CAfile", "ca.pem"});
    TlsDriver driver(kTls12);
    ASSERT_TRUE(driver.connect(server_->port()));
    // Without a certificate of its own the client stops for new credentials.
    ASSERT_EQ(driver.handshake("localhost"), SEC_I_INCOMPLETE_CREDENTIALS) << server_->output();
    SecPkgContext_IssuerListInfoEx issuers{};
    ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_ISSUER_LIST_EX, &issuers),
              SEC_E_OK);
    PCCERT_CONTEXT caContext = CertCreateCertificateContext(X509_ASN_ENCODING, ca.data(), static_cast<DWORD>(ca.size()));
    ASSERT_NE(caContext, nullptr);
    ASSERT_EQ(issuers.cIssuers, 1u);
    const CERT_NAME_BLOB &subject = caContext->pCertInfo->Subject;
    EXPECT_EQ(Bytes(issuers.aIssuers[0].pbData, issuers.aIssuers[0].pbData + issuers.aIssuers[0].cbData),
              Bytes(subject.pbData, subject.pbData + subject.cbData));
    ssp_testing::Table()->FreeContextBuffer(issuers.aIssuers);
    CertFreeCertificateContext(caContext);

    SecPkgContext_Bindings bindings{};
    ASSERT_EQ(
        ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_ENDPOINT_BINDINGS, &bindings),
        SEC_E_OK);
    zt::gost::testing::PeerDigest digest("md_gost12_256");
    digest.Update(certificate_.data(), certificate_.size());
    const Bytes hash = digest.Value();
    std::string expected = "tls-server-end-point:";
    expected.append(hash.begin(), hash.end());
    const auto *data = reinterpret_cast<const char *>(bindings.Bindings) + bindings.Bindings->dwApplicationDataOffset;
    EXPECT_EQ(bindings.BindingsLength, 64 + expected.size());
    EXPECT_EQ(std::string(data, bindings.Bindings->cbApplicationDataLength), expected);
    ssp_testing::Table()->FreeContextBuffer(bindings.Bindings);
}

// The bytes of the first message that `s_server -msg` printed after the header line given; empty when none.
Bytes PrintedMessage(const std::string &printed, const std::string &header) {
    const size_t at = printed.find(header);
    if (at == std::string::npos) return {};
    Bytes bytes;
    size_t line = printed.find('\n', at);
    while (line != std::string::npos && printed.compare(line + 1, 4, "    ") == 0) {
        const size_t end = printed.find('\n', line + 1);
        std::istringstream hex(printed.substr(line + 1, end - line - 1));
        for (std::string pair; hex >> pair;) bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
        line = end;
    }
    return bytes;
}

// tls-unique is our Finished of the full handshake, as the server printed it.
TEST_F(GostServerTest, TheUniqueBindingIsOurFinished) {
    NEED_GOST_PEER(folder_);
    Serve(kTreeCases[0], {"-msg"});
    TlsDriver driver(kTls12);
    ASSERT_TRUE(driver.connect(server_->port()));
    ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
    SecPkgContext_Bindings bindings{};
    ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_UNIQUE_BINDINGS, &bindings),
              SEC_E_OK);
    const auto *data = reinterpret_cast<const unsigned char *>(bindings.Bindings) +
                       bindings.Bindings->dwApplicationDataOffset;
    const Bytes binding(data, data + bindings.Bindings->cbApplicationDataLength);
    ssp_testing::Table()->FreeContextBuffer(bindings.Bindings);
    Bytes finished;
    for (int i = 0; i < 50 && finished.empty(); ++i) {
        finished = PrintedMessage(server_->output(), "<<< TLS 1.2, Handshake [length 0024], Finished");
        if (finished.empty()) usleep(50000);
    }
    ASSERT_EQ(finished.size(), 36u) << server_->output();
    Bytes expected = {'t', 'l', 's', '-', 'u', 'n', 'i', 'q', 'u', 'e', ':'};
    expected.insert(expected.end(), finished.begin() + 4, finished.end());
    EXPECT_EQ(zt::testing::ToHex(binding), zt::testing::ToHex(expected));
}

// APPLICATION_PROTOCOL reports the protocol `s_server -alpn` picked from our offer.
TEST_F(GostServerTest, TheApplicationProtocolIsTheOneTheServerPicked) {
    NEED_GOST_PEER(folder_);
    Serve(kTreeCases[0], {"-alpn", "h2,http/1.1"});
    TlsDriver driver(kTls12);
    driver.applicationProtocols = ssp_testing::AlpnProtocols("\x08http/1.1\x02h2");
    ASSERT_TRUE(driver.connect(server_->port()));
    ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK) << server_->output();
    SecPkgContext_ApplicationProtocol protocol{};
    ASSERT_EQ(
        ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol),
        SEC_E_OK);
    EXPECT_EQ(protocol.ProtoNegoStatus, 1u);
    EXPECT_EQ(protocol.ProtoNegoExt, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(protocol.ProtocolId), protocol.ProtocolIdSize), "h2");
}

// TLS 1.2 P_hash over the engine's HMAC with GOST R 34.11-94.
Bytes PHash94(const Bytes &secret, const Bytes &seed, size_t length) {
    Bytes out, a = seed;
    while (out.size() < length) {
        a = zt::gost::testing::PeerHmac94(secret, a);
        Bytes input = a;
        input.insert(input.end(), seed.begin(), seed.end());
        const Bytes block = zt::gost::testing::PeerHmac94(secret, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

// The EAP key block of a 0x0081 session: its first 128 bytes the PRF under the server's master secret, its last 64
// the same expansion under an empty key.
TEST_F(GostServerTest, TheEapKeyBlockFollowsTheServersMasterSecret) {
    NEED_GOST_PEER(folder_);
    Serve(kGostCases[3], {"-keylogfile", "keys.log"});
    TlsDriver driver(kTls12);
    ASSERT_TRUE(driver.connect(server_->port()));
    ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
    const Bytes master = zt::testing::FromHex(LoggedMaster(folder_, driver.context()));
    ASSERT_EQ(master.size(), 48u);
    const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(driver.context().dwUpper);
    const std::string label = "client EAP encryption";
    Bytes seed(label.begin(), label.end());
    seed.insert(seed.end(), context->clientRandom, context->clientRandom + 32);
    seed.insert(seed.end(), context->serverRandom, context->serverRandom + 32);
    SecPkgContext_EapKeyBlock block{};
    ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_EAP_KEY_BLOCK, &block),
              SEC_E_OK);
    EXPECT_EQ(zt::testing::ToHex(block.rgbKeys, 128), zt::testing::ToHex(PHash94(master, seed, 128)));
    EXPECT_EQ(zt::testing::ToHex(block.rgbIVs, 64), zt::testing::ToHex(PHash94({}, seed, 64)));
}

// A provider that reports an older version gets the older key schedule (key blocks 0x8020 and 0x8036, keys
// 0x6C07 and 0x6C03), and at 0x305 records with a MAC and a cipher call each (0xFF85 needs 0x400); the server
// cannot tell.
TEST_F(GostServerTest, TheOlderProvidersPathsReachTheSameServer) {
    NEED_GOST_PEER(folder_);
    const Bytes file = WriteFile("older.bin", 70000);
    const struct {
        GostCase suite;
        DWORD version;
    } cases[] = {{kGostCases[0], 0x400}, {kGostCases[3], 0x305}, {kGostCases[5], 0x305}};
    for (const auto &[c, version] : cases) {
        SCOPED_TRACE(c.name);
        Serve(c, {"-WWW"});
        zt::ssp::SetProviderVersionOverride(version);
        TlsDriver driver(c.protocol);
        zt::ssp::SetProviderVersionOverride(0);
        ASSERT_EQ(reinterpret_cast<const zt::ssp::KvSSPCredentials *>(driver.credentials().dwUpper)->providerVersion,
                  version);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK) << server_->output();
        ASSERT_EQ(driver.send(Request("older.bin")), SEC_E_OK);
        Bytes answer;
        driver.receiveAll(&answer);
        EXPECT_EQ(Sha256(Body(answer)), Sha256(file));
        server_.reset();
    }
}

// A ServerHello record (unprotected, as the first flight is) with the version, session ID, suite and extension
// block given.
Bytes ServerHello(unsigned version, const Bytes &sessionId, unsigned suite, const Bytes &extensions) {
    Bytes body = {static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
    body.insert(body.end(), 32, 0x42);
    body.push_back(static_cast<unsigned char>(sessionId.size()));
    body.insert(body.end(), sessionId.begin(), sessionId.end());
    body.insert(body.end(), {static_cast<unsigned char>(suite >> 8), static_cast<unsigned char>(suite), 0});
    if (!extensions.empty()) {
        body.insert(body.end(), {static_cast<unsigned char>(extensions.size() >> 8),
                                 static_cast<unsigned char>(extensions.size())});
        body.insert(body.end(), extensions.begin(), extensions.end());
    }
    Bytes message = {2, 0, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    Bytes record = {22, 3, 3, static_cast<unsigned char>(message.size() >> 8),
                    static_cast<unsigned char>(message.size())};
    record.insert(record.end(), message.begin(), message.end());
    return record;
}

// The first answers a server may give that the client refuses, each with its status.
TEST(ClientInput, ServerHellosAndAlertsTheClientRefuses) {
    ssp_testing::UseEnginesProvider();
    const Bytes sid(32, 0x77);
    struct Case {
        const char *name;
        unsigned long protocols;
        Bytes input;
        SECURITY_STATUS expected;
        const char *trace;
    } cases[] = {
        {"the version offered", kTls12, ServerHello(0x0303, sid, 0xFF85, {}), SEC_I_CONTINUE_NEEDED, nullptr},
        {"above the version offered", kTls12, ServerHello(0x0304, sid, 0xFF85, {}), SEC_E_UNSUPPORTED_FUNCTION,
         nullptr},
        {"a version not enabled", kTls10, ServerHello(0x0303, sid, 0xFF85, {}), SEC_E_UNSUPPORTED_FUNCTION, nullptr},
        {"a suite not offered", kTls12, ServerHello(0x0303, sid, 0x009C, {}), SEC_E_ALGORITHM_MISMATCH, nullptr},
        {"an unsent extension", kTls12, ServerHello(0x0303, sid, 0xFF85, {0x00, 0x10, 0x00, 0x00}),
         SEC_E_ILLEGAL_MESSAGE, "no TLS_EXT_APPLICATION_LAYER_PROTOCOL_NEGOTIATION has been sent"},
        {"an unknown extension", kTls12, ServerHello(0x0303, sid, 0xFF85, {0x12, 0x34, 0x00, 0x00}),
         SEC_E_ILLEGAL_MESSAGE, "no such extension has been sent: 4660!"},
        {"a wrong renegotiation_info", kTls12, ServerHello(0x0303, sid, 0xFF85, {0xFF, 0x01, 0x00, 0x02, 0x01, 0x00}),
         SEC_E_ILLEGAL_MESSAGE, "invalid renegotiation info length received"},
        {"an extension past its block", kTls12, ServerHello(0x0303, sid, 0xFF85, {0x00, 0x17, 0x00, 0x09}),
         SEC_E_ILLEGAL_MESSAGE, "malformed extensions!"},
        {"fatal alert 40", kTls12, Bytes{21, 3, 3, 0, 2, 2, 40}, SEC_E_ILLEGAL_MESSAGE, nullptr},
        {"fatal alert 48", kTls12, Bytes{21, 3, 3, 0, 2, 2, 48}, SEC_E_UNTRUSTED_ROOT, nullptr},
        {"fatal alert 99", kTls12, Bytes{21, 3, 3, 0, 2, 2, 99}, SEC_E_ILLEGAL_MESSAGE, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ssp_testing::TraceCapture trace;
        TlsDriver driver(c.protocols);
        driver.setTarget("localhost");
        ASSERT_EQ(driver.stepWith(nullptr), SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(driver.stepWith(&c.input), c.expected);
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace)) << ::testing::PrintToString(trace.lines());
        }
    }
    // A session ID the client holds but did not offer may not come back.
    TlsDriver driver(kTls12);
    ASSERT_EQ(driver.stepWith(nullptr), SEC_I_CONTINUE_NEEDED);
    auto *context = reinterpret_cast<zt::ssp::KvSSPContext *>(driver.context().dwUpper);
    context->session->sessionIdLength = 32;
    std::memcpy(context->session->sessionId, sid.data(), 32);
    const Bytes echo = ServerHello(0x0303, sid, 0xFF85, {});
    EXPECT_EQ(driver.stepWith(&echo), SEC_E_ILLEGAL_MESSAGE);
}

}  // namespace

namespace {

struct RsaCase {
    const char *name;
    unsigned suite;
    const char *cipher;
    unsigned long protocol;
    ALG_ID algorithm;
    DWORD keyBits;
    DWORD macSize;
};

const RsaCase kRsaCases[] = {
    {"002f-tls12", 0x002F, "AES128-SHA", kTls12, CALG_AES_128, 128, 20},
    {"002f-tls11", 0x002F, "AES128-SHA", kTls11, CALG_AES_128, 128, 20},
    {"002f-tls10", 0x002F, "AES128-SHA", kTls10, CALG_AES_128, 128, 20},
    {"0035-tls12", 0x0035, "AES256-SHA", kTls12, CALG_AES_256, 256, 20},
    {"0035-tls11", 0x0035, "AES256-SHA", kTls11, CALG_AES_256, 256, 20},
    {"0035-tls10", 0x0035, "AES256-SHA", kTls10, CALG_AES_256, 256, 20},
    {"003c-tls12", 0x003C, "AES128-SHA256", kTls12, CALG_AES_128, 128, 32},
    {"003d-tls12", 0x003D, "AES256-SHA256", kTls12, CALG_AES_256, 256, 32},
};

// `openssl s_server` as OpenSSL comes, without the GOST engine, on an RSA key whose 3000 bits are no multiple
// of 128 (the exchange strength rounds them down).
class RsaServerTest : public GostServerTest {
protected:
    void ServeRsa(const RsaCase &c, std::vector<std::string> extra = {}) {
        if (certificate_.empty()) certificate_ = tls_peer::MakeCertificate(folder_, "server", "rsa:3000", "", false);
        ASSERT_FALSE(certificate_.empty());
        std::vector<std::string> arguments = {"-cert",      "server.pem", "-key",
                                              "server.key", "-cipher",    std::string(c.cipher) + ":@SECLEVEL=0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_ = std::make_unique<tls_peer::Server>(folder_, arguments, false);
        ASSERT_NE(server_->port(), 0) << server_->output();
    }
};

}  // namespace

// Each RSA suite at each of its versions: the handshake ends with the server's master secret, the context
// reports the suite and the key's strength, and a whole file comes through intact.
TEST_F(RsaServerTest, FetchesAFileIntactWithEachSuiteAndVersion) {
    const Bytes file = WriteFile("file.bin", 256u << 10);
    for (const RsaCase &c : kRsaCases) {
        SCOPED_TRACE(c.name);
        ServeRsa(c, {"-WWW", "-keylogfile", "keys.log"});
        ssp_testing::TraceCapture trace;
        TlsDriver driver(c.protocol);
        ASSERT_EQ(driver.acquired(), SEC_E_OK);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK)
            << server_->output() << ::testing::PrintToString(trace.lines());
        const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(driver.context().dwUpper);
        EXPECT_EQ(context->session->suite->id, c.suite);
        EXPECT_EQ(zt::testing::ToHex(MasterSecretOf(driver.context())), LoggedMaster(folder_, driver.context()));
        SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_CONNECTION_INFO, &info),
                  SEC_E_OK);
        EXPECT_EQ(info.dwProtocol, c.protocol);
        EXPECT_EQ(info.aiCipher, c.algorithm);
        EXPECT_EQ(info.dwCipherStrength, c.keyBits);
        EXPECT_EQ(info.dwHashStrength, c.macSize * 8);
        EXPECT_EQ(info.aiExch, CALG_RSA_KEYX);
        EXPECT_EQ(info.dwExchStrength, 2944u);
        if (c.suite == 0x002F && c.protocol == kTls12) {
            // The explicit IV in the header, MAC and a block of padding in the trailer.
            SecPkgContext_StreamSizes sizes{};
            ASSERT_EQ(
                ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_STREAM_SIZES, &sizes),
                SEC_E_OK);
            EXPECT_EQ(std::vector<unsigned long>(
                          {sizes.cbHeader, sizes.cbTrailer, sizes.cbMaximumMessage, sizes.cBuffers, sizes.cbBlockSize}),
                      std::vector<unsigned long>({21, 36, 0x4000, 4, 16}));
        }
        ASSERT_NO_FATAL_FAILURE(ExpectFileFetched(driver, file));
        server_.reset();
        std::remove((folder_ + "/keys.log").c_str());
    }
}

// A byte changed in the ciphertext of a CBC application record ends the stream with SEC_E_MESSAGE_ALTERED,
// and none of that record's plaintext reaches the caller.
TEST_F(RsaServerTest, AFlippedByteInAnApplicationRecordIsRefused) {
    WriteFile("file.bin", 50000);
    for (const RsaCase &c : {kRsaCases[0], kRsaCases[2]}) {
        SCOPED_TRACE(c.name);
        ServeRsa(c, {"-WWW"});
        TlsDriver driver(c.protocol);
        ASSERT_TRUE(driver.connect(server_->port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK);
        bool first = true;
        driver.onReceive = [&](Bytes &bytes) {
            if (first && bytes.size() > 40) bytes[40] ^= 0x40;
            first = false;
        };
        ASSERT_EQ(driver.send(Request("file.bin")), SEC_E_OK);
        Bytes answer;
        EXPECT_EQ(driver.receiveAll(&answer), SEC_E_MESSAGE_ALTERED);
        EXPECT_TRUE(answer.empty()) << "no plaintext of the changed record";
        server_.reset();
    }
}

// The 3DES suite, which this OpenSSL no longer builds, against GnuTLS's echo server at each version: the master
// secret is the server's (its key log), the context names 3DES and its strengths, and a line comes back intact
// through the 8-byte-block CBC records both ways.
TEST_F(RsaServerTest, TheTripleDesSuiteRunsAgainstGnuTls) {
    if (std::system("gnutls-serv --version > /dev/null 2>&1") != 0) {
        if (tls_peer::PeersRequired()) FAIL() << "gnutls-serv is not installed";
        GTEST_SKIP() << "gnutls-serv is not installed";
    }
    certificate_ = tls_peer::MakeCertificate(folder_, "server", "rsa:3000", "", false);
    ASSERT_FALSE(certificate_.empty());
    Bytes body(5000);
    // One line of letters: the echo server answers whole lines and turns CR LF into LF.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>('a' + (i * 31 + i / 26) % 26);
    body.back() = '\n';
    for (unsigned long protocol : {kTls10, kTls11, kTls12}) {
        SCOPED_TRACE(protocol);
        // The key log is the only thing the server is told through its environment.
        setenv("SSLKEYLOGFILE", (folder_ + "/keys.log").c_str(), 1);
        tls_peer::Server server(
            folder_, "gnutls-serv",
            {"-p", "0", "--echo", "--disable-client-cert", "--x509certfile=" + folder_ + "/server.pem",
             "--x509keyfile=" + folder_ + "/server.key",
             "--priority=NONE:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:+RSA:+3DES-CBC:+SHA1:+COMP-"
             "NULL:+SIGN-ALL"});
        unsetenv("SSLKEYLOGFILE");
        ASSERT_NE(server.port(), 0) << server.output();
        TlsDriver driver(protocol);
        ASSERT_TRUE(driver.connect(server.port()));
        ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK) << server.output();
        const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(driver.context().dwUpper);
        EXPECT_EQ(context->session->suite->id, 0x000Au);
        EXPECT_EQ(zt::testing::ToHex(MasterSecretOf(driver.context())), LoggedMaster(folder_, driver.context()));
        SecPkgContext_ConnectionInfo info{};
        ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_CONNECTION_INFO, &info),
                  SEC_E_OK);
        EXPECT_EQ(std::vector<unsigned long>({info.dwProtocol, info.aiCipher, info.dwCipherStrength,
                                              info.dwHashStrength, info.aiExch, info.dwExchStrength}),
                  std::vector<unsigned long>({protocol, CALG_3DES, 112, 160, CALG_RSA_KEYX, 2944}));
        SecPkgContext_StreamSizes sizes{};
        ASSERT_EQ(ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_STREAM_SIZES, &sizes),
                  SEC_E_OK);
        EXPECT_EQ(sizes.cbBlockSize, 8u);
        ASSERT_EQ(driver.send(body), SEC_E_OK);
        Bytes echoed;
        EXPECT_EQ(driver.receiveAll(&echoed, body.size()), SEC_E_OK);
        ASSERT_EQ(echoed.size(), body.size());
        EXPECT_TRUE(echoed == body);
        std::remove((folder_ + "/keys.log").c_str());
    }
}

// Under an RSA suite a second connection with the same credentials resumes the session (with a cache of no
// sessions it does not), and the server's renegotiation request on it is followed, data flowing on after it.
TEST_F(RsaServerTest, SessionsResumeAndRenegotiate) {
    for (const RsaCase &c : {kRsaCases[0], kRsaCases[5]}) {
        ServeRsa(c, {"-no_ticket"});
        for (long limit : {64L, 0L}) {
            SCOPED_TRACE(std::string(c.name) + " cache " + std::to_string(limit));
            ssp_testing::SetParameter("tls_max_sessions", limit);
            TlsDriver owner(c.protocol);
            ssp_testing::RemoveParameter("tls_max_sessions");
            for (DWORD round : {0u, 1u}) {
                TlsDriver driver(owner.credentials());
                ASSERT_TRUE(driver.connect(server_->port()));
                ASSERT_EQ(driver.handshake("localhost"), SEC_E_OK) << server_->output();
                SecPkgContext_SessionInfo info{};
                ASSERT_EQ(
                    ssp_testing::Table()->QueryContextAttributesA(&driver.context(), SECPKG_ATTR_SESSION_INFO, &info),
                    SEC_E_OK);
                EXPECT_EQ(info.dwFlags, round == 1 && limit != 0 ? 1u : 0u);
                if (round == 1) {
                    server_->command("r");
                    Bytes nothing;
                    ASSERT_EQ(driver.receiveAll(&nothing, 1), SEC_I_RENEGOTIATE);
                    ASSERT_EQ(driver.renegotiate(), SEC_E_OK) << server_->output();
                }
                const std::string line = "line " + std::to_string(round);
                server_->command(line);
                Bytes received;
                ASSERT_EQ(driver.receiveAll(&received, line.size() + 1), SEC_E_OK);
                EXPECT_EQ(std::string(received.begin(), received.end()), line + "\n");
                // A close_notify keeps the session in the server's cache.
                EXPECT_EQ(driver.shutdown(), SEC_E_OK);
            }
        }
        server_.reset();
    }
}

// A ClientHello made by one client context and handed to a fresh one (which then sends it itself) lets the
// fresh context finish that handshake with the server; the first context's randoms are the second's.
TEST_F(GostServerTest, AHandedClientHelloIsFinishedByAnotherContext) {
    NEED_GOST_PEER(folder_);
    Serve(kGostCases[0], {"-WWW"});
    WriteFile("small.bin", 3000);
    TlsDriver maker(kTls12);
    maker.setTarget("localhost");
    Bytes hello;
    ASSERT_EQ(maker.stepWith(nullptr, &hello), SEC_I_CONTINUE_NEEDED);
    ASSERT_FALSE(hello.empty());
    TlsDriver driver(kTls12);
    ASSERT_TRUE(driver.connect(server_->port()));
    Bytes own;
    ASSERT_EQ(driver.stepWith(&hello, &own), SEC_I_CONTINUE_NEEDED);
    EXPECT_TRUE(own.empty()) << "no hello of its own";
    ASSERT_TRUE(driver.sendRaw(hello));
    ASSERT_EQ(driver.finishHandshake(), SEC_E_OK) << server_->output();
    const auto *made = reinterpret_cast<const zt::ssp::KvSSPContext *>(maker.context().dwUpper);
    const auto *finished = reinterpret_cast<const zt::ssp::KvSSPContext *>(driver.context().dwUpper);
    EXPECT_EQ(0, std::memcmp(made->clientRandom, finished->clientRandom, 32));
    EXPECT_EQ(finished->session->suite->id, 0xFF85u);
    ASSERT_EQ(driver.send(Request("small.bin")), SEC_E_OK);
    Bytes answer;
    driver.receiveAll(&answer);
    EXPECT_EQ(Body(answer).size(), 3000u);
}
