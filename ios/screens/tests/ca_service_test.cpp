// The CA connection screen's actions through the real CA facade against the loopback CA test service: what the
// user is asked and told, and what reached the service.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/certview_screen.h>
#include <zentaro-screens/msca_request_screen.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/new_user_screen.h>
#include <zentaro-screens/pane.h>
#include <zentaro-screens/request_list_screen.h>
#include <zentaro-screens/template_screen.h>

#include <bridge/maintenance.h>
#include <cms/simple_messages.h>
#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>
#include <zovivira/owned.h>

#include "ca_peer.h"
#include "ca_service.h"
#include "engine_tls_settings.h"
#include "screen_testing.h"
#include "scripted_user.h"
#include "selection_view.h"

#include <support/registry.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using ca_testing::CaService;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;
namespace zs = zentaro::screens;

namespace ca_service_test {

// What OpenSSL (with the GOST engine) prints for the DER object, written to a file of the test's directory;
// command is the tool and its options up to the input.
std::string Openssl(const std::string &dir, const std::string &command, const std::string &der) {
    const std::string file = dir + "/object.der";
    WriteFile(file, Bytes(der.begin(), der.end()));
    const std::string line =
        std::string("OPENSSL_CONF=") + ZT_CA_SERVICE_OPENSSL_CONF + " openssl " + command + " -inform DER -in " + file;
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string printed;
    for (int c; (c = std::fgetc(pipe)) != EOF;) printed.push_back(static_cast<char>(c));
    pclose(pipe);
    return printed;
}

// The SHA-1 fingerprint OpenSSL prints for the DER certificate, hex digits only.
std::string OpensslFingerprint(const std::string &dir, const std::string &der) {
    const std::string line = Openssl(dir, "x509 -noout -fingerprint -sha1", der);
    std::string digits;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return {};
    for (char c : line.substr(equals + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    return digits;
}

struct Seen {
    QString title, message;
    bool confirmingOnRight = false;  // of a question: its confirming answer is the right-hand button
};

// Answers every alert that comes until the one whose title begins with last, from inside the nested loops of the
// screen's blocking calls: yes to the root question and to the other two-button questions, OK to the rest; each
// grabbed under the step's name and its number. The alerts in their order.
// What the user types into an alert's fields, by its title; nothing when empty.
using Typing = std::function<QString(const QString &title)>;
Typing Always(const QString &text) {
    return [text](const QString &) { return text; };
}

// An alert with fields gets what typing gives for it, and is left empty otherwise.
std::vector<Seen> AnswerUntil(const std::function<void()> &action, const QString &last, const QString &step,
                              const Typing &typing = {}) {
    std::vector<Seen> seen;
    const auto open = [] {
        for (const char *kind : {"ModalAlert", "CustomAlertController"}) {
            QWidget *alert = ql::ui_testing::visibleTopLevel(kind, [](QWidget *widget) {
                return !widget->property("answered").toBool() &&
                       !widget->findChildren<QWidget *>(QStringLiteral("button0")).isEmpty();
            });
            if (alert != nullptr) return alert;
        }
        return static_cast<QWidget *>(nullptr);
    };
    const auto answer = [&](QWidget *alert) {
        alert->setProperty("answered", true);
        seen.push_back({TitleOf(alert), MessageOf(alert)});
        EXPECT_EQ(RepeatedPhrase(alert), "") << seen.back().title.toStdString();
        saveGrab(alert, QStringLiteral("%1-%2").arg(step).arg(seen.size()));
        // The root question and the registration's offer of the token put their yes first.
        const bool rootQuestion = seen.back().title == "Installing root certificate" ||
                                  seen.back().message.endsWith("Do you want to use it now?");
        const bool two = !alert->findChildren<QWidget *>(QStringLiteral("button1")).isEmpty();
        if (two) {
            const auto x = [alert](int index) {
                return alert->findChild<QWidget *>(QStringLiteral("button%1").arg(index))->mapTo(alert, QPoint()).x();
            };
            const int confirming = rootQuestion ? 0 : 1;
            seen.back().confirmingOnRight = x(confirming) > x(1 - confirming);
        }
        const QString text = typing ? typing(seen.back().title) : QString();
        if (!text.isEmpty())
            for (const char *field : {"out1", "out2"})
                if (alert->findChild<QLineEdit *>(field) != nullptr) ScriptedUser(alert).type(field, text);
        press(alert, rootQuestion || !two ? 0 : 1);
    };
    ql::ui_testing::Script script;
    for (int i = 0; i < 6; ++i) script.then(open, answer);
    action();
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return !seen.empty() && seen.back().title.startsWith(last); }, 15000))
        << "waiting for " << last.toStdString();
    return seen;
}

// What a phase works with: the service, its root's fingerprint as OpenSSL prints it, and the CA screen shown on a
// navigation stack.
struct Stage {
    explicit Stage(const std::string &dir)
        : fingerprint(OpensslFingerprint(dir, CaService::Unbase64(service.ca()["root"].asString()))),
          navigation(new QWidget),
          screen(new KvCAViewController) {
        EXPECT_EQ(fingerprint.size(), 40u);
        navigation.resize(480, 640);
        navigation.show();
        navigation.pushViewController(screen);
    }
    CaService service;
    const std::string fingerprint;
    zs::NavigationController navigation;
    KvCAViewController *screen;
};

// Runs the phase in a fresh process over a configuration tree and user settings of its own.
void RunPhase(void (*phase)(const std::string &dir)) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    const std::string dir = tree.path().toStdString();
    ql::ui_testing::RunInFreshProcess(how, [phase, dir] { phase(dir); });
}

