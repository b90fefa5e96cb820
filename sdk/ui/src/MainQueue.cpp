// The Qt executor of the main queue and its installation with the application object.
#include "ui/MainQueue.h"

#include <dispatch/dispatch_queue.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>

#include <memory>
#include <mutex>

namespace quillon::ui {
namespace {

class QtExecutor final : public DispatchQueue::MainExecutor {
public:
    // Posting and removal are serialised by the queue's lock, and removal happens while the application
    // object still exists, so the instance is valid here.
    void post(std::function<void()> turn) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(turn), Qt::QueuedConnection);
    }

    bool isLoopThread() const override {
        const QCoreApplication *app = QCoreApplication::instance();
        return app != nullptr && QThread::currentThread() == app->thread();
    }
};

std::mutex installMutex;
bool installed = false;

void removeExecutor() {
    std::lock_guard lock(installMutex);
    DispatchQueue::setMainExecutor(nullptr);
    installed = false;
}

}  // namespace

void ensureMainExecutor() {
    std::lock_guard lock(installMutex);
    if (installed || QCoreApplication::instance() == nullptr) return;
    DispatchQueue::setMainExecutor(std::make_shared<QtExecutor>());
    // Post routines run once, as the application object is destroyed; each one installed gets its own.
    qAddPostRoutine(removeExecutor);
    installed = true;
}

}  // namespace quillon::ui

// Every application object made after the library is loaded installs the executor as it starts.
static void quillonUiStartup() { quillon::ui::ensureMainExecutor(); }
Q_COREAPP_STARTUP_FUNCTION(quillonUiStartup)
