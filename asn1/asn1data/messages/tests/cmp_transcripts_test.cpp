// The messages of `openssl cmp` transcripts read and written back byte for byte; what
// python3-pyasn1-modules reads in our encodings; the password-based MAC over our DER of the protected
// part against the messages' protection; a whole message inside an OCSP extension; truncated, lengthened
// and retagged messages; the information-value set made once under a race.
#include "asn1data/cmp.h"
#include "asn1data/cmpmembers.h"
#include "asn1data/ocsp.h"
#include "msg_test_util.h"
#include "pyasn1_peer.h"

#include <gtest/gtest.h>
#include <openssl/crmf.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace cmp_transcripts_test {

using namespace asn1data;

namespace {

// The body alternatives by number, as RFC 4210's module names them (python3-pyasn1-modules 0.2.8
// calls genp "gen").
const char *const kBodies[] = {"",     "ir",     "ip",      "cr",     "cp",   "p10cr", "popdecc", "popdecr", "kur",
                               "kup",  "krr",    "krp",     "rr",     "rp",   "ccr",   "ccp",     "ckuann",  "cann",
                               "rann", "crlann", "pkiconf", "nested", "genm", "gen",   "error"};

struct Message {
    const char *file;
    unsigned body;  // the alternative's number; 0: a body of RFC 4210 that the first version lacks
};

const Message kTranscripts[] = {
    {"ir-ir", 1},       {"ir-certconf", 0},  {"ir-ip", 2},        {"ir-pkiconf", 20},     {"cr-cr", 3},
    {"cr-cp", 4},       {"kur-kur", 8},      {"kur-kup", 9},      {"p10cr-p10cr", 5},     {"p10cr-cp", 4},
    {"rr-rr", 12},      {"rr-rp", 13},       {"genm-genm", 22},   {"genm-genp", 23},      {"implicit-ir", 1},
    {"implicit-ip", 2}, {"poll-ir", 1},      {"poll-pollreq", 0}, {"poll-ip-waiting", 2}, {"poll-ip", 2},
    {"error-ir", 1},    {"error-error", 24}, {"rejected-ir", 1},  {"rejected-ip", 2},
};

Octets transcript(const char *name) { return vectorFile(std::string("protocols/cmp/") + name + ".der"); }

using DecodedMessage = Decoded<ASN1C_PKIMessage, ASN1T_PKIMessage>;

std::string hexOf(const ASN1TDynOctStr &s, bool present) {
    if (!present) return "none";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (ASN1UINT i = 0; i < s.numocts; ++i) {
        out += digits[s.data[i] >> 4];
        out += digits[s.data[i] & 15];
    }
    return out;
}

// The facts pyasn1-dump.py prints for a message, from our decoded value.
std::string factsOf(const ASN1T_PKIMessage &m) {
    const ASN1T_PKIHeader &h = m.header;
    return std::string("body ") + kBodies[m.body.t] + "\npvno " + std::to_string(h.pvno) + "\ntid " +
           hexOf(h.transactionID, h.m.transactionIDPresent) + "\nsnonce " +
           hexOf(h.senderNonce, h.m.senderNoncePresent) + "\nrnonce " + hexOf(h.recipNonce, h.m.recipNoncePresent) +
           "\n";
}

const ASN1TObjId kPasswordBasedMac = oid("1.2.840.113533.7.66.13");

// The password-based MAC of the transcripts' secret over der, with the parameters the protection
// algorithm carries, computed by libcrypto.
Octets passwordMac(const ASN1T_AlgorithmIdentifier &alg, const Octets &der) {
    const unsigned char *p = alg.parameters.data;
    OSSL_CRMF_PBMPARAMETER *params = d2i_OSSL_CRMF_PBMPARAMETER(nullptr, &p, static_cast<long>(alg.parameters.numocts));
    EXPECT_NE(params, nullptr);
    if (!params) return {};
    static const char secret[] = "transcript-secret";
    unsigned char *mac = nullptr;
    size_t macLen = 0;
    const int ok = OSSL_CRMF_pbm_new(nullptr, nullptr, params, der.data(), der.size(),
                                     reinterpret_cast<const unsigned char *>(secret), sizeof secret - 1, &mac, &macLen);
    OSSL_CRMF_PBMPARAMETER_free(params);
    EXPECT_EQ(ok, 1);
    Octets out(mac, mac + macLen);
    OPENSSL_free(mac);
    return out;
}

}  // namespace