void ServicePhase(const std::string &dir) {
    ASSERT_TRUE(engine_tls::Settings());
    Stage stage(dir);
    CaService &service = stage.service;
    const std::string &fingerprint = stage.fingerprint;
    KvCAViewController *screen = stage.screen;

    // The standard CA's chain: nothing vouches for the server before its root is installed, so the chain comes
    // over http, trusted through the root question alone.
    screen->CA_type = KvCAViewController::kStandardCA;
    screen->strUIURL = service.url("/certsrv");
    screen->reloadData();
    const std::vector<Seen> seen =
        AnswerUntil([&] { tapRow(screen->configTable(), 2, 0); }, "CA certificate was installed", "standard-root");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().title, "Installing root certificate");
    EXPECT_TRUE(seen.front().message.endsWith(QString::fromStdString(fingerprint), Qt::CaseInsensitive))
        << seen.front().message.toStdString() << " / " << fingerprint;
    // The store's own confirmation names the same certificate.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].message.contains(QString::fromStdString(fingerprint), Qt::CaseInsensitive))
        << seen[1].message.toStdString();
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));

    // Without a token the vendor CA's status check is refused before anything leaves the device.
    const Json::ArrayIndex exchanges = service.journal().size();
    screen->CA_type = KvCAViewController::kKvCA15;
    screen->strUIURL = "https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1"));
    screen->strTokenID.clear();
    screen->reloadData();
    const std::vector<Seen> refused =
        AnswerUntil([&] { tapRow(screen->configTable(), 3, 2); }, "Registration status.", "no-token");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message, "Specify token ID and password.");
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
    EXPECT_EQ(service.journal().size(), exchanges);

    // A registered token the service has let expire: its status -3 is what the user is told, over https with the
    // server's name checked under the root just installed.
    Json::Value personality;
    personality["command"] = "personality";
    personality["name"] = "KvCA15";
    ASSERT_TRUE(service.command(personality)["ok"].asBool());
    CAConnectionData data;
    data.url = screen->strUIURL;
    data.caType = 0;
    void *form = nullptr;
    ASSERT_EQ(iOSKvCACommunication::get_reg_info(data, &form), S_OK);
    const std::unique_ptr<KvCA15UserInfo> info(static_cast<KvCA15UserInfo *>(form));
    for (KvCA15UserField &field : info->fields)
        if (field.mandatory && field.value.empty()) field.value = "Screen";
    ASSERT_EQ(iOSKvCACommunication::register_user(data, info.get()), S_OK);
    ASSERT_NE(info->tokenPassword, nullptr);
    Json::Value expired;
    expired["command"] = "token";
    expired["id"] = std::stoi(info->tokenId);
    expired["expired"] = true;
    ASSERT_TRUE(service.command(expired)["ok"].asBool());
    screen->strTokenID = info->tokenId;
    screen->strPassword =
        zt::SecretBytes::copyOf(info->tokenPassword->data(), std::strlen(info->tokenPassword->data()));
    screen->reloadData();
    const std::vector<Seen> status =
        AnswerUntil([&] { tapRow(screen->configTable(), 3, 2); }, "check_reg_status failed. Error: -3", "expired");
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
    const Json::Value journal = service.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[journal.size() - 1]["verdict"].asString(), "token not expired");
    EXPECT_FALSE(journal[journal.size() - 1]["tls"].asString().empty()) << "the suite of the TLS session";
}

// The service's entry for the last request that went to a path ending in that tail; null when there is none.
Json::Value LastTo(const Json::Value &journal, const std::string &tail) {
    for (Json::ArrayIndex i = journal.size(); i-- > 0;) {
        const std::string path = journal[i]["path"].asString();
        if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            return journal[i];
    }
    return Json::Value();
}

// The checks the service made of a request, by name.
std::map<std::string, bool> ChecksOf(const Json::Value &entry) {
    std::map<std::string, bool> checks;
    for (const Json::Value &check : entry["checks"]) checks[check["check"].asString()] = check["ok"].asBool();
    return checks;
}

void Command(CaService &service, const char *name, Json::Value settings) {
    settings["command"] = name;
    ASSERT_TRUE(service.command(settings)["ok"].asBool()) << name;
}

// The user picks the GOST R 34.10-2012 (256) provider from the list the provider row (first of its section)
// opens; the screen keeps the choice in chosen and names the provider on the row.
void ChooseProvider(QTreeWidget *table, int section, const int32_t &chosen) {
    std::string provider;
    ASSERT_EQ(crypt_get_default_provider(provider, PROV_GOST_2012_256), 1);
    ql::ui_testing::Script choose;
    choose.then("SelectionViewController", [&](QWidget *widget) {
        auto &list = *static_cast<zs::SelectionViewController *>(widget);
        const QList<QTableWidgetItem *> named =
            list.table()->findItems(QString::fromLocal8Bit(provider), Qt::MatchExactly);
        tapRow(list, named.isEmpty() ? list.table()->rowCount() - 1 : named.front()->row());
    });
    tapRow(table, section, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return choose.done() && chosen == PROV_GOST_2012_256; }));
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return table->topLevelItem(section)->child(0)->text(0) == QString::fromLocal8Bit(provider); }));
}

