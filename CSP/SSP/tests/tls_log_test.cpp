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
#include "gost_engine.h"
#include "hex.h"
#include "provider/provider.h"
#include "random/prsg.h"
#include "records.h"
#include "srv_identity.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"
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
    // The provider hands out no value of a work key: every one is "Unobtainable".
    auto count = [&tree](const std::string &entry) {
        size_t found = 0;
        for (size_t at = tree.find(entry); at != std::string::npos; at = tree.find(entry, at + 1)) ++found;
        return found;
    };
    EXPECT_GT(count("WORK KEY \n"), 0u);
    EXPECT_EQ(count("WORK KEY \nUnobtainable \n"), count("WORK KEY \n"));
}

}  // namespace

namespace {

using zt::gost::testing::PeerCipher;
using zt::gost::testing::PeerDigest;

// RFC 2104 over the engine's GOST R 34.11-2012 (256) digest, whose block has 64 bytes.
LogBytes LogHmacStreebog(LogBytes key, const LogBytes &message) {
    key.resize(64);
    LogBytes inner(key), outer(key);
    for (size_t i = 0; i < 64; ++i) {
        inner[i] ^= 0x36;
        outer[i] ^= 0x5C;
    }
    PeerDigest innerHash("md_gost12_256");
    innerHash.Update(inner.data(), inner.size());
    innerHash.Update(message.data(), message.size());
    const LogBytes innerValue = innerHash.Value();
    PeerDigest outerHash("md_gost12_256");
    outerHash.Update(outer.data(), outer.size());
    outerHash.Update(innerValue.data(), innerValue.size());
    return outerHash.Value();
}

// The TLS 1.2 PRF (RFC 5246 section 5) on that HMAC.
LogBytes LogPrf(const LogBytes &secret, const std::string &label, const LogBytes &seed, size_t length) {
    LogBytes labelled(label.begin(), label.end());
    labelled.insert(labelled.end(), seed.begin(), seed.end());
    LogBytes out, a = labelled;
    while (out.size() < length) {
        a = LogHmacStreebog(secret, a);
        LogBytes input = a;
        input.insert(input.end(), labelled.begin(), labelled.end());
        const LogBytes block = LogHmacStreebog(secret, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

// The bytes of the hex lines that follow the first line holding the label at or after *at (blank lines
// skipped, a group dump's blanks ignored); *at moves past them.
LogBytes LogHexAfter(const std::string &text, const std::string &label, size_t *at) {
    size_t line = text.find(label, *at);
    if (line == std::string::npos) return {};
    line = text.find('\n', line);
    LogBytes bytes;
    while (line != std::string::npos && line + 1 < text.size()) {
        const size_t end = text.find('\n', line + 1);
        std::string hex;
        for (char c : text.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1))
            if (c != ' ' && c != '\t') hex += c;
        const bool isHex = !hex.empty() && hex.size() % 2 == 0 &&
                           hex.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
        if (!hex.empty() && !isHex) break;
        if (hex.empty() && !bytes.empty()) break;
        const LogBytes part = zt::testing::FromHex(hex);
        bytes.insert(bytes.end(), part.begin(), part.end());
        line = end;
    }
    *at = line == std::string::npos ? text.size() : line;
    return bytes;
}

// What `s_server -msg` printed for the first message whose title line holds the words.
LogBytes LogPeerMessage(const std::string &printed, const std::string &title) {
    size_t at = 0;
    return LogHexAfter(printed, title, &at);
}

LogBytes LogDecrypted(const LogBytes &key, const LogBytes &iv, size_t skip, LogBytes data) {
    PeerCipher stream("gost89-cnt-12", key, iv);
    LogBytes before(skip);
    stream.Update(before.data(), before.size());
    stream.Update(data.data(), data.size());
    return data;
}

// Our client's log of a 0xFF85 handshake and one request against `openssl s_server -msg -keylogfile`, checked
// against what the server printed and against a key block computed here from the logged master secret: the
// ClientHello and the flushed ClientKeyExchange are the bytes the server read, "verify data" is the Finished it
// read, the IVs are the key block's, and the logged ciphertexts decrypt under the key block's keys to the
// Finished and to the logged plaintexts. The provider hands out no value of a record or MAC key, of the
// premaster or of an ephemeral secret key: those are "Unobtainable".
TEST_F(TlsTraceLog, TheLogAgreesWithThePeerAndTheKeyBlock) {
    const std::string peer = test_tree::fresh_directory("tls-log-peer");
    NEED_GOST_PEER(peer);
    ASSERT_FALSE(tls_peer::MakeCertificate(peer, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    { std::ofstream(peer + "/small.txt") << "a small body\n"; }
    tls_peer::Server server(peer, {"-cert", "server.pem", "-key", "server.key", "-cipher",
                                   "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0", "-WWW", "-keylogfile", "keys.log",
                                   "-msg"});
    ASSERT_NE(server.port(), 0) << server.output();
    LogFolder folder("tls-log-peer-run");
    ssp_testing::SetParameter("tls_korvel_naive_log", 1);
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
    const std::string request = "GET /small.txt HTTP/1.0\r\n\r\n";
    ASSERT_EQ(client.send(LogBytes(request.begin(), request.end())), SEC_E_OK);
    LogBytes answer;
    client.receiveAll(&answer);
    const std::string printed = server.output();
    const std::string text = LogFileText();

    const LogBytes clientHello = LogPeerMessage(printed, "ClientHello");
    const LogBytes serverHello = LogPeerMessage(printed, "ServerHello");
    const LogBytes keyExchange = LogPeerMessage(printed, "ClientKeyExchange");
    const LogBytes finished = LogPeerMessage(printed, "<<< TLS 1.2, Handshake [length 0010], Finished");
    ASSERT_GT(clientHello.size(), 38u);
    ASSERT_GT(serverHello.size(), 38u);
    ASSERT_EQ(finished.size(), 16u);
    size_t at = 0;
    EXPECT_EQ(LogHexAfter(text, "Whole Client Hello", &at), LogBytes(clientHello.begin() + 4, clientHello.end()));
    at = text.find("10 (client key exchange)");
    LogBytes flushed = LogHexAfter(text, "Total record data", &at);
    ASSERT_GT(flushed.size(), 5u);
    EXPECT_EQ(LogBytes(flushed.begin() + 5, flushed.end()), keyExchange);
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "verify data", &at), LogBytes(finished.begin() + 4, finished.end()));

    // The key block of the master secret the server logged (RFC 5246 section 6.3): MAC keys, keys, IVs.
    const LogBytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
    const LogBytes serverRandom(serverHello.begin() + 6, serverHello.begin() + 38);
    std::ifstream keys(peer + "/keys.log");
    const std::string logged(std::istreambuf_iterator<char>(keys), {});
    const size_t line = logged.find("CLIENT_RANDOM " + zt::testing::ToHex(clientRandom));
    ASSERT_NE(line, std::string::npos) << logged;
    const LogBytes master = zt::testing::FromHex(logged.substr(line + 15 + 64, 96));
    LogBytes seed = serverRandom;
    seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
    const LogBytes block = LogPrf(master, "key expansion", seed, 144);
    auto part = [&block](size_t from, size_t length) { return LogBytes(block.begin() + from, block.begin() + from + length); };
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "Write IV from key block", &at), part(128, 8));
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "Read IV from key block", &at), part(136, 8));
    for (const char *unobtainable : {"Write key from key block \nUnobtainable \n", "Read key from key block \nUnobtainable \n",
                                     "Write MAC key from key block \nUnobtainable \n", "PreMasterSecret \nUnobtainable \n",
                                     "Client ephemeral secret key \nUnobtainable \n"})
        EXPECT_NE(text.find(unobtainable), std::string::npos) << unobtainable;

    // The client's stream: the Finished (its MAC encrypted after it), then the request.
    at = text.find("message encrypted on client write key");
    LogBytes written = LogHexAfter(text, "CNT mode", &at);
    const LogBytes finishedMac = LogHexAfter(text, "MAC on client write MAC secret", &at);
    ASSERT_EQ(written.size(), 16u);
    ASSERT_EQ(finishedMac.size(), 4u);
    written.insert(written.end(), finishedMac.begin(), finishedMac.end());
    at = text.find("data encrypted on client write key");
    const LogBytes requestCipher = LogHexAfter(text, "CNT mode", &at);
    written.insert(written.end(), requestCipher.begin(), requestCipher.end());
    const LogBytes plain = LogDecrypted(part(64, 32), part(128, 8), 0, written);
    EXPECT_EQ(LogBytes(plain.begin(), plain.begin() + 16), finished);
    EXPECT_EQ(LogBytes(plain.begin() + 20, plain.end()), LogBytes(request.begin(), request.end()));
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "Client message\n", &at), LogBytes(request.begin(), request.end()));

    // The server's stream after its own 20-byte Finished: the answer the client logged before decryption.
    // The record's length line ("%X%X") comes before the dump.
    at = text.find("Length\n", text.find("client <- server")) + 7;
    const LogBytes answerCipher = LogHexAfter(text, "\n", &at);
    const LogBytes answerPlain = LogDecrypted(part(96, 32), part(136, 8), 20, answerCipher);
    ASSERT_EQ(answerPlain.size(), answer.size());
    EXPECT_EQ(answerPlain, answer);
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "Server message\n", &at), answer);
}

}  // namespace
