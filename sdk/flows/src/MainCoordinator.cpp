// The SDK's window over the host's, its show and hide animations, and the one flow that holds it at a time.
#include "flows/MainCoordinator.h"

#include "flows/PasswordsService.h"
#include "ui/MainQueue.h"
#include "ui/PullUp.h"

#include <dispatch/dispatch_queue.h>
#include <logging/Logger.h>
#include <quillon/VessaUsersManager.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariantAnimation>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>

#include <utility>

namespace quillon::flows {
namespace {

// Touched only on the GUI thread. Never destroyed: the window outlives every flow, as the process's own.
struct State {
    State()
        : window(new ui::WindowHost()),
          root(new ui::OverlayViewController()),
          opacityEffect(new QGraphicsOpacityEffect(root)) {
        window->setObjectName(QStringLiteral("sdkWindow"));
        window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        root->setModalPresentationStyle(ui::PresentationStyle::fullScreen);
        root->setGraphicsEffect(opacityEffect);
        window->setRootScreen(root);
    }

    ui::WindowHost *window;
    ui::OverlayViewController *root;
    QGraphicsOpacityEffect *opacityEffect;
    QPointer<QWidget> appWindow;
    Coordinator::Registry child;
    double opacity = 1;
    double scale = 1;
    bool flowRunning = false;  // from an entry's show until its hide has completed
    QPointer<QVariantAnimation> motion;
    std::function<void()> motionCompletion;  // run when the motion ends, also when a newer one cuts it short
};

State &state() {
    static auto *shared = new State();
    return *shared;
}

// The root at that opacity and that scale about the window's centre.
void Apply(State &s, double opacity, double scale) {
    s.opacity = opacity;
    s.scale = scale;
    s.opacityEffect->setOpacity(opacity);
    // An effect at full opacity would still paint the root through an offscreen pass.
    s.opacityEffect->setEnabled(opacity < 1);
    const QRect full = s.window->rect();
    const QSize scaled(qRound(full.width() * scale), qRound(full.height() * scale));
    QRect placed(QPoint(), scaled);
    placed.moveCenter(full.center());
    s.root->setGeometry(scale == 1 ? full : placed);
}

void Animate(State &s, double opacity, double scale, std::function<void()> completion) {
    if (s.motion) {
        // Cut short: the earlier caller still hears that its motion is over.
        s.motion->stop();
        delete s.motion;
        if (std::function<void()> earlier = std::exchange(s.motionCompletion, nullptr)) earlier();
    }
    const double fromOpacity = s.opacity, fromScale = s.scale;
    auto *motion = new QVariantAnimation(s.window);
    motion->setDuration(MainCoordinator::kAnimationMilliseconds);
    motion->setStartValue(0.0);
    motion->setEndValue(1.0);
    QObject::connect(motion, &QVariantAnimation::valueChanged, s.window,
                     [&s, fromOpacity, fromScale, opacity, scale](const QVariant &value) {
                         const double t = value.toDouble();
                         Apply(s, fromOpacity + (opacity - fromOpacity) * t, fromScale + (scale - fromScale) * t);
                     });
    QObject::connect(motion, &QVariantAnimation::finished, s.window, [&s, motion, opacity, scale] {
        Apply(s, opacity, scale);
        if (s.motion == motion) s.motion = nullptr;
        motion->deleteLater();
        if (std::function<void()> done = std::exchange(s.motionCompletion, nullptr)) done();
    });
    s.motion = motion;
    s.motionCompletion = std::move(completion);
    motion->start();
}

// The host window to cover: the active one, or while the activation that the last hide gave back is still on
// its way (a host that starts its next flow from the callback of the last), that host window.
QWidget *HostWindow(State &s) {
    QWidget *key = QApplication::activeWindow();
    if (key != nullptr && key != s.window) return key;
    if (s.appWindow && s.appWindow->isVisible()) return s.appWindow;
    return key;
}

// Lays the window over the active host window and fades it in; false, showing nothing, when there is none.
bool Show(std::function<void()> completion) {
    State &s = state();
    QWidget *key = HostWindow(s);
    if (key == nullptr) return false;
    // The window itself is no host window to give the key status back to.
    if (key != s.window) s.appWindow = key;
    s.window->setGeometry(key->geometry());
    s.window->show();
    s.window->activateWindow();
    Apply(s, 0, MainCoordinator::kHiddenScale);
    Animate(s, 1, 1, std::move(completion));
    return true;
}

void Refused(const char *why) { Logger::error(Logger::common(), std::string("The SDK window is not shown: ") + why); }

}  // namespace

void MainCoordinator::showUI(std::function<void()> completion) {
    ui::ensureMainExecutor();
    DispatchQueue::main().async([completion = std::move(completion)]() mutable { Show(std::move(completion)); });
}

void MainCoordinator::hideUI(std::function<void()> completion) {
    ui::ensureMainExecutor();
    DispatchQueue::main().async([completion = std::move(completion)]() mutable {
        State &s = state();
        Animate(s, 0, kHiddenScale, [completion = std::move(completion)] {
            State &s = state();
            if (s.appWindow) {
                s.appWindow->show();
                s.appWindow->activateWindow();
            }
            s.window->hide();
            if (completion) completion();
        });
    });
}

ui::WindowHost *MainCoordinator::sdkWindow() { return state().window; }
ui::OverlayViewController *MainCoordinator::rootViewController() { return state().root; }
ui::Screen *MainCoordinator::rootScreen() { return state().root; }
QWidget *MainCoordinator::appWindow() { return state().appWindow; }
Coordinator::Registry &MainCoordinator::child() { return state().child; }
double MainCoordinator::rootOpacity() { return state().opacity; }
double MainCoordinator::rootScale() { return state().scale; }

void MainCoordinator::open(std::function<void()> begin, std::function<void()> refuse) {
    // Without a widget application there is no GUI thread to queue on and no window to cover.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        Refused("the application has no widgets");
        refuse();
        return;
    }
    ui::ensureMainExecutor();
    DispatchQueue::main().async([begin = std::move(begin), refuse = std::move(refuse)]() mutable {
        State &s = state();
        // One window and one registry: a second flow would hide under the first and end the wrong one.
        if (s.flowRunning) {
            Refused("another flow is running");
            refuse();
            return;
        }
        if (HostWindow(s) == nullptr) {
            Refused("the application has no active window");
            refuse();
            return;
        }
        s.flowRunning = true;
        Show(std::move(begin));
    });
}

void MainCoordinator::close(std::type_index key, std::function<void()> resolve) {
    hideUI([key, resolve = std::move(resolve)] {
        resolve();
        State &s = state();
        s.child.erase(key);
        s.flowRunning = false;
    });
}

Future<Empty> MainCoordinator::submitPassword(const VessaUser &user) {
    Promise<Empty> promise;
    if (user.isReadyToSign()) {
        promise.resolve({});
        return promise;
    }
    open(
        [promise, user] {
            PasswordsService::requestPassword(user, rootScreen(), [promise](Result<Empty> answer) {
                close(Coordinator::identifier<PasswordsService>(),
                      [promise, answer = std::move(answer)] { promise.set(answer); });
            });
        },
        [promise] { promise.reject(std::make_exception_ptr(VessaError::canceled())); });
    return promise;
}

}  // namespace quillon::flows

namespace quillon {

void VessaUsersManager::submitPassword(const VessaUser &user, Callback<Empty> callback) {
    flows::deliver(flows::MainCoordinator::submitPassword(user), std::move(callback));
}

}  // namespace quillon