// The vendor CAs over https: their certificates installed (CA 1.5 hands out its root with the question, CA 2.0
// its issuing certificate alone); then, for a CA 2.0 token, a key and request made from the template screen and
// checked by the service, and the marker closed once the certificate is issued.
void VendorPhase(const std::string &dir) {
    ASSERT_TRUE(engine_tls::Settings());
    // Before the first provider call, which reads them: without a key server, the new key goes to the directory
    // reader (the delivered configuration lists the key server's folder first).
    ASSERT_EQ(support_registry_delete_section("\\CONFIG\\KeyDevices", "HSM"), 0u);
    Stage stage(dir);
    CaService &service = stage.service;
    zs::NavigationController &navigation = stage.navigation;
    KvCAViewController *screen = stage.screen;
    const std::string address = "https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1"));
    const auto tap = [&](int row) { tapRow(screen->configTable(), 3, row); };
    const auto settled = [] { return ScriptedUser::waitFor([] { return zs::networkActivityCount() == 0; }); };

    Json::Value personality;
    personality["name"] = "KvCA15";
    Command(service, "personality", personality);
    screen->CA_type = KvCAViewController::kKvCA15;
    screen->strUIURL = address;
    screen->reloadData();
    const std::vector<Seen> chain = AnswerUntil([&] { tap(0); }, "CA certificate was installed", "ca15-root");
    ASSERT_EQ(chain.size(), 3u) << "the root question, the store's confirmation, the report";
    // Two questions in a row about one certificate: yes sits where OK sits.
    EXPECT_TRUE(chain[0].confirmingOnRight);
    EXPECT_TRUE(chain[1].confirmingOnRight);
    EXPECT_EQ(chain[0].title, "Installing root certificate");
    EXPECT_TRUE(chain[0].message.endsWith(QString::fromStdString(stage.fingerprint), Qt::CaseInsensitive))
        << chain[0].message.toStdString();
    EXPECT_TRUE(settled());
    const Json::Value fetched = LastTo(service.journal(), "/certnew.asp");
    EXPECT_EQ(fetched["verdict"].asString(), "accepted");
    EXPECT_FALSE(fetched["tls"].asString().empty());

    // CA 2.0 at an address with a folder: its issuing certificate goes in without a question.
    personality["name"] = "KvCA20";
    personality["base"] = "/ui";
    Command(service, "personality", personality);
    Json::Value folder;
    folder["folder"] = "enroll";
    Command(service, "ca20", folder);
    screen->CA_type = KvCAViewController::kKvCA20;
    screen->strUIURL = address + "/enroll";
    screen->reloadData();
    const std::vector<Seen> issuer = AnswerUntil([&] { tap(0); }, "CA certificate was installed", "ca20-issuer");
    EXPECT_EQ(issuer.size(), 1u);
    EXPECT_TRUE(settled());
    EXPECT_FALSE(LastTo(service.journal(), "/cacertificate")["tls"].asString().empty());

    // A registered token whose registration is complete.
    CAConnectionData data;
    data.url = screen->strUIURL;
    data.caType = KvCAViewController::kKvCA20;
    void *form = nullptr;
    ASSERT_EQ(iOSKvCACommunication::get_reg_info(data, &form), S_OK);
    const std::unique_ptr<KvCA20UserFields> fields(static_cast<KvCA20UserFields *>(form));
    for (KvCA20UserField &field : fields->fields)
        field.value = field.settingsValues.empty() ? "Screen" : field.settingsValues[0];
    ASSERT_EQ(iOSKvCACommunication::register_user(data, fields.get()), S_OK);
    ASSERT_NE(fields->regPassword, nullptr);
    Json::Value completed;
    completed["tokenStatus"][fields->token] = "C";
    Command(service, "ca20", completed);
    screen->strTokenID = fields->token;
    screen->strPassword =
        zt::SecretBytes::copyOf(fields->regPassword->data(), std::strlen(fields->regPassword->data()));
    screen->reloadData();
    saveGrab(&navigation, "ca20-token");

    // The templates over https, the server's name checked under the root installed above: a server whose
    // certificate names another host is refused before anything is asked of it.
    const Json::ArrayIndex registered = service.journal().size();
    screen->strUIURL = "https://127.0.0.1:" + std::to_string(service.listenTls("ca.other.example")) + "/enroll";
    const std::vector<Seen> misnamed = AnswerUntil([&] { tap(3); }, "get_templates failed. Error: ", "misnamed");
    EXPECT_EQ(misnamed.size(), 1u);
    EXPECT_TRUE(settled());
    EXPECT_EQ(navigation.topViewController(), screen);
    EXPECT_EQ(service.journal().size(), registered);

    // The template screen makes the key and the request, and sends it.
    screen->strUIURL = data.url;
    tap(3);
    TemplateSelectionViewController *templates = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor([&] {
        templates = dynamic_cast<TemplateSelectionViewController *>(navigation.topViewController());
        return templates != nullptr && templates->table()->topLevelItemCount() == 3;
    }));
    EXPECT_EQ(templates->table()->topLevelItem(2)->child(0)->text(0), "Пользователь");
    ASSERT_NO_FATAL_FAILURE(ChooseProvider(templates->table(), 1, g_provider_type));
    saveGrab(&navigation, "ca20-templates");
    const Json::ArrayIndex before = service.journal().size();
    const std::vector<Seen> made =
        AnswerUntil([&] { tapRow(templates->table(), 2, 0); }, "Request was send", "ca20-request");
    // The new container's password, left empty, then the report.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0].title.contains("set a new password of the key container")) << made[0].title.toStdString();
    EXPECT_TRUE(settled());
    EXPECT_EQ(navigation.topViewController(), screen);
    const Json::Value journal = service.journal();
    const Json::Value sent = LastTo(journal, "/certrequest");
    ASSERT_GT(journal.size(), before);
    EXPECT_EQ(sent["method"].asString(), "POST");
    EXPECT_EQ(sent["verdict"].asString(), "accepted");
    const std::map<std::string, bool> checks = ChecksOf(sent);
    EXPECT_TRUE(checks.count("request signature") && checks.at("request signature"));
    EXPECT_TRUE(checks.count("template extension") && checks.at("template extension"));
    EXPECT_FALSE(sent["tls"].asString().empty());

    // The certificate issued at once is installed, then the marker closed: the service is asked for the
    // token's issued request over https, which is the whole of this CA's confirmation.
    data.credentialKind = KvCAViewController::kAuthToken;
    data.tokenID = fields->token;
    data.caPassword = fields->regPassword->data();
    std::vector<CARequestRow> rows;
    ASSERT_EQ(iOSKvCACommunication::list_all_requests(data, false, false, false, rows), S_OK);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(iOSKvCACommunication::get_and_install_cert(data, std::get<0>(rows[0])), S_OK);
    const Json::ArrayIndex installed = service.journal().size();
    const std::vector<Seen> closed = AnswerUntil([&] { tap(5); }, "Marker closed", "close-marker");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].title, "Close marker");
    EXPECT_EQ(closed[0].message, "Do you really want to confirm certificate installation and close marker?");
    EXPECT_TRUE(settled());
    const Json::Value confirmed = service.journal();
    ASSERT_EQ(confirmed.size(), installed + 1);
    const Json::Value &listing = confirmed[installed];
    EXPECT_EQ(listing["method"].asString(), "GET");
    EXPECT_EQ(listing["verdict"].asString(), "accepted");
    EXPECT_FALSE(listing["tls"].asString().empty());
    EXPECT_NE(listing["path"].asString().find("/certrequest"), std::string::npos) << listing["path"].asString();
}

