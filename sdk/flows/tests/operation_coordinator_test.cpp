// The operation flow end to end against the Vessa test service: the service's copy of the operation on the
// SDK's window, its details panel, the PIN pad, and the approval request read back from the service's journal.
#include "flows/OperationCoordinator.h"

#include "flows/MainCoordinator.h"
#include "flows/PasswordViewController.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Operation.h"

#include <models/Access.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include "flows_fixture.h"
#include <scripted_user.h>

#include <QtCore/QThread>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

namespace quillon::operation_coordinator_test {
namespace {

using flows::MainCoordinator;
using flows::OperationCoordinator;
using flows::PasswordViewController;
using flows_testing::click;
using flows_testing::failure;
using flows_testing::kPin;
using flows_testing::shown;
using flows_testing::typePin;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using Rows = std::vector<std::pair<QString, QString>>;

// Members out of any sorted order, markup that must stay text, and an escaped quote.
const char kCaption[] = R"({"Сумма":"100.00","Получатель":"<b>ООО \"Ромашка\"</b>","Назначение":"Оплата"})";

std::string describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return exception.what();
    }
    return {};
}

struct Heard {
    std::optional<Result<VessaApproveRequest>> result;
    bool windowVisible = true;
    bool onGuiThread = false;
};

class OperationCoordinatorTest : public flows_testing::FlowsFixture {
protected:
    void SetUp() override {
        FlowsFixture::SetUp();
        host_.activateWindow();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
    }

    // The service's only operation "op-1", with two documents, or none at all.
    void seed(bool any = true) {
        Json::Value list(Json::arrayValue);
        if (any) {
            Json::Value operation;
            operation["transactionId"] = "op-1";
            operation["description"]["type"] = "payment";
            operation["description"]["caption"] = kCaption;
            operation["expiresAt"] = 0;
            operation["documentCount"] = 2;
            operation["parameters"] = Json::Value(Json::objectValue);
            for (const char *id : {"doc-1", "doc-2"}) {
                Json::Value record;
                record["id"] = id;
                record["documentInfo"] = std::string("Документ ") + id;
                record["documentHash"] = std::string("hash-") + id;
                record["snippet"] = std::string("<p>") + id + "</p>";
                record["snippetHash"] = std::string("snippet-") + id;
                record["fileSize"] = 10;
                record["pageCount"] = 1;
                operation["documents"].append(record);
            }
            list.append(operation);
        }
        Json::Value command;
        command["command"] = "operations";
        command["list"] = list;
        ASSERT_TRUE(service_.command(command)["ok"].asBool());
    }

    // What the host holds: the operation's name, with documents that differ from the service's.
    static VessaOperation hostCopy() {
        VessaOperation operation;
        operation.transactionId = "op-1";
        operation.description.type = "payment";
        operation.description.caption = "stale";
        operation.documents.push_back(VessaDocument{"doc-stale", "", "hash-stale", "", "", 1, 1});
        return operation;
    }

    std::shared_ptr<Heard> confirm(const VessaUser &user, VessaSignMode mode) {
        auto heard = std::make_shared<Heard>();
        QWidget *window = MainCoordinator::sdkWindow();
        VessaOperationsManager::confirmOperation(hostCopy(), user, mode,
                                                 [heard, window](Result<VessaApproveRequest> result) {
                                                     heard->windowVisible = window->isVisible();
                                                     heard->onGuiThread = QThread::currentThread() == qApp->thread();
                                                     heard->result.emplace(std::move(result));
                                                 });
        return heard;
    }

    static ui::OperationViewController *waitForOperation() {
        EXPECT_TRUE(ScriptedUser::waitFor([] {
            auto *screen = shown<ui::OperationViewController>();
            return screen && screen->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect() &&
                   MainCoordinator::rootOpacity() == 1;
        }));
        return shown<ui::OperationViewController>();
    }
    static void waitFor(const std::shared_ptr<Heard> &heard) {
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->result.has_value(); }, 20000));
        EXPECT_FALSE(heard->windowVisible);
        EXPECT_TRUE(heard->onGuiThread);
    }

    std::vector<Json::Value> confirms() {
        std::vector<Json::Value> found;
        for (const Json::Value &entry : service_.journal())
            if (entry["target"].asString().rfind("/v1/operations/confirm", 0) == 0) found.push_back(entry);
        return found;
    }
    static std::vector<std::string> ids(
        const std::optional<std::vector<VessaApproveRequest::ProcessedDocument>> &list) {
        std::vector<std::string> out;
        for (const auto &document : list.value_or(std::vector<VessaApproveRequest::ProcessedDocument>{}))
            out.push_back(document.id + "/" + document.documentHash + "/" + document.reason.value_or("-"));
        return out;
    }
};

