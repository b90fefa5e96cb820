// DVCS requests and responses: the compared DEFAULT version, the service range, the CHOICEs' selector
// numbers and whole-tag dispatch, the untagged optional CHOICEs, the lists with tags of their own, the
// booleans of the path-processing input, the two content-type objects, and requests and responses built
// by `openssl asn1parse -genconf` and signed by `openssl cms` (tests/vectors/protocols) as the eContent
// of their content types, typed and written back byte for byte and read alike by a schema of RFC 3029
// over python3-pyasn1 (tests/vectors/protocols/rfc3029_schema.py).
#include "msg_test_util.h"
#include "pyasn1_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace dvcs_test {

using namespace asn1data;

namespace {

Octets protocolFile(const std::string &name) { return vectorFile("protocols/" + name); }

TEST(DvcsRequest, VersionIsComparedWithItsDefault) {
    ASN1T_DVCSRequest req;
    EXPECT_STREQ(req.requestInformation.version, "1") << "a fresh value holds the default";
    req.requestInformation.service = ServiceType_cpd;
    req.data.t = T_Data_message;
    static const ASN1OCTET abc[] = {'a', 'b', 'c'};
    ASN1TDynOctStr message(3, abc);
    req.data.u.message = &message;
    Octets out;
    ASSERT_GT(encode<ASN1C_DVCSRequest>(req, &out), 0);
    EXPECT_EQ(out, FromHex("30 0A 30 03 0A 01 01 04 03 61 62 63"));

    struct Case {
        const char *version;
        const char *der;
    } encodes[] = {
        {"1", "30 03 0A 01 01"},
        {"0x01", "30 03 0A 01 01"},  // equal by value
        {"0x02", "30 06 02 01 02 0A 01 01"},
    };
    for (const Case &c : encodes) {
        ASN1T_DVCSRequestInformation info;
        info.version = c.version;
        info.service = ServiceType_cpd;
        ASSERT_GT(encode<ASN1C_DVCSRequestInformation>(info, &out), 0);
        EXPECT_EQ(out, FromHex(c.der)) << c.version;
    }
    struct Decode {
        const char *der;
        int status;
        const char *version;
    } decodes[] = {
        {"30 03 0A 01 01", 0, "1"},
        {"30 03 0A 01 05", ASN1_ERR_BAD_ENUM, nullptr},
        {"30 03 02 01 01", ASN1_ERR_MISSING, nullptr},
        {"30 09 02 01 02 0A 01 01 02 01 07", 0, "0x02"},
    };
    for (const Decode &c : decodes) {
        Decoded<ASN1C_DVCSRequestInformation, ASN1T_DVCSRequestInformation> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status) << c.der;
        if (c.status) continue;
        EXPECT_STREQ(d.value.version, c.version);
        EXPECT_EQ(d.encoded(), FromHex(c.der));
    }
    Decoded<ASN1C_DVCSRequestInformation, ASN1T_DVCSRequestInformation> both(
        FromHex("30 09 02 01 02 0A 01 01 02 01 07"));
    EXPECT_EQ(both.value.m.noncePresent, 1u);
    EXPECT_STREQ(both.value.nonce, "0x07");
    for (ASN1ENUM bad : {0, 5}) {
        ASN1T_DVCSRequestInformation info;
        info.service = bad;
        EXPECT_EQ(encode<ASN1C_DVCSRequestInformation>(info, nullptr), ASN1_ERR_BAD_ENUM) << bad;
    }
}

