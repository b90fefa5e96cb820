#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>
#include <zentaro-screens/msca_request_screen.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/request_list_screen.h>
#include <zentaro-screens/new_user_screen.h>
#include <zentaro-screens/template_screen.h>

#include "ca_follow_on.h"
#include "codepage_text.h"
#include "gui_thread.h"

#include <bridge/maintenance.h>
#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>
#include <support/registry.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QXmlStreamReader>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

using zentaro::screens::FollowOnScreen;
using zentaro::screens::fromCp1251;
using zentaro::screens::setNetworkActivityIndicatorVisible;
using zentaro::screens::toCp1251;
using zentaro::screens::toCp1251String;

namespace {

// The deployment's addresses come from the configuration store; the built-in ones only show their form.
struct DefaultAddress {
    const char *path;
    const char *builtIn;
};
const DefaultAddress kDefaultAddresses[] = {
    {"\\config\\Parameters\\CaDefaultUrlKvCA15", "https://ca15.example:5555/ui"},
    {"\\config\\Parameters\\CaDefaultUrlMSCA", "http://msca.example/certsrv"},
    {"\\config\\Parameters\\CaDefaultUrlKvCA20", "https://ca20.example/ui/folder"},
};

constexpr int kTypeSection = 0, kUrlSection = 1, kAuthSection = 2, kActionSection = 3;
constexpr int kUrlTag = 0;
// A check_reg_status status in this range is the reason itself and is reported in place of the result.
constexpr int kFirstReportedStatus = -5, kLastReportedStatus = -2;
constexpr int kStatusConfirmed = 1, kStatusUnderSubmission = 2;
// Lets a progress alert come up before a call that blocks the GUI thread.
constexpr int kBlockingCallDelayMilliseconds = 50;

const char *const kVendorActions[] = {"Install CA certificate",      "Register new user",
                                      "Check registration status",   "Create and send certificate request",
                                      "Get and install certificate", "Close marker"};
const char *const kVendorProgress[] = {"Getting CA certificate",       "Getting registration information",
                                       "Checking registration status", "Getting request templates",
                                       "Getting list of certificates", nullptr};
const char *const kStandardActions[] = {"Install CA certificate", "Create and send certificate request",
                                        "Get and install certificate"};

QString caText(const char *key) { return KvSimpleLocalizedString(key); }

QColor inForceColour() { return QColor::fromHsvF(7.0f / 12.0f, 0.7f, 0.6f, 1.0f); }

QString passwordText(const zt::SecretBytes &bytes) {
    return fromCp1251(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

bool wordCharacter(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

std::mutex g_factoryLock;
zentaro::screens::FollowOnFactory g_factory;

}  // namespace

namespace zentaro::screens {

void setFollowOnFactory(FollowOnFactory factory) {
    const std::lock_guard<std::mutex> lock(g_factoryLock);
    g_factory = std::move(factory);
}

QWidget *makeFollowOnScreen(const FollowOnScreen &prepared) {
    FollowOnFactory factory;
    {
        const std::lock_guard<std::mutex> lock(g_factoryLock);
        factory = g_factory;
    }
    if (factory) return factory(prepared);
    if (prepared.kind == FollowOnScreen::Kind::templateSelection) {
        auto *screen = new TemplateSelectionViewController;
        screen->UIURL = prepared.UIURL;
        screen->tokenID = prepared.tokenID;
        screen->password = prepared.password;
        screen->thumbprint = prepared.thumbprint;
        screen->verify_server_CN = prepared.verify_server_CN;
        screen->ca_type = prepared.ca_type;
        screen->templates = prepared.templates;
        screen->localizedTemplates = prepared.localizedTemplates;
        screen->setStrRDN(prepared.strRDN);
        return screen;
    }
    if (prepared.kind == FollowOnScreen::Kind::requestList)
        return RequestSelectionViewController::fromPrepared(prepared);
    if (prepared.kind == FollowOnScreen::Kind::registration) {
        auto *screen = new NewUserViewController;
        screen->UIURL = prepared.UIURL;
        screen->cont = qobject_cast<KvCAViewController *>(prepared.origin.data());
        screen->verify_server_CN = prepared.verify_server_CN;
        screen->ca_type = prepared.ca_type;
        screen->setForm(prepared.form);
        return screen;
    }
    auto *screen = new MSCARequestViewController;  // the standard CA's request
    screen->UIURL = prepared.UIURL;
    screen->verify_server_CN = prepared.verify_server_CN;
    return screen;
}

}  // namespace zentaro::screens

QString MREntitiesConverter::convertEntiesInString(const QString *text) {
    if (text == nullptr) syslog(LOG_ERR, "ERROR : Parameter string is nil");
    const QString document = QStringLiteral("<d>%1</d>").arg(text != nullptr ? *text : QString());
    QXmlStreamReader reader(document);
    qint64 consumed = 0;
    bool characters = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        // An entity reference left unresolved is one XML does not define: the same fault.
        if (reader.hasError() || token == QXmlStreamReader::EntityReference) break;
        characters = token == QXmlStreamReader::Characters;
        if (characters) resultString += reader.text();
        consumed = reader.characterOffset();
    }
    if (reader.hasError() && !characters) {
        // A streaming parser has handed over the character data before the fault by the time it finds it;
        // this reader sometimes holds that run back, so it is taken from the document up to the next markup.
        const QStringView rest = QStringView(document).mid(consumed);
        qsizetype end = 0;
        while (end < rest.size() && rest[end] != u'&' && rest[end] != u'<') ++end;
        resultString += rest.left(end);
    }
    return resultString;
}

KvCAViewController::KvCAViewController(QWidget *parent)
    : QWidget(parent), configTable_(zentaro::screens::groupedTable(this, "configTable", false)) {
    setObjectName("KvCAViewController");
    connect(configTable_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item, int) {
        QTreeWidgetItem *section = item->parent();
        if (section == nullptr) return;
        const int number = configTable_->indexOfTopLevelItem(section);
        const int row = section->indexOfChild(item);
        QTimer::singleShot(0, this, [this, number, row] { selectRow(number, row); });
    });

    zentaro::screens::reloadOnNewWidth(configTable_, [this] { reloadData(); });

    // viewDidLoad.
    CA_type = QSettings().value("LastCATypeKey", 0).toInt();
    verify_server_CN = true;
    loadUrlForCurrentCa();
    reloadData();
}

KvCAViewController::~KvCAViewController() = default;

std::string KvCAViewController::defaultUrl(int caType) {
    const DefaultAddress &address = kDefaultAddresses[caType == kKvCA20       ? kKvCA20
                                                      : caType == kStandardCA ? kStandardCA
                                                                              : kKvCA15];
    DWORD length = 0;
    if (support_registry_get_string(address.path, &length, nullptr) == 0 && length > 1) {
        std::string text(length, '\0');
        if (support_registry_get_string(address.path, &length, text.data()) == 0) return text.c_str();
    }
    return address.builtIn;
}

QString KvCAViewController::keyOfCaParamNameForCurrentCa() const { return QStringLiteral("URLForCA%1").arg(CA_type); }

void KvCAViewController::loadUrlForCurrentCa() {
    const QVariant stored = QSettings().value(keyOfCaParamNameForCurrentCa());
    strUIURL = stored.typeId() == QMetaType::QString ? stored.toString().toStdString() : defaultUrl(CA_type);
}

// The languages of the screen's two patterns, checked in one pass: theirs backtrack exponentially, so that a
// URL holding one character outside the class froze the screen.
bool KvCAViewController::validateUrl(const QString &text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text) {
        if (!wordCharacter(c) && c != u'-' && c != u'.' && c != u'|' && c != u'/' && c != u':') return false;
    }
    return true;
}

