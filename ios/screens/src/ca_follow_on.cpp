#include "ca_follow_on.h"

#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_select.h>

#include "codepage_text.h"

#include <bridge/maintenance.h>
#include <enroll/ios_kvca_communication.h>
#include <winapi/crypt.h>

#include <QtCore/QEvent>
#include <QtCore/QScopedValueRollback>
#include <QtCore/QTimer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <vector>

namespace zentaro::screens {

namespace {
const int32_t kOfferedProviderTypes[] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};
}  // namespace

QTreeWidget *groupedTable(QWidget *screen, const char *name, bool keyboardRoom) {
    auto *table = new QTreeWidget(screen);
    table->setObjectName(name);
    table->setHeaderHidden(true);
    table->setRootIsDecorated(false);
    table->setItemsExpandable(false);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setColumnCount(1);
    setSelectionColor(table);
    auto *layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table, keyboardRoom ? 1 : 0);
    if (keyboardRoom) layout->addStretch(0);
    return table;
}

int groupedCellWidth(const QTreeWidget *table) {
    return std::max(table->viewport()->width() - table->indentation(), 300);
}

QWidget *switchCell(QWidget *control, int cellWidth) {
    auto *cell = new QWidget;
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, static_cast<int>(groupedCellMarginWithTableWidth(cellWidth)), 0);
    layout->addWidget(control);
    return cell;
}

namespace {

class WidthFollower : public QObject {
public:
    WidthFollower(QTreeWidget *table, std::function<void()> reload)
        : QObject(table), table_(table), reload_(std::move(reload)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Resize) follow();
        // A scroll bar that comes or goes narrows or widens the view as the table lays itself out next.
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            QTimer::singleShot(0, this, [this] { follow(); });
        return QObject::eventFilter(watched, event);
    }

private:
    void follow() {
        const int width = table_->viewport()->width();
        if (width == width_) return;
        width_ = width;
        if (reloading_) {
            QTimer::singleShot(0, this, [this] { follow(); });
            return;
        }
        {
            const QScopedValueRollback<bool> reloading(reloading_, true);
            reload_();
        }
        // New rows may take a scroll bar away or bring one, which changes the view's width once the table lays
        // itself out, not always with a resize of its own: looked at once more then.
        QTimer::singleShot(0, this, [this] { follow(); });
    }

    QTreeWidget *table_;
    std::function<void()> reload_;
    int width_ = -1;
    bool reloading_ = false;
};

}  // namespace

void reloadOnNewWidth(QTreeWidget *table, std::function<void()> reload) {
    auto *follower = new WidthFollower(table, std::move(reload));
    table->viewport()->installEventFilter(follower);
    table->verticalScrollBar()->installEventFilter(follower);
}

QDialog *progressAlert(QWidget *over, const QString &message) {
    auto *alert = new QDialog(over != nullptr ? over->window() : nullptr);
    alert->setObjectName("progressAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(alert);
    auto *label = new QLabel(message, alert);
    label->setObjectName("message");
    layout->addWidget(label);
    alert->show();
    return alert;
}

void dismissProgress(QDialog *alert) {
    if (alert != nullptr) alert->close();
}

CAConnectionData connectionRecord(const QString &url, bool verifyServerName, uint64_t caType, const QString &thumbprint,
                                  const QString &tokenID, const zt::SecretBytes *password) {
    CAConnectionData data;
    data.url = toCp1251String(url);
    data.verify_server_CN = verifyServerName;
    data.caType = caType;
    if (!thumbprint.isEmpty()) {
        data.credentialKind = KvCAViewController::kAuthCertificate;
        data.thumbprint = toCp1251String(thumbprint);
    } else if (!tokenID.isEmpty()) {
        data.credentialKind = KvCAViewController::kAuthToken;
        data.tokenID = toCp1251String(tokenID);
        if (password != nullptr)
            data.caPassword.assign(reinterpret_cast<const char *>(password->data()), password->size());
    }
    return data;
}

QString pageText(const std::string &bytes, uint64_t caType) {
    if (caType != KvCAViewController::kKvCA15 && caType != KvCAViewController::kKvCA20) return {};
    return fromCp1251(bytes);
}

QString providerRowText(const std::string &chosen, bool portrait) {
    if (!chosen.empty()) return QString::fromLocal8Bit(chosen);
    std::string name;
    if (crypt_get_default_provider(name, PROV_GOST_2001_DH) == 1) return QString::fromLocal8Bit(name);
    return KvGetLocalizedString("press to select provider type", portrait);
}

bool chooseProviderType(int32_t &type, std::string &name) {
    QStringList names;
    std::vector<int32_t> types;
    for (const int32_t offered : kOfferedProviderTypes) {
        std::string found;
        if (crypt_get_default_provider(found, static_cast<uint32_t>(offered)) != 1) continue;
        names << QString::fromLocal8Bit(found);
        types.push_back(offered);
    }
    const int answer = ModalSelect::show_select_dialog(KvSimpleLocalizedString("Select provider type"), names);
    if (answer >= 1 && answer <= static_cast<int>(types.size())) type = types[answer - 1];
    std::string found;
    if (crypt_get_default_provider(found, static_cast<uint32_t>(type)) != 1) return false;
    name = found;
    return true;
}

}  // namespace zentaro::screens
