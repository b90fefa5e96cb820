#include <zentaro-screens/certview_screen.h>

#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/navigation.h>

#include "ca_follow_on.h"
#include "codepage_text.h"

#include <enroll/ios_kvca_communication.h>

#include <QtCore/QTimer>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtPrintSupport/QPrinterInfo>
#include <QtWidgets/QDialog>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

#include <mutex>

namespace certview_screen {

std::mutex g_pdfLock;
QString g_pdfOutput;

// A CA's page is shown, never acted on: no link is followed or handed to the desktop, and no image, style sheet
// or other resource is fetched, whatever address the page names.
class InertBrowser : public QTextBrowser {
public:
    explicit InertBrowser(QWidget *parent) : QTextBrowser(parent) {
        setOpenLinks(false);
        setOpenExternalLinks(false);
        setReadOnly(true);
        setUndoRedoEnabled(false);
        // The page is fitted to the width: a line holding no blank (a certificate's Base64 in a preformatted
        // block) breaks where the width ends, and nothing lies beside the view.
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        document()->setDefaultStyleSheet("pre { white-space: pre-wrap; }");
    }

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

}  // namespace certview_screen

namespace cv = certview_screen;

KrvCertviewViewController::KrvCertviewViewController(QWidget *parent)
    : QWidget(parent), certview_(new cv::InertBrowser(this)) {
    setObjectName("KrvCertviewViewController");
    certview_->setObjectName("certview");
    auto *toolbar = new QToolBar(this);
    toolbar->setObjectName("toolbar");
    // Titled before the toolbar lays its buttons out, which it does not redo for a later title.
    const bool portrait = zentaro::screens::isPortrait();
    printButton_ = toolbar->addAction(KvGetLocalizedString("Print", portrait), this,
                                      &KrvCertviewViewController::startPrintingCertificate);
    printButton_->setObjectName("printButton");
    requestButton_ = toolbar->addAction(KvGetLocalizedString("View request", portrait), this,
                                        &KrvCertviewViewController::startShowingRequest);
    requestButton_->setObjectName("requestButton");
    installButton_ = toolbar->addAction(KvGetLocalizedString("Install", portrait), this,
                                        &KrvCertviewViewController::startInstallingCertificate);
    installButton_->setObjectName("installButton");
    for (QAction *action : toolbar->actions()) toolbar->widgetForAction(action)->setObjectName(action->objectName());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(certview_);
    layout->addWidget(toolbar);
}

KrvCertviewViewController::~KrvCertviewViewController() = default;

void KrvCertviewViewController::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The properties are set after construction: the screen takes them when it first shows.
    if (!loaded_) viewDidLoad();
}

void KrvCertviewViewController::viewDidLoad() {
    loaded_ = true;
    // A page the CA did not send leaves nothing to print, and the empty view says so.
    printButton_->setEnabled(!HTMLData.isEmpty());
    requestButton_->setEnabled(!is_request);
    installButton_->setEnabled(!is_request);
    certview_->setPlaceholderText(HTMLData.isEmpty() ? KvSimpleLocalizedString("The CA sent no page to show")
                                                     : QString());
    certview_->setHtml(HTMLData);
}

void KrvCertviewViewController::setPdfOutputForTesting(const QString &path) {
    const std::lock_guard<std::mutex> lock(cv::g_pdfLock);
    cv::g_pdfOutput = path;
}

void KrvCertviewViewController::startPrintingCertificate() { printCertificate(); }

void KrvCertviewViewController::startInstallingCertificate() {
    zentaro::screens::setNetworkActivityIndicatorVisible(true);
    QDialog *alert = zentaro::screens::progressAlert(this, KvSimpleLocalizedString("Installing certificate"));
    QTimer::singleShot(zentaro::screens::kProgressDelayMilliseconds, this,
                       [this, alert] { installCertificate(alert); });
}

void KrvCertviewViewController::startShowingRequest() {
    zentaro::screens::setNetworkActivityIndicatorVisible(true);
    QDialog *alert = zentaro::screens::progressAlert(this, KvSimpleLocalizedString("Getting request"));
    QTimer::singleShot(zentaro::screens::kProgressDelayMilliseconds, this, [this, alert] { showRequest(alert); });
}

void KrvCertviewViewController::printCertificate() {
    QString pdf;
    {
        const std::lock_guard<std::mutex> lock(cv::g_pdfLock);
        pdf = cv::g_pdfOutput;
    }
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName("KvCA User cert");
    printer.setDuplex(QPrinter::DuplexLongSide);
    if (!pdf.isEmpty()) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
    } else {
        if (QPrinterInfo::availablePrinters().isEmpty()) {
            syslog(LOG_INFO, "Couldn't get shared UIPrintInteractionController!");
            return;
        }
        QPrintDialog dialog(&printer, this);
        dialog.setOption(QAbstractPrintDialog::PrintPageRange, true);
        if (dialog.exec() != QDialog::Accepted) return;
    }
    certview_->print(&printer);
    if (printer.printerState() == QPrinter::Error)
        syslog(LOG_ERR, "FAILED! due to error in domain QPrinter with error code %u",
               static_cast<unsigned>(printer.printerState()));
}

void KrvCertviewViewController::installCertificate(QDialog *alert) {
    const CAConnectionData data =
        zentaro::screens::connectionRecord(UIURL, verify_server_CN, ca_type, thumbprint, tokenID, password.get());
    const long result = iOSKvCACommunication::get_and_install_cert(data, zentaro::screens::toCp1251String(reqID));
    zentaro::screens::setNetworkActivityIndicatorVisible(false);
    zentaro::screens::dismissProgress(alert);
    if (result != 0) {
        ModalAlert::alertError("get_and_install_cert", result);
        return;
    }
    ModalAlert::displayMessageOKButton(KvSimpleLocalizedString("Certificate was installed"), {});
    syslog(LOG_INFO, "get_and_install_cert OK. ");
}

void KrvCertviewViewController::showRequest(QDialog *alert) {
    auto *view = new KrvCertviewViewController;
    view->is_request = true;
    if (request_html_.empty()) {
        const CAConnectionData data =
            zentaro::screens::connectionRecord(UIURL, verify_server_CN, ca_type, thumbprint, tokenID, password.get());
        // A failed fetch shows what the facade left: an empty page.
        iOSKvCACommunication::get_cert_html(data, zentaro::screens::toCp1251String(reqID), true, request_html_);
    }
    view->HTMLData = zentaro::screens::pageText(request_html_, ca_type);
    zentaro::screens::setNetworkActivityIndicatorVisible(false);
    zentaro::screens::dismissProgress(alert);
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) {
        navigation->pushViewController(view);
    } else {
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
    }
}
