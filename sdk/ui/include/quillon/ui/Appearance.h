// The theming of the SDK's screens: Quillon::appearance() holds five groups (images, views, buttons,
// labels, navigation controllers), each built from its defaults when it is first read or changed in place,
// or stored as given when a host assigns it first. The screens read it on the GUI thread when they build
// a view, so a change reaches only the views built afterwards.
#pragma once

#include <quillon/Quillon.h>

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>

#include <optional>
#include <utility>

namespace quillon {

namespace detail {
// A group or image that is made on its first use unless something was stored first; once filled, it stays so.
template <class T, T (*Make)()>
class Lazy {
public:
    const T &get() const {
        if (!value_) value_.emplace(Make());
        return *value_;
    }
    T &get() { return const_cast<T &>(std::as_const(*this).get()); }
    void set(T value) { value_ = std::move(value); }

private:
    mutable std::optional<T> value_;
};
}  // namespace detail

// The appearance's types, named through Quillon::Appearance (Quillon::Appearance::ViewAppearance ...).
namespace theme {

using Color = std::optional<QColor>;
using Font = std::optional<QFont>;
using Image = std::optional<QImage>;  // an empty image is present and null, never absent

struct ViewAppearance {
    Color backgroundColor;
    Color borderColor;
    double borderWidth = 0;
    double cornerRadius = 0;
    bool operator==(const ViewAppearance &) const = default;
};

struct LabelAppearance {
    Color color;
    Font font;
    bool operator==(const LabelAppearance &) const = default;
};

struct ButtonAppearance {
    Font titleFont;
    Color titleColor;
    Color titleColorPressed;
    Color backgroundColor;
    Color backgroundColorPressed;
    double cornerRadius = 0;
    Color tintColor;
    bool operator==(const ButtonAppearance &) const = default;
};

struct NavigationControllerAppearance {
    Image shadowImage;
    Image backgroundImage;
    Color barTintColor;
    Color tintColor;
    bool operator==(const NavigationControllerAppearance &) const = default;
};

struct ZT_EXPORT Views {
    ViewAppearance main, dimmingView, modal, documentPreview, pdfDocument, pdfPage, scannerOverlay, slideUpView;
    static Views makeDefaultViews();
};

struct ZT_EXPORT Labels {
    LabelAppearance h1, h2, subtitle, value, dotsFilled, dotsUnfilled, scannerMessage;
    static Labels makeDefaultLabels();
};

struct ZT_EXPORT Buttons {
    ButtonAppearance primary, secondary, tertiary, documentCellMore, operationInfo;
    static Buttons makeDefaultButtons();
};

struct ZT_EXPORT NavigationControllers {
    NavigationControllerAppearance main, camera;
    static NavigationControllers makeDefaultNavigationControllers();
};

// The seven pictures of their own load on their first read; the thirteen keypad keys when the value is made.
class ZT_EXPORT Images {
public:

    Image &passedInputImage() { return passedInputImage_.get(); }
    const Image &passedInputImage() const { return passedInputImage_.get(); }
    Image &faceIDSuggestionImage() { return faceIDSuggestionImage_.get(); }
    const Image &faceIDSuggestionImage() const { return faceIDSuggestionImage_.get(); }
    Image &touchIDSuggestionImage() { return touchIDSuggestionImage_.get(); }
    const Image &touchIDSuggestionImage() const { return touchIDSuggestionImage_.get(); }
    Image &backButton() { return backButton_.get(); }
    const Image &backButton() const { return backButton_.get(); }
    Image &operationInfoIcon() { return operationInfoIcon_.get(); }
    const Image &operationInfoIcon() const { return operationInfoIcon_.get(); }
    Image &documentCellMore() { return documentCellMore_.get(); }
    const Image &documentCellMore() const { return documentCellMore_.get(); }
    Image &panIndicator() { return panIndicator_.get(); }
    const Image &panIndicator() const { return panIndicator_.get(); }
    void setPassedInputImage(Image image) { passedInputImage_.set(std::move(image)); }
    void setFaceIDSuggestionImage(Image image) { faceIDSuggestionImage_.set(std::move(image)); }
    void setTouchIDSuggestionImage(Image image) { touchIDSuggestionImage_.set(std::move(image)); }
    void setBackButton(Image image) { backButton_.set(std::move(image)); }
    void setOperationInfoIcon(Image image) { operationInfoIcon_.set(std::move(image)); }
    void setDocumentCellMore(Image image) { documentCellMore_.set(std::move(image)); }
    void setPanIndicator(Image image) { panIndicator_.set(std::move(image)); }