TEST(CmpTranscripts, EveryMessageReadAndWrittenBackAndReadByPyasn1) {
    std::vector<Octets> ours;
    std::vector<std::string> facts;
    for (const Message &t : kTranscripts) {
        SCOPED_TRACE(t.file);
        DecodedMessage d(transcript(t.file));
        if (t.body == 0) {
            EXPECT_EQ(d.status, ASN1_ERR_BAD_CHOICE) << "RFC 4210's bodies are no alternative";
            EXPECT_EQ(d.failure.status, ASN1_ERR_BAD_CHOICE);
            continue;
        }
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.value.body.t, t.body);
        EXPECT_EQ(d.value.header.pvno, 2u);
        EXPECT_TRUE(d.value.m.protectionPresent);
        const Octets again = d.encoded();
        EXPECT_EQ(again, d.der);
        // python3-pyasn1-modules 0.2.8 takes the CertId issuer's directory name [4] as implicit: it reads
        // the revocation answer's revCerts of OpenSSL's own message no better than ours
        if (t.body == 13) continue;
        ours.push_back(again);
        facts.push_back(factsOf(d.value));
    }
    if (!pyasn1Peer()) GTEST_SKIP() << "python3-pyasn1-modules not installed";
    EXPECT_EQ(pyasn1("cmp", ours), facts);
}

TEST(CmpTranscripts, WhatTheMessagesCarry) {
    DecodedMessage implicit(transcript("implicit-ir"));
    ASSERT_EQ(implicit.status, 0);
    ASSERT_TRUE(implicit.value.header.m.generalInfoPresent);
    const auto &info = at<ASN1T_InfoTypeAndValue>(implicit.value.header.generalInfo, 0);
    EXPECT_EQ(info.infoType, oid("1.3.6.1.5.5.7.4.13")) << "implicitConfirm";

    DecodedMessage genp(transcript("genm-genp"));
    ASSERT_EQ(genp.status, 0);
    ASSERT_EQ(genp.value.body.u.genp->count, 1u);
    const auto &types = at<ASN1T_InfoTypeAndValue>(*genp.value.body.u.genp, 0);
    EXPECT_EQ(types.infoType, id_it_SignKeyPairTypes);
    EXPECT_FALSE(types.m.infoValuePresent) << "the mock server names the type it was asked for, without a value";

    DecodedMessage rejected(transcript("rejected-ip"));
    ASSERT_EQ(rejected.status, 0);
    const auto &response = at<ASN1T_CertResponse>(rejected.value.body.u.ip->response, 0);
    EXPECT_EQ(response.status.status, 2u);
    ASSERT_EQ(response.status.statusString.n, 1u);
    EXPECT_STREQ(response.status.statusString.elem[0], "transcript-refusal");
    EXPECT_GE(response.status.failInfo.numbits, 10u);
    EXPECT_EQ(response.status.failInfo.data[1] & 0x40, 0x40) << "badPOP, bit 9";

    DecodedMessage rp(transcript("rr-rp"));
    ASSERT_EQ(rp.status, 0);
    EXPECT_EQ(at<ASN1T_PKIStatusInfo>(rp.value.body.u.rp->status, 0).status, 0u);

    DecodedMessage cp(transcript("cr-cp"));
    ASSERT_EQ(cp.status, 0);
    EXPECT_TRUE(cp.value.m.extraCertsPresent);
    const auto &issued = at<ASN1T_CertResponse>(cp.value.body.u.cp->response, 0);
    ASSERT_TRUE(issued.m.certifiedKeyPairPresent);
    EXPECT_EQ(issued.certifiedKeyPair.certOrEncCert.t, 1u);
}

