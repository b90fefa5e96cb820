// The package's table and entry points: start, package information, handles and their registries,
// application-protocol buffers, control tokens and the export size query.
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <support/message.h>
#include <winapi/alg_id.h>

#include "bare_records.h"
#include "fresh_process.h"
#include "package.h"
#include "ssp/ssp.h"
#include "ssp_testing.h"
#include "zovivira/capi.h"

using namespace zt::ssp;
using ssp_testing::BareCredentials;
using zt::provider::testing::RunInFreshProcess;

namespace {

TEST(Package, TheTableIsMadeOnceWithItsSlots) {
    PSecurityFunctionTableA table = InitSecurityInterfaceA();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(InitSecurityInterfaceA(), table);
    EXPECT_EQ(KvSSPInitialize(), TRUE);
    void *const *slots = reinterpret_cast<void *const *>(table);
    EXPECT_EQ(table->dwVersion, 1u);
    for (size_t slot = 1; slot < 28; ++slot) {
        const bool empty = slot == 5 || slot == 22 || slot == 23 || slot == 27;
        EXPECT_EQ(slots[slot] == nullptr, empty) << slot;
    }
    // The old seal slots and the message slots reach the same functions.
    EXPECT_EQ(reinterpret_cast<void *>(table->Reserved3), reinterpret_cast<void *>(table->EncryptMessage));
    EXPECT_EQ(reinterpret_cast<void *>(table->Reserved4), reinterpret_cast<void *>(table->DecryptMessage));
}

// Every status the package answers, and every trust or CryptoAPI code it passes on, reads as a text through the
// CryptoAPI's message function, in both catalogues.
TEST(Package, EveryCodeThePackageReturnsHasAText) {
    const SECURITY_STATUS statuses[] = {SEC_E_INSUFFICIENT_MEMORY,  SEC_E_INVALID_HANDLE,
                                        SEC_E_UNSUPPORTED_FUNCTION, SEC_E_TARGET_UNKNOWN,
                                        SEC_E_INTERNAL_ERROR,       SEC_E_SECPKG_NOT_FOUND,
                                        SEC_E_INVALID_TOKEN,        SEC_E_NO_IMPERSONATION,
                                        SEC_E_LOGON_DENIED,         SEC_E_UNKNOWN_CREDENTIALS,
                                        SEC_E_NO_CREDENTIALS,       SEC_E_MESSAGE_ALTERED,
                                        SEC_E_OUT_OF_SEQUENCE,      SEC_E_CONTEXT_EXPIRED,
                                        SEC_E_INCOMPLETE_MESSAGE,   SEC_E_INCOMPLETE_CREDENTIALS,
                                        SEC_E_BUFFER_TOO_SMALL,     SEC_E_WRONG_PRINCIPAL,
                                        SEC_E_UNTRUSTED_ROOT,       SEC_E_ILLEGAL_MESSAGE,
                                        SEC_E_CERT_UNKNOWN,         SEC_E_CERT_EXPIRED,
                                        SEC_E_ENCRYPT_FAILURE,      SEC_E_DECRYPT_FAILURE,
                                        SEC_E_ALGORITHM_MISMATCH,   SEC_E_CERT_WRONG_USAGE,
                                        SEC_E_ISSUING_CA_UNTRUSTED, SEC_I_CONTINUE_NEEDED,
                                        SEC_I_COMPLETE_NEEDED,      SEC_I_INCOMPLETE_CREDENTIALS,
                                        SEC_I_RENEGOTIATE,          SEC_I_CONTEXT_EXPIRED};
    std::vector<DWORD> codes = {CERT_E_CHAINING,
                                CERT_E_CN_NO_MATCH,
                                CERT_E_EXPIRED,
                                CERT_E_REVOCATION_FAILURE,
                                CERT_E_REVOKED,
                                CERT_E_UNTRUSTEDCA,
                                CERT_E_UNTRUSTEDROOT,
                                CERT_E_WRONG_USAGE,
                                TRUST_E_FAIL,
                                CRYPT_E_NOT_FOUND,
                                CRYPT_E_NO_REVOCATION_CHECK,
                                CRYPT_E_REVOKED,
                                NTE_BAD_ALGID,
                                NTE_BAD_DATA,
                                NTE_BAD_HASH,
                                NTE_NO_MEMORY,
                                ERROR_INVALID_PARAMETER,
                                ERROR_MORE_DATA};
    for (SECURITY_STATUS status : statuses) codes.push_back(static_cast<DWORD>(status));
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The first message call fixes the process's catalogue: one process per language.
    for (DWORD language : {LANG_ENGLISH, LANG_RUSSIAN}) {
        RunInFreshProcess([&] {
            for (DWORD code : codes) {
                char text[512] = {};
                const DWORD length = CSP_FormatMessageA(kFlags, nullptr, code, language, text, sizeof text, nullptr);
                EXPECT_GT(length, 0u) << std::hex << code << " language " << language;
                EXPECT_EQ(length, std::strlen(text)) << std::hex << code;
            }
        });
    }
}

TEST(Package, PackageInformationIsAllocatedPerCall) {
    PSecurityFunctionTableA table = InitSecurityInterfaceA();
    unsigned long count = 0;
    PSecPkgInfoA info = nullptr, again = nullptr;
    ASSERT_EQ(table->EnumerateSecurityPackagesA(&count, &info), SEC_E_OK);
    ASSERT_EQ(table->QuerySecurityPackageInfoA(const_cast<char *>("anything"), &again), SEC_E_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info, again);
    for (PSecPkgInfoA record : {info, again}) {
        EXPECT_EQ(record->fCapabilities, 0x107B3u);
        EXPECT_EQ(record->wVersion, 1);
        EXPECT_EQ(record->wRPCID, 0xFFFF);
        EXPECT_EQ(record->cbMaxToken, 16379u);
        EXPECT_STREQ(record->Name, "Korvel SSP");
        EXPECT_STREQ(record->Comment, "Korvel Security Package");
        EXPECT_EQ(table->FreeContextBuffer(record), SEC_E_OK);
    }
    EXPECT_EQ(table->FreeContextBuffer(nullptr), SEC_E_OK);
}

TEST(Package, RefusingEntriesAndTheExportSizeQuery) {
    PSecurityFunctionTableA table = InitSecurityInterfaceA();
    CtxtHandle none = {};
    EXPECT_EQ(table->ImpersonateSecurityContext(&none), SEC_E_INTERNAL_ERROR);
    EXPECT_EQ(table->RevertSecurityContext(&none), SEC_E_INTERNAL_ERROR);
    EXPECT_EQ(table->MakeSignature(&none, 0, nullptr, 0), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(table->VerifySignature(&none, nullptr, 0, nullptr), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(table->QuerySecurityContextToken(&none, nullptr), SEC_E_NO_IMPERSONATION);
    EXPECT_EQ(table->CompleteAuthToken(&none, nullptr), SEC_E_OK);
    EXPECT_EQ(table->ExportSecurityContext(&none, 0, nullptr, nullptr), static_cast<SECURITY_STATUS>(0xC0000008u));
    struct Case {
        unsigned long flags, size;
    } const sizes[] = {{0x1000, 10000}, {0, 300000}, {0x1003, 10000}};
    for (const Case &c : sizes) {
        SecBuffer packed = {0, 0, nullptr};
        EXPECT_EQ(table->ExportSecurityContext(&none, c.flags, &packed, nullptr), SEC_E_OK);
        EXPECT_EQ(packed.cbBuffer, c.size);
    }
}

// A context of bare credentials handed out through a handle.
struct HandedOut {
    explicit HandedOut(bool server = false) {
        credentials = BareCredentials();
        context = KvCreateSecurityContext(credentials, server ? TRUE : FALSE, L"host", FALSE);
        IssueContextHandle(context, &handle);
        KvDeleteKvSSPCredentials(credentials, TRUE);  // the session keeps them
    }
    ~HandedOut() {
        if (UsableHandle(&handle)) KvDeleteSecurityContext(&handle);
    }
    KvSSPCredentials *credentials;
    KvSSPContext *context;
    CtxtHandle handle = {};
};

TEST(Package, OnlyLiveHandlesAreRead) {
    PSecurityFunctionTableA table = InitSecurityInterfaceA();
    HandedOut live;
    const CtxtHandle copy = live.handle;
    alignas(8) unsigned char raw[sizeof(CtxtHandle) + 1] = {};
    auto *unaligned = reinterpret_cast<CtxtHandle *>(raw + 1);
    std::uint64_t forgedTarget[8] = {};
    CtxtHandle forged = {0, reinterpret_cast<ULONG_PTR>(forgedTarget)};
    CtxtHandle released = {~ULONG_PTR{0}, ~ULONG_PTR{0}};
    CtxtHandle zero = {};
    // A credentials handle is no context handle.
    CredHandle credentials = {0, reinterpret_cast<ULONG_PTR>(live.credentials)};
    for (CtxtHandle *bad : {&forged, &released, &zero, unaligned, static_cast<CtxtHandle *>(&credentials),
                            static_cast<CtxtHandle *>(nullptr)}) {
        EXPECT_EQ(table->DeleteSecurityContext(bad), SEC_E_INVALID_HANDLE);
        EXPECT_EQ(table->ApplyControlToken(bad, nullptr), SEC_E_INVALID_HANDLE);
        EXPECT_EQ(table->QueryContextAttributesA(bad, SECPKG_ATTR_STREAM_SIZES, nullptr), SEC_E_INVALID_HANDLE);
    }
    for (CredHandle *bad :
         {static_cast<CredHandle *>(&forged), static_cast<CredHandle *>(&released), static_cast<CredHandle *>(&zero)}) {
        EXPECT_EQ(table->FreeCredentialsHandle(bad), SEC_E_INVALID_HANDLE);
        EXPECT_EQ(table->QueryCredentialsAttributesA(bad, 0, nullptr), SEC_E_INVALID_HANDLE);
    }
    EXPECT_EQ(table->DeleteSecurityContext(&live.handle), SEC_E_OK);
    EXPECT_EQ(live.handle.dwLower, ~ULONG_PTR{0});
    EXPECT_EQ(live.handle.dwUpper, ~ULONG_PTR{0});
    CtxtHandle again = copy;
    EXPECT_EQ(table->DeleteSecurityContext(&again), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(SecGetKvCtxHandle(&copy), live.context);  // only read back, never through
    EXPECT_EQ(SecGetKvCtxHandle(&released), nullptr);
    EXPECT_EQ(SecGetKvCtxHandle(unaligned), nullptr);
    EXPECT_EQ(SecGetKvCtxHandle(nullptr), nullptr);
}

// An application-protocols buffer: ProtocolListsSize, then the lists as given.
std::vector<BYTE> Protocols(uint64_t listsSize, const std::vector<BYTE> &lists) {
    std::vector<BYTE> bytes(8);
    std::memcpy(bytes.data(), &listsSize, 8);
    bytes.insert(bytes.end(), lists.begin(), lists.end());
    return bytes;
}

// One list {ProtoNegoExt, ProtocolListSize, ProtocolList}, padded to the next list's start.
std::vector<BYTE> List(uint32_t kind, const std::string &protocols) {
    std::vector<BYTE> bytes(8 + protocols.size());
    std::memcpy(bytes.data(), &kind, 4);
    const uint16_t size = static_cast<uint16_t>(protocols.size());
    std::memcpy(bytes.data() + 4, &size, 2);
    std::memcpy(bytes.data() + 6, protocols.data(), protocols.size());
    return bytes;
}

std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> joined;
    for (const auto &part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

TEST(Package, ApplicationProtocolBuffers) {
    const std::vector<BYTE> h2 = List(2, "\x02h2"), http = List(2, "\x08http/1.1"), npn = List(1, "\x03spd");
    const std::vector<BYTE> zeros(8, 0);
    struct Case {
        const char *what;
        std::vector<BYTE> buffer;
        unsigned long type;
        SECURITY_STATUS status;
        std::string alpn, npn;
    } const cases[] = {
        {"no lists", Protocols(0, {}), 18, SEC_E_OK, "", ""},
        {"7 bytes", std::vector<BYTE>(7, 0), 18, SEC_E_INTERNAL_ERROR, "", ""},
        {"one ALPN list", Protocols(h2.size(), h2), 18, SEC_E_OK, "\x02h2", ""},
        {"zero words first", Protocols(8 + h2.size(), Join({zeros, h2})), 18, SEC_E_OK, "\x02h2", ""},
        {"a later list replaces", Protocols(h2.size() + http.size(), Join({h2, http})), 18, SEC_E_OK, "\x08http/1.1",
         ""},
        {"both kinds", Protocols(npn.size() + h2.size(), Join({npn, h2})), 18, SEC_E_OK, "\x02h2", "\x03spd"},
        {"size near 2^64", Protocols(~uint64_t{0} - 3, h2), 18, SEC_E_INTERNAL_ERROR, "", ""},
        {"size past the buffer", Protocols(h2.size() + 1, h2), 18, SEC_E_INTERNAL_ERROR, "", ""},
        {"list past its size", Protocols(h2.size() - 1, h2), 18, SEC_E_INTERNAL_ERROR, "", ""},
        {"a short zero word", Protocols(2, {0, 0}), 18, SEC_E_INTERNAL_ERROR, "", ""},
        {"marked with 0x40000000", Protocols(h2.size(), h2), 18 | 0x40000000u, SEC_E_OK, "", ""},
        {"attribute bits of a read-only buffer", Protocols(h2.size(), h2), 18 | 0x80000000u, SEC_E_OK, "\x02h2", ""},
    };
    for (const Case &c : cases) {
        KvSSPContext context;
        std::vector<BYTE> bytes = c.buffer;
        SecBuffer buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {bytes.size(), c.type, bytes.data()}};
        SecBufferDesc input = {SECBUFFER_VERSION, 2, buffers};
        EXPECT_EQ(SecBufferSaveALPNsList(&input, &context), c.status) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(context.alpn), context.alpnLength), c.alpn) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(context.npn), context.npnLength), c.npn) << c.what;
        free(context.alpn);
        free(context.npn);
    }
    KvSSPContext context;
    EXPECT_EQ(SecBufferSaveALPNsList(nullptr, &context), SEC_E_OK);
}