// The request the standard CA took, DER: the form's CertRequest field is the request's Base64 text with every
// character percent-escaped.
std::string StandardRequestOf(const Json::Value &entry) {
    const std::string body = CaService::Unbase64(entry["body"].asString());
    const std::string field = "CertRequest=";
    const size_t start = body.find(field);
    if (start == std::string::npos) return {};
    const size_t end = body.find('&', start);
    const std::string escaped =
        body.substr(start + field.size(), end == std::string::npos ? end : end - start - field.size());
    std::string text;
    for (size_t i = 0; i + 2 < escaped.size(); i += 3)
        text.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16)));
    return CaService::Unbase64(text);
}

// The standard CA's request form against the service: the common name alone makes the subject, the key is made
// on the directory reader (the new container's password question answered), the certificate issued at once is
// installed, and the request the service took names the user.
void StandardRequestPhase(const std::string &dir) {
    ASSERT_TRUE(engine_tls::Settings());
    ASSERT_EQ(support_registry_delete_section("\\CONFIG\\KeyDevices", "HSM"), 0u);
    Stage stage(dir);
    CaService &service = stage.service;
    zs::NavigationController &navigation = stage.navigation;
    KvCAViewController *screen = stage.screen;
    screen->CA_type = KvCAViewController::kStandardCA;
    screen->strUIURL = service.url("/certsrv");
    screen->reloadData();
    AnswerUntil([&] { tapRow(screen->configTable(), 2, 0); }, "CA certificate was installed", "msca-root");
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));

    tapRow(screen->configTable(), 2, 1);
    MSCARequestViewController *form = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (form = qobject_cast<MSCARequestViewController *>(navigation.topViewController())); }));
    ASSERT_NO_FATAL_FAILURE(ChooseProvider(form->table(), 3, g_provider_type_msca));
    QLineEdit *commonName = form->fieldOfRow(0);
    ASSERT_NE(commonName, nullptr);
    form->textFieldDidBeginEditing(commonName);
    commonName->setText("TestUser");
    form->textFieldFinished(commonName);
    EXPECT_EQ(form->subject(), "2.5.4.3=TestUser");
    saveGrab(&navigation, "msca-form");

    const std::vector<Seen> made = AnswerUntil([&] { ScriptedUser(&navigation).click("rightBarButton"); },
                                               "Certificate was installed", "msca-request");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0].title.contains("set a new password of the key container")) << made[0].title.toStdString();
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return navigation.topViewController() == screen; }));
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
    const Json::Value sent = LastTo(service.journal(), "/certfnsh.asp");
    EXPECT_EQ(sent["verdict"].asString(), "accepted");
    const std::string printed = Openssl(dir, "req -noout -text -nameopt compat", StandardRequestOf(sent));
    EXPECT_NE(printed.find("Subject: CN=TestUser\n"), std::string::npos) << printed;
    EXPECT_EQ(service.issued().size(), 1u);
}

TEST(CaScreenService, TheActionsReachTheTestServiceThroughTheFacade) { RunPhase(ServicePhase); }

TEST(CaScreenService, TheStandardCaRequestFormSendsTheCommonNameAsTheSubject) { RunPhase(StandardRequestPhase); }

TEST(CaScreenService, TheVendorCasInstallTheirCertificatesTakeARequestAndCloseTheMarkerOverHttps) {
    RunPhase(VendorPhase);
}

}  // namespace ca_service_test

