// CMS content types, signed-data types and content-type objects: the content of a content info and
// the octets of an encapsulated content resolved through the two object sets (or kept as octets), the
// statuses of each structure, SET OF written in DER order and read in wire order, the attribute sets'
// size rule, the CHOICEs' whole-tag dispatch, the certificate forms, copies, and the nesting bound.
#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cms_test {

using namespace asn1data;

namespace {

const Octets kData = FromHex("06 09 2A 86 48 86 F7 0D 01 07 01");
const Octets kSigned = FromHex("06 09 2A 86 48 86 F7 0D 01 07 02");
const Octets kDigested = FromHex("06 09 2A 86 48 86 F7 0D 01 07 05");
// SignedData { version 1, no digest algorithm, content of type data without eContent, no signer }.
const Octets kEmptySignedData = tlv(0x30, FromHex("02 01 01 31 00") + tlv(0x30, kData) + FromHex("31 00"));

Octets contentInfo(const Octets &type, const Octets &content) { return tlv(0x30, type + tlv(0xA0, content)); }
Octets eci(const Octets &type, const Octets &octets) { return tlv(0x30, type + tlv(0xA0, tlv(0x04, octets))); }

// Encodes value through C; the failure the context recorded when it did not.
template <class C, class T>
Octets encoded(T &value, Failure *failure = nullptr) {
    Octets out;
    encode<C>(value, &out, failure);
    return out;
}

TEST(ContentInfo, ContentIsTypedByItsObjectOrKeptAsOctets) {
    const Octets abcd = FromHex("04 04 61 62 63 64");
    struct Case {
        const char *what;
        Octets der;
        bool typed;
    } cases[] = {
        {"data", contentInfo(kData, abcd), true},
        {"signed-and-enveloped data: no object",
         contentInfo(FromHex("06 09 2A 86 48 86 F7 0D 01 07 04"), FromHex("30 03 02 01 00")), false},
        {"a content info as content: its objects are in no set",
         contentInfo(FromHex("06 0B 2A 86 48 86 F7 0D 01 09 10 01 06"), contentInfo(kData, abcd)), false},
        {"signed data", contentInfo(kSigned, kEmptySignedData), true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        DecodedContentInfo ci(c.der);
        ASSERT_EQ(ci.status, 0);
        EXPECT_EQ(ci.value.content.decoded != nullptr, c.typed);
        // the octets hold the whole inner encoding, which ends each of these content infos
        const Octets inner(c.der.end() - static_cast<long>(ci.value.content.numocts), c.der.end());
        EXPECT_EQ(elementAt(inner, 0).end(0), inner.size());
        roundTrip<ASN1C_ContentInfo, ASN1T_ContentInfo>(c.der);
    }
    DecodedContentInfo data(cases[0].der);
    auto *octets = typed<ASN1TDynOctStr>(data.value.content);
    ASSERT_NE(octets, nullptr);
    EXPECT_EQ(octetsOf(*octets), FromHex("61 62 63 64"));
}

TEST(ContentInfo, Statuses) {
    const Octets abcd = FromHex("04 04 61 62 63 64");
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"content type alone", tlv(0x30, kData), ASN1_ERR_MISSING},
        {"[1] in the place of [0]", tlv(0x30, kData + tlv(0xA1, abcd)), ASN1_ERR_TOO_MANY},
        {"an element after the content", tlv(0x30, kData + tlv(0xA0, abcd) + FromHex("05 00")), ASN1_ERR_TOO_MANY},
        {"signed data whose content is no SignedData", contentInfo(kSigned, FromHex("04 00")), ASN1_ERR_TAG_MISMATCH},
        {"an indefinite [0] without its end",
         FromHex("30 80") + kData + FromHex("A0 80") + abcd + FromHex("05 00 00 00"), ASN1_ERR_BAD_LENGTH},
    };
    for (Case &c : cases) {
        DecodedContentInfo ci(c.der);
        EXPECT_EQ(ci.status, c.status) << c.what;
    }
}

