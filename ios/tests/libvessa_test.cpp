// The bridge classes: their results and log lines, the flags word through a blob, the HMAC's lengths, and the
// checks on the data they hand to the engine.
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <dispatch/dispatch_queue.h>
#include <gtest/gtest.h>
#include <support/syslog.h>

#include "bridge/key_interface.h"
#include "bridge/libvessa.h"
#include "zovivira/capi.h"
#include "bridge_testing.h"
#include "fresh_process.h"

using namespace bridge_testing;

namespace {

std::mutex linesLock;
std::vector<std::string> lines;

void Capture(int, const char *line) {
    std::lock_guard guard(linesLock);
    lines.push_back(line);
}

class Classes : public testing::Test {
protected:
    void SetUp() override {
        previous_ = support_syslog_set_sink(Capture);
        lines.clear();
        key_.handle = static_cast<int64_t>(KeyOfValue(RandomBytes(32)));
        ASSERT_NE(key_.handle, 0);
    }
    void TearDown() override {
        libvessa::freeHandle(key_);
        support_syslog_set_sink(previous_);
    }
    std::vector<std::string> Taken() {
        std::lock_guard guard(linesLock);
        // Only the bridge's own lines: the engine's start-up may write its own trace lines to the same log.
        std::vector<std::string> taken;
        for (std::string &line : lines)
            if (line.rfind("[libvessa]", 0) == 0) taken.push_back(std::move(line));
        lines.clear();
        return taken;
    }
    VessaHandle key_;
    TSupportSyslogSink previous_ = nullptr;
};

TEST_F(Classes, FlagsWordsComeBackWhole) {
    for (int64_t flags : {0LL, 1LL, 127LL, 128LL, 200LL, 512LL, 641LL, 0xFFFFFFFFLL}) {
        key_.flags = flags;
        const auto blob = libvessa::exportKey(key_, "kid", "password");
        ASSERT_TRUE(blob.has_value());
        EXPECT_EQ(blob->size(), 81u);
        const auto back = libvessa::importEncryptedKey(*blob, "kid", "password");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->flags, flags);
        EXPECT_EQ(libvessa::generateHMAC(*back, {1, 2, 3}), libvessa::generateHMAC(key_, {1, 2, 3}));
        libvessa::freeHandle(*back);
    }
    Taken();
    key_.flags = 3;
    const auto blob = libvessa::exportKey(key_, "kid", "password");
    EXPECT_EQ(Taken(), (std::vector<std::string>{"[libvessa] Key length result: 0", "[libvessa] Exporting result: 0"}));
    EXPECT_EQ(libvessa::importEncryptedKey(*blob, "kid", "wrong"), nullptr);
    EXPECT_EQ(Taken(), std::vector<std::string>{"[libvessa] Importing result: 6"});
    // Data of another length than a blob's is not handed to the engine.
    EXPECT_EQ(libvessa::importEncryptedKey(libvessa::Data(80), "kid", "password"), nullptr);
    EXPECT_EQ(Taken(), std::vector<std::string>{"[libvessa] Importing result: 2"});
}

TEST_F(Classes, HmacLengths) {
    const libvessa::Data data = RandomBytes(100);
    const auto full = libvessa::generateHMAC(key_, data);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), 32u);
    const auto six = libvessa::generateHMAC(key_, data, 6);
    ASSERT_TRUE(six.has_value());
    ASSERT_EQ(six->size(), 6u);
    uint8_t expected[4] = {};
    TruncateHmacValue(expected, full->data(), 6);
    EXPECT_EQ(libvessa::Data(six->begin(), six->begin() + 4), libvessa::Data(expected, expected + 4));
    EXPECT_EQ((*six)[4], 0);
    EXPECT_EQ((*six)[5], 0);
    Taken();
    EXPECT_FALSE(libvessa::generateHMAC(key_, data, -1).has_value());
    EXPECT_EQ(Taken(), std::vector<std::string>{"[libvessa] Generating result: 2:"});
    EXPECT_TRUE(libvessa::generateHMAC(key_, {}).has_value());
}

TEST_F(Classes, TransportKeyBlobsEntropyAndNonces) {
    const int64_t transport = libvessa::importTransportKey();
    ASSERT_NE(transport, 0);
    const auto publicKey = libvessa::getPublicKeyInfo(transport);
    ASSERT_TRUE(publicKey.has_value());
    EXPECT_EQ(Taken(), (std::vector<std::string>{"[libvessa] Transport Key result: 0", "[libvessa] PubKey result: 0"}));
    // An odd blob fails in the size query, silently.
    EXPECT_EQ(libvessa::decryptEncryptedBlob(libvessa::Data(9), transport, *publicKey), nullptr);
    EXPECT_TRUE(Taken().empty());
    libvessa::addEntropy(libvessa::Data(31));
    EXPECT_EQ(Taken(), std::vector<std::string>{"[libvessa] Entropy result: 2"});
    libvessa::addEntropy(RandomBytes(32));
    EXPECT_EQ(Taken(), std::vector<std::string>{"[libvessa] Entropy result: 0"});
    const auto a = libvessa::genNonce(), b = libvessa::genNonce();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    VessaHandle handle;
    handle.handle = transport;
    libvessa::freeHandle(handle);
}

TEST(HexadecimalString, LowerCaseDigitsInByteOrder) {
    EXPECT_EQ(hexadecimalString({0x00, 0xAB}), "00ab");
    EXPECT_EQ(hexadecimalString({}), "");
    EXPECT_EQ(hexadecimalString(nullptr, 4), "");
}

