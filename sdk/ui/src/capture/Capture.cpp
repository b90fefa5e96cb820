// Frame sources and the QR detector over zbar.
#include "ui/capture/Capture.h"

#include <quillon/ui/Camera.h>

#include <dispatch/dispatch_queue.h>

#include <zbar.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace quillon::ui::capture {
namespace {

class ImageFileSource final : public FrameSource {
public:
    ImageFileSource(const QStringList &files, std::chrono::milliseconds period) : period_(period) {
        for (const QString &file : files) {
            QImage image(file);
            if (!image.isNull()) frames_.push_back(image.convertToFormat(QImage::Format_Grayscale8));
        }
    }

    std::optional<QImage> nextFrame() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (frames_.empty()) return std::nullopt;
        if (offered_) changed_.wait_until(lock, *offered_ + period_, [&] { return interrupted_; });
        if (interrupted_) return std::nullopt;
        offered_ = std::chrono::steady_clock::now();
        const QImage frame = frames_[next_];
        next_ = (next_ + 1) % frames_.size();
        return frame;
    }

    void interrupt() override {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
        changed_.notify_all();
    }

private:
    const std::chrono::milliseconds period_;
    std::vector<QImage> frames_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool interrupted_ = false;
    size_t next_ = 0;
    std::optional<std::chrono::steady_clock::time_point> offered_;
};

}  // namespace

std::unique_ptr<FrameSource> makeImageFileSource(const QStringList &files, std::chrono::milliseconds period) {
    return std::make_unique<ImageFileSource>(files, period);
}

struct QRCodeDetector::Scanner {
    Scanner() : scanner(zbar::zbar_image_scanner_create()) {
        // Every symbology off, then QR codes alone on: the output is limited to them.
        zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
        zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    }
    ~Scanner() { zbar::zbar_image_scanner_destroy(scanner); }
    zbar::zbar_image_scanner_t *scanner;
};

QRCodeDetector::QRCodeDetector() : scanner_(std::make_unique<Scanner>()) {}
QRCodeDetector::~QRCodeDetector() = default;

std::vector<MachineReadableCodeObject> QRCodeDetector::detect(const QImage &frame) {
    const QImage grey =
        frame.format() == QImage::Format_Grayscale8 ? frame : frame.convertToFormat(QImage::Format_Grayscale8);
    std::vector<MachineReadableCodeObject> found;
    if (grey.isNull()) return found;
    // zbar wants the rows packed; QImage pads each to four bytes.
    const auto width = static_cast<unsigned>(grey.width());
    const auto height = static_cast<unsigned>(grey.height());
    std::vector<unsigned char> packed(size_t{width} * height);
    for (unsigned y = 0; y < height; ++y) std::memcpy(&packed[size_t{y} * width], grey.constScanLine(int(y)), width);

    zbar::zbar_image_t *image = zbar::zbar_image_create();
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, width, height);
    zbar::zbar_image_set_data(image, packed.data(), packed.size(), nullptr);
    if (zbar::zbar_scan_image(scanner_->scanner, image) > 0) {
        for (const zbar::zbar_symbol_t *symbol = zbar::zbar_image_first_symbol(image); symbol;
             symbol = zbar::zbar_symbol_next(symbol)) {
            if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) continue;
            found.push_back(MachineReadableCodeObject{
                kMetadataObjectTypeQRCode,
                std::string(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol))});
        }
    }
    zbar::zbar_image_destroy(image);
    return found;
}

}  // namespace quillon::ui::capture

// The camera stack ----------------------------------------------------------------------------------------

