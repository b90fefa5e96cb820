// The PIN pad, driven by clicks on its keys by object name: what the rows show after each sequence of keys,
// what is reported and when the keypad takes input, the biometry key, prefill, and the layout's figures.
// Each mode and state is saved as a PNG.
#include "flows/PasswordViewController.h"

#include "ui/Factories.h"
#include "ui/Widgets.h"

#include <quillon/ui/Appearance.h>
#include <scripted_user.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QLabel>

#include <HostTesting.h>

#include <gtest/gtest.h>

namespace quillon::password_pad_test {
namespace {

using flows::PasswordViewController;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using Kind = PasswordViewController::Action::Kind;
using Mode = PasswordViewController::Mode;

struct Reported {
    Kind kind;
    std::string password;
    PasswordViewController *vc;
};

// A pad presented full screen in a main navigation controller, with what it reported.
class Pad {
public:
    Pad(Mode mode, BiometryType biometry = BiometryType::none, bool secured = true) {
        host_.resize(390, 844);
        host_.setRootScreen(root_);
        host_.show();
        pad_ = new PasswordViewController(QStringLiteral("Введите текущий ПИН-код"), QStringLiteral("6 символов"), mode,
                                          6, secured, biometry, [this](PasswordViewController::Action action) {
                                              reports.push_back({action.kind, action.password.value(), action.vc});
                                          });
        root_->present(ui::makeMainNC(pad_), false);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return pad_->isVisible(); }));
    }

    // Only keys on show take presses.
    void press(const std::vector<const char *> &keys) const {
        for (const char *key : keys) {
            QAbstractButton *button = user().button(QString::fromLatin1(key));
            ASSERT_TRUE(button && button->isVisible()) << key;
            user().click(button);
        }
    }
    void type(const char *digits) const {
        for (const char *d = digits; *d; ++d) press({std::string("num_").append(1, *d).c_str()});
    }
    ScriptedUser user() const { return ScriptedUser(&host_); }
    PasswordViewController &operator*() const { return *pad_; }
    PasswordViewController *operator->() const { return pad_; }
    QWidget *window() { return &host_; }
    // Filled bullets of a row, counted from its colours.
    int filled(int row) const {
        int count = 0;
        for (const auto &color : pad_->row(row).colors)
            if (color == Quillon::appearance().labels().dotsFilled.color) ++count;
        return count;
    }

    std::vector<Reported> reports;

private:
    mutable ui::WindowHost host_;
    ui::Screen *root_ = new ui::Screen();
    QPointer<PasswordViewController> pad_;
};

const QString kSixBullets(6, QChar(0x2022));

class PasswordPad : public ::testing::Test {
protected:
    void SetUp() override {
        // Two colours apart from each other and from the label's own, so that each bullet's state shows.
        Quillon::appearance().labels().dotsFilled.color = QColor(0x22, 0x44, 0x88);
        Quillon::appearance().labels().dotsUnfilled.color = QColor(0xcc, 0xcc, 0xcc);
    }
    void TearDown() override { Quillon::appearance() = saved_; }
    const Quillon::Appearance saved_ = Quillon::appearance();
};

TEST_F(PasswordPad, KeySequencesInAuthenticationMode) {
    struct Row {
        std::vector<const char *> keys;
        int filled;
    };
    const Row rows[] = {
        {{"num_del"}, 0},
        {{"num_1", "num_2", "num_3"}, 3},
        {{"num_1", "num_2", "num_del"}, 1},
        {{"num_del", "num_0", "num_del", "num_del", "num_9"}, 1},
        {{"num_1", "num_2", "num_3", "num_4", "num_5"}, 5},
    };
    for (const Row &row : rows) {
        Pad pad(Mode::authentication);
        pad.press(row.keys);
        EXPECT_EQ(pad->row(0).text, kSixBullets);
        EXPECT_EQ(pad.filled(0), row.filled);
        EXPECT_EQ(pad->enteredCount(), row.filled);
        EXPECT_TRUE(pad.reports.empty());
        EXPECT_TRUE(pad->buttonsStackView()->isEnabled());
        EXPECT_EQ(pad->secondInputLabel(), nullptr);
        EXPECT_EQ(pad->passedImageView(), nullptr);
    }
}

TEST_F(PasswordPad, TheSixthDigitReportsAndLocksTheKeypadUntilAResetHasRun) {
    Pad pad(Mode::authentication);
    pad.type("902817");
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0].kind, Kind::provided);
    EXPECT_EQ(pad.reports[0].password, "902817");
    EXPECT_EQ(pad.reports[0].vc, &*pad);
    EXPECT_FALSE(pad->buttonsStackView()->isEnabled());
    saveGrab(pad.window(), "complete");

    pad.type("5");
    pad.press({"num_del"});
    EXPECT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.filled(0), 6);

    QElapsedTimer clock;
    clock.start();
    pad->reset();
    // The rejected entry stays on show, and the keypad locked, until the shake is over.
    EXPECT_EQ(pad.filled(0), 6);
    EXPECT_FALSE(pad->buttonsStackView()->isEnabled());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad->buttonsStackView()->isEnabled(); }));
    EXPECT_GE(clock.elapsed(), 380);
    EXPECT_EQ(pad.filled(0), 0);
    pad.type("1");
    EXPECT_EQ(pad.filled(0), 1);
    EXPECT_EQ(pad.reports.size(), 1u);
}

