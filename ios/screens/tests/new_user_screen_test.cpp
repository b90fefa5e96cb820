// The registration form: its rows from either version of the CA's form description, the checks on leaving a
// field and at registration, the choice fields, the offer of the issued credentials to the CA screen, and the
// keyboard arithmetic. The CA is the facade's stand-in.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/new_user_screen.h>

#include "keyboard_inset.h"
#include "screen_testing.h"
#include "scripted_user.h"
#include "selection_view.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTreeWidget>

#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using ql::ui_testing::saveGrab;
using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace new_user_screen_test {

namespace zs = zentaro::screens;

// What the registration stand-ins answer and saw.
struct Registration {
    long result = 0;
    int status = 1;
    std::string token = "tok-7";
    std::string password = "pw_7";
    int calls = 0;
    CAConnectionData last;
    std::vector<std::string> values;
    // The form get_reg_info hands out.
    std::function<void *()> form;
};
Registration g_registration;

CSecureBufferT<char> *Issued(const std::string &password) {
    if (password.empty()) return nullptr;
    return new CSecureBufferT<char>(password.c_str(), password.size() + 1);
}

}  // namespace new_user_screen_test

long iOSKvCACommunication::get_reg_info(const CAConnectionData &, void **form) {
    *form = new_user_screen_test::g_registration.form();
    return 0;
}

long iOSKvCACommunication::register_user(const CAConnectionData &data, void *form) {
    auto &registration = new_user_screen_test::g_registration;
    ++registration.calls;
    registration.last = data;
    registration.values.clear();
    if (data.caType == 2) {
        auto *fields = static_cast<KvCA20UserFields *>(form);
        for (const KvCA20UserField &field : fields->fields) registration.values.push_back(field.value);
        if (registration.result != 0) return registration.result;
        fields->regStatus = registration.status;
        fields->token = registration.token;
        fields->regPassword = new_user_screen_test::Issued(registration.password);
    } else {
        auto *info = static_cast<KvCA15UserInfo *>(form);
        for (const KvCA15UserField &field : info->fields) registration.values.push_back(field.value);
        if (registration.result != 0) return registration.result;
        info->nextStep = registration.status;
        info->tokenId = registration.token;
        info->tokenPassword = new_user_screen_test::Issued(registration.password);
    }
    return 0;
}

namespace new_user_screen_test {

// A CA 2.0 form: the common name (not marked as required) and a choice, their labels of unlike widths.
KvCA20UserFields *Ca20Form() {
    auto *form = new KvCA20UserFields;
    KvCA20UserField cn;
    cn.name = "CN";
    cn.localizedName = "Name";
    KvCA20UserField organization;
    organization.name = "O";
    organization.localizedName = "Организация";
    organization.settingsValues = {"Korvel", "Другая"};
    form->fields = {cn, organization};
    return form;
}

// A CA 1.5 form: a required name of at most 3 bytes with a Windows-1251 label, and a choice.
KvCA15UserInfo *Ca15Form(uint32_t tag = KvCA15UserInfo::kTag) {
    auto *form = new KvCA15UserInfo;
    form->tag = tag;
    KvCA15UserField name;
    name.label = "\xC8\xEC\xFF";  // "Имя"
    name.mandatory = true;
    name.maxLength = 3;
    KvCA15UserField country;
    country.label = "Country";
    country.options = {"RU", "BY"};
    form->fields.push_back(name);
    form->fields.push_back(country);
    return form;
}

QWidget *AlertTitled(const QString &title) {
    QWidget *alert = nullptr;
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return (alert = visibleAlert("CustomAlertController", title)); }))
        << title.toStdString();
    return alert;
}

// Registers and answers the blocking question that follows (button 0 yes, 1 no); its text, or a null text when
// none came.
QString Answer(const std::function<void()> &registerNow, const QString &title, int button) {
    QString message;
    Script script;
    script.then(titled(title), [&](QWidget *alert) {
        message = MessageOf(alert);
        saveGrab(alert, "question");
        press(alert, button);
    });
    registerNow();
    if (!ScriptedUser::waitFor([&] { return script.done(); })) return {};
    return message;
}

void Choose(QWidget *widget, int row) {
    QTableWidget *table = static_cast<zs::SelectionViewController *>(widget)->table();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(row, 0)).center());
}

// What a person types into a text field and leaves with Return.
void Enter(NewUserViewController &screen, int row, const QString &text) {
    QLineEdit *field = screen.fieldOfRow(row);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(screen.textFieldShouldBeginEditing(field));
    screen.textFieldDidBeginEditing(field);
    field->setText(text);
    screen.textFieldFinished(field);
}

