// The OCSP side of chain validation: big integers and algorithm identifiers of the PKI object model, the
// certificate-id checker against ids that "openssl ocsp -reqout" makes, the time-stamp and OCSP signing
// policies on hand-made chains, and OCSP requests posted to "openssl ocsp" as responder.
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atl/atlexcept.h>
#include <pki/AlgorithmIdentifier.h>
#include <pki/BigInteger.h>
#include <pki/ocsp/CertIDChecker.h>
#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>
#include <pki/ocsp/Response.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "chain/policy.h"
#include "chain/retrieval.h"
#include "chain_testing.h"
#include "ocsp_revocation.h"
#include "ocsp_testing.h"
#include "zovivira/ASN1Blob.h"
#include "zovivira/capi.h"

using namespace chain_testing;
using namespace ocsp_testing;
using Korvel::CBlob;
using Korvel::ASN1::CAlgorithmIdentifierEx;
using Korvel::ASN1::CBigInteger;

namespace {

constexpr char kOcspSigning[] = "1.3.6.1.5.5.7.3.9";
constexpr char kTimeStamping[] = "1.3.6.1.5.5.7.3.8";
constexpr char kOcspClientAuth[] = "1.3.6.1.5.5.7.3.2";

HRESULT OcspThrown(const std::function<void()> &f) {
    try {
        f();
    } catch (const ATL::CAtlException &e) {
        return e.m_hr;
    }
    return 0;
}

constexpr char kSha1[] = "1.3.14.3.2.26";
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kStreebog256[] = "1.2.643.7.1.1.2.2";

// A one-chain context over the certificates, end first, with the end element's effective usages.
class OcspChain {
public:
    OcspChain(std::vector<const CERT_CONTEXT *> certificates, std::vector<const char *> usages)
        : elements_(certificates.size()), usageTexts_(usages.begin(), usages.end()) {
        usage_.cUsageIdentifier = static_cast<DWORD>(usageTexts_.size());
        usage_.rgpszUsageIdentifier = const_cast<LPSTR *>(usageTexts_.data());
        for (size_t i = 0; i < certificates.size(); ++i) {
            elements_[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            elements_[i].pCertContext = certificates[i];
            pointers_.push_back(&elements_[i]);
        }
        elements_[0].pApplicationUsage = &usage_;
        simple_.cbSize = sizeof simple_;
        simple_.cElement = static_cast<DWORD>(pointers_.size());
        simple_.rgpElement = pointers_.data();
        simplePointer_ = &simple_;
        context_.cbSize = sizeof context_;
        context_.cChain = 1;
        context_.rgpChain = &simplePointer_;
    }
    PCCERT_CHAIN_CONTEXT get() const { return &context_; }

private:
    std::vector<CERT_CHAIN_ELEMENT> elements_;
    std::vector<PCERT_CHAIN_ELEMENT> pointers_;
    std::vector<const char *> usageTexts_;
    CERT_ENHKEY_USAGE usage_{};
    CERT_SIMPLE_CHAIN simple_{};
    PCERT_SIMPLE_CHAIN simplePointer_ = nullptr;
    CERT_CHAIN_CONTEXT context_{};
};

}  // namespace

TEST(PkiIdentifiers, BigIntegersCompareAndCodeAsContentOctets) {
    struct Compared {
        Bytes a, b;
        int sign;
    };
    const Compared compared[] = {
        {{0x00, 0x80}, {0x80}, 1},       {{0x00, 0x00, 0x05}, {0x05}, 0}, {{0xFF, 0xFF}, {0xFF}, 0},
        {{}, {0x00}, -1},                {{}, {0x80}, 1},                 {{}, {}, 0},
        {{0x01, 0x00}, {0x7F}, 1},       {{0x05}, {0x06}, -1},            {{0xFF, 0x00}, {0x80}, -1},
        {{0x00, 0x80, 0xAA}, {0x00, 0x80, 0xAB}, -1},
    };
    for (const Compared &c : compared) {
        const int got = CBigInteger(c.a.data(), static_cast<unsigned long>(c.a.size()))
                            .compare(CBigInteger(c.b.data(), static_cast<unsigned long>(c.b.size())));
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << static_cast<int>(&c - compared);
    }
    struct Coded {
        Bytes der, content;
    };
    const Coded coded[] = {{{0x02, 0x01, 0x80}, {0x80}},
                           {{0x02, 0x02, 0x00, 0x80}, {0x00, 0x80}},
                           {{0x02, 0x01, 0x00}, {0x00}},
                           {{0x02, 0x04, 0x00, 0x80, 0xAA, 0x01}, {0x00, 0x80, 0xAA, 0x01}},
                           {{0x02, 0x02, 0x01, 0x00}, {0x01, 0x00}}};
    for (const Coded &c : coded) {
        CBigInteger value;
        value.decode(OcspBlob(c.der));
        EXPECT_TRUE(value.get_bytes() == OcspBlob(c.content)) << static_cast<int>(&c - coded);
        EXPECT_TRUE(value.encode() == OcspBlob(c.der)) << static_cast<int>(&c - coded);
    }
    CBigInteger kept(coded[0].content.data(), 1);
    for (const Bytes &bad : {Bytes{0x04, 0x01, 0x00}, Bytes{0x02, 0x05, 0x01}, Bytes{}}) {
        EXPECT_EQ(OcspThrown([&] { kept.decode(OcspBlob(bad)); }), static_cast<HRESULT>(0x80093101));
        EXPECT_TRUE(kept.get_bytes() == OcspBlob({0x80}));
    }
    EXPECT_EQ(OcspThrown([] { CBigInteger().encode(); }), static_cast<HRESULT>(0x80093101));
    CBigInteger text;
    Korvel::ASN1::StringToBigInteger("0x080", text);  // the runtime's form of {00 80}
    EXPECT_TRUE(text.get_bytes() == OcspBlob({0x00, 0x80}));
    EXPECT_EQ(OcspThrown([&] { Korvel::ASN1::StringToBigInteger("0X80", text); }), static_cast<HRESULT>(0x80093101));

    // The algorithm id cache follows the OID text; parameters compare as bytes.
    CAlgorithmIdentifierEx algorithm(kSha1);
    algorithm.put_algId(CALG_SHA1);
    algorithm.put_algorithm(kSha1);
    EXPECT_EQ(algorithm.get_algId(), static_cast<ALG_ID>(CALG_SHA1));
    algorithm.put_algorithm(kSha256);
    EXPECT_EQ(algorithm.get_algId(), 0u);
    EXPECT_STREQ(algorithm.get_algorithm(), kSha256);
    Korvel::ASN1::CAlgorithmIdentifier withNull(kSha256);
    withNull.put_parameters(OcspBlob({0x05, 0x00}));
    EXPECT_TRUE(withNull != Korvel::ASN1::CAlgorithmIdentifier(kSha256));
    EXPECT_TRUE(CAlgorithmIdentifierEx(kSha256) == Korvel::ASN1::CAlgorithmIdentifier(kSha256));
}

namespace {

// Counts the hashing of each algorithm.
class OcspCountingChecker : public Korvel::PKI::OCSP::CCertIDChecker {
public:
    using CCertIDChecker::CCertIDChecker;
    void createEntry(const CAlgorithmIdentifierEx &algorithm) const override {
        ++created[algorithm.get_algorithm()];
        CCertIDChecker::createEntry(algorithm);
    }
    mutable std::map<std::string, int> created;
};

}  // namespace

TEST(PkiIdentifiers, CertIdCheckerHashesAsOpensslIds) {
    const OcspFixtures &f = Ocsp();
    Cert ca = f.Load("ca"), good = f.Load("good"), other = f.Load("other"), otherCa = f.Load("other-ca");
    ASSERT_TRUE(ca && good && other && otherCa);
    if (f.Find("good", kStreebog256) == nullptr && std::getenv("ZT_REQUIRE_PEERS") != nullptr)
        ADD_FAILURE() << "OpenSSL's GOST engine made no GOST R 34.11-2012 id";
    for (const auto &[cert, issuer] : {std::pair{good.get(), ca.get()}, std::pair{other.get(), otherCa.get()}}) {
        const CRYPT_BIT_BLOB &key = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        OcspCountingChecker checker(true, CBlob(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData),
                                    CBlob(key.pbData, key.cbData));
        const std::string name = cert == good.get() ? "good" : "other";
        for (const char *oid : {kSha1, kSha256, kStreebog256}) {
            const OcspId *id = f.Find(name, oid);
            if (id == nullptr) continue;
            for (int twice = 0; twice < 2; ++twice) {
                const auto &entry = checker.findEntry(CAlgorithmIdentifierEx(oid));
                EXPECT_EQ(entry.first, oid);
                EXPECT_TRUE(entry.second.nameHash == OcspBlob(id->nameHash)) << name << " " << oid;
                EXPECT_TRUE(entry.second.keyHash == OcspBlob(id->keyHash)) << name << " " << oid;
            }
            EXPECT_EQ(checker.created[oid], 1) << oid;
        }
        EXPECT_TRUE(Korvel::ASN1::GetSerialFromCertContext(cert) == CBigInteger(f.Find(name, kSha1)->serial.data(),
                                                                                 static_cast<unsigned long>(
                                                                                     f.Find(name, kSha1)->serial.size())));
    }
    const Bytes name = {0x30, 0x00};
    EXPECT_EQ(OcspThrown([&] { Korvel::PKI::OCSP::CCertIDChecker(true, OcspBlob(name), CBlob()); }),
              static_cast<HRESULT>(0x80070057));
    Korvel::PKI::OCSP::CCertIDChecker keyless(false, OcspBlob(name), CBlob());
    EXPECT_EQ(keyless.findEntry(CAlgorithmIdentifierEx(kSha1)).second.keyHash.cbData(), 0u);
    EXPECT_EQ(keyless.findEntry(CAlgorithmIdentifierEx(kSha1)).second.nameHash.cbData(), 20u);
    // An OID without a hash of the engine passes the failure on and stores nothing.
    EXPECT_NE(OcspThrown([&] { keyless.findEntry(CAlgorithmIdentifierEx("1.3.14.3.2.026")); }), 0);
}

namespace {

BOOL OcspAuthorizeAll(PCCERT_CONTEXT) { return TRUE; }
BOOL OcspAuthorizeNone(PCCERT_CONTEXT) { return FALSE; }

}  // namespace

TEST(PolicyModule, OcspSigningForCertificateIds) {
    const OcspFixtures &f = Ocsp();
    Cert ca = f.Load("ca"), responder = f.Load("responder"), plain = f.Load("plain");
    Cert impostorCa = f.Load("impostor-ca"), impostorResponder = f.Load("impostor-responder");
    ASSERT_TRUE(ca && responder && plain && impostorCa && impostorResponder);
    using Ids = std::vector<std::pair<std::string, const char *>>;
    struct Row {
        const char *what;
        std::vector<const CERT_CONTEXT *> chain;
        std::vector<const char *> usages;
        Ids ids;
        DWORD paraSize;
        PFN_KVOCSP_RESPONDER_AUTHORIZED callback;
        bool extra;
        DWORD error, bits, noCheck;
        std::vector<DWORD> results;
    };
    const std::vector<const CERT_CONTEXT *> caChain = {ca.get()}, delegated = {responder.get(), ca.get()};
    const std::vector<const char *> ocspUsage = {kOcspSigning};
    std::vector<Row> rows = {
        {"CA: its own certificate and another issuer's", caChain, {}, {{"good", kSha1}, {"other", kSha1}}, 32, nullptr,
         true, 0, 0x10, 0, {1, 0}},
        {"CA: its own, no extra status", caChain, {}, {{"good", kSha256}}, 32, nullptr, false, 0, 0, 0, {}},
        {"CA: another issuer's, no extra status", caChain, {}, {{"other", kSha1}, {"good", kSha1}}, 32, nullptr, false,
         CERT_E_WRONG_USAGE, 0, 0, {}},
        {"delegated: its issuer's certificate, and itself", delegated, ocspUsage,
         {{"good", kSha1}, {"good", kSha256}, {"responder", kSha1}}, 32, nullptr, true, 0, 0x10, 1, {1, 1, 0}},
        {"delegated: another issuer, no callback", delegated, ocspUsage, {{"other", kSha256}}, 40, nullptr, true, 0,
         0x10, 1, {0}},
        {"delegated: another issuer, callback of a 32-byte para", delegated, ocspUsage, {{"other", kSha1}}, 32,
         OcspAuthorizeAll, true, 0, 0x10, 1, {0}},
        {"delegated: another issuer, authorised", delegated, ocspUsage, {{"other", kSha1}}, 40, OcspAuthorizeAll, true,
         0, 0, 1, {1}},
        {"delegated: another issuer, not authorised", delegated, ocspUsage, {{"other", kSha1}}, 40, OcspAuthorizeNone,
         true, 0, 0x10, 1, {0}},
        {"end entity without OCSP signing", {plain.get(), ca.get()}, {kOcspClientAuth}, {{"good", kSha1}}, 32, nullptr,
         true, 0, 0x40, 0, {0}},
        {"end entity without OCSP signing, no extra status", {plain.get(), ca.get()}, {kOcspClientAuth},
         {{"good", kSha1}}, 32, nullptr, false, CERT_E_WRONG_USAGE, 0, 0, {}},
        {"delegated, no ids", delegated, ocspUsage, {}, 16, nullptr, true, 0, 0, 1, {}},
        // The issuer's name without its key: the CA's ids are not the impostor's to answer.
        {"impostor CA: the CA's ids", {impostorCa.get()}, {}, {{"good", kSha1}, {"good", kSha256}}, 32, nullptr, true, 0,
         0x10, 0, {0, 0}},
        {"impostor's responder: the CA's ids", {impostorResponder.get(), impostorCa.get()}, ocspUsage,
         {{"good", kSha1}}, 32, nullptr, true, 0, 0x10, 1, {0}},
    };
    if (f.Find("good", kStreebog256) != nullptr)
        rows.push_back({"CA: GOST R 34.11-2012 id", caChain, {}, {{"good", kStreebog256}}, 40, nullptr, true, 0, 0, 0,
                        {1}});
    for (const Row &row : rows) {
        OcspChain chain(row.chain, row.usages);
        std::vector<OCSP_CERT_ID> ids;
        for (const auto &[cert, oid] : row.ids) ids.push_back(f.Api(cert, oid));
        KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA extraPara{row.paraSize, nullptr, static_cast<DWORD>(ids.size()),
                                                              ids.data(), row.callback};
        CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &extraPara};
        std::vector<DWORD> results(ids.size(), 7);
        KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof extra, 0xFF, 3, 3, 9, results.data()};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xDEAD, 5, 5, row.extra ? &extra : nullptr};
        ASSERT_TRUE(CertDllVerifyOCSPSigningCertificateChainPolicy(nullptr, chain.get(), &para, &status))
            << row.what << std::hex << " " << GetLastError();
        EXPECT_EQ(status.dwError, row.error) << row.what;
        if (!row.extra) continue;
        EXPECT_EQ(extra.dwError, row.bits) << row.what;
        EXPECT_EQ(extra.fNoCheck, row.noCheck) << row.what;
        EXPECT_EQ(results, row.results) << row.what;
    }

    // Refused arguments: FALSE with 87.
    OcspChain chain(delegated, ocspUsage);
    OCSP_CERT_ID good = f.Api("good", kSha1);
    OCSP_CERT_ID noKeyHash = good, sameHash = good, noOid = good;
    noKeyHash.IssuerKeyHash.cbData = 0;
    sameHash.IssuerKeyHash = sameHash.IssuerNameHash;
    noOid.HashAlgorithm.pszObjId = nullptr;
    for (OCSP_CERT_ID *bad : {&noKeyHash, &sameHash, &noOid}) {
        KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA extraPara{40, nullptr, 1, bad, nullptr};
        CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &extraPara};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
        EXPECT_FALSE(CertDllVerifyOCSPSigningCertificateChainPolicy(nullptr, chain.get(), &para, &status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA longPara{48, nullptr, 1, &good, nullptr};
    KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA fine{40, nullptr, 1, &good, nullptr};
    KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS shortExtra{16, 0, 0, 0};
    struct Refusal {
        DWORD flags;
        void *extraPara;
        void *extraStatus;
    };
    for (const Refusal &r : {Refusal{0x10000, &fine, nullptr}, Refusal{0, &longPara, nullptr},
                             Refusal{0, &fine, &shortExtra}}) {
        CERT_CHAIN_POLICY_PARA para{sizeof para, r.flags, r.extraPara};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, r.extraStatus};
        EXPECT_FALSE(CertDllVerifyOCSPSigningCertificateChainPolicy(nullptr, chain.get(), &para, &status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The delivered configuration registers the policy.
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &fine};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    OcspChain caOnly(caChain, {});
    OCSP_CERT_ID other = f.Api("other", kSha1);
    fine.rgCertId = &other;
    ASSERT_TRUE(CertVerifyCertificateChainPolicy("{660B3A9E-C442-463F-BC11-0C1A2CBD5924}", caOnly.get(), &para,
                                                 &status));
    EXPECT_EQ(status.dwError, CERT_E_WRONG_USAGE);
}

TEST(PolicyModule, TimestampSigningUsage) {
    const OcspFixtures &f = Ocsp();
    Cert ca = f.Load("ca"), tsa = f.Load("tsa"), two = f.Load("tsa-two"), plain = f.Load("plain");
    ASSERT_TRUE(ca && tsa && two && plain);
    const std::vector<const char *> stamping = {kTimeStamping}, both = {kTimeStamping, kOcspClientAuth};
    struct Row {
        const char *what;
        const CERT_CONTEXT *end;
        std::vector<const char *> usages;
        DWORD flags;
        bool extra;
        BOOL answer;
        DWORD error, bits;
    };
    const Row rows[] = {
        {"time stamping alone", tsa.get(), stamping, 0, true, TRUE, 0, 0},
        {"two usages", two.get(), both, 0, true, TRUE, 0, 0x8},
        {"two usages, no extra status", two.get(), both, 0, false, TRUE, CERT_E_WRONG_USAGE, 0},
        {"two usages allowed", two.get(), both, 0x40000, false, TRUE, 0, 0},
        {"not in the effective usages", tsa.get(), {kOcspClientAuth}, 0, true, TRUE, 0, 0x10},
        {"no usage extension", plain.get(), stamping, 0, true, TRUE, 0, 0x10},
        {"no usage extension allowed", plain.get(), stamping, 0x20000, true, TRUE, 0, 0},
        {"flag 0x10000", tsa.get(), stamping, 0x10000, true, FALSE, 0, 0},
    };
    for (const Row &row : rows) {
        OcspChain chain({row.end, ca.get()}, row.usages);
        CERT_CHAIN_POLICY_PARA para{sizeof para, row.flags, nullptr};
        KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof extra, 0, 0, 0};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xDEAD, 5, 5, row.extra ? &extra : nullptr};
        SetLastError(0);
        EXPECT_EQ(CertDllVerifyTimestampSigningCertificateChainPolicy(nullptr, chain.get(), &para, &status),
                  row.answer)
            << row.what;
        if (!row.answer) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << row.what;
            continue;
        }
        EXPECT_EQ(status.dwError, row.error) << row.what;
        EXPECT_EQ(extra.dwError, row.bits) << row.what;
    }
    OcspChain chain({two.get(), ca.get()}, both);
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    ASSERT_TRUE(CertVerifyCertificateChainPolicy("{04312E45-F977-4AFF-94F6-2B5AFFB92BA9}", chain.get(), nullptr,
                                                 &status));
    EXPECT_EQ(status.dwError, CERT_E_WRONG_USAGE);
}

