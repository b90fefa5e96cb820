// The factories of the SDK's labels, buttons, panels, gradient fades and navigation controllers. Each reads
// Quillon::appearance() when it is called and returns a new widget that the caller owns: later changes of
// the appearance do not restyle it.
#pragma once

#include "ui/Widgets.h"

#include <quillon/ui/Appearance.h>

#include <QtCore/QRectF>

#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QPainter;

namespace quillon::ui {

class NavigationController;
class ConfirmingNavigationController;
class Screen;
enum class PresentationStyle;

using Appearance = Quillon::Appearance;

// Labels show plain text: their texts come from the service and the host and are never markup.
QLabel *makeLabel(const std::optional<QString> &text, const Appearance::LabelAppearance &appearance,
                  Qt::Alignment aligment, bool multiline);
QLabel *makeH1(const std::optional<QString> &text, Qt::Alignment aligment);
QLabel *makeH2(const std::optional<QString> &text, Qt::Alignment aligment);
QLabel *makeSubtitle(const std::optional<QString> &text, Qt::Alignment aligment);
QLabel *makeValue(const std::optional<QString> &text, Qt::Alignment aligment);
QLabel *makeDots(const std::optional<QString> &text);
QLabel *makeScannerMessage(const std::optional<QString> &text);

Button *makeButton(const QString &title, const Appearance::ButtonAppearance &appearance);
Button *makePrimary(const QString &title);
Button *makeSecondary(const QString &title);
Button *makeTertiary(const QString &title);
Button *makeImageButton(std::optional<QImage> image, std::optional<QColor> tintColor, int tag);

View *makeView(const Appearance::ViewAppearance &appearance, bool clipToBounds);
View *makeDocumentPreviewView();
View *makeDimmingView();
View *makeModalView();
View *makeSlideUpView();
View *makeScannerOverlayView();

// A vertical fade that the view holding it paints over `frame`, which that view sets in its own layout.
// No stops when the main background colour is absent: it paints nothing.
struct GradientLayer {
    std::vector<std::pair<double, QColor>> stops;  // location, colour; top to bottom
    QRectF frame;
    void paint(QPainter &painter) const;
};
GradientLayer makeButtonsOverlayLayer();
GradientLayer makeHeaderLayer();

// Shakes the widget sideways once (-8, 8, -4, 4, 0 points over 0.3 s, linear), from where it stands; a
// second call while one runs replaces it.
void shake(QWidget *widget);

void apply(NavigationController &controller, const Appearance::NavigationControllerAppearance &appearance,
           PresentationStyle presentationStyle);
NavigationController *make(Screen *rootVC, const Appearance::NavigationControllerAppearance &appearance,
                           PresentationStyle presentationStyle);
NavigationController *makeMainNC(Screen *rootVC);
NavigationController *makeCameraNC(Screen *rootVC);
// An empty stack whatever root is passed: the flows push their first screen themselves.
ConfirmingNavigationController *makeConfirmingNC(Screen *rootVC, bool signMode);

}  // namespace quillon::ui