struct Fixture {
    Fixture() {
        navigation.resize(480, 640);
        navigation.show();
        ca = new KvCAViewController;
        navigation.pushViewController(ca);
    }
    // The registration screen as the CA screen's "Register new user" opens it, over the form given.
    NewUserViewController *Open(int caType, std::function<void *()> form) {
        ca->CA_type = caType;
        ca->reloadData();
        g_registration.form = std::move(form);
        const int depth = navigation.depth();
        tapRow(ca->configTable(), 3, 1);
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return navigation.depth() == depth + 1; }));
        return qobject_cast<NewUserViewController *>(navigation.topViewController());
    }
    void Register() { ScriptedUser(&navigation).click("rightBarButton"); }
    bool Closed() {
        return ScriptedUser::waitFor(
            [&] { return navigation.topViewController() == ca && zs::networkActivityCount() == 0; });
    }

    zs::NavigationController navigation{new QWidget};
    KvCAViewController *ca;
};

void Ca20Phase() {
    Fixture fixture;
    NewUserViewController *screen = fixture.Open(KvCAViewController::kKvCA20, [] { return Ca20Form(); });
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->rowCount(), 2);
    // As it first shows, the form's fields are as wide as when it is drawn again.
    for (int turn = 0; turn < 3; ++turn) QTest::qWait(1);
    const int firstWidth = screen->fieldOfRow(0)->width();
    screen->reloadData();
    EXPECT_EQ(screen->fieldOfRow(0)->width(), firstWidth);
    EXPECT_EQ(screen->fieldOfRow(1)->parentWidget()->findChild<QLabel *>("textLabel")->text(),
              QString::fromUtf8("Организация: \t"));
    EXPECT_FALSE(screen->textFieldShouldBeginEditing(screen->fieldOfRow(1))) << "a choice field is not typed into";
    EXPECT_TRUE(screen->fieldOfRow(1)->isReadOnly());
    QTreeWidgetItem *rows = screen->table()->topLevelItem(0);
    EXPECT_EQ(screen->table()->itemWidget(rows->child(0), 0)->findChild<QLabel *>("disclosure"), nullptr);
    EXPECT_NE(screen->table()->itemWidget(rows->child(1), 0)->findChild<QLabel *>("disclosure"), nullptr);

    // An empty common name is refused though the form does not require it; nothing is sent. (Should anything
    // be, the CA refuses it, so that no question waits for an answer the test does not give.)
    g_registration.result = 0x80090020;
    fixture.Register();
    if (QWidget *refused = AlertTitled("Name")) {
        EXPECT_EQ(MessageOf(refused), "Mandatory field.");
        saveGrab(refused, "mandatory");
        press(refused, 0);
    }
    EXPECT_EQ(g_registration.calls, 0);
    EXPECT_EQ(fixture.navigation.topViewController(), screen);

    // The choice field opens its list on a tap and takes the chosen value.
    Script choose;
    choose.then([] { return ql::ui_testing::visibleTopLevel("SelectionViewController"); },
                [](QWidget *list) { Choose(list, 1); });
    QTest::mouseClick(screen->fieldOfRow(1), Qt::LeftButton);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return choose.done(); }));
    EXPECT_EQ(screen->fieldOfRow(1)->text(), QString::fromUtf8("Другая"));
    EXPECT_EQ(static_cast<KvCA20UserFields *>(screen->ui())->fields[1].value, "Другая");
    Enter(*screen, 0, "Ivan");
    saveGrab(&fixture.navigation, "ca20-form");
    // The fields of the form start at one place, and every label and value is whole, whatever the width.
    for (const int width : {320, 390, 1000}) {
        ResizeAndSettle(&fixture.navigation, width);
        const auto x = [&](int row) { return screen->fieldOfRow(row)->mapTo(screen, QPoint()).x(); };
        EXPECT_EQ(x(0), x(1)) << width;
        EXPECT_EQ(TextWiderThanItsWidget(screen), "") << width;
        saveGrab(&fixture.navigation, QStringLiteral("ca20-form-%1").arg(width));
    }
    ResizeAndSettle(&fixture.navigation, 480);

    // A failed registration keeps the form.
    fixture.Register();
    if (QWidget *failed = AlertTitled(QStringLiteral("register_user failed. Error: %1").arg(0x80090020L)))
        press(failed, 0);
    EXPECT_EQ(fixture.navigation.topViewController(), screen);
    EXPECT_EQ(g_registration.values, (std::vector<std::string>{"Ivan", "Другая"}));
    EXPECT_EQ(g_registration.last.caType, 2u);
    EXPECT_EQ(g_registration.last.credentialKind, 0);
    EXPECT_EQ(g_registration.last.url, fixture.ca->strUIURL);

    // No to the offer: the CA screen stays as it was; the form closes.
    g_registration.result = 0;
    EXPECT_EQ(Answer([&] { fixture.Register(); }, "User registered.", 1),
              "Token ID: tok-7 Password: pw_7 Do you want to use it now?");
    EXPECT_TRUE(fixture.Closed());
    EXPECT_TRUE(fixture.ca->strTokenID.empty());
    EXPECT_TRUE(fixture.ca->strPassword.empty());

    // Yes: the token is in force on the CA screen.
    fixture.ca->strThumbprint = "00AA";
    screen = fixture.Open(KvCAViewController::kKvCA20, [] { return Ca20Form(); });
    ASSERT_NE(screen, nullptr);
    Enter(*screen, 0, "Ivan");
    EXPECT_FALSE(Answer([&] { fixture.Register(); }, "User registered.", 0).isNull());
    EXPECT_TRUE(fixture.Closed());
    EXPECT_EQ(fixture.ca->strTokenID, "tok-7");
    EXPECT_EQ(
        std::string(reinterpret_cast<const char *>(fixture.ca->strPassword.data()), fixture.ca->strPassword.size()),
        "pw_7");
    EXPECT_TRUE(fixture.ca->strThumbprint.empty());
    QTreeWidgetItem *auth = fixture.ca->configTable()->topLevelItem(2);
    EXPECT_EQ(auth->child(2)->checkState(0), Qt::Checked) << "token authentication in force";
    EXPECT_EQ(auth->child(2)->text(0), "Token: tok-7");
    saveGrab(&fixture.navigation, "token-taken");

    // The other answers: each closes the form, only the offers ask.
    const struct {
        int status;
        std::string password;
        QString title, message;
        bool asks;
    } answers[] = {
        {2, "pw_7", "Registration request pending.",
         "Request under submission. Contact CA administrator. Token ID: tok-7 Password: pw_7 Do you want to use it "
         "now?",
         true},
        {2, "", "Create registration request.", "Error: cant't get password", false},
        {1, "", "Create registration request.", "Error: cant't get password", false},
        {0, "pw_7", "Create registration request.", "Registration request send. Registration status unknown.", false},
    };
    for (const auto &c : answers) {
        g_registration.status = c.status;
        g_registration.password = c.password;
        screen = fixture.Open(KvCAViewController::kKvCA20, [] { return Ca20Form(); });
        ASSERT_NE(screen, nullptr);
        Enter(*screen, 0, "Ivan");
        if (c.asks) {
            EXPECT_EQ(Answer([&] { fixture.Register(); }, c.title, 1), c.message);
        } else {
            fixture.Register();
            QWidget *answer = AlertTitled(c.title);
            ASSERT_NE(answer, nullptr) << c.status;
            EXPECT_EQ(MessageOf(answer), c.message) << c.status;
            press(answer, 0);
        }
        EXPECT_TRUE(fixture.Closed()) << c.status;
    }
    g_registration = {};
}