TEST(ContentInfo, IndefiniteSignedDataIsWrittenBackDefiniteFromItsTypedValue) {
    const Octets ber = FromHex("30 80") + kSigned + FromHex("A0 80 30 80 02 01 01 31 80 00 00 30 80") + kData +
                       FromHex("00 00 31 80 00 00 00 00 00 00 00 00");
    DecodedContentInfo ci(ber);
    ASSERT_EQ(ci.status, 0) << ci.failure.status;
    ASSERT_NE(signedDataOf(ci.value), nullptr);
    EXPECT_EQ(ci.encoded(), contentInfo(kSigned, kEmptySignedData));
}

TEST(ContentInfo, RegisteredTypeWithoutItsTypedValueWritesNothing) {
    ASN1T_ContentInfo ci;
    ci.contentType = id_signedData;
    Octets raw = kEmptySignedData;  // octets alone do not do for a registered type
    ci.content.numocts = static_cast<ASN1UINT>(raw.size());
    ci.content.data = raw.data();
    Failure f{};
    ASN1BEREncodeBuffer buf;
    ASN1C_ContentInfo ctl(buf, ci);
    EXPECT_EQ(ctl.Encode(), ASN1_ERR_BAD_VALUE);
    EXPECT_EQ(buf.getCtxtPtr()->errInfo.status, ASN1_ERR_BAD_VALUE);

    // asn1DTC_ContentInfo types the octets a caller set, after which the value encodes.
    ASN1BERDecodeBuffer heap(raw.data(), raw.size());
    ASSERT_EQ(heap.init(), 0);
    ASSERT_EQ(asn1DTC_ContentInfo(heap.getCtxtPtr(), &ci), 0);
    ASSERT_NE(ci.content.decoded, nullptr);
    EXPECT_EQ(encoded<ASN1C_ContentInfo>(ci, &f), contentInfo(kSigned, kEmptySignedData)) << f.status;
}

TEST(EncapsulatedContentInfo, Forms) {
    struct Case {
        const char *what;
        Octets der;
        bool present, typed;
        Octets written;  // empty: the input
    } cases[] = {
        {"detached: the content type alone", tlv(0x30, kData), false, false, {}},
        {"data: its octets are never decoded", eci(kData, FromHex("61 62 63")), true, false, {}},
        {"signed data", eci(kSigned, kEmptySignedData), true, true, {}},
        {"signed data, empty eContent: not decoded", eci(kSigned, {}), true, false, {}},
        // The type says signed data, the octets are something else: they stay octets and the value decodes.
        {"signed data over other content: kept as octets", eci(kSigned, FromHex("05 00")), true, false, {}},
        {"signed data over a cut SignedData: kept as octets", eci(kSigned, FromHex("30 05 02 01 01")), true, false,
         {}},
        {"segmented eContent, joined and written primitive",
         FromHex("30 80") + kData + FromHex("A0 80 24 80 04 02 61 62 04 01 63 00 00 00 00 00 00"), true, false,
         eci(kData, FromHex("61 62 63"))},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_EncapsulatedContentInfo, ASN1T_EncapsulatedContentInfo> e(c.der);
        ASSERT_EQ(e.status, 0) << e.failure.status;
        EXPECT_EQ(e.value.m.eContentPresent, c.present);
        EXPECT_EQ(e.value.eContentObject.decoded != nullptr, c.typed);
        if (c.present) {
            EXPECT_EQ(e.value.eContentObject.numocts, e.value.eContent.numocts) << "the companion mirrors";
        }
        EXPECT_EQ(e.encoded(), c.written.empty() ? c.der : c.written);
    }
}

TEST(EncapsulatedContentInfo, CopyCarriesTheTypedValueAndMakesItsOctetsWhenEncoded) {
    const Octets der = eci(kSigned, kEmptySignedData);
    ASN1BEREncodeBuffer home;
    ASN1T_EncapsulatedContentInfo copy;
    {
        Decoded<ASN1C_EncapsulatedContentInfo, ASN1T_EncapsulatedContentInfo> e(der);
        ASSERT_EQ(e.status, 0);
        ASN1C_EncapsulatedContentInfo(home, e.value).getCopy(&copy);
    }  // the source's heap is gone
    EXPECT_NE(copy.eContentObject.decoded, nullptr);
    EXPECT_EQ(copy.eContent.numocts, 0u) << "octets are made when the copy is encoded";
    EXPECT_EQ(encoded<ASN1C_EncapsulatedContentInfo>(copy), der);
}

