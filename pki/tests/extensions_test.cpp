// Distribution points, access descriptions, the Time choice, policy information, extensions and the
// typed extensions.
#include <string>

#include <gtest/gtest.h>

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
namespace extensions_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);

CGeneralNames Uri(const wchar_t *uri) {
    CGeneralName name;
    name.put_uniformResourceIdentifier(uri);
    return CGeneralNames{name};
}

CDateTime At(unsigned year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0, unsigned second = 0,
             unsigned millisecond = 0) {
    return CDateTime(year, month, day, hour, minute, second, millisecond, 0);
}

}  // namespace

TEST(TimeChoice, ChoosesTheKindByTheYear) {
    const struct {
        CDateTime date;
        unsigned kind;
        const char *der;
    } cases[] = {
        {At(2049, 12, 31, 23, 59, 59), 1, "170D3439313233313233353935395A"},
        {At(2050, 1, 1), 2, "180F32303530303130313030303030305A"},
        {At(1950, 1, 1), 1, "170D3530303130313030303030305A"},
        // A UTCTime cannot hold 1940: written as a GeneralizedTime, read back as the same date.
        {At(1940, 6, 1, 12), 1, "180F31393430303630313132303030305A"},
        {At(2024, 2, 29, 8, 5, 9, 999), 1, "170D3234303232393038303530395A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        const CTimeChoice time(c.date);
        EXPECT_EQ(time.get_type(), c.kind);
        EXPECT_EQ(Hex(time.encode()), c.der);
        CTimeChoice back;
        back.decode(time.encode());
        EXPECT_EQ(back.get_type(), c.kind);
        EXPECT_EQ(back.get_time()->ticks() / 10000000, c.date.ticks() / 10000000);
    }
    const CTimeChoice epoch;
    EXPECT_EQ(epoch.get_type(), 1u);
    EXPECT_EQ(epoch.get_time()->ticks(), CDateTime(0L, 0u).ticks());

    const struct {
        const char *der;
        unsigned kind;
        const char *time;
    } reads[] = {
        {"180F32303330303130313030303030305A", 1, "20300101000000Z"},
        {"180F32303530303130313030303030305A", 2, "20500101000000Z"},
        {"170D3439313233313233353935395A", 1, "20491231235959Z"},
        {"170D3530303130313030303030305A", 1, "19500101000000Z"},
        {"170B353030313031303030305A", 1, "19500101000000Z"},  // no seconds
        {"170F353030313031303030302B30333030", 1, "19491231210000Z"},  // +0300 applied
        {"181232303330303130313030303030302E32355A", 1, "20300101000000Z"},  // fraction dropped
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.der);
        CTimeChoice time;
        time.decode(FromHex(r.der));
        EXPECT_EQ(time.get_type(), r.kind);
        EXPECT_EQ(std::string(time.get_time()->getGeneralizedTime().c_str()), r.time);
    }
    for (const char *bad : {"", "17", "170D3439313233313233353935", "0401", "170D3439313333313233353935395A",
                            "180F32303530303130313030303030"}) {
        CTimeChoice kept(At(2001, 1, 1));
        EXPECT_NE(Thrown([&] { kept.decode(FromHex(bad)); }), S_OK) << bad;
        EXPECT_EQ(kept.get_time()->year(), 2001u);
    }
}

