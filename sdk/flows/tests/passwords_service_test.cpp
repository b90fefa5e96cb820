// The passwords service end to end: users registered and stored through the managers against the Vessa
// test service, the real pad driven by clicks, the biometry-held PIN in the keychain stand-in under a
// scripted LocalAuthentication policy. Every ending is heard only after the pad has left the screen.
#include "flows/PasswordsService.h"

#include "flows/BiometrySuggestion.h"
#include "flows/MainCoordinator.h"
#include "ui/Factories.h"

#include <coding/Base64.h>
#include <keychain/SecItem.h>
#include <logging/Logger.h>
#include <localauth/LAContext.h>
#include <models/Access.h>
#include <models/QRCodeAccess.h>
#include <oslog/oslog.h>
#include <quillon/VessaError.h>
#include <quillon/VessaUsersManagerNonQual.h>
#include <security/FixedKeyPassword.h>
#include <storing/CoreDataManager.h>
#include <support/registry.h>

#include "ServiceFixture.h"
#include "flows_fixture.h"
#include <scripted_user.h>

#include <QtCore/QThread>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

namespace quillon::passwords_service_test {
namespace {

using flows::BiometrySuggestionViewController;
using flows::PasswordsService;
using flows::PasswordViewController;
using flows_testing::failure;
using flows_testing::kPin;
using localauth::LABiometryType;
using localauth::LAError;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

// What the caller heard: once, and whether a pad was still on show at that moment.
template <class T>
struct Heard {
    int times = 0;
    bool padOnShow = false;
    bool beforeReturn = false;
    std::optional<Result<T>> result;
};

class PasswordsServiceTest : public flows_testing::FlowsFixture {
protected:
    // Calls the service's operation and records what the caller hears.
    template <class T>
    std::shared_ptr<Heard<T>> ask(const std::function<void(ui::Screen *, Callback<T>)> &operation) {
        auto heard = std::make_shared<Heard<T>>();
        auto returned = std::make_shared<bool>(false);
        operation(root_, [this, heard, returned](Result<T> result) {
            ++heard->times;
            heard->beforeReturn = !*returned;
            heard->padOnShow = pad() != nullptr && pad()->isVisible();
            heard->result.emplace(std::move(result));
        });
        *returned = true;
        return heard;
    }

    // Screens have no meta-object of their own, so Qt's typed search would take any widget for them.
    template <class S>
    S *find() const {
        for (QWidget *widget : host_.findChildren<QWidget *>())
            if (auto *screen = dynamic_cast<S *>(widget)) return screen;
        return nullptr;
    }
    PasswordViewController *pad() const { return find<PasswordViewController>(); }
    PasswordViewController *waitForPad() const {
        // The presentation has completed once the pad's controller has slid into the whole window.
        EXPECT_TRUE(ScriptedUser::waitFor(
            [&] { return pad() && pad()->isVisible() && pad()->navigationController()->geometry() == host_.rect(); }));
        return pad();
    }
    void type(const std::string &digits) const {
        ScriptedUser user(&host_);
        for (char digit : digits) user.click(QStringLiteral("num_") + QChar::fromLatin1(digit));
    }
    // The pad is taking keys again after a reset.
    bool keypadOpen() const { return pad() && pad()->buttonsStackView()->isEnabled() && pad()->enteredCount() == 0; }

    bool storeBehindBiometry(const VessaUser &user, const std::string &pin) {
        std::optional<bool> written;
        Biometry::store(zt::SecretString(std::string(pin)), Biometry::account(user),
                        [&written](bool stored) { written = stored; });
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return written.has_value(); }));
        return written.value_or(false);
    }
    // The biometry-held PIN of the user, read straight from the keychain (no evaluation).
    static std::optional<std::string> heldPin(const VessaUser &user) {
        keychain::Query query;
        query.service = Biometry::service();
        query.account = Biometry::account(user);
        query.returnData = true;
        keychain::CopyResult result;
        if (keychain::SecItemCopyMatching(query, &result) != securekey::errSecSuccess) return std::nullopt;
        const auto *bytes = std::get_if<zt::SecretBytes>(&result);
        return bytes ? std::optional(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    }
    int retrievals() const {
        int count = 0;
        for (const oslog::Record &record : capture_.records())
            if (record.message == "Checking a password with biometry context") ++count;
        return count;
    }
};

