// Security contexts exported into a blob and imported again, in this process and in a fresh one: the imported
// client context resumes its session with our server and carries data both ways; broken blobs are refused.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carrier_standin.h"
#include "fresh_process.h"
#include "ike_provider.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "random/prsg.h"
#include "records.h"
#include "srv_identity.h"
#include "ssp/ssp.h"
#include "ssp_testing.h"
#include "test_tree.h"
#include "tls_driver.h"
#include "tls_peer.h"
#include "tls_server_driver.h"

namespace {

using CxBytes = std::vector<unsigned char>;
using ssp_testing::SrvCredentials;
using ssp_testing::SrvIdentity;
using ssp_testing::Table;
using ssp_testing::TlsDriver;
using ssp_testing::TlsServer;
using zt::provider::testing::InFreshProcess;
using zt::provider::testing::RunInFreshProcess;

constexpr DWORD kCxServerProtocols = SP_PROT_TLS1_0_SERVER | SP_PROT_TLS1_1_SERVER | SP_PROT_TLS1_2_SERVER;
constexpr char kCxSharedValue[] = "the value both processes derive the import key from";
const CxBytes kCxGet = {'G', 'E', 'T', ' ', '/', 'e', 'c', 'h', 'o',  '/',  'h',  'i', ' ',
                        'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'};

const zt::ssp::KvSSPContext *CxRecord(const CtxtHandle &handle) {
    return reinterpret_cast<const zt::ssp::KvSSPContext *>(handle.dwUpper);
}

// The caller's side: a provider context of its own, an import key derived from a value both processes know,
// and an exchange key wrapped under it (made here, or read back from an earlier process).
class CxCaller {
public:
    explicit CxCaller(const CxBytes &wrapped = {}) {
        VTableProvStruc description = zt::provider::testing::TestDescription(75);
        EXPECT_TRUE(ZT_IKE_CALL(table_, KvCAcquireContext, &prov_, nullptr, CRYPT_VERIFYCONTEXT, &description));
        zt::ssp::ike::ProviderHash hash(table_, prov_);
        const ALG_ID exportAlg = CALG_PRO12_EXPORT;
        EXPECT_TRUE(hash.Create(CALG_GR3411) &&
                    hash.Data(reinterpret_cast<const BYTE *>(kCxSharedValue), sizeof kCxSharedValue) &&
                    ZT_IKE_CALL(table_, KvCDeriveKey, prov_, CALG_G28147, hash.handle(), 0, &importKey_) &&
                    ZT_IKE_CALL(table_, KvCSetKeyParam, prov_, importKey_, KP_ALGID,
                                reinterpret_cast<const BYTE *>(&exportAlg), 0));
        CxBytes blob = wrapped;
        if (blob.empty()) {
            HCRYPTKEY exchange = 0;
            EXPECT_TRUE(ZT_IKE_CALL(table_, KvCGenKey, prov_, CALG_G28147, CRYPT_EXPORTABLE, &exchange));
            DWORD length = 512;
            blob.resize(length);
            EXPECT_TRUE(
                ZT_IKE_CALL(table_, KvCExportKey, prov_, exchange, importKey_, SIMPLEBLOB, 0, blob.data(), &length));
            blob.resize(length);
            static_cast<void>(ZT_IKE_CALL(table_, KvCDestroyKey, prov_, exchange));
        }
        wrapped_ = blob;
        storage_.assign(sizeof(KvSecExchangeKeyBlob) + blob.size(), 0);
        auto *key = reinterpret_cast<KvSecExchangeKeyBlob *>(storage_.data());
        key->length = static_cast<uint32_t>(blob.size());
        std::memcpy(key->data, blob.data(), blob.size());
        environment_ = {table_, prov_, importKey_, key};
    }
    ~CxCaller() {
        static_cast<void>(ZT_IKE_CALL(table_, KvCDestroyKey, prov_, importKey_));
        static_cast<void>(ZT_IKE_CALL(table_, KvCReleaseContext, prov_, 0));
    }
    CxCaller(const CxCaller &) = delete;
    CxCaller &operator=(const CxCaller &) = delete;

    const CxBytes &wrapped() const { return wrapped_; }

