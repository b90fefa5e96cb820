// The OCSP request syntax: the positional rules of its sequences (a DEFAULT version with a presence flag,
// the optional components by their context tags, indefinite lengths), the acceptable-responses array
// against the heap limit, the requests of `openssl ocsp` (tests/vectors/protocols/ocsp-smime) decoded
// and written back byte for byte, read by python3-pyasn1-modules' rfc6960, and a request built here that
// `openssl ocsp` reads and answers.
#include "msg_test_util.h"
#include "pyasn1_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ocsp_request_test {

using namespace asn1data;

namespace {

const char *const kRequests[] = {
    "ocspreq-one-sha1.der",          "ocspreq-one-sha1-nonce.der",     "ocspreq-three-sha1.der",
    "ocspreq-three-sha256-nonce.der", "ocspreq-one-sha256.der",         "ocspreq-one-gost256-nonce.der",
    "ocspreq-signed.der",
};

Octets fixture(const std::string &name) { return vectorFile("protocols/ocsp-smime/" + name); }

const Octets kCertId = FromHex("30 10 30 07 06 05 2B 0E 03 02 1A 04 00 04 00 02 01 05");
const Octets kVersion0 = FromHex("A0 03 02 01 00");
const Octets kNonceExtensions = FromHex("30 0F 30 0D 06 09 2B 06 01 05 05 07 30 01 02 04 00");

Octets requestOf(const Octets &certId) { return tlv(0x30, certId); }

const ASN1TObjId kNonce = oid("1.3.6.1.5.5.7.48.1.2");

// The facts of pyasn1-dump.py's "ocspreq" kind, read off our decoded value.
std::string factsOf(const ASN1T_OCSPRequest &req) {
    const ASN1T_TBSRequest &tbs = req.tbsRequest;
    std::string out = "version " + std::to_string(tbs.m.versionPresent ? tbs.version : 0) + "\n";
    for (Asn1RTDListNode *n = tbs.requestList.head; n; n = n->next) {
        const ASN1T_Request &one = *static_cast<ASN1T_Request *>(n->data);
        EXPECT_EQ(one.reqCert.t, T_ReqCert_certID);
        const ASN1T_CertID &id = *one.reqCert.u.certID;
        out += "certID " + dottedFact(id.hashAlgorithm.algorithm) + " " + hexFact(id.issuerNameHash) + " " +
               hexFact(id.issuerKeyHash) + " " + std::to_string(std::stoull(id.serialNumber, nullptr, 0)) + "\n";
    }
    std::string nonce = "none";
    if (tbs.m.requestExtensionsPresent)
        for (Asn1RTDListNode *n = tbs.requestExtensions.head; n; n = n->next) {
            const ASN1T_Extension &e = *static_cast<ASN1T_Extension *>(n->data);
            if (e.extnID == kNonce) nonce = hexFact(e.extnValue);
        }
    out += "nonce " + nonce + "\n";
    if (req.m.optionalSignaturePresent) {
        const ASN1T_OCSPSignature &sig = req.optionalSignature;
        out += "signature " + dottedFact(sig.signatureAlgorithm.algorithm) + " " + hexFact(sig.signature.data, (sig.signature.numbits + 7) / 8) + "\n";
        out += "certs " + std::to_string(sig.m.certsPresent ? sig.certs.count : 0) + "\n";
    }
    return out;
}

TEST(OcspRequest, PositionalRules) {
    const Octets list = tlv(0x30, requestOf(kCertId));

    // a flagged version of 0 is written before the list; a clear flag writes none
    {
        Decoded<ASN1C_TBSRequest, ASN1T_TBSRequest> plain(tlv(0x30, list));
        ASSERT_EQ(plain.status, 0);
        plain.value.m.versionPresent = 1;
        plain.value.version = 0;
        EXPECT_EQ(plain.encoded(), tlv(0x30, kVersion0 + list));
    }
    struct Case {
        const char *what;
        Octets der;
        int status;
        ASN1UINT version = 0, requestor = 0, extensions = 0, requests = 0;
    } tbs[] = {
        {"no version: the flag stays clear", tlv(0x30, list), 0, 0, 0, 0, 1},
        {"version 0 written out", tlv(0x30, kVersion0 + list), 0, 1, 0, 0, 1},
        {"A1 first: a requestor name, no version", tlv(0x30, FromHex("A1 07 82 05 61 2E 6F 72 67") + list), 0, 0, 1,
         0, 1},
        {"an empty request list", FromHex("30 02 30 00"), 0, 0, 0, 0, 0},
        {"extensions after the list", tlv(0x30, list + tlv(0xA2, kNonceExtensions)), 0, 0, 0, 1, 1},
        {"no list", tlv(0x30, kVersion0), ASN1_ERR_MISSING},
        {"a fifth component", tlv(0x30, list + tlv(0xA2, kNonceExtensions) + FromHex("04 00")), ASN1_ERR_TOO_MANY},
    };
    for (Case &c : tbs) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.der.data(), c.der.size());
        ASN1T_TBSRequest value;
        value.version = 7;  // a decode without the version leaves it as it was
        ASSERT_EQ(decode<ASN1C_TBSRequest>(in, value), c.status);
        if (c.status) continue;
        EXPECT_EQ(value.m.versionPresent, c.version);
        EXPECT_EQ(value.version, c.version ? 0u : 7u);
        EXPECT_EQ(value.m.requestorNamePresent, c.requestor);
        EXPECT_EQ(value.m.requestExtensionsPresent, c.extensions);
        EXPECT_EQ(value.requestList.count, c.requests);
        Octets back;
        ASSERT_GT(encode<ASN1C_TBSRequest>(value, &back), 0);
        EXPECT_EQ(back, c.der);
    }

    // Request: the certificate, then [0] extensions only
    expectDecodes<ASN1C_Request, ASN1T_Request>({
        {"a CertID alone", requestOf(kCertId), 0},
        {"with extensions", tlv(0x30, kCertId + tlv(0xA0, kNonceExtensions)), 0},
        {"a third component", tlv(0x30, kCertId + tlv(0xA0, kNonceExtensions) + FromHex("04 00")), ASN1_ERR_TOO_MANY},
        {"a second component tagged 81", tlv(0x30, kCertId + FromHex("81 00")), ASN1_ERR_TOO_MANY},
        {"a ReqCert tagged A2", tlv(0x30, tlv(0xA2, kCertId)), ASN1_ERR_BAD_CHOICE},
        {"nothing", FromHex("30 00"), ASN1_ERR_MISSING},
    });
    // OCSPSignature: algorithm and signature required, certs [0] of at least one certificate
    const Octets alg = FromHex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"), sig = FromHex("03 02 00 AB");
    expectDecodes<ASN1C_OCSPSignature, ASN1T_OCSPSignature>({
        {"no certificates", tlv(0x30, alg + sig), 0},
        {"one certificate", tlv(0x30, alg + sig + tlv(0xA0, tlv(0x30, vectorFile("cms/cert-rsa.der")))), 0},
        {"an empty certificate list", tlv(0x30, alg + sig + FromHex("A0 02 30 00")), ASN1_ERR_CONSTRAINT},
        {"the algorithm alone", tlv(0x30, alg), ASN1_ERR_MISSING},
    });
}

