// Futures and promises: the immediate call on a finished future, registration order, re-resolution,
// observing during delivery, release while pending, and observing racing with resolving.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "promise/Future.h"

namespace quillon {
namespace {

// "ok:<value>" or "error:<what>".
std::string Describe(const Result<std::string> &result) {
    if (result.isSuccess()) return "ok:" + result.value();
    try {
        std::rethrow_exception(result.error());
    } catch (const std::exception &e) {
        return std::string("error:") + e.what();
    }
}

TEST(Future, ObservingAFinishedFutureCallsOnceBeforeObserveReturns) {
    struct Case {
        const char *name;
        Promise<std::string> promise;
        std::string expected;
    };
    Promise<std::string> later;
    later.resolve("late");
    Case cases[] = {
        {"made with a value", Promise<std::string>(std::string("v")), "ok:v"},
        {"made with an error", Promise<std::string>(std::make_exception_ptr(std::runtime_error("e"))), "error:e"},
        {"resolved with no observer", later, "ok:late"},
    };
    for (const Case &c : cases) {
        for (int observer = 0; observer < 2; ++observer) {
            std::vector<std::string> seen;
            c.promise.observe([&](const Result<std::string> &r) { seen.push_back(Describe(r)); });
            EXPECT_EQ(seen, std::vector<std::string>{c.expected}) << c.name << ", observer " << observer;
        }
    }
    std::vector<std::string> seen;
    Promise<std::string>().observe([&](const Result<std::string> &r) { seen.push_back(Describe(r)); });
    EXPECT_TRUE(seen.empty()) << "a promise made without a value is pending";
}

TEST(Future, EveryResolutionReachesEveryCallbackInRegistrationOrder) {
    Promise<std::string> promise;
    std::vector<std::string> seen;
    Future<std::string> future = promise;  // a copy sees the same future
    future.observe([&](const Result<std::string> &r) { seen.push_back("a " + Describe(r)); });
    promise.observe([&](const Result<std::string> &r) { seen.push_back("b " + Describe(r)); });
    promise.resolve("1");
    promise.reject(std::make_exception_ptr(std::runtime_error("2")));
    future.observe([&](const Result<std::string> &r) { seen.push_back("c " + Describe(r)); });
    promise.resolve("3");
    EXPECT_EQ(seen, (std::vector<std::string>{"a ok:1", "b ok:1", "a error:2", "b error:2", "c error:2", "a ok:3",
                                              "b ok:3", "c ok:3"}));
}

TEST(Future, ACallbackObservingDuringDeliveryIsCalledOnceByItsOwnObserve) {
    Promise<std::string> promise;
    std::vector<std::string> seen;
    promise.observe([&](const Result<std::string> &r) {
        seen.push_back("outer " + Describe(r));
        promise.observe([&](const Result<std::string> &inner) { seen.push_back("inner " + Describe(inner)); });
    });
    promise.observe([&](const Result<std::string> &r) { seen.push_back("second " + Describe(r)); });
    promise.resolve("x");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer ok:x", "inner ok:x", "second ok:x"}));
}

TEST(Future, AFutureReleasedWhilePendingDestroysItsCallbacksUncalled) {
    auto counter = std::make_shared<int>(0);
    std::weak_ptr<int> watch = counter;
    {
        Promise<std::string> promise;
        promise.observe([counter](const Result<std::string> &) { ++*counter; });
        Future<std::string> copy = promise;
        copy.observe([counter](const Result<std::string> &) { ++*counter; });
        EXPECT_EQ(watch.use_count(), 3);
    }
    EXPECT_EQ(*counter, 0);
    counter.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Future, ObservingRacingWithResolvingCallsEveryCallbackExactlyOnce) {
    constexpr int kRounds = 1000;
    constexpr int kCallbacks = 4;
    for (int round = 0; round < kRounds; ++round) {
        Promise<int> promise;
        std::atomic<int> calls[kCallbacks] = {};
        std::atomic<bool> go{false};
        std::thread resolver([&] {
            while (!go.load()) {}
            promise.resolve(round);
        });
        go.store(true);
        for (int i = 0; i < kCallbacks; ++i) {
            promise.observe([&, i](const Result<int> &r) {
                EXPECT_EQ(r.value(), round);
                calls[i].fetch_add(1);
            });
        }
        resolver.join();
        for (int i = 0; i < kCallbacks; ++i) ASSERT_EQ(calls[i].load(), 1) << "round " << round << ", callback " << i;
    }
}

}  // namespace
}  // namespace quillon
