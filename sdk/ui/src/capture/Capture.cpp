// Frame sources and the QR detector over zbar.
#include "ui/capture/Capture.h"

#include <zbar.h>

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
    const QImage grey = frame.format() == QImage::Format_Grayscale8 ? frame
                                                                    : frame.convertToFormat(QImage::Format_Grayscale8);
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
