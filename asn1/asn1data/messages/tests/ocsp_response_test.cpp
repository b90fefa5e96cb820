// The OCSP response syntax and the parts of a request that single responses name certificates by: the
// status range, the response bytes resolved through the response-type set (or kept as octets), the
// CHOICEs' whole-tag dispatch, the certificate list's size rule, copies, and the responses of
// `openssl ocsp` (tests/vectors/protocols) typed and written back byte for byte.
#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace ocsp_response_test {

using namespace asn1data;

namespace {

const Octets kBasicOid = FromHex("06 09 2B 06 01 05 05 07 30 01 01");

Octets protocolFile(const std::string &name) { return vectorFile("protocols/" + name); }

TEST(OcspResponse, StatusRange) {
    for (ASN1ENUM status : {0, 1, 4, 7, 8, 9}) {
        SCOPED_TRACE(status);
        ASN1T_OCSPResponse r;
        r.responseStatus = status;
        Octets out;
        Failure f{};
        int len = encode<ASN1C_OCSPResponse>(r, &out, &f);
        Octets der = FromHex("30 03 0A 01") + Octets{static_cast<ASN1OCTET>(status)};
        Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> d(der);
        if (status == 9) {
            EXPECT_EQ(len, ASN1_ERR_BAD_ENUM);
            EXPECT_EQ(d.status, ASN1_ERR_BAD_ENUM);
            continue;
        }
        EXPECT_EQ(out, der);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.value.responseStatus, status);
        EXPECT_EQ(d.value.m.responseBytesPresent, 0u);
    }
}

Octets responseBytes(const Octets &type, const Octets &response) { return tlv(0x30, type + tlv(0x04, response)); }

TEST(ResponseBytes, ResolvedByTheirTypeOrKeptAsOctets) {
    const Octets good = protocolFile("ocsp-good.der");
    Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> fixture(good);
    ASSERT_EQ(fixture.status, 0);
    const Octets basic = octetsOf(fixture.value.responseBytes.response);

    struct Case {
        const char *what;
        Octets der;
        int status;
        bool typed;
    } cases[] = {
        {"an unknown type: octets only", responseBytes(FromHex("06 09 2B 06 01 05 05 07 30 01 02"), FromHex("30 00")),
         0, false},
        {"the basic type, empty: not decoded", responseBytes(kBasicOid, {}), 0, false},
        {"the basic type", responseBytes(kBasicOid, basic), 0, true},
        {"the basic type over octets that are no basic response", responseBytes(kBasicOid, FromHex("30 00")),
         ASN1_ERR_MISSING, false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_ResponseBytes, ASN1T_ResponseBytes> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status) continue;
        EXPECT_EQ(d.value.responseObject.decoded != nullptr, c.typed);
        roundTrip<ASN1C_ResponseBytes, ASN1T_ResponseBytes>(c.der);
    }

    // Encoding writes the typed value: a change to it shows in the response octets.
    Decoded<ASN1C_ResponseBytes, ASN1T_ResponseBytes> typed(responseBytes(kBasicOid, basic));
    auto *value = static_cast<ASN1T_BasicOCSPResponse *>(typed.value.responseObject.decoded);
    ASSERT_NE(value, nullptr);
    value->m.certsPresent = 0;
    const Octets rewritten = typed.encoded();
    Decoded<ASN1C_ResponseBytes, ASN1T_ResponseBytes> back(rewritten);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(static_cast<ASN1T_BasicOCSPResponse *>(back.value.responseObject.decoded)->m.certsPresent, 0u);
    EXPECT_LT(rewritten.size(), typed.der.size());

    // A copy carries the typed value; its octets are made again when it is encoded.
    ASN1BEREncodeBuffer home;
    ASN1T_ResponseBytes copy;
    ASN1C_ResponseBytes(home, back.value).getCopy(&copy);
    EXPECT_NE(copy.responseObject.decoded, nullptr);
    Octets copied;
    ASSERT_GT(encode<ASN1C_ResponseBytes>(copy, &copied), 0);
    EXPECT_EQ(copied, rewritten);
}

