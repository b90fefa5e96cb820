// PKCS#10 requests of `openssl req` and the certificate request messages of `openssl cmp` read and
// written back byte for byte; requests and messages built here, signed with libcrypto and accepted by
// OpenSSL; what python3-pyasn1-modules reads in our encodings; and truncated or retagged fixtures.
#include "asn1data/cmp.h"
#include "asn1data/cmpaudit.h"
#include "asn1data/crmf.h"
#include "msg_test_util.h"
#include "pyasn1_peer.h"

#include <gtest/gtest.h>
#include <openssl/crmf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sstream>

namespace pki_openssl_test {

using namespace asn1data;

namespace {

using RequestC = ASN1C_CertificationRequest;
using Request = ASN1T_CertificationRequest;
using Info = ASN1T_CertificationRequest_certificationRequestInfo;
using InfoC = ASN1C_CertificationRequest_certificationRequestInfo;
using RequestKey = ASN1T_CertificationRequest_certificationRequestInfo_subjectPublicKeyInfo;
using RequestKeyC = ASN1C_CertificationRequest_certificationRequestInfo_subjectPublicKeyInfo;

const char *const kRequests[] = {"req-rsa", "req-p256", "req-gost256", "req-gost512", "req-attributes"};
const char *const kCmpRequests[] = {"cmp-ir-pbm", "cmp-ir-sig", "cmp-cr-raverified", "cmp-cr-nopopo", "cmp-kur"};

std::string fixturePath(const std::string &name) {
    return std::string(ZT_TEST_VECTORS) + "/protocols/" + name + ".der";
}

// The offset of the element reached by path (element indexes, one per level) in der.
size_t offsetOf(const Octets &der, std::initializer_list<unsigned> path) {
    size_t pos = 0;
    for (unsigned index : path) {
        pos += elementAt(der, pos).header;
        for (unsigned i = 0; i < index; ++i) pos = elementAt(der, pos).end(pos);
    }
    return pos;
}

Octets elementOf(const Octets &der, size_t pos) {
    return Octets(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(elementAt(der, pos).end(pos)));
}

// The certificate request messages of a CMP request: the contents of its body's explicit tag.
Octets certReqMessagesOf(const Octets &message) {
    const size_t body = offsetOf(message, {1});
    return elementOf(message, body + elementAt(message, body).header);
}

// Whether `openssl req -verify` finds the request's self-signature good (its exit status does not say).
bool requestVerifies(const std::string &path, const std::string &options = "") {
    return capture("openssl req" + options + " -verify -noout -inform DER -in " + path + " 2>&1").find("verify OK") !=
           std::string::npos;
}

std::string hexOf(const Octets &octets) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (ASN1OCTET o : octets) out += {digits[o >> 4], digits[o & 15]};
    return out;
}

template <class C, class T>
Octets encoded(T &value) {
    Octets out;
    Failure f{};
    EXPECT_GT(encode<C>(value, &out, &f), 0) << f.status << " " << f.path;
    return out;
}

// A P-256 key of libcrypto's and its SubjectPublicKeyInfo.
struct Key {
    Key() : pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        unsigned char *der = nullptr;
        const int n = i2d_PUBKEY(pkey, &der);
        spki.assign(der, der + n);
        OPENSSL_free(der);
    }
    ~Key() { EVP_PKEY_free(pkey); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    Octets sign(const Octets &tbs) const {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        size_t length = 0;
        Octets out;
        if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &length, tbs.data(), tbs.size()) == 1) {
            out.resize(length);
            if (EVP_DigestSign(md, out.data(), &length, tbs.data(), tbs.size()) != 1) length = 0;
            out.resize(length);
        }
        EVP_MD_CTX_free(md);
        return out;
    }
    EVP_PKEY *pkey;
    Octets spki;
};

const ASN1OBJID kEcdsaSha256 = {7, {1, 2, 840, 10045, 4, 3, 2}};
const char *const kSubject =
    "30 1E 31 1C 30 1A 06 03 55 04 03 0C 13 62 75 69 6C 74 20 62 79 20 74 68 65 20 63 6F 64 "
    "65 63 73";  // CN=built by the codecs

