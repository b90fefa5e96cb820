// The device's facts and its fingerprint, computed once.
#include "system/Device.h"

#include <extensions/Extensions.h>
#include <host/HostEnvironment.h>
#include <logging/Logger.h>
#include <storing/Keychain.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>

namespace quillon {
namespace {

// Text of a fixed-size character field of a system record: zeros are skipped, not ends; the
// record is cleared before it is filled, so this is the text up to the first zero. Bytes of 128
// and above are kept as they are.
template <std::size_t N>
std::string stringFromMirror(const char (&field)[N]) {
    std::string text;
    for (const char c : field)
        if (c != 0) text += c;
    return text;
}

// The host's device properties: set from any thread, read from any other.
struct Properties {
    std::mutex mutex;
    std::optional<std::string> name, deviceToken, phoneNumber, email;
    std::optional<Device::NotificationService> notificationService;
};

Properties &properties() {
    static Properties instance;
    return instance;
}

template <class Value>
std::optional<Value> get(std::optional<Value> Properties::*member) {
    Properties &p = properties();
    std::lock_guard lock(p.mutex);
    return p.*member;
}

template <class Value>
void set(std::optional<Value> Properties::*member, std::optional<Value> value) {
    Properties &p = properties();
    std::lock_guard lock(p.mutex);
    p.*member = std::move(value);
}

std::string computeFingerprint() {
    const auto &bundleIdentifier = host::environment().bundleIdentifier;
    if (!bundleIdentifier) return {};
    const auto &log = Logger::unmanaged();
    if (auto stored = Keychain::shared().retrievePassword(*bundleIdentifier, Device::fingerprintAccount)) {
        Logger::standard(log, [&] { return "The device's fingerprint: " + *stored; });
        return *stored;
    }
    const std::optional<std::string> identifier = Device::deviceIdentifier();
    if (!identifier) return {};
    const std::string source = *identifier + "/" + Device::machine();
    Logger::standard(log, [&] { return "The device's identifier: " + source; });
    std::string fingerprint = hexadecimal(sha256(utf8Data(source)));
    Logger::standard(log, [&] { return "The device's fingerprint: " + fingerprint; });
    Keychain::shared().savePassword(*bundleIdentifier, Device::fingerprintAccount, fingerprint, true);
    return fingerprint;
}

}  // namespace

std::string Device::osVersion() { return host::osVersion(); }

std::string Device::machine() {
    if (auto model = host::modelOverride()) return *model;
    utsname record{};
    if (uname(&record) != 0) return {};
    return stringFromMirror(record.machine);
}

std::string Device::localeIdentifier() { return host::localeIdentifier(); }

std::int64_t Device::timezoneOffset() { return std::llabs(host::timezoneOffsetSeconds() / 3600); }

std::string Device::appVersion() { return host::environment().shortVersion.value_or(""); }

std::optional<std::string> Device::deviceIdentifier() { return host::vendorIdentifier(); }

bool Device::isSimulator() { return host::isSimulator(); }

const std::string &Device::computedFingerprint() {
    static std::once_flag once;
    static std::string value;
    std::call_once(once, [] { value = computeFingerprint(); });
    return value;
}

const std::string &Device::fingerprint() { return computedFingerprint(); }

std::optional<std::string> Device::name() { return get(&Properties::name); }
void Device::setName(std::optional<std::string> name) { set(&Properties::name, std::move(name)); }
std::optional<std::string> Device::deviceToken() { return get(&Properties::deviceToken); }
void Device::setDeviceToken(std::optional<std::string> token) { set(&Properties::deviceToken, std::move(token)); }
std::optional<std::string> Device::phoneNumber() { return get(&Properties::phoneNumber); }
void Device::setPhoneNumber(std::optional<std::string> phoneNumber) {
    set(&Properties::phoneNumber, std::move(phoneNumber));
}
std::optional<std::string> Device::email() { return get(&Properties::email); }
void Device::setEmail(std::optional<std::string> email) { set(&Properties::email, std::move(email)); }
std::optional<Device::NotificationService> Device::notificationService() {
    return get(&Properties::notificationService);
}
void Device::setNotificationService(std::optional<NotificationService> service) {
    set(&Properties::notificationService, std::move(service));
}

}  // namespace quillon
