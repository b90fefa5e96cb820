// The user model: key flags, verification types, equality and activation.
#include <models/Access.h>
#include <quillon/VessaUser.h>

#include <gtest/gtest.h>

#include <unordered_set>

namespace quillon {
namespace {

TEST(KeyFlags, ComputedPropertiesReadTheNamedBitsOnly) {
    using P = VessaPasswordPolicy;
    struct Row {
        std::int64_t raw;
        P policy;
        bool fingerprint, denyStore, weakness;
    };
    const Row rows[] = {
        {0, P::optional, false, false, false},
        {1, P::optional, true, false, false},
        {32, P::short_, false, false, false},
        {64, P::longWithLetters, false, false, false},
        {96, P::longWithLettersAndDigits, false, false, false},
        {641, P::optional, true, true, true},
        {2 | 256, P::optional, false, false, false},
        {-1, P::longWithLettersAndDigits, true, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.raw);
        const KeyFlags flags(row.raw);
        EXPECT_EQ(flags.rawValue, row.raw);  // unnamed bits stay
        EXPECT_EQ(flags.passPolicy(), row.policy);
        EXPECT_EQ(flags.fingerprintIsRequired(), row.fingerprint);
        EXPECT_EQ(flags.denyStoreWithOSProtection(), row.denyStore);
        EXPECT_EQ(flags.weakness(), row.weakness);
    }
}

TEST(KeyFlags, HasTheSetAlgebraOfAnOptionSet) {
    KeyFlags flags{KeyFlags::withFingerprint, KeyFlags::weakness_};
    EXPECT_EQ(flags.rawValue, 513);
    EXPECT_TRUE(flags.contains(KeyFlags::weakness_));
    EXPECT_FALSE(flags.contains(KeyFlags{KeyFlags::weakness_, KeyFlags::denyStoreWithOSProtection_}));
    EXPECT_EQ(flags.insert(KeyFlags::weakness_).first, false);
    EXPECT_EQ(flags.insert(KeyFlags(256)).first, true);
    EXPECT_EQ(flags.rawValue, 769);
    EXPECT_EQ(flags.remove(KeyFlags(2)), std::nullopt);
    EXPECT_EQ(flags.remove(KeyFlags(3)), KeyFlags(1));
    EXPECT_EQ(flags.update(KeyFlags(512 | 4)), KeyFlags(512));
    EXPECT_EQ(flags.rawValue, 512 | 256 | 4);
    EXPECT_EQ((KeyFlags(6) | KeyFlags(3)).rawValue, 7);
    EXPECT_EQ((KeyFlags(6) & KeyFlags(3)).rawValue, 2);
    EXPECT_EQ(KeyFlags(6).symmetricDifference(KeyFlags(3)).rawValue, 5);
    EXPECT_EQ(KeyFlags(6).subtracting(KeyFlags(3)).rawValue, 4);
    EXPECT_TRUE(KeyFlags(2).isSubset(KeyFlags(6)));
    EXPECT_TRUE(KeyFlags(6).isStrictSuperset(KeyFlags(2)));
    EXPECT_FALSE(KeyFlags(6).isStrictSubset(KeyFlags(6)));
    EXPECT_TRUE(KeyFlags(8).isDisjoint(KeyFlags(6)));
    EXPECT_TRUE(KeyFlags().isEmpty());
    EXPECT_EQ(std::hash<KeyFlags>{}(KeyFlags(5)), std::hash<KeyFlags>{}(KeyFlags{KeyFlags(1), KeyFlags(4)}));
}

TEST(VerificationType, ReadsOnlyItsExactTexts) {
    using V = VessaUser::VerificationType;
    EXPECT_EQ(fromRawValue<V>("none"), V::notRequired);
    EXPECT_EQ(fromRawValue<V>("required"), V::required);
    EXPECT_EQ(fromRawValue<V>("qrRequired"), V::qrRequired);
    EXPECT_EQ(fromRawValue<V>("Required"), std::nullopt);
    EXPECT_EQ(fromRawValue<V>("notRequired"), std::nullopt);
    EXPECT_EQ(rawValue(V::notRequired), "none");
}

VessaUser userWith(VessaUser::Keys keys, std::string storageId = "s-1") {
    return detail::UserAccess::make("ext", "alias", "Иван", "uid-1", "kid-1", 1.5, 2.5,
                                    *URL::make("https://vessa.example/api/"), KeyFlags(97), std::move(keys),
                                    VessaDevice::State::active, 180, "profile", VessaUser::VerificationType::qrRequired,
                                    std::move(storageId));
}

TEST(VessaUser, EqualityCoversStorageKeyAndKeys) {
    const auto activated = VessaUser::Keys::activated({11, KeyFlags(1)}, {12, KeyFlags(97)});
    EXPECT_EQ(userWith(VessaUser::Keys::stored()), userWith(VessaUser::Keys::stored()));
    EXPECT_NE(userWith(VessaUser::Keys::stored()), userWith(activated));
    EXPECT_NE(userWith(activated), userWith(VessaUser::Keys::activated({11, KeyFlags(1)}, {12, KeyFlags(96)})));
    EXPECT_NE(userWith(VessaUser::Keys::stored(), "s-1"), userWith(VessaUser::Keys::stored(), "s-2"));
    EXPECT_NE(userWith(VessaUser::Keys::nonActivated("a", "b")), userWith(VessaUser::Keys::nonActivated("a", "c")));

    VessaUser renamed = userWith(VessaUser::Keys::stored());
    renamed.setName("Пётр");
    EXPECT_NE(renamed, userWith(VessaUser::Keys::stored()));
    renamed.reset();
    EXPECT_EQ(renamed.name(), "Пётр");
}

TEST(VessaUser, IsActivatedUnlessKeysWaitForActivation) {
    EXPECT_TRUE(userWith(VessaUser::Keys::stored()).isActivated());
    EXPECT_TRUE(userWith(VessaUser::Keys::activated({1, {}}, {2, {}})).isActivated());
    const VessaUser waiting = userWith(VessaUser::Keys::nonActivated("YXV0aA==", "Y29uZg=="));
    EXPECT_FALSE(waiting.isActivated());
    ASSERT_NE(detail::UserAccess::keys(waiting).asNonActivated(), nullptr);
    EXPECT_EQ(detail::UserAccess::keys(waiting).asNonActivated()->confirmKey, "Y29uZg==");
    EXPECT_EQ(detail::UserAccess::storageId(waiting), "s-1");
    EXPECT_EQ(waiting.keyFlags().passPolicy(), VessaPasswordPolicy::longWithLettersAndDigits);
}

TEST(KeyDataHandle, EqualAndHashedOverBothFields) {
    const KeyDataHandle a{42, KeyFlags(1)}, b{42, KeyFlags(1)}, c{42, KeyFlags(0)};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::unordered_set<KeyDataHandle> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace quillon
