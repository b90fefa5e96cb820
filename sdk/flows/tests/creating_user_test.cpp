// The user creation flow end to end against the Vessa test service: kInit codes drawn by libqrencode and read
// by the scanner from image files, the activation and new-PIN pads driven by clicks, the registration read
// back from the service's journal, the store read by the sqlite3 CLI, and the engine keys from the recording
// bridge. Also the users manager's PIN prompt.
#include "flows/CreatingUserCoordinator.h"

#include "flows/BiometrySuggestion.h"
#include "flows/MainCoordinator.h"
#include "flows/PasswordViewController.h"
#include "ui/QRScanner.h"
#include "ui/capture/Capture.h"

#include <coding/Base64.h>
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

#include <algorithm>
#include <filesystem>

namespace quillon::creating_user_test {
namespace {

using flows::BiometrySuggestionViewController;
using flows::MainCoordinator;
using flows::PasswordViewController;
using flows_testing::click;
using flows_testing::failure;
using flows_testing::kPin;
using flows_testing::shown;
using localauth::LABiometryType;
using ql::ui_testing::saveGrab;
using ql::ui_testing::saveQR;
using ql::ui_testing::ScriptedUser;
using testing::RecordingBridge;

const QString kActivationPrompt = QStringLiteral("Введите код активации");
const QString kNewPinPrompt = QStringLiteral("Введите новый ПИН-код");
const QString kUnusable = QStringLiteral("QR-код не может быть использован");
const char kForbiddingPolicy[] = R"({"selfRegistrationEnabled":false,"externalLoginRequired":false,)"
                                 R"("keyActivationRequired":false,"keyActivationTypes":[]})";

enum class Kind { createOn, createFor, kInit };

struct Heard {
    std::optional<Result<VessaUser>> result;
    bool windowVisible = true;
    bool onGuiThread = false;
};

// Every key the engine made while the bridge listened was released exactly once.
bool EachReleasedOnce(const RecordingBridge &bridge) {
    const std::vector<KeyDataHandle> made = bridge.made();
    return std::all_of(made.begin(), made.end(), [&](const KeyDataHandle &key) {
        const auto times = std::count_if(made.begin(), made.end(),
                                         [&](const KeyDataHandle &other) { return other.handle == key.handle; });
        return bridge.releases(key.handle) == times;
    });
}

class CreatingUserTest : public flows_testing::FlowsFixture {
protected:
    void SetUp() override {
        FlowsFixture::SetUp();
        host_.activateWindow();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
        // A clock that moves on 2 s at each reading: the scanner takes every frame it is offered, so an image
        // file camera's first file is always read first. At the first refused code it stands still (the scanner
        // reads nothing more) until the test lets it go on; the error message stays until the next code.
        ui::ScanningService::setTimeOverride(
            ui::ScannerTime{[now = std::make_shared<std::chrono::steady_clock::time_point>(), paused = paused_] {
                                return *paused ? *now : *now += std::chrono::seconds(2);
                            },
                            [this](QObject *context, std::chrono::milliseconds, std::function<void()>) {
                                if (auto *scanner = dynamic_cast<ui::QRScannerViewController *>(context)) {
                                    if (scannerErrors_.empty()) *paused_ = true;
                                    scannerErrors_.push_back(scanner->messageLabel()->text());
                                }
                            }});
    }
    void TearDown() override {
        ui::capture::setSourceOverride(nullptr);
        ui::ScanningService::setTimeOverride(std::nullopt);
        FlowsFixture::TearDown();
    }

