// Every value class's decode refuses cut, overlong and mistagged DER with 0x80093101 and keeps its value.
#include <string>

#include <gtest/gtest.h>

#include <pki/CertIdentifiers.h>
#include <pki/DistributionPoints.h>
#include <pki/Extensions.h>
#include <winapi/crypt.h>

#include "pki_testing.h"

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::Bytes;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;

// Apart from the other files of its unity batch.
namespace refusals_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);

// valid's DER cut at every length, with its outer length one past the end, and with another outer tag.
template <class T>
void ExpectRefused(const T &valid, const char *what) {
    SCOPED_TRACE(what);
    const CBlob der = valid.encode();
    ASSERT_GE(der.cbData(), 2u);
    ASSERT_LT(der.pbData()[1], 0x7Fu) << "the table's values have short outer lengths";
    std::vector<CBlob> bad;
    for (unsigned long length = 0; length < der.cbData(); ++length) bad.emplace_back(der.pbData(), length);
    CBlob longer(der);
    ++longer.pbData()[1];
    bad.push_back(longer);
    CBlob retagged(der);
    retagged.pbData()[0] = 0x05;
    bad.push_back(retagged);
    for (const CBlob &input : bad) {
        T target(valid);
        EXPECT_EQ(Thrown([&] { target.decode(input); }), kCodec) << Hex(input);
        EXPECT_EQ(target.encode(), der) << Hex(input);
    }
}

CGeneralName Uri() {
    CGeneralName name;
    name.put_uniformResourceIdentifier(L"http://ca/crl");
    return name;
}

}  // namespace

TEST(DecodeRefusals, EveryClassKeepsItsValue) {
    const CBigInteger serial(Bytes({0x01, 0x02}).pbData(), 2);
    const CGeneralNames names{Uri()};
    const CIssuerSerial issuerSerial(names, serial);
    CESSCertID essV1(Bytes({1, 2, 3}));
    essV1.put_issuerSerial(&issuerSerial);
    CESSCertIDv2 essV2(Bytes({1, 2, 3}), CAlgorithmIdentifier("1.2.643.7.1.1.2.2"));
    essV2.put_issuerSerial(&issuerSerial);
    CAlgorithmIdentifier algorithm("1.3.14.3.2.26");
    algorithm.put_parameters(FromHex("0500"));
    const COtherHashAlgAndValue hashAndValue(Bytes({4, 5}), algorithm);
    COtherCertID otherId(Bytes({6}), algorithm);
    otherId.put_issuerSerial(&issuerSerial);
    const CDistributionPointName pointName(names);
    CDistributionPoint point;
    const CReasonFlags reasons(CReasonFlags::keyCompromise);
    point.put_distributionPoint(&pointName);
    point.put_reasons(&reasons);
    point.put_cRLIssuer(&names);

    ExpectRefused(CAttributeTypeAndValue(L"CN=Alpha", kStringOfRegister), "attribute");
    ExpectRefused(Uri(), "general name");
    ExpectRefused(names, "general names");
    ExpectRefused(CRelativeDistinguishedName(L"CN=A+OU=B"), "RDN");
    ExpectRefused(CName(L"CN=A,O=B"), "name");
    ExpectRefused(serial, "big integer");
    ExpectRefused(algorithm, "algorithm identifier");
    ExpectRefused(issuerSerial, "issuer serial");
    ExpectRefused(essV1, "ESSCertID");
    ExpectRefused(essV2, "ESSCertIDv2");
    ExpectRefused(hashAndValue, "other hash and value");
    ExpectRefused(COtherHash(hashAndValue), "other hash");
    ExpectRefused(otherId, "other certificate id");
    ExpectRefused(CCertId(Uri(), serial), "CRMF certificate id");
    ExpectRefused(pointName, "distribution point name");
    ExpectRefused(point, "distribution point");
    ExpectRefused(CCRLDistPointsSyntax{point}, "distribution points");
    ExpectRefused(CAccessDescription("1.3.6.1.5.5.7.48.2", Uri()), "access description");
    ExpectRefused(CAuthorityInfoAccessSyntax{CAccessDescription("1.3.6.1.5.5.7.48.1", Uri())}, "access list");
    ExpectRefused(CTimeChoice(CDateTime(2030u, 1u, 2u, 3u, 4u, 5u, 0u, 0u)), "time");
    ExpectRefused(CPolicyInformation("1.2.643.100.113.1"), "policy information");
    ExpectRefused(CExtension(CExtValue("2.5.29.21", FromHex("0A0101")), true), "extension");
    ExpectRefused(CExtensions{CExtension(CExtValue("2.5.29.21", FromHex("0A0101")))}, "extensions");
}

}  // namespace refusals_test
