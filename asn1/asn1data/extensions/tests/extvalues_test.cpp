// The simple extension values, the key identifiers, extended key usage and usage period, with their
// extension objects: exact octets and statuses both ways.
#include "asn1data/extnmembers.h"
#include "ext_test_util.h"

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include <string.h>
#include <type_traits>

namespace extvalues_test {

using namespace asn1data;

namespace {

// ---- named-bit strings held in place

TEST(KeyUsage, EncodesTheBitsAsTheyStand) {
    struct Case {
        ASN1UINT numbits;
        ASN1OCTET b0, b1;
        const char *der;  // null: refused with -17
    } cases[] = {
        {9, 0x80, 0x80, "03 03 07 80 80"},
        {16, 0x80, 0x80, "03 03 00 80 80"},  // trailing zeros are not trimmed
        {0, 0, 0, "03 01 00"},
        {17, 0xFF, 0xFF, nullptr},  // more bits than the two octets hold
    };
    for (const Case &c : cases) {
        ASN1T_KeyUsage ku;
        ku.numbits = c.numbits;
        ku.data[0] = c.b0;
        ku.data[1] = c.b1;
        if (!c.der) {
            // a control object would cut the count on binding: the encoder itself refuses it, writing nothing
            ASN1BEREncodeBuffer buf;
            ASSERT_EQ(buf.init(), 0);
            EXPECT_EQ(asn1E_KeyUsage(buf.getCtxtPtr(), &ku, ASN1EXPL), ASN1_ERR_STRING_OVERFLOW);
            EXPECT_EQ(buf.getMsgLen(), 0u);
            continue;
        }
        Octets out;
        int len = encode<ASN1C_KeyUsage>(ku, &out);
        EXPECT_EQ(out, FromHex(c.der)) << c.numbits;
        // ReasonFlags is coded the same way
        ASN1T_ReasonFlags rf;
        rf.numbits = c.numbits;
        memcpy(rf.data, ku.data, 2);
        Octets out2;
        int len2 = encode<ASN1C_ReasonFlags>(rf, &out2);
        EXPECT_EQ(len2, len);
        EXPECT_EQ(out2, out);
    }
}

TEST(KeyUsage, DecodesAtMostTwoOctets) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT numbits;
    } cases[] = {
        {"03 03 07 80 80", 0, 9},
        {"03 03 00 80 81", 0, 16},  // bits past the ninth are kept
        {"03 01 00", 0, 0},
        {"03 04 00 01 02 03", ASN1_ERR_STRING_OVERFLOW, 0},
        {"03 02 08 00", ASN1_ERR_BAD_ELEMENT, 0},
        {"04 01 00", ASN1_ERR_TAG_MISMATCH, 0},
    };
    for (const Case &c : cases) {
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_KeyUsage ku;
        EXPECT_EQ((decodeHex<ASN1C_KeyUsage>(c.der, keep, buf, ku)), c.status) << c.der;
        if (c.status == 0) {
            EXPECT_EQ(ku.numbits, c.numbits) << c.der;
        }
        ASN1T_ReasonFlags rf;
        EXPECT_EQ((decodeHex<ASN1C_ReasonFlags>(c.der, keep, buf, rf)), c.status) << c.der;
    }
}

// Binding cuts the count to the two octets and clears the bits after it; assignment copies the
// bits into the existing value; a value made from a control object copies them too.
TEST(KeyUsage, ControlObjectOverTheTwoOctets) {
    ASN1T_KeyUsage ku;
    ku.numbits = 40;
    ku.data[0] = 0xFF;
    ku.data[1] = 0xFF;
    ASN1C_KeyUsage clamped(ku);
    EXPECT_EQ(ku.numbits, 16u);
    EXPECT_EQ(clamped.length(), 16u);

    ASN1T_KeyUsage partial;
    partial.numbits = 3;
    partial.data[0] = 0xFF;
    partial.data[1] = 0xFF;
    ASN1C_KeyUsage ctl(partial);
    EXPECT_EQ(partial.numbits, 3u);
    EXPECT_EQ(partial.data[0], 0xE0);
    EXPECT_EQ(partial.data[1], 0x00);
    EXPECT_TRUE(ctl.get(2));
    EXPECT_FALSE(ctl.get(3));
    EXPECT_EQ(ctl.set(8), 0);  // decipherOnly: the count grows to 9
    EXPECT_EQ(partial.numbits, 9u);
    EXPECT_EQ(partial.data[1], 0x80);
    EXPECT_EQ(ctl.set(16), ASN1_ERR_STRING_OVERFLOW);
    EXPECT_EQ(ctl.clear(0), 1);

    ASN1T_KeyUsage *before = &ku;
    clamped = ctl;  // into the existing value
    EXPECT_EQ(before->numbits, 9u);
    EXPECT_EQ(ku.data[0], 0x60);
    EXPECT_EQ(ku.data[1], 0x80);
    ASN1T_KeyUsage made(ctl);
    EXPECT_EQ(made.numbits, 9u);
    EXPECT_EQ(made.data[0], 0x60);
    EXPECT_EQ(made.data[1], 0x80);
}

