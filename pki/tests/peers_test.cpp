// Names, general names, extensions and certificate identifiers made by independent programs: OpenSSL
// makes a certificate, a request and a CRL, python3-cryptography says what it reads from them
// (peers/make-objects.sh, peers/read-objects.py), and the committed CAdES fixtures give the ESS and other
// certificate identifiers, checked against the hashes and serial OpenSSL gives of their certificates.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pki/CertIdentifiers.h>
#include <pki/DistributionPoints.h>
#include <pki/Extensions.h>
#include <pki/PrimitiveTraits.h>
#include <test_tree.h>

#include "pki_testing.h"

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Elements;
using pki_testing::Thrown;

// Apart from the other files of its unity batch.
namespace peers_test {
namespace {

std::wstring FromUtf8(const CBlob &utf8) {
    const std::string text(reinterpret_cast<const char *>(utf8.pbData()), utf8.cbData());
    CWStringProxy wide(nullptr);
    ASN1UTF8String_traits::get(text.c_str(), wide);
    return wide.c_str();
}

std::string OpenSslHex(const std::string &command) {
    int status = 0;
    std::string out = pki_testing::Run(command, status);
    out = out.substr(0, out.find_first_of(" \n"));
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return status == 0 ? out : std::string();
}

}  // namespace

class PeerObjects : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!pki_testing::PeerPresent("openssl") || !pki_testing::PeerPresent("python3")) return;
        folder_ = new std::string(test_tree::fresh_directory("pki-peer-objects"));
        int status = 0;
        pki_testing::Run("cd '" + *folder_ +
                             "' && sh '" ZT_PKI_PEERS "/make-objects.sh' >make.log 2>&1 && python3 '" ZT_PKI_PEERS
                             "/read-objects.py' facts.txt",
                         status);
        if (status != 0) return;
        std::ifstream facts(*folder_ + "/facts.txt");
        for (std::string key, hex; facts >> key >> hex;) facts_[key] = FromHex(hex.c_str());
    }

    void SetUp() override {
        PKI_REQUIRE_PEER("openssl");
        PKI_REQUIRE_PEER("python3");
        ASSERT_FALSE(facts_.empty()) << "the peers could not make the objects";
    }

    static const CBlob &Fact(const std::string &key) {
        static const CBlob none;
        const auto found = facts_.find(key);
        EXPECT_NE(found, facts_.end()) << key;
        return found != facts_.end() ? found->second : none;
    }

    static CBlob File(const char *name) {
        CBlob blob;
        blob.readFromFile((*folder_ + "/" + name).c_str());
        return CBlob(blob.pbData(), blob.cbData());
    }

    static std::string *folder_;
    static std::map<std::string, CBlob> facts_;
};
std::string *PeerObjects::folder_ = nullptr;
std::map<std::string, CBlob> PeerObjects::facts_;

TEST_F(PeerObjects, NamesReadAsThePeerReadsThem) {
    const CBlob &subject = Fact("subject");
    CName name;
    name.decode(subject);
    EXPECT_EQ(name.encode(), subject);
    size_t attributes = 0;
    for (const CRelativeDistinguishedName &rdn : name) {
        for (const CAttributeTypeAndValue &attribute : rdn) {
            SCOPED_TRACE(attribute.get_type());
            EXPECT_EQ(std::wstring(attribute.get_value_str().c_str()),
                      FromUtf8(Fact(std::string("text.") + attribute.get_type())));
            ++attributes;
        }
    }
    EXPECT_EQ(attributes, 7u);
    // The RDN given as OU then O comes as one RDN of two, in DER's order.
    EXPECT_EQ(name.back().size(), 2u);
    EXPECT_EQ(std::wstring(name.toString().c_str()).substr(0, 5), L"C=RU,");
}