    // A kInit code of the service, its content under a fresh activation code (given back) or under the key
    // password; the service registers `kid` with it.
    Json::Value issueKInit(const std::string &qrKid, bool activationRequired, const std::string &kid) {
        Json::Value command;
        command["command"] = "kinitQR";
        command["kid"] = qrKid;
        command["uid"] = "uid-" + qrKid;
        command["serviceUrl"] = service_.url("");
        command["activationRequired"] = activationRequired;
        if (!activationRequired) command["password"] = fixedKeyPassword()->value();
        const Json::Value issued = service_.command(command);
        EXPECT_TRUE(issued["ok"].asBool()) << issued["error"].asString();
        enrollNext(kid);
        return issued;
    }
    // The camera shows these texts' codes, drawn into image files, in turn.
    void showCodes(const std::vector<std::string> &texts) {
        QStringList files;
        for (const std::string &text : texts) {
            files << codes_.filePath(QString::number(files.size()) + QStringLiteral(".png"));
            EXPECT_TRUE(saveQR(text, files.back()));
        }
        ui::capture::setSourceOverride(ui::capture::makeImageFileCamera(files));
    }

    // The flow through the users manager's member for the kind; the host's service address is given to the
    // kInit member too, where it must play no part.
    std::shared_ptr<Heard> create(Kind kind, const URL &serviceURL, const std::string &name = "Пользователь") {
        auto heard = std::make_shared<Heard>();
        QWidget *window = MainCoordinator::sdkWindow();
        Callback<VessaUser> callback = [heard, window](Result<VessaUser> result) {
            heard->windowVisible = window->isVisible();
            heard->onGuiThread = QThread::currentThread() == qApp->thread();
            heard->result.emplace(std::move(result));
        };
        switch (kind) {
        case Kind::createOn:
            VessaUsersManager::createVessaUser("ext-1", "alias-1", serviceURL, name, true, callback);
            break;
        case Kind::createFor:
            VessaUsersManager::createVessaUserWithApproval("ext-1", "alias-1", serviceURL, "uid-known", name, false,
                                                           callback);
            break;
        case Kind::kInit:
            VessaUsersManager::createVessaUserWithInitQR("ext-1", "alias-1", serviceURL, name, true, callback);
            break;
        }
        return heard;
    }
    static void waitFor(const std::shared_ptr<Heard> &heard) {
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->result.has_value(); }, 20000));
        EXPECT_FALSE(heard->windowVisible) << "heard before the window had faded";
        EXPECT_TRUE(heard->onGuiThread);
    }

    // The pad on show once it has come in whole, with its prompt; null when none comes.
    static PasswordViewController *waitForPad(const QString &prompt) {
        PasswordViewController *pad = nullptr;
        const bool came = ScriptedUser::waitFor([&] {
            pad = shown<PasswordViewController>();
            return pad && pad->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect() &&
                   MainCoordinator::rootOpacity() == 1 && prompts(pad).contains(prompt);
        });
        EXPECT_TRUE(came) << "no pad with " << prompt.toStdString()
                          << "; on show: " << (pad ? prompts(pad).join(QLatin1Char('|')).toStdString() : "none");
        return came ? pad : nullptr;
    }
    static QStringList prompts(PasswordViewController *pad) {
        QStringList texts;
        for (QLabel *label : pad->findChildren<QLabel *>())
            if (label->isVisible() && label->text().startsWith(QStringLiteral("Введите"))) texts << label->text();
        return texts;
    }
    static void type(const std::string &digits) {
        for (char digit : digits) click(QStringLiteral("num_") + QChar::fromLatin1(digit));
    }
    static bool keypadOpen(PasswordViewController *pad) {
        return pad->buttonsStackView()->isEnabled() && pad->enteredCount() == 0;
    }
    // The new PIN, typed twice on its pad.
    static void chooseNewPin() {
        PasswordViewController *pad = waitForPad(kNewPinPrompt);
        ASSERT_NE(pad, nullptr);
        type(kPin);
        type(kPin);
    }

    // The service answers the next POST to the path with a 500.
    void refuse(const std::string &path) {
        Json::Value reply;
        reply["method"] = "POST";
        reply["path"] = path;
        reply["status"] = 500;
        reply["body"] = R"({"error":"internal","errorDescription":"scripted","errorSource":"test"})";
        service_.script(reply);
    }

    // The requests the service received from the `from`-th on, as "METHOD /target".
    std::vector<std::string> requests(size_t from = 0) {
        std::vector<std::string> sent;
        const Json::Value journal = service_.journal();
        for (Json::ArrayIndex i = Json::ArrayIndex(from); i < journal.size(); ++i)
            sent.push_back(journal[i]["method"].asString() + " " + journal[i]["target"].asString());
        return sent;
    }
    // The stored users as the sqlite3 CLI counts them, or "no store" when none was ever made.
    std::string storedRows() {
        if (!std::filesystem::exists(CoreDataManager::storeURL())) return "no store";
        return host::testing::shellOutput("sqlite3 '" + CoreDataManager::storeURL().string() +
                                          "' 'SELECT count(*) FROM UserEntity' 2>&1");
    }

    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    QTemporaryDir codes_;
    std::vector<QString> scannerErrors_;
};

