// File-backed and system stores: the machine's root store taking the service root, the user's Root over
// his file and the machine's, the user's confirmation, files in the store format, PKCS#7, PEM, DER and
// base64, damaged files left as they are, write-back through a temporary file, several writers of one
// file in one process and in several, resynchronisation, files a user may not write or read, and the
// enumeration of system stores and their locations.
//
// Other processes are copies of this binary running StoreFilesPeer.Run with a command in ZT_STORE_PEER,
// in the same working tree (ZT_CAPI_PEER_TREE).
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <random/screen.h>
#include <support/lasterror.h>
#include <support/modules.h>
#include <support/paths.h>
#include <support/registry.h>
#include <support/sandbox.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "cs_file.h"
#include "fresh_process.h"
#include "store_files.h"
#include "store_testing.h"
#include "zovivira/capi.h"

namespace store_files_test {

using namespace store_testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

using Names = std::vector<std::string>;

constexpr char kPeerCommand[] = "ZT_STORE_PEER";
constexpr char kPeerTree[] = "ZT_CAPI_PEER_TREE";

Bytes read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string &path, const std::string &text) { write_file(path, Bytes(text.begin(), text.end())); }

std::string stores_folder(bool machine) {
    std::string folder;
    EXPECT_TRUE(zt::capi::StoreDirectory(machine, folder));
    return folder;
}

DWORD location(bool machine) { return machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER; }

HCERTSTORE open_system(const char *name, bool machine, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, flags | location(machine), name);
}

HCERTSTORE open_file_name(const std::string &path, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEncoding, 0, flags, path.c_str());
}

bool add_bytes(HCERTSTORE store, const Bytes &der, DWORD disposition = CERT_STORE_ADD_REPLACE_EXISTING) {
    return CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()), disposition,
                                            nullptr) != FALSE;
}

// The DER of every certificate a store enumerates, in order.
std::vector<Bytes> certificate_bytes(HCERTSTORE store) {
    std::vector<Bytes> out;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    return out;
}

bool holds(HCERTSTORE store, const Bytes &der) {
    const auto all = certificate_bytes(store);
    return std::find(all.begin(), all.end(), der) != all.end();
}

// The user's answers to the engine's messages while it lives, with the records it was shown.
class Screen {
public:
    explicit Screen(DWORD answer) : answer_(answer) {
        current = this;
        const ENGINE_SCREEN_HOOKS hooks{Display, nullptr, nullptr, nullptr};
        previous_ = KvSetEngineScreenHooks(&hooks);
        // The engine's entry point, found where the user-interface library is not installed.
        support_register_builtin_symbol("KvDisplayMessageEx", reinterpret_cast<void *>(&KvDisplayMessageEx));
    }
    ~Screen() {
        KvSetEngineScreenHooks(&previous_);
        current = nullptr;
    }
    DWORD answer_;
    std::vector<std::pair<uint16_t, std::string>> shown;

private:
    static DWORD Display(const KV_MESSAGE_RECORD *record) {
        current->shown.emplace_back(record->style, record->text);
        return current->answer_;
    }
    static inline Screen *current = nullptr;
    ENGINE_SCREEN_HOOKS previous_{};
};

// A store file in the format by hand: the header, certificate groups, the end element.
Bytes store_file_of(const std::vector<Bytes> &certificates) {
    Bytes out = {0, 0, 0, 0, 'C', 'E', 'R', 'T'};
    auto word = [&](DWORD w) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(w >> (8 * i)));
    };
    for (const Bytes &der : certificates) {
        word(32);
        word(1);
        word(static_cast<DWORD>(der.size()));
        out.insert(out.end(), der.begin(), der.end());
    }
    out.insert(out.end(), 12, 0);
    return out;
}

