// The CMP bodies and the message frame: revocation, certificate responses, challenges and key
// recovery, announcements, general messages with their information types, the body choice and the
// header; exact octets, statuses and error parameters both ways.
#include "asn1data/cmp.h"
#include "asn1data/cmpmembers.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace cmp_messages_test {

using namespace asn1data;

namespace {

using Case = DecodeCase;

Octets hex(const char *text) { return FromHex(text); }

Octets certificate() { return vectorFile("protocols/cmp/client-cert.der"); }
Octets crl() { return vectorFile("pkits/crls/TrustAnchorRootCRL.crl"); }

const Octets kGranted = hex("30 03 02 01 00");  // PKIStatusInfo: granted
const Octets kCertId = hex("30 07 A4 02 30 00 02 01 01");  // an empty directory name, serial 1
const Octets kAlg = hex("30 05 06 03 2B 65 70");  // Ed25519, no parameters
const Octets kEncValue = hex("30 03 03 01 00");  // an EncryptedValue of no bits
const Octets kTime = hex("18 0F 32 30 33 30 30 31 30 31 30 30 30 30 30 30 5A");  // 20300101000000Z

// The smallest message: version 2, empty directory names both ways, a confirmation body.
const Octets kHeader = hex("30 0B 02 01 02 A4 02 30 00 A4 02 30 00");
const Octets kConfirm = hex("B3 02 05 00");
Octets message(const Octets &body) { return tlv(0x30, kHeader + body); }

// Fails the encoding with -23 and "pvalue->count" (an empty SIZE (1..MAX) list).
template <class C, class T>
void expectEmptyListRefused(T &value) {
    Failure f{};
    Octets out;
    EXPECT_EQ(encode<C>(value, &out, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
}

}  // namespace

// ---- revocation

TEST(CmpRevocation, RequestsResponsesAndTheirLists) {
    Decoded<ASN1C_RevReqContent, ASN1T_RevReqContent> empty(hex("30 00"));
    ASSERT_EQ(empty.status, 0);
    EXPECT_EQ(empty.value.count, 0u);
    EXPECT_EQ(empty.encoded(), hex("30 00"));

    // certificate details and entry extensions only (a reason code, 55 1D 15)
    Decoded<ASN1C_RevDetails, ASN1T_RevDetails> details(hex("30 10 30 00 30 0C 30 0A 06 03 55 1D 15 04 03 0A 01 01"));
    ASSERT_EQ(details.status, 0);
    EXPECT_FALSE(details.value.m.revocationReasonPresent);
    EXPECT_FALSE(details.value.m.badSinceDatePresent);
    EXPECT_TRUE(details.value.m.crlEntryDetailsPresent);
    EXPECT_EQ(details.encoded(), details.der);

    ASN1T_RevRepContent noStatus;
    expectEmptyListRefused<ASN1C_RevRepContent>(noStatus);

    const Octets status = tlv(0x30, kGranted);
    const Octets revCerts = tlv(0xA0, tlv(0x30, kCertId));
    const Octets crls = tlv(0xA1, tlv(0x30, crl()));
    expectDecodes<ASN1C_RevRepContent, ASN1T_RevRepContent>({
        {"status and revCerts", hex("30 14 30 05 30 03 02 01 00 A0 0B 30 09 30 07 A4 02 30 00 02 01 01"), 0},
        {"all three", tlv(0x30, status + revCerts + crls), 0},
        {"crls before revCerts", tlv(0x30, status + crls + revCerts), ASN1_ERR_TOO_MANY},
        {"an empty status list", hex("30 02 30 00"), ASN1_ERR_CONSTRAINT},
        {"an empty revCerts list", tlv(0x30, status + hex("A0 02 30 00")), ASN1_ERR_CONSTRAINT},
        {"no status", hex("30 00"), ASN1_ERR_MISSING},
        {"a status of another tag", hex("30 02 05 00"), ASN1_ERR_TAG_MISMATCH},
    });
}

// ---- certificate responses

TEST(CmpCertificateResponses, ResponsesKeyPairsAndTheCertificateChoice) {
    ASN1T_CertResponse response;
    response.certReqId = -1;
    Octets out;
    ASSERT_GT(encode<ASN1C_CertResponse>(response, &out), 0);
    EXPECT_EQ(out, hex("30 08 02 01 FF 30 03 02 01 00"));

    Decoded<ASN1C_CertResponse, ASN1T_CertResponse> infoOnly(hex("30 0C 02 01 00 30 03 02 01 00 04 02 AB CD"));
    ASSERT_EQ(infoOnly.status, 0);
    EXPECT_FALSE(infoOnly.value.m.certifiedKeyPairPresent);
    EXPECT_TRUE(infoOnly.value.m.rspInfoPresent);

    const Octets priv = tlv(0xA0, kEncValue);
    const Octets pub = tlv(0xA1, hex("30 03 02 01 00"));
    const Octets encCert = tlv(0xA1, kEncValue);
    expectDecodes<ASN1C_CertRepMessage, ASN1T_CertRepMessage>({
        {"no caPubs, no responses", hex("30 02 30 00"), 0},
        {"an empty caPubs", hex("30 06 A1 02 30 00 30 00"), ASN1_ERR_CONSTRAINT},
        {"caPubs and a response",
         tlv(0x30, tlv(0xA1, tlv(0x30, certificate())) + hex("30 0A 30 08 02 01 FF 30 03 02 01 00")), 0},
        {"no response list", hex("30 00"), ASN1_ERR_MISSING},
    });
    expectDecodes<ASN1C_CertResponse, ASN1T_CertResponse>({
        {"certReqId -1", hex("30 08 02 01 FF 30 03 02 01 00"), 0},
        {"five-octet certReqId", hex("30 0C 02 05 01 00 00 00 00 30 03 02 01 00"), ASN1_ERR_INT_TOO_BIG},
        {"no status", hex("30 03 02 01 00"), ASN1_ERR_MISSING},
        {"a fifth element", hex("30 0E 02 01 00 30 03 02 01 00 04 02 AB CD 05 00"), ASN1_ERR_TOO_MANY},
        {"a certificate", tlv(0x30, hex("02 01 00") + kGranted + tlv(0x30, tlv(0xA0, certificate()))), 0},
    });
    expectDecodes<ASN1C_CertifiedKeyPair, ASN1T_CertifiedKeyPair>({
        {"encrypted certificate, key and publication", tlv(0x30, encCert + priv + pub), 0},
        {"publication before key", tlv(0x30, encCert + pub + priv), ASN1_ERR_TOO_MANY},
        {"empty", hex("30 00"), ASN1_ERR_MISSING},
    });
    expectDecodes<ASN1C_CertOrEncCert, ASN1T_CertOrEncCert>({
        {"primitive [0]", hex("80 01 00"), ASN1_ERR_BAD_CHOICE},
        {"primitive [1]", hex("81 01 00"), ASN1_ERR_BAD_CHOICE},
        {"encrypted", encCert, 0},
    });
    ASN1T_CertOrEncCert choice;
    choice.t = 3;
    EXPECT_EQ(encode<ASN1C_CertOrEncCert>(choice, &out), ASN1_ERR_BAD_CHOICE);
}

// ---- challenges and key recovery

TEST(CmpChallenges, ChallengesAnswersAndKeyRecovery) {
    Decoded<ASN1C_Challenge, ASN1T_Challenge> noOwf(hex("30 06 04 01 AA 04 01 BB"));
    ASSERT_EQ(noOwf.status, 0);
    EXPECT_FALSE(noOwf.value.m.owfPresent);
    EXPECT_EQ(noOwf.encoded(), noOwf.der);
    expectDecodes<ASN1C_Challenge, ASN1T_Challenge>({
        {"with owf", tlv(0x30, kAlg + hex("04 01 AA 04 01 BB")), 0},
        {"one string", hex("30 03 04 01 AA"), ASN1_ERR_MISSING},
        {"a fourth element", hex("30 09 04 01 AA 04 01 BB 04 01 CC"), ASN1_ERR_TOO_MANY},
    });

    Decoded<ASN1C_POPODecKeyRespContent, ASN1T_POPODecKeyRespContent> answers(hex("30 06 02 01 00 02 01 01"));
    ASSERT_EQ(answers.status, 0);
    ASSERT_EQ(answers.value.n, 2u);
    EXPECT_EQ(answers.value.elem[0], 0);
    EXPECT_EQ(answers.value.elem[1], 1);
    expectDecodes<ASN1C_POPODecKeyRespContent, ASN1T_POPODecKeyRespContent>({
        {"none", hex("30 00"), 0},
        {"-1 and 2^31-1", hex("30 09 02 01 FF 02 04 7F FF FF FF"), 0},
        {"five-octet answer", hex("30 07 02 05 01 00 00 00 00"), ASN1_ERR_INT_TOO_BIG},
        {"an element of another tag", hex("30 02 05 00"), ASN1_ERR_TAG_MISMATCH},
    });
    {
        // a count of answers whose array the heap cannot hold: -12, recorded
        Octets many;
        for (int i = 0; i < 64; ++i) many = many + hex("02 01 00");
        const Octets der = tlv(0x30, many);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        rtMemHeapSetLimit(in.getCtxtPtr(), 128);
        ASN1T_POPODecKeyRespContent value;
        Failure f{};
        EXPECT_EQ(decode<ASN1C_POPODecKeyRespContent>(in, value, &f), ASN1_ERR_NO_MEMORY);
        EXPECT_EQ(f.status, ASN1_ERR_NO_MEMORY);
    }

    ASN1T_KeyRecRepContent granted;
    Octets out;
    ASSERT_GT(encode<ASN1C_KeyRecRepContent>(granted, &out), 0);
    EXPECT_EQ(out, hex("30 05 30 03 02 01 00"));
    granted.m.caCertsPresent = 1;
    expectEmptyListRefused<ASN1C_KeyRecRepContent>(granted);

    const Octets caCerts = tlv(0xA1, tlv(0x30, certificate()));
    const Octets hist = tlv(0xA2, tlv(0x30, tlv(0x30, tlv(0xA1, kEncValue))));
    expectDecodes<ASN1C_KeyRecRepContent, ASN1T_KeyRecRepContent>({
        {"status, new certificate, CA certificates and history",
         tlv(0x30, kGranted + tlv(0xA0, certificate()) + caCerts + hist), 0},
        {"history before CA certificates", tlv(0x30, kGranted + hist + caCerts), ASN1_ERR_TOO_MANY},
        {"empty CA certificates", hex("30 09 30 03 02 01 00 A1 02 30 00"), ASN1_ERR_CONSTRAINT},
        {"no status", hex("30 00"), ASN1_ERR_MISSING},
    });
}

// ---- announcements

TEST(CmpAnnouncements, KeyUpdatesRevocationsHashesAndTheCertificateForwarders) {
    const Octets cert = certificate();
    expectDecodes<ASN1C_CAKeyUpdAnnContent, ASN1T_CAKeyUpdAnnContent>({
        {"three certificates", tlv(0x30, cert + cert + cert), 0},
        {"two", tlv(0x30, cert + cert), ASN1_ERR_MISSING},
        {"four", tlv(0x30, cert + cert + cert + cert), ASN1_ERR_TOO_MANY},
    });

    const Octets rann = tlv(0x30, hex("02 01 09") + kCertId + kTime + kTime);
    Decoded<ASN1C_RevAnnContent, ASN1T_RevAnnContent> announced(rann);
    ASSERT_EQ(announced.status, 0);
    EXPECT_EQ(announced.value.status, 9u);
    EXPECT_FALSE(announced.value.m.crlDetailsPresent);
    EXPECT_STREQ(announced.value.willBeRevokedAt, "20300101000000Z");
    EXPECT_EQ(announced.encoded(), rann);
    expectDecodes<ASN1C_RevAnnContent, ASN1T_RevAnnContent>({
        {"a UTCTime",
         tlv(0x30, hex("02 01 00") + kCertId + hex("17 0D 33 30 30 31 30 31 30 30 30 30 30 30 5A") + kTime),
         ASN1_ERR_TAG_MISMATCH},
        {"no second time", tlv(0x30, hex("02 01 00") + kCertId + kTime), ASN1_ERR_MISSING},
        {"with details",
         tlv(0x30, hex("02 01 00") + kCertId + kTime + kTime + hex("30 0C 30 0A 06 03 55 1D 15 04 03 0A 01 01")), 0},
    });

    ASN1T_OOBCertHash hashOnly;
    const ASN1OCTET bits[] = {0xAB};
    hashOnly.hashVal.numbits = 8;
    hashOnly.hashVal.data = bits;
    Octets out;
    ASSERT_GT(encode<ASN1C_OOBCertHash>(hashOnly, &out), 0);
    EXPECT_EQ(out, hex("30 04 03 02 00 AB"));
    expectDecodes<ASN1C_OOBCertHash, ASN1T_OOBCertHash>({
        {"all three", tlv(0x30, tlv(0xA0, kAlg) + tlv(0xA1, kCertId) + hex("03 02 00 AB")), 0},
        {"certId before hashAlg", tlv(0x30, tlv(0xA1, kCertId) + tlv(0xA0, kAlg) + hex("03 02 00 AB")),
         ASN1_ERR_TAG_MISMATCH},
        {"no hash", tlv(0x30, tlv(0xA0, kAlg)), ASN1_ERR_MISSING},
    });
    expectDecodes<ASN1C_CRLAnnContent, ASN1T_CRLAnnContent>({{"empty", hex("30 00"), 0}, {"one", tlv(0x30, crl()), 0}});
    expectDecodes<ASN1C__itSignKeyPairTypes_Type, ASN1T__itSignKeyPairTypes_Type>({{"empty", hex("30 00"), 0}});
    expectDecodes<ASN1C__itEncKeyPairTypes_Type, ASN1T__itEncKeyPairTypes_Type>({{"empty", hex("30 00"), 0}});

    // the certificate forwarders write what the certificate's own codec writes
    Decoded<ASN1C_CertAnnContent, ASN1T_Certificate> cann(cert);
    ASSERT_EQ(cann.status, 0);
    EXPECT_EQ(cann.encoded(), cert);
    Decoded<ASN1C_OOBCert, ASN1T_Certificate> oob(cert);
    ASSERT_EQ(oob.status, 0);
    EXPECT_EQ(oob.encoded(), cert);
}

// ---- general messages and information types

TEST(CmpInformation, TheSetItsLookupsAndTheOpenType) {
    SupportedInfos *set = SupportedInfos::instance(nullptr);
    EXPECT_EQ(set->numObjects(), 17u);
    EXPECT_EQ(set->lookupObject(oid("1.2.643.2.2.41.13")), nullptr);
    EXPECT_EQ(set->lookupObject(oid("1.3.6.1.5.5.7.4.7")), nullptr);
    EXPECT_EQ(set->lookupObject(oid("1.3.6.1.5.5.7.4")), nullptr) << "a prefix matches nothing";
    EXPECT_NE(dynamic_cast<itKorvelCertificate *>(set->lookupObject(oid("1.2.643.2.2.41.12"))), nullptr);
    EXPECT_NE(dynamic_cast<itCurrentCRL *>(set->lookupObject(oid("1.3.6.1.5.5.7.4.6"))), nullptr);

    Decoded<ASN1C_InfoTypeAndValue, ASN1T_InfoTypeAndValue> getMessage(hex("30 0B 06 07 2A 85 03 02 02 29 02 05 00"));
    ASSERT_EQ(getMessage.status, 0);
    EXPECT_TRUE(getMessage.value.m.infoValuePresent);
    EXPECT_EQ(getMessage.value.infoValue.decoded, nullptr);
    EXPECT_EQ(getMessage.encoded(), getMessage.der) << "the NULL is written as 05 00";

    Decoded<ASN1C_InfoTypeAndValue, ASN1T_InfoTypeAndValue> noValue(hex("30 09 06 07 2A 85 03 02 02 29 02"));
    ASSERT_EQ(noValue.status, 0);
    EXPECT_FALSE(noValue.value.m.infoValuePresent);
    EXPECT_EQ(noValue.encoded(), noValue.der);

    Decoded<ASN1C_InfoTypeAndValue, ASN1T_InfoTypeAndValue> organization(
        hex("30 0F 06 07 2A 85 03 02 02 29 08 04 04 61 62 63 64"));
    ASSERT_EQ(organization.status, 0);
    auto *text = typed<ASN1TDynOctStr>(organization.value.infoValue);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(octetsOf(*text), hex("61 62 63 64"));
    EXPECT_EQ(organization.encoded(), organization.der);
    const ASN1OCTET changed[] = {'x', 'y', 'z'};
    text->numocts = 3;
    text->data = changed;
    EXPECT_EQ(organization.encoded(), hex("30 0E 06 07 2A 85 03 02 02 29 08 04 03 78 79 7A"));

    expectDecodes<ASN1C_InfoTypeAndValue, ASN1T_InfoTypeAndValue>({
        {"an unknown identifier", hex("30 0D 06 07 2A 85 03 02 02 29 0D 0C 02 61 62"), 0},
        {"a current CRL that is none", hex("30 0D 06 08 2B 06 01 05 05 07 04 06 02 01 05"), ASN1_ERR_TAG_MISMATCH},
        {"a current CRL", tlv(0x30, hex("06 08 2B 06 01 05 05 07 04 06") + crl()), 0},
        {"an audit record", hex("30 14 06 07 2A 85 03 02 02 29 01 30 09 0A 01 1F 02 01 FF 02 01 02"), 0},
        {"an audit kind past the bound", hex("30 14 06 07 2A 85 03 02 02 29 01 30 09 0A 01 20 02 01 FF 02 01 02"),
         ASN1_ERR_BAD_ENUM},
        {"no identifier", hex("30 00"), ASN1_ERR_MISSING},
        {"a third element", hex("30 0D 06 07 2A 85 03 02 02 29 02 05 00 05 00"), ASN1_ERR_TOO_MANY},
    });
    expectDecodes<ASN1C_GenMsgContent, ASN1T_GenMsgContent>({{"empty", hex("30 00"), 0}});
    expectDecodes<ASN1C_GenRepContent, ASN1T_GenRepContent>({
        {"key-pair types", hex("30 16 30 14 06 08 2B 06 01 05 05 07 04 02 30 08 30 06 06 04 2A 03 04 05"), 0},
        {"a failing second value",
         hex("30 1D 30 0B 06 07 2A 85 03 02 02 29 02 05 00 30 0E 06 08 2B 06 01 05 05 07 04 06 02 02 00 01"),
         ASN1_ERR_TAG_MISMATCH},
    });
}

TEST(CmpInformation, HeldOctetsAndTheCodecStateAroundTheTable) {
    // A known identifier whose value holds octets only (nothing decoded) is written as it came.
    ASN1T_InfoTypeAndValue held;
    held.infoType = oid("1.2.643.2.2.41.8");
    held.m.infoValuePresent = 1;
    const Octets bytes = hex("04 02 41 42");
    held.infoValue.numocts = static_cast<ASN1UINT>(bytes.size());
    held.infoValue.data = bytes.data();
    Octets out;
    ASSERT_GT(encode<ASN1C_InfoTypeAndValue>(held, &out), 0);
    EXPECT_EQ(out, hex("30 0D 06 07 2A 85 03 02 02 29 08 04 02 41 42"));

    // A typed value that fails to decode leaves the context reading the caller's input where the
    // value ended, with the status recorded.
    const Octets bad = hex("30 0D 06 08 2B 06 01 05 05 07 04 06 02 01 05 05 00");
    ASN1BERDecodeBuffer in(bad.data(), bad.size());
    ASN1T_InfoTypeAndValue value;
    Failure f{};
    EXPECT_EQ(decode<ASN1C_InfoTypeAndValue>(in, value, &f), ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(f.status, ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(in.getCtxtPtr()->buffer.data, bad.data());
    EXPECT_EQ(in.getCtxtPtr()->buffer.byteIndex, 15u);
    EXPECT_EQ(in.getCtxtPtr()->buffer.size, bad.size());

    // A typed value that fails to encode leaves the encoder's own buffer in place: the next value
    // written there comes out whole.
    ASN1BEREncodeBuffer buf;
    ASN1CTXT *ctxt = buf.getCtxtPtr();
    auto *reply = heapNew<ASN1T_RevRepContent>(ctxt);  // an empty status list, which fails with -23
    ASN1T_InfoTypeAndValue failing;
    failing.infoType = oid("1.2.643.2.2.41.7");
    failing.m.infoValuePresent = 1;
    failing.infoValue.decoded = reply;
    const ASN1OCTET *before = ctxt->buffer.data;
    const size_t index = ctxt->buffer.byteIndex;
    EXPECT_EQ(asn1E_InfoTypeAndValue(ctxt, &failing, 1), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(failureOf(ctxt).path, "pvalue->count");
    EXPECT_EQ(ctxt->buffer.data, before);
    EXPECT_EQ(ctxt->buffer.byteIndex, index);
    ASN1T_InfoTypeAndValue plain;
    plain.infoType = oid("1.2.643.2.2.41.2");
    ASN1C_InfoTypeAndValue ctl(buf, plain);
    ASSERT_EQ(ctl.Encode(), 11);
    EXPECT_EQ(Octets(buf.getMsgPtr(), buf.getMsgPtr() + 11), hex("30 09 06 07 2A 85 03 02 02 29 02"));
}

// ---- value copies

// The member-wise assignment of a key-update announcement and copy of a header share the parts of the
// value they copy and hold one more reference on its context, which outlives the source while a copy holds it.
TEST(CmpValues, MemberwiseCopiesShareThePartsAndHoldTheContext) {
    const Octets cert = certificate();
    const Octets der = tlv(0x30, cert + cert + cert);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_CAKeyUpdAnnContent decoded;
    ASN1C_CAKeyUpdAnnContent ctl(in, decoded);
    ASSERT_EQ(ctl.Decode(), 0);
    ASN1T_CAKeyUpdAnnContent update(ctl);  // a copy on the context's heap, holding the context
    ASN1Context *context = in.getContext();
    ASSERT_EQ(update.mpContext, context);
    const unsigned before = context->getRefCount();
    {
        ASN1T_CAKeyUpdAnnContent assigned;
        assigned = update;
        EXPECT_EQ(context->getRefCount(), before + 1);
        EXPECT_EQ(assigned.newWithNew.signature.data, update.newWithNew.signature.data) << "shared, not copied";
        const ASN1T_CAKeyUpdAnnContent &same = assigned;
        assigned = same;
        EXPECT_EQ(context->getRefCount(), before + 1) << "self-assignment changes nothing";
        EXPECT_EQ(assigned.newWithNew.signature.data, update.newWithNew.signature.data);
    }
    EXPECT_EQ(context->getRefCount(), before);

    // the source and its buffer go first; the copy keeps the context alive and frees through it
    const Octets headerDer = tlv(0x30, hex("02 01 02 A4 02 30 00 A4 02 30 00 A4 04 04 02 01 02"));
    auto *headerIn = new ASN1BERDecodeBuffer(headerDer.data(), headerDer.size());
    ASN1T_PKIHeader decodedHeader;
    ASN1T_PKIHeader *source = nullptr;
    {
        ASN1C_PKIHeader headerCtl(*headerIn, decodedHeader);
        ASSERT_EQ(headerCtl.Decode(), 0);
        source = new ASN1T_PKIHeader(headerCtl);
    }
    ASN1T_PKIHeader copy(*source);
    EXPECT_EQ(copy.transactionID.data, source->transactionID.data);
    EXPECT_EQ(copy.mpContext, source->mpContext);
    delete source;
    delete headerIn;
    ASSERT_NE(copy.mpContext, nullptr);
    EXPECT_EQ(copy.mpContext->getRefCount(), 1u);
}

// ---- the message frame

TEST(CmpFrame, TheBodyChoiceTheHeaderAndTheMessage) {
    Decoded<ASN1C_PKIBody, ASN1T_PKIBody> confirm(kConfirm);
    ASSERT_EQ(confirm.status, 0);
    EXPECT_EQ(confirm.value.t, 20u);
    EXPECT_EQ(confirm.value.u.nested, nullptr) << "no value behind the confirmation";
    EXPECT_EQ(confirm.encoded(), kConfirm);
    expectDecodes<ASN1C_PKIBody, ASN1T_PKIBody>({
        {"[24], a certificate confirmation", hex("B8 02 30 00"), ASN1_ERR_BAD_CHOICE},
        {"[26], a poll answer", hex("BA 02 30 00"), ASN1_ERR_BAD_CHOICE},
        {"primitive [19]", hex("93 00"), ASN1_ERR_BAD_CHOICE},
        {"a universal tag", hex("30 02 05 00"), ASN1_ERR_BAD_CHOICE},
        {"a revocation request", hex("AB 02 30 00"), 0},
        {"a general message", hex("B5 02 30 00"), 0},
        {"an error", hex("B7 07 30 05 30 03 02 01 02"), 0},
        {"one nested message", tlv(0xB4, message(kConfirm)), 0},
    });
    ASN1T_PKIBody none;
    Octets out;
    EXPECT_EQ(encode<ASN1C_PKIBody>(none, &out), ASN1_ERR_BAD_CHOICE);

    const Octets twoMessages = tlv(0xB4, message(kConfirm) + message(kConfirm));
    Decoded<ASN1C_PKIMessage, ASN1T_PKIMessage> two(message(twoMessages));
    EXPECT_LT(two.status, 0) << "a nested body holds one message";

    Decoded<ASN1C_PKIHeader, ASN1T_PKIHeader> version(kHeader);
    ASSERT_EQ(version.status, 0);
    EXPECT_EQ(version.value.pvno, 2u);
    const Octets names = hex("02 01 02 A4 02 30 00 A4 02 30 00");
    expectDecodes<ASN1C_PKIHeader, ASN1T_PKIHeader>({
        {"time and algorithm in order", tlv(0x30, names + tlv(0xA0, kTime) + tlv(0xA1, kAlg)), 0},
        {"algorithm before time", tlv(0x30, names + tlv(0xA1, kAlg) + tlv(0xA0, kTime)), ASN1_ERR_TOO_MANY},
        {"nonce before transaction", tlv(0x30, names + hex("A5 04 04 02 01 02 A4 04 04 02 03 04")), ASN1_ERR_TOO_MANY},
        {"an empty general information", tlv(0x30, names + hex("A8 02 30 00")), ASN1_ERR_CONSTRAINT},
        {"implicit confirmation asked", tlv(0x30, names + hex("A8 10 30 0E 30 0C 06 08 2B 06 01 05 05 07 04 0D 05 00")),
         0},
        {"no recipient", hex("30 07 02 01 02 A4 02 30 00"), ASN1_ERR_MISSING},
    });
    ASN1T_PKIHeader header;
    header.m.generalInfoPresent = 1;
    expectEmptyListRefused<ASN1C_PKIHeader>(header);

    const Octets withProtection = tlv(0x30, kHeader + kConfirm + hex("A0 04 03 02 00 AB"));
    Decoded<ASN1C_PKIMessage, ASN1T_PKIMessage> protectedMessage(withProtection);
    ASSERT_EQ(protectedMessage.status, 0);
    EXPECT_TRUE(protectedMessage.value.m.protectionPresent);
    EXPECT_EQ(protectedMessage.value.protection.numbits, 8u);
    EXPECT_EQ(protectedMessage.encoded(), withProtection);
    expectDecodes<ASN1C_PKIMessage, ASN1T_PKIMessage>({
        {"header and body", message(kConfirm), 0},
        {"extra certificates", tlv(0x30, kHeader + kConfirm + tlv(0xA1, tlv(0x30, certificate()))), 0},
        {"no body", tlv(0x30, kHeader), ASN1_ERR_MISSING},
        {"a fifth element", tlv(0x30, kHeader + kConfirm + hex("A0 04 03 02 00 AB 05 00")), ASN1_ERR_TOO_MANY},
    });
    expectDecodes<ASN1C_ProtectedPart, ASN1T_ProtectedPart>({
        {"header and body", message(kConfirm), 0},
        {"a third element", tlv(0x30, kHeader + kConfirm + hex("05 00")), ASN1_ERR_TOO_MANY},
    });
    Decoded<ASN1C_NestedMessageContent, ASN1T_PKIMessage> nested(message(kConfirm));
    EXPECT_EQ(nested.status, 0);
}

TEST(CmpFrame, NestingEndsAtTheDepthBound) {
    Octets deep = message(kConfirm);
    for (int i = 0; i < 200; ++i) deep = message(tlv(0xB4, deep));
    Decoded<ASN1C_PKIMessage, ASN1T_PKIMessage> d(deep);
    EXPECT_EQ(d.status, ASN1_ERR_TOO_DEEP);
    EXPECT_EQ(d.failure.status, ASN1_ERR_TOO_DEEP);
}

}  // namespace cmp_messages_test
