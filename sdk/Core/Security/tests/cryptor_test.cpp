// The key operations over the engine: HMACs against OpenSSL's HMAC-Streebog, the Authorization header
// byte for byte, wrapping under the local key pair, activation of delivered keys and their flags, and
// which lines may carry secrets.
#include <security/Cryptor.h>

#include <security/SecureEnclave.h>

#include <bridge/libvessa.h>
#include <coding/Base64.h>
#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <models/Access.h>
#include <quillon/VessaError.h>

#include <DeviceTesting.h>
#include <HostTesting.h>
#include <gost_engine.h>
#include <vectors.h>
#include <zovivira/capi.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon::cryptor_test {
namespace {

using testing::FixedClock;
using testing::RecordingBridge;

const std::string kKid = "kid-0001";
const std::string kPassword = "40582937";

Data randomBytes(std::size_t length) {
    Data out(length);
    RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
}

Data concat(std::initializer_list<Data> parts) {
    Data out;
    for (const Data &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

bool contains(const Data &haystack, const Data &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

VessaUser makeUser(KeyFlags flags, double interval, const std::string &kid = kKid,
                   const std::string &storageId = "A1") {
    return detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "user-1", kid, 0, 0,
                                    *URL::make("https://vessa.test"), flags, VessaUser::Keys::stored(),
                                    VessaDevice::State::active, interval, std::nullopt,
                                    VessaUser::VerificationType::notRequired, storageId);
}

class CryptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::testing::useTestEnvironment();
        SecureEnclave::local().createLocalKeyPairIfNeeded();
    }
    void TearDown() override {
        Logger::setLevel(LogLevels());
        Cryptor::freeHandles(owned_);
    }
    // An engine key of a known value, released after the test.
    KeyDataHandle own(const Data &value, KeyFlags flags = {}) {
        owned_.push_back(testing::engineKeyOfValue(value, flags));
        return owned_.back();
    }
    std::vector<std::string> messages(oslog::LogType type) const {
        std::vector<std::string> found;
        for (const oslog::Record &record : capture_.records())
            if (record.type == type) found.push_back(record.message);
        return found;
    }

    RecordingBridge bridge_;
    oslog::Capture capture_;
    std::vector<KeyDataHandle> owned_;
};

TEST_F(CryptorTest, HmacOfAnImportedKeyMatchesTheRfc7836VectorAndOpenSsl) {
    ZT_NEED_GOST_ENGINE();
    const auto vectors = zt::testing::VectorsOf("kdf.vec", "HMAC-GOSTR3411-2012-256");
    const zt::testing::Vector &rfc = vectors.front();
    const KeyDataHandle key =
        Cryptor::activate(testing::singleKeyBlob(rfc.Hex("Key"), 0, kKid, kPassword), kKid, kPassword);
    owned_.push_back(key);
    EXPECT_EQ(Cryptor::calculateHMAC(rfc.Hex("In"), key), rfc.Hex("Out"));

    const Data value = randomBytes(32);
    const KeyDataHandle random = Cryptor::activate(testing::singleKeyBlob(value, 0, kKid, kPassword), kKid, kPassword);
    owned_.push_back(random);
    for (std::size_t length : {0, 1, 64, 65, 1000}) {
        const Data data = randomBytes(length);
        EXPECT_EQ(Cryptor::calculateHMAC(data, random), testing::hmacStreebog256(value, data)) << length;
    }
}

struct HeaderRow {
    KeyFlags flags;
    std::optional<std::string> fingerprint;
    std::optional<Data> body;
    bool fingerprintCounts;
};

TEST_F(CryptorTest, HeaderIsTheHmacOfKidFingerprintBodyNonceAndStep) {
    ZT_NEED_GOST_ENGINE();
    const Data value = randomBytes(32), nonce = randomBytes(32);
    const std::string fingerprint(64, 'f');
    const Data body = utf8Data(R"({"pinCode":"123456"})");
    const HeaderRow rows[] = {
        {KeyFlags::withFingerprint, fingerprint, std::nullopt, true},
        {KeyFlags::withFingerprint, fingerprint, Data{}, true},
        {KeyFlags::withFingerprint, fingerprint, body, true},
        {KeyFlags::withFingerprint, std::nullopt, body, false},
        {KeyFlags::withFingerprint, std::nullopt, std::nullopt, false},
        {KeyFlags(), fingerprint, body, false},
        {KeyFlags(), std::nullopt, body, false},
        {KeyFlags(), fingerprint, Data{}, false},
        {KeyFlags(), std::nullopt, std::nullopt, false},
    };
    for (const auto &[seconds, step] : {std::pair{3599.9, "59"}, std::pair{3600.0, "60"}}) {
        FixedClock clock(seconds);
        for (const HeaderRow &row : rows) {
            const KeyDataHandle key = own(value, row.flags);
            const VessaUser user = makeUser(row.flags, 60);
            bridge_.queueNonce(nonce);
            bridge_.clear();
            const auto header = Cryptor::calculateAuthorizationHeader(key, user, row.fingerprint, row.body);
            const Data input = concat({utf8Data(kKid), row.fingerprintCounts ? utf8Data(fingerprint) : Data{},
                                       row.body.value_or(Data{}), nonce, utf8Data(step)});
            const Data hmac = testing::hmacStreebog256(value, input);
            ASSERT_TRUE(header);
            EXPECT_EQ(*header,
                      "Quillon " + kKid + ":" + coding::base64Encode(hmac) + ":" + coding::base64Encode(nonce));
            EXPECT_EQ(header->size(), 8 + kKid.size() + 1 + 44 + 1 + 44);
            const auto hmacs = bridge_.callsOf("generateHMAC");
            ASSERT_EQ(hmacs.size(), 1u);
            EXPECT_EQ(hmacs[0].data, input) << seconds << " " << row.flags.rawValue;
        }
    }
}

TEST_F(CryptorTest, KInitHeaderStepsEvery180SecondsAndNeverTakesAFingerprint) {
    ZT_NEED_GOST_ENGINE();
    const Data value = randomBytes(32), nonce = randomBytes(32), body = utf8Data(R"({"qr":"x"})");
    const KeyDataHandle key = own(value, KeyFlags::withFingerprint);
    for (const auto &[seconds, step] : {std::pair{3599.9, "19"}, std::pair{3600.0, "20"}}) {
        FixedClock clock(seconds);
        bridge_.queueNonce(nonce);
        const auto header = Cryptor::calculateAuthorizationHeaderWithKInit(key, body, "kinit-kid");
        const Data hmac = testing::hmacStreebog256(value, concat({utf8Data("kinit-kid"), body, nonce, utf8Data(step)}));
        EXPECT_EQ(header, "Quillon kinit-kid:" + coding::base64Encode(hmac) + ":" + coding::base64Encode(nonce));
    }
}

TEST_F(CryptorTest, MissingNonceOrHmacAndUnusableIntervals) {
    const KeyDataHandle key = own(randomBytes(32));
    FixedClock clock(3600.0);

    bridge_.fail("genNonce");
    const auto noNonce = Cryptor::calculateAuthorizationHeader(key, makeUser({}, 60), std::nullopt, utf8Data("b"));
    ASSERT_TRUE(noNonce);
    EXPECT_EQ(noNonce->back(), ':');
    EXPECT_EQ(bridge_.callsOf("generateHMAC").back().data, utf8Data(kKid + "b60"));
    EXPECT_EQ(messages(oslog::LogType::error), std::vector<std::string>{});  // no level set: nothing written

    bridge_.fail("generateHMAC");
    EXPECT_FALSE(Cryptor::calculateAuthorizationHeader(key, makeUser({}, 60), std::nullopt, std::nullopt));
    bridge_.fail("generateHMAC");
    EXPECT_FALSE(Cryptor::calculateAuthorizationHeaderWithKInit(key, {}, kKid));

    for (double interval : {0.0, std::nan(""), 1e-300, std::numeric_limits<double>::infinity() * 0}) {
        bridge_.clear();
        EXPECT_FALSE(Cryptor::calculateAuthorizationHeader(key, makeUser({}, interval), std::nullopt, std::nullopt));
        EXPECT_TRUE(bridge_.calls().empty()) << interval;
    }
    for (double seconds : {3600.0, 3599.9}) {
        clock.set(seconds);
        bridge_.clear();
        EXPECT_TRUE(Cryptor::calculateAuthorizationHeader(key, makeUser({}, -60), std::nullopt, std::nullopt));
        const Data input = bridge_.callsOf("generateHMAC").at(0).data;
        EXPECT_EQ(std::string(input.end() - 3, input.end()), "-60");
    }
}

TEST_F(CryptorTest, TwoHeadersInOneStepDifferOnlyInTheNonce) {
    const KeyDataHandle key = own(randomBytes(32));
    const VessaUser user = makeUser({}, 60);
    FixedClock clock(1000.0);
    const auto first = Cryptor::calculateAuthorizationHeader(key, user, std::nullopt, utf8Data("body"));
    clock.set(1019.0);
    const auto second = Cryptor::calculateAuthorizationHeader(key, user, std::nullopt, utf8Data("body"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    const auto inputs = bridge_.callsOf("generateHMAC");
    ASSERT_EQ(inputs.size(), 2u);
    const Data &a = inputs[0].data, &b = inputs[1].data;
    const std::size_t nonceAt = kKid.size() + 4;
    EXPECT_EQ(Data(a.begin(), a.begin() + nonceAt), Data(b.begin(), b.begin() + nonceAt));
    EXPECT_NE(Data(a.begin() + nonceAt, a.end() - 2), Data(b.begin() + nonceAt, b.end() - 2));
    EXPECT_EQ(Data(a.end() - 2, a.end()), Data(b.end() - 2, b.end()));
}

TEST_F(CryptorTest, WrappedKeyComesBackAsANewHandleUnderThePassword) {
    const Data value = randomBytes(32), message = utf8Data("message");
    const KeyDataHandle key = own(value, KeyFlags(641));
    const Data stored = Cryptor::encrypt(key, kKid, "123456");
    EXPECT_EQ(stored.size(), 162u);
    ASSERT_EQ(bridge_.exports().size(), 1u);
    EXPECT_FALSE(contains(stored, value));
    EXPECT_FALSE(contains(stored, bridge_.exports()[0]));

    const KeyDataHandle back = Cryptor::decrypt(stored, kKid, "123456");
    owned_.push_back(back);
    EXPECT_NE(back.handle, key.handle);
    EXPECT_EQ(back.flags, KeyFlags(641));
    EXPECT_EQ(Cryptor::calculateHMAC(message, back), Cryptor::calculateHMAC(message, key));

    const auto failsWith = [&](std::span<const std::uint8_t> bytes, const std::string &password,
                               VessaError::Case expected) {
        try {
            owned_.push_back(Cryptor::decrypt(bytes, kKid, password));
            ADD_FAILURE() << "unwrapped";
        } catch (const VessaError &error) {
            EXPECT_EQ(error.kind(), expected);
        }
    };
    failsWith(stored, "654321", VessaError::Case::wrongPassword);
    Data flipped = stored;
    flipped[100] ^= 1;
    failsWith(flipped, "123456", VessaError::Case::decryptionError);
    failsWith(std::span(stored).first(161), "123456", VessaError::Case::decryptionError);

    ASSERT_TRUE(SecureEnclave::local().removeKeyPair("local"));
    failsWith(stored, "123456", VessaError::Case::decryptionError);
    EXPECT_THROW(Cryptor::encrypt(key, kKid, "123456"), VessaError);
    SecureEnclave::local().createLocalKeyPairIfNeeded();

    bridge_.fail("exportKey");
    try {
        Cryptor::encrypt(key, kKid, "123456");
        ADD_FAILURE() << "wrapped";
    } catch (const VessaError &error) {
        EXPECT_EQ(error.kind(), VessaError::Case::encryptionError);
    }
    EXPECT_EQ(Cryptor::calculateHMAC(message, key), Cryptor::calculateHMAC(message, back));
}

struct ActivationRow {
    std::uint32_t authFlags, confirmFlags;
    std::optional<VessaError::Case> error;
};

TEST_F(CryptorTest, ActivationChecksTheFlagsAndReleasesWhatItImportedOnFailure) {
    const ActivationRow rows[] = {
        {0, 0, std::nullopt},
        {641, 641, std::nullopt},
        {1, 1 | 32 | 64, std::nullopt},  // the confirmation key's password policy is its own
        {512, 0, VessaError::Case::keyFlagsCorrupted},
        {0, 1, VessaError::Case::keyFlagsCorrupted},
        {128, 0, VessaError::Case::keyFlagsCorrupted},
        {32, 32, VessaError::Case::keyFlagsCorrupted},
        {64, 0, VessaError::Case::keyFlagsCorrupted},
    };
    for (const ActivationRow &row : rows) {
        const Data auth = testing::singleKeyBlob(randomBytes(32), row.authFlags, kKid, kPassword);
        const Data confirm = testing::singleKeyBlob(randomBytes(32), row.confirmFlags, kKid, kPassword);
        bridge_.clear();
        try {
            const auto [authKey, confirmKey] = Cryptor::activate(auth, confirm, kKid, kPassword);
            owned_.push_back(authKey);
            owned_.push_back(confirmKey);
            EXPECT_FALSE(row.error) << row.authFlags;
            EXPECT_EQ(authKey.flags.rawValue, row.authFlags);
            EXPECT_EQ(confirmKey.flags.rawValue, row.confirmFlags);
            // The confirmation key is imported first.
            EXPECT_EQ(bridge_.made(), (std::vector<KeyDataHandle>{confirmKey, authKey}));
            EXPECT_TRUE(bridge_.released().empty());
        } catch (const VessaError &error) {
            ASSERT_TRUE(row.error) << row.authFlags;
            EXPECT_EQ(error.kind(), *row.error);
            ASSERT_EQ(bridge_.made().size(), 2u);
            for (const KeyDataHandle &made : bridge_.made()) EXPECT_EQ(bridge_.releases(made.handle), 1);
        }
    }

    const Data good = testing::singleKeyBlob(randomBytes(32), 0, kKid, kPassword);
    const Data other = testing::singleKeyBlob(randomBytes(32), 0, kKid, "00000000");
    for (const auto &[auth, confirm, imported] : {std::tuple{good, other, 0u}, std::tuple{other, good, 1u}}) {
        bridge_.clear();
        try {
            Cryptor::activate(auth, confirm, kKid, kPassword);
            ADD_FAILURE() << "activated";
        } catch (const VessaError &error) {
            EXPECT_EQ(error.kind(), VessaError::Case::wrongPassword);
        }
        ASSERT_EQ(bridge_.made().size(), imported);
        for (const KeyDataHandle &made : bridge_.made()) EXPECT_EQ(bridge_.releases(made.handle), 1);
    }
    EXPECT_THROW(Cryptor::activate(other, kKid, kPassword), VessaError);
}

TEST_F(CryptorTest, ReleasingInListOrderAndTheForwarders) {
    Cryptor::freeHandles({});
    EXPECT_TRUE(bridge_.calls().empty());
    const KeyDataHandle a = testing::engineKeyOfValue(randomBytes(32)), b = testing::engineKeyOfValue(randomBytes(32));
    const KeyDataHandle both[] = {b, a};
    Cryptor::freeHandles(both);
    EXPECT_EQ(bridge_.released(), (std::vector<std::int64_t>{b.handle, a.handle}));
    // The engine no longer knows a released handle.
    for (const KeyDataHandle &gone : both) {
        ALG_ID algorithm = 0;
        DWORD size = sizeof algorithm;
        EXPECT_FALSE(CryptGetKeyParam(static_cast<HCRYPTKEY>(gone.handle), KP_ALGID,
                                      reinterpret_cast<BYTE *>(&algorithm), &size, 0));
    }
    EXPECT_FALSE(Cryptor::calculateHMAC(utf8Data("x"), a));

    Logger::setLevel(LogLevels::debug);
    bridge_.fail("getPublicKeyInfo");
    EXPECT_TRUE(Cryptor::getPublicKeyInfo(1).empty());
    EXPECT_EQ(messages(oslog::LogType::error), std::vector<std::string>{"Public key unavailable"});
    const std::int64_t transport = Cryptor::importTransportKey();
    ASSERT_NE(transport, 0);
    EXPECT_FALSE(Cryptor::getPublicKeyInfo(transport).empty());
    Cryptor::addEntropy(randomBytes(32));
    EXPECT_EQ(Cryptor::decrypt(Data(3), transport, Data(3)), nullptr);
    owned_.push_back({transport, {}});
    EXPECT_EQ(
        bridge_.operations(),
        (std::vector<std::string>{"freeHandle", "freeHandle", "generateHMAC", "getPublicKeyInfo", "importTransportKey",
                                  "getPublicKeyInfo", "addEntropy", "decryptEncryptedBlob"}));
}

TEST_F(CryptorTest, SecretsAppearOnlyWithTheKeysLevel) {
    const KeyDataHandle key = own(randomBytes(32));
    const VessaUser user = makeUser(KeyFlags::withFingerprint, 60);
    const std::string bodyText = R"({"pinCode":"123456"})";
    const Data body = utf8Data(bodyText);
    const Data blob = testing::singleKeyBlob(randomBytes(32), 0, kKid, "123456");
    FixedClock clock(3600.0);
    const auto run = [&] {
        capture_.clear();
        Cryptor::calculateAuthorizationHeader(key, user, std::string("FP"), body);
        Cryptor::calculateAuthorizationHeaderWithKInit(key, body, kKid);
        const auto [auth, confirm] = Cryptor::activate(blob, blob, kKid, "123456");
        const KeyDataHandle both[] = {auth, confirm};
        Cryptor::freeHandles(both);
    };
    Logger::setLevel(LogLevels::debug);
    run();
    const std::string bodyBase64 = coding::base64Encode(body);
    for (const oslog::Record &record : capture_.records()) {
        EXPECT_NE(record.type, oslog::LogType::info) << record.message;
        EXPECT_EQ(record.message.find("123456"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(bodyBase64), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(" HMAC: "), std::string::npos) << record.message;
    }
    const auto ordinary = messages(oslog::LogType::defaultType);
    ASSERT_GE(ordinary.size(), 4u);
    EXPECT_EQ(std::vector(ordinary.begin(), ordinary.begin() + 4),
              (std::vector<std::string>{"Calculating authorization code", "Kid: kid-0001 (a2lkLTAwMDE=)", ordinary[2],
                                        "TimeDelta: 60 (NjA=)"}));
    EXPECT_EQ(ordinary[2].rfind("Nonce: ", 0), 0u);

    Logger::setLevel(LogLevels{LogLevels::debug, LogLevels::keys});
    run();
    std::vector<std::string> sensitive;
    for (const oslog::Record &record : capture_.records())
        if (record.type == oslog::LogType::info)
            sensitive.push_back(record.category + " " + record.message.substr(0, record.message.find(' ') + 1));
    EXPECT_EQ(sensitive, (std::vector<std::string>{"Security Fingerprint: ", "Security Body: ", "Security Data: ",
                                                   "Security Body: ", "Security Data: ", "Users Activating "}));
    const auto lines = messages(oslog::LogType::info);
    EXPECT_EQ(lines[0], "Fingerprint: FP (RlA=)");
    EXPECT_EQ(lines[1], "Body: " + bodyBase64);
    EXPECT_NE(lines[2].find(" HMAC: "), std::string::npos);
    EXPECT_EQ(lines[3], "Body: " + bodyBase64 + "\n" + bodyText);
    EXPECT_EQ(lines[5], "Activating user using: 123456");
}

}  // namespace
}  // namespace quillon::cryptor_test
