// The CMP audit unit, the CMP error body and protection types, the PKCS#10 request and the CRMF request
// messages: exact octets, statuses and error parameters both ways.
#include "asn1data/cmp.h"
#include "asn1data/cmpaudit.h"
#include "asn1data/crmf.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>

namespace pki_codecs_test {

using namespace asn1data;

namespace {

struct Case {
    const char *what;
    const char *der;
    int status;
};

// Each case decoded through C: the status, and a successful decode written back to the same octets.
template <class C, class T>
void expectDecodes(std::initializer_list<Case> cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<C, T> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.failure.status, c.status) << "the status is in the context's error information";
        if (c.status == 0) {
            EXPECT_EQ(d.encoded(), FromHex(c.der));
        }
    }
}

const char *const kName = "30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 74 65 73 74";  // CN=test
const char *const kAlg = "30 05 06 03 2B 65 70";  // Ed25519, no parameters

Octets hex(const char *text) { return FromHex(text); }

// ---- member set and protection types

TEST(PkiMemberSet, ConfirmationNullAndTheDiffieHellmanMacParameters) {
    ASN1BEREncodeBuffer out;
    ASN1C_PKIConfirmContent confirm(out);
    ASSERT_EQ(confirm.Encode(), 2);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + 2), hex("05 00"));
    for (const char *der : {"05 00", "04 00"}) {
        const Octets in = hex(der);
        ASN1BERDecodeBuffer buf(in.data(), in.size());
        ASN1C_PKIConfirmContent back(buf);
        EXPECT_EQ(back.Decode(), der[1] == '5' ? 0 : ASN1_ERR_TAG_MISMATCH) << der;
    }

    const Octets alg = hex(kAlg);
    expectDecodes<ASN1C_DHBMParameter, ASN1T_DHBMParameter>({
        {"owf and mac", "30 0E 30 05 06 03 2B 65 70 30 05 06 03 2B 65 70", 0},
        {"one algorithm", "30 07 30 05 06 03 2B 65 70", ASN1_ERR_MISSING},
        {"three algorithms", "30 15 30 05 06 03 2B 65 70 30 05 06 03 2B 65 70 30 05 06 03 2B 65 70", ASN1_ERR_TOO_MANY},
    });
    expectDecodes<ASN1C_PKIHeader_pvno, ASN1UINT>({{"version 2", "02 01 02", 0}, {"no range", "02 02 00 FF", 0}});
    expectDecodes<ASN1C_PKIProtection, ASN1TDynBitStr>({{"protection bits", "03 03 04 A5 50", 0}});
    expectDecodes<ASN1C_PasswordBasedMac, ASN1TObjId>({{"PBM", "06 09 2A 86 48 86 F6 7D 07 42 0D", 0}});
}

