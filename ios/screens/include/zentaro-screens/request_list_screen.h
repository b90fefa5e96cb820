// The request list: the requests the user made at a vendor CA, one row each (identifier, dates sent and
// approved, comment, status). A tap fetches the HTML view of the issued certificate (status "Завершен") or of
// the request and opens the certificate view with it, also when the fetch failed. GUI thread only: the facade
// call blocks it behind a progress alert put up first.
#pragma once

#include <winapi/export.h>

#include <secmem/secmem.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>

class QDialog;
class QListWidget;

namespace zentaro::screens {
struct FollowOnScreen;
}

class ZT_EXPORT RequestSelectionViewController : public QWidget {
public:
    explicit RequestSelectionViewController(QWidget *parent = nullptr);
    ~RequestSelectionViewController() override;
    // The screen with the state the CA screen prepared.
    static RequestSelectionViewController *fromPrepared(const zentaro::screens::FollowOnScreen &prepared);

    QListWidget *table() const { return table_; }
    QWidget *header() const { return header_; }
    // Index for index; the number of rows is the count of ID.
    QStringList ID, sent_date, approval_date, comment, status;
    QString UIURL;
    QString tokenID;
    std::shared_ptr<const zt::SecretBytes> password;  // Windows-1251
    QString thumbprint;
    bool verify_server_CN = true;
    uint64_t ca_type = 0;

    // Rebuilds the rows from the arrays.
    void reloadData();
    // The row the user tapped: -1 when none.
    int selectedRow() const { return selectedRow_; }
    void selectRow(int row);
    // Fetches the selected row's view and pushes the certificate view; takes the progress alert away first.
    void getCertHTML(QDialog *alert = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Places the columns of the header and of every row within the screen's width.
    void layoutColumns();

    QWidget *header_;
    QListWidget *table_;
    int selectedRow_ = -1;
};
