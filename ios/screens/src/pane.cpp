#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/navigation.h>
#include <zentaro-screens/pane.h>

#include "codepage_text.h"

#include <bridge/maintenance.h>
#include <http/url_retriever.h>
#include <support/registry.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

#include <QtCore/QTimer>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using zentaro::screens::fromCp1251;

namespace {

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The pane works on the GOST R 34.10-2001 provider type's containers.
constexpr DWORD kPaneProviderType = PROV_GOST_2001_DH;
// The container enumeration's flag for unique names.
constexpr DWORD kUniqueNames = 8;
constexpr unsigned kDownloadTimeoutMilliseconds = 60000;
constexpr int64_t kHttpOk = 200;

// A report: a non-blocking alert with one "Ok".
void report(const QString &title, const QString &message) {
    ModalAlert::displayMessageNonBlocking(title, message, QStringLiteral("Ok"));
}

// The text with its "%d" placeholders replaced in order; a translation is never used as a format.
QString withNumbers(QString text, std::initializer_list<long long> numbers) {
    qsizetype from = 0;
    for (const long long number : numbers) {
        const qsizetype at = text.indexOf(QLatin1String("%d"), from);
        if (at < 0) break;
        const QString digits = QString::number(number);
        text.replace(at, 2, digits);
        from = at + digits.size();
    }
    return text;
}

// A verify-only context of the pane's type on the default provider, whose name goes to provider.
bool acquireDefault(zt::capi::OwnedProvider &context, std::string &provider) {
    return get_default_provider(provider) == 0 &&
           CryptAcquireContextA(context.out(), nullptr, provider.c_str(), kPaneProviderType, CRYPT_VERIFYCONTEXT);
}

struct Row {
    const char *title;
    void (PaneViewController::*action)();
};
const Row kRows[] = {
    {"Interact with CA", &PaneViewController::getCertificate},
    {"Delete keys and certificates", &PaneViewController::deleteContainers},
    {"Install certificates", &PaneViewController::installCerts},
    {"Delete saved passwords", &PaneViewController::deletePasswords},
    {"Download and install CRL or certificate", &PaneViewController::downloadAndInstallCRLOrCertificate},
    {"Exit", &PaneViewController::exit},
};

}  // namespace

ModalViewControllerDelegate::~ModalViewControllerDelegate() = default;

PaneViewController::PaneViewController(bool needExitButton, QWidget *parent)
    : QWidget(parent), needExitButton_(needExitButton), tableView_(new QTableWidget(this)), label_(new QLabel(this)) {
    setObjectName("PaneViewController");
    tableView_->setObjectName("tableView");
    label_->setObjectName("label");
    label_->setAlignment(Qt::AlignCenter);
    label_->setTextFormat(Qt::PlainText);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(tableView_, 1);

    const bool portrait = zentaro::screens::isPortrait();
    QString title = KvGetLocalizedString("Korvel CSP", portrait);
    DWORD length = 0;
    if (support_registry_get_string("\\config\\Parameters\\Release", &length, nullptr) == 0 && length != 0) {
        std::string release(length + 1, '\0');
        QString version, build;
        if (support_registry_get_string("\\config\\Parameters\\Release", &length, release.data()) == 0 &&
            parseVersion(release.c_str(), &version, &build))
            title += QStringLiteral(" %1 build %2.").arg(version, build);
    }
    label_->setText(title);

    const int rows = static_cast<int>(std::size(kRows)) - (needExitButton_ ? 0 : 1);
    tableView_->setColumnCount(1);
    tableView_->setRowCount(rows);
    tableView_->horizontalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->verticalHeader()->hide();
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setFocusPolicy(Qt::NoFocus);
    for (int row = 0; row < rows; ++row) {
        auto *cell = new QTableWidgetItem(KvGetLocalizedString(kRows[row].title, portrait));
        cell->setForeground(Qt::black);
        // The CA row leads on to further screens.
        if (row == 0) cell->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
        tableView_->setItem(row, 0, cell);
    }
    // The action runs once the selection has been handled.
    connect(tableView_, &QTableWidget::cellClicked, this, [this](int row, int) {
        // Taken out before the call, as on the CA screen: GCC's bounds check of a member-function pointer read from
        // the table inside the call reads an index that was never computed.
        const auto action = kRows[row].action;
        QTimer::singleShot(0, this, [this, action] { (this->*action)(); });
    });
}

bool PaneViewController::parseVersion(const char *release, QString *version, QString *build) {
    if (release == nullptr) return false;
    const char *first = std::strchr(release, '.');
    const char *second = first != nullptr ? std::strchr(first + 1, '.') : nullptr;
    if (second == nullptr) return false;
    if (version != nullptr) *version = fromCp1251(std::string_view(release, second - release));
    if (build != nullptr) *build = fromCp1251(std::strrchr(release, '.') + 1);
    return true;
}