bool KvCAViewController::validatePassword(const QString &text) {
    if (text.isEmpty() || text != text.toLower()) return false;
    return std::all_of(text.begin(), text.end(), wordCharacter);
}

bool KvCAViewController::validatePassword() const { return validatePassword(passwordText(strPassword)); }

void KvCAViewController::reloadData() {
    const bool portrait = zentaro::screens::isPortrait();
    const auto text = [portrait](const char *key) { return KvGetLocalizedString(key, portrait); };
    const QIcon disclosure = style()->standardIcon(QStyle::SP_ArrowRight);
    configTable_->clear();
    textField_ = nullptr;
    const auto section = [this](const QString &header) {
        auto *item = new QTreeWidgetItem(configTable_, QStringList(header));
        item->setFlags(Qt::ItemIsEnabled);
        item->setExpanded(true);
        QFont font = item->font(0);
        font.setBold(true);
        item->setFont(0, font);
        return item;
    };
    const auto row = [](QTreeWidgetItem *parent, const QString &label) {
        auto *item = new QTreeWidgetItem(parent, QStringList(label));
        item->setForeground(0, Qt::black);
        return item;
    };

    static const char *const kTypeTexts[] = {"CA type: KvCA 1.5", "CA type: MSCA std", "CA type: KvCA 2.0"};
    const int typeIndex = CA_type >= kKvCA15 && CA_type <= kKvCA20 ? CA_type : kKvCA15;
    row(section({}), text(kTypeTexts[typeIndex]))->setIcon(0, disclosure);

    QTreeWidgetItem *urlSection = section({});
    if (strUIURL.empty()) strUIURL = defaultUrl(CA_type);
    QTreeWidgetItem *urlRow = row(urlSection, {});
    const int cellWidth = zentaro::screens::groupedCellWidth(configTable_);
    QWidget *cell =
        makeCell(this, QRect(0, 0, cellWidth, 46), true, text("CA URL:"), kUrlTag, fromCp1251(strUIURL), {});
    textField_ = cell->findChild<QLineEdit *>("textField");
    urlRow->setSizeHint(0, cell->size());
    configTable_->setItemWidget(urlRow, 0, cell);
    QTreeWidgetItem *verifyRow = row(urlSection, text("Verify server name"));
    auto *verify = new QCheckBox;
    verify->setObjectName("verifySwitch");
    verify->setChecked(verify_server_CN);
    verify->setLayoutDirection(Qt::RightToLeft);
    verify->setText(verifyRow->text(0));
    verifyRow->setText(0, {});
    connect(verify, &QCheckBox::toggled, this, &KvCAViewController::switchChanged);
    configTable_->setItemWidget(verifyRow, 0, zentaro::screens::switchCell(verify, cellWidth));

    if (vendor()) {
        QTreeWidgetItem *auth = section(text("Authentication:"));
        const bool byCertificate = !strThumbprint.empty();
        const bool byToken = !byCertificate && !strTokenID.empty();
        // A token row drawn without a token ID leaves no password behind.
        if (strTokenID.empty()) strPassword.reset();
        const std::pair<QString, bool> rows[] = {
            {text("None"), !byCertificate && !byToken},
            {text("Certificate") + (byCertificate ? ": " + fromCp1251(strThumbprint) : QString()), byCertificate},
            {text("Token") + (!strTokenID.empty() ? ": " + fromCp1251(strTokenID) : QString()), byToken},
        };
        for (const auto &[label, inForce] : rows) {
            QTreeWidgetItem *item = row(auth, label);
            if (!inForce) continue;
            item->setForeground(0, inForceColour());
            item->setCheckState(0, Qt::Checked);
        }
        QTreeWidgetItem *actions = section({});
        for (const char *action : kVendorActions) row(actions, text(action))->setIcon(0, disclosure);
    } else {
        QTreeWidgetItem *actions = section({});
        for (const char *action : kStandardActions) row(actions, text(action))->setIcon(0, disclosure);
    }
    configTable_->expandAll();
}

