// A small stand-in for what a mobile platform tells an application about itself and its device:
// the application's bundle (identifier, short version, resources), its Documents and private
// folders, the system facts (OS version, hardware model, locale, time zone) and a per-installation
// secret from which the installation's own keys and its vendor identifier are derived.
//
// The host gives its environment once, before the first use; without it the folders lie under
// the XDG data home and there is no bundle identifier.
#pragma once

#include <secmem/secmem.h>
#include <winapi/export.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct ZT_EXPORT HostEnvironment {
    // The application's bundle identifier; absent when the host has none.
    std::optional<std::string> bundleIdentifier;
    // The bundle's short version text; absent when the host has none.
    std::optional<std::string> shortVersion;
    std::filesystem::path resources;
    std::filesystem::path documents;
    // Where the installation secret and the keychain live (made 0700 on first use).
    std::filesystem::path privateFolder;
    // The host may name the OS version and the hardware model itself; otherwise uname's release
    // and machine fields give them.
    std::optional<std::string> osVersion;
    std::optional<std::string> model;
};

// Sets the environment for the process. Only the first call counts: a later one, or one after
// the environment has been used, returns false and changes nothing. Part of the SDK's interface:
// the host application calls it before its first call into the SDK.
ZT_EXPORT bool setEnvironment(HostEnvironment environment);

// The host's environment, or the default one (folders under the XDG data home).
ZT_EXPORT const HostEnvironment &environment();

// The OS version text: the host's, else uname's release field.
std::string osVersion();
// The major number of that version (0 when it does not start with digits).
int osMajorVersion();
// The major version of the mobile system that the SDK's version switches compare with (11 where the
// first switch lies). A kernel release is no such version: this platform counts as the newest system
// unless a test sets another (an absent value restores that). Local authentication and the screens read it.
ZT_EXPORT void setSystemMajorVersion(std::optional<int> version);
ZT_EXPORT int systemMajorVersion();
// The hardware model the host named, if any (the caller reads uname's machine field otherwise).
std::optional<std::string> modelOverride();
// The locale identifier from LC_ALL, LC_MESSAGES or LANG, without codeset and modifier;
// "en_US_POSIX" for C, POSIX or none.
std::string localeIdentifier();
// The current offset of local time from UTC in seconds (east positive), as TZ says now.
long timezoneOffsetSeconds();
// True only in builds made for the simulator (the QL_SIMULATOR build option).
bool isSimulator();

// A 32-byte key that is wiped when it goes.
using SecretKey = zt::SecretArray<std::uint8_t, 32>;

// The installation secret in `folder`: read back when it is there and trustworthy (a regular
// file of the effective user, without group or other bits, 32 bytes, not a symbolic link);
// made from getrandom when it is missing (written to a temporary file, synced and linked into
// place, so that concurrent first runs agree). Absent when it cannot be made or read, or when
// the file there is not trustworthy; an untrustworthy file is left as it is.
std::optional<SecretKey> loadInstallationSecret(const std::filesystem::path &folder);

// The file name of the installation secret inside the private folder.
inline constexpr std::string_view installationSecretFileName = "installation.secret";

// A 32-byte sub-key of the environment's installation secret by HKDF-SHA256, one label per
// use; absent when the secret is unusable.
std::optional<SecretKey> deriveInstallationKey(std::string_view label);

// The vendor identifier: a UUID text (upper-case) derived from the installation secret, so it
// stays for the installation and changes with a new one. Absent when the secret is unusable.
std::optional<std::string> vendorIdentifier();

}  // namespace host