std::string run_openssl(const std::string &arguments) {
    std::string output;
    FILE *pipe = popen(("openssl " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Self-signed certificates of distinct subjects under one P-256 key, made with OpenSSL.
std::vector<Bytes> make_certificates(int count) {
    std::vector<Bytes> out;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    for (int i = 0; i < count; ++i) {
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
        auto *name = X509_get_subject_name(x);
        const std::string cn = "store peer " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        unsigned char *der = nullptr;
        const int length = i2d_X509(x, &der);
        out.emplace_back(der, der + length);
        OPENSSL_free(der);
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return out;
}

// --- Peers: copies of this binary in the same working tree ---

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, '\n');) out.push_back(word);
    return out;
}

pid_t start_peer(const std::vector<std::string> &command) {
    std::string joined;
    for (const std::string &word : command) joined += word + "\n";
    const std::string tree = getenv(SUPPORT_BASE_DIR_ENV);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv(kPeerCommand, joined.c_str(), 1);
        setenv(kPeerTree, tree.c_str(), 1);
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=StoreFilesPeer.Run";
        char *const argv[] = {self, filter, nullptr};
        execv(self, argv);
        _exit(127);
    }
    return child;
}

int wait_peer(pid_t peer) {
    int status = 0;
    if (waitpid(peer, &status, 0) != peer) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_peer(const std::vector<std::string> &command) { return wait_peer(start_peer(command)); }

void wait_for_file(const std::string &path) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string the_gate;
[[noreturn]] void pause_forever() {
    write_text(the_gate, "paused");
    for (;;) pause();
}

// The commands: nobody <readable> <hidden> <der> (checks as user 65534); add <user|machine> <name> <der files>; hold (the same, kept open until a gate file
// appears); list <user|machine> <name> <out>; delete <user|machine> <name> <der>; pause-add <path> <der>
// <gate> (a file-name store whose write-back stops before its rename).
int peer_main(const std::vector<std::string> &args) {
    if (args.size() < 3) return 2;
    const std::string &verb = args[0];
    if (verb == "pause-add") {
        the_gate = args[3];
        zt::capi::SetReplacePauseHook(pause_forever);
        HCERTSTORE store = open_file_name(args[1]);
        if (store == nullptr || !add_bytes(store, read_file(args[2]))) return 3;
        CertCloseStore(store, 0);
        return 4;  // never reached: the test kills the peer in its pause
    }
    if (verb == "nobody") {
        // A file the user cannot write opens read-only and refuses adds; one he cannot read fails with 5.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        HCERTSTORE store = open_file_name(args[1]);
        if (store == nullptr) {
            fprintf(stderr, "open as 65534: 0x%x\n", GetLastError());
            return 11;
        }
        SetLastError(0);
        if (add_bytes(store, read_file(args[3])) || GetLastError() != static_cast<DWORD>(E_ACCESSDENIED)) return 12;
        if (!CertCloseStore(store, 0)) return 13;
        if (open_file_name(args[2]) != nullptr || GetLastError() != ERROR_ACCESS_DENIED) return 14;
        return 0;
    }
    const bool machine = args[1] == "machine";
    HCERTSTORE store = open_system(args[2].c_str(), machine);
    if (store == nullptr) return 3;
    int rc = 0;
    if (verb == "add" || verb == "hold") {
        const size_t last = verb == "hold" ? args.size() - 1 : args.size();
        for (size_t i = 3; i < last; ++i)
            if (!add_bytes(store, read_file(args[i]))) rc = 4;
        if (verb == "hold") {
            write_text(args.back() + ".ready", "ready");
            wait_for_file(args.back());
        }
    } else if (verb == "list") {
        std::ofstream out(args[3]);
        for (const Bytes &der : certificate_bytes(store)) {
            for (BYTE b : der) out << static_cast<char>(b);
            out << "\n----\n";
        }
    } else if (verb == "delete") {
        const Bytes der = read_file(args[3]);
        PCCERT_CONTEXT found = nullptr;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
            if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der)
                found = CertDuplicateCertificateContext(c);
        if (found == nullptr || !CertDeleteCertificateFromStore(found)) rc = 5;
    } else {
        rc = 2;
    }
    if (!CertCloseStore(store, 0)) rc = 6;
    return rc;
}

// What a peer's list wrote: the DER of each certificate.
std::vector<Bytes> listed(const std::string &path) {
    const Bytes all = read_file(path);
    const std::string text(all.begin(), all.end());
    std::vector<Bytes> out;
    for (size_t at = 0, end; (end = text.find("\n----\n", at)) != std::string::npos; at = end + 6)
        out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(end));
    return out;
}

std::string save_der(const std::string &folder, const std::string &name, const Bytes &der) {
    const std::string path = folder + "/" + name;
    write_file(path, der);
    return path;
}

