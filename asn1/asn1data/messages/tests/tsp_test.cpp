// The time-stamp protocol module: the accuracy's bounds, the optional and DEFAULT components of the
// time-stamp information, request, response and Authenticode request, and the queries and replies of
// `openssl ts` (tests/vectors/protocols), whose tokens carry their time-stamp information typed with
// the values OpenSSL prints, written back byte for byte; a request built here is OpenSSL's own and is
// answered by it.
#include "msg_test_util.h"
#include "pyasn1_peer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace tsp_test {

using namespace asn1data;

namespace {

Octets protocolFile(const std::string &name) { return vectorFile("protocols/" + name); }

TEST(Accuracy, BoundsOfMillisAndMicros) {
    ASN1T_Accuracy a;
    a.m.secondsPresent = a.m.millisPresent = 1;
    a.seconds = 1;
    a.millis = 500;
    Octets out;
    ASSERT_GT(encode<ASN1C_Accuracy>(a, &out), 0);
    EXPECT_EQ(out, FromHex("30 07 02 01 01 80 02 01 F4"));
    Decoded<ASN1C_Accuracy, ASN1T_Accuracy> back(out);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.value.m.secondsPresent + back.value.m.millisPresent + back.value.m.microsPresent, 2u);

    struct Case {
        bool millisPresent;
        ASN1USINT millis;
        bool microsPresent;
        ASN1USINT micros;
        int status;
        const char *path;
        int64_t value;
    } encodes[] = {
        {true, 999, true, 1, 0, "", 0},
        {true, 0, false, 0, ASN1_ERR_CONSTRAINT, "pvalue->millis", 0},
        {true, 1000, false, 0, ASN1_ERR_CONSTRAINT, "pvalue->millis", 1000},
        {false, 0, true, 1000, ASN1_ERR_CONSTRAINT, "pvalue->micros", 1000},
        {true, 1000, true, 0, ASN1_ERR_CONSTRAINT, "pvalue->micros", 0},  // micros, written first, is checked first
    };
    for (const Case &c : encodes) {
        ASN1T_Accuracy v;
        v.m.millisPresent = c.millisPresent;
        v.millis = c.millis;
        v.m.microsPresent = c.microsPresent;
        v.micros = c.micros;
        Failure f{};
        int len = encode<ASN1C_Accuracy>(v, nullptr, &f);
        if (c.status == 0) {
            EXPECT_GT(len, 0);
            continue;
        }
        EXPECT_EQ(len, c.status);
        EXPECT_EQ(f.path, c.path);
        EXPECT_EQ(f.value, c.value);
    }
    struct Decode {
        const char *der;
        int status;
        unsigned bits;  // seconds, millis, micros from bit 0
    } decodes[] = {
        {"30 03 80 01 00", ASN1_ERR_CONSTRAINT, 0},
        {"30 04 80 02 03 E8", ASN1_ERR_CONSTRAINT, 0},
        {"30 04 81 02 03 E8", ASN1_ERR_CONSTRAINT, 0},
        {"30 03 02 01 00", 0, 1},
        {"30 00", 0, 0},
        {"30 06 81 01 01 80 01 01", ASN1_ERR_TOO_MANY, 0},  // out of order
    };
    for (const Decode &c : decodes) {
        Decoded<ASN1C_Accuracy, ASN1T_Accuracy> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status) << c.der;
        if (c.status == 0) {
            EXPECT_EQ(d.value.m.secondsPresent | d.value.m.millisPresent << 1 | d.value.m.microsPresent << 2, c.bits);
            EXPECT_EQ(d.encoded(), FromHex(c.der));
        }
    }
}

// TSTInfo { version, policy 1.2.3, imprint (SHA-1 of nothing, no parameters), serial 5, genTime } and
// the given components after them.
Octets tstInfo(const char *after, const char *version = "02 01 01") {
    return tlv(0x30, FromHex(version) +
                         FromHex("06 02 2A 03 30 1F 30 07 06 05 2B 0E 03 02 1A 04 14 DA 39 A3 EE 5E 6B 4B 0D 32 55 "
                                 "BF EF 95 60 18 90 AF D8 07 09 02 01 05 18 0F 32 30 32 36 30 31 30 31 31 32 30 30 "
                                 "30 30 5A") +
                         FromHex(after));
}

