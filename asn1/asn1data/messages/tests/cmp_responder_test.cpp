// Our encoders against the real client: `openssl cmp` talks to a small CMP responder over the loopback
// HTTP server, which reads each request with our decoders and answers with messages built by our
// encoders, protected by a password-based MAC over our DER of the protected part.
#include "asn1data/cmp.h"
#include "asn1data/cmpmembers.h"
#include "loopback_server.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>
#include <openssl/crmf.h>
#include <openssl/rand.h>

#include <mutex>
#include <string>
#include <vector>

namespace cmp_responder_test {

using namespace asn1data;

namespace {

const char kSecret[] = "responder-secret";

Octets fixture(const char *name) { return vectorFile(std::string("protocols/cmp/") + name); }
std::string fixturePath(const char *name) { return std::string(ZT_TEST_VECTORS) + "/protocols/cmp/" + name; }

Octets bitsOf(const ASN1TDynBitStr &s) { return Octets(s.data, s.data + (s.numbits + 7) / 8); }

// The password-based MAC of kSecret over der under the parameters of alg (libcrypto's).
Octets passwordMac(const ASN1T_AlgorithmIdentifier &alg, const Octets &der) {
    const unsigned char *p = alg.parameters.data;
    OSSL_CRMF_PBMPARAMETER *params = d2i_OSSL_CRMF_PBMPARAMETER(nullptr, &p, static_cast<long>(alg.parameters.numocts));
    if (!params) return {};
    unsigned char *mac = nullptr;
    size_t macLen = 0;
    const int ok =
        OSSL_CRMF_pbm_new(nullptr, nullptr, params, der.data(), der.size(),
                          reinterpret_cast<const unsigned char *>(kSecret), sizeof kSecret - 1, &mac, &macLen);
    OSSL_CRMF_PBMPARAMETER_free(params);
    Octets out;
    if (ok == 1) out.assign(mac, mac + macLen);
    OPENSSL_free(mac);
    return out;
}

// What the responder answers besides the usual.
enum class Mode { kAnswer, kRefuse, kFlipProtection };

// A CMP responder: every request is read by our decoders; the answer (ip, cp, kup, rp, genp, or an
// error in kRefuse) is built by our encoders with pvno 2, the request's transaction, its sender nonce as
// recipient nonce and a fresh sender nonce, under the request's MAC parameters. Enrolments get the
// certificate issued beforehand for the test's key, after the request's key was checked to be that key.
class CmpResponder : public loopback_http::LoopbackServer {
public:
    explicit CmpResponder(Mode mode)
        : mode_(mode), certDer_(fixture("client-cert.der")), certIn_(certDer_.data(), certDer_.size()) {
        EXPECT_EQ(decode<ASN1C_Certificate>(certIn_, cert_), 0);
        // The base started its threads before this body ran: taking the server's lock once publishes what was
        // set here (the certificate and this class's virtual functions) to the connections it accepts later.
        (void)Accepted();
    }
    ~CmpResponder() override { Stop(); }

    struct Seen {
        int status;  // of our decoder
        unsigned body;
        bool keyMatches;  // an enrolment's key is the certificate's
    };
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    loopback_http::Reply Respond(const loopback_http::Request &request) override {
        loopback_http::Reply reply;
        reply.header_lines = {"Content-Type: application/pkixcmp"};
        const Octets der(request.body.begin(), request.body.end());
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_PKIMessage asked;
        Seen seen{decode<ASN1C_PKIMessage>(in, asked), 0, false};
        if (seen.status == 0) seen.body = asked.body.t;
        Octets answer;
        if (seen.status == 0) answer = answerTo(asked, seen);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
        }
        if (answer.empty()) {
            reply.status = 400;
            return reply;
        }
        reply.body.assign(answer.begin(), answer.end());
        return reply;
    }

private:
    bool sameKey(const ASN1TDynBitStr &key) const {
        return bitsOf(key) == bitsOf(cert_.tbsCertificate.subjectPublicKeyInfo.subjectPublicKey);
    }