void Ca15Phase() {
    Fixture fixture;
    NewUserViewController *screen = fixture.Open(KvCAViewController::kKvCA15, [] { return Ca15Form(); });
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->getCellInfo(0, 0), QString::fromUtf8("Имя"));
    EXPECT_EQ(screen->getAllowedValues(1), (QStringList{"BY", "RU"})) << "in the set's order";

    // Longer than its maximum: said on leaving the field, kept, and refused again at registration. (The CA
    // would refuse whatever were sent.)
    g_registration.result = 0x80090020;
    Enter(*screen, 0, QString::fromUtf8("Иван"));
    if (QWidget *invalid = AlertTitled("Not valid.")) {
        EXPECT_EQ(MessageOf(invalid), " Max len:3");
        saveGrab(invalid, "max-len");
        press(invalid, 0);
    }
    EXPECT_EQ(static_cast<KvCA15UserInfo *>(screen->ui())->fields[0].value, "\xC8\xE2\xE0\xED");
    fixture.Register();
    if (QWidget *refused = AlertTitled(QString::fromUtf8("Имя"))) {
        EXPECT_EQ(MessageOf(refused), "Not valid. Max len:3Mandatory field.");
        press(refused, 0);
    }
    EXPECT_EQ(g_registration.calls, 0);

    // A value outside the choices is refused when the field is left.
    Enter(*screen, 0, QString::fromUtf8("Иво"));
    QLineEdit *country = screen->fieldOfRow(1);
    screen->textFieldDidBeginEditing(country);
    country->setText("UA");
    screen->textFieldFinished(country);
    if (QWidget *invalid = AlertTitled("Not valid.")) {
        EXPECT_EQ(MessageOf(invalid), "");
        press(invalid, 0);
    }
    fixture.Register();
    if (QWidget *refused = AlertTitled("Country")) {
        EXPECT_EQ(MessageOf(refused), "Not valid. Not allowed value.");
        press(refused, 0);
    }
    EXPECT_EQ(g_registration.calls, 0);

    // Accepted: sent in Windows-1251; the CA screen takes the token on yes.
    g_registration.result = 0;
    country->setText("RU");
    screen->textFieldDidEndEditing(country);
    EXPECT_FALSE(Answer([&] { fixture.Register(); }, "User registered.", 0).isNull());
    EXPECT_TRUE(fixture.Closed());
    EXPECT_EQ(g_registration.values, (std::vector<std::string>{"\xC8\xE2\xEE", "RU"}));
    EXPECT_EQ(fixture.ca->strTokenID, "tok-7");

    // A description without its tag: an empty form.
    screen = fixture.Open(KvCAViewController::kKvCA15, [] { return Ca15Form(0); });
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->rowCount(), 0);
    EXPECT_EQ(screen->table()->topLevelItem(0)->childCount(), 0);
    saveGrab(&fixture.navigation, "untagged");
    g_registration = {};
}