// ---- PKCS#10

TEST(Pkcs10Fixtures, OpenSslRequestsReadAndWriteBackAndStillVerify) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    for (const char *name : kRequests) {
        SCOPED_TRACE(name);
        const Octets der = readFile(fixturePath(name));
        Decoded<RequestC, Request> request(der);
        ASSERT_EQ(request.status, 0);
        const std::string engine = std::string(name).find("gost") != std::string::npos ? " -engine gost" : "";
        const Octets again = request.encoded();
        if (std::string(name) == "req-attributes") {
            // written against DER order: the attributes come back sorted, and the signature holds over
            // the octets received only
            ASSERT_EQ(request.value.certificationRequestInfo.attributes.count, 2u);
            EXPECT_EQ(at<ASN1T_Attribute>(request.value.certificationRequestInfo.attributes, 0).type,
                      oid("1.2.840.113549.1.9.2"));
            EXPECT_NE(again, der);
            EXPECT_EQ(again.size(), der.size());
            writeFile(dir.path / "sorted.der", again);
            EXPECT_FALSE(requestVerifies((dir.path / "sorted.der").string()));
            EXPECT_TRUE(requestVerifies(fixturePath(name)));
            continue;
        }
        EXPECT_EQ(again, der);
        writeFile(dir.path / "again.der", again);
        EXPECT_TRUE(requestVerifies((dir.path / "again.der").string(), engine));
        roundTrip<RequestC, Request>(der);
    }
}

TEST(Pkcs10Fixtures, ARequestBuiltHereIsVerifiedByOpenSslAndReadByPyasn1) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl not installed";
    Key key;
    ASSERT_NE(key.pkey, nullptr);
    Decoded<ASN1C_Name, ASN1T_Name> subject(FromHex(kSubject));
    Decoded<RequestKeyC, RequestKey> spki(key.spki);
    const Octets challenge = FromHex("30 13 06 09 2A 86 48 86 F7 0D 01 09 07 31 06 0C 04 70 61 73 73");
    const Octets unstructured = FromHex("30 16 06 09 2A 86 48 86 F7 0D 01 09 02 31 09 0C 07 75 6E 69 74 20 34 32");
    Decoded<ASN1C_Attribute, ASN1T_Attribute> first(unstructured), second(challenge);
    ASSERT_EQ(subject.status | spki.status | first.status | second.status, 0);

    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    Request request;
    Info &info = request.certificationRequestInfo;
    info.version = 0;
    asn1Copy_Name(ctxt, &subject.value, &info.subject);
    asn1Copy_CertificationRequest_certificationRequestInfo_subjectPublicKeyInfo(ctxt, &spki.value,
                                                                                &info.subjectPublicKeyInfo);
    // appended against DER order
    asn1Copy_Attribute(ctxt, &first.value, &appendNew<ASN1T_Attribute>(ctxt, info.attributes));
    asn1Copy_Attribute(ctxt, &second.value, &appendNew<ASN1T_Attribute>(ctxt, info.attributes));
    const Octets tbs = encoded<InfoC>(info);
    Octets signature = key.sign(tbs);
    ASSERT_FALSE(signature.empty());
    request.signatureAlgorithm.algorithm = kEcdsaSha256;
    request.signature = ASN1TDynBitStr(static_cast<ASN1UINT>(signature.size() * 8), signature.data());
    const Octets der = encoded<RequestC>(request);
    EXPECT_LT(std::search(der.begin(), der.end(), challenge.begin(), challenge.end()),
              std::search(der.begin(), der.end(), unstructured.begin(), unstructured.end()))
        << "the attributes are written in DER order";

    TempDir dir;
    writeFile(dir.path / "ours.der", der);
    EXPECT_TRUE(requestVerifies((dir.path / "ours.der").string()));

    if (!pyasn1Peer()) GTEST_SKIP() << "python3-pyasn1-modules not installed";
    const std::string expected = "subject " + hexOf(FromHex(kSubject)) + "\nkey " + hexOf(key.spki) +
                                 "\nattribute 1.2.840.113549.1.9.7\nattribute 1.2.840.113549.1.9.2\n";
    std::vector<Octets> ders = {der};
    std::vector<std::string> expectedFacts = {expected};
    for (const char *name : kRequests) {
        Decoded<RequestC, Request> fixture(readFile(fixturePath(name)));
        ASSERT_EQ(fixture.status, 0) << name;
        // what we wrote, read by both (the attributes of one fixture are written in another order)
        Decoded<RequestC, Request> again(fixture.encoded());
        ASSERT_EQ(again.status, 0) << name;
        Info &i = again.value.certificationRequestInfo;
        std::string facts = "subject " + hexOf(encoded<ASN1C_Name>(i.subject)) + "\nkey " +
                            hexOf(encoded<RequestKeyC>(i.subjectPublicKeyInfo)) + "\n";
        for (Asn1RTDListNode *n = i.attributes.head; n; n = n->next) {
            char dotted[256];
            const ASN1TObjId &type = static_cast<ASN1T_Attribute *>(n->data)->type;
            ASSERT_NE(rtOidToStr(type.numids, type.subid, dotted, sizeof dotted), nullptr);
            facts += std::string("attribute ") + dotted + "\n";
        }
        ders.push_back(again.der);
        expectedFacts.push_back(facts);
    }
    EXPECT_EQ(pyasn1("p10", ders), expectedFacts);
}

