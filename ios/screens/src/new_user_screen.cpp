#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/new_user_screen.h>

#include "codepage_text.h"
#include "keyboard_inset.h"
#include "ca_follow_on.h"

#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <string_view>

namespace {
namespace registration {

using zentaro::screens::fromCp1251;

constexpr int kRowHeight = 46;
// A choice field leaves room for its disclosure indicator.
constexpr int kDisclosureWidth = 15;
constexpr int kStatusRegistered = 1, kStatusUnderSubmission = 2;

QString text(const char *key) { return KvSimpleLocalizedString(key); }

// The question's "%s" places, filled in order.
QString fillIn(QString pattern, const QString &first, const QString &second) {
    qsizetype at = pattern.indexOf(QLatin1String("%s"));
    if (at < 0) return pattern;
    pattern.replace(at, 2, first);
    at = pattern.indexOf(QLatin1String("%s"), at + first.size());
    if (at >= 0) pattern.replace(at, 2, second);
    return pattern;
}

QString maxLengthText(int64_t maxLength) {
    return text(" Max len:%d").replace(QLatin1String("%d"), QString::number(maxLength));
}

// The password the CA issued, up to its final zero.
std::string_view passwordBytes(const CSecureBufferT<char> *password) {
    if (password == nullptr || password->empty()) return {};
    const std::string_view all(password->data(), password->size());
    return all.substr(0, all.find('\0'));
}

}  // namespace registration
}  // namespace

NewUserViewController::NewUserViewController(QWidget *parent)
    : QWidget(parent), table_(zentaro::screens::groupedTable(this, "table", true)) {
    setObjectName("NewUserViewController");
    zentaro::screens::reloadOnNewWidth(table_, [this] { reloadData(); });
    connect(table_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item, int) {
        if (item->parent() == nullptr) return;
        selectRow(item->parent()->indexOfChild(item));
    });
    keyboard_ = new zentaro::screens::KeyboardInset(table_, [this] {
        if (activeField_ == nullptr || table_->topLevelItemCount() == 0) return;
        if (QTreeWidgetItem *item = table_->topLevelItem(0)->child(activeField_->property("tag").toInt()))
            table_->scrollToItem(item);
    });
}

// The form, with the password the CA issued, goes with the screen: its types' destructors wipe the password.
NewUserViewController::~NewUserViewController() = default;

bool NewUserViewController::isKeyboardVisible() const { return keyboard_->isKeyboardVisible(); }
int NewUserViewController::keyboardTargetHeight() const { return keyboard_->targetHeight(); }
void NewUserViewController::keyboardWillShow(const QRectF &keyboard) { keyboard_->keyboardWillShow(keyboard); }
void NewUserViewController::keyboardWillHide(const QRectF &keyboard) { keyboard_->keyboardWillHide(keyboard); }

void NewUserViewController::setForm(std::shared_ptr<void> form) {
    form_ = std::move(form);
    reloadData();
}

KvCA15UserInfo *NewUserViewController::form15() const {
    auto *form = static_cast<KvCA15UserInfo *>(form_.get());
    // A description without its tag is none.
    if (ca_type != KvCAViewController::kKvCA15 || form == nullptr || form->tag != KvCA15UserInfo::kTag) return nullptr;
    return form;
}

KvCA20UserFields *NewUserViewController::form20() const {
    return ca_type == KvCAViewController::kKvCA20 ? static_cast<KvCA20UserFields *>(form_.get()) : nullptr;
}

int NewUserViewController::rowCount() const {
    if (const KvCA15UserInfo *form = form15()) return static_cast<int>(form->fields.size());
    if (const KvCA20UserFields *form = form20()) return static_cast<int>(form->fields.size());
    return 0;
}

QString NewUserViewController::getCellInfo(int row, int kind) const {
    if (row < 0 || row >= rowCount()) return {};
    if (const KvCA15UserInfo *form = form15()) {
        const KvCA15UserField &field = form->fields[static_cast<size_t>(row)];
        return fromCp1251(kind == 0 ? field.label : field.value);
    }
    const KvCA20UserField &field = form20()->fields[static_cast<size_t>(row)];
    return QString::fromUtf8(kind == 0 ? field.localizedName : field.value);
}

QStringList NewUserViewController::getAllowedValues(int row) const {
    QStringList values;
    if (row < 0 || row >= rowCount()) return values;
    if (const KvCA15UserInfo *form = form15()) {
        for (const std::string &option : form->fields[static_cast<size_t>(row)].options) values << fromCp1251(option);
    } else {
        for (const std::string &value : form20()->fields[static_cast<size_t>(row)].settingsValues)
            values << QString::fromUtf8(value);
    }
    return values;
}

bool NewUserViewController::isChoiceField(int row) const { return !getAllowedValues(row).isEmpty(); }

void NewUserViewController::storeValue(int row, const QString &value) {
    if (row < 0 || row >= rowCount()) return;
    if (KvCA15UserInfo *form = form15()) {
        form->fields[static_cast<size_t>(row)].value = zentaro::screens::toCp1251String(value);
    } else {
        form20()->fields[static_cast<size_t>(row)].value = value.toStdString();
    }
}

