// Information-object classes and sets: lookup by OID, the single instance under concurrent first
// use, the typed-value operations and the defaults of algorithms without parameters.
#include "asn1data/extnmembers.h"
#include "class_test_util.h"
#include "pkixmembers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

namespace objects_test {

using namespace asn1data;

namespace {

ASN1TObjId oid(const char *text) {
    ASN1TObjId id;
    EXPECT_EQ(rtStrToOid(text, &id), 0) << text;
    return id;
}

TEST(ObjectSets, LookupMatchesWholeOidsOnly) {
    SupportedAttributes *attrs = SupportedAttributes::instance(nullptr);
    ATTRIBUTE *cn = attrs->lookupObject(oid("2.5.4.3"));
    ASSERT_NE(cn, nullptr);
    EXPECT_NE(dynamic_cast<commonName *>(cn), nullptr);
    EXPECT_EQ(attrs->lookupObject(oid("2.5.4")), nullptr);
    EXPECT_EQ(attrs->lookupObject(oid("2.5.4.3.1")), nullptr);
    EXPECT_NE(dynamic_cast<countryName *>(attrs->lookupObject(oid("2.5.4.6"))), nullptr);
    EXPECT_NE(dynamic_cast<pkcs9email *>(attrs->lookupObject(oid("1.2.840.113549.1.9.1"))), nullptr);
    EXPECT_NE(dynamic_cast<signingTime *>(attrs->lookupObject(oid("1.2.840.113549.1.9.5"))), nullptr);
    EXPECT_NE(dynamic_cast<msEnrollmentCSP *>(attrs->lookupObject(oid("1.3.6.1.4.1.311.13.2.2"))), nullptr);
    EXPECT_NE(dynamic_cast<msOsVersion *>(attrs->lookupObject(oid("1.3.6.1.4.1.311.13.2.3"))), nullptr);

    SupportedAlgorithms *algs = SupportedAlgorithms::instance(nullptr);
    EXPECT_NE(dynamic_cast<rsaSHA_1 *>(algs->lookupObject(oid("1.2.840.113549.1.1.5"))), nullptr);
    // the key-agreement classes of GOST R 34.10-2012 exist outside the set
    EXPECT_EQ(algs->lookupObject(oid("1.2.643.7.1.1.6.1")), nullptr);
    EXPECT_EQ(algs->lookupObject(oid("1.2.643.7.1.1.6.2")), nullptr);

    ASN1TObjId empty;
    EXPECT_EQ(attrs->lookupObject(empty), nullptr);
    EXPECT_EQ(algs->lookupObject(empty), nullptr);
}

TEST(ObjectSets, OneInstanceHoldingThePresentMembers) {
    ASN1CTXT ctxt{};
    EXPECT_EQ(SupportedAttributes::instance(nullptr), SupportedAttributes::instance(&ctxt));
    EXPECT_EQ(SupportedAlgorithms::instance(nullptr), SupportedAlgorithms::instance(&ctxt));
    EXPECT_EQ(SupportedAttributes::instance(nullptr)->numObjects(), 44u);
    EXPECT_EQ(SupportedAlgorithms::instance(nullptr)->numObjects(), 20u);

    // each member answers for its own OID and algorithms say whether they have a parameter type
    for (const char *text : {"1.2.643.7.1.1.3.2", "1.2.840.10040.4.3", "1.3.14.3.2.26"}) {
        ALGORITHM_ID *a = SupportedAlgorithms::instance(nullptr)->lookupObject(oid(text));
        ASSERT_NE(a, nullptr) << text;
        EXPECT_EQ(a->id, oid(text));
        EXPECT_EQ(a->m.TypePresent, std::string(text) == "1.2.840.10040.4.3" ? 0u : 1u) << text;
    }
}

// Sets of their own, so that the first use happens inside the tests.
std::atomic<int> racedBuilds{0};
struct RacedSet : ASN1ObjectSet<RacedSet, ATTRIBUTE, 1> {
    explicit RacedSet(ASN1CTXT *) {
        ++racedBuilds;
        std::this_thread::yield();
        add(new commonName);
    }
};

int failingBuilds = 0;
struct FailingOnceSet : ASN1ObjectSet<FailingOnceSet, ATTRIBUTE, 1> {
    explicit FailingOnceSet(ASN1CTXT *) {
        if (failingBuilds++ == 0) throw std::bad_alloc();
    }
};

TEST(ObjectSets, SixteenThreadsFirstCallingInstanceGetOneSet) {
    constexpr int kThreads = 16;
    std::barrier start(kThreads);
    std::vector<RacedSet *> seen(kThreads);
    std::vector<SupportedAttributes *> attrs(kThreads);
    std::vector<SupportedAlgorithms *> algs(kThreads);
    std::vector<ExtensionSet *> extensions(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = RacedSet::instance(nullptr);
            attrs[i] = SupportedAttributes::instance(nullptr);
            algs[i] = SupportedAlgorithms::instance(nullptr);
            extensions[i] = ExtensionSet::instance(nullptr);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(racedBuilds.load(), 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(attrs[i], attrs[0]);
        EXPECT_EQ(algs[i], algs[0]);
        EXPECT_EQ(extensions[i], extensions[0]);
    }
    EXPECT_EQ(seen[0]->numObjects(), 1u);
}

TEST(ObjectSets, FailedBuildIsRetried) {
    EXPECT_THROW(FailingOnceSet::instance(nullptr), std::bad_alloc);
    FailingOnceSet *set = FailingOnceSet::instance(nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(FailingOnceSet::instance(nullptr), set);
    EXPECT_EQ(failingBuilds, 2);
}

TEST(InformationObjects, TypedValueOperations) {
    ATTRIBUTE *cn = SupportedAttributes::instance(nullptr)->lookupObject(oid("2.5.4.3"));
    ASSERT_NE(cn, nullptr);
    ASN1BEREncodeBuffer out;
    ASN1CTXT *ctxt = out.getCtxtPtr();

    auto *value = static_cast<ASN1T__commonName_Type *>(cn->constructASN1TType(ctxt));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->t, 0u);
    value->t = T__commonName_Type_printableString;
    value->u.printableString = "Test";

    // a control object placed in the buffer's heap, over the value, which it leaves as it was
    ASN1CType *ctl = cn->constructASN1CType(out, value);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(value->t, static_cast<ASN1UINT>(T__commonName_Type_printableString));
    int len = ctl->Encode();
    ASSERT_EQ(len, 6);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + len), (Octets{0x13, 0x04, 'T', 'e', 's', 't'}));
    cn->destructASN1CType(ctl);

