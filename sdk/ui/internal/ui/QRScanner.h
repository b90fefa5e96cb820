// The QR scanner screen and the scanning service that presents it. The camera is configured, started and
// stopped on the scanner's own serial queue; everything that touches widgets runs on the main queue.
#pragma once

#include "ui/Feedback.h"
#include "ui/Screens.h"
#include "ui/capture/Capture.h"

#include <dispatch/dispatch_queue.h>
#include <quillon/Quillon.h>
#include <quillon/Result.h>
#include <quillon/VessaError.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

class QLabel;

namespace quillon::ui {

class View;

enum class SessionSetupResult { success, notAuthorized, configurationFailed };

enum class VideoOrientation { portrait, portraitUpsideDown, landscapeRight, landscapeLeft };
// How the device is held. Qt's screen orientation has no face-up or face-down: those come from hosts or tests.
enum class DeviceOrientation { unknown, portrait, portraitUpsideDown, landscapeLeft, landscapeRight, faceUp, faceDown };

// The interface's orientation to the video's of the same name; an undetermined one gives portrait.
VideoOrientation videoOrientation(Qt::ScreenOrientation interface);
// A device turned left shows the video turned right, and the reverse; flat or unknown gives none.
std::optional<VideoOrientation> videoOrientation(DeviceOrientation device);
DeviceOrientation deviceOrientation(Qt::ScreenOrientation screen);

// What the message band shows: an error with its text, or the normal message.
struct QRScannerState {
    std::optional<QString> error;  // none: normal
    static QRScannerState normal() { return {}; }
    static QRScannerState makeError(QString text) { return {std::move(text)}; }
    bool operator==(const QRScannerState &) const = default;
};

// The scanner's time: a monotonic clock for the recognition pause, and a timer that brings the normal message
// back. Tests inject their own so that nothing waits on the real clock.
struct ScannerTime {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Runs the work on the main thread after the pause, unless the context is gone by then.
    std::function<void(QObject *context, std::chrono::milliseconds pause, std::function<void()> work)> after;
    static ScannerTime real();
};

class QRScannerViewController : public Screen {
public:
    static constexpr double kScanningFrequency = 1.5;  // seconds between two recognitions

    explicit QRScannerViewController(ScannerTime time = ScannerTime::real(), QWidget *parent = nullptr);
    ~QRScannerViewController() override;

    // Called on the main thread with the recognised text; true accepts the code and stops the camera.
    std::function<bool(QRScannerViewController &, const QString &)> recognizeActionHandler;
    // Called on the main thread when the user taps "Закрыть".
    std::function<void()> cancelActionHandler;
    std::optional<QString> normalMessage;

    // From any thread: the value is kept under a lock, the view work runs on the main queue. An error
    // shows its text with one error feedback and the normal message 1.0 s later; the state keeps the error.
    QRScannerState state() const;
    void setState(QRScannerState state);

    // Kept from the platform whose home indicator it hides; nothing to hide here.
    bool prefersHomeIndicatorAutoHidden() const { return true; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;
    // The metadata output's delegate, on the main queue.
    void metadataOutput(const std::vector<capture::MachineReadableCodeObject> &objects);
    void cancel();
    // The preview's video orientation: from the interface once configured, then from the device as it
    // turns (Qt's screen orientation, or what a host passes); none before the session is configured.
    void updateOrientation(DeviceOrientation device);
    std::optional<VideoOrientation> videoOrientation() const { return videoOrientation_; }

    // For hosts' tests and scripted users.
    SessionSetupResult setupResult() const { return setupResult_.load(); }
    const NotificationFeedbackGenerator &feedbackGenerator() const { return feedbackGenerator_; }
    capture::CaptureSession &captureSession() { return captureSession_; }
    const DispatchQueue &sessionQueue() const { return sessionQueue_; }
    QLabel *messageLabel() const { return messageLabel_; }
    QWidget *videoPreviewView() const;

private:
    class Preview;
    void configureVideoSession();
    // Queues the work on the session queue; it runs only while the screen exists, and the screen's
    // destruction waits for a block that is running.
    void onSessionQueue(std::function<void()> work);
    // Only from success, and only once.
    void recordSetupFailure(SessionSetupResult result);
    void show(const QRScannerState &state);
    void setInitialOrientation();

    ScannerTime time_;
    std::shared_ptr<capture::Camera> camera_;
    QLabel *messageLabel_;
    View *overlayView_;
    Preview *videoPreviewView_;
    capture::CaptureSession captureSession_;
    NotificationFeedbackGenerator feedbackGenerator_;
    DispatchQueue sessionQueue_{"Scanning Queue"};
    std::atomic<SessionSetupResult> setupResult_{SessionSetupResult::success};
    std::chrono::steady_clock::time_point lastScanningDate_;
    bool recognized_ = false;  // a code was accepted: no other is offered
    mutable std::mutex stateMutex_;
    QRScannerState state_;
    std::optional<VideoOrientation> videoOrientation_;  // the preview layer's connection, once there is one
    // Blocks on the main queue and the session queue hold this, not the screen, which may be gone by then.
    std::shared_ptr<QPointer<QRScannerViewController>> self_;
    struct Guard {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
};

// Reads one QR payload of type T from the camera over the given screen.
class ScanningService {
public:
    template <VessaQRCodeType T>
    static void scanQR(Screen *on, std::function<void(Result<T>)> callback);
    // For tests: the time of the scanners presented from now on; none puts the real time back.
    static void setTimeOverride(std::optional<ScannerTime> time);
};

namespace detail {
// Presents a scanner that offers each text to `accept` (true: the payload is held and the scanner goes).
// `finish` runs inside the dismissal's completion: true after an acceptance, false after closing.
void PresentScanner(Screen *on, std::function<bool(const QString &)> accept, std::function<void(bool)> finish);
}  // namespace detail

template <VessaQRCodeType T>
void ScanningService::scanQR(Screen *on, std::function<void(Result<T>)> callback) {
    auto payload = std::make_shared<std::optional<T>>();
    detail::PresentScanner(
        on,
        [payload](const QString &text) {
            try {
                const QByteArray utf8 = text.toUtf8();
                *payload = Quillon::analyzeQR<T>(std::string_view(utf8.constData(), size_t(utf8.size())));
                return true;
            } catch (...) {
                // Dropped unlogged: the text of a kInit code carries its key.
                return false;
            }
        },
        [payload, callback = std::move(callback)](bool accepted) {
            if (accepted)
                callback(Result<T>::success(std::move(**payload)));
            else
                callback(Result<T>::failure(std::make_exception_ptr(VessaError::canceled())));
        });
}

}  // namespace quillon::ui
