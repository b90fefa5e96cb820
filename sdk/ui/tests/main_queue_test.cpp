// The main queue under Qt: every item on the GUI thread, in posting order, in a later turn of the loop, and
// the hand-over with the stand-in's thread when the application object comes and goes.
#include "ui/MainQueue.h"

#include <dispatch/dispatch_queue.h>

#include <scripted_user.h>

#include <QtCore/QEventLoop>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ql::ui_testing::RunWithoutApplication;
using ql::ui_testing::ScriptedUser;

// What ran, in order, and on which thread.
struct Record {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> runs;

    std::function<void()> item(int index) {
        return [this, index] {
            std::lock_guard lock(mutex);
            runs.emplace_back(index, std::this_thread::get_id());
        };
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
};

TEST(MainQueueUnderQt, ItemsFromEveryThreadRunOnTheGuiThreadInPostingOrderInALaterTurn) {
    quillon::ui::ensureMainExecutor();
    const DispatchQueue main = DispatchQueue::main();
    Record record;
    main.async(record.item(0));
    EXPECT_EQ(record.size(), 0u) << "an item posted from the GUI thread ran before async returned";
    std::thread([&] { main.async(record.item(1)); }).join();
    const DispatchQueue client("org.quillon.sdk.client");
    std::promise<void> posted;
    client.async([&] {
        main.async(record.item(2));
        posted.set_value();
    });
    posted.get_future().wait();
    main.async(record.item(3));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return record.size() == 4; }));
    for (size_t i = 0; i < record.runs.size(); ++i) {
        EXPECT_EQ(record.runs[i].first, static_cast<int>(i));
        EXPECT_EQ(record.runs[i].second, std::this_thread::get_id());
    }
}

TEST(MainQueueUnderQt, TheMainThreadIsTheWholeGuiThread) {
    quillon::ui::ensureMainExecutor();
    EXPECT_TRUE(DispatchQueue::isMainThread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = DispatchQueue::isMainThread(); }).join();
    EXPECT_FALSE(elsewhere);
    bool current = false;
    DispatchQueue::main().async([&] { current = DispatchQueue::main().isCurrent(); });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return current; }));
    EXPECT_FALSE(DispatchQueue::main().isCurrent());
}

TEST(MainQueueUnderQt, DrainOnTheGuiThreadRunsWhatIsQueuedAndTheLaterTurnsFindNothing) {
    quillon::ui::ensureMainExecutor();
    Record record;
    DispatchQueue::main().async(record.item(0));
    DispatchQueue::main().async(record.item(1));
    EXPECT_EQ(DispatchQueue::main().drain(), 2u);
    EXPECT_EQ(record.size(), 2u);
    QCoreApplication::processEvents();
    EXPECT_EQ(record.size(), 2u);
}

TEST(MainQueueUnderQt, ASuspendedMainQueueRunsItsItemsInOrderOnceResumedFromAnotherThread) {
    quillon::ui::ensureMainExecutor();
    const DispatchQueue main = DispatchQueue::main();
    Record record;
    main.suspend();
    main.async(record.item(0));
    main.async(record.item(1));
    // The turns posted for the items come and find the queue suspended.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(record.size(), 0u);
    std::thread([&] { main.resume(); }).join();
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return record.size() == 2; }));
    EXPECT_EQ(record.runs[0].first, 0);
    EXPECT_EQ(record.runs[1].first, 1);
    EXPECT_EQ(record.runs[1].second, std::this_thread::get_id());
}

TEST(MainQueueUnderQt, AModalWaitInAnItemKeepsServingTheQueue) {
    quillon::ui::ensureMainExecutor();
    Record record;
    bool finished = false;
    DispatchQueue::main().async([&] {
        QEventLoop wait;
        DispatchQueue::main().async([&] {
            record.item(1)();
            wait.quit();
        });
        wait.exec();
        record.item(2)();
        finished = true;
    });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return finished; }));
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record.runs[0].first, 1);
    // The queue is serial again after the wait.
    DispatchQueue::main().async(record.item(3));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return record.size() == 3; }));
}

TEST(MainQueueUnderQt, ItemsMoveToTheApplicationInOrderAndBackToTheStandInWhenItGoes) {
    RunWithoutApplication([] {
        const DispatchQueue main = DispatchQueue::main();
        Record record;
        // The stand-in's thread is inside item 0 when the application comes; 1 and 2 wait behind it.
        std::promise<void> release;
        std::promise<void> entered;
        main.async([&, released = release.get_future().share()] {
            entered.set_value();
            released.wait();
            record.item(0)();
        });
        entered.get_future().wait();
        main.async(record.item(1));
        main.async(record.item(2));
        int argc = 1;
        char name[] = "ql_ui_tests";
        char *argv[] = {name, nullptr};
        auto app = std::make_unique<QApplication>(argc, argv);
        main.async(record.item(3));
        release.set_value();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return record.size() == 4; }));
        const std::thread::id gui = std::this_thread::get_id();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(record.runs[static_cast<size_t>(i)].first, i);
        EXPECT_NE(record.runs[0].second, gui);
        for (size_t i = 1; i < 4; ++i) EXPECT_EQ(record.runs[i].second, gui);

        // Queued behind the application's end, it runs on the stand-in's thread.
        main.async(record.item(4));
        app.reset();
        std::promise<std::thread::id> ran;
        main.async([&] { ran.set_value(std::this_thread::get_id()); });
        const std::thread::id standIn = ran.get_future().get();
        EXPECT_NE(standIn, gui);
        EXPECT_FALSE(DispatchQueue::isMainThread());
        EXPECT_EQ(record.size(), 5u);
    });
}

}  // namespace
