// The extension and policy-qualifier object sets: one set per process, lookup by exact identifier,
// and the operations through which an open type becomes a typed value and back.
#include "asn1data/extnmembers.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace extensionset_test {

using namespace asn1data;

namespace {

ASN1TObjId oid(const char *dotted) {
    ASN1TObjId out;
    EXPECT_EQ(rtStrToOid(dotted, &out), 0) << dotted;
    return out;
}

TEST(ExtensionSet, OneSetWhateverTheContext) {
    ASN1BEREncodeBuffer buf;
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(ExtensionSet::instance(buf.getCtxtPtr()), set);
    EXPECT_EQ(SupportedPolicyQualifiers::instance(nullptr), SupportedPolicyQualifiers::instance(buf.getCtxtPtr()));
}

// Sixteen threads making their first call together all get the one set. This test runs in a process
// of its own under ctest, so the sets are really built here.
TEST(ExtensionSet, ConcurrentFirstCallsBuildOneSet) {
    constexpr int kThreads = 16;
    std::vector<const void *> seen(2 * kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            seen[2 * i] = ExtensionSet::instance(nullptr);
            seen[2 * i + 1] = SupportedPolicyQualifiers::instance(nullptr);
        });
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[2 * i], seen[0]);
        EXPECT_EQ(seen[2 * i + 1], seen[1]);
    }
    EXPECT_NE(seen[0], nullptr);
}

// The set's table read in order: a set of its own, built as the process-wide one is, whose objects
// stay reachable through this static (the objects are never destroyed).
struct TableOf : ExtensionSet {
    TableOf() : ExtensionSet(nullptr) {}
    const EXTENSION *at(size_t i) const { return mObjectSet[i]; }
};

TEST(ExtensionSet, HoldsItsObjectsInTableOrder) {
    // E0 to E34
    std::istringstream table(
        "2.5.29.35 2.5.29.14 2.5.29.15 2.5.29.37 2.5.29.16 "  // E0-E4
        "2.5.29.32 2.5.29.33 2.5.29.17 2.5.29.18 2.5.29.9 "  // E5-E9
        "2.5.29.19 2.5.29.30 2.5.29.36 2.5.29.20 2.5.29.21 "  // E10-E14
        "2.5.29.23 2.5.29.24 2.5.29.31 2.5.29.28 2.5.29.29 "  // E15-E19
        "2.5.29.27 2.5.29.46 1.3.6.1.5.5.7.1.1 1.3.6.1.5.5.7.1.11 "  // E20-E23
        "1.3.6.1.5.5.7.48.1.3 1.2.643.2.2.47.5 1.3.6.1.5.5.7.48.1.4 "  // E24-E26
        "1.3.6.1.5.5.7.48.1.6 1.3.6.1.5.5.7.48.1.7 1.2.643.2.2.47.2 "  // E27-E29
        "1.2.643.2.2.47.3 1.2.643.2.2.47.4 "  // E30-E31
        "1.2.643.2.2.47.1 1.2.643.100.111 1.2.643.100.112");  // E32-E34
    const std::vector<std::string> order{std::istream_iterator<std::string>(table), {}};
    static const TableOf set;
    ASSERT_EQ(set.numObjects(), order.size());
    ASSERT_EQ(ExtensionSet::instance(nullptr)->numObjects(), set.numObjects());
    for (size_t i = 0; i < set.numObjects(); ++i) {
        EXPECT_EQ(set.at(i)->id, oid(order[i].c_str())) << i;
        const EXTENSION *found = ExtensionSet::instance(nullptr)->lookupObject(oid(order[i].c_str()));
        ASSERT_NE(found, nullptr) << order[i];
        EXPECT_EQ(typeid(*found), typeid(*set.at(i))) << order[i];
    }
    EXPECT_NE(dynamic_cast<const authorityKeyIdentifier *>(set.at(0)), nullptr);
    EXPECT_NE(dynamic_cast<issuerSignTool *>(ExtensionSet::instance(nullptr)->lookupObject(oid("1.2.643.100.112"))),
              nullptr);
}

TEST(ExtensionSet, LookupIsByExactIdentifier) {
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    EXPECT_NE(dynamic_cast<certificatePolicies *>(set->lookupObject(oid("2.5.29.32"))), nullptr);
    EXPECT_NE(dynamic_cast<policyMappings *>(set->lookupObject(oid("2.5.29.33"))), nullptr);
    // name constraints are found under the identifier certificates carry, not under a fifth arc
    EXPECT_NE(dynamic_cast<nameConstraints *>(set->lookupObject(oid("2.5.29.30"))), nullptr);
    // Prefixes, extensions of extensions, an OCSP extension that is in no set, the matching rules, and
    // the empty identifier.
    for (const char *other :
         {"2.5.29", "2.5.29.32.0", "2.5.29.35.0", "2.5.29.30.1", "1.3.6.1.5.5.7.48.1.5", "2.5.13.34", "2.5.13.35",
          "2.5.13.36", "2.5.13.37", "2.5.13.38", "2.5.13.39", "2.5.13.40", "1.3.6.1.5.5.7.2.1"}) {
        EXPECT_EQ(set->lookupObject(oid(other)), nullptr) << other;
    }
    EXPECT_EQ(set->lookupObject(ASN1TObjId()), nullptr);
}

