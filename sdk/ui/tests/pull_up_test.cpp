// The root screen's indicator, and the pull-up panel: where it rests for each window and content, what a
// drag, a release and a tap do to it, and how it leaves.
#include "ui/PDF.h"
#include "ui/PullUp.h"

#include <host/HostEnvironment.h>
#include <logging/Logger.h>
#include <scripted_user.h>

#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace pull_up_test {
namespace {

using namespace quillon;
using namespace quillon::ui;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

struct Window {
    WindowHost host;
    Screen *root = new Screen();
    Window(int height, QMargins insets) {
        host.resize(375, height);
        host.setSafeAreaInsets(insets);
        host.setRootScreen(root);
        host.show();
    }
};

// A panel whose content has the height a test gives and which counts its dismissal requests.
class Panel : public PullUpViewController {
public:
    explicit Panel(double content) : content_(content) {}
    double contentHeight() override { return content_; }
    void tryToDismiss() override { ++dismissRequests; }
    int dismissRequests = 0;

private:
    double content_;
};

// The system version a test sets, restored afterwards.
struct SystemVersion {
    explicit SystemVersion(int version) { host::setSystemMajorVersion(version); }
    ~SystemVersion() { host::setSystemMajorVersion(std::nullopt); }
};

// Presents the panel animated and waits for the end of its transition.
void PresentAndSettle(Window &window, PullUpViewController *panel) {
    bool presented = false;
    window.root->present(panel, true, [&] { presented = true; });
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return presented; }));
}

// Where the panel's top lies in the window.
int PanelTop(PullUpViewController &panel) { return panel.modalView()->geometry().top(); }

TEST(Overlay, TheIndicatorSitsInTheMiddleOfAWhiteScreenAndKeepsMoving) {
    WindowHost host;
    host.resize(375, 667);
    auto *overlay = new OverlayViewController();
    host.setRootScreen(overlay);
    host.show();
    QProgressBar *indicator = overlay->activityIndicatorView();
    ASSERT_TRUE(indicator->isVisible());
    EXPECT_EQ(indicator->minimum(), indicator->maximum()) << "busy mode";
    EXPECT_EQ(indicator->geometry().center(), host.rect().center());
    EXPECT_EQ(overlay->palette().color(QPalette::Window), QColor(Qt::white));
    // It animates: what it shows changes while the event loop runs, and keeps changing.
    QImage previous = indicator->grab().toImage();
    for (int change = 0; change < 2; ++change) {
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return indicator->grab().toImage() != previous; }));
        previous = indicator->grab().toImage();
    }
    saveGrab(&host, "overlay");
}

TEST(PullUp, RestsWhereTheWindowAndTheContentPutIt) {
    struct Case {
        const char *name;
        int version, height;
        QMargins insets;
        double content;
        double anchor, topInset, available;
        int top;  // the panel's top in the window at rest
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // total = content + 20 + 0 shows whole: y = H - T - total.
        {"fits", 16, 667, {0, 20, 0, 0}, 200, 427, 20, 647, 447},
        {"notch", 16, 812, {0, 44, 0, 34}, 300, 448, 44, 734, 492},
        {"no content: the strip alone", 16, 667, {0, 20, 0, 0}, 0, 627, 20, 647, 647},
        // Too tall: the top stops at 2T and the rest is cut by the screen's edge.
        {"too tall", 16, 812, {0, 44, 0, 34}, 1000, 44, 44, 734, 88},
        {"exactly H - 2T", 16, 667, {0, 20, 0, 0}, 607, 20, 20, 647, 40},
        // Before version 11: T = 20, B = 0 whatever the window says, and no safe area above the panel.
        {"version 10", 10, 812, {0, 44, 0, 34}, 200, 572, 20, 792, 572},
        // A measurement that is no length: the highest place, never NaN geometry.
        {"NaN content", 16, 667, {0, 20, 0, 0}, nan, 20, 20, 647, 40},
        {"negative content", 16, 667, {0, 20, 0, 0}, -50, 20, 20, 647, 40},
    };
    // All the cases of a version at once: each waits out the same 0.2 s. The version holds until they rest.
    std::vector<std::unique_ptr<Window>> windows(std::size(cases));
    std::vector<QPointer<Panel>> panels(std::size(cases));
    for (const int version : {16, 10}) {
        SystemVersion system(version);
        std::vector<bool> presented(std::size(cases), true);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            if (c.version != version) continue;
            SCOPED_TRACE(c.name);
            windows[i] = std::make_unique<Window>(c.height, c.insets);
            Panel *panel = new Panel(c.content);
            panels[i] = panel;
            EXPECT_EQ(panel->anchorTransform(), 0);
            EXPECT_EQ(panel->topInset(), 0);
            EXPECT_EQ(panel->availableHeight(), 0);
            presented[i] = false;
            windows[i]->root->present(panel, true, [&presented, i] { presented[i] = true; });
            EXPECT_FALSE(presented[i]);
            EXPECT_EQ(panel->modalTransform(), c.height) << "starts below the screen";
            EXPECT_EQ(panel->dimmingAlpha(), 0);
            EXPECT_EQ(panel->anchorTransform(), c.anchor);
            EXPECT_EQ(panel->topInset(), c.topInset);
            EXPECT_EQ(panel->availableHeight(), c.available);
        }
        ASSERT_TRUE(ScriptedUser::waitFor(
            [&] { return std::find(presented.begin(), presented.end(), false) == presented.end(); }));
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].version != version) continue;
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(panels[i]->modalTransform(), cases[i].anchor);
            EXPECT_EQ(PanelTop(*panels[i]), cases[i].top);
            EXPECT_EQ(panels[i]->dimmingAlpha(), 1);
            EXPECT_TRUE(windows[i]->root->isVisible()) << "the presenter stays beneath";
            EXPECT_EQ(panels[i]->modalPresentationStyle(), PresentationStyle::overCurrentContext);
        }
    }
    saveGrab(&windows[0]->host, "fits");
    saveGrab(&windows[3]->host, "too-tall");
}