void NewUserViewController::reloadData() {
    const bool pad = zentaro::screens::deviceIdiom() == zentaro::screens::DeviceIdiom::tablet;
    const int width = zentaro::screens::groupedCellWidth(table_);
    activeField_ = nullptr;
    table_->clear();
    auto *section = new QTreeWidgetItem(table_);
    section->setFlags(Qt::ItemIsEnabled);
    const auto shownLabel = [this, pad](int row) { return pad ? getCellInfo(row, 0) + ": \t" : QString(); };
    // One column of labels: the fields of the form start at one place.
    int labelColumn = 0;
    for (int row = 0; row < rowCount(); ++row) labelColumn = std::max(labelColumn, cellLabelWidth(shownLabel(row)));
    for (int row = 0; row < rowCount(); ++row) {
        const QString label = getCellInfo(row, 0);
        const bool choice = isChoiceField(row);
        const QRect rect(0, 0, width - (choice ? registration::kDisclosureWidth : 0), registration::kRowHeight);
        QWidget *cell = makeCell(this, rect, true, shownLabel(row), row, getCellInfo(row, 1),
                                 pad ? QString() : "<" + label + ">", labelColumn);
        auto *field = cell->findChild<QLineEdit *>("textField");
        field->installEventFilter(this);
        if (choice) {
            // Filled from its list only.
            field->setReadOnly(true);
            field->setFocusPolicy(Qt::NoFocus);
            auto *withDisclosure = new QWidget;
            auto *layout = new QHBoxLayout(withDisclosure);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            cell->setFixedSize(rect.size());
            layout->addWidget(cell);
            auto *disclosure = new QLabel(withDisclosure);
            disclosure->setObjectName("disclosure");
            disclosure->setPixmap(style()->standardIcon(QStyle::SP_ArrowRight).pixmap(registration::kDisclosureWidth));
            layout->addWidget(disclosure);
            withDisclosure->resize(width, registration::kRowHeight);
            cell = withDisclosure;
        }
        auto *item = new QTreeWidgetItem(section);
        item->setSizeHint(0, QSize(width, registration::kRowHeight));
        table_->setItemWidget(item, 0, cell);
    }
    table_->expandAll();
}

QLineEdit *NewUserViewController::fieldOfRow(int row) const {
    QTreeWidgetItem *section = table_->topLevelItem(0);
    QTreeWidgetItem *item = section != nullptr ? section->child(row) : nullptr;
    QWidget *cell = item != nullptr ? table_->itemWidget(item, 0) : nullptr;
    return cell != nullptr ? cell->findChild<QLineEdit *>("textField") : nullptr;
}

void NewUserViewController::selectRow(int row) {
    if (isChoiceField(row)) QTimer::singleShot(0, this, [this, row] { selectValue(row); });
}

void NewUserViewController::selectValue(int row) {
    const QStringList values = getAllowedValues(row);
    const int answer = ModalSelect::show_select_dialog({}, values);
    if (answer < 1 || answer > values.size()) return;
    if (QLineEdit *field = fieldOfRow(row)) field->setText(values[answer - 1]);
    storeValue(row, values[answer - 1]);
}

bool NewUserViewController::eventFilter(QObject *watched, QEvent *event) {
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (field == nullptr) return false;
    if (event->type() == QEvent::FocusIn && textFieldShouldBeginEditing(field)) textFieldDidBeginEditing(field);
    // A choice field's row is tapped through its field, which covers the row.
    if (event->type() == QEvent::MouseButtonRelease) selectRow(field->property("tag").toInt());
    return false;
}

void NewUserViewController::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) {
        navigation->setRightBarButton(this, KvGetLocalizedString("Register", zentaro::screens::isPortrait()),
                                      [this] { startCreatingMarker(); });
    }
}

bool NewUserViewController::textFieldShouldBeginEditing(QLineEdit *field) const {
    return field != nullptr && !isChoiceField(field->property("tag").toInt());
}

void NewUserViewController::textFieldDidBeginEditing(QLineEdit *field) { activeField_ = field; }

void NewUserViewController::textFieldFinished(QLineEdit *field) {
    // Once per editing: losing the focus afterwards ends nothing more.
    if (field == nullptr || field != activeField_) return;
    textFieldDidEndEditing(field);
    field->clearFocus();
}

void NewUserViewController::textFieldDidEndEditing(QLineEdit *field) {
    activeField_ = nullptr;
    if (field == nullptr) return;
    const int row = field->property("tag").toInt();
    const QString value = field->text();
    storeValue(row, value);
    const KvCA15UserInfo *form = form15();
    if (form == nullptr || value.isEmpty() || row < 0 || row >= rowCount()) return;
    const KvCA15UserField &stored = form->fields[static_cast<size_t>(row)];
    const bool tooLong = stored.maxLength > 0 && static_cast<int64_t>(stored.value.size()) > stored.maxLength;
    const bool notAllowed = !stored.options.empty() && stored.options.count(stored.value) == 0;
    if (!tooLong && !notAllowed) return;
    // The value stays in the form: the check at registration refuses it again.
    ModalAlert::displayMessageOKButton(
        registration::text("Not valid."),
        stored.maxLength >= 1 ? registration::maxLengthText(stored.maxLength) : QString());
}

