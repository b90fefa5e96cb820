// The CA screens' facade end to end: keys made in new containers on the chosen carrier, requests made, sent and
// installed through the facade alone against the CA test service over https (the engine's TLS, the server's
// certificate and name checked), the CA's own certificates installed after the scripted root question, and the
// stores and containers a failing call leaves as they were.
#include <enroll/container_helper.h>
#include <enroll/ios_kvca_communication.h>
#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <cms/simple_messages.h>
#include <random/screen.h>
#include <support/modules.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

#include "ca_service.h"
#include "carrier_standin.h"
#include "engine_tls.h"
#include "enroll_testing.h"
#include "fresh_process.h"
#include "owned_bstr.h"
#include "trace_recorder.h"
#include "trusted_root.h"

namespace facade_enrollment {

using ca_testing::CaService;
using enroll_testing::Bytes;
using enroll_testing::Command;
using enroll_testing::FindBySubject;
using enroll_testing::Peer;
using enroll_testing::PropertyOf;
using zt::provider::testing::CarrierStandIn;

constexpr long kFail = static_cast<long>(static_cast<HRESULT>(NTE_FAIL));
constexpr DWORD kUser = CERT_SYSTEM_STORE_CURRENT_USER;
// The retriever's code for an exchange that did not end in time.
constexpr long kTimedOut = 12002;
// Longer than the 20 bytes a fixed password buffer would carry.
constexpr char kLongPassword[] = "a password of 25 letters!";
static_assert(sizeof kLongPassword - 1 == 25);

// Reader records as the provider hands them out: a directory reader that keeps its containers apart from any
// medium, and a card reader whose card carries none of the marker words.
const std::string kDirectoryReader("HDIMAGE\0HDIMAGE\0NO_UNIQUE\0", 26);
const std::string kCardReader("CARD\0Test reader 0\0", 19);

// The user's answers through the engine's screens: the CA screens' root thumbprint question, and the
// confirmation that the user's "Root" store asks before it takes a certificate (always yes).
class Screens {
public:
    explicit Screens(bool trust) : trust(trust) {
        current_ = this;
        ENGINE_SCREEN_ENTRIES entries{};
        entries.verify_root_cert_thumbprint = &Verify;
        previousEntries_ = KvSetEngineScreenEntries(&entries);
        const ENGINE_SCREEN_HOOKS hooks{Display, nullptr, nullptr, nullptr};
        previousHooks_ = KvSetEngineScreenHooks(&hooks);
        // The engine's entry point, found where the user-interface library is not installed.
        support_register_builtin_symbol("KvDisplayMessageEx", reinterpret_cast<void *>(&KvDisplayMessageEx));
    }
    ~Screens() {
        KvSetEngineScreenEntries(&previousEntries_);
        KvSetEngineScreenHooks(&previousHooks_);
        current_ = nullptr;
    }
    Screens(const Screens &) = delete;
    Screens &operator=(const Screens &) = delete;

    bool trust;
    std::vector<std::string> asked;
    int confirmations = 0;

private:
    static int Verify(const char *thumbprint) {
        current_->asked.emplace_back(thumbprint);
        return current_->trust ? 1 : 0;
    }
    static DWORD Display(const KV_MESSAGE_RECORD *) {
        ++current_->confirmations;
        return 0;
    }
    static inline Screens *current_ = nullptr;
    ENGINE_SCREEN_ENTRIES previousEntries_{};
    ENGINE_SCREEN_HOOKS previousHooks_{};
};

std::set<Bytes> StoreContents(const wchar_t *name) {
    std::set<Bytes> held;
    const zt::capi::OwnedStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kUser, name));
    if (!store) return held;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store.get(), c)) != nullptr;)
        held.emplace(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    return held;
}

// What an enrollment leaves behind: the containers with the certificates their keys hold (key parameter 26) and
// the user's stores.
struct State {
    std::map<std::string, std::map<DWORD, Bytes>> containers;
    std::set<Bytes> my, requests, ca, root;
    bool operator==(const State &) const = default;
};

