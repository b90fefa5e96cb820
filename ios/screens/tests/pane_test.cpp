// The navigation stand-in and the control pane: the stack and its bar, the activity indicator, and the pane's
// title, rows and actions against a working tree of their own and the loopback HTTP server.
#include <zentaro-screens/navigation.h>

#include "screen_testing.h"
#include "scripted_user.h"

#include <QtCore/QPointer>
#include <QtGui/QCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <memory>

using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace pane_test {

namespace zs = zentaro::screens;

QWidget *screenTitled(const QString &title) {
    auto *screen = new QWidget;
    screen->setWindowTitle(title);
    return screen;
}

QString barText(zs::NavigationController &navigation, const char *name) {
    auto *widget = navigation.findChild<QWidget *>(name);
    if (!widget->isVisible()) return {};
    if (auto *label = qobject_cast<QLabel *>(widget)) return label->text();
    return static_cast<QPushButton *>(widget)->text();
}

TEST(Navigation, TheBarFollowsTheTopScreenAndBackPopsIt) {
    zs::NavigationController navigation(screenTitled("Root"));
    navigation.resize(400, 300);
    navigation.show();
    EXPECT_EQ(barText(navigation, "navigationTitle"), "Root");
    EXPECT_EQ(barText(navigation, "backButton"), "") << "nothing to go back to";
    int pressed = 0;
    QWidget *second = screenTitled("Second");
    navigation.pushViewController(second);
    navigation.setRightBarButton(second, "Send", [&] { ++pressed; });
    EXPECT_EQ(zs::NavigationController::of(second), &navigation);
    EXPECT_EQ(barText(navigation, "rightBarButton"), "Send");
    second->setWindowTitle("Renamed");
    EXPECT_EQ(barText(navigation, "navigationTitle"), "Renamed");
    saveGrab(&navigation, "second");
    ScriptedUser(&navigation).click("rightBarButton");
    EXPECT_EQ(pressed, 1);

    QPointer<QWidget> watched(second);
    ScriptedUser(&navigation).click("backButton");
    EXPECT_EQ(navigation.depth(), 1);
    EXPECT_EQ(barText(navigation, "navigationTitle"), "Root");
    EXPECT_EQ(barText(navigation, "rightBarButton"), "") << "the root has no right-hand button";
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return watched.isNull(); })) << "a popped screen is deleted";
    navigation.popViewController();
    EXPECT_EQ(navigation.depth(), 1) << "the root stays";

    QWidget *modal = screenTitled("Modal");
    navigation.presentModalViewController(modal);
    EXPECT_EQ(modal->geometry(), navigation.rect());
    navigation.resize(500, 350);
    EXPECT_EQ(modal->size(), QSize(500, 350)) << "it keeps covering the whole controller";
    navigation.dismissModalViewController();
    EXPECT_EQ(navigation.modalViewController(), nullptr);
}

TEST(Navigation, TheActivityIndicatorCountsTheOperationsThatRun) {
    EXPECT_EQ(zs::networkActivityCount(), 0);
    {
        zs::NetworkActivity first;
        {
            zs::NetworkActivity second;
            EXPECT_EQ(zs::networkActivityCount(), 2);
        }
        EXPECT_EQ(zs::networkActivityCount(), 1);
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor) << "still running: still busy";
    }
    EXPECT_EQ(zs::networkActivityCount(), 0);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    zs::setNetworkActivityIndicatorVisible(false);
    EXPECT_EQ(zs::networkActivityCount(), 0) << "an end without a start changes nothing";
}

}  // namespace pane_test
