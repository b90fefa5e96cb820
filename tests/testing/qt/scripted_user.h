// Drives Qt widgets as a person would, for the screen tests: finds them by object name or text, clicks
// them and waits for what should follow (never sleeping); saves what a widget shows as a PNG file.
#pragma once

#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <QtCore/QTimer>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    // Types the text into the field of that object name, key by key, after what it holds already; fails the
    // test when there is none.
    void type(const QString &fieldName, const QString &text) const;
    static void type(QWidget *field, const QString &text);
    // Lets the event loop run until the condition holds; false after the timeout.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMilliseconds = 5000);

private:
    QWidget *root_;
};

// A visible top-level widget of that object name that passes the check (any such widget without one); null
// when there is none.
QWidget *visibleTopLevel(const QString &objectName, const std::function<bool(QWidget *)> &check = {});

// What the user does, one step after the other, for screens that block their caller in an event loop of their
// own: a timer of the current thread's loop, which runs inside every nested loop, waits for each step's widget
// and acts on it once it shows.
class Script {
public:
    using Find = std::function<QWidget *()>;
    using Act = std::function<void(QWidget *widget)>;

    Script();
    void then(Find find, Act act) { steps_.push_back({std::move(find), std::move(act)}); }
    // The step for the visible top-level widget of that object name.
    void then(const QString &objectName, Act act);
    bool done() const { return steps_.empty(); }

private:
    void tick();
    std::deque<std::pair<Find, Act>> steps_;
    QTimer timer_;
};

// Writes widget->grab() to screens/<suite>/<test>-<step>.png under the build folder; answers the path.
QString saveGrab(QWidget *widget, const QString &step);
QString saveGrab(const QImage &picture, const QString &step);
// The window as a person sees it: with its open dialogs, which are windows of their own, laid over it.
QImage grabWithDialogs(QWidget *window);
// How many of the widget's pixels, as its window shows them, differ from the one at its top-left corner.
int inkPixels(QWidget *widget);

// How a fresh copy of the test binary runs: with or without the QApplication, and with these variables set.
struct FreshProcess {
    bool application = true;
    std::vector<std::pair<std::string, std::string>> environment;
};
// Runs the body in a copy of this test binary that runs only the current test; the test fails unless that
// copy ends without a failure.
void RunInFreshProcess(const FreshProcess &how, const std::function<void()> &body);
// The same in a copy that makes no QApplication.
void RunWithoutApplication(const std::function<void()> &body);
// True in such a copy: the test main makes no application object then.
bool WithoutApplication();

}  // namespace ql::ui_testing
