// The dialog behind every alert: a title, a message, optional fields and switch, and one or two buttons in
// their order (index 0 the first, cancelling button). Widgets carry the names the tests find them by.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QDialog>

class QCheckBox;
class QLineEdit;
class QVBoxLayout;

namespace zentaro::screens {

class AlertDialog : public QDialog {
public:
    AlertDialog(const QString &className, const QString &title, const QString &message);

    QLineEdit *addField(const QString &name, bool secure, const QString &placeholder = {});
    QCheckBox *addSwitch(bool enabled);
    // The buttons in index order; affirmativeFirst marks a question whose first button says yes, which is put on the
    // right like the confirming button of every other question, so that a yes never moves between two questions.
    void addButtons(const QString &first, const QString &second, bool affirmativeFirst = false);

    // Shows the dialog and waits in a nested event loop for a button: its index, or 0 when the window was closed.
    int wait();
    // Hands over the field's text and clears the field, so that a secret stays in the widget no longer.
    static QString takeText(QLineEdit *field);

private:
    QVBoxLayout *body_;
    QList<QPushButton *> buttons_;
};

}  // namespace zentaro::screens
