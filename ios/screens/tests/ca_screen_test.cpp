// The CA connection screen: its validators, the texts of the request list, and the screen's state driven by
// the scripted user in fresh processes over a configuration and user settings of their own.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/pane.h>
#include <zentaro-screens/template_screen.h>

#include "ca_facade_stand_in.h"
#include "screen_testing.h"
#include "scripted_user.h"
#include "selection_view.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTreeWidget>

#include <bridge/maintenance.h>
#include <enroll/ios_kvca_communication.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using ql::ui_testing::saveGrab;
using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace ca_screen_test {

namespace zs = zentaro::screens;

// The screen's original patterns, whole-text matches; they backtrack exponentially, so only short inputs.
bool MatchesOriginal(const char *pattern, const QString &text) {
    const QRegularExpression expression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)),
                                        QRegularExpression::UseUnicodePropertiesOption);
    return expression.match(text).hasMatch();
}
constexpr const char *kUrlPattern = R"((https?://)?(\w*|-*)+([\.|/|:](\w*|-*)*)*)";
constexpr const char *kPasswordPattern = R"(((\w)*|([0-9]*))*)";

TEST(CaScreen, TheValidatorsAcceptThePatternsLanguagesInOnePass) {
    const struct {
        QString url;
        bool accepted;
    } urls[] = {{"https://ca-1.example_org:5555/ui", true},
                {"http://10.0.0.1/certsrv", true},
                {"ca20.example/ui/f1", true},
                {"a|b", true},
                {"", false},
                {"https://ca.example/ui?x", false},
                {"https://ca.example/ui=1", false},
                {"https://ca example/ui", false}};
    for (const auto &c : urls) {
        EXPECT_EQ(KvCAViewController::validateUrl(c.url), c.accepted) << c.url.toStdString();
        if (!c.url.isEmpty()) {
            EXPECT_EQ(MatchesOriginal(kUrlPattern, c.url), c.accepted) << c.url.toStdString();
        }
    }
    const struct {
        QString password;
        bool accepted;
    } passwords[] = {{"secret_12", true},  {"0000", true}, {"Secret", false},
                     {"two words", false}, {"", false},    {"a-b", false}};
    for (const auto &c : passwords) {
        EXPECT_EQ(KvCAViewController::validatePassword(c.password), c.accepted) << c.password.toStdString();
        if (!c.password.isEmpty() && c.password == c.password.toLower()) {
            EXPECT_EQ(MatchesOriginal(kPasswordPattern, c.password), c.accepted) << c.password.toStdString();
        }
    }
    // What froze the screen: a long text with one character outside the class at its end.
    const QString hostile = QString(10000, u'a') + u'?';
    EXPECT_FALSE(KvCAViewController::validateUrl(hostile));
    EXPECT_FALSE(KvCAViewController::validatePassword(hostile));
}

TEST(CaScreen, TheRequestListTextsAreShortenedAndDecoded) {
    const struct {
        std::string text;
        bool byToken;
        uint64_t caType;
        std::string expected;
    } dates[] = {{"31.12.2012 23:59", true, 0, "31.12 23:59"},  // 16 characters: shortened
                 {"31.12.2012 23:5", false, 0, "31.12.2012 23:5"},  // 15: unchanged
                 {"31.12.2012 23:59:59", true, 0, "31.12 23:59"},  // the first rule by token
                 {"31.12.2012 23:59:59", false, 2, "31.12 23:59"},  // and for CA 2.0
                 {"31.12.2012 23:59:59", false, 0, ".2012 23:59"},  // the second rule
                 {"31.12.2012 23:5:", true, 0, "31.12 23:5"},  // a trailing ':' removed
                 // The CA 2.0's ISO 8601 dates, by either rule.
                 {"2026-12-01T10:00:00", false, 2, "01.12 10:00"},
                 {"2026-12-01T10:00:00.123+03:00", true, 0, "01.12 10:00"},
                 {"2026-12-01 10:00", false, 0, "01.12 10:00"},
                 {"2026-12-01T10:0", false, 2, "2026-12-01T10:0"}};  // 15: unchanged
    for (const auto &c : dates)
        EXPECT_EQ(KvCAViewController::makeShortDate(c.text, c.byToken, c.caType), c.expected) << c.text;

    const struct {
        QString text;
        QString expected;
    } comments[] = {{"a &amp; b &lt;c&gt;", "a & b <c>"},
                    {"&#1055;&#1088;", QString::fromUtf8("Пр")},
                    {"<b>bold</b> text", "bold text"},
                    {"cut&nbsp;here", "cut"},
                    {"bare & ampersand", "bare "}};
    for (const auto &c : comments) {
        EXPECT_EQ(MREntitiesConverter().convertEntiesInString(&c.text), c.expected) << c.text.toStdString();
    }
    MREntitiesConverter converter;
    const QString first = "one ", second = "two";
    converter.convertEntiesInString(&first);
    EXPECT_EQ(converter.convertEntiesInString(&second), "one two") << "the result is not reset between calls";
    EXPECT_EQ(converter.convertEntiesInString(nullptr), "one two") << "a null text adds nothing";
}

