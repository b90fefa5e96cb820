#include "qr_image.h"

#include <qrencode.h>

#include <QtGui/QPainter>

namespace ql::ui_testing {

QImage encodeQR(const std::string &text) {
    QRcode *code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (!code) return {};
    constexpr int kScale = 4, kQuiet = 4;
    const int side = (code->width + 2 * kQuiet) * kScale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + kQuiet) * kScale, (y + kQuiet) * kScale, kScale, kScale, Qt::black);
    QRcode_free(code);
    return image;
}

bool saveQR(const std::string &text, const QString &path) {
    const QImage image = encodeQR(text);
    return !image.isNull() && image.save(path, "PNG");
}

}  // namespace ql::ui_testing