SECURITY_STATUS Apply(CtxtHandle &handle, std::vector<BYTE> token) {
    SecBuffer buffer = {token.size(), SECBUFFER_TOKEN, token.data()};
    SecBufferDesc input = {SECBUFFER_VERSION, 1, &buffer};
    return InitSecurityInterfaceA()->ApplyControlToken(&handle, &input);
}

std::vector<BYTE> Token(uint32_t type, std::optional<uint32_t> flag = {}) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &type, 4);
    if (flag) {
        bytes.resize(8);
        std::memcpy(bytes.data() + 4, &*flag, 4);
    }
    return bytes;
}

TEST(Package, ControlTokens) {
    ssp_testing::TraceCapture trace;
    HandedOut client;
    EXPECT_EQ(Apply(client.handle, {0, 0, 0}), SEC_E_INVALID_TOKEN);
    EXPECT_TRUE(trace.contains("token too short(3 bytes)"));
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_ALERT)), SEC_E_INVALID_TOKEN);
    EXPECT_TRUE(trace.contains("unknown token type 2"));
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_SESSION)), SEC_E_INVALID_TOKEN);
    EXPECT_TRUE(trace.contains("Too small Buffer"));
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_SESSION, 7)), SEC_E_INVALID_TOKEN);
    EXPECT_TRUE(trace.contains("Unknown Session Flag"));
    EXPECT_TRUE(trace.contains("failed: LastError = 0x80090308"));
    SecBufferDesc empty = {SECBUFFER_VERSION, 0, nullptr};
    EXPECT_EQ(InitSecurityInterfaceA()->ApplyControlToken(&client.handle, &empty), SEC_E_INVALID_TOKEN);

    EXPECT_EQ(Apply(client.handle, Token(256)), SEC_E_OK);
    EXPECT_EQ(client.context->splitRecords, 1u);
    EXPECT_EQ(Apply(client.handle, Token(256)), SEC_E_OK);
    EXPECT_EQ(client.context->splitRecords, 0u);
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_SHUTDOWN)), SEC_E_OK);
    EXPECT_EQ(client.context->control & kControlShutdown, kControlShutdown);
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_RENEGOTIATE)), SEC_E_OK);
    EXPECT_EQ(client.context->state, 10u);

    // Disabling reconnects takes the session out of the cache; enabling them changes nothing.
    KvSSPSession *session = client.context->session;
    session->sessionIdLength = 1;
    KvSSPInsertSession(session);
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_SESSION, SSL_SESSION_ENABLE_RECONNECTS)), SEC_E_OK);
    EXPECT_EQ(session->cached, 1u);
    EXPECT_EQ(Apply(client.handle, Token(SCHANNEL_SESSION, SSL_SESSION_DISABLE_RECONNECTS)), SEC_E_OK);
    EXPECT_EQ(session->cached, 0u);

    // A server renegotiation starts a new session and an empty message log, only on a connection whose
    // handshake bound renegotiations to it.
    HandedOut server(true);
    KvSSPSession *old = server.context->session;
    const DWORD state = server.context->state;
    EXPECT_EQ(Apply(server.handle, Token(SCHANNEL_RENEGOTIATE)), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(server.context->session, old);
    EXPECT_EQ(server.context->state, state);
    server.context->handshakeFlags |= kHsRenegotiationInfo;
    server.context->peerVerifyLength = 12;
    server.context->messageLog = static_cast<BYTE *>(malloc(4));
    server.context->messageLogLength = 4;
    EXPECT_EQ(Apply(server.handle, Token(SCHANNEL_RENEGOTIATE)), SEC_E_OK);
    EXPECT_NE(server.context->session, old);
    EXPECT_EQ(server.context->messageLog, nullptr);
    EXPECT_EQ(server.context->renegotiating, 1u);
    EXPECT_EQ(server.context->state, 20u);
}