void KvCAViewController::selectRow(int section, int row) {
    if (textField_ != nullptr && textField_->hasFocus()) textField_->clearFocus();
    if (section == kTypeSection) {
        QTimer::singleShot(0, this, &KvCAViewController::selectCAType);
    } else if (vendor() && section == kAuthSection) {
        auth_type = row;
        if (row == kAuthNone) {
            strTokenID.clear();
            strThumbprint.clear();
            reloadData();
            auth_type = kAuthNone;
        } else if (row == kAuthCertificate) {
            QTimer::singleShot(0, this, &KvCAViewController::configureThumbprintAuth);
        } else if (row == kAuthToken) {
            QTimer::singleShot(0, this, &KvCAViewController::configureTokenAuth);
        }
    } else if (vendor() && section == kActionSection && row >= 0 && row < static_cast<int>(std::size(kVendorActions))) {
        setNetworkActivityIndicatorVisible(true);
        if (kVendorProgress[row] != nullptr) showMessage(caText(kVendorProgress[row]));
        static void (KvCAViewController::*const kActions[])() = {
            &KvCAViewController::installCACert,  &KvCAViewController::createMarker,
            &KvCAViewController::checkRegStatus, &KvCAViewController::createRequest,
            &KvCAViewController::getCertificate, &KvCAViewController::deleteMarker};
        // Taken out before the call: GCC's bounds check of a member-function pointer indexed inside the call
        // reads an index that was never computed and stops a sanitized build on every action.
        const auto action = kActions[row];
        (this->*action)();
    } else if (!vendor() && section == kAuthSection) {
        // The standard CA's calls block the GUI thread: the progress alert comes up first.
        if (row == 0) {
            setNetworkActivityIndicatorVisible(true);
            showMessage(caText(kVendorProgress[0]));
            QTimer::singleShot(kBlockingCallDelayMilliseconds, this, &KvCAViewController::installCACert);
        } else if (row == 1) {
            QTimer::singleShot(0, this, &KvCAViewController::createMSCARequest);
        } else if (row == 2) {
            setNetworkActivityIndicatorVisible(true);
            QTimer::singleShot(0, this, &KvCAViewController::getMSCACertificate);
        }
    }
}

