// The request for a certificate from a standard Windows CA: the subject (common name, e-mail, organization,
// title), the usages, whether the key goes on a smart card and which provider type makes it; on "Submit" the
// engine makes the key and request, submits it and installs an issued certificate. GUI thread only: the
// submission blocks it.
#pragma once

#include <winapi/export.h>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct KvCA15UserInfo;
class QTreeWidget;

namespace zentaro::screens {
class KeyboardInset;
}

// The provider choice of every visit to this screen, apart from the template screen's: the type of new keys
// (75 at start) and the chosen provider's name.
ZT_EXPORT extern int32_t g_provider_type_msca;
ZT_EXPORT extern std::string g_prov_name_msca;

class ZT_EXPORT MSCARequestViewController : public QWidget {
    Q_OBJECT
public:
    // The other-usages row's tag.
    static constexpr int kUsagesTag = -2;
    enum Section : int { kUserSection = 0, kUsageSection = 1, kReaderSection = 2, kProviderSection = 3 };

    explicit MSCARequestViewController(QWidget *parent = nullptr);
    ~MSCARequestViewController() override;

    QString UIURL;
    // Reaches the screen but not the request: the retriever's own checks of server and host name apply.
    bool verify_server_CN = true;
    // The subject fields, the screen's own.
    KvCA15UserInfo *ui() const { return ui_.get(); }
    bool enableTLSc = false, enableEmail = false, enableScard = false;
    // Comma-separated OIDs typed by the user, Windows-1251.
    std::string certUsages() const;
    void setCertUsages(std::string usages);

    QTreeWidget *table() const { return table_; }
    QLineEdit *activeField() const { return activeField_; }
    // The text field of a subject row, or of the other-usages row for kUsagesTag.
    QLineEdit *fieldOfRow(int tag) const;

    void reloadData();
    void selectRow(int section, int row);
    void selectProviderType();
    void TLScSwitchChanged(bool on) { enableTLSc = on; }
    void emailSwitchChanged(bool on) { enableEmail = on; }
    void scardSwitchChanged(bool on) { enableScard = on; }

    // The subject and usages the request asks for.
    std::string subject() const;
    std::string usages() const;
    void startCreatingRequest();
    void createRequest();

    bool isKeyboardVisible() const;
    void keyboardWillShow(const QRectF &keyboard);
    void keyboardWillHide(const QRectF &keyboard);
    int keyboardTargetHeight() const;

    void textFieldDidBeginEditing(QLineEdit *field);

public slots:
    void textFieldFinished(QLineEdit *field);
    void textFieldDidEndEditing(QLineEdit *field);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QTreeWidget *table_;
    QPointer<QLineEdit> activeField_;
    std::unique_ptr<KvCA15UserInfo> ui_;
    mutable std::mutex usagesLock_;
    std::string certUsages_;
    zentaro::screens::KeyboardInset *keyboard_;
};
