// IssuerAndSerialNumber values built from a certificate's issuer and CryptoAPI serial blob: the serial's
// sign and byte order, refused issuers, and the encoding against what OpenSSL shows and writes for the
// fixture certificates.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include <asn1data/cms.h>

#include "capi_testing.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace issuer_serial_test {

namespace {

using capi_testing::Thrown;
using Bytes = std::vector<BYTE>;

CRYPT_INTEGER_BLOB BlobOf(const Bytes &bytes) {
    return {static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The DER of the value fillIssuerAndSerialNumber builds, through the class codec.
Bytes Encoded(const CERT_NAME_BLOB &issuer, const CRYPT_INTEGER_BLOB &serial) {
    ASN1ScopedContext ctxt;
    asn1data::ASN1T_IssuerAndSerialNumber *value = nullptr;
    fillIssuerAndSerialNumber(ctxt.get(), &value, issuer, serial);
    ASN1BEREncodeBuffer buffer;
    asn1data::ASN1C_IssuerAndSerialNumber control(buffer, *value);
    const int length = control.Encode();
    if (length <= 0) return {};
    return Bytes(buffer.getMsgPtr(), buffer.getMsgPtr() + length);
}

// The contents of a DER element (its header dropped).
Bytes Contents(const Bytes &der) {
    if (der.size() < 2) return {};
    const size_t header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
    return der.size() < header ? Bytes{} : Bytes(der.begin() + static_cast<long>(header), der.end());
}

// The serial INTEGER and the issuer Name of a certificate file as `openssl asn1parse` lists them: the
// elements at depth 2 are the version [0] when present, then serial, signature and issuer.
bool ParsedBySsl(const std::string &path, Bytes &serial, Bytes &issuer) {
    const Bytes file = ReadFile(path);
    const std::string command = "openssl asn1parse -inform DER -in '" + path + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::vector<Bytes> fields;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        long offset = 0;
        int depth = 0, header = 0, length = 0, used = 0;
        if (std::sscanf(line, " %ld:d=%d hl=%d l=%d %n", &offset, &depth, &header, &length, &used) != 4 || depth != 2)
            continue;
        if (fields.empty() && std::string(line + used).find("cont [ 0 ]") != std::string::npos) continue;
        const size_t end = static_cast<size_t>(offset + header + length);
        if (end <= file.size()) fields.emplace_back(file.begin() + offset, file.begin() + static_cast<long>(end));
    }
    const bool ended = pclose(pipe) == 0;
    if (!ended || fields.size() < 3) return false;
    serial = fields[0];
    issuer = fields[2];
    return true;
}

TEST(IssuerAndSerial, SerialBlobsAreLittleEndianTwosComplement) {
    const Bytes name{0x30, 0x00};  // an empty RDN sequence
    const struct {
        Bytes blob;
        Bytes integer;
    } cases[] = {
        {{0x01, 0x00}, {0x02, 0x01, 0x01}},
        {{0xFF, 0x00}, {0x02, 0x02, 0x00, 0xFF}},
        {{0xFF, 0xFF}, {0x02, 0x01, 0xFF}},
        {{0x00, 0x80, 0xFF}, {0x02, 0x02, 0x80, 0x00}},
    };
    for (const auto &c : cases) {
        Bytes expected{0x30, static_cast<BYTE>(name.size() + c.integer.size())};
        expected.insert(expected.end(), name.begin(), name.end());
        expected.insert(expected.end(), c.integer.begin(), c.integer.end());
        EXPECT_EQ(Encoded(BlobOf(name), BlobOf(c.blob)), expected);
    }
}

TEST(IssuerAndSerial, AnIssuerThatIsNoNameThrowsWithTheValueHandedOut) {
    const Bytes serial{0x01};
    const Bytes notName{0x02, 0x01, 0x01}, cut{0x30, 0x05, 0x31, 0x03}, empty;
    for (const Bytes &issuer : {notName, cut, empty}) {
        ASN1ScopedContext ctxt;
        asn1data::ASN1T_IssuerAndSerialNumber *value = nullptr;
        const CERT_NAME_BLOB blob{static_cast<DWORD>(issuer.size()),
                                  issuer.empty() ? nullptr : const_cast<BYTE *>(issuer.data())};
        EXPECT_FALSE(
            Thrown<Asn1Exception>([&] { fillIssuerAndSerialNumber(ctxt.get(), &value, blob, BlobOf(serial)); }).empty())
            << issuer.size();
        EXPECT_NE(value, nullptr);
    }
}

TEST(IssuerAndSerial, FixtureCertificatesAsOpensslShowsThem) {
    int compared = 0;
    for (const std::string &name : capi_testing::x509_vectors("-cert.der")) {
        const std::string path = std::string(ZT_TEST_VECTORS) + "/x509/" + name;
        Bytes serial, issuer;
        ASSERT_TRUE(ParsedBySsl(path, serial, issuer)) << name;
        const Bytes der = ReadFile(path);
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(cert, nullptr) << name;
        Bytes expected = issuer;
        expected.insert(expected.end(), serial.begin(), serial.end());
        EXPECT_EQ(Contents(Encoded(cert->pCertInfo->Issuer, cert->pCertInfo->SerialNumber)), expected) << name;
        CertFreeCertificateContext(cert);

        // The serial's integer text goes to a big integer and back unchanged.
        const Bytes content = Contents(serial);
        const CACMPT_BigInteger value(content.data(), static_cast<unsigned>(content.size()));
        const CACMPT_BigInteger back = StringToBigInteger(BigIntegerToString(value));
        EXPECT_EQ(Bytes(back.data, back.data + back.length), content) << name;
        ++compared;
    }
    EXPECT_GE(compared, 30);
    RecordProperty("certificates", compared);
}

TEST(IssuerAndSerial, FoundAsTheSignerIdentifiersOpensslWrote) {
    const std::string dir = std::string(ZT_TEST_VECTORS) + "/cms/";
    const char *const messages[] = {"signed-rsa-attached.der", "signed-ec-detached.der", "signed-gost.der",
                                    "signed-two-signers.der", "signed-cades-sha256.der"};
    std::vector<Bytes> contents;
    for (const char *message : messages) contents.push_back(ReadFile(dir + message));
    int inTwoSigners = 0;
    for (const char *cert : {"cert-rsa.der", "cert-ec.der", "cert-gost.der"}) {
        const Bytes der = ReadFile(dir + cert);
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(context, nullptr) << cert;
        const Bytes sid = Encoded(context->pCertInfo->Issuer, context->pCertInfo->SerialNumber);
        CertFreeCertificateContext(context);
        ASSERT_FALSE(sid.empty()) << cert;
        int found = 0;
        for (size_t i = 0; i < contents.size(); ++i) {
            const bool in =
                std::search(contents[i].begin(), contents[i].end(), sid.begin(), sid.end()) != contents[i].end();
            found += in;
            if (in && std::string(messages[i]) == "signed-two-signers.der") ++inTwoSigners;
        }
        EXPECT_GE(found, 1) << cert;
    }
    EXPECT_EQ(inTwoSigners, 2);
}

}  // namespace

}  // namespace issuer_serial_test