    // The blob of the context (size as given, or the whole room); the status.
    SECURITY_STATUS Export(CtxtHandle &context, CxBytes *blob, unsigned long flags = 0, size_t room = 300000,
                           unsigned long *completion = nullptr) {
        blob->assign(room, 0xA5);
        SecBuffer packed{static_cast<unsigned long>(room), completion != nullptr ? *completion : 0, blob->data()};
        const SECURITY_STATUS status =
            Table()->ExportSecurityContext(&context, flags, &packed, reinterpret_cast<void **>(&environment_));
        if (completion != nullptr) *completion = packed.BufferType;
        if (status == SEC_E_OK) blob->resize(packed.cbBuffer);
        return status;
    }
    SECURITY_STATUS Import(const CxBytes &blob, CtxtHandle *context) {
        CxBytes copy = blob;
        SecBuffer packed{static_cast<unsigned long>(copy.size()), SECBUFFER_TOKEN, copy.data()};
        return Table()->ImportSecurityContextA(nullptr, &packed, &environment_, context);
    }

private:
    KvC_FUNCTION_TABLE_ *table_ = &KvGetDefaultCSP()->table;
    HCRYPTPROV prov_ = 0;
    HCRYPTKEY importKey_ = 0;
    CxBytes wrapped_;
    CxBytes storage_;
    KvSecContextEnvironment environment_{};
};

class ContextTransfer : public ssp_testing::StandInKeysTest {};

// What the server saw of each connection: whether it resumed a session.
void CxWatch(TlsServer &server, std::vector<DWORD> *flags) {
    server.onHandshake = [flags](CtxtHandle &context, TlsServer::Connection &) {
        SecPkgContext_SessionInfo session{};
        if (Table()->QueryContextAttributesA(&context, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK)
            flags->push_back(session.dwFlags);
    };
}

// The imported client context resumes the session with an abbreviated handshake and fetches a body.
void CxFetchThroughImported(const CxBytes &blob, CxCaller &caller, int port) {
    CtxtHandle imported{};
    ASSERT_EQ(caller.Import(blob, &imported), SEC_E_OK);
    EXPECT_EQ(CxRecord(imported)->state, 1u);
    TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    client.adopt(imported);
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
    EXPECT_NE(CxRecord(client.context())->handshakeFlags & zt::ssp::kHsResumed, 0u);
    const std::string request = "GET /bytes/70000 HTTP/1.0\r\n\r\n";
    ASSERT_EQ(client.send(CxBytes(request.begin(), request.end())), SEC_E_OK);
    CxBytes answer;
    client.receiveAll(&answer);
    EXPECT_EQ(std::string(answer.begin(), answer.end()),
              "HTTP/1.0 200 OK\r\n\r\nBEGIN\n" + ssp_testing::SeededBody(70000) + "\nEND\n");
}

// A client context of our client, exported after its handshake with our server and imported in this process,
// resumes the session and carries a request and a 70000-byte answer, for a GR 34.12 and a GOST 28147-89 suite.
TEST_F(ContextTransfer, AnImportedClientContextResumesItsSessionAndCarriesData) {
    int serial = 0;
    for (const unsigned suite : {0xC100u, 0xFF85u}) {
        SCOPED_TRACE(suite);
        SrvIdentity identity(ssp_testing::kSrv2012_256, "cx-client-" + std::to_string(serial++));
        SrvCredentials credentials({identity.certificate()}, kCxServerProtocols, suite);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), ssp_testing::kSrvRequest, 2);
        std::vector<DWORD> resumed;
        CxWatch(server, &resumed);
        const int port = server.start();
        TlsDriver first(SP_PROT_TLS1_2_CLIENT);
        ASSERT_TRUE(first.connect(port));
        ASSERT_EQ(first.handshake("localhost"), SEC_E_OK);
        ASSERT_EQ(first.send(kCxGet), SEC_E_OK);
        CxBytes answer;
        first.receiveAll(&answer);
        CxCaller caller;
        CxBytes blob;
        unsigned long completion = 0;
        ASSERT_EQ(caller.Export(first.context(), &blob, 0, 300000, &completion), SEC_E_OK);
        EXPECT_EQ(completion, 1u);
        // The key tree's roots and base IVs have no place in the kernel form: its export is refused.
        CxBytes kernelBlob;
        completion = 7;
        if (suite == 0xC100) {
            EXPECT_EQ(caller.Export(first.context(), &kernelBlob, KV_EXPORT_KERNEL_FORM, 10000, &completion),
                      static_cast<SECURITY_STATUS>(KV_STATUS_INTERNAL_ERROR));
            EXPECT_EQ(completion, 7u);
        }
        CxFetchThroughImported(blob, caller, port);
        server.wait();
        EXPECT_EQ(resumed, (std::vector<DWORD>{0, 1}));
    }
}