void KvCAViewController::selectCAType() {
    const QStringList entries{caText("Korvel CA 1.5"), caText("Korvel CA 2.0"), caText("Microsoft CA standalone")};
    const int answer = ModalSelect::show_select_dialog(caText("Select CA type"), entries);
    static const int kTypes[] = {kKvCA15, kKvCA20, kStandardCA};
    if (answer >= 1 && answer <= 3) {
        CA_type = kTypes[answer - 1];
        support_registry_put_bool("\\config\\Parameters\\CaTypeMSCA", CA_type == kStandardCA ? 1 : 0);
    }
    QSettings().setValue("LastCATypeKey", CA_type);
    loadUrlForCurrentCa();
    reloadData();
}

void KvCAViewController::configureThumbprintAuth() {
    std::vector<std::string> subjects, validFrom, validTo, thumbprints;
    EnumCerts(subjects, validFrom, validTo, thumbprints);
    certInfoArray.clear();
    thumbprintArray.clear();
    for (size_t i = 0; i < subjects.size() && i < thumbprints.size(); ++i) {
        certInfoArray << QStringLiteral("%1\t \t%2 %3 - %4")
                             .arg(QString::fromUtf8(subjects[i]), caText("Valid"),
                                  QString::fromLatin1(i < validFrom.size() ? validFrom[i] : std::string()),
                                  QString::fromLatin1(i < validTo.size() ? validTo[i] : std::string()));
        thumbprintArray << fromCp1251(thumbprints[i]);
    }
    const int answer = ModalSelect::show_select_dialog({}, certInfoArray);
    if (answer < 1 || answer > thumbprintArray.size()) return;
    strThumbprint = toCp1251String(thumbprintArray[answer - 1]);
    strRDN = subjects[answer - 1];
    strTokenID.clear();
    reloadData();
    auth_type = kAuthCertificate;
}

void KvCAViewController::configureTokenAuth() {
    QString token, password;
    const int answer = ModalAlert::queryWithFieldsUseDouble(caText("Input token ID and password:"), {},
                                                            caText("Cancel"), "OK", &token, false, &password, true);
    if (answer == 0 || token.isNull() || password.isNull()) return;
    strTokenID = toCp1251String(token);
    strPassword = toCp1251(password);
    password.fill(u'\0');
    strThumbprint.clear();
    if (!validatePassword()) {
        ModalAlert::displayMessageOKButton(caText("Invalid password"), {});
        return;
    }
    reloadData();
    auth_type = kAuthToken;
}

void KvCAViewController::switchChanged(bool on) { verify_server_CN = on; }

void KvCAViewController::textFieldFinished(QLineEdit *field) {
    if (field != nullptr) field->clearFocus();
    textFieldDidEndEditing(field);
}

