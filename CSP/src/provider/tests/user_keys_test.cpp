// User keys on the carrier stand-in: the validity period arithmetic, the check that withdraws an expired
// key's rights, the private-key extensions as OpenSSL reads them, and the GOST R 34.10-2001 warning with
// a scripted screen in a process of its own.
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <random/prsg.h>
#include <random/screen.h>
#include <support/lasterror.h>
#include <support/registry.h>

#include <gost/keymaterial.h>
#include <winapi/alg_id.h>

#include "carrier_standin.h"
#include "certext.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "keycontainer.h"
#include "provider/arena.h"
#include "provider/callctx.h"
#include "provider/cert_public_key.h"
#include "provider/container.h"
#include "provider/csp.h"
#include "provider/entries.h"
#include "provider/handles.h"
#include "provider/key_convert.h"
#include "provider/key_pairs.h"
#include "provider/provider.h"
#include "provider/session_key.h"
#include "provider/uec.h"
#include "provider/user_keys.h"
#include "provider_fixture.h"
#include "x509.h"
#include "provider_calls.h"

using zt::provider::testing::Acquire;
using zt::provider::testing::Table;

namespace {

using zt::provider::testing::CallWithArena;
using zt::provider::testing::CarrierStandIn;
using Bytes = std::vector<BYTE>;

constexpr const char *kName = "user-keys";
constexpr const char *kPke = "1.2.643.2.2.37.3.";
constexpr BYTE kNewContainer = 0x7F;

SYSTEMTIME Date(WORD y, WORD m, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = m;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    return t;
}

std::string Text(const SYSTEMTIME &t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u dow %u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wDayOfWeek);
    return text;
}

// Seconds since 1970 of a UTC date, for the fixed clock.
int64_t Seconds(WORD y, WORD m, WORD d, WORD h = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    return static_cast<int64_t>(timegm(&t));
}

int64_t fixedSeconds = 0;
DWORD FixedTime(KvC_TIME_VALUE_ *time, void *) {
    time->tv_sec = fixedSeconds;
    time->tv_usec = 0;
    return 0;
}

// The DER a function codec writes.
template <typename T, typename Encoder>
Bytes Encode(T *value, Encoder encode) {
    ASN1ScopedContext c;
    EXPECT_TRUE(c.ready());
    EXPECT_EQ(xe_setp(c.get(), nullptr, 0), 0);
    const int length = encode(c.get(), value, ASN1EXPL);
    Bytes der;
    if (length > 0) der.assign(xe_getp(c.get()), xe_getp(c.get()) + length);
    return der;
}

Bytes UsagePeriod(const char *notBefore, const char *notAfter) {
    ASN1T_PrivateKeyUsagePeriod period{};
    period.m.notBeforePresent = notBefore != nullptr;
    period.m.notAfterPresent = notAfter != nullptr;
    period.notBefore = notBefore;
    period.notAfter = notAfter;
    return Encode(&period, asn1E_PrivateKeyUsagePeriod);
}

Bytes ControlMode(BYTE bits, ASN1UINT count) {
    ASN1T_PrivateKeyTimeValidityControlMode mode{count, {bits}};
    return Encode(&mode, asn1E_PrivateKeyTimeValidityControlMode);
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fixture certificate with another notBefore (UTCTime or GeneralizedTime) and either no extensions or
// a privateKeyUsagePeriod alone; its signature no longer fits, which the validity check never looks at.
Bytes Certificate(const char *notBefore, bool utc, const Bytes &usagePeriod = {}) {
    const Bytes source = ReadFile(std::string(ZT_TEST_VECTORS) + "/gost-certs/gost2012-256-A-cert.der");
    ASN1ScopedContext c;
    EXPECT_TRUE(c.ready());
    ASN1T_Certificate certificate{};
    EXPECT_EQ(xd_setp(c.get(), source.data(), source.size()), 0);
    EXPECT_EQ(asn1D_Certificate(c.get(), &certificate, ASN1EXPL, 0), 0);
    ASN1T_Time &time = certificate.tbsCertificate.validity.notBefore;
    time.t = utc ? T_Time_utcTime : T_Time_generalTime;
    if (utc)
        time.u.utcTime = notBefore;
    else
        time.u.generalTime = notBefore;
    ASN1T_Extension extension{{4, {2, 5, 29, 16}}, 0, {static_cast<ASN1UINT>(usagePeriod.size()), usagePeriod.data()}};
    Asn1RTDListNode node{&extension, nullptr, nullptr};
    certificate.tbsCertificate.m.extensionsPresent = !usagePeriod.empty();
    certificate.tbsCertificate.extensions = Asn1RTDList{1, &node, &node};
    EXPECT_EQ(xe_setp(c.get(), nullptr, 0), 0);
    const int length = asn1E_Certificate(c.get(), &certificate, ASN1EXPL);
    Bytes der;
    if (length > 0) der.assign(xe_getp(c.get()), xe_getp(c.get()) + length);
    EXPECT_FALSE(der.empty());
    return der;
}

std::string Run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    pclose(pipe);
    return out;
}

std::string AsnParse(const Bytes &der) {
    char path[] = "/tmp/zt-user-keys-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "wb");
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    const std::string out = Run(std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1");
    std::remove(path);
    return out;
}

// A call context with the stand-in in force and a container of its own opened on it.
class UserKeys : public ::testing::Test {
protected:
    void SetUp() override {
        standIn().Install();
        standIn().Reset();
        ctx()->provider->config.timeOfDay = FixedTime;
        ctx()->provider->ControlKeyTimeValidity = 1;
        container_.permission = kNewContainer;
        container_.keyTimeControlMode = -1;
        ASSERT_TRUE(standIn().Layer()->kcar_open(ctx(), &container_, kName, 0x8, &container_.carrier));
    }
    void TearDown() override {
        standIn().Layer()->kcar_close(ctx(), &container_, container_.carrier);
        standIn().Uninstall();
    }
    static CarrierStandIn &standIn() { return CarrierStandIn::Instance(); }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }

    CallWithArena call_;
    _CRYPT_CONTAINER_ container_{};
};

TEST(UserKeyValidity, PeriodsCarryTheYearAndClampTheDay) {
    struct Row {
        SYSTEMTIME start;
        DWORD functional;
        SYSTEMTIME end;
    } rows[] = {
        {Date(2021, 10, 31, 13, 14, 15), 0, Date(2023, 1, 31, 13, 14, 15)},
        {Date(2021, 10, 31), 1, Date(2024, 10, 31)},
        {Date(2022, 11, 30), 0, Date(2024, 2, 29)},
        {Date(2023, 11, 30), 0, Date(2025, 2, 28)},
        {Date(2099, 12, 31), 0, Date(2101, 3, 31)},
        {Date(2024, 1, 31), 1, Date(2027, 1, 31)},
    };
    for (const Row &row : rows) {
        SYSTEMTIME start = row.start;
        start.wDayOfWeek = 3;
        const SYSTEMTIME end = CalculateKeyValidityTime(start, row.functional);
        EXPECT_EQ(Text(end), Text(row.end)) << Text(row.start) << " functional " << row.functional;
    }
}

TEST_F(UserKeys, AnExpiredKeyLosesItsRightsAndTheEarlierEndCounts) {
    const std::string exchangePeriod = std::string(kPke) + "10";
    const std::string signaturePeriod = std::string(kPke) + "9";
    const std::string controlMode = std::string(kPke) + "11";
    struct Row {
        const char *what;
        Bytes certificate{};
        Bytes usagePeriod{};  // of the key spec checked
        Bytes control{};
        bool functional = false;
        int64_t controlSetting = 1;  // ControlKeyTimeValidity
        DWORD keySpec = 1;  // the exchange key
        int64_t now;
        BOOL result;
        BYTE permission;
        SYSTEMTIME end{};  // none
    };
    const Bytes cert2021 = Certificate("20211031101010Z", false);
    const Row rows[] = {
        {.what = "certificate, mode 1, exchange",
         .certificate = cert2021,
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x7C,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "certificate, mode 2, exchange",
         .certificate = cert2021,
         .controlSetting = 2,
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x54,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "certificate, mode 1, signature",
         .certificate = cert2021,
         .keySpec = 2,
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x7A,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "certificate, mode 2, signature",
         .certificate = cert2021,
         .controlSetting = 2,
         .keySpec = 2,
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x2A,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "not yet expired",
         .certificate = cert2021,
         .controlSetting = 2,
         .now = Seconds(2023, 1, 31),
         .result = TRUE,
         .permission = 0x7F,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "functional carrier: 36 months",
         .certificate = cert2021,
         .functional = true,
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x7F,
         .end = Date(2024, 10, 31, 10, 10, 10)},
        {.what = "UTCTime notBefore, leap day",
         .certificate = Certificate("221130000000Z", true),
         .now = Seconds(2024, 3, 1),
         .result = TRUE,
         .permission = 0x7C,
         .end = Date(2024, 2, 29)},
        {.what = "certificate's usage period",
         .certificate = Certificate("20211031000000Z", false, UsagePeriod(nullptr, "20220303120000Z")),
         .now = Seconds(2022, 4, 1),
         .result = TRUE,
         .permission = 0x7C,
         .end = Date(2022, 3, 3, 12)},
        {.what = "extension ends first",
         .certificate = cert2021,
         .usagePeriod = UsagePeriod(nullptr, "20220601000000Z"),
         .now = Seconds(2022, 7, 1),
         .result = TRUE,
         .permission = 0x7C,
         .end = Date(2022, 6, 1)},
        {.what = "certificate ends first",
         .certificate = cert2021,
         .usagePeriod = UsagePeriod(nullptr, "20300601000000Z"),
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x7C,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "extension's notBefore plus 15 months",
         .usagePeriod = UsagePeriod("20221130000000Z", nullptr),
         .now = Seconds(2023, 2, 1),
         .result = TRUE,
         .permission = 0x7F,
         .end = Date(2024, 2, 29)},
        {.what = "both control bits 0",
         .certificate = cert2021,
         .usagePeriod = UsagePeriod(nullptr, "20220601000000Z"),
         .control = ControlMode(0, 2),
         .controlSetting = 2,
         .now = Seconds(2030, 1, 1),
         .result = TRUE,
         .permission = 0x7F},
        {.what = "control by usage period only",
         .certificate = cert2021,
         .usagePeriod = UsagePeriod(nullptr, "20290601000000Z"),
         .control = ControlMode(0x40, 2),
         .now = Seconds(2025, 1, 1),
         .result = TRUE,
         .permission = 0x7F,
         .end = Date(2029, 6, 1)},
        {.what = "control by certificate only",
         .certificate = cert2021,
         .usagePeriod = UsagePeriod(nullptr, "20220601000000Z"),
         .control = ControlMode(0x80, 1),
         .now = Seconds(2022, 7, 1),
         .result = TRUE,
         .permission = 0x7F,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "no limit at all", .now = Seconds(2040, 1, 1), .result = TRUE, .permission = 0x7F},
        {.what = "ControlKeyTimeValidity 0",
         .certificate = cert2021,
         .controlSetting = 0,
         .now = Seconds(2030, 1, 1),
         .result = TRUE,
         .permission = 0x7F,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "ControlKeyTimeValidity 3",
         .certificate = cert2021,
         .controlSetting = 3,
         .now = Seconds(2022, 1, 1),
         .result = FALSE,
         .permission = 0x7F,
         .end = Date(2023, 1, 31, 10, 10, 10)},
        {.what = "unreadable certificate",
         .certificate = Bytes{0x30, 0x03, 0x02, 0x01},
         .now = Seconds(2022, 1, 1),
         .result = FALSE,
         .permission = 0x7F},
        {.what = "month 13",
         .usagePeriod = UsagePeriod(nullptr, "20221301000000Z"),
         .now = Seconds(2022, 1, 1),
         .result = FALSE,
         .permission = 0x7F},
        {.what = "undecodable control mode",
         .certificate = cert2021,
         .control = Bytes{0x04, 0x00},
         .now = Seconds(2022, 1, 1),
         .result = FALSE,
         .permission = 0x7F},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        standIn().Reset();
        standIn().AddContainer(kName);
        const DWORD spec = row.keySpec;
        if (!row.certificate.empty()) standIn().SetCertificate(kName, spec, row.certificate);
        // The other key's period never counts.
        standIn().SetExtension(kName, spec == 1 ? signaturePeriod : exchangePeriod,
                               UsagePeriod(nullptr, "20000101000000Z"));
        if (!row.usagePeriod.empty())
            standIn().SetExtension(kName, spec == 1 ? exchangePeriod : signaturePeriod, row.usagePeriod);
        if (!row.control.empty()) standIn().SetExtension(kName, controlMode, row.control);
        standIn().SetFunctional(kName, row.functional);
        container_.permission = kNewContainer;
        container_.keyUsageEnds[0] = container_.keyUsageEnds[1] = SYSTEMTIME{};
        ctx()->provider->ControlKeyTimeValidity = row.controlSetting;
        fixedSeconds = row.now;
        EXPECT_EQ(SetupAndCheckKeyTimeValidity(ctx(), &container_, spec), row.result);
        EXPECT_EQ(container_.permission, row.permission);
        EXPECT_EQ(Text(container_.keyUsageEnds[spec == 2 ? 1 : 0]), Text(row.end));
        EXPECT_EQ(Text(container_.keyUsageEnds[spec == 2 ? 0 : 1]), Text(SYSTEMTIME{})) << "the other key's end";
    }
}

