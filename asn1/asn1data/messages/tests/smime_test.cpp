// The S/MIME module's encryption-key preference (an implicitly tagged CHOICE without a tag of its own)
// and RC2 parameters, and the capabilities that OpenSSL's signers add to their signed attributes
// (tests/vectors/protocols/ocsp-smime): exact octets and statuses, and python3-pyasn1-modules' rfc5751 as
// an independent reader.
#include "msg_test_util.h"
#include "pyasn1_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace smime_test {

using namespace asn1data;

namespace {

const Octets kIssuerAndSerial = FromHex("30 11 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61 02 01 05");
const Octets kRecipientKeyId = FromHex("30 04 04 02 AB CD");

// The contents of a DER element (what an implicit tag puts its own tag in front of).
Octets contentsOf(const Octets &der) {
    const size_t header = elementAt(der, 0).header;
    return Octets(der.begin() + static_cast<long>(header), der.end());
}

TEST(SmimeKeyPreference, ImplicitAlternatives) {
    struct Case {
        const char *what;
        Octets der;
        int status;
        ASN1UINT t;
    } cases[] = {
        {"a subject key identifier", FromHex("82 03 01 02 03"), 0, T_SMIMEEncryptionKeyPreference_subjectAltKeyIdentifier},
        {"an issuer and serial number", tlv(0xA0, contentsOf(kIssuerAndSerial)), 0,
         T_SMIMEEncryptionKeyPreference_issuerAndSerialNumber},
        {"a recipient key identifier", tlv(0xA1, contentsOf(kRecipientKeyId)), 0,
         T_SMIMEEncryptionKeyPreference_receipentKeyId},
        {"[3]", FromHex("83 00"), ASN1_ERR_BAD_CHOICE, 0},
        {"a constructed [2]", FromHex("A2 00"), ASN1_ERR_BAD_CHOICE, 0},
        {"an issuer and serial number without the serial", FromHex("A0 02 30 00"), ASN1_ERR_MISSING, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_SMIMEEncryptionKeyPreference, ASN1T_SMIMEEncryptionKeyPreference> d(c.der);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.failure.status, c.status);
        EXPECT_EQ(d.value.t, c.t) << "the number only after success";
        if (c.status == 0) {
            EXPECT_EQ(d.encoded(), c.der);
            roundTrip<ASN1C_SMIMEEncryptionKeyPreference, ASN1T_SMIMEEncryptionKeyPreference>(c.der);
        }
        // a failed alternative keeps its block on the heap (number 0): freeing the value frees nothing twice
        asn1Free_SMIMEEncryptionKeyPreference(d.in.getCtxtPtr(), &d.value);
    }
    Decoded<ASN1C_SMIMEEncryptionKeyPreference, ASN1T_SMIMEEncryptionKeyPreference> failed(FromHex("A0 02 30 00"));
    EXPECT_NE(failed.value.u.issuerAndSerialNumber, nullptr) << "the block is set on allocation";

    // the tagging argument changes nothing; numbers outside the three write nothing
    for (ASN1UINT t : {0u, 4u}) {
        ASN1T_SMIMEEncryptionKeyPreference none;
        none.t = t;
        ASN1BEREncodeBuffer out;
        ASSERT_EQ(out.init(), 0);
        EXPECT_EQ(asn1E_SMIMEEncryptionKeyPreference(out.getCtxtPtr(), &none, ASN1IMPL), ASN1_ERR_BAD_CHOICE);
        EXPECT_EQ(out.getMsgLen(), 0u) << t;
    }
}

TEST(SmimeKeyPreference, BuiltValuesReadByRfc5751) {
    ASN1BEREncodeBuffer home;
    ASN1CTXT *ctxt = home.getCtxtPtr();
    Decoded<ASN1C_IssuerAndSerialNumber, ASN1T_IssuerAndSerialNumber> issuer(kIssuerAndSerial);
    Decoded<ASN1C_RecipientKeyIdentifier, ASN1T_RecipientKeyIdentifier> keyId(kRecipientKeyId);
    ASSERT_EQ(issuer.status, 0);
    ASSERT_EQ(keyId.status, 0);
    static const ASN1OCTET ski[] = {0x01, 0x02, 0x03};
    std::vector<Octets> ders;
    std::vector<std::string> ours;
    const char *names[] = {"", "issuerAndSerialNumber", "receipentKeyId", "subjectAltKeyIdentifier"};
    for (ASN1UINT t = 1; t <= 3; ++t) {
        ASN1T_SMIMEEncryptionKeyPreference pref;
        pref.t = t;
        if (t == 1) pref.u.issuerAndSerialNumber = &issuer.value;
        if (t == 2) pref.u.receipentKeyId = &keyId.value;
        if (t == 3) {
            pref.u.subjectAltKeyIdentifier = heapNew<ASN1TDynOctStr>(ctxt);
            pref.u.subjectAltKeyIdentifier->numocts = sizeof ski;
            pref.u.subjectAltKeyIdentifier->data = ski;
        }
        Octets der;
        ASSERT_GT(encode<ASN1C_SMIMEEncryptionKeyPreference>(pref, &der), 0);
        pref.t = 0;  // the parts belong to the decoded values above
        ders.push_back(der);
        ours.push_back(std::string(names[t]) + " " + hexFact(der) + "\n");
    }
    EXPECT_EQ(ders[2], FromHex("82 03 01 02 03"));
    if (!pyasn1Peer()) return;
    EXPECT_EQ(pyasn1("keypref", ders), ours);
}

TEST(SmimeRc2Parameter, VersionAndIv) {
    const Octets iv = FromHex("01 02 03 04 05 06 07 08");
    ASN1T_RC2_CBC_parameter p;
    p.version = 58;
    p.iv.numocts = static_cast<ASN1UINT>(iv.size());
    p.iv.data = iv.data();
    Octets out;
    ASSERT_GT(encode<ASN1C_RC2_CBC_parameter>(p, &out), 0);
    EXPECT_EQ(out, FromHex("30 0D 02 01 3A 04 08") + iv);
    expectDecodes<ASN1C_RC2_CBC_parameter, ASN1T_RC2_CBC_parameter>({
        {"version and IV", out, 0},
        {"a negative version and an empty IV", FromHex("30 05 02 01 FF 04 00"), 0},
        {"the version alone", FromHex("30 03 02 01 3A"), ASN1_ERR_MISSING},
        {"a third component", FromHex("30 07 02 01 3A 04 00 05 00"), ASN1_ERR_TOO_MANY},
        {"a version past 32 bits", FromHex("30 09 02 05 01 00 00 00 00 04 00"), ASN1_ERR_INT_TOO_BIG},
    });
    Decoded<ASN1C_RC2_CBC_parameter, ASN1T_RC2_CBC_parameter> negative(FromHex("30 05 02 01 FF 04 00"));
    EXPECT_EQ(negative.value.version, -1) << "signed";
}

// The value of the first SMIMECapabilities attribute in a DER message: the element inside the SET after
// the attribute's type.
Octets capabilitiesIn(const Octets &message) {
    const Octets type = FromHex("06 09 2A 86 48 86 F7 0D 01 09 0F");
    auto at = std::search(message.begin(), message.end(), type.begin(), type.end());
    EXPECT_NE(at, message.end());
    if (at == message.end()) return {};
    const Octets set(at + static_cast<long>(type.size()), message.end());
    const size_t header = elementAt(set, 0).header;
    return Octets(set.begin() + static_cast<long>(header), set.begin() + static_cast<long>(elementAt(set, header).end(header)));
}

TEST(OpenSslSmimeCapabilities, SignedAttributesDecodeAndWriteBack) {
    std::vector<Octets> ders;
    std::vector<std::string> ours;
    for (const char *name : {"cms-signed.der", "smime-signed.der", "cms-signed-gost.der"}) {
        SCOPED_TRACE(name);
        const Octets caps = capabilitiesIn(vectorFile(std::string("protocols/ocsp-smime/") + name));
        Decoded<ASN1C_SMIMECapabilities, ASN1T_SMIMECapabilities> d(caps);
        ASSERT_EQ(d.status, 0);
        EXPECT_GE(d.value.count, 5u);
        roundTrip<ASN1C_SMIMECapabilities, ASN1T_SMIMECapabilities>(caps);
        std::string facts;
        for (Asn1RTDListNode *n = d.value.head; n; n = n->next) {
            const auto &cap = *static_cast<ASN1T_SMIMECapability *>(n->data);
            facts += "capability " + dottedFact(cap.capabilityID) + " " +
                     (cap.m.parametersPresent ? hexFact(octetsOf(cap.parameters)) : "none") + "\n";
        }
        ders.push_back(d.encoded());
        ours.push_back(facts);
    }
    EXPECT_NE(ours[2].find("capability 1.2.643.7.1.1.2.2 "), std::string::npos) << "the engine's digests";
    if (!pyasn1Peer()) return;
    EXPECT_EQ(pyasn1("smimecaps", ders), ours);
}

}  // namespace

}  // namespace smime_test
