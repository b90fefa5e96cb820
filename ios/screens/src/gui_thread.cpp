#include "gui_thread.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zentaro::screens {
namespace {

// The application object when it is a GUI one; dialogs need no less.
QCoreApplication *guiApplication() {
    QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && app->inherits("QApplication") ? app : nullptr;
}

// Work handed to the GUI thread, and whether Qt is done with it.
struct Job {
    explicit Job(std::function<void()> work) : work(std::move(work)) {}
    std::function<void()> work;
    std::mutex lock;
    std::condition_variable ended;
    bool over = false;
};

// Everything a sender writes before posting is ordered before the GUI thread reads it by this lock, which
// the sender holds while Qt copies the call and the GUI thread takes before it reads the copy. Qt orders its
// queue with primitives of its own that tools checking threads cannot see; a lock of ours they can.
// Recursive, since the sender's moved-from copies of a call are destroyed while it holds it.
std::recursive_mutex &handOver() {
    static std::recursive_mutex lock;
    return lock;
}

void receiveHandOver() { std::lock_guard<std::recursive_mutex> ordered(handOver()); }

// Qt's copy of the call. Qt destroys it once it has run, or unrun when the application goes away first; either
// way the job is over, so a waiting sender never waits for work that will not come.
class Delivery {
public:
    explicit Delivery(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    Delivery(Delivery &&) = default;
    Delivery &operator=(Delivery &&) = delete;
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;

    ~Delivery() {
        receiveHandOver();
        if (!job_) return;
        {
            std::lock_guard<std::mutex> locked(job_->lock);
            job_->over = true;
        }
        job_->ended.notify_all();
    }

    void operator()() {
        receiveHandOver();
        std::function<void()> work = std::move(job_->work);
        if (work) work();
    }

private:
    std::shared_ptr<Job> job_;
};

void post(QCoreApplication *app, std::shared_ptr<Job> job) {
    std::lock_guard<std::recursive_mutex> ordered(handOver());
    QMetaObject::invokeMethod(app, Delivery(std::move(job)), Qt::QueuedConnection);
}

bool onGuiThread(const QCoreApplication *app) { return QThread::currentThread() == app->thread(); }

}  // namespace

bool runOnGuiThread(const std::function<void()> &work) {
    QCoreApplication *app = guiApplication();
    if (app == nullptr) return false;
    if (onGuiThread(app)) {
        work();
        return true;
    }
    auto job = std::make_shared<Job>(work);
    post(app, job);
    std::unique_lock<std::mutex> waiting(job->lock);
    job->ended.wait(waiting, [&job] { return job->over; });
    return true;
}

bool postToGuiThread(std::function<void()> work) {
    QCoreApplication *app = guiApplication();
    if (app == nullptr) return false;
    if (onGuiThread(app))
        work();
    else
        post(app, std::make_shared<Job>(std::move(work)));
    return true;
}

}  // namespace zentaro::screens
