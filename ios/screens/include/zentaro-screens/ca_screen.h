// The CA connection screen: the user picks the kind of CA, its address and how to authenticate (none, a personal
// certificate or a token ID and password) and starts the CA actions. The vendor CA actions run on the global
// thread pool over a copy of the connection settings and come back to the GUI thread by queued calls; the
// standard CA's actions and everything that touches a widget run on the GUI thread.
#pragma once

#include <winapi/export.h>

#include <secmem/secmem.h>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;
class QDialog;
struct CAConnectionData;

namespace zentaro::screens {

// What the CA screen prepared for the screen an action leads to. The screens themselves come separately:
// until a factory is installed the prepared state is kept in a plain placeholder screen.
struct FollowOnScreen {
    enum class Kind { templateSelection, registration, requestList, standardCaRequest };
    Kind kind = Kind::templateSelection;
    QString UIURL;
    QString tokenID;
    // Windows-1251; shared, since the prepared state travels between threads by copies.
    std::shared_ptr<const zt::SecretBytes> password;
    QString thumbprint;
    std::string strRDN;
    bool verify_server_CN = true;
    uint64_t ca_type = 0;
    // Template selection.
    QStringList templates, localizedTemplates;
    // Request list, index for index.
    QStringList ID, sent_date, approval_date, comment, status;
    // Registration: the CA's form description, deleted by its type with the last holder, and the CA screen
    // that takes the credentials the CA issues.
    std::shared_ptr<void> form;
    QPointer<QWidget> origin;
};
using FollowOnFactory = std::function<QWidget *(const FollowOnScreen &)>;
// The factory the CA screen makes its follow-on screens with; an empty one restores the placeholder.
ZT_EXPORT void setFollowOnFactory(FollowOnFactory factory);
ZT_EXPORT QWidget *makeFollowOnScreen(const FollowOnScreen &prepared);

}  // namespace zentaro::screens

// Decodes the character references and drops the markup of a text, as an XML parser reads the text of one
// element; at the first well-formedness error the text read so far is the answer. resultString grows over the
// calls of one converter.
class ZT_EXPORT MREntitiesConverter {
public:
    // A null text is logged and read as empty.
    QString convertEntiesInString(const QString *text);
    QString resultString;
};

class ZT_EXPORT KvCAViewController : public QWidget {
    Q_OBJECT
public:
    enum CaType : int { kKvCA15 = 0, kStandardCA = 1, kKvCA20 = 2 };
    enum AuthType : int { kAuthNone = 0, kAuthCertificate = 1, kAuthToken = 2 };

    explicit KvCAViewController(QWidget *parent = nullptr);
    ~KvCAViewController() override;

    // Byte strings of Windows-1251 text unless said otherwise.
    std::string strUIURL;
    std::string strThumbprint;
    std::string strRDN;  // UTF-8
    std::string strTokenID;
    zt::SecretBytes strPassword;
    int32_t auth_type = kAuthNone;
    int32_t CA_type = kKvCA15;
    bool verify_server_CN = true;
    QStringList certInfoArray, thumbprintArray;

    QTreeWidget *configTable() const { return configTable_; }
    QLineEdit *textField() const { return textField_; }

    // The built-in address of a CA type, unless the configuration store holds one.
    static std::string defaultUrl(int caType);
    QString keyOfCaParamNameForCurrentCa() const;
    void loadUrlForCurrentCa();
    // Linear checks; see the source for the languages accepted.
    static bool validateUrl(const QString &text);
    static bool validatePassword(const QString &text);
    bool validatePassword() const;

    // Rebuilds the table from the state.
    void reloadData();
    void selectRow(int section, int row);
    void selectCAType();
    void configureThumbprintAuth();
    void configureTokenAuth();
    void switchChanged(bool on);

    // A buttonless progress alert over the screen.
    void showMessage(const QString &text);
    // Takes the progress alert away and then runs the block; with none up, neither happens.
    void clearAlertView(std::function<void()> block);
    QDialog *presentedViewController() const { return presented_; }

    // The actions.
    void installCACert();
    void createMarker();
    void checkRegStatus();
    void createRequest();
    void getCertificate();
    void deleteMarker();
    void createMSCARequest();
    void getMSCACertificate();

    // Short date of the request list.
    static std::string makeShortDate(const std::string &text, bool byToken, uint64_t caType);

public slots:
    void textFieldFinished(QLineEdit *field);
    void textFieldDidEndEditing(QLineEdit *field);

private:
    enum class Credentials { none, token, certificateOrToken };
    CAConnectionData record(Credentials rule) const;
    zentaro::screens::FollowOnScreen prepared(zentaro::screens::FollowOnScreen::Kind kind) const;
    // Runs the work on the global pool; then, on the GUI thread and only while the screen lives, the answer.
    void dispatch(std::function<std::function<void(KvCAViewController *)>()> work);
    void push(const zentaro::screens::FollowOnScreen &prepared);
    // The answer of an action that leads on to a screen: that screen once the progress alert is away, or the
    // operation's error.
    static std::function<void(KvCAViewController *)> leadOn(const char *operation, long result,
                                                            zentaro::screens::FollowOnScreen next);
    bool vendor() const { return CA_type != kStandardCA; }

    QTreeWidget *configTable_;
    QLineEdit *textField_ = nullptr;
    QDialog *presented_ = nullptr;
};
