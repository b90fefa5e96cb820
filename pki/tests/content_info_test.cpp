// CMS content info and the signer-information view; OpenSSL's signed messages and time-stamp tokens read
// and written back byte for byte, and their signers read as openssl cms -cmsout -print shows them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asn1data/cms.h>
#include <pki/ContentInfo.h>
#include <winapi/crypt.h>

#include "pki_testing.h"

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::Elements;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;
using pki_testing::Vector;

// Apart from the other files of its unity batch.
namespace content_info_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
constexpr const char *kData = "1.2.840.113549.1.7.1";
constexpr const char *kSignedData = "1.2.840.113549.1.7.2";

// Fills a view from the DER of one SignerInfo, as a caller of the generated codec does.
HRESULT ReadSigner(const CBlob &der, CSignerInfo &out) {
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    asn1data::ASN1T_SignerInfo info;
    asn1data::ASN1C_SignerInfo control(decoder, info);
    if (control.Decode() < 0) return kCodec;
    return Thrown([&] { ASN1T_SignerInfo_get(out, info); });
}

// The rest of the line after the first key at or after from in text.
std::string After(const std::string &text, const std::string &key, size_t from = 0) {
    const size_t at = text.find(key, from);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

// The OID in parentheses of openssl's "algorithm: name (oid)" line.
std::string PrintedOid(const std::string &text, const std::string &section) {
    const std::string line = After(text, "algorithm: ", text.find(section));
    return line.substr(line.rfind('(') + 1, line.rfind(')') - line.rfind('(') - 1);
}

}  // namespace

TEST(ContentInfo, CarriesTheContentWithoutItsWrapper) {
    const CContentInfo data(kData, FromHex("0403616263"));
    const std::string der = "301206092A864886F70D010701A0050403616263";
    EXPECT_EQ(Hex(data.encode()), der);
    CContentInfo back(kSignedData, FromHex("0500"));
    back.decode(FromHex(der.c_str()));
    EXPECT_STREQ(back.get_contentType(), kData);
    EXPECT_EQ(Hex(back.get_content()), "0403616263");
    EXPECT_EQ(Hex(asn1Encode<ASN1T_ContentInfo_traits>(FromHex(der.c_str()))), der);

    // A known type whose content is not of that type; the same bytes under a type no one knows.
    EXPECT_EQ(Thrown([] { (void)CContentInfo(kSignedData, FromHex("0403616263")).encode(); }), kCodec);
    EXPECT_EQ(Hex(CContentInfo("1.2.3", FromHex("0403616263")).encode()), "300B06022A03A0050403616263");
    EXPECT_EQ(Thrown([] { (void)CContentInfo("1..3", FromHex("0500")).encode(); }), E_INVALIDARG);

    const char *const bad[] = {
        "311206092A864886F70D010701A0050403616263",  // a SET
        "301206092A864886F70D010701A1050403616263",  // content under [1]
        "300B06092A864886F70D010701",  // no content
    };
    const CBlob good = FromHex(der.c_str());
    for (size_t cut = 0; cut < good.cbData(); ++cut)
        EXPECT_EQ(Thrown([&] { back.decode(CBlob(good.pbData(), static_cast<unsigned long>(cut))); }), kCodec) << cut;
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(Thrown([&] { back.decode(FromHex(b)); }), kCodec);
        CBlob whole;
        EXPECT_EQ(Thrown([&] { asn1Decode<ASN1T_ContentInfo_traits>(FromHex(b), whole); }), kCodec);
    }
    EXPECT_STREQ(back.get_contentType(), kData);
    EXPECT_EQ(Hex(back.get_content()), "0403616263");
}