State Now() {
    State state;
    for (const std::string &name : CarrierStandIn::Instance().Containers()) {
        std::map<DWORD, Bytes> &held = state.containers[name];
        for (const auto &[keySpec, der] : CarrierStandIn::Instance().StoredOf(name).certificates) held[keySpec] = der;
    }
    state.my = StoreContents(L"My");
    state.requests = StoreContents(L"Request");
    state.ca = StoreContents(L"CA");
    state.root = StoreContents(L"Root");
    return state;
}

std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

// The container a unique name stands for; a failure when it is no new container on the directory reader.
std::string NewContainerOf(const std::string &unique) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(unique, match, std::regex(R"(\\\\\.\\HDIMAGE\\[0-9a-f]{4}$)"))) << unique;
    return match.empty() ? std::string() : match.str();
}

// The service's CA as PEM files for OpenSSL, and the root's SHA-1 fingerprint as OpenSSL prints it.
struct ServiceCa {
    ServiceCa(CaService &service, const Peer &peer) {
        for (const char *name : {"root", "issuer"}) {
            const std::string der = CaService::Unbase64(service.ca()[name].asString());
            if (std::string(name) == "issuer") issuerDer.assign(der.begin(), der.end());
            const std::string file = peer.Write(std::string(name) + ".der", Bytes(der.begin(), der.end()));
            EXPECT_TRUE(peer.Run("x509 -inform DER -in " + file + " -out " + peer.dir + "/" + name + ".pem"));
        }
        EXPECT_TRUE(
            peer.Run("x509 -in " + peer.dir + "/root.pem -noout -fingerprint -sha1 -out " + peer.dir + "/fingerprint"));
        const Bytes printed = peer.Read("fingerprint");
        const std::string line(printed.begin(), printed.end());
        for (char c : line.substr(line.find('=') + 1)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) rootFingerprint.push_back(c);
        }
        root = peer.dir + "/root.pem";
        issuer = peer.dir + "/issuer.pem";
        // Where OpenSSL takes no intermediate from outside the message, both stand as its trusted CA.
        bundle = peer.dir + "/bundle.pem";
        EXPECT_EQ(std::system(("cat " + root + " " + issuer + " > " + bundle).c_str()), 0);
    }
    std::string root, issuer, bundle, rootFingerprint;
    Bytes issuerDer;
};

// The certificate in "My" under the subject is bound to a new container on the directory reader whose key holds
// it (key parameter 26); OpenSSL verifies it under the service's CA and a message its key signs. The container's
// name.
std::string ExpectEnrolled(const Peer &peer, const ServiceCa &ca, const char *subject) {
    const zt::capi::OwnedCertificate installed(FindBySubject(L"My", kUser, subject));
    EXPECT_NE(installed.get(), nullptr) << subject;
    if (!installed) return {};
    const Bytes info = PropertyOf(installed.get(), CERT_KEY_PROV_INFO_PROP_ID);
    EXPECT_FALSE(info.empty());
    if (info.empty()) return {};
    const auto *provInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data());
    const std::string container = NewContainerOf(Narrow(provInfo->pwszContainerName));
    const Bytes der(installed.get()->pbCertEncoded, installed.get()->pbCertEncoded + installed.get()->cbCertEncoded);
    EXPECT_EQ(CarrierStandIn::Instance().StoredOf(container).certificates[provInfo->dwKeySpec], der);

    const std::string user = enroll_testing::Pem(peer, installed.get(), "user");
    EXPECT_TRUE(peer.Run("verify -CAfile " + ca.root + " -untrusted " + ca.issuer + " " + user));
    const Bytes content = {'f', 'a', 'c', 'a', 'd', 'e'};
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = enroll_testing::kEncoding;
    para.pSigningCert = installed.get();
    para.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    PCCERT_CONTEXT carried[] = {installed.get()};
    para.cMsgCert = 1;
    para.rgpMsgCert = carried;
    const BYTE *parts[] = {content.data()};
    DWORD lengths[] = {static_cast<DWORD>(content.size())};
    DWORD size = 0;
    EXPECT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, nullptr, &size)) << std::hex << GetLastError();
    Bytes signature(size);
    EXPECT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, signature.data(), &size));
    signature.resize(size);
    const std::string file = peer.Write("signed.der", signature);
    EXPECT_TRUE(peer.Run("cms -verify -inform DER -in " + file + " -CAfile " + ca.bundle + " -purpose any" + " -out " +
                         peer.dir + "/content"));
    EXPECT_EQ(peer.Read("content"), content);
    return container;
}

