// Attribute values and their text form through the register, character strings, general names, RDNs and
// names.
#include <string>

#include <gtest/gtest.h>

#include <pki/Attributes.h>
#include <pki/GeneralNames.h>
#include <winapi/crypt.h>

#include "pki_testing.h"

// Apart from the other files of its unity batch.
namespace attributes_test {

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::Bytes;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;

namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);

std::wstring Text(const CWStringProxy &text) { return text.c_str(); }

// CN=Test,O=Org as DER.
const char kTestOrg[] = "301D310D300B06035504030C0454657374310C300A060355040A0C034F7267";

}  // namespace

TEST(AttributeRegister, HoldsTheTwentyNameAttributesInOrder) {
    const char *const oids[] = {"2.5.4.3",
                                "2.5.4.6",
                                "2.5.4.7",
                                "2.5.4.8",
                                "1.2.840.113549.1.9.1",
                                "2.5.4.10",
                                "2.5.4.11",
                                "2.5.4.12",
                                "2.5.4.42",
                                "2.5.4.43",
                                "2.5.4.4",
                                "2.5.4.65",
                                "1.2.643.100.1",
                                "1.2.643.100.5",
                                "1.2.643.100.3",
                                "1.2.643.3.131.1.1",
                                "2.5.4.9",
                                "0.9.2342.19200300.100.1.25",
                                "1.2.840.113549.1.9.2",
                                "2.5.4.17"};
    ASSERT_GE(CATAVRegister::registered_.size(), 20u);
    auto entry = CATAVRegister::registered_.begin();
    for (const char *oid : oids) EXPECT_EQ((entry++)->get_oid(), oid);
    EXPECT_EQ(CATAVRegister::find("1.2.643.100.3")->get_name(), L"SNILS");
    EXPECT_EQ(CATAVRegister::find(L"DC")->get_type(), kIA5String);
    EXPECT_EQ(&*CATAVRegister::find(L"CN"), &*CATAVRegister::find("2.5.4.3"));
    EXPECT_TRUE(CATAVRegister::find(L"cn") == CATAVRegister::end());
    EXPECT_TRUE(CATAVRegister::find("2.5.4.5") == CATAVRegister::end());
    EXPECT_EQ(commonNameAttribute.get_maxLength(), 32768u);
    EXPECT_EQ(CATAVRegister::typeToStr("2.5.4.5"), L"2.5.4.5");
    EXPECT_EQ(CATAVRegister::typeFromStr(L"INN"), "1.2.643.3.131.1.1");
}

TEST(AttributeTypeAndValue, TextFormsReadAndWrite) {
    const struct {
        const wchar_t *text;
        StringType type;
        const char *oid;
        const char *value;
        const wchar_t *back;
    } cases[] = {
        {L"CN=Alpha", kStringOfRegister, "2.5.4.3", "0C05416C706861", L"CN=Alpha"},
        {L"C=RU", kStringOfRegister, "2.5.4.6", "13025255", L"C=RU"},
        {L"C=RU", kUTF8String, "2.5.4.6", "0C025255", L"C=RU"},
        {L"2.5.4.5=#130431323334", kStringOfRegister, "2.5.4.5", "130431323334", L"2.5.4.5=#130431323334"},
        {L"2.5.4.5=X0C0161", kStringOfRegister, "2.5.4.5", "0C0161", L"2.5.4.5=#0C0161"},
        {L"CN=a=b", kStringOfRegister, "2.5.4.3", "0C03613D62", L"CN=a=b"},
        {L"CN=", kStringOfRegister, "2.5.4.3", "0C00", L"CN="},
        {L"E=a@b.ru", kStringOfRegister, "1.2.840.113549.1.9.1", "16066140622E7275", L"E=a@b.ru"},
        {L"CN=\x0418", kBMPString, "2.5.4.3", "1E020418", L"CN=\x0418"},
        {L"CN=\x0418", kUniversalString, "2.5.4.3", "1C0400000418", L"CN=\x0418"},
        {L"CN=\x0418", kTeletexString, "2.5.4.3", "1401C8", L"CN=\x0418"},
        {L"SNILS=12345678901", kStringOfRegister, "1.2.643.100.3", "0C0B3132333435363738393031", L"SNILS=12345678901"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.oid << " " << c.value);
        CAttributeTypeAndValue attribute;
        attribute.fromString(c.text, c.type);
        EXPECT_STREQ(attribute.get_type(), c.oid);
        EXPECT_EQ(Hex(attribute.get_value()), c.value);
        EXPECT_EQ(Text(attribute.toString()), c.back);
        // Through DER and back, where the attribute's syntax allows the string type: countryName is a
        // PrintableString, so the UTF8String that the caller asked for cannot be written.
        if (std::string(c.oid) == "2.5.4.6" && c.type == kUTF8String) {
            EXPECT_EQ(Thrown([&] { attribute.encode(); }), kCodec);
            continue;
        }
        CAttributeTypeAndValue decoded;
        decoded.decode(attribute.encode());
        EXPECT_EQ(decoded, attribute);
    }
}

