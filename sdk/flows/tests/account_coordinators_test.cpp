// Account changes, revocation and the PIN change on the SDK's window against the Vessa test service: what the
// user is shown and asked, what the service's journal received, and the store's row as the sqlite3 CLI reads it.
#include "flows/AcceptingAccountCoordinator.h"
#include "flows/PasswordCoordinators.h"

#include "flows/MainCoordinator.h"
#include "flows/PasswordViewController.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Profile.h"
#include "ui/QRScanner.h"
#include "ui/capture/Capture.h"

#include <quillon/VessaError.h>
#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include "flows_fixture.h"
#include <qr_image.h>
#include <scripted_user.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

namespace quillon::account_coordinators_test {
namespace {

using flows::AcceptingAccountCoordinator;
using flows::MainCoordinator;
using flows::PasswordViewController;
using flows_testing::click;
using flows_testing::failure;
using flows_testing::kPin;
using flows_testing::shown;
using flows_testing::typePin;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using Rows = std::vector<std::pair<QString, QString>>;
using Mode = PasswordViewController::Mode;

// Titles out of order, a title that is no number and a value without a title.
const char kProfile[] = R"({"Keys":{"2":"B","1":"A","x":"C"},"Values":{"1":"a","2":"b","x":"c","3":"d"}})";
const std::string kNewPin = "654321";

template <class T>
struct Heard {
    std::optional<Result<T>> result;
    bool windowVisible = true;
    bool onGuiThread = false;
};

// Hands the flow's outcome to the test with where and when it came.
template <class T>
std::pair<std::shared_ptr<Heard<T>>, Callback<T>> listener() {
    auto heard = std::make_shared<Heard<T>>();
    QWidget *window = MainCoordinator::sdkWindow();
    return {heard, [heard, window](Result<T> result) {
                heard->windowVisible = window->isVisible();
                heard->onGuiThread = QThread::currentThread() == qApp->thread();
                heard->result.emplace(std::move(result));
            }};
}

std::string describe(const std::exception_ptr &error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return exception.what();
    }
    return {};
}

class AccountCoordinatorsTest : public flows_testing::FlowsFixture {
protected:
    void SetUp() override {
        FlowsFixture::SetUp();
        host_.activateWindow();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
    }
    void TearDown() override {
        ui::capture::setSourceOverride(nullptr);
        FlowsFixture::TearDown();
    }

    // A stored user whose account the service changed to kProfile, as the status refresh records it, with the
    // service waiting for the verification (under a code of its own when `qr`); answers the user and the code.
    std::pair<VessaUser, std::string> changedUser(const std::string &kid, bool qr) {
        const VessaUser user = storedUser(kid);
        Json::Value device;
        device["kid"] = kid;
        device["uid"] = "uid-" + kid;
        device["notBefore"] = 0;
        device["notAfter"] = 0;
        device["state"] = "NotVerified";
        device["profile"] = kProfile;
        device["nonceRequired"] = qr;
        Json::Value list;
        list["devices"].append(device);
        Json::Value reply;
        reply["method"] = "GET";
        reply["path"] = "/v1/devices/" + kid;
        reply["status"] = 200;
        reply["body"] = Json::writeString(Json::StreamWriterBuilder(), list);
        service_.script(reply);
        const Result<VessaUser> updated =
            wait<VessaUser>([&](Callback<VessaUser> callback) { VessaUsersManager::updateStatus(user, callback); });
        EXPECT_TRUE(updated.isSuccess());
        Json::Value command;
        command["command"] = "verificationQR";
        command["kid"] = kid;
        command["uid"] = "uid-" + kid;
        command["profile"] = kProfile;
        command["code"] = qr;
        const Json::Value issued = service_.command(command);
        EXPECT_TRUE(issued["ok"].asBool());
        return {updated.isSuccess() ? updated.value() : user, issued["qr"].asString()};
    }

    // The requests the service received on the path, in order.
    std::vector<Json::Value> requests(const std::string &path) {
        std::vector<Json::Value> found;
        for (const Json::Value &entry : service_.journal())
            if (entry["target"].asString() == path) found.push_back(entry);
        return found;
    }

    // Columns of the user's row as the sqlite3 CLI prints them in a process of its own.
    static std::string columns(const VessaUser &user, const std::string &list) {
        return host::testing::shellOutput("sqlite3 '" + CoreDataManager::storeURL().string() + "' \"SELECT " + list +
                                          " FROM UserEntity WHERE QuillonKeyId = '" + user.QuillonKeyId() + "'\"");
    }

    static ui::ProfileViewController *waitForProfile() {
        EXPECT_TRUE(ScriptedUser::waitFor([] {
            auto *screen = shown<ui::ProfileViewController>();
            return screen && screen->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect() &&
                   MainCoordinator::rootOpacity() == 1;
        }));
        return shown<ui::ProfileViewController>();
    }

