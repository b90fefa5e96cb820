#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>

#include "alert_dialog.h"
#include "gui_thread.h"

#include <winapi/errors.h>

#include <syslog.h>

#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

using zentaro::screens::AlertDialog;

namespace {

QString localized(const char *key) { return KvSimpleLocalizedString(key); }

// How often a box that may close by itself looks whether it should.
constexpr int kClosingPollMilliseconds = 50;

void showNonBlocking(const QString &title, const QString &message, const QString &button) {
    auto *alert = new AlertDialog("CustomAlertController", title, message);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowFlag(Qt::WindowStaysOnTopHint);
    alert->addButtons(button, QString());
    QObject::connect(alert->findChild<QPushButton *>("button0"), &QPushButton::clicked, alert, &QWidget::close);
    alert->show();
    alert->raise();
}

int query(const QString &title, const QString &message, const QString &button1, const QString &button2,
          bool affirmativeFirst) {
    int index = 0;
    zentaro::screens::runOnGuiThread([&] {
        AlertDialog alert("ModalAlert", title, message);
        alert.addButtons(button1, button2, affirmativeFirst);
        index = alert.wait();
    });
    return index;
}

}  // namespace

int ModalAlert::queryWith(const QString &title, const QString &message, const QString &button1,
                          const QString &button2) {
    return query(title, message, button1, button2, false);
}

bool ModalAlert::ask(const QString &title, const QString &message) {
    return query(title, message, localized("Yes"), localized("No"), true) == 0;
}

bool ModalAlert::displayMessage(const QString &title, const QString &message) {
    return queryWith(title, message, localized("Cancel"), localized("OK")) == 1;
}

int ModalAlert::displayClosingMessage(const QString &title, const QString &message,
                                      const std::function<bool()> &closed) {
    int answer = 0;
    zentaro::screens::runOnGuiThread([&] {
        AlertDialog alert("ModalAlert", title, message);
        alert.addButtons(localized("Cancel"), localized("OK"));
        bool byItself = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &alert, [&] {
            if (!closed()) return;
            byItself = true;
            alert.done(0);
        });
        poll.start(kClosingPollMilliseconds);
        const int index = alert.wait();
        answer = byItself ? kClosedByItself : index;
    });
    return answer;
}

void ModalAlert::displayMessageOKButton(const QString &title, const QString &message) {
    displayMessageNonBlocking(title, message, QStringLiteral("OK"));
}

void ModalAlert::displayMessageNonBlocking(const QString &title, const QString &message, const QString &button) {
    zentaro::screens::postToGuiThread([title, message, button] { showNonBlocking(title, message, button); });
}

int ModalAlert::queryWithFieldsUseDouble(const QString &title, const QString &message, const QString &button1,
                                         const QString &button2, QString *out1, QString *out2) {
    return queryWithFieldsUseDouble(title, message, button1, button2, out1, false, out2, false);
}

int ModalAlert::queryWithFieldsUseDouble(const QString &title, const QString &message, const QString &button1,
                                         const QString &button2, QString *out1, bool secure1, QString *out2,
                                         bool secure2) {
    const bool placeholders = secure1 && secure2;
    AlertDialog alert("ModalAlert", title, message);
    QLineEdit *first = alert.addField("out1", secure1, placeholders ? "<password>" : QString());
    QLineEdit *second = alert.addField("out2", secure2, placeholders ? "<confirmation>" : QString());
    alert.addButtons(button1, button2);
    first->setFocus();
    const int index = alert.wait();
    QString text1 = AlertDialog::takeText(first);
    QString text2 = AlertDialog::takeText(second);
    if (out1 != nullptr) *out1 = std::move(text1);
    if (out2 != nullptr) *out2 = std::move(text2);
    return index;
}

int ModalAlert::queryTwoFields(const QString &title, const QString &message, QString *out1, bool secure1, QString *out2,
                               bool secure2) {
    return queryWithFieldsUseDouble(title, message, localized("Cancel"), localized("OK"), out1, secure1, out2, secure2);
}

int ModalAlert::queryWithFields(const QString &title, const QString &message, const QString &button1,
                                const QString &button2, QString *out1) {
    return queryWithFields(title, message, button1, button2, out1, false, false, false, nullptr);
}

int ModalAlert::queryWithFields(const QString &title, const QString &message, const QString &button1,
                                const QString &button2, QString *out1, bool secure) {
    return queryWithFields(title, message, button1, button2, out1, secure, false, false, nullptr);
}

int ModalAlert::queryWithFields(const QString &title, const QString &message, const QString &button1,
                                const QString &button2, QString *out1, bool secure, bool isSwitch, bool enableCB,
                                bool *savePassword) {
    AlertDialog alert("ModalAlert", title, message);
    QCheckBox *remember = isSwitch ? alert.addSwitch(enableCB) : nullptr;
    QLineEdit *field = alert.addField("out1", secure);
    alert.addButtons(button1, button2);
    field->setFocus();
    const int index = alert.wait();
    QString text = AlertDialog::takeText(field);
    if (out1 != nullptr) *out1 = std::move(text);
    if (remember != nullptr && remember->isChecked() && savePassword != nullptr) *savePassword = true;
    return index;
}

int ModalAlert::queryField(const QString &title, const QString &message, QString *out1, bool secure) {
    return queryField(title, message, out1, secure, false, false, nullptr);
}

int ModalAlert::queryField(const QString &title, const QString &message, QString *out1, bool secure, bool isSwitch,
                           bool enableCB, bool *savePassword) {
    return queryWithFields(title, message, localized("Cancel"), localized("OK"), out1, secure, isSwitch, enableCB,
                           savePassword);
}

void ModalAlert::alertError(const QString &operation, long code) {
    QString title = localized("%@ failed. Error: %@");
    const qsizetype first = title.indexOf(QLatin1String("%@"));
    if (first >= 0) title.replace(first, 2, operation);
    const qsizetype second = title.indexOf(QLatin1String("%@"), first < 0 ? 0 : first + operation.size());
    if (second >= 0) title.replace(second, 2, KvSimpleLocalizedString(QByteArray::number(qint64(code)).constData()));
    displayMessageOKButton(title, QString());
    // The system log of the engine's side (the SDK's unified log is not in libzentaro.so).
    syslog(LOG_ERR, "%s", QStringLiteral("%1 failed. Error %2.\n").arg(operation).arg(code).toUtf8().constData());
}

int64_t FKCModalAlert::queryWithFields(const QString &title, const QString &message, const QString &button1,
                                       const QString &button2, void * /*ctx*/, void * /*fkcInfo*/, bool secure) {
    AlertDialog alert("FKCModalAlert", title, message);
    QLineEdit *field = alert.addField("out1", secure);
    alert.addButtons(button1, button2);
    field->setFocus();
    alert.wait();
    field->clear();
    return SCARD_W_CANCELLED_BY_USER;
}

int64_t FKCModalAlert::queryWithFields(const QString &title, const QString &message, const QString &button1,
                                       const QString &button2, void *ctx, void *fkcInfo) {
    return queryWithFields(title, message, button1, button2, ctx, fkcInfo, false);
}

int64_t FKCModalAlert::queryField(const QString &title, const QString &message, void *ctx, void *fkcInfo, bool secure) {
    return queryWithFields(title, message, localized("Cancel"), localized("OK"), ctx, fkcInfo, secure);
}
