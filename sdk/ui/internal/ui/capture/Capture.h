// The part of a camera stack that the QR scanner needs, over zbar: where frames come from (the V4L2
// device, or a stand-in a host or a test chooses) and the QR-only detector that turns a frame into
// machine-readable code objects. Nothing here touches widgets; frames are read and scanned off the GUI thread.
#pragma once

#include <QtCore/QStringList>
#include <QtGui/QImage>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace quillon::ui::capture {

// A source of Y800 frames (QImage::Format_Grayscale8, one byte of luminance per pixel).
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Blocks until the next frame; none once interrupted, or when the source has nothing to offer.
    virtual std::optional<QImage> nextFrame() = 0;
    // From any thread: the nextFrame() that waits returns none at once, and so do all later ones.
    virtual void interrupt() = 0;
};

// Decodes the files with QImage, turns them to grey and offers them in a loop, one each period (the
// first at once). Files that do not decode are skipped; with none left the source offers nothing.
std::unique_ptr<FrameSource> makeImageFileSource(const QStringList &files,
                                                 std::chrono::milliseconds period = std::chrono::milliseconds(100));

// The type of a QR code's metadata object.
inline constexpr char kMetadataObjectTypeQRCode[] = "org.iso.QRCode";

// What a detector found in a frame. A code whose content is not text has no string value.
struct MachineReadableCodeObject {
    std::string type;
    std::optional<std::string> stringValue;
};

// zbar's image scanner with QR codes alone enabled. One per capture thread: it is not shared.
class QRCodeDetector {
public:
    QRCodeDetector();
    ~QRCodeDetector();
    QRCodeDetector(const QRCodeDetector &) = delete;
    QRCodeDetector &operator=(const QRCodeDetector &) = delete;

    // The codes in the frame, in zbar's order; a frame that is not Y800 is converted first.
    std::vector<MachineReadableCodeObject> detect(const QImage &frame);

private:
    struct Scanner;
    std::unique_ptr<Scanner> scanner_;
};

// Whether this process may use the camera.
enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

// A camera: its name and how a running session opens it. The device stays closed until then.
struct CaptureDevice {
    std::string uniqueID;
    std::function<std::unique_ptr<FrameSource>()> open;
};

// Where the scanner's camera comes from: the V4L2 devices, unless the host or a test set another.
class Camera {
public:
    virtual ~Camera() = default;
    virtual AuthorizationStatus authorizationStatus() = 0;
    // Asks the user; the answer may come on any thread.
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
    // The back wide-angle cameras; empty when there is none.
    virtual std::vector<CaptureDevice> discoverBackWideAngleCameras() = 0;
    // Making the device input from a device, and the session taking the input and the QR output.
    virtual bool makeDeviceInput(const CaptureDevice &) { return true; }
    virtual bool canAddInput() { return true; }
    virtual bool canAddOutput() { return true; }
};

// The V4L2 camera: authorised when the first device node opens for reading and writing, denied when it
// exists and access is refused; the back camera is the first /dev/videoN that zbar's video interface opens.
std::shared_ptr<Camera> makeV4L2Camera();
// An authorised camera whose one device serves the files through makeImageFileSource.
std::shared_ptr<Camera> makeImageFileCamera(const QStringList &files);
// The camera the scanner uses from now on; null goes back to V4L2.
void setSourceOverride(std::shared_ptr<Camera> camera);
std::shared_ptr<Camera> currentCamera();

// A capture session with one device input and one QR metadata output. Configuration, start and stop
// happen on the caller's serial queue; frames are read and scanned on a capture thread of the session's
// own, which stopRunning() joins. The delegate gets the objects on the main queue, and never after a stop.
class CaptureSession {
public:
    using Delegate = std::function<void(const std::vector<MachineReadableCodeObject> &)>;

    CaptureSession();
    ~CaptureSession();
    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;

    void beginConfiguration() { ++configurations_; }
    void commitConfiguration() {}
    // How often a configuration began: the scanner configures once in its life.
    int configurations() const { return configurations_; }
    void addInput(CaptureDevice device);
    void addOutput(Delegate delegate);
    // Called on the main queue with each new frame while running.
    void setFrameObserver(std::function<void(const QImage &)> observer);

    void startRunning();
    void stopRunning();
    bool isRunning() const;
    // The threads the last start and stop ran on.
    std::thread::id startThread() const;
    std::thread::id stopThread() const;

    // Hands objects to the delegate on the main queue as the output does, unless the session has stopped
    // by the time they would arrive. Scripted cameras inject their objects here.
    void deliver(std::vector<MachineReadableCodeObject> objects);

private:
    struct Shared;
    void capture(FrameSource &source, unsigned generation);

    std::atomic<int> configurations_{0};
    std::optional<CaptureDevice> input_;
    std::shared_ptr<Shared> shared_;  // what the main-queue blocks find, if the session is still there
    std::thread thread_;
};

}  // namespace quillon::ui::capture