TEST_F(UserKeys, ExtensionLookupTakesTheLastMatchAndEndsOnAnError) {
    auto decoder = [](const BYTE *der, DWORD length, void *data) -> int {
        if (length == 1 && der[0] == 0xEE) return -1;
        if (length == 1 && der[0] == 0x00) return 0;
        *static_cast<BYTE *>(data) = der[0];
        return 1;
    };
    BYTE seen = 0;
    EXPECT_EQ(get_extension_by_id(ctx(), &container_, 13, decoder, &seen), 0) << "no extensions";
    standIn().SetExtension(kName, std::string(kPke) + "13", Bytes{0x11});
    standIn().SetExtension(kName, "1.2.643.2.2.37.3.13.1", Bytes{0x22});
    standIn().SetExtension(kName, "1.2.643.2.2.37.13", Bytes{0x33});
    EXPECT_EQ(get_extension_by_id(ctx(), &container_, 13, decoder, &seen), 1);
    EXPECT_EQ(seen, 0x11) << "a longer or shorter OID is another extension";
    EXPECT_EQ(get_extension_by_id(ctx(), &container_, 12, decoder, &seen), 0);

    standIn().SetExtension(kName, std::string(kPke) + "12", Bytes{0x00});
    EXPECT_EQ(get_extension_by_id(ctx(), &container_, 12, decoder, &seen), 0) << "a decoder's 0 finds nothing";
    standIn().SetExtension(kName, std::string(kPke) + "12", Bytes{0xEE});
    EXPECT_EQ(get_extension_by_id(ctx(), &container_, 12, decoder, &seen), -1);

    _CRYPT_CONTAINER_ verify{};
    EXPECT_EQ(get_extension_by_id(ctx(), &verify, 13, decoder, &seen), -1) << "a container without a carrier";
    const auto calls = standIn().Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "kcar_enum_extensions_open"),
              std::count(calls.begin(), calls.end(), "kcar_enum_extensions_close") + 2)
        << "every opened enumeration is closed (the empty and the failed ones open none)";
}

TEST_F(UserKeys, AdvancedRandomStateRoundTripsAndA127ByteR0CountsAsNone) {
    KVC_ADVANCED_RANDOM_STATE state{};
    EXPECT_EQ(get_private_key_advanced_random_state(ctx(), &container_, nullptr), -1);
    EXPECT_EQ(get_private_key_advanced_random_state(ctx(), &container_, &state), 0);
    KVC_ADVANCED_RANDOM_STATE written{};
    for (int i = 0; i < 128; ++i) {
        written.r0[i] = static_cast<BYTE>(i);
        written.r1[i] = static_cast<BYTE>(255 - i);
    }
    written.counter = 0x01020304;
    ASSERT_TRUE(set_private_key_advanced_random_state(ctx(), &container_, &written));
    ASSERT_EQ(get_private_key_advanced_random_state(ctx(), &container_, &state), 1);
    EXPECT_EQ(std::memcmp(&state, &written, sizeof state), 0);

    // r0 of 127 bytes, r1 of 128, counter 1: what another writer may have left.
    Bytes der{0x30, 0x82, 0x01, 0x07, 0x04, 0x7F};
    der.insert(der.end(), 127, 0xA5);
    der.insert(der.end(), {0x04, 0x81, 0x80});
    der.insert(der.end(), 128, 0x5A);
    der.insert(der.end(), {0x02, 0x01, 0x01});
    ASSERT_EQ(der.size(), 0x107u + 4);
    standIn().SetExtension(kName, std::string(kPke) + "13", der);
    EXPECT_EQ(get_private_key_advanced_random_state(ctx(), &container_, &state), 0);
}

TEST_F(UserKeys, TheUsagePeriodExtensionIsRfc5280PrivateKeyUsagePeriod) {
    fixedSeconds = Seconds(2022, 11, 30, 7) + 8 * 60 + 9;
    struct Row {
        DWORD keySpec;
        DWORD functional;
        LONG controlMode;
        const char *notAfter;
        bool recorded;
    } rows[] = {
        {AT_KEYEXCHANGE, 0, 0x40, "20240229070809Z", true},
        {AT_SIGNATURE, 1, 0xC0, "20251130070809Z", true},
        {AT_SIGNATURE, 0, 0x80, "20240229070809Z", false},
    };
    for (const Row &row : rows) {
        container_.keyTimeControlMode = row.controlMode;
        container_.keyUsageEnds[0] = container_.keyUsageEnds[1] = Date(1999, 1, 1);
        ASN1ScopedContext codec;
        ASSERT_TRUE(codec.ready());
        KvCKeyExtension extension{};
        ASSERT_TRUE(make_private_key_usage_period_extension(ctx(), codec.get(), row.keySpec, row.functional, &extension,
                                                            &container_));
        const Bytes der(extension.value, extension.value + extension.length);

        const unsigned char *p = der.data();
        PKEY_USAGE_PERIOD *period = d2i_PKEY_USAGE_PERIOD(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(period, nullptr);
        EXPECT_EQ(period->notBefore, nullptr);
        ASSERT_NE(period->notAfter, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(period->notAfter->data), period->notAfter->length),
                  row.notAfter);
        PKEY_USAGE_PERIOD_free(period);
        const std::string parsed = AsnParse(der);
        EXPECT_NE(parsed.find("SEQUENCE"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("prim: cont [ 1 ]"), std::string::npos) << parsed;

        const SYSTEMTIME &end = container_.keyUsageEnds[row.keySpec == AT_SIGNATURE ? 1 : 0];
        EXPECT_EQ(Text(end), row.recorded ? Text(CalculateKeyValidityTime(Date(2022, 11, 30, 7, 8, 9), row.functional))
                                          : Text(SYSTEMTIME{}));
    }
}

TEST_F(UserKeys, TheAuditRecordKeepsItsDataAndTimeToTheMillisecond) {
    SYSTEMTIME when = Date(2024, 2, 29, 12, 34, 56);
    when.wMilliseconds = 789;
    EXPECT_FALSE(set_private_key_kp_audit_extension(ctx(), &container_, 0x2203, nullptr, 0, &when))
        << "an algorithm without an audit block";
    ASSERT_TRUE(set_private_key_kp_audit_extension(ctx(), &container_, 0x2E3D, nullptr, 0, &when));
    EXPECT_EQ(container_.keyAudit, 1u);
    const auto stored = standIn().StoredOf(kName).extensions;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, std::string(kPke) + "12");
    const std::string parsed = AsnParse(stored[0].second);
    EXPECT_NE(parsed.find("OCTET STRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("GENERALIZEDTIME   :20240229123456.789Z"), std::string::npos) << parsed;

    KVC_AUDIT_INFO info{};
    ASSERT_EQ(get_extension_by_id(ctx(), &container_, KVC_PKE_AUDIT, decode_vessa_audit_info, &info), 1);
    EXPECT_EQ(info.length, 64u);
    EXPECT_EQ(std::vector<BYTE>(info.data, info.data + 64), std::vector<BYTE>(64, 0));
    const uint64_t fileTime = (static_cast<uint64_t>(info.time.dwHighDateTime) << 32) | info.time.dwLowDateTime;
    EXPECT_EQ(fileTime, (static_cast<uint64_t>(Seconds(2024, 2, 29, 12) + 34 * 60 + 56) * 1000 + 789) * 10000 +
                            0x019DB1DED53E8000ull);

    const BYTE data[] = {1, 2, 3};
    fixedSeconds = Seconds(2025, 5, 6, 7);
    ASSERT_TRUE(set_private_key_kp_audit_extension(ctx(), &container_, 0x2E23, data, sizeof data, nullptr));
    ASSERT_EQ(get_extension_by_id(ctx(), &container_, KVC_PKE_AUDIT, decode_vessa_audit_info, &info), 1);
    EXPECT_EQ(info.length, 3u);
    EXPECT_NE(AsnParse(standIn().StoredOf(kName).extensions[0].second).find(":20250506070000.000Z"), std::string::npos);

    const Bytes tooLong = Encode(
        [] {
            static const BYTE block[65] = {};
            static ASN1T_VessaAuditData audit{{65, block}, "20250506070000.000Z"};
            return &audit;
        }(),
        asn1E_VessaAuditData);
    standIn().SetExtension(kName, std::string(kPke) + "12", tooLong);
    EXPECT_EQ(get_extension_by_id(ctx(), &container_, KVC_PKE_AUDIT, decode_vessa_audit_info, &info), -1);
}

// The UEC extensions: a counter alone, nothing at all, and a usage period that OpenSSL reads as RFC 5280's.
TEST_F(UserKeys, UecParametersWriteWhatIsGivenAndReadWhatIsThere) {
    ASSERT_TRUE(set_uec_params(ctx(), &container_, nullptr, nullptr, nullptr));
    EXPECT_TRUE(standIn().StoredOf(kName).extensions.empty()) << "nothing given, nothing written";
    const DWORD counter = 77;
    ASSERT_TRUE(set_uec_params(ctx(), &container_, &counter, nullptr, nullptr));
    auto stored = standIn().StoredOf(kName).extensions;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, std::string(kPke) + "6");
    DWORD read = 0;
    SYSTEMTIME start = Date(1999, 1, 1), end = Date(1999, 1, 1);
    EXPECT_EQ(get_uec_params(ctx(), &container_, &read, &start, &end), 1);
    EXPECT_EQ(read, 77u);
    EXPECT_EQ(Text(start), Text(SYSTEMTIME{}));
    EXPECT_EQ(Text(end), Text(SYSTEMTIME{}));

    const SYSTEMTIME from = Date(2024, 2, 29, 10, 11, 12), to = Date(2027, 5, 31, 23, 59, 58);
    ASSERT_TRUE(set_uec_params(ctx(), &container_, nullptr, &from, &to));
    EXPECT_EQ(get_uec_params(ctx(), &container_, &read, &start, &end), 2);
    EXPECT_EQ(Text(start), Text(from));
    EXPECT_EQ(Text(end), Text(to));
    Bytes period;
    for (const auto &e : standIn().StoredOf(kName).extensions)
        if (e.first == std::string(kPke) + "5") period = e.second;
    const unsigned char *p = period.data();
    PKEY_USAGE_PERIOD *parsed = d2i_PKEY_USAGE_PERIOD(nullptr, &p, static_cast<long>(period.size()));
    ASSERT_NE(parsed, nullptr);
    ASSERT_NE(parsed->notBefore, nullptr);
    ASSERT_NE(parsed->notAfter, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(parsed->notBefore->data), parsed->notBefore->length),
              "20240229101112Z");
    PKEY_USAGE_PERIOD_free(parsed);
    const std::string shown = AsnParse(period);
    EXPECT_NE(shown.find("cont [ 0 ]"), std::string::npos) << shown;
    EXPECT_NE(shown.find("cont [ 1 ]"), std::string::npos) << shown;

    // A counter that does not decode makes the whole reading 0.
    standIn().SetExtension(kName, std::string(kPke) + "6", {0x04, 0x01, 0x00});
    EXPECT_EQ(get_uec_params(ctx(), &container_, &read, &start, &end), 0);
}