TEST(Package, CredentialsWithoutCertificateAndHandlesAcrossThreads) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        ssp_testing::TraceCapture trace;
        PSecurityFunctionTableA table = InitSecurityInterfaceA();
        CredHandle handle = {};
        TimeStamp expiry = {};
        ASSERT_EQ(table->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                   nullptr, &handle, &expiry),
                  SEC_E_OK)
            << testing::PrintToString(trace.lines());
        EXPECT_EQ(handle.dwLower, 0u);
        EXPECT_EQ(static_cast<uint64_t>(expiry.HighPart) << 32 | expiry.LowPart, 0x7FFFFF36D5969FFFull);
        const CredHandle copy = handle;
        EXPECT_EQ(table->FreeCredentialsHandle(&handle), SEC_E_OK);
        EXPECT_EQ(table->FreeCredentialsHandle(&handle), SEC_E_INVALID_HANDLE);
        CredHandle again = copy;
        EXPECT_EQ(table->FreeCredentialsHandle(&again), SEC_E_INVALID_HANDLE);

        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int round = 0; round < 20; ++round) {
                    CredHandle credentials = {};
                    if (table->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                                         nullptr, nullptr, &credentials, nullptr) != SEC_E_OK) {
                        ++failures;
                        continue;
                    }
                    KvSSPCredentials *record = ReferenceCredentialsHandle(&credentials);
                    KvSSPContext *context = KvCreateSecurityContext(record, FALSE, L"host", FALSE);
                    CtxtHandle contextHandle = {};
                    IssueContextHandle(context, &contextHandle);
                    KvDeleteKvSSPCredentials(record, TRUE);
                    // The handle goes before the context: the context keeps the record alive.
                    failures += table->FreeCredentialsHandle(&credentials) != SEC_E_OK;
                    failures += table->DeleteSecurityContext(&contextHandle) != SEC_E_OK;
                    failures += table->DeleteSecurityContext(&contextHandle) != SEC_E_INVALID_HANDLE;
                }
            });
        for (std::thread &thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
    });
}

}  // namespace