// A kInit code that needs an activation code, read after an unusable one; a policy that forbids
// self-registration, which this path never asks about; a wrong code first; biometry offered for the new PIN.
TEST_F(CreatingUserTest, AKinitCodeWithAnActivationCodeRegistersUnderItsKeyAndStoresTheUserActive) {
    policy_ = std::make_shared<localauth::ScriptedPolicy>(LABiometryType::faceID);
    localauth::setPolicy(policy_);
    const Json::Value issued = issueKInit("kid-qr", true, "kid-kinit");
    const std::string code = issued["code"].asString();
    ASSERT_EQ(code.size(), 6u);
    scriptChecked("GET", "/v1/policy", kForbiddingPolicy);
    showCodes({"not a payload", issued["qr"].asString()});
    RecordingBridge bridge;

    // The host's address leads nowhere: only the code's may be used.
    auto heard = create(Kind::kInit, *URL::make("http://127.0.0.1:9/elsewhere"), "Кинит");
    ASSERT_TRUE(ScriptedUser::waitFor([&] {
        auto *scanner = shown<ui::QRScannerViewController>();
        return !scannerErrors_.empty() && scanner &&
               scanner->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect() &&
               MainCoordinator::rootOpacity() == 1;
    })) << "the unusable code is read first";
    EXPECT_EQ(shown<ui::QRScannerViewController>()->messageLabel()->text(), kUnusable);
    saveGrab(MainCoordinator::sdkWindow(), "scanner-error");
    *paused_ = false;
    PasswordViewController *pad = waitForPad(kActivationPrompt);
    ASSERT_NE(pad, nullptr);
    // The unusable code may be offered again before the good one.
    EXPECT_EQ(std::count(scannerErrors_.begin(), scannerErrors_.end(), kUnusable), long(scannerErrors_.size()));
    saveGrab(MainCoordinator::sdkWindow(), "activation-code");
    std::string wrong = code;
    wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
    type(wrong);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return keypadOpen(pad); })) << "a wrong code resets the pad";
    EXPECT_TRUE(service_.journal().empty());
    type(code);

    pad = waitForPad(kNewPinPrompt);
    ASSERT_NE(pad, nullptr);
    saveGrab(MainCoordinator::sdkWindow(), "new-pin");
    type(kPin);
    type(kPin);
    ASSERT_TRUE(ScriptedUser::waitFor([] {
        auto *suggestion = shown<BiometrySuggestionViewController>();
        return suggestion && suggestion->modalAlpha() == 1;
    }));
    saveGrab(MainCoordinator::sdkWindow(), "biometry-suggestion");
    click(QStringLiteral("Не сейчас"));

    waitFor(heard);
    ASSERT_TRUE(heard->result && heard->result->isSuccess());
    const VessaUser user = heard->result->value();
    EXPECT_EQ(user.QuillonKeyId(), "kid-kinit");
    EXPECT_EQ(user.state(), VessaDevice::State::active);
    EXPECT_EQ(user.name(), "Кинит");
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"GET /v1/policy", "POST /v1/devices/kinit", "POST /v1/devices/confirm"}));
    for (const Json::Value &entry : service_.journal())
        EXPECT_EQ(entry["verdict"].asString(), "accepted") << entry["target"].asString();
    const std::string record = recordOf(user);
    EXPECT_NE(record.find("kid-kinit"), std::string::npos) << record;
    EXPECT_NE(record.find("Кинит"), std::string::npos) << record;
    EXPECT_EQ(storedRows(), "1\n");
    // The kInit key (made by the activation), the transport key and the delivered keys.
    EXPECT_GE(bridge.made().size(), 4u);
    EXPECT_TRUE(EachReleasedOnce(bridge));
    // Kept back by the suggestion's "Не сейчас": the PIN pad will be shown next time.
    EXPECT_FALSE(user.isReadyToSign());
}

