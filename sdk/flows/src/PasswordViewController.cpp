// The keypad screen: keys, bullet rows, the key-press rules and the owner's answers.
#include "flows/PasswordViewController.h"

#include "ui/Factories.h"
#include "ui/Widgets.h"

#include <quillon/ui/Appearance.h>

#include <QtCore/QPointer>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quillon::flows {
namespace {

constexpr int kPromptHeight = 22;
constexpr int kSubtitleHeight = 14;
constexpr int kPromptSpacing = 4;
constexpr int kRowHeight = 28;
constexpr int kRowSpacing = 12;
constexpr int kRowsBelowPrompt = 24;
constexpr int kColumnSpacing = 32;
constexpr int kKeySpacing = 10;
constexpr double kKeyShare = 0.17;
constexpr double kGapShare = 0.07;
constexpr int kResetMilliseconds = 400;
constexpr int kPrefillMilliseconds = 1000;
constexpr int kFadeMilliseconds = 200;
constexpr double kLetterSpacing = 22;
const QChar kBullet(0x2022);

// A plain widget that holds children placed by the screen's layout.
QWidget *makeStack(QWidget *parent, const char *name) {
    auto *stack = new QWidget(parent);
    stack->setObjectName(QLatin1String(name));
    return stack;
}

ui::Button *makeKey(const std::optional<QImage> &image, int tag, const char *name) {
    ui::Button *key = ui::makeImageButton(image, std::nullopt, tag);
    key->setObjectName(QLatin1String(name));
    return key;
}

}  // namespace

PasswordViewController::PasswordViewController(QString prompt, std::optional<QString> substring, Mode mode,
                                               int length, bool secured, BiometryType biometryType,
                                               Callback callback)
    : prompt_(std::move(prompt)),
      substring_(std::move(substring)),
      mode_(mode),
      length_(std::max(length, 1)),
      isSecured_(secured),
      biometryType_(biometryType),
      callback_(std::move(callback)),
      input_(static_cast<size_t>(mode == Mode::creation ? 2 * std::max(length, 1) : std::max(length, 1))) {}

PasswordViewController::~PasswordViewController() = default;  // the digit buffer wipes itself

void PasswordViewController::viewDidLoad() {
    configureViews();
    configureButtons();
    configureLayout();
    configureNavigationController();
    // Children made while the screen is being shown stay hidden unless shown themselves.
    for (QWidget *child : {promptStack_, inputStackView_, passedImageView_, buttonsStackView_})
        if (child) child->show();
}

void PasswordViewController::configureViews() {
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Qt::white);
    setPalette(background);

    promptStack_ = makeStack(this, "promptStack");
    promptLabel_ = ui::makeH2(prompt_, Qt::AlignHCenter);
    promptLabel_->setObjectName(QStringLiteral("promptLabel"));
    // One line of fixed height: a wrapped prompt would be cut.
    promptLabel_->setWordWrap(false);
    promptLabel_->setParent(promptStack_);
    if (substring_) {
        substringLabel_ = ui::makeSubtitle(*substring_, Qt::AlignHCenter);
        substringLabel_->setObjectName(QStringLiteral("substringLabel"));
        substringLabel_->setParent(promptStack_);
    }

    const auto &labels = Quillon::appearance().labels();
    filledDotsColor_ = labels.dotsFilled.color;
    unfilledDotsColor_ = labels.dotsUnfilled.color;
    inputStackView_ = makeStack(this, "inputStackView");
    const auto makeRowLabel = [this](const char *name) {
        QLabel *label = ui::makeDots(std::nullopt);
        label->setObjectName(QLatin1String(name));
        // The rows' texts are this screen's own bullets, so colour markup cannot carry anything else.
        label->setTextFormat(Qt::RichText);
        label->setAlignment(Qt::AlignCenter);
        QFont font = label->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, kLetterSpacing);
        label->setFont(font);
        label->setParent(inputStackView_);
        return label;
    };
    firstInputLabel_ = makeRowLabel("firstInputLabel");
    if (mode_ == Mode::creation) {
        secondInputLabel_ = makeRowLabel("secondInputLabel");
        auto *image = new QLabel(this);
        image->setObjectName(QStringLiteral("passedImageView"));
        image->setScaledContents(true);
        if (const auto &passed = Quillon::appearance().images().passedInputImage(); passed && !passed->isNull())
            image->setPixmap(QPixmap::fromImage(*passed));
        passedImageOpacity_ = new QGraphicsOpacityEffect(image);
        passedImageOpacity_->setOpacity(0);
        image->setGraphicsEffect(passedImageOpacity_);
        passedImageView_ = image;
    }
    renderInputLabels();
}