TEST_F(OperationCoordinatorTest, ACaptionGivesItsRowsInItsOwnOrderAndAnythingElseNone) {
    const struct {
        const char *caption;
        Rows rows;
    } rows[] = {
        {kCaption, {{"Сумма", "100.00"}, {"Получатель", "<b>ООО \"Ромашка\"</b>"}, {"Назначение", "Оплата"}}},
        {" { } ", {}},
        {R"({"a":"1","b":2})", {}},
        {R"({"a":"1",})", {}},
        {R"({"a":"1"} x)", {}},
        {R"(["a","b"])", {}},
        {"Оплата счёта", {}},
        {"", {}},
        {R"({"a\u0020b" : "\n"})", {{"a b", "\n"}}},
    };
    for (const auto &row : rows) EXPECT_EQ(OperationCoordinator::parseCaption(row.caption), row.rows) << row.caption;
}

TEST_F(OperationCoordinatorTest, AConfirmOnlineApprovesTheServicesCopyShownWithItsDetails) {
    const VessaUser user = storedUser("kid-op-online");
    const std::string record = recordOf(user);
    seed();
    auto heard = confirm(user, VessaSignMode::online);
    ui::OperationViewController *screen = waitForOperation();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->operation().transactionId, "op-1");
    ASSERT_EQ(screen->documents().size(), 2u);
    EXPECT_EQ(screen->documents()[1].documentHash, "hash-doc-2");

    click(QStringLiteral("operationInfoButton"));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<ui::OperationInfoViewController>() != nullptr; }));
    ui::OperationInfoViewController *info = shown<ui::OperationInfoViewController>();
    EXPECT_EQ(info->infoTableView()->rows(), OperationCoordinator::parseCaption(kCaption));
    ASSERT_TRUE(ScriptedUser::waitFor([info] { return info->dimmingAlpha() == 1; }));  // pulled up, at rest
    saveGrab(MainCoordinator::sdkWindow(), "details");
    info->tryToDismiss();
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<ui::OperationInfoViewController>() == nullptr; }));

    click(QStringLiteral("confirmButton"));
    typePin();
    waitFor(heard);
    ASSERT_TRUE(heard->result->isSuccess()) << describe(heard->result->error());
    const VessaApproveRequest &request = heard->result->value();
    EXPECT_EQ(ids(request.approvedOperation().confirmedDocuments),
              (std::vector<std::string>{"doc-1/hash-doc-1/-", "doc-2/hash-doc-2/-"}));
    EXPECT_TRUE(ids(request.approvedOperation().declinedDocuments).empty());
    const std::vector<Json::Value> sent = confirms();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["verdict"].asString(), "accepted");
    EXPECT_NE(vessa_testing::VessaService::body(sent[0]).find(request.hmac()), std::string::npos);
    EXPECT_EQ(recordOf(user), record);
}

TEST_F(OperationCoordinatorTest, AClosedPadKeepsTheScreenAndAnOfflineDeclineSendsNothing) {
    const VessaUser user = storedUser("kid-op-offline");
    seed();
    auto heard = confirm(user, VessaSignMode::offline);
    ASSERT_NE(waitForOperation(), nullptr);
    click(QStringLiteral("declineButton"));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<PasswordViewController>() != nullptr; }));
    // The pad's own "Закрыть", not the operation's under it.
    ScriptedUser(shown<PasswordViewController>()->navigationController()).click(QStringLiteral("Закрыть"));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<PasswordViewController>() == nullptr; }));
    EXPECT_NE(waitForOperation(), nullptr);
    EXPECT_FALSE(heard->result.has_value());

    click(QStringLiteral("declineButton"));
    typePin();
    waitFor(heard);
    ASSERT_TRUE(heard->result->isSuccess()) << describe(heard->result->error());
    const VessaApproveRequest::ApprovedOperation &approved = heard->result->value().approvedOperation();
    EXPECT_EQ(approved.id, std::optional<std::string>("op-1"));
    EXPECT_EQ(ids(approved.declinedDocuments),
              (std::vector<std::string>{"doc-1/hash-doc-1/Undefined", "doc-2/hash-doc-2/Undefined"}));
    EXPECT_TRUE(ids(approved.confirmedDocuments).empty());
    EXPECT_TRUE(confirms().empty());
}

