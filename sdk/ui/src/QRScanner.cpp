// The QR scanner screen: authorisation, the capture session on the scanner's own queue, the recognition
// throttle, the message band, and the scanning service that presents the scanner and reads its verdicts.
#include "ui/QRScanner.h"

#include "ui/Factories.h"
#include "ui/Widgets.h"

#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>

namespace quillon::ui {

// The latest frame, filling the view with its aspect kept (cut at the sides that stick out).
class QRScannerViewController::Preview : public QWidget {
public:
    explicit Preview(QWidget *parent) : QWidget(parent), opacity_(new QGraphicsOpacityEffect(this)) {
        setObjectName(QStringLiteral("videoPreviewView"));
        opacity_->setOpacity(0);
        setGraphicsEffect(opacity_);
    }
    void setFrame(const QImage &frame) {
        frame_ = frame;
        update();
    }
    const QImage &frame() const { return frame_; }
    QGraphicsOpacityEffect *opacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent *) override {
        if (frame_.isNull()) return;
        QPainter painter(this);
        const QSize filled = frame_.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        painter.drawImage(QRect(QPoint((width() - filled.width()) / 2, (height() - filled.height()) / 2), filled),
                          frame_);
    }

private:
    QGraphicsOpacityEffect *opacity_;
    QImage frame_;
};

VideoOrientation videoOrientation(Qt::ScreenOrientation interface) {
    switch (interface) {
    case Qt::InvertedPortraitOrientation:
        return VideoOrientation::portraitUpsideDown;
    case Qt::LandscapeOrientation:
        return VideoOrientation::landscapeRight;
    case Qt::InvertedLandscapeOrientation:
        return VideoOrientation::landscapeLeft;
    case Qt::PortraitOrientation:
    case Qt::PrimaryOrientation:
        break;
    }
    return VideoOrientation::portrait;
}

std::optional<VideoOrientation> videoOrientation(DeviceOrientation device) {
    switch (device) {
    case DeviceOrientation::portrait:
        return VideoOrientation::portrait;
    case DeviceOrientation::portraitUpsideDown:
        return VideoOrientation::portraitUpsideDown;
    case DeviceOrientation::landscapeLeft:
        return VideoOrientation::landscapeRight;
    case DeviceOrientation::landscapeRight:
        return VideoOrientation::landscapeLeft;
    case DeviceOrientation::faceUp:
    case DeviceOrientation::faceDown:
    case DeviceOrientation::unknown:
        break;
    }
    return std::nullopt;
}

DeviceOrientation deviceOrientation(Qt::ScreenOrientation screen) {
    switch (screen) {
    case Qt::PortraitOrientation:
        return DeviceOrientation::portrait;
    case Qt::InvertedPortraitOrientation:
        return DeviceOrientation::portraitUpsideDown;
    // The interface turns against the device: a landscape-right interface is a device turned left.
    case Qt::LandscapeOrientation:
        return DeviceOrientation::landscapeLeft;
    case Qt::InvertedLandscapeOrientation:
        return DeviceOrientation::landscapeRight;
    case Qt::PrimaryOrientation:
        break;
    }
    return DeviceOrientation::unknown;
}

ScannerTime ScannerTime::real() {
    return {&std::chrono::steady_clock::now,
            [](QObject *context, std::chrono::milliseconds pause, std::function<void()> work) {
                QTimer::singleShot(pause, context, std::move(work));
            }};
}

QRScannerViewController::QRScannerViewController(ScannerTime time, QWidget *parent)
    : Screen(parent),
      time_(std::move(time)),
      camera_(capture::currentCamera()),
      self_(std::make_shared<QPointer<QRScannerViewController>>(this)) {
    lastScanningDate_ = time_.now();
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    videoPreviewView_ = new Preview(this);
    overlayView_ = makeScannerOverlayView();
    overlayView_->setObjectName(QStringLiteral("overlayView"));
    overlayView_->setParent(this);
    messageLabel_ = makeScannerMessage(QString());
    messageLabel_->setObjectName(QStringLiteral("messageLabel"));
    messageLabel_->setParent(overlayView_);
    navigationItem().leftItem =
        BarItem{QStringLiteral("Закрыть"), std::nullopt, [this] { cancel(); }, QStringLiteral("closeItem")};
    if (QScreen *screen = QGuiApplication::primaryScreen())
        QObject::connect(screen, &QScreen::orientationChanged, this, [this](Qt::ScreenOrientation orientation) {
            updateOrientation(deviceOrientation(orientation));
        });
    captureSession_.setFrameObserver([self = self_](const QImage &frame) {
        if (*self) (*self)->videoPreviewView_->setFrame(frame);
    });
}

