// Our TLS server beside `openssl s_server` with the GOST engine, and our client beside libssl with the engine (in
// this process), in the same run: full handshakes per second of each client against each server, resumed handshakes
// of libssl over 0xC100, and the rate of a 64 MiB body downloaded through an established connection (timed from its
// first byte to its end, so neither the handshake nor the server's making of the body counts); beside them the
// engine's ciphers alone and our record protection alone over 16 KiB records (one record a call, sixteen a call, and
// its cipher and MAC apart), and the cost of renewing the record keys of the CTR_OMAC suites' key tree, ours and the
// engine's per-record key tree in this process.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <random/prsg.h>
#include <support/registry.h>
#include <support/sandbox.h>

#include "carrier_standin.h"
#include "cms/pfx.h"
#include "handshake.h"
#include "made_up_session.h"
#include "package.h"
#include "records.h"
#include "provider/provider.h"
#include "srv_identity.h"
#include "ssp_testing.h"
#include "sspkv.h"
#include "tls_driver.h"
#include "tls_peer.h"
#include "tls_server_driver.h"

namespace {

constexpr size_t kSrbBody = size_t{64} << 20;

enum SrbKey { kSrbGost256, kSrbGost512, kSrbRsa };
struct SrbSuite {
    unsigned id;
    const char *opensslName;
    SrbKey key;  // the server's
};
// By the benchmarks' "suite" argument.
const SrbSuite kSrbSuites[] = {{0xC100, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", kSrbGost256},
                               {0xC101, "GOST2012-MAGMA-MAGMAOMAC", kSrbGost256},
                               {0xFF85, "LEGACY-GOST2012-GOST8912-GOST8912", kSrbGost256},
                               {0x002F, "AES128-SHA", kSrbRsa},
                               {0xC100, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", kSrbGost512}};

// Our keys are made exportable so that s_server can be given the very keys and certificates our server uses: they
// leave in a PKCS#12 file that `openssl pkcs12` reads with the engine.
const ssp_testing::SrvKeyKind kSrbRsaKind{PROV_RSA_AES, "1.2.840.113549.1.1.11", (2048u << 16) | CRYPT_EXPORTABLE};
const ssp_testing::SrvKeyKind kSrbGost256Kind{PROV_GOST_2012_256, "1.2.643.7.1.1.3.2", CRYPT_EXPORTABLE};
const ssp_testing::SrvKeyKind kSrbGost512Kind{PROV_GOST_2012_512, "1.2.643.7.1.1.3.3", CRYPT_EXPORTABLE};

// Writes an identity's key and certificate as the PEM files <stem>.key and <stem>.pem in the folder, through our
// PKCS#12 export and `openssl pkcs12`.
bool SrbWritePem(PCCERT_CONTEXT certificate, const std::string &container, DWORD providerType,
                 const std::string &folder, const std::string &stem) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CRYPT_DATA_BLOB blob{};
    std::vector<BYTE> file;
    // The export finds the key by the container the certificate names.
    std::wstring name(container.begin(), container.end());
    CRYPT_KEY_PROV_INFO holder{name.data(), nullptr, providerType, 0, 0, nullptr, AT_KEYEXCHANGE};
    PCCERT_CONTEXT added = nullptr;
    bool ok = store != nullptr &&
              CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_ALWAYS, &added) != FALSE &&
              CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &holder) != FALSE &&
              PFXExportCertStore(store, &blob, L"bench", EXPORT_PRIVATE_KEYS) != FALSE;
    if (added != nullptr) CertFreeCertificateContext(added);
    if (ok) {
        file.resize(blob.cbData);
        blob.pbData = file.data();
        ok = PFXExportCertStore(store, &blob, L"bench", EXPORT_PRIVATE_KEYS) != FALSE;
        file.resize(blob.cbData);
    }
    if (store != nullptr) CertCloseStore(store, 0);
    if (!ok) return false;
    std::ofstream(folder + "/" + stem + ".p12", std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    std::string printed;
    for (const auto &[part, suffix] : {std::pair{"-nokeys", ".pem"}, std::pair{"-nocerts", ".key"}})
        if (tls_peer::RunClient(
                folder, "openssl",
                {"pkcs12", "-in", stem + ".p12", "-passin", "pass:bench", "-noenc", part, "-out", stem + suffix}, "",
                &printed) != 0)
            return false;
    return true;
}

// The working tree, our server's identities and one server of ours per suite, the s_server serving the same
// suites with the engine, and the libssl client's context; made on first use.
struct SrbSetting {
    std::string base = std::filesystem::temp_directory_path() / "zt-tls-server-bench-XXXXXX";
    std::string served;
    std::unique_ptr<ssp_testing::SrvIdentity> identities[3];
    std::map<const SrbSuite *, std::unique_ptr<ssp_testing::SrvCredentials>> credentials;
    std::map<const SrbSuite *, std::unique_ptr<ssp_testing::TlsServer>> ours;
    std::map<const SrbSuite *, int> ourPorts;
    // s_server by suite, each serving that suite only, on the key the suite names.
    std::unique_ptr<tls_peer::Server> peers[std::size(kSrbSuites)];
    SSL_CTX *client = nullptr;
    std::string failure;

    SrbSetting() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        // The provider reads the GR 34.12 switch when it starts, so it is set before the first provider call; the
        // PKCS#12 export reads its switch for GOST algorithms throughout once.
        if (support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0 ||
            support_registry_put_long("\\config\\Parameters\\forceTC26PFX", 1) != 0 ||
            KvCSP_GetFunctionTable() == nullptr) {
            failure = "the provider did not start";
            return;
        }
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        const ssp_testing::SrvKeyKind *kinds[] = {&kSrbGost256Kind, &kSrbGost512Kind, &kSrbRsaKind};
        for (int key = kSrbGost256; key <= kSrbRsa; ++key) {
            identities[key] = std::make_unique<ssp_testing::SrvIdentity>(*kinds[key], "srb-" + std::to_string(key));
            if (identities[key]->certificate() == nullptr) {
                failure = "no server identity";
                return;
            }
        }
        served = base + "/served";
        std::filesystem::create_directories(served + "/bytes");
        // s_server -WWW answers the same path our server answers with a body of that length.
        std::ofstream(served + "/bytes/" + std::to_string(kSrbBody), std::ios::binary) << std::string(kSrbBody, 'b');
        if (!tls_peer::GostEngineLoads(served)) {
            failure = "no OpenSSL GOST engine";
            return;
        }
        const char *stems[] = {"gost", "gost512", "rsa"};
        for (int key = kSrbGost256; key <= kSrbRsa; ++key) {
            if (!SrbWritePem(identities[key]->certificate(), "srb-" + std::to_string(key), kinds[key]->providerType,
                             served, stems[key])) {
                failure = "our keys did not export";
                return;
            }
        }
        for (size_t index = 0; index < std::size(kSrbSuites); ++index) {
            const SrbSuite &suite = kSrbSuites[index];
            const std::string stem = stems[suite.key];
            peers[index] = std::make_unique<tls_peer::Server>(
                served,
                std::vector<std::string>{"-cert", stem + ".pem", "-key", stem + ".key", "-cipher",
                                         std::string(suite.opensslName) + ":@SECLEVEL=0", "-no_tls1_3", "-WWW"});
            if (peers[index]->port() == 0) failure = "s_server did not start";
        }
        // The engine comes into this process through the same configuration the children get.
        if (!failure.empty() || CONF_modules_load_file(tls_peer::WriteGostConfig(served).c_str(), nullptr, 0) <= 0) {
            failure = "s_server or the engine did not start";
            return;
        }
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT);
    }
    ~SrbSetting() {
        ours.clear();
        for (auto &peer : peers) peer.reset();
        SSL_CTX_free(client);
        std::filesystem::remove_all(base);
    }