namespace quillon::ui::capture {
namespace {

class ZbarVideoSource final : public FrameSource {
public:
    explicit ZbarVideoSource(zbar::zbar_video_t *video) : video_(video) {}
    ~ZbarVideoSource() override {
        zbar::zbar_video_enable(video_, 0);
        zbar::zbar_video_destroy(video_);
    }
    std::optional<QImage> nextFrame() override {
        if (interrupted_) return std::nullopt;
        zbar::zbar_image_t *raw = zbar::zbar_video_next_image(video_);
        if (!raw || interrupted_) {
            if (raw) zbar::zbar_image_destroy(raw);
            return std::nullopt;
        }
        zbar::zbar_image_t *grey = zbar::zbar_image_convert(raw, zbar_fourcc('Y', '8', '0', '0'));
        zbar::zbar_image_destroy(raw);
        if (!grey) return std::nullopt;
        const int width = int(zbar::zbar_image_get_width(grey)), height = int(zbar::zbar_image_get_height(grey));
        QImage frame(width, height, QImage::Format_Grayscale8);
        const auto *data = static_cast<const unsigned char *>(zbar::zbar_image_get_data(grey));
        for (int y = 0; y < height; ++y) std::memcpy(frame.scanLine(y), data + size_t(y) * width, size_t(width));
        zbar::zbar_image_destroy(grey);
        return frame;
    }
    // zbar's read waits for the next frame of a working camera, which comes within a frame's time.
    void interrupt() override { interrupted_ = true; }

private:
    zbar::zbar_video_t *video_;
    std::atomic<bool> interrupted_{false};
};

std::unique_ptr<FrameSource> OpenVideo(const std::string &node) {
    zbar::zbar_video_t *video = zbar::zbar_video_create();
    if (!video) return nullptr;
    if (zbar::zbar_video_open(video, node.c_str()) != 0 ||
        zbar::zbar_video_init(video, zbar_fourcc('Y', '8', '0', '0')) != 0 || zbar::zbar_video_enable(video, 1) != 0) {
        zbar::zbar_video_destroy(video);
        return nullptr;
    }
    return std::make_unique<ZbarVideoSource>(video);
}

std::vector<std::string> VideoNodes() {
    std::vector<std::string> nodes;
    for (int i = 0; i < 64; ++i) {
        const std::string node = "/dev/video" + std::to_string(i);
        if (::access(node.c_str(), F_OK) == 0) nodes.push_back(node);
    }
    return nodes;
}

class V4L2Camera final : public Camera {
public:
    AuthorizationStatus authorizationStatus() override {
        const std::vector<std::string> nodes = VideoNodes();
        // Without a device there is nothing to refuse: discovery then finds no camera.
        if (nodes.empty()) return AuthorizationStatus::authorized;
        const int fd = ::open(nodes.front().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return AuthorizationStatus::authorized;
        }
        return errno == EACCES ? AuthorizationStatus::denied : AuthorizationStatus::authorized;
    }
    void requestAccess(std::function<void(bool)> answer) override {
        const bool granted = authorizationStatus() == AuthorizationStatus::authorized;
        std::thread([answer = std::move(answer), granted] { answer(granted); }).detach();
    }
    std::vector<CaptureDevice> discoverBackWideAngleCameras() override {
        for (const std::string &node : VideoNodes()) {
            if (!OpenVideo(node)) continue;
            return {CaptureDevice{node, [node] { return OpenVideo(node); }}};
        }
        return {};
    }
};

class ImageFileCamera final : public Camera {
public:
    explicit ImageFileCamera(QStringList files) : files_(std::move(files)) {}
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::authorized; }
    void requestAccess(std::function<void(bool)> answer) override { answer(true); }
    std::vector<CaptureDevice> discoverBackWideAngleCameras() override {
        return {CaptureDevice{"image-files", [files = files_] { return makeImageFileSource(files); }}};
    }

private:
    QStringList files_;
};

std::mutex overrideMutex;
std::shared_ptr<Camera> &Override() {
    static auto *camera = new std::shared_ptr<Camera>();
    return *camera;
}

}  // namespace

std::shared_ptr<Camera> makeV4L2Camera() { return std::make_shared<V4L2Camera>(); }
std::shared_ptr<Camera> makeImageFileCamera(const QStringList &files) {
    return std::make_shared<ImageFileCamera>(files);
}

void setSourceOverride(std::shared_ptr<Camera> camera) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    Override() = std::move(camera);
}