TEST(DigestedData, EncapsulatedContentHeldByPointer) {
    const Octets der =
        tlv(0x30, FromHex("02 01 00 30 07 06 05 2B 0E 03 02 1A") + tlv(0x30, kData) + FromHex("04 02 AA BB"));
    Decoded<ASN1C_DigestedData, ASN1T_DigestedData> d(der);
    ASSERT_EQ(d.status, 0);
    ASSERT_NE(d.value.encapContentInfo, nullptr);
    EXPECT_EQ(d.value.encapContentInfo->m.eContentPresent, 0u);
    EXPECT_EQ(d.encoded(), der);

    ASN1T_DigestedData fresh;  // no context and a null pointer: freeing does nothing, encoding fails
    EXPECT_EQ(fresh.encapContentInfo, nullptr);
    Failure f{};
    EXPECT_LE(encode<ASN1C_DigestedData>(fresh, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_BAD_VALUE);

    // the heap that refuses the block of the encapsulated content
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASSERT_EQ(in.init(), 0);
    rtMemHeapSetLimit(in.getCtxtPtr(), 1);
    ASN1T_DigestedData starved;
    EXPECT_EQ(asn1D_DigestedData(in.getCtxtPtr(), &starved, ASN1EXPL, 0), ASN1_ERR_NO_MEMORY);
}

// ---- signed data

struct Home {
    ASN1BEREncodeBuffer buf;
    ASN1CTXT *ctxt() { return buf.getCtxtPtr(); }
};

ASN1T_AlgorithmIdentifier &addAlgorithm(Home &home, Asn1RTDList &list, const char *dotted) {
    auto &alg = appendNew<ASN1T_AlgorithmIdentifier>(home.ctxt(), list);
    alg.algorithm = oid(dotted);
    return alg;
}

ASN1T_SignerInfo &addSigner(Home &home, Asn1RTDList &list, const char *serial) {
    auto &si = appendNew<ASN1T_SignerInfo>(home.ctxt(), list);
    si.version = 1;
    si.sid.t = T_SignerIdentifier_issuerAndSerialNumber;
    si.sid.u.issuerAndSerialNumber =
        new (rtMemHeapAllocZ(home.ctxt(), sizeof(ASN1T_IssuerAndSerialNumber))) ASN1T_IssuerAndSerialNumber();
    si.sid.u.issuerAndSerialNumber->issuer.t = T_Name_rdnSequence;
    si.sid.u.issuerAndSerialNumber->issuer.u.rdnSequence =
        new (rtMemHeapAllocZ(home.ctxt(), sizeof(ASN1T_RDNSequence))) ASN1T_RDNSequence();
    si.sid.u.issuerAndSerialNumber->serialNumber = serial;
    si.digestAlgorithm.algorithm = oid("2.16.840.1.101.3.4.2.1");
    si.signatureAlgorithm.algorithm = oid("1.2.840.113549.1.1.1");
    static const ASN1OCTET signature[] = {1, 2, 3};
    si.signature = ASN1TDynOctStr(sizeof signature, signature);
    return si;
}

TEST(SignedData, EmptySetsAndMissingOrSurplusComponents) {
    ASN1T_SignedData sd;
    sd.version = 1;
    sd.encapContentInfo.eContentType = id_data;
    EXPECT_EQ(encoded<ASN1C_SignedData>(sd), kEmptySignedData) << "digest algorithms and signers: 31 00";

    Decoded<ASN1C_SignedData, ASN1T_SignedData> d(kEmptySignedData);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.value.m.certificatesPresent, 0u);
    EXPECT_EQ(d.value.m.crlsPresent, 0u);

    const Octets head = FromHex("02 01 01 31 00") + tlv(0x30, kData);
    Decoded<ASN1C_SignedData, ASN1T_SignedData> ended(tlv(0x30, head));
    EXPECT_EQ(ended.status, ASN1_ERR_MISSING);
    Decoded<ASN1C_SignedData, ASN1T_SignedData> surplus(tlv(0x30, head + FromHex("31 00 05 00")));
    EXPECT_EQ(surplus.status, ASN1_ERR_TOO_MANY);
}