void PasswordViewController::configureButtons() {
    const auto &images = Quillon::appearance().images();
    buttonsColumns_ = {
        {makeKey(images.num1Button, 1, "num_1"), makeKey(images.num4Button, 4, "num_4"),
         makeKey(images.num7Button, 7, "num_7")},
        {makeKey(images.num2Button, 2, "num_2"), makeKey(images.num5Button, 5, "num_5"),
         makeKey(images.num8Button, 8, "num_8"), makeKey(images.num0Button, 0, "num_0")},
        {makeKey(images.num3Button, 3, "num_3"), makeKey(images.num6Button, 6, "num_6"),
         makeKey(images.num9Button, 9, "num_9"), makeKey(images.deleteButton, kDeletionTag, "num_del")},
    };
    if (biometryType_ != BiometryType::none) {
        const bool face = biometryType_ == BiometryType::faceID;
        biometryButton_ = makeKey(face ? images.faceIdButton : images.touchIdButton, kBiometryTag,
                                  face ? "num_face_id" : "num_touch_id");
        buttonsColumns_[0].push_back(biometryButton_);
    }
    buttonsStackView_ = makeStack(this, "buttonsStackView");
    for (size_t c = 0; c < buttonsColumns_.size(); ++c) {
        QWidget *column = makeStack(buttonsStackView_, "buttonsColumn");
        for (ui::Button *key : buttonsColumns_[c]) {
            key->setParent(column);
            key->setVisible(key != biometryButton_);
            QObject::connect(key, &QAbstractButton::clicked, this, [this, key] { handleInput(key); });
        }
    }
}

double PasswordViewController::keySide() const { return kKeyShare * width(); }

int PasswordViewController::verticalGap() const {
    // Raised to the next whole point, with a little room for the product's rounding error.
    return static_cast<int>(std::ceil(kGapShare * height() - 1e-9));
}

void PasswordViewController::configureLayout() { viewDidLayoutSubviews(); }

void PasswordViewController::viewDidLayoutSubviews() {
    if (!promptStack_ || !buttonsStackView_) return;
    const int gap = verticalGap();
    const int centre = width() / 2;

    const int promptWidth =
        std::min(width(), std::max(promptLabel_->sizeHint().width(),
                                   substringLabel_ ? substringLabel_->sizeHint().width() : 0));
    promptLabel_->setGeometry(0, 0, promptWidth, kPromptHeight);
    int promptHeight = kPromptHeight;
    if (substringLabel_) {
        substringLabel_->setGeometry(0, kPromptHeight + kPromptSpacing, promptWidth, kSubtitleHeight);
        promptHeight += kPromptSpacing + kSubtitleHeight;
    }
    promptStack_->setGeometry(centre - promptWidth / 2, safeAreaInsets().top() + gap, promptWidth, promptHeight);

    const int rowWidth = std::min(width(), firstInputLabel_->sizeHint().width());
    firstInputLabel_->setGeometry(0, 0, rowWidth, kRowHeight);
    int rowsHeight = kRowHeight;
    if (secondInputLabel_) {
        secondInputLabel_->setGeometry(0, kRowHeight + kRowSpacing, rowWidth, kRowHeight);
        rowsHeight += kRowSpacing + kRowHeight;
    }
    const int rowsCentre = centre + (isSecured_ ? 11 : 5);
    inputStackView_->setGeometry(rowsCentre - rowWidth / 2, promptStack_->geometry().bottom() + 1 + kRowsBelowPrompt,
                                 rowWidth, rowsHeight);
    if (passedImageView_) {
        const int firstCentreY = inputStackView_->y() + kRowHeight / 2;
        passedImageView_->setGeometry(inputStackView_->x() - 28 - 29, firstCentreY + 2 - 14, 29, 28);
    }

    const int side = static_cast<int>(std::lround(keySide()));
    const QList<QWidget *> columns = buttonsStackView_->findChildren<QWidget *>(QStringLiteral("buttonsColumn"),
                                                                               Qt::FindDirectChildrenOnly);
    int tallest = 0;
    for (int c = 0; c < columns.size(); ++c) {
        int y = 0;
        for (ui::Button *key : buttonsColumns_[static_cast<size_t>(c)]) {
            // A hidden key takes no room, as in a stack view.
            if (key->isHidden()) continue;
            key->setGeometry(0, y, side, side);
            y += side + kKeySpacing;
        }
        const int height = std::max(0, y - kKeySpacing);
        columns[c]->setGeometry(c * (side + kColumnSpacing), 0, side, height);
        tallest = std::max(tallest, height);
    }
    const int buttonsWidth = 3 * side + 2 * kColumnSpacing;
    buttonsStackView_->setGeometry(centre - buttonsWidth / 2, inputStackView_->geometry().bottom() + 1 + gap,
                                   buttonsWidth, tallest);
}

void PasswordViewController::configureNavigationController() {
    ui::BarItem close;
    close.title = QStringLiteral("Закрыть");
    close.objectName = QStringLiteral("closeItem");
    QPointer<PasswordViewController> self(this);
    close.action = [self] {
        if (self) self->cancel();
    };
    navigationItem().leftItem = std::move(close);
    if (ui::NavigationController *navigation = navigationController()) navigation->updateBar();
}