// The scripted screen: the answers to give in order and the texts shown.
struct ScriptedScreen {
    static std::vector<DWORD> answers;
    static std::vector<std::string> shown;
    static std::vector<WORD> styles;
    static DWORD Display(const KV_MESSAGE_RECORD *record) {
        shown.emplace_back(record->text);
        styles.push_back(record->style);
        const DWORD answer = answers.empty() ? 0 : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
    }
};
std::vector<DWORD> ScriptedScreen::answers;
std::vector<std::string> ScriptedScreen::shown;
std::vector<WORD> ScriptedScreen::styles;

int64_t Stored(const char *path) {
    int64_t value = -1;
    if (support_registry_get_long_long(path, &value) != 0) return -1;
    return value;
}

TEST_F(UserKeys, TheGost2001WarningAsksOnceAndIsRememberedUntil2040) {
    zt::provider::testing::RunInFreshProcess([this] {
        constexpr int64_t kFloor = 0x01D5C9A465FA0000;
        constexpr int64_t k2040 = 0x01EC2C81AC9CC000;
        const ENGINE_SCREEN_HOOKS hooks{ScriptedScreen::Display, nullptr, nullptr, nullptr};
        KvSetEngineScreenHooks(&hooks);
        standIn().SetMessage(0x844, "GOST R 34.10-2001 key generation");
        standIn().SetMessage(0x843, "GOST R 34.10-2001 signing");
        ctx()->provider->warning_time_gen_2001 = 0x01D3F93B7BD7C000;
        ctx()->provider->warning_time_sign_2001 = 0x01D3F93B7BD7C000;

        // Before the provider's date, and for a silent context at any time: no screen.
        fixedSeconds = Seconds(2018, 5, 31);
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 1));
        fixedSeconds = Seconds(2030, 1, 1);
        container_.acquireFlags = 0x40;
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 1));
        EXPECT_TRUE(ScriptedScreen::shown.empty());
        container_.acquireFlags = 0;

        // Cancelled: refused, nothing written.
        ScriptedScreen::answers = {SCARD_W_CANCELLED_BY_USER};
        rSetLastError(ctx(), 0);
        EXPECT_FALSE(warning_for_2001_keys(ctx(), &container_, 0));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
        ASSERT_EQ(ScriptedScreen::shown.size(), 1u);
        EXPECT_EQ(ScriptedScreen::shown[0], "GOST R 34.10-2001 signing");
        EXPECT_EQ(ScriptedScreen::styles[0], 0x87);
        EXPECT_EQ(Stored("\\local\\KeyDevices\\warning_time_sign_2001"), -1);

        // Acknowledged after 2020-01-13: both dates of the user are 2040; no screen before then.
        ScriptedScreen::answers = {KV_MESSAGE_SHOWN_ANSWERED};
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 1));
        EXPECT_EQ(ScriptedScreen::shown.back(), "GOST R 34.10-2001 key generation");
        EXPECT_EQ(Stored("\\local\\KeyDevices\\warning_time_gen_2001"), k2040);
        EXPECT_EQ(Stored("\\local\\KeyDevices\\warning_time_sign_2001"), k2040);
        EXPECT_EQ(Stored("\\config\\parameters\\warning_time_gen_2001"), -1);
        const size_t shownBefore = ScriptedScreen::shown.size();
        fixedSeconds = Seconds(2039, 12, 31, 23);
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 1));
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 0));
        EXPECT_EQ(ScriptedScreen::shown.size(), shownBefore);

        // After 2040 it comes back; answer 0 forgets the user's value that was consulted.
        fixedSeconds = Seconds(2040, 1, 2);
        ScriptedScreen::answers = {0};
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 0));
        EXPECT_EQ(ScriptedScreen::shown.size(), shownBefore + 1);
        EXPECT_EQ(Stored("\\local\\KeyDevices\\warning_time_sign_2001"), -1);
        EXPECT_EQ(Stored("\\local\\KeyDevices\\warning_time_gen_2001"), k2040);

        // The machine key set writes the configuration; an answer before 2020-01-13 gives that date.
        container_.acquireFlags = 0x20;
        fixedSeconds = Seconds(2019, 6, 1);
        ScriptedScreen::answers = {KV_MESSAGE_SHOWN_ANSWERED};
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 0));
        EXPECT_EQ(Stored("\\config\\parameters\\warning_time_sign_2001"), kFloor);
        EXPECT_EQ(Stored("\\config\\parameters\\warning_time_gen_2001"), -1) << "signing writes its own date only";
        // A configured date earlier than the floor is read as the floor.
        support_registry_put_long_long("\\config\\parameters\\warning_time_gen_2001", 0x01D0000000000000);
        fixedSeconds = Seconds(2020, 1, 12);
        const size_t shownNow = ScriptedScreen::shown.size();
        EXPECT_TRUE(warning_for_2001_keys(ctx(), &container_, 1));
        EXPECT_EQ(ScriptedScreen::shown.size(), shownNow);

        // No text for the warning: refused with no memory.
        standIn().Reset();
        fixedSeconds = Seconds(2041, 1, 1);
        EXPECT_FALSE(warning_for_2001_keys(ctx(), &container_, 1));
        EXPECT_EQ(rGetLastError(ctx()), static_cast<DWORD>(NTE_NO_MEMORY));
    });
}

}  // namespace

namespace {

Bytes PublicBlob(HCRYPTPROV prov, HCRYPTKEY key) {
    DWORD length = 0;
    EXPECT_TRUE(Table()->CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) << std::hex << GetLastError();
    Bytes blob(length);
    EXPECT_TRUE(Table()->CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length));
    blob.resize(length);
    return blob;
}

TEST(UserKeyGeneration, NewKeysGoToTheCarrierWithTheirExtensionsAndOpenAgainInANewContext) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();

    const HCRYPTPROV prov = Acquire("generated", 0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    struct Row {
        DWORD keySpec;
        const char *periodOid;
    } rows[] = {{AT_KEYEXCHANGE, "1.2.643.2.2.37.3.10"}, {AT_SIGNATURE, "1.2.643.2.2.37.3.9"}};
    Bytes signaturePublic;
    for (const Row &row : rows) {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(Table()->CPGenKey(prov, row.keySpec, 0, &key)) << std::hex << GetLastError();
        const auto stored = standIn.StoredOf("generated");
        ASSERT_EQ(stored.keys.count(row.keySpec), 1u);
        EXPECT_NE(stored.keys.at(row.keySpec).algId, 0u);
        Bytes period;
        for (const auto &e : stored.extensions)
            if (e.first == row.periodOid) period = e.second;
        ASSERT_FALSE(period.empty()) << row.periodOid;
        const unsigned char *p = period.data();
        PKEY_USAGE_PERIOD *parsed = d2i_PKEY_USAGE_PERIOD(nullptr, &p, static_cast<long>(period.size()));
        ASSERT_NE(parsed, nullptr);
        ASSERT_NE(parsed->notAfter, nullptr);
        EXPECT_EQ(parsed->notAfter->length, 15) << "no fraction of the second";
        EXPECT_EQ(parsed->notBefore, nullptr);
        PKEY_USAGE_PERIOD_free(parsed);

        // Its public key leaves as a blob.
        const Bytes blob = PublicBlob(prov, key);
        EXPECT_GT(blob.size(), 64u);
        if (row.keySpec == AT_SIGNATURE) signaturePublic = blob;
        EXPECT_TRUE(Table()->CPDestroyKey(prov, key));
    }
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));

    // A configured control mode adds its extension (trailing zero bits dropped); usage-period control
    // records the end in the container.
    struct Mode {
        LONG mode;
        Bytes der;
        bool recorded;
    } modes[] = {{0x80, {0x03, 0x02, 0x07, 0x80}, false},
                 {0x40, {0x03, 0x02, 0x06, 0x40}, true},
                 {0xC0, {0x03, 0x02, 0x06, 0xC0}, true},
                 {0, {0x03, 0x01, 0x00}, false}};
    for (const Mode &m : modes) {
        const std::string name = "mode-" + std::to_string(m.mode);
        const HCRYPTPROV modeProv = Acquire(name.c_str(), 0x8 | 0x40);
        _KV_CALL_CTX_ ctx{};
        rInitCallCtx(&ctx, KvGetDefaultCSP());
        auto *container = static_cast<_CRYPT_CONTAINER_ *>(
            KvCSPGetHandle(&ctx, static_cast<DWORD>(modeProv), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
        ASSERT_NE(container, nullptr);
        KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
        container->keyTimeControlMode = m.mode;
        HCRYPTKEY key = 0;
        ASSERT_TRUE(Table()->CPGenKey(modeProv, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
        Bytes control;
        for (const auto &e : standIn.StoredOf(name).extensions)
            if (e.first == "1.2.643.2.2.37.3.11") control = e.second;
        EXPECT_EQ(control, m.der) << m.mode;
        EXPECT_EQ(container->keyUsageEnds[1].wYear != 0, m.recorded) << m.mode;
        ASSERT_NE(container->keyParams[3], nullptr) << "the new key's cipher set becomes the container's";
        EXPECT_EQ(container->keyParams[3]->oid, get_def_cipher_params_by_algid(container, 0x2E49)->oid);
        EXPECT_TRUE(Table()->CPDestroyKey(modeProv, key));
        EXPECT_TRUE(Table()->CPReleaseContext(modeProv, 0));
    }

    // A new context opens the stored signature key: the same public key, and its signatures verify
    // under the blob exported when it was made.
    const HCRYPTPROV reopened = Acquire("generated", 0x40);
    ASSERT_NE(reopened, 0u);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, AT_SIGNATURE, &user)) << std::hex << GetLastError();
    EXPECT_EQ(PublicBlob(reopened, user), signaturePublic);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(reopened, 0x8021, 0, 0, &hash)) << std::hex << GetLastError();
    const BYTE message[] = "user key";
    ASSERT_TRUE(Table()->CPHashData(reopened, hash, message, sizeof message, 0));
    Bytes signature(64);
    DWORD signatureLength = 64;

    ASSERT_TRUE(Table()->CPSignHash(reopened, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength))
        << std::hex << GetLastError();
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(Table()->CPImportKey(reopened, signaturePublic.data(), static_cast<DWORD>(signaturePublic.size()), 0, 0,
                                     &imported))
        << std::hex << GetLastError();
    EXPECT_TRUE(Table()->CPVerifySignature(reopened, hash, signature.data(), signatureLength, imported, nullptr, 0))
        << std::hex << GetLastError();
    HCRYPTKEY exchange = 0;
    EXPECT_TRUE(Table()->CPGetUserKey(reopened, AT_KEYEXCHANGE, &exchange)) << std::hex << GetLastError();
    for (HCRYPTKEY k : {user, imported, exchange}) EXPECT_TRUE(Table()->CPDestroyKey(reopened, k));
    EXPECT_TRUE(Table()->CPDestroyHash(reopened, hash));
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));

    // A certificate whose key period ended long ago: the key still opens, but may no longer sign.
    standIn.SetCertificate("generated", AT_SIGNATURE, Certificate("20000101000000Z", false));
    const HCRYPTPROV expired = Acquire("generated", 0x40);
    ASSERT_NE(expired, 0u);
    ASSERT_TRUE(Table()->CPGetUserKey(expired, AT_SIGNATURE, &user)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPCreateHash(expired, 0x8021, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPHashData(expired, hash, message, sizeof message, 0));
    signatureLength = 64;
    EXPECT_FALSE(Table()->CPSignHash(expired, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PERM));
    EXPECT_TRUE(Table()->CPDestroyKey(expired, user));
    EXPECT_TRUE(Table()->CPDestroyHash(expired, hash));
    EXPECT_TRUE(Table()->CPReleaseContext(expired, 0));

    // Ephemeral pairs of a verify context need no carrier.
    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    HCRYPTKEY ephemeral = 0;
    EXPECT_TRUE(Table()->CPGenKey(verify, 0xAA47, 0, &ephemeral)) << std::hex << GetLastError();
    EXPECT_TRUE(Table()->CPDestroyKey(verify, ephemeral));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
    standIn.Uninstall();
}

