// Conversions between mask types and the refresh of the shares keep the key's value.
#include <cstring>

#include "gost/masking.h"
#include "key_fixture.h"

namespace zt::gost::testing {
namespace {

using Bytes = std::vector<BYTE>;

class Masking : public KeyTest {
protected:
    KeyMaterial *Make(DWORD maskType, const Bytes &value, const CurveSet *set) {
        return CreateUserKeyMaterial(ctx(), generator_.get(), value.data(), static_cast<DWORD>(value.size()),
                                     KEY_OPTION_MASK, maskType, set != nullptr ? set->Oid() : nullptr, 0);
    }
    Bytes Shares(const KeyMaterial *key) {
        Bytes shares(key->keyShare->data, key->keyShare->data + key->keyShare->length);
        shares.insert(shares.end(), key->maskShare->data, key->maskShare->data + key->maskShare->length);
        return shares;
    }
    Bytes RandomValue(DWORD n) {
        Bytes value(n);
        generator_->MakeRandom(ctx(), generator_.get(), value.data(), n, 0);
        return value;
    }
};

const DWORD kTypes[] = {KEY_MASK_ADD32, KEY_MASK_ADD2, KEY_MASK_MULGFQ};

TEST_F(Masking, EveryConversionKeepsTheValue) {
    for (const CurveSet *set : {&set256_, &set512_}) {
        const DWORD n = set == &set256_ ? 32 : 64;
        for (DWORD from : kTypes) {
            for (DWORD to : kTypes) {
                for (int round = 0; round < 4; ++round) {
                    Bytes value = RandomValue(n);
                    if (round == 0) value.assign(n, 0xFF);  // k + r carries out of the top word
                    const Bytes expected = Reduced(value, set->Q32(), n);
                    KeyMaterial *key = Make(from, value, from == KEY_MASK_MULGFQ ? set : nullptr);
                    ASSERT_NE(key, nullptr);
                    ASSERT_EQ(RemaskKeyMaterialAny(ctx(), generator_.get(), key, set->Q32(), to), 1)
                        << from << "->" << to;
                    EXPECT_EQ(key->maskType, to);
                    EXPECT_EQ(VerifyKeyMaterial(key), 1);
                    const Bytes result = Value(key, set->Q32());
                    const bool modular = from == KEY_MASK_MULGFQ || to == KEY_MASK_MULGFQ;
                    EXPECT_EQ(modular ? Reduced(result, set->Q32(), n) : result, modular ? expected : value)
                        << from << "->" << to << " round " << round;
                    DestroyKeyMaterial(ctx(), key);
                }
            }
        }
    }
}

TEST_F(Masking, RefreshChangesTheSharesNotTheValue) {
    for (DWORD type : kTypes) {
        Bytes value = RandomValue(32);
        KeyMaterial *key = Make(type, value, type == KEY_MASK_MULGFQ ? &set256_ : nullptr);
        ASSERT_NE(key, nullptr);
        const Bytes before = Value(key, set256_.Q32());
        Bytes shares = Shares(key);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(RemaskKeyMaterialAny(ctx(), generator_.get(), key, set256_.Q32(), type), 1) << type;
            EXPECT_NE(Shares(key), shares);
            EXPECT_EQ(VerifyKeyMaterial(key), 1);
            EXPECT_EQ(Value(key, set256_.Q32()), before);
            shares = Shares(key);
        }
        DestroyKeyMaterial(ctx(), key);
    }
}

TEST_F(Masking, RefreshRefusals) {
    Bytes value(32, 3);
    KeyMaterial *unmasked =
        CreateUserKeyMaterial(ctx(), generator_.get(), value.data(), 32, 0, KEY_MASK_ADD32, nullptr, 0);
    EXPECT_EQ(RemaskKeyMaterial(ctx(), generator_.get(), unmasked), 1);
    EXPECT_EQ(Bytes(unmasked->keyShare->data, unmasked->keyShare->data + 32), value);
    KeyMaterial *modular = Make(KEY_MASK_MULGFQ, value, &set256_);
    EXPECT_EQ(RemaskKeyMaterial(ctx(), generator_.get(), modular), 0);
    Bytes odd(30, 1);
    KeyMaterial *xorKey = Make(KEY_MASK_ADD2, odd, nullptr);
    EXPECT_EQ(RemaskKeyMaterialADD2ToADD32(ctx(), generator_.get(), xorKey), 0);
    DestroyKeyMaterial(ctx(), unmasked);
    DestroyKeyMaterial(ctx(), modular);
    DestroyKeyMaterial(ctx(), xorKey);
}

TEST_F(Masking, ExDispatchTakesTheOrderFromTheParameters) {
    Bytes value = RandomValue(32);
    KeyMaterial *key = Make(KEY_MASK_ADD2, value, nullptr);
    EXPECT_EQ(RemaskKeyMaterialAnyEx(ctx(), generator_.get(), key, &set256_.params, KEY_MASK_MULGFQ), 0);
    EXPECT_EQ(RemaskKeyMaterialAny(ctx(), generator_.get(), key, set256_.Q32(), KEY_MASK_MULGFQ), 1);
    DestroyKeyMaterial(ctx(), key);

    KeyMaterial *additive = Make(KEY_MASK_ADD32, value, nullptr);
    ASSERT_EQ(RemaskKeyMaterialAnyEx(ctx(), generator_.get(), additive, &set256_.params, KEY_MASK_MULGFQ), 1);
    EXPECT_EQ(additive->parameterOid, set256_.params.oid);
    EXPECT_EQ(Value(additive, set256_.Q32()), Reduced(value, set256_.Q32(), 32));
    ASSERT_EQ(RemaskKeyMaterialAnyEx(ctx(), generator_.get(), additive, nullptr, KEY_MASK_ADD32), 1);
    EXPECT_EQ(Reduced(Value(additive, nullptr), set256_.Q32(), 32), Reduced(value, set256_.Q32(), 32));
    DestroyKeyMaterial(ctx(), additive);
}

TEST_F(Masking, FixedMaskReplacesTheMaskShare) {
    for (DWORD type : kTypes) {
        Bytes value = RandomValue(32);
        KeyMaterial *key = Make(type, value, type == KEY_MASK_MULGFQ ? &set256_ : nullptr);
        const Bytes before = Value(key, set256_.Q32());
        Bytes mask = Reduced(RandomValue(32), set256_.Q32(), 32);
        ASSERT_EQ(RemaskKeyMaterialMULGFQ_Fix(ctx(), mask.data(), 32, key, set256_.Q32()), 1) << type;
        EXPECT_EQ(Bytes(key->maskShare->data, key->maskShare->data + 32), mask);
        EXPECT_EQ(Value(key, set256_.Q32()), before);
        EXPECT_EQ(VerifyKeyMaterial(key), 1);
        EXPECT_EQ(RemaskKeyMaterialMULGFQ_Fix(ctx(), mask.data(), 33, key, set256_.Q32()), 0);
        DestroyKeyMaterial(ctx(), key);
    }
}

TEST_F(Masking, DuplicatesAndCopies) {
    Bytes value = RandomValue(32);
    KeyMaterial *key = Make(KEY_MASK_MULGFQ, value, &set256_);
    KeyMaterial *same = DuplicateKeyMaterial_(ctx(), generator_.get(), key, 0);
    EXPECT_EQ(Shares(same), Shares(key));
    KeyMaterial *remasked = DuplicateKeyMaterial_(ctx(), generator_.get(), key, 1);
    ASSERT_NE(remasked, nullptr);
    EXPECT_NE(Shares(remasked), Shares(key));
    EXPECT_EQ(Value(remasked, set256_.Q32()), Value(key, set256_.Q32()));

    KeyMaterial *converted = DuplicateUserKeyMaterial(ctx(), generator_.get(), key, &set256_.params, KEY_MASK_ADD32);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->maskType, KEY_MASK_ADD32);
    EXPECT_EQ(Reduced(Value(converted, nullptr), set256_.Q32(), 32), Value(key, set256_.Q32()));
    EXPECT_EQ(DuplicateUserKeyMaterial(ctx(), generator_.get(), key, &set256_.params, KEY_MASK_ADD2), nullptr);

    Bytes other = RandomValue(16);
    KeyMaterial *destination = Make(KEY_MASK_ADD2, other, nullptr);
    // The destination keeps its own OID; re-masking a modular copy needs one to find q.
    EXPECT_EQ(CopyKeyMaterial(ctx(), generator_.get(), destination, key), 0);
    destination->parameterOid = set256_.Oid();
    ASSERT_EQ(CopyKeyMaterial(ctx(), generator_.get(), destination, key), 1);
    EXPECT_EQ(destination->maskType, KEY_MASK_MULGFQ);
    EXPECT_EQ(destination->parameterOid, set256_.Oid());
    EXPECT_EQ(Value(destination, set256_.Q32()), Value(key, set256_.Q32()));
    EXPECT_EQ(VerifyKeyMaterial(destination), 1);

    for (KeyMaterial *k : {key, same, remasked, converted, destination}) DestroyKeyMaterial(ctx(), k);
}

}  // namespace
}  // namespace zt::gost::testing