TEST(SignerInfo, RefusesAKeyIdentifierSignerAfterTheFieldsBeforeIt) {
    const CSignerInfo none;
    EXPECT_EQ(none.get_version(), 0u);

    const CBlob keyId = Vector("cms/read-gost-keyid.der");
    const CBlob signerDer = Elements(Elements(Elements(Elements(keyId).at(1)).at(0)).back()).at(0);
    CSignerInfo signer;
    EXPECT_EQ(ReadSigner(signerDer, signer), kCodec);
    EXPECT_EQ(signer.get_version(), 3u);
    EXPECT_STREQ(signer.get_digestAlgorithm().get_algorithm(), "1.2.643.7.1.1.2.2");
    EXPECT_STREQ(signer.get_signatureAlgorithm().get_algorithm(), "1.2.643.7.1.1.1.1");
    EXPECT_EQ(signer.get_signature(), CBlob(Elements(signerDer).back().pbData() + 2, 64));
    EXPECT_EQ(signer.get_issuer().cbData(), 0u);

    // One name, CN=A, as a PrintableString and as a UTF8String.
    CSignerInfo printable(signer), utf8(signer);
    printable.put_issuer(
        FromHex("300C310A300806035504031301"
                "41"));
    utf8.put_issuer(
        FromHex("300C310A300806035504030C01"
                "41"));
    EXPECT_NE(printable, utf8);
    utf8 = printable;
    EXPECT_EQ(printable, utf8);
    utf8.put_version(1);
    EXPECT_NE(printable, utf8);
}

// OpenSSL's signers of three key kinds, and its signed messages and time-stamp tokens as wholes.
TEST(ContentInfoPeers, OpenSslMessagesAndSignersRead) {
    PKI_REQUIRE_PEER("openssl");
    const struct {
        const char *message;
        const char *certificate;
    } signers[] = {
        {"cms/signed-rsa-attached.der", "cms/cert-rsa.der"},
        {"cms/signed-ec-detached.der", "cms/cert-ec.der"},
        {"cms/signed-gost.der", "cms/cert-gost.der"},
        {"cms/signed-gost512.der", "cms/cert-gost512.der"},
    };
    for (const auto &s : signers) {
        SCOPED_TRACE(s.message);
        const CBlob message = Vector(s.message);
        CContentInfo info;
        info.decode(message);
        EXPECT_STREQ(info.get_contentType(), kSignedData);
        EXPECT_EQ(info.encode(), message);
        EXPECT_EQ(CContentInfo(info).encode(), message);

        CSignerInfo signer;
        ASSERT_EQ(ReadSigner(Elements(Elements(info.get_content()).back()).at(0), signer), S_OK);
        int status = 0;
        const std::string printed = pki_testing::Run(
            "openssl cms -cmsout -print -inform DER -in '" + std::string(ZT_PKI_VECTORS) + "/" + s.message + "'",
            status);
        ASSERT_EQ(status, 0);
        const size_t at = printed.find("signerInfos:");
        EXPECT_EQ(std::to_string(signer.get_version()), After(printed, "version: ", at));
        std::string serial = Hex(signer.get_serialNumber().get_bytes());
        if (serial.rfind("00", 0) == 0) serial.erase(0, 2);
        EXPECT_EQ("0x" + serial, After(printed, "serialNumber: ", at));
        EXPECT_EQ(signer.get_digestAlgorithm().get_algorithm(), PrintedOid(printed, "        digestAlgorithm:"));
        EXPECT_EQ(signer.get_signatureAlgorithm().get_algorithm(), PrintedOid(printed, "signatureAlgorithm:"));
        // The certificate's own issuer: tbsCertificate { [0] version, serial, signature, issuer ... }.
        EXPECT_EQ(signer.get_issuer(), Elements(Elements(Vector(s.certificate)).at(0)).at(3));
    }

    for (const char *file : {"cms/signed-two-signers.der", "cms/signed-certs-crl.der", "cms/signed-cades-sha256.der",
                             "cades/cades-signature.der"}) {
        SCOPED_TRACE(file);
        const CBlob message = Vector(file);
        CContentInfo info;
        info.decode(message);
        EXPECT_EQ(info.encode(), message);
    }
    // The tokens of the time-stamp replies: TimeStampResp { status, timeStampToken }.
    for (const char *file : {"protocols/tsr-granted.der", "protocols/tsr-nononce.der"}) {
        SCOPED_TRACE(file);
        const CBlob token = Elements(Vector(file)).at(1);
        CContentInfo info;
        info.decode(token);
        EXPECT_STREQ(info.get_contentType(), kSignedData);
        EXPECT_EQ(info.encode(), token);
        CBlob whole;
        asn1Decode<ASN1T_ContentInfo_traits>(token, whole);
        EXPECT_EQ(whole, token);
    }
}

}  // namespace content_info_test
