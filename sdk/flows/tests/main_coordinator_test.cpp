// The SDK's window over a host window: when showing and hiding happen, where they end, which host window gets
// the key status back, and the one flow at a time, with a flow that ends when the test says so.
#include "flows/MainCoordinator.h"

#include "ui/PullUp.h"

#include <quillon/VessaError.h>

#include <scripted_user.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

namespace quillon::main_coordinator_test {
namespace {

using flows::Coordinator;
using flows::MainCoordinator;
using ql::ui_testing::FreshProcess;
using ql::ui_testing::RunInFreshProcess;
using ql::ui_testing::RunWithoutApplication;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

// A flow that holds the window until the test ends it.
class HeldFlow : public Coordinator {
public:
    explicit HeldFlow(Callback<int> callback) : callback(std::move(callback)) {}
    void start() override { ++starts; }
    Callback<int> callback;
    int starts = 0;
};

// What the host heard, and how things stood when it did.
struct Heard {
    std::optional<Result<int>> result;
    bool windowVisible = false;
    bool onGuiThread = false;
    bool registered = false;
};

std::shared_ptr<Heard> observe(const Future<int> &future) {
    auto heard = std::make_shared<Heard>();
    future.observe([heard](const Result<int> &result) {
        heard->windowVisible = MainCoordinator::sdkWindow()->isVisible();
        heard->onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        heard->registered = MainCoordinator::child().count(Coordinator::identifier<HeldFlow>()) != 0;
        heard->result.emplace(result);
    });
    return heard;
}

Future<int> runHeld(std::shared_ptr<HeldFlow> &made) {
    return MainCoordinator::run<HeldFlow, int>([&made](Callback<int> callback) {
        made = std::make_shared<HeldFlow>(std::move(callback));
        return made;
    });
}

bool canceled(const Heard &heard) {
    if (!heard.result || heard.result->isSuccess()) return false;
    try {
        std::rethrow_exception(heard.result->error());
    } catch (const VessaError &error) {
        return error.kind() == VessaError::Case::canceled;
    } catch (...) {}
    return false;
}

// Waits for the end of a show or a hide by its completion.
void await(void (*move)(std::function<void()>)) {
    bool done = false;
    move([&done] { done = true; });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return done; }));
}

class MainCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override { activate(host_); }
    void TearDown() override {
        if (MainCoordinator::sdkWindow()->isVisible()) await(MainCoordinator::hideUI);
    }
    static void activate(QWidget &window) {
        window.resize(390, 844);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &window; }));
    }
    QWidget host_;
};

TEST_F(MainCoordinatorTest, ShowingRunsInALaterTurnAndEndsOpaqueOverTheHostAtFullSize) {
    host_.move(40, 30);
    bool shown = false;
    MainCoordinator::showUI([&shown] { shown = true; });
    EXPECT_FALSE(shown);
    EXPECT_FALSE(MainCoordinator::sdkWindow()->isVisible()) << "queued even on the GUI thread";
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return shown; }));

    ui::WindowHost *window = MainCoordinator::sdkWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window->geometry(), host_.geometry());
    EXPECT_EQ(MainCoordinator::appWindow(), &host_);
    EXPECT_EQ(MainCoordinator::rootOpacity(), 1.0);
    EXPECT_EQ(MainCoordinator::rootScale(), 1.0);
    EXPECT_EQ(MainCoordinator::rootViewController()->geometry(), window->rect());
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == window; }));
    saveGrab(window, "shown");

    await(MainCoordinator::hideUI);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(MainCoordinator::rootOpacity(), 0.0);
    EXPECT_EQ(MainCoordinator::rootScale(), MainCoordinator::kHiddenScale);
    const QRect root = MainCoordinator::rootViewController()->geometry();
    EXPECT_EQ(root.size(), QSize(351, 760));
    EXPECT_EQ(root.center(), window->rect().center()) << "scaled about the centre";
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
}

TEST_F(MainCoordinatorTest, TheHostWindowOfTheLatestShowGetsTheKeyStatusBack) {
    await(MainCoordinator::showUI);
    await(MainCoordinator::hideUI);
    QWidget other;
    activate(other);
    await(MainCoordinator::showUI);
    EXPECT_EQ(MainCoordinator::appWindow(), &other);
    // A second show over the SDK's own window keeps the host's.
    await(MainCoordinator::showUI);
    EXPECT_EQ(MainCoordinator::appWindow(), &other);
    host_.activateWindow();  // the host's other window comes forward behind the SDK's back
    await(MainCoordinator::hideUI);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &other; }));
}

