// The request list and the certificate view over a stand-in of the facade's page fetch: which page a row asks
// for, how the CA's bytes read, what the toolbar offers, the request fetched once, the page printed to PDF and
// shown inert.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/certview_screen.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/request_list_screen.h>

#include "screen_testing.h"
#include "scripted_user.h"

#include <QtCore/QTemporaryDir>
#include <QtPdf/QPdfDocument>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolButton>

#include <enroll/ios_kvca_communication.h>
#include <winapi/errors.h>

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace request_screens_test {

namespace zs = zentaro::screens;

// What the stand-in of the page fetch answers and what it was asked.
struct PageFetch {
    long result = 0;
    std::string page;
    int calls = 0;
    CAConnectionData last;
    std::string requestId;
    bool ofRequest = false;
};
PageFetch g_fetch;

}  // namespace request_screens_test

// The test binary's definition comes before libzentaro.so's: the screens' fetches reach it.
long iOSKvCACommunication::get_cert_html(const CAConnectionData &data, const std::string &requestId, bool ofRequest,
                                         std::string &html) {
    auto &fetch = request_screens_test::g_fetch;
    ++fetch.calls;
    fetch.last = data;
    fetch.requestId = requestId;
    fetch.ofRequest = ofRequest;
    if (fetch.result == 0) html = fetch.page;
    return fetch.result;
}

