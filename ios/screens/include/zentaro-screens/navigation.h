// The navigation stand-in of the engine's screens: a stack of screens under a bar with a back button, the top
// screen's title and one right-hand button of that screen; screens presented modally cover the whole window.
// And the network activity indicator, a busy cursor counted over the operations that run. GUI thread only.
#pragma once

#include <winapi/export.h>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>
#include <map>
#include <utility>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace zentaro::screens {

class ZT_EXPORT NavigationController : public QWidget {
public:
    // The root screen stays at the bottom of the stack; the stack owns every screen pushed.
    explicit NavigationController(QWidget *root, QWidget *parent = nullptr);

    // The nearest navigation controller that holds the screen (or one of its parents); null when none does.
    static NavigationController *of(QWidget *screen);

    // The bar shows the top screen's window title, following its changes.
    void pushViewController(QWidget *screen);
    // Removes the top screen (never the root) and deletes it once control returns to the event loop.
    void popViewController();
    QWidget *topViewController() const;
    int depth() const;

    // The bar's right-hand button while that screen is on top (a second call replaces the first).
    void setRightBarButton(QWidget *screen, const QString &text, std::function<void()> action);

    // The screen covers the whole controller until it is dismissed (then deleted, as a popped screen).
    void presentModalViewController(QWidget *screen);
    void dismissModalViewController();
    QWidget *modalViewController() const { return modal_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refreshBar();

    QWidget *bar_;
    QPushButton *back_;
    QLabel *title_;
    QPushButton *right_;
    QStackedWidget *stack_;
    QWidget *modal_ = nullptr;
    // The right-hand button of each screen on the stack.
    std::map<QWidget *, std::pair<QString, std::function<void()>>> rights_;
};

// The network activity indicator: each true adds one running operation, each false ends one; a busy cursor
// shows while any runs.
ZT_EXPORT void setNetworkActivityIndicatorVisible(bool visible);
ZT_EXPORT int networkActivityCount();

// Shows the indicator for its lifetime.
class NetworkActivity {
public:
    NetworkActivity() { setNetworkActivityIndicatorVisible(true); }
    ~NetworkActivity() { setNetworkActivityIndicatorVisible(false); }
    NetworkActivity(const NetworkActivity &) = delete;
    NetworkActivity &operator=(const NetworkActivity &) = delete;
};

}  // namespace zentaro::screens