namespace ca_service_test {

// Answers every engine alert while it lives, the password ones with the password.
class PasswordUser {
public:
    explicit PasswordUser(const char *password) {
        QObject::connect(&timer_, &QTimer::timeout, [this, password] {
            QWidget *alert = ql::ui_testing::visibleTopLevel(
                "ModalAlert", [](QWidget *widget) { return !widget->property("answered").toBool(); });
            if (alert == nullptr) return;
            alert->setProperty("answered", true);
            ++asked_;
            for (const char *field : {"out1", "out2"})
                if (alert->findChild<QLineEdit *>(field) != nullptr) ScriptedUser(alert).type(field, password);
            press(alert, 1);
        });
        timer_.start(5);
    }
    int asked() const { return asked_; }

private:
    QTimer timer_;
    int asked_ = 0;
};

// The certificates (DER) in the user's "My" that are bound to a container, each checked to be held by the
// container's key as well.
void BoundInMy(std::vector<Bytes> &bound) {
    const zt::capi::OwnedStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My"));
    ASSERT_TRUE(my);
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my.get(), c)) != nullptr;) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
        Bytes held(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, held.data(), &size));
        const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(held.data());
        const std::wstring wide(info->pwszContainerName);
        const std::string container(wide.begin(), wide.end());
        // The container's key holds the same certificate.
        zt::capi::OwnedProvider provider;
        zt::capi::OwnedKey key;
        ASSERT_TRUE(CryptAcquireContextA(provider.out(), container.c_str(), nullptr, info->dwProvType, CRYPT_SILENT))
            << container << std::hex << " " << GetLastError();
        ASSERT_TRUE(CryptGetUserKey(provider.get(), info->dwKeySpec, key.out())) << std::hex << GetLastError();
        DWORD length = 0;
        ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &length, 0)) << std::hex << GetLastError();
        Bytes inKey(length);
        ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, inKey.data(), &length, 0));
        inKey.resize(length);
        EXPECT_EQ(inKey, Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
        bound.push_back(inKey);
    }
}

void ViewPhase(const std::string &) {
    // New keys go to the directory reader whose containers carry a password the user sets.
    ASSERT_EQ(support_registry_delete_section("\\config\\KeyDevices", "HSM"), 0u);
    ASSERT_TRUE(engine_tls::Settings());
    CaService service;
    zs::NavigationController navigation(new QWidget);
    navigation.resize(760, 560);
    navigation.show();
    auto *screen = new KvCAViewController;
    navigation.pushViewController(screen);

    // The service's root, trusted through the root question.
    screen->CA_type = KvCAViewController::kStandardCA;
    screen->strUIURL = service.url("/certsrv");
    screen->reloadData();
    AnswerUntil([&] { tapRow(screen->configTable(), 2, 0); }, "CA certificate was installed", "root");
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));

    // A CA 1.5 token, approved, with a certificate issued for a key made on the directory reader.
    Json::Value personality;
    personality["command"] = "personality";
    personality["name"] = "KvCA15";
    ASSERT_TRUE(service.command(personality)["ok"].asBool());
    CAConnectionData data;
    data.url = "https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1"));
    data.caType = 0;
    data.providerType = PROV_GOST_2012_256;
    void *form = nullptr;
    ASSERT_EQ(iOSKvCACommunication::get_reg_info(data, &form), S_OK);
    const std::unique_ptr<KvCA15UserInfo> info(static_cast<KvCA15UserInfo *>(form));
    for (KvCA15UserField &field : info->fields)
        if (field.mandatory && field.value.empty()) field.value = "Screen";
    ASSERT_EQ(iOSKvCACommunication::register_user(data, info.get()), S_OK);
    ASSERT_NE(info->tokenPassword, nullptr);
    data.credentialKind = KvCAViewController::kAuthToken;
    data.tokenID = info->tokenId;
    data.caPassword = info->tokenPassword->data();
    Json::Value token;
    token["command"] = "token";
    token["id"] = std::stoi(info->tokenId);
    token["approved"] = true;
    ASSERT_TRUE(service.command(token)["ok"].asBool());
    std::vector<std::string> names, displayNames;
    ASSERT_EQ(iOSKvCACommunication::get_templates(data, names, displayNames), S_OK);
    std::string request;
    ASSERT_EQ(support_registry_put_long("\\config\\parameters\\DefaultLegacyHeaderVersion", 4), 0u);
    // The new container's password, set and then given whenever its key is used: every password alert until the
    // end is answered with it.
    const PasswordUser user("view-7pass");
    ASSERT_EQ(
        OnWorker([&] { return static_cast<DWORD>(iOSKvCACommunication::create_request(data, "User", false, request)); },
                 ql::ui_testing::Script()),
        0u);
    EXPECT_GE(user.asked(), 1);
    ASSERT_EQ(iOSKvCACommunication::send_request(data, request), S_OK);

    // The CA screen lists the request; its row opens the certificate's page as the CA wrote it.
    screen->CA_type = KvCAViewController::kKvCA15;
    screen->strUIURL = data.url;
    screen->strTokenID = data.tokenID;
    screen->strPassword = zt::SecretBytes::copyOf(data.caPassword.data(), data.caPassword.size());
    screen->reloadData();
    tapRow(screen->configTable(), 3, 4);
    RequestSelectionViewController *list = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (list = dynamic_cast<RequestSelectionViewController *>(navigation.topViewController())); },
        15000));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return list->table()->count() == 1; }));
    saveGrab(&navigation, "list");
    QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {},
                      list->table()->visualItemRect(list->table()->item(0)).center());
    KrvCertviewViewController *view = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (view = dynamic_cast<KrvCertviewViewController *>(navigation.topViewController())); }, 15000));
    EXPECT_FALSE(view->is_request);
    EXPECT_TRUE(view->certview()->toPlainText().contains(QString::fromUtf8("Сертификат")))
        << view->certview()->toPlainText().toStdString();
    saveGrab(&navigation, "certificate");

    // The request: fetched at the first look only.
    std::vector<Json::ArrayIndex> exchanged = {service.journal().size()};
    for (int round = 0; round < 2; ++round) {
        QTest::mouseClick(view->findChild<QToolButton *>("requestButton"), Qt::LeftButton);
        KrvCertviewViewController *shown = nullptr;
        ASSERT_TRUE(ScriptedUser::waitFor(
            [&] {
                shown = dynamic_cast<KrvCertviewViewController *>(navigation.topViewController());
                return shown != nullptr && shown != view;
            },
            15000));
        EXPECT_TRUE(shown->certview()->toPlainText().contains(QString::fromUtf8("Запрос")))
            << shown->certview()->toPlainText().toStdString();
        if (round == 0) saveGrab(&navigation, "request");
        navigation.popViewController();
        QTest::qWait(0);
        exchanged.push_back(service.journal().size());
    }
    EXPECT_GT(exchanged[1], exchanged[0]);
    EXPECT_EQ(exchanged[2], exchanged[1]);

    // Installed: the certificate in "My" is bound to the container its key is in.
    QTest::mouseClick(view->findChild<QToolButton *>("installButton"), Qt::LeftButton);
    QWidget *installed = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (installed = visibleAlert("CustomAlertController", "Certificate was installed")); }, 15000));
    saveGrab(installed, "installed");
    press(installed, 0);
    std::vector<Bytes> bound;
    ASSERT_NO_FATAL_FAILURE(BoundInMy(bound));
    EXPECT_EQ(bound.size(), 1u);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
}