TEST(OcspResponderPeer, PostedRequestsGetGoodRevokedAndUnknown) {
    const OcspFixtures &f = Ocsp();
    OcspResponder responder(f.dir);
    ASSERT_TRUE(responder.Listening()) << "openssl ocsp did not listen";
    for (const std::string status : {"good", "revoked", "unknown"}) {
        std::ifstream in(f.dir + "/req-" + status + ".der", std::ios::binary);
        const Bytes body{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(body.empty());
        CRYPT_DATA_BLOB request{static_cast<DWORD>(body.size()), const_cast<BYTE *>(body.data())};
        CACMPT_BLOB reply;
        ASSERT_EQ(SendPKIRequest(responder.Url().c_str(), L"Content-Type: application/ocsp-request",
                                 L"Accept: application/ocsp-response", nullptr, nullptr, &request, &reply),
                  200)
            << status;
        const std::string file = f.dir + "/resp-" + status + ".der";
        reply.writeToFile(file.c_str());
        const std::string verdict = OcspRun("cd '" + f.dir + "' && openssl ocsp -respin '" + file +
                                            "' -CAfile ca.pem -issuer ca.pem -cert " + status + ".pem 2>&1");
        EXPECT_NE(verdict.find("Response verify OK"), std::string::npos) << verdict;
        EXPECT_NE(verdict.find(status + ".pem: " + status), std::string::npos) << verdict;
        if (status == "revoked") {
            EXPECT_NE(verdict.find("Reason: keyCompromise"), std::string::npos) << verdict;
        }
    }
    // The responder that signed those replies may sign for the ids they answer.
    Cert ca = f.Load("ca"), signer = f.Load("responder");
    OcspChain chain({signer.get(), ca.get()}, {kOcspSigning});
    OCSP_CERT_ID ids[] = {f.Api("good", kSha1), f.Api("good", kSha256)};
    KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA extraPara{40, nullptr, 2, ids, nullptr};
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &extraPara};
    DWORD results[2] = {};
    KVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof extra, 0, 0, 0, 0, results};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, &extra};
    ASSERT_TRUE(CertDllVerifyOCSPSigningCertificateChainPolicy(nullptr, chain.get(), &para, &status));
    EXPECT_EQ(extra.dwError, 0u);
    EXPECT_EQ(results[0] + results[1], 2u);
}

