// A document of the operation flow seen as the service gives it: its printable PDF and its original pages one
// at a time, what the viewers ask for read back from the service's journal, and a failed preview's alert.
#include "flows/OperationCoordinator.h"

#include "flows/MainCoordinator.h"
#include "flows/PasswordViewController.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Operation.h"
#include "ui/PDF.h"

#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include "flows_fixture.h"
#include <scripted_user.h>

#include <QtPdf/QPdfDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

namespace quillon::operation_documents_test {
namespace {

using flows::DocumentViews;
using flows::MainCoordinator;
using flows::OperationCoordinator;
using flows_testing::click;
using flows_testing::failure;
using flows_testing::shown;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;

class OperationDocumentsTest : public flows_testing::FlowsFixture {
protected:
    void SetUp() override {
        FlowsFixture::SetUp();
        host_.activateWindow();
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return QApplication::activeWindow() == &host_; }));
    }

    // The operation "op-1" with the documents doc-1 and doc-2, as the service describes them; a second
    // operation of another type and id that the flow's filters leave out.
    void seedOperation() {
        Json::Value list(Json::arrayValue);
        for (const char *id : {"op-other", "op-1"}) {
            Json::Value operation;
            operation["transactionId"] = id;
            operation["description"]["type"] = std::string(id) == "op-1" ? "payment" : "other";
            operation["description"]["caption"] = "{}";
            operation["expiresAt"] = 0;
            operation["parameters"] = Json::Value(Json::objectValue);
            operation["documents"] = Json::Value(Json::arrayValue);
            for (const char *document : {"doc-1", "doc-2"}) {
                Json::Value record;
                record["id"] = document;
                record["documentInfo"] = std::string("Документ ") + document;
                record["documentHash"] = std::string("hash-") + document;
                record["snippet"] = std::string("<p>") + document + "</p>";
                record["snippetHash"] = std::string("snippet-") + document;
                record["fileSize"] = 10;
                record["pageCount"] = 1;
                operation["documents"].append(record);
            }
            operation["documentCount"] = 2;
            list.append(operation);
        }
        Json::Value command;
        command["command"] = "operations";
        command["list"] = list;
        ASSERT_TRUE(service_.command(command)["ok"].asBool());
    }

    std::shared_ptr<std::optional<Result<VessaApproveRequest>>> start(const VessaUser &user) {
        auto heard = std::make_shared<std::optional<Result<VessaApproveRequest>>>();
        VessaOperation host;
        host.transactionId = "op-1";
        host.description.type = "payment";
        VessaOperationsManager::confirmOperation(
            host, user, VessaSignMode::offline,
            [heard](Result<VessaApproveRequest> result) { heard->emplace(result); });
        EXPECT_TRUE(ScriptedUser::waitFor([] {
            auto *screen = shown<ui::OperationViewController>();
            return screen && MainCoordinator::rootOpacity() == 1 &&
                   screen->navigationController()->geometry() == MainCoordinator::sdkWindow()->rect();
        }));
        return heard;
    }

    // The "more" sheet of the document at that place on the operation screen, then one of its choices.
    static void choose(size_t document, const QString &choice, const QString &grab = {}) {
        auto *screen = shown<ui::OperationViewController>();
        ASSERT_NE(screen, nullptr);
        const QList<QAbstractButton *> more = screen->findChildren<QAbstractButton *>(QStringLiteral("moreButton"));
        ASSERT_GT(size_t(more.size()), document);
        more[qsizetype(document)]->click();
        ASSERT_TRUE(ScriptedUser::waitFor([] { return sheet() != nullptr; }));
        // The sheet is a dialog window of its own, over the SDK's.
        if (!grab.isEmpty()) saveGrab(sheet(), grab);
        ScriptedUser(sheet()).click(choice);
        ASSERT_TRUE(ScriptedUser::waitFor([] { return sheet() == nullptr; }));
    }
    static QMessageBox *sheet() {
        QMessageBox *box = shown<QMessageBox>();
        return box && box->objectName() == QStringLiteral("moreSheet") ? box : nullptr;
    }
    static void back() {
        auto *navigation = shown<ui::ConfirmingNavigationController>();
        ASSERT_NE(navigation, nullptr);
        ScriptedUser(navigation).click(QStringLiteral("backBarItem"));
        ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<ui::PDFViewController>() == nullptr; }));
    }

    // The preview requests the service got for a document, as their query items "name=value&...".
    std::vector<std::string> previews(const std::string &id) {
        std::vector<std::string> found;
        for (const Json::Value &entry : service_.journal()) {
            if (entry["target"].asString().rfind("/v1/data/" + id + "/preview", 0) != 0) continue;
            std::string query;
            for (const Json::Value &item : entry["query"])
                query += (query.empty() ? "" : "&") + item[0].asString() + "=" + item[1].asString();
            found.push_back(query);
        }
        return found;
    }
};

