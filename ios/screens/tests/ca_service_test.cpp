// The CA connection screen's actions through the real CA facade against the loopback CA test service: what the
// user is asked and told, and what reached the service.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/certview_screen.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/request_list_screen.h>

#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <zovivira/owned.h>

#include "ca_service.h"
#include "engine_tls_settings.h"
#include "screen_testing.h"
#include "scripted_user.h"

#include <support/registry.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtCore/QTimer>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

using ca_testing::CaService;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;
namespace zs = zentaro::screens;

namespace ca_service_test {

// The SHA-1 fingerprint OpenSSL prints for the DER certificate, hex digits only.
std::string OpensslFingerprint(const std::string &dir, const std::string &der) {
    const std::string file = dir + "/root.der";
    WriteFile(file, Bytes(der.begin(), der.end()));
    const std::string command = std::string("OPENSSL_CONF=") + ZT_CA_SERVICE_OPENSSL_CONF +
                                " openssl x509 -inform DER -in " + file + " -noout -fingerprint -sha1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) line.push_back(static_cast<char>(c));
    pclose(pipe);
    std::string digits;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return {};
    for (char c : line.substr(equals + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    return digits;
}

struct Seen {
    QString title, message;
};

// Answers every alert that comes until the one titled last, from inside the nested loops of the screen's blocking
// calls: yes to the root question, OK to the rest. The alerts in their order.
std::vector<Seen> AnswerUntil(const std::function<void()> &action, const QString &last) {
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
        const bool rootQuestion = seen.back().title == "Installing root certificate";
        const bool two = !alert->findChildren<QWidget *>(QStringLiteral("button1")).isEmpty();
        press(alert, rootQuestion || !two ? 0 : 1);
    };
    ql::ui_testing::Script script;
    for (int i = 0; i < 6; ++i) script.then(open, answer);
    action();
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return !seen.empty() && seen.back().title == last; }, 15000))
        << "waiting for " << last.toStdString();
    return seen;
}

void ServicePhase(const std::string &dir) {
    ASSERT_TRUE(engine_tls::Settings());
    CaService service;
    const std::string fingerprint = OpensslFingerprint(dir, CaService::Unbase64(service.ca()["root"].asString()));
    ASSERT_EQ(fingerprint.size(), 40u);

    zs::NavigationController navigation(new QWidget);
    navigation.resize(480, 640);
    navigation.show();
    auto *screen = new KvCAViewController;
    navigation.pushViewController(screen);

    // The standard CA's chain: nothing vouches for the server before its root is installed, so the chain comes
    // over http, trusted through the root question alone.
    screen->CA_type = KvCAViewController::kStandardCA;
    screen->strUIURL = service.url("/certsrv");
    screen->reloadData();
    const std::vector<Seen> seen =
        AnswerUntil([&] { tapRow(screen->configTable(), 2, 0); }, "CA certificate was installed");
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
    const std::vector<Seen> refused = AnswerUntil([&] { tapRow(screen->configTable(), 3, 2); }, "Registration status.");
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
        AnswerUntil([&] { tapRow(screen->configTable(), 3, 2); }, "check_reg_status failed. Error: -3");
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
    const Json::Value journal = service.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[journal.size() - 1]["verdict"].asString(), "token not expired");
    EXPECT_FALSE(journal[journal.size() - 1]["tls"].asString().empty()) << "the suite of the TLS session";
}

TEST(CaScreenService, TheActionsReachTheTestServiceThroughTheFacade) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    const std::string dir = tree.path().toStdString();
    ql::ui_testing::RunInFreshProcess(how, [dir] { ServicePhase(dir); });
}

}  // namespace ca_service_test

namespace ca_service_test {

void ViewPhase() {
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
    AnswerUntil([&] { tapRow(screen->configTable(), 2, 0); }, "CA certificate was installed");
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
    int asked = 0;
    QTimer answering;
    QObject::connect(&answering, &QTimer::timeout, [&] {
        QWidget *alert = ql::ui_testing::visibleTopLevel(
            "ModalAlert", [](QWidget *widget) { return !widget->property("answered").toBool(); });
        if (alert == nullptr) return;
        alert->setProperty("answered", true);
        ++asked;
        for (const char *field : {"out1", "out2"})
            if (alert->findChild<QLineEdit *>(field) != nullptr) ScriptedUser(alert).type(field, "view-7pass");
        press(alert, 1);
    });
    answering.start(5);
    ASSERT_EQ(
        OnWorker([&] { return static_cast<DWORD>(iOSKvCACommunication::create_request(data, "User", false, request)); },
                 ql::ui_testing::Script()),
        0u);
    EXPECT_GE(asked, 1);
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
    EXPECT_EQ(list->status.value(0), QString::fromUtf8("Завершен"));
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
    const zt::capi::OwnedStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My"));
    ASSERT_TRUE(my);
    int bound = 0;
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
        ++bound;
    }
    EXPECT_EQ(bound, 1);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return zs::networkActivityCount() == 0; }));
}

TEST(CaScreenService, TheRequestListOpensTheServicesPagesAndTheViewInstallsItsCertificate) {
    QTemporaryDir tree;
    ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
    how.environment.emplace_back("QL_UI_TEST_SETTINGS", tree.path().toStdString() + "/user-settings");
    ql::ui_testing::RunInFreshProcess(how, [] { ViewPhase(); });
}

}  // namespace ca_service_test
