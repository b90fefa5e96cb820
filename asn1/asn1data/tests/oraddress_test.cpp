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
    EXPECT_EQ(der, FromHex("62 02 13 00"));
}

TEST(OrAddressTags, ContextTagsAreExplicit) {
    ASN1T_PersonalName person;
    person.surname = "A";
    Octets der;
    ASSERT_GT(encode<ASN1C_PersonalName>(person, &der), 0);
    EXPECT_EQ(der, FromHex("31 05 a0 03 13 01 41"));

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
        Octets wire = FromHex(c.der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_PersonalName back;
        EXPECT_EQ(decode<ASN1C_PersonalName>(in, back), c.status);
        if (c.status == 0) {
            ASSERT_GT(encode<ASN1C_PersonalName>(back, &der), 0);
            EXPECT_EQ(der, FromHex("31 0a a0 03 13 01 41 a2 03 13 01 42"));
        }
    }
    // a network address in the implicit form holds no NumericString under its [0]
    Octets wire = FromHex("30 06 80 04 31 32 33 34");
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
    Octets wire = FromHex(kAddress);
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
        Octets wire = FromHex(c.der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_ORAddress addr;
        EXPECT_EQ(decode<ASN1C_ORAddress>(in, addr), c.status);
    }
    // [3] before [1], and a country code that is an IA5String, match no standard attribute
    for (const char *der : {"30 0a a3 03 13 01 41 a1 03 13 01 41", "30 05 61 03 16 01 41"}) {
        Octets wire = FromHex(der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        ASN1T_BuiltInStandardAttributes attrs;
        EXPECT_EQ(decode<ASN1C_BuiltInStandardAttributes>(in, attrs), ASN1_ERR_TOO_MANY) << der;
    }
    ASN1T_ExtensionAttribute attr;
    attr.extension_attribute_type = 257;
    Octets value = FromHex("05 00");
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
    Octets value = FromHex("13 01 41");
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
              FromHex("31 18 30 0a a0 03 02 01 01 a1 03 13 01 41 30 0a a0 03 02 01 05 a1 03 13 01 41"));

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
    EXPECT_EQ(der, FromHex("31 06 13 01 50 14 01 54"));
    Octets wire = FromHex("31 06 14 01 54 13 01 50");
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
    EXPECT_EQ(der, FromHex("a0 0d 30 0b a3 09 31 07 04 01 02 04 02 01 00"));
    ena.u.psap_address = nullptr;  // the value above lives on the stack

    Octets wire = FromHex("30 0a a0 03 12 01 31 a1 03 12 01 32");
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
    EXPECT_EQ(der, FromHex("02 02 01 00"));
}

// Decodes hex text through the control class C into a fresh value; the status (and the failure).
template <class C, class T>
int decodeHex(const char *text, Failure *failure = nullptr, T *out = nullptr) {
    Octets der = FromHex(text);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    T value{};
    int stat = decode<C>(in, value, failure);
    if (out) *out = value;  // shallow: only for members that are no pointers into the buffer's heap
    return stat;
}