TEST(SignedData, SetsAreWrittenInDerOrderAndReadInWireOrder) {
    Home home;
    ASN1T_SignedData sd;
    sd.version = 1;
    sd.encapContentInfo.eContentType = id_data;
    addAlgorithm(home, sd.digestAlgorithms, "2.16.840.1.101.3.4.2.1");  // sha256 after sha1 in DER
    addAlgorithm(home, sd.digestAlgorithms, "1.3.14.3.2.26");
    addSigner(home, sd.signerInfos, "0x0300");
    addSigner(home, sd.signerInfos, "0x02");
    const Octets certs[] = {vectorFile("cms/cert-rsa.der"), vectorFile("cms/cert-ec.der")};
    const Octets crls[] = {vectorFile("x509/class-rsa-crl.der"), vectorFile("x509/class-gost256-crl.der")};
    sd.m.certificatesPresent = sd.m.crlsPresent = 1;
    for (const Octets &der : certs) {  // decoded on the home heap, as the message classes add them
        auto &choice = appendNew<ASN1T_CertificateChoicesRaw>(home.ctxt(), sd.certificates);
        choice.t = T_CertificateChoicesRaw_certRaw;
        choice.u.certRaw = new (rtMemHeapAllocZ(home.ctxt(), sizeof(ASN1T_SignedOpenType))) ASN1T_SignedOpenType();
        xd_setp(home.ctxt(), der.data(), der.size());
        ASSERT_EQ(asn1D_SignedOpenType(home.ctxt(), choice.u.certRaw, ASN1EXPL, 0), 0);
    }
    for (const Octets &der : crls) {
        auto &crl = appendNew<ASN1T_CertificateList>(home.ctxt(), sd.crls);
        xd_setp(home.ctxt(), der.data(), der.size());
        ASSERT_EQ(asn1D_CertificateList(home.ctxt(), &crl, ASN1EXPL, 0), 0);
    }
    Failure f{};
    const Octets der = encoded<ASN1C_SignedData>(sd, &f);
    ASSERT_FALSE(der.empty()) << f.status;
    for (unsigned index : {1u, 3u, 4u, 5u}) {  // digest algorithms, certificates, CRLs, signers
        SCOPED_TRACE(index);
        std::vector<Octets> written = elementsOf(component(der, index));
        ASSERT_EQ(written.size(), 2u);
        EXPECT_LT(written[0], written[1]) << "DER order";
    }
    EXPECT_GT(certs[0], certs[1]) << "so the certificates were appended against DER order";

    Decoded<ASN1C_SignedData, ASN1T_SignedData> back(der);
    ASSERT_EQ(back.status, 0);
    EXPECT_STREQ(at<ASN1T_SignerInfo>(back.value.signerInfos, 0).sid.u.issuerAndSerialNumber->serialNumber, "0x02");
    EXPECT_EQ(at<ASN1T_AlgorithmIdentifier>(back.value.digestAlgorithms, 0).algorithm, oid("1.3.14.3.2.26"));
    EXPECT_EQ(back.encoded(), der);
}

// A signer info with the given signed attributes (their encoding, [0] included).
Octets signerInfo(const Octets &signedAttrs) {
    return tlv(0x30, FromHex("02 01 01 30 07 30 00 02 03 01 00 01 30 0B 06 09 60 86 48 01 65 03 04 02 01") +
                         signedAttrs + FromHex("30 0B 06 09 2A 86 48 86 F7 0D 01 01 01 04 03 01 02 03"));
}