// The screen's table: section texts and their rows.
QStringList Rows(KvCAViewController &screen, int section) {
    QStringList rows;
    QTreeWidgetItem *item = screen.configTable()->topLevelItem(section);
    for (int i = 0; item != nullptr && i < item->childCount(); ++i) rows << item->child(i)->text(0);
    return rows;
}

QString Header(KvCAViewController &screen, int section) { return screen.configTable()->topLevelItem(section)->text(0); }

// The authentication row in force: the one with the check mark.
int InForce(KvCAViewController &screen) {
    QTreeWidgetItem *section = screen.configTable()->topLevelItem(2);
    for (int i = 0; i < section->childCount(); ++i)
        if (section->child(i)->checkState(0) == Qt::Checked) return i;
    return -1;
}

void Tap(KvCAViewController &screen, int section, int row) { tapRow(screen.configTable(), section, row); }

// The list choice's answer: the table row tapped (the entries come first).
Script::Find Choice() {
    return [] { return ql::ui_testing::visibleTopLevel("SelectionViewController"); };
}
void Choose(QWidget *widget, int row) { tapRow(*static_cast<zs::SelectionViewController *>(widget), row); }

constexpr const char *kPhase = "CA_SCREEN_PHASE";
const QString kStoredCa20 = "https://stored.example/ui/f2";