TEST(CaScreenService, TheRequestListOpensTheServicesPagesAndTheViewInstallsItsCertificate) { RunPhase(ViewPhase); }

}  // namespace ca_service_test

namespace ca_service_test {

constexpr char kContainerPassword[] = "road-7pass";

// A vendor CA on the road: how the service is set up as it, its entry in the CA type list, the folder its
// address ends in, and how its operator approves the token's registration.
struct RoadKind {
    const char *personality;
    int typeEntry;
    int caType;
    bool standard;
    const char *folder;
    // A CA that hands out only its issuing certificate: its root, which the server's chain ends in, is taken
    // from where the CA publishes it, through the pane's download row.
    bool publishedRoot;
    std::function<void(CaService &, const std::string &token)> approve;
};

// A vendor CA's part of the road: a user registered and the token taken, approved, a key and request made from
// the template screen, the request listed, viewed, printed and its certificate installed. The token's password.
void VendorSteps(const std::string &dir, const RoadKind &kind, CaService &service, zs::NavigationController &navigation,
                 KvCAViewController *screen, std::string &tokenPassword) {
    const auto tap = [&](int row) { tapRow(screen->configTable(), 3, row); };
    const auto settled = [] { return ScriptedUser::waitFor([] { return zs::networkActivityCount() == 0; }); };
    tap(1);
    NewUserViewController *form = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (form = dynamic_cast<NewUserViewController *>(navigation.topViewController())); }, 15000))
        << [] {
               QWidget *alert = visibleAlert("CustomAlertController");
               if (alert == nullptr) alert = visibleAlert("ModalAlert");
               return alert == nullptr ? std::string() : (TitleOf(alert) + " / " + MessageOf(alert)).toStdString();
           }();
    for (int row = 0; row < form->rowCount(); ++row) {
        QLineEdit *field = form->fieldOfRow(row);
        if (field == nullptr || !field->text().isEmpty()) continue;
        if (field->isReadOnly()) {
            ql::ui_testing::Script choose;
            choose.then("SelectionViewController",
                        [](QWidget *list) { tapRow(*static_cast<zs::SelectionViewController *>(list), 0); });
            QTest::mouseClick(field, Qt::LeftButton);
            // The rows may be made anew once the value is chosen.
            ASSERT_TRUE(ScriptedUser::waitFor([&] {
                return choose.done() && form->fieldOfRow(row) != nullptr && !form->fieldOfRow(row)->text().isEmpty();
            }));
            continue;
        }
        form->textFieldDidBeginEditing(field);
        field->setText("Screen");
        form->textFieldFinished(field);
    }
    saveGrab(&navigation, "registration");
    const std::vector<Seen> offered =
        AnswerUntil([&] { ScriptedUser(&navigation).click("rightBarButton"); }, {}, "registered");
    ASSERT_FALSE(offered.empty());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return navigation.topViewController() == screen; }));
    ASSERT_FALSE(screen->strTokenID.empty());
    ASSERT_TRUE(screen->strPassword);
    tokenPassword.assign(reinterpret_cast<const char *>(screen->strPassword.data()), screen->strPassword.size());
    saveGrab(&navigation, "token");

    kind.approve(service, screen->strTokenID);

    tap(3);
    TemplateSelectionViewController *templates = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] {
            templates = dynamic_cast<TemplateSelectionViewController *>(navigation.topViewController());
            return templates != nullptr && templates->table()->topLevelItemCount() == 3;
        },
        15000));
    ASSERT_NO_FATAL_FAILURE(ChooseProvider(templates->table(), 1, g_provider_type));
    saveGrab(&navigation, "templates");
    const std::vector<Seen> made = AnswerUntil([&] { tapRow(templates->table(), 2, 0); }, "Request was send", "request",
                                               Always(kContainerPassword));
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(made[0].title.contains("set a new password of the key container")) << made[0].title.toStdString();
    EXPECT_TRUE(settled());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return navigation.topViewController() == screen; }));

    tap(4);
    RequestSelectionViewController *list = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (list = dynamic_cast<RequestSelectionViewController *>(navigation.topViewController())); },
        15000));
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return list->table()->count() == 1; }));
    saveGrab(&navigation, "list");
    if (kind.caType == KvCAViewController::kKvCA20) {
        // The CA's ISO 8601 dates, as day.month hour:minute.
        QWidget *row = list->table()->itemWidget(list->table()->item(0));
        EXPECT_EQ(row->findChild<QLabel *>("sent date")->text(), "01.12 10:00");
        EXPECT_EQ(row->findChild<QLabel *>("approval date")->text(), "01.12 10:05");
    }
    QTest::mouseClick(list->table()->viewport(), Qt::LeftButton, {},
                      list->table()->visualItemRect(list->table()->item(0)).center());
    KrvCertviewViewController *view = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (view = dynamic_cast<KrvCertviewViewController *>(navigation.topViewController())); }, 15000));
    EXPECT_FALSE(view->is_request);
    saveGrab(&navigation, "certificate");
    const QString pdf = QString::fromStdString(dir + "/printed.pdf");
    KrvCertviewViewController::setPdfOutputForTesting(pdf);
    QTest::mouseClick(view->findChild<QToolButton *>("printButton"), Qt::LeftButton);
    KrvCertviewViewController::setPdfOutputForTesting({});
    EXPECT_FALSE(ReadFile(pdf.toStdString()).empty());

    AnswerUntil([&] { QTest::mouseClick(view->findChild<QToolButton *>("installButton"), Qt::LeftButton); },
                "Certificate was installed", "installed", Always(kContainerPassword));
}