void PasswordViewController::cancel() { report(Action::Kind::canceled); }

void PasswordViewController::report(Action::Kind kind, zt::SecretString password) {
    if (callback_) callback_(Action{kind, this, std::move(password)});
}

zt::SecretString PasswordViewController::entered(size_t from, size_t count) const {
    std::string digits;
    digits.reserve(count);
    digits.append(reinterpret_cast<const char *>(input_.data()) + from, count);
    return zt::SecretString(std::move(digits));
}

void PasswordViewController::clearInput() {
    zt::SecureWipe(input_.data(), input_.size());
    count_ = 0;
}

void PasswordViewController::handleInput(ui::Button *button) {
    const int tag = button->tag();
    if (tag == kBiometryTag) {
        report(Action::Kind::requestedBiometryPassword);
        return;
    }
    if (tag == kDeletionTag) {
        if (count_ > 0) input_.data()[--count_] = 0;
    } else if (tag >= 0 && tag <= 9) {
        if (count_ < input_.size()) input_.data()[count_++] = static_cast<unsigned char>('0' + tag);
    }
    renderInputLabels();

    const size_t length = static_cast<size_t>(length_);
    if (mode_ == Mode::authentication) {
        if (count_ != length) return;
        buttonsStackView_->setEnabled(false);
        report(Action::Kind::provided, entered(0, length));
        return;
    }
    if (count_ != 2 * length) return;
    if (std::equal(input_.data(), input_.data() + length, input_.data() + length)) {
        buttonsStackView_->setEnabled(false);
        report(Action::Kind::provided, entered(0, length));
    } else {
        reset();
    }
}

PasswordViewController::Row PasswordViewController::makeRow(size_t filled) const {
    Row row;
    row.text = QString(length_, kBullet);
    for (int i = 0; i < length_; ++i)
        row.colors.push_back(static_cast<size_t>(i) < filled ? filledDotsColor_ : unfilledDotsColor_);
    return row;
}

void PasswordViewController::display(QLabel *label, const Row &row) const {
    QString markup;
    for (int i = 0; i < row.text.size(); ++i) {
        const auto &color = row.colors[static_cast<size_t>(i)];
        // A colour the appearance leaves unset keeps the label's own.
        if (color)
            markup += QStringLiteral("<span style=\"color:%1\">%2</span>").arg(color->name(QColor::HexArgb), row.text[i]);
        else
            markup += row.text[i];
    }
    label->setText(markup);
}

void PasswordViewController::renderInputLabels() {
    const size_t length = static_cast<size_t>(length_);
    if (passedImageOpacity_) {
        auto *fade = passedImageOpacity_->findChild<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly);
        if (count_ >= length && passedImageOpacity_->opacity() == 0 && !fade) {
            auto *animation = new QPropertyAnimation(passedImageOpacity_, "opacity", passedImageOpacity_);
            animation->setDuration(kFadeMilliseconds);
            animation->setEndValue(1.0);
            animation->start(QAbstractAnimation::DeleteWhenStopped);
        } else if (count_ < length && passedImageOpacity_->opacity() > 0) {
            // Hidden at once, a fade still under way included.
            if (fade) fade->stop();
            passedImageOpacity_->setOpacity(0);
        }
    }
    if (!firstInputLabel_) return;
    rows_[0] = makeRow(std::min(count_, length));
    display(firstInputLabel_, rows_[0]);
    if (secondInputLabel_) {
        rows_[1] = count_ >= length ? makeRow(std::min(count_ - length, length)) : Row{};
        display(secondInputLabel_, rows_[1]);
    }
}

double PasswordViewController::passedImageAlpha() const {
    return passedImageOpacity_ ? passedImageOpacity_->opacity() : 0;
}

void PasswordViewController::reset() {
    clearInput();
    if (passedImageOpacity_) {
        if (auto *fade = passedImageOpacity_->findChild<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
            fade->stop();
        passedImageOpacity_->setOpacity(0);
    }
    if (inputStackView_) ui::shake(inputStackView_);
    // The rows keep showing the rejected entry while they shake.
    QTimer::singleShot(kResetMilliseconds, this, [this] {
        renderInputLabels();
        if (buttonsStackView_) buttonsStackView_->setEnabled(true);
    });
}

void PasswordViewController::prefill(const zt::SecretString &secret) {
    const std::string &digits = secret.value();
    clearInput();
    if (digits.size() > input_.size()) input_.resize(digits.size());
    std::copy(digits.begin(), digits.end(), input_.data());
    count_ = digits.size();
    renderInputLabels();
    auto held = std::make_shared<zt::SecretString>(std::string(digits));
    QTimer::singleShot(kPrefillMilliseconds, this, [this, held] {
        report(Action::Kind::provided, std::move(*held));
    });
}

void PasswordViewController::showBiometryButton() {
    if (!biometryButton_) return;
    biometryButton_->show();
    viewDidLayoutSubviews();
}

}  // namespace quillon::flows
