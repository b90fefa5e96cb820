// The colour and image utilities over Qt's resource system.
#include "ui/Assets.h"

#include "ui/MainQueue.h"

#include <host/HostEnvironment.h>

#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/qdrawutil.h>

#include <atomic>
#include <cmath>
#include <mutex>

// The compiled-in resources live in a static component too, where nothing else would pull them in.
static void initializeResources() { Q_INIT_RESOURCE(quillon); }

namespace quillon::ui {
namespace {

// The first system version whose colours are the assets.
constexpr int kNamedColorsVersion = 11;
// The largest side, in pixels, of a drawn background.
constexpr double kMaxImageSide = 4096;

std::atomic<size_t> lookups{0};

struct RootOverride {
    std::mutex mutex;
    std::optional<QString> root;
};

RootOverride &rootOverride() {
    static RootOverride value;
    return value;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The colour line of that name in the bundle's table: "name<TAB>#RRGGBB<TAB>alpha".
std::optional<QColor> colorAsset(const QString &name) {
    QFile table(Bundle::framework().path(QStringLiteral("colors.tsv")));
    if (!table.open(QIODevice::ReadOnly)) return std::nullopt;
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().trimmed().split('\t');
        if (fields.size() != 3 || QString::fromUtf8(fields[0]) != name) continue;
        std::optional<QColor> color = colorFromHex(std::string_view(fields[1].constData(), fields[1].size()));
        bool ok = false;
        const double alpha = fields[2].toDouble(&ok);
        if (!color || !ok) return std::nullopt;
        color->setAlphaF(static_cast<float>(alpha));
        return color;
    }
    return std::nullopt;
}

// The outline of the square with the chosen corners rounded.
QPainterPath outline(double side, unsigned corners, double radius) {
    QPainterPath path;
    const double d = 2 * radius;
    const auto round = [&](unsigned corner) { return (corners & corner) != 0 && radius > 0; };
    path.moveTo(round(topLeft) ? radius : 0, 0);
    if (round(topRight)) {
        path.lineTo(side - radius, 0);
        path.arcTo(side - d, 0, d, d, 90, -90);
    } else {
        path.lineTo(side, 0);
    }
    if (round(bottomRight)) {
        path.lineTo(side, side - radius);
        path.arcTo(side - d, side - d, d, d, 0, -90);
    } else {
        path.lineTo(side, side);
    }
    if (round(bottomLeft)) {
        path.lineTo(radius, side);
        path.arcTo(0, side - d, d, d, 270, -90);
    } else {
        path.lineTo(0, side);
    }
    if (round(topLeft)) {
        path.lineTo(0, radius);
        path.arcTo(0, 0, d, d, 180, -90);
    }
    path.closeSubpath();
    return path;
}

}  // namespace

Bundle Bundle::framework() {
    static std::once_flag resources;
    std::call_once(resources, initializeResources);
    ensureMainExecutor();
    RootOverride &override = rootOverride();
    std::lock_guard lock(override.mutex);
    return Bundle{override.root.value_or(QStringLiteral(":/quillon/"))};
}

std::optional<QImage> imageNamed(const QString &name) {
    ++lookups;
    QImage image;
    if (!image.load(Bundle::framework().path(name + QStringLiteral(".png")), "PNG")) return std::nullopt;
    return image;
}

std::optional<QColor> colorFromHex(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    std::string left;
    for (const char c : text)
        if (c != '#') left.push_back(c);
    // The count is of characters, not bytes.
    const qsizetype count = QString::fromUtf8(left.data(), static_cast<qsizetype>(left.size())).size();
    std::string_view digits(left);
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && isHexDigit(digits[2]))
        digits.remove_prefix(2);
    std::uint32_t value = 0;
    size_t scanned = 0;
    for (; scanned < digits.size() && isHexDigit(digits[scanned]); ++scanned)
        value = (value << 4) | static_cast<std::uint32_t>(hexValue(digits[scanned]));
    if (scanned == 0 || count != 6) return std::nullopt;
    return QColor::fromRgbF(static_cast<float>(((value >> 16) & 0xFF) / 255.0),
                            static_cast<float>(((value >> 8) & 0xFF) / 255.0),
                            static_cast<float>((value & 0xFF) / 255.0), 1.0f);
}

std::optional<QColor> colorNamed(const QString &name, std::string_view fallback, double alpha) {
    if (host::systemMajorVersion() >= kNamedColorsVersion) {
        ++lookups;
        return colorAsset(name);
    }
    std::optional<QColor> color = colorFromHex(fallback);
    if (color) color->setAlphaF(static_cast<float>(alpha));
    return color;
}

std::optional<StretchableImage> createImage(const std::optional<QColor> &fill, const std::optional<QColor> &border,
                                            double borderSize, unsigned corners, double cornerRadius) {
    if (!fill) return std::nullopt;
    const double inset = borderSize + cornerRadius;
    const double side = 2 * inset + 1;
    const double ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    if (!std::isfinite(inset) || borderSize < 0 || cornerRadius < 0 || side * ratio > kMaxImageSide)
        return StretchableImage{};
    const int pixels = static_cast<int>(std::ceil(side * ratio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return StretchableImage{};
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = outline(side, corners, cornerRadius);
    painter.setClipPath(path);
    painter.fillPath(path, *fill);
    // The stroke's outer half falls outside the clip, so the border lies inside the shape. A zero width
    // strokes nothing (a cosmetic pen would draw a hairline).
    if (borderSize > 0) painter.strokePath(path, QPen(border.value_or(Qt::black), borderSize));
    painter.end();
    return StretchableImage{std::move(image), inset};
}

void drawStretchable(QPainter &painter, const QRect &target, const StretchableImage &image) {
    if (image.image.isNull()) return;
    const int cap = static_cast<int>(std::lround(image.capInset));
    const QMargins margins(cap, cap, cap, cap);
    qDrawBorderPixmap(&painter, target, margins, QPixmap::fromImage(image.image));
}

namespace testing {

void setFrameworkBundleRoot(std::optional<QString> root) {
    RootOverride &override = rootOverride();
    std::lock_guard lock(override.mutex);
    override.root = std::move(root);
}

size_t assetLookups() { return lookups.load(); }

}  // namespace testing
}  // namespace quillon::ui
