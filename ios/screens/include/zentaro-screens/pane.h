// The control pane: the engine's maintenance screen that a host opens in its navigation stack. It shows the
// engine's name and version and lists its actions: the CA screens, deleting keys and certificates, installing
// the certificates kept in key containers, deleting saved passwords, downloading a certificate or CRL, and
// leaving the pane. Every action asks first and reports at its end. GUI thread only.
#pragma once

#include <winapi/crypt.h>
#include <winapi/export.h>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QLabel;
class QTableWidget;

// How a screen asks its owner to take it away.
class ZT_EXPORT ModalViewControllerDelegate {
public:
    virtual ~ModalViewControllerDelegate();
    virtual void didDismissModalView() = 0;
};

class ZT_EXPORT PaneViewController : public QWidget, public ModalViewControllerDelegate {
public:
    explicit PaneViewController(bool needExitButton = true, QWidget *parent = nullptr);

    // Not owned.
    ModalViewControllerDelegate *delegate() const { return delegate_; }
    void setDelegate(ModalViewControllerDelegate *delegate) { delegate_ = delegate; }
    QTableWidget *tableView() const { return tableView_; }
    QLabel *label() const { return label_; }

    // "2.3.417": version "2.3", build "417"; false with fewer than two full stops. Windows-1251 text.
    static bool parseVersion(const char *release, QString *version, QString *build);

    // The key's certificate, linked to its container, into the user's "MY" store.
    static bool absorbKey(HCRYPTKEY key, DWORD keySpec, DWORD providerType, const char *providerName,
                          const char *containerName);
    // Both keys of the container (of type 75 whatever the type given); the exchange key first.
    static bool absorbCont(DWORD providerType, const char *providerName, const char *containerName);
    // CRLs into the user's "CA", then certificates into "Root", counted: 0 or the first failing add's code.
    static DWORD processPKCS7Certificate(HCERTSTORE store, int *certificates, int *crls);
    // A certificate into "Root" or a CRL into "CA": 0, or the code of the failed decoding.
    static DWORD processSingleCertificateOrCRL(const BYTE *encoded, DWORD length, int *certificates, int *crls);

    // The rows' actions.
    void getCertificate();
    void deleteContainers();
    void installCerts();
    void deletePasswords();
    void downloadAndInstallCRLOrCertificate();
    void exit();

    // Takes away the screen the pane presented.
    void didDismissModalView() override;

private:
    ModalViewControllerDelegate *delegate_ = nullptr;
    bool needExitButton_;
    QTableWidget *tableView_;
    QLabel *label_;
};
