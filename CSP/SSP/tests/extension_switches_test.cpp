// The extension switches of both roles against independent peers: each `tls_client_disable_extension_*` (and the
// whole value `tls_client_disable_ocsp_extensions`) takes its extension out of the ClientHello that
// `openssl s_server -msg` prints, each `tls_server_disable_extension_*` out of the ServerHello that
// `openssl s_client -msg` prints, and the handshake completes without it. Every row runs a peer process of its own,
// so the two tables take some seconds.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bytes/byte_cursor.h>

#include "ssp_testing.h"
#include "srv_identity.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"
#include "tls_server_driver.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Types = std::vector<unsigned>;

// The handshake messages that `-msg` printed under a title line ending in ", <name>", in order, each with its
// type and length.
std::vector<Bytes> PrintedMessages(const std::string &printed, const std::string &name) {
    std::vector<Bytes> messages;
    const std::string title = "], " + name + "\n";
    for (size_t at = printed.find(title); at != std::string::npos; at = printed.find(title, at + 1)) {
        Bytes bytes;
        for (size_t line = at + title.size() - 1;
             line != std::string::npos && printed.compare(line + 1, 4, "    ") == 0;) {
            const size_t end = printed.find('\n', line + 1);
            std::istringstream hex(printed.substr(line + 1, end - line - 1));
            for (std::string pair; hex >> pair;)
                bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
            line = end;
        }
        messages.push_back(bytes);
    }
    return messages;
}

// The extension types of a ClientHello or ServerHello message, in order.
Types HelloExtensions(const Bytes &message) {
    zt::ByteReader reader(message.data(), message.size()), body, skipped, block;
    uint8_t type = 0;
    if (!reader.U8(&type) || !reader.Prefixed24(&body) || !body.Skip(2 + 32) || !body.Prefixed8(&skipped)) return {};
    const bool client = type == 1;
    if (client ? !(body.Prefixed16(&skipped) && body.Prefixed8(&skipped)) : !body.Skip(3)) return {};
    Types types;
    if (!body.Prefixed16(&block)) return types;
    for (uint16_t extension = 0; block.U16(&extension) && block.Prefixed16(&skipped);) types.push_back(extension);
    return types;
}

bool Holds(const Types &types, unsigned extension) {
    return std::find(types.begin(), types.end(), extension) != types.end();
}

constexpr unsigned long kTls12 = SP_PROT_TLS1_2_CLIENT;
constexpr DWORD kRevocationEndCert = 0x100;  // SCH_CRED_REVOCATION_CHECK_END_CERT, which asks for OCSP status
constexpr uint32_t kAlpn = 2, kNpn = 1;

struct ClientRow {
    const char *parameter;
    long value;
    unsigned extension;
    bool sentByDefault;
    std::vector<std::string> serverArguments;
    Bytes protocols;  // the client's application protocols (SEC_APPLICATION_PROTOCOLS), none when empty
    DWORD schannelFlags;
};

