#include "ca_follow_on.h"

#include <zentaro-screens/ca_screen.h>

#include "codepage_text.h"

#include <enroll/ios_kvca_communication.h>

#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace zentaro::screens {

QDialog *progressAlert(QWidget *over, const QString &message) {
    auto *alert = new QDialog(over != nullptr ? over->window() : nullptr);
    alert->setObjectName("progressAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(alert);
    auto *label = new QLabel(message, alert);
    label->setObjectName("message");
    layout->addWidget(label);
    alert->show();
    return alert;
}

void dismissProgress(QDialog *alert) {
    if (alert != nullptr) alert->close();
}

CAConnectionData connectionRecord(const QString &url, bool verifyServerName, uint64_t caType, const QString &thumbprint,
                                  const QString &tokenID, const zt::SecretBytes *password) {
    CAConnectionData data;
    data.url = toCp1251String(url);
    data.verify_server_CN = verifyServerName;
    data.caType = caType;
    if (!thumbprint.isEmpty()) {
        data.credentialKind = KvCAViewController::kAuthCertificate;
        data.thumbprint = toCp1251String(thumbprint);
    } else if (!tokenID.isEmpty()) {
        data.credentialKind = KvCAViewController::kAuthToken;
        data.tokenID = toCp1251String(tokenID);
        if (password != nullptr)
            data.caPassword.assign(reinterpret_cast<const char *>(password->data()), password->size());
    }
    return data;
}

QString pageText(const std::string &bytes, uint64_t caType) {
    if (caType != KvCAViewController::kKvCA15 && caType != KvCAViewController::kKvCA20) return {};
    return fromCp1251(bytes);
}

}  // namespace zentaro::screens