TEST(OcspResponderPeer, OurRequestIsAnsweredForOurCertId) {
    const OcspFixtures &f = Ocsp();
    OcspResponder responder(f.dir);
    ASSERT_TRUE(responder.Listening()) << "openssl ocsp did not listen";
    const auto der = [&](const char *name) {
        const Bytes bytes = OcspFileBytes(f.dir + "/" + name + ".der");
        return CBlob(bytes.data(), static_cast<unsigned long>(bytes.size()));
    };
    using namespace Korvel::PKI::OCSP;
    for (const char *status : {"good", "revoked"}) {
        SCOPED_TRACE(status);
        const CCertID id(CAlgorithmIdentifierEx(kSha256), der(status), der("ca"));
        CRequestMessage request;
        request.put_requestList({CSingleRequest(CReqCert(id))});
        const Korvel::ASN1::CExtensions nonce{Korvel::ASN1::CExtension(CExtNonce(OcspBlob({9, 8, 7, 6, 5, 4, 3, 2})))};
        request.put_requestExtensions(&nonce);
        const CBlob body = request.encode();
        CRYPT_DATA_BLOB sent{static_cast<DWORD>(body.cbData()), body.pbData()};
        CACMPT_BLOB reply;
        ASSERT_EQ(SendPKIRequest(responder.Url().c_str(), L"Content-Type: application/ocsp-request",
                                 L"Accept: application/ocsp-response", nullptr, nullptr, &sent, &reply),
                  200);
        CResponseMessage message;
        message.decode(CBlob(reply.data, reply.length));
        ASSERT_EQ(message.get_responseStatus(), successful);
        CBasicResponse basic;
        basic.decode(*message.get_response());
        EXPECT_TRUE(basic.verify(der("responder")));
        ASSERT_EQ(basic.get_responses().size(), 1u);
        const CSingleResponse &single = basic.get_responses().front();
        ASSERT_NE(single.get_reqCert().get_certID(), nullptr);
        EXPECT_TRUE(*single.get_reqCert().get_certID() == id);
        EXPECT_EQ(single.get_certStatus().isRevoked(), std::string(status) == "revoked");
        ASSERT_NE(basic.get_responseExtensions(), nullptr);
        EXPECT_TRUE(basic.get_responseExtensions()->front().get_value() == nonce.front().get_value());
    }
}