TEST(OrAddressExtensionValues, DecodeStatuses) {
    struct Case {
        const char *what;
        int status;
        int (*run)(Failure *);
    } cases[] = {
        {"teletex name [2] then [0]", 0,
         [](Failure *f) {
             ASN1T_TeletexPersonalName v;
             int stat = decodeHex<ASN1C_TeletexPersonalName>("31 0A A2 03 14 01 42 A0 03 14 01 41", f, &v);
             return stat ? stat : (v.m.initialsPresent ? 0 : -1000);
         }},
        {"teletex name with a second [0]", ASN1_ERR_SET_DUPLICATE,
         [](Failure *f) {
             return decodeHex<ASN1C_TeletexPersonalName, ASN1T_TeletexPersonalName>(
                 "31 0A A0 03 14 01 41 A0 03 14 01 42", f);
         }},
        {"teletex name with [4]", ASN1_ERR_NOT_IN_SET,
         [](Failure *f) {
             return decodeHex<ASN1C_TeletexPersonalName, ASN1T_TeletexPersonalName>(
                 "31 0A A0 03 14 01 41 A4 03 14 01 42", f);
         }},
        {"teletex name of [1] alone", ASN1_ERR_MISSING,
         [](Failure *f) {
             return decodeHex<ASN1C_TeletexPersonalName, ASN1T_TeletexPersonalName>("31 05 A1 03 14 01 41", f);
         }},
        {"teletex name with a primitive [0]", ASN1_ERR_NOT_IN_SET,
         [](Failure *f) {
             return decodeHex<ASN1C_TeletexPersonalName, ASN1T_TeletexPersonalName>("31 03 80 01 41", f);
         }},
        {"constructed postal code", ASN1_ERR_BAD_CHOICE,
         [](Failure *f) { return decodeHex<ASN1C_PostalCode, ASN1T_PostalCode>("32 03 12 01 31", f); }},
        {"terminal type 257", ASN1_ERR_CONSTRAINT,
         [](Failure *f) {
             ASN1USINT v = 0;
             int stat = decodeHex<ASN1C_TerminalType>("02 02 01 01", f, &v);
             return f->path == "*pvalue" && f->value == 257 ? stat : -1000;
         }},
        {"seven address lines", ASN1_ERR_TOO_MANY,
         [](Failure *f) {
             return decodeHex<ASN1C_UnformattedPostalAddress_printable_address,
                              ASN1T_UnformattedPostalAddress_printable_address>(
                 "30 15 13 01 31 13 01 32 13 01 33 13 01 34 13 01 35 13 01 36 13 01 37", f);
         }},
        {"no address lines", ASN1_ERR_CONSTRAINT,
         [](Failure *f) {
             int stat = decodeHex<ASN1C_UnformattedPostalAddress_printable_address,
                                  ASN1T_UnformattedPostalAddress_printable_address>("30 00", f);
             return f->path == "pvalue->n" && f->value == 0 ? stat : -1000;
         }},
        {"addresses in the other order", 0,
         [](Failure *f) {
             return decodeHex<ASN1C_PresentationAddress_nAddresses, ASN1T_PresentationAddress_nAddresses>(
                 "A3 09 31 07 04 02 01 00 04 01 02", f);
         }},
        {"an empty address set", ASN1_ERR_CONSTRAINT,
         [](Failure *f) {
             return decodeHex<ASN1C_PresentationAddress_nAddresses, ASN1T_PresentationAddress_nAddresses>("A3 02 31 00",
                                                                                                          f);
         }},
        {"presentation address of addresses alone", 0,
         [](Failure *f) {
             ASN1T_PresentationAddress v;
             int stat = decodeHex<ASN1C_PresentationAddress>("30 07 A3 05 31 03 04 01 02", f, &v);
             return stat ? stat : (v.m.pSelectorPresent | v.m.sSelectorPresent | v.m.tSelectorPresent ? -1000 : 0);
         }},
        {"selectors [1] before [0]", ASN1_ERR_TAG_MISMATCH,
         [](Failure *f) {
             return decodeHex<ASN1C_PresentationAddress, ASN1T_PresentationAddress>(
                 "30 0F A1 03 04 01 01 A0 03 04 01 02 A3 03 31 01 04", f);
         }},
        {"selectors without addresses", ASN1_ERR_MISSING,
         [](Failure *f) {
             return decodeHex<ASN1C_PresentationAddress, ASN1T_PresentationAddress>("30 05 A0 03 04 01 01", f);
         }},
        {"network address as a primitive [0]", ASN1_ERR_BAD_CHOICE,
         [](Failure *f) {
             return decodeHex<ASN1C_ExtendedNetworkAddress, ASN1T_ExtendedNetworkAddress>("80 02 31 32", f);
         }},
        {"e163 of [1] alone", ASN1_ERR_MISSING,
         [](Failure *f) {
             return decodeHex<ASN1C_ExtendedNetworkAddress_e163_4_address, ASN1T_ExtendedNetworkAddress_e163_4_address>(
                 "30 05 A1 03 12 01 31", f);
         }},
        {"e163 of [0] and [1]", 0,
         [](Failure *f) {
             return decodeHex<ASN1C_ExtendedNetworkAddress_e163_4_address, ASN1T_ExtendedNetworkAddress_e163_4_address>(
                 "30 0A A0 03 12 01 31 A1 03 12 01 32", f);
         }},
        {"e163 of two [0]", ASN1_ERR_TOO_MANY,
         [](Failure *f) {
             return decodeHex<ASN1C_ExtendedNetworkAddress_e163_4_address, ASN1T_ExtendedNetworkAddress_e163_4_address>(
                 "30 0A A0 03 12 01 31 A0 03 12 01 32", f);
         }},
        {"a name whose contents begin with a zero octet", ASN1_ERR_CONSTRAINT,
         [](Failure *f) {
             int stat = decodeHex<ASN1C_TeletexPersonalName, ASN1T_TeletexPersonalName>("31 06 A0 04 14 02 00 41", f);
             return f->value == 0 ? stat : -1000;
         }},
    };
    for (const Case &c : cases) {
        Failure f{};
        EXPECT_EQ(c.run(&f), c.status) << c.what;
    }
}