TEST(DvcsRequest, UntaggedOptionalChoicesAndWholeTags) {
    // an OCTET STRING where the transaction identifier (a general name) may stand
    Decoded<ASN1C_DVCSRequest, ASN1T_DVCSRequest> surplus(FromHex("30 0C 30 03 0A 01 01 04 01 61 04 02 61 62"));
    EXPECT_EQ(surplus.status, ASN1_ERR_TOO_MANY);
    Decoded<ASN1C_DVCSRequest, ASN1T_DVCSRequest> withId(FromHex("30 0D 30 03 0A 01 01 04 01 61 82 03 61 2E 62"));
    ASSERT_EQ(withId.status, 0);
    EXPECT_EQ(withId.value.m.transactionIdentifierPresent, 1u);
    EXPECT_EQ(withId.encoded(), withId.der);
    // a request time of either kind, numbered token first
    Decoded<ASN1C_DVCSRequestInformation, ASN1T_DVCSRequestInformation> timed(
        FromHex("30 14 0A 01 01 18 0F 32 30 32 36 30 31 30 31 31 32 30 30 30 30 5A"));
    ASSERT_EQ(timed.status, 0);
    EXPECT_EQ(timed.value.requestTime.t, T_DVCSTime_genTime);
    EXPECT_EQ(T_DVCSTime_timeStampToken, 1);
    EXPECT_EQ(timed.encoded(), timed.der);

    Decoded<ASN1C_Data, ASN1T_Data> constructed(FromHex("24 03 04 01 61"));
    EXPECT_EQ(constructed.status, ASN1_ERR_BAD_CHOICE);

    ASN1T_Data_certs none;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_Data_certs>(none, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
}

TEST(DvcsTokens, AlternativesAndPathProcessingInput) {
    const Octets cert = vectorFile("cms/cert-rsa.der");
    Decoded<ASN1C_CertEtcToken, ASN1T_CertEtcToken> certificate(tlv(0xA0, Octets(cert.begin() + 4, cert.end())));
    ASSERT_EQ(certificate.status, 0);
    EXPECT_EQ(certificate.value.t, 2u) << "the untagged extension is 1";
    EXPECT_EQ(certificate.value.t, T_CertEtcToken_certificate);
    EXPECT_EQ(certificate.encoded(), certificate.der) << "A0 over the certificate's contents";
    Decoded<ASN1C_CertEtcToken, ASN1T_CertEtcToken> status(FromHex("A5 02 80 00"));
    ASSERT_EQ(status.status, 0);
    EXPECT_EQ(status.value.t, T_CertEtcToken_ocspcertstatus);
    EXPECT_EQ(status.encoded(), status.der) << "A5 around the whole CertStatus";
    Decoded<ASN1C_CertEtcToken, ASN1T_CertEtcToken> extension(FromHex("30 09 06 03 2A 03 04 04 02 05 00"));
    ASSERT_EQ(extension.status, 0);
    EXPECT_EQ(extension.value.t, T_CertEtcToken_extension);
    EXPECT_EQ(T_CertEtcToken_extension, 1);
    Decoded<ASN1C_CertEtcToken, ASN1T_CertEtcToken> ninth(FromHex("A9 00"));
    EXPECT_EQ(ninth.status, ASN1_ERR_BAD_CHOICE);

    const Octets policies = FromHex("30 05 30 03 06 01 00");
    struct Case {
        Octets der;
        unsigned mapping, explicitReqd, anyPolicy;
    } cases[] = {
        {tlv(0x30, policies), 0, 0, 0},
        {tlv(0x30, policies + FromHex("81 01 FF")), 0, 0, 0xFF},
        {tlv(0x30, policies + FromHex("01 01 01 80 01 05")), 1, 5, 0},  // the octets as they came
    };
    for (Case &c : cases) {
        Decoded<ASN1C_PathProcInput, ASN1T_PathProcInput> d(c.der);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.value.inhibitPolicyMapping, c.mapping);
        EXPECT_EQ(d.value.explicitPolicyReqd, c.explicitReqd);
        EXPECT_EQ(d.value.inhibitAnyPolicy, c.anyPolicy);
    }
    Decoded<ASN1C_PathProcInput, ASN1T_PathProcInput> written(tlv(0x30, policies + FromHex("01 01 01 80 01 05")));
    EXPECT_EQ(written.encoded(), tlv(0x30, policies + FromHex("01 01 FF 80 01 FF")));

    // a chain whose first element is a [0] path-processing input: taken as the certificate target
    const Octets path = tlv(0xA0, policies);
    Decoded<ASN1C_TargetEtcChain, ASN1T_TargetEtcChain> chain(tlv(0x30, path));
    ASN1BERDecodeBuffer in(policies.data(), policies.size());
    ASSERT_EQ(in.init(), 0);
    ASN1T_Certificate asCertificate;
    EXPECT_EQ(chain.status,
              asn1D_Certificate(in.getCtxtPtr(), &asCertificate, ASN1IMPL, static_cast<int>(policies.size())));
    EXPECT_NE(chain.status, 0);
}

