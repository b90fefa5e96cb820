// The OCSP value classes: statuses, ids, request certificates, the typed extensions and the clock
// precision as tables, and requests and responses that "openssl ocsp" makes, decoded, written back and
// verified, with the edits and bad input that must not pass.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pki/ocsp/CertID.h>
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

// The CertIDs of the requests of a message, in order.
std::vector<CCertID> CertIDsOf(const CRequestMessage &request) {
    std::vector<CCertID> ids;
    for (const CSingleRequest &single : request.get_requestList())
        if (single.get_reqCert().get_certID() != nullptr) ids.push_back(*single.get_reqCert().get_certID());
    return ids;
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
    // A response to a fixture request, with the extra options.
    CBlob Answer(const std::string &request, const std::string &options) const {
        const std::string out = dir + "/response.der";
        Run("ocsp -index " + Path("index.txt") + " -CA " + Path("ca.pem") + " -rsigner " + Path("ca.pem") +
            " -rkey " + Path("ca.key") + " -reqin " + Path(request) + " -respout " + out + " " + options);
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
