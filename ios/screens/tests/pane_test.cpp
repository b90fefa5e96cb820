// The navigation stand-in and the control pane: the stack and its bar, the activity indicator, and the pane's
// title, rows and actions against a working tree of their own and the loopback HTTP server.
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/pane.h>

#include "screen_testing.h"
#include "scripted_user.h"

#include <QtCore/QPointer>
#include <QtGui/QCursor>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <loopback_server.h>
#include <support/registry.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>
#include <zovivira/owned.h>

#include <gtest/gtest.h>

#include <memory>

using ql::ui_testing::saveGrab;
using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;
using namespace zentaro::screens::testing;

namespace pane_test {

namespace zs = zentaro::screens;

QWidget *screenTitled(const QString &title) {
    auto *screen = new QWidget;
    screen->setWindowTitle(title);
    return screen;
}

QString barText(zs::NavigationController &navigation, const char *name) {
    auto *widget = navigation.findChild<QWidget *>(name);
    if (!widget->isVisible()) return {};
    if (auto *label = qobject_cast<QLabel *>(widget)) return label->text();
    return static_cast<QPushButton *>(widget)->text();
}

TEST(Navigation, TheBarFollowsTheTopScreenAndBackPopsIt) {
    zs::NavigationController navigation(screenTitled("Root"));
    navigation.resize(400, 300);
    navigation.show();
    EXPECT_EQ(barText(navigation, "navigationTitle"), "Root");
    EXPECT_EQ(barText(navigation, "backButton"), "") << "nothing to go back to";
    int pressed = 0;
    QWidget *second = screenTitled("Second");
    navigation.pushViewController(second);
    navigation.setRightBarButton(second, "Send", [&] { ++pressed; });
    EXPECT_EQ(zs::NavigationController::of(second), &navigation);
    EXPECT_EQ(barText(navigation, "rightBarButton"), "Send");
    second->setWindowTitle("Renamed");
    EXPECT_EQ(barText(navigation, "navigationTitle"), "Renamed");
    saveGrab(&navigation, "second");
    ScriptedUser(&navigation).click("rightBarButton");
    EXPECT_EQ(pressed, 1);

    QPointer<QWidget> watched(second);
    ScriptedUser(&navigation).click("backButton");
    EXPECT_EQ(navigation.depth(), 1);
    EXPECT_EQ(barText(navigation, "navigationTitle"), "Root");
    EXPECT_EQ(barText(navigation, "rightBarButton"), "") << "the root has no right-hand button";
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return watched.isNull(); })) << "a popped screen is deleted";
    navigation.popViewController();
    EXPECT_EQ(navigation.depth(), 1) << "the root stays";

    QWidget *modal = screenTitled("Modal");
    navigation.presentModalViewController(modal);
    EXPECT_EQ(modal->geometry(), navigation.rect());
    navigation.resize(500, 350);
    EXPECT_EQ(modal->size(), QSize(500, 350)) << "it keeps covering the whole controller";
    navigation.dismissModalViewController();
    EXPECT_EQ(navigation.modalViewController(), nullptr);
}

TEST(Navigation, TheActivityIndicatorCountsTheOperationsThatRun) {
    EXPECT_EQ(zs::networkActivityCount(), 0);
    {
        zs::NetworkActivity first;
        {
            zs::NetworkActivity second;
            EXPECT_EQ(zs::networkActivityCount(), 2);
        }
        EXPECT_EQ(zs::networkActivityCount(), 1);
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor) << "still running: still busy";
    }
    EXPECT_EQ(zs::networkActivityCount(), 0);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    zs::setNetworkActivityIndicatorVisible(false);
    EXPECT_EQ(zs::networkActivityCount(), 0) << "an end without a start changes nothing";
}

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

enum Row { kCA, kDelete, kInstall, kPasswords, kDownload, kExit };

