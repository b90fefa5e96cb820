// The X.400 O/R address through its control classes: explicit context tags where RFC 5280 writes
// implicit ones, the 32768 bound on every string, the DER order of the extension attributes, and the
// deep copies and list assignments that callers of the class codecs use.
#include "asn1data/oraddress.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace asn1data;

namespace {

// A string of n characters with its PrintableString header (long length form).
Octets printable(size_t n) {
    Octets der = {0x13, 0x82, static_cast<ASN1OCTET>(n >> 8), static_cast<ASN1OCTET>(n)};
    der.insert(der.end(), n, '1');
    return der;
}

TEST(OrAddressStrings, BoundIs32768Everywhere) {
    std::string max(32768, '1'), over(32769, '1');
    const char *text = max.c_str();
    Octets der;
    ASSERT_EQ(encode<ASN1C_OrganizationName>(text, &der), 32768 + 4);
    EXPECT_EQ(der, printable(32768));
    {
        ASN1BERDecodeBuffer in(der.data(), der.size());
        const char *back = nullptr;
        ASSERT_EQ(decode<ASN1C_OrganizationName>(in, back), 0);
        EXPECT_EQ(std::string(back), max);
    }
    Failure f{};
    text = over.c_str();
    EXPECT_EQ(encode<ASN1C_OrganizationName>(text, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "*pvalue");
    EXPECT_EQ(f.value, 32769);
    Octets overDer = printable(32769);
    ASN1BERDecodeBuffer in(overDer.data(), overDer.size());
    const char *back = nullptr;
    EXPECT_EQ(decode<ASN1C_OrganizationName>(in, back, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "*pvalue");
    EXPECT_EQ(f.value, 32769);

    // a component of a SET and an alternative of a CHOICE name themselves in the failure
    ASN1T_PersonalName person;
    person.surname = over.c_str();
    EXPECT_EQ(encode<ASN1C_PersonalName>(person, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->surname");
    ASN1T_PrivateDomainName domain;
    domain.t = T_PrivateDomainName_printable;
    domain.u.printable = "";
    EXPECT_EQ(encode<ASN1C_PrivateDomainName>(domain, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.printable");
    EXPECT_EQ(f.value, 0);
    // the administration domain may be empty
    ASN1T_AdministrationDomainName admin;
    admin.t = T_AdministrationDomainName_printable;
    admin.u.printable = "";
    ASSERT_EQ(encode<ASN1C_AdministrationDomainName>(admin, &der), 4);
    EXPECT_EQ(der, hex("62 02 13 00"));
}

TEST(OrAddressTags, ContextTagsAreExplicit) {
    ASN1T_PersonalName person;
    person.surname = "A";
    Octets der;
    ASSERT_GT(encode<ASN1C_PersonalName>(person, &der), 0);
    EXPECT_EQ(der, hex("31 05 a0 03 13 01 41"));

    struct Case {
        const char *der;
        int status;
    };
    const Case cases[] = {
        {"31 0a a2 03 13 01 42 a0 03 13 01 41", 0},  // any order in, tag order out
        {"31 05 80 03 13 01 41", ASN1_ERR_NOT_IN_SET},  // RFC 5280's implicit surname
        {"31 0a a0 03 13 01 41 a0 03 13 01 41", ASN1_ERR_SET_DUPLICATE},
        {"31 05 a1 03 13 01 41", ASN1_ERR_MISSING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        Octets wire = hex(c.der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_PersonalName back;
        EXPECT_EQ(decode<ASN1C_PersonalName>(in, back), c.status);
        if (c.status == 0) {
            ASSERT_GT(encode<ASN1C_PersonalName>(back, &der), 0);
            EXPECT_EQ(der, hex("31 0a a0 03 13 01 41 a2 03 13 01 42"));
        }
    }
    // a network address in the implicit form holds no NumericString under its [0]
    Octets wire = hex("30 06 80 04 31 32 33 34");
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    ASN1T_BuiltInStandardAttributes attrs;
    EXPECT_EQ(decode<ASN1C_BuiltInStandardAttributes>(in, attrs), ASN1_ERR_TAG_MISMATCH);
}

// A full address: country, administration domain, organisation, a personal name, two units, a
// domain-defined attribute and two extension attributes (common name 1 and a teletex one, 2).
const char *kAddress =
    "30 58"
    " 30 2b 61 04 13 02 52 55 62 03 13 01 20 a3 05 13 03 4f 52 47"
    "  a5 0a 31 08 a0 06 13 04 53 6d 69 74 a6 0b 30 09 13 02 4f 31 13 03 4f 55 32"
    " 30 0a 30 08 13 02 44 44 13 02 76 31"
    " 31 1d 30 0c a0 03 02 01 01 a1 05 13 03 4a 6f 65 30 0d a0 03 02 01 02 a1 06 14 04 54 65 6c 65";

TEST(OrAddress, FullAddressRoundTripsAndCopiesDeeply) {
    Octets wire = hex(kAddress);
    ASN1T_ORAddress *kept = nullptr;
    {
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_ORAddress addr;
        ASN1C_ORAddress ctl(in, addr);
        ASSERT_EQ(ctl.Decode(), 0);
        const ASN1T_BuiltInStandardAttributes &std = addr.built_in_standard_attributes;
        EXPECT_EQ(std.country_name.t, static_cast<ASN1UINT>(T_CountryName_iso_3166_alpha2_code));
        EXPECT_STREQ(std.organization_name, "ORG");
        EXPECT_STREQ(std.personal_name.surname, "Smit");
        EXPECT_EQ(std.organizational_unit_names.n, 2u);
        EXPECT_TRUE(addr.m.built_in_domain_defined_attributesPresent && addr.m.extension_attributesPresent);
        EXPECT_EQ(addr.extension_attributes.count, 2u);
        Octets again;
        ASSERT_GT(encode<ASN1C_ORAddress>(addr, &again), 0);
        EXPECT_EQ(again, wire);
        kept = ctl.newCopy();
    }
    // the copy owns everything it holds: the decode buffer and its heap are gone
    Octets fromCopy;
    ASSERT_GT(encode<ASN1C_ORAddress>(*kept, &fromCopy), 0);
    EXPECT_EQ(fromCopy, wire);
    delete kept;
}

TEST(OrAddress, PositionsAndCounts) {
    struct Case {
        const char *der;
        int status;
    };
    const Case cases[] = {
        {"30 13 30 04 62 02 13 00 31 0b 30 09 a0 03 02 01 01 a1 02 05 00", 0},  // no domain-defined list
        {"30 00", ASN1_ERR_MISSING},
        {"30 08 30 00 30 00 31 00 05 00", ASN1_ERR_CONSTRAINT},  // an empty list
        {"30 06 30 00 05 00 05 00", ASN1_ERR_TOO_MANY},  // a fourth element
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        Octets wire = hex(c.der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_ORAddress addr;
        EXPECT_EQ(decode<ASN1C_ORAddress>(in, addr), c.status);
    }
    // [3] before [1], and a country code that is an IA5String, match no standard attribute
    for (const char *der : {"30 0a a3 03 13 01 41 a1 03 13 01 41", "30 05 61 03 16 01 41"}) {
        Octets wire = hex(der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_BuiltInStandardAttributes attrs;
        EXPECT_EQ(decode<ASN1C_BuiltInStandardAttributes>(in, attrs), ASN1_ERR_TOO_MANY) << der;
    }
    ASN1T_ExtensionAttribute attr;
    attr.extension_attribute_type = 257;
    Octets value = hex("05 00");
    attr.extension_attribute_value.numocts = 2;
    attr.extension_attribute_value.data = value.data();
    Failure f{};
    EXPECT_EQ(encode<ASN1C_ExtensionAttribute>(attr, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->extension_attribute_type");
    EXPECT_EQ(f.value, 257);
}

TEST(OrAddress, ExtensionAttributesAreWrittenInDerOrder) {
    ASN1BEREncodeBuffer buf;
    ASN1T_ExtensionAttributes list;
    ASN1C_ExtensionAttributes ctl(buf, list);
    Octets value = hex("13 01 41");
    ASN1T_ExtensionAttribute five, one;
    five.extension_attribute_type = 5;
    one.extension_attribute_type = 1;
    for (ASN1T_ExtensionAttribute *attr : {&five, &one}) {
        attr->extension_attribute_value.numocts = 3;
        attr->extension_attribute_value.data = value.data();
    }
    ctl.append(&five);
    ctl.append(&one);
    int len = ctl.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Octets(buf.getMsgPtr(), buf.getMsgPtr() + len),
              hex("31 18 30 0a a0 03 02 01 01 a1 03 13 01 41 30 0a a0 03 02 01 05 a1 03 13 01 41"));

    // assignment deep-copies into the left-hand object's context
    ASN1BEREncodeBuffer other;
    ASN1T_ExtensionAttributes copy;
    ASN1C_ExtensionAttributes target(other, copy);
    target = ctl;
    ASSERT_EQ(copy.count, 2u);
    auto *first = static_cast<ASN1T_ExtensionAttribute *>(copy.head->data);
    EXPECT_EQ(first->extension_attribute_type, 5);
    EXPECT_NE(first->extension_attribute_value.data, value.data());
}

TEST(OrAddress, UnitArrayAssignmentAndPostalAliases) {
    ASN1T_OrganizationalUnitNames units, copy;
    units.n = 2;
    units.elem[0] = "A";
    units.elem[1] = "B";
    ASN1C_OrganizationalUnitNames from(units), to(copy);
    to = from;
    EXPECT_EQ(copy.n, 2u);
    EXPECT_STREQ(copy.elem[1], "B");
    EXPECT_NE(copy.elem[1], units.elem[1]);

    // the postal attributes are PDSParameter under other names
    ASN1T_PDSParameter pds;
    pds.m.printable_stringPresent = pds.m.teletex_stringPresent = 1;
    pds.printable_string = "P";
    pds.teletex_string = "T";
    Octets der;
    ASSERT_GT(encode<ASN1C_StreetAddress>(pds, &der), 0);
    EXPECT_EQ(der, hex("31 06 13 01 50 14 01 54"));
    Octets wire = hex("31 06 14 01 54 13 01 50");
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    ASN1T_PDSParameter back;
    ASSERT_EQ(decode<ASN1C_UniquePostalName>(in, back), 0);
    EXPECT_TRUE(back.m.printable_stringPresent && back.m.teletex_stringPresent);
}

TEST(OrAddressExtensionValues, AddressesAndNumbers) {
    ASN1OCTET a1[] = {0x02}, a2[] = {0x01, 0x00};
    ASN1T_PresentationAddress psap;
    ASN1TDynOctStr addrs[] = {{1, a1}, {2, a2}};
    psap.nAddresses.n = 2;
    psap.nAddresses.elem = addrs;
    ASN1T_ExtendedNetworkAddress ena;
    ena.t = T_ExtendedNetworkAddress_psap_address;
    ena.u.psap_address = &psap;
    Octets der;
    ASSERT_GT(encode<ASN1C_ExtendedNetworkAddress>(ena, &der), 0);
    EXPECT_EQ(der, hex("a0 0d 30 0b a3 09 31 07 04 01 02 04 02 01 00"));
    ena.u.psap_address = nullptr;  // the value above lives on the stack

    Octets wire = hex("30 0a a0 03 12 01 31 a1 03 12 01 32");
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    ASN1T_ExtendedNetworkAddress e163;
    ASSERT_EQ(decode<ASN1C_ExtendedNetworkAddress>(in, e163), 0);
    EXPECT_EQ(e163.t, static_cast<ASN1UINT>(T_ExtendedNetworkAddress_e163_4_address));
    EXPECT_STREQ(e163.u.e163_4_address->sub_address, "2");

    ASN1USINT terminal = 257;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_TerminalType>(terminal, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "*pvalue");
    terminal = 256;
    ASSERT_GT(encode<ASN1C_TerminalType>(terminal, &der), 0);
    EXPECT_EQ(der, hex("02 02 01 00"));
}

}  // namespace