TEST_F(PasswordsServiceTest, AWrongPinResetsThePadAndTheRightOneUnlocksAfterThePadHasGone) {
    const VessaUser user = storedUser("kid-pin");
    const std::string record = recordOf(user);
    ASSERT_FALSE(record.empty());
    auto heard =
        ask<Empty>([&](ui::Screen *on, Callback<Empty> cb) { PasswordsService::requestPassword(user, on, cb); });
    EXPECT_EQ(heard->times, 0);
    ASSERT_NE(waitForPad(), nullptr);
    EXPECT_EQ(pad()->biometryButton(), nullptr);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return retrievals() == 1; }));
    saveGrab(&host_, "current-pin");

    type("000000");
    EXPECT_FALSE(pad()->buttonsStackView()->isEnabled());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return keypadOpen(); }));
    EXPECT_EQ(heard->times, 0);
    EXPECT_FALSE(user.isReadyToSign());
    EXPECT_EQ(recordOf(user), record);

    type(kPin);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->times > 0; }));
    EXPECT_EQ(heard->times, 1);
    EXPECT_FALSE(heard->padOnShow);
    EXPECT_TRUE(heard->result->isSuccess());
    EXPECT_TRUE(user.isReadyToSign());
    EXPECT_EQ(retrievals(), 1);

    // Now the key is cached: the answer comes before the call returns, and no pad is made.
    auto again =
        ask<Empty>([&](ui::Screen *on, Callback<Empty> cb) { PasswordsService::requestPassword(user, on, cb); });
    EXPECT_EQ(again->times, 1);
    EXPECT_TRUE(again->beforeReturn);
    EXPECT_TRUE(again->result->isSuccess());
    QApplication::processEvents();
    EXPECT_EQ(root_->presentedScreen(), nullptr);
}

TEST_F(PasswordsServiceTest, ACancelledPromptShowsTheBiometryKeyAndItsSuccessCompletesASecondLater) {
    policy_ = std::make_shared<localauth::ScriptedPolicy>(LABiometryType::faceID);
    localauth::setPolicy(policy_);
    const VessaUser user = storedUser("kid-bio");
    ASSERT_TRUE(storeBehindBiometry(user, kPin));
    policy_->enqueue({false, LAError{localauth::LAErrorCode::userCancel, "cancelled"}});

    auto heard =
        ask<Empty>([&](ui::Screen *on, Callback<Empty> cb) { PasswordsService::requestPassword(user, on, cb); });
    ASSERT_NE(waitForPad(), nullptr);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad()->biometryButton() && pad()->biometryButton()->isVisible(); }));
    saveGrab(&host_, "biometry-key");

    policy_->enqueue({true, std::nullopt});
    QElapsedTimer clock;
    clock.start();
    ScriptedUser(&host_).click(QStringLiteral("num_face_id"));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad() && pad()->enteredCount() == 6; }));
    EXPECT_EQ(heard->times, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->times > 0; }));
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_TRUE(heard->result->isSuccess());
    EXPECT_FALSE(heard->padOnShow);
    EXPECT_TRUE(user.isReadyToSign());
    EXPECT_EQ(policy_->reasons().size(), 2u);
}

