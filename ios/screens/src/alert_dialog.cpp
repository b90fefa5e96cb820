#include "alert_dialog.h"

#include <zentaro-screens/helpers.h>

#include <QtCore/QEventLoop>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

namespace zentaro::screens {

AlertDialog::AlertDialog(const QString &className, const QString &title, const QString &message)
    : body_(new QVBoxLayout(this)) {
    setObjectName(className);
    setWindowTitle(title);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName("title");
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    titleLabel->setAlignment(Qt::AlignCenter);
    body_->addWidget(titleLabel);
    auto *messageLabel = new QLabel(message, this);
    messageLabel->setObjectName("message");
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setVisible(!message.isEmpty());
    body_->addWidget(messageLabel);
}

QLineEdit *AlertDialog::addField(const QString &name, bool secure, const QString &placeholder) {
    auto *field = new QLineEdit(this);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    if (secure) field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet("background: white");
    body_->addWidget(field);
    return field;
}

QCheckBox *AlertDialog::addSwitch(bool enabled) {
    auto *box = new QCheckBox(this);
    box->setObjectName("savePassword");
    box->setEnabled(enabled);
    auto *row = new QHBoxLayout;
    auto *label = new QLabel(KvSimpleLocalizedString("Remember"), this);
    label->setObjectName("rememberLabel");
    row->addWidget(label);
    row->addStretch();
    row->addWidget(box);
    body_->addLayout(row);
    return box;
}

void AlertDialog::addButtons(const QString &first, const QString &second, bool affirmativeFirst) {
    auto *row = new QHBoxLayout;
    for (const QString &text : {first, second}) {
        if (text.isNull()) continue;
        auto *button = new QPushButton(text, this);
        button->setObjectName(QStringLiteral("button%1").arg(buttons_.size()));
        button->setAutoDefault(false);
        buttons_.append(button);
        if (affirmativeFirst)
            row->insertWidget(0, button);
        else
            row->addWidget(button);
    }
    body_->addLayout(row);
}

int AlertDialog::wait() {
    int index = 0;
    QEventLoop loop;
    for (int i = 0; i < buttons_.size(); ++i) {
        connect(buttons_[i], &QPushButton::clicked, &loop, [&index, &loop, i] {
            index = i;
            loop.quit();
        });
    }
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    loop.exec();
    hide();
    return index;
}

QString AlertDialog::takeText(QLineEdit *field) {
    QString text = field->text();
    field->clear();
    return text;
}

}  // namespace zentaro::screens