// The pane's question of that title, answered Yes (or No).
void answer(Script &script, const char *title, bool yes) {
    script.then(titled(title), [yes](QWidget *alert) { press(alert, yes ? 0 : 1); });
}

// The report an action ends with: its message once the user pressed its Ok; "<none>" when none came.
QString reportOf(const QString &title, const Script &script, const QString &grab) {
    QWidget *alert = nullptr;
    const bool shown =
        ScriptedUser::waitFor([&] { return (alert = visibleAlert("CustomAlertController", title)) != nullptr; }, 10000);
    EXPECT_TRUE(script.done());
    if (!shown) return "<none>";
    EXPECT_EQ(ScriptedUser(alert).button("button0")->text(), "Ok");
    const QString message = MessageOf(alert);
    saveGrab(alert, grab);
    QPointer<QWidget> watched(alert);
    press(alert, 0);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return watched.isNull(); }));
    return message;
}

// After a question answered No: the action has ended without a report.
void noReport(const Script &script) {
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return script.done(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(visibleAlert("CustomAlertController"), nullptr);
}

// Certificates (or CRLs) in the user's store of that name.
int countIn(const char *store, bool crls = false) {
    const zt::capi::OwnedStore opened(CertOpenSystemStoreA(0, store));
    int count = 0;
    if (crls) {
        for (PCCRL_CONTEXT crl = nullptr; (crl = CertFindCRLInStore(opened.get(), 0, 0, CRL_FIND_ANY, nullptr, crl));)
            ++count;
    } else {
        for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(opened.get(), at));) ++count;
    }
    return count;
}

TEST(ControlPane, TheTitleNamesTheReleaseAndTheRowsComeInOrder) {
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [] {
        const QStringList rows = {"Interact with CA",
                                  "Delete keys and certificates",
                                  "Install certificates",
                                  "Delete saved passwords",
                                  "Download and install CRL or certificate",
                                  "Exit"};
        const struct {
            const char *release;
            bool exit;
            QString label;
        } cases[] = {{"2.3.417", true, "Korvel CSP 2.3 build 417."}, {"2.3", false, "Korvel CSP"}};
        for (const auto &c : cases) {
            ASSERT_EQ(support_registry_put_string("\\config\\Parameters\\Release", c.release), 0u);
            PaneViewController pane(c.exit);
            pane.resize(480, 400);
            pane.show();
            EXPECT_EQ(pane.label()->text(), c.label) << c.release;
            QStringList shown;
            for (int row = 0; row < pane.tableView()->rowCount(); ++row)
                shown << pane.tableView()->item(row, 0)->text();
            EXPECT_EQ(shown, c.exit ? rows : rows.mid(0, 5)) << c.release;
            saveGrab(&pane, c.exit ? "with-exit" : "without-exit");
        }
    });
}

// A user who answers the engine's own prompts while the test lives: every password alert (one field or two) with
// the containers' password, and OK to the warning on GOST R 34.10-2001 signature keys. The pane's own questions
// are left to the script.
class PasswordUser {
public:
    static constexpr char kPassword[] = "pane-7pass";
    PasswordUser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (QWidget *warning = ql::ui_testing::visibleTopLevel(
                    "ModalAlert", [](QWidget *widget) { return MessageOf(widget).contains("GOST R 34.10-2001 keys"); }))
                return press(warning, 1);
            QWidget *alert = ql::ui_testing::visibleTopLevel(
                "ModalAlert", [](QWidget *widget) { return widget->findChild<QLineEdit *>("out1") != nullptr; });
            if (alert == nullptr) return;
            ++answered_;
            // The password is kept where the dialog offers that.
            if (auto *remember = alert->findChild<QCheckBox *>("savePassword");
                remember && remember->isEnabled() && !remember->isChecked())
                ScriptedUser(alert).click(remember);
            ScriptedUser(alert).type("out1", kPassword);
            if (alert->findChild<QLineEdit *>("out2") != nullptr) ScriptedUser(alert).type("out2", kPassword);
            press(alert, 1);
        });
        timer_.start(5);
    }
    int answered() const { return answered_; }

