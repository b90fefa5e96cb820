// The members of the protocol modules that follow from their bases and the counted context reference:
// the member-wise copies of the value structures that the information objects bind (shared parts, one
// more reference per copy, either one destroyed first), and information objects that own nothing but
// their identifier. The control-class destructors and copy constructors of every type of every module
// are run by the generated class round trips (ClassCodecs.*), which also count the references.
#include "asn1data/cmpmembers.h"
#include "asn1data/extnmembers.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace protocol_members_test {

using namespace asn1data;

namespace {

enum Members { kCopy = 1, kAssign = 2 };

// T decoded from der through C, with the copy members the value structure has: parts shared with the
// source, one more reference on a held context, self-assignment a no-op, and source or copy destroyed
// first (each with its buffer's heap alive as long as a value holds its context).
template <class C, class T>
void valueCopies(const char *name, const Octets &der, const void *(*part)(const T &), int members) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(der.empty());
    auto copyOf = [members](const T &from) {
        if (members & kCopy) return std::make_unique<T>(from);
        auto to = std::make_unique<T>();
        *to = from;
        return to;
    };
    for (bool sourceFirst : {false, true}) {
        SCOPED_TRACE(sourceFirst ? "source destroyed first" : "copy destroyed first");
        // empty context references: the survivor keeps its parts whole
        {
            ASN1BERDecodeBuffer in(der.data(), der.size());
            auto source = std::make_unique<T>();
            ASSERT_EQ(decode<C>(in, *source), 0);
            ASSERT_EQ(source->mpContext, nullptr);
            std::unique_ptr<T> copy = copyOf(*source);
            EXPECT_EQ(part(*copy), part(*source)) << "shared, not duplicated";
            (sourceFirst ? source : copy).reset();
            Octets out;
            ASSERT_GT(encode<C>(sourceFirst ? *copy : *source, &out), 0);
            EXPECT_EQ(out, der);
        }
        // a held context: one more reference per copy; the last holder ends the context
        {
            auto in = std::make_unique<ASN1BERDecodeBuffer>(der.data(), der.size());
            std::unique_ptr<T> source;
            {
                T decoded;
                C ctl(*in, decoded);
                ASSERT_EQ(ctl.Decode(), 0);
                source = std::make_unique<T>(ctl);
            }
            ASN1Context *context = in->getContext();
            ASSERT_EQ(source->mpContext, context);
            const unsigned before = context->getRefCount();
            std::unique_ptr<T> copy = copyOf(*source);
            EXPECT_EQ(copy->mpContext, context);
            EXPECT_EQ(context->getRefCount(), before + 1);
            EXPECT_EQ(part(*copy), part(*source));
            if (members & kAssign) {
                const T &same = *copy;
                *copy = same;
                EXPECT_EQ(context->getRefCount(), before + 1) << "self-assignment changes nothing";
                EXPECT_EQ(part(*copy), part(*source));
            }
            if (sourceFirst) {
                source.reset();
                in.reset();
                EXPECT_EQ(copy->mpContext->getRefCount(), 1u) << "the copy keeps the context";
            } else {
                copy.reset();
                EXPECT_EQ(context->getRefCount(), before);
            }
        }
    }
}

Octets protocolFile(const std::string &name) { return vectorFile("protocols/" + name); }

// The DER of a value reached inside a fixture, written again through its control class.
template <class C, class T>
Octets derOf(T &value) {
    Octets out;
    EXPECT_GT(encode<C>(value, &out), 0);
    return out;
}

