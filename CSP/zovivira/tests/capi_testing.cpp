// A temporary working tree with the test provider configured, for the CryptoAPI layer's tests.
// OpenSSL before the CryptoAPI names, whose X509_NAME is a structure-type constant.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/x509v3.h>

#include "capi_testing.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <support/sandbox.h>
#include <support/trace.h>

#include "trace.h"
#include "zovivira/capi.h"

namespace capi_testing {
namespace {

constexpr char kImage[] = "libzt_capi_test_provider.so";

// The working tree lives in a temporary folder made before the first test and removed at exit.
class TreeEnvironment : public testing::Environment {
public:
    void SetUp() override {
        if (!base_.empty()) return;
        base_ = std::filesystem::temp_directory_path() / "zt-capi-XXXXXX";
        if (mkdtemp(base_.data()) == nullptr) abort();
        owner_ = getpid();
        setenv(SUPPORT_BASE_DIR_ENV, base_.c_str(), 1);
        ASSERT_EQ(support_registry_put_string((std::string("\\config\\apppath\\") + kImage).c_str(), ZT_TEST_PROVIDER),
                  0u);
        configure_provider(kProviderName, PROV_GOST_2012_256);
    }
    void TearDown() override {
        if (getpid() == owner_) std::filesystem::remove_all(base_);
    }

private:
    std::string base_;
    pid_t owner_ = 0;
};

const bool registered = testing::AddGlobalTestEnvironment(new TreeEnvironment) != nullptr;

std::mutex trace_mutex;
std::vector<std::string> *captured = nullptr;

void capture_line(void *, const char *text) {
    std::lock_guard lock(trace_mutex);
    if (captured != nullptr) captured->push_back(text);
}

}  // namespace

TestProviderState &provider() {
    static TestProviderState *state = [] {
        void *library = dlopen(ZT_TEST_PROVIDER, RTLD_NOW);
        if (library == nullptr) abort();
        auto getter = reinterpret_cast<TestProviderStateGetter>(dlsym(library, TEST_PROVIDER_STATE));
        if (getter == nullptr) abort();
        return getter();
    }();
    return *state;
}

void configure_provider(const std::string &name, DWORD type, const char *getter) {
    const std::string key = "\\cryptography\\Defaults\\Provider\\" + name + "\\";
    ASSERT_EQ(support_registry_put_long((key + "Type").c_str(), static_cast<long>(type)), 0u);
    ASSERT_EQ(support_registry_put_string((key + "Image Path").c_str(), kImage), 0u);
    ASSERT_EQ(support_registry_put_string((key + "Function Table Name").c_str(), getter), 0u);
}

void set_default_provider(DWORD type, const std::string &name) {
    ASSERT_TRUE(CryptSetProviderEx(name.c_str(), type, nullptr, 0));
}

Context::Context(DWORD type) {
    EXPECT_TRUE(CryptAcquireContextA(&handle_, nullptr, kProviderName, type, CRYPT_VERIFYCONTEXT))
        << std::hex << GetLastError();
}

Context::~Context() {
    if (handle_ != 0) {
        EXPECT_TRUE(CryptReleaseContext(handle_, 0));
    }
}

TraceCapture::TraceCapture() {
    std::lock_guard lock(trace_mutex);
    captured = new std::vector<std::string>;
    TSupportDbContext_ *context = zt::capi::TraceContext();
    context->configured = 1;
    context->level = DB_ERROR << 12;  // the c sink only
    context->format = SUPPORT_DB_FMT_FUNCTION | SUPPORT_DB_FMT_MESSAGE;
    context->c_emitter = capture_line;
}

TraceCapture::~TraceCapture() {
    std::lock_guard lock(trace_mutex);
    zt::capi::TraceContext()->level = 0;
    delete captured;
    captured = nullptr;
}

std::vector<std::string> TraceCapture::lines() const {
    std::lock_guard lock(trace_mutex);
    return *captured;
}

bool TraceCapture::contains(const std::string &text) const {
    for (const std::string &line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::vector<BYTE> read_vector(const std::string &path) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/" + path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(file), {});
}

std::vector<BYTE> generate_der(const std::string &conf) {
    std::vector<BYTE> der;
    CONF *nconf = NCONF_new(nullptr);
    BIO *bio = BIO_new_mem_buf(conf.data(), static_cast<int>(conf.size()));
    long line = 0;
    if (nconf != nullptr && bio != nullptr && NCONF_load_bio(nconf, bio, &line) > 0) {
        const char *value = NCONF_get_string(nconf, "default", "asn1");
        if (ASN1_TYPE *type = value != nullptr ? ASN1_generate_nconf(value, nconf) : nullptr) {
            unsigned char *out = nullptr;
            const int length = i2d_ASN1_TYPE(type, &out);
            if (length > 0) der.assign(out, out + length);
            OPENSSL_free(out);
            ASN1_TYPE_free(type);
        }
    }
    BIO_free(bio);
    NCONF_free(nconf);
    EXPECT_FALSE(der.empty()) << conf;
    return der;
}

std::vector<BYTE> read_x509_vector(const std::string &name) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/x509/" + name, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> x509_vectors(const std::string &suffix) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(ZT_TEST_VECTORS) + "/x509")) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    return names;
}

Decoded decode(LPCSTR type, const std::vector<BYTE> &der) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    Decoded d;
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, type, der.data(), static_cast<DWORD>(der.size()), 0, nullptr, &size)) {
        d.code = GetLastError();
        return d;
    }
    d.block.resize(size);
    if (!CryptDecodeObject(kEncoding, type, der.data(), static_cast<DWORD>(der.size()), 0, d.block.data(), &size))
        d.code = GetLastError();
    EXPECT_EQ(size, d.block.size());
    return d;
}

std::vector<BYTE> encode(LPCSTR type, const void *info, DWORD *code) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    if (code != nullptr) *code = 0;
    std::vector<BYTE> der;
    if (CryptEncodeObject(kEncoding, type, info, nullptr, &size)) {
        der.resize(size);
        if (CryptEncodeObject(kEncoding, type, info, der.data(), &size)) {
            der.resize(size);
            return der;
        }
    }
    if (code != nullptr) *code = GetLastError();
    return {};
}

std::vector<BYTE> certificate_property(PCCERT_CONTEXT context, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context, id, nullptr, &size)) return {};
    std::vector<BYTE> value(size);
    if (!CertGetCertificateContextProperty(context, id, value.data(), &size)) return {};
    value.resize(size);
    return value;
}

void in_child(const std::function<void()> &body) {
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (see above)";
}

}  // namespace capi_testing