void StatePhase(const std::string &phase) {
    if (phase == "second") {
        // A fresh process: the type and URL stored by the first.
        KvCAViewController screen;
        EXPECT_EQ(screen.CA_type, KvCAViewController::kKvCA20);
        EXPECT_EQ(screen.strUIURL, kStoredCa20.toStdString());
        return;
    }
    zs::NavigationController navigation(new PaneViewController(false));
    navigation.resize(480, 640);
    navigation.show();
    ScriptedUser user(&navigation);
    auto *pane = static_cast<PaneViewController *>(navigation.topViewController());
    QTableWidget *rows = pane->tableView();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rows->visualItemRect(rows->item(0, 0)).center());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return navigation.depth() == 2; })) << "the CA row opens the screen";
    auto &screen = *static_cast<KvCAViewController *>(navigation.topViewController());

    // First start.
    EXPECT_EQ(screen.CA_type, KvCAViewController::kKvCA15);
    EXPECT_EQ(screen.strUIURL, KvCAViewController::defaultUrl(KvCAViewController::kKvCA15));
    EXPECT_EQ(screen.textField()->text().toStdString(), screen.strUIURL);
    EXPECT_TRUE(screen.verify_server_CN);
    EXPECT_TRUE(screen.configTable()->findChild<QCheckBox *>("verifySwitch")->isChecked());
    EXPECT_EQ(screen.configTable()->topLevelItemCount(), 4);
    EXPECT_EQ(Header(screen, 2), "Authentication:");
    EXPECT_EQ(Rows(screen, 3).size(), 6);
    EXPECT_EQ(InForce(screen), 0);
    saveGrab(&navigation, "first-start");
    // The URL field is as wide at the first start as when the table is drawn again.
    const int firstWidth = screen.textField()->width();
    screen.reloadData();
    EXPECT_EQ(screen.textField()->width(), firstWidth);
    EXPECT_EQ(TextWiderThanItsWidget(&screen), "");
    // From the first start on, on a small phone, a large one and a tablet, every text and the switch are whole.
    for (const int width : {320, 390, 1000}) {
        ResizeAndSettle(&navigation, width);
        EXPECT_EQ(TextWiderThanItsWidget(&screen), "") << width;
        saveGrab(&navigation, QStringLiteral("first-start-%1").arg(width));
    }
    ResizeAndSettle(&navigation, 480);

    // The URL field: a refused text keeps the old one, an accepted one is stored for the type.
    const std::string before = screen.strUIURL;
    screen.textField()->setText("https://ca.example/ui?x");
    screen.textFieldDidEndEditing(screen.textField());
    QWidget *invalid = nullptr;
    ASSERT_TRUE(
        ScriptedUser::waitFor([&] { return (invalid = visibleAlert("CustomAlertController", "Invalid URL")); }));
    saveGrab(invalid, "invalid-url");
    press(invalid, 0);
    EXPECT_EQ(screen.strUIURL, before);
    screen.textField()->setText("https://ca15.local:5555/ui");
    screen.textFieldDidEndEditing(screen.textField());
    EXPECT_EQ(screen.strUIURL, "https://ca15.local:5555/ui");
    EXPECT_EQ(QSettings().value("URLForCA0").toString(), "https://ca15.local:5555/ui");

    // Token: a refused password keeps what was entered; an accepted one is in force.
    const auto enterToken = [&](const QString &token, const QString &password) {
        Script script;
        script.then(titled("Input token ID and password:"), [&](QWidget *alert) {
            ScriptedUser(alert).type("out1", token);
            ScriptedUser(alert).type("out2", password);
            press(alert, 1);
        });
        Tap(screen, 2, 2);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return script.done(); }));
    };
    enterToken("user7", "Secret");
    QWidget *refused = nullptr;
    ASSERT_TRUE(
        ScriptedUser::waitFor([&] { return (refused = visibleAlert("CustomAlertController", "Invalid password")); }));
    press(refused, 0);
    EXPECT_EQ(screen.strTokenID, "user7");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(screen.strPassword.data()), screen.strPassword.size()),
              "Secret")
        << "kept as entered";
    enterToken("user7", "secret_1");
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return InForce(screen) == 2; }));
    EXPECT_EQ(screen.auth_type, KvCAViewController::kAuthToken);
    EXPECT_EQ(Rows(screen, 2)[2], "Token: user7");
    saveGrab(&navigation, "token");

    // "None" clears token and thumbprint; the token row drawn without a token ID clears the password.
    screen.strThumbprint = "00AA";
    Tap(screen, 2, 0);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return InForce(screen) == 0; }));
    EXPECT_TRUE(screen.strTokenID.empty());
    EXPECT_TRUE(screen.strThumbprint.empty());
    EXPECT_TRUE(screen.strPassword.empty());

    // Check registration status without a token: the message, and no call.
    Tap(screen, 3, 2);
    QWidget *status = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (status = visibleAlert("CustomAlertController", "Registration status.")); }));
    EXPECT_EQ(MessageOf(status), "Specify token ID and password.");
    press(status, 0);
    EXPECT_EQ(screen.presentedViewController(), nullptr) << "the progress alert is taken away";
    EXPECT_EQ(zs::networkActivityCount(), 0);

    // CA 2.0: type, store and the URL kept for it.
    QSettings().setValue("URLForCA2", kStoredCa20);
    support_registry_put_bool("\\config\\Parameters\\CaTypeMSCA", 1);
    Script choose;
    choose.then(Choice(), [](QWidget *list) { Choose(list, 1); });
    Tap(screen, 0, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return choose.done() && screen.CA_type == KvCAViewController::kKvCA20; }));
    EXPECT_EQ(QSettings().value("LastCATypeKey").toInt(), 2);
    DWORD msca = 1;
    EXPECT_EQ(support_registry_get_bool("\\config\\Parameters\\CaTypeMSCA", &msca), 0u);
    EXPECT_EQ(msca, 0u);
    EXPECT_EQ(screen.textField()->text(), kStoredCa20);
    EXPECT_EQ(Rows(screen, 0), QStringList{"CA type: KvCA 2.0"});
    saveGrab(&navigation, "ca20");

    // The standard CA: three sections, no "Authentication:"; a cancelled choice keeps it.
    Script standard;
    standard.then(Choice(), [](QWidget *list) { Choose(list, 2); });
    Tap(screen, 0, 0);
    ASSERT_TRUE(
        ScriptedUser::waitFor([&] { return standard.done() && screen.CA_type == KvCAViewController::kStandardCA; }));
    EXPECT_EQ(screen.configTable()->topLevelItemCount(), 3);
    EXPECT_EQ(Header(screen, 2), "");
    EXPECT_EQ(Rows(screen, 2), (QStringList{"Install CA certificate", "Create and send certificate request",
                                            "Get and install certificate"}));
    EXPECT_EQ(screen.strUIURL, KvCAViewController::defaultUrl(KvCAViewController::kStandardCA));
    saveGrab(&navigation, "standard-ca");
    Script cancel;
    cancel.then(Choice(), [](QWidget *list) { Choose(list, 3); });
    Tap(screen, 0, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return cancel.done(); }));
    EXPECT_EQ(screen.CA_type, KvCAViewController::kStandardCA);

    // Back to CA 2.0 for the next process.
    Script back;
    back.then(Choice(), [](QWidget *list) { Choose(list, 1); });
    Tap(screen, 0, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return back.done() && screen.CA_type == KvCAViewController::kKvCA20; }));
}