// The provider over the carrier stand-in with a directory reader, keys keeping their certificates.
void StartCarrier() {
    ASSERT_NO_FATAL_FAILURE(enroll_testing::StartProvider());
    CarrierStandIn::Instance().KeepCertificates(true);
    CarrierStandIn::Instance().SetReaderRecords({kDirectoryReader});
}

std::string TlsAddress(CaService &service) {
    return "https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1"));
}

TEST(iOSKvCAEnrollment, ReadersAreChosenByTheirMarkersAndNamesAreFreshContainers) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(enroll_testing::StartProvider());
        CarrierStandIn &standIn = CarrierStandIn::Instance();
        standIn.SetReaderRecords({kDirectoryReader, kCardReader});
        EXPECT_EQ(ContainerHelper::GetReaderName(false), "HDIMAGE");
        EXPECT_EQ(ContainerHelper::GetReaderName(true), "Test reader 0");
        EXPECT_TRUE(scard_available());
        const std::string name = ContainerHelper::NewValidName(false, PROV_GOST_2012_256);
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(\\\\\.\\HDIMAGE\\[0-9a-f]{4})"))) << name;
        EXPECT_EQ(standIn.Containers().count(name), 1u);

        // Every record carries a marker: no card, and a directory reader only off card.
        standIn.SetReaderRecords({kDirectoryReader, std::string("CARD\0R\0NO_MEDIA\0", 16)});
        EXPECT_FALSE(scard_available());
        EXPECT_EQ(ContainerHelper::NewValidName(true, PROV_GOST_2012_256), "");
    });
}

// A new key given up takes its placeholder in "Request" with it, and only its own.
TEST(iOSKvCAEnrollment, ADiscardedKeyTakesItsPlaceholderAlong) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartCarrier());
        const State empty = Now();
        std::vector<std::string> containers;
        State kept;
        for (const char *subject : {"CN=Kept", "CN=Discarded"}) {
            kept = Now();
            const std::string container = ContainerHelper::NewValidName(false, PROV_GOST_2012_256);
            ASSERT_FALSE(container.empty());
            const iOSUserCallbacks callbacks;
            UnixEnroll enroll(&callbacks, false);
            const Bstr name(ConvertStringToBSTR(container.c_str()));
            enroll.put_ContainerName(name.get());
            enroll.put_ProviderType(PROV_GOST_2012_256);
            enroll.put_KeySpec(AT_KEYEXCHANGE);
            // NewValidName made the container already; the enrollment object makes its key in it.
            HCRYPTPROV provider = 0;
            ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, 0));
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, 0, &key));
            CryptDestroyKey(key);
            CryptReleaseContext(provider, 0);
            enroll.put_UseExistingKeySet(true);
            BSTR request = nullptr;
            ASSERT_EQ(enroll.createRequest(1, Bstr(ConvertStringToBSTR(subject)).get(), nullptr, &request), S_OK);
            SysFreeString(request);
            containers.push_back(container);
        }
        ASSERT_EQ(Now().requests.size(), 2u);
        iOSKvCACommunication::DiscardNewKey(containers[1], PROV_GOST_2012_256);
        EXPECT_TRUE(Now() == kept);
        iOSKvCACommunication::DiscardNewKey(containers[0], PROV_GOST_2012_256);
        EXPECT_TRUE(Now() == empty);
    });
}

