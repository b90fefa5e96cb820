// The presentation layer (lifecycle, present and dismiss, the navigation stack) and the confirming
// navigation controller in a window, driven by the scripted user, each state saved as a PNG.
#include "ui/ConfirmingNavigationController.h"

#include <scripted_user.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quillon::ui;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

// A screen that writes down its lifecycle calls.
class Recorder : public Screen {
public:
    explicit Recorder(std::vector<std::string> &log, std::string name) : log_(log), name_(std::move(name)) {}
    void viewDidLoad() override { log_.push_back(name_ + ".load"); }
    void viewWillAppear(bool) override { log_.push_back(name_ + ".willAppear"); }
    void viewDidAppear(bool) override { log_.push_back(name_ + ".didAppear"); }
    void viewWillDisappear(bool) override { log_.push_back(name_ + ".willDisappear"); }

private:
    std::vector<std::string> &log_;
    const std::string name_;
};

struct Window {
    WindowHost host;
    Screen *root = new Screen();
    Window(QMargins insets = {}) {
        host.resize(375, 667);
        host.setSafeAreaInsets(insets);
        host.setRootScreen(root);
        host.show();
    }
};

TEST(Screens, PresentAndDismissRunTheLifecycleAndTheirCompletions) {
    std::vector<std::string> log;
    Window window;
    QPointer<Recorder> first = new Recorder(log, "first");
    QPointer<Recorder> second = new Recorder(log, "second");
    bool presented = false;
    window.root->present(first, true, [&] { presented = true; });
    EXPECT_FALSE(presented) << "an animated presentation completes at the animation's end";
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return presented; }));
    EXPECT_EQ(first->geometry(), window.host.rect());
    EXPECT_FALSE(window.root->isVisible()) << "a full-screen presentation takes the presenter away";
    second->setModalPresentationStyle(PresentationStyle::overCurrentContext);
    first->present(second, false);
    EXPECT_TRUE(first->isVisible()) << "over the current context the presenter stays";
    EXPECT_EQ((std::vector<std::string>{"first.load", "first.willAppear", "first.didAppear", "second.load",
                                        "second.willAppear"}),
              log);

    // Dismissing the first also removes what it presented.
    bool dismissed = false;
    window.root->dismiss(true, [&] { dismissed = true; });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return dismissed && !first && !second; }));
    EXPECT_TRUE(window.root->isVisible());
    EXPECT_EQ(window.root->presentedScreen(), nullptr);
}

class FadeIn : public TransitionAnimator, public TransitioningDelegate {
public:
    std::shared_ptr<TransitionAnimator> animatorForPresented(Screen *, Screen *) override { return self(); }
    std::shared_ptr<TransitionAnimator> animatorForDismissed(Screen *) override { return self(); }
    void animateTransition(TransitionContext &context) override {
        seen.push_back({context.containerView(), context.from(), context.to(), context.isPresenting()});
        context.completeTransition(true);
    }
    std::shared_ptr<FadeIn> self() { return std::shared_ptr<FadeIn>(shared, this); }

    struct Seen {
        QWidget *container;
        Screen *from, *to;
        bool presenting;
    };
    std::vector<Seen> seen;
    std::shared_ptr<void> shared = std::make_shared<int>(0);
};

TEST(Screens, ACustomPresentationRunsTheDelegatesAnimators) {
    Window window;
    auto delegate = std::make_shared<FadeIn>();
    QPointer<Screen> panel = new Screen();
    panel->setModalPresentationStyle(PresentationStyle::custom);
    panel->setTransitioningDelegate(delegate);
    bool done = false;
    window.root->present(panel, true, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(window.root->isVisible());
    panel->dismiss(true);
    ASSERT_EQ(delegate->seen.size(), 2u);
    EXPECT_EQ(delegate->seen[0].container, &window.host);
    EXPECT_EQ(delegate->seen[0].from, window.root);
    EXPECT_TRUE(delegate->seen[0].presenting);
    EXPECT_EQ(delegate->seen[1].from, panel.data());
    EXPECT_FALSE(delegate->seen[1].presenting);
}

TEST(Screens, TheBackItemShowsThePreviousBackTitleAndPops) {
    Window window;
    auto *first = new Screen();
    first->navigationItem().title = "Документы";
    first->navigationItem().backTitle = "Назад";
    auto *controller = makeMainNC(first);
    window.root->present(controller, false);
    QPointer<Screen> second = new Screen();
    second->navigationItem().title = "Документ";
    controller->pushViewController(second, false);
    ScriptedUser user(controller);
    ASSERT_NE(user.button("backBarItem"), nullptr);
    EXPECT_EQ(user.button("backBarItem")->text(), "Назад");
    saveGrab(controller, "pushed");
    user.click("backBarItem");
    EXPECT_EQ(controller->topViewController(), first);
    EXPECT_EQ(user.button("backBarItem"), nullptr);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return second.isNull(); }));
}