// An audited signature key: 0x800000D1 starts the record (once), every signature then needs flag 0x10 and
// signs the hash of the previous audit value, the time and the message's value, which becomes the new record.
TEST(UserKeyAudit, EachSignatureSignsTheValueChainedToTheAuditRecord) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
        GTEST_SKIP() << "the GOST engine is not installed";
    }
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const HCRYPTPROV prov = Acquire("audited", 0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0, exchange = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPGenKey(prov, AT_KEYEXCHANGE, 0, &exchange)) << std::hex << GetLastError();
    const Bytes publicBlob = PublicBlob(prov, key);

    KVC_AUDIT_INFO info{};
    DWORD length = sizeof info;
    EXPECT_FALSE(Table()->CPGetKeyParam(prov, key, KP_AUDIT_INFO, reinterpret_cast<BYTE *>(&info), &length, 0));
    // The entries reduce NTE_BAD_KEY_STATE to their own codes: NTE_BAD_KEY when reading, NTE_FAIL when setting.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY)) << "no record yet";
    EXPECT_FALSE(Table()->CPSetKeyParam(prov, exchange, KP_AUDIT_START, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE)) << "an exchange key";
    const char cipherSet[] = "1.2.643.7.1.2.5.1.1";
    EXPECT_FALSE(Table()->CPSetKeyParam(prov, key, 104, reinterpret_cast<const BYTE *>(cipherSet), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE)) << "an auditable key takes only the audit start";
    ASSERT_TRUE(Table()->CPSetKeyParam(prov, key, KP_AUDIT_START, nullptr, 0)) << std::hex << GetLastError();
    EXPECT_FALSE(Table()->CPSetKeyParam(prov, key, KP_AUDIT_START, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_FAIL)) << "a record already exists";
    length = 0;
    ASSERT_TRUE(Table()->CPGetKeyParam(prov, key, KP_AUDIT_INFO, nullptr, &length, 0));
    EXPECT_EQ(length, 76u);
    ASSERT_TRUE(Table()->CPGetKeyParam(prov, key, KP_AUDIT_INFO, reinterpret_cast<BYTE *>(&info), &length, 0));
    EXPECT_EQ(Bytes(info.data, info.data + info.length), Bytes(32, 0)) << "a new record holds the zero block";

    const BYTE message[] = "audited message";
    for (int round = 0; round < 2; ++round) {
        const Bytes previous(info.data, info.data + info.length);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
        ASSERT_TRUE(Table()->CPHashData(prov, hash, message, sizeof message, 0));
        Bytes value(32);
        DWORD valueLength = 32;
        ASSERT_TRUE(Table()->CPGetHashParam(prov, hash, HP_HASHVAL, value.data(), &valueLength, 0));
        Bytes signature(64);
        DWORD signatureLength = 64;
        EXPECT_FALSE(Table()->CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS)) << "an audited key signs only with flag 0x10";
        ASSERT_TRUE(Table()->CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0x10, signature.data(), &signatureLength))
            << std::hex << GetLastError();
        ASSERT_TRUE(Table()->CPGetKeyParam(prov, key, KP_AUDIT_INFO, reinterpret_cast<BYTE *>(&info), &length, 0));
        ASSERT_EQ(info.length, 32u);
        const Bytes audit(info.data, info.data + 32);
        // The new record is Streebog-256 over the previous value, the record's FILETIME and the value.
        zt::gost::testing::PeerDigest peer("md_gost12_256");
        peer.Update(previous.data(), previous.size());
        peer.Update(reinterpret_cast<const BYTE *>(&info.time.dwLowDateTime), 4);
        peer.Update(reinterpret_cast<const BYTE *>(&info.time.dwHighDateTime), 4);
        peer.Update(value.data(), value.size());
        EXPECT_EQ(audit, peer.Value()) << "round " << round;
        // What was signed is that chained value: it verifies under the key's public blob.
        HCRYPTKEY publicKey = 0;
        ASSERT_TRUE(
            Table()->CPImportKey(prov, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &publicKey));
        HCRYPTHASH chained = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &chained));
        ASSERT_TRUE(Table()->CPSetHashParam(prov, chained, HP_HASHVAL, audit.data(), 0));
        EXPECT_TRUE(Table()->CPVerifySignature(prov, chained, signature.data(), signatureLength, publicKey, nullptr, 0))
            << std::hex << GetLastError();
        EXPECT_FALSE(Table()->CPVerifySignature(prov, hash, signature.data(), signatureLength, publicKey, nullptr, 0));
        for (HCRYPTHASH h : {hash, chained}) EXPECT_TRUE(Table()->CPDestroyHash(prov, h));
        EXPECT_TRUE(Table()->CPDestroyKey(prov, publicKey));
    }
    // The record as stored reads in openssl asn1parse as SEQUENCE { OCTET STRING, GeneralizedTime with ms }.
    Bytes record;
    for (const auto &e : standIn.StoredOf("audited").extensions)
        if (e.first == "1.2.643.2.2.37.3.12") record = e.second;
    const std::string parsed = AsnParse(record);
    EXPECT_NE(parsed.find("SEQUENCE"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("OCTET STRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("GENERALIZEDTIME"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Z\n"), std::string::npos) << parsed;
    for (HCRYPTKEY k : {key, exchange}) EXPECT_TRUE(Table()->CPDestroyKey(prov, k));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    standIn.Uninstall();
}

// A symmetric key kept in the exchange slot opens with request 0x80000005 as a session key of its stored
// algorithm and value, exportable as stored; other requests and verify contexts do not reach it.
TEST(UserKeySymmetric, TheStoredKeyEncryptsAsAKeyOfItsValue) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    struct Row {
        ALG_ID algId;
        DWORD bytes;
        DWORD storedFlags;
    } rows[] = {{0x661E, 32, 0x1}, {0x660E, 16, 0}, {0x6610, 32, 0x1}};
    for (const Row &row : rows) {
        const std::string name = "symmetric-" + std::to_string(row.algId);
        const HCRYPTPROV prov = Acquire(name.c_str(), 0x8 | 0x40);
        ASSERT_NE(prov, 0u);
        Bytes value(row.bytes);
        for (DWORD i = 0; i < row.bytes; ++i) value[i] = static_cast<BYTE>(0x31 * i + row.algId);
        {
            _KV_CALL_CTX_ ctx{};
            rInitCallCtx(&ctx, KvGetDefaultCSP());
            auto *container = static_cast<_CRYPT_CONTAINER_ *>(
                KvCSPGetHandle(&ctx, static_cast<DWORD>(prov), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
            ASSERT_NE(container, nullptr);
            KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
            KeyMaterial *material = CreateUserKeyMaterial(&ctx, nullptr, value.data(), row.bytes, KEY_OPTION_MASK,
                                                          KEY_MASK_ADD32, nullptr, 0);
            ASSERT_NE(material, nullptr);
            const KvCNewKeyRecord record{nullptr, row.algId, AT_KEYEXCHANGE, row.storedFlags, nullptr, nullptr, nullptr,
                                         0,       0};
            ASSERT_TRUE(
                standIn.Layer()->kcar_set_material(&ctx, container, container->carrier, material, 0, nullptr, &record));
            DestroyKeyMaterial(&ctx, material);
        }
        HCRYPTKEY pair = 0;
        EXPECT_FALSE(Table()->CPGetUserKey(prov, AT_KEYEXCHANGE, &pair)) << "the slot holds no key pair";
        HCRYPTKEY key = 0;
        ASSERT_TRUE(Table()->CPGetUserKey(prov, 0x80000005, &key)) << std::hex << GetLastError();
        ALG_ID algId = 0;
        DWORD length = sizeof algId;
        ASSERT_TRUE(Table()->CPGetKeyParam(prov, key, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0));
        EXPECT_EQ(algId, row.algId);
        DWORD permissions = 0;
        length = sizeof permissions;
        ASSERT_TRUE(
            Table()->CPGetKeyParam(prov, key, KP_PERMISSIONS, reinterpret_cast<BYTE *>(&permissions), &length, 0));
        EXPECT_EQ((permissions & 0x4u) != 0, row.storedFlags != 0) << std::hex << row.algId;

        const Bytes iv(row.algId == CALG_G28147 ? 8 : 16, 0x5C);
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, key, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
        Bytes plain(40);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 7);
        Bytes ours = plain;
        ours.resize(64);
        DWORD ourLength = static_cast<DWORD>(plain.size());
        ASSERT_TRUE(Table()->CPEncrypt(prov, key, 0, TRUE, 0, ours.data(), &ourLength, 64))
            << std::hex << GetLastError();
        ours.resize(ourLength);
        Bytes theirs;
        if (row.algId == CALG_G28147) {
            // The same value derived from a hash object encrypts the same way.
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
            ASSERT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0));
            HCRYPTKEY derived = 0;
            ASSERT_TRUE(Table()->CPDeriveKey(prov, 0x661E, hash, 0, &derived)) << std::hex << GetLastError();
            ASSERT_TRUE(Table()->CPSetKeyParam(prov, derived, KP_IV, iv.data(), 0));
            theirs = plain;
            theirs.resize(64);
            DWORD theirLength = static_cast<DWORD>(plain.size());
            ASSERT_TRUE(Table()->CPEncrypt(prov, derived, 0, TRUE, 0, theirs.data(), &theirLength, 64));
            theirs.resize(theirLength);
            EXPECT_TRUE(Table()->CPDestroyKey(prov, derived));
            EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
        } else {
            // AES keys run CBC with PKCS #5 padding by default, as OpenSSL does.
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_EncryptInit_ex(c, row.bytes == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                                         value.data(), iv.data()),
                      1);
            theirs.resize(plain.size() + 16);
            int n = 0, tail = 0;
            ASSERT_EQ(EVP_EncryptUpdate(c, theirs.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
            ASSERT_EQ(EVP_EncryptFinal_ex(c, theirs.data() + n, &tail), 1);
            theirs.resize(static_cast<size_t>(n + tail));
            EVP_CIPHER_CTX_free(c);
        }
        EXPECT_EQ(ours, theirs) << std::hex << row.algId;
        EXPECT_TRUE(Table()->CPDestroyKey(prov, key));
        EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    }
    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    HCRYPTKEY none = 0;
    EXPECT_FALSE(Table()->CPGetUserKey(verify, 0x80000005, &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
    standIn.Uninstall();
}

// A GOST 28147-89 key of a fixed value, exporting under 0x6621 with the given IV.
HCRYPTKEY ExportKey(HCRYPTPROV prov, const Bytes &value, const Bytes &iv) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
    EXPECT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(Table()->CPDeriveKey(prov, 0x661E, hash, 0, &key)) << std::hex << GetLastError();
    EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
    const DWORD exportId = CALG_PRO12_EXPORT;
    EXPECT_TRUE(Table()->CPSetKeyParam(prov, key, KP_ALGID, reinterpret_cast<const BYTE *>(&exportId), 0));
    EXPECT_TRUE(Table()->CPSetKeyParam(prov, key, KP_IV, iv.data(), 0));
    return key;
}