// The blob and the wrapped exchange key go to files; a fresh process imports the context and resumes the
// session with the server still running here.
TEST_F(ContextTransfer, AFreshProcessResumesTheExportedSession) {
    std::unique_ptr<SrvIdentity> identity;
    std::unique_ptr<SrvCredentials> credentials;
    std::unique_ptr<TlsServer> server;
    std::vector<DWORD> resumed;
    if (!InFreshProcess()) {
        identity = std::make_unique<SrvIdentity>(ssp_testing::kSrv2012_256, "cx-fresh");
        credentials = std::make_unique<SrvCredentials>(std::vector<PCCERT_CONTEXT>{identity->certificate()},
                                                       kCxServerProtocols, 0xFF85);
        ASSERT_EQ(credentials->status(), SEC_E_OK);
        server = std::make_unique<TlsServer>(credentials->handle(), ssp_testing::kSrvRequest, 2);
        CxWatch(*server, &resumed);
        const int port = server->start();
        TlsDriver first(SP_PROT_TLS1_2_CLIENT);
        ASSERT_TRUE(first.connect(port));
        ASSERT_EQ(first.handshake("localhost"), SEC_E_OK);
        ASSERT_EQ(first.send(kCxGet), SEC_E_OK);
        CxBytes answer;
        first.receiveAll(&answer);
        CxCaller caller;
        CxBytes blob;
        ASSERT_EQ(caller.Export(first.context(), &blob), SEC_E_OK);
        const std::string folder = ::testing::TempDir() + "cx-fresh-" + std::to_string(getpid());
        std::ofstream(folder + ".blob", std::ios::binary)
            .write(reinterpret_cast<const char *>(blob.data()), static_cast<std::streamsize>(blob.size()));
        std::ofstream(folder + ".key", std::ios::binary)
            .write(reinterpret_cast<const char *>(caller.wrapped().data()),
                   static_cast<std::streamsize>(caller.wrapped().size()));
        setenv("ZT_CX_FILES", folder.c_str(), 1);
        setenv("ZT_CX_PORT", std::to_string(port).c_str(), 1);
    }
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        const std::string files = std::getenv("ZT_CX_FILES");
        auto read = [](const std::string &path) {
            std::ifstream in(path, std::ios::binary);
            return CxBytes(std::istreambuf_iterator<char>(in), {});
        };
        CxCaller caller(read(files + ".key"));
        CxFetchThroughImported(read(files + ".blob"), caller, std::atoi(std::getenv("ZT_CX_PORT")));
    });
    server->wait();
    EXPECT_EQ(resumed, (std::vector<DWORD>{0, 1}));
}

// A server context's blob imported twice in one process finds the server's credentials by thumbprint and its
// session by ID each time; the export's refusals and the import's refusals of broken blobs.
TEST_F(ContextTransfer, ExportsAndImportsRefuseWhatTheyMust) {
    SrvIdentity identity(ssp_testing::kSrv2012_256, "cx-refusals");
    SrvCredentials credentials({identity.certificate()}, kCxServerProtocols, 0xFF85);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    TlsServer server(credentials.handle(), ssp_testing::kSrvRequest, 1);
    CxCaller caller;
    CxBytes serverBlob;
    const zt::ssp::KvSSPSession *serverSession = nullptr;
    server.onHandshake = [&](CtxtHandle &context, TlsServer::Connection &) {
        serverSession = CxRecord(context)->session;
        EXPECT_EQ(caller.Export(context, &serverBlob), SEC_E_OK);
    };
    const int port = server.start();
    TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
    ASSERT_EQ(client.send(kCxGet), SEC_E_OK);
    CxBytes answer;
    client.receiveAll(&answer);
    server.wait();
    ASSERT_FALSE(serverBlob.empty());
    for (int round = 0; round < 2; ++round) {
        CtxtHandle imported{};
        ASSERT_EQ(caller.Import(serverBlob, &imported), SEC_E_OK);
        EXPECT_EQ(CxRecord(imported)->session, serverSession);
        EXPECT_EQ(CxRecord(imported)->state, 20u);
        EXPECT_EQ(CxRecord(imported)->session->credentials->certificate != nullptr, true);
        Table()->DeleteSecurityContext(&imported);
    }

    CxBytes clientBlob;
    ASSERT_EQ(caller.Export(client.context(), &clientBlob), SEC_E_OK);
    const unsigned long whole = static_cast<unsigned long>(clientBlob.size());
    CxBytes shortBlob;
    unsigned long completion = 7;
    EXPECT_EQ(caller.Export(client.context(), &shortBlob, 0, whole - 1, &completion),
              static_cast<SECURITY_STATUS>(KV_STATUS_NO_MEMORY));
    EXPECT_EQ(completion, 7u);
    CtxtHandle released{};
    ASSERT_EQ(caller.Import(clientBlob, &released), SEC_E_OK);
    const CtxtHandle stale = released;
    Table()->DeleteSecurityContext(&released);
    CtxtHandle staleCopy = stale;
    EXPECT_EQ(caller.Export(staleCopy, &shortBlob), static_cast<SECURITY_STATUS>(KV_STATUS_INVALID_HANDLE));

    // The blob's credential flags (a client's blob carries no thumbprint, so they are read) at offset 28.
    auto patched = [&](size_t at, const CxBytes &bytes) {
        CxBytes copy = clientBlob;
        std::memcpy(copy.data() + at, bytes.data(), bytes.size());
        return copy;
    };
    // The suite stands twice in the blob (in the session state and in its own field): both made unknown.
    CxBytes unknownSuite = clientBlob;
    const BYTE suiteBytes[4] = {0x85, 0xFF, 0, 0};
    int suiteFields = 0;
    for (size_t at = 0; at + 4 <= unknownSuite.size(); ++at)
        if (std::memcmp(unknownSuite.data() + at, suiteBytes, 4) == 0) {
            unknownSuite[at] = 0x34;
            unknownSuite[at + 1] = 0x12;
            ++suiteFields;
        }
    EXPECT_EQ(suiteFields, 2);
    const uint64_t bothRoles = zt::ssp::kCredClient | zt::ssp::kCredServer;
    const CxBytes bothRolesBytes(reinterpret_cast<const BYTE *>(&bothRoles),
                                 reinterpret_cast<const BYTE *>(&bothRoles) + 8);
    const struct {
        const char *name;
        CxBytes blob;
    } refused[] = {
        {"handle length 12", patched(4, {12, 0, 0, 0})},
        {"kernel form", patched(1, {0x10})},
        {"two roles", patched(28, bothRolesBytes)},
        {"thumbprint length 19", patched(24, {19, 0, 0, 0})},
        {"empty", {}},
        {"unknown suite", unknownSuite},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.name);
        CtxtHandle context{};
        EXPECT_EQ(caller.Import(row.blob, &context), static_cast<SECURITY_STATUS>(KV_STATUS_INTERNAL_ERROR));
    }
    for (size_t length = 0; length < clientBlob.size(); ++length) {
        CtxtHandle context{};
        ASSERT_EQ(caller.Import(CxBytes(clientBlob.begin(), clientBlob.begin() + static_cast<long>(length)), &context),
                  static_cast<SECURITY_STATUS>(KV_STATUS_INTERNAL_ERROR))
            << length;
    }

    // Switches of the blob's flag word (trace log, revocation off) are not taken: the configuration's are.
    const uint64_t switches = zt::ssp::kCredClient | zt::ssp::kCredNaiveLog | zt::ssp::kCredClientNoRevocation;
    CtxtHandle switched{};
    ASSERT_EQ(caller.Import(patched(28, CxBytes(reinterpret_cast<const BYTE *>(&switches),
                                                reinterpret_cast<const BYTE *>(&switches) + 8)),
                            &switched),
              SEC_E_OK);
    const uint64_t flags = CxRecord(switched)->session->credentials->flags;
    EXPECT_EQ(flags & (zt::ssp::kCredNaiveLog | zt::ssp::kCredClientNoRevocation), 0u);
    Table()->DeleteSecurityContext(&switched);
}

}  // namespace