std::string scratch_folder() {
    std::string base = std::string(getenv(SUPPORT_BASE_DIR_ENV)) + "/scratch-XXXXXX";
    EXPECT_NE(mkdtemp(base.data()), nullptr);
    return base;
}

}  // namespace

TEST(StoreFilesPeer, Run) {
    const char *command = getenv(kPeerCommand);
    if (command == nullptr) GTEST_SKIP() << "runs only as another process of the store tests";
    std::fflush(nullptr);
    _exit(peer_main(split(command)));
}

TEST(StoreFiles, TheMachineRootTakesTheServiceRootWithoutAQuestionAndKeepsIt) {
    RunInFreshProcess([] {
        Screen screen(SCARD_W_CANCELLED_BY_USER);
        const Bytes root = capi_testing::read_x509_vector("rfc9215-256-testparam-cert.der");
        ASSERT_FALSE(root.empty());
        HCERTSTORE store = open_system("Root", true);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        ASSERT_TRUE(add_bytes(store, root)) << std::hex << GetLastError();
        EXPECT_TRUE(CertCloseStore(store, 0)) << std::hex << GetLastError();
        EXPECT_TRUE(screen.shown.empty());
        EXPECT_EQ(read_file(stores_folder(true) + "root.sto").size(), 8 + 12 + root.size() + 12);

        const std::string out = scratch_folder() + "/list";
        ASSERT_EQ(run_peer({"list", "machine", "Root", out}), 0);
        EXPECT_EQ(listed(out), std::vector<Bytes>{root});
    });
}

