// Round trips of random values through the class family's control classes, and the check that the
// function family writes the same octets for the same value.
#pragma once

#include "asn1rt/asn1cpp.h"
#include "property_support.h"

#include <memory>
#include <type_traits>

// Encode through a control class over an encode buffer (octets equal to the free encoder's), decode
// through one over a decode buffer, then: the decoded value outlives its control object, the copies
// (getCopy, newCopy, the copy constructor's) encode the same, and with TF given, the function codecs
// read those octets and write them back unchanged.
template <class C, class T, class TF = void>
void classRoundTrip(const char *name, void (*rnd)(ASN1CTXT *, T *, Rng &, int),
                    int (*enc)(ASN1CTXT *, T *, ASN1TagType), bool (*eq)(const T *, const T *),
                    int (*encF)(ASN1CTXT *, std::conditional_t<std::is_void_v<TF>, T, TF> *, ASN1TagType),
                    int (*decF)(ASN1CTXT *, std::conditional_t<std::is_void_v<TF>, T, TF> *, ASN1TagType, int), Rng &r,
                    int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(testing::Message() << name << " class round " << i);
        OwnedContext src;
        ASSERT_TRUE(src.live);
        T value{};
        rnd(&src.c, &value, r, 0);
        std::vector<ASN1OCTET> der;
        {
            ASN1BEREncodeBuffer eb;
            C ctl(eb, value);
            int len = ctl.Encode();
            ASSERT_GT(len, 0) << "status " << eb.getStatus();
            ASSERT_EQ(eb.getMsgLen(), static_cast<size_t>(len));
            der.assign(eb.getMsgPtr(), eb.getMsgPtr() + len);
            xe_setp(&src.c, nullptr, 0);
            ASSERT_EQ(enc(&src.c, &value, ASN1EXPL), len);
            EXPECT_EQ(written(&src.c, len), der);
        }
        auto db = std::make_unique<ASN1BERDecodeBuffer>(der.data(), der.size());
        T back{};
        T *heapCopy = nullptr;
        std::unique_ptr<T> ownCopy;
        std::vector<ASN1OCTET> fromCopyCtor;
        {
            C dctl(*db, back);
            ASSERT_EQ(dctl.Decode(), 0);
            EXPECT_TRUE(eq(&value, &back));
            if constexpr (std::is_copy_constructible_v<C>) {  // types without the copy half have none of it
                heapCopy = dctl.getCopy();
                ASSERT_NE(heapCopy, nullptr);
                EXPECT_EQ(dctl.getCopy(&back), &back);
                ownCopy.reset(dctl.newCopy());
                C twin(dctl);
                ASN1BEREncodeBuffer eb;
                int len = twin.EncodeTo(eb);
                ASSERT_GT(len, 0);
                fromCopyCtor.assign(eb.getMsgPtr(), eb.getMsgPtr() + len);
            } else {
                fromCopyCtor = der;
            }
        }
        EXPECT_EQ(fromCopyCtor, der);
        src.release();
        for (T *v : {&back, heapCopy, ownCopy.get()}) {
            if (!v) continue;
            ASN1BEREncodeBuffer eb;
            C ctl(*v);
            int len = ctl.EncodeTo(eb);
            ASSERT_GT(len, 0);
            EXPECT_EQ(std::vector<ASN1OCTET>(eb.getMsgPtr(), eb.getMsgPtr() + len), der);
        }
        ownCopy.reset();  // holds its own reference: the decode buffer's context outlives it either way
        if constexpr (!std::is_void_v<TF>) {
            OwnedContext fc;
            ASSERT_TRUE(fc.live);
            xd_setp(&fc.c, der.data(), der.size());
            TF fv{};
            ASSERT_EQ(decF(&fc.c, &fv, ASN1EXPL, 0), 0);
            xe_setp(&fc.c, nullptr, 0);
            int len = encF(&fc.c, &fv, ASN1EXPL);
            ASSERT_EQ(len, static_cast<int>(der.size()));
            EXPECT_EQ(written(&fc.c, len), der);
        } else {
            (void)encF;
            (void)decF;
        }
    }
}