    // Our server for the suite (it serves until the process ends); 0 when it did not start.
    int ourPort(const SrbSuite &suite) {
        if (ourPorts.count(&suite) == 0) {
            auto &held = credentials[&suite];
            held = std::make_unique<ssp_testing::SrvCredentials>(
                std::vector<PCCERT_CONTEXT>{identities[suite.key]->certificate()}, SP_PROT_TLS1_2_SERVER, suite.id);
            int port = 0;
            if (held->status() == SEC_E_OK) {
                auto &server = ours[&suite];
                server = std::make_unique<ssp_testing::TlsServer>(held->handle(), ssp_testing::kSrvRequest, 1 << 30);
                port = server->start();
            }
            ourPorts[&suite] = port;
        }
        return ourPorts[&suite];
    }
};

SrbSetting &SrbSet() {
    static SrbSetting made;
    return made;
}

int SrbConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One libssl connection: the handshake (resuming the session given), then the body when asked for; the bytes
// of the answer and the seconds from its first byte to its end.
struct SrbOutcome {
    bool ok = false;
    size_t bytes = 0;
    double seconds = 0;
};
SrbOutcome SrbLibsslFetch(int port, const SrbSuite &suite, SSL_SESSION **session, bool body) {
    SrbOutcome outcome;
    const int fd = SrbConnect(port);
    if (fd < 0) return outcome;
    SSL *ssl = SSL_new(SrbSet().client);
    SSL_set_cipher_list(ssl, (std::string(suite.opensslName) + ":@SECLEVEL=0").c_str());
    SSL_set_fd(ssl, fd);
    if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
    outcome.ok = SSL_connect(ssl) == 1 && (session == nullptr || *session == nullptr || SSL_session_reused(ssl));
    if (outcome.ok && session != nullptr && *session == nullptr) *session = SSL_get1_session(ssl);
    if (outcome.ok && body) {
        const std::string request = "GET /bytes/" + std::to_string(kSrbBody) + " HTTP/1.0\r\n\r\n";
        outcome.ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
        std::vector<char> buffer(1 << 16);
        std::chrono::steady_clock::time_point first;
        int n;
        while (outcome.ok && (n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
            if (outcome.bytes == 0) first = std::chrono::steady_clock::now();
            outcome.bytes += static_cast<size_t>(n);
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        outcome.ok = outcome.bytes >= kSrbBody;
    }
    if (outcome.ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return outcome;
}

void SrbCountHandshakes(benchmark::State &state) {
    state.counters["handshakes"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The server the "server" argument names: 0 ours, 1 s_server.
int SrbPort(benchmark::State &state, const SrbSuite &suite) {
    SrbSetting &set = SrbSet();
    if (!set.failure.empty()) {
        state.SkipWithError(set.failure.c_str());
        return 0;
    }
    const int port = state.range(1) == 0 ? set.ourPort(suite) : set.peers[state.range(0)]->port();
    if (port == 0) state.SkipWithError("the server did not start");
    return port;
}

void BM_LibsslHandshake(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    const int port = SrbPort(state, suite);
    if (port == 0) return;
    for (auto _ : state)
        if (!SrbLibsslFetch(port, suite, nullptr, false).ok) {
            state.SkipWithError("the handshake failed");
            return;
        }
    SrbCountHandshakes(state);
}

void BM_LibsslResumedHandshake(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    const int port = SrbPort(state, suite);
    if (port == 0) return;
    SSL_SESSION *session = nullptr;
    if (!SrbLibsslFetch(port, suite, &session, false).ok || session == nullptr) {
        state.SkipWithError("the first handshake failed");
        return;
    }
    for (auto _ : state)
        if (!SrbLibsslFetch(port, suite, &session, false).ok) {
            state.SkipWithError("the handshake failed");
            break;
        }
    SSL_SESSION_free(session);
    SrbCountHandshakes(state);
}

// CPU seconds: of this thread, of this process, of another process by its id (0 when it cannot be read).
double SrbCpu(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double SrbCpuOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU each end of a download spends, as rates of the bytes moved: the client is this thread; the server is
// s_server's process (all of it), or the time our server's thread spends sending the answer (its records'
// protection and their writes; not its making of the body). On a loaded machine, or where one end waits on the
// other, these tell each end's own cost apart from the wall rate the slower end sets.
struct SrbCpuMeter {
    int pid = 0;
    const ssp_testing::TlsServer *ours = nullptr;
    double thread = 0, server = 0, clientSeconds = 0, serverSeconds = 0;
    explicit SrbCpuMeter(benchmark::State &state) {
        const SrbSuite &suite = kSrbSuites[state.range(0)];
        if (state.range(1) != 0)
            pid = SrbSet().peers[state.range(0)]->pid();
        else if (SrbSet().ours.count(&suite) != 0)
            ours = SrbSet().ours[&suite].get();
    }
    double Server() const { return ours != nullptr ? ours->sendingSeconds() : pid > 0 ? SrbCpuOf(pid) : 0; }
    void Start() {
        thread = SrbCpu(CLOCK_THREAD_CPUTIME_ID);
        server = Server();
    }
    void Stop() {
        clientSeconds += SrbCpu(CLOCK_THREAD_CPUTIME_ID) - thread;
        serverSeconds += Server() - server;
    }
    void Report(benchmark::State &state, size_t bytes) const {
        const double megabytes = static_cast<double>(bytes) / (1 << 20);
        if (clientSeconds > 0) state.counters["client_cpu_MiBps"] = megabytes / clientSeconds;
        if (serverSeconds > 0) state.counters["server_cpu_MiBps"] = megabytes / serverSeconds;
    }
};

void BM_LibsslDownload(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    const int port = SrbPort(state, suite);
    if (port == 0) return;
    size_t bytes = 0;
    SrbCpuMeter meter(state);
    for (auto _ : state) {
        meter.Start();
        const SrbOutcome outcome = SrbLibsslFetch(port, suite, nullptr, true);
        meter.Stop();
        if (!outcome.ok) {
            state.SkipWithError("the download failed");
            return;
        }
        state.SetIterationTime(outcome.seconds);
        bytes += outcome.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    meter.Report(state, bytes);
}

// Our client: a full handshake on fresh client credentials each time.
void BM_OurHandshake(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    const int port = SrbPort(state, suite);
    if (port == 0) return;
    for (auto _ : state) {
        ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
        if (!client.connect(port) || client.handshake("localhost") != SEC_E_OK) {
            state.SkipWithError("the handshake failed");
            return;
        }
        client.shutdown();
    }
    SrbCountHandshakes(state);
}

// Our client downloading, timed from the first bytes received to the end.
void BM_OurDownload(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    const int port = SrbPort(state, suite);
    if (port == 0) return;
    const std::string request = "GET /bytes/" + std::to_string(kSrbBody) + " HTTP/1.0\r\n\r\n";
    size_t bytes = 0;
    SrbCpuMeter meter(state);
    for (auto _ : state) {
        meter.Start();
        ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
        if (!client.connect(port) || client.handshake("localhost") != SEC_E_OK ||
            client.send(ssp_testing::Bytes(request.begin(), request.end())) != SEC_E_OK) {
            state.SkipWithError("the request failed");
            return;
        }
        std::chrono::steady_clock::time_point first;
        bool started = false;
        client.onReceive = [&](ssp_testing::Bytes &) {
            if (!started) first = std::chrono::steady_clock::now();
            started = true;
        };
        // The answer is taken a piece at a time and dropped, so that the client holds a constant amount.
        ssp_testing::Bytes piece;
        size_t received = 0;
        do {
            piece.clear();
            // The server's close_notify ends the last piece.
            const SECURITY_STATUS status = client.receiveAll(&piece, size_t{1} << 20);
            received += piece.size();
            if (status != SEC_E_OK) break;
        } while (!piece.empty());
        if (received < kSrbBody) {
            state.SkipWithError("the download failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count());
        meter.Stop();
        bytes += received;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    meter.Report(state, bytes);
}

// A writer of the client's records on a TLS 1.2 session of a CTR_OMAC suite with a fresh key block, made on our
// provider the way a handshake leaves it.
struct SrbTreeWriter {
    CredHandle handle{};
    zt::ssp::KvSSPContext *context = nullptr;
    explicit SrbTreeWriter(unsigned suiteId) {
        SCHANNEL_CRED data = {};
        data.dwVersion = 4;
        data.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        if (ssp_testing::Table()->AcquireCredentialsHandleA(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr, &data,
                                                            nullptr, nullptr, &handle, nullptr) != SEC_E_OK)
            return;
        auto *credentials = reinterpret_cast<zt::ssp::KvSSPCredentials *>(handle.dwUpper);
        context = zt::ssp::KvCreateSecurityContext(credentials, FALSE, nullptr, TRUE);
        if (context == nullptr) return;
        if (!ssp_testing::KeyMadeUpSession(credentials, context, static_cast<WORD>(suiteId), false)) {
            zt::ssp::KvDeleteKvSSPContext(context);
            context = nullptr;
        }
    }
    ~SrbTreeWriter() {
        if (context != nullptr) zt::ssp::KvDeleteKvSSPContext(context);
        ssp_testing::Table()->FreeCredentialsHandle(&handle);
    }
    // Moves the write direction to the record before `sequence` (the tree of that record in place), so that the
    // next renewal is the one `sequence` makes.
    bool Before(uint64_t sequence) {
        zt::ssp::SetRecordSequence(context, TRUE, sequence - 1);
        return zt::ssp::update_russian_keys(context, TRUE) == SEC_E_OK;
    }
    void Put(uint64_t sequence) {
        for (int i = 0; i < 8; ++i) context->writeSequence[i] = static_cast<BYTE>(sequence >> (8 * (7 - i)));
    }
};

// Ours: the renewal record `record` makes on its way into the tree (record 64 renews the work keys and the MAC
// object only; 2^32 of 0xC100 and 2^38 of 0xC101 renew all three levels).
void BM_KeyTreeRenewal(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    const uint64_t record = static_cast<uint64_t>(state.range(1));
    if (!SrbSet().failure.empty()) {
        state.SkipWithError(SrbSet().failure.c_str());
        return;
    }
    SrbTreeWriter writer(suite.id);
    if (writer.context == nullptr || !writer.Before(record)) {
        state.SkipWithError("no key tree");
        return;
    }
    for (auto _ : state) {
        writer.Put(record);
        if (zt::ssp::update_russian_keys(writer.context, TRUE) != SEC_E_OK) {
            state.SkipWithError("the renewal failed");
            return;
        }
    }
}

// The engine's: the TLSTREE step libssl runs before each record of these suites (all three levels of both the
// cipher and the MAC key, then their key schedules).
void BM_KeyTreeEngine(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    if (!SrbSet().failure.empty()) {
        state.SkipWithError(SrbSet().failure.c_str());
        return;
    }
    const EVP_CIPHER *cipher =
        EVP_get_cipherbyname(suite.id == 0xC100 ? "kuznyechik-ctr-acpkm-omac" : "magma-ctr-acpkm-omac");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> key(cipher != nullptr ? EVP_CIPHER_get_key_length(cipher) : 0, 0x5A),
        iv(cipher != nullptr ? EVP_CIPHER_get_iv_length(cipher) : 0, 0x21);
    if (cipher == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) != 1) {
        state.SkipWithError("the engine has no CTR_OMAC cipher");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    uint64_t record = 64;
    unsigned char sequence[8];
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) sequence[i] = static_cast<unsigned char>(record >> (8 * (7 - i)));
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_TLSTREE, 0, sequence) <= 0) {
            state.SkipWithError("the engine refused its key tree");
            break;
        }
        ++record;
    }
    EVP_CIPHER_CTX_free(ctx);
}

// The engine's cipher of a suite alone (in this process, loaded with the GOST engine), over 16 KiB records: the
// rate our records are held against.
const char *const kSrbEngineCiphers[] = {"kuznyechik-ctr-acpkm", "magma-ctr-acpkm", "gost89-cnt"};

void BM_EngineCipher(benchmark::State &state) {
    const SrbSuite &suite = kSrbSuites[state.range(0)];
    if (SrbPort(state, suite) == 0) return;  // the engine is loaded with the servers
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(kSrbEngineCiphers[state.range(0)]);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    const std::vector<unsigned char> key(32, 0x5A), iv(16, 0);
    if (cipher == nullptr || EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) != 1) {
        EVP_CIPHER_CTX_free(context);
        state.SkipWithError("the engine's cipher is not there");
        return;
    }
    std::vector<unsigned char> record(16384, 0x33), out(16384 + 64);
    for (auto _ : state) {
        int length = 0;
        if (EVP_EncryptUpdate(context, out.data(), &length, record.data(), static_cast<int>(record.size())) != 1) {
            state.SkipWithError("the encryption failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

// Our client connected to our server over the suite, and its stream sizes; false when that failed.
bool SrbConnected(benchmark::State &state, ssp_testing::TlsDriver &client, SecPkgContext_StreamSizes *sizes) {
    const int port = SrbPort(state, kSrbSuites[state.range(0)]);
    if (port == 0) return false;
    if (!client.connect(port) || client.handshake("localhost") != SEC_E_OK ||
        ssp_testing::Table()->QueryContextAttributesA(&client.context(), SECPKG_ATTR_STREAM_SIZES, sizes) != SEC_E_OK) {
        state.SkipWithError("the handshake failed");
        return false;
    }
    return true;
}

// Our EncryptMessage of 16 KiB records (cipher, MAC and the key tree's renewals) on a connection to our server;
// the records are made, not sent.
void BM_OurRecordEncrypt(benchmark::State &state) {
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    SecPkgContext_StreamSizes sizes{};
    if (!SrbConnected(state, client, &sizes)) return;
    const unsigned long length = std::min<unsigned long>(16384, sizes.cbMaximumMessage);
    std::vector<unsigned char> record(sizes.cbHeader + length + sizes.cbTrailer, 0x33);
    for (auto _ : state) {
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                                {length, SECBUFFER_DATA, record.data() + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + length},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        if (ssp_testing::Table()->EncryptMessage(&client.context(), 0, &message, 0) != SEC_E_OK) {
            state.SkipWithError("EncryptMessage failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

// Our EncryptMessage of sixteen 16 KiB records in one call, as a sender hands a large write over: the CTR_OMAC
// suites protect the records under one work key side by side; the others record by record.
void BM_OurRecordsEncrypt(benchmark::State &state) {
    constexpr size_t kRecords = 16;
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    SecPkgContext_StreamSizes sizes{};
    if (!SrbConnected(state, client, &sizes)) return;
    const unsigned long length = std::min<unsigned long>(16384, sizes.cbMaximumMessage);
    const size_t room = sizes.cbHeader + length + sizes.cbTrailer;
    std::vector<unsigned char> records(room * kRecords, 0x33);
    for (auto _ : state) {
        SecBuffer buffers[3 * kRecords + 1];
        for (size_t i = 0; i < kRecords; ++i) {
            unsigned char *record = records.data() + i * room;
            buffers[3 * i] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
            buffers[3 * i + 1] = {length, SECBUFFER_DATA, record + sizes.cbHeader};
            buffers[3 * i + 2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + length};
        }
        buffers[3 * kRecords] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc message{SECBUFFER_VERSION, 3 * kRecords + 1, buffers};
        if (ssp_testing::Table()->EncryptMessage(&client.context(), 0, &message, 0) != SEC_E_OK) {
            state.SkipWithError("EncryptMessage failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords * length));
}

// The provider's packet-mode call alone (cipher and MAC of a 16 KiB record in one call) on the connection's own
// write key and MAC, without the package's record work or the key tree around it.
void BM_ProviderPacketEncrypt(benchmark::State &state) {
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    SecPkgContext_StreamSizes sizes{};
    if (!SrbConnected(state, client, &sizes)) return;
    const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(client.context().dwUpper);
    const zt::ssp::CipherSuite *suite = context->writeSuite;
    BYTE sequence[8] = {}, header[5] = {23, 3, 3, 0x40, 0};
    std::vector<BYTE> data(16384, 0x33), trailer(suite->macSize);
    for (auto _ : state) {
        zt::ssp::PacketPart parts[4] = {
            {sequence, 8}, {header, 5}, {data.data(), data.size()}, {trailer.data(), trailer.size()}};
        DWORD total = static_cast<DWORD>(13 + data.size() + trailer.size());
        if (!CryptEncrypt(context->writeKey, context->writeMac, suite->continuingStream == 0,
                          zt::ssp::PacketFlags(suite), reinterpret_cast<BYTE *>(parts), &total, 4)) {
            state.SkipWithError("the packet call failed");
            break;
        }
        zt::ssp::IncrementSequence(sequence);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

// The two halves of the packet call apart, on copies of the connection's write key and MAC (part 0: the
// record's cipher alone, part 1: its MAC alone over the same 16 KiB): where the record's time goes. For the
// CTR_OMAC suites the counter mode runs its blocks side by side while the MAC waits on each block in turn, so
// the MAC half is the bound that lanes over several records would lift.
void BM_ProviderRecordParts(benchmark::State &state) {
    ssp_testing::TlsDriver client(SP_PROT_TLS1_2_CLIENT);
    SecPkgContext_StreamSizes sizes{};
    if (!SrbConnected(state, client, &sizes)) return;
    const auto *context = reinterpret_cast<const zt::ssp::KvSSPContext *>(client.context().dwUpper);
    HCRYPTKEY key = 0;
    HCRYPTHASH mac = 0;
    if (!CryptDuplicateKey(context->writeKey, nullptr, 0, &key) ||
        !CryptDuplicateHash(context->writeMac, nullptr, 0, &mac)) {
        if (key != 0) CryptDestroyKey(key);
        state.SkipWithError("the write key or MAC could not be copied");
        return;
    }
    std::vector<BYTE> data(16384, 0x33);
    const bool cipher = state.range(2) == 0;
    for (auto _ : state) {
        DWORD length = static_cast<DWORD>(data.size());
        if (cipher ? !CryptEncrypt(key, 0, FALSE, 0, data.data(), &length, length)
                   : !CryptHashData(mac, data.data(), length, 0)) {
            state.SkipWithError("the call failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    CryptDestroyHash(mac);
    CryptDestroyKey(key);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

}  // namespace

// suite: 0 is 0xC100, 1 is 0xC101, 2 is 0xFF85, 3 is 0x002F, 4 is 0xC100 on a 512-bit key (the others' GOST
// keys are 256-bit); server: 0 is ours, 1 is s_server.
BENCHMARK(BM_LibsslHandshake)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"suite", "server"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibsslResumedHandshake)
    ->ArgsProduct({{0}, {0, 1}})
    ->ArgNames({"suite", "server"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurHandshake)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"suite", "server"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibsslDownload)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"suite", "server"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurDownload)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"suite", "server"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// suite as above (0 or 1); record: the sequence number whose renewal is timed.
BENCHMARK(BM_KeyTreeRenewal)
    ->Args({0, 64})
    ->Args({0, int64_t{1} << 32})
    ->Args({1, 4096})
    ->Args({1, int64_t{1} << 38})
    ->ArgNames({"suite", "record"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyTreeEngine)->Arg(0)->Arg(1)->ArgName("suite")->Unit(benchmark::kMicrosecond);
// suite: 0 is 0xC100, 1 is 0xC101, 2 is 0xFF85 (the servers' argument only picks where our client connects).
BENCHMARK(BM_EngineCipher)->ArgsProduct({{0, 1, 2}, {0}})->ArgNames({"suite", "server"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurRecordEncrypt)
    ->ArgsProduct({{0, 1, 2}, {0}})
    ->ArgNames({"suite", "server"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurRecordsEncrypt)
    ->ArgsProduct({{0, 1, 2}, {0}})
    ->ArgNames({"suite", "server"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderPacketEncrypt)
    ->ArgsProduct({{0, 1, 2}, {0}})
    ->ArgNames({"suite", "server"})
    ->Unit(benchmark::kMicrosecond);
// suite as for the records; part: 0 the cipher alone, 1 the MAC alone.
BENCHMARK(BM_ProviderRecordParts)
    ->ArgsProduct({{0, 1, 2}, {0}, {0, 1}})
    ->ArgNames({"suite", "server", "part"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