TEST(NewUserScreen, ACa20FormIsCheckedFilledAndOffersTheIssuedToken) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    ql::ui_testing::RunInFreshProcess(how, [] { Ca20Phase(); });
}

TEST(NewUserScreen, ACa15FormChecksLengthsAndChoicesInItsCodePage) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    ql::ui_testing::RunInFreshProcess(how, [] { Ca15Phase(); });
}

TEST(NewUserScreen, TheKeyboardTakesItsRoomFromTheTable) {
    // Keyboard rectangles as an input method reports them, and the table's height before.
    const struct {
        const char *what;
        bool portrait;
        QSizeF keyboard;
        double table, shown, hiddenAgain;
    } cases[] = {
        {"portrait", true, {480, 216}, 600, 384, 600},
        {"landscape, narrow keyboard", false, {300, 200}, 700, 400, 700},
        {"landscape, wide keyboard", false, {640, 162}, 400, 238, 400},
        {"landscape, halved", false, {640, 162}, 150, 75, 150},
        // Less the keyboard on showing, then doubled: not the height before.
        {"landscape, doubled", false, {640, 162}, 200, 38, 76},
    };
    for (const auto &c : cases) {
        const double shown = zs::keyboardAdjustedHeight(true, c.portrait, c.keyboard, c.table);
        EXPECT_DOUBLE_EQ(shown, c.shown) << c.what;
        EXPECT_DOUBLE_EQ(zs::keyboardAdjustedHeight(false, c.portrait, c.keyboard, shown), c.hiddenAgain) << c.what;
    }

    // The screen adjusts once per showing.
    ql::ui_testing::RunInFreshProcess({}, [] {
        NewUserViewController screen;
        screen.resize(480, 640);
        screen.show();
        const int before = screen.table()->height();
        const QRectF keyboard(0, 400, 480, 216);
        EXPECT_FALSE(screen.isKeyboardVisible());
        screen.keyboardWillHide(keyboard);
        EXPECT_EQ(screen.keyboardTargetHeight(), -1) << "nothing to take back";
        screen.keyboardWillShow(keyboard);
        EXPECT_TRUE(screen.isKeyboardVisible());
        const int target = screen.keyboardTargetHeight();
        EXPECT_EQ(target, qRound(zs::keyboardAdjustedHeight(true, zs::isPortrait(), keyboard.size(), before)));
        screen.keyboardWillShow(keyboard);
        EXPECT_EQ(screen.keyboardTargetHeight(), target) << "a second notice changes nothing";
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return screen.table()->height() == target; }));
        screen.keyboardWillHide(keyboard);
        EXPECT_FALSE(screen.isKeyboardVisible());
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return screen.table()->height() == before; }));
    });
}

}  // namespace new_user_screen_test
