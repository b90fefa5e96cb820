// The appearance's groups: built lazily by their four steps, with exactly the default tables, counted
// through the asset lookups that building makes.
#include <quillon/ui/Appearance.h>

#include "ui/Assets.h"
#include "ui/Factories.h"

#include <host/HostEnvironment.h>

#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

namespace {

using quillon::Quillon;
using Appearance = Quillon::Appearance;
using quillon::ui::testing::assetLookups;

void ExpectColor(const std::optional<QColor> &actual, QRgb rgb, double alpha, const char *what) {
    ASSERT_TRUE(actual) << what;
    EXPECT_EQ(actual->rgb(), QColor(rgb).rgb()) << what;
    EXPECT_NEAR(actual->alphaF(), alpha, 0.01) << what;
}

class AppearanceTest : public ::testing::Test {
protected:
    void TearDown() override {
        host::setSystemMajorVersion(std::nullopt);
        quillon::ui::testing::setFrameworkBundleRoot(std::nullopt);
    }
};

TEST_F(AppearanceTest, GroupsAreBuiltOnceOnFirstUseAndAssignedGroupsNever) {
    Appearance appearance;
    size_t before = assetLookups();
    const std::optional<QColor> dimming = appearance.views().dimmingView.backgroundColor;
    EXPECT_EQ(assetLookups() - before, 8u) << "the views' eight colour lookups";
    before = assetLookups();
    EXPECT_EQ(appearance.views().dimmingView.backgroundColor, dimming);
    EXPECT_EQ(assetLookups(), before) << "a second read builds nothing";

    // Assigned before its first use, a group's defaults are never built.
    Appearance::Buttons buttons = Appearance().buttons();
    before = assetLookups();
    buttons.primary.backgroundColor = QColor(Qt::red);
    appearance.setButtons(buttons);
    EXPECT_EQ(appearance.buttons().primary.backgroundColor, QColor(Qt::red));
    EXPECT_EQ(assetLookups(), before);

    // A lazily loaded image set absent stays absent without a lookup.
    Appearance::Images images = appearance.images();
    before = assetLookups();
    images.setBackButton(std::nullopt);
    EXPECT_FALSE(images.backButton());
    EXPECT_FALSE(images.backButton());
    EXPECT_EQ(assetLookups(), before);

    // The first use of the images is a lazily loaded one: the thirteen keys load with it.
    Appearance fresh;
    before = assetLookups();
    EXPECT_TRUE(fresh.images().operationInfoIcon());
    EXPECT_EQ(assetLookups() - before, 14u);
    before = assetLookups();
    EXPECT_TRUE(fresh.images().num7Button);
    EXPECT_TRUE(fresh.images().operationInfoIcon());
    EXPECT_EQ(assetLookups(), before);

    // A copy taken while a group is empty builds its own; the original stays empty.
    Appearance copy = Appearance();
    Appearance original = copy;
    before = assetLookups();
    (void)copy.labels();
    EXPECT_EQ(assetLookups() - before, 7u);
    before = assetLookups();
    (void)original.labels();
    EXPECT_EQ(assetLookups() - before, 7u);
}

TEST_F(AppearanceTest, AChangeInPlaceKeepsEveryOtherMemberAndReachesTheNextButton) {
    Appearance &appearance = Quillon::appearance();
    const Appearance::Buttons defaults = Appearance().buttons();
    const Appearance saved = appearance;
    appearance.buttons().primary.backgroundColor = QColor(Qt::red);
    Appearance::ButtonAppearance expected = defaults.primary;
    expected.backgroundColor = QColor(Qt::red);
    EXPECT_EQ(appearance.buttons().primary, expected);
    EXPECT_EQ(appearance.buttons().secondary, defaults.secondary);
    EXPECT_EQ(appearance.buttons().tertiary, defaults.tertiary);
    std::unique_ptr<quillon::ui::Button> button(quillon::ui::makePrimary("x"));
    const auto &normal = button->backgroundImage(quillon::ui::Button::State::normal);
    ASSERT_TRUE(normal);
    const QImage &pixels = normal->image;
    EXPECT_EQ(QColor(pixels.pixel(pixels.width() / 2, pixels.height() / 2)), QColor(Qt::red));
    appearance = saved;
}

TEST_F(AppearanceTest, TheVersionSwitchPicksAssetsOrFallBacks) {
    host::setSystemMajorVersion(10);
    Appearance old;
    ExpectColor(old.views().dimmingView.backgroundColor, 0x00041B, 0.7, "dimming");
    ExpectColor(old.buttons().secondary.backgroundColor, 0xFFFFFF, 0.0, "secondary");
    ExpectColor(old.views().pdfPage.borderColor, 0x8E92AC, 0.5, "pdfPage border");
    host::setSystemMajorVersion(11);
    Appearance current;
    // The assets carry the same values in this library.
    ExpectColor(current.views().dimmingView.backgroundColor, 0x00041B, 0.7, "dimming asset");
    ExpectColor(current.buttons().secondary.backgroundColor, 0xFFFFFF, 0.0, "secondary asset");
    ExpectColor(current.views().pdfPage.borderColor, 0x8E92AC, 0.5, "pdfPage border asset");
}

TEST_F(AppearanceTest, TheDefaultTables) {
    Appearance appearance;
    const Appearance::Views &views = appearance.views();
    EXPECT_FALSE(views.pdfPage.backgroundColor);
    EXPECT_EQ(views.pdfPage.borderWidth, 0.5);
    EXPECT_EQ(views.pdfPage.cornerRadius, 2);
    EXPECT_EQ(views.pdfDocument.cornerRadius, 0);
    EXPECT_EQ(views.documentPreview.cornerRadius, 16);
    EXPECT_EQ(views.documentPreview.backgroundColor, views.pdfDocument.backgroundColor);
    EXPECT_EQ(views.modal.cornerRadius, 26);
    EXPECT_EQ(views.slideUpView.cornerRadius, 12);
    ExpectColor(views.documentPreview.backgroundColor, 0xF1F3FC, 1.0, "documentPreview");

    const Appearance::NavigationControllers &bars = appearance.navigationControllers();
    EXPECT_EQ(bars.main, bars.camera);
    ASSERT_TRUE(bars.main.shadowImage);
    EXPECT_TRUE(bars.main.shadowImage->isNull()) << "empty, not absent";
    ASSERT_TRUE(bars.main.backgroundImage);
    EXPECT_TRUE(bars.main.backgroundImage->isNull());
    ExpectColor(bars.main.tintColor, 0x00041B, 1.0, "bar tint");

    const Appearance::Buttons &buttons = appearance.buttons();
    for (const Appearance::ButtonAppearance *tinted : {&buttons.documentCellMore, &buttons.operationInfo}) {
        Appearance::ButtonAppearance only;
        only.tintColor = tinted->tintColor;
        EXPECT_TRUE(tinted->tintColor);
        EXPECT_EQ(*tinted, only);
    }
    ExpectColor(buttons.documentCellMore.tintColor, 0x0B1C35, 1.0, "more tint");
    EXPECT_EQ(buttons.primary.cornerRadius, 25);
    ASSERT_TRUE(buttons.primary.titleFont);
    EXPECT_EQ(buttons.primary.titleFont->pixelSize(), 16);
    EXPECT_EQ(buttons.primary.titleFont->weight(), QFont::Medium);
    ExpectColor(buttons.primary.backgroundColorPressed, 0x19BB4F, 0.7, "primary pressed");

    const Appearance::Labels &labels = appearance.labels();
    const struct {
        const Appearance::LabelAppearance &style;
        int size;
        QFont::Weight weight;
        QRgb color;
    } fonts[] = {{labels.h1, 24, QFont::Bold, 0x00041B},         {labels.h2, 18, QFont::Bold, 0x00041B},
                 {labels.subtitle, 12, QFont::Normal, 0x8E92AC}, {labels.value, 16, QFont::Medium, 0x00041B},
                 {labels.dotsFilled, 23, QFont::Bold, 0x00041B}, {labels.dotsUnfilled, 23, QFont::Bold, 0xDAE1EB},
                 {labels.scannerMessage, 18, QFont::Medium, 0x00041B}};
    for (const auto &f : fonts) {
        ASSERT_TRUE(f.style.font);
        EXPECT_EQ(f.style.font->pixelSize(), f.size);
        EXPECT_EQ(f.style.font->weight(), f.weight);
        EXPECT_EQ(f.style.font->family(), QApplication::font().family());
        ExpectColor(f.style.color, f.color, 1.0, "label");
    }
}

TEST_F(AppearanceTest, AnEmptyBundleLeavesColoursAndImagesAbsentButNotFontsOrNumbers) {
    QTemporaryDir empty;
    quillon::ui::testing::setFrameworkBundleRoot(empty.path() + QLatin1Char('/'));
    Appearance appearance;
    EXPECT_FALSE(appearance.views().main.backgroundColor);
    EXPECT_EQ(appearance.views().modal.cornerRadius, 26);
    EXPECT_FALSE(appearance.labels().h1.color);
    EXPECT_TRUE(appearance.labels().h1.font);
    EXPECT_FALSE(appearance.buttons().primary.titleColor);
    EXPECT_EQ(appearance.buttons().primary.cornerRadius, 25);
    EXPECT_FALSE(appearance.images().num0Button);
    EXPECT_FALSE(appearance.images().panIndicator());
    ASSERT_TRUE(appearance.navigationControllers().main.shadowImage);
    EXPECT_FALSE(appearance.navigationControllers().main.barTintColor);
}

}  // namespace
