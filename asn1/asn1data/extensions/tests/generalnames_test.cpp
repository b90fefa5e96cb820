// General names through the class codecs: every alternative's tag and form, the strings of an EDI
// party name, the otherName wrapper, the alternative-name extensions of the extension set, and a
// subjectAltName written by OpenSSL read typed and written back byte for byte (also by the function
// codecs of the same module).
#include "asn1data/extnmembers.h"
#include "certext.h"  // the function-codec twin
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace generalnames_test {

namespace a = asn1data;

namespace {

ASN1TObjId oid(const char *dotted) {
    ASN1TObjId out;
    EXPECT_EQ(rtStrToOid(dotted, &out), 0) << dotted;
    return out;
}

// The extnValue contents of the subjectAltName of the OpenSSL fixture certificate.
Octets subjectAltNameOf(const Octets &cert) {
    const Octets id = {0x06, 0x03, 0x55, 0x1D, 0x11};
    auto at = std::search(cert.begin(), cert.end(), id.begin(), id.end());
    EXPECT_NE(at, cert.end());
    size_t pos = static_cast<size_t>(at - cert.begin()) + id.size();
    if (cert.at(pos) == 0x01) pos = elementAt(cert, pos).end(pos);  // critical
    Element value = elementAt(cert, pos);
    return Octets(cert.begin() + pos + value.header, cert.begin() + value.end(pos));
}

TEST(GeneralNames, OpenSslSubjectAltNameDecodesTypedAndWritesBack) {
    const Octets san = subjectAltNameOf(readFile(std::string(ZT_TEST_VECTORS) + "/generalnames/san-cert.der"));
    a::EXTENSION *ext = a::ExtensionSet::instance(nullptr)->lookupObject(a::id_ce_subjectAltName);
    ASSERT_NE(dynamic_cast<a::subjectAltName *>(ext), nullptr);
    ASN1BERDecodeBuffer in(san.data(), san.size());
    ASN1CTXT *ctxt = in.getCtxtPtr();
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    ASSERT_EQ(ext->decodeBERExtnType(ctxt, holder), 0);
    auto *names = static_cast<a::ASN1T_GeneralNames *>(holder.decoded);
    ASSERT_EQ(names->count, 8u);
    std::vector<a::ASN1T_GeneralName *> list;
    for (Asn1RTDListNode *node = names->head; node; node = node->next)
        list.push_back(static_cast<a::ASN1T_GeneralName *>(node->data));
    const ASN1UINT forms[] = {
        T_GeneralName_rfc822Name,    T_GeneralName_dNSName,   T_GeneralName_uniformResourceIdentifier,
        T_GeneralName_iPAddress,     T_GeneralName_iPAddress, T_GeneralName_registeredID,
        T_GeneralName_directoryName, T_GeneralName_otherName};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(list[i]->t, forms[i]) << i;
    EXPECT_STREQ(list[0]->u.rfc822Name, "holder@example.org");
    EXPECT_STREQ(list[1]->u.dNSName, "www.example.org");
    EXPECT_EQ(list[3]->u.iPAddress->numocts, 4u);
    EXPECT_EQ(list[4]->u.iPAddress->numocts, 16u);
    EXPECT_EQ(*list[5]->u.registeredID, oid("1.2.643.100.3"));
    // the directory name's attribute values are typed through the attribute set
    a::ASN1T_Name *dir = list[6]->u.directoryName;
    ASSERT_EQ(dir->u.rdnSequence->count, 3u);
    for (Asn1RTDListNode *rdn = dir->u.rdnSequence->head; rdn; rdn = rdn->next) {
        auto *set = static_cast<a::ASN1T_RelativeDistinguishedName *>(rdn->data);
        auto *atv = static_cast<a::ASN1T_AttributeTypeAndValue *>(set->head->data);
        EXPECT_NE(atv->value.decoded, nullptr);
    }
    EXPECT_EQ(list[7]->u.otherName->type_id, oid("1.3.6.1.4.1.311.20.2.3"));
    EXPECT_EQ(Octets(list[7]->u.otherName->value.data, list[7]->u.otherName->value.data + 2), FromHex("0c 12"));

    Asn1TObject copy;
    ext->copyExtnType(ctxt, holder, copy);
    for (Asn1TObject *object : {&holder, &copy}) {
        xe_setp(ctxt, nullptr, 0);
        int len = ext->encodeBERExtnType(ctxt, *object);
        ASSERT_EQ(len, static_cast<int>(san.size()));
        EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), san);
    }

    // the function codecs read and write the same octets
    ASN1BERDecodeBuffer fin(san.data(), san.size());
    ASSERT_EQ(fin.init(), 0);
    ::ASN1T_GeneralNames plain;
    ASSERT_EQ(::asn1D_GeneralNames(fin.getCtxtPtr(), &plain, ASN1EXPL, 0), 0);
    EXPECT_EQ(plain.count, 8u);
    xe_setp(fin.getCtxtPtr(), nullptr, 0);
    int len = ::asn1E_GeneralNames(fin.getCtxtPtr(), &plain, ASN1EXPL);
    ASSERT_EQ(len, static_cast<int>(san.size()));
    EXPECT_EQ(Octets(xe_getp(fin.getCtxtPtr()), xe_getp(fin.getCtxtPtr()) + len), san);
}