namespace {

// The attributes a context answers from its session and suite alone, with the edge cases of their table.
TEST(Attributes, SizesSignaturesStrengthsAndMissingCertificates) {
    PSecurityFunctionTableA table = InitSecurityInterfaceA();
    HandedOut live;
    KvSSPSession *session = live.context->session;
    session->suite = get_cipher_by_id(get_all_ciphers(), 0xC100);
    session->protocol = SP_PROT_TLS1_2_CLIENT;
    session->sigpairs = kSigpairGost2012_256 | kSigpairGost2012_512;
    SecPkgContext_StreamSizes stream{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_STREAM_SIZES, &stream), SEC_E_OK);
    EXPECT_EQ(std::vector<unsigned long>(
                  {stream.cbHeader, stream.cbTrailer, stream.cbMaximumMessage, stream.cBuffers, stream.cbBlockSize}),
              std::vector<unsigned long>({5, 16, 0x4000, 4, 1}));
    SecPkgContext_Sizes sizes{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_SIZES, &sizes), SEC_E_OK);
    EXPECT_EQ(std::vector<unsigned long>(
                  {sizes.cbMaxToken, sizes.cbMaxSignature, sizes.cbBlockSize, sizes.cbSecurityTrailer}),
              std::vector<unsigned long>({0x4000, 16, 1, 21}));
    SecPkgContext_SupportedSignatures signatures{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_SUPPORTED_SIGNATURES, &signatures), SEC_E_OK);
    ASSERT_EQ(signatures.cSignatureAndHashAlgorithms, 4);
    EXPECT_EQ(std::vector<WORD>(signatures.pSignatureAndHashAlgorithms, signatures.pSignatureAndHashAlgorithms + 4),
              std::vector<WORD>({0xEEEE, 0x4008, 0xEFEF, 0x4108}));
    table->FreeContextBuffer(signatures.pSignatureAndHashAlgorithms);
    session->sigpairs = 0;
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_SUPPORTED_SIGNATURES, &signatures), SEC_E_OK);
    EXPECT_EQ(signatures.cSignatureAndHashAlgorithms, 0);
    EXPECT_EQ(signatures.pSignatureAndHashAlgorithms, nullptr);

    SecPkgContext_KeyInfoA key{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_KEY_INFO, &key), SEC_E_OK);
    EXPECT_STREQ(key.sEncryptAlgorithmName, "GR 34.12-2015 Kuznyechik");
    EXPECT_STREQ(key.sSignatureAlgorithmName, "GOST R 34.11");
    EXPECT_EQ(key.KeySize, 256u);
    EXPECT_EQ(key.SignatureAlgorithm, CALG_GR3410EL);
    EXPECT_EQ(key.EncryptAlgorithm, CALG_GR3412_2015_K);
    SecPkgContext_CipherInfo cipher{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_CIPHER_INFO, &cipher), SEC_E_OK);
    EXPECT_EQ(std::wstring(cipher.szCipherSuite), L"TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC");
    EXPECT_EQ(std::wstring(cipher.szCipher), L"GR 34.12 128 K");
    EXPECT_EQ(std::wstring(cipher.szHash), L"GR 34.11-2012 256");
    EXPECT_EQ(std::wstring(cipher.szExchange), L"GOST DH 34.10-2001");
    EXPECT_EQ(cipher.dwCipherSuite, 0xC100u);
    EXPECT_EQ(cipher.dwCipherLen, 256u);

    // Nothing to report without a peer certificate or a binding, and no trace line for the certificates.
    {
        ssp_testing::TraceCapture trace;
        SecPkgContext_NamesA names{};
        EXPECT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_NAMES, &names), SEC_E_NO_CREDENTIALS);
        SecPkgContext_RemoteCredentialInfo remote{};
        EXPECT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_REMOTE_CRED, &remote), SEC_E_NO_CREDENTIALS);
        PCCERT_CONTEXT own = nullptr;
        EXPECT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_LOCAL_CERT_CONTEXT, &own),
                  SEC_E_NO_CREDENTIALS);
        EXPECT_TRUE(trace.lines().empty()) << ::testing::PrintToString(trace.lines());
    }
    SecPkgContext_Bindings bindings{};
    EXPECT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_ENDPOINT_BINDINGS, &bindings),
              SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(table->QueryContextAttributesA(&live.handle, 0x77, &bindings), SEC_E_UNSUPPORTED_FUNCTION);
    SecPkgContext_ApplicationProtocol protocol;
    std::memset(&protocol, 0xAB, sizeof protocol);
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol), SEC_E_OK);
    EXPECT_EQ(protocol.ProtoNegoStatus, 0u);
    EXPECT_EQ(protocol.ProtocolIdSize, 0);
    SecHandle current{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, 0x1001, &current), SEC_E_OK);
    EXPECT_EQ(current.dwUpper, reinterpret_cast<ULONG_PTR>(session->credentials));

    // The lifespan ends 73425 * 2^32 ticks after the context was made (no certificate lowers it).
    SecPkgContext_Lifespan span{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_LIFESPAN, &span), SEC_E_OK);
    const auto ticks = [](const TimeStamp &t) {
        return static_cast<uint64_t>(static_cast<uint32_t>(t.HighPart)) << 32 | t.LowPart;
    };
    EXPECT_EQ(ticks(span.tsExpiry) - ticks(span.tsStart), 73425ull << 32);

    // The issuer names the server sent come in one allocation, in their order.
    const std::vector<std::vector<BYTE>> names = {{0x30, 0x00}, {0x30, 0x03, 0x31, 0x01, 0x02}};
    session->issuerCount = 2;
    session->issuers = static_cast<CRYPT_DATA_BLOB *>(KvSUPAllocZeroMemory(2 * sizeof(CRYPT_DATA_BLOB)));
    for (DWORD i = 0; i < 2; ++i) {
        session->issuers[i].cbData = static_cast<DWORD>(names[i].size());
        session->issuers[i].pbData = static_cast<BYTE *>(KvSUPAllocMemory(names[i].size()));
        std::memcpy(session->issuers[i].pbData, names[i].data(), names[i].size());
    }
    SecPkgContext_IssuerListInfoEx issuers{};
    ASSERT_EQ(table->QueryContextAttributesA(&live.handle, SECPKG_ATTR_ISSUER_LIST_EX, &issuers), SEC_E_OK);
    ASSERT_EQ(issuers.cIssuers, 2u);
    for (DWORD i = 0; i < 2; ++i)
        EXPECT_EQ(
            std::vector<BYTE>(issuers.aIssuers[i].pbData, issuers.aIssuers[i].pbData + issuers.aIssuers[i].cbData),
            names[i]);
    table->FreeContextBuffer(issuers.aIssuers);
}