// The generator starts later on the main queue; the caller only sees the line that says so.
TEST(RandomGenerator, StartsOnTheMainQueueAndSaysSo) {
    const TSupportSyslogSink previous = support_syslog_set_sink(Capture);
    lines.clear();
    testing::internal::CaptureStdout();
    CSPRNG::initRNG();
    {
        std::lock_guard guard(linesLock);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Showing RNG");
    }
    // The main queue is serial: once this item runs, the start has run before it.
    std::promise<void> after;
    DispatchQueue::main().async([&] { after.set_value(); });
    after.get_future().wait();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CryptSetProvParam succeeded.\n");
    support_syslog_set_sink(previous);
    for (const std::string &line : lines) EXPECT_EQ(line.rfind("[CSPRNG]", 0), std::string::npos) << line;
}

// The certificates a fresh open of the machine's Root store reads from its file.
size_t CertificatesInMachineRoot() {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    EXPECT_NE(store, nullptr);
    if (store == nullptr) return 0;
    size_t count = 0;
    for (PCCERT_CONTEXT certificate = nullptr;
         (certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr;)
        ++count;
    CertCloseStore(store, 0);
    return count;
}

// The machine's Root store: an add replaces a copy already there, a removal takes every certificate and says
// whether it took any.
TEST(RootCertificates, AddedReplacedAndRemovedWithTheirLogLines) {
    auto read = [](const char *name) {
        std::ifstream file(std::string(ZT_TEST_VECTORS) + "/x509/" + name, std::ios::binary);
        return libvessa::Data(std::istreambuf_iterator<char>(file), {});
    };
    const libvessa::Data rsa = read("class-rsa-ca-cert.der"), gost = read("class-gost256-ca-cert.der");
    ASSERT_FALSE(rsa.empty() || gost.empty());
    const TSupportSyslogSink previous = support_syslog_set_sink(Capture);
    auto taken = [] {
        std::lock_guard guard(linesLock);
        std::vector<std::string> certificateLines;
        for (const std::string &line : lines)
            if (line.rfind("[Certificates]", 0) == 0) certificateLines.push_back(line);
        lines.clear();
        return certificateLines;
    };
    CSPCertificatesManager::removeCertificates();
    taken();
    EXPECT_FALSE(CSPCertificatesManager::removeCertificates());
    EXPECT_TRUE(taken().empty());

    const std::vector<std::string> installed{"[Certificates] Certificate installed"};
    for (const libvessa::Data *certificate : {&rsa, &gost, &rsa}) {
        CSPCertificatesManager::addCertificate(*certificate);
        EXPECT_EQ(taken(), installed);
    }
    EXPECT_EQ(CertificatesInMachineRoot(), 2u);
    CSPCertificatesManager::addCertificate({0x30, 0x03, 0x02, 0x01});
    const std::vector<std::string> refused = taken();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("[Certificates] Error ", 0), 0u) << refused[0];

    EXPECT_TRUE(CSPCertificatesManager::removeCertificates());
    EXPECT_EQ(taken(),
              (std::vector<std::string>{"[Certificates] Certificate removed", "[Certificates] Certificate removed"}));
    EXPECT_FALSE(CSPCertificatesManager::removeCertificates());
    EXPECT_EQ(CertificatesInMachineRoot(), 0u);
    support_syslog_set_sink(previous);
}

// What one process adds to or removes from the machine's Root store, the next one finds in the store file.
TEST(RootCertificates, LaterProcessesFindTheAddedCertificatesAndThenNone) {
    zt::provider::testing::RunStepsInFreshProcesses(3, [](int step) {
        std::ifstream file(std::string(ZT_TEST_VECTORS) + "/x509/class-gost256-ca-cert.der", std::ios::binary);
        const libvessa::Data certificate{std::istreambuf_iterator<char>(file), {}};
        ASSERT_FALSE(certificate.empty());
        if (step == 0) CSPCertificatesManager::addCertificate(certificate);
        EXPECT_EQ(CertificatesInMachineRoot(), step == 2 ? 0u : 1u) << "step " << step;
        if (step == 1) {
            EXPECT_TRUE(CSPCertificatesManager::removeCertificates());
        }
    });
}

// Nobody waits for the start, so a failure must leave a readable line and the process running.
TEST(RandomGenerator, AFailedStartIsLoggedAndTheProcessGoesOn) {
    zt::provider::testing::RunInFreshProcess([] {
        // Without a provider of its type the context cannot be acquired.
        for (DWORD which : {CRYPT_USER_DEFAULT, CRYPT_MACHINE_DEFAULT})
            CryptSetProviderEx(nullptr, 80, nullptr, which | CRYPT_DELETE_DEFAULT);
        const TSupportSyslogSink previous = support_syslog_set_sink(Capture);
        lines.clear();
        CSPRNG::initRNG();
        std::promise<void> after;
        DispatchQueue::main().async([&] { after.set_value(); });
        after.get_future().wait();
        support_syslog_set_sink(previous);
        const std::string failure = "[CSPRNG] RNG Error: Error during CryptAcquireContext. Error code: ";
        bool reported = false;
        for (const std::string &line : lines) reported = reported || line.rfind(failure, 0) == 0;
        EXPECT_TRUE(reported);
    });
}

}  // namespace
