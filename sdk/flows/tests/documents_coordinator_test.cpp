// The documents flow end to end against the Vessa test service: documents uploaded through the service,
// their descriptions on the SDK's window, the PIN pad, and the signing request read back from the journal.
#include "flows/DocumentsCoordinator.h"

#include "flows/ErrorText.h"
#include "flows/MainCoordinator.h"
#include "flows/PasswordViewController.h"
#include "ui/Documents.h"
#include "ui/PDF.h"

#include <models/Access.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include "flows_fixture.h"
#include <scripted_user.h>

#include <QtCore/QThread>
#include <QtPdf/QPdfDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include <sstream>

namespace quillon::documents_coordinator_test {
namespace {

using flows::DocumentsCoordinator;
using flows::DocumentViews;
using flows::errorText;
using flows::MainCoordinator;
using flows::PasswordViewController;
using flows_testing::click;
using flows_testing::failure;
using flows_testing::kPin;
using flows_testing::shown;
using flows_testing::typePin;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

const VessaSignParams kSignParams{"template-7", "cert-3", ""};

template <class T>
struct Heard {
    std::optional<Result<T>> result;
    bool windowVisible = true;
    bool onGuiThread = false;
};

class DocumentsCoordinatorTest : public flows_testing::FlowsFixture {
protected:
    void SetUp() override {
        FlowsFixture::SetUp();
        host_.activateWindow();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
    }

    std::string upload(const VessaUser &user, const std::string &title) {
        const Result<std::string> id = wait<std::string>([&](Callback<std::string> callback) {
            VessaOperationsManager::uploadDocument(Data(title.begin(), title.end()), title, "<p>{{title}}</p>",
                                                   "{{title}}", user, callback);
        });
        EXPECT_TRUE(id.isSuccess());
        return id.isSuccess() ? id.value() : std::string();
    }

    void scriptFailure(const std::string &method, const std::string &path, int status) {
        Json::Value reply;
        reply["method"] = method;
        reply["path"] = path;
        reply["status"] = status;
        reply["body"] = R"({"error":"scripted","errorDescription":"scripted"})";
        service_.script(reply);
    }

    template <class T, class Start>
    std::shared_ptr<Heard<T>> begin(Start start) {
        auto heard = std::make_shared<Heard<T>>();
        QWidget *window = MainCoordinator::sdkWindow();
        start([heard, window](Result<T> result) {
            heard->windowVisible = window->isVisible();
            heard->onGuiThread = QThread::currentThread() == qApp->thread();
            heard->result.emplace(std::move(result));
        });
        return heard;
    }
    std::shared_ptr<Heard<std::vector<VessaSignResult>>> signOnline(const VessaUser &user,
                                                                    std::vector<std::string> ids) {
        return begin<std::vector<VessaSignResult>>([&](Callback<std::vector<VessaSignResult>> callback) {
            VessaOperationsManager::signDocuments(ids, user, kSignParams, callback);
        });
    }
    std::shared_ptr<Heard<VessaApproveRequest>> signOffline(const VessaUser &user, std::vector<std::string> ids) {
        return begin<VessaApproveRequest>([&](Callback<VessaApproveRequest> callback) {
            VessaOperationsManager::signDocumentsOffline(ids, user, kSignParams, callback);
        });
    }
    template <class T>
    static void waitFor(const std::shared_ptr<Heard<T>> &heard) {
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->result.has_value(); }, 20000));
        EXPECT_FALSE(heard->windowVisible);
        EXPECT_TRUE(heard->onGuiThread);
    }

    static ui::DocumentsViewController *waitForDocuments() {
        EXPECT_TRUE(ScriptedUser::waitFor([] {
            auto *screen = shown<ui::DocumentsViewController>();
            return screen && screen->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect() &&
                   MainCoordinator::rootOpacity() == 1;
        }));
        return shown<ui::DocumentsViewController>();
    }
    static std::vector<std::string> ids(const std::vector<VessaDocument> &documents) {
        std::vector<std::string> out;
        for (const VessaDocument &document : documents) out.push_back(document.id);
        return out;
    }
    static std::vector<std::string> ids(const VessaApproveRequest &request) {
        std::vector<std::string> out;
        for (const auto &document : request.approvedOperation().confirmedDocuments.value_or(
                 std::vector<VessaApproveRequest::ProcessedDocument>{}))
            out.push_back(document.id);
        return out;
    }

    std::vector<Json::Value> signings() {
        std::vector<Json::Value> found;
        for (const Json::Value &entry : service_.journal())
            if (entry["target"].asString().rfind("/v1/operations/sign", 0) == 0) found.push_back(entry);
        return found;
    }
    std::vector<std::string> lines(const std::string &category, oslog::LogType type) const {
        std::vector<std::string> found;
        for (const oslog::Record &record : capture_.records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }
};