TEST(CaScreen, TheChoicesShowAndPersistAcrossProcesses) {
    if (const char *phase = std::getenv(kPhase))
        return ql::ui_testing::RunInFreshProcess({}, [phase] { StatePhase(phase); });
    QTemporaryDir tree;
    for (const char *phase : {"first", "second"}) {
        ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
        how.environment.emplace_back(kPhase, phase);
        how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
        ql::ui_testing::RunInFreshProcess(how, [phase] { StatePhase(phase); });
    }
}

}  // namespace ca_screen_test

// The facade's answers for the action test: the test binary's definitions come before libzentaro.so's, so the
// screen's calls reach these and the test sees what the screen handed over and prepared.
namespace ca_screen_test {
FacadeScript g_facade;
}  // namespace ca_screen_test

long iOSKvCACommunication::check_reg_status(const CAConnectionData &data, int *detail, int *status) {
    ++ca_screen_test::g_facade.calls;
    ca_screen_test::g_facade.last = data;
    *detail = 41;
    *status = ca_screen_test::g_facade.status;
    return ca_screen_test::g_facade.result;
}
long iOSKvCACommunication::get_templates(const CAConnectionData &data, std::vector<std::string> &names,
                                         std::vector<std::string> &displayNames) {
    ++ca_screen_test::g_facade.calls;
    ca_screen_test::g_facade.last = data;
    names = ca_screen_test::g_facade.names;
    displayNames = ca_screen_test::g_facade.displayNames;
    return ca_screen_test::g_facade.result;
}
long iOSKvCACommunication::list_all_requests(const CAConnectionData &data, bool, bool, bool,
                                             std::vector<CARequestRow> &rows) {
    ++ca_screen_test::g_facade.calls;
    ca_screen_test::g_facade.last = data;
    rows = ca_screen_test::g_facade.rows;
    return ca_screen_test::g_facade.result;
}
long iOSKvCACommunication::get_and_install_cert(const CAConnectionData &data, const std::string &) {
    ++ca_screen_test::g_facade.calls;
    ca_screen_test::g_facade.last = data;
    return ca_screen_test::g_facade.result;
}

long iOSKvCACommunication::create_request(const CAConnectionData &data, const std::string &templateName, bool,
                                          std::string &request) {
    ++ca_screen_test::g_facade.calls;
    ca_screen_test::g_facade.last = data;
    ca_screen_test::g_facade.templateName = templateName;
    request = ca_screen_test::g_facade.request;
    return ca_screen_test::g_facade.result;
}
long iOSKvCACommunication::send_request(const CAConnectionData &, const std::string &request) {
    ca_screen_test::g_facade.sent = request;
    return ca_screen_test::g_facade.sendResult;
}
long iOSKvCACommunication::get_and_install_ca_cert(const std::string &address, unsigned long caType, int *count) {
    ++ca_screen_test::g_facade.calls;
    ca_screen_test::g_facade.last.url = address;
    ca_screen_test::g_facade.last.caType = caType;
    ca_screen_test::g_facade.progressShown = ql::ui_testing::visibleTopLevel("progressAlert") != nullptr;
    *count = 1;
    return ca_screen_test::g_facade.result;
}
uint32_t crypt_get_default_provider(std::string &name, uint32_t providerType) {
    const auto found = ca_screen_test::g_facade.providers.find(providerType);
    if (found == ca_screen_test::g_facade.providers.end()) return static_cast<uint32_t>(NTE_FAIL);
    name = found->second;
    return 1;
}

