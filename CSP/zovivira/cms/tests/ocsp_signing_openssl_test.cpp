// OCSP requests and basic responses signed with container keys (GOST R 34.10-2012 256 and RSA): OpenSSL
// reads them, checks the requests' signatures over the to-be-signed part it cuts out itself, and verifies
// the responses, served by the loopback HTTP server, with the signer's certificate as the one trusted
// responder.
#include <string>

#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>
#include <pki/ocsp/Response.h>

#include "fresh_process.h"
#include "loopback_server.h"
#include "gost_keys_testing.h"
#include "signed_keys.h"

using namespace zt::cms::testing;
using zt::provider::testing::RunInFreshProcess;
using Korvel::CBlob;
using Korvel::CBlobList;
using Korvel::CDateTime;
using namespace Korvel::PKI::OCSP;

namespace {

CBlob OcspBlob(const Bytes &bytes) { return CBlob(bytes.data(), static_cast<unsigned long>(bytes.size())); }
Bytes OcspBytes(const CBlob &blob) { return Bytes(blob.pbData(), blob.pbData() + blob.cbData()); }

struct OcspSigner {
    KeyKind kind;
    const char *signatureOid, *digest;
};

}  // namespace

TEST(OcspContainerSigning, OpensslReadsAndChecksOurRequestsAndResponses) {
    RunInFreshProcess([] {
        if (!OpensslPeer()) return;
        const Peer peer;
        loopback_http::LoopbackServer server;
        for (const OcspSigner &s : {OcspSigner{KeyKind::Gost256, "1.2.643.7.1.1.3.2", "-md_gost12_256"},
                                    OcspSigner{KeyKind::Rsa2048, "1.2.840.113549.1.1.11", "-sha256"}}) {
            SCOPED_TRACE(s.signatureOid);
            TestSigner signer = MakeSigner(s.kind);
            ASSERT_NE(signer.context, nullptr);
            const CBlob certificate = OcspBlob(signer.certificate);
            const std::string pem = peer / "signer.pem";
            WriteFile(peer / "signer.der", signer.certificate);
            ASSERT_TRUE(peer.Run("x509 -inform DER -in " + (peer / "signer.der") + " -out " + pem) &&
                        peer.Run("x509 -in " + pem + " -pubkey -noout -out " + (peer / "signer.pub")));
            // The signer's own certificate asked about: it is its own issuer.
            const CCertID id(Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"), certificate, certificate);
            const Korvel::ASN1::CAlgorithmIdentifierEx algorithm(s.signatureOid);

            CRequestMessage request;
            request.put_requestList({CSingleRequest(CReqCert(id))});
            const Korvel::ASN1::CExtensions nonce{
                Korvel::ASN1::CExtension(CExtNonce(OcspBlob(Bytes{1, 2, 3, 4, 5, 6, 7, 8})))};
            request.put_requestExtensions(&nonce);
            const CBlobList certs{certificate};
            request.sign(signer.provider, AT_SIGNATURE, algorithm, &certs);
            EXPECT_TRUE(request.verify(certificate));
            // Null keeps the certificates, an empty list sends none.
            request.sign(signer.provider, AT_SIGNATURE, algorithm, nullptr);
            ASSERT_NE(request.get_signatureCerts(), nullptr);
            EXPECT_EQ(request.get_signatureCerts()->size(), 1u);
            const Bytes withCerts = OcspBytes(request.encode());
            const CBlobList none;
            request.sign(signer.provider, AT_SIGNATURE, algorithm, &none);
            EXPECT_LT(OcspBytes(request.encode()).size() + signer.certificate.size(), withCerts.size() + 8);
            WriteFile(peer / "request.der", withCerts);
            ASSERT_TRUE(peer.Run("ocsp -reqin " + (peer / "request.der") + " -req_text -out " + (peer / "text")));
            const Bytes text = ReadFile(peer / "text");
            const std::string printed(text.begin(), text.end());
            EXPECT_NE(printed.find("OCSP Nonce"), std::string::npos) << printed;
            EXPECT_NE(printed.find("Certificate:"), std::string::npos) << printed;
            // OpenSSL cuts the to-be-signed part out and checks our signature over it.
            const size_t header = withCerts[1] < 0x80 ? 2 : 2 + (withCerts[1] & 0x7F);
            WriteFile(peer / "signature", OcspBytes(*request.get_signature()));
            EXPECT_TRUE(peer.Run("asn1parse -inform DER -in " + (peer / "request.der") + " -strparse " +
                                 std::to_string(header) + " -noout -out " + (peer / "tbs")) &&
                        peer.Run(std::string("dgst ") + s.digest + " -verify " + (peer / "signer.pub") +
                                 " -signature " + (peer / "signature") + " " + (peer / "tbs")));

            // Responses by name and by key, times at 0, 3 and 6 fraction digits: OpenSSL trusts the signer as
            // the responder and reads the status we wrote.
            for (const CResponderID::Type type : {CResponderID::byName, CResponderID::byKey}) {
                for (const int digits : {0, 3, 6}) {
                    SCOPED_TRACE(digits);
                    CResponderID responder;
                    responder.fromCert(type, certificate);
                    CBasicResponse basic(CDateTime::Now(), responder);
                    basic.put_clockPrecisionDigits(digits);
                    const Korvel::ASN1::CrlReason reason = Korvel::ASN1::keyCompromise;
                    basic.put_responses(
                        {CSingleResponse(CReqCert(id), CCertStatus(CDateTime::Now(), &reason), CDateTime::Now())});
                    basic.put_certs(&certs);
                    basic.sign(signer.provider, AT_SIGNATURE, algorithm);
                    EXPECT_TRUE(basic.verify(certificate));
                    CResponseMessage message;
                    message.put_responseStatus(successful);
                    const CBlob encoded = basic.encode();
                    message.put_response("1.3.6.1.5.5.7.48.1.1", &encoded);
                    const Bytes body = OcspBytes(message.encode());
                    loopback_http::Reply reply;
                    reply.header_lines = {"Content-Type: application/ocsp-response"};
                    reply.body.assign(body.begin(), body.end());
                    server.Script("/", reply);
                    ASSERT_TRUE(peer.Run("ocsp -url " + server.Url("/") + " -issuer " + pem + " -cert " + pem +
                                         " -VAfile " + pem + " -no_nonce -resp_text -out " + (peer / "text")));
                    const Bytes verdict = ReadFile(peer / "errors");
                    EXPECT_NE(std::string(verdict.begin(), verdict.end()).find("Response verify OK"), std::string::npos);
                    const Bytes answer = ReadFile(peer / "text");
                    const std::string read(answer.begin(), answer.end());
                    EXPECT_NE(read.find("Cert Status: revoked"), std::string::npos) << read;
                    EXPECT_NE(read.find(pem + ": revoked"), std::string::npos) << read;
                    EXPECT_NE(read.find("keyCompromise"), std::string::npos) << read;
                    EXPECT_NE(read.find(type == CResponderID::byKey ? "Responder Id: " : "Responder Id: CN"),
                              std::string::npos)
                        << read;
                }
            }
            ReleaseSigner(signer);
        }
    });
}