void KvCAViewController::textFieldDidEndEditing(QLineEdit *field) {
    if (field == nullptr || field->property("tag").toInt() != kUrlTag) return;
    const QString text = field->text();
    if (fromCp1251(strUIURL) == text) return;
    if (!validateUrl(text)) {
        ModalAlert::displayMessageOKButton(caText("Invalid URL"), {});
        return;
    }
    strUIURL = toCp1251String(text);
    QSettings().setValue(keyOfCaParamNameForCurrentCa(), QString::fromUtf8(strUIURL));
}

void KvCAViewController::showMessage(const QString &text) {
    clearAlertView(nullptr);
    auto *alert = new QDialog(this);
    alert->setObjectName("progressAlert");
    alert->setModal(true);
    auto *layout = new QVBoxLayout(alert);
    auto *message = new QLabel(text, alert);
    message->setObjectName("message");
    layout->addWidget(message);
    presented_ = alert;
    alert->show();
}

void KvCAViewController::clearAlertView(std::function<void()> block) {
    if (presented_ == nullptr) return;
    presented_->hide();
    presented_->deleteLater();
    presented_ = nullptr;
    if (block) block();
}

CAConnectionData KvCAViewController::record(Credentials rule) const {
    CAConnectionData data;
    data.url = strUIURL;
    data.verify_server_CN = verify_server_CN;
    data.caType = static_cast<uint64_t>(CA_type);
    const bool certificate = rule == Credentials::certificateOrToken && !strThumbprint.empty();
    if (certificate) {
        data.credentialKind = kAuthCertificate;
        data.thumbprint = strThumbprint;
    } else if (rule != Credentials::none && !strTokenID.empty()) {
        data.credentialKind = kAuthToken;
        data.tokenID = strTokenID;
        data.caPassword.assign(reinterpret_cast<const char *>(strPassword.data()), strPassword.size());
    }
    return data;
}

FollowOnScreen KvCAViewController::prepared(FollowOnScreen::Kind kind) const {
    FollowOnScreen next;
    next.kind = kind;
    next.UIURL = fromCp1251(strUIURL);
    next.tokenID = fromCp1251(strTokenID);
    next.password =
        std::make_shared<const zt::SecretBytes>(zt::SecretBytes::copyOf(strPassword.data(), strPassword.size()));
    next.thumbprint = fromCp1251(strThumbprint);
    next.verify_server_CN = verify_server_CN;
    next.ca_type = static_cast<uint64_t>(CA_type);
    return next;
}

void KvCAViewController::dispatch(std::function<std::function<void(KvCAViewController *)>()> work) {
    // The pool's thread never touches the screen: the answer comes back to the GUI thread, where the weak
    // pointer is read.
    QPointer<KvCAViewController> weak(this);
    QThreadPool::globalInstance()->start([weak, work = std::move(work)] {
        std::function<void(KvCAViewController *)> answer = work();
        zentaro::screens::postToGuiThread([weak, answer = std::move(answer)] {
            setNetworkActivityIndicatorVisible(false);
            if (weak != nullptr && answer) answer(weak.data());
        });
    });
}

void KvCAViewController::push(const FollowOnScreen &next) {
    QWidget *screen = zentaro::screens::makeFollowOnScreen(next);
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) {
        navigation->pushViewController(screen);
    } else {
        screen->setAttribute(Qt::WA_DeleteOnClose);
        screen->show();
    }
}

std::function<void(KvCAViewController *)> KvCAViewController::leadOn(const char *operation, long result,
                                                                     FollowOnScreen next) {
    return [operation, result, next = std::move(next)](KvCAViewController *screen) {
        if (result != 0) {
            ModalAlert::alertError(operation, result);
            screen->clearAlertView(nullptr);
            return;
        }
        screen->clearAlertView([screen, next] { screen->push(next); });
    };
}