TEST(DvcsResponse, ErrorNoticeAndCertificationInformation) {
    ASN1T_DVCSResponse r;
    r.t = T_DVCSResponse_dvErrorNote;
    ASN1T_DVCSErrorNotice notice;
    notice.transactionStatus.status = 2;
    r.u.dvErrorNote = &notice;
    Octets out;
    ASSERT_GT(encode<ASN1C_DVCSResponse>(r, &out), 0);
    EXPECT_EQ(out, FromHex("A0 05 30 03 02 01 02"));
    r.t = 3;
    EXPECT_EQ(encode<ASN1C_DVCSResponse>(r, nullptr), ASN1_ERR_BAD_CHOICE);

    // DVCSCertInfo { dvReqInfo, imprint, serial, responseTime } and what follows
    const Octets head = FromHex("30 03 0A 01 01 30 0B 30 07 06 05 2B 0E 03 02 1A 04 00 02 01 05");
    const Octets time = FromHex("18 0F 32 30 32 36 30 31 30 31 31 32 30 30 30 30 5A");
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"the default version left out", tlv(0x30, head + time), 0},
        {"ends after the serial number", tlv(0x30, head), ASN1_ERR_MISSING},
        {"a status where the time belongs", tlv(0x30, head + FromHex("A0 03 02 01 00")), ASN1_ERR_BAD_CHOICE},
        {"a SEQUENCE after the certs: the extensions",
         tlv(0x30, head + time + FromHex("A3 07 30 05 A2 03 02 01 00 30 0B 30 09 06 03 2A 03 04 04 02 05 00")), 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_DVCSCertInfo, ASN1T_DVCSCertInfo> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status) continue;
        EXPECT_STREQ(d.value.version, "1");
        EXPECT_EQ(d.encoded(), c.der);
    }
    Decoded<ASN1C_DVCSCertInfo, ASN1T_DVCSCertInfo> last(cases[3].der);
    EXPECT_EQ(last.value.m.certsPresent, 1u);
    EXPECT_EQ(last.value.m.extensionsPresent, 1u);
}

TEST(DvcsObjects, ContentTypesAndCopies) {
    Octets out;
    ASN1TObjId request = e_dvcsRequest().id;
    ASSERT_GT(encode<ASN1C_ContentType>(request, &out), 0);
    EXPECT_EQ(out, FromHex("06 0B 2A 86 48 86 F7 0D 01 09 10 01 07"));
    EXPECT_EQ(e_dvcsResponse().id, id_ct_DVCSResponseData);
    EXPECT_EQ(id_ct_DVCSRequestData, oid("1.2.840.113549.1.9.16.1.7"));
    EXPECT_EQ(id_aa_dvcs_dvc, oid("1.2.840.113549.1.9.16.2.29"));
    EXPECT_EQ(id_ad_dvcs, oid("1.3.6.1.5.5.7.48.4"));
    EXPECT_EQ(id_kp_dvcs, oid("1.3.6.1.5.5.7.3.10"));

    const Octets der = FromHex("A0 18 30 03 02 01 02 82 11 64 76 63 73 2E 65 78 61 6D 70 6C 65 2E 74 65 73 74");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASSERT_EQ(in.init(), 0);
    e_dvcsResponse object;
    Asn1TObject holder, copy;
    ASSERT_EQ(object.decodeBERType(in.getCtxtPtr(), holder), 0);
    ASN1BEREncodeBuffer home;
    object.copyType(home.getCtxtPtr(), holder, copy);
    auto *src = typed<ASN1T_DVCSResponse>(holder);
    auto *dst = typed<ASN1T_DVCSResponse>(copy);
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(dst->t, T_DVCSResponse_dvErrorNote);
    EXPECT_NE(dst->u.dvErrorNote, src->u.dvErrorNote) << "its own copy";
    EXPECT_EQ(dst->u.dvErrorNote->transactionStatus.status, 2u);
    EXPECT_EQ(dst->u.dvErrorNote->m.transactionIdentifierPresent, 1u);
    xe_setp(home.getCtxtPtr(), nullptr, 0);
    int len = object.encodeBERType(home.getCtxtPtr(), copy);
    ASSERT_EQ(len, static_cast<int>(der.size()));
    EXPECT_EQ(Octets(xe_getp(home.getCtxtPtr()), xe_getp(home.getCtxtPtr()) + len), der);
}