// The standard CA's part of the road: the request form sent with the common name alone, held by the CA until
// its operator approves, then the certificate fetched by the number the user was told and installed.
void StandardSteps(CaService &service, zs::NavigationController &navigation, KvCAViewController *screen) {
    service.outcomes({"pending"});
    tapRow(screen->configTable(), 2, 1);
    MSCARequestViewController *form = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (form = qobject_cast<MSCARequestViewController *>(navigation.topViewController())); }));
    ASSERT_NO_FATAL_FAILURE(ChooseProvider(form->table(), 3, g_provider_type_msca));
    QLineEdit *commonName = form->fieldOfRow(0);
    ASSERT_NE(commonName, nullptr);
    form->textFieldDidBeginEditing(commonName);
    commonName->setText("TestUser");
    form->textFieldFinished(commonName);
    saveGrab(&navigation, "request-form");
    const std::vector<Seen> made =
        AnswerUntil([&] { ScriptedUser(&navigation).click("rightBarButton"); },
                    "Certificate is pending, RequestID=", "request", Always(kContainerPassword));
    ASSERT_FALSE(made.empty());
    const QString number = made.back().title.mid(made.back().title.indexOf('=') + 1);
    ASSERT_FALSE(number.isEmpty());
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return navigation.topViewController() == screen; }));
    ASSERT_TRUE(ScriptedUser::waitFor([] { return zs::networkActivityCount() == 0; }));
    service.approve(number.toLong());
    // The request's number where it is asked for, the container's password where the key takes its certificate.
    AnswerUntil([&] { tapRow(screen->configTable(), 2, 2); }, "Certificate was installed", "installed",
                [&](const QString &title) { return title == "Input request ID:" ? number : kContainerPassword; });
}

