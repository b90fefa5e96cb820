// The new user's registration form at a vendor CA: one row per field of the form description the CA handed
// out, values typed or chosen from the field's list, checked, and sent; the token ID and password the CA issues
// are offered to the CA screen as its credentials. GUI thread only: the registration blocks it behind a
// progress alert put up first.
#pragma once

#include <winapi/export.h>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>

class KvCAViewController;
struct KvCA15UserInfo;
struct KvCA20UserFields;
class QTreeWidget;
class QTreeWidgetItem;

namespace zentaro::screens {
class KeyboardInset;
}

class ZT_EXPORT NewUserViewController : public QWidget {
    Q_OBJECT
public:
    explicit NewUserViewController(QWidget *parent = nullptr);
    ~NewUserViewController() override;

    QTreeWidget *table() const { return table_; }
    QLineEdit *activeField() const { return activeField_; }
    bool isKeyboardVisible() const;

    QString UIURL;
    // The CA screen that opened the form: a received token ID and password go there.
    QPointer<KvCAViewController> cont;
    uint64_t ca_type = 0;
    bool verify_server_CN = true;

    // The form description: a KvCA15UserInfo for CA 1.5, a KvCA20UserFields for CA 2.0. The screen keeps it
    // (shared with nobody once the screen holds it) and destroys it, its password wiped, when it goes.
    void setForm(std::shared_ptr<void> form);
    void *ui() const { return form_.get(); }

    // Rebuilds the table from the form.
    void reloadData();
    int rowCount() const;
    // Kind 0 the field's label, 1 its value.
    QString getCellInfo(int row, int kind) const;
    QStringList getAllowedValues(int row) const;
    bool isChoiceField(int row) const;
    // The row's field in the table.
    QLineEdit *fieldOfRow(int row) const;
    void selectRow(int row);
    void selectValue(int row);

    void startCreatingMarker();
    void createMarker();

    void keyboardWillShow(const QRectF &keyboard);
    void keyboardWillHide(const QRectF &keyboard);
    // The height the keyboard adjustment brings the table to; -1 before any.
    int keyboardTargetHeight() const;

    bool textFieldShouldBeginEditing(QLineEdit *field) const;
    void textFieldDidBeginEditing(QLineEdit *field);

public slots:
    void textFieldFinished(QLineEdit *field);
    void textFieldDidEndEditing(QLineEdit *field);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The form of that version; null when the screen holds none of it (a CA 1.5 form without its tag).
    KvCA15UserInfo *form15() const;
    KvCA20UserFields *form20() const;
    // A value written into the form in the form's code page.
    void storeValue(int row, const QString &text);
    // The first failing field's title and message; false when every field passes.
    bool firstFailure(QString &title, QString &message) const;
    void offerCredentials();

    QTreeWidget *table_;
    QPointer<QLineEdit> activeField_;
    std::shared_ptr<void> form_;
    QPointer<QDialog> progress_;
    zentaro::screens::KeyboardInset *keyboard_;
};
