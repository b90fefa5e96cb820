// The one place the engine's CA screens talk to a certification authority: each operation makes the client for the
// chosen CA kind, gives it the connection's credentials, runs one or a few client operations, turns the answers
// into the texts and rows the screens show, and destroys the client before it returns. No state is kept between
// calls, and no operation writes to the console or a log.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <enroll/kv_enroll.h>
#include <enroll/unix_request.h>
#include <winapi/export.h>

// A standard-library exception raised inside an operation (a request number that is no number).
constexpr long kUnhandledException = 574;
// The request is still waiting for the CA's operator.
constexpr long kRequestPending = static_cast<long>(static_cast<HRESULT>(0x8000000Au));

// The question whether a CA certificate with this SHA-1 thumbprint (40 upper-case digits) may become a trusted
// root, asked through the engine's screen entries; without a screen library it answers no.
ZT_EXPORT bool ios_verify_root_cert_thumbprint(const std::string &thumbprint);

// The facade's answers to the enrollment object: a root certificate is added only when the user confirms its
// thumbprint.
class ZT_EXPORT iOSUserCallbacks : public KvEnroll::UserCallbacks {
public:
    // False without asking when the certificate cannot be hashed.
    bool askPermissionToAddToRootStore(const unsigned char *certificate, unsigned int length, bool) override;
    UserCallbacks *clone() const override { return new iOSUserCallbacks; }
};

class ZT_EXPORT UnixEnrollWrapper {
public:
    // Installs an issued certificate (PEM or Base64) into the current user's "My" and its key container.
    static HRESULT InstallCert(BSTR certificate);
};

// The connection settings the screens fill for every call.
struct ZT_EXPORT CAConnectionData {
    CAConnectionData() = default;
    // The password is wiped with the record.
    ~CAConnectionData();
    CAConnectionData(const CAConnectionData &) = default;
    CAConnectionData &operator=(const CAConnectionData &) = default;

    std::string thumbprint;  // SHA-1 of the client certificate, 40 hexadecimal digits
    std::string tokenID;
    std::string caPassword;
    std::string url;  // as the user entered it
    std::string rdn;  // the subject of a new request
    bool verify_server_CN = true;
    int64_t credentialKind = 0;  // 1: client certificate, 2: token and password, other: none
    uint64_t caType = 0;  // 0: CA 1.5, 1: standard Windows CA, 2: CA 2.0
    uint32_t providerType = 0;
};

// Identifier, status text (Windows-1251), comment, sent date, approval date.
using CARequestRow = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Every operation answers 0 or a client's code, 0x80090020 for missing credentials or an unknown CA kind, and
// kUnhandledException for a standard exception.
class ZT_EXPORT iOSKvCACommunication {
public:
    static long register_user(const CAConnectionData &data, void *form);
    static long check_reg_status(const CAConnectionData &data, int *detail, int *status);
    // The form is a KvCA20UserFields for CA 2.0 and a KvCA15UserInfo otherwise; the caller deletes it by its type.
    static long get_reg_info(const CAConnectionData &data, void **form);
    static long get_templates(const CAConnectionData &data, std::vector<std::string> &names,
                              std::vector<std::string> &displayNames);
    static long list_all_requests(const CAConnectionData &data, bool, bool, bool, std::vector<CARequestRow> &rows);
    static long get_cert_html(const CAConnectionData &data, const std::string &requestId, bool ofRequest,
                              std::string &html);
    static long confirm_cert_installation(const CAConnectionData &data);

    // A key pair in a new container on the chosen carrier and its request for the template, as Base64 text: a
    // PKCS#10, or with a client certificate (credentialKind 1) one wrapped in SignedData by that certificate. A
    // failure before the request is handed out deletes the new container and its placeholder in "Request".
    static long create_request(const CAConnectionData &data, const std::string &templateName, bool onCard,
                               std::string &request);
    static long send_request(const CAConnectionData &data, const std::string &request);
    // kRequestPending while the CA has not decided, E_INVALIDARG for a request it did not issue.
    static long get_and_install_cert(const CAConnectionData &data, const std::string &requestId);
    // The CA's own certificates into "Root" (each after the question) and "CA"; count: how many were added.
    static long get_and_install_ca_cert(const std::string &address, unsigned long caType, int *count);
    // A standard CA's enrollment in one step, anonymously: a new key and its PKCS#10, submitted; an issued
    // certificate is installed at once (disposition 3), a pending one answers its request number (disposition 5).
    // A request that never left the device takes its container and placeholder with it.
    static long create_and_send_msca_request(const std::string &address, const std::string &subject,
                                             const std::string &keyUsages, int64_t *disposition, int64_t *requestNumber,
                                             bool onCard, int providerType);

    // The address the client operations take: a CA 2.0 address loses its last path component unless that is
    // "ui", and always ends with "/"; other kinds keep the address as entered.
    static std::string URLWithoutFolder(const std::string &url, uint64_t caType);
    // The names (and for CA 2.0 and the standard CA the display names) of a template-list property text.
    static long SplitTemplates(const std::string &text, uint64_t caType, std::vector<std::string> &names,
                               std::vector<std::string> &displayNames);
    // The status text of a disposition as the request list shows it (Windows-1251).
    static const char *StatusText(int disposition);
    // The bytes of a CA 1.5 page view, which holds them packed into its characters, without the zero bytes that
    // pad the last character.
    static std::string PageBytes(BSTR page);
    // A new key's container removed again with the placeholders of its key in the user's "Request".
    static void DiscardNewKey(const std::string &container, unsigned int providerType);
};
