// The SDK's own resources and drawn images: the framework's bundle (the library's compiled-in resources
// under ":/quillon/"), image and colour assets by name, colours from hexadecimal text, and the stretchable
// rounded backgrounds of the buttons. Nothing here caches: each call asks the bundle again.
#pragma once

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <cstddef>
#include <optional>
#include <string_view>

class QPainter;
class QRect;

namespace quillon::ui {

// The folder that holds the SDK's assets: "colors.tsv" (name, hexadecimal value, alpha per line) and one
// "<name>.png" per image.
struct Bundle {
    QString root;
    static Bundle framework();
    QString path(const QString &file) const { return root + file; }
};

// The image asset of that name, or absent.
std::optional<QImage> imageNamed(const QString &name);

// "#RRGGBB" with blanks and any number of "#" around: six characters left, scanned as one hexadecimal
// number after an optional "0x"; alpha 1.
std::optional<QColor> colorFromHex(std::string_view text);

// The colour asset of that name with its own alpha on system version 11 and later; before that the
// fall-back text with the given alpha.
std::optional<QColor> colorNamed(const QString &name, std::string_view fallback, double alpha);

// The corners of a rectangle to round.
enum RectCorner : unsigned { topLeft = 1, topRight = 2, bottomLeft = 4, bottomRight = 8, allCorners = 15 };

// An image meant to be drawn as a nine-patch: `capInset` points on every side keep their size and the rest
// stretches. A null image is the empty image.
struct StretchableImage {
    QImage image;
    double capInset = 0;
};

// A square of 2 * (borderSize + cornerRadius) + 1 points at the screen's pixel ratio, the chosen corners
// rounded, filled, then stroked inside its outline. Absent without a fill colour; empty for a border or radius
// that is negative, not finite or would make a side over 4096 pixels, since those come from a host's values.
std::optional<StretchableImage> createImage(const std::optional<QColor> &fill, const std::optional<QColor> &border,
                                            double borderSize, unsigned corners, double cornerRadius);

// Draws the image as a nine-patch over the rectangle; an empty image draws nothing.
void drawStretchable(QPainter &painter, const QRect &target, const StretchableImage &image);

namespace testing {
// Another folder stands for the framework's bundle (absent: the compiled-in one again).
void setFrameworkBundleRoot(std::optional<QString> root);
// How many image and colour assets were looked up since the process started.
size_t assetLookups();
}  // namespace testing

}  // namespace quillon::ui