TEST(DistributionPoints, WriteWhatIsPresent) {
    CDistributionPoint empty;
    EXPECT_EQ(Hex(empty.encode()), "3000");
    CDistributionPoint point;
    const CDistributionPointName name(Uri(L"http://c/r"));
    const CGeneralNames noIssuer;
    point.put_distributionPoint(&name);
    point.put_cRLIssuer(&noIssuer);
    EXPECT_EQ(Hex(point.encode()), "3010A00EA00C860A687474703A2F2F632F72");

    CReasonFlags reasons(0);
    reasons.put_bit(33, true);
    EXPECT_EQ(reasons.get_value(), 2u);
    EXPECT_TRUE(reasons.get_flag(CReasonFlags::keyCompromise));
    reasons.add_flag(CReasonFlags::certificateHold);
    reasons.remove_flag(CReasonFlags::keyCompromise);
    EXPECT_EQ(reasons.get_value(), static_cast<unsigned>(CReasonFlags::certificateHold));
    reasons.put_bit(20, true);  // beyond what is written
    const CGeneralNames issuer = Uri(L"http://i");
    point.put_reasons(&reasons);
    point.put_cRLIssuer(&issuer);
    CDistributionPoint back;
    back.decode(point.encode());
    ASSERT_NE(back.get_reasons(), nullptr);
    EXPECT_EQ(back.get_reasons()->get_value(), static_cast<unsigned>(CReasonFlags::certificateHold));
    reasons.put_bit(20, false);
    point.put_reasons(&reasons);
    EXPECT_EQ(back, point);
    // Bits up to 15 are written.
    reasons.put_bit(15, true);
    point.put_reasons(&reasons);
    back.decode(point.encode());
    EXPECT_EQ(back.get_reasons()->get_value(), reasons.get_value());
    // Copies are deep.
    CDistributionPoint copy(point);
    point.put_cRLIssuer(nullptr);
    EXPECT_NE(copy.get_cRLIssuer(), nullptr);
    EXPECT_NE(copy, point);

    // A name relative to the CRL issuer reads as kind 0, which cannot be written.
    CDistributionPoint relative;
    relative.decode(FromHex("300EA00CA10A300806035504030C0141"));
    ASSERT_NE(relative.get_distributionPoint(), nullptr);
    EXPECT_EQ(relative.get_distributionPoint()->get_type(), 0u);
    EXPECT_EQ(Thrown([&] { relative.encode(); }), kCodec);

    CCRLDistPointsSyntax points{point, empty};
    CCRLDistPointsSyntax pointsBack{empty};
    pointsBack.decode(points.encode());
    ASSERT_EQ(pointsBack.size(), 2u);
    EXPECT_EQ(pointsBack.front(), point);
    EXPECT_EQ(pointsBack.back(), empty);
}

TEST(AccessDescriptions, CompareMethodAndLocation) {
    CGeneralName uri, dns;
    uri.put_uniformResourceIdentifier(L"http://o");
    dns.put_dNSName(L"http://o");
    const CAccessDescription a("1.3.6.1.5.5.7.48.1", uri), b("1.3.6.1.5.5.7.48.1", dns);
    EXPECT_NE(a, b);
    CAuthorityInfoAccessSyntax list{a, b};
    CAuthorityInfoAccessSyntax back{a};
    back.decode(list.encode());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.front(), a);
    EXPECT_EQ(back.back(), b);
    EXPECT_EQ(Hex(a.encode()), "301406082B060105050730018608687474703A2F2F6F");
    EXPECT_EQ(Thrown([&] { CAccessDescription("ocsp", uri).encode(); }), E_INVALIDARG);
}

TEST(PolicyInformation, DropsQualifiers) {
    // 1.2.643.100.113.1 with a CPS qualifier.
    CPolicyInformation policy;
    policy.decode(FromHex("302406062A8503647101301A301806082B06010505070201160C687474703A2F2F632F637073"));
    EXPECT_STREQ(policy.get_policyIdentifier(), "1.2.643.100.113.1");
    EXPECT_EQ(Hex(policy.encode()), "300806062A8503647101");
    EXPECT_EQ(Thrown([&] { CPolicyInformation("x").encode(); }), E_INVALIDARG);
    CPolicyInformationList list{policy, CPolicyInformation("1.2.3")};
    EXPECT_EQ(list.size(), 2u);
}

TEST(Extensions, EncodeTheCriticalFlagOnlyWhenSet) {
    const CExtension critical(CExtValue("2.5.29.21", FromHex("0A0101")), true);
    EXPECT_EQ(Hex(critical.encode()), "300D0603551D150101FF04030A0101");
    const CExtension plain(CExtValue("2.5.29.21", FromHex("0A0101")));
    EXPECT_EQ(Hex(plain.encode()), "300A0603551D1504030A0101");
    CExtension back(CExtValue("1.2.3"), true);
    back.decode(plain.encode());
    EXPECT_EQ(back, plain);
    EXPECT_NE(back, critical);
    back.decode(critical.encode());
    EXPECT_EQ(back, critical);

    // A known OID's value is checked against its type; an unknown OID's passes as it is.
    const CExtension keyUsage(CExtValue("2.5.29.15", FromHex("0A0101")));
    EXPECT_EQ(Thrown([&] { keyUsage.encode(); }), kCodec);
    const CExtension unknown(CExtValue("1.2.643.2.2.99", FromHex("0A0101")));
    EXPECT_EQ(Hex(unknown.encode()), "300D06062A850302026304030A0101");
    CExtension unknownBack;
    unknownBack.decode(unknown.encode());
    EXPECT_EQ(unknownBack, unknown);
    // A value that is not canonical DER is kept as it is, not re-encoded from what the check read.
    const CExtension longForm(CExtValue("2.5.29.21", FromHex("0A810101")));
    CExtension longBack;
    longBack.decode(longForm.encode());
    EXPECT_EQ(Hex(longBack.get_value()), "0A810101");
}

