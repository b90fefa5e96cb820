// CMS attributes, the typed signed attributes and certificate values; the signed attributes of the
// committed OpenSSL-made messages read and written back byte for byte, checked against what openssl prints.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pki/SignedAttributes.h>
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
namespace signed_attributes_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
constexpr const char *kContentType = "1.2.840.113549.1.9.3";
constexpr const char *kMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char *kSigningTime = "1.2.840.113549.1.9.5";
constexpr const char *kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char *kCertificateValues = "1.2.840.113549.1.9.16.2.23";

CAttribute Attribute(const char *oid, std::initializer_list<const char *> values) {
    CAttribute attribute(oid);
    for (const char *value : values) attribute.add(FromHex(value));
    return attribute;
}

// The first signer's SignerInfo of a DER ContentInfo holding SignedData.
std::vector<CBlob> FirstSigner(const CBlob &contentInfo) {
    const CBlob signedData = Elements(Elements(contentInfo).at(1)).at(0);
    return Elements(Elements(Elements(signedData).back()).at(0));
}

// A [0] or [1] IMPLICIT attribute set retagged as the SET its class codec reads.
CBlob AsSet(const CBlob &implicit) {
    CBlob set(implicit);
    set.pbData()[0] = 0x31;
    return set;
}

const CBlob *FindTagged(const std::vector<CBlob> &elements, unsigned char tag) {
    for (const CBlob &e : elements)
        if (e.pbData()[0] == tag) return &e;
    return nullptr;
}

CBlob OnlyValue(const CAttributes &attributes, const char *oid) {
    const auto found = attributes.find(oid);
    EXPECT_NE(found, attributes.end()) << oid;
    if (found == attributes.end()) return CBlob();
    EXPECT_EQ(found->size(), 1u) << oid;
    return found->begin()->get_value();
}

std::string Program(const std::string &command) {
    int status = 0;
    std::string out = pki_testing::Run(command, status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

}  // namespace

TEST(Attribute, EncodesUnderItsOwnOidSortedAndRefusesWhatCannotBeWritten) {
    EXPECT_EQ(Thrown([] { (void)CAttribute("1.2.3").encode(); }), kCodec);
    EXPECT_EQ(Thrown([] { (void)CAttributes().encode(); }), kCodec);

    CAttribute attribute("1.2.3");
    attribute.add(CAttrValue("9.9.9", FromHex("0C0162")));
    attribute.add(FromHex("0C0161"));
    EXPECT_STREQ(attribute.begin()->get_oid(), "9.9.9");
    // Values in DER order, whatever the order they were added in.
    EXPECT_EQ(Hex(attribute.encode()), "300C06022A0331060C01610C0162");
    CAttribute back("7.7");
    back.decode(attribute.encode());
    EXPECT_STREQ(back.get_oid(), "1.2.3");
    for (const CAttrValue &value : back) EXPECT_STREQ(value.get_oid(), "1.2.3");
    EXPECT_STREQ(back.begin()->get_oid(), "1.2.3");
    EXPECT_EQ(Hex(back.begin()->get_value()), "0C0161");
    EXPECT_NE(back, attribute);
    attribute.erase(attribute.begin());
    attribute.add(FromHex("0C0162"));
    EXPECT_EQ(attribute.size(), 2u);
    EXPECT_EQ(back, Attribute("1.2.3", {"0C0162", "0C0161"}));
    EXPECT_NE(back, Attribute("1.2.4", {"0C0161", "0C0162"}));

    // A known type's value is checked against its syntax; an unknown type's passes as it is.
    const struct {
        const char *oid;
        const char *value;
        HRESULT thrown;
    } checked[] = {
        {kContentType, "06092A864886F70D010701", S_OK},
        {kContentType, "0500", kCodec},
        {kMessageDigest, "0400", S_OK},
        {kMessageDigest, "0C0161", kCodec},
        {kSigningTime, "170D3236313231343136323935365A", S_OK},
        {kSigningTime, "0401FF", kCodec},
        {"1.2.3.4", "0500", S_OK},
        {"1..2", "0500", E_INVALIDARG},
    };
    for (const auto &c : checked) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Thrown([&] { (void)Attribute(c.oid, {c.value}).encode(); }), c.thrown);
    }
}