TEST(OpenSslDvcs, SignedRequestsAndResponsesAreTyped) {
    struct Case {
        const char *file;
        bool request;
        ASN1UINT kind;  // the service of a request, the alternative of a response
    } cases[] = {
        {"dvcs-cpd.der", true, ServiceType_cpd},
        {"dvcs-vsd.der", true, ServiceType_vsd},
        {"dvcs-cpkc.der", true, ServiceType_cpkc},
        {"dvcs-certinfo.der", false, T_DVCSResponse_dvCertInfo},
        {"dvcs-error.der", false, T_DVCSResponse_dvErrorNote},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        DecodedContentInfo ci(protocolFile(c.file));
        ASSERT_EQ(ci.status, 0) << ci.failure.status;
        ASN1T_SignedData *sd = signedDataOf(ci.value);
        ASSERT_NE(sd, nullptr);
        const Asn1TObject &content = sd->encapContentInfo.eContentObject;
        if (c.request) {
            EXPECT_EQ(sd->encapContentInfo.eContentType, id_ct_DVCSRequestData);
            auto *req = typed<ASN1T_DVCSRequest>(content);
            ASSERT_NE(req, nullptr);
            EXPECT_EQ(static_cast<ASN1UINT>(req->requestInformation.service), c.kind);
        } else {
            EXPECT_EQ(sd->encapContentInfo.eContentType, id_ct_DVCSResponseData);
            auto *resp = typed<ASN1T_DVCSResponse>(content);
            ASSERT_NE(resp, nullptr);
            EXPECT_EQ(resp->t, c.kind);
        }
        roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(ci.der);
    }

    // the chain of the cpkc request: a certificate, an OCSP response typed down to its basic response,
    // a status, capabilities and the other tokens, and path-processing input
    DecodedContentInfo cpkc(protocolFile("dvcs-cpkc.der"));
    ASSERT_EQ(cpkc.status, 0);
    auto *req = typed<ASN1T_DVCSRequest>(signedDataOf(cpkc.value)->encapContentInfo.eContentObject);
    ASSERT_EQ(req->data.t, T_Data_certs);
    auto &chain = at<ASN1T_TargetEtcChain>(*req->data.u.certs, 0);
    EXPECT_EQ(chain.target.t, T_CertEtcToken_certificate);
    EXPECT_EQ(chain.m.pathProcInputPresent, 1u);
    ASSERT_EQ(chain.m.chainPresent, 1u);
    ASSERT_EQ(chain.chain.count, 8u);
    auto &ocsp = at<ASN1T_CertEtcToken>(chain.chain, 0);
    ASSERT_EQ(ocsp.t, T_CertEtcToken_ocspresponse);
    EXPECT_NE(ocsp.u.ocspresponse->responseBytes.responseObject.decoded, nullptr);
    EXPECT_EQ(at<ASN1T_CertEtcToken>(chain.chain, 1).t, T_CertEtcToken_pkistatus);
    EXPECT_EQ(at<ASN1T_CertEtcToken>(chain.chain, 2).t, T_CertEtcToken_capabilities);
    EXPECT_EQ(at<ASN1T_CertEtcToken>(chain.chain, 2).u.capabilities->count, 2u);

    // the certification information holds all ten components
    DecodedContentInfo info(protocolFile("dvcs-certinfo.der"));
    ASSERT_EQ(info.status, 0);
    auto *resp = typed<ASN1T_DVCSResponse>(signedDataOf(info.value)->encapContentInfo.eContentObject);
    ASN1T_DVCSCertInfo &ci = *resp->u.dvCertInfo;
    EXPECT_STREQ(ci.version, "0x02");
    EXPECT_EQ(ci.m.dvStatusPresent + ci.m.policyPresent + ci.m.reqSignaturePresent + ci.m.certsPresent +
                  ci.m.extensionsPresent,
              5u);
    EXPECT_EQ(ci.reqSignature.count, 1u);
}

// ---- RFC 3029 as an independent reader

// A token's alternative by the RFC's name (which spells two of them "oscp").
std::string tokenName(ASN1UINT t) {
    static const char *const names[] = {"",    "extension",      "certificate", "esscertid",   "pkistatus",
                                        "assertion", "crl", "ocspcertstatus", "oscpcertid",  "oscpresponse",
                                        "capabilities"};
    return t < std::size(names) ? names[t] : "?";
}

std::string infoFacts(const ASN1T_DVCSRequestInformation &info) {
    return "version " + std::to_string(std::stoll(info.version, nullptr, 0)) + "\nservice " +
           std::to_string(info.service) + "\nnonce " + (info.m.noncePresent ? info.nonce : "none") + "\n";
}