TEST(PkiMemberSet, SizeConstrainedListsRefuseEmptinessAndOthersWriteIt) {
    ASN1T_Controls controls;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_Controls>(controls, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);
    ASN1T_GeneralNames names;
    Octets out;
    ASSERT_EQ(encode<ASN1C_GeneralNames>(names, &out), 2);
    EXPECT_EQ(out, hex("30 00"));
    Decoded<ASN1C_CertReqMessages, ASN1T_CertReqMessages> messages(hex("30 00"));
    EXPECT_EQ(messages.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(messages.failure.path, "pvalue->count");
    Decoded<ASN1C_CertReqMsg_regInfo, ASN1T_CertReqMsg_regInfo> regInfo(hex("30 00"));
    EXPECT_EQ(regInfo.status, ASN1_ERR_CONSTRAINT);
}

TEST(PkiMemberSet, ACopyOutlivesItsControlObjectAndIndefiniteLengthsEndAtTheirEnd) {
    const Octets der = hex("30 16 A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 0C 02 63 61 02 03 01 00 01");
    ASN1T_CertId copy;
    {
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_CertId value;
        ASN1C_CertId ctl(in, value);
        ASSERT_EQ(ctl.Decode(), 0);
        ASSERT_EQ(ctl.getCopy(&copy), &copy);
        EXPECT_NE(copy.mpContext, nullptr) << "the copy holds the context";
    }
    Octets again;
    ASSERT_GT(encode<ASN1C_CertId>(copy, &again), 0);
    EXPECT_EQ(again, der);

    // an indefinite-length status record, then a NULL that is not its own
    const Octets indefinite = hex("30 80 02 01 03 30 80 0C 01 61 00 00 00 00 05 00");
    ASN1BERDecodeBuffer in(indefinite.data(), indefinite.size());
    ASN1T_PKIStatusInfo info;
    ASSERT_EQ(decode<ASN1C_PKIStatusInfo>(in, info), 0);
    EXPECT_EQ(info.status, 3u);
    ASSERT_EQ(info.statusString.n, 1u);
    EXPECT_STREQ(info.statusString.elem[0], "a");
    EXPECT_EQ(in.getCtxtPtr()->buffer.byteIndex, indefinite.size() - 2);
}

// ---- audit unit, status and error body

TEST(PkiAudit, FlagDefaultAndTheAuditKindBound) {
    ASN1T_PKIAudit audit;
    audit.auditType = 31;
    audit.number1 = -1;
    audit.number2 = 2;
    Octets out;
    ASSERT_GT(encode<ASN1C_PKIAudit>(audit, &out), 0);
    EXPECT_EQ(out, hex("30 09 0A 01 1F 02 01 FF 02 01 02")) << "TRUE is not written";
    audit.flag = 0;
    ASSERT_GT(encode<ASN1C_PKIAudit>(audit, &out), 0);
    EXPECT_EQ(out, hex("30 0C 0A 01 1F 02 01 FF 02 01 02 01 01 00"));
    audit.auditType = 32;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_PKIAudit>(audit, &out, &f), ASN1_ERR_BAD_ENUM);
    EXPECT_EQ(f.status, ASN1_ERR_BAD_ENUM);
    ASN1ENUM kind = 32;
    EXPECT_EQ(encode<ASN1C_PKIAuditType>(kind, &out), ASN1_ERR_BAD_ENUM);
    kind = 31;
    ASSERT_EQ(encode<ASN1C_PKIAuditType>(kind, &out), 3);

    Decoded<ASN1C_PKIAudit, ASN1T_PKIAudit> noFlag(hex("30 09 0A 01 00 02 01 00 02 01 00"));
    ASSERT_EQ(noFlag.status, 0);
    EXPECT_EQ(noFlag.value.flag, 1);
    expectDecodes<ASN1C_PKIAudit, ASN1T_PKIAudit>({
        {"flag FALSE", "30 0C 0A 01 05 02 01 01 02 01 02 01 01 00", 0},
        {"kind 32", "30 09 0A 01 20 02 01 00 02 01 00", ASN1_ERR_BAD_ENUM},
        {"two numbers missing", "30 03 0A 01 00", ASN1_ERR_MISSING},
        {"a fifth element", "30 0E 0A 01 00 02 01 00 02 01 00 01 01 00 05 00", ASN1_ERR_TOO_MANY},
    });
    expectDecodes<ASN1C_PKIAuditType, ASN1ENUM>({{"31", "0A 01 1F", 0}, {"32", "0A 01 20", ASN1_ERR_BAD_ENUM}});
}

