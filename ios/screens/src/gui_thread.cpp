#include "gui_thread.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace zentaro::screens {

bool runOnGuiThread(const std::function<void()> &work) {
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr || !app->inherits("QApplication")) return false;
    if (QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
    return true;
}

}  // namespace zentaro::screens