TEST(AttributeTypeAndValue, RefusesWhatTheTextOrTheStringTypeCannotCarry) {
    const struct {
        const wchar_t *text;
        StringType type;
        HRESULT code;
    } cases[] = {
        {L"CN", kStringOfRegister, E_INVALIDARG},
        {L"cn=x", kStringOfRegister, E_INVALIDARG},  // an unregistered type, and x is no DER
        {L"2.5.4.5=#", kStringOfRegister, E_INVALIDARG},
        {L"2.5.4.5=#13043132", kStringOfRegister, E_INVALIDARG},  // cut short
        {L"2.5.4.5=#13013113013", kStringOfRegister, E_INVALIDARG},  // a second element after the first
        {L"2.5.4.5=#130131FF", kStringOfRegister, E_INVALIDARG},  // bytes after the element
        {L"2.5.4.5=#1380313200", kStringOfRegister, E_INVALIDARG},  // indefinite length
        {L"2.5.4.5=#13810131", kStringOfRegister, E_INVALIDARG},  // a long length form for 1
        {L"C=R_U", kStringOfRegister, E_INVALIDARG},
        {L"E=\x0418@b.ru", kStringOfRegister, E_INVALIDARG},
        {L"CN=\x1F600", kBMPString, E_INVALIDARG},
        {L"CN=x", static_cast<StringType>(7), kCodec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.type));
        CAttributeTypeAndValue attribute(L"O=kept", kStringOfRegister);
        EXPECT_EQ(Thrown([&] { attribute.fromString(c.text, c.type); }), c.code);
        EXPECT_EQ(Text(attribute.toString()), L"O=kept");
    }
    // The register's length limit counts wide characters, the limit itself included.
    const std::wstring limit(32768, L'a'), over(32769, L'a');
    CAttributeTypeAndValue attribute;
    attribute.put_type("2.5.4.3");
    EXPECT_EQ(Thrown([&] { attribute.put_value_str(limit.c_str(), kStringOfRegister); }), S_OK);
    EXPECT_EQ(attribute.get_value().cbData(), 4u + 32768u);
    EXPECT_EQ(Thrown([&] { attribute.put_value_str(over.c_str(), kStringOfRegister); }), E_INVALIDARG);
    EXPECT_EQ(attribute.get_value().cbData(), 4u + 32768u);
}

TEST(AttributeTypeAndValue, ReadsEveryDirectoryStringAndRefusesOtherTypes) {
    CAttributeTypeAndValue attribute("2.5.4.3", FromHex("1A0161"));  // VisibleString
    EXPECT_EQ(Thrown([&] { attribute.get_value_str(); }), kCodec);
    EXPECT_EQ(Thrown([&] { attribute.toString(); }), kCodec);
    // The attribute object set knows the syntax of CN: a VisibleString is not one of it.
    EXPECT_EQ(Thrown([&] { attribute.encode(); }), kCodec);
    const struct {
        const char *der;
        const wchar_t *text;
    } strings[] = {
        {"1203313233", L"123"},  // NumericString
        {"13024142", L"AB"},
        {"1401C0", L"\x0410"},
        {"16024142", L"AB"},
        {"0C02D098", L"\x0418"},
        {"1E02D83D", L"\xD83D"},  // surrogates are not combined
        {"1C080001F60000000041", L"\x1F600\x41"},
    };
    for (const auto &s : strings) {
        SCOPED_TRACE(s.der);
        EXPECT_EQ(Text(decodeCharString(FromHex(s.der))), s.text);
    }
    for (const char *bad :
         {"", "13", "1305414243", "0C02C328", "16024100", "3003130141", "1E03000041", "1E020000", "04024142"})
        EXPECT_EQ(Thrown([&] { decodeCharString(FromHex(bad)); }), kCodec) << bad;
    EXPECT_EQ(Hex(encodeCharString(L"12", kPrintableString)), "13023132");
    EXPECT_EQ(Thrown([&] { encodeCharString(L"12", kStringOfRegister); }), kCodec);
}