TEST(Extensions, ListKeepsOrderAndReplacesInPlace) {
    const CExtension a(CExtValue("2.5.29.21", FromHex("0A0101"))), b(CExtValue("2.5.29.24", FromHex("0A0102")));
    CExtensions list{a, b};
    list.insert(CExtension(CExtValue("2.5.29.21", FromHex("0A0105")), true));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list.front().get_oid(), "2.5.29.21");
    EXPECT_TRUE(list.front().get_critical());
    EXPECT_EQ(Hex(list.front().get_value()), "0A0105");
    list.insert(CExtension(CExtValue("1.2.3", Bytes({5, 0}))));
    EXPECT_STREQ(list.back().get_oid(), "1.2.3");
    EXPECT_TRUE(list.find("2.5.29.99") == list.end());
    EXPECT_TRUE(list.erase("2.5.29.99") == list.end());
    EXPECT_STREQ(list.erase("2.5.29.21")->get_oid(), "2.5.29.24");
    EXPECT_EQ(list.size(), 2u);

    // One OID twice: both kept in order, find gives the first.
    const CExtensions twice{a, CExtension(CExtValue("2.5.29.21", FromHex("0A0102")))};
    CExtensions read;
    read.decode(twice.encode());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(Hex(read.find("2.5.29.21")->get_value()), "0A0101");
    EXPECT_EQ(read, twice);
    EXPECT_NE(CExtensions({a, b}), CExtensions({b, a}));
}

TEST(TypedExtensions, KeepValueAndEncodingInStep) {
    EXPECT_EQ(CExtCRLReason(FromHex("0A0107")).get_reason(), 7);
    CExtCRLReason reason(keyCompromise);
    EXPECT_EQ(Hex(reason.get_value()), "0A0101");
    EXPECT_EQ(Thrown([&] { reason.put_reason(static_cast<CrlReason>(11)); }), kCodec);
    EXPECT_EQ(Hex(reason.get_value()), "0A0101");
    EXPECT_EQ(CExtCRLReason().get_reason(), unspecified);

    const CExtHoldInstructionCode hold("1.2.840.10040.2.2");
    EXPECT_EQ(Hex(hold.get_value()), "06072A8648CE380202");
    EXPECT_STREQ(CExtHoldInstructionCode(hold.get_value()).get_code(), "1.2.840.10040.2.2");

    // Whole seconds, rounded to the nearest.
    EXPECT_EQ(Hex(CExtInvalidityDate(At(2024, 1, 2, 3, 4, 5, 700)).get_value()), "180F32303234303130323033303430365A");
    EXPECT_EQ(Hex(CExtInvalidityDate(At(2024, 1, 2, 3, 4, 5, 300)).get_value()), "180F32303234303130323033303430355A");
    EXPECT_EQ(CExtInvalidityDate().get_invalidityDate().ticks(), CDateTime(0L, 0u).ticks());

    const CExtCertificateIssuer issuer(Uri(L"http://i"));
    EXPECT_EQ(CExtCertificateIssuer(issuer.get_value()).get_issuer(), Uri(L"http://i"));

    EXPECT_EQ(Hex(CExtPrivateKeyUsagePeriod(nullptr, nullptr).get_value()), "3000");
    const CDateTime after = At(2030, 1, 1);
    CExtPrivateKeyUsagePeriod period(nullptr, &after);
    EXPECT_EQ(Hex(period.get_value()), "3011810F32303330303130313030303030305A");
    CExtPrivateKeyUsagePeriod read(period.get_value());
    EXPECT_EQ(read.get_notBefore(), nullptr);
    ASSERT_NE(read.get_notAfter(), nullptr);
    EXPECT_EQ(read.get_notAfter()->ticks(), after.ticks());
    CExtPrivateKeyUsagePeriod copy(read);
    read.put_notAfter(nullptr);
    ASSERT_NE(copy.get_notAfter(), nullptr);
    EXPECT_EQ(Hex(copy.get_value()), Hex(period.get_value()));
    EXPECT_EQ(Hex(read.get_value()), "3000");
    copy = read;
    EXPECT_EQ(copy.get_notAfter(), nullptr);
}

}  // namespace extensions_test