// The whole road from the control pane, for a vendor CA's token over https with the server's name checked: the
// CA chosen and its address typed, its CA certificate installed, a user registered and the token taken, a key
// and request made from the template screen, the request approved, listed, viewed, printed and its certificate
// installed; the certificate is then bound to its new container, OpenSSL verifies it and a message its key
// signs, and no password reached the system log.
void RoadPhase(const std::string &dir, const RoadKind &kind) {
    ASSERT_TRUE(engine_tls::Settings());
    ASSERT_EQ(support_registry_delete_section("\\CONFIG\\KeyDevices", "HSM"), 0u);
    CaService service;
    // The service starts as the standard CA.
    if (!kind.standard) {
        Json::Value personality;
        personality["name"] = kind.personality;
        if (*kind.folder != '\0') personality["base"] = "/ui";
        Command(service, "personality", personality);
        if (*kind.folder != '\0') {
            Json::Value folder;
            folder["folder"] = kind.folder;
            Command(service, "ca20", folder);
        }
    }
    const std::string address = "https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1")) +
                                (*kind.folder != '\0' ? std::string("/") + kind.folder : std::string());
    const auto settled = [] { return ScriptedUser::waitFor([] { return zs::networkActivityCount() == 0; }); };
    SystemLog log;
    zs::NavigationController navigation(new QWidget);
    navigation.resize(480, 640);
    navigation.show();
    auto *pane = new PaneViewController(false);
    navigation.pushViewController(pane);
    saveGrab(&navigation, "pane");
    if (kind.publishedRoot) {
        Json::Value published;
        published["path"] = "/root.cer";
        published["status"] = 200;
        published["body"] = service.ca()["root"].asString();
        service.script(published);
        const std::string where = service.url("/root.cer");
        const std::vector<Seen> downloaded = AnswerUntil([&] { tapRow(*pane, 4); }, "Istalling certifictes/CRLs",
                                                         "published-root", Always(QString::fromStdString(where)));
        ASSERT_FALSE(downloaded.empty());
        EXPECT_EQ(downloaded.back().message, "1 certificate(s) and 0 CRL(s) were installed successfully");
    }

    tapRow(*pane, 0);
    KvCAViewController *screen = nullptr;
    ASSERT_TRUE(ScriptedUser::waitFor(
        [&] { return (screen = dynamic_cast<KvCAViewController *>(navigation.topViewController())); }));
    ql::ui_testing::Script pick;
    pick.then("SelectionViewController",
              [&](QWidget *list) { tapRow(*static_cast<zs::SelectionViewController *>(list), kind.typeEntry); });
    tapRow(screen->configTable(), 0, 0);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return pick.done(); }));
    EXPECT_EQ(screen->CA_type, kind.caType);
    QLineEdit *url = screen->findChild<QLineEdit *>("textField");
    ASSERT_NE(url, nullptr);
    url->setFocus();
    url->setText(QString::fromStdString(address));
    screen->textFieldFinished(url);
    ASSERT_EQ(screen->strUIURL, address);
    saveGrab(&navigation, "ca");

    // The first action of either kind installs the CA's certificates.
    const std::vector<Seen> chain = AnswerUntil([&] { tapRow(screen->configTable(), kind.standard ? 2 : 3, 0); },
                                                "CA certificate was installed", "root");
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(settled());

    std::string tokenPassword;
    if (kind.standard) {
        ASSERT_NO_FATAL_FAILURE(StandardSteps(service, navigation, screen));
    } else {
        ASSERT_NO_FATAL_FAILURE(VendorSteps(dir, kind, service, navigation, screen, tokenPassword));
    }
    EXPECT_TRUE(settled());
    std::vector<Bytes> bound;
    ASSERT_NO_FATAL_FAILURE(BoundInMy(bound));
    ASSERT_EQ(bound.size(), 1u);

    // OpenSSL, the independent peer, takes the certificate under the service's CA.
    ca_testing::Peer peer;
    for (const char *name : {"root", "issuer"}) {
        const std::string der = CaService::Unbase64(service.ca()[name].asString());
        const std::string file = peer.Write(std::string(name) + ".der", Bytes(der.begin(), der.end()));
        EXPECT_TRUE(peer.Run("x509 -inform DER -in " + file + " -out " + peer.dir + "/" + name + ".pem"));
    }
    const std::string user = peer.Write("user.der", bound[0]);
    EXPECT_TRUE(peer.Run("x509 -inform DER -in " + user + " -out " + peer.dir + "/user.pem"));
    EXPECT_TRUE(peer.Run("verify -CAfile " + peer.dir + "/root.pem -untrusted " + peer.dir + "/issuer.pem " + peer.dir +
                         "/user.pem"));

    // A message signed by the new key, the container's password given when asked, verifies at the peer.
    const zt::capi::OwnedStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My"));
    ASSERT_TRUE(my);
    const zt::capi::OwnedCertificate installed(
        CertFindCertificateInStore(my.get(), X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr));
    ASSERT_TRUE(installed);
    const Bytes content = {'r', 'o', 'a', 'd'};
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = installed.get();
    para.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    PCCERT_CONTEXT carried[] = {installed.get()};
    para.cMsgCert = 1;
    para.rgpMsgCert = carried;
    const BYTE *parts[] = {content.data()};
    DWORD lengths[] = {static_cast<DWORD>(content.size())};
    DWORD size = 0;
    Bytes signature;
    {
        const PasswordUser user(kContainerPassword);
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, nullptr, &size)) << std::hex << GetLastError();
        signature.resize(size);
        ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, signature.data(), &size))
            << std::hex << GetLastError();
        signature.resize(size);
    }
    const std::string signedFile = peer.Write("signed.der", signature);
    // OpenSSL takes no intermediate from outside the message, so both stand as its trusted CA.
    const Bytes root = peer.Read("root.pem"), issuer = peer.Read("issuer.pem");
    Bytes bundle(root);
    bundle.insert(bundle.end(), issuer.begin(), issuer.end());
    const std::string trusted = peer.Write("bundle.pem", bundle);
    EXPECT_TRUE(peer.Run("cms -verify -inform DER -in " + signedFile + " -CAfile " + trusted + " -purpose any -out " +
                         peer.dir + "/content"));
    EXPECT_EQ(peer.Read("content"), content);

    const std::string written = log.Written();
    // The road's console lines are there, without a password among them.
    EXPECT_FALSE(written.empty());
    // The standard CA issues no token, so its road has no token password.
    EXPECT_EQ(tokenPassword.empty(), kind.standard);
    for (const std::string &password : {tokenPassword, std::string(kContainerPassword)})
        if (!password.empty()) {
            EXPECT_EQ(written.find(password), std::string::npos) << written;
        }
}

const RoadKind kCa15Road = {
    "KvCA15", 0, KvCAViewController::kKvCA15, false, "", false, [](CaService &service, const std::string &token) {
        Json::Value approved;
        approved["id"] = std::stoi(token);
        approved["approved"] = true;
        Command(service, "token", approved);
    }};
const RoadKind kCa20Road = {
    "KvCA20", 1, KvCAViewController::kKvCA20, false, "enroll", true, [](CaService &service, const std::string &token) {
        Json::Value completed;
        completed["tokenStatus"][token] = "C";
        Command(service, "ca20", completed);
    }};

TEST(CaScreenService, TheWholeRoadFromThePaneEndsInAnInstalledCertificateOfACa15) {
    RunPhase([](const std::string &dir) { RoadPhase(dir, kCa15Road); });
}

TEST(CaScreenService, TheWholeRoadFromThePaneEndsInAnInstalledCertificateOfACa20) {
    RunPhase([](const std::string &dir) { RoadPhase(dir, kCa20Road); });
}

TEST(CaScreenService, TheWholeRoadFromThePaneEndsInAnInstalledCertificateOfAStandardCa) {
    RunPhase([](const std::string &dir) {
        RoadPhase(dir, {"MSCA", 2, KvCAViewController::kStandardCA, true, "certsrv", true,
                        [](CaService &, const std::string &) {}});
    });
}

}  // namespace ca_service_test