    // Waits for the outcome while noting the screens that came up meanwhile.
    template <class T>
    static void waitFor(const std::shared_ptr<Heard<T>> &heard, bool *sawScanner, bool *sawPad) {
        ASSERT_TRUE(ScriptedUser::waitFor(
            [&] {
                if (sawScanner) *sawScanner = *sawScanner || shown<ui::QRScannerViewController>() != nullptr;
                if (sawPad) *sawPad = *sawPad || shown<PasswordViewController>() != nullptr;
                return heard->result.has_value();
            },
            20000));
        EXPECT_FALSE(heard->windowVisible);
        EXPECT_TRUE(heard->onGuiThread);
    }

    static PasswordViewController *waitForPad() {
        EXPECT_TRUE(ScriptedUser::waitFor([] {
            auto *pad = shown<PasswordViewController>();
            return pad && pad->buttonsStackView()->isEnabled() && pad->enteredCount() == 0 &&
                   pad->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect();
        }));
        return shown<PasswordViewController>();
    }
    static void closePad() {
        ScriptedUser(shown<PasswordViewController>()->navigationController()).click(QStringLiteral("Закрыть"));
    }
};

TEST_F(AccountCoordinatorsTest, AProfileGivesItsNumberedRowsInOrderAndAnythingElseNone) {
    const struct {
        const char *what;
        std::optional<std::string> profile;
        Rows rows;
    } rows[] = {
        {"titles and values by number", kProfile, {{"A", "a"}, {"B", "b"}}},
        {"no profile", std::nullopt, {}},
        {"an empty profile", "", {}},
        {"no values", R"({"Keys":{"1":"A"}})", {}},
        {"not an object", R"(["Keys","Values"])", {}},
        {"a title that is no text", R"({"Keys":{"1":"A","2":2},"Values":{"1":"a","2":"b"}})", {}},
        {"signs and the 64-bit bounds",
         R"({"Keys":{"+2":"plus","-9223372036854775808":"min","9223372036854775807":"max",)"
         R"("9223372036854775808":"over","-9223372036854775809":"under","123456789012345678901234":"far",)"
         R"("- 1":"space","+":"sign","":"empty","1e3":"exponent"},)"
         R"("Values":{"+2":"p","-9223372036854775808":"n","9223372036854775807":"x","9223372036854775808":"o",)"
         R"("-9223372036854775809":"u","123456789012345678901234":"f","- 1":"s","+":"g","":"e","1e3":"t"}})",
         {{"min", "n"}, {"plus", "p"}, {"max", "x"}}},
        {"equal numbers keep the profile reader's order",
         R"({"Keys":{"1":"one","01":"zero one"},)"
         R"("Values":{"1":"a","01":"b"}})",
         {{"zero one", "b"}, {"one", "a"}}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(AcceptingAccountCoordinator::parseProfile(row.profile), row.rows) << row.what;

    // The profile is the account's personal data: written to the log only where secrets are.
    const auto logged = [&] {
        capture_.clear();
        AcceptingAccountCoordinator::parseProfile(std::string(kProfile));
        for (const oslog::Record &record : capture_.records())
            if (record.message.find(kProfile) != std::string::npos) return record.category;
        return std::string("none");
    };
    EXPECT_EQ(logged(), "none");
    Logger::setLevel(LogLevels({LogLevels::debug, LogLevels::keys}));
    EXPECT_EQ(logged(), "Users");
}

TEST_F(AccountCoordinatorsTest, AnAccountWithNothingToAcceptIsAnsweredAtOnceWithNoWindow) {
    const VessaUser user = storedUser("kid-accept-none");
    ASSERT_EQ(user.verification(), VessaUser::VerificationType::notRequired);
    auto [heard, callback] = listener<VessaUser>();
    VessaUsersManager::acceptAccountChanges(user, callback);
    ASSERT_TRUE(heard->result.has_value()) << "answered before the call returned";
    EXPECT_EQ(failure(heard->result->error()), VessaError::Case::keyStatusInvalid);
    EXPECT_FALSE(MainCoordinator::sdkWindow()->isVisible());
    EXPECT_TRUE(MainCoordinator::child().empty());
    EXPECT_TRUE(requests("/v1/devices/verify").empty());
}

// A verification asked without a code: the profile, "Подтвердить", and no scanner; the unlocked user is not
// asked for the PIN, and the service takes a verification that carries no code.
TEST_F(AccountCoordinatorsTest, AChangeWithoutACodeIsVerifiedWithNoScannerAndNoPinWhenUnlocked) {
    const auto [user, qr] = changedUser("kid-accept-required", false);
    ASSERT_EQ(user.verification(), VessaUser::VerificationType::required);
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    auto [heard, callback] = listener<VessaUser>();
    VessaUsersManager::acceptAccountChanges(user, callback);
    ui::ProfileViewController *profile = waitForProfile();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->tableView()->rows(), (Rows{{"A", "a"}, {"B", "b"}}));
    EXPECT_EQ(profile->titleLabel()->text(), QStringLiteral("Подтвердите изменение учетной записи"));
    saveGrab(MainCoordinator::sdkWindow(), "profile");

    click(QStringLiteral("confirmButton"));
    bool sawScanner = false, sawPad = false;
    waitFor(heard, &sawScanner, &sawPad);
    EXPECT_FALSE(sawScanner);
    EXPECT_FALSE(sawPad);
    ASSERT_TRUE(heard->result->isSuccess()) << describe(heard->result->error());
    EXPECT_EQ(heard->result->value().state(), VessaDevice::State::active);
    EXPECT_EQ(heard->result->value().verification(), VessaUser::VerificationType::notRequired);
    const std::vector<Json::Value> sent = requests("/v1/devices/verify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["verdict"].asString(), "accepted");
    EXPECT_EQ(vessa_testing::VessaService::body(sent[0]).find("nonce"), std::string::npos);
    EXPECT_EQ(columns(user, "state, verification"), "Active|none\n");
}

// The service's code is drawn as an image by an independent encoder and served to the scanner from a file;
// the locked user is asked for the PIN after the scan.
TEST_F(AccountCoordinatorsTest, AChangeUnderACodeScansTheServicesImageAndAsksALockedUserForThePin) {
    const auto [user, qr] = changedUser("kid-accept-qr", true);
    ASSERT_EQ(user.verification(), VessaUser::VerificationType::qrRequired);
    ASSERT_FALSE(user.isReadyToSign());
    ASSERT_NE(columns(user, "state, verification"), "Active|none\n");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath("verification.png");
    ASSERT_TRUE(ql::ui_testing::saveQR(qr, image));
    ui::capture::setSourceOverride(ui::capture::makeImageFileCamera({image}));

    auto [heard, callback] = listener<VessaUser>();
    VessaUsersManager::acceptAccountChanges(user, callback);
    ASSERT_NE(waitForProfile(), nullptr);
    click(QStringLiteral("confirmButton"));
    PasswordViewController *pad = waitForPad();
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->mode(), Mode::authentication);
    EXPECT_TRUE(requests("/v1/devices/verify").empty()) << "nothing sent before the PIN";
    saveGrab(MainCoordinator::sdkWindow(), "pin-after-scan");
    typePin();
    waitFor<VessaUser>(heard, nullptr, nullptr);
    ASSERT_TRUE(heard->result->isSuccess()) << describe(heard->result->error());
    EXPECT_EQ(heard->result->value().verification(), VessaUser::VerificationType::notRequired);
    const std::vector<Json::Value> sent = requests("/v1/devices/verify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["verdict"].asString(), "accepted");
    EXPECT_EQ(columns(user, "state, verification"), "Active|none\n");
}

// "Отказать", the profile's "Закрыть", and the scanner's "Закрыть" (its camera shows no code) each end the flow
// with canceled and send nothing.
TEST_F(AccountCoordinatorsTest, DecliningOrClosingTheProfileOrTheScannerCancelsAndSendsNothing) {
    const auto [user, qr] = changedUser("kid-accept-declined", true);
    const std::string record = recordOf(user);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString blank = dir.filePath("blank.png");
    QImage white(64, 48, QImage::Format_RGB32);
    white.fill(Qt::white);
    ASSERT_TRUE(white.save(blank));
    ui::capture::setSourceOverride(ui::capture::makeImageFileCamera({blank}));
    for (const char *button : {"declineButton", "closeItem", "confirmButton"}) {
        SCOPED_TRACE(button);
        const bool scanning = std::string(button) == "confirmButton";
        auto [heard, callback] = listener<VessaUser>();
        VessaUsersManager::acceptAccountChanges(user, callback);
        ASSERT_NE(waitForProfile(), nullptr);
        click(QString::fromLatin1(button));
        if (scanning) {
            ASSERT_TRUE(ScriptedUser::waitFor([] {
                auto *scanner = shown<ui::QRScannerViewController>();
                return scanner && scanner->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect();
            }));
            saveGrab(MainCoordinator::sdkWindow(), "scanner");
            ScriptedUser(shown<ui::QRScannerViewController>()->navigationController()).click(QStringLiteral("Закрыть"));
        }
        bool sawScanner = false, sawPad = false;
        waitFor(heard, &sawScanner, &sawPad);
        EXPECT_FALSE(sawPad);
        EXPECT_FALSE(!scanning && sawScanner);
        EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled);
    }
    EXPECT_TRUE(requests("/v1/devices/verify").empty());
    EXPECT_EQ(recordOf(user), record);
}

TEST_F(AccountCoordinatorsTest, RevocationAsksThePinOnlyOfALockedUserAndIsSignedUnderTheConfirmationKey) {
    const struct {
        const char *kid;
        bool unlocked, closePrompt;
    } rows[] = {
        {"kid-revoke-unlocked", true, false},
        {"kid-revoke-locked", false, false},
        {"kid-revoke-closed", false, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kid);
        const VessaUser user = storedUser(row.kid);
        if (row.unlocked) VessaUsersManagerNonQual::submitPassword(user, kPin);
        const std::string target = "/v1/devices/delete";
        const size_t before = requests(target).size();
        auto [heard, callback] = listener<Empty>();
        VessaUsersManager::revoke(user, callback);
        if (!row.unlocked) {
            PasswordViewController *pad = waitForPad();
            ASSERT_NE(pad, nullptr);
            EXPECT_EQ(pad->mode(), Mode::authentication);
            EXPECT_EQ(requests(target).size(), before) << "the prompt comes first";
            if (row.closePrompt)
                closePad();
            else
                typePin();
        }
        bool sawPad = false;
        waitFor<Empty>(heard, nullptr, &sawPad);
        EXPECT_FALSE(row.unlocked && sawPad);
        if (row.closePrompt) {
            EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled);
            EXPECT_EQ(requests(target).size(), before);
            continue;
        }
        ASSERT_TRUE(heard->result->isSuccess()) << describe(heard->result->error());
        const std::vector<Json::Value> sent = requests(target);
        ASSERT_EQ(sent.size(), before + 1);
        // The service checks the signature of this path under the confirmation key.
        EXPECT_EQ(sent.back()["verdict"].asString(), "accepted");
    }
}

// The keys' state picks the prompts; afterwards only the new PIN opens the confirmation key, re-wrapped while
// the authentication key stays byte for byte; a closed prompt leaves the row as it was.
TEST_F(AccountCoordinatorsTest, APinChangeAsksWhatTheKeysNeedAndRewrapsOnlyTheConfirmationKey) {
    const struct {
        const char *kid;
        bool unlocked;
        std::vector<Mode> prompts;
        std::optional<Mode> closeAt;
    } rows[] = {
        {"kid-pin-unlocked", true, {Mode::creation}, std::nullopt},
        {"kid-pin-locked", false, {Mode::authentication, Mode::creation}, std::nullopt},
        {"kid-pin-closed-current", false, {Mode::authentication}, Mode::authentication},
        {"kid-pin-closed-new", true, {Mode::creation}, Mode::creation},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kid);
        const VessaUser user = storedUser(row.kid);
        if (row.unlocked) VessaUsersManagerNonQual::submitPassword(user, kPin);
        const std::string record = recordOf(user);
        const std::string authKey = columns(user, "quote(authKey)");
        const std::string confirmKey = columns(user, "quote(confirmKey)");
        auto [heard, callback] = listener<Empty>();
        VessaUsersManager::changePassword(user, callback);
        std::vector<Mode> prompts;
        for (size_t i = 0; i < row.prompts.size(); ++i) {
            PasswordViewController *pad = waitForPad();
            ASSERT_NE(pad, nullptr);
            prompts.push_back(pad->mode());
            if (row.closeAt == pad->mode()) {
                closePad();
                break;
            }
            if (pad->mode() == Mode::authentication) {
                typePin();
                ASSERT_TRUE(ScriptedUser::waitFor([] {
                    auto *next = shown<PasswordViewController>();
                    return next && next->mode() == Mode::creation;
                }));
            } else {
                saveGrab(MainCoordinator::sdkWindow(), QString::fromLatin1(row.kid) + "-new-pin");
                typePin(kNewPin);
                typePin(kNewPin);
            }
        }
        waitFor<Empty>(heard, nullptr, nullptr);
        EXPECT_EQ(prompts, row.prompts);
        if (row.closeAt) {
            EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled);
            EXPECT_EQ(recordOf(user), record);
            continue;
        }
        ASSERT_TRUE(heard->result->isSuccess()) << describe(heard->result->error());
        EXPECT_EQ(columns(user, "quote(authKey)"), authKey);
        EXPECT_NE(columns(user, "quote(confirmKey)"), confirmKey);
        EXPECT_FALSE(user.isReadyToSign()) << "the handle under the old PIN is dropped";
        try {
            VessaUsersManagerNonQual::submitPassword(user, kPin);
            ADD_FAILURE() << "the old PIN still opens the key";
        } catch (const VessaError &error) {
            EXPECT_EQ(error.kind(), VessaError::Case::wrongPassword);
        }
        EXPECT_NO_THROW(VessaUsersManagerNonQual::submitPassword(user, kNewPin));
        EXPECT_TRUE(user.isReadyToSign());
    }
}

}  // namespace
}  // namespace quillon::account_coordinators_test