// ---- CRMF

TEST(CrmfFixtures, OpenSslCmpRequestsReadAndWriteBack) {
    std::vector<Octets> ders;
    std::vector<std::string> expectedFacts;
    for (const char *name : kCmpRequests) {
        SCOPED_TRACE(name);
        const Octets messages = certReqMessagesOf(readFile(fixturePath(name)));
        Decoded<ASN1C_CertReqMessages, ASN1T_CertReqMessages> decoded(messages);
        ASSERT_EQ(decoded.status, 0);
        const Octets again = decoded.encoded();
        EXPECT_EQ(again, messages);
        roundTrip<ASN1C_CertReqMessages, ASN1T_CertReqMessages>(messages);
        static const char *const kinds[] = {"none", "raVerified", "signature", "keyEncipherment", "keyAgreement"};
        std::string facts;
        for (Asn1RTDListNode *n = decoded.value.head; n; n = n->next) {
            auto &msg = *static_cast<ASN1T_CertReqMsg *>(n->data);
            ASN1T_CertTemplate &t = msg.certReq.certTemplate;
            facts += "certReqId " + std::to_string(msg.certReq.certReqId) + "\n";
            facts += "subject " + (t.m.subjectPresent ? hexOf(encoded<ASN1C_Name>(t.subject)) : "none") + "\n";
            facts += "key " +
                     (t.m.publicKeyPresent
                          ? hexOf(Octets(t.publicKey.subjectPublicKey.data,
                                         t.publicKey.subjectPublicKey.data + t.publicKey.subjectPublicKey.numbits / 8))
                          : "none") +
                     "\n";
            facts += std::string("popo ") + kinds[msg.m.popoPresent ? msg.popo.t : 0] + "\n";
        }
        ders.push_back(again);
        expectedFacts.push_back(facts);
    }
    if (pyasn1Peer()) {
        EXPECT_EQ(pyasn1("crmf", ders), expectedFacts);
    }
    const Octets p10 = certReqMessagesOf(readFile(fixturePath("cmp-p10cr")));
    roundTrip<RequestC, Request>(p10);
}