// Registrations whose keys need no activation code: none is asked for, and each sends what its kind says.
TEST_F(CreatingUserTest, RegistrationsWithoutAnActivationCodeGoStraightToTheNewPin) {
    struct Row {
        const char *what;
        Kind kind;
        std::vector<std::string> sent;
    };
    const Row rows[] = {
        {"createOn", Kind::createOn, {"GET /v1/policy", "POST /v1/devices", "POST /v1/devices/confirm"}},
        {"createFor", Kind::createFor, {"GET /v1/policy", "POST /v1/devices/add", "POST /v1/devices/confirm"}},
        {"activated kInit", Kind::kInit, {"GET /v1/policy", "POST /v1/devices/kinit", "POST /v1/devices/confirm"}},
    };
    int count = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = service_.journal().size();
        const std::string kid = std::string("kid-") + std::to_string(++count);
        if (row.kind == Kind::kInit)
            showCodes({issueKInit("kid-qr-" + kid, false, kid)["qr"].asString()});
        else
            enrollNext(kid);
        auto heard = create(row.kind, *URL::make(service_.url("")));
        chooseNewPin();
        waitFor(heard);
        ASSERT_TRUE(heard->result && heard->result->isSuccess());
        EXPECT_EQ(heard->result->value().QuillonKeyId(), kid);
        EXPECT_EQ(heard->result->value().state(), VessaDevice::State::active);
        EXPECT_EQ(requests(before), row.sent);
        if (row.kind == Kind::createFor) {
            const std::optional<Data> sent =
                coding::base64Decode(service_.journal()[Json::ArrayIndex(before + 1)]["body"].asString());
            Json::Value body;
            ASSERT_TRUE(sent && Json::Reader().parse(std::string(sent->begin(), sent->end()), body));
            EXPECT_EQ(body["uid"].asString(), "uid-known");
        }
        EXPECT_EQ(storedRows(), std::to_string(count) + "\n");
    }
}

