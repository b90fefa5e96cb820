// The CA connection screen's actions through the real CA facade against the loopback CA test service: what the
// user is asked and told, and what reached the service.
#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/navigation.h>

#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>

#include "ca_service.h"
#include "engine_tls_settings.h"
#include "screen_testing.h"
#include "scripted_user.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

using ca_testing::CaService;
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
