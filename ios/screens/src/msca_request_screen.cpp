#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/msca_request_screen.h>
#include <zentaro-screens/navigation.h>

#include "codepage_text.h"
#include "keyboard_inset.h"
#include "ca_follow_on.h"

#include <enroll/container_helper.h>
#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <winapi/crypt.h>

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

#include <algorithm>

int32_t g_provider_type_msca = PROV_GOST_2001_DH;
std::string g_prov_name_msca;

namespace {
namespace standard_request {

struct SubjectField {
    const char *oid;
    const char *name;
    int64_t maxLength;
};
const SubjectField kSubjectFields[] = {{"2.5.4.3", "Common name", 64},
                                       {"1.2.840.113549.1.9.1", "E-mail", 128},
                                       {"2.5.4.10", "Organization", 64},
                                       {"2.5.4.12", "Title", 64}};

constexpr const char *kClientAuthentication = "1.3.6.1.5.5.7.3.2";
constexpr const char *kEmailProtection = "1.3.6.1.5.5.7.3.4";
constexpr int kRowHeight = 46;

QString text(const char *key) { return KvSimpleLocalizedString(key); }

QString dispositionText(int64_t disposition, int64_t requestNumber) {
    switch (disposition) {
    case CR_DISP_ISSUED:
        return text("Certificate was installed");
    case CR_DISP_DENIED:
        return text("Request was denied");
    case CR_DISP_UNDER_SUBMISSION:
        return text("Certificate is pending, RequestID=%d")
            .replace(QLatin1String("%d"), QString::number(requestNumber));
    default:
        return text("Request status unknown");
    }
}

}  // namespace standard_request
}  // namespace

MSCARequestViewController::MSCARequestViewController(QWidget *parent)
    : QWidget(parent),
      table_(zentaro::screens::groupedTable(this, "table", true)),
      ui_(std::make_unique<KvCA15UserInfo>()) {
    setObjectName("MSCARequestViewController");
    zentaro::screens::reloadOnNewWidth(table_, [this] { reloadData(); });
    connect(table_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item, int) {
        QTreeWidgetItem *section = item->parent();
        if (section == nullptr) return;
        selectRow(table_->indexOfTopLevelItem(section), section->indexOfChild(item));
    });
    keyboard_ = new zentaro::screens::KeyboardInset(table_, [this] {
        if (activeField_ == nullptr) return;
        const QPoint at = activeField_->mapTo(table_->viewport(), QPoint(0, 0));
        if (QTreeWidgetItem *item = table_->itemAt(at)) table_->scrollToItem(item);
    });

    // viewDidLoad.
    for (const standard_request::SubjectField &subject : standard_request::kSubjectFields) {
        KvCA15UserField field;
        field.name = subject.oid;
        field.label = subject.name;
        field.maxLength = subject.maxLength;
        ui_->fields.push_back(std::move(field));
    }
    reloadData();
}

MSCARequestViewController::~MSCARequestViewController() = default;

std::string MSCARequestViewController::certUsages() const {
    const std::lock_guard<std::mutex> guard(usagesLock_);
    return certUsages_;
}

void MSCARequestViewController::setCertUsages(std::string usages) {
    const std::lock_guard<std::mutex> guard(usagesLock_);
    certUsages_ = std::move(usages);
}

bool MSCARequestViewController::isKeyboardVisible() const { return keyboard_->isKeyboardVisible(); }
int MSCARequestViewController::keyboardTargetHeight() const { return keyboard_->targetHeight(); }
void MSCARequestViewController::keyboardWillShow(const QRectF &keyboard) { keyboard_->keyboardWillShow(keyboard); }
void MSCARequestViewController::keyboardWillHide(const QRectF &keyboard) { keyboard_->keyboardWillHide(keyboard); }

