// The class family's round trip over its table of functions (see class_property_support.h).
#include "class_property_support.h"

#include "property_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A value made by the control class (newCopy): deleted as the type's own.
struct OwnedCopy {
    const ValueOps &ops;
    void *p = nullptr;
    explicit OwnedCopy(const ValueOps &o) : ops(o) {}
    ~OwnedCopy() { reset(); }
    void reset(void *v = nullptr) {
        if (p) ops.destroy(p);
        p = v;
    }
    OwnedCopy(const OwnedCopy &) = delete;
    OwnedCopy &operator=(const OwnedCopy &) = delete;
};

}  // namespace

void runClassRoundTrip(const char *name, const ClassRoundTripOps &ops, Rng &r, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(testing::Message() << name << " class round " << i);
        ASN1ScopedContext src;
        ASSERT_TRUE(src.ready());
        HeldValue value(ops.value);
        ops.value.rnd(src.get(), value.p, r, 0);
        std::vector<ASN1OCTET> der;
        {
            ASN1BEREncodeBuffer eb;
            std::unique_ptr<ASN1CType> ctl(ops.control(&eb, value.p));
            int len = ctl->Encode();
            ASSERT_GT(len, 0) << "status " << eb.getStatus();
            ASSERT_EQ(eb.getMsgLen(), static_cast<size_t>(len));
            der.assign(eb.getMsgPtr(), eb.getMsgPtr() + len);
            xe_setp(src.get(), nullptr, 0);
            ASSERT_EQ(ops.enc(src.get(), value.p, ASN1EXPL), len);
            EXPECT_EQ(written(src.get(), len), der);
        }
        auto db = std::make_unique<ASN1BERDecodeBuffer>(der.data(), der.size());
        HeldValue back(ops.value);
        void *heapCopy = nullptr;
        OwnedCopy ownCopy(ops.value);
        std::vector<ASN1OCTET> fromCopyCtor;
        {
            std::unique_ptr<ASN1CType> dctl(ops.control(db.get(), back.p));
            ASSERT_EQ(dctl->Decode(), 0);
            EXPECT_TRUE(ops.value.eq(value.p, back.p));
            if (ops.copyControl) {
                heapCopy = ops.getCopy(*dctl, nullptr);
                ASSERT_NE(heapCopy, nullptr);
                EXPECT_EQ(ops.getCopy(*dctl, back.p), back.p);
                ownCopy.reset(ops.newCopy(*dctl));
                // the copy shares the context: one more reference, which its destruction (through the
                // base class) gives back
                ASN1Context *context = dctl->getContext();
                std::unique_ptr<ASN1CType> twin(ops.copyControl(*dctl));
                EXPECT_EQ(twin->getContext(), context);
                const unsigned shared = context->getRefCount();
                std::unique_ptr<ASN1CType> third(ops.copyControl(*twin));
                const unsigned withThird = context->getRefCount();
                EXPECT_GE(withThird, shared + 1);  // and one for the copied value, when it holds one
                third.reset();
                EXPECT_EQ(context->getRefCount(), withThird - 1) << "only the control's own reference goes";
                ASN1BEREncodeBuffer eb;
                int len = twin->EncodeTo(eb);
                ASSERT_GT(len, 0);
                fromCopyCtor.assign(eb.getMsgPtr(), eb.getMsgPtr() + len);
            } else {
                fromCopyCtor = der;
            }
        }
        EXPECT_EQ(fromCopyCtor, der);
        src.Release();
        for (void *v : {back.p, heapCopy, ownCopy.p}) {
            if (!v) continue;
            ASN1BEREncodeBuffer eb;
            std::unique_ptr<ASN1CType> ctl(ops.control(nullptr, v));
            int len = ctl->EncodeTo(eb);
            ASSERT_GT(len, 0);
            EXPECT_EQ(std::vector<ASN1OCTET>(eb.getMsgPtr(), eb.getMsgPtr() + len), der);
        }
        ownCopy.reset();  // holds its own reference: the decode buffer's context outlives it either way
        if (ops.decF) {
            ASN1ScopedContext fc;
            ASSERT_TRUE(fc.ready());
            xd_setp(fc.get(), der.data(), der.size());
            HeldValue fv(ops.twin);
            ASSERT_EQ(ops.decF(fc.get(), fv.p, ASN1EXPL, 0), 0);
            xe_setp(fc.get(), nullptr, 0);
            int len = ops.encF(fc.get(), fv.p, ASN1EXPL);
            ASSERT_EQ(len, static_cast<int>(der.size()));
            EXPECT_EQ(written(fc.get(), len), der);
        }
    }
}