namespace request_screens_test {

// "Владелец: Иванов" in Windows-1251, the code page the CA writes its pages in.
const std::string kOwnerPage =
    "<html><body><p>\xC2\xEB\xE0\xE4\xE5\xEB\xE5\xF6: \xC8\xE2\xE0\xED\xEE\xE2</p></body></html>";
const QString kOwner = QString::fromUtf8("Владелец: Иванов");
const QString kCompleted = QString::fromUtf8("Завершен");

zs::FollowOnScreen Listed(uint64_t caType, const QString &status) {
    zs::FollowOnScreen prepared;
    prepared.kind = zs::FollowOnScreen::Kind::requestList;
    prepared.UIURL = "https://ca15.local:5555/ui";
    prepared.tokenID = "user7";
    prepared.password = std::make_shared<const zt::SecretBytes>(zt::SecretBytes::copyOf("secret_1", 8));
    prepared.ca_type = caType;
    prepared.ID = QStringList{"17"};
    prepared.sent_date = QStringList{"31.12 23:59"};
    prepared.approval_date = QStringList{"01.01 10:00"};
    prepared.comment = QStringList{QString::fromUtf8("для почты")};
    prepared.status = QStringList{status};
    return prepared;
}

QToolButton *Button(QWidget *view, const char *name) { return view->findChild<QToolButton *>(name); }

void ListPhase() {
    zs::NavigationController navigation(new QWidget);
    navigation.resize(760, 480);
    navigation.show();

    // An empty list: only the header.
    zs::FollowOnScreen none = Listed(0, {});
    none.ID.clear();
    auto *empty = static_cast<RequestSelectionViewController *>(zs::makeFollowOnScreen(none));
    navigation.pushViewController(empty);
    QTest::qWait(0);
    EXPECT_EQ(empty->table()->count(), 0);
    EXPECT_TRUE(empty->header()->isVisible());
    QStringList headers;
    for (const char *name : {"ID", "sent date", "approval date", "comment", "status"})
        headers << empty->header()->findChild<QLabel *>(name)->text();
    EXPECT_EQ(headers, (QStringList{"ID", "sent date", "approval date", "comment", "status"}));
    EXPECT_EQ(empty->windowTitle(), "Certificate requests");
    saveGrab(&navigation, "empty");
    navigation.popViewController();

    // The five columns within the width of a small phone, a large one and a tablet: every text whole, nothing
    // beside the screen.
    {
        zs::FollowOnScreen prepared = Listed(2, kCompleted);
        prepared.ID = QStringList{"1024"};
        prepared.comment = QStringList{QString::fromUtf8("Запрос сертификата для почты")};
        auto *list = static_cast<RequestSelectionViewController *>(zs::makeFollowOnScreen(prepared));
        navigation.pushViewController(list);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return list->table()->count() == 1; }));
        for (const int width : {320, 390, 1000}) {
            ResizeAndSettle(&navigation, width);
            EXPECT_EQ(TextWiderThanItsWidget(list), "") << width;
            QWidget *row = list->table()->itemWidget(list->table()->item(0));
            EXPECT_LE(row->geometry().right(), list->table()->viewport()->width()) << width;
            EXPECT_LE(row->findChild<QLabel *>("status")->geometry().right(),
                      row->findChild<QLabel *>("disclosure")->geometry().left())
                << width;
            saveGrab(&navigation, QStringLiteral("columns-%1").arg(width));
        }
        ResizeAndSettle(&navigation, 760);
        navigation.popViewController();
    }

    const long failure = static_cast<long>(NTE_FAIL);
    const struct {
        const char *name;
        uint64_t caType;
        QString status;
        long result;
        bool request;
        QString shown;  // in the view's text; empty: an empty page
        const char *logged;
    } cases[] = {{"ca15-certificate", 0, kCompleted, 0, false, kOwner, nullptr},
                 {"ca15-request", 0, QString::fromUtf8("Отклонен"), 0, true, kOwner, nullptr},
                 {"ca20-certificate", 2, kCompleted, 0, false, kOwner, nullptr},
                 {"standard-ca", 1, kCompleted, 0, false, {}, nullptr},
                 {"failed-certificate", 0, kCompleted, failure, false, {}, "getting cert html failed. error "},
                 {"failed-request", 2, "pending", failure, true, {}, "getting req html failed. error "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_fetch = PageFetch();
        g_fetch.result = c.result;
        g_fetch.page = kOwnerPage;
        auto *list = static_cast<RequestSelectionViewController *>(zs::makeFollowOnScreen(Listed(c.caType, c.status)));
        navigation.pushViewController(list);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return list->table()->count() == 1; }));
        QWidget *row = list->table()->itemWidget(list->table()->item(0));
        EXPECT_EQ(row->findChild<QLabel *>("status")->text(), c.status);
        EXPECT_EQ(row->findChild<QLabel *>("ID")->font().pixelSize(), 14);
        EXPECT_EQ(row->findChild<QLabel *>("comment")->font().pixelSize(), 12);
        if (c.caType == 0 && !c.request && c.result == 0) saveGrab(&navigation, "list");
        SystemLog log;
        // A tap on the row's disclosure indicator selects it as well.
        QTest::mouseClick(row->findChild<QLabel *>("disclosure"), Qt::LeftButton);
        KrvCertviewViewController *view = nullptr;
        ASSERT_TRUE(ScriptedUser::waitFor(
            [&] { return (view = dynamic_cast<KrvCertviewViewController *>(navigation.topViewController())); }));
        EXPECT_TRUE(ScriptedUser::waitFor([] { return zs::networkActivityCount() == 0; }));
        const std::string written = log.Written();
        EXPECT_EQ(g_fetch.calls, 1);
        EXPECT_EQ(g_fetch.ofRequest, c.request);
        EXPECT_EQ(g_fetch.requestId, "17");
        EXPECT_EQ(g_fetch.last.credentialKind, KvCAViewController::kAuthToken);
        EXPECT_EQ(g_fetch.last.caPassword, "secret_1");
        EXPECT_EQ(view->is_request, c.request);
        EXPECT_EQ(view->reqID, c.request ? QString() : QString("17"));
        EXPECT_EQ(view->tokenID, "user7");
        EXPECT_EQ(view->HTMLData.isNull(), c.shown.isEmpty());
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(view->certview()->toPlainText().isEmpty());
            // Nothing to print, and the view says why it is empty.
            EXPECT_EQ(view->certview()->placeholderText(), "The CA sent no page to show");
        } else {
            EXPECT_TRUE(view->certview()->toPlainText().contains(c.shown))
                << view->certview()->toPlainText().toStdString();
        }
        EXPECT_EQ(Button(view, "requestButton")->isEnabled(), !c.request);
        EXPECT_EQ(Button(view, "installButton")->isEnabled(), !c.request);
        EXPECT_EQ(Button(view, "printButton")->isEnabled(), !c.shown.isEmpty());
        if (c.logged != nullptr) {
            EXPECT_NE(written.find(c.logged + std::to_string(failure)), std::string::npos) << written;
        } else {
            EXPECT_EQ(written.find("html failed"), std::string::npos) << written;
        }
        EXPECT_EQ(ql::ui_testing::visibleTopLevel("progressAlert"), nullptr);
        saveGrab(&navigation, c.name);
        navigation.popViewController();
        navigation.popViewController();
        QTest::qWait(0);
    }
}

TEST(RequestList, EachRowOpensTheViewOfItsCertificateOrRequestAsTheCaWroteIt) {
    ql::ui_testing::RunInFreshProcess({}, [] { ListPhase(); });
}