    // encode, decode, copy and free on the open-type holder
    Asn1TObject holder;
    EXPECT_EQ(cn->encodeBERType(ctxt, holder), ASN1_ERR_BAD_VALUE) << "no typed value to encode";
    holder.decoded = value;
    xe_setp(ctxt, nullptr, 0);
    ASSERT_EQ(cn->encodeBERType(ctxt, holder), 6);
    const Octets der(xe_getp(ctxt), xe_getp(ctxt) + 6);

    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASSERT_EQ(in.init(), 0);
    Asn1TObject back;
    ASSERT_EQ(cn->decodeBERType(in.getCtxtPtr(), back), 0);
    auto *decoded = static_cast<ASN1T__commonName_Type *>(back.decoded);
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded->u.printableString, "Test");

    Asn1TObject copy;
    cn->copyType(ctxt, back, copy);
    ASSERT_NE(copy.decoded, nullptr);
    EXPECT_NE(copy.decoded, back.decoded);
    EXPECT_STREQ(static_cast<ASN1T__commonName_Type *>(copy.decoded)->u.printableString, "Test");
    cn->freeType(ctxt, copy);
    EXPECT_EQ(copy.decoded, nullptr);
    EXPECT_EQ(copy.numocts, 0u) << "the encoded form is the caller's";
}

TEST(InformationObjects, AlgorithmDefaultsTouchNothing) {
    ALGORITHM_ID *dsa = SupportedAlgorithms::instance(nullptr)->lookupObject(oid("1.2.840.10040.4.3"));
    ASSERT_NE(dsa, nullptr);
    ASN1BEREncodeBuffer out;
    ASN1CTXT *ctxt = out.getCtxtPtr();
    ASSERT_EQ(out.init(), 0);
    size_t before = ctxt->buffer.byteIndex;
    int marker = 0;
    Asn1TObject holder;
    holder.decoded = &marker;
    EXPECT_EQ(dsa->encodeBERType(ctxt, holder), 0);
    EXPECT_EQ(ctxt->buffer.byteIndex, before);

    const ASN1OCTET params[] = {0x05, 0x00};
    ASN1BERDecodeBuffer in(params, sizeof params);
    ASSERT_EQ(in.init(), 0);
    EXPECT_EQ(dsa->decodeBERType(in.getCtxtPtr(), holder), 0);
    EXPECT_EQ(in.getCtxtPtr()->buffer.byteIndex, 0u);
    EXPECT_EQ(holder.decoded, &marker);

    Asn1TObject dst;
    dst.decoded = &marker;
    dsa->copyType(ctxt, holder, dst);
    dsa->freeType(ctxt, holder);
    EXPECT_EQ(dst.decoded, &marker);
    EXPECT_EQ(holder.decoded, &marker);
    EXPECT_EQ(dsa->constructASN1TType(ctxt), nullptr);
    EXPECT_EQ(dsa->constructASN1CType(out, nullptr), nullptr);
}

TEST(InformationObjects, NullParametersWriteAndRequireANull) {
    ALGORITHM_ID *rsa = SupportedAlgorithms::instance(nullptr)->lookupObject(oid("1.2.840.113549.1.1.1"));
    ASSERT_NE(rsa, nullptr);
    ASN1BEREncodeBuffer out;
    ASSERT_EQ(out.init(), 0);
    Asn1TObject holder;
    ASSERT_EQ(rsa->encodeBERType(out.getCtxtPtr(), holder), 2);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + 2), (Octets{0x05, 0x00}));

    int marker = 0;
    for (const Octets &input : {Octets{0x05, 0x00}, Octets{0x04, 0x00}}) {
        ASN1BERDecodeBuffer in(input.data(), input.size());
        ASSERT_EQ(in.init(), 0);
        holder.decoded = &marker;
        EXPECT_EQ(rsa->decodeBERType(in.getCtxtPtr(), holder), input[0] == 0x05 ? 0 : ASN1_ERR_TAG_MISMATCH);
        EXPECT_EQ(holder.decoded, nullptr);
    }
    ASN1CType *ctl = rsa->constructASN1CType(out, nullptr);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->Encode(), 2);
    rsa->destructASN1CType(ctl);
}

TEST(InformationObjects, GenericLookupScansInOrder) {
    struct Obj {
        ASN1TObjId id;
    } a{oid("1.2.3")}, b{oid("1.2.3.4")};
    Obj *objs[] = {&a, &b};
    EXPECT_EQ(rtLookupObject(objs, 2, oid("1.2.3.4")), &b);
    EXPECT_EQ(rtLookupObject(objs, 2, oid("1.2.3")), &a);
    EXPECT_EQ(rtLookupObject(objs, 0, oid("1.2.3")), nullptr);
    EXPECT_EQ(rtLookupObject(objs, 2, oid("1.2")), nullptr);
}

}  // namespace

}  // namespace objects_test