TEST_F(OperationDocumentsTest, ThePrintableVersionShowsTheWholeDocumentAndTheOriginalComesAPageAtATime) {
    const VessaUser user = storedUser("kid-op-docs");
    seedOperation();
    seedDocument("doc-1", 3);
    seedDocument("doc-2", 4);
    auto heard = start(user);
    EXPECT_EQ(shown<ui::OperationViewController>()->operation().transactionId, "op-1");

    choose(0, QString::fromUtf8(DocumentViews::kPrintableTitle), "more");
    ASSERT_TRUE(ScriptedUser::waitFor([] {
        auto *viewer = shown<ui::PDFViewController>();
        return viewer && viewer->pdfDocuments().size() == 1;
    }));
    ui::PDFViewController *printable = shown<ui::PDFViewController>();
    EXPECT_EQ(dynamic_cast<ui::ContinuousPDFViewController *>(printable), nullptr);
    EXPECT_EQ(printable->navigationItem().title, QStringLiteral("Документ doc-1"));
    EXPECT_EQ(printable->pdfDocuments()[0]->pageCount(), 3);
    EXPECT_EQ(previews("doc-1"), std::vector<std::string>{"type=printable"});
    saveGrab(MainCoordinator::sdkWindow(), "printable");
    back();

    choose(1, QString::fromUtf8(DocumentViews::kOriginalTitle));
    ui::ContinuousPDFViewController *original = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor([&] {
        original = shown<ui::ContinuousPDFViewController>();
        return original && !original->pdfDocuments().empty();
    }));
    EXPECT_EQ(original->navigationItem().title, QStringLiteral("Документ doc-2"));
    saveGrab(MainCoordinator::sdkWindow(), "original-first-page");
    // The user scrolls to the end of what has come, again and again.
    QScrollBar *scroll = original->pagesCollectionView()->verticalScrollBar();
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] {
            scroll->setValue(scroll->maximum());
            return original->pdfDocuments().size() == 4 && !original->requested();
        },
        20000));
    // At the end, scrolling back and forth asks for nothing more.
    scroll->setValue(0);
    scroll->setValue(scroll->maximum());
    EXPECT_FALSE(original->requested());
    EXPECT_EQ(previews("doc-2"),
              (std::vector<std::string>{"type=raw&pageCount=1&pageOffset=0", "type=raw&pageCount=1&pageOffset=1",
                                        "type=raw&pageCount=1&pageOffset=2", "type=raw&pageCount=1&pageOffset=3"}));
    for (const auto &page : original->pdfDocuments()) EXPECT_EQ(page->pageCount(), 1);
    saveGrab(MainCoordinator::sdkWindow(), "original-last-page");
    back();
    EXPECT_FALSE(heard->has_value()) << "looking at documents leaves the flow running";

    click(QStringLiteral("closeItem"));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->has_value(); }, 20000));
    EXPECT_EQ(failure((*heard)->error()), VessaError::Case::canceled);
}