TEST(SupportedPolicyQualifiers, Lookup) {
    SupportedPolicyQualifiers *set = SupportedPolicyQualifiers::instance(nullptr);
    ASSERT_EQ(set->numObjects(), 2u);
    CERT_POLICY_QUALIFIER *cps = set->lookupObject(oid("1.3.6.1.5.5.7.2.1"));
    CERT_POLICY_QUALIFIER *unotice = set->lookupObject(oid("1.3.6.1.5.5.7.2.2"));
    EXPECT_NE(dynamic_cast<qtCpsQualifier *>(cps), nullptr);
    EXPECT_NE(dynamic_cast<qtUnoticeQualifier *>(unotice), nullptr);
    EXPECT_EQ(cps->m.QualifierPresent, 1u);
    EXPECT_EQ(unotice->m.QualifierPresent, 1u);
    EXPECT_EQ(set->lookupObject(oid("1.3.6.1.5.5.7.2.3")), nullptr);
    EXPECT_EQ(set->lookupObject(oid("2.5.29.32")), nullptr);
    EXPECT_EQ(set->lookupObject(ASN1TObjId()), nullptr);
}

// certificatePolicies with one policy (anyPolicy) that carries a CPS qualifier.
const Octets kPolicies = {0x30, 0x24, 0x30, 0x22, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00, 0x30, 0x1A, 0x30,
                          0x18, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01, 0x16, 0x0C,
                          'h',  't',  't',  'p',  ':',  '/',  '/',  'c',  'a',  '/',  'c',  'p'};

TEST(ExtensionObject, DecodeEncodeCopyFree) {
    EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(oid("2.5.29.32"));
    ASSERT_NE(ext, nullptr);
    ASN1BERDecodeBuffer in(kPolicies.data(), kPolicies.size());
    ASN1CTXT *ctxt = in.getCtxtPtr();
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    ASSERT_EQ(ext->decodeBERExtnType(ctxt, holder), 0);
    auto *value = static_cast<ASN1T_CertificatePoliciesSyntax *>(holder.decoded);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->count, 1u);
    auto *policy = static_cast<ASN1T_PolicyInformation *>(value->head->data);
    EXPECT_EQ(policy->policyIdentifier, anyPolicy);
    EXPECT_EQ(policy->m.policyQualifiersPresent, 1u);

    Asn1TObject copy;
    ext->copyExtnType(ctxt, holder, copy);
    ASSERT_NE(copy.decoded, nullptr);
    ASSERT_NE(copy.decoded, holder.decoded);
    ext->freeExtnType(ctxt, holder);
    EXPECT_EQ(holder.decoded, nullptr);

    xe_setp(ctxt, nullptr, 0);
    int len = ext->encodeBERExtnType(ctxt, copy);
    ASSERT_EQ(len, static_cast<int>(kPolicies.size()));
    EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), kPolicies);
}

// The certificatePolicies value of a certificate made by OpenSSL (`openssl req -x509` with a policy
// 1.2.643.100.113.1 without qualifiers and a policy 1.3.6.1.4.1.99999.1 with a CPS URI and a user
// notice: organization "Example Org", numbers 1, 2, 300, explicit text "Explicit text").
const Octets kOpenSslPolicies = {
    0x30, 0x74, 0x30, 0x08, 0x06, 0x06, 0x2A, 0x85, 0x03, 0x64, 0x71, 0x01, 0x30, 0x68, 0x06, 0x09, 0x2B,
    0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, 0x30, 0x5B, 0x30, 0x21, 0x06, 0x08, 0x2B, 0x06, 0x01,
    0x05, 0x05, 0x07, 0x02, 0x01, 0x16, 0x15, 0x68, 0x74, 0x74, 0x70, 0x3A, 0x2F, 0x2F, 0x63, 0x61, 0x2E,
    0x65, 0x78, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x2F, 0x63, 0x70, 0x73, 0x30, 0x36, 0x06, 0x08, 0x2B, 0x06,
    0x01, 0x05, 0x05, 0x07, 0x02, 0x02, 0x30, 0x2A, 0x30, 0x19, 0x16, 0x0B, 0x45, 0x78, 0x61, 0x6D, 0x70,
    0x6C, 0x65, 0x20, 0x4F, 0x72, 0x67, 0x30, 0x0A, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x02, 0x01,
    0x2C, 0x1A, 0x0D, 0x45, 0x78, 0x70, 0x6C, 0x69, 0x63, 0x69, 0x74, 0x20, 0x74, 0x65, 0x78, 0x74,
};