TEST_F(DocumentsCoordinatorTest, AFailedDescriptionIsLoggedAndLeftOutAndTheOthersAreSigned) {
    const VessaUser user = storedUser("kid-docs-three");
    const std::string record = recordOf(user);
    const std::vector<std::string> documents = {upload(user, "Договор"), upload(user, "Счёт"), upload(user, "Акт")};
    // The text the flow logs is the manager's own for the same reply.
    scriptFailure("GET", "/v1/data/" + documents[1], 404);
    const Result<VessaDocument> missing = wait<VessaDocument>([&](Callback<VessaDocument> callback) {
        VessaOperationsManagerNonQual::getDocumentDescription(documents[1], user, callback);
    });
    ASSERT_FALSE(missing.isSuccess());
    ASSERT_FALSE(errorText(missing.error()).empty());

    scriptFailure("GET", "/v1/data/" + documents[1], 404);
    auto heard = signOnline(user, documents);
    ui::DocumentsViewController *screen = waitForDocuments();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(ids(screen->documents()), (std::vector<std::string>{documents[0], documents[2]}));
    EXPECT_EQ(screen->documents()[1].documentInfo, "Акт");
    EXPECT_EQ(lines("Common", oslog::LogType::error),
              std::vector<std::string>{"Не удалось загрузить документ " + documents[1] +
                                       ". Ошибка: " + errorText(missing.error())});
    saveGrab(MainCoordinator::sdkWindow(), "two-of-three");

    click(QStringLiteral("confirmButton"));
    typePin();
    waitFor(heard);
    ASSERT_TRUE(heard->result->isSuccess()) << errorText(heard->result->error());
    std::vector<std::string> signedIds;
    for (const VessaSignResult &result : heard->result->value()) signedIds.push_back(result.originalRefId);
    EXPECT_EQ(signedIds, (std::vector<std::string>{documents[0], documents[2]}));
    const std::vector<Json::Value> sent = signings();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["verdict"].asString(), "accepted");
    Json::Value body;
    std::istringstream text(vessa_testing::VessaService::body(sent[0]));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &body, nullptr));
    const Json::Value &approved = body["approvedOperation"];
    ASSERT_EQ(approved["confirmedDocuments"].size(), 2u);
    EXPECT_EQ(approved["confirmedDocuments"][0]["id"].asString(), documents[0]);
    EXPECT_EQ(approved["confirmedDocuments"][1]["id"].asString(), documents[2]);
    EXPECT_EQ(approved["declinedDocuments"].size(), 0u);
    EXPECT_EQ(approved["parameters"]["signTemplateId"].asString(), kSignParams.signTemplateId);
    EXPECT_EQ(recordOf(user), record);
}

TEST_F(DocumentsCoordinatorTest, AnEmptyListSignsOfflineWithoutAPadAndTheNextFlowShowsAndCloses) {
    const VessaUser user = storedUser("kid-docs-empty");
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    auto offline = signOffline(user, {});
    ui::DocumentsViewController *screen = waitForDocuments();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->documents().empty());
    auto *confirm = MainCoordinator::sdkWindow()->findChild<QAbstractButton *>(QStringLiteral("confirmButton"));
    auto *decline = MainCoordinator::sdkWindow()->findChild<QAbstractButton *>(QStringLiteral("declineButton"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->isVisible());
    EXPECT_EQ(confirm->text(), QStringLiteral("Подписать"));
    EXPECT_TRUE(decline == nullptr || !decline->isVisible());
    saveGrab(MainCoordinator::sdkWindow(), "empty");

    click(QStringLiteral("confirmButton"));
    bool sawPad = false;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] {
            sawPad = sawPad || shown<PasswordViewController>() != nullptr;
            return offline->result.has_value();
        },
        20000));
    EXPECT_FALSE(sawPad) << "an unlocked user is not asked";
    EXPECT_FALSE(offline->windowVisible);
    EXPECT_TRUE(offline->onGuiThread);
    ASSERT_TRUE(offline->result->isSuccess()) << errorText(offline->result->error());
    EXPECT_TRUE(ids(offline->result->value()).empty());
    EXPECT_EQ(offline->result->value().approvedOperation().parameters, std::optional(kSignParams));
    EXPECT_TRUE(signings().empty());

    // Straight from the first flow's result: nothing of it is left on the root.
    const std::string id = upload(user, "Доверенность");
    auto online = signOnline(user, {id});
    screen = waitForDocuments();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(ids(screen->documents()), std::vector<std::string>{id});
    click(QStringLiteral("closeItem"));
    waitFor(online);
    EXPECT_EQ(failure(online->result->error()), VessaError::Case::canceled);
    EXPECT_TRUE(signings().empty());
}