TEST_F(PeerObjects, SubjectAltNamesRoundTrip) {
    const CBlob &der = Fact("ext.2.5.29.17");
    CGeneralNames names;
    names.decode(der);
    EXPECT_EQ(names.encode(), der);
    std::vector<unsigned> kinds;
    for (const CGeneralName &name : names) kinds.push_back(name.get_type());
    EXPECT_EQ(kinds, (std::vector<unsigned>{2, 3, 7, 8, 8, 9, 5}));
    auto at = names.begin();
    EXPECT_STREQ(at->get_rfc822Name(), L"a@example.ru");
    std::advance(at, 4);
    EXPECT_EQ(Hex(*at->get_iPAddress()), "20010DB8000000000000000000000001");
    EXPECT_STREQ((++at)->get_registeredID(), L"1.2.643.2.2");
    EXPECT_EQ(std::wstring((++at)->toString().c_str()), L"directoryName: CN=Dir Name,O=Org");

    CGeneralNames other;
    EXPECT_EQ(Thrown([&] { other.decode(Fact("othername")); }), E_INVALIDARG);
}

TEST_F(PeerObjects, CrlEntryExtensionsDecodeAsTheTypedClasses) {
    for (const char *serial : {"17", "18", "19"}) {
        SCOPED_TRACE(serial);
        const std::string entry = std::string("entry.") + serial + ".";
        const CBlob &reasonDer = Fact(entry + "2.5.29.21");
        const CExtCRLReason reason(reasonDer);
        EXPECT_EQ(reason.get_value(), reasonDer);
        const CBlob &number = Fact(entry + "2.5.29.21.reason");
        EXPECT_EQ(static_cast<int>(reason.get_reason()),
                  std::atoi(std::string(reinterpret_cast<const char *>(number.pbData()), number.cbData()).c_str()));
    }
    const CExtHoldInstructionCode hold(Fact("entry.18.2.5.29.23"));
    EXPECT_STREQ(hold.get_code(), "1.2.840.10040.2.2");
    EXPECT_EQ(hold.get_value(), Fact("entry.18.2.5.29.23"));
    const CExtInvalidityDate invalidity(Fact("entry.19.2.5.29.24"));
    EXPECT_EQ(invalidity.get_value(), Fact("entry.19.2.5.29.24"));
    const CBlob &date = Fact("entry.19.2.5.29.24.date");
    EXPECT_EQ(std::string(invalidity.get_invalidityDate().getGeneralizedTime().c_str()),
              std::string(reinterpret_cast<const char *>(date.pbData()), date.cbData()));
}

TEST_F(PeerObjects, DistributionPointsAccessAndPeriodsRoundTrip) {
    const CBlob &pointsDer = Fact("ext.2.5.29.31");
    CCRLDistPointsSyntax points;
    points.decode(pointsDer);
    EXPECT_EQ(points.encode(), pointsDer);
    ASSERT_EQ(points.size(), 1u);
    ASSERT_NE(points.front().get_distributionPoint(), nullptr);
    EXPECT_STREQ(points.front().get_distributionPoint()->get_fullName()->front().get_uniformResourceIdentifier(),
                 L"http://ca.example.ru/ca.crl");

    const CBlob &accessDer = Fact("ext.1.3.6.1.5.5.7.1.1");
    CAuthorityInfoAccessSyntax access;
    access.decode(accessDer);
    EXPECT_EQ(access.encode(), accessDer);
    ASSERT_EQ(access.size(), 2u);
    EXPECT_STREQ(access.front().get_accessMethod(), "1.3.6.1.5.5.7.48.1");
    EXPECT_STREQ(access.back().get_accessMethod(), "1.3.6.1.5.5.7.48.2");

    const CBlob period = File("period.der");
    const CExtPrivateKeyUsagePeriod usage(period);
    EXPECT_EQ(usage.get_value(), period);
    ASSERT_NE(usage.get_notBefore(), nullptr);
    ASSERT_NE(usage.get_notAfter(), nullptr);
    EXPECT_STREQ(usage.get_notBefore()->getGeneralizedTime().c_str(), "20240101000000Z");
    EXPECT_STREQ(usage.get_notAfter()->getGeneralizedTime().c_str(), "20250630120000Z");

    const CBlob issuerDer = File("issuer.der");
    const CExtCertificateIssuer issuer(issuerDer);
    EXPECT_EQ(issuer.get_value(), issuerDer);
    ASSERT_EQ(issuer.get_issuer().size(), 2u);
    EXPECT_STREQ(issuer.get_issuer().front().get_dNSName(), L"ca.example.ru");
    EXPECT_EQ(CExtCertificateIssuer(issuer.get_issuer()).get_value(), issuerDer);
}