void KvCAViewController::installCACert() {
    const std::string url = strUIURL;
    const unsigned long type = static_cast<unsigned long>(CA_type);
    const auto report = [](long result, int count) {
        if (result != 0) {
            ModalAlert::alertError("get_and_install_ca_cert", result);
        } else if (count > 0) {
            ModalAlert::displayMessageOKButton(caText("CA certificate was installed"), {});
        }
    };
    if (!vendor()) {
        int count = 0;
        const long result = iOSKvCACommunication::get_and_install_ca_cert(url, type, &count);
        setNetworkActivityIndicatorVisible(false);
        clearAlertView(nullptr);
        report(result, count);
        return;
    }
    dispatch([url, type, report]() -> std::function<void(KvCAViewController *)> {
        int count = 0;
        const long result = iOSKvCACommunication::get_and_install_ca_cert(url, type, &count);
        return [result, count, report](KvCAViewController *screen) {
            report(result, count);
            screen->clearAlertView(nullptr);
        };
    });
}

void KvCAViewController::createMarker() {
    FollowOnScreen next = prepared(FollowOnScreen::Kind::registration);
    next.origin = this;
    const CAConnectionData data = record(Credentials::none);
    dispatch([data, next]() mutable -> std::function<void(KvCAViewController *)> {
        void *form = nullptr;
        const long result = iOSKvCACommunication::get_reg_info(data, &form);
        // The registration screen keeps the form; a failure, or a screen that goes, deletes it by its type.
        if (data.caType == kKvCA20) {
            next.form = std::shared_ptr<KvCA20UserFields>(static_cast<KvCA20UserFields *>(form));
        } else {
            next.form = std::shared_ptr<KvCA15UserInfo>(static_cast<KvCA15UserInfo *>(form));
        }
        return leadOn("get_reg_info", result, std::move(next));
    });
}

void KvCAViewController::checkRegStatus() {
    if (strTokenID.empty()) {
        setNetworkActivityIndicatorVisible(false);
        ModalAlert::displayMessageOKButton(caText("Registration status."), caText("Specify token ID and password."));
        clearAlertView(nullptr);
        return;
    }
    const CAConnectionData data = record(Credentials::token);
    dispatch([data]() -> std::function<void(KvCAViewController *)> {
        int detail = 0, status = 0;
        const long result = iOSKvCACommunication::check_reg_status(data, &detail, &status);
        return [result, detail, status](KvCAViewController *screen) {
            if (result != 0) {
                const bool reported = status >= kFirstReportedStatus && status <= kLastReportedStatus;
                ModalAlert::alertError("check_reg_status", reported ? status : result);
            } else {
                const char *state = status == kStatusConfirmed ? "Registration confirmed"
                                    : status == kStatusUnderSubmission
                                        ? "Registration under submission. Contact CA administrator or check later."
                                        : "Can't get registration status";
                QString text = caText("Request ID: %d");
                text.replace(QLatin1String("%d"), QString::number(detail));
                ModalAlert::displayMessageOKButton(caText("Registration status."), text + caText(state));
            }
            screen->clearAlertView(nullptr);
        };
    });
}

void KvCAViewController::createRequest() {
    FollowOnScreen next = prepared(FollowOnScreen::Kind::templateSelection);
    if (!strThumbprint.empty()) next.strRDN = strRDN;
    const CAConnectionData data = record(Credentials::certificateOrToken);
    dispatch([data, next]() mutable -> std::function<void(KvCAViewController *)> {
        std::vector<std::string> names, displayNames;
        const long result = iOSKvCACommunication::get_templates(data, names, displayNames);
        if (result == 0) {
            for (size_t i = 0; i < names.size(); ++i) {
                if (next.ca_type == kKvCA20) {
                    const QString display = i < displayNames.size() ? QString::fromUtf8(displayNames[i]) : QString();
                    if (i >= displayNames.size() || (display.isEmpty() && !displayNames[i].empty())) {
                        syslog(LOG_ERR, "Error template decoding");
                        continue;
                    }
                    next.templates << QString::fromUtf8(names[i]);
                    next.localizedTemplates << display;
                } else if (next.ca_type == kKvCA15) {
                    next.localizedTemplates << fromCp1251(names[i]);
                }
            }
        }
        return leadOn("get_templates", result, std::move(next));
    });
}