// Stored keys of both key specs leave their named container as private-key blobs carrying the attributes
// the carrier keeps, and arrive in a verify context with the same public point and algorithm.
TEST(UserKeyBlobs, StoredKeysOfBothSpecsTravelAsPrivateKeyBlobs) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const Bytes value(32, 0x6B), iv = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const DWORD keySpec : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) {
        SCOPED_TRACE(keySpec);
        const std::string name = "blob-" + std::to_string(keySpec);
        const HCRYPTPROV prov = Acquire(name.c_str(), 0x8 | 0x40);
        ASSERT_NE(prov, 0u);
        HCRYPTKEY key = 0, locked = 0;
        ASSERT_TRUE(Table()->CPGenKey(prov, keySpec, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
        EXPECT_EQ(standIn.StoredOf(name).keys.at(keySpec).flags & 0x1, 0x1u) << "stored exportable";
        const HCRYPTKEY exportKey = ExportKey(prov, value, iv);
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(prov, key, exportKey, 7, 0, nullptr, &length)) << std::hex << GetLastError();
        Bytes blob(length);
        ASSERT_TRUE(Table()->CPExportKey(prov, key, exportKey, 7, 0, blob.data(), &length))
            << std::hex << GetLastError();
        blob.resize(length);
        ALG_ID algId = 0;
        std::memcpy(&algId, blob.data() + 4, 4);

        const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
        const HCRYPTKEY importKey = ExportKey(verify, value, iv);
        HCRYPTKEY received = 0;
        ASSERT_TRUE(Table()->CPImportKey(verify, blob.data(), length, importKey, 0, &received))
            << std::hex << GetLastError();
        ALG_ID receivedAlgId = 0;
        DWORD algLength = sizeof receivedAlgId;
        ASSERT_TRUE(Table()->CPGetKeyParam(verify, received, KP_ALGID, reinterpret_cast<BYTE *>(&receivedAlgId),
                                           &algLength, 0));
        EXPECT_EQ(receivedAlgId, algId);
        const Bytes sent = PublicBlob(prov, key), got = PublicBlob(verify, received);
        ASSERT_GE(got.size(), 64u);
        EXPECT_EQ(Bytes(got.end() - 64, got.end()), Bytes(sent.end() - 64, sent.end()));
        for (HCRYPTKEY k : {received, importKey}) EXPECT_TRUE(Table()->CPDestroyKey(verify, k));
        EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));

        // A named container takes the key as its own user key, written to its carrier; a second import finds it.
        const std::string targetName = name + "-target";
        const HCRYPTPROV target = Acquire(targetName.c_str(), 0x8 | 0x40);
        HCRYPTKEY targetImportKey = ExportKey(target, value, iv), stored = 0;
        ASSERT_TRUE(Table()->CPImportKey(target, blob.data(), length, targetImportKey, 0, &stored))
            << std::hex << GetLastError();
        EXPECT_EQ(standIn.StoredOf(targetName).keys.count(keySpec), 1u);
        const Bytes storedPublic = PublicBlob(target, stored);
        EXPECT_EQ(Bytes(storedPublic.end() - 64, storedPublic.end()), Bytes(sent.end() - 64, sent.end()));
        EXPECT_TRUE(Table()->CPDestroyKey(target, targetImportKey));
        targetImportKey = ExportKey(target, value, iv);
        HCRYPTKEY twice = 0;
        EXPECT_FALSE(Table()->CPImportKey(target, blob.data(), length, targetImportKey, 0, &twice));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
        for (HCRYPTKEY k : {stored, targetImportKey}) EXPECT_TRUE(Table()->CPDestroyKey(target, k));
        EXPECT_TRUE(Table()->CPReleaseContext(target, 0));
        // The stored key opens in a new context and signs for the source's public key.
        if (keySpec == AT_SIGNATURE) {
            const HCRYPTPROV reopened = Acquire(targetName.c_str(), 0x40);
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(Table()->CPCreateHash(reopened, 0x8021, 0, 0, &hash));
            const BYTE message[] = "copied key";
            ASSERT_TRUE(Table()->CPHashData(reopened, hash, message, sizeof message, 0));
            Bytes signature(64);
            DWORD signatureLength = 64;
            ASSERT_TRUE(
                Table()->CPSignHash(reopened, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength))
                << std::hex << GetLastError();
            HCRYPTKEY source = 0;
            ASSERT_TRUE(Table()->CPImportKey(reopened, sent.data(), static_cast<DWORD>(sent.size()), 0, 0, &source));
            EXPECT_TRUE(
                Table()->CPVerifySignature(reopened, hash, signature.data(), signatureLength, source, nullptr, 0))
                << std::hex << GetLastError();
            EXPECT_TRUE(Table()->CPDestroyKey(reopened, source));
            EXPECT_TRUE(Table()->CPDestroyHash(reopened, hash));
            EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));
        }

        // A key made without the exportable bit stays where it is.
        EXPECT_TRUE(Table()->CPDestroyKey(prov, key));
        const std::string other = name + "-locked";
        const HCRYPTPROV lockedProv = Acquire(other.c_str(), 0x8 | 0x40);
        ASSERT_TRUE(Table()->CPGenKey(lockedProv, keySpec, 0, &locked)) << std::hex << GetLastError();
        const HCRYPTKEY lockedExport = ExportKey(lockedProv, value, iv);
        length = 0;
        EXPECT_FALSE(Table()->CPExportKey(lockedProv, locked, lockedExport, 7, 0, nullptr, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
        for (HCRYPTKEY k : {locked, lockedExport}) EXPECT_TRUE(Table()->CPDestroyKey(lockedProv, k));
        EXPECT_TRUE(Table()->CPDestroyKey(prov, exportKey));
        EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
        EXPECT_TRUE(Table()->CPReleaseContext(lockedProv, 0));
    }
    standIn.Uninstall();
}

// A container on a functional key carrier: the card makes the key (with a seed from outside when its own
// generator must not be used alone), signs with it, and the provider holds only its public point, which a new
// context opens again. A carrier that takes keys from outside gets an archivable pair the provider made, and
// that pair is what a private-key blob of the key carries.
TEST(FunctionalCarrier, TheCardMakesAndUsesTheKeyAndTheProviderHoldsItsPoint) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    standIn.SetFunctional("card", true);
    standIn.SetCard(false, false);
    const HCRYPTPROV prov = Acquire("card", 0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    EXPECT_EQ(standIn.LastCardCall().seedLength, 0u);
    EXPECT_FALSE(standIn.LastCardCall().given);
    const auto stored = standIn.StoredOf("card");
    ASSERT_EQ(stored.keys.count(AT_SIGNATURE), 1u);
    const Bytes point = stored.keys.at(AT_SIGNATURE).point;
    ASSERT_EQ(point.size(), 64u);
    const Bytes publicBlob = PublicBlob(prov, key);
    EXPECT_EQ(Bytes(publicBlob.end() - 64, publicBlob.end()), point);
    // The card's key is kept 36 months.
    Bytes period;
    for (const auto &e : stored.extensions)
        if (e.first == "1.2.643.2.2.37.3.9") period = e.second;
    ASSERT_FALSE(period.empty());
    const unsigned char *p = period.data();
    PKEY_USAGE_PERIOD *parsed = d2i_PKEY_USAGE_PERIOD(nullptr, &p, static_cast<long>(period.size()));
    ASSERT_NE(parsed, nullptr);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, parsed->notAfter), 1);
    EXPECT_GT(days, 3 * 365 - 3);
    EXPECT_LT(days, 3 * 366 + 3);
    PKEY_USAGE_PERIOD_free(parsed);

    // The card signs; the signature verifies under the public blob.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
    const BYTE message[] = "signed on the card";
    ASSERT_TRUE(Table()->CPHashData(prov, hash, message, sizeof message, 0));
    DWORD signatureLength = 0;
    ASSERT_TRUE(Table()->CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, nullptr, &signatureLength));
    EXPECT_EQ(signatureLength, 64u);
    Bytes signature(signatureLength);
    const auto callsBefore = standIn.Calls().size();
    ASSERT_TRUE(Table()->CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &signatureLength))
        << std::hex << GetLastError();
    const auto calls = standIn.Calls();
    EXPECT_NE(std::find(calls.begin() + static_cast<long>(callsBefore), calls.end(), "kcar_create_full_fkc_signature"),
              calls.end());
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(Table()->CPImportKey(prov, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &imported));
    EXPECT_TRUE(Table()->CPVerifySignature(prov, hash, signature.data(), signatureLength, imported, nullptr, 0))
        << std::hex << GetLastError();
    for (HCRYPTKEY k : {key, imported}) EXPECT_TRUE(Table()->CPDestroyKey(prov, k));
    EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));

    // A card whose generator needs help gets a seed of the private key's length.
    standIn.SetCard(true, false);
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, AT_KEYEXCHANGE, 0, &exchange)) << std::hex << GetLastError();
    EXPECT_EQ(standIn.LastCardCall().seedLength, 32u);
    EXPECT_TRUE(Table()->CPDestroyKey(prov, exchange));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));

    // A new context opens the key from its point.
    const HCRYPTPROV reopened = Acquire("card", 0x40);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, AT_SIGNATURE, &user)) << std::hex << GetLastError();
    EXPECT_EQ(PublicBlob(reopened, user), publicBlob);
    ALG_ID algId = 0;
    DWORD length = sizeof algId;
    ASSERT_TRUE(Table()->CPGetKeyParam(reopened, user, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0));
    EXPECT_EQ(algId, CALG_GR3410EL_12_256);
    EXPECT_TRUE(Table()->CPDestroyKey(reopened, user));
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));

    // A card that takes keys: the provider's archivable pair goes to the card, and its private-key blob carries it.
    standIn.SetFunctional("card-archived", true);
    standIn.SetCard(false, true);
    const HCRYPTPROV archived = Acquire("card-archived", 0x8 | 0x40);
    HCRYPTKEY kept = 0;
    ASSERT_TRUE(Table()->CPGenKey(archived, AT_SIGNATURE, CRYPT_EXPORTABLE | 0x4000, &kept))
        << std::hex << GetLastError();
    EXPECT_TRUE(standIn.LastCardCall().given);
    const Bytes value(32, 0x6B), iv = {1, 2, 3, 4, 5, 6, 7, 8};
    const HCRYPTKEY exportKey = ExportKey(archived, value, iv);
    length = 0;
    ASSERT_TRUE(Table()->CPExportKey(archived, kept, exportKey, 7, 0, nullptr, &length)) << std::hex << GetLastError();
    Bytes blob(length);
    ASSERT_TRUE(Table()->CPExportKey(archived, kept, exportKey, 7, 0, blob.data(), &length))
        << std::hex << GetLastError();
    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    const HCRYPTKEY importKey = ExportKey(verify, value, iv);
    HCRYPTKEY received = 0;
    ASSERT_TRUE(Table()->CPImportKey(verify, blob.data(), length, importKey, 0, &received))
        << std::hex << GetLastError();
    const Bytes got = PublicBlob(verify, received);
    EXPECT_EQ(Bytes(got.end() - 64, got.end()), standIn.StoredOf("card-archived").keys.at(AT_SIGNATURE).point);
    for (HCRYPTKEY k : {received, importKey}) EXPECT_TRUE(Table()->CPDestroyKey(verify, k));
    for (HCRYPTKEY k : {kept, exportKey}) EXPECT_TRUE(Table()->CPDestroyKey(archived, k));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
    EXPECT_TRUE(Table()->CPReleaseContext(archived, 0));
    standIn.SetCard(false, false);
    standIn.Uninstall();
}