TEST_F(PeerObjects, CadesSigningCertificatesDecodeAsEssIdentifiers) {
    const std::string vectors = ZT_PKI_VECTORS;
    const std::string cert = vectors + "/cms/cert-rsa.der";
    const std::string sha1 = OpenSslHex("openssl dgst -sha1 -r '" + cert + "'");
    const std::string sha256 = OpenSslHex("openssl dgst -sha256 -r '" + cert + "'");
    int status = 0;
    std::string serial = pki_testing::Run("openssl x509 -inform DER -noout -serial -in '" + cert + "'", status);
    serial = serial.substr(serial.find('=') + 1, serial.find_last_not_of("\n") - serial.find('='));
    ASSERT_EQ(sha1.size(), 40u);

    CBlob refs;
    refs.readFromFile((vectors + "/cades/certificate-refs.der").c_str());
    const std::vector<CBlob> ids = Elements(refs);
    ASSERT_EQ(ids.size(), 2u);
    COtherCertID bySha1, bySha256;
    bySha1.decode(ids[0]);
    bySha256.decode(ids[1]);
    EXPECT_EQ(bySha1.encode(), ids[0]);
    EXPECT_EQ(bySha256.encode(), ids[1]);
    ASSERT_EQ(bySha1.get_otherCertHash().get_type(), 1u);
    EXPECT_EQ(Hex(*bySha1.get_otherCertHash().get_sha1Hash()), sha1);
    ASSERT_NE(bySha1.get_issuerSerial(), nullptr);
    EXPECT_EQ(Hex(bySha1.get_issuerSerial()->get_serialNumber().get_bytes()), serial);
    ASSERT_EQ(bySha256.get_otherCertHash().get_type(), 2u);
    EXPECT_EQ(Hex(bySha256.get_otherCertHash().get_otherHash()->get_hashValue()), sha256);
    EXPECT_STREQ(bySha256.get_otherCertHash().get_otherHash()->get_hashAlgorithm().get_algorithm(),
                 "2.16.840.1.101.3.4.2.1");

    // The signingCertificateV2 attribute: its OID, the SET of values, the value, its certs.
    const std::string signaturePath = vectors + "/cades/cades-signature.der";
    CBlob signature;
    signature.readFromFile(signaturePath.c_str());
    const std::string all = Hex(signature);
    const size_t oid = all.find("060B2A864886F70D010910022F");
    ASSERT_NE(oid, std::string::npos);
    const CBlob values = FromHex(all.substr(oid + 26).c_str());
    const std::vector<CBlob> certs = Elements(Elements(Elements(values).front()).front());
    ASSERT_EQ(certs.size(), 1u);
    CESSCertIDv2 essId;
    essId.decode(certs.front());
    EXPECT_EQ(essId.encode(), certs.front());
    EXPECT_STREQ(essId.get_hashAlgorithm().get_algorithm(), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(Hex(essId.get_certHash()), OpenSslHex("openssl pkcs7 -inform DER -print_certs -in '" + signaturePath +
                                                    "' | openssl x509 -outform DER | openssl dgst -sha256 -r"));
    ASSERT_NE(essId.get_issuerSerial(), nullptr);
    EXPECT_EQ(essId.get_issuerSerial()->get_issuer().front().get_type(), 5u);
}

}  // namespace peers_test
