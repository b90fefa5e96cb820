// Basic, name and policy constraints with their extension objects: exact octets and statuses both
// ways, and the subtree's base name held in a block of its own.
#include "ext_test_util.h"

#include <gtest/gtest.h>

namespace constraints_test {

using namespace asn1data;

namespace {

TEST(BasicConstraints, EncodesCaOnlyWhenTrue) {
    struct Case {
        ASN1BOOL cA;
        bool path;
        ASN1UINT length;
        const char *der;
    } cases[] = {
        {false, false, 0, "30 00"},
        {true, true, 0, "30 06 01 01 FF 02 01 00"},
        {false, true, 0x80000000u, "30 07 02 05 00 80 00 00 00"},  // a leading zero keeps it unsigned
        {true, false, 0, "30 03 01 01 FF"},
    };
    for (const Case &c : cases) {
        ASN1T_BasicConstraintsSyntax bc;
        bc.cA = c.cA;
        bc.m.pathLenConstraintPresent = c.path;
        bc.pathLenConstraint = c.length;
        Octets out;
        EXPECT_GT(encode<ASN1C_BasicConstraintsSyntax>(bc, &out), 0);
        EXPECT_EQ(out, FromHex(c.der)) << c.der;
    }
}

TEST(BasicConstraints, Decodes) {
    struct Case {
        const char *der;
        int status;
        ASN1BOOL cA;
        bool path;
        ASN1UINT length;
    } cases[] = {
        {"30 03 01 01 00", 0, false, false, 0},  // FALSE sent explicitly
        {"30 03 02 01 05", 0, false, true, 5},  // a path length without cA
        {"30 03 02 01 FF", 0, false, true, 255},  // read as unsigned
        {"30 07 02 05 00 80 00 00 00", 0, false, true, 0x80000000u},
        {"30 08 02 06 00 80 00 00 00 00", ASN1_ERR_INT_TOO_BIG, false, false, 0},
        {"30 03 04 01 00", ASN1_ERR_TOO_MANY, false, false, 0},  // neither BOOLEAN nor INTEGER
        {"30 09 01 01 FF 02 01 00 02 01 00", ASN1_ERR_TOO_MANY, false, false, 0},
        {"04 00", ASN1_ERR_TAG_MISMATCH, false, false, 0},
    };
    for (const Case &c : cases) {
        Octets keep;
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_BasicConstraintsSyntax bc;
        ASSERT_EQ((decodeHex<ASN1C_BasicConstraintsSyntax>(c.der, keep, buf, bc)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(bc.cA, c.cA) << c.der;
        EXPECT_EQ(bc.m.pathLenConstraintPresent, c.path) << c.der;
        if (c.path) {
            EXPECT_EQ(bc.pathLenConstraint, c.length) << c.der;
        }
    }
}

// dNSName "a.b" as a subtree base
const char kDnsBase[] = "82 03 61 2E 62";

TEST(GeneralSubtree, MinimumWrittenOnlyWhenNotZero) {
    struct Case {
        ASN1UINT minimum;
        bool hasMaximum;
        ASN1UINT maximum;
        const char *der;
    } cases[] = {
        {0, false, 0, "30 05 82 03 61 2E 62"},
        {1, false, 0, "30 08 82 03 61 2E 62 80 01 01"},
        {0, true, 300, "30 09 82 03 61 2E 62 81 02 01 2C"},
    };
    for (const Case &c : cases) {
        ASN1T_GeneralSubtree st;
        ASN1T_GeneralName base;
        base.t = T_GeneralName_dNSName;
        base.u.dNSName = "a.b";
        st.base = &base;
        st.minimum = c.minimum;
        st.m.maximumPresent = c.hasMaximum;
        st.maximum = c.maximum;
        Octets out;
        EXPECT_GT(encode<ASN1C_GeneralSubtree>(st, &out), 0);
        EXPECT_EQ(out, FromHex(c.der)) << c.der;
    }
    // a new subtree has no base: nothing is written
    ASN1T_GeneralSubtree none;
    EXPECT_EQ(none.base, nullptr);
    Failure f{};
    EXPECT_EQ(encode<ASN1C_GeneralSubtree>(none, nullptr, &f), ASN1_ERR_BAD_VALUE);
}

TEST(GeneralSubtree, Decodes) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT minimum;
    } cases[] = {
        {"30 05 82 03 61 2E 62", 0, 0},
        {"30 08 82 03 61 2E 62 80 01 01", 0, 1},
        {"30 0B 82 03 61 2E 62 80 01 02 81 01 05", 0, 2},
        {"30 0B 82 03 61 2E 62 81 01 05 80 01 02", ASN1_ERR_TOO_MANY, 0},  // [1] before [0]
        {"30 00", ASN1_ERR_MISSING, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_GeneralSubtree st;
        ASSERT_EQ((decodesAndRewrites<ASN1C_GeneralSubtree>(c.der, st, buf)), c.status) << c.der;
        if (c.status) continue;
        ASSERT_NE(st.base, nullptr);
        EXPECT_STREQ(st.base->u.dNSName, "a.b");
        EXPECT_EQ(st.minimum, c.minimum);
    }
    // an explicit [0] 0 reads as the default and is not written back
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    Octets keep;
    ASN1T_GeneralSubtree st;
    ASSERT_EQ((decodeHex<ASN1C_GeneralSubtree>("30 08 82 03 61 2E 62 80 01 00", keep, buf, st)), 0);
    EXPECT_EQ(st.minimum, 0u);
    Octets out;
    EXPECT_GT(encode<ASN1C_GeneralSubtree>(st, &out), 0);
    EXPECT_EQ(out, FromHex("30 05 82 03 61 2E 62"));
}

// The copy has a base block of its own; a subtree never given a base copies as one without.
TEST(GeneralSubtree, CopyHoldsItsOwnBase) {
    std::unique_ptr<ASN1BERDecodeBuffer> buf;
    Octets keep;
    ASN1T_GeneralSubtree st;
    ASSERT_EQ((decodeHex<ASN1C_GeneralSubtree>("30 08 82 03 61 2E 62 80 01 01", keep, buf, st)), 0);
    ASN1BEREncodeBuffer other;
    ASN1C_GeneralSubtree ctl(other, st);
    ASN1T_GeneralSubtree *copy = ctl.newCopy();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->base, nullptr);
    EXPECT_NE(copy->base, st.base);
    EXPECT_STREQ(copy->base->u.dNSName, "a.b");
    EXPECT_EQ(copy->minimum, 1u);
    delete copy;

    ASN1T_GeneralSubtree empty, emptyCopy;
    asn1Copy_GeneralSubtree(other.getCtxtPtr(), &empty, &emptyCopy);
    EXPECT_EQ(emptyCopy.base, nullptr);
    asn1Free_GeneralSubtree(other.getCtxtPtr(), &emptyCopy);
}

TEST(NameConstraints, Encodes) {
    ASN1BEREncodeBuffer heap;
    ASN1CTXT *ctxt = heap.getCtxtPtr();
    ASN1T_GeneralName base;
    base.t = T_GeneralName_dNSName;
    base.u.dNSName = "a.b";
    ASN1T_GeneralSubtree st;
    st.base = &base;

    ASN1T_NameConstraintsSyntax nc;
    Octets out;
    EXPECT_GT(encode<ASN1C_NameConstraintsSyntax>(nc, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));  // no co-occurrence rule

    nc.m.permittedSubtreesPresent = 1;  // present but empty
    Failure f{};
    EXPECT_EQ(encode<ASN1C_NameConstraintsSyntax>(nc, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");

    nc.m.permittedSubtreesPresent = 0;
    nc.m.excludedSubtreesPresent = 1;
    ASSERT_NE(rtDListAppend(ctxt, &nc.excludedSubtrees, &st), nullptr);
    EXPECT_GT(encode<ASN1C_NameConstraintsSyntax>(nc, &out), 0);
    EXPECT_EQ(out, FromHex("30 09 A1 07 30 05 82 03 61 2E 62"));
    rtDListInit(&nc.excludedSubtrees);  // the nodes go with the heap
}

TEST(NameConstraints, Decodes) {
    struct Case {
        const char *der;
        int status;
        unsigned bits;  // presence bits 0 to 2
    } cases[] = {
        {"30 00", 0, 0},
        {"30 09 A1 07 30 05 82 03 61 2E 62", 0, 2},
        {"30 12 A0 07 30 05 82 03 61 2E 62 A1 07 30 05 82 03 61 2E 62", 0, 3},
        {"30 0A A2 08 80 02 07 80 A1 02 06 00", ASN1_ERR_BAD_OBJID, 0},  // a bad identifier
        {"30 11 A2 0F 80 02 07 80 A1 09 06 01 28 06 01 29 06 01 2A", 0, 4},
        {"30 04 A2 02 80 00", ASN1_ERR_BAD_ELEMENT, 0},  // a bit string without its unused-bits octet
        {"30 02 A0 00", ASN1_ERR_CONSTRAINT, 0},
        {"30 02 A1 00", ASN1_ERR_CONSTRAINT, 0},
        {"30 04 A2 02 A1 00", ASN1_ERR_CONSTRAINT, 0},  // no other name form
        {"30 02 A3 00", ASN1_ERR_TOO_MANY, 0},
        {"30 0B A1 07 30 05 82 03 61 2E 62 A0 00", ASN1_ERR_TOO_MANY, 0},  // out of order
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_NameConstraintsSyntax nc;
        Failure f{};
        int stat = decodesAndRewrites<ASN1C_NameConstraintsSyntax>(c.der, nc, buf, &f);
        if (c.status == ASN1_ERR_BAD_OBJID || c.status == ASN1_ERR_BAD_ELEMENT) {
            EXPECT_LT(stat, 0) << c.der;  // whatever the inner decoder says
            continue;
        }
        ASSERT_EQ(stat, c.status) << c.der;
        if (c.status == ASN1_ERR_CONSTRAINT) {
            EXPECT_TRUE(f.path == "pvalue->count" || f.path == "pvalue->n") << f.path;
            EXPECT_EQ(f.value, 0);
        }
        if (c.status) continue;
        EXPECT_EQ(nc.m.permittedSubtreesPresent, (c.bits & 1) != 0) << c.der;
        EXPECT_EQ(nc.m.excludedSubtreesPresent, (c.bits & 2) != 0) << c.der;
        EXPECT_EQ(nc.m.requiredNameFormsPresent, (c.bits & 4) != 0) << c.der;
        if (c.bits & 4) {
            ASSERT_EQ(nc.requiredNameForms.otherNameForms.n, 3u);  // in input order
            EXPECT_EQ(nc.requiredNameForms.otherNameForms.elem[2].subid[1], 2u);
            EXPECT_EQ(nc.requiredNameForms.basicNameForms.numbits, 1u);
        }
    }
}

TEST(NameForms, EmptyOtherFormsRefused) {
    ASN1T_NameForms nf;
    nf.m.otherNameFormsPresent = 1;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_NameForms>(nf, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->n");
    nf.m.otherNameFormsPresent = 0;
    Octets out;
    EXPECT_GT(encode<ASN1C_NameForms>(nf, &out), 0);
    EXPECT_EQ(out, FromHex("30 00"));
}

TEST(PolicyConstraints, BothWays) {
    struct Case {
        const char *der;
        int status;
        bool require, inhibit;
        ASN1UINT requireValue, inhibitValue;
    } cases[] = {
        {"30 00", 0, false, false, 0, 0},
        {"30 03 80 01 00", 0, true, false, 0, 0},
        {"30 07 80 01 02 81 02 00 80", 0, true, true, 2, 128},
        {"30 03 81 01 01", 0, false, true, 0, 1},
        {"30 06 81 01 01 80 01 00", ASN1_ERR_TOO_MANY, false, false, 0, 0},
        {"30 08 80 06 01 00 00 00 00 00", ASN1_ERR_INT_TOO_BIG, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ASN1BERDecodeBuffer> buf;
        ASN1T_PolicyConstraintsSyntax pc;
        ASSERT_EQ((decodesAndRewrites<ASN1C_PolicyConstraintsSyntax>(c.der, pc, buf)), c.status) << c.der;
        if (c.status) continue;
        EXPECT_EQ(pc.m.requireExplicitPolicyPresent, c.require);
        EXPECT_EQ(pc.m.inhibitPolicyMappingPresent, c.inhibit);
        if (c.require) {
            EXPECT_EQ(pc.requireExplicitPolicy, c.requireValue);
        }
        if (c.inhibit) {
            EXPECT_EQ(pc.inhibitPolicyMapping, c.inhibitValue);
        }
    }
}

// Each constraint object decodes its value, copies it, frees the original and writes the copy back.
TEST(ExtensionObject, ConstraintValuesRoundTrip) {
    struct Case {
        const char *id, *der;
    } cases[] = {
        {"2.5.29.19", "30 06 01 01 FF 02 01 00"},
        {"2.5.29.30", "30 12 A0 07 30 05 82 03 61 2E 62 A1 07 30 05 82 03 61 2E 63"},
        {"2.5.29.36", "30 06 80 01 00 81 01 01"},
    };
    for (const Case &c : cases) extensionRoundTrip(c.id, c.der);
}

TEST(ExtensionObject, BasicConstraintsOverANonSequence) {
    EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(oid("2.5.29.19"));
    ASSERT_NE(dynamic_cast<basicConstraints *>(ext), nullptr);
    const Octets notASequence = {0x04, 0x00};
    ASN1BERDecodeBuffer in(notASequence.data(), notASequence.size());
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    EXPECT_EQ(ext->decodeBERExtnType(in.getCtxtPtr(), holder), ASN1_ERR_TAG_MISMATCH);
    ASSERT_NE(holder.decoded, nullptr);
    EXPECT_EQ(static_cast<ASN1T_BasicConstraintsSyntax *>(holder.decoded)->cA, 0);
}

}  // namespace

}  // namespace constraints_test