TEST(StoreFiles, TheUsersRootIsHisFileBeforeTheMachines) {
    RunInFreshProcess([] {
        const std::string user = stores_folder(false), machine = stores_folder(true);
        HCERTSTORE store = open_system("Root", false);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(read_file(user + "root.sto"), store_file_of({}));  // 20 bytes, made at the open
        EXPECT_TRUE(CertCloseStore(store, 0));

        // Without a file and with OPEN_EXISTING only settings bit 4 creates it; every spelling of the name
        // is one file (the configuration store itself does not tell "Spare" from "spare").
        EXPECT_EQ(open_system("Spare", false, CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(support_registry_put_long("\\config\\Zovivira\\Stores\\Spare\\settings", 4), 0u);
        store = open_system("Spare", false, CERT_STORE_OPEN_EXISTING_FLAG);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_TRUE(CertCloseStore(store, 0));
        EXPECT_TRUE(std::filesystem::exists(user + "spare.sto"));
        EXPECT_FALSE(std::filesystem::exists(machine + "spare.sto")) << "a read-only member makes no file";
        ASSERT_EQ(support_registry_put_long("\\config\\Zovivira\\Stores\\Spare\\settings", 0), 0u);
        store = open_system("SPARE", false, CERT_STORE_OPEN_EXISTING_FLAG);
        ASSERT_NE(store, nullptr) << "one file for every spelling";
        EXPECT_TRUE(CertCloseStore(store, 0));

        // The user's certificates come before the machine's, and the machine's are not his to delete.
        write_file(machine + "root.sto", store_file_of({fixture("store-rsa-ca-cert.der")}));
        write_file(user + "root.sto", store_file_of({fixture("store-ec-ca-cert.der")}));
        store = open_system("Root", false);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(certificates_in(store), (Names{"store-ec-ca-cert.der", "store-rsa-ca-cert.der"}));
        PCCERT_CONTEXT machineCertificate = nullptr;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
            if (name_of(c->pbCertEncoded, c->cbCertEncoded) == "store-rsa-ca-cert.der")
                machineCertificate = CertDuplicateCertificateContext(c);
        ASSERT_NE(machineCertificate, nullptr);
        EXPECT_FALSE(CertDeleteCertificateFromStore(machineCertificate));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_TRUE(CertCloseStore(store, 0));
        EXPECT_EQ(read_file(machine + "root.sto"), store_file_of({fixture("store-rsa-ca-cert.der")}));

        // Names are one path component; a path that does not fit is refused rather than cut.
        for (const char *bad : {"../x", "a/b", ".", ".."}) {
            SetLastError(0);
            EXPECT_EQ(open_system(bad, false), nullptr) << bad;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
        }
        EXPECT_EQ(open_file_name(std::string(1100, 'p')), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    });
}

TEST(StoreFiles, TheUsersRootAsksBeforeTakingACertificate) {
    RunInFreshProcess([] {
        const Bytes root = capi_testing::read_x509_vector("rfc9215-256-testparam-cert.der");
        const std::string scratch = scratch_folder();
        const std::string der = save_der(scratch, "root.der", root);
        std::string fingerprint = run_openssl("x509 -inform DER -in " + der + " -noout -fingerprint -sha1");
        fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
        fingerprint.erase(
            std::remove_if(fingerprint.begin(), fingerprint.end(), [](char c) { return c == ':' || c == '\n'; }),
            fingerprint.end());
        ASSERT_EQ(fingerprint.size(), 40u);
        const std::string userRoot = stores_folder(false) + "root.sto";

        {
            Screen screen(SCARD_W_CANCELLED_BY_USER);
            HCERTSTORE store = open_system("Root", false);
            ASSERT_NE(store, nullptr);
            const Bytes before = read_file(userRoot);
            SetLastError(0);
            EXPECT_FALSE(add_bytes(store, root));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
            EXPECT_TRUE(CertCloseStore(store, 0));
            EXPECT_EQ(read_file(userRoot), before);
            ASSERT_EQ(screen.shown.size(), 1u);
            EXPECT_EQ(screen.shown[0].first, 3u);
            EXPECT_NE(screen.shown[0].second.find(fingerprint), std::string::npos) << screen.shown[0].second;
            const size_t nameAt = screen.shown[0].second.find("Example");
            EXPECT_NE(nameAt, std::string::npos) << screen.shown[0].second;
            EXPECT_LT(nameAt, screen.shown[0].second.find(fingerprint));
        }
        {
            Screen screen(0);
            HCERTSTORE store = open_system("root", false);
            ASSERT_TRUE(add_bytes(store, root));
            EXPECT_TRUE(CertCloseStore(store, 0));
            EXPECT_EQ(screen.shown.size(), 1u);
            EXPECT_EQ(read_file(userRoot), store_file_of({root}));
        }
        {
            // The question keys on the file: a file-name store on the user's root.sto asks too; a
            // replacement refused leaves the certificate there.
            Screen screen(SCARD_W_CANCELLED_BY_USER);
            HCERTSTORE store = open_file_name(scratch + "/" + std::filesystem::relative(userRoot, scratch).string());
            ASSERT_NE(store, nullptr) << std::hex << GetLastError();
            EXPECT_FALSE(add_bytes(store, root));
            EXPECT_FALSE(add_bytes(store, fixture("store-rsa-ca-cert.der")));
            EXPECT_TRUE(CertCloseStore(store, 0));
            EXPECT_EQ(screen.shown.size(), 2u);
            EXPECT_EQ(read_file(userRoot), store_file_of({root}));
        }
        {
            Screen screen(SCARD_W_CANCELLED_BY_USER);
            HCERTSTORE store = open_system("Root", true);
            EXPECT_TRUE(add_bytes(store, root));
            EXPECT_TRUE(CertCloseStore(store, 0));
            EXPECT_TRUE(screen.shown.empty());
        }
    });
}

// Asks for a certificate with catalogue message 2164 of our own in place of the delivered one (read
// through NLSPATH on its first use): the text shown, or "" when nothing was shown.
static std::string ask_with_catalogue_text(const std::string &text, bool accepted) {
    const std::string scratch = scratch_folder();
    write_text(scratch + "/own.msg", "$set 1\n$quote \"\n2164 \"" + text + "\"\n");
    EXPECT_EQ(system(("gencat " + scratch + "/zovodu.zez " + scratch + "/own.msg").c_str()), 0);
    setenv("NLSPATH", (scratch + "/%N").c_str(), 1);
    Screen screen(0);
    HCERTSTORE store = open_system("Root", false);
    EXPECT_NE(store, nullptr);
    SetLastError(0);
    EXPECT_EQ(add_bytes(store, fixture("store-rsa-ca-cert.der")), accepted);
    if (!accepted) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
    }
    EXPECT_TRUE(CertCloseStore(store, 0));
    return screen.shown.empty() ? "" : screen.shown[0].second;
}

TEST(StoreFiles, TheCatalogueTextIsTheQuestion) {
    if (system("command -v gencat >/dev/null 2>&1") != 0) GTEST_SKIP() << "gencat is not installed";
    RunInFreshProcess([] {
        const std::string shown = ask_with_catalogue_text("Trust %s (%s)?", true);
        EXPECT_TRUE(std::regex_match(shown, std::regex("Trust [^ ].* \\([0-9A-F]{40}\\)\\?"))) << shown;
    });
}

TEST(StoreFiles, ACatalogueTextWithAnotherConversionIsRefused) {
    if (system("command -v gencat >/dev/null 2>&1") != 0) GTEST_SKIP() << "gencat is not installed";
    RunInFreshProcess([] {
        EXPECT_EQ(ask_with_catalogue_text("Install %s with %s as number %d?", false), "");
        EXPECT_EQ(read_file(stores_folder(false) + "root.sto"), store_file_of({}));
    });
}

TEST(StoreFiles, FilesReadAsStoresMessagesOrOneCertificate) {
    RunInFreshProcess([] {
        const std::string scratch = scratch_folder();
        const Bytes ca = fixture("store-rsa-ca-cert.der"), tls = fixture("store-rsa-tls-cert.der");
        const std::string der = save_der(scratch, "ca.der", ca);
        const std::string pem = run_openssl("x509 -inform DER -in " + der + " -outform PEM");
        ASSERT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
        std::string base64 = pem.substr(pem.find('\n') + 1);
        base64 = base64.substr(0, base64.find("-----END"));
        const struct {
            const char *name;
            Bytes content;
        } forms[] = {
            {"pem", Bytes(pem.begin(), pem.end())}, {"der", ca}, {"base64", Bytes(base64.begin(), base64.end())}};
        for (const auto &form : forms) {
            SCOPED_TRACE(form.name);
            const std::string path = scratch + "/" + form.name + ".sto";
            write_file(path, form.content);
            HCERTSTORE store = open_file_name(path);
            ASSERT_NE(store, nullptr) << std::hex << GetLastError();
            EXPECT_EQ(certificate_bytes(store), std::vector<Bytes>{ca});
            EXPECT_TRUE(CertCloseStore(store, 0));
            EXPECT_EQ(read_file(path), form.content) << "unchanged, so not written";
            store = open_file_name(path);
            ASSERT_TRUE(add_bytes(store, tls));
            EXPECT_TRUE(CertCloseStore(store, 0));
            EXPECT_EQ(read_file(path), store_file_of({ca, tls}));
        }

        // Bytes 0 to 3 of a file are not checked; written, read and written again it stays byte for byte.
        Bytes odd = store_file_of({ca, tls});
        odd[0] = 7;
        const std::string path = scratch + "/odd.sto";
        write_file(path, odd);
        HCERTSTORE store = open_file_name(path);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(certificate_bytes(store), (std::vector<Bytes>{tls, ca}));
        ASSERT_TRUE(add_bytes(store, fixture("store-ec-ca-cert.der")));
        EXPECT_TRUE(CertCloseStore(store, 0));
        const Bytes written = read_file(path);
        store = open_file_name(path);
        const auto order = certificate_bytes(store);
        ASSERT_TRUE(CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_FILENAME_A,
                                  const_cast<char *>(path.c_str()), 0));
        EXPECT_TRUE(CertCloseStore(store, 0));
        EXPECT_EQ(read_file(path), written);
        store = open_file_name(path);
        EXPECT_EQ(certificate_bytes(store), order);
        EXPECT_TRUE(CertCloseStore(store, 0));

        // A PKCS#7 store waits for the message layer; a PKCS#7 file falls through to the certificate step.
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(ca.size()), const_cast<BYTE *>(ca.data())};
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    });
}