TEST(CmpTranscripts, PasswordMacOverOurProtectedPartIsTheProtection) {
    int checked = 0;
    for (const Message &t : kTranscripts) {
        if (t.body == 0) continue;
        SCOPED_TRACE(t.file);
        const Octets der = transcript(t.file);
        DecodedMessage d(der);
        ASSERT_EQ(d.status, 0);
        const ASN1T_PKIHeader &h = d.value.header;
        ASSERT_TRUE(h.m.protectionAlgPresent);
        if (!(h.protectionAlg.algorithm == kPasswordBasedMac)) continue;  // signed

        // header and body as one SEQUENCE, read and written by our codecs
        const Octets parts = component(der, 0) + component(der, 1);
        Decoded<ASN1C_ProtectedPart, ASN1T_ProtectedPart> part(tlv(0x30, parts));
        ASSERT_EQ(part.status, 0);
        const Octets ourDer = part.encoded();
        EXPECT_EQ(ourDer, part.der);
        const ASN1TDynBitStr &bits = d.value.protection;
        EXPECT_EQ(passwordMac(h.protectionAlg, ourDer), Octets(bits.data, bits.data + bits.numbits / 8));
        ++checked;
    }
    EXPECT_EQ(checked, 20);
}

// Truncated, lengthened and retagged messages fail with a status, never a crash.
TEST(CmpTranscripts, DamagedMessagesAreRefused) {
    for (const Message &t : kTranscripts) {
        SCOPED_TRACE(t.file);
        const Octets der = transcript(t.file);
        for (size_t n = 1; n < der.size(); n += (n < 64 ? 1 : 7)) {
            DecodedMessage d(Octets(der.begin(), der.begin() + static_cast<long>(n)));
            EXPECT_LT(d.status, 0) << n;
            EXPECT_EQ(d.failure.status, d.status) << n;
        }
        Octets longer = der;  // the outer length one past the end
        ASSERT_TRUE(der[1] == 0x81 || der[1] == 0x82);
        const size_t last = 1 + (der[1] & 0x7F);
        longer[last] = static_cast<ASN1OCTET>(longer[last] + 1);
        ASSERT_NE(longer[last], 0);
        EXPECT_LT(DecodedMessage(longer).status, 0);
        for (ASN1OCTET tag : {0x31, 0xA0, 0x04}) {
            Octets retagged = der;
            retagged[0] = tag;
            EXPECT_EQ(DecodedMessage(retagged).status, ASN1_ERR_TAG_MISMATCH) << int(tag);
        }
    }
}

// A basic OCSP response whose one response extension carries a whole message (the instant-revocation
// indicator, 1.2.643.2.2.47.3): the message is typed through the extension set and written back.
TEST(CmpTranscripts, AMessageInsideAnOcspExtension) {
    Decoded<ASN1C_BasicOCSPResponse, ASN1T_BasicOCSPResponse> response(
        vectorFile("protocols/cmp/ocsp-instant-revocation.der"));
    ASSERT_EQ(response.status, 0);
    const ASN1T_ResponseData &data = response.value.tbsResponseData;
    ASSERT_TRUE(data.m.responseExtensionsPresent);
    const auto &extension = at<ASN1T_Extension>(data.responseExtensions, 0);
    EXPECT_EQ(extension.extnID, oid("1.2.643.2.2.47.3"));
    const auto *message = typed<ASN1T_PKIMessage>(extension.extnValueObject);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->body.t, 13u) << "the revocation answer of the rr transcript";
    EXPECT_EQ(response.encoded(), response.der);
}

// Sixteen threads that make their first call at once get one set.
TEST(CmpTranscripts, TheInformationSetIsMadeOnce) {
    constexpr int kThreads = 16;
    SupportedInfos *seen[kThreads] = {};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            seen[i] = SupportedInfos::instance(nullptr);
        });
    }
    for (auto &t : threads) t.join();
    for (SupportedInfos *set : seen) EXPECT_EQ(set, seen[0]);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0]->numObjects(), 17u);
}

}  // namespace cmp_transcripts_test