private:
    QTimer timer_;
    int answered_ = 0;
};

// A new GOST R 34.10-2001 container with a key of that kind, made on a worker; with certificate the key carries a
// certificate of its own public key, as an enrollment leaves it. 0 or the failing call's code.
DWORD MakeContainer(const char *name, DWORD keySpec, bool certificate) {
    zt::capi::OwnedProvider provider;
    zt::capi::OwnedKey key;
    if (!CryptAcquireContextA(provider.out(), name, nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET) ||
        !CryptGenKey(provider.get(), keySpec, 0, key.out()))
        return GetLastError();
    if (!certificate) return 0;
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider.get(), keySpec, kEncodings, nullptr, &size)) return GetLastError();
    Bytes publicKey(size);
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data());
    const std::string subjectText = std::string("CN=") + (std::strrchr(name, '\\') + 1);
    DWORD subjectSize = 0;
    if (!CryptExportPublicKeyInfo(provider.get(), keySpec, kEncodings, info, &size) ||
        !CertStrToNameA(kEncodings, subjectText.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &subjectSize, nullptr))
        return GetLastError();
    Bytes subject(subjectSize);
    if (!CertStrToNameA(kEncodings, subjectText.c_str(), CERT_X500_NAME_STR, nullptr, subject.data(), &subjectSize,
                        nullptr))
        return GetLastError();
    CERT_REQUEST_INFO request{};
    request.Subject = {subjectSize, subject.data()};
    request.SubjectPublicKeyInfo = *info;
    // The template lands in a scratch store; only its bytes go onto the key.
    if (!KvCryptInstallTemplate(provider.get(), keySpec, kEncodings, &request, L"Scratch",
                                CERT_SYSTEM_STORE_CURRENT_USER))
        return GetLastError();
    const zt::capi::OwnedStore scratch(CertOpenSystemStoreA(0, "Scratch"));
    CERT_NAME_BLOB subjectName{subjectSize, subject.data()};
    const zt::capi::OwnedCertificate made(
        CertFindCertificateInStore(scratch.get(), kEncodings, 0, CERT_FIND_SUBJECT_NAME, &subjectName, nullptr));
    if (!made) return GetLastError();
    if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, made.get()->pbCertEncoded, 0)) return GetLastError();
    return 0;
}

// Opens the container and signs with its key, on a worker: 0 or the failing call's code.
DWORD Open(const char *name) {
    zt::capi::OwnedProvider provider;
    zt::capi::OwnedHash hash;
    const BYTE data[] = {1, 2, 3};
    DWORD length = 0;
    if (!CryptAcquireContextA(provider.out(), name, nullptr, PROV_GOST_2001_DH, 0) ||
        !CryptCreateHash(provider.get(), CALG_GR3411, 0, 0, hash.out()) ||
        !CryptHashData(hash.get(), data, sizeof data, 0) ||
        !CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &length))
        return GetLastError();
    Bytes signature(length);
    return CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(), &length) ? 0 : GetLastError();
}

bool NoContainersLeft() {
    zt::capi::OwnedProvider provider;
    DWORD size = 0;
    return CryptAcquireContextA(provider.out(), nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT) &&
           !CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST) &&
           GetLastError() == ERROR_NO_MORE_ITEMS;
}