TEST(PkiAudit, ChangeNameTextsAndFreeText) {
    const Octets names = hex(kName) + hex(kName);
    const Octets onlyText2 = tlv(0x30, names + hex("A2 05 0C 03 6F 6E 65"));
    Decoded<ASN1C_ChangeNameReq, ASN1T_ChangeNameReq> req(onlyText2);
    ASSERT_EQ(req.status, 0);
    EXPECT_FALSE(req.value.m.altNamesPresent);
    EXPECT_FALSE(req.value.m.text1Present);
    ASSERT_TRUE(req.value.m.text2Present);
    EXPECT_STREQ(req.value.text2.elem[0], "one");
    EXPECT_EQ(req.encoded(), onlyText2);
    roundTrip<ASN1C_ChangeNameReq, ASN1T_ChangeNameReq>(
        tlv(0x30, names + hex("A0 06 82 04 68 6F 73 74 A1 05 0C 03 6F 6E 65 A2 05 0C 03 74 77 6F")));

    expectDecodes<ASN1C_ChangeNameReq, ASN1T_ChangeNameReq>({
        {"one name", "30 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 74 65 73 74", ASN1_ERR_MISSING},
    });
    expectDecodes<ASN1C_PKIFreeText, ASN1T_PKIFreeText>({
        {"two texts in order", "30 0A 0C 03 6F 6E 65 0C 03 74 77 6F", 0},
        {"no text", "30 00", ASN1_ERR_CONSTRAINT},
        {"a lone continuation octet", "30 03 0C 01 80", ASN1_ERR_BAD_UTF8},
        {"an overlong slash", "30 04 0C 02 C0 AF", ASN1_ERR_BAD_UTF8},
        {"a surrogate", "30 05 0C 03 ED A0 80", ASN1_ERR_BAD_UTF8},
        {"a cut-off character after a zero octet", "30 05 0C 03 61 00 E2", ASN1_ERR_BAD_UTF8},
        {"Cyrillic", "30 06 0C 04 D0 96 D0 B4", 0},
    });
}

TEST(PkiStatus, ErrorBody) {
    expectDecodes<ASN1C_ErrorMsgContent, ASN1T_ErrorMsgContent>({
        {"status, code and details", "30 10 30 03 02 01 02 02 02 01 F4 30 05 0C 03 62 61 64", 0},
        {"empty", "30 00", ASN1_ERR_MISSING},
        {"an INTEGER first", "30 03 02 01 02", ASN1_ERR_TAG_MISMATCH},
        {"a status text of no strings", "30 07 30 05 02 01 02 30 00", ASN1_ERR_CONSTRAINT},
        {"a fourth element", "30 0F 30 03 02 01 02 02 01 01 30 03 0C 01 61 05 00", ASN1_ERR_TOO_MANY},
    });
    Decoded<ASN1C_ErrorMsgContent, ASN1T_ErrorMsgContent> error(
        hex("30 10 30 03 02 01 02 02 02 01 F4 30 05 0C 03 62 61 64"));
    ASSERT_EQ(error.status, 0);
    EXPECT_EQ(error.value.errorCode, 500);
    EXPECT_TRUE(error.value.m.errorDetailsPresent);
}

// ---- CRMF