TEST(Attributes, FindEraseDecodeAndSortedEncoding) {
    CAttributes list;
    list.push_back(Attribute("1.2.840.113549.1.9.5", {"170D3236313231343136323935365A"}));
    list.push_back(Attribute("1.2.9", {"0101FF"}));
    list.push_back(Attribute("1.2.840.113549.1.9.3", {"06092A864886F70D010701"}));
    list.push_back(Attribute("1.2.9", {"0500"}));
    EXPECT_EQ(list.find("1.2.840.113549.1.9.05"), list.end());
    EXPECT_EQ(list.find("1.2.840.113549.1.9.5"), list.begin());

    CAttributes back{Attribute("5.5", {"0500"})};
    back.decode(list.encode());
    // Sorted by their encodings: the shortest first here, and read back in that order.
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back.front(), Attribute("1.2.9", {"0500"}));
    EXPECT_EQ(*std::next(back.begin()), Attribute("1.2.9", {"0101FF"}));
    EXPECT_STREQ(back.back().get_oid(), "1.2.840.113549.1.9.5");
    EXPECT_EQ(Hex(Elements(list.encode()).front()), "300806022A0931020500");
    EXPECT_EQ(back.encode(), list.encode());

    list.erase("1.2.9");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::next(list.begin())->begin()->get_value(), FromHex("06092A864886F70D010701"));
    EXPECT_STREQ(list.back().get_oid(), "1.2.9");
    list.erase("1.2.10");
    EXPECT_EQ(list.size(), 3u);

    const CBlob der = list.encode();
    for (const std::string &bad : {std::string("30") + Hex(der).substr(2), Hex(der).substr(0, 10), std::string("3100"),
                                   Hex(der).substr(0, 2) + "7F" + Hex(der).substr(4)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Thrown([&] { back.decode(FromHex(bad.c_str())); }), kCodec);
        EXPECT_EQ(back.size(), 4u);
    }
}

TEST(SigningCertificate, KeepsPoliciesAsGivenAndWritesEmptyOnesAsAbsent) {
    CAttrSigningCertificateV2 attribute;
    EXPECT_STREQ(attribute.get_oid(), kSigningCertificateV2);
    EXPECT_EQ(attribute.get_value().cbData(), 0u);
    attribute.encode();
    EXPECT_EQ(Hex(attribute.get_value()), "30023000");

    const CPolicyInformationList none;
    attribute.put_policies(&none);
    EXPECT_EQ(Hex(attribute.get_value()), "30023000");
    ASSERT_NE(attribute.get_policies(), nullptr);
    EXPECT_TRUE(attribute.get_policies()->empty());
    attribute.decode();
    EXPECT_EQ(attribute.get_policies(), nullptr);

    const CPolicyInformationList policies{CPolicyInformation("1.2.643.100.113.1")};
    CESSCertIDv2List certs{CESSCertIDv2(FromHex("0102"))};
    attribute.put_certs(certs);
    attribute.put_policies(&policies);
    const CAttrSigningCertificateV2 read(attribute.get_value());
    EXPECT_EQ(read.get_value(), attribute.get_value());
    ASSERT_NE(read.get_policies(), nullptr);
    ASSERT_EQ(read.get_policies()->size(), 1u);
    EXPECT_STREQ(read.get_policies()->front().get_policyIdentifier(), "1.2.643.100.113.1");
    EXPECT_EQ(read.get_certs(), certs);

    EXPECT_EQ(Hex(CAttrSigningCertificate().get_value()), "");
    EXPECT_EQ(Hex(CAttrSigningCertificate(CESSCertIDList{CESSCertID(FromHex("AA"))}).get_value()),
              "3007300530030401AA");
    EXPECT_EQ(Thrown([] { CAttrOtherSigningCertificate(FromHex("3100")); }), kCodec);
}