TEST(SignerInfo, AttributeSetsHoldAtLeastOneAttribute) {
    Decoded<ASN1C_SignerInfo, ASN1T_SignerInfo> plain(signerInfo({}));
    ASSERT_EQ(plain.status, 0);
    EXPECT_STREQ(plain.value.sid.u.issuerAndSerialNumber->serialNumber, "0x010001");
    plain.value.m.signedAttrsPresent = 1;  // present, holding no attribute
    Failure f{};
    EXPECT_LE(encode<ASN1C_SignerInfo>(plain.value, nullptr, &f), 0);
    EXPECT_EQ(f.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);

    Decoded<ASN1C_SignerInfo, ASN1T_SignerInfo> empty(signerInfo(FromHex("A0 00")));
    EXPECT_EQ(empty.status, ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(empty.failure.path, "pvalue->count");
    EXPECT_EQ(empty.failure.value, 0);

    // a registered attribute (messageDigest) whose value is no OCTET STRING fails the signer info
    const Octets digestAttr = tlv(0x30, FromHex("06 09 2A 86 48 86 F7 0D 01 09 04") + tlv(0x31, FromHex("02 01 00")));
    Decoded<ASN1C_SignerInfo, ASN1T_SignerInfo> bad(signerInfo(tlv(0xA0, digestAttr)));
    EXPECT_EQ(bad.status, ASN1_ERR_TAG_MISMATCH);
}

TEST(SignerInfo, SignerIdentifierByWholeTag) {
    struct Case {
        const char *der;
        int status;
        ASN1UINT t;
    } cases[] = {
        {"80 02 AB CD", 0, T_SignerIdentifier_subjectKeyIdentifier},
        {"A0 04 04 02 AB CD", ASN1_ERR_BAD_CHOICE, 0},  // a constructed [0]
        {"30 07 30 00 02 03 01 00 01", 0, T_SignerIdentifier_issuerAndSerialNumber},
        {"81 02 AB CD", ASN1_ERR_BAD_CHOICE, 0},
    };
    for (const Case &c : cases) {
        Decoded<ASN1C_SignerIdentifier, ASN1T_SignerIdentifier> d(FromHex(c.der));
        EXPECT_EQ(d.status, c.status) << c.der;
        EXPECT_EQ(d.value.t, c.t) << c.der;
        if (c.status == 0) {
            EXPECT_EQ(d.encoded(), FromHex(c.der));
        }
    }
}

TEST(CertificateSet, AlternativesAndTheirTags) {
    const Octets cert = vectorFile("cms/cert-rsa.der");
    struct Case {
        const char *what;
        Octets element;
        int status;
    } cases[] = {
        {"a certificate", cert, 0},
        {"RFC 5652's version 2 attribute certificate [2]", tlv(0xA2, FromHex("02 01 00")), ASN1_ERR_BAD_CHOICE},
        {"RFC 5652's other certificate format [3]", tlv(0xA3, FromHex("06 01 00")), ASN1_ERR_BAD_CHOICE},
        {"a primitive [0]", FromHex("80 00"), ASN1_ERR_BAD_CHOICE},
    };
    for (Case &c : cases) {
        Decoded<ASN1C_CertificateSetRaw, ASN1T_CertificateSetRaw> raw(tlv(0x31, c.element));
        EXPECT_EQ(raw.status, c.status) << c.what;
        Decoded<ASN1C_CertificateSet, ASN1T_CertificateSet> full(tlv(0x31, c.element));
        EXPECT_EQ(full.status, c.status) << c.what;
    }
}

// RFC 5652's other revocation information ([1] { format OID, value }) among the CRLs of signed data:
// the CRL set holds CRLs alone, so the message fails.
TEST(CertificateRevocationLists, OtherRevocationInformationFails) {
    const Octets other = tlv(0xA1, FromHex("06 03 2A 03 04 30 00"));
    Decoded<ASN1C_SignedData, ASN1T_SignedData> sd(
        tlv(0x30, FromHex("02 01 01 31 00") + tlv(0x30, kData) + tlv(0xA1, other) + FromHex("31 00")));
    EXPECT_EQ(sd.status, ASN1_ERR_TAG_MISMATCH);
}

TEST(CertificateSet, SignedPartKeptInRawFormAndReEncodedInFull) {
    // cert-rsa.der with its to-be-signed part's length written in one octet more than it needs
    const Octets cert = vectorFile("cms/cert-rsa.der");
    ASSERT_EQ(cert[4], 0x30);
    ASSERT_EQ(cert[5], 0x82);
    Octets longer(cert.begin() + 4, cert.end());
    longer.insert(longer.begin() + 1, 0x83);
    longer[2] = 0x00;
    Octets odd = tlv(0x30, longer);

    Decoded<ASN1C_SignedData, ASN1T_SignedData> sd(
        tlv(0x30, FromHex("02 01 01 31 00") + tlv(0x30, kData) + tlv(0xA0, odd) + FromHex("31 00")));
    ASSERT_EQ(sd.status, 0);
    auto &raw = at<ASN1T_CertificateChoicesRaw>(sd.value.certificates, 0);
    ASSERT_EQ(raw.t, T_CertificateChoicesRaw_certRaw);
    EXPECT_EQ(octetsOf(raw.u.certRaw->toBeSigned), component(odd, 0)) << "the signed part as received";
    EXPECT_EQ(sd.encoded(), sd.der);

    Decoded<ASN1C_OriginatorInfo, ASN1T_OriginatorInfo> oi(tlv(0x30, tlv(0xA0, odd)));
    ASSERT_EQ(oi.status, 0);
    EXPECT_EQ(oi.encoded(), tlv(0x30, tlv(0xA0, cert))) << "decoded and written anew";
}

TEST(OriginatorInfo, EmptyIsAValue) {
    Decoded<ASN1C_OriginatorInfo, ASN1T_OriginatorInfo> oi(FromHex("30 00"));
    ASSERT_EQ(oi.status, 0);
    EXPECT_EQ(oi.value.m.certsPresent, 0u);
    EXPECT_EQ(oi.value.m.crlsPresent, 0u);
    EXPECT_EQ(oi.encoded(), FromHex("30 00"));
}

// Member-wise copies share every part with their source; each, and the source, may be destroyed (what
// they share goes with the context's heap), though after the first goes the others hold freed parts.
TEST(SignedData, ShallowCopiesAndTheirSourceAreAllDestroyed) {
    const Octets der = vectorFile("cms/signed-rsa-attached.der");
    const Octets signedPart = elementsOf(component(der, 1))[0];  // the SignedData inside the [0]
    DecodedContentInfo ci(der);
    ASSERT_EQ(ci.status, 0);
    ASN1C_SignedData ctl(ci.in, *signedDataOf(ci.value));
    ASN1T_SignedData *owned = ctl.newCopy();  // holds the context and frees through it when destroyed
    ASSERT_NE(owned->mpContext, nullptr);
    {
        ASN1T_SignedData shallow(*owned);
        ASN1T_SignedData assigned;
        assigned = shallow;
        EXPECT_EQ(shallow.signerInfos.head, owned->signerInfos.head) << "lists are shared";
        EXPECT_EQ(assigned.mpContext, owned->mpContext);
        EXPECT_EQ(encoded<ASN1C_SignedData>(assigned), signedPart);
    }
    delete owned;
}

// ---- content-type objects

TEST(ContentTypeObjects, LookupsInBothSets) {
    SupportedContentTypes *contents = SupportedContentTypes::instance(nullptr);
    SupportedEContentTypes *econtents = SupportedEContentTypes::instance(nullptr);
    EXPECT_EQ(contents, SupportedContentTypes::instance(nullptr));
    EXPECT_EQ(contents->numObjects(), 6u);
    EXPECT_EQ(econtents->numObjects(), 8u);
    struct Case {
        const char *oid;
        bool inContents, inEContents;
    } cases[] = {
        {"1.2.840.113549.1.7.2", true, true},       {"1.2.840.113549.1.7.1", true, false},
        {"1.2.840.113549.1.7.5", true, true},       {"1.2.840.113549.1.7", false, false},
        {"1.2.840.113549.1.7.2.0", false, false},   {"1.2.840.113549.1.9.16.1.6", false, false},
        {"1.2.840.113549.1.9.16.1.4", false, true}, {"1.2.840.113549.1.9.16.1.7", false, true},
        {"1.2.840.113549.1.9.16.1.8", false, true}, {"1.2.840.113549.1.7.4", false, false},
        {"1.2.840.113549.1.7.3", true, true},       {"1.2.840.113549.1.7.6", true, true},
        {"1.2.840.113549.1.9.16.1.2", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(contents->lookupObject(oid(c.oid)) != nullptr, c.inContents) << c.oid;
        EXPECT_EQ(econtents->lookupObject(oid(c.oid)) != nullptr, c.inEContents) << c.oid;
    }
    EXPECT_NE(dynamic_cast<simpleData *>(contents->lookupObject(id_data)), nullptr);
    EXPECT_NE(dynamic_cast<e_signedData *>(econtents->lookupObject(id_signedData)), nullptr);
    EXPECT_NE(dynamic_cast<e_tstInfo *>(econtents->lookupObject(id_ct_TSTInfo)), nullptr);
    EXPECT_NE(dynamic_cast<envelopedData *>(contents->lookupObject(id_envelopedData)), nullptr);
    EXPECT_NE(dynamic_cast<encryptedData *>(contents->lookupObject(id_encryptedData)), nullptr);
    EXPECT_NE(dynamic_cast<authData *>(contents->lookupObject(id_ct_authData)), nullptr);
    EXPECT_NE(dynamic_cast<e_envelopedData *>(econtents->lookupObject(id_envelopedData)), nullptr);
    EXPECT_NE(dynamic_cast<e_encryptedData *>(econtents->lookupObject(id_encryptedData)), nullptr);
    EXPECT_NE(dynamic_cast<e_authData *>(econtents->lookupObject(id_ct_authData)), nullptr);
    EXPECT_EQ(contents->lookupObject(ASN1TObjId()), nullptr) << "an OID of no arcs";
    EXPECT_EQ(econtents->lookupObject(ASN1TObjId()), nullptr);
}

TEST(ContentTypeObjects, DecodingKeepsThePartlyFilledValue) {
    const Octets notSigned = FromHex("30 03 04 01 00");
    ASN1BERDecodeBuffer in(notSigned.data(), notSigned.size());
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    signedData object;
    EXPECT_EQ(object.decodeBERType(in.getCtxtPtr(), holder), ASN1_ERR_TAG_MISMATCH);
    EXPECT_NE(holder.decoded, nullptr);
    object.freeType(in.getCtxtPtr(), holder);
    EXPECT_EQ(holder.decoded, nullptr);
}

// The first instance() of a set made by many threads at once is one set.
TEST(ContentTypeObjects, FirstInstanceFromManyThreadsIsOneSet) {
    constexpr int kThreads = 16;
    std::vector<const void *> seen(3 * kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&seen, i] {
            seen[3 * i] = SupportedContentTypes::instance(nullptr);
            seen[3 * i + 1] = SupportedEContentTypes::instance(nullptr);
            seen[3 * i + 2] = SupportedOCSPResponseTypes::instance(nullptr);
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(seen[3 * i + k], seen[k]);
    }
}

// SignedData nested in eContent again and again: each level is decoded through the e-content set,
// and the context's bound of nesting ends it with -40 rather than exhausting the stack; each level
// joins its eContent into octets of its own, and the heap limit bounds what those copies take.
TEST(ContentTypeObjects, NestedContentCountsAgainstTheNestingBound) {
    auto nested = [](int levels, const Octets &innermost = kEmptySignedData) {
        Octets inner = innermost;
        for (int i = 0; i < levels; ++i)
            inner = tlv(0x30, FromHex("02 01 01 31 00") + eci(kSigned, inner) + FromHex("31 00"));
        return contentInfo(kSigned, inner);
    };
    DecodedContentInfo shallow(nested(8));
    ASSERT_EQ(shallow.status, 0);
    int levels = 0;  // the outer SignedData, the eight in eContent, the innermost of type data
    for (ASN1T_SignedData *sd = signedDataOf(shallow.value); sd;
         sd = typed<ASN1T_SignedData>(sd->encapContentInfo.eContentObject))
        ++levels;
    EXPECT_EQ(levels, 9);
    EXPECT_EQ(shallow.encoded(), shallow.der);

    DecodedContentInfo deep(nested(200));
    EXPECT_EQ(deep.status, ASN1_ERR_TOO_DEEP);

    // 64 KB of data under ten levels: eleven copies of about 64 KB, more than a heap of 512 KB holds
    const Octets bulky =
        nested(10, tlv(0x30, FromHex("02 01 01 31 00") + eci(kData, Octets(64 * 1024, 'a')) + FromHex("31 00")));
    for (size_t limit : {size_t{0}, size_t{512} << 10}) {
        SCOPED_TRACE(limit);
        ASN1BERDecodeBuffer in(bulky.data(), bulky.size());
        ASSERT_EQ(in.init(), 0);
        if (limit) rtMemHeapSetLimit(in.getCtxtPtr(), limit);
        ASN1T_ContentInfo ci;
        EXPECT_EQ(asn1D_ContentInfo(in.getCtxtPtr(), &ci, ASN1EXPL, 0), limit ? ASN1_ERR_NO_MEMORY : 0);
    }
}

}  // namespace

}  // namespace cms_test