namespace {

constexpr SECURITY_STATUS kCxInternal = static_cast<SECURITY_STATUS>(KV_STATUS_INTERNAL_ERROR);

CxBytes CxWithHandle(CxBytes blob, const CtxtHandle &handle) {
    const uint64_t words[2] = {handle.dwLower, handle.dwUpper};
    std::memcpy(blob.data() + 8, words, sizeof words);
    return blob;
}

// The kernel form of a client context that has finished its handshake (its Finished records protected both
// ways) goes into a second context of the session, made by a user-form import, after the first is gone: the
// second sends the request the server reads and reads the server's 70000-byte answer, so the counter streams and
// the running MACs of both directions carry on. Flag bits move as the form says; broken blobs change nothing.
TEST_F(ContextTransfer, TheKernelFormMovesTheRecordStateIntoAnotherContext) {
    const struct {
        unsigned suite;
        const ssp_testing::SrvKeyKind *kind;
    } rows[] = {{0xFF85, &ssp_testing::kSrv2012_256}, {0x0081, &ssp_testing::kSrv2001}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.suite);
        SrvIdentity identity(*row.kind, "cx-kernel-" + std::to_string(row.suite));
        SrvCredentials credentials({identity.certificate()}, kCxServerProtocols, row.suite);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        TlsServer server(credentials.handle(), ssp_testing::kSrvRequest, 1);
        CxCaller caller;
        CxBytes serverBlob, serverKernel;
        std::promise<void> serverExported;
        server.onHandshake = [&](CtxtHandle &context, TlsServer::Connection &) {
            EXPECT_EQ(caller.Export(context, &serverBlob), SEC_E_OK);
            EXPECT_EQ(caller.Export(context, &serverKernel, KV_EXPORT_KERNEL_FORM, 10000), SEC_E_OK);
            serverExported.set_value();
        };
        TlsDriver client(SP_PROT_TLS1_2_CLIENT);
        ASSERT_TRUE(client.connect(server.start()));
        ASSERT_EQ(client.handshake("localhost"), SEC_E_OK);
        // The client's export and import run while the server's thread exports through the same environment.
        CtxtHandle exporter = client.context();
        CxBytes userBlob, kernelBlob;
        ASSERT_EQ(caller.Export(exporter, &userBlob), SEC_E_OK);
        CtxtHandle target{};
        ASSERT_EQ(caller.Import(userBlob, &target), SEC_E_OK);
        ASSERT_EQ(serverExported.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_GT(serverKernel.size(), 40u);
        uint32_t serverIvLength, serverPacked;
        std::memcpy(&serverIvLength, serverKernel.data() + 24, 4);
        std::memcpy(&serverPacked, serverKernel.data() + 28 + serverIvLength, 4);
        EXPECT_NE(serverPacked & 0x8000u, 0u);  // the server side, bit 0, as bit 15

        auto *exporterRecord = const_cast<zt::ssp::KvSSPContext *>(CxRecord(exporter));
        auto *targetRecord = const_cast<zt::ssp::KvSSPContext *>(CxRecord(target));
        exporterRecord->handshakeFlags = 0x10000 | 0x800 | 0x4;
        targetRecord->handshakeFlags = 0x40000 | 0x800 | 0x2;
        unsigned long completion = 0;
        ASSERT_EQ(caller.Export(exporter, &kernelBlob, KV_EXPORT_KERNEL_FORM, 10000, &completion), SEC_E_OK);
        EXPECT_EQ(completion, 1u);
        uint32_t ivLength, packed;
        std::memcpy(&ivLength, kernelBlob.data() + 24, 4);
        std::memcpy(&packed, kernelBlob.data() + 28 + ivLength, 4);
        EXPECT_EQ(packed, 0x0001u | 0x2000u);  // bit 16 to bit 0, bit 2 to bit 13, bit 11 left out
        CxBytes shortBlob;
        completion = 7;
        EXPECT_EQ(caller.Export(exporter, &shortBlob, KV_EXPORT_KERNEL_FORM, kernelBlob.size() - 1, &completion),
                  static_cast<SECURITY_STATUS>(KV_STATUS_NO_MEMORY));
        EXPECT_EQ(completion, 7u);

        const CxBytes intoTarget = CxWithHandle(kernelBlob, target);
        CtxtHandle released{};
        ASSERT_EQ(caller.Import(userBlob, &released), SEC_E_OK);
        const CtxtHandle stale = released;
        Table()->DeleteSecurityContext(&released);
        // The server's blob gives a context of the other role.
        CtxtHandle serverSide{};
        ASSERT_EQ(caller.Import(serverBlob, &serverSide), SEC_E_OK);
        CxBytes unknownSuite = intoTarget;
        unknownSuite[unknownSuite.size() - 4] = 0x34;
        unknownSuite[unknownSuite.size() - 3] = 0x12;
        // The read MAC state one byte short, its length field saying so: after the IV, the flag word, four key
        // blobs, the transfer IV and the MAC's algorithm.
        auto sizedAt = [&intoTarget](size_t at) {
            uint32_t length;
            std::memcpy(&length, intoTarget.data() + at, 4);
            return at + 4 + length;
        };
        size_t at = sizedAt(24) + 4;
        for (int field = 0; field < 5; ++field) at = sizedAt(at);
        at += 4;
        CxBytes shortState = intoTarget;
        uint32_t stateLength;
        std::memcpy(&stateLength, shortState.data() + at, 4);
        ASSERT_EQ(stateLength, 84u);
        --stateLength;
        std::memcpy(shortState.data() + at, &stateLength, 4);
        shortState.erase(shortState.begin() + static_cast<long>(at + 4 + stateLength));
        const struct {
            const char *name;
            CxBytes blob;
            SECURITY_STATUS status;
        } refused[] = {
            {"released context", CxWithHandle(kernelBlob, stale), static_cast<SECURITY_STATUS>(KV_STATUS_INVALID_HANDLE)},
            {"other role", CxWithHandle(kernelBlob, serverSide), kCxInternal},
            {"unknown suite", unknownSuite, kCxInternal},
            {"short MAC state", shortState, kCxInternal},
            {"a byte more", [&] {
                 CxBytes longer = intoTarget;
                 longer.push_back(0);
                 return longer;
             }(), kCxInternal},
        };
        for (const auto &bad : refused) {
            SCOPED_TRACE(bad.name);
            CtxtHandle named{0x5A5A, 0xA5A5};
            EXPECT_EQ(caller.Import(bad.blob, &named), bad.status);
            // A refused blob leaves the caller's handle as it was.
            EXPECT_EQ(named.dwLower, 0x5A5Au);
            EXPECT_EQ(named.dwUpper, 0xA5A5u);
        }
        for (size_t length = 0; length < intoTarget.size(); ++length) {
            CtxtHandle named{};
            ASSERT_EQ(caller.Import(CxBytes(intoTarget.begin(), intoTarget.begin() + static_cast<long>(length)), &named),
                      kCxInternal)
                << length;
        }
        Table()->DeleteSecurityContext(&serverSide);
        EXPECT_EQ(targetRecord->state, 1u);
        EXPECT_EQ(targetRecord->readSuite, nullptr);

        CtxtHandle named{};
        ASSERT_EQ(caller.Import(intoTarget, &named), SEC_E_OK);
        EXPECT_EQ(named.dwUpper, target.dwUpper);
        EXPECT_EQ(targetRecord->handshakeFlags, 0x40000u | 0x800u | 0x10000u | 0x4u);
        Table()->DeleteSecurityContext(&exporter);
        client.adopt(target);
        const std::string request = "GET /bytes/70000 HTTP/1.0\r\n\r\n";
        ASSERT_EQ(client.send(CxBytes(request.begin(), request.end())), SEC_E_OK);
        CxBytes answer;
        client.receiveAll(&answer);
        const std::string expected = "HTTP/1.0 200 OK\r\n\r\nBEGIN\n" + ssp_testing::SeededBody(70000) + "\nEND\n";
        EXPECT_TRUE(std::string(answer.begin(), answer.end()) == expected) << answer.size() << " bytes read";
    }
}

}  // namespace

