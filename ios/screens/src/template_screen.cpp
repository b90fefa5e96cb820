#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/template_screen.h>

#include "ca_follow_on.h"
#include "codepage_text.h"

#include <bridge/maintenance.h>
#include <enroll/container_helper.h>
#include <enroll/ios_kvca_communication.h>

#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

using zentaro::screens::dismissProgress;
using zentaro::screens::kProgressDelayMilliseconds;
using zentaro::screens::progressAlert;
using zentaro::screens::toCp1251String;

int32_t g_provider_type = PROV_GOST_2001_DH;
std::string g_prov_name;

namespace {

constexpr int kScardSection = 0, kProviderSection = 1, kTemplateSection = 2;

QString text(const char *key) { return KvSimpleLocalizedString(key); }

void send(QDialog *alert, const CAConnectionData &data, const std::string &request) {
    syslog(LOG_INFO, "sending request");
    const long result = iOSKvCACommunication::send_request(data, request);
    zentaro::screens::setNetworkActivityIndicatorVisible(false);
    dismissProgress(alert);
    if (result != 0) {
        ModalAlert::alertError("send_request", result);
        return;
    }
    ModalAlert::displayMessageOKButton(text("Request was send"), {});
    syslog(LOG_INFO, "send_request OK. ");
}

}  // namespace

TemplateSelectionViewController::TemplateSelectionViewController(QWidget *parent)
    : QWidget(parent), table_(new QTreeWidget(this)) {
    setObjectName("TemplateSelectionViewController");
    table_->setObjectName("table");
    table_->setHeaderHidden(true);
    table_->setRootIsDecorated(false);
    table_->setItemsExpandable(false);
    table_->setColumnCount(1);
    setSelectionColor(table_);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);
    connect(table_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item, int) {
        QTreeWidgetItem *section = item->parent();
        if (section == nullptr) return;
        const int number = table_->indexOfTopLevelItem(section);
        const int row = section->indexOfChild(item);
        if (number == kProviderSection)
            QTimer::singleShot(0, this, &TemplateSelectionViewController::selectProviderType);
        if (number == kTemplateSection) selectTemplate(row);
    });
    // The properties are filled after construction: the table follows once the screen shows.
    QTimer::singleShot(0, this, &TemplateSelectionViewController::reloadData);
}

TemplateSelectionViewController::~TemplateSelectionViewController() = default;

std::string TemplateSelectionViewController::strRequest() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return strRequest_;
}
void TemplateSelectionViewController::setStrRequest(std::string request) {
    const std::lock_guard<std::mutex> guard(lock_);
    strRequest_ = std::move(request);
}
std::string TemplateSelectionViewController::strRDN() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return strRDN_;
}
void TemplateSelectionViewController::setStrRDN(std::string rdn) {
    const std::lock_guard<std::mutex> guard(lock_);
    strRDN_ = std::move(rdn);
}

void TemplateSelectionViewController::reloadData() {
    const bool portrait = zentaro::screens::isPortrait();
    table_->clear();
    const auto section = [this](const QString &header) {
        auto *item = new QTreeWidgetItem(table_, QStringList(header));
        item->setFlags(Qt::ItemIsEnabled);
        QFont font = item->font(0);
        font.setBold(true);
        item->setFont(0, font);
        return item;
    };
    QTreeWidgetItem *scardRow = new QTreeWidgetItem(section({}), QStringList());
    auto *scard = new QCheckBox(KvGetLocalizedString("Use smart cart", portrait));
    scard->setObjectName("scardSwitch");
    scard->setLayoutDirection(Qt::RightToLeft);
    scard->setChecked(enableScard_);
    scard->setEnabled(scard_available());
    connect(scard, &QCheckBox::toggled, this, &TemplateSelectionViewController::scardSwitchChanged);
    table_->setItemWidget(scardRow, 0, scard);

    // A name chosen on this screen stands even when empty; otherwise the default provider's.
    const QString provider =
        !providerName.isNull() ? QString::fromLocal8Bit(g_prov_name) : zentaro::screens::providerRowText({}, portrait);
    new QTreeWidgetItem(section(KvGetLocalizedString("Select provider type:", portrait)), QStringList(provider));
    QTreeWidgetItem *templatesSection = section(KvGetLocalizedString("Select template:", portrait));
    for (const QString &name : localizedTemplates) {
        auto *item = new QTreeWidgetItem(templatesSection, QStringList(name));
        item->setIcon(0, style()->standardIcon(QStyle::SP_ArrowRight));
    }
    table_->expandAll();
}

CAConnectionData TemplateSelectionViewController::record() const {
    CAConnectionData data =
        zentaro::screens::connectionRecord(UIURL, verify_server_CN, ca_type, thumbprint, tokenID, password.get());
    data.providerType = static_cast<uint32_t>(g_provider_type);
    return data;
}

void TemplateSelectionViewController::scardSwitchChanged(bool on) { enableScard_ = on; }

void TemplateSelectionViewController::selectProviderType() {
    if (zentaro::screens::chooseProviderType(g_provider_type, g_prov_name))
        providerName = QString::fromLocal8Bit(g_prov_name);
    reloadData();
}

void TemplateSelectionViewController::selectTemplate(int row) {
    selectedRow_ = row;
    QDialog *alert = zentaro::screens::progressAlert(this, text("Creating request"));
    zentaro::screens::setNetworkActivityIndicatorVisible(true);
    QTimer::singleShot(zentaro::screens::kProgressDelayMilliseconds, this, [this, alert] { createRequest(alert); });
}

void TemplateSelectionViewController::createRequest(QDialog *alert) {
    if (selectedRow_ < 0) {
        zentaro::screens::setNetworkActivityIndicatorVisible(false);
        return;
    }
    syslog(LOG_INFO, "creating request");
    const QString chosen = ca_type == KvCAViewController::kKvCA15   ? localizedTemplates.value(selectedRow_)
                           : ca_type == KvCAViewController::kKvCA20 ? templates.value(selectedRow_)
                                                                    : QString();
    const CAConnectionData data = record();
    CAConnectionData forRequest = data;
    if (data.credentialKind == KvCAViewController::kAuthCertificate) forRequest.rdn = strRDN();
    setStrRequest({});
    dismissProgress(alert);
    std::string request;
    const long result = iOSKvCACommunication::create_request(forRequest, toCp1251String(chosen), enableScard_, request);
    setStrRequest(request);
    zentaro::screens::setNetworkActivityIndicatorVisible(false);
    if (result != 0 || request.empty()) {
        ModalAlert::alertError("create_request", result);
        return;
    }
    syslog(LOG_INFO, "create_request OK. ");
    // The screen leaves the stack now; the sending goes on from what it prepared.
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) navigation->popViewController();
    QDialog *sending = zentaro::screens::progressAlert(window(), text("Sending request"));
    zentaro::screens::setNetworkActivityIndicatorVisible(true);
    QTimer::singleShot(zentaro::screens::kProgressDelayMilliseconds, sending,
                       [sending, data, request] { send(sending, data, request); });
}

void TemplateSelectionViewController::sendRequest(QDialog *alert) {
    if (selectedRow_ < 0) {
        zentaro::screens::setNetworkActivityIndicatorVisible(false);
        return;
    }
    send(alert, record(), strRequest());
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) navigation->popViewController();
}