TEST(StoreFiles, DamagedFilesFailAndStayAsTheyAre) {
    RunInFreshProcess([] {
        const std::string scratch = scratch_folder();
        const Bytes whole = store_file_of(
            {fixture("store-rsa-ca-cert.der"), fixture("store-ec-ca-cert.der"), fixture("store-gost256-ca-cert.der")});
        Bytes noContext = {0, 0, 0, 0, 'C', 'E', 'R', 'T', 11, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'};
        noContext.insert(noContext.end(), 12, 0);
        Bytes pastEnd = whole;
        pastEnd[16] = 0xFF;  // the first certificate's length
        pastEnd[17] = 0xFF;
        std::vector<std::pair<Bytes, DWORD>> cases = {{noContext, ERROR_MORE_DATA},
                                                      {pastEnd, CRYPT_E_FILE_ERROR},
                                                      {Bytes{'n', 'o', 'n', 'e'}, CRYPT_E_FILE_ERROR}};
        for (size_t cut = 1; cut < whole.size(); ++cut)
            cases.emplace_back(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), CRYPT_E_FILE_ERROR);
        const std::string path = scratch + "/damaged.sto";
        for (const auto &[content, code] : cases) {
            SCOPED_TRACE(testing::Message() << "size " << content.size());
            write_file(path, content);
            capi_testing::TraceCapture trace;
            SetLastError(0);
            EXPECT_EQ(open_file_name(path), nullptr);
            EXPECT_EQ(GetLastError(), code);
            EXPECT_TRUE(trace.contains("damaged.sto")) << (trace.lines().empty() ? "" : trace.lines()[0]);
            EXPECT_EQ(read_file(path), content);
            if (content.size() > 100) continue;  // enough to see that no disposition writes over it
            EXPECT_EQ(open_file_name(path, CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
            EXPECT_EQ(read_file(path), content);
        }
    });
}

TEST(StoreFiles, AWriteBackKilledBeforeItsRenameLeavesTheOldFile) {
    RunInFreshProcess([] {
        const std::string scratch = scratch_folder();
        const std::string path = scratch + "/kept.sto", gate = scratch + "/gate";
        const Bytes before = store_file_of({fixture("store-rsa-ca-cert.der")});
        write_file(path, before);
        const pid_t peer =
            start_peer({"pause-add", path, save_der(scratch, "ec.der", fixture("store-ec-ca-cert.der")), gate});
        wait_for_file(gate);
        ASSERT_TRUE(std::filesystem::exists(gate));
        kill(peer, SIGKILL);
        EXPECT_EQ(wait_peer(peer), 128 + SIGKILL);
        EXPECT_EQ(read_file(path), before);
        HCERTSTORE store = open_file_name(path);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_EQ(certificates_in(store), Names{"store-rsa-ca-cert.der"});
        EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

TEST(StoreFiles, WritersOfOneFileKeepEachOthersChanges) {
    RunInFreshProcess([] {
        const std::string scratch = scratch_folder();
        const auto certificates = make_certificates(8 * 20 + 2);
        std::vector<std::string> files;
        for (size_t i = 0; i < certificates.size(); ++i)
            files.push_back(save_der(scratch, std::to_string(i) + ".der", certificates[i]));

        // Two opens in this process.
        HCERTSTORE first = open_system("CA", false), second = open_system("CA", false);
        ASSERT_TRUE(first != nullptr && second != nullptr);
        ASSERT_TRUE(add_bytes(first, certificates[0]));
        ASSERT_TRUE(add_bytes(second, certificates[1]));
        EXPECT_TRUE(CertCloseStore(first, 0));
        EXPECT_TRUE(CertCloseStore(second, 0));
        HCERTSTORE store = open_system("CA", false);
        EXPECT_EQ(certificate_bytes(store), (std::vector<Bytes>{certificates[1], certificates[0]}));
        EXPECT_TRUE(CertCloseStore(store, 0));

        // Two processes open at once, closing in either order.
        for (bool holderFirst : {true, false}) {
            SCOPED_TRACE(holderFirst);
            const std::string gate = scratch + "/gate" + std::to_string(holderFirst);
            const pid_t holder = start_peer({"hold", "user", "My", holderFirst ? files[2] : files[3], gate});
            wait_for_file(gate + ".ready");
            const pid_t other = start_peer({"hold", "user", "My", holderFirst ? files[3] : files[2], gate + "x"});
            wait_for_file(gate + "x.ready");
            write_text(holderFirst ? gate : gate + "x", "go");
            EXPECT_EQ(wait_peer(holderFirst ? holder : other), 0);
            write_text(holderFirst ? gate + "x" : gate, "go");
            EXPECT_EQ(wait_peer(holderFirst ? other : holder), 0);
            const std::string out = scratch + "/my" + std::to_string(holderFirst);
            ASSERT_EQ(run_peer({"list", "user", "My", out}), 0);
            const auto seen = listed(out);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), certificates[2]), 1);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), certificates[3]), 1);
            ASSERT_EQ(run_peer({"delete", "user", "My", files[2]}), 0);
            ASSERT_EQ(run_peer({"delete", "user", "My", files[3]}), 0);
        }

        // Eight processes adding twenty each at once.
        std::vector<pid_t> peers;
        for (int p = 0; p < 8; ++p) {
            std::vector<std::string> command = {"add", "user", "Many"};
            for (int i = 0; i < 20; ++i) command.push_back(files[2 + p * 20 + i]);
            peers.push_back(start_peer(command));
        }
        for (pid_t peer : peers) EXPECT_EQ(wait_peer(peer), 0);
        store = open_system("Many", false);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        auto all = certificate_bytes(store);
        EXPECT_TRUE(CertCloseStore(store, 0));
        std::sort(all.begin(), all.end());
        std::vector<Bytes> expected(certificates.begin() + 2, certificates.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected);
    });
}