// Each client switch against s_server: the extension goes out by default and is gone with the switch set; the
// handshake completes either way. HashMacSelect is never offered by a client, switched or not.
TEST(ExtensionSwitches, EachClientSwitchTakesItsExtensionOutOfTheClientHello) {
    ssp_testing::UseEnginesProvider();
    const std::string folder = test_tree::fresh_directory("tls-client-switches");
    NEED_GOST_PEER(folder);
    ASSERT_FALSE(tls_peer::MakeCertificate(folder, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    constexpr DWORD kManual = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    constexpr DWORD kOcsp = kManual | kRevocationEndCert;
    const Bytes alpn = ssp_testing::AlpnProtocols("\x08http/1.1", kAlpn);
    const Bytes npn = ssp_testing::AlpnProtocols("\x08http/1.1", kNpn);
    const ClientRow rows[] = {
        {"tls_client_disable_extension_SNI", 1, 0x0000, true, {}, {}, kManual},
        {"tls_client_disable_extension_SessionTicket", 1, 0x0023, true, {}, {}, kManual},
        {"tls_client_disable_extension_EMS", 1, 0x0017, true, {}, {}, kManual},
        {"tls_client_disable_extension_SigAlgs", 1, 0x000D, true, {}, {}, kManual},
        {"tls_client_disable_extension_RenegotiationInfo", 1, 0xFF01, true, {}, {}, kManual},
        {"tls_client_disable_extension_ALPN", 1, 0x0010, true, {"-alpn", "http/1.1"}, alpn, kManual},
        {"tls_client_disable_extension_NPN", 1, 0x3374, true, {"-nextprotoneg", "http/1.1"}, npn, kManual},
        {"tls_client_disable_extension_OCSP", 1, 0x0005, true, {}, {}, kOcsp},
        // A whole value: any non-zero value switches the status extensions off, bit 0 or not.
        {"tls_client_disable_ocsp_extensions", 2, 0x0005, true, {}, {}, kOcsp},
        {"tls_client_disable_extension_HashMacSelect", 1, 0xFDE8, false, {}, {}, kManual},
    };
    for (const ClientRow &row : rows) {
        SCOPED_TRACE(row.parameter);
        std::vector<std::string> arguments = {
            "-cert", "server.pem", "-key", "server.key", "-cipher", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:@SECLEVEL=0",
            "-msg"};
        arguments.insert(arguments.end(), row.serverArguments.begin(), row.serverArguments.end());
        tls_peer::Server server(folder, arguments);
        ASSERT_NE(server.port(), 0) << server.output();
        for (const bool disabled : {false, true}) {
            SCOPED_TRACE(disabled ? "switched off" : "by default");
            if (disabled) ssp_testing::SetParameter(row.parameter, row.value);
            {
                ssp_testing::TlsDriver driver(kTls12, row.schannelFlags, nullptr, true);
                driver.applicationProtocols = row.protocols;
                ASSERT_TRUE(driver.connect(server.port()));
                EXPECT_EQ(driver.handshake("localhost"), SEC_E_OK) << server.output();
            }
            ssp_testing::RemoveParameter(row.parameter);
            const size_t hellos = disabled ? 2 : 1;
            ASSERT_TRUE(server.WaitForOutput("], ClientHello\n", hellos)) << server.output();
            const std::vector<Bytes> printed = PrintedMessages(server.output(), "ClientHello");
            ASSERT_EQ(printed.size(), hellos);
            const Types types = HelloExtensions(printed.back());
            ASSERT_FALSE(types.empty()) << "every hello here carries some extension";
            EXPECT_EQ(Holds(types, row.extension), row.sentByDefault && !disabled);
        }
    }
}

// The server's key and the one suite its credentials enable, and the suite's name for s_client.
struct ServerSuite {
    const ssp_testing::SrvKeyKind *kind;
    unsigned suite;
    const char *cipher;
};
const ServerSuite k0081{&ssp_testing::kSrv2001, 0x0081, "GOST2001-GOST89-GOST89"};
const ServerSuite kC100{&ssp_testing::kSrv2012_256, 0xC100, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"};

struct ServerRow {
    const char *parameter;
    unsigned extension;
    bool answeredByDefault;
    const ServerSuite *suite;
    std::vector<std::string> clientArguments;
    Bytes protocols;  // the server's application protocols (SEC_APPLICATION_PROTOCOLS), none when empty
};

class ExtensionSwitchesOfTheServer : public ssp_testing::StandInKeysTest {};

// Each server switch against s_client: the extension the client asked for is answered by default and not with the
// switch set (renegotiation_info not even for the signalling suite, so s_client must be told to accept a server
// without it); the handshake completes either way. The server never answers server_name, session_ticket,
// signature_algorithms or status_request, switched or not.
TEST_F(ExtensionSwitchesOfTheServer, EachServerSwitchTakesItsExtensionOutOfTheServerHello) {
    const std::string folder = test_tree::fresh_directory("tls-server-switches");
    NEED_GOST_PEER(folder);
    const Bytes alpn = ssp_testing::AlpnProtocols("\x08http/1.1", kAlpn);
    const Bytes npn = ssp_testing::AlpnProtocols("\x08http/1.1", kNpn);
    const ServerRow rows[] = {
        {"tls_server_disable_extension_HashMacSelect", 0xFDE8, true, &k0081, {}, {}},
        {"tls_server_disable_extension_EMS", 0x0017, true, &kC100, {}, {}},
        {"tls_server_disable_extension_ALPN", 0x0010, true, &kC100, {"-alpn", "http/1.1"}, alpn},
        {"tls_server_disable_extension_NPN", 0x3374, true, &kC100, {"-nextprotoneg", "http/1.1"}, npn},
        {"tls_server_disable_extension_RenegotiationInfo", 0xFF01, true, &kC100, {"-legacy_server_connect"}, {}},
        {"tls_server_disable_extension_SNI", 0x0000, false, &kC100, {"-servername", "localhost"}, {}},
        {"tls_server_disable_extension_SessionTicket", 0x0023, false, &kC100, {}, {}},
        {"tls_server_disable_extension_SigAlgs", 0x000D, false, &kC100, {}, {}},
        {"tls_server_disable_extension_OCSP", 0x0005, false, &kC100, {"-status"}, {}},
    };
    int serial = 0;
    for (const ServerRow &row : rows) {
        SCOPED_TRACE(row.parameter);
        ssp_testing::SrvIdentity identity(*row.suite->kind, "switch-server-" + std::to_string(serial++));
        ASSERT_NE(identity.certificate(), nullptr);
        for (const bool disabled : {false, true}) {
            SCOPED_TRACE(disabled ? "switched off" : "by default");
            if (disabled) ssp_testing::SetParameter(row.parameter, 1);
            ssp_testing::SrvCredentials credentials({identity.certificate()}, SP_PROT_TLS1_2_SERVER, row.suite->suite);
            ssp_testing::RemoveParameter(row.parameter);
            ASSERT_EQ(credentials.status(), SEC_E_OK);
            ssp_testing::TlsServer server(credentials.handle(), ssp_testing::kSrvRequest);
            server.applicationProtocols = row.protocols;
            const int port = server.start();
            ASSERT_NE(port, 0);
            std::vector<std::string> arguments = {"s_client",
                                                  "-connect",
                                                  "127.0.0.1:" + std::to_string(port),
                                                  "-cipher",
                                                  std::string(row.suite->cipher) + ":@SECLEVEL=0",
                                                  "-tls1_2",
                                                  "-msg",
                                                  "-ign_eof"};
            arguments.insert(arguments.end(), row.clientArguments.begin(), row.clientArguments.end());
            std::string printed;
            tls_peer::RunClient(folder, "openssl", arguments, "GET /echo/switched HTTP/1.0\r\n\r\n", &printed);
            const std::vector<ssp_testing::TlsServer::Connection> connections = server.wait();
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(connections[0].handshake, SEC_E_OK) << printed.substr(0, 3000);
            EXPECT_NE(printed.find("switched"), std::string::npos) << printed.substr(0, 3000);
            const std::vector<Bytes> hellos = PrintedMessages(printed, "ServerHello");
            ASSERT_EQ(hellos.size(), 1u) << printed.substr(0, 3000);
            EXPECT_EQ(Holds(HelloExtensions(hellos[0]), row.extension), row.answeredByDefault && !disabled);
        }
    }
}

}  // namespace