// The card's exchange key agrees with a peer's ephemeral key: the card computes the secret (handed out under a
// mask), and a session key the peer wraps under its side of the agreement unwraps on the card's side.
TEST(FunctionalCarrier, TheCardAgreesWithASoftwarePeer) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    standIn.SetFunctional("card-dh", true);
    standIn.SetCard(false, false);
    const HCRYPTPROV card = Acquire("card-dh", 0x8 | 0x40);
    const HCRYPTPROV peer = Acquire(nullptr, 0xF0000000u);
    HCRYPTKEY cardKey = 0, peerKey = 0;
    ASSERT_TRUE(Table()->CPGenKey(card, AT_KEYEXCHANGE, 0, &cardKey)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPGenKey(peer, 0xAA47, CRYPT_EXPORTABLE, &peerKey)) << std::hex << GetLastError();
    const Bytes cardPublic = PublicBlob(card, cardKey), peerPublic = PublicBlob(peer, peerKey);
    const Bytes ukm = {0x1d, 0x80, 0x60, 0x3c, 0x85, 0x44, 0xc7, 0x27};
    const DWORD exportId = CALG_PRO_EXPORT;
    HCRYPTKEY cardAgreed = 0, peerAgreed = 0;
    ASSERT_TRUE(
        Table()->CPImportKey(card, peerPublic.data(), static_cast<DWORD>(peerPublic.size()), cardKey, 0, &cardAgreed))
        << std::hex << GetLastError();
    ASSERT_TRUE(
        Table()->CPImportKey(peer, cardPublic.data(), static_cast<DWORD>(cardPublic.size()), peerKey, 0, &peerAgreed))
        << std::hex << GetLastError();
    for (const auto &[prov, agreed] : {std::pair{card, cardAgreed}, std::pair{peer, peerAgreed}}) {
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, agreed, KP_IV, ukm.data(), 0)) << std::hex << GetLastError();
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, agreed, KP_ALGID, reinterpret_cast<const BYTE *>(&exportId), 0))
            << std::hex << GetLastError();
    }
    HCRYPTKEY session = 0, received = 0;
    ASSERT_TRUE(Table()->CPGenKey(peer, 0x661E, CRYPT_EXPORTABLE, &session)) << std::hex << GetLastError();
    DWORD length = 0;
    ASSERT_TRUE(Table()->CPExportKey(peer, session, peerAgreed, SIMPLEBLOB, 0, nullptr, &length))
        << std::hex << GetLastError();
    Bytes blob(length);
    ASSERT_TRUE(Table()->CPExportKey(peer, session, peerAgreed, SIMPLEBLOB, 0, blob.data(), &length))
        << std::hex << GetLastError();
    const auto callsBefore = standIn.Calls().size();
    const BOOL imported = Table()->CPImportKey(card, blob.data(), length, cardAgreed, 0, &received);
    const auto calls = standIn.Calls();
    ASSERT_TRUE(imported) << std::hex << GetLastError();
    EXPECT_NE(std::find(calls.begin() + static_cast<long>(callsBefore), calls.end(), "kcar_perform_dh"), calls.end());
    const Bytes iv(8, 0x42);
    Bytes a(40, 0x17), b = a;
    DWORD la = 40, lb = 40;
    for (const auto &[prov, key] : {std::pair{peer, session}, std::pair{card, received}})
        ASSERT_TRUE(Table()->CPSetKeyParam(prov, key, KP_IV, iv.data(), 0));
    ASSERT_TRUE(Table()->CPEncrypt(peer, session, 0, TRUE, 0, a.data(), &la, 40)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPEncrypt(card, received, 0, TRUE, 0, b.data(), &lb, 40)) << std::hex << GetLastError();
    EXPECT_EQ(a, b);
    for (HCRYPTKEY k : {cardKey, cardAgreed, received}) EXPECT_TRUE(Table()->CPDestroyKey(card, k));
    for (HCRYPTKEY k : {peerKey, peerAgreed, session}) EXPECT_TRUE(Table()->CPDestroyKey(peer, k));
    EXPECT_TRUE(Table()->CPReleaseContext(card, 0));
    EXPECT_TRUE(Table()->CPReleaseContext(peer, 0));
    standIn.Uninstall();
}

// The Streebog-256 hash of a key's value (CPHashSessionKey), which tells whether two keys hold one value.
Bytes KeyHash(HCRYPTPROV prov, HCRYPTKEY key) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
    EXPECT_TRUE(Table()->CPHashSessionKey(prov, hash, key, 0)) << std::hex << GetLastError();
    Bytes value(32);
    DWORD length = 32;
    EXPECT_TRUE(Table()->CPGetHashParam(prov, hash, HP_HASHVAL, value.data(), &length, 0));
    EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
    return value;
}

// A session key written to its container with KP_STORE opens again in a new context as the container's
// symmetric key, with the same value and not exportable when it was not.
TEST(UserKeySymmetric, AStoredSessionKeyOpensAgainWithItsValue) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const HCRYPTPROV prov = Acquire("stored-session", 0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    // Only keys of a physically seeded provider may be stored; the test's root generator counts as one.
    PRSGenerator *root = KvGetDefaultCSP()->generator;
    const DWORD seeded = root->physicallyInitialised;
    root->physicallyInitialised = 1;
    Bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(3 * i + 1);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(prov, 0x661E, hash, 0, &key)) << std::hex << GetLastError();
    const DWORD store = 0x80000005;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov, key, KP_STORE, reinterpret_cast<const BYTE *>(&store), 0))
        << std::hex << GetLastError();
    const Bytes original = KeyHash(prov, key);
    root->physicallyInitialised = seeded;
    EXPECT_TRUE(Table()->CPDestroyKey(prov, key));
    EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));

    const HCRYPTPROV reopened = Acquire("stored-session", 0x40);
    HCRYPTKEY stored = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, 0x80000005, &stored)) << std::hex << GetLastError();
    EXPECT_EQ(KeyHash(reopened, stored), original);
    DWORD permissions = 0, length = sizeof permissions;
    ASSERT_TRUE(
        Table()->CPGetKeyParam(reopened, stored, KP_PERMISSIONS, reinterpret_cast<BYTE *>(&permissions), &length, 0));
    EXPECT_EQ(permissions & 0x4u, 0u) << "exportable: " << std::hex << permissions;
    EXPECT_TRUE(Table()->CPDestroyKey(reopened, stored));
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));
    standIn.Uninstall();
}

// A 0x9033 hash gathers five key components; the finished sum becomes the named container's UEC master.
TEST(UecMaster, AFinishedComponentHashIsStoredAsTheMaster) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const HCRYPTPROV prov = Acquire("uec-components", 0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    HCRYPTHASH gather = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov, 0x9033, 0, 0, &gather)) << std::hex << GetLastError();
    uint32_t sum[8] = {};
    std::vector<HCRYPTKEY> parts;
    for (int part = 0; part < 5; ++part) {
        Bytes value(32);
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(0x11 * part + 7 * i + 0xF0);
        for (int w = 0; w < 8; ++w) {
            uint32_t word = 0;
            std::memcpy(&word, value.data() + 4 * w, 4);
            sum[w] += word;
        }
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
        ASSERT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(Table()->CPDeriveKey(prov, 0x661E, hash, 0, &key)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPDestroyHash(prov, hash));
        EXPECT_EQ(standIn.StoredOf("uec-components").keys.count(AT_SIGNATURE), 0u) << "not finished yet";
        ASSERT_TRUE(Table()->CPHashSessionKey(prov, gather, key, 0)) << std::hex << GetLastError();
        parts.push_back(key);
    }
    const auto stored = standIn.StoredOf("uec-components");
    ASSERT_EQ(stored.keys.count(AT_SIGNATURE), 1u);
    EXPECT_EQ(stored.keys.at(AT_SIGNATURE).algId, CALG_GR3410EL);
    Bytes total(32);
    std::memcpy(total.data(), sum, 32);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov, 0x8021, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, total.data(), 0));
    HCRYPTKEY expected = 0, opened = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(prov, 0x661E, hash, 0, &expected));
    const Bytes expectedHash = KeyHash(prov, expected);
    for (HCRYPTKEY k : parts) EXPECT_TRUE(Table()->CPDestroyKey(prov, k));
    EXPECT_TRUE(Table()->CPDestroyKey(prov, expected));
    for (HCRYPTHASH h : {hash, gather}) EXPECT_TRUE(Table()->CPDestroyHash(prov, h));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    const HCRYPTPROV reopened = Acquire("uec-components", 0x40);
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, 0x80000004, &opened)) << std::hex << GetLastError();
    EXPECT_EQ(KeyHash(reopened, opened), expectedHash) << "the stored master is the sum of the components";
    EXPECT_TRUE(Table()->CPDestroyKey(reopened, opened));
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));
    standIn.Uninstall();
}

// In a verify context the finished component hash stores nothing; a master derived from it holds the sum, and
// an unfinished one gives no master.
TEST(UecMaster, AMasterDerivedFromAFinishedComponentHashHoldsTheSum) {
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    HCRYPTHASH gather = 0;
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x9033, 0, 0, &gather));
    Bytes sum(32, 0);
    const Bytes one(32, 0x01);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x8021, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPSetHashParam(verify, hash, HP_HASHVAL, one.data(), 0));
    HCRYPTKEY part = 0, master = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0x661E, hash, 0, &part));
    for (int i = 0; i < 5; ++i) {
        if (i == 2) {
            EXPECT_FALSE(Table()->CPDeriveKey(verify, 0xC62E, gather, 0, &master));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE)) << "not finished";
        }
        ASSERT_TRUE(Table()->CPHashSessionKey(verify, gather, part, 0)) << std::hex << GetLastError();
    }
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0xC62E, gather, 0, &master)) << std::hex << GetLastError();
    const Bytes five(32, 0x05);
    HCRYPTKEY expected = 0;
    ASSERT_TRUE(Table()->CPSetHashParam(verify, hash, HP_HASHVAL, five.data(), 0));
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0x661E, hash, 0, &expected));
    EXPECT_EQ(KeyHash(verify, master), KeyHash(verify, expected));
    for (HCRYPTKEY k : {part, master, expected}) EXPECT_TRUE(Table()->CPDestroyKey(verify, k));
    for (HCRYPTHASH h : {hash, gather}) EXPECT_TRUE(Table()->CPDestroyHash(verify, h));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
}

// A 0x9032 hash splits a key into five components, four random and the rest; a 0x9033 hash gathers them into
// the key again, both as a master and as a session key. A finished split gives no more, an unfinished gather
// none yet, and a 64-byte key is no component.
TEST(UecMaster, SplitComponentsGatherIntoTheKeyAgain) {
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    Bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(0xC3 ^ (5 * i));
    HCRYPTHASH source = 0, split = 0, gather = 0;
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x8021, 0, 0, &source));
    ASSERT_TRUE(Table()->CPSetHashParam(verify, source, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY whole = 0, key = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0x661E, source, 0, &whole));
    const Bytes wholeHash = KeyHash(verify, whole);
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x9032, whole, 0, &split)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x9033, 0, 0, &gather));
    EXPECT_FALSE(Table()->CPDeriveKey(verify, 0x6622, split, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    std::vector<HCRYPTKEY> parts;
    std::set<Bytes> seen{wholeHash};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Table()->CPDeriveKey(verify, 0x661E, split, 0, &key)) << i << std::hex << GetLastError();
        EXPECT_TRUE(seen.insert(KeyHash(verify, key)).second) << "component " << i << " repeats a value";
        if (i == 2) {
            HCRYPTKEY early = 0;
            EXPECT_FALSE(Table()->CPDeriveKey(verify, 0x661E, gather, 0, &early));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE)) << "the gather is not finished";
        }
        ASSERT_TRUE(Table()->CPHashSessionKey(verify, gather, key, 0)) << std::hex << GetLastError();
        parts.push_back(key);
    }
    EXPECT_FALSE(Table()->CPDeriveKey(verify, 0x661E, split, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE)) << "the split is finished";
    for (ALG_ID algId : {0xC62Eu, 0x661Eu}) {
        HCRYPTKEY joined = 0;
        ASSERT_TRUE(Table()->CPDeriveKey(verify, algId, gather, 0, &joined)) << std::hex << GetLastError();
        EXPECT_EQ(KeyHash(verify, joined), wholeHash) << std::hex << algId;
        parts.push_back(joined);
    }
    for (HCRYPTKEY k : parts) EXPECT_TRUE(Table()->CPDestroyKey(verify, k));
    EXPECT_TRUE(Table()->CPDestroyKey(verify, whole));
    for (HCRYPTHASH h : {source, split, gather}) EXPECT_TRUE(Table()->CPDestroyHash(verify, h));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
}