// Threads opening a store file to read it while another thread adds to it, one certificate per open and
// close: every open sees at least what was written before it began, and only whole certificates.
TEST(StoreFiles, ReadersSeeEveryWriteThatEndedBeforeTheirOpen) {
    RunInFreshProcess([] {
        constexpr int kWrites = 24;
        const auto certificates = make_certificates(kWrites);
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (const Bytes &der : certificates) {
                HCERTSTORE store = open_system("Shared", false);
                EXPECT_TRUE(store != nullptr && add_bytes(store, der));
                EXPECT_TRUE(CertCloseStore(store, 0));
                written.fetch_add(1);
            }
        });
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                for (int before = 0; before < kWrites;) {
                    before = written.load();
                    HCERTSTORE store = open_system("Shared", false, CERT_STORE_READONLY_FLAG);
                    // The file does not exist before the first write ends.
                    if (store == nullptr) {
                        EXPECT_EQ(before, 0);
                        continue;
                    }
                    const auto seen = certificate_bytes(store);
                    EXPECT_GE(seen.size(), static_cast<size_t>(before));
                    for (const Bytes &der : seen)
                        EXPECT_NE(std::find(certificates.begin(), certificates.end(), der), certificates.end());
                    CertCloseStore(store, 0);
                }
            });
        writer.join();
        for (std::thread &t : readers) t.join();
        HCERTSTORE store = open_system("Shared", false, CERT_STORE_READONLY_FLAG);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(certificate_bytes(store).size(), static_cast<size_t>(kWrites));
        CertCloseStore(store, 0);
    });
}