// The standard CA: its chain installed after the root question (once), then the one-step request issued at once
// and installed, a pending one answering its number and installed once approved; faults that leave nothing; and
// a fresh process that finds the certificates bound to their containers.
TEST(iOSKvCAEnrollment, StandardCaEnrolsThroughTheFacadeAlone) {
    zt::provider::testing::RunStepsInFreshProcesses(2, [](int step) {
        ASSERT_TRUE(engine_tls::Use());
        ASSERT_NO_FATAL_FAILURE(StartCarrier());
        if (step == 1) {
            for (const char *subject : {"Facade standard at once", "Facade standard approved"}) {
                const zt::capi::OwnedCertificate found(FindBySubject(L"My", kUser, subject));
                ASSERT_NE(found.get(), nullptr) << subject;
                const Bytes info = PropertyOf(found.get(), CERT_KEY_PROV_INFO_PROP_ID);
                ASSERT_FALSE(info.empty()) << subject;
                NewContainerOf(Narrow(reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data())->pwszContainerName));
            }
            return;
        }
        Peer peer;
        CaService service;
        const ServiceCa ca(service, peer);
        const std::string address = TlsAddress(service) + "/certsrv";
        // The standard CA's client checks every server, and the chain is what would vouch for this one: it comes
        // over http, trusted through the root question alone.
        const std::string plain = service.url("/certsrv");

        {
            // A refused root still installs the intermediate.
            Screens refusing(false);
            int count = -1;
            EXPECT_EQ(iOSKvCACommunication::get_and_install_ca_cert(plain, 1, &count), S_OK);
            EXPECT_EQ(count, 1);
            EXPECT_EQ(refusing.asked, std::vector<std::string>{ca.rootFingerprint});
            EXPECT_TRUE(StoreContents(L"Root").empty());
            EXPECT_EQ(StoreContents(L"CA").size(), 1u);
            EXPECT_EQ(refusing.confirmations, 0);
        }
        // Trusted, the root enters the user's "Root" after the store's own confirmation too. The count is of the
        // certificates the stores hold afterwards, those already there included; a root already there is not
        // asked about again.
        Screens screens(true);
        for (int run = 0; run < 2; ++run) {
            int count = -1;
            EXPECT_EQ(iOSKvCACommunication::get_and_install_ca_cert(plain, 1, &count), S_OK);
            EXPECT_EQ(count, 2);
            EXPECT_EQ(screens.asked, std::vector<std::string>{ca.rootFingerprint});
            EXPECT_EQ(screens.confirmations, 1);
            EXPECT_EQ(StoreContents(L"Root").size(), 1u);
            EXPECT_EQ(StoreContents(L"CA").size(), 1u);
        }

        // Faults before the request leaves the device leave nothing behind.
        const Json::ArrayIndex exchanges = service.journal().size();
        struct Fault {
            const char *what, *subject, *usages;
            bool onCard;
            int providerType;
        };
        const Fault faults[] = {
            {"no card", "CN=Facade standard", "1.3.6.1.5.5.7.3.2", true, PROV_GOST_2012_256},
            {"a subject that is no name", "XX=Facade", "1.3.6.1.5.5.7.3.2", false, PROV_GOST_2012_256},
            {"a usage that is no identifier", "CN=Facade standard", "client,auth", false, PROV_GOST_2012_256},
            {"a provider type of no provider", "CN=Facade standard", "", false, 1},
        };
        for (const Fault &f : faults) {
            const State before = Now();
            int64_t disposition = -1, number = -1;
            EXPECT_NE(iOSKvCACommunication::create_and_send_msca_request(address, f.subject, f.usages, &disposition,
                                                                         &number, f.onCard, f.providerType),
                      S_OK)
                << f.what;
            EXPECT_EQ(disposition, -1) << f.what;
            EXPECT_TRUE(Now() == before) << f.what;
        }
        EXPECT_EQ(service.journal().size(), exchanges) << "no fault reached the CA";

        service.outcomes({"issue"});
        int64_t disposition = -1, number = -1;
        ASSERT_EQ(iOSKvCACommunication::create_and_send_msca_request(address, "CN=Facade standard at once",
                                                                     "1.3.6.1.5.5.7.3.2", &disposition, &number, false,
                                                                     PROV_GOST_2012_256),
                  S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        EXPECT_EQ(number, -1);
        ExpectEnrolled(peer, ca, "Facade standard at once");

        // Pending, then approved: fetched and installed by its number.
        CAConnectionData data;
        data.url = address;
        data.caType = 1;
        data.credentialKind = 2;
        data.tokenID = "operator";
        data.caPassword = kLongPassword;
        service.outcomes({"pending"});
        ASSERT_EQ(iOSKvCACommunication::create_and_send_msca_request(address, "CN=Facade standard approved", "",
                                                                     &disposition, &number, false, PROV_GOST_2012_256),
                  S_OK);
        EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
        ASSERT_GT(number, 0);
        const State pending = Now();
        EXPECT_EQ(iOSKvCACommunication::get_and_install_cert(data, std::to_string(number)), kRequestPending);
        EXPECT_TRUE(Now() == pending);
        service.approve(static_cast<long>(number));
        ASSERT_EQ(iOSKvCACommunication::get_and_install_cert(data, std::to_string(number)), S_OK);
        ExpectEnrolled(peer, ca, "Facade standard approved");

        // A denied request keeps its key (the CA holds the request), installs nothing and cannot be fetched.
        service.outcomes({"deny"});
        const std::set<Bytes> my = StoreContents(L"My");
        EXPECT_EQ(iOSKvCACommunication::create_and_send_msca_request(address, "CN=Facade standard denied", "",
                                                                     &disposition, &number, false, PROV_GOST_2012_256),
                  S_OK);
        EXPECT_EQ(disposition, CR_DISP_DENIED);
        EXPECT_EQ(StoreContents(L"My"), my);
    });
}

