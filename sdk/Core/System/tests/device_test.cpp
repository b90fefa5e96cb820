// The device's facts and fingerprint.
#include <system/Device.h>

#include <storing/Keychain.h>

#include <HostTesting.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace quillon::device_test {
namespace {

using host::testing::runChild;

// Prints "<vendor identifier> <fingerprint>" of a fresh process.
QL_CHILD_BODY(PrintFingerprint) {
    host::testing::useTestEnvironment();
    std::cout << Device::deviceIdentifier().value_or("none") << " " << Device::fingerprint();
    return 0;
}

std::pair<std::string, std::string> fingerprintOfChild(const host::testing::EnvironmentVariables &variables) {
    const std::string output = runChild("PrintFingerprint", variables).output;
    const std::size_t blank = output.find(' ');
    if (blank == std::string::npos) return {output, ""};
    return {output.substr(0, blank), output.substr(blank + 1)};
}

TEST(Device, FingerprintIsTheHashOfVendorAndModelStoredAndReadBack) {
    host::testing::useTestEnvironment();
    const std::string bundle = "org.quillon.tests.fingerprint";
    const auto [vendor, fingerprint] =
        fingerprintOfChild({{"QL_TEST_BUNDLE", bundle}, {"QL_TEST_MODEL", "iPhone12,1"}});
    ASSERT_EQ(vendor.size(), 36u);
    const std::string expected =
        host::testing::shellOutput("printf %s '" + vendor + "/iPhone12,1' | sha256sum").substr(0, 64);
    EXPECT_EQ(fingerprint, expected);
    EXPECT_EQ(Keychain::shared().retrievePassword(bundle, Device::fingerprintAccount), expected);
    // A new process reads it back, even where the model would now give another value.
    EXPECT_EQ(fingerprintOfChild({{"QL_TEST_BUNDLE", bundle}, {"QL_TEST_MODEL", "iPhone13,2"}}).second, expected);
}

TEST(Device, StoredFingerprintIsUsedUnchanged) {
    host::testing::useTestEnvironment();
    const std::string bundle = "org.quillon.tests.stored";
    Keychain::shared().savePassword(bundle, Device::fingerprintAccount, "short", true);
    EXPECT_EQ(fingerprintOfChild({{"QL_TEST_BUNDLE", bundle}}).second, "short");
}

TEST(Device, NoBundleIdentifierGivesAnEmptyFingerprintAndStoresNothing) {
    const std::filesystem::path root = host::testing::freshFolder("no-bundle");
    const auto [vendor, fingerprint] = fingerprintOfChild({{"QL_TEST_BUNDLE", "-"}, {"QL_TEST_ROOT", root.string()}});
    EXPECT_EQ(vendor.size(), 36u);
    EXPECT_EQ(fingerprint, "");
    EXPECT_FALSE(std::filesystem::exists(root / "Private" / "keychain.sqlite"));
}

TEST(Device, TimezoneOffsetIsTheMagnitudeInWholeHours) {
    const char *old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // POSIX rules need no time-zone database. The sign in TZ is west-positive.
    for (const auto &[tz, hours] : {std::pair{"<-0330>3:30", 3}, std::pair{"<-0030>0:30", 0}, std::pair{"<+14>-14", 14},
                                    std::pair{"<+0530>-5:30", 5}, std::pair{"UTC0", 0}}) {
        setenv("TZ", tz, 1);
        EXPECT_EQ(Device::timezoneOffset(), hours) << tz;
    }
    old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
}

TEST(Device, FactsWithoutHostValues) {
    host::testing::useTestEnvironment();
    EXPECT_EQ(Device::appVersion(), "");
    EXPECT_FALSE(Device::osVersion().empty());
    EXPECT_FALSE(Device::machine().empty());
    EXPECT_FALSE(Device::isSimulator());
    EXPECT_EQ(Device::name(), std::nullopt);
    Device::setName("Phone");
    Device::setNotificationService(Device::NotificationService{"hash", "device", "provider"});
    EXPECT_EQ(Device::name(), "Phone");
    EXPECT_EQ(Device::notificationService()->providerUid, "provider");
    Device::setName(std::nullopt);
    Device::setNotificationService(std::nullopt);
}

}  // namespace
}  // namespace quillon::device_test