TEST(TstInfo, OptionalAndDefaultComponents) {
    struct Case {
        const char *what;
        Octets der;
        int status;
        int ordering;  // -1: not checked
        bool rewrites;
    } cases[] = {
        {"ordering FALSE is not written", tstInfo(""), 0, 0, true},
        {"an explicit FALSE", tstInfo("01 01 00"), 0, 0, false},
        {"TRUE", tstInfo("01 01 FF"), 0, 1, true},
        {"version 2", tstInfo("", "02 01 02"), 0, -1, true},
        {"accuracy, ordering, nonce, tsa and extensions",
         tstInfo("30 03 02 01 01 01 01 FF 02 01 07 A0 10 A4 0E 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61 A1 0B 30 09 "
                 "06 03 2A 03 04 04 02 05 00"),
         0, 1, true},
        {"a primitive [0] taken as the tsa", tstInfo("80 04 82 02 61 62"), 0, -1, false},
        {"nonce before accuracy", tstInfo("02 01 07 30 03 02 01 01"), ASN1_ERR_TOO_MANY, -1, false},
        {"empty extensions", tstInfo("A1 00"), ASN1_ERR_CONSTRAINT, -1, false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_TSTInfo, ASN1T_TSTInfo> d(c.der);
        EXPECT_EQ(d.status, c.status) << d.failure.status;
        if (c.status != 0) continue;
        if (c.ordering >= 0) {
            EXPECT_EQ(d.value.ordering, c.ordering);
        }
        if (c.rewrites) {
            EXPECT_EQ(d.encoded(), c.der);
        }
    }
    Decoded<ASN1C_TSTInfo, ASN1T_TSTInfo> tsa(tstInfo("80 04 82 02 61 62"));
    EXPECT_EQ(tsa.encoded(), tstInfo("A0 04 82 02 61 62")) << "written under a constructed [0]";

    // a TSTInfo that ends after its serial number
    Octets full = tstInfo("");
    Octets shortened = tlv(0x30, Octets(full.begin() + 2, full.end() - 17));
    Decoded<ASN1C_TSTInfo, ASN1T_TSTInfo> ended(shortened);
    EXPECT_EQ(ended.status, ASN1_ERR_MISSING);

    // indefinite outer length
    Octets ber = FromHex("30 80") + Octets(full.begin() + 2, full.end()) + FromHex("00 00");
    Decoded<ASN1C_TSTInfo, ASN1T_TSTInfo> indefinite(ber);
    ASSERT_EQ(indefinite.status, 0);
    EXPECT_EQ(indefinite.encoded(), full);
}

TEST(TstInfo, MissingTextsAndEmptyExtensionsFailToEncode) {
    Decoded<ASN1C_TSTInfo, ASN1T_TSTInfo> d(tstInfo(""));
    ASSERT_EQ(d.status, 0);
    Failure f{};
    const char *serial = d.value.serialNumber;
    d.value.serialNumber = nullptr;
    EXPECT_EQ(encode<ASN1C_TSTInfo>(d.value, nullptr, &f), ASN1_ERR_BAD_ELEMENT);
    d.value.serialNumber = serial;
    d.value.genTime = nullptr;  // the runtime's status for a text member in use without its text
    EXPECT_EQ(encode<ASN1C_TSTInfo>(d.value, nullptr, &f), ASN1_ERR_BAD_VALUE);
    d.value.genTime = "20260101120000Z";
    d.value.m.extensionsPresent = 1;
    EXPECT_EQ(encode<ASN1C_TSTInfo>(d.value, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);
}

TEST(TimeStampMessages, RequestResponseAndAuthenticodeRequest) {
    const Octets imprint =
        FromHex("30 1F 30 07 06 05 2B 0E 03 02 1A 04 14 DA 39 A3 EE 5E 6B 4B 0D 32 55 BF EF 95 60 18 90 AF D8 07 09");
    Decoded<ASN1C_TimeStampReq, ASN1T_TimeStampReq> plain(tlv(0x30, FromHex("02 01 01") + imprint));
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.value.certReq, 0);
    EXPECT_EQ(plain.encoded(), plain.der);
    Decoded<ASN1C_TimeStampReq, ASN1T_TimeStampReq> extended(
        tlv(0x30, FromHex("02 01 01") + imprint + FromHex("01 01 FF A0 0B 30 09 06 03 2A 03 04 04 02 05 00")));
    ASSERT_EQ(extended.status, 0);
    EXPECT_EQ(extended.value.m.extensionsPresent, 1u);
    EXPECT_EQ(extended.value.certReq, 1);
    EXPECT_EQ(extended.encoded(), extended.der);

    Decoded<ASN1C_TimeStampResp, ASN1T_TimeStampResp> statusOnly(FromHex("30 05 30 03 02 01 00"));
    ASSERT_EQ(statusOnly.status, 0);
    EXPECT_EQ(statusOnly.value.m.timeStampTokenPresent, 0u);
    Decoded<ASN1C_TimeStampResp, ASN1T_TimeStampResp> surplus(FromHex("30 07 30 03 02 01 00 04 00"));
    EXPECT_EQ(surplus.status, ASN1_ERR_TOO_MANY);

    // Authenticode: no attributes; then attributes written in DER order; then a flagged empty set
    const Octets dataInfo = FromHex("30 11 06 09 2A 86 48 86 F7 0D 01 07 01 A0 04 04 02 61 62");
    Decoded<ASN1C_TimeStampAuthenticodeRequest, ASN1T_TimeStampAuthenticodeRequest> bare(
        tlv(0x30, FromHex("06 0A 2B 06 01 04 01 82 37 03 02 01") + dataInfo));
    ASSERT_EQ(bare.status, 0);
    EXPECT_EQ(bare.value.m.attributesPresent, 0u);
    EXPECT_EQ(bare.value.content.contentType, id_data);
    EXPECT_EQ(bare.encoded(), bare.der);
    const Octets second = FromHex("30 0A 06 03 2A 03 05 31 03 02 01 02"),
                 first = FromHex("30 0A 06 03 2A 03 04 31 03 02 01 01");
    Decoded<ASN1C_TimeStampAuthenticodeRequest, ASN1T_TimeStampAuthenticodeRequest> attrs(
        tlv(0x30, FromHex("06 0A 2B 06 01 04 01 82 37 03 02 01") + tlv(0x31, second + first) + dataInfo));
    ASSERT_EQ(attrs.status, 0);
    EXPECT_EQ(attrs.encoded(),
              tlv(0x30, FromHex("06 0A 2B 06 01 04 01 82 37 03 02 01") + tlv(0x31, first + second) + dataInfo));
    bare.value.m.attributesPresent = 1;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_TimeStampAuthenticodeRequest>(bare.value, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
}

TEST(TimeStampMessages, CopiesOfBoundValues) {
    Decoded<ASN1C_TSTInfo, ASN1T_TSTInfo> d(tstInfo("30 03 02 01 01"));
    ASSERT_EQ(d.status, 0);
    ASN1C_TSTInfo ctl(d.in, d.value);
    EXPECT_EQ(ctl.getCopy(&d.value), &d.value) << "the bound value itself";
    asn1Copy_TSTInfo(d.in.getCtxtPtr(), &d.value, &d.value);
    EXPECT_EQ(d.encoded(), d.der);
    ASN1T_TSTInfo *copy = ctl.getCopy();  // on the context's heap, holding the context
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->genTime, d.value.genTime);
    const unsigned refs = copy->mpContext->getRefCount();
    {
        ASN1T_TSTInfo shallow(*copy);  // member-wise: the same texts and one more reference
        EXPECT_EQ(shallow.genTime, copy->genTime);
        EXPECT_EQ(copy->mpContext->getRefCount(), refs + 1);
        Octets out;
        ASSERT_GT(encode<ASN1C_TSTInfo>(shallow, &out), 0);
        EXPECT_EQ(out, d.der);
    }
}

// ---- OpenSSL's queries and replies

// The value after "<label>: " in OpenSSL's text of a reply.
std::string field(const std::string &text, const std::string &label) {
    size_t at = text.find("\n" + label + ": ");
    if (at == std::string::npos) return "";
    at += label.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

// OpenSSL prints integers as unsigned hexadecimal; the runtime's text is two's complement.
bool sameInteger(const char *ours, const std::string &printed) {
    return printed.rfind("0x", 0) == 0 && rtBigIntStrCompare(ours, ("0x0" + printed.substr(2)).c_str()) == 0;
}

// "Dec 15 10:30:38 2026 GMT" as a GeneralizedTime text.
std::string generalizedTime(const std::string &printed) {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {};
    int day = 0, hour = 0, minute = 0, second = 0, year = 0;
    if (sscanf(printed.c_str(), "%3s %d %d:%d:%d %d", month, &day, &hour, &minute, &second, &year) != 6) return "";
    int m = 0;
    while (m < 12 && std::string(months[m]) != month) ++m;
    char out[32];
    snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02dZ", year, m + 1, day, hour, minute, second);
    return out;
}

TEST(OpenSslTimeStamps, QueriesRoundTrip) {
    for (const char *name :
         {"tsq-cert.der", "tsq-plain.der", "tsq-nononce.der", "tsq-policy.der", "tsq-badpolicy.der"}) {
        SCOPED_TRACE(name);
        Decoded<ASN1C_TimeStampReq, ASN1T_TimeStampReq> q(protocolFile(name));
        ASSERT_EQ(q.status, 0);
        EXPECT_EQ(q.value.certReq, std::string(name) == "tsq-cert.der");
        EXPECT_EQ(q.value.m.noncePresent, std::string(name) != "tsq-nononce.der");
        EXPECT_EQ(q.value.m.reqPolicyPresent, std::string(name).find("policy") != std::string::npos);
        roundTrip<ASN1C_TimeStampReq, ASN1T_TimeStampReq>(q.der);
    }
}

TEST(OpenSslTimeStamps, RepliesCarryTheTstInfoOpenSslPrints) {
    const bool peer = opensslPeer();
    struct Case {
        const char *file;
        ASN1UINT status;
        bool token, nonce;
    } cases[] = {
        {"tsr-granted.der", 0, true, true},
        {"tsr-nononce.der", 0, true, false},
        {"tsr-rejected.der", 2, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Decoded<ASN1C_TimeStampResp, ASN1T_TimeStampResp> r(protocolFile(c.file));
        ASSERT_EQ(r.status, 0) << r.failure.status;
        EXPECT_EQ(r.value.status.status, c.status);
        EXPECT_EQ(r.value.m.timeStampTokenPresent, c.token);
        roundTrip<ASN1C_TimeStampResp, ASN1T_TimeStampResp>(r.der);
        if (!c.token) {  // the rejection: unacceptedPolicy (bit 15) with a text
            EXPECT_EQ(r.value.status.m.failInfoPresent, 1u);
            EXPECT_EQ(rtTestBit(r.value.status.failInfo.data, r.value.status.failInfo.numbits, 15), 1);
            EXPECT_EQ(r.value.status.m.statusStringPresent, 1u);
            continue;
        }
        ASN1T_SignedData *sd = signedDataOf(r.value.timeStampToken);
        ASSERT_NE(sd, nullptr);
        EXPECT_EQ(sd->encapContentInfo.eContentType, id_ct_TSTInfo);
        auto *tst = typed<ASN1T_TSTInfo>(sd->encapContentInfo.eContentObject);
        ASSERT_NE(tst, nullptr) << "typed through e_tstInfo";
        EXPECT_EQ(tst->m.noncePresent, c.nonce);
        if (!peer) continue;
        const std::string text = capture("openssl ts -reply -text -in " + std::string(ZT_TEST_VECTORS) + "/protocols/" +
                                         c.file + " 2>/dev/null");
        EXPECT_TRUE(sameInteger(tst->serialNumber, field(text, "Serial number"))) << tst->serialNumber;
        EXPECT_EQ(std::string(tst->genTime), generalizedTime(field(text, "Time stamp")));
        char policy[64];
        EXPECT_EQ(field(text, "Policy OID"), rtOidToStr(tst->policy.numids, tst->policy.subid, policy, sizeof policy));
        char accuracy[96];
        snprintf(accuracy, sizeof accuracy, "0x%02X seconds, 0x%04X millis, 0x%02X micros", tst->accuracy.seconds,
                 tst->accuracy.millis, tst->accuracy.micros);
        EXPECT_EQ(field(text, "Accuracy"), accuracy);
        if (c.nonce) {
            EXPECT_TRUE(sameInteger(tst->nonce, field(text, "Nonce"))) << tst->nonce;
        }
    }
}

std::string imprintFacts(const ASN1T_MessageImprint &imprint, const ASN1TObjId *policy) {
    return "imprint " + dottedFact(imprint.hashAlgorithm.algorithm) + " " + hexFact(imprint.hashedMessage) + "\npolicy " +
           (policy ? dottedFact(*policy) : "none") + "\n";
}

// OpenSSL's queries and replies as our codecs write them again, read by rfc3161 of python3-pyasn1-modules.
TEST(OpenSslTimeStamps, ReencodingsReadAlikeInRfc3161) {
    std::vector<std::pair<const char *, Octets>> ders;
    std::vector<std::string> ours;
    for (const char *name :
         {"tsq-cert.der", "tsq-plain.der", "tsq-nononce.der", "tsq-policy.der", "tsq-badpolicy.der"}) {
        Decoded<ASN1C_TimeStampReq, ASN1T_TimeStampReq> q(protocolFile(name));
        ASSERT_EQ(q.status, 0) << name;
        const ASN1T_TimeStampReq &v = q.value;
        ours.push_back(imprintFacts(v.messageImprint, v.m.reqPolicyPresent ? &v.reqPolicy : nullptr) + "nonce " +
                       (v.m.noncePresent ? v.nonce : "none") + "\ncertReq " + std::to_string(v.certReq ? 1 : 0) +
                       "\n");
        ders.emplace_back("tsq", q.encoded());
    }
    for (const char *name : {"tsr-granted.der", "tsr-nononce.der", "tsr-rejected.der"}) {
        Decoded<ASN1C_TimeStampResp, ASN1T_TimeStampResp> r(protocolFile(name));
        ASSERT_EQ(r.status, 0) << name;
        std::string facts = "status " + std::to_string(r.value.status.status) + "\n";
        if (r.value.m.timeStampTokenPresent) {
            auto *tst = typed<ASN1T_TSTInfo>(signedDataOf(r.value.timeStampToken)->encapContentInfo.eContentObject);
            ASSERT_NE(tst, nullptr);
            facts += imprintFacts(tst->messageImprint, &tst->policy) + "serial " + tst->serialNumber + "\ntime " +
                     tst->genTime + "\naccuracy ";
            const ASN1T_Accuracy &acc = tst->accuracy;
            facts += tst->m.accuracyPresent ? std::to_string(acc.m.secondsPresent ? acc.seconds : 0) + " " +
                                                  std::to_string(acc.m.millisPresent ? acc.millis : 0) + " " +
                                                  std::to_string(acc.m.microsPresent ? acc.micros : 0)
                                            : std::string("none");
            facts += std::string("\nnonce ") + (tst->m.noncePresent ? tst->nonce : "none") + "\n";
        }
        ours.push_back(facts);
        ders.emplace_back("tsr", r.encoded());
    }
    if (!pyasn1Peer()) return;
    const std::vector<std::string> theirs = pyasn1(ders);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameFacts(theirs[i], ours[i]);
    }
}

TEST(OpenSslTimeStamps, RequestBuiltHereIsOpenSslsAndItsAuthorityAnswersIt) {
    const Octets fixture = protocolFile("tsq-cert.der");
    Decoded<ASN1C_TimeStampReq, ASN1T_TimeStampReq> theirs(fixture);
    ASSERT_EQ(theirs.status, 0);

    const std::string message = "Protocol fixture content\n";
    Octets digest(32);
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    static const ASN1OCTET null[] = {0x05, 0x00};
    ASN1T_TimeStampReq ours;
    ours.messageImprint.hashAlgorithm.algorithm = oid("2.16.840.1.101.3.4.2.1");
    ours.messageImprint.hashAlgorithm.m.parametersPresent = 1;
    ours.messageImprint.hashAlgorithm.parameters.numocts = sizeof null;
    ours.messageImprint.hashAlgorithm.parameters.data = null;
    ours.messageImprint.hashedMessage = ASN1TDynOctStr(32, digest.data());
    ours.m.noncePresent = 1;
    ours.nonce = theirs.value.nonce;  // the same nonce
    ours.certReq = 1;
    ours.version = "0x01";
    Octets der;
    ASSERT_GT(encode<ASN1C_TimeStampReq>(ours, &der), 0);
    EXPECT_EQ(der, fixture);

    if (!opensslPeer()) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    for (const char *file : {"tsa.cnf", "tsa.key", "tsa.pem"}) writeFile(dir.path / file, protocolFile(file));
    writeFile(dir.path / "tsaserial", {'0', '1', '\n'});
    writeFile(dir.path / "ours.tsq", der);
    const std::string in = "cd " + dir.path.string() + " && ";
    ASSERT_TRUE(run(in + "openssl ts -reply -config tsa.cnf -queryfile ours.tsq -out reply.tsr"));
    const std::string text = capture(in + "openssl ts -reply -text -in reply.tsr 2>/dev/null");
    EXPECT_EQ(field(text, "Status"), "Granted.");
    Decoded<ASN1C_TimeStampResp, ASN1T_TimeStampResp> reply(readFile((dir.path / "reply.tsr").string()));
    ASSERT_EQ(reply.status, 0);
    auto *tst = typed<ASN1T_TSTInfo>(signedDataOf(reply.value.timeStampToken)->encapContentInfo.eContentObject);
    ASSERT_NE(tst, nullptr);
    EXPECT_EQ(rtBigIntStrCompare(tst->nonce, ours.nonce), 0);
    EXPECT_EQ(octetsOf(tst->messageImprint.hashedMessage), digest);
}

}  // namespace

}  // namespace tsp_test