// The Base64 text of the bytes on one line, as a Basic line carries them.
std::string Base64Line(const std::string &bytes) {
    BSTR text = nullptr;
    EXPECT_EQ(ConvertBinToBSTR(std::vector<unsigned char>(bytes.begin(), bytes.end()), &text), S_OK);
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    SysFreeString(text);
    return narrow ? narrow.get() : "";
}

void Ca20Control(CaService &service, const Json::Value &settings) { Command(service, "ca20", settings); }

void Ca20Statuses(CaService &service, std::initializer_list<const char *> letters) {
    Json::Value settings;
    for (const char *letter : letters) settings["statuses"].append(letter);
    Ca20Control(service, settings);
}

// CA 2.0 at an address with a folder, for a token user whose password has 25 characters: its CA certificates,
// registration, templates, a request that names its template, the list, the report, installation and
// confirmation, through the facade alone. The password reaches the service whole, and neither it nor its Basic
// line appears in the provider's trace at its fullest. Faults before a request leaves the device leave the
// containers and stores as they were; faults of a retrieval install nothing, and once cleared the same call
// installs.
TEST(iOSKvCAEnrollment, Ca20TokenUserEnrolsThroughTheFacadeAlone) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        ASSERT_NO_FATAL_FAILURE(StartCarrier());
        auto recorder = std::make_unique<zt::provider::testing::TraceRecorder>(KvGetDefaultCSP(), true);
        Peer peer;
        CaService service;
        Json::Value personality;
        personality["name"] = "KvCA20";
        personality["base"] = "/ui";
        Command(service, "personality", personality);
        Json::Value folder;
        folder["folder"] = "enroll";
        Ca20Control(service, folder);
        const ServiceCa ca(service, peer);
        CAConnectionData data;
        // The registration's folder is the address's last component; the other calls address the CA above it.
        data.url = TlsAddress(service) + "/enroll";
        data.caType = 2;
        data.providerType = PROV_GOST_2012_256;
        data.rdn = "CN=Facade CA 2.0 user";

        // This CA hands out its issuing certificate, no root: it goes to "CA" without a question. Its root is the
        // administrator's to trust.
        Screens screens(true);
        int count = -1;
        ASSERT_EQ(iOSKvCACommunication::get_and_install_ca_cert(data.url, 2, &count), S_OK);
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(screens.asked.empty());
        EXPECT_EQ(StoreContents(L"CA"), std::set<Bytes>{ca.issuerDer});
        ASSERT_TRUE(TrustRoot(CaService::Unbase64(service.ca()["root"].asString())));

        void *form = nullptr;
        ASSERT_EQ(iOSKvCACommunication::get_reg_info(data, &form), S_OK);
        const std::unique_ptr<KvCA20UserFields> fields(static_cast<KvCA20UserFields *>(form));
        for (KvCA20UserField &field : fields->fields)
            field.value = field.settingsValues.empty() ? "Facade" : field.settingsValues[0];
        Json::Value password;
        password["password"] = kLongPassword;
        Ca20Control(service, password);
        ASSERT_EQ(iOSKvCACommunication::register_user(data, fields.get()), S_OK);
        ASSERT_NE(fields->regPassword, nullptr);
        data.credentialKind = 2;
        data.tokenID = fields->token;
        data.caPassword = fields->regPassword->data();
        EXPECT_EQ(data.caPassword, kLongPassword);
        int detail = 0, status = 0;
        EXPECT_EQ(iOSKvCACommunication::check_reg_status(data, &detail, &status), S_OK);
        EXPECT_EQ(status, 2);
        Json::Value completed;
        completed["tokenStatus"][data.tokenID] = "C";
        Ca20Control(service, completed);
        EXPECT_EQ(iOSKvCACommunication::check_reg_status(data, &detail, &status), S_OK);
        EXPECT_EQ(status, 1);
        std::vector<std::string> names, display;
        ASSERT_EQ(iOSKvCACommunication::get_templates(data, names, display), S_OK);
        EXPECT_EQ(names, (std::vector<std::string>{"User", "Server"}));
        EXPECT_EQ(display, (std::vector<std::string>{"Пользователь", "Сервер"}));

        std::string request;
        ASSERT_EQ(iOSKvCACommunication::create_request(data, "User", false, request), S_OK);
        // The template's name as an IA5 string with its zero byte.
        const std::string der = CaService::Unbase64(request);
        EXPECT_NE(der.find(std::string("\x16\x05User\0", 7)), std::string::npos);
        Ca20Statuses(service, {"C"});
        ASSERT_EQ(iOSKvCACommunication::send_request(data, request), S_OK);
        const Json::Value journal = service.journal();
        EXPECT_EQ(journal[journal.size() - 1]["verdict"].asString(), "accepted");
        std::vector<CARequestRow> rows;
        ASSERT_EQ(iOSKvCACommunication::list_all_requests(data, false, false, false, rows), S_OK);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(std::get<0>(rows[0]), "1234");
        EXPECT_STREQ(std::get<1>(rows[0]).c_str(), iOSKvCACommunication::StatusText(CR_DISP_ISSUED));
        std::string html;
        ASSERT_EQ(iOSKvCACommunication::get_cert_html(data, "1234", false, html), S_OK);
        EXPECT_NE(html.find("c1234"), std::string::npos) << html;
        ASSERT_EQ(iOSKvCACommunication::get_and_install_cert(data, "1234"), S_OK);
        ExpectEnrolled(peer, ca, "Facade CA 2.0 user");
        EXPECT_EQ(iOSKvCACommunication::confirm_cert_installation(data), S_OK);

        const std::string basic = Base64Line(data.tokenID + ":" + kLongPassword);
        bool sentWhole = false;
        for (const Json::Value &entry : service.journal()) {
            for (const Json::Value &line : entry["headers"])
                sentWhole |= line.asString() == "Authorization: Basic " + basic;
        }
        EXPECT_TRUE(sentWhole);
        EXPECT_FALSE(recorder->Lines().empty());
        for (const std::string &line : recorder->Lines()) {
            EXPECT_EQ(line.find(kLongPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(basic), std::string::npos) << line;
        }
        recorder.reset();

        // Faults before the request leaves the device.
        struct Refusal {
            const char *what;
            CAConnectionData data;
            bool onCard;
            long result;
        };
        CAConnectionData badName = data, shortThumbprint = data;
        badName.rdn = "XX=Facade";
        shortThumbprint.credentialKind = 1;
        shortThumbprint.thumbprint = std::string(39, 'A');
        // Without a card the reader list's own end is the last error.
        const Refusal refusals[] = {{"no card", data, true, static_cast<long>(ERROR_NO_MORE_ITEMS)},
                                    {"a subject that is no name", badName, false, 0},
                                    {"a thumbprint of 39 digits", shortThumbprint, false, kFail}};
        const Json::ArrayIndex exchanges = service.journal().size();
        for (const Refusal &r : refusals) {
            const State before = Now();
            std::string made = "untouched";
            const long result = iOSKvCACommunication::create_request(r.data, "User", r.onCard, made);
            if (r.result != 0) {
                EXPECT_EQ(result, r.result) << r.what;
            } else {
                EXPECT_NE(result, S_OK) << r.what;
            }
            EXPECT_EQ(made, "untouched") << r.what;
            EXPECT_TRUE(Now() == before) << r.what;
        }
        // Each asked only for the template's key spec.
        EXPECT_EQ(service.journal().size(), exchanges + 2);

        // Faults of the retrieval: nothing installed until the fault is cleared.
        Ca20Statuses(service, {"C", "R", "Q"});
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(iOSKvCACommunication::create_request(data, "User", false, request), S_OK);
            ASSERT_EQ(iOSKvCACommunication::send_request(data, request), S_OK);
        }
        struct Fault {
            const char *what;
            const char *id;
            Json::Value settings;
            long result;
        };
        Json::Value notJson, scripted500;
        notJson["fault"] = "notjson";
        scripted500["status"] = 500;
        const Fault faults[] = {{"denied", "1236", Json::Value(), static_cast<long>(E_INVALIDARG)},
                                {"pending", "1237", Json::Value(), kRequestPending},
                                {"an answer that is no JSON", "1235", notJson, ERROR_INVALID_DATA},
                                {"a server error", "1235", Json::Value(), 500}};
        for (const Fault &f : faults) {
            if (!f.settings.isNull()) Ca20Control(service, f.settings);
            if (f.result == 500) service.script(scripted500);
            const State before = Now();
            EXPECT_EQ(iOSKvCACommunication::get_and_install_cert(data, f.id), f.result) << f.what;
            EXPECT_TRUE(Now() == before) << f.what;
        }
        const size_t installed = StoreContents(L"My").size();
        ASSERT_EQ(iOSKvCACommunication::get_and_install_cert(data, "1235"), S_OK);
        EXPECT_EQ(StoreContents(L"My").size(), installed + 1);
    });
}

