// The appearance's default groups, exactly as the SDK's screens were designed with them, and the
// process's one value.
#include <quillon/ui/Appearance.h>

#include "ui/Assets.h"
#include "ui/MainQueue.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>

#include <cassert>

namespace quillon {
namespace {

using Appearance = Quillon::Appearance;

std::optional<QColor> named(const char *asset, std::string_view fallback, double alpha) {
    return ui::colorNamed(QString::fromLatin1(asset), fallback, alpha);
}

// The application's default family at a pixel size equal to the point size.
QFont systemFont(int size, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

std::optional<QImage> image(const char *asset) { return ui::imageNamed(QString::fromLatin1(asset)); }

Appearance::ViewAppearance view(std::optional<QColor> background, double cornerRadius) {
    return {std::move(background), std::nullopt, 0, cornerRadius};
}

Appearance::ButtonAppearance textButton(std::optional<QColor> title, std::optional<QColor> titlePressed,
                                        std::optional<QColor> background, std::optional<QColor> backgroundPressed) {
    return {systemFont(16, QFont::Medium), std::move(title), std::move(titlePressed), std::move(background),
            std::move(backgroundPressed), 25, std::nullopt};
}

Appearance::ButtonAppearance tint(std::optional<QColor> color) {
    Appearance::ButtonAppearance button;
    button.tintColor = std::move(color);
    return button;
}

}  // namespace

Appearance::Views Appearance::Views::makeDefaultViews() {
    Views views;
    views.main = view(named("main_background", "#FFFFFF", 1.0), 0);
    views.dimmingView = view(named("dimming_background", "#00041B", 0.7), 0);
    views.modal = view(named("modal_background", "#FFFFFF", 1.0), 26);
    views.documentPreview = view(named("document_cell_background", "#F1F3FC", 1.0), 16);
    views.pdfDocument = view(named("document_cell_background", "#F1F3FC", 1.0), 0);
    views.pdfPage = {std::nullopt, named("pdf_page_border", "#8E92AC", 0.5), 0.5, 2};
    views.scannerOverlay = view(named("main_background", "#FFFFFF", 1.0), 0);
    views.slideUpView = view(named("main_background", "#FFFFFF", 1.0), 12);
    return views;
}

Appearance::Labels Appearance::Labels::makeDefaultLabels() {
    Labels labels;
    labels.h1 = {named("text_primary", "#00041B", 1.0), systemFont(24, QFont::Bold)};
    labels.h2 = {named("text_primary", "#00041B", 1.0), systemFont(18, QFont::Bold)};
    labels.subtitle = {named("text_secondary", "#8E92AC", 1.0), systemFont(12, QFont::Normal)};
    labels.value = {named("text_primary", "#00041B", 1.0), systemFont(16, QFont::Medium)};
    labels.dotsFilled = {named("text_primary", "#00041B", 1.0), systemFont(23, QFont::Bold)};
    labels.dotsUnfilled = {named("text_placeholder", "#DAE1EB", 1.0), systemFont(23, QFont::Bold)};
    labels.scannerMessage = {named("text_primary", "#00041B", 1.0), systemFont(18, QFont::Medium)};
    return labels;
}

Appearance::Buttons Appearance::Buttons::makeDefaultButtons() {
    Buttons buttons;
    buttons.primary = textButton(named("button_title_primary", "#FFFFFF", 1.0),
                                 named("button_title_primary_pressed", "#FFFFFF", 0.7),
                                 named("button_background_primary", "#19BB4F", 1.0),
                                 named("button_background_primary_pressed", "#19BB4F", 0.7));
    buttons.secondary = textButton(named("button_title_secondary", "#00041B", 1.0),
                                   named("button_title_secondary_pressed", "#00041B", 0.7),
                                   named("button_background_secondary", "#FFFFFF", 0.0),
                                   named("button_background_secondary_pressed", "#FFFFFF", 0.7));
    buttons.tertiary = textButton(named("button_title_overlay", "#FFFFFF", 1.0),
                                  named("button_title_overlay_pressed", "#FFFFFF", 0.7),
                                  named("button_background_overlay", "#FFFFFF", 0.0),
                                  named("button_background_overlay_pressed", "#FFFFFF", 0.0));
    buttons.documentCellMore = tint(named("document_cell_more", "#0B1C35", 1.0));
    buttons.operationInfo = tint(named("operation_info_tint", "#8E92AC", 1.0));
    return buttons;
}

Appearance::NavigationControllers Appearance::NavigationControllers::makeDefaultNavigationControllers() {
    NavigationControllerAppearance main{QImage(), QImage(), named("main_background", "#FFFFFF", 1.0),
                                        named("text_primary", "#00041B", 1.0)};
    NavigationControllerAppearance camera{QImage(), QImage(), named("main_background", "#FFFFFF", 1.0),
                                          named("text_primary", "#00041B", 1.0)};
    return {std::move(main), std::move(camera)};
}

Appearance::Images::Images()
    : num0Button(image("num_0")),
      num1Button(image("num_1")),
      num2Button(image("num_2")),
      num3Button(image("num_3")),
      num4Button(image("num_4")),
      num5Button(image("num_5")),
      num6Button(image("num_6")),
      num7Button(image("num_7")),
      num8Button(image("num_8")),
      num9Button(image("num_9")),
      deleteButton(image("num_del")),
      faceIdButton(image("num_face_id")),
      touchIdButton(image("num_touch_id")) {}

Appearance::Image Appearance::Images::passed() { return image("passed"); }
Appearance::Image Appearance::Images::popupFaceId() { return image("popup_face_id"); }
Appearance::Image Appearance::Images::popupTouchId() { return image("popup_touch_id"); }
Appearance::Image Appearance::Images::buttonBack() { return image("button_back"); }
Appearance::Image Appearance::Images::iconOperationInfo() { return image("icon_operation_info"); }
Appearance::Image Appearance::Images::buttonMore() { return image("button_more"); }
Appearance::Image Appearance::Images::panIndicatorAsset() { return image("pan_indicator"); }

Appearance &Quillon::appearance() {
    // Never destroyed: its fonts and images must not outlive the application object in a static destructor.
    static Appearance *const value = new Appearance();
    ui::ensureMainExecutor();
    assert(QCoreApplication::instance() == nullptr || QThread::currentThread() == qApp->thread());
    return *value;
}

}  // namespace quillon