TEST_F(PasswordPad, CreationShowsTheSecondRowAndThePassedMarkFromTheSixthDigit) {
    Pad pad(Mode::creation);
    pad.type("12345");
    EXPECT_EQ(pad->row(1).text, QString());
    EXPECT_EQ(pad->passedImageAlpha(), 0);
    saveGrab(pad.window(), "creation-first");

    pad.type("6");
    EXPECT_EQ(pad.filled(0), 6);
    EXPECT_EQ(pad->row(1).text, kSixBullets);
    EXPECT_EQ(pad.filled(1), 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad->passedImageAlpha() == 1; }));
    pad.type("12");
    EXPECT_EQ(pad.filled(1), 2);
    saveGrab(pad.window(), "creation-second");

    pad.press({"num_del", "num_del", "num_del"});
    EXPECT_EQ(pad->passedImageAlpha(), 0);
    EXPECT_EQ(pad->row(1).text, QString());
    EXPECT_EQ(pad.filled(0), 5);
    EXPECT_TRUE(pad.reports.empty());
}

TEST_F(PasswordPad, TwelveDigitsReportTheFirstSixOnlyWhenTheHalvesAgree) {
    {
        Pad pad(Mode::creation);
        pad.type("123456123457");
        EXPECT_TRUE(pad.reports.empty());
        EXPECT_EQ(pad.filled(1), 6);  // shown while the rows shake
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad.filled(0) == 0; }));
        EXPECT_EQ(pad->row(1).text, QString());
        EXPECT_EQ(pad->passedImageAlpha(), 0);
        EXPECT_TRUE(pad.reports.empty());
        EXPECT_TRUE(pad->buttonsStackView()->isEnabled());
    }
    Pad pad(Mode::creation);
    pad.type("864209864209");
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0].kind, Kind::provided);
    EXPECT_EQ(pad.reports[0].password, "864209");
    EXPECT_FALSE(pad->buttonsStackView()->isEnabled());
}

TEST_F(PasswordPad, TheBiometryKeyIsHiddenAtFirstAndReportsOnceShown) {
    struct Row {
        BiometryType type;
        const char *key;
    };
    for (const Row &row : {Row{BiometryType::faceID, "num_face_id"}, Row{BiometryType::touchID, "num_touch_id"}}) {
        Pad pad(Mode::authentication, row.type);
        QAbstractButton *key = pad.user().button(QString::fromLatin1(row.key));
        ASSERT_NE(key, nullptr) << row.key;
        EXPECT_FALSE(key->isVisible());
        ASSERT_EQ(pad->buttonsColumns().at(0).size(), 4u);
        EXPECT_EQ(pad->buttonsColumns()[0][3]->tag(), PasswordViewController::kBiometryTag);
        saveGrab(pad.window(), QString::fromLatin1(row.key) + "-hidden");

        pad.type("12");
        pad->showBiometryButton();
        EXPECT_TRUE(key->isVisible());
        saveGrab(pad.window(), QString::fromLatin1(row.key) + "-shown");
        // The key's image shows whole, fitted into the key: Face ID's circle, drawn to the edges of its picture,
        // has its ink at the key's leftmost and rightmost columns on the middle row.
        auto *shownKey = static_cast<ui::Button *>(key);
        EXPECT_TRUE(QRectF(key->rect()).contains(shownKey->imageRect()));
        const QImage seen = pad.window()->grab(QRect(key->mapTo(pad.window(), QPoint()), key->size())).toImage();
        const auto inked = [&](int x) { return qGray(seen.pixel(x, seen.height() / 2)) < 160; };
        if (row.type == BiometryType::faceID) {
            EXPECT_TRUE(inked(0) || inked(1) || inked(2));
            EXPECT_TRUE(inked(seen.width() - 1) || inked(seen.width() - 2) || inked(seen.width() - 3));
        }
        pad.user().click(key);
        ASSERT_EQ(pad.reports.size(), 1u);
        EXPECT_EQ(pad.reports[0].kind, Kind::requestedBiometryPassword);
        EXPECT_EQ(pad.filled(0), 2);
    }
    Pad pad(Mode::authentication, BiometryType::none);
    pad->showBiometryButton();
    EXPECT_EQ(pad->biometryButton(), nullptr);
    EXPECT_EQ(pad.user().button(QStringLiteral("num_face_id")), nullptr);
    EXPECT_EQ(pad.user().button(QStringLiteral("num_touch_id")), nullptr);
    EXPECT_EQ(pad->buttonsColumns().at(0).size(), 3u);
}