TEST(ExtensionObject, PoliciesFromOpenSsl) {
    EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(id_ce_certificatePolicies);
    ASN1BERDecodeBuffer in(kOpenSslPolicies.data(), kOpenSslPolicies.size());
    ASN1CTXT *ctxt = in.getCtxtPtr();
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    ASSERT_EQ(ext->decodeBERExtnType(ctxt, holder), 0);
    auto *policies = static_cast<ASN1T_CertificatePoliciesSyntax *>(holder.decoded);
    ASSERT_EQ(policies->count, 2u);
    auto *first = static_cast<ASN1T_PolicyInformation *>(policies->head->data);
    auto *second = static_cast<ASN1T_PolicyInformation *>(policies->tail->data);
    EXPECT_EQ(first->policyIdentifier, oid("1.2.643.100.113.1"));
    EXPECT_EQ(first->m.policyQualifiersPresent, 0u);
    ASSERT_EQ(second->policyQualifiers.count, 2u);

    // Each qualifier resolved through the object its identifier names.
    auto *cps = static_cast<ASN1T_PolicyQualifierInfo *>(second->policyQualifiers.head->data);
    auto *notice = static_cast<ASN1T_PolicyQualifierInfo *>(second->policyQualifiers.tail->data);
    ASSERT_NE(cps->qualifier.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(cps->qualifier.decoded), "http://ca.example/cps");
    ASSERT_NE(notice->qualifier.decoded, nullptr);
    auto *userNotice = static_cast<ASN1T_QTUserNotice *>(notice->qualifier.decoded);
    ASSERT_EQ(userNotice->m.noticeRefPresent, 1u);
    ASSERT_EQ(userNotice->m.explicitTextPresent, 1u);
    EXPECT_EQ(userNotice->noticeRef.organization.t, static_cast<ASN1UINT>(T_QTDisplayText_ia5String));
    EXPECT_STREQ(userNotice->noticeRef.organization.u.ia5String, "Example Org");
    ASSERT_EQ(userNotice->noticeRef.noticeNumbers.n, 3u);
    EXPECT_EQ(userNotice->noticeRef.noticeNumbers.elem[2], 300);
    EXPECT_EQ(userNotice->explicitText.t, static_cast<ASN1UINT>(T_QTDisplayText_visibleString));
    EXPECT_STREQ(userNotice->explicitText.u.visibleString, "Explicit text");

    // The qualifiers are written again from their typed values, in the original and in a deep copy.
    Asn1TObject copy;
    ext->copyExtnType(ctxt, holder, copy);
    for (Asn1TObject *object : {&holder, &copy}) {
        xe_setp(ctxt, nullptr, 0);
        int len = ext->encodeBERExtnType(ctxt, *object);
        ASSERT_EQ(len, static_cast<int>(kOpenSslPolicies.size()));
        EXPECT_EQ(Octets(xe_getp(ctxt), xe_getp(ctxt) + len), kOpenSslPolicies);
    }
}

TEST(ExtensionObject, FailedDecodeStillStoresTheValue) {
    EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(oid("2.5.29.33"));
    const Octets notASequence = {0x04, 0x00};
    ASN1BERDecodeBuffer in(notASequence.data(), notASequence.size());
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    EXPECT_EQ(ext->decodeBERExtnType(in.getCtxtPtr(), holder), ASN1_ERR_TAG_MISMATCH);
    ASSERT_NE(holder.decoded, nullptr);
    EXPECT_EQ(static_cast<ASN1T_PolicyMappingsSyntax *>(holder.decoded)->count, 0u);
}

TEST(ExtensionObject, ControlObjectLivesInTheHeap) {
    EXTENSION *ext = ExtensionSet::instance(nullptr)->lookupObject(oid("2.5.29.33"));
    ASN1BEREncodeBuffer buf;
    unsigned refs = buf.getContext()->getRefCount();
    void *value = ext->constructASN1TExtnType(buf.getCtxtPtr());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<ASN1T_PolicyMappingsSyntax *>(value)->count, 0u);
    ASN1CType *control = ext->constructASN1CExtnType(buf, value);
    ASSERT_NE(dynamic_cast<ASN1C_PolicyMappingsSyntax *>(control), nullptr);
    EXPECT_EQ(buf.getContext()->getRefCount(), refs + 1);
    // An empty mapping list is refused, through the object's control class like any other.
    EXPECT_EQ(control->Encode(), ASN1_ERR_CONSTRAINT);
    ext->destructASN1CExtnType(control);
    EXPECT_EQ(buf.getContext()->getRefCount(), refs);
}

