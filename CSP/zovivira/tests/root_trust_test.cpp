// Trusting a root as an application linked only against the engine library does it: the user's Root store
// asks through the engine's message window, a scripted responder reads the whole record it is shown and
// answers, and the store keeps what was accepted; without a responder the add is refused with a text that
// says a confirmation was needed, and the machine's Root store takes a root without asking.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <random/screen.h>
#include <support/lasterror.h>
#include <support/memory.h>
#include <support/message.h>
#include <winapi/errors.h>

#include "capi_phases.h"
#include "zovivira/capi.h"

namespace {

using Der = std::vector<BYTE>;

constexpr char kPhase[] = "ZT_ROOT_TRUST_PHASE";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A self-signed CA certificate of a fresh P-256 key.
Der SelfSigned(const char *commonName) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    auto *name = X509_get_subject_name(x);  // the CryptoAPI headers take the name X509_NAME
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char *bytes = nullptr;
    const int length = i2d_X509(x, &bytes);
    Der der(bytes, bytes + (length > 0 ? length : 0));
    OPENSSL_free(bytes);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

std::string Thumbprint(const Der &der) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), hash, &size)) return "";
    char text[41] = {};
    for (DWORD i = 0; i < size; ++i) std::snprintf(text + 2 * i, 3, "%02X", hash[i]);
    return text;
}

// Every field of one record the message window was given, copied while the call lasts.
struct Shown {
    uint64_t ownerWindow;
    uint16_t language;
    uint16_t style;
    std::optional<std::string> title;
    std::string text;
    KV_MESSAGE_EVENT event;
};

// The scripted user: answers each question with the next answer of its script and keeps what it was shown.
class Responder {
public:
    explicit Responder(std::vector<DWORD> answers) : answers_(std::move(answers)) {
        current_ = this;
        const ENGINE_SCREEN_HOOKS hooks{Display, nullptr, nullptr, nullptr};
        previous_ = KvSetEngineScreenHooks(&hooks);
    }
    ~Responder() {
        KvSetEngineScreenHooks(&previous_);
        current_ = nullptr;
    }
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    std::vector<Shown> shown;

private:
    static DWORD Display(const KV_MESSAGE_RECORD *record) {
        Responder &self = *current_;
        self.shown.push_back({record->ownerWindow, record->language, record->style,
                              record->title != nullptr ? std::optional<std::string>(record->title) : std::nullopt,
                              record->text != nullptr ? record->text : "", record->event});
        if (self.next_ >= self.answers_.size()) return SCARD_W_CANCELLED_BY_USER;
        return self.answers_[self.next_++];
    }

    static inline Responder *current_ = nullptr;
    std::vector<DWORD> answers_;
    size_t next_ = 0;
    ENGINE_SCREEN_HOOKS previous_{};
};

HCERTSTORE OpenRoot(DWORD location) { return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, "Root"); }

bool Add(HCERTSTORE store, const Der &der) {
    return CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
}

// What a store opened afresh from its file holds.
std::vector<Der> Held(DWORD location) {
    std::vector<Der> held;
    HCERTSTORE store = OpenRoot(location);
    if (store == nullptr) return held;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        held.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    CertCloseStore(store, 0);
    return held;
}

std::string ErrorText(DWORD code) {
    char text[512] = {};
    if (CSP_FormatMessageA(0, nullptr, code, LANG_ENGLISH, text, sizeof text, nullptr) == 0) return "";
    return text;
}

void AskAndAnswer() {
    const Der accepted = SelfSigned("Root accepted by the user"), refused = SelfSigned("Root refused by the user"),
              machine = SelfSigned("Root of the machine");
    ASSERT_FALSE(accepted.empty());
    ASSERT_FALSE(refused.empty());

    {
        Responder user({0, SCARD_W_CANCELLED_BY_USER});
        HCERTSTORE store = OpenRoot(CERT_SYSTEM_STORE_CURRENT_USER);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_TRUE(Add(store, accepted)) << std::hex << GetLastError();
        SetLastError(0);
        EXPECT_FALSE(Add(store, refused));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
        EXPECT_TRUE(CertCloseStore(store, 0));

        ASSERT_EQ(user.shown.size(), 2u);
        support_wnd_language_update();
        const DWORD language = support_wnd_language_get();
        for (size_t i = 0; i < user.shown.size(); ++i) {
            SCOPED_TRACE(i);
            const Shown &s = user.shown[i];
            EXPECT_EQ(s.ownerWindow, 0u);
            EXPECT_EQ(s.language, static_cast<uint16_t>(language));
            EXPECT_EQ(s.style, 3u);
            EXPECT_FALSE(s.title.has_value()) << *s.title;
            EXPECT_TRUE(s.event == nullptr) << "only the user closes this question";
            const Der &asked = i == 0 ? accepted : refused;
            EXPECT_NE(s.text.find(Thumbprint(asked)), std::string::npos) << s.text;
            EXPECT_NE(s.text.find(i == 0 ? "accepted" : "refused"), std::string::npos) << s.text;
        }
    }
    EXPECT_EQ(Held(CERT_SYSTEM_STORE_CURRENT_USER), std::vector<Der>{accepted});

    // Headless: no responder, so no screen can ask; the refusal's text says what was missing.
    SetLastError(0);
    HCERTSTORE store = OpenRoot(CERT_SYSTEM_STORE_CURRENT_USER);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(Add(store, refused));
    const DWORD code = GetLastError();
    EXPECT_EQ(code, static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_TRUE(CertCloseStore(store, 0));
    const std::string text = ErrorText(code);
    EXPECT_NE(text.find("confirmation"), std::string::npos) << text;

    // The machine's Root store asks nothing, and the user's Root shows what it holds after his own.
    {
        Responder user({});
        store = OpenRoot(CERT_SYSTEM_STORE_LOCAL_MACHINE);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        EXPECT_TRUE(Add(store, machine)) << std::hex << GetLastError();
        EXPECT_TRUE(CertCloseStore(store, 0));
        EXPECT_TRUE(user.shown.empty());
    }
    EXPECT_EQ(Held(CERT_SYSTEM_STORE_CURRENT_USER), (std::vector<Der>{accepted, machine}));
}

}  // namespace

TEST(RootTrust, TheUsersRootKeepsOnlyWhatTheUserAcceptedAndTheMachinesAsksNothing) {
    if (capi_phases::Current(kPhase).empty()) {
        const capi_phases::Tree tree("zt-root-trust");
        ASSERT_FALSE(tree.path().empty());
        capi_phases::Run(tree.path(), kPhase, "ask");
        return;
    }
    AskAndAnswer();
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}
