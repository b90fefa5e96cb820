// The SDK's keypad screen for six-digit secrets (the current PIN, a new PIN typed twice, the activation
// code). It never judges the secret: it collects digits, shows them as bullets, and reports the complete
// entry, the close button or the biometry key to its owner, who answers with reset() or prefill().
// The digits live in a wiped buffer, cleared at reset, replaced by prefill and wiped when the screen goes.
#pragma once

#include "ui/Screens.h"

#include <security/Biometry.h>
#include <secmem/secmem.h>
#include <secmem/secret_string.h>

#include <QtGui/QColor>

#include <functional>
#include <optional>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;

namespace quillon::flows {

class PasswordViewController : public ui::Screen {
public:
    enum class Mode { authentication, creation };

    struct Action {
        enum class Kind { provided, canceled, requestedBiometryPassword };
        Kind kind;
        PasswordViewController *vc;
        zt::SecretString password;  // with `provided` only
    };
    using Callback = std::function<void(Action)>;

    static constexpr int kBiometryTag = -2;
    static constexpr int kDeletionTag = -1;

    PasswordViewController(QString prompt, std::optional<QString> substring, Mode mode, int length, bool secured,
                           BiometryType biometryType, Callback callback);
    ~PasswordViewController() override;

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

    // The owner's answers: a rejected entry shakes, and clears 0.4 s later; a secret read elsewhere shows as
    // typed and is reported 1.0 s later.
    virtual void reset();
    virtual void prefill(const zt::SecretString &secret);
    virtual void showBiometryButton();

    // What the rows show: one entry per bullet, its colour where the appearance sets one.
    struct Row {
        QString text;
        std::vector<std::optional<QColor>> colors;
    };
    const Row &row(int index) const { return rows_[index]; }
    int enteredCount() const { return static_cast<int>(count_); }
    Mode mode() const { return mode_; }
    BiometryType biometryType() const { return biometryType_; }
    bool isSecured() const { return isSecured_; }
    // The keys' side before rounding to whole pixels, and T of the layout.
    double keySide() const;
    int verticalGap() const;
    QLabel *firstInputLabel() const { return firstInputLabel_; }
    QLabel *secondInputLabel() const { return secondInputLabel_; }
    QWidget *passedImageView() const { return passedImageView_; }
    double passedImageAlpha() const;
    QWidget *inputStackView() const { return inputStackView_; }
    QWidget *buttonsStackView() const { return buttonsStackView_; }
    ui::Button *biometryButton() const { return biometryButton_; }
    const std::vector<std::vector<ui::Button *>> &buttonsColumns() const { return buttonsColumns_; }

protected:
    virtual void configureViews();
    virtual void configureButtons();
    virtual void configureLayout();
    virtual void configureNavigationController();
    virtual void cancel();
    virtual void handleInput(ui::Button *button);
    virtual void renderInputLabels();

private:
    void report(Action::Kind kind, zt::SecretString password = {});
    zt::SecretString entered(size_t from, size_t count) const;
    void clearInput();
    Row makeRow(size_t filled) const;
    void display(QLabel *label, const Row &row) const;

    QLabel *promptLabel_ = nullptr;
    QLabel *substringLabel_ = nullptr;
    QWidget *promptStack_ = nullptr;
    QLabel *firstInputLabel_ = nullptr;
    QLabel *secondInputLabel_ = nullptr;
    QWidget *passedImageView_ = nullptr;
    QGraphicsOpacityEffect *passedImageOpacity_ = nullptr;
    QWidget *inputStackView_ = nullptr;
    QWidget *buttonsStackView_ = nullptr;
    ui::Button *biometryButton_ = nullptr;
    std::vector<std::vector<ui::Button *>> buttonsColumns_;
    std::optional<QColor> filledDotsColor_;
    std::optional<QColor> unfilledDotsColor_;
    QString prompt_;
    std::optional<QString> substring_;
    Mode mode_;
    int length_;
    bool isSecured_;
    BiometryType biometryType_;
    Callback callback_;
    // The digits typed so far, as characters, in a buffer wiped whenever it is cleared and when the screen goes.
    zt::SecretBytes input_;
    size_t count_ = 0;
    Row rows_[2];
};

}  // namespace quillon::flows
