// The standard-CA request form: its sections, the subject and usages it asks for, the checks on leaving a
// field, its own provider choice and the CA's answers. The CA is the facade's stand-in.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/msca_request_screen.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/template_screen.h>

#include "ca_facade_stand_in.h"
#include "screen_testing.h"
#include "scripted_user.h"
#include "selection_view.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTreeWidget>

#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <enroll/unix_request.h>
#include <winapi/crypt.h>

#include <gtest/gtest.h>

using ql::ui_testing::saveGrab;
using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace msca_request_screen_test {

namespace zs = zentaro::screens;

// What the submission stand-in answers and saw.
struct Submission {
    long result = 0;
    int64_t disposition = CR_DISP_ISSUED;
    int64_t requestNumber = 0;
    int calls = 0;
    std::string address, subject, usages;
    bool onCard = true;
    int providerType = 0;
};
Submission g_submission;

}  // namespace msca_request_screen_test

long iOSKvCACommunication::create_and_send_msca_request(const std::string &address, const std::string &subject,
                                                        const std::string &keyUsages, int64_t *disposition,
                                                        int64_t *requestNumber, bool onCard, int providerType) {
    auto &submission = msca_request_screen_test::g_submission;
    ++submission.calls;
    submission.address = address;
    submission.subject = subject;
    submission.usages = keyUsages;
    submission.onCard = onCard;
    submission.providerType = providerType;
    *disposition = submission.disposition;
    *requestNumber = submission.requestNumber;
    return submission.result;
}

namespace msca_request_screen_test {

QWidget *AlertTitled(const QString &title) {
    QWidget *alert = nullptr;
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return (alert = visibleAlert("CustomAlertController", title)); }))
        << title.toStdString();
    return alert;
}

void Enter(MSCARequestViewController &screen, int tag, const QString &text) {
    QLineEdit *field = screen.fieldOfRow(tag);
    ASSERT_NE(field, nullptr) << tag;
    screen.textFieldDidBeginEditing(field);
    field->setText(text);
    screen.textFieldFinished(field);
}

QStringList Headers(QTreeWidget *table) {
    QStringList headers;
    for (int i = 0; i < table->topLevelItemCount(); ++i) headers << table->topLevelItem(i)->text(0);
    return headers;
}