void KvCAViewController::getCertificate() {
    FollowOnScreen next = prepared(FollowOnScreen::Kind::requestList);
    const bool byToken = strThumbprint.empty();
    const CAConnectionData data = record(Credentials::certificateOrToken);
    dispatch([data, next, byToken]() mutable -> std::function<void(KvCAViewController *)> {
        std::vector<CARequestRow> rows;
        const long result = iOSKvCACommunication::list_all_requests(data, false, false, true, rows);
        if (result == 0) {
            for (const auto &[id, status, comment, sent, approved] : rows) {
                next.ID << fromCp1251(id);
                next.sent_date << fromCp1251(KvCAViewController::makeShortDate(sent, byToken, next.ca_type));
                next.approval_date << fromCp1251(KvCAViewController::makeShortDate(approved, byToken, next.ca_type));
                const QString text = fromCp1251(comment);
                next.comment << MREntitiesConverter().convertEntiesInString(&text);
                next.status << fromCp1251(status);
            }
        }
        return leadOn("list_all_requests", result, std::move(next));
    });
}

void KvCAViewController::deleteMarker() {
    // Asked before the worker starts: every alert stays on the GUI thread.
    if (!ModalAlert::displayMessage(
            caText("Close marker"),
            caText("Do you really want to confirm certificate installation and close marker?"))) {
        setNetworkActivityIndicatorVisible(false);
        return;
    }
    if (strTokenID.empty()) {
        setNetworkActivityIndicatorVisible(false);
        ModalAlert::displayMessageOKButton(caText("Close marker"), caText("Specify token ID and password."));
        return;
    }
    showMessage(caText("Installing certificate"));
    const CAConnectionData data = record(Credentials::token);
    dispatch([data]() -> std::function<void(KvCAViewController *)> {
        const long result = iOSKvCACommunication::confirm_cert_installation(data);
        return [result](KvCAViewController *screen) {
            screen->clearAlertView([result] {
                if (result != 0) {
                    ModalAlert::alertError("confirm_cert_installation", result);
                } else {
                    ModalAlert::displayMessageOKButton(caText("Marker closed"), {});
                }
            });
        };
    });
}

void KvCAViewController::createMSCARequest() {
    FollowOnScreen next;
    next.kind = FollowOnScreen::Kind::standardCaRequest;
    next.UIURL = fromCp1251(strUIURL);
    next.verify_server_CN = verify_server_CN;
    next.ca_type = kStandardCA;
    push(next);
}

void KvCAViewController::getMSCACertificate() {
    QString id;
    const int answer = ModalAlert::queryWithFields(caText("Input request ID:"), {}, caText("Cancel"), "OK", &id, false);
    if (answer == 0 || id.isNull()) {
        setNetworkActivityIndicatorVisible(false);
        return;
    }
    CAConnectionData data = record(Credentials::none);
    data.caType = kStandardCA;
    const long result = iOSKvCACommunication::get_and_install_cert(data, toCp1251String(id));
    setNetworkActivityIndicatorVisible(false);
    if (result == 0) {
        ModalAlert::displayMessageOKButton(caText("Certificate was installed"), {});
    } else if (result == kRequestPending) {
        ModalAlert::displayMessageOKButton("Registration request pending.", {});
    } else {
        ModalAlert::alertError("get_and_install_cert", result);
    }
}

namespace {

// "YYYY-MM-DDThh:mm..." (a blank allowed for the T), as the CA 2.0 writes its dates.
bool isoDateTime(const std::string &text) {
    static constexpr char kForm[] = "dddd-dd-ddTdd:dd";
    if (text.size() < sizeof kForm - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
        const char c = text[i];
        const bool fits = kForm[i] == 'd'   ? c >= '0' && c <= '9'
                          : kForm[i] == 'T' ? c == 'T' || c == ' '
                                            : c == kForm[i];
        if (!fits) return false;
    }
    return true;
}

}  // namespace

std::string KvCAViewController::makeShortDate(const std::string &text, bool byToken, uint64_t caType) {
    constexpr size_t kShortest = 15;
    if (text.size() <= kShortest) return text;
    // The cutting below is made for "31.12.2012 23:59:59"; an ISO 8601 date gives the same day.month hour:minute.
    if (isoDateTime(text)) return text.substr(8, 2) + "." + text.substr(5, 2) + " " + text.substr(11, 5);
    std::string result = (caType == kKvCA20 || byToken) ? text.substr(0, 5) : text.substr(5, 5);
    result += text.substr(10, 6);
    while (!result.empty() && result.back() == ':') result.pop_back();
    return result;
}