TEST(AttributeTypeAndValue, NameAttributeClassesUseTheRegistersTypes) {
    EXPECT_EQ(Hex(CAttrCountry("RU").get_value()), "13025255");
    EXPECT_STREQ(CAttrCountry("RU").get_oid(), "2.5.4.6");
    EXPECT_EQ(Hex(CAttrEmailAddress("a@b").get_value()), "1603614062");
    EXPECT_EQ(Hex(CAttrCommonName("\xC8").get_value()), "0C02D098");  // code page 0: U+0418
    EXPECT_STREQ(CAttrPseudonym("p").get_oid(), "2.5.4.65");
    const CAttrValue given = CAttrGivenName("G");
    EXPECT_EQ(CAttributeTypeAndValue(given), CAttributeTypeAndValue(L"GN=G", kStringOfRegister));
    EXPECT_NE(CAttrValue("2.5.4.3", Bytes({1})), CAttrValue("2.5.4.3", Bytes({2})));
    EXPECT_NE(CAttrValue("2.5.4.3", Bytes({1})), CAttrValue("2.5.4.31", Bytes({1})));
}

TEST(GeneralName, KindsGoThroughDerAndText) {
    CGeneralName directory;
    directory.put_directoryName(FromHex(kTestOrg));
    CGeneralName ip;
    ip.put_iPAddress(Bytes({192, 0, 2, 1}));
    CGeneralName mail, dns, uri, rid;
    mail.put_rfc822Name(L"postmaster");
    dns.put_dNSName(L"example.ru");
    uri.put_uniformResourceIdentifier(L"http://ca.example/crl");
    rid.put_registeredID(L"1.2.643.2.2");
    const struct {
        const CGeneralName &name;
        const char *der;
        const wchar_t *text;
    } cases[] = {
        {directory, "A41F301D310D300B06035504030C0454657374310C300A060355040A0C034F7267",
         L"directoryName: CN=Test,O=Org"},
        {ip, "8704C0000201", L"iPAddress: (to string is not implemented)"},
        {mail, "810A706F73746D6173746572", L"rfc822Name: postmaster"},
        {dns, "820A6578616D706C652E7275", L"dNSName: example.ru"},
        {uri, "8615687474703A2F2F63612E6578616D706C652F63726C", L"uniformResourceIdentifier: http://ca.example/crl"},
        {rid, "88052A85030202", L"registeredID: 1.2.643.2.2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        EXPECT_EQ(Text(c.name.toString()), c.text);
        const CBlob der = c.name.encode();
        CGeneralName back;
        back.decode(der);
        EXPECT_EQ(back, c.name);
        EXPECT_EQ(back.encode(), der);
    }
    EXPECT_EQ(Hex(directory.encode()), std::string("A41F") + kTestOrg);
    EXPECT_EQ(Hex(ip.encode()), "8704C0000201");
    EXPECT_EQ(Hex(rid.encode()), "88052A85030202");
    EXPECT_EQ(Text(CGeneralName().toString()), L"");
}

TEST(GeneralName, ComparesWholeValuesAndRefusesWhatItCannotCarry) {
    CGeneralName a, b;
    a.put_rfc822Name(L"pa");
    b.put_rfc822Name(L"pb");
    EXPECT_NE(a, b);
    b.put_dNSName(L"pa");
    EXPECT_NE(a, b);
    EXPECT_EQ(CGeneralName(), CGeneralName());
    // Copies are deep, and a choice assigned its own value stays whole.
    CGeneralName copy(a);
    a.put_rfc822Name(L"changed");
    EXPECT_STREQ(copy.get_rfc822Name(), L"pa");
    copy = copy;
    EXPECT_STREQ(copy.get_rfc822Name(), L"pa");
    EXPECT_EQ(copy.get_dNSName(), nullptr);
    EXPECT_EQ(copy.get_directoryName(), nullptr);

    EXPECT_EQ(Thrown([&] { a.put_dNSName(nullptr); }), E_INVALIDARG);
    EXPECT_STREQ(a.get_rfc822Name(), L"changed");
    EXPECT_EQ(Thrown([&] { CGeneralName().encode(); }), E_INVALIDARG);
    CGeneralName wide;
    wide.put_dNSName(L"\x0418.ru");
    EXPECT_EQ(Thrown([&] { wide.encode(); }), E_INVALIDARG);
    wide.put_uniformResourceIdentifier(L"\x4E2D");
    EXPECT_EQ(Thrown([&] { wide.encode(); }), E_INVALIDARG);
    wide.put_registeredID(L"1.2.x");
    EXPECT_EQ(Thrown([&] { wide.encode(); }), E_INVALIDARG);
    CGeneralNames list{CGeneralName()};
    EXPECT_EQ(Thrown([&] { list.encode(); }), E_INVALIDARG);
    EXPECT_EQ(Hex(CGeneralNames().encode()), "3000");

    const struct {
        const char *der;
        HRESULT code;
    } reads[] = {
        {"A00906032A0304A0020500", E_INVALIDARG},  // otherName
        {"A505A1030C0141", E_INVALIDARG},  // ediPartyName
        {"820361", kCodec},
        {"8203610062", kCodec},  // a zero octet inside a DNS name
        {"810300616263", kCodec},
        {"8603616200", kCodec},
        {"04024142", kCodec},
    };
    for (const auto &r : reads) {
        CGeneralName target;
        target.put_dNSName(L"kept");
        EXPECT_EQ(Thrown([&] { target.decode(FromHex(r.der)); }), r.code) << r.der;
        EXPECT_STREQ(target.get_dNSName(), L"kept");
    }
    // Bytes above 0x7F are read through code page 0.
    CGeneralName high;
    high.decode(FromHex("8201C0"));
    EXPECT_STREQ(high.get_dNSName(), L"\x0410");
}

TEST(Name, TextFormCutsAtCommasAndPluses) {
    CName name(L"CN=A,O=B");
    EXPECT_EQ(name.size(), 2u);
    EXPECT_EQ(Text(name.toString()), L"CN=A,O=B");
    name.fromString(L"C=RU,OU=Unit");
    EXPECT_EQ(name.size(), 4u);
    EXPECT_EQ(Text(name.toString()), L"CN=A,O=B,C=RU,OU=Unit");

    CName multi(L"OU=B+CN=A");
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi.front().size(), 2u);
    EXPECT_EQ(Text(multi.toString()), L"OU=B+CN=A");
    // DER sorts the SET (CN's element before OU's); reading gives the sorted order, which equals as a set.
    CName back;
    back.decode(multi.encode());
    EXPECT_EQ(back.front(), multi.front());
    EXPECT_EQ(Text(back.toString()), L"CN=A+OU=B");
    EXPECT_EQ(back.encode(), multi.encode());

    CName trailing;
    EXPECT_EQ(Thrown([&] { trailing.fromString(L"CN=A,"); }), E_INVALIDARG);
    EXPECT_EQ(trailing.size(), 1u);
    // No trimming: the blank belongs to the type text, which is then no short name and no OID.
    EXPECT_EQ(Thrown([&] { CName(L"CN=A, O=B"); }), E_INVALIDARG);
    EXPECT_EQ(Text(CName().toString()), L"");
    EXPECT_EQ(Thrown([&] { CRelativeDistinguishedName().encode(); }), kCodec);

    CName read;
    read.decode(FromHex(kTestOrg));
    EXPECT_EQ(Text(read.toString()), L"CN=Test,O=Org");
    EXPECT_EQ(Hex(read.encode()), kTestOrg);
    EXPECT_EQ(Hex(CName(L"CN=Test,O=Org").encode()), kTestOrg);
}

}  // namespace attributes_test