std::string tokenFacts(const Asn1RTDList &chains) {
    std::string out = "tokens";
    for (Asn1RTDListNode *n = chains.head; n; n = n->next) {
        const auto &chain = *static_cast<ASN1T_TargetEtcChain *>(n->data);
        out += " " + tokenName(chain.target.t);
        if (chain.m.chainPresent)
            for (Asn1RTDListNode *c = chain.chain.head; c; c = c->next)
                out += " " + tokenName(static_cast<ASN1T_CertEtcToken *>(c->data)->t);
    }
    return out + "\n";
}

TEST(OpenSslDvcs, Rfc3029SchemaReadsOurOctetsAlike) {
    std::vector<std::pair<const char *, Octets>> ders;
    std::vector<std::string> ours;
    for (const char *name : {"dvcs-cpd.der", "dvcs-vsd.der", "dvcs-cpkc.der"}) {
        DecodedContentInfo ci(protocolFile(name));
        ASSERT_EQ(ci.status, 0) << name;
        auto *req = typed<ASN1T_DVCSRequest>(signedDataOf(ci.value)->encapContentInfo.eContentObject);
        ASSERT_NE(req, nullptr);
        static const char *const data[] = {"", "message", "messageImprint", "certs"};
        std::string facts = "der same\n" + infoFacts(req->requestInformation) + "data " + data[req->data.t] + "\n";
        if (req->data.t == T_Data_certs) facts += tokenFacts(*req->data.u.certs);
        ours.push_back(facts);
        Octets der;
        ASSERT_GT(encode<ASN1C_DVCSRequest>(*req, &der), 0);
        ders.emplace_back("dvcsreq", der);
    }
    for (const char *name : {"dvcs-certinfo.der", "dvcs-error.der"}) {
        DecodedContentInfo ci(protocolFile(name));
        ASSERT_EQ(ci.status, 0) << name;
        auto *resp = typed<ASN1T_DVCSResponse>(signedDataOf(ci.value)->encapContentInfo.eContentObject);
        ASSERT_NE(resp, nullptr);
        std::string facts = "der same\n";
        if (resp->t == T_DVCSResponse_dvCertInfo) {
            const ASN1T_DVCSCertInfo &info = *resp->u.dvCertInfo;
            facts += infoFacts(info.dvReqInfo);
            if (info.m.certsPresent) facts += tokenFacts(info.certs);
        } else {
            facts += "error " + std::to_string(resp->u.dvErrorNote->transactionStatus.status) + "\n";
        }
        ours.push_back(facts);
        Octets der;
        ASSERT_GT(encode<ASN1C_DVCSResponse>(*resp, &der), 0);
        ders.emplace_back("dvcsresp", der);
    }

    // a token of each of the ten alternatives on its own: nine taken from the cpkc request's chain, the
    // CertID of an OCSP request put in one here
    DecodedContentInfo cpkc(protocolFile("dvcs-cpkc.der"));
    ASSERT_EQ(cpkc.status, 0);
    auto *req = typed<ASN1T_DVCSRequest>(signedDataOf(cpkc.value)->encapContentInfo.eContentObject);
    auto &chain = at<ASN1T_TargetEtcChain>(*req->data.u.certs, 0);
    std::vector<ASN1T_CertEtcToken *> tokens{&chain.target};
    for (Asn1RTDListNode *n = chain.chain.head; n; n = n->next) tokens.push_back(static_cast<ASN1T_CertEtcToken *>(n->data));
    Decoded<ASN1C_OCSPRequest, ASN1T_OCSPRequest> ocspReq(vectorFile("protocols/ocsp-smime/ocspreq-one-sha1.der"));
    ASSERT_EQ(ocspReq.status, 0);
    ASN1T_CertEtcToken certId;
    certId.t = T_CertEtcToken_ocspcertid;
    certId.u.ocspcertid = at<ASN1T_Request>(ocspReq.value.tbsRequest.requestList, 0).reqCert.u.certID;
    tokens.push_back(&certId);
    std::vector<bool> seen(11);
    for (ASN1T_CertEtcToken *token : tokens) {
        Octets der;
        ASSERT_GT(encode<ASN1C_CertEtcToken>(*token, &der), 0) << tokenName(token->t);
        seen.at(token->t) = true;
        ders.emplace_back("dvcstoken", der);
        ours.push_back("der same\ntoken " + tokenName(token->t) + "\n");
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10) << "every alternative";
    certId.t = 0;  // the CertID belongs to the request

    if (!pyasn1Peer()) return;
    const std::vector<std::string> theirs = pyasn1(ders);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(ders[i].first);
        expectSameFacts(theirs[i], ours[i]);
    }
}

}  // namespace

}  // namespace dvcs_test