TEST(OrAddressExtensionValues, EncodedForms) {
    ASN1T_TeletexPersonalName name;
    name.surname = "A";
    Octets der;
    ASSERT_GT(encode<ASN1C_TeletexPersonalName>(name, &der), 0);
    EXPECT_EQ(der, FromHex("31 05 A0 03 14 01 41"));
    name.surname = "";
    Failure f{};
    EXPECT_EQ(encode<ASN1C_TeletexPersonalName>(name, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->surname");
    name.surname = "B";
    name.m.initialsPresent = 1;
    name.initials = "C";
    ASSERT_GT(encode<ASN1C_TeletexPersonalName>(name, &der), 0);
    EXPECT_EQ(der, FromHex("31 0A A0 03 14 01 42 A2 03 14 01 43")) << "written in tag order";

    ASN1T_PostalCode code;
    code.t = T_PostalCode_numeric_code;
    code.u.numeric_code = "12345";
    ASSERT_GT(encode<ASN1C_PostalCode>(code, &der), 0);
    EXPECT_EQ(der, FromHex("12 05 31 32 33 34 35"));
    code.t = 3;
    EXPECT_EQ(encode<ASN1C_PostalCode>(code, nullptr), ASN1_ERR_BAD_CHOICE);

    struct Terminal {
        ASN1USINT value;
        const char *der;
    } terminals[] = {{0, "02 01 00"}, {200, "02 02 00 C8"}, {256, "02 02 01 00"}};
    for (Terminal &t : terminals) {
        ASSERT_GT(encode<ASN1C_TerminalType>(t.value, &der), 0);
        EXPECT_EQ(der, FromHex(t.der)) << t.value;
    }

    ASN1T_UnformattedPostalAddress_printable_address lines;
    lines.n = 6;
    for (auto &line : lines.elem) line = "L";
    ASSERT_GT(encode<ASN1C_UnformattedPostalAddress_printable_address>(lines, &der), 0);
    EXPECT_EQ(der.size(), 2u + 6 * 3);
    lines.n = 7;
    EXPECT_EQ(encode<ASN1C_UnformattedPostalAddress_printable_address>(lines, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    EXPECT_EQ(f.value, 7);
    lines.n = 3;
    lines.elem[2] = "";
    EXPECT_EQ(encode<ASN1C_UnformattedPostalAddress_printable_address>(lines, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->elem[xx1]");

    // the SET OF is sorted by whole encodings: the shorter address first
    ASN1OCTET a1[] = {0x02}, a2[] = {0x01, 0x00};
    ASN1TDynOctStr addrs[] = {{2, a2}, {1, a1}};
    ASN1T_PresentationAddress_nAddresses set;
    set.n = 2;
    set.elem = addrs;
    ASSERT_GT(encode<ASN1C_PresentationAddress_nAddresses>(set, &der), 0);
    EXPECT_EQ(der, FromHex("A3 09 31 07 04 01 02 04 02 01 00"));
    set.n = 0;
    EXPECT_EQ(encode<ASN1C_PresentationAddress_nAddresses>(set, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    set.elem = nullptr;
}

}  // namespace
