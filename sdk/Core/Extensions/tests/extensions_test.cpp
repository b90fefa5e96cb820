// The SDK's byte, text, hash and key helpers.
#include <extensions/Extensions.h>
#include <logging/Logger.h>

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace quillon::extensions_test {
namespace {

Data bytes(std::string_view text) { return utf8Data(text); }

TEST(Extensions, Hexadecimal) {
    EXPECT_EQ(hexadecimal(Data{}), "");
    EXPECT_EQ(hexadecimal(Data{0x00, 0xAB}), "00ab");
    EXPECT_EQ(hexadecimal(Data{0x0F, 0xF0, 0x7F, 0x80, 0xFF}), "0ff07f80ff");
}

// FIPS 180-4 examples (NIST CSRC "SHA256.pdf"): one block, two blocks, and the empty message.
TEST(Extensions, Sha256MatchesFips180Examples) {
    const std::pair<std::string, const char *> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &[message, digest] : rows) {
        const Data hash = sha256(bytes(message));
        EXPECT_EQ(hash.size(), 32u);
        EXPECT_EQ(hexadecimal(hash), digest) << message.size();
    }
}

TEST(Extensions, Utf8StringNeverFails) {
    const std::pair<Data, std::string> rows[] = {
        {{}, ""},
        {{0xFF}, "\uFFFD"},
        {bytes("Пароль"), "Пароль"},
        {{'a', 0xC3}, "a\uFFFD"},
        {{0xE2, 0x82, 'x'}, "\uFFFDx"},  // truncated sequence: one replacement
        {{0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte replaced
        {{0xC0, 0xAF}, "\uFFFD\uFFFD"},  // overlong
        {{0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {{0xF0, 0x9F, 0x98, 0x80}, "\U0001F600"},
    };
    for (const auto &[input, expected] : rows) EXPECT_EQ(utf8String(input), expected) << hexadecimal(input);
}

TEST(Extensions, Utf8DataHasNoTerminator) {
    EXPECT_EQ(utf8Data(""), Data{});
    EXPECT_EQ(utf8Data("kid"), (Data{'k', 'i', 'd'}));
    EXPECT_EQ(utf8Data("ё").size(), 2u);
}

TEST(Extensions, LinesAcceptEveryTerminator) {
    using Lines = std::vector<std::string>;
    const std::pair<std::string, Lines> rows[] = {
        {"", {}},
        {"one", {"one"}},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", {"HTTP/1.1 200 OK", "A: b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r\rc", {"a", "b", "", "c"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         {"a", "b", "c", "d"}},
        {"\n", {""}},
    };
    for (const auto &[text, expected] : rows) EXPECT_EQ(lines(text), expected) << text;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr ecKey(const char *curve) { return KeyPtr(EVP_EC_gen(curve), &EVP_PKEY_free); }

std::string derHexOf(const EVP_PKEY *key) {
    unsigned char *der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    std::string hex = hexadecimal(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return hex;
}

class KeyTextTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::setLevel(LogLevels::debug); }
    void TearDown() override { Logger::setLevel(LogLevels()); }
    oslog::Capture capture;
};

TEST_F(KeyTextTest, SpkiOfP256AndP192EqualsOpenSslDer) {
    for (const char *curve : {"P-256", "prime192v1"}) {
        for (int i = 0; i < 3; ++i) {
            const KeyPtr key = ecKey(curve);
            ASSERT_TRUE(key);
            const auto value = secKeyValue(key.get());
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(value->front(), 0x04);
            EXPECT_EQ(secKeyDer(key.get()), derHexOf(key.get())) << curve;
        }
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(KeyTextTest, OtherKeysGiveNothingAndAnErrorLine) {
    const KeyPtr p384 = ecKey("P-384");
    EXPECT_EQ(secKeyValue(p384.get())->size(), 97u);
    EXPECT_EQ(secKeyDer(p384.get()), std::nullopt);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Could not get the SPKI. Wrong size of the key");
    EXPECT_EQ(records[0].category, "Unmanaged");
    EXPECT_EQ(records[0].type, oslog::LogType::error);

    capture.clear();
    const KeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    EXPECT_EQ(secKeyValue(ed.get()), std::nullopt);
    EXPECT_EQ(secKeyDer(nullptr), std::nullopt);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].message.rfind("Could not get the key's external representation. Error: ", 0), 0u);
}

TEST(Extensions, OsStatusDescriptions) {
    const std::pair<OSStatus, const char *> rows[] = {
        {0, "No error."},
        {-4, "Function or operation not implemented."},
        {-36, "I/O error."},
        {-50, "One or more parameters passed to a function were not valid."},
        {-108, "Failed to allocate memory."},
        {-128, "User canceled the operation."},
        {-909, "Bad parameter or invalid state for operation."},
        {-2070, "errSecInternalComponent"},
        {-4960, "errSecCoreFoundationUnknown"},
        {-25293, "The user name or passphrase you entered is not correct."},
        {-25299, "The specified item already exists in the keychain."},
        {-25300, "The specified item could not be found in the keychain."},
        {-25308, "User interaction is not allowed."},
        {-26267, "A certificate was not signed by its proposed parent."},
        {-26275, "Unable to decode the provided data."},
        {-34018, "A required entitlement isn't present."},
        {-67653, "Resource signing has encountered an error in the extended key usage."},
        {-67898, "A timestamp authority revocation notification was issued."},
        {-25290, "Undefined OSStatus"},
        {-25321, "Undefined OSStatus"},
        {-67584, "Undefined OSStatus"},
        {-67899, "Undefined OSStatus"},
        {1, "Undefined OSStatus"},
        {INT32_MIN, "Undefined OSStatus"},
    };
    for (const auto &[status, text] : rows) EXPECT_EQ(osStatusDescription(status), text) << status;
}

}  // namespace
}  // namespace quillon::extensions_test