// Before any show there is no host window to give back, and the hide still takes its full time.
TEST(MainCoordinatorFresh, HidingBeforeAnyShowMakesNoWindowKeyAndCompletesAfterTheAnimation) {
    RunInFreshProcess(FreshProcess{}, [] {
        QElapsedTimer clock;
        clock.start();
        await(MainCoordinator::hideUI);
        EXPECT_GE(clock.elapsed(), MainCoordinator::kAnimationMilliseconds - 10);
        EXPECT_FALSE(MainCoordinator::sdkWindow()->isVisible());
        EXPECT_EQ(MainCoordinator::appWindow(), nullptr);
        EXPECT_EQ(QApplication::activeWindow(), nullptr);
        EXPECT_EQ(MainCoordinator::rootOpacity(), 0.0);
    });
}

// Without an active window, or without an application, the host hears `canceled` and nothing shows.
// Left pending, such a future would hang the host.
TEST(MainCoordinatorFresh, AFlowWithNoHostWindowIsCanceledAndShowsNothing) {
    RunInFreshProcess(FreshProcess{}, [] {
        std::shared_ptr<HeldFlow> flow;
        auto heard = observe(runHeld(flow));
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->result.has_value(); }));
        EXPECT_TRUE(canceled(*heard));
        EXPECT_EQ(flow, nullptr);
        EXPECT_FALSE(MainCoordinator::sdkWindow()->isVisible());
    });
}

TEST(MainCoordinatorFresh, AFlowWithNoApplicationIsCanceledBeforeTheEntryReturns) {
    RunWithoutApplication([] {
        std::shared_ptr<HeldFlow> flow;
        bool heard = false;
        MainCoordinator::run<HeldFlow, int>([&flow](Callback<int> callback) {
            flow = std::make_shared<HeldFlow>(std::move(callback));
            return flow;
        }).observe([&heard](const Result<int> &result) { heard = !result.isSuccess(); });
        EXPECT_TRUE(heard) << "refused before the entry returns";
        EXPECT_EQ(flow, nullptr);
    });
}

TEST_F(MainCoordinatorTest, ASecondFlowIsCanceledAndTheFirstEndsNormallyAfterTheWindowHasGone) {
    std::shared_ptr<HeldFlow> first, second;
    auto heardFirst = observe(runHeld(first));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return first != nullptr; }));
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(first->rootViewController, MainCoordinator::rootViewController());
    EXPECT_EQ(MainCoordinator::child().at(Coordinator::identifier<HeldFlow>()), first);
    EXPECT_TRUE(MainCoordinator::sdkWindow()->isVisible());

    auto heardSecond = observe(runHeld(second));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heardSecond->result.has_value(); }));
    EXPECT_TRUE(canceled(*heardSecond));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(MainCoordinator::child().at(Coordinator::identifier<HeldFlow>()), first);
    EXPECT_TRUE(MainCoordinator::sdkWindow()->isVisible());
    EXPECT_FALSE(heardFirst->result.has_value());

    const std::weak_ptr<HeldFlow> gone = first;
    first->callback(Result<int>::success(7));
    first->callback(Result<int>::success(8));  // a flow that reports twice: the host hears the first
    first.reset();
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heardFirst->result.has_value(); }));
    EXPECT_EQ(heardFirst->result->value(), 7);
    EXPECT_FALSE(heardFirst->windowVisible);
    EXPECT_TRUE(heardFirst->onGuiThread);
    EXPECT_TRUE(heardFirst->registered) << "the entry goes after the host has heard";
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(MainCoordinator::child().empty());
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));

    // The window is free again.
    std::shared_ptr<HeldFlow> third;
    auto heardThird = observe(runHeld(third));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return third != nullptr; }));
    third->callback(Result<int>::success(9));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heardThird->result.has_value(); }));
    EXPECT_EQ(heardThird->result->value(), 9);
}

}  // namespace
}  // namespace quillon::main_coordinator_test
