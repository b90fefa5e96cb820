// The host environment and the system facts the SDK reads.
#include "host/HostEnvironment.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace host {
namespace {

std::filesystem::path xdgDataHome() {
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data) return data;
    if (const char *home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
    return std::filesystem::temp_directory_path();
}

HostEnvironment defaultEnvironment() {
    const std::filesystem::path base = xdgDataHome() / "quillon";
    HostEnvironment environment;
    environment.documents = base / "Documents";
    environment.privateFolder = base / "Private";
    return environment;
}

struct EnvironmentSlot {
    std::mutex mutex;
    std::optional<HostEnvironment> environment;
};

EnvironmentSlot &slot() {
    static EnvironmentSlot instance;
    return instance;
}

// The leading characters of `text` that are not a codeset or modifier (`en_US.UTF-8@euro`).
std::string withoutCodesetAndModifier(std::string_view text) {
    return std::string(text.substr(0, text.find_first_of(".@")));
}

}  // namespace

bool setEnvironment(HostEnvironment environment) {
    EnvironmentSlot &s = slot();
    std::lock_guard lock(s.mutex);
    if (s.environment) return false;
    s.environment = std::move(environment);
    return true;
}

const HostEnvironment &environment() {
    EnvironmentSlot &s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.environment) s.environment = defaultEnvironment();
    return *s.environment;
}

std::string osVersion() {
    if (const auto &version = environment().osVersion) return *version;
    utsname record{};
    if (uname(&record) != 0) return {};
    return record.release;
}

namespace {
// The version that stands for "a current system", above every switch the SDK makes.
constexpr int kCurrentSystemMajorVersion = 16;
std::atomic<int> injectedSystemVersion{0};
}  // namespace

void setSystemMajorVersion(std::optional<int> version) { injectedSystemVersion.store(version.value_or(0)); }

int systemMajorVersion() {
    const int injected = injectedSystemVersion.load();
    return injected != 0 ? injected : kCurrentSystemMajorVersion;
}

int osMajorVersion() {
    const std::string version = osVersion();
    int major = 0;
    for (const char c : version) {
        if (c < '0' || c > '9') break;
        major = major * 10 + (c - '0');
        if (major > 100000) break;
    }
    return major;
}

std::optional<std::string> modelOverride() { return environment().model; }

std::string localeIdentifier() {
    const char *value = nullptr;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(name);
        if (value && *value) break;
        value = nullptr;
    }
    const std::string identifier = value ? withoutCodesetAndModifier(value) : std::string();
    if (identifier.empty() || identifier == "C" || identifier == "POSIX") return "en_US_POSIX";
    return identifier;
}

long timezoneOffsetSeconds() {
    // TZ may have changed since the last call; localtime_r alone need not read it again.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

bool isSimulator() {
#ifdef QL_SIMULATOR
    return true;
#else
    return false;
#endif
}

std::optional<SecretKey> deriveInstallationKey(std::string_view label) {
    const std::optional<SecretKey> secret = loadInstallationSecret(environment().privateFolder);
    if (!secret) return std::nullopt;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    SecretKey key;
    std::size_t length = key.size();
    const bool derived = context && EVP_PKEY_derive_init(context) > 0 &&
                         EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) > 0 &&
                         EVP_PKEY_CTX_set1_hkdf_key(context, secret->data(), static_cast<int>(secret->size())) > 0 &&
                         EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char *>(label.data()),
                                                     static_cast<int>(label.size())) > 0 &&
                         EVP_PKEY_derive(context, key.data(), &length) > 0 && length == key.size();
    EVP_PKEY_CTX_free(context);
    if (!derived) return std::nullopt;
    return key;
}

std::optional<std::string> vendorIdentifier() {
    const std::optional<SecretKey> key = deriveInstallationKey("vendor identifier");
    if (!key) return std::nullopt;
    std::uint8_t uuid[16];
    for (std::size_t i = 0; i < sizeof uuid; ++i) uuid[i] = key->data()[i];
    // A random (version 4, RFC 4122 variant) UUID, as platforms hand out.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return std::string(text, 36);
}

}  // namespace host