TEST(OcspRevocation, EveryResponseIsJudgedBeforeItCounts) {
    const OcspFixtures &f = Ocsp();
    Cert ca = f.Load("ca");
    ASSERT_TRUE(ca);
    const Bytes ours{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes theirs{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    struct Row {
        const char *name, *cert, *signer, *options;
        bool nonceSent;  // the request carried a nonce
        bool nonceOfOthers;  // ... but another than the one we judge against
        long long shift;  // seconds added to the clock
        DWORD result, code;
    };
    const Row rows[] = {
        {"good, delegated responder", "good", "responder", "-nmin 60", true, false, 0, 0xFFFF, 0},
        {"good, the CA itself", "good", "ca", "-nmin 60", true, false, 0, 0xFFFF, 0},
        {"good, no nonce returned", "good", "responder", "-nmin 60", false, false, 0, 0xFFFF, 0},
        {"revoked, keyCompromise", "revoked", "responder", "-nmin 60", true, false, 0, 1, 0},
        {"unknown", "unknown", "responder", "-nmin 60", true, false, 0, 0xFFFE, 0xC2110127},
        {"end entity without the signing usage", "good", "plain", "-nmin 60", true, false, 0, 0xFFFE, 0},
        {"the other CA", "good", "other-ca", "-nmin 60", true, false, 0, 0xFFFE, 0},
        {"the impostor's responder", "good", "impostor-responder", "-nmin 60", true, false, 0, 0xFFFE, 0},
        {"a bad signature", "good", "responder", "-nmin 60 -badsig", true, false, 0, 0xFFFE, 0},
        {"a nonce of another request", "good", "responder", "-nmin 60", true, true, 0, 0xFFFE, 0xC2110120},
        {"two days later, nextUpdate passed", "good", "responder", "-nmin 60", true, false, 2 * kDay, 0xFFFE,
         0xC2110122},
        {"two days later, no nextUpdate", "good", "responder", "", true, false, 2 * kDay, 0xFFFE, 0xC2110123},
        {"a day earlier: thisUpdate ahead", "good", "responder", "-nmin 60", true, false, -kDay, 0xFFFE, 0xC2110123},
        {"four minutes earlier: within the leeway", "good", "responder", "-nmin 60", true, false, -240, 0xFFFF, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const OcspAsked asked = OcspAsk(f.dir, row.cert, row.nonceSent ? (row.nonceOfOthers ? theirs : ours) : Bytes{});
        const Bytes response = OcspAnswer(f.dir, asked.file, row.signer, row.options);
        ASSERT_FALSE(response.empty());
        const CBlob nonce = OcspBlob(ours);
        OcspQuestion q;
        q.issuer = ca.get();
        q.id = &asked.id;
        q.nonce = &nonce;
        q.now = OcspShifted(row.shift);
        q.time = OcspShifted(0);  // the fixtures were issued just now
        q.delegated = [&](PCCERT_CONTEXT responder, const Korvel::CBlobList &) {
            return DelegatedResponderIssuedBy(responder, ca.get(), q.time);
        };
        const OcspVerdict verdict = JudgeOcspResponse(OcspBlob(response), q);
        EXPECT_EQ(verdict.result, row.result);
        EXPECT_EQ(verdict.code, row.code);
    }
}

TEST(OcspRevocation, BrokenOrForeignResponsesAreNeverGood) {
    const OcspFixtures &f = Ocsp();
    Cert ca = f.Load("ca");
    const OcspAsked asked = OcspAsk(f.dir, "good", {});
    const Bytes good = OcspAnswer(f.dir, asked.file, "ca", "-nmin 60");
    ASSERT_FALSE(good.empty());
    OcspQuestion q;
    q.issuer = ca.get();
    q.id = &asked.id;
    q.now = OcspShifted(0);
    q.time = q.now;
    ASSERT_EQ(JudgeOcspResponse(OcspBlob(good), q).result, 0xFFFFu);
    for (size_t n = 0; n < good.size(); ++n) {
        const Bytes prefix(good.begin(), good.begin() + static_cast<long>(n));
        ASSERT_EQ(JudgeOcspResponse(OcspBlob(prefix), q).result, 0xFFFEu) << n;
    }
    Bytes longer = good;
    longer[2] = static_cast<BYTE>(longer[2] + 1);  // 30 82 hh ll: one past the end
    longer.push_back(0);
    longer.pop_back();
    EXPECT_EQ(JudgeOcspResponse(OcspBlob(longer), q).result, 0xFFFEu);
    // tryLater, and the basic response under another type.
    EXPECT_EQ(JudgeOcspResponse(OcspBlob({0x30, 0x03, 0x0A, 0x01, 0x03}), q).code, 0xC2110128u);
    using namespace Korvel::PKI::OCSP;
    CResponseMessage message;
    message.decode(OcspBlob(good));
    const CBlob basic = *message.get_response();
    message.put_response("1.3.6.1.5.5.7.48.1.3", &basic);
    EXPECT_EQ(JudgeOcspResponse(message.encode(), q).result, 0xFFFEu);
    // Another certificate's id: no single response for it.
    const Korvel::PKI::OCSP::CCertID revoked = OcspAsk(f.dir, "revoked", {}).id;
    q.id = &revoked;
    EXPECT_EQ(JudgeOcspResponse(OcspBlob(good), q).code, 0xC2110125u);
}

// A stapled response decides without the network, cache-only or not; without one and without a responder
// or CRL the status stays unknown.
TEST(OcspRevocation, StapledResponsesDecideTheChain) {
    const OcspFixtures &f = Ocsp();
    const Bytes caDer = OcspFileBytes(f.dir + "/ca.der");
    TrustRootEncodings({caDer});
    struct Row {
        const char *cert;
        bool staple;
        DWORD extraFlags, trustError, policy;
    };
    const DWORD cacheOnly = CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    const Row rows[] = {
        {"good", true, 0, 0, 0},
        {"good", true, cacheOnly, 0, 0},
        {"revoked", true, cacheOnly, CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
        {"good", false, 0, CERT_TRUST_REVOCATION_STATUS_UNKNOWN, static_cast<DWORD>(CERT_E_REVOCATION_FAILURE)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.cert) + (row.staple ? " stapled" : "") + (row.extraFlags ? " cache only" : ""));
        Cert cert = f.Load(row.cert);
        ASSERT_TRUE(cert);
        if (row.staple) {
            const Bytes response = OcspAnswer(f.dir, OcspAsk(f.dir, row.cert, {}).file, "responder", "-nmin 60");
            CRYPT_DATA_BLOB value{static_cast<DWORD>(response.size()), const_cast<BYTE *>(response.data())};
            ASSERT_TRUE(CertSetCertificateContextProperty(cert.get(), 70, 0, &value));
        }
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddEncodedCertificateToStore(store, kEncoding, caDer.data(), static_cast<DWORD>(caDer.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(nullptr, cert.get(), nullptr, store, &para,
                                            CERT_CHAIN_REVOCATION_CHECK_END_CERT | row.extraFlags, nullptr, &chain));
        CertCloseStore(store, 0);
        ChainPtr owned(chain);
        const DWORD revocationBits = CERT_TRUST_IS_REVOKED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & revocationBits, row.trustError);
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
        ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &status));
        EXPECT_EQ(status.dwError, row.policy);
    }
}

// A certificate whose authorityInfoAccess names the running responder: its answer decides, and nothing is asked
// in cache-only mode.
TEST(OcspRevocation, TheCertificatesResponderIsAsked) {
    const OcspFixtures &f = Ocsp();
    OcspResponder responder(f.dir);
    ASSERT_TRUE(responder.Listening()) << "openssl ocsp did not listen";
    const Bytes caDer = OcspFileBytes(f.dir + "/ca.der");
    TrustRootEncodings({caDer});
    {
        std::ofstream cnf(f.dir + "/aia.cnf");
        cnf << "[ee]\nbasicConstraints = critical,CA:false\nkeyUsage = critical,digitalSignature\n"
            << "authorityInfoAccess = OCSP;URI:http://127.0.0.1:" << responder.Port() << "/\n";
    }
    struct Row {
        const char *name, *serial;
        DWORD extraFlags, trustError, policy;
        bool crl = false;  // an empty CRL of the CA in the additional store
    };
    // The CA's CRL, listing nothing.
    OcspRun("cd '" + f.dir +
            "' && mkdir -p crlca && : > crlca/index.txt && printf '[ca]\\ndefault_ca = d\\n[d]\\n"
            "database = crlca/index.txt\\ndefault_md = sha256\\ndefault_crl_days = 30\\n' > crlca/ca.cnf && "
            "OPENSSL_CONF= openssl ca -gencrl -config crlca/ca.cnf -keyfile ca.key -cert ca.pem -out crlca/crl.pem "
            ">/dev/null 2>&1 && openssl crl -in crlca/crl.pem -outform DER -out crlca/crl.der");
    const Bytes crlDer = OcspFileBytes(f.dir + "/crlca/crl.der");
    ASSERT_FALSE(crlDer.empty());
    const DWORD unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    const DWORD failure = static_cast<DWORD>(CERT_E_REVOCATION_FAILURE);
    const Row rows[] = {
        {"good", "0x80AA01F0", 0, 0, 0},
        {"revoked", "0x13", 0, CERT_TRUST_IS_REVOKED, static_cast<DWORD>(CRYPT_E_REVOKED)},
        {"unknown", "0x77", 0, unknown, failure},
        {"good, cache only", "0x80AA01F0", CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, unknown, failure},
        {"unknown, the CRL decides", "0x77", 0, 0, 0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string made =
            OcspRun("cd '" + f.dir +
                    "' && OPENSSL_CONF= openssl req -new -key good.key -subj "
                    "'/CN=ocsp aia' -out aia.csr 2>&1 && openssl x509 -req -in aia.csr -CA ca.pem "
                    "-CAkey ca.key -set_serial " +
                    row.serial + " -days 30 -extfile aia.cnf -extensions ee -outform DER -out aia.der 2>&1");
        const Bytes der = OcspFileBytes(f.dir + "/aia.der");
        Cert cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
        ASSERT_TRUE(cert) << made;
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddEncodedCertificateToStore(store, kEncoding, caDer.data(), static_cast<DWORD>(caDer.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
        if (row.crl)
            CertAddEncodedCRLToStore(store, kEncoding, crlDer.data(), static_cast<DWORD>(crlDer.size()),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.dwUrlRetrievalTimeout = 5000;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(nullptr, cert.get(), nullptr, store, &para,
                                            CERT_CHAIN_REVOCATION_CHECK_END_CERT | row.extraFlags, nullptr, &chain));
        CertCloseStore(store, 0);
        ChainPtr owned(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus & (CERT_TRUST_IS_REVOKED | unknown), row.trustError);
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
        ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &status));
        EXPECT_EQ(status.dwError, row.policy);
    }
}
