// The OCSP value classes: statuses, ids, request certificates, the typed extensions and the clock
// precision as tables, and requests and responses that "openssl ocsp" makes, decoded, written back and
// verified, with the edits and bad input that must not pass.
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pki/ocsp/CertID.h>
#include <pki/ocsp/CertIDChecker.h>
#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>
#include <pki/ocsp/Response.h>
#include <provider/provider.h>
#include <winapi/crypt.h>
#include <zovivira/capi.h>

#include "pki_testing.h"
#include "test_tree.h"

using namespace Korvel;
using namespace Korvel::PKI::OCSP;
using Korvel::ASN1::CAlgorithmIdentifier;
using Korvel::ASN1::CAlgorithmIdentifierEx;
using Korvel::ASN1::CBigInteger;
using Korvel::ASN1::CExtension;
using Korvel::ASN1::CExtensions;
using Korvel::ASN1::CrlReason;
using pki_testing::Bytes;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;
using pki_testing::Vector;

// Apart from the other files of its unity batch.
namespace ocsp_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
constexpr HRESULT kEod = static_cast<HRESULT>(CRYPT_E_ASN1_EOD);
constexpr char kSha1[] = "1.3.14.3.2.26";
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";
constexpr char kBasic[] = "1.3.6.1.5.5.7.48.1.1";
constexpr char kFixtures[] = "protocols/ocsp-smime/";

// The engine's provider hashes and verifies; binding it once is what links it in.
void BindProvider() {
    static const bool bound = KvCSP_GetFunctionTable() != nullptr;
    ASSERT_TRUE(bound);
}

CBlob Fixture(const std::string &name) { return Vector((kFixtures + name).c_str()); }

CDateTime At(unsigned hour, unsigned minute, unsigned second, unsigned millisecond, unsigned microsecond) {
    return CDateTime(2026, 3, 1, hour, minute, second, millisecond, microsecond);
}

// DER of short definite lengths, as the hand-made inputs here need.
std::string Tlv(const std::string &tag, const std::string &contentsHex) {
    char length[8];
    std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(contentsHex.size() / 2));
    return tag + length + contentsHex;
}
// The contents of a DER element.
CBlob Contents(const CBlob &der) {
    const unsigned long skip = der.pbData()[1] < 0x80 ? 2 : 2 + (der.pbData()[1] & 0x7F);
    return CBlob(der.pbData() + skip, der.cbData() - skip);
}

CBlob Flipped(const CBlob &blob, unsigned long index) {
    CBlob out(blob);
    out.pbData()[index] ^= 0x01;
    return out;
}

// A working folder with the fixture CA in DER and "openssl ocsp" answering the fixtures' requests from its
// index.
struct Responder {
    Responder() : dir(test_tree::fresh_directory("ocsp")) {
        std::ofstream(dir + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                            "engine_id = gost\ndefault_algorithms = ALL\n";
        Run("x509 -in " + Path("ca.pem") + " -outform DER -out " + dir + "/ca.der");
        ca.readFromFile((dir + "/ca.der").c_str());
    }
    std::string Path(const std::string &fixture) const {
        return std::string(ZT_PKI_VECTORS) + "/" + kFixtures + fixture;
    }
    // openssl with its output; a failure fails the test.
    std::string Run(const std::string &arguments) const {
        int status = 0;
        const std::string out =
            pki_testing::Run("OPENSSL_CONF=" + dir + "/gost.cnf openssl " + arguments + " 2>&1", status);
        EXPECT_EQ(status, 0) << arguments << "\n" << out;
        return out;
    }
    // A response to a fixture request, with the extra options, signed by the CA or by the key and
    // certificate files given.
    CBlob Answer(const std::string &request, const std::string &options, const std::string &signer = {},
                 const std::string &key = {}) const {
        const std::string out = dir + "/response.der";
        Run("ocsp -index " + Path("index.txt") + " -CA " + Path("ca.pem") + " -rsigner " +
            (signer.empty() ? Path("ca.pem") : signer) + " -rkey " + (key.empty() ? Path("ca.key") : key) +
            " -reqin " + (request[0] == '/' ? request : Path(request)) + " -respout " + out + " " + options);
        CBlob response;
        response.readFromFile(out.c_str());
        return response;
    }
    std::string dir;
    CBlob ca;
};

}  // namespace