TEST(CrmfRequests, MessagesTemplatesAndValidity) {
    // built in code: one message, request 0, an empty template, verified by an RA
    ASN1BEREncodeBuffer home;
    ASN1T_CertReqMessages messages;
    auto &msg = appendNew<ASN1T_CertReqMsg>(home.getCtxtPtr(), messages);
    msg.m.popoPresent = 1;
    msg.popo.t = T_ProofOfPossession_raVerified;
    Octets out;
    ASSERT_GT(encode<ASN1C_CertReqMessages>(messages, &out), 0);
    EXPECT_EQ(out, hex("30 0B 30 09 30 05 02 01 00 30 00 80 00"));
    roundTrip<ASN1C_CertReqMessages, ASN1T_CertReqMessages>(out);

    const Octets spki = hex(kAlg) + hex("03 03 00 01 02");
    const Octets subjectAndKey = tlv(0x30, tlv(0xA5, hex(kName)) + tlv(0xA6, spki));
    Decoded<ASN1C_CertTemplate, ASN1T_CertTemplate> tmpl(subjectAndKey);
    ASSERT_EQ(tmpl.status, 0);
    EXPECT_TRUE(tmpl.value.m.subjectPresent && tmpl.value.m.publicKeyPresent);
    EXPECT_FALSE(tmpl.value.m.issuerPresent || tmpl.value.m.versionPresent || tmpl.value.m.extensionsPresent);
    EXPECT_EQ(tmpl.encoded(), subjectAndKey);

    Decoded<ASN1C_CertTemplate, ASN1T_CertTemplate> constructed(hex("30 03 A0 01 02"));
    ASSERT_EQ(constructed.status, 0);
    EXPECT_EQ(constructed.value.version, 2u);
    EXPECT_EQ(constructed.encoded(), hex("30 03 80 01 02")) << "the primitive form is written";

    expectDecodes<ASN1C_CertTemplate, ASN1T_CertTemplate>({
        {"version 2", "30 03 80 01 02", 0},
        {"a serial number", "30 0A 81 08 01 02 03 04 05 06 07 08", 0},
        {"[5] before [3]",
         "30 22 A5 11 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 74 65 73 74 A3 0D 30 0B 31 09 30 07 06 03 55 04 03 0C 00",
         ASN1_ERR_TOO_MANY},
        {"an unknown context tag", "30 02 8A 00", ASN1_ERR_TOO_MANY},
    });
    expectDecodes<ASN1C_OptionalValidity, ASN1T_OptionalValidity>({
        {"neither time", "30 00", 0},
        {"not after only", "30 13 A1 11 18 0F 32 30 33 30 30 31 30 31 30 30 30 30 30 30 5A", 0},
    });
    expectDecodes<ASN1C_CertRequest, ASN1T_CertRequest>({
        {"a five-octet certReqId", "30 09 02 05 01 00 00 00 00 30 00", ASN1_ERR_INT_TOO_BIG},
        {"a negative certReqId", "30 05 02 01 FF 30 00", 0},
        {"no template", "30 03 02 01 00", ASN1_ERR_MISSING},
    });
}

