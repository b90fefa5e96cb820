// The TLS trace log: nothing is written without the switch; with it a handshake of our client and our server
// leaves its entries in "tls_log.txt" (mode 0600), never through a link, and concurrent writers whole entries.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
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
// The key block (RFC 5246 section 6.3: MAC keys, keys, IVs) of the master secret an OpenSSL peer logged, for
// the randoms of the hellos it printed (-msg); empty when they cannot be found.
LogBytes LogKeyBlock(const std::string &printed, const std::string &keyLog) {
    const LogBytes clientHello = LogPeerMessage(printed, "ClientHello");
    const LogBytes serverHello = LogPeerMessage(printed, "ServerHello");
    if (clientHello.size() < 38 || serverHello.size() < 38) return {};
    const LogBytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
    const LogBytes serverRandom(serverHello.begin() + 6, serverHello.begin() + 38);
    std::string logged;
    // The peer writes its key log once it has the master secret, a moment after our side may be done.
    for (int i = 0; i < 50 && logged.find(zt::testing::ToHex(clientRandom)) == std::string::npos; ++i) {
        if (i != 0) usleep(20000);
        std::ifstream keys(keyLog);
        logged.assign(std::istreambuf_iterator<char>(keys), {});
    }
    const size_t line = logged.find("CLIENT_RANDOM " + zt::testing::ToHex(clientRandom));
    if (line == std::string::npos || logged.size() < line + 15 + 64 + 96) return {};
    const LogBytes master = zt::testing::FromHex(logged.substr(line + 15 + 64, 96));
    LogBytes seed = serverRandom;
    seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
    return LogPrf(master, "key expansion", seed, 144);
}

// What a run of our client (log on) against `openssl s_server -msg -keylogfile` leaves: the server's printout,
// the log, the body fetched and the key block computed here from the logged master secret (RFC 5246 section
// 6.3: MAC keys, keys, IVs).
struct LogPeerRun {
    std::string printed, text;
    LogBytes answer, block;
};