TEST(ControlPane, InstallsTheContainersCertificatesAndDeletesKeysCertificatesAndPasswords) {
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [] {
        PaneViewController pane;
        pane.show();
        PasswordUser user;
        {
            Script script;
            answer(script, "Installing certificates", true);
            tapRow(pane, kInstall);
            EXPECT_EQ(reportOf("Installing certificates", script, "no-containers"), "Containers were not found");
        }
        // A short name listed before a long one: each listing call must be offered the whole buffer.
        for (const char *name : {"\\\\.\\HDIMAGE\\x", "\\\\.\\HDIMAGE\\pane-1-with-a-much-longer-name"})
            ASSERT_EQ(OnWorker([&] { return MakeContainer(name, AT_SIGNATURE, true); }, Script()), 0u) << name;
        {
            Script script;
            answer(script, "Installing certificates", false);
            tapRow(pane, kInstall);
            noReport(script);
            EXPECT_EQ(countIn("MY"), 0) << "No changes nothing";
        }
        {
            Script script;
            answer(script, "Installing certificates", true);
            tapRow(pane, kInstall);
            EXPECT_EQ(reportOf("Installing certificates", script, "installed"), "Successful installing certificates");
        }
        ASSERT_EQ(countIn("MY"), 2);
        {
            const zt::capi::OwnedStore my(CertOpenSystemStoreA(0, "MY"));
            for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(my.get(), at));) {
                DWORD keySpec = 0;
                EXPECT_EQ(OnWorker(
                              [&] {
                                  HCRYPTPROV opened = 0;
                                  BOOL release = FALSE;
                                  if (!CryptAcquireCertificatePrivateKey(at, 0, nullptr, &opened, &keySpec, &release))
                                      return GetLastError();
                                  if (release) CryptReleaseContext(opened, 0);
                                  return DWORD{0};
                              },
                              Script()),
                          0u);
                EXPECT_EQ(keySpec, AT_SIGNATURE);
            }
        }
        ASSERT_EQ(OnWorker([] { return MakeContainer("\\\\.\\HDIMAGE\\pane-3", AT_KEYEXCHANGE, false); }, Script()),
                  0u);
        {
            Script script;
            answer(script, "Installing certificates", true);
            tapRow(pane, kInstall);
            EXPECT_EQ(reportOf("Installing certificates", script, "exchange-key-without-certificate"),
                      "Error installing certificates");
        }
        {
            Script script;
            answer(script, "Deleting passwords", true);
            tapRow(pane, kPasswords);
            EXPECT_EQ(reportOf("Deleting passwords", script, "passwords"), "Successful deleting passwords");
        }
        {
            Script script;
            answer(script, "Delete certificates and keys", false);
            tapRow(pane, kDelete);
            noReport(script);
            EXPECT_EQ(countIn("MY"), 2) << "No changes nothing";
            EXPECT_FALSE(NoContainersLeft());
        }
        {
            Script script;
            answer(script, "Delete certificates and keys", true);
            tapRow(pane, kDelete);
            EXPECT_EQ(reportOf("Delete certificates and keys completed", script, "deleted"), "");
            EXPECT_EQ(countIn("MY"), 0);
            EXPECT_EQ(countIn("Root"), 0);
            EXPECT_TRUE(NoContainersLeft());
        }
    });
}

// The user's download: the URL typed into the question, OK; every root question of the store answered OK.
struct Download {
    const char *path;
    int rootQuestions;
    QString report;
};

