// What the SDK tells the service about the device it runs on, the device properties the host
// sets, and the device fingerprint: a stable 64-character identifier of this installation,
// computed once, kept in the keychain and read back on later launches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct Device {
    // The parameters of the remote-notification service that the host may give; nothing in the
    // SDK reads them.
    struct NotificationService {
        std::string userSecurityHash;
        std::string deviceUid;
        std::string providerUid;
        bool operator==(const NotificationService &) const = default;
    };

    Device() = delete;

    // System facts, read fresh each time.
    static std::string osVersion();
    static std::string machine();
    static std::string localeIdentifier();
    // The magnitude of the current offset from GMT in whole hours (UTC-5 gives 5, UTC+5:30 gives 5).
    static std::int64_t timezoneOffset();
    // The host's short version text, or "".
    static std::string appVersion();
    // The vendor identifier as upper-case UUID text; absent when there is none.
    static std::optional<std::string> deviceIdentifier();
    // True only in builds made for the simulator.
    static bool isSimulator();

    // The keychain account of the stored fingerprint.
    static constexpr std::string_view fingerprintAccount = "quillon.device.fingerprint";
    // Computed once per process on first use; concurrent first readers wait for it.
    static const std::string &computedFingerprint();
    static const std::string &fingerprint();

    // The device properties the host set last (not persisted).
    static std::optional<std::string> name();
    static void setName(std::optional<std::string> name);
    static std::optional<std::string> deviceToken();
    static void setDeviceToken(std::optional<std::string> token);
    static std::optional<std::string> phoneNumber();
    static void setPhoneNumber(std::optional<std::string> phoneNumber);
    static std::optional<std::string> email();
    static void setEmail(std::optional<std::string> email);
    static std::optional<NotificationService> notificationService();
    static void setNotificationService(std::optional<NotificationService> service);
};

}  // namespace quillon
