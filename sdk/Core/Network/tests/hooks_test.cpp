// The completion hooks: the order of the closure among the callbacks, the release of the signing key
// exactly once, and narrowing and decoding a reply.
#include <network/FutureExtensions.h>

#include <models/ModelFields.h>

#include <DeviceTesting.h>

#include "NetworkTesting.h"

#include <gtest/gtest.h>

namespace quillon::hooks_test {
namespace {

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

TEST(Hooks, TheClosureStandsWhereItWasAppliedAndPassesTheResultOn) {
    std::vector<std::string> order;
    const Promise<int> source;
    source.observe([&](const Result<int> &) { order.push_back("before"); });
    const Future<int> after = anyway(
        source, [&](const Result<int> &result) { order.push_back("closure " + std::to_string(result.value())); });
    source.observe([&](const Result<int> &) { order.push_back("later on the source"); });
    after.observe([&](const Result<int> &result) { order.push_back("returned " + std::to_string(result.value())); });
    source.resolve(7);
    EXPECT_EQ(order, (std::vector<std::string>{"before", "closure 7", "returned 7", "later on the source"}));

    const Promise<int> failing;
    const auto error = std::make_exception_ptr(VessaError::canceled());
    const Future<int> passed = anyway(failing, [](const Result<int> &) {});
    failing.reject(error);
    EXPECT_EQ(testing::wait(passed).error(), error);
}

TEST(Hooks, FreeReleasesOnceBeforeTheResultIsSeen) {
    testing::RecordingBridge bridge;
    struct Row {
        const char *name;
        bool finishedBefore, fails, reportedTwice;
    };
    const Row rows[] = {
        {"success", false, false, false},
        {"failure", false, true, false},
        {"already finished", true, false, false},
        {"reported twice", false, false, true},
    };
    for (const Row &row : rows) {
        // The engine hands a released handle's number out again.
        bridge.clear();
        const KeyDataHandle key = testing::engineKeyOfValue(Data(32, 0x21), KeyFlags(641));
        const Promise<std::string> source;
        const auto finish = [&] {
            if (row.fails)
                source.reject(std::make_exception_ptr(VessaError::internalError()));
            else
                source.resolve("done");
        };
        if (row.finishedBefore) finish();
        int releasesSeen = -1;
        const Future<std::string> freed = free(source, key);
        if (row.finishedBefore) {
            EXPECT_EQ(bridge.releases(key.handle), 1) << row.name;
        }
        freed.observe([&](const Result<std::string> &) { releasesSeen = bridge.releases(key.handle); });
        if (!row.finishedBefore) finish();
        if (row.reportedTwice) finish();
        EXPECT_EQ(releasesSeen, 1) << row.name;
        EXPECT_EQ(bridge.releases(key.handle), 1) << row.name;
        EXPECT_EQ(bridge.callsOf("freeHandle").back().key, key) << row.name;
        EXPECT_EQ(testing::wait(freed).isSuccess(), !row.fails) << row.name;
    }
}

TEST(Hooks, UnwrapNarrowsToTheListMember) {
    struct Row {
        const char *body;
        std::optional<std::string> list;  // none: missingRequiredData
        bool decodingError = false;
    };
    const Row rows[] = {
        {R"({"total":1,"devices":[],"more":{}})", "[]"},
        {R"({"devices":[{"a":1},"x",2.5,null]})", R"([{"a":1},"x",2.5,null])"},
        {R"({"devices":null})", std::nullopt},
        {R"({"devices":{}})", std::nullopt},
        {R"({"Devices":[]})", std::nullopt},
        {R"([{"devices":[]}])", std::nullopt},
        {"", std::nullopt, true},
        {"5", std::nullopt, true},
        {R"({"devices":[)", std::nullopt, true},
    };
    for (const Row &row : rows) {
        const auto result = testing::wait(unwrap(Promise<Data>(bytes(row.body)), "devices"));
        if (row.list) {
            ASSERT_TRUE(result.isSuccess()) << row.body;
            EXPECT_EQ(result.value(), bytes(*row.list)) << row.body;
        } else if (row.decodingError) {
            EXPECT_THROW(std::rethrow_exception(result.error()), DecodingError) << row.body;
        } else {
            EXPECT_EQ(testing::vessaError(result), VessaError::missingRequiredData()) << row.body;
        }
    }
    const auto empty =
        testing::wait(decode<std::vector<VessaDevice>>(unwrap(Promise<Data>(bytes(R"({"devices":[]})")), "devices")));
    ASSERT_TRUE(empty.isSuccess());
    EXPECT_TRUE(empty.value().empty());
}

TEST(Hooks, DecodeFailsWithTheCodersErrorAndSkipsWhatFollows) {
    bool laterStepRan = false;
    const auto result = testing::wait(decode<VessaSignParams>(Promise<Data>(bytes(R"({"certId":"c","pinCode":"p"})")))
                                          .transformed([&](const VessaSignParams &) { laterStepRan = true; }));
    ASSERT_FALSE(result.isSuccess());
    try {
        std::rethrow_exception(result.error());
    } catch (const DecodingError &error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
    }
    EXPECT_FALSE(laterStepRan);
    const auto good = testing::wait(
        decode<VessaSignParams>(Promise<Data>(bytes(R"({"signTemplateId":"t","certId":"c","pinCode":"p"})"))));
    EXPECT_EQ(good.value(), (VessaSignParams{"t", "c", "p"}));
}

}  // namespace
}  // namespace quillon::hooks_test