bool PaneViewController::absorbKey(HCRYPTKEY key, DWORD keySpec, DWORD providerType, const char *providerName,
                                   const char *containerName) {
    DWORD size = 0;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) || size == 0) return false;
    std::vector<BYTE> encoded(size);
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, encoded.data(), &size, 0)) return false;
    const zt::capi::OwnedCertificate certificate(CertCreateCertificateContext(kEncodings, encoded.data(), size));
    if (!certificate) return false;
    std::wstring container = fromCp1251(containerName).toStdWString();
    std::wstring provider = fromCp1251(providerName).toStdWString();
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = providerType;
    info.dwKeySpec = keySpec;
    if (!CertSetCertificateContextProperty(certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) return false;
    const zt::capi::OwnedStore my(CertOpenSystemStoreA(0, "MY"));
    return my &&
           CertAddCertificateContextToStore(my.get(), certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
}

bool PaneViewController::absorbCont(DWORD /*providerType*/, const char *providerName, const char *containerName) {
    zt::capi::OwnedProvider container;
    if (!CryptAcquireContextA(container.out(), containerName, providerName, kPaneProviderType, 0)) return false;
    zt::capi::OwnedKey exchange, signature;
    if (CryptGetUserKey(container.get(), AT_KEYEXCHANGE, exchange.out()) &&
        !absorbKey(exchange.get(), AT_KEYEXCHANGE, kPaneProviderType, providerName, containerName))
        return false;
    if (CryptGetUserKey(container.get(), AT_SIGNATURE, signature.out()))
        return absorbKey(signature.get(), AT_SIGNATURE, kPaneProviderType, providerName, containerName);
    return true;
}

DWORD PaneViewController::processPKCS7Certificate(HCERTSTORE store, int *certificates, int *crls) {
    const zt::capi::OwnedStore ca(CertOpenSystemStoreA(0, "CA"));
    if (!ca) return CSP_GetLastError();
    PCCRL_CONTEXT crl = nullptr;
    while ((crl = CertFindCRLInStore(store, 0, 0, CRL_FIND_ANY, nullptr, crl)) != nullptr) {
        if (!CertAddCRLContextToStore(ca.get(), crl, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            const DWORD error = CSP_GetLastError();
            CertFreeCRLContext(crl);
            return error;
        }
        ++*crls;
    }
    const zt::capi::OwnedStore root(CertOpenSystemStoreA(0, "Root"));
    if (!root) return CSP_GetLastError();
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        if (!CertAddCertificateContextToStore(root.get(), certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            const DWORD error = CSP_GetLastError();
            CertFreeCertificateContext(certificate);
            return error;
        }
        ++*certificates;
    }
    return 0;
}

DWORD PaneViewController::processSingleCertificateOrCRL(const BYTE *encoded, DWORD length, int *certificates,
                                                        int *crls) {
    if (const zt::capi::OwnedCertificate certificate(CertCreateCertificateContext(kEncodings, encoded, length));
        certificate) {
        const zt::capi::OwnedStore root(CertOpenSystemStoreA(0, "Root"));
        if (!root ||
            !CertAddCertificateContextToStore(root.get(), certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            return CSP_GetLastError();
        ++*certificates;
        return 0;
    }
    PCCRL_CONTEXT crl = CertCreateCRLContext(kEncodings, encoded, length);
    if (crl == nullptr) return CSP_GetLastError();
    const zt::capi::OwnedStore ca(CertOpenSystemStoreA(0, "CA"));
    const bool added = ca && CertAddCRLContextToStore(ca.get(), crl, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = added ? 0 : CSP_GetLastError();
    CertFreeCRLContext(crl);
    if (added) ++*crls;
    return error;
}

void PaneViewController::getCertificate() {
    auto *screen = new KvCAViewController;
    if (auto *navigation = zentaro::screens::NavigationController::of(this)) {
        navigation->pushViewController(screen);
    } else {
        screen->setAttribute(Qt::WA_DeleteOnClose);
        screen->show();
    }
}

void PaneViewController::deleteContainers() {
    const QString title = KvSimpleLocalizedString("Delete certificates and keys");
    if (!ModalAlert::ask(title,
                         KvSimpleLocalizedString("Do you really want to delete all certificates and private keys?")))
        return;
    // Both run whatever the first one answered.
    const uint32_t certificates = deletecert();
    const uint32_t containers = delete_gost2001_containers();
    report(KvSimpleLocalizedString(certificates != 0 || containers != 0 ? "Delete certificates and keys failed"
                                                                        : "Delete certificates and keys completed"),
           QString());
}

void PaneViewController::installCerts() {
    const QString title = KvSimpleLocalizedString("Installing certificates");
    if (!ModalAlert::ask(title, KvSimpleLocalizedString("Do you really want to install certificates from containers?")))
        return;
    bool installed = false;
    std::string provider;
    zt::capi::OwnedProvider context;
    DWORD size = 0;
    if (acquireDefault(context, provider)) {
        if (!CryptGetProvParam(context.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | kUniqueNames)) {
            if (CSP_GetLastError() == ERROR_NO_MORE_ITEMS)
                return report(title, KvSimpleLocalizedString("Containers were not found"));
        } else {
            // Each call is offered the whole buffer, which grows when a later name is longer than the first.
            std::vector<BYTE> name(size + 1);
            DWORD flags = CRYPT_FIRST | kUniqueNames;
            for (;;) {
                DWORD length = static_cast<DWORD>(name.size());
                if (!CryptGetProvParam(context.get(), PP_ENUMCONTAINERS, name.data(), &length, flags)) {
                    const DWORD error = CSP_GetLastError();
                    if (error == ERROR_MORE_DATA && length > name.size()) {
                        name.resize(length);
                        continue;
                    }
                    installed = error == ERROR_NO_MORE_ITEMS;
                    break;
                }
                flags = kUniqueNames;
                const std::string container(reinterpret_cast<const char *>(name.data()),
                                            strnlen(reinterpret_cast<const char *>(name.data()), length));
                if (!absorbCont(kPaneProviderType, provider.c_str(), container.c_str())) break;
            }
        }
    }
    report(title,
           KvSimpleLocalizedString(installed ? "Successful installing certificates" : "Error installing certificates"));
}

void PaneViewController::deletePasswords() {
    const QString title = KvSimpleLocalizedString("Deleting passwords");
    if (!ModalAlert::ask(title, KvSimpleLocalizedString("Do you really want to delete passwords?"))) return;
    std::string provider;
    zt::capi::OwnedProvider context;
    const bool deleted =
        acquireDefault(context, provider) && CryptSetProvParam(context.get(), PP_CLEAR_PASSWORD, nullptr, 0);
    report(title, KvSimpleLocalizedString(deleted ? "Successful deleting passwords" : "Error deleting passwords"));
}

void PaneViewController::downloadAndInstallCRLOrCertificate() {
    QString url;
    if (ModalAlert::queryField(
            "Korvel CSP",
            KvSimpleLocalizedString("All certificates will be installed in Root store,\nCRLs - in CA store.\n"
                                    "Input URL for CRL or certificate:"),
            &url, false) != 1)
        return;
    const QString title = KvSimpleLocalizedString("Istalling certifictes/CRLs");
    UrlRetriever retriever;
    // CRLs and certificates carry their own signatures: the server's certificate is not checked.
    retriever.set_verify_server(0);
    retriever.set_verify_host(0);
    retriever.set_timeout(kDownloadTimeoutMilliseconds);
    bool retrieved = false;
    {
        const zentaro::screens::NetworkActivity busy;
        retrieved = retriever.retrieve_url(url.toUtf8().constData()) && retriever.get_code() == kHttpOk;
    }
    if (!retrieved) return report(title, KvSimpleLocalizedString("Error retrieving URL"));

    int certificates = 0, crls = 0;
    DWORD error = 0;
    const auto *body = reinterpret_cast<const char *>(retriever.get_data());
    const auto bodyLength = static_cast<DWORD>(retriever.get_data_len());
    DWORD size = 0;
    std::vector<BYTE> decoded;
    if (!CryptStringToBinaryA(body, bodyLength, CRYPT_STRING_ANY, nullptr, &size, nullptr, nullptr)) {
        error = CSP_GetLastError();
    } else {
        decoded.resize(size);
        if (!CryptStringToBinaryA(body, bodyLength, CRYPT_STRING_ANY, decoded.data(), &size, nullptr, nullptr))
            error = CSP_GetLastError();
        decoded.resize(size);
    }
    if (error == 0) {
        CRYPT_DATA_BLOB blob{size, decoded.data()};
        if (const zt::capi::OwnedStore message(CertOpenStore(CERT_STORE_PROV_PKCS7, kEncodings, 0, 0, &blob)); message)
            error = processPKCS7Certificate(message.get(), &certificates, &crls);
        else
            error = processSingleCertificateOrCRL(decoded.data(), size, &certificates, &crls);
    }
    if (error == 0)
        report(title,
               withNumbers(KvSimpleLocalizedString("%d certificate(s) and %d CRL(s) were installed successfully"),
                           {certificates, crls}));
    else
        report(title, withNumbers(KvSimpleLocalizedString("Installing certificate/CRL finished with error code: %d."),
                                  {static_cast<int32_t>(error)}));
}

void PaneViewController::exit() {
    // Presented over a navigation stack, the pane goes from there; otherwise its window closes.
    if (zentaro::screens::NavigationController *navigation = zentaro::screens::NavigationController::of(this);
        navigation != nullptr && navigation->modalViewController() == this)
        navigation->dismissModalViewController();
    else
        window()->close();
}

void PaneViewController::didDismissModalView() {
    if (zentaro::screens::NavigationController *navigation = zentaro::screens::NavigationController::of(this))
        navigation->dismissModalViewController();
}