// Exportable keys from a keyed hash over a stored master use up the container's derive counter, other keys do
// not; at 0 exportable ones are refused. A master made from the keyed hash has the value a session key from
// it has, the hash value encrypted under the hash's key.
TEST(UecMaster, KeyedHashDerivationsCountDownAndMastersTakeTheirValue) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const Bytes data = {'u', 'e', 'c', ' ', 'd', 'e', 'r', 'i', 'v', 'e'};
    const HCRYPTPROV prov = Acquire("uec-derive", 0x8 | 0x40);
    HCRYPTKEY master = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, 0x80000004, 0, &master)) << std::hex << GetLastError();
    const DWORD start = 2;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov, master, 45, reinterpret_cast<const BYTE *>(&start), 0));
    HCRYPTHASH keyed = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov, 0x802F, master, 0, &keyed)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPHashData(prov, keyed, data.data(), static_cast<DWORD>(data.size()), 0));
    struct Step {
        DWORD flags;
        bool derived;
        DWORD counterAfter;
    } steps[] = {{CRYPT_EXPORTABLE, true, 1},
                 {0, true, 1},
                 {CRYPT_EXPORTABLE, true, 0},
                 {CRYPT_EXPORTABLE, false, 0},
                 {0, true, 0}};
    Bytes first;
    for (const Step &step : steps) {
        HCRYPTKEY key = 0;
        EXPECT_EQ(Table()->CPDeriveKey(prov, 0x661E, keyed, step.flags, &key) != FALSE, step.derived)
            << std::hex << GetLastError();
        if (step.derived) {
            const Bytes hash = KeyHash(prov, key);
            if (first.empty()) first = hash;
            EXPECT_EQ(hash, first) << "every derivation gives the same key";
            EXPECT_TRUE(Table()->CPDestroyKey(prov, key));
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PERM));
        }
        DWORD counter = 99, size = sizeof counter;
        ASSERT_TRUE(Table()->CPGetKeyParam(prov, master, 45, reinterpret_cast<BYTE *>(&counter), &size, 0));
        EXPECT_EQ(counter, step.counterAfter);
    }
    EXPECT_TRUE(Table()->CPDestroyHash(prov, keyed));
    EXPECT_TRUE(Table()->CPDestroyKey(prov, master));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    standIn.Uninstall();

    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    ASSERT_TRUE(Table()->CPGenKey(verify, 0xC62E, 0, &master)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x802F, master, 0, &keyed));
    ASSERT_TRUE(Table()->CPHashData(verify, keyed, data.data(), static_cast<DWORD>(data.size()), 0));
    Bytes value(32);
    DWORD length = 32;
    ASSERT_TRUE(Table()->CPGetHashParam(verify, keyed, HP_HASHVAL, value.data(), &length, 0));
    HCRYPTHASH plain = 0;
    ASSERT_TRUE(Table()->CPCreateHash(verify, 0x8021, 0, 0, &plain));
    ASSERT_TRUE(Table()->CPSetHashParam(verify, plain, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY fromMaster = 0, fromSession = 0, fromValue = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0xC62E, keyed, 0, &fromMaster)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0x661E, keyed, CRYPT_EXPORTABLE, &fromSession))
        << "no counter for a master that is not stored";
    ASSERT_TRUE(Table()->CPDeriveKey(verify, 0x661E, plain, 0, &fromValue));
    EXPECT_EQ(KeyHash(verify, fromMaster), KeyHash(verify, fromSession));
    EXPECT_NE(KeyHash(verify, fromMaster), KeyHash(verify, fromValue)) << "the value is converted, not taken";
    for (HCRYPTKEY k : {fromMaster, fromSession, fromValue, master}) EXPECT_TRUE(Table()->CPDestroyKey(verify, k));
    for (HCRYPTHASH h : {keyed, plain}) EXPECT_TRUE(Table()->CPDestroyHash(verify, h));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
}

// UEC masters through the entries: made at random or from a hash value, written as the signature key with
// the start count, opened again in a new context (the signature key's place no longer opens as a key pair),
// and a second master refused.
TEST(UecMaster, MadeStoredAndOpenedAgain) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const HCRYPTPROV prov = Acquire("uec", 0x8 | 0x40);
    ASSERT_NE(prov, 0u);
    HCRYPTKEY master = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov, 0x80000004, 0, &master)) << std::hex << GetLastError();
    const auto stored = standIn.StoredOf("uec");
    ASSERT_EQ(stored.keys.count(AT_SIGNATURE), 1u);
    EXPECT_EQ(stored.keys.at(AT_SIGNATURE).algId, CALG_GR3410EL);
    std::set<std::string> oids;
    for (const auto &e : stored.extensions) oids.insert(e.first);
    EXPECT_EQ(oids.count("1.2.643.2.2.37.3.5"), 1u);
    EXPECT_EQ(oids.count("1.2.643.2.2.37.3.6"), 1u);
    const Bytes made = KeyHash(prov, master);
    HCRYPTKEY again = 0;
    EXPECT_FALSE(Table()->CPGenKey(prov, 0x80000004, 0, &again));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_TRUE(Table()->CPDestroyKey(prov, master));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));

    const HCRYPTPROV reopened = Acquire("uec", 0x40);
    HCRYPTKEY opened = 0, pair = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, 0x80000004, &opened)) << std::hex << GetLastError();
    ALG_ID algId = 0;
    DWORD length = sizeof algId;
    ASSERT_TRUE(Table()->CPGetKeyParam(reopened, opened, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &length, 0));
    EXPECT_EQ(algId, CALG_UEC_MASTER);
    EXPECT_EQ(KeyHash(reopened, opened), made) << "the stored value";
    EXPECT_FALSE(Table()->CPGetUserKey(reopened, AT_SIGNATURE, &pair)) << "the signature place holds the master";
    // KP_UEC_DERIVE_COUNTER reads the start count and only lowers it.
    const auto counter = [&]() {
        DWORD value = 0, size = sizeof value;
        EXPECT_TRUE(Table()->CPGetKeyParam(reopened, opened, 45, reinterpret_cast<BYTE *>(&value), &size, 0))
            << std::hex << GetLastError();
        return value;
    };
    const auto lower = [&](DWORD value) {
        return Table()->CPSetKeyParam(reopened, opened, 45, reinterpret_cast<const BYTE *>(&value), 0);
    };
    EXPECT_EQ(counter(), 1000000u);
    EXPECT_TRUE(lower(999)) << std::hex << GetLastError();
    EXPECT_EQ(counter(), 999u);
    EXPECT_FALSE(lower(1000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(lower(999));
    EXPECT_TRUE(lower(0));
    EXPECT_EQ(counter(), 0u);
    EXPECT_TRUE(Table()->CPDestroyKey(reopened, opened));
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));

    // From a hash value: the master's value is the value's first 32 bytes.
    const HCRYPTPROV hashed = Acquire("uec-hash", 0x8 | 0x40);
    Bytes value(32);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<BYTE>(0x90 + i);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Table()->CPCreateHash(hashed, 0x8021, 0, 0, &hash));
    ASSERT_TRUE(Table()->CPSetHashParam(hashed, hash, HP_HASHVAL, value.data(), 0));
    HCRYPTKEY fromHash = 0, plain = 0;
    ASSERT_TRUE(Table()->CPDeriveKey(hashed, 0xC62E, hash, 0, &fromHash)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPDeriveKey(hashed, 0x661E, hash, 0, &plain)) << std::hex << GetLastError();
    EXPECT_EQ(KeyHash(hashed, fromHash), KeyHash(hashed, plain));
    DWORD none = 0, noneSize = sizeof none;
    EXPECT_FALSE(Table()->CPGetKeyParam(hashed, plain, 45, reinterpret_cast<BYTE *>(&none), &noneSize, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY)) << "a key without UEC state";
    EXPECT_EQ(standIn.StoredOf("uec-hash").keys.count(AT_SIGNATURE), 1u);
    for (HCRYPTKEY k : {fromHash, plain}) EXPECT_TRUE(Table()->CPDestroyKey(hashed, k));
    EXPECT_TRUE(Table()->CPDestroyHash(hashed, hash));
    EXPECT_TRUE(Table()->CPReleaseContext(hashed, 0));
    standIn.Uninstall();
}

// A UEC master made apart and handed to InputUserUecMaster goes to the carrier as the signature key with the
// start count and a usage period; a second one leaves the carrier as it is and reports NTE_EXISTS.
TEST(UecMaster, AnImportedMasterIsStoredOnceAndThenExists) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const HCRYPTPROV prov = Acquire("uec-input", 0x8 | 0x40);
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    zt::provider::ScopedScratchArena arena(&ctx);
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(&ctx, static_cast<DWORD>(prov), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
    ASSERT_NE(container, nullptr);
    KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
    ASSERT_TRUE(make_sure_PRSG_physically_initialized(&ctx, container));
    CRYPT_KEY_OBJECT *first = CreateUECMaster(&ctx, container, 0xC62E, 0, nullptr, 0);
    ASSERT_NE(first, nullptr) << std::hex << rGetLastError(&ctx);
    EXPECT_EQ(standIn.StoredOf("uec-input").keys.count(AT_SIGNATURE), 0u) << "made apart, not stored";
    ASSERT_TRUE(InputUserUecMaster(&ctx, container, first)) << std::hex << rGetLastError(&ctx);
    const auto stored = standIn.StoredOf("uec-input");
    ASSERT_EQ(stored.keys.count(AT_SIGNATURE), 1u);
    EXPECT_EQ(stored.keys.at(AT_SIGNATURE).algId, CALG_GR3410EL);
    DWORD counter = 0;
    SYSTEMTIME start{}, end{};
    EXPECT_EQ(get_uec_params(&ctx, container, &counter, &start, &end), 2);
    EXPECT_EQ(counter, 1000000u) << "the default start count";
    EXPECT_EQ(Text(end), Text(CalculateKeyValidityTime(start, 0)));
    EXPECT_EQ(first->flags & 0x6000u, 0x2000u);

    CRYPT_KEY_OBJECT *second = CreateUECMaster(&ctx, container, 0xC62E, 0, nullptr, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(InputUserUecMaster(&ctx, container, second));
    EXPECT_EQ(rGetLastError(&ctx), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_EQ(standIn.StoredOf("uec-input").keys.at(AT_SIGNATURE).privateShares.key,
              stored.keys.at(AT_SIGNATURE).privateShares.key)
        << "the carrier keeps its master";
    // The stored master is valid inside its usage period only (state 0x2000), else 0x4000.
    struct Period {
        SYSTEMTIME start, end;
        DWORD state;
    } periods[] = {{Date(2020, 1, 1), Date(2099, 1, 1), 0x2000},
                   {Date(2020, 1, 1), Date(2021, 1, 1), 0x4000},
                   {Date(2098, 1, 1), Date(2099, 1, 1), 0x4000}};
    for (const Period &period : periods) {
        ASSERT_TRUE(set_uec_params(&ctx, container, nullptr, &period.start, &period.end));
        CRYPT_KEY_OBJECT *opened = CreateUserUECMaster(&ctx, container, 0x80000004, 0, 0);
        ASSERT_NE(opened, nullptr) << std::hex << rGetLastError(&ctx);
        EXPECT_EQ(opened->flags & 0x6000u, period.state) << Text(period.end);
        DestroyCryptObject(&ctx, container, &opened->header);
    }
    for (CRYPT_KEY_OBJECT *k : {first, second}) DestroyCryptObject(&ctx, container, &k->header);
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));
    standIn.Uninstall();
}