// A title too wide for the space beside the bar's items keeps its beginning and loses its end, never both
// ends, and stays clear of the items; a wide bar shows it whole.
TEST(Screens, ATitleTooWideForTheBarIsCutAtItsEndOnly) {
    const QString title = QStringLiteral("Предпросмотр платежа по счёту № 1024 от 17 декабря");
    for (const int width : {320, 390, 1000}) {
        Window window;
        window.host.resize(width, 667);
        auto *screen = new Screen();
        screen->navigationItem().title = title;
        screen->navigationItem().leftItem = BarItem{QStringLiteral("Закрыть"), std::nullopt, [] {}, {}};
        auto *controller = makeMainNC(screen);
        window.root->present(controller, false);
        ScriptedUser user(controller);
        auto *label = qobject_cast<QLabel *>(user.find("navigationTitle"));
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return controller->width() == width; })) << width;
        const QString shown = label->text();
        if (width == 1000) {
            EXPECT_EQ(shown.toStdString(), title.toStdString());
        } else if (width == 320) {
            EXPECT_NE(shown.toStdString(), title.toStdString());
        }
        if (shown != title) {
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << width;
            EXPECT_TRUE(title.startsWith(shown.chopped(1))) << width;
            EXPECT_EQ(label->toolTip(), title) << width;
        }
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width()) << width;
        EXPECT_GE(label->x(), user.button("leftBarItem")->geometry().right()) << width;
        EXPECT_LE(label->geometry().right(), width) << width;
        saveGrab(controller, QStringLiteral("long-title-%1").arg(width));
    }
}

// The stack swaps at once, so a screen a push or a pop brings on top appears in full, animated or not.
TEST(Screens, AScreenBroughtOnTopOfTheStackAppearsWhetherAnimatedOrNot) {
    for (const bool animated : {false, true}) {
        std::vector<std::string> log;
        Window window;
        auto *first = new Recorder(log, "first");
        auto *controller = makeMainNC(first);
        window.root->present(controller, false);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return log.size() == 3; })) << animated;
        controller->pushViewController(new Recorder(log, "second"), animated);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return log.size() == 7; })) << animated;
        controller->popViewController(animated);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return log.size() == 10; })) << animated;
        EXPECT_EQ((std::vector<std::string>{"first.load", "first.willAppear", "first.didAppear", "first.willDisappear",
                                            "second.load", "second.willAppear", "second.didAppear",
                                            "second.willDisappear", "first.willAppear", "first.didAppear"}),
                  log)
            << animated;
    }
}

class ConfirmingTest : public ::testing::TestWithParam<int> {};

TEST_P(ConfirmingTest, TheBarIsZeroBeforeLayoutThenTheButtonsAndTheInset) {
    const int inset = GetParam();
    Window window(QMargins(0, 0, 0, inset));
    ConfirmingNavigationController *controller = makeConfirmingNC(nullptr, false);
    EXPECT_EQ(controller->buttonsOverlayHeight(), 0);
    auto *content = new Screen();
    content->navigationItem().title = "Операция";
    controller->pushViewController(content, false);
    window.root->present(controller, false);
    EXPECT_EQ(controller->buttonsOverlayHeight(), 110 + inset);
    ScriptedUser user(controller);
    QWidget *overlay = user.find("buttonsOverlay");
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->geometry().bottom(), controller->height() - 1);
    QAbstractButton *confirm = user.button("confirmButton");
    QAbstractButton *decline = user.button("declineButton");
    ASSERT_TRUE(confirm && decline);
    EXPECT_EQ(confirm->text(), "Подтвердить");
    EXPECT_EQ(decline->text(), "Отказать");
    EXPECT_EQ(confirm->geometry(), QRect(16, 16, 375 - 32, 50));
    EXPECT_EQ(decline->geometry(), QRect(16, 66, 375 - 32, 44));
    EXPECT_TRUE(decline->isVisible());
    saveGrab(controller, "inset" + QString::number(inset) + "-confirm");

    // Sign mode keeps the bar's height and survives a later false.
    controller->setSignMode(true);
    EXPECT_EQ(confirm->text(), "Подписать");
    EXPECT_FALSE(decline->isVisible());
    controller->setSignMode(false);
    EXPECT_EQ(confirm->text(), "Подписать");
    EXPECT_FALSE(decline->isVisible());
    EXPECT_EQ(controller->buttonsOverlayHeight(), 110 + inset);
    EXPECT_EQ(confirm->geometry(), QRect(16, 16, 375 - 32, 50));
    saveGrab(controller, "inset" + QString::number(inset) + "-sign");
}

INSTANTIATE_TEST_SUITE_P(Insets, ConfirmingTest, ::testing::Values(0, 34));

TEST(Confirming, EachPressReportsAndWithoutACallbackNothingHappens) {
    Window window;
    ConfirmingNavigationController *controller = makeConfirmingNC(nullptr, false);
    controller->pushViewController(new Screen(), false);
    window.root->present(controller, false);
    ScriptedUser user(controller);
    user.click("confirmButton");  // no callback yet
    std::vector<ConfirmingNavigationController::Action> reported;
    controller->setCallback([&](ConfirmingNavigationController &from, ConfirmingNavigationController::Action action) {
        EXPECT_EQ(&from, controller);
        reported.push_back(action);
    });
    user.click("Подтвердить");
    user.click("Подтвердить");
    user.click("declineButton");
    using Action = ConfirmingNavigationController::Action;
    EXPECT_EQ(reported, (std::vector<Action>{Action::confirm, Action::confirm, Action::decline}));
    EXPECT_EQ(controller->topViewController() != nullptr, true) << "the controller pops nothing";
}

}  // namespace