TEST(CrmfFixtures, AMessageBuiltHereHasItsSignatureProofVerifiedByLibcrypto) {
    Key key;
    ASSERT_NE(key.pkey, nullptr);
    Decoded<ASN1C_Name, ASN1T_Name> subject(FromHex(kSubject));
    Decoded<ASN1C_SubjectPublicKeyInfo, ASN1T_SubjectPublicKeyInfo> spki(key.spki);
    // subjectAltName DNS:built.example, and a validity of two UTCTimes
    Decoded<ASN1C_Extensions, ASN1T_Extensions> extensions(
        FromHex("30 1A 30 18 06 03 55 1D 11 04 11 30 0F 82 0D 62 75 69 6C 74 2E 65 78 61 6D 70 6C 65"));
    ASSERT_EQ(subject.status | spki.status | extensions.status, 0);
    Decoded<ASN1C_OptionalValidity, ASN1T_OptionalValidity> utc(
        FromHex("30 1E A0 0D 17 0B 32 36 30 31 30 31 30 30 30 30 5A A1 0D 17 0B 32 37 30 31 30 31 30 30 30 30 5A"));
    ASSERT_EQ(utc.status, 0);

    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    ASN1T_CertReqMessages messages;
    auto &msg = appendNew<ASN1T_CertReqMsg>(ctxt, messages);
    msg.certReq.certReqId = 0;
    ASN1T_CertTemplate &t = msg.certReq.certTemplate;
    t.m.subjectPresent = t.m.publicKeyPresent = t.m.extensionsPresent = t.m.validityPresent = 1;
    asn1Copy_Name(ctxt, &subject.value, &t.subject);
    asn1Copy_SubjectPublicKeyInfo(ctxt, &spki.value, &t.publicKey);
    asn1Copy_Extensions(ctxt, &extensions.value, &t.extensions);
    asn1Copy_OptionalValidity(ctxt, &utc.value, &t.validity);
    const Octets tbs = encoded<ASN1C_CertRequest>(msg.certReq);
    Octets signature = key.sign(tbs);
    ASSERT_FALSE(signature.empty());
    msg.m.popoPresent = 1;
    msg.popo.t = T_ProofOfPossession_signature;
    msg.popo.u.signature = heapNew<ASN1T_POPOSigningKey>(ctxt);
    msg.popo.u.signature->algorithmIdentifier.algorithm = kEcdsaSha256;
    msg.popo.u.signature->signature = ASN1TDynBitStr(static_cast<ASN1UINT>(signature.size() * 8), signature.data());
    const Octets der = encoded<ASN1C_CertReqMessages>(messages);

    const unsigned char *p = der.data();
    OSSL_CRMF_MSGS *parsed = d2i_OSSL_CRMF_MSGS(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(OSSL_CRMF_MSGS_verify_popo(parsed, 0, 0, nullptr, nullptr), 1);
    OSSL_CRMF_MSGS_free(parsed);

    // one signature bit flipped: refused
    Octets flipped = der;
    flipped.back() ^= 0x01;
    p = flipped.data();
    parsed = d2i_OSSL_CRMF_MSGS(nullptr, &p, static_cast<long>(flipped.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_NE(OSSL_CRMF_MSGS_verify_popo(parsed, 0, 0, nullptr, nullptr), 1);
    OSSL_CRMF_MSGS_free(parsed);
}

// ---- status and error bodies read by pyasn1

TEST(CmpStatusPeers, StatusAndErrorBuiltHereReadByPyasn1) {
    if (!pyasn1Peer()) GTEST_SKIP() << "python3-pyasn1-modules not installed";
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    const char *texts[] = {"refused", "отказано"};
    ASN1T_ErrorMsgContent error;
    ASN1T_PKIStatusInfo &info = error.pKIStatusInfo;
    info.status = 2;
    info.m.statusStringPresent = info.m.failInfoPresent = 1;
    info.statusString.n = 2;
    info.statusString.elem = static_cast<const char **>(rtMemHeapAllocZ(ctxt, sizeof texts));
    info.statusString.elem[0] = texts[0];
    info.statusString.elem[1] = texts[1];
    info.failInfo.numbits = 10;
    info.failInfo.data[0] = 0x20;  // badRequest
    info.failInfo.data[1] = 0x40;  // badPOP
    error.m.errorCodePresent = error.m.errorDetailsPresent = 1;
    error.errorCode = -7;
    error.errorDetails.n = 1;
    error.errorDetails.elem = &texts[0];
    const std::string status = "status 2\ntext refused\ntext отказано\nfailInfo 0010000001\n";
    const Octets full = encoded<ASN1C_PKIStatusInfo>(info), fullError = encoded<ASN1C_ErrorMsgContent>(error);
    info.m.statusStringPresent = 0;
    info.failInfo.numbits = 0;
    EXPECT_EQ(pyasn1({{"error", fullError}, {"status", full}, {"status", encoded<ASN1C_PKIStatusInfo>(info)}}),
              (std::vector<std::string>{status + "code -7\ndetail refused\n", status, "status 2\nfailInfo \n"}));
}

// ---- bad input over the fixtures

template <class C, class T>
void expectBadInputRefused(const Octets &der, const std::vector<std::pair<size_t, ASN1OCTET>> &retagged,
                           int retagStatus) {
    for (size_t n = 1; n < der.size(); ++n) {
        Decoded<C, T> d(Octets(der.begin(), der.begin() + static_cast<long>(n)));
        ASSERT_TRUE(d.status == ASN1_ERR_END_OF_DATA || d.status == ASN1_ERR_BAD_LENGTH || d.status == ASN1_ERR_MISSING)
            << "a prefix of " << n << " octets: " << d.status;
        ASSERT_EQ(d.failure.status, d.status);
    }
    Octets longer = der;
    ASSERT_EQ(longer[1] & 0x80, 0x80);
    ++longer[1 + (longer[1] & 0x7F)];  // the last octet of the long-form length
    Decoded<C, T> past(longer);
    EXPECT_EQ(past.status, ASN1_ERR_END_OF_DATA);
    EXPECT_EQ(past.failure.status, ASN1_ERR_END_OF_DATA);
    Octets set = der;
    set[0] = 0x31;
    Decoded<C, T> wrongOuter(set);
    EXPECT_EQ(wrongOuter.status, ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(wrongOuter.failure.status, ASN1_ERR_TAG_MISMATCH);
    for (auto [at, tag] : retagged) {
        Octets changed = der;
        changed[at] = tag;
        Decoded<C, T> d(changed);
        EXPECT_EQ(d.status, retagStatus) << "tag " << std::hex << int(tag) << " at " << std::dec << at;
        EXPECT_EQ(d.failure.status, retagStatus);
    }
}

TEST(PkiBadInput, AHeapThatRunsOutIsRecorded) {
    for (const char *name : kCmpRequests) {
        const Octets der = certReqMessagesOf(readFile(fixturePath(name)));
        ASN1BERDecodeBuffer in(der.data(), der.size());
        rtMemHeapSetLimit(in.getCtxtPtr(), 256);
        ASN1T_CertReqMessages value;
        Failure f{};
        EXPECT_EQ(decode<ASN1C_CertReqMessages>(in, value, &f), ASN1_ERR_NO_MEMORY) << name;
        EXPECT_EQ(f.status, ASN1_ERR_NO_MEMORY) << name;
    }
}

TEST(PkiBadInput, PrefixesLengthsAndTagsOfTheFixtures) {
    for (const char *name : kRequests) {
        SCOPED_TRACE(name);
        const Octets der = readFile(fixturePath(name));
        const size_t attributes = offsetOf(der, {0, 3});
        ASSERT_EQ(der[attributes], 0xA0);
        expectBadInputRefused<RequestC, Request>(der, {{attributes, 0xA1}, {attributes, 0x30}}, ASN1_ERR_TOO_MANY);
    }
    for (const char *name : kCmpRequests) {
        SCOPED_TRACE(name);
        const Octets der = certReqMessagesOf(readFile(fixturePath(name)));
        // the template's subject [5] retagged as an unknown [10] or as a second [3] after a [4]
        const size_t templ = offsetOf(der, {0, 0, 1});
        size_t subject = templ + elementAt(der, templ).header;
        while (der[subject] != 0xA5) subject = elementAt(der, subject).end(subject);
        expectBadInputRefused<ASN1C_CertReqMessages, ASN1T_CertReqMessages>(der, {{subject, 0xAA}}, ASN1_ERR_TOO_MANY);
    }
}

}  // namespace

}  // namespace pki_openssl_test
