// Signed messages made by OpenSSL (tests/vectors/cms, make-cms-fixtures.sh): RSA, EC and GOST signers
// (GOST R 34.10-2012 256 and 512 through the GOST engine), attached and detached, two signers, extra
// certificates, a CRL, receipt requests and CAdES, streamed BER and a signature over a signature. Each
// decodes with its SignedData and signed attributes typed and its certificates' signed parts as the
// fixture certificates have them, and is written back byte for byte; streamed BER comes back as the DER
// that OpenSSL writes of it. A signed data built here is verified by `openssl cms -verify`.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "msg_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace cms_openssl_test {

using namespace asn1data;

namespace {

Octets cmsFile(const std::string &name) { return vectorFile("cms/" + name); }

// The signed part (first element) of a certificate's encoding.
Octets signedPartOf(const Octets &cert) {
    size_t pos = elementAt(cert, 0).header;
    return Octets(cert.begin() + static_cast<long>(pos),
                  cert.begin() + static_cast<long>(elementAt(cert, pos).end(pos)));
}

// The attribute types whose values all came out typed.
std::set<std::string> typedAttributes(const ASN1T_SignedData &sd) {
    std::set<std::string> out;
    for (Asn1RTDListNode *s = sd.signerInfos.head; s; s = s->next) {
        auto &si = *static_cast<ASN1T_SignerInfo *>(s->data);
        if (!si.m.signedAttrsPresent) continue;
        for (Asn1RTDListNode *a = si.signedAttrs.head; a; a = a->next) {
            auto &attr = *static_cast<ASN1T_Attribute *>(a->data);
            bool all = attr.values.count > 0;
            for (Asn1RTDListNode *v = attr.values.head; v; v = v->next)
                all = all && static_cast<Asn1TObject *>(v->data)->decoded;
            char text[128];
            if (all) out.insert(rtOidToStr(attr.type.numids, attr.type.subid, text, sizeof text));
        }
    }
    return out;
}

const char *const kContentType = "1.2.840.113549.1.9.3";
const char *const kMessageDigest = "1.2.840.113549.1.9.4";
const char *const kSigningTime = "1.2.840.113549.1.9.5";
const char *const kSigningCertificate = "1.2.840.113549.1.9.16.2.12";
const char *const kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";

TEST(OpenSslSignedMessages, DecodeTypedAndWriteBackByteForByte) {
    const Octets rsa = cmsFile("cert-rsa.der"), ec = cmsFile("cert-ec.der"), gost = cmsFile("cert-gost.der");
    const Octets gost512 = cmsFile("cert-gost512.der"), extra = vectorFile("x509/class-rsa-ca-cert.der");
    const std::set<std::string> basic = {kContentType, kMessageDigest, kSigningTime};
    std::set<std::string> cadesV1 = basic, cadesV2 = basic;
    cadesV1.insert(kSigningCertificate);
    cadesV2.insert(kSigningCertificateV2);
    struct Case {
        const char *file;
        size_t signers, crls;
        std::vector<Octets> certs;
        std::set<std::string> attributes;
        bool content;
    } cases[] = {
        {"signed-rsa-attached.der", 1, 0, {rsa}, basic, true},
        {"signed-ec-detached.der", 1, 0, {ec}, basic, false},
        {"signed-two-signers.der", 2, 0, {rsa, ec}, basic, true},
        {"signed-extra-certs.der", 1, 0, {rsa, extra}, basic, true},
        {"signed-certs-crl.der", 0, 1, {extra}, {}, false},
        {"signed-cades-sha256.der", 1, 0, {rsa}, cadesV2, true},
        {"signed-cades-sha1.der", 1, 0, {ec}, cadesV1, true},
        {"signed-receipt-request.der", 1, 0, {rsa}, basic, true},
        {"signed-gost.der", 1, 0, {gost}, basic, true},
        {"signed-gost512.der", 1, 0, {gost512}, basic, true},
        {"signed-cades-gost.der", 1, 0, {gost512}, cadesV2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        DecodedContentInfo ci(cmsFile(c.file));
        ASSERT_EQ(ci.status, 0) << ci.failure.status;
        ASN1T_SignedData *sd = signedDataOf(ci.value);
        ASSERT_NE(sd, nullptr);
        EXPECT_EQ(sd->signerInfos.count, c.signers);
        EXPECT_EQ(sd->m.crlsPresent ? sd->crls.count : 0, c.crls);
        EXPECT_EQ(sd->encapContentInfo.m.eContentPresent, c.content);
        std::set<Octets> signedParts, want;
        for (const Octets &cert : c.certs) want.insert(signedPartOf(cert));
        for (Asn1RTDListNode *n = sd->certificates.head; n; n = n->next) {
            auto &choice = *static_cast<ASN1T_CertificateChoicesRaw *>(n->data);
            ASSERT_EQ(choice.t, T_CertificateChoicesRaw_certRaw);
            signedParts.insert(octetsOf(choice.u.certRaw->toBeSigned));
        }
        EXPECT_EQ(signedParts, want);
        EXPECT_EQ(typedAttributes(*sd), c.attributes);
        roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(ci.der);
    }
}

TEST(OpenSslSignedMessages, StreamedBerIsWrittenBackAsOpenSslsDer) {
    for (const char *name : {"signed-rsa-stream", "signed-gost-stream"}) {
        SCOPED_TRACE(name);
        DecodedContentInfo ber(cmsFile(std::string(name) + ".der"));
        ASSERT_EQ(ber.status, 0) << ber.failure.status;
        ASN1T_SignedData *sd = signedDataOf(ber.value);
        ASSERT_NE(sd, nullptr);
        EXPECT_EQ(octetsOf(sd->encapContentInfo.eContent),
                  Octets({'C', 'M', 'S', ' ', 'f', 'i', 'x', 't', 'u',  'r', 'e',
                          ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', '\r', '\n'}))
            << "the segments joined";
        const Octets der = cmsFile(std::string(name) + "-der.der");
        EXPECT_EQ(ber.encoded(), der);
        roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(der);
    }
}

TEST(OpenSslSignedMessages, SignedDataAsEContent) {
    DecodedContentInfo nested(cmsFile("signed-nested.der"));
    ASSERT_EQ(nested.status, 0) << nested.failure.status;
    ASN1T_SignedData *outer = signedDataOf(nested.value);
    ASSERT_NE(outer, nullptr);
    auto *inner = typed<ASN1T_SignedData>(outer->encapContentInfo.eContentObject);
    ASSERT_NE(inner, nullptr) << "typed through e_signedData";
    EXPECT_EQ(inner->signerInfos.count, 1u);
    EXPECT_EQ(inner->encapContentInfo.eContentType, id_data);
    roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(nested.der);

    // OpenSSL fed a whole content info under that type: the octets are no SignedData, so they stay octets and the
    // message decodes and is written back as it came.
    DecodedContentInfo other(cmsFile("signed-econtent-contentinfo.der"));
    ASSERT_EQ(other.status, 0) << other.failure.status;
    ASN1T_SignedData *around = signedDataOf(other.value);
    ASSERT_NE(around, nullptr);
    EXPECT_EQ(around->encapContentInfo.eContentType, id_signedData);
    EXPECT_EQ(around->encapContentInfo.eContentObject.decoded, nullptr);
    DecodedContentInfo content(octetsOf(around->encapContentInfo.eContent));
    ASSERT_EQ(content.status, 0) << "a whole content info";
    EXPECT_NE(signedDataOf(content.value), nullptr);
    EXPECT_EQ(other.encoded(), other.der);
}

TEST(OpenSslSignedMessages, DigestedDataIsTyped) {
    DecodedContentInfo ci(cmsFile("digested-data.der"));
    ASSERT_EQ(ci.status, 0);
    auto *dd = typed<ASN1T_DigestedData>(ci.value.content);
    ASSERT_NE(dd, nullptr);
    ASSERT_NE(dd->encapContentInfo, nullptr);
    EXPECT_EQ(dd->encapContentInfo->eContentType, id_data);
    EXPECT_EQ(dd->digest.numocts, 20u);  // SHA-1, OpenSSL's default for digested data
    roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(ci.der);
}

// ---- a signed data of ours, verified by OpenSSL

struct Home {
    ASN1BEREncodeBuffer buf;
    ASN1CTXT *ctxt() { return buf.getCtxtPtr(); }
};

// An attribute of the given type with one typed value.
void addAttribute(Home &home, Asn1RTDList &attrs, const ASN1OBJID &type, void *value) {
    auto &attr = appendNew<ASN1T_Attribute>(home.ctxt(), attrs);
    attr.type = type;
    appendNew<Asn1TObject>(home.ctxt(), attr.values).decoded = value;
}

template <class T>
T *onHeap(Home &home) {
    return new (rtMemHeapAllocZ(home.ctxt(), sizeof(T))) T();
}

TEST(OpenSslSignedMessages, OpenSslVerifiesASignedDataBuiltHere) {
    if (!opensslPeer()) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    const std::string key = (dir.path / "key.pem").string(), cert = (dir.path / "cert.pem").string();
    ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ours -days 2 -keyout " + key + " -out " +
                    cert + " -outform DER"));
    const Octets signerCert = readFile(cert);
    ASSERT_TRUE(run("openssl x509 -inform DER -in " + cert + " -out " + cert + ".pem"));
    Home home;
    Octets content = {'o', 'u', 'r', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};

    ASN1T_SignedData sd;
    sd.version = 1;
    sd.encapContentInfo.eContentType = id_data;
    sd.encapContentInfo.m.eContentPresent = 1;
    sd.encapContentInfo.eContent = ASN1TDynOctStr(static_cast<ASN1UINT>(content.size()), content.data());
    auto &sha256 = appendNew<ASN1T_AlgorithmIdentifier>(home.ctxt(), sd.digestAlgorithms);
    sha256.algorithm = oid("2.16.840.1.101.3.4.2.1");

    // two certificates and a CRL, appended against DER order
    std::vector<Octets> certs = {signerCert, vectorFile("x509/class-rsa-ca-cert.der"), cmsFile("cert-ec.der")};
    std::sort(certs.rbegin(), certs.rend());
    sd.m.certificatesPresent = sd.m.crlsPresent = 1;
    for (const Octets &der : certs) {
        auto &choice = appendNew<ASN1T_CertificateChoicesRaw>(home.ctxt(), sd.certificates);
        choice.t = T_CertificateChoicesRaw_certRaw;
        choice.u.certRaw = onHeap<ASN1T_SignedOpenType>(home);
        xd_setp(home.ctxt(), der.data(), der.size());
        ASSERT_EQ(asn1D_SignedOpenType(home.ctxt(), choice.u.certRaw, ASN1EXPL, 0), 0);
    }
    const Octets crl = vectorFile("x509/class-rsa-crl.der");
    xd_setp(home.ctxt(), crl.data(), crl.size());
    ASSERT_EQ(asn1D_CertificateList(home.ctxt(), &appendNew<ASN1T_CertificateList>(home.ctxt(), sd.crls), ASN1EXPL, 0),
              0);

    // the signer, named by its certificate's issuer and serial number
    auto &si = appendNew<ASN1T_SignerInfo>(home.ctxt(), sd.signerInfos);
    ASN1T_Certificate parsed;
    xd_setp(home.ctxt(), signerCert.data(), signerCert.size());
    ASSERT_EQ(asn1D_Certificate(home.ctxt(), &parsed, ASN1EXPL, 0), 0);
    si.version = 1;
    si.sid.t = T_SignerIdentifier_issuerAndSerialNumber;
    si.sid.u.issuerAndSerialNumber = onHeap<ASN1T_IssuerAndSerialNumber>(home);
    asn1Copy_Name(home.ctxt(), &parsed.tbsCertificate.issuer, &si.sid.u.issuerAndSerialNumber->issuer);
    si.sid.u.issuerAndSerialNumber->serialNumber = parsed.tbsCertificate.serialNumber;
    si.digestAlgorithm.algorithm = sha256.algorithm;
    si.signatureAlgorithm.algorithm = oid("1.2.840.113549.1.1.1");
    si.signatureAlgorithm.m.parametersPresent = 1;  // NULL, written by the algorithm's object

    // signed attributes appended against DER order: signingTime, messageDigest, contentType
    Octets digest(32);
    unsigned digestLength = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest.data(), &digestLength, EVP_sha256(), nullptr), 1);
    auto *when = onHeap<ASN1T_Time>(home);
    when->t = T_Time_utcTime;
    when->u.utcTime = "260101120000Z";
    auto *md = onHeap<ASN1TDynOctStr>(home);
    *md = ASN1TDynOctStr(32, digest.data());
    auto *type = onHeap<ASN1TObjId>(home);
    *type = id_data;
    si.m.signedAttrsPresent = 1;
    addAttribute(home, si.signedAttrs, oid(kSigningTime), when);
    addAttribute(home, si.signedAttrs, oid(kMessageDigest), md);
    addAttribute(home, si.signedAttrs, oid(kContentType), type);

    // the signature over the DER of the attribute set, by libcrypto
    Octets attrs;
    ASSERT_GT(encode<ASN1C_SignedAttributes>(si.signedAttrs, &attrs), 0);
    FILE *f = fopen(key.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);
    EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
    size_t sigLength = 0;
    ASSERT_EQ(EVP_DigestSignInit(mdctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
    ASSERT_EQ(EVP_DigestSign(mdctx, nullptr, &sigLength, attrs.data(), attrs.size()), 1);
    Octets signature(sigLength);
    ASSERT_EQ(EVP_DigestSign(mdctx, signature.data(), &sigLength, attrs.data(), attrs.size()), 1);
    EVP_MD_CTX_free(mdctx);
    EVP_PKEY_free(pkey);
    si.signature = ASN1TDynOctStr(static_cast<ASN1UINT>(sigLength), signature.data());

    ASN1T_ContentInfo ci;
    ci.contentType = id_signedData;
    ci.content.decoded = &sd;
    Failure failure{};
    Octets message;
    ASSERT_GT(encode<ASN1C_ContentInfo>(ci, &message, &failure), 0) << failure.status;
    writeFile(dir.path / "ours.der", message);
    const std::string out = (dir.path / "verified.txt").string();
    EXPECT_TRUE(run("openssl cms -verify -binary -inform DER -in " + (dir.path / "ours.der").string() + " -CAfile " +
                    cert + ".pem -out " + out));
    EXPECT_EQ(readFile(out), content);

    // what was written is in DER order, and reads back to the same octets
    DecodedContentInfo back(message);
    ASSERT_EQ(back.status, 0);
    ASN1T_SignedData *decoded = signedDataOf(back.value);
    ASSERT_NE(decoded, nullptr);
    std::sort(certs.begin(), certs.end());
    for (unsigned i = 0; i < certs.size(); ++i)
        EXPECT_EQ(octetsOf(at<ASN1T_CertificateChoicesRaw>(decoded->certificates, i).u.certRaw->toBeSigned),
                  signedPartOf(certs[i]));
    EXPECT_EQ(typedAttributes(*decoded), std::set<std::string>({kContentType, kMessageDigest, kSigningTime}));
    EXPECT_EQ(back.encoded(), message);
}

}  // namespace

}  // namespace cms_openssl_test