// Alternatives that OpenSSL does not write, byte for byte in both directions.
TEST(GeneralName, EveryFormRoundTrips) {
    struct Case {
        const char *der;
        ASN1UINT t;
    };
    const Case table[] = {
        {"87 00", T_GeneralName_iPAddress},
        {"87 04 c0 00 02 07", T_GeneralName_iPAddress},
        {"87 05 01 02 03 04 05", T_GeneralName_iPAddress},
        {"87 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 07", T_GeneralName_iPAddress},
        {"88 03 2a 03 04", T_GeneralName_registeredID},
        {"a4 0f 30 0d 31 0b 30 09 06 03 55 04 06 13 02 52 55", T_GeneralName_directoryName},
        {"a5 0a a0 03 13 01 41 a1 03 0c 01 42", T_GeneralName_ediPartyName},
        {"a5 06 a1 04 1e 02 00 42", T_GeneralName_ediPartyName},
        {"a5 08 a1 06 1c 04 00 00 00 42", T_GeneralName_ediPartyName},
        {"a3 06 30 04 62 02 13 00", T_GeneralName_x400Address},
        {"a0 0b 06 03 2a 03 04 a0 04 0c 02 75 70", T_GeneralName_otherName},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.der);
        Octets wire = FromHex(c.der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        a::ASN1T_GeneralName name;
        ASSERT_EQ((decode<a::ASN1C_GeneralName>(in, name)), 0);
        EXPECT_EQ(name.t, c.t);
        Octets again;
        ASSERT_EQ((encode<a::ASN1C_GeneralName>(name, &again)), static_cast<int>(wire.size()));
        EXPECT_EQ(again, wire);
        // a copy onto itself changes nothing
        a::asn1Copy_GeneralName(in.getCtxtPtr(), &name, &name);
        ASSERT_EQ((encode<a::ASN1C_GeneralName>(name, &again)), static_cast<int>(wire.size()));
        EXPECT_EQ(again, wire);
    }
}

TEST(GeneralName, WrongTagsAndFormsAreRefused) {
    struct Case {
        const char *der;
        int status;
    };
    const Case table[] = {
        {"a1 05 16 03 61 40 62", ASN1_ERR_BAD_CHOICE},  // rfc822Name in constructed form
        {"83 00", ASN1_ERR_BAD_CHOICE},  // x400Address primitive
        {"84 00", ASN1_ERR_BAD_CHOICE},  // directoryName primitive
        {"80 00", ASN1_ERR_BAD_CHOICE},  // otherName primitive
        {"a7 02 04 00", ASN1_ERR_BAD_CHOICE},  // iPAddress constructed
        {"89 00", ASN1_ERR_BAD_CHOICE},  // [9]
        {"30 00", ASN1_ERR_BAD_CHOICE},  // a universal tag
        {"a5 08 a0 03 02 01 01 a1 01 00", ASN1_ERR_TAG_MISMATCH},  // the [0] of an EDI name holds an INTEGER
        {"a5 05 a0 03 13 01 41", ASN1_ERR_MISSING},  // no party name
        {"a5 05 a1 03 16 01 41", ASN1_ERR_BAD_CHOICE},  // an IA5String party name
        {"a5 0a a1 03 13 01 41 a1 03 13 01 41", ASN1_ERR_TOO_MANY},
        {"a0 0b 06 03 2a 03 04 a1 04 0c 02 75 70", ASN1_ERR_TOO_MANY},  // otherName value under [1]
        {"a0 05 06 03 2a 03 04", ASN1_ERR_MISSING},
        {"a0 06 02 01 01 a0 01 00", ASN1_ERR_TAG_MISMATCH},  // no type-id
    };
    for (const Case &c : table) {
        SCOPED_TRACE(c.der);
        Octets wire = FromHex(c.der);
        ASN1BERDecodeBuffer in(wire.data(), wire.size());
        a::ASN1T_GeneralName name;
        EXPECT_EQ((decode<a::ASN1C_GeneralName>(in, name)), c.status);
        EXPECT_EQ(name.t, 0u);
    }
    // the otherName structure under its own tag: a SEQUENCE tag is no [0]
    Octets seq = FromHex("30 0b 06 03 2a 03 04 a0 04 0c 02 75 70");
    ASN1BERDecodeBuffer in(seq.data(), seq.size());
    a::ASN1T_GeneralName_otherName other;
    EXPECT_EQ((decode<a::ASN1C_GeneralName_otherName>(in, other)), ASN1_ERR_TAG_MISMATCH);
}

