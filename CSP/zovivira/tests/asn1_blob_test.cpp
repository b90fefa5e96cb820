// Byte strings: growth, value semantics, files, hexadecimal and base64 text, and big-integer increments.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "zovivira/ASN1Blob.h"
#include "capi_testing.h"
#include "zovivira/exceptions.h"

namespace asn1_blob_test {

namespace {

using capi_testing::Mentions;
using capi_testing::Thrown;

CACMPT_BLOB Blob(const std::string &bytes) {
    return CACMPT_BLOB(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

std::string Text(const CACMPT_BLOB &blob) {
    return std::string(reinterpret_cast<const char *>(blob.data), blob.length);
}

TEST(ByteStrings, GrowthCopiesAndOrder) {
    CACMPT_BLOB blob;
    EXPECT_EQ(blob.data, nullptr);
    const std::string big(9000, 'x');
    const struct {
        unsigned n;
        unsigned capacity;
    } cases[] = {{1, 4096}, {4096, 4096}, {5000, 8192}, {0, 0}, {9000, 16384}};
    for (const auto &c : cases) {
        blob.assign(reinterpret_cast<const unsigned char *>(big.data()), c.n);
        EXPECT_EQ(blob.length, c.n);
        EXPECT_EQ(blob.capacity, c.capacity) << c.n;
        EXPECT_EQ(blob.data == nullptr, c.capacity == 0) << c.n;
    }
    CACMPT_BLOB copy(blob);
    EXPECT_TRUE(copy == blob);
    EXPECT_NE(copy.data, blob.data);
    copy.data[0] = 'y';
    EXPECT_TRUE(copy != blob);
    EXPECT_TRUE(Blob("\xFF") < Blob(std::string("\x00\x00", 2)));
    EXPECT_TRUE(Blob("\x01\x02") < Blob("\x01\x80"));
    EXPECT_FALSE(Blob("\x01\x80") < Blob("\x01\x02"));
    EXPECT_FALSE(Blob("ab") < Blob("ab"));
    EXPECT_TRUE(CACMPT_BLOB() == Blob(""));
}

TEST(ByteStrings, HexText) {
    const struct {
        const char *text;
        std::string bytes;
    } cases[] = {
        {" 0a 1B zz", "\x0A\x1B"}, {"abc", "\xAB"}, {"1 2", ""}, {"", ""}, {"00abFF", std::string("\x00\xAB\xFF", 3)}};
    for (const auto &c : cases) {
        CACMPT_BLOB blob = Blob("old bytes");
        blob.readFromHexString(c.text);
        EXPECT_EQ(Text(blob), c.bytes) << c.text;
    }
    CACMPT_BLOB counted;
    counted.readFromHexString("0a0b0c", 4);
    EXPECT_EQ(Text(counted), "\x0A\x0B");
    EXPECT_EQ(Blob(std::string("\x00\xAB\xFF", 3)).writeToHexString(), "00ABFF");
    EXPECT_EQ(CACMPT_BLOB().writeToHexString(), "");
}

TEST(ByteStrings, Base64AndArmour) {
    EXPECT_EQ(Text(Blob(std::string(48, 'a')).toBase64()).size(), 65u);
    const std::string b49 = Text(Blob(std::string(49, 'a')).toBase64());
    EXPECT_EQ(b49.size(), 70u);
    EXPECT_EQ(b49.substr(65), "YQ==\n");
    const CACMPT_BLOB armoured =
        Blob("foo").toBase64Hdr(CACMPT_BLOB::Base64CertificateHeader, CACMPT_BLOB::Base64CertificateFooter);
    EXPECT_EQ(Text(armoured), "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(Text(armoured.fromBase64Hdr()), "foo");
    EXPECT_EQ(Text(Blob("Zm9v\n").fromBase64Hdr()), "foo");
    EXPECT_EQ(Text(Blob("Zm9v\n").fromBase64()), "foo");

    EXPECT_EQ(CACMPT_BLOB::Base64RequestHdrs.size, 24u);
    EXPECT_STREQ(CACMPT_BLOB::Base64RequestHdrs.header, "-----BEGIN NEW CERTIFICATE REQUEST-----");
    EXPECT_STREQ(CACMPT_BLOB::Base64CRLHdrs.footer, "-----END X509 CRL-----");
    EXPECT_STREQ(CACMPT_BLOB::Base64CertificateHdrs.header, CACMPT_BLOB::Base64CertificateHeader);

    EXPECT_TRUE(Mentions(Thrown<CAException>([] { CACMPT_BLOB().toBase64(); }), "base64_encode failed"));
    EXPECT_TRUE(Mentions(Thrown<CAException>([] { Blob("Zm9").fromBase64(); }), "invalid base 64 format"));
    EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
    EXPECT_TRUE(Mentions(Thrown<CAException>([] { Blob("-----END X-----").fromBase64(); }), "invalid base 64 format"));
    EXPECT_TRUE(Mentions(Thrown<CAException>([] { Blob("\n").fromBase64Hdr(); }), "invalid base 64 format"));
}

TEST(ByteStrings, Files) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zt-blob-XXXXXX";
    std::string base = dir.string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    const std::string file = base + "/blob.bin", empty = base + "/empty.bin", none = base + "/none.bin";

    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    Blob(bytes).writeToFile(file.c_str());
    CACMPT_BLOB back = Blob("old");
    back.readFromFile(file.c_str());
    EXPECT_EQ(Text(back), bytes);
    EXPECT_EQ(back.capacity, 16384u);

    CACMPT_BLOB().writeToFile(none.c_str());
    EXPECT_FALSE(std::filesystem::exists(none));
    std::ofstream(empty).close();
    back.readFromFile(empty.c_str());
    EXPECT_EQ(back.length, 0u);

    EXPECT_TRUE(Mentions(Thrown<CAException>([&] { back.readFromFile(none.c_str()); }), "couldn't open file " + none));
    EXPECT_TRUE(Mentions(Thrown<Asn1Exception>([&] { Blob("x").writeToFile((base + "/no/such").c_str()); }),
                         "couldn't open file " + base + "/no/such"));
    EXPECT_TRUE(
        Mentions(Thrown<Asn1Exception>([] { Blob("x").writeToFile("/dev/full"); }), "couldn't write file /dev/full"));
    std::filesystem::remove_all(base);
}

TEST(ByteStrings, Increments) {
    const struct {
        std::string before;
        int skip;
        std::string after;
    } cases[] = {
        {std::string("\x00\xFF", 2), 0, std::string("\x01\x00", 2)},
        {"\xFF\xFF", 0, std::string("\x00\x00", 2)},
        {"\x01\xFF", 1, std::string("\x01\x00", 2)},
        {"\x01\xFE", 1, "\x01\xFF"},
        {"\xFF\xFF", 5, std::string("\xFF\x00", 2)},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        CACMPT_BigInteger value;
        value.assign(reinterpret_cast<const unsigned char *>(c.before.data()), static_cast<unsigned>(c.before.size()));
        value.increment(c.skip);
        EXPECT_EQ(Text(value), c.after) << c.skip;
    }
    CACMPT_BigInteger value;
    value.assign(reinterpret_cast<const unsigned char *>("\x00\xFF"), 2);
    const CACMPT_BigInteger before = value++;
    EXPECT_EQ(Text(before), std::string("\x00\xFF", 2));
    EXPECT_EQ(Text(value), std::string("\x01\x00", 2));
    EXPECT_EQ(Text(++value), std::string("\x01\x01", 2));
}

TEST(ByteStrings, Asn1ExceptionsAreLayerExceptions) {
    EXPECT_TRUE(Mentions(Thrown<CAException>([] { throw Asn1DecodeException("bad integer", "f", 3); }), "bad integer"));
    EXPECT_TRUE(Mentions(Thrown<Asn1Exception>([] { throw Asn1DecodeException("bad", "f", 3); }), "bad"));
}

}  // namespace

}  // namespace asn1_blob_test