TEST_F(PasswordsServiceTest, NewPinEntriesThatDifferReachNothingAndTheSuggestionDecidesTheHeldPin) {
    const VessaUser user = storedUser("kid-new");
    struct Row {
        const char *what;
        LABiometryType biometry;
        const char *answer;  // the suggestion's button, or none when it is not offered
        std::optional<std::string> heldAfter;
    };
    const Row rows[] = {
        {"without biometry", LABiometryType::none, nullptr, "111111"},
        {"accepted", LABiometryType::faceID, "Да, это удобно", "654321"},
        {"declined", LABiometryType::touchID, "Не сейчас", std::nullopt},
    };
    for (const Row &row : rows) {
        policy_ = row.biometry == LABiometryType::none
                      ? std::make_shared<localauth::ScriptedPolicy>(row.biometry, LAError{-6, "none"})
                      : std::make_shared<localauth::ScriptedPolicy>(row.biometry);
        localauth::setPolicy(policy_);
        ASSERT_TRUE(storeBehindBiometry(user, "111111"));
        std::optional<std::string> heldWhenHeard;
        auto heard = std::make_shared<Heard<zt::SecretString>>();
        PasswordsService::requestNewPassword(user, root_, [&, heard](Result<zt::SecretString> result) {
            ++heard->times;
            heard->padOnShow = pad() != nullptr && pad()->isVisible();
            heldWhenHeard = heldPin(user);
            heard->result.emplace(std::move(result));
        });
        ASSERT_NE(waitForPad(), nullptr) << row.what;
        type("654321");
        type("654320");
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return keypadOpen(); })) << row.what;
        type("654321");
        type("654321");
        if (row.answer) {
            BiometrySuggestionViewController *suggestion = nullptr;
            ASSERT_TRUE(ScriptedUser::waitFor([&] {
                suggestion = find<BiometrySuggestionViewController>();
                return suggestion && suggestion->modalAlpha() == 1;
            })) << row.what;
            saveGrab(&host_, QString::fromLatin1(row.what) + "-suggestion");
            EXPECT_EQ(heard->times, 0);
            ScriptedUser(&host_).click(QString::fromUtf8(row.answer));
        }
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->times > 0; })) << row.what;
        EXPECT_EQ(heard->times, 1) << row.what;
        EXPECT_FALSE(heard->padOnShow) << row.what;
        ASSERT_TRUE(heard->result->isSuccess()) << row.what;
        EXPECT_EQ(heard->result->value().value(), "654321") << row.what;
        EXPECT_EQ(heldWhenHeard, row.heldAfter) << row.what;
        EXPECT_EQ(find<BiometrySuggestionViewController>(), nullptr) << row.what;
    }
}

TEST_F(PasswordsServiceTest, ClosingAnyPadReportsCanceledAfterItHasGone) {
    const VessaUser user = storedUser("kid-close");
    const VessaUser waiting = detail::UserAccess::make(
        std::nullopt, std::nullopt, std::nullopt, "u", "kid-waiting", 0, 0, *URL::make(service_.url("")), {},
        VessaUser::Keys::nonActivated("AAAA", "AAAA"), VessaDevice::State::created, 60, std::nullopt,
        VessaUser::VerificationType::notRequired, "S-waiting");
    const std::vector<std::pair<const char *, std::function<void(Callback<Empty>)>>> operations = {
        {"current", [&](Callback<Empty> cb) { PasswordsService::requestPassword(user, root_, cb); }},
        {"new",
         [&](Callback<Empty> cb) {
             PasswordsService::requestNewPassword(user, root_, [cb](Result<zt::SecretString> result) {
                 cb(result.isSuccess() ? Result<Empty>::success({}) : Result<Empty>::failure(result.error()));
             });
         }},
        {"activation",
         [&](Callback<Empty> cb) {
             PasswordsService::activate(waiting, root_, [cb](Result<VessaUser> result) {
                 cb(result.isSuccess() ? Result<Empty>::success({}) : Result<Empty>::failure(result.error()));
             });
         }},
    };
    for (const auto &[what, operation] : operations) {
        auto heard = ask<Empty>([&](ui::Screen *, Callback<Empty> cb) { operation(cb); });
        ASSERT_NE(waitForPad(), nullptr) << what;
        ScriptedUser(&host_).click(QStringLiteral("Закрыть"));
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->times > 0; })) << what;
        EXPECT_EQ(heard->times, 1) << what;
        EXPECT_FALSE(heard->padOnShow) << what;
        EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled) << what;
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return pad() == nullptr; })) << what;
    }
}