TEST(Attributes, CredentialsAttributes) {
    PSecurityFunctionTableA table = InitSecurityInterfaceA();
    for (bool server : {false, true}) {
        KvSSPCredentials *credentials = BareCredentials(64, server);
        credentials->configuredProtocols = 0xFFF;
        RegisterCredentialsHandle(credentials);
        CredHandle handle = {0, reinterpret_cast<ULONG_PTR>(credentials)};
        SecPkgCred_SupportedProtocols protocols{};
        ASSERT_EQ(table->QueryCredentialsAttributesA(&handle, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &protocols), SEC_E_OK);
        EXPECT_EQ(protocols.grbitProtocol, server ? 0x540u : 0xA80u);
        SecPkgCred_SupportedAlgs algs{};
        ASSERT_EQ(KvQueryCredentialsAttributesW(&handle, SECPKG_ATTR_SUPPORTED_ALGS, &algs), SEC_E_OK);
        ASSERT_EQ(algs.cSupportedAlgs, 11u);
        EXPECT_EQ(std::vector<ALG_ID>(algs.palgSupportedAlgs, algs.palgSupportedAlgs + 11),
                  std::vector<ALG_ID>(
                      {0x661E, 0x6631, 0x6630, 0x801E, 0x8021, 0x801F, 0x803D, 0x803C, 0x2E23, 0x2E49, 0x2E3D}));
        table->FreeContextBuffer(algs.palgSupportedAlgs);
        SecPkgCred_CipherStrengths strengths{};
        ASSERT_EQ(table->QueryCredentialsAttributesA(&handle, SECPKG_ATTR_CIPHER_STRENGTHS, &strengths), SEC_E_OK);
        EXPECT_EQ(strengths.dwMinimumCipherStrength, 256u);
        EXPECT_EQ(strengths.dwMaximumCipherStrength, 256u);
        EXPECT_EQ(table->QueryCredentialsAttributesA(&handle, SECPKG_ATTR_NAMES, &strengths),
                  SEC_E_UNSUPPORTED_FUNCTION);
        UnregisterCredentialsHandle(credentials);
        KvDeleteKvSSPCredentials(credentials, TRUE);
    }
}

}  // namespace