QRScannerViewController::~QRScannerViewController() {
    // The camera closes with the screen; no block still queued reaches it.
    *self_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(guard_->mutex);
        guard_->alive = false;
    }
    captureSession_.stopRunning();
}

QWidget *QRScannerViewController::videoPreviewView() const { return videoPreviewView_; }

void QRScannerViewController::onSessionQueue(std::function<void()> work) {
    sessionQueue_.async([guard = guard_, work = std::move(work)] {
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->alive) work();
    });
}

void QRScannerViewController::viewDidLayoutSubviews() {
    videoPreviewView_->setGeometry(rect());
    const int band = int(height() * 0.2);
    overlayView_->setGeometry(0, height() - band, width(), band);
    messageLabel_->setGeometry(12, 8, std::max(0, width() - 24), std::max(0, band - 16));
}

void QRScannerViewController::recordSetupFailure(SessionSetupResult result) {
    SessionSetupResult expected = SessionSetupResult::success;
    setupResult_.compare_exchange_strong(expected, result);
}

void QRScannerViewController::viewDidLoad() {
    switch (camera_->authorizationStatus()) {
    case capture::AuthorizationStatus::authorized:
        break;
    case capture::AuthorizationStatus::notDetermined: {
        const DispatchQueue queue = sessionQueue_;
        queue.suspend();
        camera_->requestAccess([this, queue, guard = guard_](bool granted) {
            {
                std::lock_guard<std::mutex> lock(guard->mutex);
                if (!granted && guard->alive) recordSetupFailure(SessionSetupResult::notAuthorized);
            }
            queue.resume();
        });
        break;
    }
    case capture::AuthorizationStatus::denied:
    case capture::AuthorizationStatus::restricted:
        recordSetupFailure(SessionSetupResult::notAuthorized);
        break;
    }
    onSessionQueue([this] { configureVideoSession(); });
}

void QRScannerViewController::configureVideoSession() {
    if (setupResult_ != SessionSetupResult::success) return;
    captureSession_.beginConfiguration();
    const std::vector<capture::CaptureDevice> devices = camera_->discoverBackWideAngleCameras();
    const auto endWithError = [&](const char *message) {
        recordSetupFailure(SessionSetupResult::configurationFailed);
        setState(QRScannerState::makeError(QString::fromUtf8(message)));
        captureSession_.commitConfiguration();
    };
    if (devices.empty()) return endWithError("Камера не найдена");
    if (!camera_->makeDeviceInput(devices.front()) || !camera_->canAddInput())
        return endWithError("Ошибка конфигурации камеры");
    captureSession_.addInput(devices.front());
    if (!camera_->canAddOutput()) return endWithError("Ошибка конфигурации камеры");
    captureSession_.addOutput([self = self_](const std::vector<capture::MachineReadableCodeObject> &objects) {
        if (*self) (*self)->metadataOutput(objects);
    });
    setState(QRScannerState::normal());
    DispatchQueue::main().async([self = self_] {
        if (*self) (*self)->setInitialOrientation();
    });
    captureSession_.commitConfiguration();
}

void QRScannerViewController::viewWillAppear(bool animated) {
    feedbackGenerator_.prepare();
    onSessionQueue([self = self_, animated, this] {
        switch (setupResult_.load()) {
        case SessionSetupResult::success:
            captureSession_.startRunning();
            DispatchQueue::main().async([self, animated] {
                if (!*self) return;
                auto *fade = new QPropertyAnimation((*self)->videoPreviewView_->opacity(), "opacity", *self);
                fade->setDuration(animated ? 700 : 0);
                fade->setEndValue(1.0);
                fade->start(QAbstractAnimation::DeleteWhenStopped);
            });
            break;
        case SessionSetupResult::notAuthorized:
            setState(QRScannerState::makeError(QStringLiteral("Нет доступа к камере")));
            break;
        case SessionSetupResult::configurationFailed:
            setState(QRScannerState::makeError(QStringLiteral("Ошибка конфигурации камеры")));
            break;
        }
    });
}

