// The random-seeding screen: what its taps hand to the touch collector (the squares around the last taps and
// the area beyond the 16-point grid refuse taps), Cancel's question, and a key seeded by taps in a fresh
// process whose only random source is the touch collector.
#include <zentaro-screens/modal_rndm.h>

#include "rndm_bio.h"
#include "screen_testing.h"
#include "scripted_user.h"

#include <random/bio.h>
#include <support/registry.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using ql::ui_testing::saveGrab;
using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace seeding_test {

// What the screen handed to the collector, call by call.
struct Step {
    DWORD interval;
    int32_t x, y;
};
std::vector<Step> steps;

}  // namespace seeding_test

// Every call of the screen passes through here on its way to the engine's collector.
extern "C" int bio_next_step(BIO_STATE *state, DWORD kind, DWORD interval, DWORD x, DWORD y) {
    using Collector = int (*)(BIO_STATE *, DWORD, DWORD, DWORD, DWORD);
    static const auto engine = reinterpret_cast<Collector>(dlsym(RTLD_NEXT, "bio_next_step"));
    seeding_test::steps.push_back({interval, static_cast<int32_t>(x), static_cast<int32_t>(y)});
    return engine(state, kind, interval, x, y);
}

namespace seeding_test {

namespace zs = zentaro::screens;

// A collector's context that asks for more samples than a test gives.
struct Collection {
    static constexpr uint64_t kNeeded = 1000;
    BIO_STATE state{};
    std::vector<BYTE> output = std::vector<BYTE>(kNeeded), nibbles = std::vector<BYTE>(2 * kNeeded);
    std::vector<DWORD> values = std::vector<DWORD>(3 * kNeeded);
    Collection() {
        state.needed = state.remaining = state.outputLength = kNeeded;
        state.output = state.packedOutput = output.data();
        state.nibbles = nibbles.data();
        state.xValues = values.data();
        state.yValues = state.xValues + kNeeded;
        state.delays = state.yValues + kNeeded;
    }
};

// A finger on the drawing area at that moment of the platform's input clock.
void tap(zs::GenerateView *view, QPointF at, uint64_t timestamp) {
    QMouseEvent press(QEvent::MouseButtonPress, at, view->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    press.setTimestamp(timestamp);
    QCoreApplication::sendEvent(view, &press);
}

zs::RndmBioViewController *visibleScreen() {
    return static_cast<zs::RndmBioViewController *>(ql::ui_testing::visibleTopLevel("RndmBioViewController"));
}

// From a timer of its own: the question's loop then runs outside the step, whose timer does not fire again
// until the step has returned.
void pressCancel(QWidget *screen) {
    QTimer::singleShot(0, screen, [screen] { ScriptedUser(screen).click("button"); });
}

int32_t inCell(double position, int origin) { return static_cast<int32_t>(std::fmod(position - origin, 16.0)); }

TEST(SeedingScreen, OnlyTapsOutsideTheSquaresAndInsideTheGridReachTheCollector) {
    Collection collection;
    steps.clear();
    Script script;
    script.then("RndmBioViewController", [&](QWidget *widget) {
        auto *screen = static_cast<zs::RndmBioViewController *>(widget);
        EXPECT_EQ(ScriptedUser(screen).button("button")->text(), "Cancel");
        zs::GenerateView *view = screen->generateView();
        view->setFixedSize(330, 200);
        ASSERT_TRUE(ScriptedUser::waitFor([&] {
            view->repaint();
            return view->sizeX() == 320;
        }));
        EXPECT_EQ(view->sizeY(), 192);
        const struct {
            QPointF at;
            uint64_t after;  // milliseconds since the tap before
            bool fed;
            const char *what;
        } taps[] = {
            {{315.5, 100.25}, 137, true, "a first tap, near the right edge"},
            {{315, 100}, 10, false, "inside its own square"},
            {{2, 100}, 10, false, "the square near the right edge goes on at the left edge"},
            {{325, 50}, 10, false, "beyond the 320 points used of 330"},
            {{100.75, 185}, 250, true, "a tap near the bottom edge"},
            {{100, 3}, 10, false, "that square goes on at the top edge"},
            {{318, 190}, 40, true, "a tap in the bottom right corner"},
            {{3, 3}, 10, false, "its square reaches the top left corner as a fourth rectangle"},
            {{200, 60}, 30, true, "a free place"},
        };
        uint64_t now = screen->prevTick(), fedAt = now;
        size_t fed = 0;
        for (const auto &t : taps) {
            now += t.after;
            const int originX = view->originX(), originY = view->originY();
            tap(view, t.at, now);
            view->repaint();
            if (!t.fed) {
                EXPECT_EQ(steps.size(), fed) << t.what;
                continue;
            }
            ASSERT_EQ(steps.size(), ++fed) << t.what;
            // From the presentation, then from the last tap fed: the refused ones move nothing.
            EXPECT_EQ(steps.back().interval, (now - fedAt) * 1000) << t.what;
            EXPECT_EQ(steps.back().x, inCell(t.at.x(), originX)) << t.what;
            EXPECT_EQ(steps.back().y, inCell(t.at.y(), originY)) << t.what;
            fedAt = now;
        }
        EXPECT_EQ(view->touchesDone(), 4);
        saveGrab(screen, "forbidden-squares");
        pressCancel(screen);
    });
    // No keeps collecting, Yes ends the screen as cancelled.
    script.then(titled(QString()), [&](QWidget *alert) {
        EXPECT_EQ(MessageOf(alert), "Do you want to cancel key generation?");
        EXPECT_EQ(ScriptedUser(alert).button("button0")->text(), "No");
        EXPECT_EQ(ScriptedUser(alert).button("button1")->text(), "Yes");
        saveGrab(alert, "cancel-question");
        press(alert, 0);
    });
    script.then("RndmBioViewController", [&](QWidget *widget) {
        auto *screen = static_cast<zs::RndmBioViewController *>(widget);
        tap(screen->generateView(), {40, 150}, screen->prevTick() + 90);
        EXPECT_EQ(steps.size(), 5u) << "still collecting after No";
        EXPECT_EQ(collection.state.result, 0u);
        pressCancel(screen);
    });
    script.then(titled(QString()), [&](QWidget *alert) { press(alert, 1); });
    EXPECT_EQ(ModalRndm::show_dialog(&collection.state), 0);
    EXPECT_TRUE(script.done());
    EXPECT_EQ(collection.state.result, SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(visibleScreen(), nullptr);
}

// A user who taps the seeding screen whenever it shows: positions from a seeded generator away from the
// forbidden squares, 40 to 340 ms apart; with cancelAfter, Cancel after that many taps on the first screen.
class Tapper {
public:
    explicit Tapper(int cancelAfter = -1) : cancelAfter_(cancelAfter) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(1);
    }
    int screens() const { return screens_; }

private:
    void tick() {
        zs::RndmBioViewController *screen = visibleScreen();
        if (screen == nullptr || screen->isDone() || screen->generateView()->sizeX() == 0) return;
        if (screen != current_) {
            current_ = screen;
            time_ = screen->prevTick();
            taps_ = 0;
            ++screens_;
        }
        if (taps_ == cancelAfter_ && screens_ == 1) {
            ++taps_;
            pressCancel(screen);
        } else {
            zs::GenerateView *view = screen->generateView();
            QPointF at;
            do {
                at = {std::uniform_real_distribution<>(0, view->sizeX())(random_),
                      std::uniform_real_distribution<>(0, view->sizeY())(random_)};
            } while (view->isForbidden(int(at.x()), int(at.y())));
            time_ += std::uniform_int_distribution<>(40, 340)(random_);
            ++taps_;
            tap(view, at, time_);
            if (taps_ == 10 && screens_ == 1) {
                view->repaint();
                saveGrab(screen, "collecting");
            }
        }
    }

    QTimer timer_;
    std::mt19937 random_{2026};
    QPointer<zs::RndmBioViewController> current_;
    uint64_t time_ = 0;
    int taps_ = 0, screens_ = 0, cancelAfter_;
};

constexpr char kMessage[] = "signed by a key seeded by taps";

// A new container and its signature key, which signs the message; the public key and the signature are left
// in the tree.
DWORD GenerateAndSign(const char *container) {
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), container, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
        return GetLastError();
    zt::capi::OwnedKey key;
    if (!CryptGenKey(provider.get(), AT_SIGNATURE, 0, key.out())) return GetLastError();
    zt::capi::OwnedHash hash;
    DWORD length = 0;
    if (!CryptCreateHash(provider.get(), CALG_GR3411_2012_256, 0, 0, hash.out()) ||
        !CryptHashData(hash.get(), reinterpret_cast<const BYTE *>(kMessage), sizeof kMessage - 1, 0) ||
        !CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &length))
        return GetLastError();
    Bytes signature(length);
    if (!CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(), &length)) return GetLastError();
    signature.resize(length);
    WriteFile(TreeFile("seeded.spki"), PublicKeyOf(provider.get()));
    WriteFile(TreeFile("seeded.sig"), signature);
    return 0;
}