void NewUserViewController::startCreatingMarker() {
    if (activeField_ != nullptr) textFieldFinished(activeField_);
    zentaro::screens::setNetworkActivityIndicatorVisible(true);
    progress_ = zentaro::screens::progressAlert(this, registration::text("User registration"));
    QTimer::singleShot(zentaro::screens::kProgressDelayMilliseconds, this, &NewUserViewController::createMarker);
}

bool NewUserViewController::firstFailure(QString &title, QString &message) const {
    using registration::text;
    if (const KvCA20UserFields *form = form20()) {
        for (const KvCA20UserField &field : form->fields) {
            // A certificate needs its common name whatever the form says of it.
            if (!field.value.empty() || (field.name != "CN" && !field.prohibitEmpty)) continue;
            title = QString::fromUtf8(field.localizedName);
            message = text("Mandatory field.");
            return true;
        }
        return false;
    }
    const KvCA15UserInfo *form = form15();
    if (form == nullptr) return false;
    for (const KvCA15UserField &field : form->fields) {
        const bool tooLong = field.maxLength > 0 && static_cast<int64_t>(field.value.size()) > field.maxLength;
        const bool missing = field.value.empty() && field.mandatory;
        const bool notAllowed = !field.options.empty() && !field.value.empty() && field.options.count(field.value) == 0;
        if (!tooLong && !missing && !notAllowed) continue;
        title = zentaro::screens::fromCp1251(field.label);
        message = text("Not valid.");
        if (field.maxLength > 0) message += registration::maxLengthText(field.maxLength);
        if (notAllowed) message += text(" Not allowed value.");
        if (field.mandatory) message += text("Mandatory field.");
        return true;
    }
    return false;
}

void NewUserViewController::createMarker() {
    QString title, message;
    if (firstFailure(title, message)) {
        zentaro::screens::setNetworkActivityIndicatorVisible(false);
        zentaro::screens::dismissProgress(progress_);
        ModalAlert::displayMessageOKButton(title, message);
        return;
    }
    CAConnectionData data;
    data.url = zentaro::screens::toCp1251String(UIURL);
    data.verify_server_CN = verify_server_CN;
    data.credentialKind = KvCAViewController::kAuthNone;
    data.caType = ca_type;
    const long result = iOSKvCACommunication::register_user(data, form_.get());
    zentaro::screens::setNetworkActivityIndicatorVisible(false);
    zentaro::screens::dismissProgress(progress_);
    if (result != 0) {
        ModalAlert::alertError("register_user", result);
        return;
    }
    offerCredentials();
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) navigation->popViewController();
}

void NewUserViewController::offerCredentials() {
    using registration::text;
    int status = 0;
    QString token;
    std::string_view issued;
    if (const KvCA15UserInfo *form = form15()) {
        status = form->nextStep;
        token = zentaro::screens::fromCp1251(form->tokenId);
        issued = registration::passwordBytes(form->tokenPassword);
    } else if (const KvCA20UserFields *form = form20()) {
        status = form->regStatus;
        token = QString::fromUtf8(form->token);
        issued = registration::passwordBytes(form->regPassword);
    }
    if (status != registration::kStatusRegistered && status != registration::kStatusUnderSubmission) {
        ModalAlert::displayMessageOKButton(text("Create registration request."),
                                           text("Registration request send. Registration status unknown."));
        return;
    }
    if (issued.empty()) {
        ModalAlert::displayMessageOKButton(text("Create registration request."), text("Error: cant't get password"));
        return;
    }
    // Shown once, in the question, since the user must keep it; it goes into no log.
    QString password = form15() != nullptr ? zentaro::screens::fromCp1251(issued)
                                           : QString::fromUtf8(issued.data(), static_cast<qsizetype>(issued.size()));
    const bool pending = status == registration::kStatusUnderSubmission;
    QString question = registration::fillIn(
        text(pending ? "Request under submission. Contact CA administrator. Token ID: %s Password: %s Do you want "
                       "to use it now?"
                     : "Token ID: %s Password: %s Do you want to use it now?"),
        token, password);
    const bool yes = ModalAlert::ask(text(pending ? "Registration request pending." : "User registered."), question);
    question.fill(u'\0');
    if (yes && cont != nullptr) {
        cont->strTokenID = zentaro::screens::toCp1251String(token);
        cont->strPassword = zentaro::screens::toCp1251(password);
        cont->strThumbprint.clear();
        cont->auth_type = KvCAViewController::kAuthToken;
        cont->reloadData();
    }
    password.fill(u'\0');
}