TEST(OcspValues, StatusKindsTimesAndReasons) {
    CCertStatus status;
    EXPECT_TRUE(status.isUnknown());
    EXPECT_EQ(status.get_revocationTime(), nullptr);
    EXPECT_EQ(status.get_revocationReason(), nullptr);
    const CrlReason reason = ASN1::keyCompromise;
    status.put_revoked(At(12, 0, 0, 0, 0), &reason);
    ASSERT_NE(status.get_revocationReason(), nullptr);
    EXPECT_EQ(*status.get_revocationReason(), ASN1::keyCompromise);
    status.put_revoked(At(12, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(status.get_revocationReason(), nullptr);
    status.put_revoked(At(12, 0, 0, 0, 0), &reason);
    status.put_good();
    EXPECT_TRUE(status.isGood());
    EXPECT_EQ(status.get_revocationReason(), nullptr);
    EXPECT_EQ(status.get_revocationTime(), nullptr);
    status.put_revoked(At(13, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(status.get_revocationReason(), nullptr);
    const CCertStatus copy(status);
    status.put_unknown();
    EXPECT_TRUE(copy.isRevoked());

    // The revocation time is written in whole seconds, half a second and more up.
    const struct {
        unsigned millisecond;
        const char *der;
    } times[] = {
        {499, "A111180F32303236303330313132303030305A"},
        {500, "A111180F32303236303330313132303030315A"},
        {999, "A111180F32303236303330313132303030315A"},
    };
    for (const auto &t : times) {
        SCOPED_TRACE(t.millisecond);
        EXPECT_EQ(Hex(ASN1::asn1Encode<ASN1T_CertStatus_traits>(CCertStatus(At(12, 0, 0, t.millisecond, 0), nullptr))),
                  t.der);
    }
    CCertStatus read(At(1, 0, 0, 0, 0), &reason);
    ASN1::asn1Decode<ASN1T_CertStatus_traits>(FromHex("8200"), read);
    EXPECT_TRUE(read.isUnknown());
    ASN1::asn1Decode<ASN1T_CertStatus_traits>(FromHex("A116180F32303236303330313132303030305AA0030A0101"), read);
    ASSERT_TRUE(read.isRevoked());
    EXPECT_EQ(*read.get_revocationReason(), ASN1::keyCompromise);
}

TEST(OcspValues, CertIdsAndRequestCertificates) {
    BindProvider();
    const CBlob name = FromHex("0102"), key = FromHex("0304");
    const CCertID id(CAlgorithmIdentifier(kSha1), name, key, CBigInteger(FromHex("05").pbData(), 1));
    CCertID same(id);
    EXPECT_TRUE(id == same);
    same.put_serialNumber(CBigInteger(FromHex("06").pbData(), 1));
    EXPECT_TRUE(id != same);
    // NULL parameters, as responders write them, equal absent ones.
    CAlgorithmIdentifier withNull(kSha1);
    withNull.put_parameters(FromHex("0500"));
    CCertID nulled(id);
    nulled.put_hashAlgorithm(withNull);
    EXPECT_TRUE(id == nulled);
    withNull.put_parameters(FromHex("0400"));
    nulled.put_hashAlgorithm(withNull);
    EXPECT_TRUE(id != nulled);
    CCertID decoded;
    decoded.decode(id.encode());
    EXPECT_TRUE(decoded == id);

    CReqCert full(CReqCert::certificate, Fixture("cert-one.der"));
    CReqCert copy(full);
    full.put_fullCert(CReqCert::attributeCertificate, FromHex("00"));
    ASSERT_NE(copy.get_fullCert(), nullptr);
    EXPECT_NE(copy.get_fullCert()->pbData(), full.get_fullCert()->pbData());
    EXPECT_TRUE(*copy.get_fullCert() == Fixture("cert-one.der"));
    EXPECT_EQ(*copy.get_fullCertType(), CReqCert::certificate);
    EXPECT_EQ(copy.get_certID(), nullptr);
    copy.put_certID(id);
    EXPECT_EQ(copy.get_fullCert(), nullptr);
    EXPECT_TRUE(*copy.get_certID() == id);
    copy.clear();
    EXPECT_NE(copy.get_certID(), nullptr);

    // Bytes that are no attribute certificate, and an identifier whose empty issuer is no Name, cannot be
    // written.
    CRequestMessage request;
    request.put_requestList({CSingleRequest(full)});
    EXPECT_EQ(Thrown([&] { request.encode(); }), kCodec);
    EXPECT_EQ(Thrown([] { CCertIdWithSignature().encode(); }), kCodec);
    CCertIdWithSignature withSignature(Fixture("cert-one.der"));
    CCertIdWithSignature back;
    back.decode(withSignature.encode());
    EXPECT_TRUE(back == withSignature);
    EXPECT_EQ(withSignature.get_tbsCertificateHash().cbData(), 32u);  // the CA signs with SHA-256
}

TEST(OcspValues, TypedExtensionsKeepValueAndFieldInStep) {
    const CBlob nonce = FromHex("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Hex(CExtension(CExtNonce(nonce)).encode()), "301D06092B0601050507300102" "0410" + Hex(nonce));

    CExtCrlID crlID;
    EXPECT_EQ(crlID.get_value().cbData(), 0u);
    const unsigned int five = 5, huge = 0x80000000u;
    crlID.put_crlNum(&five);
    EXPECT_EQ(Hex(crlID.get_value()), "3005A103020105");
    EXPECT_EQ(Thrown([&] { crlID.put_crlNum(&huge); }), E_INVALIDARG);
    EXPECT_EQ(*crlID.get_crlNum(), 5u);
    crlID.put_crlNum(nullptr);
    EXPECT_EQ(Hex(crlID.get_value()), "3000");
    crlID.put_crlUrl("http://crl.example/ca.crl");
    const CDateTime crlTime = At(12, 0, 0, 0, 0);
    crlID.put_crlTime(&crlTime);
    CExtHistoricalRequest historical;
    historical.put_crlUrl("http://crl.example/ca.crl");
    historical.put_crlTime(&crlTime);
    EXPECT_TRUE(historical.get_value() == crlID.get_value());
    EXPECT_STRNE(historical.get_oid(), crlID.get_oid());
    const CExtCrlID read(crlID.get_value());
    EXPECT_STREQ(read.get_crlUrl(), "http://crl.example/ca.crl");
    EXPECT_EQ(read.get_crlNum(), nullptr);

    CExtAcceptableResponses acceptable(CStringList{CStringProxy(kBasic)});
    EXPECT_EQ(Hex(acceptable.get_value()), "300B06092B0601050507300101");
    acceptable.decode();
    EXPECT_EQ(acceptable.get_acceptableResponses().size(), 1u);
    EXPECT_EQ(Thrown([&] { acceptable.put_acceptableResponses(CStringList{CStringProxy("not an oid")}); }),
              E_INVALIDARG);

    // Kept as given, fraction zeros and all; the service locator keeps what it re-encodes.
    const CBlob cutoff = FromHex("181332303236303330313132303030302E3530305A");
    const CExtArchiveCutoff archive(cutoff);
    EXPECT_TRUE(archive.get_value() == cutoff);
    EXPECT_EQ(archive.get_archiveCutoff().millisecond(), 500u);
    const CExtServiceLocator locator(FromHex("308102" "3000"));
    EXPECT_EQ(Hex(locator.get_value()), "30023000");
    CExtServiceLocator later;
    ASN1::CAuthorityInfoAccessSyntax access;
    later.put_locator(&access);
    EXPECT_EQ(later.get_value().cbData(), 0u);

    const struct {
        int digits;
        CDateTime time, expected;
    } cuts[] = {
        {3, At(12, 0, 0, 654, 321), At(12, 0, 0, 654, 0)},
        {6, At(12, 0, 0, 654, 321), At(12, 0, 0, 654, 321)},
        {1, At(12, 0, 0, 654, 321), At(12, 0, 0, 600, 0)},
        {0, At(12, 0, 0, 500, 0), At(12, 0, 0, 0, 0)},
        {0, At(12, 0, 0, 500, 1), At(12, 0, 1, 0, 0)},
        {0, At(23, 59, 59, 999, 0), CDateTime(2026, 3, 2, 0, 0, 0, 0, 0)},
    };
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.digits);
        CClockPrecision precision;
        precision.put_clockPrecisionDigits(c.digits);
        EXPECT_EQ(precision.truncateDigits(c.time).ticks(), c.expected.ticks());
    }
    CClockPrecision precision;
    for (int bad : {7, -1}) EXPECT_EQ(Thrown([&] { precision.put_clockPrecisionDigits(bad); }), E_INVALIDARG);
    EXPECT_EQ(precision.get_unit(), 1);
}

TEST(OcspRequests, OpensslRequestsDecodeAndWriteBack) {
    BindProvider();
    const struct {
        const char *name;
        size_t requests;
        const char *hash;
        bool nonce, signature;
    } fixtures[] = {
        {"ocspreq-one-sha1.der", 1, kSha1, false, false},
        {"ocspreq-one-sha1-nonce.der", 1, kSha1, true, false},
        {"ocspreq-three-sha1.der", 3, kSha1, false, false},
        {"ocspreq-three-sha256-nonce.der", 3, kSha256, true, false},
        {"ocspreq-one-sha256.der", 1, kSha256, false, false},
        {"ocspreq-one-gost256-nonce.der", 1, kStreebog256, true, false},
        {"ocspreq-signed.der", 2, kSha1, true, true},
    };
    for (const auto &f : fixtures) {
        SCOPED_TRACE(f.name);
        const CBlob der = Fixture(f.name);
        CRequestMessage request;
        request.decode(der);
        EXPECT_EQ(request.get_version(), 0u);
        ASSERT_EQ(request.get_requestList().size(), f.requests);
        EXPECT_STREQ(request.get_requestList().front().get_reqCert().get_certID()->get_hashAlgorithm().get_algorithm(),
                     f.hash);
        EXPECT_EQ(request.get_requestExtensions() != nullptr, f.nonce);
        EXPECT_EQ(request.get_signature() != nullptr, f.signature);
        EXPECT_TRUE(request.encode() == der);
        EXPECT_TRUE(CRequestMessage(request).encode() == der);
    }

    // The signed one verifies with its signer (the first certificate sent) from its received bytes, even
    // after an edit; a copy checks its own fields, which the edit changed.
    CRequestMessage signedRequest;
    signedRequest.decode(Fixture("ocspreq-signed.der"));
    ASSERT_NE(signedRequest.get_signatureCerts(), nullptr);
    ASSERT_EQ(signedRequest.get_signatureCerts()->size(), 2u);
    const CBlob signer = signedRequest.get_signatureCerts()->front();
    EXPECT_TRUE(signedRequest.verify(signer));
    EXPECT_FALSE(signedRequest.verify(signedRequest.get_signatureCerts()->back()));
    const CBlob name = FromHex("300F310D300B06035504030C0452657173");
    signedRequest.put_requestorName(&name);
    EXPECT_TRUE(signedRequest.verify(signer));
    EXPECT_FALSE(CRequestMessage(signedRequest).verify(signer));
    // One changed byte of the signature, or of the request data, fails without a throw.
    const CBlob der = Fixture("ocspreq-signed.der");
    const std::string hex = Hex(der), signatureHex = Hex(*signedRequest.get_signature());
    const size_t at = hex.find(signatureHex);
    ASSERT_NE(at, std::string::npos);
    for (unsigned long index : {static_cast<unsigned long>(at / 2 + 10), 75ul}) {
        CRequestMessage tampered;
        tampered.decode(Flipped(der, index));
        EXPECT_FALSE(tampered.verify(signer)) << index;
    }
    EXPECT_EQ(Thrown([] { CRequestMessage().verify(CBlob()); }), E_INVALIDARG);

    // A decode replaces what was held.
    CRequestMessage replaced;
    replaced.decode(Fixture("ocspreq-three-sha1.der"));
    replaced.decode(Fixture("ocspreq-one-sha256.der"));
    EXPECT_EQ(replaced.get_requestList().size(), 1u);
}

TEST(OcspRequests, VersionRuleRequestorAndEmptySignature) {
    CRequestMessage first;
    first.decode(Fixture("ocspreq-one-sha1.der"));
    CSingleRequestList requests = first.get_requestList();
    CRequestMessage request;
    request.put_requestList(requests);
    EXPECT_EQ(request.get_version(), 0u);
    EXPECT_TRUE(request.encode() == Fixture("ocspreq-one-sha1.der"));
    requests.push_back(CSingleRequest(CReqCert(CReqCert::certificate, Fixture("cert-two.der"))));
    CExtensions extensions{CExtension(CExtNonce(FromHex("0102")))};
    requests.back().put_singleRequestExtensions(&extensions);
    request.put_requestList(requests);
    EXPECT_EQ(request.get_version(), 1u);
    const CBlob name = FromHex("300F310D300B06035504030C0452657173");
    request.put_requestorName(&name);
    const CBlob v2 = request.encode();
    EXPECT_NE(Hex(v2).find("A003020101"), std::string::npos);
    CRequestMessage back;
    back.decode(v2);
    EXPECT_EQ(back.get_version(), 1u);
    ASSERT_NE(back.get_requestorName(), nullptr);
    EXPECT_TRUE(*back.get_requestorName() == name);
    EXPECT_TRUE(*back.get_requestList().back().get_reqCert().get_fullCert() == Fixture("cert-two.der"));
    EXPECT_TRUE(*back.get_requestList().back().get_singleRequestExtensions() == extensions);
    EXPECT_TRUE(back.encode() == v2);

    // A requestor that is no directory name is dropped, the rest decodes: [1] { dNSName "a" }.
    const std::string tbsContents = Hex(Contents(Contents(Fixture("ocspreq-one-sha1.der"))));
    CRequestMessage dns;
    dns.decode(FromHex(Tlv("30", Tlv("30", "A103820161" + tbsContents)).c_str()));
    EXPECT_EQ(dns.get_requestorName(), nullptr);
    EXPECT_EQ(dns.get_requestList().size(), 1u);

    // An empty signature is no signature: the unsigned encoding comes back.
    const CBlob unsigned_ = Fixture("ocspreq-one-sha1.der");
    const std::string withEmpty = Tlv("30", Hex(Contents(unsigned_)) + "A0123010300B06092A864886F70D01010B030100");
    CRequestMessage empty;
    empty.decode(FromHex(withEmpty.c_str()));
    ASSERT_NE(empty.get_signature(), nullptr);
    EXPECT_EQ(empty.get_signature()->cbData(), 0u);
    EXPECT_TRUE(empty.encode() == unsigned_);
}

}  // namespace ocsp_test

namespace ocsp_test {

TEST(OcspIds, ComputedIdsAreOpensslIds) {
    BindProvider();
    PKI_REQUIRE_PEER("openssl");
    const Responder peer;
    for (const char *fixture : {"ocspreq-one-sha1.der", "ocspreq-one-sha256.der", "ocspreq-one-gost256-nonce.der"}) {
        SCOPED_TRACE(fixture);
        CRequestMessage request;
        request.decode(Fixture(fixture));
        const CCertID &theirs = *request.get_requestList().front().get_reqCert().get_certID();
        const CAlgorithmIdentifierEx algorithm(theirs.get_hashAlgorithm().get_algorithm());
        const CCertID ours(algorithm, Fixture("cert-one.der"), peer.ca);
        EXPECT_TRUE(ours == theirs);
        EXPECT_NE(algorithm.get_algId(), 0u);
    }
    // A serial whose DER is 02 02 00 FF comes out as the big integer of those four bytes.
    peer.Run("req -x509 -new -key " + peer.Path("ca.key") + " -subj /CN=serial -set_serial 255 -days 30 -outform DER "
             "-out " + peer.dir + "/serial.der");
    CBlob serialCertificate;
    serialCertificate.readFromFile((peer.dir + "/serial.der").c_str());
    const PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                serialCertificate.pbData(), serialCertificate.cbData());
    ASSERT_NE(context, nullptr);
    CBigInteger expected;
    expected.decode(FromHex("020200FF"));
    EXPECT_TRUE(ASN1::GetSerialFromCertContext(context) == expected);
    EXPECT_EQ(Hex(ASN1::GetSerialFromCertContext(context).get_bytes()), "00FF");
    CertFreeCertificateContext(context);

    // The to-be-signed hash is the digest of the bytes asn1parse cuts out, under the signature's hash.
    const std::string gost = peer.dir + "/gost";
    peer.Run("genpkey -algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1 -out " + gost + ".key");
    peer.Run("req -x509 -new -key " + gost + ".key -md_gost12_256 -subj /CN=gost -days 30 -outform DER -out " + gost +
             ".der");
    const struct {
        std::string certificate, digest;
    } certificates[] = {{peer.Path("cert-one.der"), "-sha256"}, {gost + ".der", "-md_gost12_256"}};
    for (const auto &c : certificates) {
        SCOPED_TRACE(c.certificate);
        peer.Run("asn1parse -inform DER -in " + c.certificate + " -strparse 4 -noout -out " + peer.dir + "/tbs");
        const std::string digest = peer.Run("dgst " + c.digest + " -r " + peer.dir + "/tbs");
        CBlob der;
        der.readFromFile(c.certificate.c_str());
        EXPECT_EQ(Hex(CCertIdWithSignature(der).get_tbsCertificateHash()),
                  [&] {
                      std::string hex = digest.substr(0, digest.find(' '));
                      for (char &ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      return hex;
                  }());
    }
}

TEST(OcspResponses, OpensslResponsesDecodeAndVerify) {
    BindProvider();
    PKI_REQUIRE_PEER("openssl");
    const Responder peer;
    const struct {
        const char *options;
        CResponderID::Type responder;
        bool nextUpdate;
        size_t certs;
    } answers[] = {
        {"", CResponderID::byName, false, 1},
        {"-resp_key_id", CResponderID::byKey, false, 1},
        {"-nmin 5", CResponderID::byName, true, 1},
        {"-resp_no_certs", CResponderID::byName, false, 0},
        {"-rother REQUESTOR", CResponderID::byName, false, 2},
    };
    for (const auto &a : answers) {
        std::string options = a.options;
        if (const size_t at = options.find("REQUESTOR"); at != std::string::npos)
            options.replace(at, 9, peer.Path("ca.pem"));
        SCOPED_TRACE(options);
        const CBlob der = peer.Answer("ocspreq-three-sha256-nonce.der", options);
        CResponseMessage message;
        message.decode(der);
        EXPECT_EQ(message.get_responseStatus(), successful);
        ASSERT_STREQ(message.get_responseType(), kBasic);
        EXPECT_TRUE(message.encode() == der);
        CBasicResponse basic;
        basic.decode(*message.get_response());
        EXPECT_EQ(basic.get_version(), 0u);
        EXPECT_EQ(basic.get_responderID().get_type(), a.responder);
        CResponderID fromCa;
        fromCa.fromCert(a.responder, peer.ca);
        EXPECT_TRUE(fromCa == basic.get_responderID());
        EXPECT_EQ(basic.get_certs() != nullptr ? basic.get_certs()->size() : 0u, a.certs);
        ASSERT_NE(basic.get_responseExtensions(), nullptr);  // the nonce comes back
        // one good, two revoked for superseded, three good: as the index says.
        ASSERT_EQ(basic.get_responses().size(), 3u);
        const CSingleResponse &revoked = *std::next(basic.get_responses().begin());
        EXPECT_TRUE(basic.get_responses().front().get_certStatus().isGood());
        ASSERT_TRUE(revoked.get_certStatus().isRevoked());
        ASSERT_NE(revoked.get_certStatus().get_revocationReason(), nullptr);
        EXPECT_EQ(*revoked.get_certStatus().get_revocationReason(), ASN1::superseded);
        EXPECT_EQ(Hex(revoked.get_reqCert().get_certID()->get_serialNumber().get_bytes()), "2001");
        EXPECT_EQ(revoked.get_nextUpdate() != nullptr, a.nextUpdate);
        EXPECT_TRUE(basic.verify(peer.ca));
        EXPECT_TRUE(CBasicResponse(basic).verify(peer.ca));
        const CBlob encoded = basic.encode();
        EXPECT_TRUE(encoded == *message.get_response());

        // A changed signature byte, or a changed byte of the response data, fails without a throw.
        const std::string hex = Hex(encoded);
        const size_t signatureAt = hex.rfind(Hex(*basic.get_signature()));
        ASSERT_EQ(signatureAt % 2, 0u);
        for (unsigned long index : {static_cast<unsigned long>(signatureAt / 2 + 7), 40ul}) {
            CBasicResponse edited;
            if (Thrown([&] { edited.decode(Flipped(encoded, index)); }) != S_OK) continue;
            EXPECT_FALSE(edited.verify(peer.ca)) << index;
        }
    }
    // EC and GOST R 34.10-2012 256 signers (parameter sets by OID), checked with their certificates.
    const struct {
        const char *name, *keyOptions, *digest;
    } signers[] = {
        {"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-sha256"},
        {"gost", "-algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1", "-md_gost12_256"},
    };
    for (const auto &s : signers) {
        SCOPED_TRACE(s.name);
        const std::string base = peer.dir + "/" + s.name;
        peer.Run(std::string("genpkey ") + s.keyOptions + " -out " + base + ".key");
        peer.Run("req -x509 -new -key " + base + ".key " + s.digest + " -subj /CN=" + s.name + " -days 30 -out " + base +
                 ".pem");
        peer.Run("x509 -in " + base + ".pem -outform DER -out " + base + ".der");
        CBlob certificate;
        certificate.readFromFile((base + ".der").c_str());
        CResponseMessage message;
        message.decode(peer.Answer("ocspreq-one-sha1.der", std::string("-rmd ") + (s.digest + 1), base + ".pem",
                                   base + ".key"));
        CBasicResponse basic;
        basic.decode(*message.get_response());
        EXPECT_TRUE(basic.verify(certificate));
        const CBlob encoded = basic.encode();
        const size_t signatureAt = Hex(encoded).rfind(Hex(*basic.get_signature()));
        CBasicResponse edited;
        edited.decode(Flipped(encoded, static_cast<unsigned long>(signatureAt / 2 + 7)));
        EXPECT_FALSE(edited.verify(certificate));
    }

    // A serial the index does not hold is unknown.
    CRequestMessage ours;
    ours.decode(Fixture("ocspreq-one-sha1.der"));
    CCertID stranger = *ours.get_requestList().front().get_reqCert().get_certID();
    stranger.put_serialNumber(CBigInteger(FromHex("7777").pbData(), 2));
    ours.put_requestList({CSingleRequest(CReqCert(stranger))});
    ours.encode().writeToFile((peer.dir + "/unknown.der").c_str());
    CResponseMessage unknownMessage;
    unknownMessage.decode(peer.Answer(peer.dir + "/unknown.der", ""));
    CBasicResponse unknown;
    unknown.decode(*unknownMessage.get_response());
    ASSERT_EQ(unknown.get_responses().size(), 1u);
    EXPECT_TRUE(unknown.get_responses().front().get_certStatus().isUnknown());
    EXPECT_TRUE(*unknown.get_responses().front().get_reqCert().get_certID() == stranger);
    EXPECT_TRUE(unknown.verify(peer.ca));

    CBasicResponse bad;
    CResponseMessage badMessage;
    badMessage.decode(peer.Answer("ocspreq-one-sha1.der", "-badsig"));
    bad.decode(*badMessage.get_response());
    EXPECT_FALSE(bad.verify(peer.ca));
    EXPECT_EQ(Thrown([] { CBasicResponse().verify(CBlob()); }), E_FAIL);
}

TEST(OcspResponses, MessagesTimesVersionsAndResponders) {
    BindProvider();
    PKI_REQUIRE_PEER("openssl");
    const Responder peer;
    CResponseMessage message;
    EXPECT_EQ(Hex(message.encode()), "30030A0102");
    const CBlob octets = FromHex("0500");
    EXPECT_EQ(Thrown([&] { message.put_response(kBasic, nullptr); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([&] { message.put_response(nullptr, &octets); }), E_INVALIDARG);
    EXPECT_EQ(message.get_response(), nullptr);
    message.put_response("1.2.3.4", &octets);
    message.decode(FromHex("30030A0101"));
    EXPECT_EQ(message.get_responseStatus(), malformedRequest);
    EXPECT_EQ(message.get_response(), nullptr);

    CBasicResponse response(At(12, 0, 0, 123, 456), CResponderID());
    EXPECT_EQ(Thrown([&] { response.encode(); }), E_FAIL);
    EXPECT_EQ(Thrown([&] { response.put_clockPrecisionDigits(7); }), E_INVALIDARG);

    // A signed response from OpenSSL lends its signature: the fields are ours, the signature stale.
    CResponseMessage answer;
    answer.decode(peer.Answer("ocspreq-one-sha1.der", ""));
    CBasicResponse basic;
    basic.decode(*answer.get_response());
    CResponderID byName;
    byName.fromCert(CResponderID::byName, peer.ca);
    CBasicResponse ours(basic);
    CSingleResponse single(basic.get_responses().front().get_reqCert(), CCertStatus(), At(12, 0, 0, 123, 456));
    const CDateTime next = At(13, 0, 0, 0, 0);
    single.put_nextUpdate(&next);
    single.put_nextUpdate(nullptr);
    const CExtensions none;
    single.put_singleExtensions(&none);
    EXPECT_NE(single.get_singleExtensions(), nullptr);
    ours.put_responses({single});
    const struct {
        int digits;
        const char *thisUpdate;
    } precisions[] = {{6, "20260301120000.123456Z"}, {3, "20260301120000.123Z"}, {0, "20260301120000Z"}};
    for (const auto &p : precisions) {
        SCOPED_TRACE(p.digits);
        ours.put_clockPrecisionDigits(p.digits);
        const std::string hex = Hex(ours.encode());
        EXPECT_NE(hex.find(Hex(CBlob(reinterpret_cast<const unsigned char *>(p.thisUpdate),
                                     static_cast<unsigned long>(std::strlen(p.thisUpdate))))),
                  std::string::npos);
        CBasicResponse back;
        back.decode(ours.encode());
        ASSERT_EQ(back.get_responses().size(), 1u);
        EXPECT_EQ(back.get_responses().front().get_nextUpdate(), nullptr);
        EXPECT_EQ(back.get_responses().front().get_singleExtensions(), nullptr);
        EXPECT_TRUE(back.get_responses().front().get_certStatus().isUnknown());
    }

    // A response about a whole certificate is version 2; the default single response names nothing.
    CSingleResponseList full{CSingleResponse(CReqCert(CReqCert::certificate, Fixture("cert-one.der")), CCertStatus(),
                                             At(12, 0, 0, 0, 0))};
    ours.put_responses(full);
    EXPECT_EQ(ours.get_version(), 1u);
    CBasicResponse v2;
    v2.decode(ours.encode());
    EXPECT_EQ(v2.get_version(), 1u);
    EXPECT_TRUE(*v2.get_responses().front().get_reqCert().get_fullCert() == Fixture("cert-one.der"));
    ours.put_responses({CSingleResponse()});
    EXPECT_EQ(ours.get_version(), 1u);
    EXPECT_EQ(Thrown([&] { ours.encode(); }), kCodec);

    // Responder ids: the key hash is SHA-1 of the key bits (OpenSSL's -resp_key_id gives the same), names
    // compare through the CryptoAPI.
    CResponderID byKey;
    byKey.fromCert(CResponderID::byKey, peer.ca);
    EXPECT_EQ(byKey.get_value().cbData(), 20u);
    EXPECT_TRUE(byKey != byName);
    CResponderID decodedKey;
    decodedKey.decode(byKey.encode());
    EXPECT_TRUE(decodedKey == byKey);
    EXPECT_TRUE(decodedKey.encode() == byKey.encode());
    const CBlob printable = FromHex("300F310D300B0603550403130452657173"), utf8 = FromHex("300F310D300B06035504030C0452657173");
    CERT_NAME_BLOB a{static_cast<DWORD>(printable.cbData()), printable.pbData()};
    CERT_NAME_BLOB b{static_cast<DWORD>(utf8.cbData()), utf8.pbData()};
    EXPECT_EQ(CResponderID(CResponderID::byName, printable) == CResponderID(CResponderID::byName, utf8),
              CertCompareCertificateName(X509_ASN_ENCODING, &a, &b) != FALSE);
    EXPECT_EQ(Thrown([&] { CResponderID().fromCert(static_cast<CResponderID::Type>(2), peer.ca); }), E_INVALIDARG);
}

TEST(OcspMessages, BadInputIsRefusedAndLeavesTheObject) {
    BindProvider();
    PKI_REQUIRE_PEER("openssl");
    const Responder peer;
    const CBlob request = Fixture("ocspreq-one-sha1-nonce.der");
    CResponseMessage answer;
    answer.decode(peer.Answer("ocspreq-one-sha1.der", ""));
    const CBlob basic = *answer.get_response();
    const CBlob message = answer.encode();

    EXPECT_EQ(Thrown([] { CRequestMessage().decode(CBlob()); }), kEod);
    EXPECT_EQ(Thrown([] { CResponseMessage().decode(CBlob()); }), E_INVALIDARG);
    EXPECT_EQ(Thrown([] { CBasicResponse().decode(CBlob()); }), E_INVALIDARG);
    const struct {
        const char *what;
        CBlob der;
    } inputs[] = {{"request", request}, {"response", message}, {"basic", basic}};
    for (const auto &input : inputs) {
        SCOPED_TRACE(input.what);
        std::vector<CBlob> bad;
        for (unsigned long n = 1; n < input.der.cbData(); ++n) bad.push_back(CBlob(input.der.pbData(), n));
        CBlob longer(input.der);
        longer.pbData()[input.der.pbData()[1] < 0x80 ? 1 : 1 + (input.der.pbData()[1] & 0x7F)] += 1;
        bad.push_back(longer);
        CBlob retagged(input.der);
        retagged.pbData()[0] = 0x31;
        bad.push_back(retagged);
        for (const CBlob &b : bad) {
            CRequestMessage requestHeld;
            requestHeld.decode(request);
            CResponseMessage messageHeld;
            messageHeld.decode(message);
            CBasicResponse basicHeld;
            basicHeld.decode(basic);
            const std::string what = std::string(input.what);
            const HRESULT hr = what == "request"    ? Thrown([&] { requestHeld.decode(b); })
                               : what == "response" ? Thrown([&] { messageHeld.decode(b); })
                                                    : Thrown([&] { basicHeld.decode(b); });
            EXPECT_EQ(hr, kCodec) << b.cbData();
            EXPECT_TRUE(requestHeld.encode() == request);
            EXPECT_TRUE(messageHeld.encode() == message);
            EXPECT_TRUE(basicHeld.encode() == basic);
        }
    }
}

}  // namespace ocsp_test