    Image num0Button, num1Button, num2Button, num3Button, num4Button, num5Button, num6Button, num7Button,
        num8Button, num9Button, deleteButton, faceIdButton, touchIdButton;

private:
    friend class Quillon::Appearance;
    Images();
    static Image passed();
    static Image popupFaceId();
    static Image popupTouchId();
    static Image buttonBack();
    static Image iconOperationInfo();
    static Image buttonMore();
    static Image panIndicatorAsset();

    detail::Lazy<Image, &Images::passed> passedInputImage_;
    detail::Lazy<Image, &Images::popupFaceId> faceIDSuggestionImage_;
    detail::Lazy<Image, &Images::popupTouchId> touchIDSuggestionImage_;
    detail::Lazy<Image, &Images::buttonBack> backButton_;
    detail::Lazy<Image, &Images::iconOperationInfo> operationInfoIcon_;
    detail::Lazy<Image, &Images::buttonMore> documentCellMore_;
    detail::Lazy<Image, &Images::panIndicatorAsset> panIndicator_;
};

}  // namespace theme

class ZT_EXPORT Quillon::Appearance {
public:
    using Color = theme::Color;
    using Font = theme::Font;
    using Image = theme::Image;
    using ViewAppearance = theme::ViewAppearance;
    using LabelAppearance = theme::LabelAppearance;
    using ButtonAppearance = theme::ButtonAppearance;
    using NavigationControllerAppearance = theme::NavigationControllerAppearance;
    using Views = theme::Views;
    using Labels = theme::Labels;
    using Buttons = theme::Buttons;
    using NavigationControllers = theme::NavigationControllers;
    using Images = theme::Images;

    // A read, or a change through the reference, builds an empty group's defaults; a set stores the value.
    Images &images() { return images_.get(); }
    const Images &images() const { return images_.get(); }
    Views &views() { return views_.get(); }
    const Views &views() const { return views_.get(); }
    Buttons &buttons() { return buttons_.get(); }
    const Buttons &buttons() const { return buttons_.get(); }
    Labels &labels() { return labels_.get(); }
    const Labels &labels() const { return labels_.get(); }
    NavigationControllers &navigationControllers() { return navigationControllers_.get(); }
    const NavigationControllers &navigationControllers() const { return navigationControllers_.get(); }
    void setImages(Images images) { images_.set(std::move(images)); }
    void setViews(Views views) { views_.set(std::move(views)); }
    void setButtons(Buttons buttons) { buttons_.set(std::move(buttons)); }
    void setLabels(Labels labels) { labels_.set(std::move(labels)); }
    void setNavigationControllers(NavigationControllers controllers) {
        navigationControllers_.set(std::move(controllers));
    }

    // A value with every group still to be built, as the process's value starts.
    Appearance() = default;

private:
    static Images makeImages() { return Images(); }

    detail::Lazy<Images, &Appearance::makeImages> images_;
    detail::Lazy<Views, &Views::makeDefaultViews> views_;
    detail::Lazy<Buttons, &Buttons::makeDefaultButtons> buttons_;
    detail::Lazy<Labels, &Labels::makeDefaultLabels> labels_;
    detail::Lazy<NavigationControllers, &NavigationControllers::makeDefaultNavigationControllers>
        navigationControllers_;
};

}  // namespace quillon