TEST(ControlPane, DownloadsPutCertificatesIntoRootAndCrlsIntoCa) {
    const Bytes bundle = ReadFile(ZT_TEST_VECTORS "/maintenance/bundle.p7b");
    const Bytes crl = ReadFile(ZT_TEST_VECTORS "/pkits/crls/GoodCACRL.crl");
    ASSERT_FALSE(bundle.empty());
    ASSERT_FALSE(crl.empty());
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [&] {
        loopback_http::LoopbackServer server;
        server.Script("/bundle.p7b", loopback_http::Reply::Text(200, std::string(bundle.begin(), bundle.end())));
        server.Script("/one.crl", loopback_http::Reply::Text(200, std::string(crl.begin(), crl.end())));
        const std::string junk = "neither a certificate nor a CRL";
        server.Script("/junk", loopback_http::Reply::Text(200, junk));
        // The decoding's own code for bytes that are neither.
        ASSERT_EQ(CertCreateCRLContext(kEncodings, reinterpret_cast<const BYTE *>(junk.data()),
                                       static_cast<DWORD>(junk.size())),
                  nullptr);
        const auto junkCode = static_cast<int32_t>(GetLastError());

        PaneViewController pane;
        pane.show();
        {
            // Cancel on the URL question: nothing is fetched.
            Script script;
            script.then(titled("Korvel CSP"), [](QWidget *alert) { press(alert, 0); });
            tapRow(pane, kDownload);
            noReport(script);
            EXPECT_TRUE(server.Journal().empty());
        }
        const Download downloads[] = {
            {"/bundle.p7b", 2, "2 certificate(s) and 1 CRL(s) were installed successfully"},
            {"/one.crl", 0, "0 certificate(s) and 1 CRL(s) were installed successfully"},
            {"/missing", 0, "Error retrieving URL"},
            {"/junk", 0, QStringLiteral("Installing certificate/CRL finished with error code: %1.").arg(junkCode)},
        };
        for (const Download &d : downloads) {
            Script script;
            const QString url = QString::fromStdString(server.Url(d.path));
            script.then(titled("Korvel CSP"), [&](QWidget *alert) {
                EXPECT_TRUE(MessageOf(alert).startsWith("All certificates will be installed in Root store,\n"));
                ScriptedUser(alert).type("out1", url);
                saveGrab(alert, "url");
                press(alert, 1);
            });
            for (int i = 0; i < d.rootQuestions; ++i)
                script.then(titled("Korvel CSP"), [](QWidget *alert) {
                    EXPECT_EQ(alert->findChild<QLineEdit *>("out1"), nullptr) << "the store's root question";
                    press(alert, 1);
                });
            tapRow(pane, kDownload);
            EXPECT_EQ(reportOf("Istalling certifictes/CRLs", script, QString(d.path).mid(1)), d.report) << d.path;
        }
        EXPECT_EQ(countIn("Root"), 2);
        EXPECT_EQ(countIn("CA", true), 2) << "the bundle's CRL and the single one";
    });
}

// Each phase a process of its own over one tree, as a saved password outlives the process that kept it.
constexpr char kPhase[] = "ZT_PANE_PASSWORD_PHASE";
constexpr char kKept[] = "\\\\.\\HDIMAGE\\kept";

void PasswordPhase(const std::string &phase) {
    PasswordUser user;
    if (phase == "make") {
        ASSERT_EQ(OnWorker([] { return MakeContainer(kKept, AT_SIGNATURE, false); }, Script()), 0u);
        const int made = user.answered();
        ASSERT_EQ(OnWorker([] { return Open(kKept); }, Script()), 0u);
        EXPECT_EQ(user.answered(), made + 1) << "the password is asked, and kept";
    } else if (phase == "delete") {
        PaneViewController pane;
        pane.show();
        Script script;
        answer(script, "Deleting passwords", true);
        tapRow(pane, kPasswords);
        EXPECT_EQ(reportOf("Deleting passwords", script, "passwords"), "Successful deleting passwords");
    } else {
        ASSERT_EQ(OnWorker([] { return Open(kKept); }, Script()), 0u);
        EXPECT_EQ(user.answered(), phase == "kept" ? 0 : 1) << phase;
    }
}

TEST(ControlPane, AfterDeletingSavedPasswordsAKeptPasswordIsAskedAgain) {
    if (const char *phase = std::getenv(kPhase))
        return ql::ui_testing::RunInFreshProcess({}, [phase] { PasswordPhase(phase); });
    QTemporaryDir tree;
    for (const char *phase : {"make", "kept", "delete", "asked"}) {
        ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
        how.environment.emplace_back(kPhase, phase);
        ql::ui_testing::RunInFreshProcess(how, [phase] { PasswordPhase(phase); });
    }
}

}  // namespace pane_test