TEST(CrmfRequests, ProofsOfPossession) {
    expectDecodes<ASN1C_CertReqMsg, ASN1T_CertReqMsg>({
        {"certReq only", "30 07 30 05 02 01 00 30 00", 0},
        {"certReq and regInfo", "30 17 30 05 02 01 00 30 00 30 0E 30 0C 06 08 2B 06 01 05 05 07 05 02 04 00", 0},
        {"a signature proof", "30 16 30 05 02 01 00 30 00 A1 0D 30 05 06 03 2B 65 70 03 04 00 01 02 03", 0},
        {"keyEncipherment thisMessage", "30 0E 30 05 02 01 00 30 00 A2 05 80 03 00 AB CD", 0},
        {"keyEncipherment subsequentMessage 7", "30 0C 30 05 02 01 00 30 00 A2 03 81 01 07", 0},
        {"keyAgreement holding a [3]", "30 0E 30 05 02 01 00 30 00 A3 05 83 03 00 AB CD", ASN1_ERR_TOO_MANY},
        {"keyAgreement holding a [4]", "30 0E 30 05 02 01 00 30 00 A3 05 84 03 00 AB CD", ASN1_ERR_TOO_MANY},
    });
    Decoded<ASN1C_CertReqMsg, ASN1T_CertReqMsg> regInfo(
        hex("30 19 30 05 02 01 00 30 00 30 10 30 0E 06 08 2B 06 01 05 05 07 05 02 0C 02 61 62"));
    ASSERT_EQ(regInfo.status, 0);
    EXPECT_FALSE(regInfo.value.m.popoPresent);
    EXPECT_TRUE(regInfo.value.m.regInfoPresent);
    Decoded<ASN1C_CertReqMsg, ASN1T_CertReqMsg> later(hex("30 0C 30 05 02 01 00 30 00 A2 03 81 01 07"));
    ASSERT_EQ(later.status, 0);
    ASSERT_EQ(later.value.popo.t, T_ProofOfPossession_keyEncipherment);
    EXPECT_EQ(later.value.popo.u.keyEncipherment->t, T_POPOPrivKey_subsequentMessage);
    EXPECT_EQ(later.value.popo.u.keyEncipherment->u.subsequentMessage, 7u);

    expectDecodes<ASN1C_POPOPrivKey, ASN1T_POPOPrivKey>({
        {"agreed MAC [3]", "83 03 00 AB CD", ASN1_ERR_BAD_CHOICE},
        {"encrypted key [4]", "A4 00", ASN1_ERR_BAD_CHOICE},
        {"dhMAC", "82 03 00 AB CD", 0},
    });
    expectDecodes<ASN1C_POPOSigningKeyInput, ASN1T_POPOSigningKeyInput>({
        {"sender", "30 16 A0 06 82 04 68 6F 73 74 30 0C 30 05 06 03 2B 65 70 03 03 00 01 02", 0},
        {"sender primitive", "30 14 80 04 68 6F 73 74 30 0C 30 05 06 03 2B 65 70 03 03 00 01 02", ASN1_ERR_BAD_CHOICE},
        {"a MAC", "30 1C 30 0C 30 05 06 03 2B 65 70 03 03 00 AA BB 30 0C 30 05 06 03 2B 65 70 03 03 00 01 02", 0},
    });
    Decoded<ASN1C_POPOSigningKeyInput, ASN1T_POPOSigningKeyInput> mac(
        hex("30 1C 30 0C 30 05 06 03 2B 65 70 03 03 00 AA BB 30 0C 30 05 06 03 2B 65 70 03 03 00 01 02"));
    ASSERT_EQ(mac.status, 0);
    EXPECT_EQ(mac.value.authInfo.t, 1u) << "publicKeyMAC is the first selector";

    ASN1T_ProofOfPossession bad;
    bad.t = 5;
    EXPECT_EQ(encode<ASN1C_ProofOfPossession>(bad, nullptr), ASN1_ERR_BAD_CHOICE);

    expectDecodes<ASN1C_PBMParameter, ASN1T_PBMParameter>({
        {"all four", "30 16 04 02 AB CD 30 05 06 03 2B 65 70 02 02 01 F4 30 05 06 03 2B 65 70", 0},
        {"no mac", "30 0F 04 02 AB CD 30 05 06 03 2B 65 70 02 02 01 F4", ASN1_ERR_MISSING},
    });
}

