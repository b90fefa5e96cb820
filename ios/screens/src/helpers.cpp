#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>

#include "codepage_text.h"
#include "gui_thread.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QFontMetrics>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace zentaro::screens {
namespace {
std::atomic<DeviceIdiom> g_idiom{DeviceIdiom::tablet};
}  // namespace

void setDeviceIdiom(DeviceIdiom idiom) { g_idiom = idiom; }
DeviceIdiom deviceIdiom() { return g_idiom; }

bool isPortrait() {
    QRect area;
    if (const QWidget *window = QApplication::activeWindow())
        area = window->window()->geometry();
    else if (const QScreen *screen = QGuiApplication::primaryScreen())
        area = screen->geometry();
    return area.height() >= area.width();
}

}  // namespace zentaro::screens

QString KvSimpleLocalizedString(const char *key) { return QCoreApplication::translate("Kv_Localizable", key); }

QString KvGetLocalizedString(const char *key, bool portrait) {
    if (zentaro::screens::deviceIdiom() == zentaro::screens::DeviceIdiom::phone && portrait)
        return QCoreApplication::translate("Kv_Short", key);
    return KvSimpleLocalizedString(key);
}

double groupedCellMarginWithTableWidth(double width) {
    if (width <= 20) return width - 10;
    if (width < 400) return 10;
    return std::max(31.0, std::trunc(std::min(width * 0.06, 45.0)));
}

QLineEdit *makeTextField(const QString &text, const QString &placeholder) {
    auto *field = new QLineEdit(text);
    field->setPlaceholderText(placeholder);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, QColor(56, 84, 135));
    field->setPalette(palette);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return field;
}

int cellLabelWidth(const QString &label) { return QFontMetrics(QApplication::font("QLabel")).horizontalAdvance(label); }

QWidget *makeCell(QObject *target, const QRect &rect, bool grouped, const QString &label, int tag, const QString &text,
                  const QString &placeholder, int labelColumn) {
    auto *cell = new QWidget;
    cell->resize(rect.size());
    auto *textLabel = new QLabel(label, cell);
    textLabel->setObjectName("textLabel");
    textLabel->setTextFormat(Qt::PlainText);
    const int labelWidth = std::max(cellLabelWidth(label), labelColumn);
    const int margin = grouped ? static_cast<int>(groupedCellMarginWithTableWidth(rect.width())) : 0;
    textLabel->setGeometry(margin + 10, 0, labelWidth, rect.height());
    QLineEdit *field = makeTextField(text, placeholder);
    field->setParent(cell);
    field->setObjectName("textField");
    if (label.isEmpty()) field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setProperty("tag", tag);
    field->setGeometry(rect.x() + labelWidth + 10 + margin, 8, rect.width() - 20 - labelWidth - 2 * margin, 30);
    if (target != nullptr) {
        QObject::connect(field, &QLineEdit::editingFinished, target, [target, field] {
            QMetaObject::invokeMethod(target, "textFieldFinished", Q_ARG(QLineEdit *, field));
        });
    }
    return cell;
}

void setSelectionColor(QWidget *cell) {
    QPalette palette = cell->palette();
    palette.setColor(QPalette::Highlight, QColor::fromHsvF(7.0f / 12.0f, 0.7f, 0.6f, 1.0f));
    cell->setPalette(palette);
}

namespace {
QString text1251(const char *text) { return zentaro::screens::fromCp1251(text == nullptr ? "" : text); }
}  // namespace

int ios_verify_root_cert_thumbprint(const char *thumbprint) {
    bool yes = false;
    zentaro::screens::runOnGuiThread([&] {
        yes = ModalAlert::ask(KvSimpleLocalizedString("Installing root certificate"),
                              KvSimpleLocalizedString("Do you want to add certificate to root store? Thumbprint: ") +
                                  text1251(thumbprint));
    });
    return yes ? 1 : 0;
}

bool show_for_check_ca_thumbprint(const char *first, const char *second) {
    bool yes = false;
    zentaro::screens::runOnGuiThread([&] { yes = ModalAlert::ask("Krv CSP", text1251(first) + text1251(second)); });
    return yes;
}

bool ask_credential(const char *prompt, zt::SecretBytes &out) {
    int index = 0;
    zentaro::screens::runOnGuiThread([&] {
        QString entered;
        index = ModalAlert::queryField("Krv CSP", text1251(prompt), &entered, true);
        out = zentaro::screens::toCp1251(entered);
        entered.fill(QChar(0));
    });
    return index == 1;
}