namespace ca_screen_test {

void ActionsPhase() {
    std::vector<zs::FollowOnScreen> prepared;
    zs::setFollowOnFactory([&](const zs::FollowOnScreen &next) {
        prepared.push_back(next);
        return new QWidget;
    });
    zs::NavigationController navigation(new QWidget);
    navigation.resize(480, 640);
    navigation.show();
    auto *screen = new KvCAViewController;
    navigation.pushViewController(screen);
    const auto alertTitled = [](const QString &title) {
        QWidget *alert = nullptr;
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return (alert = visibleAlert("CustomAlertController", title)); }))
            << title.toStdString();
        return alert;
    };
    const auto dismiss = [&](const QString &title) {
        if (QWidget *alert = alertTitled(title)) press(alert, 0);
    };
    const auto settled = [&] {
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
        EXPECT_EQ(screen->presentedViewController(), nullptr);
    };

    // Templates: CA 1.5 fills the shown names only, from Windows-1251; CA 2.0 both lists, from UTF-8.
    screen->strTokenID = "user7";
    screen->strPassword = zt::SecretBytes::copyOf("secret_1", 8);
    g_facade.names = {"\xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC", "Server"};  // "Пользователь"
    Tap(*screen, 3, 3);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return prepared.size() == 1; }));
    settled();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].kind, zs::FollowOnScreen::Kind::templateSelection);
    EXPECT_EQ(prepared[0].localizedTemplates, (QStringList{QString::fromUtf8("Пользователь"), "Server"}));
    EXPECT_TRUE(prepared[0].templates.isEmpty());
    EXPECT_EQ(prepared[0].tokenID, "user7");
    EXPECT_EQ(g_facade.last.credentialKind, 2);
    EXPECT_EQ(g_facade.last.caPassword, "secret_1");
    EXPECT_EQ(navigation.depth(), 3) << "the prepared screen is pushed";
    navigation.popViewController();

    screen->CA_type = KvCAViewController::kKvCA20;
    screen->reloadData();
    g_facade.names = {"User", "Server"};
    g_facade.displayNames = {"Пользователь", "Сервер"};
    Tap(*screen, 3, 3);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return prepared.size() == 2; }));
    settled();
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[1].templates, (QStringList{"User", "Server"}));
    EXPECT_EQ(prepared[1].localizedTemplates,
              (QStringList{QString::fromUtf8("Пользователь"), QString::fromUtf8("Сервер")}));
    navigation.popViewController();

    // A failing call is reported once and the screen stays.
    g_facade.result = static_cast<long>(NTE_FAIL);
    Tap(*screen, 3, 3);
    dismiss(QStringLiteral("get_templates failed. Error: %1").arg(static_cast<long>(NTE_FAIL)));
    settled();
    EXPECT_EQ(prepared.size(), 2u);
    EXPECT_EQ(navigation.topViewController(), screen);

    // A failed status check reports its status -3 in place of the result.
    g_facade.status = -3;
    Tap(*screen, 3, 2);
    dismiss("check_reg_status failed. Error: -3");
    settled();

    // The request list: dates shortened, comments decoded.
    g_facade.result = 0;
    g_facade.rows = {{"17", "Issued", "a &amp; b", "31.12.2012 23:59:59", "01.01.2013 10:00:00"}};
    Tap(*screen, 3, 4);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return prepared.size() == 3; }));
    settled();
    ASSERT_EQ(prepared.size(), 3u);
    EXPECT_EQ(prepared[2].kind, zs::FollowOnScreen::Kind::requestList);
    EXPECT_EQ(prepared[2].ID, QStringList{"17"});
    EXPECT_EQ(prepared[2].sent_date, QStringList{"31.12 23:59"});
    EXPECT_EQ(prepared[2].approval_date, QStringList{"01.01 10:00"});
    EXPECT_EQ(prepared[2].comment, QStringList{"a & b"});
    navigation.popViewController();

    // The standard CA's retrieval: Cancel fetches nothing; a pending request says so.
    screen->CA_type = KvCAViewController::kStandardCA;
    screen->reloadData();
    const int calls = g_facade.calls;
    for (int button : {0, 1}) {
        Script script;
        script.then(titled("Input request ID:"), [button](QWidget *alert) {
            ScriptedUser(alert).type("out1", "5");
            press(alert, button);
        });
        Tap(*screen, 2, 2);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return script.done(); }));
    }
    g_facade.result = kRequestPending;
    // The second question was answered with OK before the result was set: ask once more.
    Script again;
    again.then(titled("Input request ID:"), [](QWidget *alert) {
        ScriptedUser(alert).type("out1", "5");
        press(alert, 1);
    });
    Tap(*screen, 2, 2);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return again.done(); }));
    QWidget *pending = alertTitled("Registration request pending.");
    if (pending != nullptr) saveGrab(pending, "pending");
    if (pending != nullptr) press(pending, 0);
    EXPECT_EQ(g_facade.calls, calls + 2) << "Cancel fetched nothing";
    EXPECT_EQ(g_facade.last.caType, 1u);
    settled();
    dismiss("Certificate was installed");

    // The standard CA's chain: the progress alert is up before the call blocks the GUI thread.
    g_facade.result = 0;
    Tap(*screen, 2, 0);
    dismiss("CA certificate was installed");
    EXPECT_TRUE(g_facade.progressShown);
    EXPECT_EQ(g_facade.last.caType, 1u);
    EXPECT_EQ(g_facade.last.url, screen->strUIURL);
    settled();
    zs::setFollowOnFactory({});
}