TEST(ProtocolMembers, ValueCopiesShareTheirPartsAndHoldTheContext) {
    const Octets name = FromHex("30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61");
    const Octets cert = protocolFile("cmp/client-cert.der");

    DecodedContentInfo dvcs(protocolFile("dvcs-cpd.der"));
    ASSERT_EQ(dvcs.status, 0);
    auto *request = typed<ASN1T_DVCSRequest>(signedDataOf(dvcs.value)->encapContentInfo.eContentObject);
    ASSERT_NE(request, nullptr);
    Decoded<ASN1C_TimeStampResp, ASN1T_TimeStampResp> reply(protocolFile("tsr-granted.der"));
    ASSERT_EQ(reply.status, 0);
    auto *tst = typed<ASN1T_TSTInfo>(signedDataOf(reply.value.timeStampToken)->encapContentInfo.eContentObject);
    ASSERT_NE(tst, nullptr);
    Decoded<ASN1C_OCSPResponse, ASN1T_OCSPResponse> ocsp(protocolFile("ocsp-good.der"));
    ASSERT_EQ(ocsp.status, 0);

    valueCopies<ASN1C_ChangeNameReq, ASN1T_ChangeNameReq>(
        "ChangeNameReq", tlv(0x30, name + name + FromHex("A2 03 0C 01 61")),
        [](const ASN1T_ChangeNameReq &v) -> const void * { return v.name1.u.rdnSequence; }, kCopy | kAssign);
    valueCopies<ASN1C_CAKeyUpdAnnContent, ASN1T_CAKeyUpdAnnContent>(
        "CAKeyUpdAnnContent", tlv(0x30, cert + cert + cert),
        [](const ASN1T_CAKeyUpdAnnContent &v) -> const void * { return v.newWithNew.signature.data; }, kAssign);
    valueCopies<ASN1C_PKIHeader, ASN1T_PKIHeader>(
        "PKIHeader", tlv(0x30, FromHex("02 01 02 A4 02 30 00 A4 02 30 00 A4 04 04 02 01 02")),
        [](const ASN1T_PKIHeader &v) -> const void * { return v.transactionID.data; }, kCopy | kAssign);
    valueCopies<ASN1C_CertTemplate, ASN1T_CertTemplate>(
        "CertTemplate", FromHex("30 07 81 01 05 A5 02 30 00"),
        [](const ASN1T_CertTemplate &v) -> const void * { return v.subject.u.rdnSequence; }, kCopy | kAssign);
    valueCopies<ASN1C_DVCSRequestInformation, ASN1T_DVCSRequestInformation>(
        "DVCSRequestInformation", derOf<ASN1C_DVCSRequestInformation>(request->requestInformation),
        [](const ASN1T_DVCSRequestInformation &v) -> const void * { return v.nonce; }, kCopy | kAssign);
    valueCopies<ASN1C_BasicOCSPResponse, ASN1T_BasicOCSPResponse>(
        "BasicOCSPResponse", octetsOf(ocsp.value.responseBytes.response),
        [](const ASN1T_BasicOCSPResponse &v) -> const void * { return v.signature.data; }, kCopy);
    valueCopies<ASN1C_TSTInfo, ASN1T_TSTInfo>(
        "TSTInfo", derOf<ASN1C_TSTInfo>(*tst), [](const ASN1T_TSTInfo &v) -> const void * { return v.genTime; },
        kCopy | kAssign);
}

// An information object of class Base holds its identifier and nothing else, and goes through a
// pointer to its class.
template <class Base, class Object>
void ownsNothing(const char *name) {
    static_assert(sizeof(Object) == sizeof(Base), "no data beyond the identifier");
    std::unique_ptr<Base> object(new Object);
    EXPECT_GT(object->id.numids, 1u) << name;
}

TEST(ProtocolMembers, InformationObjectsOwnNothing) {
#define OWNS_NOTHING(Base, Object) ownsNothing<Base, Object>(#Object)
    OWNS_NOTHING(INFOTYPEANDVALUE, itCAProtEncCert);
    OWNS_NOTHING(INFOTYPEANDVALUE, itSignKeyPairTypes);
    OWNS_NOTHING(INFOTYPEANDVALUE, itEncKeyPairTypes);
    OWNS_NOTHING(INFOTYPEANDVALUE, itPreferredSymmAlg);
    OWNS_NOTHING(INFOTYPEANDVALUE, itCAKeyUpdateInfo);
    OWNS_NOTHING(INFOTYPEANDVALUE, itCurrentCRL);
    OWNS_NOTHING(INFOTYPEANDVALUE, itPKIAudit);
    OWNS_NOTHING(INFOTYPEANDVALUE, itChangeNameReq);
    OWNS_NOTHING(INFOTYPEANDVALUE, itResumeCertificate);
    OWNS_NOTHING(INFOTYPEANDVALUE, itGetMessage);
    OWNS_NOTHING(INFOTYPEANDVALUE, itGetMessages);
    OWNS_NOTHING(INFOTYPEANDVALUE, itDeleteCustomer);
    OWNS_NOTHING(INFOTYPEANDVALUE, itResumeCertificateReply);
    OWNS_NOTHING(INFOTYPEANDVALUE, itKorvelOrganization);
    OWNS_NOTHING(INFOTYPEANDVALUE, itKorvelPolicy);
    OWNS_NOTHING(INFOTYPEANDVALUE, itKorvelOfficial);
    OWNS_NOTHING(INFOTYPEANDVALUE, itKorvelCertificate);
    OWNS_NOTHING(EXTENSION, ocspCrl);
    OWNS_NOTHING(EXTENSION, ocspHistoricalRequest);
    OWNS_NOTHING(EXTENSION, ocspResponse);
    OWNS_NOTHING(EXTENSION, ocspNoCheck);
    OWNS_NOTHING(EXTENSION, ocspArchiveCutoff);
    OWNS_NOTHING(EXTENSION, ocspServiceLocator);
    OWNS_NOTHING(EXTENSION, ocspCRLLocator);
    OWNS_NOTHING(EXTENSION, ocspInstantRevocationIndicator);
    OWNS_NOTHING(EXTENSION, ocspInstantRevocationAnnouncementReference);
    OWNS_NOTHING(EXTENSION, ocspTreatsExpKeyOrExpCertRev);
    OWNS_NOTHING(OCSP_RESPONSE_TYPE, ocspBasicResponse);
    OWNS_NOTHING(ECONTENT_TYPE, e_dvcsRequest);
    OWNS_NOTHING(ECONTENT_TYPE, e_dvcsResponse);
    OWNS_NOTHING(ECONTENT_TYPE, e_tstInfo);
#undef OWNS_NOTHING
}

}  // namespace

}  // namespace protocol_members_test