TEST(OcspResponse, ChoicesByWholeTag) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT t;
    } statuses[] = {
        {"80 00", 0, T_CertStatus_good},
        {"82 00", 0, T_CertStatus_unknown},
        {"A1 11 18 0F 32 30 32 36 30 31 30 31 31 32 30 30 30 30 5A", 0, T_CertStatus_revoked},
        {"A0 00", ASN1_ERR_BAD_CHOICE, 0},
        {"81 00", ASN1_ERR_BAD_CHOICE, 0},
        {"A2 00", ASN1_ERR_BAD_CHOICE, 0},
    };
    for (const Case &c : statuses) {
        Decoded<ASN1C_CertStatus, ASN1T_CertStatus> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status) << c.der;
        EXPECT_EQ(d.value.t, c.t) << c.der;
        if (c.status == 0) {
            EXPECT_EQ(d.encoded(), FromHex(c.der));
        }
    }
    Decoded<ASN1C_ResponderID, ASN1T_ResponderID> byKey(FromHex("A2 04 04 02 AB CD"));
    ASSERT_EQ(byKey.status, 0);
    EXPECT_EQ(byKey.value.t, T_ResponderID_byKey);
    Decoded<ASN1C_ResponderID, ASN1T_ResponderID> other(FromHex("A3 02 30 00"));
    EXPECT_EQ(other.status, ASN1_ERR_BAD_CHOICE);

    // A ReqCert naming a full certificate: two explicit wrappers; another tag fails.
    const Octets cert = vectorFile("cms/cert-rsa.der");
    Decoded<ASN1C_ReqCert, ASN1T_ReqCert> full(tlv(0xA0, tlv(0xA0, cert)));
    ASSERT_EQ(full.status, 0);
    EXPECT_EQ(full.value.t, T_ReqCert_fullCertificate);
    EXPECT_EQ(full.value.u.fullCertificate->t, T_FullCertificate_certificate);
    EXPECT_EQ(full.encoded(), full.der);
    Decoded<ASN1C_ReqCert, ASN1T_ReqCert> badOuter(tlv(0xA2, cert));
    EXPECT_EQ(badOuter.status, ASN1_ERR_BAD_CHOICE);
    Decoded<ASN1C_ReqCert, ASN1T_ReqCert> badInner(tlv(0xA0, tlv(0xA2, cert)));
    EXPECT_EQ(badInner.status, ASN1_ERR_BAD_CHOICE);
    ASN1T_ReqCert none;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_ReqCert>(none, nullptr, &f), ASN1_ERR_BAD_CHOICE);
}