// Each way a registration can fail: its error reaches the host once the window has faded, nothing is stored,
// and every engine key the flow brought in (the kInit key, the delivered keys) is released once.
TEST_F(CreatingUserTest, AFailedRegistrationReportsItsErrorAndLeavesNothingStoredOrHeld) {
    struct Row {
        const char *what;
        Kind kind;
        bool activationRequired;  // kInit only
        std::function<void()> script;  // what the service is told before the flow
        std::function<void()> user;  // what the user does on the screens
        VessaError::Case expected;
        std::vector<std::string> sent;
    };
    const auto closeScanner = [] {
        ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<ui::QRScannerViewController>() != nullptr; }));
        saveGrab(MainCoordinator::sdkWindow(), "scanner");
        click(QStringLiteral("Закрыть"));
    };
    const auto closePad = [](const QString &prompt) {
        return [prompt] {
            ASSERT_NE(waitForPad(prompt), nullptr);
            click(QStringLiteral("Закрыть"));
        };
    };
    const auto failConfirmation = [this] { refuse("/v1/devices/confirm"); };
    const Row rows[] = {
        {"scanner closed", Kind::kInit, true, [this] { showCodes({}); }, closeScanner, VessaError::Case::canceled, {}},
        {"activation prompt closed",
         Kind::kInit,
         true,
         {},
         closePad(kActivationPrompt),
         VessaError::Case::canceled,
         {}},
        {"kInit PIN pad closed",
         Kind::kInit,
         false,
         {},
         closePad(kNewPinPrompt),
         VessaError::Case::canceled,
         {"GET /v1/policy", "POST /v1/devices/kinit"}},
        {"PIN pad closed",
         Kind::createOn,
         false,
         {},
         closePad(kNewPinPrompt),
         VessaError::Case::canceled,
         {"GET /v1/policy", "POST /v1/devices"}},
        {"self-registration forbidden",
         Kind::createOn,
         false,
         [this] { scriptChecked("GET", "/v1/policy", kForbiddingPolicy); },
         {},
         VessaError::Case::selfRegistrationIsForbidden,
         {"GET /v1/policy"}},
        {"confirmation refused",
         Kind::createFor,
         false,
         failConfirmation,
         chooseNewPin,
         VessaError::Case(-1),
         {"GET /v1/policy", "POST /v1/devices/add", "POST /v1/devices/confirm"}},
        {"kInit registration refused",
         Kind::kInit,
         false,
         [this] { refuse("/v1/devices/kinit"); },
         {},
         VessaError::Case(-1),
         {"GET /v1/policy", "POST /v1/devices/kinit"}},
    };
    int count = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = service_.journal().size();
        const std::string kid = std::string("kid-failed-") + std::to_string(++count);
        if (row.kind == Kind::kInit)
            showCodes({issueKInit("kid-qr-" + kid, row.activationRequired, kid)["qr"].asString()});
        else
            enrollNext(kid);
        if (row.script) row.script();
        RecordingBridge bridge;
        auto heard = create(row.kind, *URL::make(service_.url("")));
        if (row.user) row.user();
        waitFor(heard);
        ASSERT_TRUE(heard->result.has_value());
        ASSERT_FALSE(heard->result->isSuccess());
        if (row.expected != VessaError::Case(-1)) {
            EXPECT_EQ(failure(heard->result->error()), row.expected);
        }
        EXPECT_EQ(requests(before), row.sent);
        const std::string rows = storedRows();
        EXPECT_TRUE(rows == "no store" || rows == "0\n") << rows;
        EXPECT_TRUE(EachReleasedOnce(bridge));
    }
}

// The users manager's PIN prompt: a user whose key is unlocked is answered before the call returns with no
// window; a prompt the user closes answers canceled once the window has faded.
TEST_F(CreatingUserTest, TheUsersManagersPinPromptAnswersAReadyUserAtOnceAndAClosedOneCanceled) {
    const VessaUser user = storedUser("kid-submit");
    QWidget *window = MainCoordinator::sdkWindow();
    struct Answer {
        std::optional<Result<Empty>> result;
        bool windowVisible = true;
    };
    auto closed = std::make_shared<Answer>();
    VessaUsersManager::submitPassword(user, [closed, window](Result<Empty> result) {
        closed->windowVisible = window->isVisible();
        closed->result.emplace(std::move(result));
    });
    ASSERT_NE(waitForPad(QStringLiteral("Введите текущий ПИН-код")), nullptr);
    click(QStringLiteral("Закрыть"));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return closed->result.has_value(); }));
    EXPECT_FALSE(closed->windowVisible);
    EXPECT_EQ(failure(closed->result->error()), VessaError::Case::canceled);

    VessaUsersManagerNonQual::submitPassword(user, kPin);
    std::optional<Result<Empty>> ready;
    VessaUsersManager::submitPassword(user, [&](Result<Empty> result) { ready.emplace(std::move(result)); });
    ASSERT_TRUE(ready.has_value()) << "answered before the call returns";
    EXPECT_TRUE(ready->isSuccess());
    QApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
}
}  // namespace
}  // namespace quillon::creating_user_test
