// The certificate view: the HTML a CA rendered of an issued certificate or of a request, shown inert (no link
// followed, nothing opened outside, no resource loaded), with the toolbar's "Print", "View request" and
// "Install". A view of a request can only print. GUI thread only: the facade calls block it behind a progress
// alert put up first.
#pragma once

#include <winapi/export.h>

#include <secmem/secmem.h>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QDialog;
class QTextBrowser;

class ZT_EXPORT KrvCertviewViewController : public QWidget {
public:
    explicit KrvCertviewViewController(QWidget *parent = nullptr);
    ~KrvCertviewViewController() override;

    // Set by the opening screen before the screen shows.
    QString UIURL;
    uint64_t ca_type = 0;
    bool verify_server_CN = true;
    QString thumbprint;
    QString tokenID;
    std::shared_ptr<const zt::SecretBytes> password;  // Windows-1251
    QString reqID;
    QString HTMLData;
    bool is_request = false;

    QTextBrowser *certview() const { return certview_; }
    QAction *printButton() const { return printButton_; }
    QAction *requestButton() const { return requestButton_; }
    QAction *installButton() const { return installButton_; }
    // The request's page as the CA gave it, fetched once for the life of this screen.
    const std::string &requestHtml() const { return request_html_; }

    // Shows the properties: the buttons' states and the page (once, when the screen first shows).
    void viewDidLoad();
    void startPrintingCertificate();
    void startInstallingCertificate();
    void startShowingRequest();
    void printCertificate();
    void installCertificate(QDialog *alert = nullptr);
    void showRequest(QDialog *alert = nullptr);

    // Where printing writes a PDF in place of asking for a printer; empty (the default) to ask.
    static void setPdfOutputForTesting(const QString &path);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QTextBrowser *certview_;
    QAction *printButton_;
    QAction *requestButton_;
    QAction *installButton_;
    std::string request_html_;
    bool loaded_ = false;
};