TEST(GeneralName, EdiStringBoundsCountCharacters) {
    // 32768 two-byte characters pass, 32769 fail; an empty string fails
    std::string max, over;
    for (int i = 0; i < 32768; ++i) max += "\xd0\x96";
    over = max + "\xd0\x96";
    a::ASN1T_EDIPartyName edi;
    edi.partyName.t = T_EDIPartyName_partyName_utf8String;
    edi.partyName.u.utf8String = max.c_str();
    Octets der;
    EXPECT_GT((encode<a::ASN1C_EDIPartyName>(edi, &der)), 65536);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    a::ASN1T_EDIPartyName back;
    ASSERT_EQ((decode<a::ASN1C_EDIPartyName>(in, back)), 0);
    EXPECT_EQ(std::string(back.partyName.u.utf8String), max);

    Failure f{};
    edi.partyName.u.utf8String = over.c_str();
    EXPECT_EQ((encode<a::ASN1C_EDIPartyName>(edi, nullptr, &f)), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.utf8String");
    EXPECT_EQ(f.value, 32769);
    edi.partyName.t = T_EDIPartyName_partyName_printableString;
    edi.partyName.u.printableString = "";
    EXPECT_EQ((encode<a::ASN1C_EDIPartyName>(edi, nullptr, &f)), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->u.printableString");
    EXPECT_EQ(f.value, 0);
}

TEST(GeneralNames, EmptyListAndBadSelector) {
    a::ASN1T_GeneralNames empty;
    Octets der;
    ASSERT_EQ((encode<a::ASN1C_GeneralNames>(empty, &der)), 2);
    EXPECT_EQ(der, FromHex("30 00"));
    ASN1BERDecodeBuffer in(der.data(), der.size());
    a::ASN1T_GeneralNames back;
    ASSERT_EQ((decode<a::ASN1C_GeneralNames>(in, back)), 0);
    EXPECT_EQ(back.count, 0u);

    a::ASN1T_GeneralName none;  // selector 0
    EXPECT_EQ((encode<a::ASN1C_GeneralName>(none, nullptr)), ASN1_ERR_BAD_CHOICE);
    ASN1BEREncodeBuffer buf;
    a::ASN1T_GeneralNames list;
    a::ASN1C_GeneralNames ctl(buf, list);
    a::ASN1T_GeneralName dns;
    dns.t = T_GeneralName_dNSName;
    dns.u.dNSName = "a.example";
    ctl.append(&dns);
    ctl.append(&none);
    EXPECT_EQ(ctl.Encode(), ASN1_ERR_BAD_CHOICE);
}

TEST(ExtensionSet, AlternativeNamesJoinInTableOrder) {
    a::ExtensionSet *set = a::ExtensionSet::instance(nullptr);
    EXPECT_NE(dynamic_cast<a::subjectAltName *>(set->lookupObject(oid("2.5.29.17"))), nullptr);
    EXPECT_NE(dynamic_cast<a::issuerAltName *>(set->lookupObject(oid("2.5.29.18"))), nullptr);
    a::EXTENSION *issuer = set->lookupObject(oid("2.5.29.29"));
    ASSERT_NE(dynamic_cast<a::certificateIssuer *>(issuer), nullptr);
    // the certificate issuer's control class is a general-name list's
    ASN1BEREncodeBuffer buf;
    void *value = issuer->constructASN1TExtnType(buf.getCtxtPtr());
    ASN1CType *control = issuer->constructASN1CExtnType(buf, value);
    EXPECT_NE(dynamic_cast<a::ASN1C_CertificateIssuer *>(control), nullptr);
    EXPECT_NE(dynamic_cast<a::ASN1C_GeneralNames *>(control), nullptr);
    issuer->destructASN1CExtnType(control);
}

}  // namespace

}  // namespace generalnames_test