TEST(StoreFiles, ResynchronisationShowsAnotherProcesssChanges) {
    RunInFreshProcess([] {
        const std::string scratch = scratch_folder();
        const Bytes kept = fixture("store-rsa-ca-cert.der"), gone = fixture("store-ec-ca-cert.der"),
                    added = fixture("store-gost256-ca-cert.der");
        write_file(stores_folder(false) + "trust.sto", store_file_of({kept, gone}));
        HCERTSTORE manual = open_system("Trust", false), automatic = open_system("Trust", false);
        ASSERT_TRUE(manual != nullptr && automatic != nullptr);
        ASSERT_TRUE(CertControlStore(automatic, 0, CERT_STORE_CTRL_AUTO_RESYNC, nullptr));
        EXPECT_EQ(certificate_bytes(manual), (std::vector<Bytes>{gone, kept}));

        ASSERT_EQ(run_peer({"add", "user", "Trust", save_der(scratch, "added.der", added)}), 0);
        ASSERT_EQ(run_peer({"delete", "user", "Trust", save_der(scratch, "gone.der", gone)}), 0);
        EXPECT_EQ(certificate_bytes(manual), (std::vector<Bytes>{gone, kept})) << "nothing before the call";
        ASSERT_TRUE(CertControlStore(manual, 0, CERT_STORE_CTRL_RESYNC, nullptr)) << std::hex << GetLastError();
        EXPECT_TRUE(holds(manual, kept) && holds(manual, added) && !holds(manual, gone));
        EXPECT_TRUE(holds(automatic, kept) && holds(automatic, added) && !holds(automatic, gone));
        EXPECT_TRUE(CertCloseStore(manual, 0));
        EXPECT_TRUE(CertCloseStore(automatic, 0));
        HCERTSTORE store = open_system("Trust", false);
        EXPECT_EQ(certificate_bytes(store).size(), 2u) << "nothing applied twice";
        EXPECT_TRUE(CertCloseStore(store, 0));
    });
}