TEST(OcspRequest, IndefiniteLengths) {
    const Octets der = fixture("ocspreq-one-sha1-nonce.der");
    const std::vector<Octets> parts = elementsOf(der);
    ASSERT_EQ(parts.size(), 1u);
    const Octets tbs = parts[0];

    // the outermost request of indefinite length: the same value; its closing 00 00 are read with it, as
    // every decoder steps over the end-of-contents of a value it matched
    const Octets outer = FromHex("30 80") + tbs + FromHex("00 00");
    ASN1BERDecodeBuffer in(outer.data(), outer.size());
    ASN1T_OCSPRequest value;
    ASSERT_EQ(decode<ASN1C_OCSPRequest>(in, value), 0);
    EXPECT_EQ(in.getCtxtPtr()->buffer.byteIndex, outer.size());
    Octets back;
    ASSERT_GT(encode<ASN1C_OCSPRequest>(value, &back), 0);
    EXPECT_EQ(back, der);

    // nested ones: each decoder steps over the end-of-contents of the values it matched
    Octets inner = FromHex("30 80");
    for (const Octets &part : elementsOf(tbs)) inner = inner + part;
    inner = inner + FromHex("00 00");
    for (const Octets &nested : {tlv(0x30, inner), FromHex("30 80") + inner + FromHex("00 00")}) {
        ASN1BERDecodeBuffer nin(nested.data(), nested.size());
        ASN1T_OCSPRequest again;
        ASSERT_EQ(decode<ASN1C_OCSPRequest>(nin, again), 0);
        Octets rewritten;
        ASSERT_GT(encode<ASN1C_OCSPRequest>(again, &rewritten), 0);
        EXPECT_EQ(rewritten, der);
    }
}