    Octets answerTo(ASN1T_PKIMessage &asked, Seen &seen) {
        ASN1BEREncodeBuffer work;  // the heap of the lists built here
        ASN1CTXT *ctxt = work.getCtxtPtr();
        const ASN1T_PKIHeader &q = asked.header;
        if (!q.m.protectionAlgPresent || !q.m.transactionIDPresent || !q.m.senderNoncePresent) return {};

        ASN1T_PKIHeader header;
        header.pvno = 2;
        header.sender = q.recipient;
        header.recipient = q.sender;
        header.m.protectionAlgPresent = header.m.transactionIDPresent = header.m.senderNoncePresent = 1;
        header.m.recipNoncePresent = 1;
        header.protectionAlg = q.protectionAlg;
        header.transactionID = q.transactionID;
        header.recipNonce = q.senderNonce;
        ASN1OCTET nonce[16];
        RAND_bytes(nonce, sizeof nonce);
        header.senderNonce.numocts = sizeof nonce;
        header.senderNonce.data = nonce;

        ASN1T_PKIBody body;
        ASN1T_CertRepMessage certRep;
        ASN1T_RevRepContent revRep;
        ASN1T_GenRepContent genRep;
        ASN1T__itSignKeyPairTypes_Type keyTypes;
        ASN1T_ErrorMsgContent error;
        ASN1T_CertResponse *response = nullptr;
        const unsigned t = asked.body.t;
        if (mode_ == Mode::kRefuse) {
            body.t = 24;
            body.u.error = &error;
            error.pKIStatusInfo.status = 2;  // rejection
            error.pKIStatusInfo.m.statusStringPresent = error.pKIStatusInfo.m.failInfoPresent = 1;
            static const char *texts[] = {"responder refusal"};
            error.pKIStatusInfo.statusString.n = 1;
            error.pKIStatusInfo.statusString.elem = texts;
            error.pKIStatusInfo.failInfo.numbits = 10;
            error.pKIStatusInfo.failInfo.data[1] = 0x40;  // badPOP, bit 9
        } else if (t == 1 || t == 3 || t == 8) {  // ir, cr, kur
            const ASN1T_CertReqMessages *requests = t == 1   ? asked.body.u.ir
                                                    : t == 3 ? asked.body.u.cr
                                                             : asked.body.u.kur;
            const auto &first = at<ASN1T_CertReqMsg>(*requests, 0);
            seen.keyMatches = first.certReq.certTemplate.m.publicKeyPresent &&
                              sameKey(first.certReq.certTemplate.publicKey.subjectPublicKey);
            response = &appendNew<ASN1T_CertResponse>(ctxt, certRep.response);
            response->certReqId = first.certReq.certReqId;
            body.t = t == 1 ? 2 : t == 3 ? 4 : 9;  // ip, cp, kup
            body.u.ip = &certRep;
        } else if (t == 5) {  // p10cr: its answer names no request
            seen.keyMatches =
                sameKey(asked.body.u.p10cr->certificationRequestInfo.subjectPublicKeyInfo.subjectPublicKey);
            response = &appendNew<ASN1T_CertResponse>(ctxt, certRep.response);
            response->certReqId = -1;
            body.t = 4;
            body.u.cp = &certRep;
        } else if (t == 12) {  // rr
            appendNew<ASN1T_PKIStatusInfo>(ctxt, revRep.status);  // granted
            body.t = 13;
            body.u.rp = &revRep;
        } else if (t == 22) {  // genm: the signature key types, whatever was asked
            for (const char *alg : {"1.2.840.10045.2.1", "1.3.101.112"}) {
                appendNew<ASN1T_AlgorithmIdentifier>(ctxt, keyTypes).algorithm = oid(alg);
            }
            auto &info = appendNew<ASN1T_InfoTypeAndValue>(ctxt, genRep);
            info.infoType = id_it_SignKeyPairTypes;
            info.m.infoValuePresent = 1;
            info.infoValue.decoded = &keyTypes;
            body.t = 23;
            body.u.genp = &genRep;
        } else {
            return {};
        }
        if (response) {
            response->m.certifiedKeyPairPresent = 1;
            response->certifiedKeyPair.certOrEncCert.t = 1;
            response->certifiedKeyPair.certOrEncCert.u.certificate = &cert_;
        }

        // header and body as our encoders write them, under the request's MAC parameters
        ASN1T_ProtectedPart part;
        part.header = header;
        part.body = body;
        Octets partDer;
        EXPECT_GT(encode<ASN1C_ProtectedPart>(part, &partDer), 0);
        Octets mac = passwordMac(q.protectionAlg, partDer);
        EXPECT_FALSE(mac.empty());
        if (mode_ == Mode::kFlipProtection) mac[0] ^= 0x01;

        ASN1T_PKIMessage message;
        message.header = header;
        message.body = body;
        message.m.protectionPresent = 1;
        message.protection.numbits = static_cast<ASN1UINT>(mac.size() * 8);
        message.protection.data = mac.data();
        Octets out;
        EXPECT_GT(encode<ASN1C_PKIMessage>(message, &out), 0);
        // the values above hold borrowed parts only: nothing of theirs is freed
        return out;
    }