TEST(CrmfControls, EncryptedValuesArchiveOptionsPublicationAndIdentifiers) {
    expectDecodes<ASN1C_EncryptedValue, ASN1T_EncryptedValue>({
        {"encValue only", "30 04 03 02 00 AA", 0},
        {"every component",
         "30 22 A0 05 06 03 2B 65 70 A1 05 06 03 2B 65 70 82 02 00 01 A3 05 06 03 2B 65 70 84 02 "
         "AB CD 03 03 00 AA BB",
         0},
        {"symmAlg before intendedAlg", "30 12 A1 05 06 03 2B 65 70 A0 05 06 03 2B 65 70 03 02 00 AA",
         ASN1_ERR_TAG_MISMATCH},
        {"no encValue", "30 07 A0 05 06 03 2B 65 70", ASN1_ERR_MISSING},
    });
    Decoded<ASN1C_EncryptedValue, ASN1T_EncryptedValue> plain(hex("30 04 03 02 00 AA"));
    ASSERT_EQ(plain.status, 0);
    EXPECT_FALSE(plain.value.m.intendedAlgPresent || plain.value.m.symmAlgPresent || plain.value.m.encSymmKeyPresent ||
                 plain.value.m.keyAlgPresent || plain.value.m.valueHintPresent);

    expectDecodes<ASN1C_PKIArchiveOptions, ASN1T_PKIArchiveOptions>({
        {"archiveRemGenPrivKey", "82 01 FF", 0},
        {"constructed [2]", "A2 01 FF", ASN1_ERR_BAD_CHOICE},
        {"constructed [1]", "A1 00", ASN1_ERR_BAD_CHOICE},
        {"primitive [0]", "80 00", ASN1_ERR_BAD_CHOICE},
        {"keyGenParameters", "81 02 AB CD", 0},
        {"an encrypted value", "A0 06 30 04 03 02 00 AA", 0},
        {"a two-octet boolean", "82 02 FF FF", ASN1_ERR_BAD_LENGTH},
    });
    ASN1T_PKIArchiveOptions archive;
    archive.t = T_PKIArchiveOptions_archiveRemGenPrivKey;
    archive.u.archiveRemGenPrivKey = 1;
    Octets out;
    ASSERT_GT(encode<ASN1C_PKIArchiveOptions>(archive, &out), 0);
    EXPECT_EQ(out, hex("82 01 FF"));

    ASN1T_PKIPublicationInfo publish;
    publish.action = 1;
    ASSERT_GT(encode<ASN1C_PKIPublicationInfo>(publish, &out), 0);
    EXPECT_EQ(out, hex("30 03 02 01 01"));
    expectDecodes<ASN1C_PKIPublicationInfo, ASN1T_PKIPublicationInfo>({
        {"an empty pubInfos", "30 05 02 01 01 30 00", ASN1_ERR_CONSTRAINT},
        {"one web location", "30 10 02 01 01 30 0B 30 09 02 01 02 86 04 68 74 74 70", 0},
    });
    expectDecodes<ASN1C_SinglePubInfo, ASN1T_SinglePubInfo>({
        {"pubMethod only", "30 03 02 01 00", 0},
        {"an OCTET STRING after the method", "30 06 02 01 00 04 01 00", ASN1_ERR_TOO_MANY},
        {"method 7 and a location", "30 09 02 01 07 86 04 68 74 74 70", 0},
    });
    expectDecodes<ASN1C_CertId, ASN1T_CertId>({
        {"an issuer only", "30 06 82 04 68 6F 73 74", ASN1_ERR_MISSING},
        {"issuer and serial", "30 0B 82 04 68 6F 73 74 02 03 01 00 01", 0},
    });
    expectDecodes<ASN1C_SubsequentMessage, ASN1UINT>({{"7", "02 01 07", 0}});
    expectDecodes<ASN1C_RegToken, const char *>(
        {{"token", "0C 02 61 62", 0}, {"bad UTF-8", "0C 01 FF", ASN1_ERR_BAD_UTF8}});
    expectDecodes<ASN1C_CertReq, ASN1T_CertRequest>({{"a CertReq is a CertRequest", "30 05 02 01 07 30 00", 0}});

    // a present number or text whose text is missing writes nothing
    ASN1T_CertTemplate tmpl;
    tmpl.m.serialNumberPresent = 1;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_CertTemplate>(tmpl, nullptr, &f), ASN1_ERR_BAD_ELEMENT);
    EXPECT_EQ(f.status, ASN1_ERR_BAD_ELEMENT);
    const char *token = nullptr;
    EXPECT_EQ(encode<ASN1C_RegToken>(token, nullptr), ASN1_ERR_BAD_VALUE);
    EXPECT_EQ(id_regInfo_certReq, oid("1.3.6.1.5.5.7.5.2.2"));
    EXPECT_EQ(id_regCtrl_protocolEncrKey, oid("1.3.6.1.5.5.7.5.1.6"));
}

// ---- PKCS#10

Octets requestInfo(const Octets &version, const Octets &tail) {
    return tlv(0x30, version + hex(kName) + tlv(0x30, hex(kAlg) + hex("03 03 00 01 02")) + tail);
}