TEST_F(DocumentsCoordinatorTest, ADocumentsChoicesOpenItsPrintableVersionAndTheFlowGoesOn) {
    const VessaUser user = storedUser("kid-docs-more");
    seedDocument("doc-more", 2);
    auto heard = signOnline(user, {"doc-more"});
    ui::DocumentsViewController *screen = waitForDocuments();
    ASSERT_NE(screen, nullptr);
    const QList<QAbstractButton *> more = screen->findChildren<QAbstractButton *>(QStringLiteral("moreButton"));
    ASSERT_EQ(more.size(), 1);
    more[0]->click();
    QMessageBox *sheet = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor([&] {
        sheet = shown<QMessageBox>();
        return sheet && sheet->objectName() == QStringLiteral("moreSheet");
    }));
    ScriptedUser(sheet).click(QString::fromUtf8(DocumentViews::kPrintableTitle));
    ASSERT_TRUE(ScriptedUser::waitFor([] {
        auto *viewer = shown<ui::PDFViewController>();
        return viewer && viewer->pdfDocuments().size() == 1;
    }));
    EXPECT_EQ(shown<ui::PDFViewController>()->pdfDocuments()[0]->pageCount(), 2);
    saveGrab(MainCoordinator::sdkWindow(), "printable");
    // The way back is in sight: the back item's pixels stand out from the bar's.
    QWidget *back = ScriptedUser(MainCoordinator::sdkWindow()).find(QStringLiteral("backBarItem"));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isVisible());
    EXPECT_GT(ql::ui_testing::inkPixels(back), 20);
    click(QStringLiteral("backBarItem"));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<ui::PDFViewController>() == nullptr; }));
    EXPECT_FALSE(heard->result.has_value()) << "looking at a document leaves the flow running";

    click(QStringLiteral("closeItem"));
    waitFor(heard);
    EXPECT_EQ(failure(heard->result->error()), VessaError::Case::canceled);
    EXPECT_TRUE(signings().empty());
}

TEST_F(DocumentsCoordinatorTest, AClosedPadIsLoggedAndAFailedSendCarriesTheRequestSent) {
    const VessaUser user = storedUser("kid-docs-failed");
    const std::string record = recordOf(user);
    const std::string id = upload(user, "Заявление");
    auto heard = signOnline(user, {id});
    ASSERT_NE(waitForDocuments(), nullptr);
    click(QStringLiteral("confirmButton"));
    // At rest: the pad's controller has slid into the whole window.
    ASSERT_TRUE(ScriptedUser::waitFor([] {
        auto *pad = shown<PasswordViewController>();
        return pad && pad->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect();
    }));
    saveGrab(MainCoordinator::sdkWindow(), "pad");
    capture_.clear();
    // The pad's own "Закрыть", not the documents' under it.
    ScriptedUser(shown<PasswordViewController>()->navigationController()).click(QStringLiteral("Закрыть"));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<PasswordViewController>() == nullptr; }));
    EXPECT_NE(waitForDocuments(), nullptr);
    EXPECT_FALSE(heard->result.has_value());
    EXPECT_EQ(lines("Unmanaged", oslog::LogType::defaultType), std::vector<std::string>{VessaError::canceled().what()});

    scriptFailure("POST", "/v1/operations/sign", 500);
    click(QStringLiteral("confirmButton"));
    typePin();
    waitFor(heard);
    ASSERT_EQ(failure(heard->result->error()), VessaError::Case::signingError);
    try {
        std::rethrow_exception(heard->result->error());
    } catch (const VessaError &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Не удалось подписать документы. ", 0), 0u) << error.what();
        ASSERT_NE(error.approveFailure(), nullptr);
        EXPECT_EQ(ids(error.approveFailure()->approveRequest), std::vector<std::string>{id});
        const std::vector<Json::Value> sent = signings();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["status"].asInt(), 500);
        EXPECT_NE(vessa_testing::VessaService::body(sent[0]).find(error.approveFailure()->approveRequest.hmac()),
                  std::string::npos);
    }
    EXPECT_EQ(recordOf(user), record);
}

TEST_F(DocumentsCoordinatorTest, ARequestThatCannotBeBuiltReachesTheHostOnceTheScreensAreGone) {
    VessaUser user = storedUser("kid-docs-inactive");
    VessaUsersManagerNonQual::submitPassword(user, kPin);
    // Unlocked, so no pad stands between the button and the build, which refuses a user no longer active.
    detail::UserAccess::setState(user, VessaDevice::State::inactive);
    for (const bool online : {true, false}) {
        std::optional<Result<Empty>> result;
        bool windowVisible = true;
        const auto heard = [&](auto answer) {
            windowVisible = MainCoordinator::sdkWindow()->isVisible();
            result = answer.isSuccess() ? Result<Empty>::success({}) : Result<Empty>::failure(answer.error());
        };
        if (online)
            VessaOperationsManager::signDocuments({}, user, kSignParams, heard);
        else
            VessaOperationsManager::signDocumentsOffline({}, user, kSignParams, heard);
        ASSERT_NE(waitForDocuments(), nullptr) << online;
        click(QStringLiteral("confirmButton"));
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return result.has_value(); }, 20000)) << online;
        EXPECT_FALSE(windowVisible) << online;
        EXPECT_EQ(failure(result->error()), VessaError::Case::userIsNotActivated) << online;
    }
    EXPECT_TRUE(signings().empty());
}

}  // namespace
}  // namespace quillon::documents_coordinator_test