TEST(SeedingScreen, AKeyIsGeneratedFromTapsAfterACancelledGeneration) {
    if (!PeerAvailable()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [] {
        // The touch collector is the only source, at the first level.
        for (const char *source : {"OSRNG", "KVSD", "DSRF", "DSRF_EX"})
            support_registry_delete_section((std::string("\\CONFIG\\Random\\") + source).c_str(), nullptr);
        ASSERT_EQ(support_registry_put_long("\\CONFIG\\Random\\BIO_GUI\\Default\\Level", 0), 0u);
        {
            Tapper tapper(5);
            Script script;
            script.then(titled(QString()), [](QWidget *alert) { press(alert, 1); });
            EXPECT_EQ(OnWorker([] { return GenerateAndSign("\\\\.\\HDIMAGE\\cancelled"); }, script),
                      SCARD_W_CANCELLED_BY_USER);
            EXPECT_EQ(tapper.screens(), 1);
        }
        // The collector's mutex was let go: the next generation shows the screen again.
        Tapper tapper;
        Script script;
        script.then(
            [] {
                return ql::ui_testing::visibleTopLevel(
                    "ModalAlert", [](QWidget *alert) { return alert->findChild<QLineEdit *>("out2") != nullptr; });
            },
            [](QWidget *alert) {
                ScriptedUser(alert).type("out1", "seeded-7");
                ScriptedUser(alert).type("out2", "seeded-7");
                press(alert, 1);
            });
        EXPECT_EQ(OnWorker([] { return GenerateAndSign("\\\\.\\HDIMAGE\\seeded"); }, script), 0u);
        EXPECT_GE(tapper.screens(), 1);
    });
    const std::string base = tree.path().toStdString();
    EXPECT_TRUE(PeerVerifies(ReadFile(base + "/seeded.spki"), ReadFile(base + "/seeded.sig"), kMessage));
}

}  // namespace seeding_test
