// Serial queues, dispatch groups, the main queue drained by hand, and work run on a queue into a future.
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dispatch/dispatch_group.h>

#include "promise/Async.h"

namespace quillon {
namespace {

TEST(Queue, AsyncReturnsFirstAndReportsOnTheQueuesThread) {
    DispatchQueue queue("test.async");
    std::latch release(1);
    std::atomic<bool> ran{false};
    std::thread::id workThread;
    Future<int> future = async(queue, [&] {
        release.wait();
        workThread = std::this_thread::get_id();
        ran = true;
        return Result<int>::success(3);
    });
    EXPECT_FALSE(ran.load());
    std::latch reported(2);
    std::vector<std::thread::id> callbackThreads(2);
    std::vector<bool> onQueue(2);
    for (int i = 0; i < 2; ++i) {
        future.observe([&, i](const Result<int> &r) {
            EXPECT_EQ(r.value(), 3);
            callbackThreads[i] = std::this_thread::get_id();
            onQueue[i] = queue.isCurrent();
            reported.count_down();
        });
    }
    future = Future<int>();  // the queued item holds the promise until it has run
    release.count_down();
    reported.wait();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(callbackThreads[i], workThread);
        EXPECT_NE(callbackThreads[i], std::this_thread::get_id());
        EXPECT_TRUE(onQueue[i]);
    }
}

TEST(Queue, WorkThatThrowsFailsTheFutureWithWhatItThrew) {
    DispatchQueue queue("test.throw");
    std::exception_ptr thrown;
    std::latch done(1);
    std::exception_ptr received;
    async(queue, [&]() -> Result<int> {
        try {
            throw std::runtime_error("work");
        } catch (...) {
            thrown = std::current_exception();
            throw;
        }
    }).observe([&](const Result<int> &r) {
        received = r.error();
        done.count_down();
    });
    done.wait();
    EXPECT_EQ(received, thrown);
}

TEST(Queue, ItemsRunOneAtATimeInTheOrderQueued) {
    DispatchQueue queue("test.serial");
    constexpr int kItems = 500;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::latch done(1);
    for (int i = 0; i < kItems; ++i) {
        // Queued from two threads in turn would lose the order, so from this one only.
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
            order.push_back(i);
            running.fetch_sub(1);
            if (i == kItems - 1) done.count_down();
        });
    }
    done.wait();
    ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(Queue, TheMainQueueDrainedByHandRunsItsItemsOnTheDrainingThread) {
    DispatchQueue::drainMainManually();
    DispatchQueue main = DispatchQueue::main();
    EXPECT_EQ(main.label(), "com.apple.main-thread");
    std::vector<std::thread::id> ran;
    main.async([&] {
        ran.push_back(std::this_thread::get_id());
        EXPECT_EQ(DispatchQueue::main().drain(), 0u) << "an item cannot drain its own queue";
        main.async([&] { ran.push_back(std::this_thread::get_id()); });
    });
    EXPECT_EQ(main.drain(), 2u);
    EXPECT_EQ(ran, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
    EXPECT_EQ(main.drain(), 0u);
}

TEST(Queue, ASuspendedQueueStartsNothingUntilEverySuspendIsBalancedFromAnyThread) {
    DispatchQueue queue("test.suspended");
    std::latch running(1), release(1), done(1);
    std::atomic<int> ran{0};
    queue.async([&] {
        running.count_down();
        release.wait();
        ran.fetch_add(1);
    });
    running.wait();
    queue.suspend();
    queue.suspend();
    queue.async([&] {
        ran.fetch_add(1);
        done.count_down();
    });
    release.count_down();
    // drain() waits out the running item, then finds the queue suspended and starts nothing; the queue's own
    // thread is held back the same way, or the second item would have counted by now.
    EXPECT_EQ(queue.drain(), 0u);
    EXPECT_EQ(ran.load(), 1) << "the item that ran at suspend() finishes";
    queue.resume();
    EXPECT_EQ(queue.drain(), 0u) << "one resume() of two leaves the queue suspended";
    EXPECT_EQ(ran.load(), 1);
    std::thread([&] { queue.resume(); }).join();
    done.wait();
    EXPECT_EQ(ran.load(), 2);
}

TEST(Queue, AResumeWithoutASuspendDoesNotCancelALaterOne) {
    DispatchQueue::drainMainManually();
    const DispatchQueue main = DispatchQueue::main();
    main.resume();
    main.suspend();
    bool ran = false;
    main.async([&] { ran = true; });
    EXPECT_EQ(main.drain(), 0u);
    EXPECT_FALSE(ran);
    main.resume();
    EXPECT_EQ(main.drain(), 1u);
    EXPECT_TRUE(ran);
}

// The documents flow's pattern: each completion appends under a barrier, then leaves; the notification
// comes after the last append, on its queue, and only once.
TEST(Queue, AGroupNotifiesOnceAfterItsLastLeaveAndAtOnceWhenBalanced) {
    const DispatchQueue appends("test.appends");
    const DispatchGroup group;
    std::vector<int> appended;
    std::latch notified(1);
    std::atomic<int> notifications{0};
    size_t seenByNotification = 0;
    std::vector<std::thread> completions;
    for (int i = 0; i < 3; ++i) group.enter();
    group.notify(appends, [&] {
        seenByNotification = appended.size();
        notifications.fetch_add(1);
        notified.count_down();
    });
    for (int i = 0; i < 3; ++i)
        completions.emplace_back([&, i] {
            appends.async(DispatchQueue::Flags::barrier, [&, i] {
                appended.push_back(i);
                group.leave();
            });
        });
    for (std::thread &completion : completions) completion.join();
    notified.wait();
    EXPECT_EQ(seenByNotification, 3u);
    group.leave();  // unbalanced: nothing to release, and no second notification
    group.enter();  // a later enter holds back only the notifications asked for after it
    EXPECT_EQ(appends.drain(), 0u);
    EXPECT_EQ(notifications.load(), 1);

    const DispatchGroup balanced;
    DispatchQueue::drainMainManually();
    bool ran = false;
    balanced.notify(DispatchQueue::main(), [&] { ran = true; });
    EXPECT_FALSE(ran) << "queued, not run on the caller's stack";
    EXPECT_EQ(DispatchQueue::main().drain(), 1u);
    EXPECT_TRUE(ran);
}

TEST(Queue, TheGlobalQueueIsOneBackgroundQueue) {
    const DispatchQueue global = DispatchQueue::global();
    EXPECT_EQ(global.label(), DispatchQueue::global().label());
    std::promise<bool> current;
    DispatchQueue::global().async([&] { current.set_value(global.isCurrent() && !DispatchQueue::isMainThread()); });
    EXPECT_TRUE(current.get_future().get()) << "handles from two calls name the same queue";
}

}  // namespace
}  // namespace quillon
