// Software P-256 keys and ECIES, with an independent peer in both directions.
#include <securekey/SecKey.h>
#include <securekey/internal/KeyMaterial.h>

#include <HostTesting.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace securekey {
namespace {

constexpr auto ecies = SecKeyAlgorithm::eciesEncryptionCofactorX963SHA256AESGCM;

using host::testing::fromHex;
using host::testing::hex;
using host::testing::plain;

// The rows of a vector file, split on blanks, comments left out.
std::vector<std::vector<std::string>> vectorRows(const std::string &name) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/" + name);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        rows.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
    }
    return rows;
}

Bytes plaintextOf(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return data;
}

// NIST CAVP ANS X9.63-2001 KDF component tests (SP 800-135), SHA-256 entries.
TEST(SecureKey, X963KdfMatchesCavpVectors) {
    const auto rows = vectorRows("ansx963_sha256.vec");
    ASSERT_EQ(rows.size(), 20u);
    for (const auto &row : rows) {
        const Bytes info = row[1] == "-" ? Bytes{} : fromHex(row[1]);
        const Bytes expected = fromHex(row[2]);
        const auto key = detail::x963KdfSha256(fromHex(row[0]), info, expected.size());
        ASSERT_TRUE(key);
        EXPECT_EQ(hex(*key), row[2]);
    }
}

// NIST CAVP SP 800-56A ECC CDH primitive on P-256: correct rows give Z, rows whose peer key fails
// validation give nothing.
TEST(SecureKey, EcdhMatchesCavpPrimitiveVectors) {
    const auto rows = vectorRows("ecc_cdh_p256.vec");
    ASSERT_EQ(rows.size(), 20u);
    int passed = 0, refused = 0;
    for (const auto &row : rows) {
        const SecKeyRef own = detail::privateKeyFromScalar(fromHex(row[0]));
        ASSERT_TRUE(own);
        const Bytes point = fromHex("04" + row[1] + row[2]);
        const auto z = detail::ecdhSharedSecret(*own, point);
        if (row[4] == "P") {
            ASSERT_TRUE(z) << row[3];
            EXPECT_EQ(hex(std::span(z->data(), z->size())), row[3]);
            ++passed;
        } else {
            EXPECT_FALSE(z) << row[3];
            ++refused;
        }
    }
    EXPECT_GT(passed, 0);
    EXPECT_GT(refused, 0);
}

TEST(SecureKey, ScalarsOutsideTheGroupOrderAreRefused) {
    const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    EXPECT_FALSE(detail::privateKeyFromScalar(Bytes(32, 0)));
    EXPECT_FALSE(detail::privateKeyFromScalar(fromHex(order)));
    EXPECT_FALSE(detail::privateKeyFromScalar(Bytes(31, 1)));
    EXPECT_TRUE(detail::privateKeyFromScalar(fromHex(order.substr(0, 63) + "0")));
}

TEST(SecureKey, KeysExposeTheirPublicHalfOnly) {
    const SecKeyRef privateKey = SecKeyGenerateRandomPrivateKey();
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(privateKey->keyClass(), KeyClass::privateKey);
    std::optional<Error> error;
    EXPECT_FALSE(SecKeyCopyExternalRepresentation(privateKey, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), errSecUnimplemented);

    const SecKeyRef publicKey = SecKeyCopyPublicKey(privateKey);
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(publicKey->keyClass(), KeyClass::publicKey);
    const auto point = SecKeyCopyExternalRepresentation(publicKey);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->size(), 65u);
    EXPECT_EQ(point->front(), 0x04);
    // The same point through the private key's public half.
    const SecKeyRef again = SecKeyCopyPublicKey(privateKey);
    EXPECT_EQ(SecKeyCopyExternalRepresentation(again), point);

    EXPECT_TRUE(SecKeyIsAlgorithmSupported(publicKey, KeyOperationType::encrypt, ecies));
    EXPECT_FALSE(SecKeyIsAlgorithmSupported(publicKey, KeyOperationType::decrypt, ecies));
    EXPECT_TRUE(SecKeyIsAlgorithmSupported(privateKey, KeyOperationType::decrypt, ecies));
    EXPECT_FALSE(SecKeyIsAlgorithmSupported(privateKey, KeyOperationType::encrypt, ecies));
    EXPECT_FALSE(SecKeyIsAlgorithmSupported(privateKey, KeyOperationType::decrypt,
                                            SecKeyAlgorithm::eciesEncryptionStandardVariableIVX963SHA256AESGCM));
}

TEST(SecureKey, AccessControlRecordsKnownFlagsAndRefusesOthers) {
    const auto control =
        SecAccessControlCreateWithFlags(Accessibility::alwaysThisDeviceOnly, AccessControlFlags::privateKeyUsage);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->protection, Accessibility::alwaysThisDeviceOnly);
    EXPECT_EQ(control->flags, AccessControlFlags::privateKeyUsage);
    std::optional<Error> error;
    EXPECT_FALSE(SecAccessControlCreateWithFlags(Accessibility::whenUnlocked, 1u << 2, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), errSecParam);
}

