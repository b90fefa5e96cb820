// CAdES attribute values that OpenSSL's `asn1parse -genconf` built from the fixture certificates, CRL,
// OCSP response and attribute certificate (tests/vectors/cades, make-cades-fixtures.sh): each decodes
// with its parts typed and is written back byte for byte, and values built here from the same fixtures
// encode to the same octets. A signature carrying all of them with `openssl ts` tokens
// (make-cades-signature.py) decodes typed, is written back whole, and OpenSSL still verifies it.
#include "msg_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>

bool functionCodecsRewriteContent(const Octets &message);

namespace cades_fixtures_test {

using namespace asn1data;

namespace {

Octets cadesFile(const std::string &name) { return vectorFile("cades/" + name); }

Octets digest(const EVP_MD *md, const Octets &data) {
    Octets out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

TEST(CadesFixtures, DecodeTypedAndWriteBackByteForByte) {
    roundTrip<ASN1C_CompleteCertificateRefs, ASN1T_CompleteCertificateRefs>(cadesFile("certificate-refs.der"));
    roundTrip<ASN1C_CompleteRevocationRefs, ASN1T_CompleteRevocationRefs>(cadesFile("revocation-refs.der"));
    roundTrip<ASN1C_CertificateValues, ASN1T_CertificateValues>(cadesFile("certificate-values.der"));
    roundTrip<ASN1C_RevocationValues, ASN1T_RevocationValues>(cadesFile("revocation-values.der"));
    roundTrip<ASN1C_SignaturePolicy, ASN1T_SignaturePolicy>(cadesFile("policy.der"));
    roundTrip<ASN1C_CommitmentTypeIndication, ASN1T_CommitmentTypeIndication>(cadesFile("commitment.der"));
    roundTrip<ASN1C_SignerLocation, ASN1T_SignerLocation>(cadesFile("signer-location.der"));
    roundTrip<ASN1C_SignerAttribute, ASN1T_SignerAttribute>(cadesFile("signer-attributes.der"));

    // the values hold the fixtures as they are
    const Octets certs =
        vectorFile("cms/cert-rsa.der") + vectorFile("cms/cert-ec.der") + vectorFile("cms/cert-gost.der");
    EXPECT_EQ(cadesFile("certificate-values.der"), tlv(0x30, certs));
    Decoded<ASN1C_RevocationValues, ASN1T_RevocationValues> values(cadesFile("revocation-values.der"));
    ASSERT_EQ(values.status, 0);
    EXPECT_EQ(values.value.crlVals.count, 1u);
    EXPECT_EQ(values.value.ocspVals.count, 1u);
    EXPECT_EQ(elementsOf(component(values.der, 0))[0], tlv(0x30, vectorFile("x509/class-rsa-crl.der")));

    Decoded<ASN1C_CompleteRevocationRefs, ASN1T_CompleteRevocationRefs> refs(cadesFile("revocation-refs.der"));
    ASSERT_EQ(refs.status, 0);
    ASSERT_EQ(refs.value.count, 3u);
    auto &crl = at<ASN1T_CrlValidatedID>(at<ASN1T_CrlOcspRef>(refs.value, 0).crlids.crls, 0);
    EXPECT_EQ(crl.crlIdentifier.crlNumber, 0x1000);
    auto &ocsp = at<ASN1T_CrlOcspRef>(refs.value, 1).ocspids.ocspResponses;
    EXPECT_EQ(at<ASN1T_OcspResponsesID>(ocsp, 0).m.ocspRepHashPresent, 1u);
    EXPECT_EQ(at<ASN1T_OcspResponsesID>(ocsp, 1).m.ocspRepHashPresent, 0u);
    Decoded<ASN1C_OtherRevRefs, ASN1T_OtherRevRefs> other(octetsOf(at<ASN1T_CrlOcspRef>(refs.value, 2).otherRev));
    ASSERT_EQ(other.status, 0);
    EXPECT_EQ(other.value.otherRevRefType, oid("1.2.3.4"));

    Decoded<ASN1C_SignaturePolicy, ASN1T_SignaturePolicy> policy(cadesFile("policy.der"));
    ASSERT_EQ(policy.status, 0);
    auto &notice = at<ASN1T_SigPolicyQualifierInfo>(policy.value.u.signaturePolicyId->sigPolicyQualifiers, 1);
    Decoded<ASN1C_SPUserNotice, ASN1T_SPUserNotice> user(
        Octets(notice.qualifier.data, notice.qualifier.data + notice.qualifier.numocts));
    ASSERT_EQ(user.status, 0);
    EXPECT_STREQ(user.value.explicitText.u.utf8String, "Подпись по политике");
    EXPECT_EQ(user.value.noticeRef.noticeNumbers.n, 2u);

    Decoded<ASN1C_SignerAttribute, ASN1T_SignerAttribute> signer(cadesFile("signer-attributes.der"));
    ASSERT_EQ(signer.status, 0);
    auto &claimed = at<ASN1T_SignerAttribute_element>(signer.value, 1);
    ASSERT_EQ(claimed.t, T_SignerAttribute_element_claimedAttributes);
    auto &title = at<ASN1T_Attribute>(*claimed.u.claimedAttributes, 0);
    EXPECT_NE(at<Asn1TObject>(title.values, 0).decoded, nullptr) << "typed by the attribute set";
}

TEST(CadesFixtures, ValuesBuiltHereEncodeToTheSameOctets) {
    const Octets certDer = vectorFile("cms/cert-rsa.der");
    Decoded<ASN1C_Certificate, ASN1T_Certificate> cert(certDer);
    ASSERT_EQ(cert.status, 0);
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    const Octets sha1 = digest(EVP_sha1(), certDer), sha256 = digest(EVP_sha256(), certDer);

    ASN1T_CompleteCertificateRefs refs;
    auto &bySha1 = appendNew<ASN1T_OtherCertID>(ctxt, refs);
    bySha1.otherCertHash.t = T_OtherHash_sha1Hash;
    bySha1.otherCertHash.u.sha1Hash = heapNew<ASN1TDynOctStr>(ctxt);
    *bySha1.otherCertHash.u.sha1Hash = ASN1TDynOctStr(static_cast<ASN1UINT>(sha1.size()), sha1.data());
    bySha1.m.issuerSerialPresent = 1;
    auto &name = appendNew<ASN1T_GeneralName>(ctxt, bySha1.issuerSerial.issuer);
    name.t = T_GeneralName_directoryName;
    name.u.directoryName = &cert.value.tbsCertificate.issuer;
    bySha1.issuerSerial.serialNumber = cert.value.tbsCertificate.serialNumber;
    auto &bySha256 = appendNew<ASN1T_OtherCertID>(ctxt, refs);
    bySha256.otherCertHash.t = T_OtherHash_otherHash;
    bySha256.otherCertHash.u.otherHash = heapNew<ASN1T_OtherHashAlgAndValue>(ctxt);
    bySha256.otherCertHash.u.otherHash->hashAlgorithm.algorithm = oid("2.16.840.1.101.3.4.2.1");
    bySha256.otherCertHash.u.otherHash->hashValue = ASN1TDynOctStr(static_cast<ASN1UINT>(sha256.size()), sha256.data());
    Octets written;
    Failure f{};
    ASSERT_GT(encode<ASN1C_CompleteCertificateRefs>(refs, &written, &f), 0) << f.status;
    EXPECT_EQ(written, cadesFile("certificate-refs.der"));

    ASN1T_SignerLocation location;
    location.m.countryNamePresent = location.m.localityNamePresent = location.m.postalAdddressPresent = 1;
    location.countryName.t = T_SignerLocation_countryName_utf8String;
    location.countryName.u.utf8String = "Россия";
    location.localityName.t = T_SignerLocation_localityName_utf8String;
    location.localityName.u.utf8String = "Москва";
    auto &street = appendNew<ASN1T_PostalAddress_element>(ctxt, location.postalAdddress);
    street.t = T_PostalAddress_element_utf8String;
    street.u.utf8String = "ул. Тверская, 1";
    auto &code = appendNew<ASN1T_PostalAddress_element>(ctxt, location.postalAdddress);
    code.t = T_PostalAddress_element_printableString;
    code.u.printableString = "101000";
    ASSERT_GT(encode<ASN1C_SignerLocation>(location, &written, &f), 0) << f.status;
    EXPECT_EQ(written, cadesFile("signer-location.der"));
}

// A time-stamp token typed down to its TSTInfo.
bool tokenTypedToTstInfo(const Asn1TObject &value) {
    auto *token = typed<ASN1T_ContentInfo>(value);
    if (token == nullptr || !(token->contentType == id_signedData)) return false;
    auto *sd = typed<ASN1T_SignedData>(token->content);
    return sd != nullptr && typed<ASN1T_TSTInfo>(sd->encapContentInfo.eContentObject) != nullptr;
}

TEST(CadesSignature, EveryAttributeDecodesTypedAndOpenSslVerifiesWhatIsWrittenBack) {
    const Octets der = cadesFile("cades-signature.der");
    roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(der);
    DecodedContentInfo ci(der);
    ASSERT_EQ(ci.status, 0);
    ASN1T_SignedData *sd = signedDataOf(ci.value);
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(sd->signerInfos.count, 1u);
    auto &signer = at<ASN1T_SignerInfo>(sd->signerInfos, 0);

    enum Expect { Token, Typed, Open };
    const std::map<std::string, Expect> expected = {
        {"1.2.840.113549.1.9.16.2.20", Token},  // content time stamp
        {"1.2.840.113549.1.9.16.2.15", Typed},  // signature policy
        {"1.2.840.113549.1.9.16.2.16", Open},  // commitment type
        {"1.2.840.113549.1.9.16.2.17", Open},  // signer location
        {"1.2.840.113549.1.9.16.2.14", Token},  // signature time stamp
        {"1.2.840.113549.1.9.16.2.21", Typed},  // certificate references
        {"1.2.840.113549.1.9.16.2.22", Typed},  // revocation references
        {"1.2.840.113549.1.9.16.2.23", Typed},  // certificate values
        {"1.2.840.113549.1.9.16.2.24", Typed},  // revocation values
        {"1.2.840.113549.1.9.16.2.25", Token},  // ES-C time stamp
        {"1.2.840.113549.1.9.16.2.26", Token},  // certificates and CRLs time stamp
        {"1.2.840.113549.1.9.16.2.27", Token},  // archive time stamp
    };
    std::map<std::string, int> seen;
    for (const Asn1RTDList *attrs : {static_cast<const Asn1RTDList *>(&signer.signedAttrs),
                                     static_cast<const Asn1RTDList *>(&signer.unsignedAttrs)}) {
        for (Asn1RTDListNode *node = attrs->head; node; node = node->next) {
            auto &attr = *static_cast<ASN1T_Attribute *>(node->data);
            char text[128];
            const std::string type = rtOidToStr(attr.type.numids, attr.type.subid, text, sizeof text);
            const auto it = expected.find(type);
            if (it == expected.end()) continue;
            ++seen[type];
            ASSERT_EQ(attr.values.count, 1u) << type;
            const Asn1TObject &value = at<Asn1TObject>(attr.values, 0);
            switch (it->second) {
            case Token:
                EXPECT_TRUE(tokenTypedToTstInfo(value)) << type;
                break;
            case Typed:
                EXPECT_NE(value.decoded, nullptr) << type;
                break;
            case Open:
                EXPECT_EQ(value.decoded, nullptr) << type;
                break;
            }
        }
    }
    EXPECT_EQ(seen.size(), expected.size());

    EXPECT_TRUE(functionCodecsRewriteContent(der)) << "the function codecs read the values as open types";
    if (!opensslPeer()) return;
    TempDir dir;
    const std::string ours = (dir.path / "ours.der").string(), certs = (dir.path / "certs.pem").string();
    writeFile(dir.path / "ours.der", ci.encoded());
    EXPECT_TRUE(
        run("openssl cms -verify -inform DER -in " + ours + " -noverify -certsout " + certs + " -out /dev/null"));
    EXPECT_TRUE(run("openssl cms -verify -cades -inform DER -in " + ours + " -CAfile " + certs +
                    " -purpose any -out /dev/null"));
}

}  // namespace

}  // namespace cades_fixtures_test