TEST(CaScreen, TheActionsPrepareTheFollowOnScreensAndReportTheFacadesAnswers) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    ql::ui_testing::RunInFreshProcess(how, [] { ActionsPhase(); });
}

}  // namespace ca_screen_test

namespace ca_screen_test {

void TemplatePhase() {
    g_facade.providers = {{PROV_GOST_2012_256, "Provider 80"}, {PROV_GOST_2012_512, "Provider 81"}};
    zs::NavigationController navigation(new QWidget);
    navigation.resize(480, 640);
    navigation.show();
    zs::FollowOnScreen prepared;
    prepared.kind = zs::FollowOnScreen::Kind::templateSelection;
    prepared.UIURL = "https://ca15.local:5555/ui";
    prepared.tokenID = "user7";
    prepared.localizedTemplates = QStringList{"User", "Server"};
    auto *screen = static_cast<TemplateSelectionViewController *>(zs::makeFollowOnScreen(prepared));
    navigation.pushViewController(screen);
    QTreeWidget *table = screen->table();
    const auto rowText = [&](int section, int row) {
        QTreeWidgetItem *item = table->topLevelItem(section);
        return item != nullptr && row < item->childCount() ? item->child(row)->text(0) : QString();
    };
    const auto tap = [&](int section, int row) {
        QTreeWidgetItem *item = table->topLevelItem(section)->child(row);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
    };
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return table->topLevelItemCount() == 3; }));
    EXPECT_EQ(rowText(1, 0), "press to select provider type") << "no provider of type 75";
    EXPECT_EQ(rowText(2, 0), "User");
    EXPECT_EQ(rowText(2, 1), "Server");
    EXPECT_FALSE(table->findChild<QCheckBox *>("scardSwitch")->isEnabled()) << "no smart-card reader";
    EXPECT_FALSE(screen->enableScard());
    EXPECT_EQ(g_provider_type, PROV_GOST_2001_DH);
    saveGrab(&navigation, "templates");

    // The first entry is type 80; Cancel keeps it.
    for (const int row : {0, 2}) {
        Script script;
        script.then(Choice(), [row](QWidget *list) { Choose(list, row); });
        tap(1, 0);
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return script.done(); }));
        EXPECT_EQ(g_provider_type, PROV_GOST_2012_256);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return rowText(1, 0) == "Provider 80"; }));
    }

    // A failing call: reported, the screen stays.
    g_facade.result = static_cast<long>(NTE_FAIL);
    tap(2, 1);
    QWidget *failed = nullptr;
    const QString failure = QStringLiteral("create_request failed. Error: %1").arg(static_cast<long>(NTE_FAIL));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return (failed = visibleAlert("CustomAlertController", failure)); }));
    press(failed, 0);
    EXPECT_EQ(g_facade.templateName, "Server") << "CA 1.5 sends the name shown";
    EXPECT_EQ(g_facade.last.providerType, static_cast<uint32_t>(PROV_GOST_2012_256));
    EXPECT_EQ(g_facade.last.tokenID, "user7");
    EXPECT_EQ(navigation.topViewController(), screen);

    // The request is made, the screen leaves, the request is sent.
    g_facade.result = 0;
    g_facade.request = "MIIB-request";
    tap(2, 0);
    QWidget *sent = nullptr;
    ASSERT_TRUE(
        ScriptedUser::waitFor([&] { return (sent = visibleAlert("CustomAlertController", "Request was send")); }));
    saveGrab(sent, "request-was-send");
    press(sent, 0);
    EXPECT_EQ(g_facade.templateName, "User");
    EXPECT_EQ(g_facade.sent, "MIIB-request");
    EXPECT_EQ(navigation.depth(), 1);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
}

TEST(CaScreen, TheTemplateScreenChoosesTheProviderTypeMakesTheRequestAndSendsIt) {
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [] { TemplatePhase(); });
}

}  // namespace ca_screen_test
