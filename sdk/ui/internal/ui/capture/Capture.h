// The part of a camera stack that the QR scanner needs, over zbar: where frames come from (the V4L2
// device, or a stand-in a host or a test chooses) and the QR-only detector that turns a frame into
// machine-readable code objects. Nothing here touches widgets; frames are read and scanned off the GUI thread.
#pragma once

#include <QtCore/QStringList>
#include <QtGui/QImage>

#include <chrono>
#include <memory>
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

}  // namespace quillon::ui::capture
