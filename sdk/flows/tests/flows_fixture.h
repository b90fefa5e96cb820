// What the flows' tests share: the Vessa test service, a host window, users the service registers and the
// managers store under kPin, and the store's row of a user as the sqlite3 CLI reads it.
#pragma once

#include "flows/MainCoordinator.h"
#include "flows/PasswordViewController.h"
#include "ui/Screens.h"

#include <keychain/SecItem.h>
#include <localauth/LAContext.h>
#include <logging/Logger.h>
#include <oslog/oslog.h>
#include <quillon/Quillon.h>
#include <quillon/VessaError.h>
#include <quillon/VessaUsersManagerNonQual.h>
#include <security/FixedKeyPassword.h>
#include <storing/CoreDataManager.h>
#include <support/registry.h>

#include "ServiceFixture.h"
#include <scripted_user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillon::flows_testing {

inline const std::string kPin = "123456";

inline Data setting(const char *name) {
    Data value(8);
    DWORD size = static_cast<DWORD>(value.size());
    EXPECT_EQ(support_registry_get_hex((std::string("\\config\\Parameters\\") + name).c_str(), &size, value.data()),
              0u);
    return value;
}

inline std::optional<VessaError::Case> failure(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const VessaError &vessa) {
        return vessa.kind();
    } catch (...) {}
    return std::nullopt;
}

// A screen of the given class on show in the SDK's window. Screens have no meta-object of their own, so Qt's
// typed search would take any widget for them.
template <class S>
S *shown() {
    for (QWidget *widget : flows::MainCoordinator::sdkWindow()->findChildren<QWidget *>())
        if (auto *screen = dynamic_cast<S *>(widget); screen && screen->isVisible()) return screen;
    return nullptr;
}

inline void click(const QString &nameOrText) {
    ql::ui_testing::ScriptedUser(flows::MainCoordinator::sdkWindow()).click(nameOrText);
}

// Waits for the PIN pad in the SDK's window and types the digits on it.
inline void typePin(const std::string &digits = kPin) {
    ASSERT_TRUE(
        ql::ui_testing::ScriptedUser::waitFor([] { return shown<flows::PasswordViewController>() != nullptr; }));
    for (char digit : digits) click(QStringLiteral("num_") + QChar::fromLatin1(digit));
}

class FlowsFixture : public testing::ServiceFixture {
protected:
    void SetUp() override {
        testing::ServiceFixture::SetUp();
        Quillon::initialize();
        host_.resize(390, 844);
        host_.setRootScreen(root_);
        host_.show();
        localauth::setPolicy(policy_);
        Logger::setLevel(LogLevels::debug);
    }
    void TearDown() override {
        Logger::setLevel(LogLevels());
        localauth::setPolicy(nullptr);
        testing::ServiceFixture::TearDown();
    }

    // The user that the service's next registration delivers, under `kid`.
    void enrollNext(const std::string &kid) {
        const std::optional<SecretText> password = fixedKeyPassword();
        EXPECT_TRUE(password);
        Json::Value command;
        command["command"] = "enroll";
        command["kid"] = kid;
        command["uid"] = "uid-" + kid;
        command["authKey"] = host::testing::hex(randomKey());
        command["confirmKey"] = host::testing::hex(randomKey());
        command["password"] = password ? password->value() : "";
        command["ukm"] = host::testing::hex(setting("BridgeAgreementUkm"));
        command["startVector"] = host::testing::hex(setting("BridgeCounterStartVector"));
        command["serviceUrl"] = service_.url("");
        command["confirmState"] = "Active";
        EXPECT_TRUE(service_.command(command)["ok"].asBool());
    }

    // A user the service registers, stored under kPin.
    VessaUser storedUser(const std::string &kid) {
        enrollNext(kid);
        const Result<VessaUser> created = wait<VessaUser>([&](Callback<VessaUser> callback) {
            VessaUsersManagerNonQual::createVessaUser(std::nullopt, std::nullopt, *URL::make(service_.url("")),
                                                      callback);
        });
        EXPECT_TRUE(created.isSuccess());
        const Result<VessaUser> stored = wait<VessaUser>([&](Callback<VessaUser> callback) {
            VessaUsersManagerNonQual::store(created.value(), "Name", kPin, callback);
        });
        EXPECT_TRUE(stored.isSuccess());
        return stored.value();
    }

    // Runs an operation of the managers and lets the event loop run until it answers.
    template <class T>
    static Result<T> wait(const std::function<void(Callback<T>)> &operation) {
        auto answer = std::make_shared<std::optional<Result<T>>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        operation([answer, done](Result<T> result) {
            answer->emplace(std::move(result));
            done->store(true);
        });
        EXPECT_TRUE(ql::ui_testing::ScriptedUser::waitFor([&] { return done->load(); }, 20000));
        return std::move(**answer);
    }

    // A document the service holds with one line of text a page; its raw previews' page-count header left
    // out (null), as given (a text) or the number of pages (absent), and the pages given in notPdf not PDFs.
    void seedDocument(const std::string &id, int pages, const Json::Value &extra = Json::Value(Json::objectValue)) {
        Json::Value command = extra;
        command["command"] = "document";
        command["id"] = id;
        command["title"] = "Документ " + id;
        command["snippet"] = "<p>" + id + "</p>";
        command["pages"] = Json::Value(Json::arrayValue);
        for (int page = 1; page <= pages; ++page) command["pages"].append(id + " page " + std::to_string(page));
        ASSERT_TRUE(service_.command(command)["ok"].asBool());
    }

    // The user's row in the store, keys included, as bytes the sqlite3 CLI prints.
    static std::string recordOf(const VessaUser &user) {
        return host::testing::shellOutput("sqlite3 '" + CoreDataManager::storeURL().string() +
                                          "' \"SELECT quote(authKey), quote(confirmKey), * FROM "
                                          "UserEntity WHERE QuillonKeyId = '" +
                                          user.QuillonKeyId() + "'\"");
    }

    mutable ui::WindowHost host_;
    ui::Screen *root_ = new ui::Screen();
    std::shared_ptr<localauth::ScriptedPolicy> policy_ = std::make_shared<localauth::ScriptedPolicy>(
        localauth::LABiometryType::none, localauth::LAError{localauth::LAErrorCode::biometryNotAvailable, "no sensor"});
    oslog::Capture capture_;
};

}  // namespace quillon::flows_testing
