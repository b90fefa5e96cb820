// The TLS trace log: nothing is written without the switch; with it a handshake of our client and our server
// leaves its entries in "tls_log.txt" (mode 0600), never through a link, and concurrent writers whole entries.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "carrier_standin.h"
#include "provider/provider.h"
#include "random/prsg.h"
#include "records.h"
#include "srv_identity.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_log.h"
#include "tls_server_driver.h"

namespace {

using LogBytes = std::vector<unsigned char>;

std::string LogFileText() {
    std::ifstream in("tls_log.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs in a fresh folder as the current directory, and returns to the former one.
class LogFolder {
public:
    explicit LogFolder(const std::string &name) {
        char former[4096];
        former_ = getcwd(former, sizeof former) != nullptr ? former : ".";
        const std::string folder = test_tree::fresh_directory(name.c_str());
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~LogFolder() { static_cast<void>(chdir(former_.c_str())); }

private:
    std::string former_;
};

// A context whose session's credentials have the log switch, over no provider.
struct LogContext {
    zt::ssp::KvSSPCredentials credentials;
    zt::ssp::KvSSPSession session;
    zt::ssp::KvSSPContext context;
    explicit LogContext(bool on) {
        credentials.flags = zt::ssp::kCredClient | (on ? uint64_t{zt::ssp::kCredNaiveLog} : uint64_t{0});
        session.credentials = &credentials;
        context.session = &session;
    }
};

class TlsTraceLog : public ::testing::Test {
protected:
    void SetUp() override {
        ssp_testing::UseEnginesProvider();
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
    }
    void TearDown() override {
        ssp_testing::RemoveParameter("tls_korvel_naive_log");
        zt::provider::testing::CarrierStandIn::Instance().Uninstall();
    }
};

// A handshake and a body on 0xFF85 between our client and our server, with the switch as given (none: absent).
void LogHandshake(const char *container, const long *naiveLog, unsigned suite = 0xFF85) {
    if (naiveLog != nullptr)
        ssp_testing::SetParameter("tls_korvel_naive_log", *naiveLog);
    else
        ssp_testing::RemoveParameter("tls_korvel_naive_log");
    ssp_testing::SrvIdentity identity(ssp_testing::kSrv2012_256, container);
    ssp_testing::SrvCredentials credentials({identity.certificate()}, SP_PROT_TLS1_2_SERVER, suite);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    ssp_testing::TlsServer server(credentials.handle(), ssp_testing::kSrvRequest);
    const int port = server.start();
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
    const std::string request = "GET /bytes/1048576 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(client.send(LogBytes(request.begin(), request.end())), SEC_E_OK);
    LogBytes answer;
    client.receiveAll(&answer);
    EXPECT_GT(answer.size(), 1u << 20);
    server.wait();
}

TEST(TlsTraceLogText, DumpsBreakLinesEvery32Bytes) {
    LogBytes bytes(33);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    std::string first32;
    for (size_t i = 0; i < 32; ++i) first32 += zt::ssp::TlsLogByteDump(&bytes[i], 1).substr(0, 3);
    EXPECT_EQ(zt::ssp::TlsLogByteDump(bytes.data(), 5), "A0 A1 A2 A3 A4 \n");
    EXPECT_EQ(zt::ssp::TlsLogByteDump(bytes.data(), 33), first32 + "\nC0 \n");
    EXPECT_EQ(zt::ssp::TlsLogGroupDump(bytes.data(), 5, true), "\nA0 A1 A2 A3  A4 ");
    EXPECT_EQ(zt::ssp::TlsLogGroupDump(bytes.data(), 5, false), "\nA0A1A2A3 A4");
}

// Entries write nothing without the switch or a context, a ClientHello body of 33 bytes nothing, a key that
// cannot be read "Unobtainable" on its own line; eight threads leave only whole entries in a 0600 file, and a
// link named like the file receives nothing.
TEST(TlsTraceLogText, EntriesAreWholeAndOnlyUnderTheSwitch) {
    LogFolder folder("tls-log-entries");
    const LogBytes body(33, 0x11);
    LogContext off(false), on(true);
    zt::ssp::ssl_log_byte_seq_with_prefix(&off.context, body.data(), 5, "off");
    zt::ssp::ssl_log_byte_seq_with_prefix(nullptr, body.data(), 5, "none");
    zt::ssp::ssl_log_send_client_hello(&on.context, body.data(), 33);
    EXPECT_NE(access("tls_log.txt", F_OK), 0);

    zt::ssp::ssl_log_symmetric_key(&on.context, 0, "missing key");
    EXPECT_EQ(LogFileText(), "missing key \nUnobtainable \n");
    struct stat status {};
    ASSERT_EQ(stat("tls_log.txt", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(unlink("tls_log.txt"), 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&on, &body] {
            for (int i = 0; i < 200; ++i) zt::ssp::ssl_log_byte_seq_with_prefix(&on.context, body.data(), 33, "entry");
        });
    for (std::thread &thread : threads) thread.join();
    const std::string whole = "entry\n" + zt::ssp::TlsLogByteDump(body.data(), 33) + "\n";
    const std::string text = LogFileText();
    ASSERT_EQ(text.size(), whole.size() * 1600);
    for (size_t at = 0; at < text.size(); at += whole.size()) ASSERT_EQ(text.compare(at, whole.size(), whole), 0) << at;

    ASSERT_EQ(unlink("tls_log.txt"), 0);
    { std::ofstream("elsewhere.txt") << "kept\n"; }
    ASSERT_EQ(symlink("elsewhere.txt", "tls_log.txt"), 0);
    zt::ssp::ssl_log_byte_seq_with_prefix(&on.context, body.data(), 5, "through a link");
    std::ifstream kept("elsewhere.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
}

// With the switch absent or 0 a handshake and 1 MiB of data create no file; with 1 the handshake's entries
// appear in order, the long-term server key never in clear.
TEST_F(TlsTraceLog, AHandshakeWritesItsEntriesOnlyWithTheSwitch) {
    LogFolder folder("tls-log-handshake");
    const long zero = 0, one = 1;
    LogHandshake("log-absent", nullptr);
    LogHandshake("log-zero", &zero);
    EXPECT_NE(access("tls_log.txt", F_OK), 0);
    LogHandshake("log-one", &one);
    const std::string text = LogFileText();
    size_t at = 0;
    for (const char *entry : {"==========================CLIENT HELLO==========================", "FF85\t ",
                              "Whole Client Hello", "Server Internals:", "(server hello)"}) {
        const size_t found = text.find(entry, at);
        EXPECT_NE(found, std::string::npos) << entry;
        if (found != std::string::npos) at = found;
    }
    for (const char *entry :
         {"Client ephemeral secret key \n", "Client ephemeral public key \n", "PreMasterSecret \nUnobtainable \n",
          "(client key exchange)", "Total record data", "\nClient message\n", "\nServer message\n",
          "(application data)", "data encrypted on client write key", "14 (finished)", "0B (certificate)",
          "Remote server public key \n", "Remote client public key \n", "message encrypted on client write key",
          "message encrypted on server write key", "Server secret key \nUnobtainable \n"})
        EXPECT_NE(text.find(entry), std::string::npos) << entry;
    // A key tree's suite writes its work keys and record IVs as each record needs them.
    ASSERT_EQ(unlink("tls_log.txt"), 0);
    LogHandshake("log-tree", &one, 0xC100);
    const std::string tree = LogFileText();
    for (const char *entry : {"WORK KEY \n", "WORK MAC KEY \n", "RECORD IV\n"})
        EXPECT_NE(tree.find(entry), std::string::npos) << entry;
}

}  // namespace