TEST_F(PasswordsServiceTest, TheActivationPromptResetsOnAWrongCodeAndAnswersTheActivatedUser) {
    const std::string kid = "kid-activate", code = "135790";
    const Data auth = randomKey(), confirm = randomKey();
    const auto halves = [&](const std::string &password) {
        return VessaUser::Keys::nonActivated(coding::base64Encode(testing::singleKeyBlob(auth, 0, kid, password)),
                                             coding::base64Encode(testing::singleKeyBlob(confirm, 0, kid, password)));
    };
    const VessaUser waiting = detail::UserAccess::make(
        std::nullopt, std::nullopt, std::nullopt, "u", kid, 0, 0, *URL::make(service_.url("")), {}, halves(code),
        VessaDevice::State::created, 60, std::nullopt, VessaUser::VerificationType::notRequired, "S-activate");

    auto heard =
        ask<VessaUser>([&](ui::Screen *on, Callback<VessaUser> cb) { PasswordsService::activate(waiting, on, cb); });
    ASSERT_NE(waitForPad(), nullptr);
    EXPECT_FALSE(pad()->isSecured());
    EXPECT_EQ(pad()->findChild<QWidget *>(QStringLiteral("substringLabel")), nullptr);
    saveGrab(&host_, "activation-code");
    type("000000");
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return keypadOpen(); }));
    EXPECT_EQ(heard->times, 0);
    type(code);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->times > 0; }));
    EXPECT_FALSE(heard->padOnShow);
    ASSERT_TRUE(heard->result->isSuccess());
    const VessaUser activated = heard->result->value();
    ASSERT_EQ(detail::UserAccess::keys(activated).kind(), VessaUser::Keys::Case::activated);
    const VessaUser::Keys::Activated keys = *detail::UserAccess::keys(activated).asActivated();
    Cryptor::freeHandles(std::vector<KeyDataHandle>{keys.authKey, keys.confirmKey});

    // Nothing to activate: the same user back before the call returns.
    const VessaUser stored = detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "u", "kid-stored", 0, 0,
                                                      *URL::make(service_.url("")), {}, VessaUser::Keys::stored(),
                                                      VessaDevice::State::active, 60, std::nullopt,
                                                      VessaUser::VerificationType::notRequired, "S-stored");
    auto atOnce =
        ask<VessaUser>([&](ui::Screen *on, Callback<VessaUser> cb) { PasswordsService::activate(stored, on, cb); });
    EXPECT_TRUE(atOnce->beforeReturn);
    ASSERT_TRUE(atOnce->result && atOnce->result->isSuccess());
    EXPECT_EQ(atOnce->result->value(), stored);
}

