#include "gui_thread.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace zentaro::screens {
namespace {

// The application object when it is a GUI one; dialogs need no less.
QCoreApplication *guiApplication() {
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && app->inherits("QApplication") ? app : nullptr;
}

bool hop(std::function<void()> work, Qt::ConnectionType connection) {
    QCoreApplication *app = guiApplication();
    if (app == nullptr) return false;
    if (QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(app, std::move(work), connection);
    return true;
}

}  // namespace

bool runOnGuiThread(const std::function<void()> &work) { return hop(work, Qt::BlockingQueuedConnection); }

bool postToGuiThread(std::function<void()> work) { return hop(std::move(work), Qt::QueuedConnection); }

}  // namespace zentaro::screens
