// chained and transformed: when continuations run, depth-first delivery, failure passed by identity,
// the empty value, re-resolution, a chain held only from its source, and where a chain's result began.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "promise/Future.h"

namespace quillon {
namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(Chaining, OnAFinishedSourceTheChainFinishesBeforeItsCallReturns) {
    Promise<int> source(std::optional<int>(20));
    bool continued = false;
    Future<std::string> chained = source.chained([&](const int &v) {
        continued = true;
        return Promise<std::string>(std::to_string(v + 1));
    });
    EXPECT_TRUE(continued);
    Future<size_t> mapped = chained.transformed([](const std::string &text) { return text.size(); });
    std::vector<std::string> seen;
    chained.observe([&](const Result<std::string> &r) { seen.push_back(r.value()); });
    mapped.observe([&](const Result<size_t> &r) { seen.push_back(std::to_string(r.value())); });
    EXPECT_EQ(seen, (std::vector<std::string>{"21", "2"}));
}

// A chain keeps the thread where its result began, also when it is made on this thread after the source has
// finished elsewhere; a promise finished here begins here, and so does what is chained onto it.
TEST(Chaining, EveryStepKeepsTheThreadWhereTheResultBegan) {
    Promise<int> elsewhere;
    std::thread([&] { elsewhere.resolve(1); }).join();
    const std::thread::id there = elsewhere.origin();
    ASSERT_NE(there, std::this_thread::get_id());
    const Future<std::string> mapped = elsewhere.transformed([](const int &v) { return std::to_string(v); });
    const Future<int> chained = mapped.chained([](const std::string &) { return Promise<int>(std::optional<int>(2)); });
    Promise<int> forwarded;
    chained.observe([forwarded](const Result<int> &result) { forwarded.set(result); });
    EXPECT_EQ(mapped.origin(), there);
    EXPECT_EQ(chained.origin(), there);
    EXPECT_EQ(forwarded.origin(), there);

    const Promise<int> here(std::make_exception_ptr(Failure("early")));
    EXPECT_EQ(here.transformed([](const int &v) { return v; }).origin(), std::this_thread::get_id());
    EXPECT_EQ(Future<int>().origin(), std::thread::id()) << "pending";
}

TEST(Chaining, AFailureReachesTheLastCallbackAsTheVeryObjectThrown) {
    enum class Step { kSource, kContinuation, kMapping, kIntermediate };
    for (Step failing : {Step::kSource, Step::kContinuation, Step::kMapping, Step::kIntermediate}) {
        std::exception_ptr thrown;
        auto fail = [&]() -> std::exception_ptr {
            try {
                throw Failure("step");
            } catch (...) {
                thrown = std::current_exception();
            }
            return thrown;
        };
        Promise<int> source;
        std::vector<std::string> calls;
        Future<int> last = source.transformed([&](const int &v) { return v + 1; })
                               .chained([&](const int &v) -> Future<int> {
                                   calls.push_back("continuation");
                                   if (failing == Step::kContinuation) std::rethrow_exception(fail());
                                   if (failing == Step::kIntermediate) return Promise<int>(fail());
                                   return Promise<int>(std::optional<int>(v * 2));
                               })
                               .transformed([&](const int &v) {
                                   calls.push_back("mapping");
                                   if (failing == Step::kMapping) std::rethrow_exception(fail());
                                   return v;
                               })
                               .transformed([&](const int &v) {
                                   calls.push_back("after");
                                   return v;
                               });
        int sourceValues = 0;
        source.observe([&](const Result<int> &r) { sourceValues += r.isSuccess(); });
        std::exception_ptr received;
        last.observe([&](const Result<int> &r) { received = r.error(); });
        if (failing == Step::kSource) {
            source.reject(fail());
        } else {
            source.resolve(1);
        }
        ASSERT_TRUE(thrown) << static_cast<int>(failing);
        EXPECT_EQ(received, thrown) << "step " << static_cast<int>(failing);
        EXPECT_EQ(sourceValues, failing == Step::kSource ? 0 : 1) << "the source's own callbacks still run";
        EXPECT_TRUE(std::find(calls.begin(), calls.end(), "after") == calls.end());
        std::vector<std::string> expected;
        if (failing != Step::kSource) expected.push_back("continuation");
        if (failing == Step::kMapping) expected.push_back("mapping");
        EXPECT_EQ(calls, expected) << "step " << static_cast<int>(failing);
    }
}

TEST(Chaining, TwoChainsOnOneSourceAreDeliveredDepthFirstInTheOrderApplied) {
    Promise<int> source;
    std::vector<std::string> order;
    Future<int> first = source.transformed([&](const int &v) {
        order.push_back("map 1");
        return v;
    });
    first.observe([&](const Result<int> &) { order.push_back("end 1"); });
    source.observe([&](const Result<int> &) { order.push_back("source callback"); });
    Future<int> second = source.chained([&](const int &v) {
        order.push_back("continue 2");
        return Future<int>(Promise<int>(std::optional<int>(v)));
    });
    second.observe([&](const Result<int> &) { order.push_back("end 2"); });
    source.resolve(5);
    EXPECT_EQ(order, (std::vector<std::string>{"map 1", "end 1", "source callback", "continue 2", "end 2"}));

    // Every assignment of the source runs the chains again.
    order.clear();
    source.resolve(6);
    EXPECT_EQ(order, (std::vector<std::string>{"map 1", "end 1", "source callback", "continue 2", "end 2"}));
}

TEST(Chaining, TheEmptyValueFlowsInAndOut) {
    Promise<Empty> source;
    Future<Empty> back = source.transformed([](const Empty &) { return 7; }).transformed([](const int &) {});
    bool finished = false;
    back.observe([&](const Result<Empty> &r) { finished = r.isSuccess() && r.value() == Empty{}; });
    source.resolve(Empty{});
    EXPECT_TRUE(finished);
}

TEST(Chaining, AChainLivesThroughItsSourceAndPendsWhenTheContinuationNeverFinishes) {
    Promise<int> source;
    auto ended = std::make_shared<int>(0);
    std::weak_ptr<int> watch = ended;
    source.transformed([](const int &v) { return v + 1; }).observe([ended](const Result<int> &r) {
        *ended = r.value();
    });
    bool pendingCalled = false;
    source.chained([](const int &) { return Future<int>(Promise<int>()); }).observe([&](const Result<int> &) {
        pendingCalled = true;
    });
    source.resolve(41);
    EXPECT_EQ(*ended, 42) << "only the source held the chain";
    EXPECT_FALSE(pendingCalled);
    ended.reset();
    EXPECT_FALSE(watch.expired()) << "the source keeps its observers";
    source = Promise<int>();
    EXPECT_TRUE(watch.expired()) << "nothing of a chain refers upstream";
}

}  // namespace
}  // namespace quillon