TEST(BasicNameForms, NoBitsFailsBothWays) {
    ASN1TDynBitStr none;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_BasicNameForms>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->numbits");
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1TDynBitStr value;
    EXPECT_EQ((decodeHex<ASN1C_BasicNameForms>("03 01 00", keep, buf, value, &f)), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->numbits");
    EXPECT_EQ((decodeHex<ASN1C_BasicNameForms>("03 02 07 80", keep, buf, value)), 0);
    EXPECT_EQ(value.numbits, 1u);
}

// ---- integers, enumeration, identifiers

TEST(CRLReason, ZeroToTenIncludingSeven) {
    for (ASN1ENUM reason : {0, 7, 10}) {
        Octets out;
        ASSERT_EQ(encode<ASN1C_CRLReason>(reason, &out), 3);
        EXPECT_EQ(out, (Octets{0x0A, 0x01, static_cast<ASN1OCTET>(reason)}));
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1ENUM back = -1;
        ASSERT_EQ((decodeHex<ASN1C_CRLReason>(reason == 7 ? "0A 01 07"
                                              : reason    ? "0A 01 0A"
                                                          : "0A 01 00",
                                              keep, buf, back)),
                  0);
        EXPECT_EQ(back, reason);
    }
    ASN1ENUM eleven = 11;
    EXPECT_EQ(encode<ASN1C_CRLReason>(eleven, nullptr), ASN1_ERR_BAD_ENUM);
    for (const char *der : {"0A 01 0B", "0A 01 FF", "0A 04 80 00 00 00"}) {
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1ENUM back;
        EXPECT_EQ((decodeHex<ASN1C_CRLReason>(der, keep, buf, back)), ASN1_ERR_BAD_ENUM) << der;
    }
}

TEST(CRLNumber, BigIntegerTextWithoutRangeTest) {
    struct Case {
        const char *der, *text;
    } cases[] = {{"02 02 00 FF", "0x0ff"}, {"02 01 05", "0x05"}, {"02 01 00", "0x0"}, {"02 01 FF", "0xff"}};
    for (const Case &c : cases) {
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        const char *text = nullptr;
        ASSERT_EQ((decodeHex<ASN1C_CRLNumber>(c.der, keep, buf, text)), 0) << c.der;
        EXPECT_STREQ(text, c.text);
        Octets again;
        ASSERT_GT(encode<ASN1C_CRLNumber>(text, &again), 0);
        EXPECT_EQ(again, keep);
    }
}

TEST(Counters, UnsignedWithoutSignTest) {
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1UINT v = 0;
    ASSERT_EQ((decodeHex<ASN1C_SkipCerts>("02 01 FF", keep, buf, v)), 0);
    EXPECT_EQ(v, 255u);
    Octets out;
    ASSERT_GT(encode<ASN1C_BaseDistance>(v, &out), 0);
    EXPECT_EQ(out, FromHex("02 02 00 FF"));
    EXPECT_EQ((decodeHex<ASN1C_BaseDistance>("02 06 00 00 00 00 00 01", keep, buf, v)), ASN1_ERR_INT_TOO_BIG);
}

TEST(KeyIdentifiers, SubjectKeyIdentifierWritesWhatKeyIdentifierWrites) {
    const ASN1OCTET id[] = {1, 2, 3, 4, 5};
    ASN1TDynOctStr a(5, id), b(5, id);
    Octets ki, ski;
    ASSERT_GT(encode<ASN1C_KeyIdentifier>(a, &ki), 0);
    ASSERT_GT(encode<ASN1C_SubjectKeyIdentifier>(b, &ski), 0);
    EXPECT_EQ(ki, ski);
    EXPECT_EQ(ki, FromHex("04 05 01 02 03 04 05"));
}

// ---- authority key identifier

const char *const kKeyId20 = "0102030405060708090A0B0C0D0E0F1011121314";

TEST(AuthorityKeyIdentifier, KeyIdentifierAlone) {
    Octets id = FromHex(kKeyId20);
    ASN1T_AuthorityKeyIdentifier aki;
    aki.m.keyIdentifierPresent = 1;
    aki.keyIdentifier = ASN1TDynOctStr(20, id.data());
    Octets out;
    ASSERT_EQ(encode<ASN1C_AuthorityKeyIdentifier>(aki, &out), 0x18);
    Octets expected = FromHex("30 16 80 14");
    expected.insert(expected.end(), id.begin(), id.end());
    EXPECT_EQ(out, expected);
}

TEST(AuthorityKeyIdentifier, ComponentsInOrderOnly) {
    struct Case {
        const char *der;
        int status;
        unsigned presence;  // bits 0, 1, 2
    } cases[] = {
        // [0] key id, [1] { dNSName "a" }, [2] serial 5
        {"30 0C 80 02 AA BB A1 03 82 01 61 82 01 05", 0, 7},
        {"30 09 A1 03 82 01 61 80 02 AA BB", ASN1_ERR_TOO_MANY, 0},  // [1] before [0]
        {"30 08 80 02 AA BB 80 02 AA BB", ASN1_ERR_TOO_MANY, 0},  // [0] twice
        {"30 04 83 02 AA BB", ASN1_ERR_TOO_MANY, 0},  // [3]
        {"30 00", 0, 0},
        {"30 03 82 01 05", 0, 4},  // a serial number without issuer: no check ties them
    };
    for (const Case &c : cases) {
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_AuthorityKeyIdentifier aki;
        ASSERT_EQ((decodeHex<ASN1C_AuthorityKeyIdentifier>(c.der, keep, buf, aki)), c.status) << c.der;
        if (c.status) continue;
        unsigned presence = aki.m.keyIdentifierPresent | aki.m.authorityCertIssuerPresent << 1 |
                            aki.m.authorityCertSerialNumberPresent << 2;
        EXPECT_EQ(presence, c.presence) << c.der;
        Octets again;
        ASSERT_GT(encode<ASN1C_AuthorityKeyIdentifier>(aki, &again), 0);
        EXPECT_EQ(again, keep);
    }
}

// The issuer names are a bare list: the list alone, without a context reference of its own.
static_assert(std::is_same_v<decltype(ASN1T_AuthorityKeyIdentifier::authorityCertIssuer), ASN1TSeqOfList>);
static_assert(sizeof(ASN1TSeqOfList) == sizeof(Asn1RTDList));

TEST(AuthorityKeyIdentifier, AllThreeTypedAndCopied) {
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_AuthorityKeyIdentifier aki;
    ASSERT_EQ((decodeHex<ASN1C_AuthorityKeyIdentifier>("30 0C 80 02 AA BB A1 03 82 01 61 82 01 05", keep, buf, aki)),
              0);
    EXPECT_EQ(aki.keyIdentifier.numocts, 2u);
    ASSERT_EQ(aki.authorityCertIssuer.count, 1u);
    auto *name = static_cast<ASN1T_GeneralName *>(aki.authorityCertIssuer.head->data);
    EXPECT_EQ(name->t, static_cast<ASN1UINT>(T_GeneralName_dNSName));
    EXPECT_STREQ(aki.authorityCertSerialNumber, "0x05");

    // a deep copy outlives the decode buffer and writes the same octets
    ASN1C_AuthorityKeyIdentifier ctl(*buf, aki);
    std::unique_ptr<ASN1T_AuthorityKeyIdentifier> copy(ctl.newCopy());
    buf.reset();
    Octets again;
    ASSERT_GT(encode<ASN1C_AuthorityKeyIdentifier>(*copy, &again), 0);
    EXPECT_EQ(again, keep);
}

TEST(AuthorityKeyIdentifier, ConstructedKeyIdentifierPassesTheTagTest) {
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T_AuthorityKeyIdentifier aki;
    ASSERT_EQ((decodeHex<ASN1C_AuthorityKeyIdentifier>("30 06 A0 04 04 02 AA BB", keep, buf, aki)), 0);
    EXPECT_EQ(aki.m.keyIdentifierPresent, 1u);
}

// The serial number is big-integer text: one never assigned is told apart from malformed text (-18).
TEST(AuthorityKeyIdentifier, PresentSerialWithoutTextFailsBeforeWriting) {
    ASN1T_AuthorityKeyIdentifier aki;
    aki.m.authorityCertSerialNumberPresent = 1;
    EXPECT_EQ(encode<ASN1C_AuthorityKeyIdentifier>(aki, nullptr), ASN1_ERR_BAD_ELEMENT);
}

// ---- extended key usage and usage period

TEST(ExtKeyUsage, AtLeastOnePurposeBothWays) {
    ASN1T__extKeyUsage_ExtnType none;
    Failure f{};
    EXPECT_EQ(encode<ASN1C__extKeyUsage_ExtnType>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    ASN1T__extKeyUsage_ExtnType value;
    EXPECT_EQ((decodeHex<ASN1C__extKeyUsage_ExtnType>("30 00", keep, buf, value, &f)), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    // serverAuth and a GOST purpose; a non-identifier element fails
    const char *two = "30 11 06 08 2B 06 01 05 05 07 03 01 06 05 2A 85 03 64 71";
    ASSERT_EQ((decodeHex<ASN1C__extKeyUsage_ExtnType>(two, keep, buf, value)), 0);
    ASSERT_EQ(value.n, 2u);
    ASN1TObjId gost;
    ASSERT_EQ(rtStrToOid("1.2.643.100.113", &gost), 0);
    EXPECT_EQ(value.elem[1], gost);
    Octets again;
    ASSERT_GT(encode<ASN1C__extKeyUsage_ExtnType>(value, &again), 0);
    EXPECT_EQ(again, keep);
    EXPECT_EQ((decodeHex<ASN1C__extKeyUsage_ExtnType>("30 03 02 01 01", keep, buf, value)), ASN1_ERR_TAG_MISMATCH);
}

// The count is taken as signed: 2^31 or more is a negative count, refused before the array is read.
TEST(ExtKeyUsage, CountFromBitThirtyOneUpIsNegative) {
    ASN1TObjId purposes[1];
    ASSERT_EQ(rtStrToOid("1.3.6.1.5.5.7.3.1", &purposes[0]), 0);
    for (ASN1UINT n : {0x80000000u, 0xFFFFFFFFu}) {
        ASN1T__extKeyUsage_ExtnType value;
        value.n = n;
        value.elem = purposes;
        Failure f{};
        EXPECT_EQ(encode<ASN1C__extKeyUsage_ExtnType>(value, nullptr, &f), ASN1_ERR_CONSTRAINT) << n;
        EXPECT_EQ(f.path, "pvalue->n");
        EXPECT_EQ(f.value, static_cast<int64_t>(static_cast<ASN1INT>(n)));
        value.n = 0;  // the array is the test's own
        value.elem = nullptr;
    }
}

TEST(PrivateKeyUsagePeriod, TimesAsTheyStand) {
    ASN1T_PrivateKeyUsagePeriod none;
    Octets out;
    ASSERT_EQ(encode<ASN1C_PrivateKeyUsagePeriod>(none, &out), 2);
    EXPECT_EQ(out, FromHex("30 00"));
    none.m.notAfterPresent = 1;  // present without its text
    EXPECT_EQ(encode<ASN1C_PrivateKeyUsagePeriod>(none, nullptr), ASN1_ERR_BAD_VALUE);

    struct Case {
        const char *der;
        int status;
    } cases[] = {
        {"30 06 80 01 41 81 01 42", 0},
        {"30 03 81 01 42", 0},
        {"30 06 81 01 42 80 01 41", ASN1_ERR_TOO_MANY},  // [1] before [0]
        {"30 03 82 01 41", ASN1_ERR_TOO_MANY},
    };
    for (const Case &c : cases) {
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_PrivateKeyUsagePeriod period;
        ASSERT_EQ((decodeHex<ASN1C_PrivateKeyUsagePeriod>(c.der, keep, buf, period)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_STREQ(period.notAfter, "B");  // any octets: the texts are not examined
        Octets again;
        ASSERT_GT(encode<ASN1C_PrivateKeyUsagePeriod>(period, &again), 0);
        EXPECT_EQ(again, keep);
    }
}

// ---- the extension objects

// Each new object decodes its value, copies it and writes it back.
TEST(ExtensionObject, EachNewValueRoundTrips) {
    struct Case {
        const char *id, *der;
    } cases[] = {
        {"2.5.29.35", "30 04 80 02 AA BB"},
        {"2.5.29.14", "04 02 AA BB"},
        {"2.5.29.15", "03 02 01 86"},
        {"2.5.29.37", "30 0A 06 08 2B 06 01 05 05 07 03 02"},
        {"2.5.29.16",
         "30 22 80 0F 32 30 32 34 30 31 30 31 30 30 30 30 30 30 5A 81 0F 32 30 32 35 30 31 30 31 30 30 30 30 "
         "30 30 5A"},
        {"2.5.29.20", "02 14 00 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0 D1 D2 D3"},
        {"2.5.29.21", "0A 01 01"},
        {"2.5.29.23", "06 07 2A 86 48 CE 38 02 02"},
        {"2.5.29.24", "18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A"},
    };
    for (const Case &c : cases) {
        EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(oid(c.id));
        ASSERT_NE(ext, nullptr) << c.id;
        Octets der = FromHex(c.der);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1CTXT *ctxt = in.getCtxtPtr();
        ASSERT_EQ(in.init(), 0);
        Asn1TObject holder, copy;
        ASSERT_EQ(ext->decodeBERExtnType(ctxt, holder), 0) << c.id;
        ext->copyExtnType(ctxt, holder, copy);
        ASSERT_NE(copy.decoded, nullptr);
        xe_setp(ctxt, nullptr, 0);
        int len = ext->encodeBERExtnType(ctxt, copy);
        ASSERT_EQ(len, static_cast<int>(der.size())) << c.id;
        EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), der) << c.id;
    }
}

// On a plain codec context (heaps behind control objects keep their blocks until they go), so that
// a block given back can be seen.
TEST(ExtensionObject, FreeGivesBackOnlyWhatTheTypeReleases) {
    struct Case {
        const ASN1OBJID &id;
        const char *der;
        bool released;
    } cases[] = {{id_ce_cRLNumber, "02 01 05", false},
                 {id_ce_invalidityDate, "18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A", true}};
    for (const Case &c : cases) {
        ASN1ScopedContext ctxt;
        ASSERT_TRUE(ctxt.ready());
        Octets der = FromHex(c.der);
        ASSERT_EQ(xd_setp(ctxt.get(), der.data(), der.size()), 0);
        EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(c.id);
        Asn1TObject holder;
        ASSERT_EQ(ext->decodeBERExtnType(ctxt.get(), holder), 0);
        const char *text = *static_cast<const char **>(holder.decoded);
        ext->freeExtnType(ctxt.get(), holder);
        EXPECT_EQ(holder.decoded, nullptr);
        // the integer text stays until the heap goes; the time text is given back
        EXPECT_EQ(rtMemHeapCheckPtr(ctxt.get(), text) != 0, !c.released) << c.der;
    }
}

}  // namespace

namespace {

// ---- the invalidity date's time fields

// The date that `openssl ca -crl_compromise 20240101120000Z` writes, decoded through the control class.
TEST(InvalidityDate, FieldsOfTheDecodedText) {
    Octets keep;
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    const char *text = nullptr;
    ASSERT_EQ((decodeHex<ASN1C_InvalidityDate>("18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A", keep, buf, text)),
              0);
    ASN1C_InvalidityDate date(*buf, text);
    EXPECT_EQ(date.getYear(), 2024);
    EXPECT_EQ(date.getMonth(), 1);
    EXPECT_EQ(date.getDay(), 1);
    EXPECT_EQ(date.getHour(), 12);
    EXPECT_EQ(date.getMinute(), 0);
    EXPECT_EQ(date.getSecond(), 0);
    EXPECT_EQ(date.getFraction(), 0);
    EXPECT_EQ(date.getUTC(), 1);
    EXPECT_EQ(date.getDiff(), 0);
    EXPECT_EQ(date.getTime(), static_cast<time_t>(1704110400));

    // a changed field compiles a new text, zero minutes and seconds left out
    ASSERT_EQ(date.setMonth(2), 0);
    EXPECT_STREQ(text, "2024020112Z");
    ASSERT_EQ(date.setMinute(30), 0);
    EXPECT_STREQ(text, "202402011230Z");
    ASSERT_EQ(date.setFraction(5), 0);
    EXPECT_STREQ(text, "20240201123000.5Z");
    ASSERT_EQ(date.setDiff(3, 0), 0);
    EXPECT_STREQ(text, "20240201123000.5+0300");
    EXPECT_EQ(date.getDiffHour(), 3);
    EXPECT_EQ(date.getTime(), static_cast<time_t>(1706779800));  // 09:30 UTC
    ASSERT_EQ(date.setTime(0), 0);
    EXPECT_STREQ(text, "1970010100Z");
    ASSERT_EQ(date.setDay(31), 0);  // 31 January is fine ...
    EXPECT_EQ(date.setMonth(2), ASN1_ERR_BAD_VALUE);  // ... 31 February is not
    EXPECT_STREQ(text, "1970013100Z");  // and the text stays as it was
}

TEST(InvalidityDate, ComparisonsOrderInstants) {
    const char *a = "20240101120000Z", *b = "20240101130000+0200", *c = "202401011200Z";
    ASN1C_InvalidityDate da(a), db(b), dc(c);
    EXPECT_TRUE(db < da);  // 13:00 at +02:00 is 11:00 UTC
    EXPECT_TRUE(da > db);
    EXPECT_TRUE(da >= dc && da <= dc && da == dc && da.equals(dc));
    EXPECT_TRUE(da != db);
    EXPECT_FALSE(da != dc);
}

TEST(InvalidityDate, MalformedTextsGiveStatuses) {
    for (const char *bad : {"2024130112Z", "2024010125Z", "20240101120000+9900", "2024010112.Z", "2024", "",
                            "20240101120000Zjunk", "20240230120000Z"}) {
        const char *text = bad;
        ASN1C_InvalidityDate date(text);
        EXPECT_EQ(date.getYear(), ASN1_ERR_BAD_VALUE) << bad;
        EXPECT_EQ(date.setHour(1), ASN1_ERR_BAD_VALUE) << bad;
        EXPECT_EQ(text, bad);  // a setter on a bad text compiles nothing
        EXPECT_EQ(date.getTime(), static_cast<time_t>(-1)) << bad;
        EXPECT_FALSE(date == date) << bad;
    }
    const char *none = nullptr;
    ASN1C_InvalidityDate unset(none);
    EXPECT_EQ(unset.getMonth(), ASN1_ERR_BAD_VALUE);
    EXPECT_EQ(unset.parseString("2024010112Z"), 0);
    EXPECT_STREQ(none, "2024010112Z");
    unset.clear();
    EXPECT_EQ(none, nullptr);
}

TEST(InvalidityDate, AssignmentCopiesTheText) {
    const char *a = "20240101120000Z", *b = nullptr;
    ASN1C_InvalidityDate da(a), db(b);
    db = da;
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, a);
    EXPECT_NE(b, a);
}

}  // namespace

namespace {

// The matching rule for algorithm identifiers codes an AlgorithmIdentifier through its operations.
TEST(MatchingRule, AlgorithmIdentifierMatch) {
    algorithmIdentifierMatch rule;
    EXPECT_EQ(rule.id, oid("2.5.13.40"));
    EXPECT_EQ(rule.m.AssertionTypePresent, 1u);
    EXPECT_EQ(rule.m.ParentMatchingRulesPresent | rule.m.uniqueMatchIndicatorPresent, 0u);
    EXPECT_EQ(rule.uniqueMatchIndicator.numids, 0u);
    EXPECT_EQ(ExtensionSet::instance(nullptr)->lookupObject(rule.id), nullptr);

    // sha256WithRSAEncryption with NULL parameters
    const Octets der = FromHex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1CTXT *ctxt = in.getCtxtPtr();
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder, copy;
    ASSERT_EQ(rule.decodeBERAssertionType(ctxt, holder), 0);
    EXPECT_EQ(static_cast<ASN1T_AlgorithmIdentifier *>(holder.decoded)->algorithm, oid("1.2.840.113549.1.1.11"));
    rule.copyAssertionType(ctxt, holder, copy);
    rule.freeAssertionType(ctxt, holder);
    EXPECT_EQ(holder.decoded, nullptr);
    xe_setp(ctxt, nullptr, 0);
    int len = rule.encodeBERAssertionType(ctxt, copy);
    ASSERT_EQ(len, static_cast<int>(der.size()));
    EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), der);

    ASN1BEREncodeBuffer buf;
    void *value = rule.constructASN1TAssertionType(buf.getCtxtPtr());
    ASSERT_NE(value, nullptr);
    ASN1CType *control = rule.constructASN1CAssertionType(buf, value);
    EXPECT_NE(dynamic_cast<ASN1C_AlgorithmIdentifier *>(control), nullptr);
    rule.destructASN1CAssertionType(control);
}

}  // namespace

}  // namespace extvalues_test