TEST(QualifierObject, CpsTextInACell) {
    CERT_POLICY_QUALIFIER *cps = SupportedPolicyQualifiers::instance(nullptr)->lookupObject(oid("1.3.6.1.5.5.7.2.1"));
    const Octets wire = {0x16, 0x03, 'a', '/', 'b'};
    ASN1BERDecodeBuffer in(wire.data(), wire.size());
    ASSERT_EQ(in.init(), 0);
    Asn1TObject holder;
    ASSERT_EQ(cps->decodeBERQualifier(in.getCtxtPtr(), holder), 0);
    ASSERT_NE(holder.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(holder.decoded), "a/b");
    Asn1TObject copy;
    cps->copyQualifier(in.getCtxtPtr(), holder, copy);
    EXPECT_STREQ(*static_cast<const char **>(copy.decoded), "a/b");
    cps->freeQualifier(in.getCtxtPtr(), holder);
    EXPECT_EQ(holder.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(copy.decoded), "a/b");
}

}  // namespace

namespace {

// A registered extension whose value does not decode as its type fails the whole extension list (and
// so the certificate or CRL that holds it) with the status of its decoder: one malformed value for
// each object of the set.
TEST(ExtensionSet, MalformedValueOfEachObjectFailsTheList) {
    struct Case {
        const char *id, *value;
    } cases[] = {
        {"2.5.29.35", "30 02 83 00"},
        {"2.5.29.14", "30 00"},
        {"2.5.29.15", "03 04 00 FF FF FF"},
        {"2.5.29.37", "30 00"},
        {"2.5.29.16", "30 03 82 01 41"},
        {"2.5.29.32", "30 00"},
        {"2.5.29.33", "30 00"},
        {"2.5.29.17", "30 02 89 00"},
        {"2.5.29.18", "30 02 89 00"},
        {"2.5.29.9", "30 00"},
        {"2.5.29.19", "04 00"},
        {"2.5.29.30", "30 02 A0 00"},
        {"2.5.29.36", "30 03 82 01 00"},
        {"2.5.29.20", "04 00"},
        {"2.5.29.21", "0A 01 0B"},
        {"2.5.29.23", "04 00"},
        {"2.5.29.24", "04 00"},
        {"2.5.29.31", "30 00"},
        {"2.5.29.28", "30 03 86 01 FF"},
        {"2.5.29.29", "30 02 89 00"},
        {"2.5.29.27", "04 00"},
        {"2.5.29.46", "30 00"},
        {"1.3.6.1.5.5.7.1.1", "30 00"},
        {"1.3.6.1.5.5.7.1.11", "30 00"},
        {"1.3.6.1.5.5.7.48.1.3", "30 02 A3 00"},
        {"1.2.643.2.2.47.5", "30 02 A3 00"},
        {"1.3.6.1.5.5.7.48.1.4", "04 00"},
        {"1.3.6.1.5.5.7.48.1.6", "04 00"},
        {"1.3.6.1.5.5.7.48.1.7", "30 00"},
        {"1.2.643.2.2.47.2", "30 00"},
        {"1.2.643.2.2.47.3", "30 00"},
        {"1.2.643.2.2.47.4", "30 00"},
        {"1.2.643.2.2.47.1", "04 00"},
        {"1.2.643.100.111", "04 00"},
        {"1.2.643.100.112", "30 00"},
    };
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    EXPECT_EQ(sizeof cases / sizeof *cases, set->numObjects());
    for (const Case &c : cases) {
        EXTENSION *object = set->lookupObject(oid(c.id));
        ASSERT_NE(object, nullptr) << c.id;
        Octets value = FromHex(c.value);
        ASN1BERDecodeBuffer alone(value.data(), value.size());
        ASSERT_EQ(alone.init(), 0);
        Asn1TObject holder;
        int status = object->decodeBERExtnType(alone.getCtxtPtr(), holder);
        EXPECT_LT(status, 0) << c.id;

        // the same value as the extnValue of an extension list, written as it stands
        ASN1BEREncodeBuffer heap;
        ASN1T_Extension ext;
        ext.extnID = oid(c.id);
        ext.extnValue.numocts = static_cast<ASN1UINT>(value.size());
        ext.extnValue.data = value.data();
        ASN1T_Extensions list;
        ASSERT_NE(rtDListAppend(heap.getCtxtPtr(), &list, &ext), nullptr);
        Octets der;
        ASSERT_GT(encode<ASN1C_Extensions>(list, &der), 0) << c.id;
        rtDListInit(&list);  // the node goes with the heap
        ext.extnValue = ASN1TDynOctStr();
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Extensions back;
        EXPECT_EQ(decode<ASN1C_Extensions>(in, back), status) << c.id;
    }
}

}  // namespace

}  // namespace extensionset_test
