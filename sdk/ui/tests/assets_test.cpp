// The colour and image utilities: hexadecimal colours, named colours on both sides of the version switch,
// and the drawn stretchable backgrounds, read back pixel by pixel.
#include "ui/Assets.h"

#include <host/HostEnvironment.h>

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quillon::ui;

struct Rgb {
    int red, green, blue;
};

class AssetsTest : public ::testing::Test {
protected:
    void TearDown() override { host::setSystemMajorVersion(std::nullopt); }
};

TEST_F(AssetsTest, HexColoursFollowTheScan) {
    const struct {
        const char *text;
        std::optional<Rgb> expected;
    } cases[] = {
        {"#F1F3FC", Rgb{241, 243, 252}},
        {"F1F3FC", Rgb{241, 243, 252}},
        {" #F1F3FC\n", Rgb{241, 243, 252}},
        {"###F1F3FC", Rgb{241, 243, 252}},
        {"#f1f3fc", Rgb{241, 243, 252}},
        {"#FFF", std::nullopt},
        {"#F1F3FC80", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"x12345", std::nullopt},
        {"12345x", Rgb{1, 35, 69}},
        {"0x1234", Rgb{0, 18, 52}},
    };
    for (const auto &c : cases) {
        const std::optional<QColor> color = colorFromHex(c.text);
        ASSERT_EQ(color.has_value(), c.expected.has_value()) << '"' << c.text << '"';
        if (!color) continue;
        EXPECT_EQ(color->red(), c.expected->red) << c.text;
        EXPECT_EQ(color->green(), c.expected->green) << c.text;
        EXPECT_EQ(color->blue(), c.expected->blue) << c.text;
        EXPECT_EQ(color->alphaF(), 1.0f) << c.text;
    }
}

TEST_F(AssetsTest, NamedColoursAreTheAssetsFromVersion11AndTheFallBacksBefore) {
    host::setSystemMajorVersion(11);
    EXPECT_FALSE(colorNamed("no_such_colour", "#00041B", 0.7)) << "a missing asset has no fall-back from 11 on";
    const std::optional<QColor> asset = colorNamed("dimming_background", "#FFFFFF", 1.0);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->rgb(), QColor(0x00, 0x04, 0x1B).rgb());
    EXPECT_NEAR(asset->alphaF(), 0.7, 0.01) << "the asset's own alpha, not the argument's";

    host::setSystemMajorVersion(10);
    const std::optional<QColor> fallback = colorNamed("no_such_colour", "#00041B", 0.7);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->rgb(), QColor(0x00, 0x04, 0x1B).rgb());
    EXPECT_NEAR(fallback->alphaF(), 0.7, 0.01);
    EXPECT_FALSE(colorNamed("main_background", "#FFF", 1.0));
}

TEST_F(AssetsTest, TheDefaultVersionIsPast11) {
    host::setSystemMajorVersion(std::nullopt);
    EXPECT_GE(host::systemMajorVersion(), 11);
}

TEST_F(AssetsTest, ImagesComeFromTheLibrarysOwnResources) {
    const std::optional<QImage> key = imageNamed("num_5");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->isNull());
    EXPECT_FALSE(imageNamed("num_10"));
}

TEST_F(AssetsTest, StretchableImagesHaveTheirSideAndCaps) {
    const double ratio = qGuiApp->devicePixelRatio();
    for (const auto &[border, side, cap] : {std::tuple{0.0, 51, 25}, std::tuple{1.0, 53, 26}}) {
        const std::optional<StretchableImage> image = createImage(QColor(Qt::red), QColor(Qt::blue), border,
                                                                  allCorners, 25);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->image.width(), static_cast<int>(std::ceil(side * ratio)));
        EXPECT_EQ(image->image.height(), image->image.width());
        EXPECT_EQ(image->image.devicePixelRatio(), ratio);
        EXPECT_EQ(image->capInset, cap);
    }
    EXPECT_FALSE(createImage(std::nullopt, QColor(Qt::blue), 1, allCorners, 25)) << "no fill, no image";
}

TEST_F(AssetsTest, OnlyTheChosenCornersAreRounded) {
    const std::optional<StretchableImage> image = createImage(QColor(Qt::red), std::nullopt, 0, topLeft | topRight, 10);
    ASSERT_TRUE(image);
    const QImage &pixels = image->image;
    const int last = pixels.width() - 1;
    EXPECT_EQ(qAlpha(pixels.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(pixels.pixel(last, 0)), 0);
    EXPECT_EQ(qAlpha(pixels.pixel(0, last)), 255);
    EXPECT_EQ(qAlpha(pixels.pixel(last, last)), 255);
    EXPECT_EQ(QColor(pixels.pixel(last / 2, last / 2)), QColor(Qt::red));
}

TEST_F(AssetsTest, ABorderIsDrawnInsideTheShape) {
    const std::optional<StretchableImage> image = createImage(QColor(Qt::red), QColor(Qt::blue), 4, allCorners, 0);
    ASSERT_TRUE(image);
    const QImage &pixels = image->image;
    const double ratio = pixels.devicePixelRatio();
    EXPECT_EQ(QColor(pixels.pixel(0, pixels.height() / 2)), QColor(Qt::blue));
    EXPECT_EQ(QColor(pixels.pixel(static_cast<int>(3 * ratio), pixels.height() / 2)), QColor(Qt::red))
        << "the inner half of the 4-point stroke is 2 points wide";
}

TEST_F(AssetsTest, UnreasonableSizesGiveTheEmptyImage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (const auto &[border, radius] : {std::pair{-1.0, 10.0}, std::pair{0.0, -1.0}, std::pair{nan, 1.0},
                                         std::pair{0.0, infinity}, std::pair{0.0, 1e6}}) {
        const std::optional<StretchableImage> image = createImage(QColor(Qt::red), std::nullopt, border, allCorners, radius);
        ASSERT_TRUE(image) << border << " " << radius;
        EXPECT_TRUE(image->image.isNull()) << border << " " << radius;
    }
}

}  // namespace