TEST_F(PasswordsServiceTest, AKinitCodeThatNeedsAnActivationCodeIsActivatedOnThePad) {
    const std::string kid = "kid-kinit", code = "246802";
    const std::optional<SecretText> fixed = fixedKeyPassword();
    ASSERT_TRUE(fixed);
    const Data key = randomKey();
    const auto payload = [&](bool activationRequired, const std::string &password) {
        return Quillon::analyzeQR<VessaQRCodeKinit>(
            R"({"type":"Kinit","data":{"kid":")" + kid +
            R"(","uid":"u-1","service_url":"https://vessa.test","weakness":true,"activation_required":)" +
            (activationRequired ? "true" : "false") + R"(,"key_content":")" +
            coding::base64Encode(testing::singleKeyBlob(key, 0x200, kid, password)) + R"("}})");
    };
    const VessaQRCodeKinit pending = payload(true, code);
    ASSERT_FALSE(pending.isActivated());

    auto heard = ask<VessaQRCodeKinit>(
        [&](ui::Screen *on, Callback<VessaQRCodeKinit> cb) { PasswordsService::activate(pending, on, cb); });
    ASSERT_NE(waitForPad(), nullptr);
    type("000000");
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return keypadOpen(); }));
    EXPECT_EQ(heard->times, 0);
    type(code);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->times > 0; }));
    EXPECT_FALSE(heard->padOnShow);
    ASSERT_TRUE(heard->result->isSuccess());
    const VessaQRCodeKinit &activated = heard->result->value();
    ASSERT_TRUE(activated.isActivated());
    EXPECT_EQ(detail::QRCodeAccess::kid(activated), kid);
    Cryptor::freeHandles(std::vector<KeyDataHandle>{*detail::QRCodeAccess::content(activated).asActivated()});

    // Nothing to activate: the payload back, unchanged, before the call returns.
    const VessaQRCodeKinit ready = payload(false, fixed->value());
    auto atOnce = ask<VessaQRCodeKinit>(
        [&](ui::Screen *on, Callback<VessaQRCodeKinit> cb) { PasswordsService::activate(ready, on, cb); });
    EXPECT_TRUE(atOnce->beforeReturn);
    ASSERT_TRUE(atOnce->result && atOnce->result->isSuccess());
    EXPECT_EQ(atOnce->result->value(), ready);
    Cryptor::freeHandles(std::vector<KeyDataHandle>{*detail::QRCodeAccess::content(ready).asActivated()});
}

// The PIN prompt in the SDK's own window: closed first (canceled), then answered, each heard on the GUI thread
// once the window has gone; a user who is ready is answered before the entry returns, with no window.
TEST_F(PasswordsServiceTest, SubmittingAPinRunsThePadInTheSdkWindowAndAnswersOnceItHasGone) {
    using flows::MainCoordinator;
    const VessaUser user = storedUser("kid-submit");
    host_.activateWindow();
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
    QWidget *window = MainCoordinator::sdkWindow();
    auto padInWindow = [window]() -> PasswordViewController * {
        for (QWidget *widget : window->findChildren<QWidget *>())
            if (auto *found = dynamic_cast<PasswordViewController *>(widget); found && found->isVisible()) return found;
        return nullptr;
    };
    struct Heard {
        std::optional<Result<Empty>> result;
        bool windowVisible = true;
        bool onGuiThread = false;
    };
    auto submit = [&] {
        auto heard = std::make_shared<Heard>();
        MainCoordinator::submitPassword(user).observe([heard, window](const Result<Empty> &result) {
            heard->windowVisible = window->isVisible();
            heard->onGuiThread = QThread::currentThread() == qApp->thread();
            heard->result.emplace(result);
        });
        return heard;
    };

    for (const bool close : {true, false}) {
        auto heard = submit();
        ASSERT_TRUE(ScriptedUser::waitFor([&] {
            PasswordViewController *shown = padInWindow();
            return shown && shown->navigationController()->geometry() == window->rect() &&
                   MainCoordinator::rootOpacity() == 1;
        }));
        EXPECT_FALSE(heard->result.has_value());
        if (close) {
            saveGrab(window, "pad-in-sdk-window");
            ScriptedUser(window).click(QStringLiteral("Закрыть"));
        } else {
            for (char digit : kPin) ScriptedUser(window).click(QStringLiteral("num_") + QChar::fromLatin1(digit));
        }
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->result.has_value(); }));
        EXPECT_FALSE(heard->windowVisible);
        EXPECT_TRUE(heard->onGuiThread);
        if (close)
            EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled);
        else
            EXPECT_TRUE(heard->result->isSuccess());
        EXPECT_EQ(user.isReadyToSign(), !close);
    }

    auto ready = submit();
    ASSERT_TRUE(ready->result.has_value()) << "answered before the entry returns";
    EXPECT_TRUE(ready->result->isSuccess());
    QApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace quillon::passwords_service_test