std::shared_ptr<Camera> currentCamera() {
    std::lock_guard<std::mutex> lock(overrideMutex);
    return Override() ? Override() : makeV4L2Camera();
}

}  // namespace quillon::ui::capture

namespace quillon::ui {

void useImageFileCamera(const QStringList &files) { capture::setSourceOverride(capture::makeImageFileCamera(files)); }
void useV4L2Camera() { capture::setSourceOverride(nullptr); }

}  // namespace quillon::ui

namespace quillon::ui::capture {

// The capture session -------------------------------------------------------------------------------------

struct CaptureSession::Shared {
    std::mutex mutex;
    bool running = false;
    unsigned generation = 0;  // grows at each stop: what was posted before it is not delivered
    Delegate delegate;
    std::function<void(const QImage &)> frameObserver;
    std::shared_ptr<FrameSource> source;
    std::thread::id startThread, stopThread;
};

CaptureSession::CaptureSession() : shared_(std::make_shared<Shared>()) {}

CaptureSession::~CaptureSession() { stopRunning(); }

void CaptureSession::addInput(CaptureDevice device) { input_ = std::move(device); }

void CaptureSession::addOutput(Delegate delegate) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->delegate = std::move(delegate);
}

void CaptureSession::setFrameObserver(std::function<void(const QImage &)> observer) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->frameObserver = std::move(observer);
}

void CaptureSession::startRunning() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->startThread = std::this_thread::get_id();
    if (shared_->running || !input_) return;
    std::shared_ptr<FrameSource> source(input_->open ? input_->open() : nullptr);
    if (!source) return;
    shared_->running = true;
    shared_->source = source;
    const unsigned generation = shared_->generation;
    thread_ = std::thread([this, source, generation] { capture(*source, generation); });
}

void CaptureSession::stopRunning() {
    std::shared_ptr<FrameSource> source;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopThread = std::this_thread::get_id();
        shared_->running = false;
        ++shared_->generation;
        source = std::move(shared_->source);
    }
    if (source) source->interrupt();
    if (thread_.joinable()) thread_.join();
}

bool CaptureSession::isRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->running;
}

std::thread::id CaptureSession::startThread() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->startThread;
}

std::thread::id CaptureSession::stopThread() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->stopThread;
}

void CaptureSession::deliver(std::vector<MachineReadableCodeObject> objects) {
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->running) return;
        generation = shared_->generation;
    }
    DispatchQueue::main().async([weak = std::weak_ptr<Shared>(shared_), generation, objects = std::move(objects)] {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        Delegate delegate;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->running || shared->generation != generation) return;
            delegate = shared->delegate;
        }
        if (delegate) delegate(objects);
    });
}

void CaptureSession::capture(FrameSource &source, unsigned generation) {
    QRCodeDetector detector;
    // One preview update waits on the main queue at a time; it shows the latest frame when it runs.
    auto latest = std::make_shared<std::pair<std::mutex, QImage>>();
    auto pending = std::make_shared<std::atomic<bool>>(false);
    while (std::optional<QImage> frame = source.nextFrame()) {
        {
            std::lock_guard<std::mutex> lock(latest->first);
            latest->second = *frame;
        }
        if (!pending->exchange(true)) {
            DispatchQueue::main().async([weak = std::weak_ptr<Shared>(shared_), latest, pending, generation] {
                pending->store(false);
                const std::shared_ptr<Shared> shared = weak.lock();
                if (!shared) return;
                std::function<void(const QImage &)> observer;
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    if (!shared->running || shared->generation != generation) return;
                    observer = shared->frameObserver;
                }
                QImage image;
                {
                    std::lock_guard<std::mutex> lock(latest->first);
                    image = latest->second;
                }
                if (observer) observer(image);
            });
        }
        std::vector<MachineReadableCodeObject> objects = detector.detect(*frame);
        if (!objects.empty()) deliver(std::move(objects));
    }
}

}  // namespace quillon::ui::capture