TEST_F(OperationCoordinatorTest, AnErrorAlertShowsTextAndAFailedConfirmCarriesTheRequestSent) {
    const VessaUser user = storedUser("kid-op-failed");
    const std::string record = recordOf(user);
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    seed();
    auto heard = confirm(user, VessaSignMode::online);
    ASSERT_NE(waitForOperation(), nullptr);

    auto coordinator = std::dynamic_pointer_cast<OperationCoordinator>(
        MainCoordinator::child()[flows::Coordinator::identifier<OperationCoordinator>()]);
    ASSERT_NE(coordinator, nullptr);
    coordinator->showError("<b>Сервис недоступен</b>");
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<QMessageBox>() != nullptr; }));
    QMessageBox *alert = shown<QMessageBox>();
    EXPECT_TRUE(alert->windowTitle().isEmpty());
    EXPECT_EQ(alert->text(), QStringLiteral("<b>Сервис недоступен</b>"));
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), QStringLiteral("Закрыть"));
    saveGrab(ql::ui_testing::grabWithDialogs(MainCoordinator::sdkWindow()), "error-alert");
    alert->buttons()[0]->click();
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<QMessageBox>() == nullptr; }));

    Json::Value reply;
    reply["method"] = "POST";
    reply["path"] = "/v1/operations/confirm";
    reply["status"] = 500;
    reply["body"] = R"({"error":"internal","errorDescription":"scripted"})";
    service_.script(reply);
    click(QStringLiteral("confirmButton"));
    bool sawPad = false;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] {
            sawPad = sawPad || shown<PasswordViewController>() != nullptr;
            return heard->result.has_value();
        },
        20000));
    EXPECT_FALSE(sawPad) << "an unlocked user is not asked again";
    EXPECT_FALSE(heard->windowVisible);
    ASSERT_EQ(failure(heard->result->error()), VessaError::Case::confirmationError);
    try {
        std::rethrow_exception(heard->result->error());
    } catch (const VessaError &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Не удалось подтвердить операцию. ", 0), 0u) << error.what();
        ASSERT_NE(error.approveFailure(), nullptr);
        const std::vector<Json::Value> sent = confirms();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(vessa_testing::VessaService::body(sent[0]).find(error.approveFailure()->approveRequest.hmac()),
                  std::string::npos);
    }
    EXPECT_EQ(recordOf(user), record);
}

TEST_F(OperationCoordinatorTest, FailuresBeforeAnyScreenReachTheHostAndClosingCancels) {
    VessaUser user = storedUser("kid-op-none");
    const std::string record = recordOf(user);
    VessaUser inactive = user;
    detail::UserAccess::setState(inactive, VessaDevice::State::inactive);
    const struct {
        const char *what;
        std::function<void()> prepare;
        const VessaUser &user;
        VessaError::Case expected;
    } rows[] = {
        {"empty list", [&] { seed(false); }, user, VessaError::Case::canceled},
        {"inactive user", [&] { seed(); }, inactive, VessaError::Case::userIsNotActivated},
        {"service error",
         [&] {
             seed();
             Json::Value reply;
             reply["method"] = "GET";
             reply["path"] = "/v1/operations";
             reply["status"] = 500;
             reply["body"] = R"({"error":"internal","errorDescription":"scripted"})";
             service_.script(reply);
         },
         user, VessaError::Case::internalError},
    };
    for (const auto &row : rows) {
        row.prepare();
        auto heard = confirm(row.user, VessaSignMode::online);
        bool sawScreen = false;
        ASSERT_TRUE(ScriptedUser::waitFor(
            [&] {
                sawScreen = sawScreen || shown<ui::OperationViewController>() != nullptr;
                return heard->result.has_value();
            },
            20000))
            << row.what;
        EXPECT_FALSE(sawScreen) << row.what;
        EXPECT_FALSE(heard->windowVisible) << row.what;
        EXPECT_EQ(failure(heard->result->error()), row.expected) << row.what;
    }

    seed();
    auto heard = confirm(user, VessaSignMode::online);
    ASSERT_NE(waitForOperation(), nullptr);
    click(QStringLiteral("closeItem"));
    waitFor(heard);
    EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled);
    EXPECT_TRUE(confirms().empty());
    EXPECT_EQ(recordOf(user), record);
}

}  // namespace
}  // namespace quillon::operation_coordinator_test