TEST(Pkcs10, AttributesVersionAndOrder) {
    using Info = ASN1T_CertificationRequest_certificationRequestInfo;
    using InfoC = ASN1C_CertificationRequest_certificationRequestInfo;
    const Octets v0 = hex("02 01 00");
    Decoded<InfoC, Info> empty(requestInfo(v0, hex("A0 00")));
    ASSERT_EQ(empty.status, 0);
    EXPECT_EQ(empty.value.attributes.count, 0u);
    EXPECT_EQ(empty.encoded(), requestInfo(v0, hex("A0 00")));
    struct {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"no attributes", requestInfo(v0, {}), ASN1_ERR_MISSING},
        {"a SEQUENCE in their place", requestInfo(v0, hex("30 00")), ASN1_ERR_TOO_MANY},
        {"version 5", requestInfo(hex("02 01 05"), hex("A0 00")), 0},
        {"a five-octet version", requestInfo(hex("02 05 01 00 00 00 00"), hex("A0 00")), ASN1_ERR_INT_TOO_BIG},
    };
    for (auto &c : cases) {
        Decoded<InfoC, Info> d(c.der);
        EXPECT_EQ(d.status, c.status) << c.what;
        EXPECT_EQ(d.failure.status, c.status) << c.what;
    }

    // two attributes held against DER order are written in DER order; the list stays as it was
    const Octets challenge = hex("30 10 06 09 2A 86 48 86 F7 0D 01 09 07 31 03 0C 01 78");
    const Octets unstructured = hex("30 11 06 09 2A 86 48 86 F7 0D 01 09 02 31 04 0C 02 79 79");
    Decoded<InfoC, Info> twisted(requestInfo(v0, tlv(0xA0, unstructured + challenge)));
    ASSERT_EQ(twisted.status, 0);
    ASSERT_EQ(twisted.value.attributes.count, 2u);
    EXPECT_EQ(twisted.encoded(), requestInfo(v0, tlv(0xA0, challenge + unstructured)));
    EXPECT_EQ(at<ASN1T_Attribute>(twisted.value.attributes, 0).type, oid("1.2.840.113549.1.9.2"));
    Decoded<InfoC, Info> sorted(twisted.encoded());
    ASSERT_EQ(sorted.status, 0);
    EXPECT_EQ(at<ASN1T_Attribute>(sorted.value.attributes, 0).type, oid("1.2.840.113549.1.9.7"));

    Octets set;
    ASSERT_GT(encode<ASN1C__SetOfAttribute>(twisted.value.attributes, &set), 0);
    EXPECT_EQ(set, tlv(0x31, challenge + unstructured));
    Decoded<ASN1C__SetOfAttribute, ASN1T__SetOfAttribute> alone(tlv(0x30, challenge));
    EXPECT_EQ(alone.status, ASN1_ERR_TAG_MISMATCH) << "on its own the set needs its SET tag";
}

TEST(Pkcs10, RequestShape) {
    const Octets info = requestInfo(hex("02 01 00"), hex("A0 00"));
    const Octets request = tlv(0x30, info + hex(kAlg) + hex("03 03 00 AB CD"));
    roundTrip<ASN1C_CertificationRequest, ASN1T_CertificationRequest>(request);
    Decoded<ASN1C_CertificationRequest, ASN1T_CertificationRequest> shortOne(tlv(0x30, info + hex(kAlg)));
    EXPECT_EQ(shortOne.status, ASN1_ERR_MISSING);
    Decoded<ASN1C_CertificationRequest, ASN1T_CertificationRequest> longOne(request + hex("05 00"));
    EXPECT_EQ(longOne.status, 0) << "what follows the request is not its own";
    Decoded<ASN1C_CertificationRequest, ASN1T_CertificationRequest> extra(
        tlv(0x30, info + hex(kAlg) + hex("03 03 00 AB CD 05 00")));
    EXPECT_EQ(extra.status, ASN1_ERR_TOO_MANY);
}

}  // namespace

}  // namespace pki_codecs_test