TEST(OcspResponse, SequencesAndTheCertificateList) {
    // CertID: hashes of any length, the serial number required
    Decoded<ASN1C_CertID, ASN1T_CertID> empties(FromHex("30 10 30 07 06 05 2B 0E 03 02 1A 04 00 04 00 02 01 05"));
    ASSERT_EQ(empties.status, 0);
    EXPECT_EQ(empties.encoded(), empties.der);
    Decoded<ASN1C_CertID, ASN1T_CertID> noSerial(FromHex("30 0D 30 07 06 05 2B 0E 03 02 1A 04 00 04 00"));
    EXPECT_EQ(noSerial.status, ASN1_ERR_MISSING);

    // SingleResponse: certID good thisUpdate, then singleExtensions without nextUpdate
    const Octets time = FromHex("18 0F 32 30 32 36 30 31 30 31 31 32 30 30 30 30 5A");
    Decoded<ASN1C_SingleResponse, ASN1T_SingleResponse> single(
        tlv(0x30, empties.der + FromHex("80 00") + time + FromHex("A1 0D 30 0B 30 09 06 03 2A 03 04 04 02 05 00")));
    ASSERT_EQ(single.status, 0);
    EXPECT_EQ(single.value.m.nextUpdatePresent, 0u);
    EXPECT_EQ(single.value.m.singleExtensionsPresent, 1u);
    EXPECT_EQ(single.encoded(), single.der);

    // BasicOCSPResponse with a present but empty certificate list
    Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> fixture(protocolFile("ocsp-good.der"));
    ASSERT_EQ(fixture.status, 0);
    Octets basic = octetsOf(fixture.value.responseBytes.response);
    Decoded<ASN1C_BasicOCSPResponse, ASN1T_BasicOCSPResponse> b(basic);
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(b.value.m.certsPresent, 1u);
    const Octets tbs = elementsOf(basic)[0], alg = elementsOf(basic)[1], sig = elementsOf(basic)[2];
    Decoded<ASN1C_BasicOCSPResponse, ASN1T_BasicOCSPResponse> emptyCerts(
        tlv(0x30, tbs + alg + sig + FromHex("A0 02 30 00")));
    EXPECT_EQ(emptyCerts.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(emptyCerts.failure.path, "pvalue->count");
    rtDListInit(&b.value.certs);
    Failure f{};
    EXPECT_EQ(encode<ASN1C_BasicOCSPResponse>(b.value, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
}

TEST(OcspResponse, Copies) {
    Decoded<ASN1C_CertStatus, ASN1T_CertStatus> good(FromHex("80 00"));
    ASSERT_EQ(good.status, 0);
    ASN1BEREncodeBuffer home;
    ASN1T_CertStatus copy;
    ASN1C_CertStatus(home, good.value).getCopy(&copy);
    EXPECT_EQ(copy.t, T_CertStatus_good);
    EXPECT_EQ(copy.u.revoked, nullptr) << "the number alone";

    // a list copied into one that holds elements holds exactly the source's, in its order
    Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> two(protocolFile("ocsp-good.der"));
    ASSERT_EQ(two.status, 0);
    auto &data =
        static_cast<ASN1T_BasicOCSPResponse *>(two.value.responseBytes.responseObject.decoded)->tbsResponseData;
    ASN1T__SeqOfSingleResponse target;
    ASN1C__SeqOfSingleResponse into(home, target);
    appendNew<ASN1T_SingleResponse>(home.getCtxtPtr(), target);
    appendNew<ASN1T_SingleResponse>(home.getCtxtPtr(), target);
    ASN1C__SeqOfSingleResponse from(two.in, data.responses);
    into = from;
    EXPECT_EQ(target.count, data.responses.count);

    // ResponseData: a clear version bit leaves the destination's version
    ASN1T_ResponseData dst;
    dst.version = 7;
    asn1Copy_ResponseData(home.getCtxtPtr(), &data, &dst);
    EXPECT_EQ(data.m.versionPresent, 0u);
    EXPECT_EQ(dst.version, 7u);
}

TEST(OcspResponse, ResponseTypeObjects) {
    SupportedOCSPResponseTypes *set = SupportedOCSPResponseTypes::instance(nullptr);
    EXPECT_EQ(set, SupportedOCSPResponseTypes::instance(nullptr));
    EXPECT_NE(dynamic_cast<ocspBasicResponse *>(set->lookupObject(oid("1.3.6.1.5.5.7.48.1.1"))), nullptr);
    for (const char *other : {"1.3.6.1.5.5.7.48.1.2", "1.3.6.1.5.5.7.48.1", "1.3.6.1.5.5.7.48.1.1.0"})
        EXPECT_EQ(set->lookupObject(oid(other)), nullptr) << other;
}

TEST(OpenSslOcsp, ResponsesAreTypedAndWrittenBack) {
    struct Case {
        const char *file;
        ASN1UINT certStatus;
        ASN1UINT responder;
    } cases[] = {
        {"ocsp-good.der", T_CertStatus_good, T_ResponderID_byName},
        {"ocsp-revoked.der", T_CertStatus_revoked, T_ResponderID_byName},
        {"ocsp-good-keyid.der", T_CertStatus_good, T_ResponderID_byKey},
        {"ocsp-revoked-keyid.der", T_CertStatus_revoked, T_ResponderID_byKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> r(protocolFile(c.file));
        ASSERT_EQ(r.status, 0) << r.failure.status;
        EXPECT_EQ(r.value.responseStatus, 0);
        auto *basic = static_cast<ASN1T_BasicOCSPResponse *>(r.value.responseBytes.responseObject.decoded);
        ASSERT_NE(basic, nullptr) << "typed through SupportedOCSPResponseTypes";
        EXPECT_EQ(basic->tbsResponseData.responderID.t, c.responder);
        ASSERT_EQ(basic->tbsResponseData.responses.count, 1u);
        auto &single = at<ASN1T_SingleResponse>(basic->tbsResponseData.responses, 0);
        EXPECT_EQ(single.reqCert.t, T_ReqCert_certID);
        EXPECT_EQ(single.certStatus.t, c.certStatus);
        if (c.certStatus == T_CertStatus_revoked) {
            EXPECT_EQ(single.certStatus.u.revoked->m.revocationReasonPresent, 1u);
            EXPECT_EQ(single.certStatus.u.revoked->revocationReason, 1) << "keyCompromise";
        }
        roundTrip<ASN1C_OCSPResponse, ASN1T_OCSPResponse>(r.der);
    }
}

}  // namespace

}  // namespace ocsp_response_test