void MSCARequestViewController::reloadData() {
    using standard_request::text;
    using zentaro::screens::fromCp1251;
    const bool portrait = zentaro::screens::isPortrait();
    const bool pad = zentaro::screens::deviceIdiom() == zentaro::screens::DeviceIdiom::tablet;
    const int width = zentaro::screens::groupedCellWidth(table_);
    activeField_ = nullptr;
    table_->clear();
    const auto section = [this](const QString &header) {
        auto *item = new QTreeWidgetItem(table_, QStringList(header));
        item->setFlags(Qt::ItemIsEnabled);
        QFont font = item->font(0);
        font.setBold(true);
        item->setFont(0, font);
        return item;
    };
    const auto shownLabel = [pad](const QString &name) { return pad ? name + ": \t" : QString(); };
    // One column of labels: the fields of the form start at one place.
    int labelColumn = cellLabelWidth(shownLabel(text("Other usages")));
    for (const KvCA15UserField &field : ui_->fields)
        labelColumn = std::max(labelColumn, cellLabelWidth(shownLabel(fromCp1251(field.label))));
    const auto fieldRow = [&](QTreeWidgetItem *parent, const QString &name, int tag, const QString &value) {
        QWidget *cell = makeCell(this, QRect(0, 0, width, standard_request::kRowHeight), true, shownLabel(name), tag,
                                 value, pad ? QString() : "<" + name + ">", labelColumn);
        cell->findChild<QLineEdit *>("textField")->installEventFilter(this);
        auto *item = new QTreeWidgetItem(parent);
        item->setSizeHint(0, cell->size());
        table_->setItemWidget(item, 0, cell);
    };
    const auto switchRow = [&](QTreeWidgetItem *parent, const QString &label, const char *name, bool on,
                               void (MSCARequestViewController::*changed)(bool)) {
        auto *item = new QTreeWidgetItem(parent);
        auto *control = new QCheckBox(label);
        control->setObjectName(name);
        control->setLayoutDirection(Qt::RightToLeft);
        control->setChecked(on);
        connect(control, &QCheckBox::toggled, this, changed);
        table_->setItemWidget(item, 0, zentaro::screens::switchCell(control, width));
        return control;
    };

    QTreeWidgetItem *user = section(text("User information:"));
    for (size_t i = 0; i < ui_->fields.size(); ++i) {
        const KvCA15UserField &field = ui_->fields[i];
        fieldRow(user, fromCp1251(field.label), static_cast<int>(i), fromCp1251(field.value));
    }
    QTreeWidgetItem *usage = section(text("Certificate usage:"));
    switchRow(usage, text("Web client"), "TLScSwitch", enableTLSc, &MSCARequestViewController::TLScSwitchChanged);
    switchRow(usage, text("E-mail protection"), "emailSwitch", enableEmail,
              &MSCARequestViewController::emailSwitchChanged);
    fieldRow(usage, text("Other usages"), kUsagesTag, fromCp1251(certUsages()));
    QTreeWidgetItem *reader = section(text("Reader:"));
    switchRow(reader, KvGetLocalizedString("Use smart cart", portrait), "scardSwitch", enableScard,
              &MSCARequestViewController::scardSwitchChanged)
        ->setEnabled(scard_available());
    new QTreeWidgetItem(section(text("Provider type:")),
                        QStringList(zentaro::screens::providerRowText(g_prov_name_msca, portrait)));
    table_->expandAll();
}

QLineEdit *MSCARequestViewController::fieldOfRow(int tag) const {
    for (QLineEdit *field : table_->findChildren<QLineEdit *>("textField"))
        if (field->property("tag").toInt() == tag) return field;
    return nullptr;
}

void MSCARequestViewController::selectRow(int section, int) {
    if (section == kProviderSection) QTimer::singleShot(0, this, &MSCARequestViewController::selectProviderType);
}

void MSCARequestViewController::selectProviderType() {
    zentaro::screens::chooseProviderType(g_provider_type_msca, g_prov_name_msca);
    reloadData();
}