TEST(SecureKey, EciesRoundTripsWithThePlatformLayout) {
    const SecKeyRef privateKey = SecKeyGenerateRandomPrivateKey();
    const SecKeyRef publicKey = SecKeyCopyPublicKey(privateKey);
    for (const std::size_t size : {0u, 1u, 81u, 1000u}) {
        const Bytes plaintext = plaintextOf(size);
        const auto sealed = SecKeyCreateEncryptedData(publicKey, ecies, plaintext);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 65 + size + 16);
        EXPECT_EQ(sealed->front(), 0x04);
        EXPECT_EQ(plain(SecKeyCreateDecryptedData(privateKey, ecies, *sealed)), plaintext);
    }
    EXPECT_EQ(SecKeyCreateEncryptedData(publicKey, ecies, plaintextOf(81))->size(), 162u);
    std::optional<Error> error;
    EXPECT_FALSE(SecKeyCreateEncryptedData(privateKey, ecies, plaintextOf(1), &error));
    EXPECT_EQ(error->code(), errSecParam);
}

TEST(SecureKey, EciesDecryptionRefusesAnythingAltered) {
    const SecKeyRef privateKey = SecKeyGenerateRandomPrivateKey();
    const Bytes sealed = *SecKeyCreateEncryptedData(SecKeyCopyPublicKey(privateKey), ecies, plaintextOf(81));
    const auto flipped = [&](std::size_t at) {
        Bytes copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    Bytes offCurve = sealed;
    offCurve[64] ^= 0x01;  // the last byte of y: no longer a point of the curve
    Bytes infinity = sealed;
    std::fill(infinity.begin(), infinity.begin() + 65, 0);
    const std::pair<const char *, Bytes> cases[] = {
        {"point x", flipped(10)},
        {"point prefix", flipped(0)},
        {"ciphertext", flipped(65 + 40)},
        {"tag", flipped(sealed.size() - 1)},
        {"cut by one", Bytes(sealed.begin(), sealed.end() - 1)},
        {"shorter than point and tag", Bytes(sealed.begin(), sealed.begin() + 80)},
        {"empty", Bytes{}},
        {"off-curve point", offCurve},
        {"zero point", infinity},
    };
    for (const auto &[name, data] : cases) {
        std::optional<Error> error;
        EXPECT_FALSE(SecKeyCreateDecryptedData(privateKey, ecies, data, &error)) << name;
        EXPECT_TRUE(error) << name;
    }
    EXPECT_FALSE(SecKeyCreateDecryptedData(SecKeyGenerateRandomPrivateKey(), ecies, sealed)) << "another key pair";
}

// python3-cryptography as an independent peer: ECDH, X9.63 KDF with the ephemeral point as
// shared information, AES-GCM with a 16-byte zero nonce.
class EciesPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
            if (std::getenv("ZT_REQUIRE_PEERS") && std::string(std::getenv("ZT_REQUIRE_PEERS")) == "1")
                FAIL() << "python3-cryptography is required";
            GTEST_SKIP() << "python3-cryptography is not installed";
        }
    }

    // Runs the peer with its input in a file (keys stay off the command line).
    static std::string peer(const std::string &input) {
        char path[] = "/tmp/ql-ecies-peer-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return {};
        const ssize_t written = write(fd, input.data(), input.size());
        close(fd);
        const std::string output =
            written == static_cast<ssize_t>(input.size())
                ? host::testing::shellOutput(std::string("python3 ") + QL_ECIES_PEER_SCRIPT + " < " + path)
                : std::string();
        unlink(path);
        return output;
    }
};

TEST_F(EciesPeer, PeerDecryptsOursAndWeDecryptThePeers) {
    const SecKeyRef privateKey = SecKeyGenerateRandomPrivateKey();
    const SecKeyRef publicKey = SecKeyCopyPublicKey(privateKey);
    const auto scalar = detail::privateScalar(*privateKey);
    ASSERT_TRUE(scalar);
    const std::string scalarHex = hex(std::span(scalar->data(), scalar->size()));
    const std::string pointHex = hex(*SecKeyCopyExternalRepresentation(publicKey));
    const std::size_t sizes[] = {0, 1, 81, 1000};
    std::string requests;
    for (const std::size_t size : sizes) {
        const Bytes plaintext = plaintextOf(size);
        requests +=
            "decrypt\n" + scalarHex + "\n" + hex(*SecKeyCreateEncryptedData(publicKey, ecies, plaintext)) + "\n";
        requests += "encrypt\n" + pointHex + "\n" + hex(plaintext) + "\n";
    }
    std::istringstream answers(peer(requests));
    for (const std::size_t size : sizes) {
        const Bytes plaintext = plaintextOf(size);
        std::string decrypted, theirs;
        std::getline(answers, decrypted);
        std::getline(answers, theirs);
        EXPECT_EQ(decrypted, hex(plaintext)) << size;
        ASSERT_EQ(theirs.size(), 2 * (65 + size + 16)) << theirs;
        EXPECT_EQ(plain(SecKeyCreateDecryptedData(privateKey, ecies, fromHex(theirs))), plaintext) << size;
    }
}

}  // namespace
}  // namespace securekey
