// Drives Qt widgets as a person would, for the screen tests: finds them by object name or text, clicks
// them and waits for what should follow (never sleeping); saves what a widget shows as a PNG file.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>

class QAbstractButton;

namespace ql::ui_testing {

class ScriptedUser {
public:
    explicit ScriptedUser(QWidget *root) : root_(root) {}

    // The widget of that object name below the root (or the root itself); null when there is none.
    QWidget *find(const QString &objectName) const;
    // The button of that object name or, failing that, of that text; null when there is none.
    QAbstractButton *button(const QString &nameOrText) const;
    // Clicks the centre of the widget or button with that name or text; fails the test when there is none.
    void click(const QString &nameOrText) const;
    void click(QWidget *widget) const;
    // Lets the event loop run until the condition holds; false after the timeout.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMilliseconds = 5000);

private:
    QWidget *root_;
};

// Writes widget->grab() to screens/<suite>/<test>-<step>.png under the build folder; answers the path.
QString saveGrab(QWidget *widget, const QString &step);

// Runs the body in a copy of this test binary that runs only the current test and makes no QApplication;
// the test fails unless that copy ends without a failure.
void RunWithoutApplication(const std::function<void()> &body);
// True in such a copy: the test main makes no application object then.
bool WithoutApplication();

}  // namespace ql::ui_testing