void RequestPhase() {
    ca_screen_test::g_facade.providers = {{PROV_GOST_2012_256, "Provider 80"}, {PROV_GOST_2012_512, "Provider 81"}};
    zs::NavigationController navigation(new QWidget);
    navigation.resize(480, 640);
    navigation.show();
    auto *ca = new KvCAViewController;
    navigation.pushViewController(ca);
    ca->CA_type = KvCAViewController::kStandardCA;
    ca->reloadData();
    const auto open = [&] {
        const int depth = navigation.depth();
        tapRow(ca->configTable(), 2, 1);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return navigation.depth() == depth + 1; }));
        return qobject_cast<MSCARequestViewController *>(navigation.topViewController());
    };
    const auto submit = [&] { ScriptedUser(&navigation).click("rightBarButton"); };

    MSCARequestViewController *screen = open();
    ASSERT_NE(screen, nullptr);
    // As it first shows, the form's fields are as wide as when it is drawn again.
    for (int turn = 0; turn < 3; ++turn) QTest::qWait(1);
    const int firstWidth = screen->fieldOfRow(0)->width();
    screen->reloadData();
    EXPECT_EQ(screen->fieldOfRow(0)->width(), firstWidth);
    EXPECT_EQ(screen->UIURL.toStdString(), ca->strUIURL);
    QTreeWidget *table = screen->table();
    EXPECT_EQ(Headers(table), (QStringList{"User information:", "Certificate usage:", "Reader:", "Provider type:"}));
    EXPECT_EQ(table->topLevelItem(0)->childCount(), 4);
    EXPECT_EQ(table->topLevelItem(1)->childCount(), 3);
    EXPECT_FALSE(table->findChild<QCheckBox *>("scardSwitch")->isEnabled()) << "no smart-card reader";
    EXPECT_EQ(table->topLevelItem(3)->child(0)->text(0), "press to select provider type") << "no provider of type 75";
    EXPECT_EQ(g_provider_type_msca, static_cast<int32_t>(PROV_GOST_2001_DH));

    // Only the providers of types 80 and 81: the first entry is 80, for this screen only.
    Script choose;
    choose.then([] { return ql::ui_testing::visibleTopLevel("SelectionViewController"); },
                [](QWidget *list) {
                    QTableWidget *entries = static_cast<zs::SelectionViewController *>(list)->table();
                    QTest::mouseClick(entries->viewport(), Qt::LeftButton, {},
                                      entries->visualItemRect(entries->item(0, 0)).center());
                });
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualItemRect(table->topLevelItem(3)->child(0)).center());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return choose.done(); }));
    EXPECT_TRUE(ScriptedUser::waitFor(
        [&] { return table->topLevelItemCount() == 4 && table->topLevelItem(3)->child(0)->text(0) == "Provider 80"; }));
    EXPECT_EQ(g_provider_type_msca, static_cast<int32_t>(PROV_GOST_2012_256));
    EXPECT_EQ(g_prov_name_msca, "Provider 80");
    EXPECT_EQ(g_provider_type, static_cast<int32_t>(PROV_GOST_2001_DH)) << "the template screen's choice stays";

    // Only the common name: its subject alone, the default usage; an issued certificate closes the form.
    Enter(*screen, 0, "TestUser");
    saveGrab(&navigation, "form");
    // The fields start at one place, the switches keep their boxes whole, at every width.
    for (const int width : {320, 390, 1000}) {
        ResizeAndSettle(&navigation, width);
        const int x = screen->fieldOfRow(0)->mapTo(screen, QPoint()).x();
        for (const int tag : {1, 2, 3, MSCARequestViewController::kUsagesTag})
            EXPECT_EQ(screen->fieldOfRow(tag)->mapTo(screen, QPoint()).x(), x) << width << " " << tag;
        EXPECT_EQ(TextWiderThanItsWidget(screen), "") << width;
        saveGrab(&navigation, QStringLiteral("form-%1").arg(width));
    }
    ResizeAndSettle(&navigation, 480);
    submit();
    if (QWidget *installed = AlertTitled("Certificate was installed")) {
        saveGrab(installed, "installed");
        press(installed, 0);
    }
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return navigation.topViewController() == ca; }));
    EXPECT_EQ(g_submission.subject, "2.5.4.3=TestUser");
    EXPECT_EQ(g_submission.usages, "1.3.6.1.5.5.7.3.4");
    EXPECT_EQ(g_submission.address, ca->strUIURL);
    EXPECT_FALSE(g_submission.onCard);
    EXPECT_EQ(g_submission.providerType, PROV_GOST_2012_256);
    EXPECT_EQ(zs::networkActivityCount(), 0);

    // A common name over its maximum is reported, kept and still sent, after the others in their order.
    screen = open();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->table()->topLevelItem(3)->child(0)->text(0), "Provider 80") << "the choice outlives the screen";
    const QString longName(65, u'n');
    Enter(*screen, 0, longName);
    if (QWidget *invalid = AlertTitled("Common name")) {
        EXPECT_EQ(MessageOf(invalid), "Not valid. Max len:64 ");
        saveGrab(invalid, "max-len");
        press(invalid, 0);
    }
    Enter(*screen, 2, "Korvel");
    Enter(*screen, 1, "u@example.org");
    g_submission.result = static_cast<long>(NTE_FAIL);
    submit();
    if (QWidget *failed = AlertTitled(
            QStringLiteral("create_and_send_msca_request failed. Error: %1").arg(static_cast<long>(NTE_FAIL))))
        press(failed, 0);
    EXPECT_EQ(navigation.topViewController(), screen) << "a failure keeps the form";
    EXPECT_EQ(g_submission.subject,
              "2.5.4.3=" + longName.toStdString() + ",1.2.840.113549.1.9.1=u@example.org,2.5.4.10=Korvel");

    // The usages asked for.
    const struct {
        bool tlsClient, email;
        QString typed;
        std::string usages;
    } usages[] = {{false, false, "", "1.3.6.1.5.5.7.3.4"},
                  {true, true, "1.2.3", "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4,1.2.3"},
                  {true, false, "", "1.3.6.1.5.5.7.3.2"},
                  {false, false, "1.2.3,1.2.4", "1.2.3,1.2.4"}};
    for (const auto &c : usages) {
        screen->table()->findChild<QCheckBox *>("TLScSwitch")->setChecked(c.tlsClient);
        screen->table()->findChild<QCheckBox *>("emailSwitch")->setChecked(c.email);
        Enter(*screen, MSCARequestViewController::kUsagesTag, c.typed);
        EXPECT_EQ(screen->usages(), c.usages) << c.typed.toStdString();
    }

    // The CA's answers.
    g_submission.result = 0;
    const struct {
        int64_t disposition;
        QString text;
    } answers[] = {{CR_DISP_DENIED, "Request was denied"},
                   {CR_DISP_UNDER_SUBMISSION, "Certificate is pending, RequestID=17"},
                   {CR_DISP_INCOMPLETE, "Request status unknown"},
                   {CR_DISP_ISSUED, "Certificate was installed"}};
    g_submission.requestNumber = 17;
    for (const auto &c : answers) {
        g_submission.disposition = c.disposition;
        if (screen == nullptr) screen = open();
        ASSERT_NE(screen, nullptr);
        submit();
        QWidget *answer = AlertTitled(c.text);
        ASSERT_NE(answer, nullptr) << c.disposition;
        EXPECT_EQ(MessageOf(answer), "");
        if (c.disposition == CR_DISP_UNDER_SUBMISSION) saveGrab(answer, "pending");
        press(answer, 0);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return navigation.topViewController() == ca; })) << c.disposition;
        screen = nullptr;
    }
    ca_screen_test::g_facade.providers.clear();
}

TEST(MscaRequestScreen, TheFormAsksForItsSubjectAndUsagesAndReportsTheAnswer) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    ql::ui_testing::RunInFreshProcess(how, [] { RequestPhase(); });
}

}  // namespace msca_request_screen_test