void ViewPhase() {
    zs::NavigationController navigation(new QWidget);
    navigation.resize(640, 480);
    navigation.show();
    auto *view = new KrvCertviewViewController;
    view->ca_type = KvCAViewController::kKvCA15;
    view->UIURL = "https://ca15.local:5555/ui";
    view->reqID = "17";
    const QString subject = QString::fromUtf8("CN=Иванов Иван, O=Тест");
    view->HTMLData = "<html><body><h3>" + subject.toHtmlEscaped() +
                     "</h3><a href=\"https://ca.example/away\">away</a></body></html>";
    navigation.pushViewController(view);
    QTest::qWait(0);
    ASSERT_TRUE(view->certview()->toPlainText().contains(subject));

    // Inert: a tapped link goes nowhere and no resource is read, not even a local file.
    const QRect link = view->certview()->cursorRect(view->certview()->document()->find("away"));
    QTest::mouseClick(view->certview()->viewport(), Qt::LeftButton, {}, link.center());
    EXPECT_TRUE(view->certview()->source().isEmpty());
    EXPECT_TRUE(view->certview()->toPlainText().contains(subject));
    QTemporaryDir folder;
    const QString sheet = folder.filePath("sheet.css");
    WriteFile(sheet.toStdString(), {'p', '{', '}'});
    QTextBrowser *browser = view->certview();
    EXPECT_FALSE(browser->loadResource(QTextDocument::StyleSheetResource, QUrl::fromLocalFile(sheet)).isValid());
    EXPECT_FALSE(browser->loadResource(QTextDocument::ImageResource, QUrl("https://ca.example/logo.png")).isValid());

    // Printed to PDF, the page keeps the subject as shown.
    const QString pdf = folder.filePath("printed.pdf");
    KrvCertviewViewController::setPdfOutputForTesting(pdf);
    QTest::mouseClick(Button(view, "printButton"), Qt::LeftButton);
    KrvCertviewViewController::setPdfOutputForTesting({});
    QPdfDocument document;
    ASSERT_EQ(document.load(pdf), QPdfDocument::Error::None);
    EXPECT_TRUE(document.getAllText(0).text().simplified().contains(subject))
        << document.getAllText(0).text().toStdString();

    // Without a thumbprint or token no credentials go; the request is fetched once and shown in a view that
    // can only print.
    g_fetch = PageFetch();
    g_fetch.page = kOwnerPage;
    for (int round = 0; round < 2; ++round) {
        QTest::mouseClick(Button(view, "requestButton"), Qt::LeftButton);
        KrvCertviewViewController *request = nullptr;
        ASSERT_TRUE(ScriptedUser::waitFor([&] {
            request = dynamic_cast<KrvCertviewViewController *>(navigation.topViewController());
            return request != nullptr && request != view;
        }));
        EXPECT_TRUE(request->is_request);
        EXPECT_TRUE(request->certview()->toPlainText().contains(kOwner));
        EXPECT_TRUE(Button(request, "printButton")->isEnabled());
        EXPECT_FALSE(Button(request, "requestButton")->isEnabled());
        EXPECT_FALSE(Button(request, "installButton")->isEnabled());
        if (round == 0) saveGrab(&navigation, "request");
        navigation.popViewController();
        QTest::qWait(0);
    }
    EXPECT_EQ(g_fetch.calls, 1) << "the request is fetched once";
    EXPECT_TRUE(g_fetch.ofRequest);
    EXPECT_EQ(g_fetch.requestId, "17");
    EXPECT_EQ(g_fetch.last.credentialKind, 0);
    EXPECT_TRUE(g_fetch.last.tokenID.empty());

    // Installing reports the facade's answer.
    QTest::mouseClick(Button(view, "installButton"), Qt::LeftButton);
    QWidget *installed = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (installed = visibleAlert("CustomAlertController", "Certificate was installed")); }));
    saveGrab(installed, "installed");
    press(installed, 0);
    EXPECT_TRUE(ScriptedUser::waitFor([] { return zs::networkActivityCount() == 0; }));

    // A page that shows the certificate as its Base64 in one preformatted line: broken to the view's width.
    auto *encoded = new KrvCertviewViewController;
    encoded->ca_type = KvCAViewController::kKvCA15;
    QString base64;
    for (int i = 0; i < 40; ++i) base64 += "MIIBhzCCATSgAwIBAgIUb2sKx";
    encoded->HTMLData = QString::fromUtf8("<H3>Сертификат</H3><PRE>") + base64 + "</PRE>";
    navigation.pushViewController(encoded);
    QTest::qWait(0);
    for (const int width : {320, 390, 1000}) {
        ResizeAndSettle(&navigation, width);
        QTextBrowser *page = encoded->certview();
        EXPECT_LE(page->document()->idealWidth(), page->viewport()->width()) << width;
        EXPECT_TRUE(page->toPlainText().contains(base64));
        saveGrab(&navigation, QStringLiteral("base64-%1").arg(width));
    }
    navigation.popViewController();
}

TEST(CertificateView, PrintsShowsTheRequestOnceAndFollowsNoLink) {
    ql::ui_testing::RunInFreshProcess({}, [] { ViewPhase(); });
}

}  // namespace request_screens_test