TEST(TypedAttributes, SigningTimeContentTypeAndDigest) {
    const CAttrSigningTime time(CDateTime(2026, 12, 14, 16, 29, 56, 0, 0));
    EXPECT_STREQ(time.get_oid(), kSigningTime);
    EXPECT_EQ(Hex(time.get_value()), "170D3236313231343136323935365A");
    CAttrSigningTime later(FromHex("180F32303531303130313030303030305A"));
    EXPECT_EQ(later.get_time(), CDateTime(2051, 1, 1, 0, 0, 0, 0, 0));
    later.put_time(CDateTime(2000, 2, 29, 0, 0, 0, 0, 0));
    EXPECT_EQ(Hex(later.get_value()), "170D3030303232393030303030305A");
    for (const char *bad : {"0500", "0401FF", "170D3236313231343136323935", "0C0D3236313231343136323935365A"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Thrown([&] { CAttrSigningTime(FromHex(bad)); }), kCodec);
    }

    CAttrContentType type("1.2.840.113549.1.7.1");
    EXPECT_EQ(Hex(type.get_value()), "06092A864886F70D010701");
    EXPECT_STREQ(CAttrContentType(type.get_value()).get_contentType(), "1.2.840.113549.1.7.1");
    EXPECT_EQ(Thrown([&] { type.put_contentType("1..2"); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([] { CAttrContentType(FromHex("0400")); }), kCodec);

    CAttrMessageDigest digest;
    EXPECT_STREQ(digest.get_oid(), kMessageDigest);
    EXPECT_EQ(digest.get_messageDigest().cbData(), 0u);
    EXPECT_EQ(digest.get_value().cbData(), 0u);
    digest.put_messageDigest(CBlob());
    EXPECT_EQ(Hex(digest.get_value()), "0400");
    EXPECT_EQ(Hex(CAttrMessageDigest(FromHex("0403010203")).get_messageDigest()), "010203");
    EXPECT_EQ(Thrown([] { CAttrMessageDigest(FromHex("0303000102")); }), kCodec);
}

// Run under the sanitizers: a shallow copy would free the owned records twice.
TEST(TypedAttributes, CopiesOwnTheirRecords) {
    const CPolicyInformationList policies{CPolicyInformation("1.2.3")};
    auto check = [](auto make) {
        for (bool sourceFirst : {true, false}) {
            auto *source = make();
            auto *copy = new std::remove_pointer_t<decltype(source)>(*source);
            auto assigned = *copy;
            assigned = *source;
            assigned = assigned;
            EXPECT_EQ(copy->get_value(), source->get_value());
            if (sourceFirst) {
                delete source;
                copy->encode();
                delete copy;
            } else {
                delete copy;
                source->encode();
                delete source;
            }
            assigned.encode();
        }
    };
    check([&] {
        auto *a = new CAttrSigningCertificate(CESSCertIDList{CESSCertID(FromHex("01"))});
        a->put_policies(&policies);
        return a;
    });
    check([&] {
        auto *a = new CAttrSigningCertificateV2(CESSCertIDv2List{CESSCertIDv2(FromHex("02"))});
        a->put_policies(&policies);
        return a;
    });
    check([&] {
        auto *a = new CAttrOtherSigningCertificate(COtherCertIDList{COtherCertID(FromHex("03"))});
        a->put_policies(&policies);
        return a;
    });
    check([] { return new CAttrSigningTime(CDateTime(2030, 1, 1, 0, 0, 0, 0, 0)); });
    check([] { return new CAttrContentType("1.2.840.113549.1.7.1"); });
    check([] {
        auto *a = new CAttrMessageDigest();
        a->put_messageDigest(FromHex("0102"));
        return a;
    });
    CAttribute attribute = Attribute("1.2.3", {"0500"});
    {
        const CAttribute copy(attribute);
        attribute = copy;
    }
    EXPECT_EQ(attribute.size(), 1u);
}

TEST(CertificateValues, GivesTheCertificatesOwnDer) {
    const CBlob der = Vector("cades/certificate-values.der");
    CCertificateValues values;
    values.decode(der);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values.front(), Vector("cms/cert-rsa.der"));
    EXPECT_EQ(*std::next(values.begin()), Vector("cms/cert-ec.der"));
    EXPECT_EQ(values.back(), Vector("cms/cert-gost.der"));
    EXPECT_EQ(values.encode(), der);

    const CCertificateValues none;
    EXPECT_EQ(Hex(none.encode()), "3000");
    CCertificateValues notCertificates{FromHex("3003020101")};
    EXPECT_EQ(Thrown([&] { (void)notCertificates.encode(); }), kCodec);
    EXPECT_EQ(Thrown([&] { values.decode(FromHex("30053003020101")); }), kCodec);
    EXPECT_EQ(values.size(), 3u);
}

// The signed attributes of OpenSSL's messages, as openssl itself prints them.
TEST(SignedAttributesPeers, OpenSslMessagesReadAndWriteBack) {
    PKI_REQUIRE_PEER("openssl");
    const struct {
        const char *file;
        const char *digest;
        const char *signingCertificate;  // the OID of the ESS attribute it carries, or null
    } messages[] = {
        {"cms/signed-rsa-attached.der", "sha256", nullptr},
        {"cms/signed-cades-sha1.der", "sha1", "1.2.840.113549.1.9.16.2.12"},
        {"cms/signed-cades-sha256.der", "sha256", kSigningCertificateV2},
        {"cms/signed-cades-gost.der", nullptr, kSigningCertificateV2},
        {"cades/cades-signature.der", nullptr, kSigningCertificateV2},
    };
    for (const auto &m : messages) {
        SCOPED_TRACE(m.file);
        const std::string path = std::string(ZT_PKI_VECTORS) + "/" + m.file;
        const std::vector<CBlob> signer = FirstSigner(Vector(m.file));
        const CBlob *signedAttrs = FindTagged(signer, 0xA0);
        ASSERT_NE(signedAttrs, nullptr);
        const CBlob set = AsSet(*signedAttrs);
        CAttributes attributes;
        attributes.decode(set);
        EXPECT_EQ(attributes.encode(), set);
        const std::vector<CBlob> elements = Elements(set);
        ASSERT_EQ(attributes.size(), elements.size());
        auto element = elements.begin();
        for (const CAttribute &attribute : attributes) EXPECT_EQ(attribute.encode(), *element++) << attribute.get_oid();

        EXPECT_STREQ(CAttrContentType(OnlyValue(attributes, kContentType)).get_contentType(), "1.2.840.113549.1.7.1");
        const CAttrMessageDigest digest(OnlyValue(attributes, kMessageDigest));
        CAttrMessageDigest rewritten;
        rewritten.put_messageDigest(digest.get_messageDigest());
        EXPECT_EQ(rewritten.get_value(), digest.get_value());
        if (m.digest != nullptr) {
            std::string expected = Program("openssl cms -verify -noverify -binary -inform DER -in '" + path +
                                           "' 2>/dev/null | openssl dgst -" + m.digest + " -r");
            expected = expected.substr(0, expected.find(' '));
            for (char &c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(Hex(digest.get_messageDigest()), expected);
        }

        const CAttrSigningTime time(OnlyValue(attributes, kSigningTime));
        CAttrSigningTime rewrittenTime(time.get_time());
        EXPECT_EQ(rewrittenTime.get_value(), time.get_value());
        const std::string printed = Program("openssl cms -cmsout -print -inform DER -in '" + path + "'");
        const size_t at = printed.find("TIME:", printed.find("signingTime"));
        ASSERT_NE(at, std::string::npos);
        std::tm parts{};
        ASSERT_NE(strptime(printed.c_str() + at + 5, "%b %d %H:%M:%S %Y GMT", &parts), nullptr);
        EXPECT_EQ(time.get_time().getTime(), static_cast<long long>(timegm(&parts)));

        if (m.signingCertificate == nullptr) continue;
        const CBlob ess = OnlyValue(attributes, m.signingCertificate);
        if (std::string(m.signingCertificate) == kSigningCertificateV2) {
            const CAttrSigningCertificateV2 v2(ess);
            EXPECT_EQ(v2.get_value(), ess);
            ASSERT_EQ(v2.get_certs().size(), 1u);
            EXPECT_EQ(CAttrSigningCertificateV2(v2.get_certs()).get_value(), ess);
        } else {
            const CAttrSigningCertificate v1(ess);
            ASSERT_EQ(v1.get_certs().size(), 1u);
            EXPECT_EQ(CAttrSigningCertificate(v1.get_certs()).get_value(), ess);
        }
    }

    // The CAdES signature's unsigned certificate values: its three certificates.
    const std::vector<CBlob> cadesSigner = FirstSigner(Vector("cades/cades-signature.der"));
    const CBlob *unsignedAttrs = FindTagged(cadesSigner, 0xA1);
    ASSERT_NE(unsignedAttrs, nullptr);
    CAttributes attributes;
    attributes.decode(AsSet(*unsignedAttrs));
    EXPECT_EQ(attributes.encode(), AsSet(*unsignedAttrs));
    CCertificateValues values;
    values.decode(OnlyValue(attributes, kCertificateValues));
    EXPECT_FALSE(values.empty());
    EXPECT_EQ(values.encode(), OnlyValue(attributes, kCertificateValues));

    // The ETSI other signing certificate, made of the committed CAdES certificate references.
    const CBlob refs = Vector("cades/certificate-refs.der");
    COtherCertIDList ids;
    for (const CBlob &id : Elements(refs)) {
        COtherCertID read;
        read.decode(id);
        ids.push_back(read);
    }
    const CAttrOtherSigningCertificate built(ids);
    const CAttrOtherSigningCertificate read(built.get_value());
    EXPECT_EQ(Elements(read.get_value()).at(0), refs);
    EXPECT_EQ(read.get_certs(), ids);
}

}  // namespace signed_attributes_test