bool MSCARequestViewController::eventFilter(QObject *watched, QEvent *event) {
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (field != nullptr && event->type() == QEvent::FocusIn) textFieldDidBeginEditing(field);
    return false;
}

void MSCARequestViewController::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) {
        navigation->setRightBarButton(this, standard_request::text("Submit"), [this] { startCreatingRequest(); });
    }
}

void MSCARequestViewController::textFieldDidBeginEditing(QLineEdit *field) { activeField_ = field; }

void MSCARequestViewController::textFieldFinished(QLineEdit *field) {
    // Once per editing: losing the focus afterwards ends nothing more.
    if (field == nullptr || field != activeField_) return;
    textFieldDidEndEditing(field);
    field->clearFocus();
}

void MSCARequestViewController::textFieldDidEndEditing(QLineEdit *field) {
    using standard_request::text;
    activeField_ = nullptr;
    if (field == nullptr) return;
    const int tag = field->property("tag").toInt();
    const std::string value = zentaro::screens::toCp1251String(field->text());
    if (tag == kUsagesTag) {
        setCertUsages(value);
        return;
    }
    if (tag < 0 || tag >= static_cast<int>(ui_->fields.size())) return;
    KvCA15UserField &stored = ui_->fields[static_cast<size_t>(tag)];
    stored.value = value;
    if (value.empty()) return;
    const bool tooLong = stored.maxLength > 0 && static_cast<int64_t>(value.size()) > stored.maxLength;
    const bool notAllowed = !stored.options.empty() && stored.options.count(value) == 0;
    if (!tooLong && !notAllowed) return;
    // Reported, kept, and still sent: the CA has the last word on the subject.
    QString message = text("Not valid.");
    if (stored.maxLength > 0)
        message += text(" Max len:%d ").replace(QLatin1String("%d"), QString::number(stored.maxLength));
    if (notAllowed) message += text(" Not allowed value.");
    ModalAlert::displayMessageOKButton(zentaro::screens::fromCp1251(stored.label), message);
}

std::string MSCARequestViewController::subject() const {
    std::string subject;
    for (const KvCA15UserField &field : ui_->fields) {
        if (field.value.empty()) continue;
        if (!subject.empty()) subject += ',';
        subject += field.name + "=" + field.value;
    }
    return subject;
}

std::string MSCARequestViewController::usages() const {
    std::string usages;
    const auto add = [&usages](const std::string &usage) {
        if (!usages.empty()) usages += ',';
        usages += usage;
    };
    if (enableTLSc) add(standard_request::kClientAuthentication);
    if (enableEmail) add(standard_request::kEmailProtection);
    if (const std::string typed = certUsages(); !typed.empty()) add(typed);
    return usages.empty() ? standard_request::kEmailProtection : usages;
}

void MSCARequestViewController::startCreatingRequest() {
    if (activeField_ != nullptr) textFieldFinished(activeField_);
    zentaro::screens::setNetworkActivityIndicatorVisible(true);
    QTimer::singleShot(zentaro::screens::kProgressDelayMilliseconds, this, &MSCARequestViewController::createRequest);
}

void MSCARequestViewController::createRequest() {
    syslog(LOG_INFO, "sending request");
    int64_t disposition = 0, requestNumber = 0;
    const long result = iOSKvCACommunication::create_and_send_msca_request(
        zentaro::screens::toCp1251String(UIURL), subject(), usages(), &disposition, &requestNumber, enableScard,
        g_provider_type_msca);
    zentaro::screens::setNetworkActivityIndicatorVisible(false);
    if (result != 0) {
        ModalAlert::alertError("create_and_send_msca_request", result);
        return;
    }
    ModalAlert::displayMessageOKButton(standard_request::dispositionText(disposition, requestNumber), {});
    syslog(LOG_INFO, "create_and_send_request OK. ");
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) navigation->popViewController();
}