void RunAgainstPeer(const char *cipher, const std::string &request, size_t bodyLength, LogPeerRun *run) {
    const std::string peer = test_tree::fresh_directory("tls-log-peer");
    NEED_GOST_PEER(peer);
    ASSERT_FALSE(tls_peer::MakeCertificate(peer, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    std::ofstream(peer + "/body.txt") << std::string(bodyLength - 1, 'b') << '\n';
    tls_peer::Server server(peer, {"-cert", "server.pem", "-key", "server.key", "-cipher",
                                   std::string(cipher) + ":@SECLEVEL=0", "-WWW", "-keylogfile", "keys.log", "-msg"});
    ASSERT_NE(server.port(), 0) << server.output();
    LogFolder folder("tls-log-peer-run");
    ssp_testing::SetParameter("tls_korvel_naive_log", 1);
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
    ASSERT_EQ(client.send(LogBytes(request.begin(), request.end())), SEC_E_OK);
    client.receiveAll(&run->answer);
    run->printed = server.output();
    run->text = LogFileText();
    run->block = LogKeyBlock(run->printed, peer + "/keys.log");
    ASSERT_EQ(run->block.size(), 144u) << run->printed;
}

TEST_F(TlsTraceLog, TheLogAgreesWithThePeerAndTheKeyBlock) {
    const std::string request = "GET /body.txt HTTP/1.0\r\n\r\n";
    LogPeerRun run;
    RunAgainstPeer("LEGACY-GOST2012-GOST8912-GOST8912", request, 13, &run);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string &printed = run.printed, &text = run.text;
    const LogBytes &answer = run.answer, &block = run.block;
    const LogBytes clientHello = LogPeerMessage(printed, "ClientHello");
    const LogBytes keyExchange = LogPeerMessage(printed, "ClientKeyExchange");
    const LogBytes finished = LogPeerMessage(printed, "<<< TLS 1.2, Handshake [length 0010], Finished");
    ASSERT_EQ(finished.size(), 16u);
    size_t at = 0;
    EXPECT_EQ(LogHexAfter(text, "Whole Client Hello", &at), LogBytes(clientHello.begin() + 4, clientHello.end()));
    at = text.find("10 (client key exchange)");
    LogBytes flushed = LogHexAfter(text, "Total record data", &at);
    ASSERT_GT(flushed.size(), 5u);
    EXPECT_EQ(LogBytes(flushed.begin() + 5, flushed.end()), keyExchange);
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "verify data", &at), LogBytes(finished.begin() + 4, finished.end()));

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

// The key tree's suite 0xC100: the IV of each record (its "RECORD IV" entry) is the key block's IV of its
// direction plus the record's sequence number, the first records of both directions and the 64th record of
// the server, whose body spans more than one work key; the work keys themselves are "Unobtainable".
TEST_F(TlsTraceLog, TheKeyTreesRecordIvsFollowTheKeyBlock) {
    LogPeerRun run;
    RunAgainstPeer("GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "GET /body.txt HTTP/1.0\r\n\r\n", 70 * 16384, &run);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_GT(run.answer.size(), 70u * 16384);
    std::set<std::string> logged;
    for (size_t at = 0;;) {
        const LogBytes iv = LogHexAfter(run.text, "RECORD IV\n", &at);
        if (iv.empty()) break;
        logged.insert(zt::testing::ToHex(iv));
    }
    // Kuznyechik's IVs are half its block: 8 bytes after the four 32-byte keys.
    auto ivPlus = [&run](size_t from, uint64_t sequence) {
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i) value = value << 8 | run.block[from + i];
        value += sequence;
        LogBytes iv(8);
        for (size_t i = 8; i-- > 0; value >>= 8) iv[i] = static_cast<unsigned char>(value);
        return zt::testing::ToHex(iv);
    };
    for (const auto &[from, sequence] : {std::pair<size_t, uint64_t>{128, 0}, {128, 1}, {136, 0}, {136, 1}, {136, 64}})
        EXPECT_EQ(logged.count(ivPlus(from, sequence)), 1u) << from << " + " << sequence;
    size_t workKeys = 0, unobtainable = 0;
    for (size_t at = run.text.find("WORK KEY \n"); at != std::string::npos; at = run.text.find("WORK KEY \n", at + 1)) {
        ++workKeys;
        if (run.text.compare(at, 24, "WORK KEY \nUnobtainable \n") == 0) ++unobtainable;
    }
    EXPECT_GT(workKeys, 2u);
    EXPECT_EQ(unobtainable, workKeys);
}

// Our server's log of a 0xFF85 handshake with `openssl s_client -msg -keylogfile`: the ServerHello it flushed is
// the one the client printed, its "verify data" the Finished the client read, and its write and read IVs the
// server's and the client's IVs of the key block computed from the client's key log.
TEST_F(TlsTraceLog, OurServersLogAgreesWithOpenSslsClient) {
    const std::string peer = test_tree::fresh_directory("tls-log-client");
    NEED_GOST_PEER(peer);
    LogFolder folder("tls-log-server-run");
    ssp_testing::SetParameter("tls_korvel_naive_log", 1);
    ssp_testing::SrvIdentity identity(ssp_testing::kSrv2012_256, "log-against-client");
    ssp_testing::SrvCredentials credentials({identity.certificate()}, SP_PROT_TLS1_2_SERVER, 0xFF85);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    ssp_testing::TlsServer server(credentials.handle(), ssp_testing::kSrvRequest);
    std::string printed;
    tls_peer::RunClient(peer, "openssl",
                        {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.start()), "-cipher",
                         "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0", "-tls1_2", "-msg", "-keylogfile",
                         "keys.log", "-ign_eof"},
                        "GET /echo/logged HTTP/1.0\r\n\r\n", &printed);
    server.wait();
    const std::string text = LogFileText();
    const LogBytes block = LogKeyBlock(printed, peer + "/keys.log");
    ASSERT_EQ(block.size(), 144u) << printed;
    const LogBytes serverHello = LogPeerMessage(printed, "ServerHello");
    const LogBytes finished = LogPeerMessage(printed, "<<< TLS 1.2, Handshake [length 0010], Finished");
    ASSERT_EQ(finished.size(), 16u) << printed;
    size_t at = text.find("02 (server hello)");
    const LogBytes flushed = LogHexAfter(text, "Total record data", &at);
    ASSERT_GE(flushed.size(), 5 + serverHello.size());
    EXPECT_EQ(LogBytes(flushed.begin() + 5, flushed.begin() + 5 + static_cast<long>(serverHello.size())), serverHello);
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "verify data", &at), LogBytes(finished.begin() + 4, finished.end()));
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "Write IV from key block", &at), LogBytes(block.begin() + 136, block.end()));
    at = 0;
    EXPECT_EQ(LogHexAfter(text, "Read IV from key block", &at), LogBytes(block.begin() + 128, block.begin() + 136));
    EXPECT_NE(text.find("Server secret key \nUnobtainable \n"), std::string::npos);
}

}  // namespace