TEST_F(OperationDocumentsTest, TheOriginalStopsWithoutATotalAndOnAPageThatIsNotAPdf) {
    const VessaUser user = storedUser("kid-op-pages");
    seedOperation();
    Json::Value absent, notNumber, notPdf;
    absent["totalPageCount"] = Json::Value();
    notNumber["totalPageCount"] = "3 pages";
    notPdf["notPdf"].append(1);
    const struct {
        const char *what;
        const Json::Value &extra;
        size_t asked, held;
    } rows[] = {
        {"header absent", absent, 1, 1},
        {"header not a number", notNumber, 1, 1},
        {"second page not a PDF", notPdf, 2, 1},
    };
    auto heard = start(user);
    for (const auto &row : rows) {
        seedDocument("doc-2", 3, row.extra);
        const size_t before = previews("doc-2").size();
        choose(1, QString::fromUtf8(DocumentViews::kOriginalTitle));
        ui::ContinuousPDFViewController *original = nullptr;
        // Every page asked has been answered.
        ASSERT_TRUE(ScriptedUser::waitFor(
            [&] {
                original = shown<ui::ContinuousPDFViewController>();
                if (!original) return false;
                QScrollBar *scroll = original->pagesCollectionView()->verticalScrollBar();
                scroll->setValue(scroll->maximum());
                return previews("doc-2").size() - before == row.asked && !original->requested();
            },
            20000))
            << row.what;
        QScrollBar *scroll = original->pagesCollectionView()->verticalScrollBar();
        scroll->setValue(0);
        scroll->setValue(scroll->maximum());
        EXPECT_FALSE(original->requested()) << row.what;
        EXPECT_EQ(original->pdfDocuments().size(), row.held) << row.what;
        EXPECT_EQ(previews("doc-2").size() - before, row.asked) << row.what;
        if (row.asked > row.held) {
            // The page that came as something else is dropped, and the indicator stops: nothing else comes.
            EXPECT_FALSE(original->processing()) << row.what;
            EXPECT_FALSE(original->loadingCell()->isAnimating()) << row.what;
            saveGrab(MainCoordinator::sdkWindow(), "not-a-pdf");
        } else {
            EXPECT_EQ(original->totalPagesCount(), 0) << row.what;
        }
        back();
    }
    click(QStringLiteral("closeItem"));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->has_value(); }, 20000));
}

TEST_F(OperationDocumentsTest, AFailedPreviewShowsItsErrorAndTheFlowGoesOn) {
    const VessaUser user = storedUser("kid-op-fail");
    seedOperation();
    seedDocument("doc-1", 2);
    Json::Value reply;
    reply["method"] = "GET";
    reply["path"] = "/v1/data/doc-1/preview";
    reply["status"] = 500;
    reply["body"] = R"({"error":"internal","errorDescription":"scripted"})";
    // The same failure through the managers alone gives the text the alert must show.
    service_.script(reply);
    const Result<Data> direct = wait<Data>(
        [&](Callback<Data> callback) { VessaOperationsManagerNonQual::getDocumentPreview("doc-1", user, callback); });
    ASSERT_FALSE(direct.isSuccess());
    std::string expected;
    try {
        std::rethrow_exception(direct.error());
    } catch (const std::exception &error) {
        expected = error.what();
    }
    ASSERT_FALSE(expected.empty());

    service_.script(reply);
    auto heard = start(user);
    choose(0, QString::fromUtf8(DocumentViews::kPrintableTitle));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<QMessageBox>() != nullptr; }, 20000));
    QMessageBox *alert = shown<QMessageBox>();
    EXPECT_EQ(alert->text(), QString::fromStdString(expected));
    EXPECT_TRUE(alert->windowTitle().isEmpty());
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), QStringLiteral("Закрыть"));
    ASSERT_NE(shown<ui::PDFViewController>(), nullptr) << "the viewer stays";
    EXPECT_TRUE(shown<ui::PDFViewController>()->pdfDocuments().empty());
    // With the reason on show, the viewer waits no longer.
    EXPECT_FALSE(shown<ui::PDFViewController>()->processing());
    EXPECT_FALSE(shown<ui::PDFViewController>()->loadingCell()->isAnimating());
    saveGrab(MainCoordinator::sdkWindow(), "preview-error-viewer");
    saveGrab(alert, "preview-error-alert");
    alert->buttons()[0]->click();
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<QMessageBox>() == nullptr; }));
    EXPECT_FALSE(heard->has_value());

    // The flow goes on: the next look at the document succeeds, and the operation can still be answered.
    back();
    choose(0, QString::fromUtf8(DocumentViews::kPrintableTitle));
    ASSERT_TRUE(ScriptedUser::waitFor([] {
        auto *viewer = shown<ui::PDFViewController>();
        return viewer && viewer->pdfDocuments().size() == 1;
    }));
    back();
    click(QStringLiteral("declineButton"));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return shown<flows::PasswordViewController>() != nullptr; }));
    for (char digit : flows_testing::kPin) click(QStringLiteral("num_") + QChar::fromLatin1(digit));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return heard->has_value(); }, 20000));
    EXPECT_TRUE((*heard)->isSuccess());
}

}  // namespace
}  // namespace quillon::operation_documents_test
