// The template selection screen: the second step of a vendor CA's certificate request. It lists the CA's
// templates, lets the user choose the provider type of the new key and whether the key goes on a smart card,
// and on a template's tap has the engine make the key and request and then sends it. GUI thread only: the
// facade calls block it behind a progress alert put up first.
#pragma once

#include <winapi/export.h>

#include <secmem/secmem.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class QDialog;
struct CAConnectionData;
class QTreeWidget;

// The provider choice of every visit: the type of new keys (75 at start) and the chosen provider's name.
ZT_EXPORT extern int32_t g_provider_type;
ZT_EXPORT extern std::string g_prov_name;

class ZT_EXPORT TemplateSelectionViewController : public QWidget {
public:
    explicit TemplateSelectionViewController(QWidget *parent = nullptr);
    ~TemplateSelectionViewController() override;

    QTreeWidget *table() const { return table_; }
    QString UIURL;
    QString tokenID;
    std::shared_ptr<const zt::SecretBytes> password;  // Windows-1251
    QString thumbprint;
    bool verify_server_CN = true;
    uint64_t ca_type = 0;
    QStringList templates, localizedTemplates;
    QString providerName;  // null until a choice on this screen

    std::string strRequest() const;
    void setStrRequest(std::string request);
    std::string strRDN() const;
    void setStrRDN(std::string rdn);
    bool enableScard() const { return enableScard_; }

    void reloadData();
    void scardSwitchChanged(bool on);
    void selectProviderType();
    // The template row the user tapped: -1 when none.
    int selectedRow() const { return selectedRow_; }
    void selectTemplate(int row);
    void createRequest(QDialog *alert);
    void sendRequest(QDialog *alert);

private:
    // The connection as the request and its sending use it (without the subject).
    CAConnectionData record() const;

    QTreeWidget *table_;
    bool enableScard_ = false;
    int selectedRow_ = -1;
    mutable std::mutex lock_;
    std::string strRequest_;
    std::string strRDN_;
};