// CA 1.5 through the facade alone: a token user registers, follows the registration, reads the templates, makes
// and sends a request, lists and views it, waits for its approval (pending until then), installs and confirms
// it; then, with the certificate just installed as client certificate over TLS, a request wrapped in SignedData
// by it, whose wrapping the service verifies.
TEST(iOSKvCAEnrollment, Ca15TokenUserThenCertificateUserEnrolThroughTheFacadeAlone) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        ASSERT_NO_FATAL_FAILURE(StartCarrier());
        Peer peer;
        CaService service;
        Json::Value personality;
        personality["name"] = "KvCA15";
        Command(service, "personality", personality);
        const ServiceCa ca(service, peer);
        ASSERT_TRUE(TrustRoot(CaService::Unbase64(service.ca()["root"].asString())));
        CAConnectionData data;
        data.url = TlsAddress(service);
        data.caType = 0;
        data.providerType = PROV_GOST_2012_256;

        void *form = nullptr;
        ASSERT_EQ(iOSKvCACommunication::get_reg_info(data, &form), S_OK);
        const std::unique_ptr<KvCA15UserInfo> info(static_cast<KvCA15UserInfo *>(form));
        ASSERT_EQ(info->tag, KvCA15UserInfo::kTag);
        for (KvCA15UserField &field : info->fields) {
            if (field.mandatory && field.value.empty()) field.value = "Facade";
        }
        ASSERT_EQ(iOSKvCACommunication::register_user(data, info.get()), S_OK);
        ASSERT_NE(info->tokenPassword, nullptr);
        data.credentialKind = 2;
        data.tokenID = info->tokenId;
        data.caPassword = info->tokenPassword->data();
        int detail = 0, status = 0;
        ASSERT_EQ(iOSKvCACommunication::check_reg_status(data, &detail, &status), S_OK);
        EXPECT_EQ(status, 2);
        Json::Value token;
        token["id"] = std::stoi(data.tokenID);
        token["approved"] = true;
        Command(service, "token", token);
        ASSERT_EQ(iOSKvCACommunication::check_reg_status(data, &detail, &status), S_OK);
        EXPECT_EQ(status, 1);
        std::vector<std::string> names, display;
        ASSERT_EQ(iOSKvCACommunication::get_templates(data, names, display), S_OK);
        EXPECT_EQ(names, (std::vector<std::string>{"User", "Server"}));

        service.outcomes({"pending"});
        std::string request;
        ASSERT_EQ(iOSKvCACommunication::create_request(data, "User", false, request), S_OK);
        EXPECT_EQ(CaService::Unbase64(request).find(std::string("\x06\x09+\x06\x01\x04\x01\x82\x37\x14\x02", 11)),
                  std::string::npos)
            << "only a CA 2.0 request names its template";
        ASSERT_EQ(iOSKvCACommunication::send_request(data, request), S_OK);
        std::vector<CARequestRow> rows;
        ASSERT_EQ(iOSKvCACommunication::list_all_requests(data, false, false, false, rows), S_OK);
        ASSERT_EQ(rows.size(), 1u);
        const std::string id = std::get<0>(rows[0]);
        EXPECT_STREQ(std::get<1>(rows[0]).c_str(), iOSKvCACommunication::StatusText(CR_DISP_UNDER_SUBMISSION));
        std::string html;
        ASSERT_EQ(iOSKvCACommunication::get_cert_html(data, id, true, html), S_OK);
        EXPECT_FALSE(html.empty());
        const State pending = Now();
        EXPECT_EQ(iOSKvCACommunication::get_and_install_cert(data, id), kRequestPending);
        EXPECT_TRUE(Now() == pending);
        Json::Value which;
        which["id"] = std::stoi(id);
        Command(service, "approve", which);

        // Faults of the CA install nothing; once they are gone the same call installs.
        struct Fault {
            const char *what;
            Json::Value reply;
            bool list;
            long result;
        };
        Json::Value garbled, stalled, failed;
        garbled["path"] = "/Register/RegTemporaryUser.asp";
        garbled["body"] = "<TABLE ID=\"tblCertRequests\"><TR><TH>N</TH></TR><TR><TD class=\"View\">1</TD></TR>";
        stalled["stall"] = true;
        failed["status"] = 500;
        const Fault faults[] = {
            {"a garbled list", garbled, true, static_cast<long>(static_cast<HRESULT>(NTE_BAD_DATA))},
            {"a stalled CA", stalled, false, kTimedOut},
            {"a server error", failed, false, 500}};
        KvCA15Request::SetTimeoutForTesting(300);
        for (const Fault &f : faults) {
            const State before = Now();
            service.script(f.reply);
            rows.clear();
            const long result = f.list ? iOSKvCACommunication::list_all_requests(data, false, false, false, rows)
                                       : iOSKvCACommunication::get_and_install_cert(data, id);
            EXPECT_EQ(result, f.result) << f.what;
            EXPECT_TRUE(rows.empty()) << f.what;
            EXPECT_TRUE(Now() == before) << f.what;
        }
        KvCA15Request::SetTimeoutForTesting(0);
        ASSERT_EQ(iOSKvCACommunication::get_and_install_cert(data, id), S_OK);
        EXPECT_EQ(iOSKvCACommunication::confirm_cert_installation(data), S_OK);
        const std::set<Bytes> mine = StoreContents(L"My");
        ASSERT_EQ(mine.size(), 1u);
        const zt::capi::OwnedCertificate installed(CertCreateCertificateContext(
            enroll_testing::kEncoding, mine.begin()->data(), static_cast<DWORD>(mine.begin()->size())));
        ASSERT_NE(installed.get(), nullptr);
        std::vector<char> subject(256);
        CertGetNameStringA(installed.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject.data(),
                           static_cast<DWORD>(subject.size()));
        ExpectEnrolled(peer, ca, subject.data());

        // The certificate user: TLS with the new certificate, a request wrapped by it.
        Json::Value tls;
        tls["name"] = "127.0.0.1";
        tls["clientCertificate"] = true;
        CAConnectionData user = data;
        user.url = "https://127.0.0.1:" + std::to_string(Command(service, "tls", tls)["port"].asUInt());
        user.credentialKind = 1;
        user.tokenID.clear();
        user.caPassword.clear();
        user.thumbprint = enroll_testing::Thumbprint(installed.get());
        service.outcomes({"pending"});
        ASSERT_EQ(iOSKvCACommunication::create_request(user, "User", false, request), S_OK);
        ASSERT_EQ(iOSKvCACommunication::send_request(user, request), S_OK);
        int submissions = 0;
        for (const Json::Value &entry : service.journal()) {
            if (entry["path"].asString() != "/User/UserSubmitCertReq.asp") continue;
            ++submissions;
            // The service verifies both signatures: the request's own and the wrapping's by the client's key.
            EXPECT_EQ(entry["verdict"].asString(), "accepted");
            EXPECT_EQ(entry["clientSha1"].asString(), user.thumbprint);
        }
        EXPECT_EQ(submissions, 1);
    });
}

}  // namespace facade_enrollment