void QRScannerViewController::viewWillDisappear(bool) {
    onSessionQueue([this] {
        if (setupResult_ == SessionSetupResult::success) captureSession_.stopRunning();
    });
}

void QRScannerViewController::metadataOutput(const std::vector<capture::MachineReadableCodeObject> &objects) {
    // The stop after an acceptance runs on the session queue; frames already on their way must not offer the
    // code again, whose payload (a kInit code's key among it) the first acceptance holds.
    if (recognized_) return;
    const auto now = time_.now();
    const double elapsed = std::abs(std::chrono::duration<double>(now - lastScanningDate_).count());
    if (!(elapsed > kScanningFrequency)) return;
    lastScanningDate_ = now;
    if (objects.empty()) return;
    const capture::MachineReadableCodeObject &first = objects.front();
    if (first.type != capture::kMetadataObjectTypeQRCode || !first.stringValue) return;
    if (!recognizeActionHandler) return;
    if (recognizeActionHandler(*this, QString::fromStdString(*first.stringValue))) {
        recognized_ = true;
        onSessionQueue([this] { captureSession_.stopRunning(); });
    }
}

void QRScannerViewController::setInitialOrientation() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    videoOrientation_ = ui::videoOrientation(screen ? screen->orientation() : Qt::PrimaryOrientation);
}

void QRScannerViewController::updateOrientation(DeviceOrientation device) {
    if (!videoOrientation_) return;
    if (const std::optional<VideoOrientation> video = ui::videoOrientation(device)) videoOrientation_ = video;
}

void QRScannerViewController::cancel() {
    if (cancelActionHandler) cancelActionHandler();
}

QRScannerState QRScannerViewController::state() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

void QRScannerViewController::setState(QRScannerState state) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = state;
    }
    DispatchQueue::main().async([self = self_, state = std::move(state)] {
        if (*self) (*self)->show(state);
    });
}

void QRScannerViewController::show(const QRScannerState &state) {
    if (!state.error) {
        messageLabel_->setText(normalMessage.value_or(QString()));
        return;
    }
    feedbackGenerator_.notificationOccurred(NotificationFeedbackGenerator::FeedbackType::error);
    messageLabel_->setText(*state.error);
    time_.after(this, std::chrono::seconds(1), [self = self_] {
        DispatchQueue::main().async([self] {
            if (*self) (*self)->show(QRScannerState::normal());
        });
    });
}

namespace {
std::mutex timeOverrideMutex;
std::optional<ScannerTime> &TimeOverride() {
    static auto *time = new std::optional<ScannerTime>();
    return *time;
}
}  // namespace

void ScanningService::setTimeOverride(std::optional<ScannerTime> time) {
    std::lock_guard<std::mutex> lock(timeOverrideMutex);
    TimeOverride() = std::move(time);
}

namespace detail {

void PresentScanner(Screen *on, std::function<bool(const QString &)> accept, std::function<void(bool)> finish) {
    QPointer<Screen> presenter(on);
    DispatchQueue::main().async([presenter, accept = std::move(accept), finish = std::move(finish)] {
        if (!presenter) return;
        auto *scanner = new QRScannerViewController([] {
            std::lock_guard<std::mutex> lock(timeOverrideMutex);
            return TimeOverride().value_or(ScannerTime::real());
        }());
        NavigationController *navigation = makeCameraNC(scanner);
        QPointer<NavigationController> holder(navigation);
        scanner->normalMessage = QStringLiteral("Наведите камеру на QR-код");
        scanner->cancelActionHandler = [holder, finish] {
            if (holder) holder->dismiss(true, [finish] { finish(false); });
        };
        scanner->recognizeActionHandler = [holder, accept, finish](QRScannerViewController &scanner,
                                                                   const QString &text) {
            if (!accept(text)) {
                scanner.setState(QRScannerState::makeError(QStringLiteral("QR-код не может быть использован")));
                return false;
            }
            if (holder) holder->dismiss(true, [finish] { finish(true); });
            return true;
        };
        presenter->present(navigation, true);
    });
}

}  // namespace detail
}  // namespace quillon::ui