// A UEC master made in a verify context travels as a simple blob into a named container, which stores it: a
// new context opens the same value from the carrier, and a second import leaves the stored master alone.
TEST(UecMaster, ASimpleBlobOfAMasterIsStoredByTheImportingContainer) {
    CarrierStandIn &standIn = CarrierStandIn::Instance();
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    standIn.Install();
    const Bytes value(32, 0x5E), iv = {8, 7, 6, 5, 4, 3, 2, 1};
    const HCRYPTPROV verify = Acquire(nullptr, 0xF0000000u);
    HCRYPTKEY master = 0;
    ASSERT_TRUE(Table()->CPGenKey(verify, 0xC62E, CRYPT_EXPORTABLE, &master)) << std::hex << GetLastError();
    const HCRYPTKEY exportKey = ExportKey(verify, value, iv);
    DWORD length = 0;
    ASSERT_TRUE(Table()->CPExportKey(verify, master, exportKey, SIMPLEBLOB, 0, nullptr, &length))
        << std::hex << GetLastError();
    Bytes blob(length);
    ASSERT_TRUE(Table()->CPExportKey(verify, master, exportKey, SIMPLEBLOB, 0, blob.data(), &length));
    const Bytes original = KeyHash(verify, master);

    const HCRYPTPROV prov = Acquire("uec-import", 0x8 | 0x40);
    HCRYPTKEY importKey = ExportKey(prov, value, iv), imported = 0;
    ASSERT_TRUE(Table()->CPImportKey(prov, blob.data(), length, importKey, 0, &imported)) << std::hex << GetLastError();
    EXPECT_EQ(KeyHash(prov, imported), original);
    const auto stored = standIn.StoredOf("uec-import");
    ASSERT_EQ(stored.keys.count(AT_SIGNATURE), 1u);
    EXPECT_EQ(stored.keys.at(AT_SIGNATURE).algId, CALG_GR3410EL);
    EXPECT_TRUE(Table()->CPDestroyKey(prov, imported));
    EXPECT_TRUE(Table()->CPDestroyKey(prov, importKey));
    importKey = ExportKey(prov, value, iv);
    ASSERT_TRUE(Table()->CPImportKey(prov, blob.data(), length, importKey, 0, &imported)) << std::hex << GetLastError();
    EXPECT_EQ(standIn.StoredOf("uec-import").keys.at(AT_SIGNATURE).privateShares.key,
              stored.keys.at(AT_SIGNATURE).privateShares.key);
    for (HCRYPTKEY k : {imported, importKey}) EXPECT_TRUE(Table()->CPDestroyKey(prov, k));
    EXPECT_TRUE(Table()->CPReleaseContext(prov, 0));

    const HCRYPTPROV reopened = Acquire("uec-import", 0x40);
    HCRYPTKEY opened = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(reopened, 0x80000004, &opened)) << std::hex << GetLastError();
    EXPECT_EQ(KeyHash(reopened, opened), original);
    EXPECT_TRUE(Table()->CPDestroyKey(reopened, opened));
    EXPECT_TRUE(Table()->CPReleaseContext(reopened, 0));
    for (HCRYPTKEY k : {master, exportKey}) EXPECT_TRUE(Table()->CPDestroyKey(verify, k));
    EXPECT_TRUE(Table()->CPReleaseContext(verify, 0));
    standIn.Uninstall();
}

}  // namespace

namespace {

// The subject public key OpenSSL (with the GOST engine) prints for a certificate, as SPKI DER.
Bytes OpenSslSpki(const std::string &path) {
    const std::string pem = Run("openssl x509 -engine gost -inform DER -in " + path + " -pubkey -noout 2>/dev/null");
    std::string body;
    bool inside = false;
    for (size_t at = 0; at < pem.size();) {
        const size_t end = std::min(pem.find('\n', at), pem.size());
        const std::string line = pem.substr(at, end - at);
        if (line.rfind("-----BEGIN", 0) == 0)
            inside = true;
        else if (line.rfind("-----END", 0) == 0)
            inside = false;
        else if (inside)
            body += line;
        at = end + 1;
    }
    Bytes der(body.size());
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(body.data()),
                                  static_cast<int>(body.size()));
    if (n <= 0) return {};
    der.resize(static_cast<size_t>(n) - std::count(body.end() - 2, body.end(), '='));
    return der;
}

TEST(CertificatePublicKey, TheKeyIsWhatOpenSslPrintsForEachFixture) {
    CallWithArena call;
    struct Row {
        const char *file;
        DWORD pointBytes;  // 0: an elliptic-curve point 04 || X || Y
        std::vector<uint32_t> algorithm;
    } rows[] = {
        {"gost-certs/gost2001-A-cert.der", 64, {1, 2, 643, 2, 2, 19}},
        {"gost-certs/gost2012-256-A-cert.der", 64, {1, 2, 643, 7, 1, 1, 1, 1}},
        {"gost-certs/gost2012-512-A-cert.der", 128, {1, 2, 643, 7, 1, 1, 1, 2}},
        {"gost-certs/gost2012-512-C-cert.der", 128, {1, 2, 643, 7, 1, 1, 1, 2}},
        {"gost-certs/rfc9215-256-paramseta-cert.der", 64, {1, 2, 643, 7, 1, 1, 1, 1}},
        {"gost-certs/rfc9215-256-testparam-cert.der", 64, {1, 2, 643, 7, 1, 1, 1, 1}},
        {"gost-certs/rfc9215-512-testparam-cert.der", 128, {1, 2, 643, 7, 1, 1, 1, 2}},
        {"x509/class-ec-ee-cert.der", 0, {1, 2, 840, 10045, 2, 1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = std::string(ZT_TEST_VECTORS) + "/" + row.file;
        const Bytes certificate = ReadFile(path);
        const Bytes spki = OpenSslSpki(path);
        ASSERT_GT(spki.size(), 70u);
        Bytes expected;
        if (row.pointBytes != 0) {
            expected.assign(spki.end() - row.pointBytes, spki.end());
        } else {
            const Bytes point(spki.end() - 65, spki.end());
            ASSERT_EQ(point[0], 0x04);
            expected.assign(64, 0);
            std::reverse_copy(point.begin() + 1, point.begin() + 33, expected.begin());
            std::reverse_copy(point.begin() + 33, point.end(), expected.begin() + 32);
        }
        ASN1ScopedContext codec;
        ASSERT_TRUE(codec.ready());
        KeyMaterial *material = nullptr;
        ASN1OBJID algorithm{};
        KVC_CERT_PARAM_SETS sets{};
        ASN1OpenType raw{};
        ASSERT_EQ(parse_certificate_for_public_key_and_algid(call.ctx(), codec.get(), certificate.data(),
                                                             static_cast<DWORD>(certificate.size()), &material,
                                                             &algorithm, &sets, &raw),
                  0u);
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(Bytes(material->keyShare->data, material->keyShare->data + material->keyShare->length), expected);
        EXPECT_EQ(std::vector<uint32_t>(algorithm.subid, algorithm.subid + algorithm.numids), row.algorithm);
        EXPECT_GT(sets.keySet.numids, 0u);
        EXPECT_GT(raw.numocts, 0u);
        // The raw parameters are the certificate's own bytes (OpenSSL may write the digest set it implies).
        EXPECT_NE(std::search(certificate.begin(), certificate.end(), raw.data, raw.data + raw.numocts),
                  certificate.end());
        DestroyKeyMaterial(call.ctx(), material);
    }

    ASN1ScopedContext codec;
    ASSERT_TRUE(codec.ready());
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(parse_certificate_for_public_key_and_algid(call.ctx(), codec.get(), garbage.data(), 5, nullptr, nullptr,
                                                         nullptr, nullptr),
              static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(parse_certificate_for_public_key(call.ctx(), codec.get(), garbage.data(), 5, nullptr), nullptr);
    const Bytes rsa = ReadFile(std::string(ZT_TEST_VECTORS) + "/x509/class-rsa-ee-cert.der");
    KeyMaterial *rsaKey =
        parse_certificate_for_public_key(call.ctx(), codec.get(), rsa.data(), static_cast<DWORD>(rsa.size()), nullptr);
    ASSERT_NE(rsaKey, nullptr);
    EXPECT_EQ(rsaKey->keyShare->data[0], 0x30) << "the RSAPublicKey DER as it is";
    DestroyKeyMaterial(call.ctx(), rsaKey);
}

}  // namespace

namespace {

// The DER of the OID 1.2.643.7.1.1.2.2 (GOST R 34.11-2012 256-bit digest set).
const BYTE kStreebog256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};

TEST(CertificatePublicKey, CertificateParametersMustBeThoseOfTheKeyPair) {
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    CarrierStandIn::Instance().Install();
    CarrierStandIn::Instance().Reset();
    const HCRYPTPROV named = Acquire("cert-check", 0x8 | 0x40);
    HCRYPTKEY handle = 0;
    ASSERT_TRUE(Table()->CPGenKey(named, AT_SIGNATURE, 0, &handle)) << std::hex << GetLastError();
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    auto *pair = static_cast<CRYPT_KEY_OBJECT *>(
        KvCSPGetHandle(&ctx, static_cast<DWORD>(handle), CRYPT_OBJECT_KIND_KEY, CRWLOCK_NONE));
    ASSERT_NE(pair, nullptr);
    KvCSPReleaseHandle(&ctx, &pair->header, CRWLOCK_NONE);
    const auto *record = static_cast<const CRYPT_KEY_PAIR *>(pair->payload);
    const std::string curve = [&] {
        std::string text;
        for (DWORD i = 0; i < record->curveParams->oid->count; ++i)
            text += (i == 0 ? "" : ".") + std::to_string(record->curveParams->oid->arcs[i]);
        return text;
    }();
    EXPECT_FALSE(CheckCertParameters(&ctx, pair, nullptr, 0));
    EXPECT_FALSE(CheckCertParameters(&ctx, nullptr, Bytes(8).data(), 8));
    struct Row {
        const char *file;
        const char *curve;  // the certificate's key set; null: never a match
    } rows[] = {
        {"x509/class-ec-ee-cert.der", nullptr},
        {"gost-certs/gost2001-A-cert.der", nullptr},
        {"gost-certs/gost2012-512-A-cert.der", nullptr},
        {"gost-certs/gost2012-256-A-cert.der", "1.2.643.2.2.35.1"},
        {"gost-certs/rfc9215-256-paramseta-cert.der", "1.2.643.7.1.2.1.1.1"},
        {"gost-certs/rfc9215-256-testparam-cert.der", "1.2.643.2.2.35.0"},
    };
    int matches = 0;
    for (const Row &row : rows) {
        const Bytes certificate = ReadFile(std::string(ZT_TEST_VECTORS) + "/" + row.file);
        const bool expected = row.curve != nullptr && curve == row.curve;
        matches += expected ? 1 : 0;
        EXPECT_EQ(CheckCertParameters(&ctx, pair, certificate.data(), static_cast<DWORD>(certificate.size())),
                  expected ? TRUE : FALSE)
            << row.file << " for a pair on " << curve;
    }
    EXPECT_LE(matches, 1) << curve;

    // The 256-bit fixture with the pair's own parameters fits; with its digest set changed it does not.
    Bytes params(b2e_CERT_GR3410_PARAMETERS_EX(&ctx, record, nullptr));
    ASSERT_FALSE(params.empty());
    b2e_CERT_GR3410_PARAMETERS_EX(&ctx, record, params.data());
    auto withParameters = [&](const Bytes &der) {
        const Bytes source = ReadFile(std::string(ZT_TEST_VECTORS) + "/gost-certs/gost2012-256-A-cert.der");
        ASN1ScopedContext c;
        EXPECT_TRUE(c.ready());
        ASN1T_Certificate cert{};
        EXPECT_EQ(xd_setp(c.get(), source.data(), source.size()), 0);
        EXPECT_EQ(asn1D_Certificate(c.get(), &cert, ASN1EXPL, 0), 0);
        cert.tbsCertificate.subjectPublicKeyInfo.algorithm.parameters = {static_cast<ASN1UINT>(der.size()), der.data()};
        EXPECT_EQ(xe_setp(c.get(), nullptr, 0), 0);
        const int length = asn1E_Certificate(c.get(), &cert, ASN1EXPL);
        Bytes out;
        if (length > 0) out.assign(xe_getp(c.get()), xe_getp(c.get()) + length);
        return out;
    };
    const Bytes fitting = withParameters(params);
    EXPECT_TRUE(CheckCertParameters(&ctx, pair, fitting.data(), static_cast<DWORD>(fitting.size())));
    Bytes other = params;
    const auto digest = std::search(other.begin(), other.end(), std::begin(kStreebog256), std::end(kStreebog256));
    ASSERT_NE(digest, other.end());
    digest[sizeof kStreebog256 - 1] = 0x03;  // the 512-bit digest set
    const Bytes misfit = withParameters(other);
    EXPECT_FALSE(CheckCertParameters(&ctx, pair, misfit.data(), static_cast<DWORD>(misfit.size())));
    EXPECT_TRUE(Table()->CPDestroyKey(named, handle));
    EXPECT_TRUE(Table()->CPReleaseContext(named, 0));
    CarrierStandIn::Instance().Uninstall();
}

}  // namespace