TEST(StoreFiles, AUserWhoMayNotWriteOrReadAFileChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    RunInFreshProcess([] {
        std::string scratch = "/tmp/zt-store-nobody-XXXXXX";
        ASSERT_NE(mkdtemp(scratch.data()), nullptr);
        chmod(scratch.c_str(), 0755);
        const Bytes content = store_file_of({fixture("store-rsa-ca-cert.der")});
        const std::string readable = scratch + "/readable.sto", hidden = scratch + "/hidden.sto";
        write_file(readable, content);
        write_file(hidden, content);
        chmod(readable.c_str(), 0644);
        chmod(hidden.c_str(), 0600);
        const std::string der = save_der(scratch, "ec.der", fixture("store-ec-ca-cert.der"));
        chmod(der.c_str(), 0644);
        // The test's own working tree is opened to the other user (its temporary folders are private).
        for (std::filesystem::path p = getenv(SUPPORT_BASE_DIR_ENV); p.has_relative_path() && p != "/tmp";
             p = p.parent_path())
            chmod(p.c_str(), 0755);
        EXPECT_EQ(run_peer({"nobody", readable, hidden, der}), 0);
        EXPECT_EQ(read_file(readable), content);
        EXPECT_EQ(read_file(hidden), content);
        std::filesystem::remove_all(scratch);
    });
}

TEST(StoreFiles, SystemStoresAndLocationsAreEnumerated) {
    RunInFreshProcess([] {
        const std::string folder = stores_folder(false);
        for (const char *name : {"root.sto", "my.sto", "notes.txt"}) write_file(folder + name, store_file_of({}));
        std::filesystem::create_directory(folder + "sub.sto");
        Names names;
        auto collect = [](const void *name, DWORD, void *, void *, void *arg) -> BOOL {
            static_cast<Names *>(arg)->push_back(static_cast<const char *>(name));
            return TRUE;
        };
        ASSERT_TRUE(CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &names, collect));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (Names{"my", "root"}));
        EXPECT_FALSE(CertEnumSystemStore(0, nullptr, &names, collect));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &names, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

        std::vector<std::pair<std::wstring, DWORD>> locations;
        auto where = [](LPCWSTR name, DWORD flags, void *, void *arg) -> BOOL {
            static_cast<std::vector<std::pair<std::wstring, DWORD>> *>(arg)->emplace_back(name, flags);
            return TRUE;
        };
        ASSERT_TRUE(CertEnumSystemStoreLocation(0, &locations, where));
        EXPECT_EQ(locations,
                  (std::vector<std::pair<std::wstring, DWORD>>{{L"CurrentUser", 0x10000}, {L"LocalMachine", 0x20000}}));
        EXPECT_FALSE(CertEnumSystemStoreLocation(1, &locations, where));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
        EXPECT_FALSE(
            CertEnumSystemStoreLocation(0, nullptr, [](LPCWSTR, DWORD, void *, void *) -> BOOL { return FALSE; }));
        EXPECT_EQ(GetLastError(), 0x20000001u);

        // The shorthands: a system store of the current user, and adding bytes to one by its name.
        const Bytes ca = fixture("store-ec-ca-cert.der");
        ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreA("CA", ca.data(), static_cast<DWORD>(ca.size())));
        HCERTSTORE store = CertOpenSystemStoreW(0, L"ca");
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(certificates_in(store), Names{"store-ec-ca-cert.der"});
        EXPECT_TRUE(CertCloseStore(store, 0));
        EXPECT_EQ(read_file(folder + "ca.sto"), store_file_of({ca}));

        // The file layer: a read past the end reports nothing read.
        write_text(folder + "five", "12345");
        FILE *stream = zt::capi::CSFile_CreateFile((folder + "five").c_str(), GENERIC_READ, OPEN_EXISTING);
        ASSERT_NE(stream, zt::capi::kInvalidFile);
        BYTE buffer[8];
        DWORD read = 99;
        EXPECT_TRUE(zt::capi::CSReadFile(stream, buffer, sizeof buffer, &read));
        EXPECT_EQ(read, 0u);
        zt::capi::CSFile_CloseHandle(stream);
    });
}

}  // namespace store_files_test