TEST(OcspRequest, AcceptableResponsesWithinTheHeapLimit) {
    // 64 KiB of one-arc identifiers: 21,845 entries of 516 bytes would want about 11 MB
    Octets body;
    for (int i = 0; i < 21845; ++i) body.insert(body.end(), {0x06, 0x01, 0x00});
    const Octets der = tlv(0x30, body);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASSERT_EQ(in.init(), 0);
    rtMemHeapSetLimit(in.getCtxtPtr(), 1 << 20);
    ASN1T_AcceptableResponses value;
    Failure f{};
    const int status = decode<ASN1C_AcceptableResponses>(in, value, &f);
    EXPECT_EQ(status, ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(f.status, ASN1_ERR_NO_MEMORY) << "recorded";
}

TEST(OcspRequest, CopiesByChoiceNumberAndIntoThemselves) {
    // a CHOICE without a value behind its number, or with a number outside its alternatives, copies the
    // number alone
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    for (ASN1UINT t : {ASN1UINT(T_CertStatus_good), ASN1UINT(T_CertStatus_unknown), 7u}) {
        ASN1T_CertStatus from, to;
        from.t = t;
        asn1Copy_CertStatus(ctxt, &from, &to);
        EXPECT_EQ(to.t, t);
        EXPECT_EQ(to.u.revoked, nullptr) << t;
    }
    ASN1T_ReqCert outside, copied;
    outside.t = 4;
    asn1Copy_ReqCert(ctxt, &outside, &copied);
    EXPECT_EQ(copied.t, 4u);
    EXPECT_EQ(copied.u.certID, nullptr);

    // a request copied into itself is unchanged; the list assignment replaces a list that held elements
    Decoded<ASN1C_OCSPRequest, ASN1T_OCSPRequest> three(fixture("ocspreq-three-sha1.der"));
    ASSERT_EQ(three.status, 0);
    asn1Copy_OCSPRequest(three.in.getCtxtPtr(), &three.value, &three.value);
    EXPECT_EQ(three.encoded(), three.der);
    ASN1T__SeqOfRequest target;
    ASN1C__SeqOfRequest into(home, target);
    appendNew<ASN1T_Request>(ctxt, target);
    ASN1C__SeqOfRequest from(three.in, three.value.tbsRequest.requestList);
    into = from;
    ASSERT_EQ(target.count, 3u);
    for (unsigned i = 0; i < 3; ++i) {
        Octets a, b;
        ASSERT_GT(encode<ASN1C_Request>(at<ASN1T_Request>(target, i), &a), 0);
        ASSERT_GT(encode<ASN1C_Request>(at<ASN1T_Request>(three.value.tbsRequest.requestList, i), &b), 0);
        EXPECT_EQ(a, b) << i;
    }
}

TEST(OpenSslOcspRequest, FixturesDecodeAndWriteBack) {
    std::vector<Octets> ders;
    std::vector<std::string> ours;
    struct Expect {
        unsigned requests;
        bool nonce, signature;
        const char *hash;
    } expect[] = {
        {1, false, false, "1.3.14.3.2.26"},          {1, true, false, "1.3.14.3.2.26"},
        {3, false, false, "1.3.14.3.2.26"},          {3, true, false, "2.16.840.1.101.3.4.2.1"},
        {1, false, false, "2.16.840.1.101.3.4.2.1"}, {1, true, false, "1.2.643.7.1.1.2.2"},
        {2, true, true, "1.3.14.3.2.26"},
    };
    for (size_t i = 0; i < std::size(kRequests); ++i) {
        SCOPED_TRACE(kRequests[i]);
        Decoded<ASN1C_OCSPRequest, ASN1T_OCSPRequest> d(fixture(kRequests[i]));
        ASSERT_EQ(d.status, 0) << d.failure.status;
        const ASN1T_TBSRequest &tbs = d.value.tbsRequest;
        EXPECT_EQ(tbs.requestList.count, expect[i].requests);
        EXPECT_EQ(tbs.m.requestExtensionsPresent, expect[i].nonce ? 1u : 0u);
        EXPECT_EQ(d.value.m.optionalSignaturePresent, expect[i].signature ? 1u : 0u);
        const std::string facts = factsOf(d.value);
        EXPECT_NE(facts.find(std::string("certID ") + expect[i].hash + " "), std::string::npos) << facts;
        if (expect[i].signature) {
            EXPECT_EQ(d.value.optionalSignature.certs.count, 2u) << "the signer's and the other";
        }
        roundTrip<ASN1C_OCSPRequest, ASN1T_OCSPRequest>(d.der);
        ders.push_back(d.encoded());
        ours.push_back(facts);
    }
    if (!pyasn1Peer()) return;
    const std::vector<std::string> theirs = pyasn1("ocspreq", ders);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << kRequests[i];
}

TEST(OpenSslOcspRequest, BadInputNeverCrashes) {
    for (const char *name : kRequests) {
        SCOPED_TRACE(name);
        const Octets der = fixture(name);
        std::vector<Octets> bad;
        for (size_t n = 1; n < der.size(); n += (n < 64 ? 1 : 37)) bad.emplace_back(der.begin(), der.begin() + n);
        Octets longer = der;
        longer[2] = static_cast<ASN1OCTET>(longer[2] + 1);  // the outer length one past the end (long form)
        bad.push_back(longer);
        for (ASN1OCTET tag : {0x31, 0xA0, 0x04}) {
            Octets wrong = der;
            wrong[0] = tag;
            bad.push_back(wrong);
        }
        for (const Octets &b : bad) {
            Decoded<ASN1C_OCSPRequest, ASN1T_OCSPRequest> d(b);
            EXPECT_LT(d.status, 0) << b.size();
        }
    }
}

// A request built here: two CertIDs of the fixtures' CA and a nonce; `openssl ocsp` prints them and
// answers it from the CA's index with the same CertIDs.
TEST(OpenSslOcspRequest, BuiltRequestIsReadAndAnswered) {
    if (!opensslPeer()) return;
    Decoded<ASN1C_OCSPRequest, ASN1T_OCSPRequest> three(fixture("ocspreq-three-sha1.der"));
    ASSERT_EQ(three.status, 0);
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    ASN1T_OCSPRequest req;
    for (unsigned i : {0u, 1u}) {  // the good one and the revoked one
        auto &one = appendNew<ASN1T_Request>(ctxt, req.tbsRequest.requestList);
        one.reqCert.t = T_ReqCert_certID;
        one.reqCert.u.certID = heapNew<ASN1T_CertID>(ctxt);
        asn1Copy_CertID(ctxt, at<ASN1T_Request>(three.value.tbsRequest.requestList, i).reqCert.u.certID,
                        one.reqCert.u.certID);
    }
    const Octets nonce = FromHex("04 08 01 02 03 04 05 06 07 08");
    auto &ext = appendNew<ASN1T_Extension>(ctxt, req.tbsRequest.requestExtensions);
    ext.extnID = kNonce;
    ext.extnValue.numocts = static_cast<ASN1UINT>(nonce.size());
    ext.extnValue.data = nonce.data();
    req.tbsRequest.m.requestExtensionsPresent = 1;
    Octets ours;
    ASSERT_GT(encode<ASN1C_OCSPRequest>(req, &ours), 0);

    TempDir dir;
    const std::string in = (dir.path / "req.der").string(), resp = (dir.path / "resp.der").string();
    writeFile(in, ours);
    const std::string text = capture("openssl ocsp -reqin " + in + " -req_text -noverify 2>&1");
    EXPECT_NE(text.find("Serial Number: 2000"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 2001"), std::string::npos) << text;
    EXPECT_NE(text.find("0408010203040506070"), std::string::npos) << text;  // the nonce's value, as printed

    const std::string folder = std::string(ZT_TEST_VECTORS) + "/protocols/ocsp-smime/";
    ASSERT_TRUE(run("openssl ocsp -index " + folder + "index.txt -CA " + folder + "ca.pem -rsigner " + folder +
                    "ca.pem -rkey " + folder + "ca.key -ndays 1 -reqin " + in + " -respout " + resp));
    Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> answer(readFile(resp));
    ASSERT_EQ(answer.status, 0);
    auto *basic = typed<ASN1T_BasicOCSPResponse>(answer.value.responseBytes.responseObject);
    ASSERT_NE(basic, nullptr);
    const Asn1RTDList &responses = basic->tbsResponseData.responses;
    ASSERT_EQ(responses.count, 2u);
    const ASN1UINT statuses[] = {T_CertStatus_good, T_CertStatus_revoked};
    for (unsigned i : {0u, 1u}) {
        auto &single = at<ASN1T_SingleResponse>(responses, i);
        ASSERT_EQ(single.reqCert.t, T_ReqCert_certID);
        Octets theirs, asked;
        ASSERT_GT(encode<ASN1C_CertID>(*single.reqCert.u.certID, &theirs), 0);
        ASSERT_GT(encode<ASN1C_CertID>(*at<ASN1T_Request>(req.tbsRequest.requestList, i).reqCert.u.certID, &asked), 0);
        EXPECT_EQ(theirs, asked) << i;
        EXPECT_EQ(single.certStatus.t, statuses[i]) << i;
    }
}

}  // namespace

}  // namespace ocsp_request_test