namespace {

CxBytes CxRequest(const std::string &path) {
    const std::string text = "GET /" + path + " HTTP/1.0\r\n\r\n";
    return CxBytes(text.begin(), text.end());
}

// Our client's context after a handshake with `openssl s_server` is exported and imported twice; each imported
// context resumes the session with the server (SESSION_INFO 1) and fetches a file. When the server hands out
// tickets its session has no ID: the blob then carries a zero length and 32 filler bytes, the fields after them
// are read in place (the suite, randoms and peer certificate come back), and the imported context makes a full
// handshake.
TEST_F(ContextTransfer, AClientContextOfOpenSslsServerIsImportedTwice) {
    const std::string peer = test_tree::fresh_directory("cx-peer");
    NEED_GOST_PEER(peer);
    ASSERT_FALSE(tls_peer::MakeCertificate(peer, "server", "gost2012_256", "1.2.643.7.1.2.1.1.1").empty());
    { std::ofstream(peer + "/cx.txt") << "the imported context's body\n"; }
    const struct {
        unsigned suite;
        const char *cipher;
        bool tickets;
    } rows[] = {{0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", false},
                {0xC100, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", false},
                {0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.suite) + (row.tickets ? " tickets" : ""));
        std::vector<std::string> arguments = {"-cert",   "server.pem", "-key", "server.key", "-cipher",
                                              std::string(row.cipher) + ":@SECLEVEL=0", "-WWW"};
        if (!row.tickets) arguments.push_back("-no_ticket");
        tls_peer::Server server(peer, arguments);
        ASSERT_NE(server.port(), 0) << server.output();
        CxCaller caller;
        CxBytes blob, randoms, peerDer;
        size_t idLength = 0;
        {
            TlsDriver first(SP_PROT_TLS1_2_CLIENT);
            ASSERT_TRUE(first.connect(server.port()));
            ASSERT_EQ(first.handshake("localhost"), SEC_E_OK) << server.output();
            // The server serves one connection at a time: the first ends before the imported ones come.
            ASSERT_EQ(first.send(CxRequest("cx.txt")), SEC_E_OK);
            CxBytes firstAnswer;
            first.receiveAll(&firstAnswer);
            const zt::ssp::KvSSPSession *original = CxRecord(first.context())->session;
            idLength = original->sessionIdLength;
            randoms.assign(original->randoms, original->randoms + sizeof original->randoms);
            ASSERT_NE(original->peerCertificate, nullptr);
            peerDer.assign(original->peerCertificate->pbCertEncoded,
                           original->peerCertificate->pbCertEncoded + original->peerCertificate->cbCertEncoded);
            ASSERT_EQ(caller.Export(first.context(), &blob), SEC_E_OK);
        }
        EXPECT_EQ(idLength, row.tickets ? 0u : 32u);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            CtxtHandle imported{};
            ASSERT_EQ(caller.Import(blob, &imported), SEC_E_OK);
            const zt::ssp::KvSSPSession *session = CxRecord(imported)->session;
            EXPECT_EQ(session->sessionIdLength, idLength);
            ASSERT_NE(session->suite, nullptr);
            EXPECT_EQ(session->suite->id, row.suite);
            EXPECT_EQ(CxBytes(session->randoms, session->randoms + sizeof session->randoms), randoms);
            ASSERT_NE(session->peerCertificate, nullptr);
            EXPECT_EQ(CxBytes(session->peerCertificate->pbCertEncoded,
                              session->peerCertificate->pbCertEncoded + session->peerCertificate->cbCertEncoded),
                      peerDer);
            TlsDriver client(SP_PROT_TLS1_2_CLIENT);
            client.adopt(imported);
            ASSERT_TRUE(client.connect(server.port()));
            ASSERT_EQ(client.handshake("localhost"), SEC_E_OK) << server.output();
            SecPkgContext_SessionInfo info{};
            ASSERT_EQ(Table()->QueryContextAttributesA(&client.context(), SECPKG_ATTR_SESSION_INFO, &info), SEC_E_OK);
            EXPECT_EQ(info.dwFlags, row.tickets ? 0u : 1u);
            ASSERT_EQ(client.send(CxRequest("cx.txt")), SEC_E_OK);
            CxBytes answer;
            client.receiveAll(&answer);
            EXPECT_NE(std::string(answer.begin(), answer.end()).find("the imported context's body"), std::string::npos);
        }
    }
}

// `s_client` without tickets on the GOST 28147-89 suite against the server, keeping its session in "sess.pem"
// (-sess_out) or resuming it from there (-sess_in), with a request for /echo/<path>; what it printed.
std::string CxSessionClient(const std::string &peer, TlsServer &server, const char *how, const std::string &path) {
    const std::vector<std::string> arguments = {
        "s_client", "-cipher", "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0", "-tls1_2", "-no_ticket", "-ign_eof",
        "-connect", "127.0.0.1:" + std::to_string(server.start()), how, "sess.pem"};
    std::string printed;
    tls_peer::RunClient(peer, "openssl", arguments, "GET /echo/" + path + " HTTP/1.0\r\n\r\n", &printed);
    server.wait();
    return printed;
}

// A server context exported after serving `s_client -sess_out` is imported after the server's cache lost the
// session: the session rebuilt from the blob (its master secret expanded anew) lets the server resume
// `s_client -sess_in`, which reports "Reused".
TEST_F(ContextTransfer, AnImportedServerSessionResumesOpenSslsClient) {
    const std::string peer = test_tree::fresh_directory("cx-sess");
    NEED_GOST_PEER(peer);
    SrvIdentity identity(ssp_testing::kSrv2012_256, "cx-sess-server");
    SrvCredentials credentials({identity.certificate()}, kCxServerProtocols, 0xFF85);
    ASSERT_EQ(credentials.status(), SEC_E_OK);
    CxCaller caller;
    CxBytes blob;
    zt::ssp::KvSSPSession *served = nullptr;
    CxBytes servedId;
    auto connect = [&](const char *how, std::vector<DWORD> *flags) {
        TlsServer server(credentials.handle(), ssp_testing::kSrvRequest, 1);
        CxWatch(server, flags);
        server.onHandshake = [&, watch = server.onHandshake](CtxtHandle &context, TlsServer::Connection &connection) {
            watch(context, connection);
            if (blob.empty()) {
                served = CxRecord(context)->session;
                servedId.assign(served->sessionId, served->sessionId + served->sessionIdLength);
                EXPECT_EQ(caller.Export(context, &blob), SEC_E_OK);
            }
        };
        return CxSessionClient(peer, server, how, "sess");
    };
    std::vector<DWORD> flags;
    const std::string first = connect("-sess_out", &flags);
    EXPECT_NE(first.find("New,"), std::string::npos) << first;
    ASSERT_FALSE(blob.empty());
    ASSERT_NE(served, nullptr);
    ASSERT_FALSE(servedId.empty());
    // The cache lets the served session go; its record is freed and a new one may take its address.
    zt::ssp::KvSSPExtractCachedSession(served);
    CtxtHandle imported{};
    ASSERT_EQ(caller.Import(blob, &imported), SEC_E_OK);
    const zt::ssp::KvSSPSession *rebuilt = CxRecord(imported)->session;
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(CxBytes(rebuilt->sessionId, rebuilt->sessionId + rebuilt->sessionIdLength), servedId);
    const std::string second = connect("-sess_in", &flags);
    EXPECT_NE(second.find("Reused,"), std::string::npos) << second;
    EXPECT_NE(second.find("sess"), std::string::npos);
    EXPECT_EQ(flags, (std::vector<DWORD>{0, 1}));
    Table()->DeleteSecurityContext(&imported);
}

// A key that both processes derive from the shared value in a provider of their own, to carry the server's
// private key between them.
HCRYPTKEY CxKeyCarrier(HCRYPTPROV provider) {
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    const ALG_ID exportAlg = CALG_PRO12_EXPORT;
    EXPECT_TRUE(CryptCreateHash(provider, CALG_GR3411, 0, 0, &hash) &&
                CryptHashData(hash, reinterpret_cast<const BYTE *>(kCxSharedValue), sizeof kCxSharedValue, 0) &&
                CryptDeriveKey(provider, CALG_G28147, hash, 0, &key) &&
                CryptSetKeyParam(key, KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlg), 0))
        << std::hex << GetLastError();
    CryptDestroyHash(hash);
    return key;
}