TEST(PullUp, TheTopInsetLineIsWrittenOnlyAtTheDebugLevel) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        oslog::Capture capture;
        Logger::setLevel(debug ? LogLevels::debug : LogLevels());
        Window window(812, {0, 44, 0, 34});
        PresentAndSettle(window, new Panel(100));
        Logger::setLevel(LogLevels());
        std::vector<oslog::Record> expected;
        if (debug)
            expected.push_back({std::string(Logger::subsystem), "Unmanaged", oslog::LogType::debug, "topInset 44.0"});
        EXPECT_EQ(capture.records(), expected);
    }
}

class PullUpGestures : public ::testing::Test {
protected:
    // H 667, T 20, B 0, content 200: at rest 427 below the safe-area top, availableHeight 647.
    static constexpr double kAnchor = 427, kAvailable = 647, kTop = 20;
    void SetUp() override { PresentAndSettle(window, panel); }

    // A drag state at a pointer place of the given height in the panel's view.
    void pan(PanState state, double ty, double ly) { panel->handlePan(state, QPointF(0, ty), QPointF(100, ly)); }
    void finishMotion() {
        QPointer<QVariantAnimation> motion = panel->runningMotion();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return motion.isNull(); }));
    }

    Window window{667, {0, 20, 0, 0}};
    QPointer<Panel> panel = new Panel(200);
};

TEST_F(PullUpGestures, AReleaseAtAQuarterSnapsBackAndOnePointMoreAsksToDismissOnce) {
    pan(PanState::began, 0, kTop + kAnchor);
    pan(PanState::changed, kAvailable * 0.25, kTop + kAnchor + kAvailable * 0.25);
    pan(PanState::ended, kAvailable * 0.25, kTop + kAnchor + kAvailable * 0.25);
    EXPECT_EQ(panel->dismissRequests, 0);
    ASSERT_NE(panel->runningMotion(), nullptr);
    EXPECT_EQ(panel->runningMotion()->endValue().toDouble(), kAnchor);
    finishMotion();
    EXPECT_EQ(panel->modalTransform(), kAnchor);

    pan(PanState::began, 0, kTop + kAnchor);
    pan(PanState::ended, kAvailable * 0.25 + 1, kTop + kAnchor + kAvailable * 0.25 + 1);
    EXPECT_EQ(panel->dismissRequests, 1);
}