    const Mode mode_;
    const Octets certDer_;
    ASN1BERDecodeBuffer certIn_;
    ASN1T_Certificate cert_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

struct ClientRun {
    bool ok;
    std::string output;  // standard output and error
};

// `openssl cmp` against the responder, with a MAC under kSecret; command and options after the common ones.
ClientRun client(const CmpResponder &responder, const TempDir &dir, const std::string &options) {
    const std::string out = (dir.path / "out.txt").string();
    const std::string command = "openssl cmp -server 127.0.0.1:" + std::to_string(responder.port()) +
                                " -secret pass:" + kSecret + " -ref responder-test -recipient '/CN=cmp transcript ca'" +
                                " -disable_confirm -msg_timeout 20 " + options + " >" + out + " 2>&1";
    const bool ok = std::system(command.c_str()) == 0;
    const Octets text = readFile(out);
    return {ok, std::string(text.begin(), text.end())};
}

}  // namespace

TEST(CmpResponder, TheRealClientEnrolsRevokesAndAsksThroughOurCodecs) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl not available";
    TempDir dir;
    const std::string key = fixturePath("client.key");
    const std::string cert = (dir.path / "client.pem").string();
    const std::string csr = (dir.path / "client.csr").string();
    ASSERT_TRUE(run("openssl x509 -inform DER -in " + fixturePath("client-cert.der") + " -out " + cert));
    ASSERT_TRUE(run("openssl req -new -key " + key + " -subj '/CN=cmp transcript client' -out " + csr));
    const std::string enrolled = (dir.path / "enrolled.der").string();
    const std::string subject = " -subject '/CN=cmp transcript client' -newkey " + key + " -certout " + enrolled;

    struct Exchange {
        std::string options;
        unsigned asked, answered;
    } exchanges[] = {
        {"-cmd ir" + subject, 1, 2},
        {"-cmd cr" + subject, 3, 4},
        {"-cmd kur -oldcert " + cert + subject, 8, 9},
        {"-cmd p10cr -csr " + csr + " -certout " + enrolled, 5, 4},
        {"-cmd rr -oldcert " + cert + " -revreason 1", 12, 13},
        {"-cmd genm -infotype signKeyPairTypes", 22, 23},
    };
    CmpResponder responder(Mode::kAnswer);
    for (const Exchange &e : exchanges) {
        SCOPED_TRACE(e.options);
        std::filesystem::remove(enrolled);
        const ClientRun r = client(responder, dir, e.options);
        EXPECT_TRUE(r.ok) << r.output;
        if (e.answered == 2 || e.answered == 4 || e.answered == 9) {
            // openssl writes PEM: its DER is the certificate the responder sent
            ASSERT_TRUE(run("openssl x509 -in " + enrolled + " -outform DER -out " + enrolled + ".der"));
            EXPECT_EQ(readFile(enrolled + ".der"), fixture("client-cert.der"));
        }
        if (e.asked == 22) {
            EXPECT_NE(r.output.find("signKeyPairTypes"), std::string::npos) << r.output;
        }
        const std::vector<CmpResponder::Seen> seen = responder.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().status, 0);
        EXPECT_EQ(seen.back().body, e.asked);
        if (e.answered != 13 && e.answered != 23) {
            EXPECT_TRUE(seen.back().keyMatches);
        }
    }
}

TEST(CmpResponder, TheClientReportsOurErrorAndRefusesABadProtection) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl not available";
    TempDir dir;
    const std::string options = "-cmd ir -subject '/CN=cmp transcript client' -newkey " + fixturePath("client.key") +
                                " -certout " + (dir.path / "enrolled.pem").string();
    {
        CmpResponder refusing(Mode::kRefuse);
        const ClientRun r = client(refusing, dir, options);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.output.find("badPOP"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("responder refusal"), std::string::npos) << r.output;
    }
    {
        CmpResponder flipping(Mode::kFlipProtection);
        const ClientRun r = client(flipping, dir, options);
        EXPECT_FALSE(r.ok) << r.output;
        EXPECT_NE(r.output.find("protection"), std::string::npos) << r.output;
        EXPECT_EQ(flipping.seen().size(), 1u);
    }
}

}  // namespace cmp_responder_test