CxBytes CxReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return CxBytes(std::istreambuf_iterator<char>(in), {});
}

void CxWriteFile(const std::string &path, const CxBytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The server context exported after serving `s_client -sess_out` is imported in a fresh process that holds the
// same server key and certificate (carried over in files): the import finds that process's credentials by
// thumbprint, puts the session rebuilt from the blob into their cache, and their server resumes
// `s_client -sess_in` ("Reused").
TEST_F(ContextTransfer, AFreshProcessServerResumesOpenSslsClientFromTheBlob) {
    static const ssp_testing::SrvKeyKind kExportable{PROV_GOST_2012_256, "1.2.643.7.1.1.3.2", CRYPT_EXPORTABLE};
    if (!InFreshProcess()) {
        const std::string peer = test_tree::fresh_directory("cx-fresh-server");
        NEED_GOST_PEER(peer);
        SrvIdentity identity(kExportable, "cx-fresh-server");
        SrvCredentials credentials({identity.certificate()}, kCxServerProtocols, 0xFF85);
        ASSERT_EQ(credentials.status(), SEC_E_OK);
        CxCaller caller;
        CxBytes blob;
        TlsServer server(credentials.handle(), ssp_testing::kSrvRequest, 1);
        server.onHandshake = [&](CtxtHandle &context, TlsServer::Connection &) {
            EXPECT_EQ(caller.Export(context, &blob), SEC_E_OK);
        };
        const std::string printed = CxSessionClient(peer, server, "-sess_out", "first");
        EXPECT_NE(printed.find("New,"), std::string::npos) << printed;
        ASSERT_FALSE(blob.empty());
        HCRYPTKEY key = 0, carrier = CxKeyCarrier(identity.provider());
        ASSERT_TRUE(CryptGetUserKey(identity.provider(), AT_KEYEXCHANGE, &key));
        DWORD length = 4096;
        CxBytes privateKey(length);
        ASSERT_TRUE(CryptExportKey(key, carrier, PRIVATEKEYBLOB, 0, privateKey.data(), &length))
            << std::hex << GetLastError();
        privateKey.resize(length);
        CryptDestroyKey(key);
        CryptDestroyKey(carrier);
        CxWriteFile(peer + "/context.blob", blob);
        CxWriteFile(peer + "/exchange.key", caller.wrapped());
        CxWriteFile(peer + "/server.key.blob", privateKey);
        CxWriteFile(peer + "/server.der", identity.encoded());
        setenv("ZT_CX_PEER", peer.c_str(), 1);
    }
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        const std::string peer = std::getenv("ZT_CX_PEER");
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, "cx-fresh-server", nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | 0x40));
        const CxBytes privateKey = CxReadFile(peer + "/server.key.blob"), der = CxReadFile(peer + "/server.der");
        HCRYPTKEY key = 0, carrier = CxKeyCarrier(provider);
        ASSERT_TRUE(CryptImportKey(provider, privateKey.data(), static_cast<DWORD>(privateKey.size()), carrier, 0, &key))
            << std::hex << GetLastError();
        CryptDestroyKey(key);
        CryptDestroyKey(carrier);
        PCCERT_CONTEXT certificate =
            CertCreateCertificateContext(ssp_testing::kSrvEncoding, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(certificate, nullptr);
        CERT_KEY_CONTEXT keyContext{sizeof keyContext, {provider}, AT_KEYEXCHANGE};
        ASSERT_TRUE(CertSetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID, 0, &keyContext));
        {
            SrvCredentials credentials({certificate}, kCxServerProtocols, 0xFF85);
            ASSERT_EQ(credentials.status(), SEC_E_OK);
            CxCaller caller(CxReadFile(peer + "/exchange.key"));
            CtxtHandle imported{};
            ASSERT_EQ(caller.Import(CxReadFile(peer + "/context.blob"), &imported), SEC_E_OK);
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(CxRecord(imported)->session->credentials),
                      credentials.handle().dwUpper);
            TlsServer server(credentials.handle(), ssp_testing::kSrvRequest, 1);
            std::vector<DWORD> flags;
            CxWatch(server, &flags);
            const std::string printed = CxSessionClient(peer, server, "-sess_in", "again");
            EXPECT_NE(printed.find("Reused,"), std::string::npos) << printed;
            EXPECT_NE(printed.find("again"), std::string::npos);
            EXPECT_EQ(flags, std::vector<DWORD>{1});
            Table()->DeleteSecurityContext(&imported);
        }
        CertFreeCertificateContext(certificate);
        CryptReleaseContext(provider, 0);
    });
}

}  // namespace