TEST_F(PasswordPad, PrefillShowsTheSecretAndReportsItASecondLaterWithTheKeypadOpen) {
    Pad pad(Mode::authentication, BiometryType::faceID);
    QElapsedTimer clock;
    clock.start();
    pad->prefill(zt::SecretString(std::string("246810")));
    EXPECT_EQ(pad.filled(0), 6);
    EXPECT_TRUE(pad->buttonsStackView()->isEnabled());
    EXPECT_TRUE(pad.reports.empty());
    saveGrab(pad.window(), "prefilled");
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return !pad.reports.empty(); }));
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_EQ(pad.reports[0].kind, Kind::provided);
    EXPECT_EQ(pad.reports[0].password, "246810");
}

TEST_F(PasswordPad, CloseReportsCanceled) {
    Pad pad(Mode::creation);
    pad.user().click(QStringLiteral("Закрыть"));
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0].kind, Kind::canceled);
    EXPECT_EQ(pad.reports[0].vc, &*pad);
}

TEST_F(PasswordPad, UnsetColoursAreNotApplied) {
    Quillon::appearance().labels().dotsFilled.color = std::nullopt;
    Pad pad(Mode::authentication);
    pad.type("12");
    const auto &colors = pad->row(0).colors;
    ASSERT_EQ(colors.size(), 6u);
    EXPECT_EQ(colors[0], std::nullopt);
    EXPECT_EQ(colors[1], std::nullopt);
    EXPECT_EQ(colors[2], Quillon::appearance().labels().dotsUnfilled.color);
    const QString shown = pad->firstInputLabel()->text();
    EXPECT_EQ(shown.count(QStringLiteral("<span")), 4);
    EXPECT_TRUE(shown.startsWith(QString(2, QChar(0x2022)))) << shown.toStdString();
}

TEST_F(PasswordPad, LayoutFigures) {
    // T = ⌈0.07 × 844⌉ = 60; keys 0.17 × 390 = 66.3 wide.
    PasswordViewController pad(QStringLiteral("Введите код активации"), std::nullopt, Mode::authentication, 6, true,
                               BiometryType::none, {});
    pad.resize(390, 844);
    pad.loadViewIfNeeded();
    pad.viewDidLayoutSubviews();
    EXPECT_EQ(pad.verticalGap(), 60);
    EXPECT_DOUBLE_EQ(pad.keySide(), 0.17 * 390);
    EXPECT_EQ(pad.findChild<QWidget *>(QStringLiteral("promptStack"))->y(), 60);
    EXPECT_EQ(pad.findChild<QWidget *>(QStringLiteral("substringLabel")), nullptr);
    const QRect rows = pad.inputStackView()->geometry();
    EXPECT_EQ(pad.buttonsStackView()->y(), rows.bottom() + 1 + 60);
    const QRect key = pad.findChild<QWidget *>(QStringLiteral("num_5"))->geometry();
    EXPECT_EQ(key.width(), 66);
    EXPECT_EQ(key.height(), 66);

    // Not secured sits 6 points left of secured; both show bullets.
    PasswordViewController open(QStringLiteral("Введите код активации"), std::nullopt, Mode::authentication, 6, false,
                                BiometryType::none, {});
    open.resize(390, 844);
    open.loadViewIfNeeded();
    open.viewDidLayoutSubviews();
    EXPECT_EQ(open.inputStackView()->x(), rows.x() - 6);
    EXPECT_EQ(open.row(0).text, kSixBullets);
}

TEST_F(PasswordPad, TheDigitsLeaveNoCopyInFreedMemory) {
    static const char kSecret[] = "975318";
    const host::testing::FreedMemoryWatch watch(
        std::span(reinterpret_cast<const std::uint8_t *>(kSecret), sizeof kSecret - 1));
    int provided = 0;
    {
        ui::WindowHost host;
        host.resize(390, 844);
        auto *root = new ui::Screen();
        host.setRootScreen(root);
        host.show();
        auto *pad = new PasswordViewController(QStringLiteral("Введите новый ПИН-код"), std::nullopt, Mode::creation, 6,
                                               true, BiometryType::none, [&](PasswordViewController::Action action) {
                                                   if (action.password.value() == kSecret) ++provided;
                                               });
        root->present(ui::makeMainNC(pad), false);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad->isVisible(); }));
        ScriptedUser user(&host);
        for (int round = 0; round < 2; ++round)
            for (const char *d = kSecret; *d; ++d) user.click(QStringLiteral("num_") + QChar::fromLatin1(*d));
        pad->reset();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad->buttonsStackView()->isEnabled(); }));
        pad->prefill(zt::SecretString(std::string(kSecret)));
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return provided == 2; }));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(provided, 2);
    EXPECT_EQ(watch.sightings(), 0);
}

}  // namespace
}  // namespace quillon::password_pad_test