TEST_F(PullUpGestures, AnUpwardDragFollowsThePointerAndSnapsBackInATenthOfASecond) {
    pan(PanState::began, -100, kTop + kAnchor - 100);
    ASSERT_NE(panel->runningMotion(), nullptr);
    EXPECT_EQ(panel->runningMotion()->duration(), PullUpViewController::kPanMilliseconds);
    EXPECT_EQ(panel->runningMotion()->endValue().toDouble(), kAnchor - 100);
    finishMotion();
    EXPECT_EQ(PanelTop(*panel), kTop + kAnchor - 100) << "the panel's top is under the pointer";

    // Above the safe-area top the pointer pulls nothing; cancelling leaves the panel where it is.
    pan(PanState::changed, -kAnchor - 30, kTop - 10);
    pan(PanState::changed, -kAnchor - 30, kTop);
    EXPECT_EQ(panel->runningMotion(), nullptr);
    pan(PanState::cancelled, -kAnchor - 30, kTop);
    EXPECT_EQ(panel->runningMotion(), nullptr);
    EXPECT_EQ(panel->modalTransform(), kAnchor - 100);

    pan(PanState::ended, -100, kTop + kAnchor - 100);
    ASSERT_NE(panel->runningMotion(), nullptr);
    EXPECT_EQ(panel->runningMotion()->duration(), 100);
    finishMotion();
    EXPECT_EQ(panel->modalTransform(), kAnchor);
    EXPECT_EQ(panel->dismissRequests, 0);
}

TEST_F(PullUpGestures, AMouseDragOnTheStripMovesThePanelAndALongOneAsksToDismiss) {
    QWidget *strip = panel->panIndicatorImageView();
    EXPECT_EQ(strip->height(), 20);
    EXPECT_EQ(strip->width(), 375);
    // The events go where the window system sends them: to the widget under the press, wherever it moves.
    const auto send = [](QWidget *target, QEvent::Type type, QPoint global) {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, target->mapFromGlobal(QPointF(global)), QPointF(global), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    const QPoint press = strip->mapToGlobal(strip->rect().center());
    send(strip, QEvent::MouseButtonPress, press);
    send(strip, QEvent::MouseMove, press + QPoint(0, 60));
    ASSERT_NE(panel->runningMotion(), nullptr);
    EXPECT_EQ(panel->runningMotion()->endValue().toDouble(), panel->mapFromGlobal(press).y() + 60 - kTop);
    finishMotion();
    send(strip, QEvent::MouseMove, press + QPoint(0, 200));
    send(strip, QEvent::MouseButtonRelease, press + QPoint(0, 200));
    EXPECT_EQ(panel->dismissRequests, 1) << "200 > 0.25 × 647";
    finishMotion();

    // The panel's body is no drag handle.
    const double before = panel->modalTransform();
    QWidget *body = panel->contentView();
    const QPoint inBody = body->mapToGlobal(QPoint(100, 50));
    send(body, QEvent::MouseButtonPress, inBody);
    send(body, QEvent::MouseMove, inBody + QPoint(0, 250));
    send(body, QEvent::MouseButtonRelease, inBody + QPoint(0, 250));
    EXPECT_EQ(panel->runningMotion(), nullptr);
    EXPECT_EQ(panel->modalTransform(), before);
    EXPECT_EQ(panel->dismissRequests, 1);
}

TEST_F(PullUpGestures, ATapOnTheDimmedAreaAsksTheSubclassAndTheBasePanelStays) {
    ScriptedUser(panel).click(panel->dimmingView());
    EXPECT_EQ(panel->dismissRequests, 1);
    window.root->dismiss(false);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return panel.isNull(); }));

    QPointer<PullUpViewController> base = new PullUpViewController();
    PresentAndSettle(window, base);
    ScriptedUser(base).click(base->dimmingView());
    ScriptedUser(base).click(base->dimmingView());
    QCoreApplication::processEvents();
    ASSERT_FALSE(base.isNull());
    EXPECT_EQ(window.root->presentedScreen(), base.data()) << "the base class never dismisses itself";
}

TEST_F(PullUpGestures, DismissingFromADraggedPlaceEndsBelowTheScreenWithTheDimmingGone) {
    pan(PanState::changed, 150, kTop + kAnchor + 150);
    finishMotion();
    ASSERT_EQ(panel->modalTransform(), kAnchor + 150);
    bool dismissed = false;
    double endTransform = 0, endAlpha = 1;
    window.root->dismiss(true, [&] {
        endTransform = panel->modalTransform();
        endAlpha = panel->dimmingAlpha();
        dismissed = true;
    });
    EXPECT_EQ(panel->modalTransform(), kAnchor + 150) << "starts where the drag left it";
    EXPECT_EQ(panel->anchorTransform(), 667);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return dismissed; }));
    EXPECT_EQ(endTransform, 667);
    EXPECT_EQ(endAlpha, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return panel.isNull(); }));
}

}  // namespace
}  // namespace pull_up_test
