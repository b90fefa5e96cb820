// The CA 2.0 client against scripted JSON answers of the loopback CA test service: the registration form and
// status, templates, submission and retrieval with the exchanges they make, the request list, the CA
// certificate, the answers it refuses, and the operations that need no CA.
#include <enroll/kvca20_request.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "ca_service.h"
#include "engine_tls.h"
#include "fresh_process.h"
#include "owned_bstr.h"
#include "provider/provider.h"
#include "trusted_root.h"

namespace kvca20_request_test {

using ca_testing::CaService;

constexpr HRESULT kTimedOut = 12002;
constexpr HRESULT kNotFound = 404;
constexpr HRESULT kInvalidData = ERROR_INVALID_DATA;
constexpr int kHtmlReport = 0xC3;
constexpr char kAnonymousBasic[] = "Authorization: Basic Og==";  // no login, no password: ":"

Bstr B(const std::string &text) { return Bstr(ConvertStringToBSTR(text.c_str())); }

std::string Utf8(BSTR text) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToStringEx(text, 65001));
    return narrow ? std::string(narrow.get()) : std::string("<null>");
}

std::unique_ptr<KvCA20Request> NewClient(X509EnrollmentAuthFlags type = X509AuthAnonymous,
                                         const char *password = nullptr, const char *credential = "token-1") {
    std::unique_ptr<KvCA20Request> client(static_cast<KvCA20Request *>(UnixRequest::URFactory("KvCA20")));
    CSecureBufferT<char> secret(password, password ? std::strlen(password) + 1 : 0);
    const Bstr login = B(credential);
    EXPECT_EQ(client->SetCredential(nullptr, type, X509CheckChainRequired,
                                    type == X509AuthAnonymous ? nullptr : login.get(), password ? &secret : nullptr, 0),
              S_OK);
    return client;
}

class KvCA20 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new CaService(); }
    static void TearDownTestSuite() { delete service_; }
    void SetUp() override {
        service_->reset();
        KvCA20Request::SetTimeoutForTesting(0);
    }

    // The next request for path (under the service) is answered with body.
    static void Answer(const std::string &path, const std::string &body, int status = 200) {
        Json::Value reply;
        reply["path"] = path;
        reply["body"] = body;
        reply["status"] = status;
        service_->script(reply);
    }
    static void AnswerBytes(const std::string &path, const std::string &base64) {
        Json::Value reply;
        reply["path"] = path;
        reply["bodyBase64"] = base64;
        service_->script(reply);
    }
    static Bstr Address(const std::string &tail = "/ui") { return B(service_->url(tail)); }
    static std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const Json::Value &entry : service_->journal()) paths.push_back(entry["target"].asString());
        return paths;
    }

    // The header lines the client chose (credentials and content), in order.
    static std::vector<std::string> ClientLines(const Json::Value &entry) {
        std::vector<std::string> lines;
        for (const Json::Value &line : entry["headers"]) {
            const std::string text = line.asString();
            if (text.rfind("Authorization:", 0) == 0 || text.rfind("Content-Type:", 0) == 0 ||
                text.rfind("Accept: application", 0) == 0)
                lines.push_back(text);
        }
        return lines;
    }

    static inline CaService *service_ = nullptr;
};

TEST_F(KvCA20, OperationsThatNeedNoCaAndPasswordsOverHttpMakeNoRequest) {
    std::unique_ptr<UnixRequest> plain(UnixRequest::URFactory("KvCA20"));
    ASSERT_NE(dynamic_cast<KvCA20Request *>(plain.get()), nullptr);
    auto client = NewClient();
    BSTR text = nullptr;
    int value = 7;
    unsigned long id = 0;
    std::map<std::string, int> list;
    EXPECT_EQ(client->GetRequest(kHtmlReport, &text), static_cast<HRESULT>(NTE_NOT_FOUND));
    EXPECT_EQ(client->GetRequest(0, &text), E_NOTIMPL);
    EXPECT_EQ(client->GetCertificate(kHtmlReport, &text), static_cast<HRESULT>(NTE_NOT_FOUND));
    EXPECT_EQ(client->GetCertificate(0, &text), E_UNEXPECTED);
    EXPECT_EQ(client->GetRequestId(&value), E_FAIL);
    EXPECT_EQ(client->GetRequestStrId(&id), E_FAIL);
    EXPECT_EQ(client->ListRequests(Address().get(), list), E_NOTIMPL);
    EXPECT_EQ(client->AcknowledgeInstallCert(1, Address().get()), E_NOTIMPL);
    EXPECT_EQ(client->GetLastStatus(&value), E_NOTIMPL);
    EXPECT_EQ(client->GetRequestIdString(&text), E_NOTIMPL);
    std::vector<std::string> names, usages, specs;
    std::string subject;
    EXPECT_EQ(client->CA20GetEnrollParams("x", names, usages, specs, subject), E_NOTIMPL);
    void *property = nullptr;
    EXPECT_EQ(client->GetCAProperty(Address().get(), 29, 0, PROPTYPE_STRING, 0, &property), E_NOTIMPL);
    EXPECT_EQ(client->GetCAProperty(Address().get(), 300, 0, PROPTYPE_LONG, 0, &property), E_INVALIDARG);
    EXPECT_EQ(client->GetUserRegisterInfo(Address().get(), nullptr), E_FAIL);
    EXPECT_EQ(client->GetUserRegisterStatus(Address().get(), nullptr, nullptr), E_FAIL);
    EXPECT_EQ(client->Submit(0, nullptr, nullptr, Address().get(), nullptr), E_FAIL);

    // A token's password, and the one a registration answer carries, never travel in clear.
    auto token = NewClient(X509AuthUsername, "secret");
    KvCA20UserFields form;
    int disposition = -1;
    std::map<std::string, UnixRequest::RequestInfoEx> requests;
    const Bstr request = B("MIIB");
    EXPECT_EQ(token->RegisterUser(Address().get(), &form), static_cast<HRESULT>(NTE_PERM));
    EXPECT_EQ(token->GetUserRegisterStatus(Address().get(), nullptr, &value), static_cast<HRESULT>(NTE_PERM));
    EXPECT_EQ(token->Submit(0, request.get(), nullptr, Address().get(), &disposition), static_cast<HRESULT>(NTE_PERM));
    EXPECT_EQ(token->RetrievePending(0, Address("/ui/12").get(), &disposition), static_cast<HRESULT>(NTE_PERM));
    EXPECT_EQ(token->ListRequestsEx(Address("/ui/").get(), requests, UnixRequest::ReqRequests),
              static_cast<HRESULT>(NTE_PERM));
    EXPECT_EQ(token->GetCAProperty(Address().get(), 300, 0, PROPTYPE_STRING, 0, &property),
              static_cast<HRESULT>(NTE_PERM));
    EXPECT_EQ(disposition, -1);
    EXPECT_EQ(service_->journal().size(), 0u);

    std::string text8 = "\xd0\x90\xd0\xb1";
    EXPECT_TRUE(KvCA20Request::ConvertJsonResponseCodepage(text8));
    EXPECT_EQ(text8, "\xd0\x90\xd0\xb1");
    std::string broken = "{\"a\":\"\xd0\"}";
    EXPECT_FALSE(KvCA20Request::ConvertJsonResponseCodepage(broken));
}

TEST_F(KvCA20, RegistrationFormIsReadBareOrWrappedAndTheStatusByItsFirstLetter) {
    const std::string elements =
        R"([{"Name":"CN","LocalizedName":"Имя","Oid":"2.5.4.3","ProhibitEmpty":true,"SettingsValues":["a","b"]},)"
        R"({"Name":"O","Oid":"2.5.4.10"},)"
        R"({"Name":"L","LocalizedName":"City","Oid":"2.5.4.7","SettingsValues":[]},)"
        R"({"Name":"E","LocalizedName":"Mail","Oid":"1.2.840.113549.1.9.1","SettingsValues":"x","ProhibitChange":true}])";
    for (const std::string &body : {elements, "{\"RDN\":" + elements + "}"}) {
        Answer("/api/ui/userattr", body);
        KvCA20UserFields form;
        form.fields.resize(5);
        ASSERT_EQ(NewClient()->GetUserRegisterInfo(Address().get(), &form), S_OK) << body;
        ASSERT_EQ(form.fields.size(), 3u) << body;
        EXPECT_EQ(form.fields[0].localizedName, "Имя");
        EXPECT_EQ(form.fields[0].settingsValues, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(form.fields[0].prohibitEmpty);
        EXPECT_EQ(form.fields[1].oid, "2.5.4.7");
        EXPECT_TRUE(form.fields[1].settingsValues.empty());
        EXPECT_TRUE(form.fields[2].settingsValues.empty());
        EXPECT_TRUE(form.fields[2].prohibitChange);
        EXPECT_FALSE(form.fields[2].prohibitEmpty);
    }
    const Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(ClientLines(journal[0]), std::vector<std::string>{"Accept: application/json"});  // no credentials

    struct Case {
        const char *status;
        HRESULT result;
        int written;
    };
    for (const Case &c :
         {Case{"C", S_OK, 1}, Case{"Rxx", S_OK, 0}, Case{"Q", S_OK, 2}, Case{"X", S_FALSE, 7}, Case{"", E_FAIL, 7}}) {
        Answer("/ui/api/regrequest", std::string(R"({"RegRequest":{"Status":")") + c.status + "\"}}");
        int state = 7;
        EXPECT_EQ(NewClient()->GetUserRegisterStatus(Address().get(), nullptr, &state), c.result) << c.status;
        EXPECT_EQ(state, c.written) << c.status;
    }
    EXPECT_EQ(ClientLines(service_->journal()[2]),
              (std::vector<std::string>{kAnonymousBasic, "Content-Type: application/json"}));
}

TEST_F(KvCA20, TemplatesGiveTheirLinesAndKeySpecs) {
    const std::string list =
        R"({"Template":[{"Name":"User","LocalizedName":"Пользователь","Oid":"1.2.3","AutoApproval":true,"KeySpec":1},)"
        R"({"Name":"Server","LocalizedName":"Srv","Oid":"1.2.4","AutoApproval":false,"KeySpec":2}]})";
    Answer("/ui/api/certtemplate", list);
    void *value = nullptr;
    auto client = NewClient();
    ASSERT_EQ(client->GetCAProperty(Address().get(), 300, 0, PROPTYPE_STRING, 0, &value), S_OK);
    const Bstr lines(static_cast<BSTR>(value));
    EXPECT_EQ(Utf8(lines.get()), "User\nПользователь\nAutoApproval\n1.2.3\nServer\nSrv\nAutoNotApproval\n1.2.4\n");

    struct Case {
        const char *body;
        const char *name;
        HRESULT result;
        unsigned spec;
    };
    const Case cases[] = {
        {list.c_str(), "Server", S_OK, 2},
        {list.c_str(), "Other", S_OK, 77},
        {R"([{"Name":"A"},{"Name":"Server","KeySpec":2}])", "Server", static_cast<HRESULT>(NTE_FAIL), 77},
        {R"([{"Name":"Server","KeySpec":2},{"Name":"A"}])", "Server", S_OK, 2},
    };
    for (const Case &c : cases) {
        Answer("/ui/api/certtemplate", c.body);
        BSTR subject = nullptr;
        unsigned spec = 77;
        const Bstr name = B(c.name);
        EXPECT_EQ(client->GetRequestParams(Address().get(), name.get(), &subject, nullptr, &spec, nullptr), c.result)
            << c.body;
        EXPECT_EQ(spec, c.spec) << c.body;
        SysFreeString(subject);
    }
    EXPECT_EQ(ClientLines(service_->journal()[0]),
              (std::vector<std::string>{kAnonymousBasic, "Accept: application/json"}));
}

TEST_F(KvCA20, SubmissionAndRetrievalGiveTheirDispositionsAndExchanges) {
    const Bstr request =
        B("-----BEGIN NEW CERTIFICATE REQUEST-----\r\nAQID\r\n-----END NEW CERTIFICATE REQUEST-----\r\n");
    struct Case {
        const char *body;
        int disposition;
        const char *id;
    };
    const Case cases[] = {
        {R"({"CertRequest":{"Status":"C","CertRequestId":"r-1","Cert":"QUJD"}})", CR_DISP_ISSUED, "r-1"},
        {R"({"CertRequest":{"Status":"C","CertRequestId":"r-2"}})", CR_DISP_ERROR, "r-2"},
        {R"({"Other":{}})", CR_DISP_ERROR, ""},
        {R"({"CertRequest":{"Status":"R","CertRequestId":"r-3"}})", CR_DISP_DENIED, "r-3"},
        {R"({"CertRequest":{"Status":"Q","CertRequestId":"r-4"}})", CR_DISP_UNDER_SUBMISSION, "r-4"},
    };
    for (const Case &c : cases) {
        Answer("/ui/api/certrequest", c.body);
        auto client = NewClient();
        int disposition = -1;
        ASSERT_EQ(client->Submit(0, request.get(), nullptr, Address().get(), &disposition), S_OK) << c.body;
        EXPECT_EQ(disposition, c.disposition) << c.body;
        unsigned long id = 0;
        EXPECT_EQ(client->GetRequestStrId(&id), *c.id ? S_OK : E_FAIL) << c.body;
        if (*c.id) {
            EXPECT_STREQ(reinterpret_cast<const char *>(id), c.id);
        }
    }
    Json::Value entry = service_->journal()[0];
    EXPECT_EQ(entry["method"].asString(), "POST");
    EXPECT_EQ(CaService::Unbase64(entry["body"].asString()), std::string("\x01\x02\x03"));
    EXPECT_EQ(ClientLines(entry),
              (std::vector<std::string>{kAnonymousBasic, "Content-Type: application/octet-stream"}));

    // Pending: the request and its report.
    service_->reset();
    Answer("/ui/api/certrequest/77", R"({"CertRequest":{"Status":"P","CertRequestId":"77"}})");
    Answer("/ui/api/certrequest/77/report", "<p>pending</p>");
    auto client = NewClient();
    int disposition = -1;
    ASSERT_EQ(client->RetrievePending(0, Address("/ui/77").get(), &disposition), S_OK);
    EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/ui/api/certrequest/77", "/ui/api/certrequest/77/report?type=html"}));
    BSTR report = nullptr;
    ASSERT_EQ(client->GetRequest(kHtmlReport, &report), S_OK);
    EXPECT_EQ(Utf8(report), "<p>pending</p>");
    SysFreeString(report);

    // Issued: the raw certificate, then the certificate list and the certificate's report when it is listed.
    const std::string der = CaService::Unbase64(service_->ca()["root"].asString());
    for (bool listed : {true, false}) {
        service_->reset();
        Answer("/ui/api/certrequest/77", R"({"CertRequest":{"Status":"K","CertRequestId":"77"}})");
        Answer("/ui/api/certrequest/77/report", "r");
        AnswerBytes("/ui/api/certrequest/77/rawcert", service_->ca()["root"].asString());
        Answer("/ui/api/certificate", listed
                                          ? R"({"Certificate":[{"CertId":"9"},{"CertRequestId":"77","CertId":"c5"}]})"
                                          : R"([{"CertRequestId":"78","CertId":"c6"}])");
        Answer("/ui/api/certificate/c5/report", "<b>cert</b>");
        auto issued = NewClient();
        disposition = -1;
        ASSERT_EQ(issued->RetrievePending(0, Address("/ui/77").get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        EXPECT_EQ(Paths().size(), listed ? 5u : 4u);
        BSTR text = nullptr;
        ASSERT_EQ(issued->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        EXPECT_EQ(CaService::Unbase64(Utf8(text)), der);
        EXPECT_NE(Utf8(text).find("\r\n"), std::string::npos);
        SysFreeString(text);
        text = nullptr;
        EXPECT_EQ(issued->GetCertificate(kHtmlReport, &text), listed ? S_OK : static_cast<HRESULT>(NTE_NOT_FOUND));
        if (listed) {
            EXPECT_EQ(Utf8(text), "<b>cert</b>");
        }
        SysFreeString(text);
        text = nullptr;
        for (int format : {int(CR_OUT_BINARY), CR_OUT_BASE64 | CR_OUT_CRLS}) {
            EXPECT_EQ(issued->GetCertificate(format, &text), E_NOTIMPL);
        }
        EXPECT_EQ(issued->GetCertificate(5, &text), static_cast<HRESULT>(NTE_FAIL));
        ASSERT_EQ(issued->GetCertificate(CR_OUT_BASE64HEADER, &text), S_OK);
        EXPECT_EQ(Utf8(text).rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
        SysFreeString(text);
    }

    // A failed report keeps the caller's disposition; "E" writes 1 and fails.
    service_->reset();
    Answer("/ui/api/certrequest/77", R"({"CertRequest":{"Status":"P","CertRequestId":"77"}})");
    Answer("/ui/api/certrequest/77/report", "gone", 404);
    disposition = -1;
    EXPECT_EQ(NewClient()->RetrievePending(0, Address("/ui/77").get(), &disposition), kNotFound);
    EXPECT_EQ(disposition, -1);
    Answer("/ui/api/certrequest/77", R"({"CertRequest":{"Status":"E","CertRequestId":"77"}})");
    Answer("/ui/api/certrequest/77/report", "r");
    EXPECT_EQ(NewClient()->RetrievePending(0, Address("/ui/77").get(), &disposition), E_FAIL);
    EXPECT_EQ(disposition, CR_DISP_ERROR);
}

TEST_F(KvCA20, RequestListKeepsTheFirstOfEqualIdsAndReportsFailedEntries) {
    Answer("/ui/api/certrequest/",
           R"({"CertRequest":[{"CertRequestId":"1","Status":"K","CreatedWhen":"d1","AuthRepliedWhen":"d2"},)"
           R"({"CertRequestId":"1","Status":"R"},{"CertRequestId":"2","Status":"E"},{"Status":"C"},)"
           R"({"CertRequestId":"3","Status":"Z","AuthRepliedWhen":"d3"}]})");
    std::map<std::string, UnixRequest::RequestInfoEx> requests;
    EXPECT_EQ(NewClient()->ListRequestsEx(Address("/ui/").get(), requests, UnixRequest::ReqRequests), E_FAIL);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests["1"].status, CR_DISP_ISSUED);
    EXPECT_EQ(requests["1"].sentDate, "d1");
    EXPECT_EQ(requests["1"].approvalDate, "d2");
    EXPECT_EQ(requests["2"].status, CR_DISP_ERROR);
    EXPECT_EQ(requests["3"].status, -1);
    EXPECT_EQ(requests["3"].approvalDate, "");
}

TEST_F(KvCA20, RefusedAnswersGiveTheirCodes) {
    KvCA20Request::SetTimeoutForTesting(300);
    struct Case {
        const char *name;
        Json::Value reply;
        HRESULT code;
    };
    auto reply = [](const char *key, const Json::Value &value) {
        Json::Value spec;
        spec[key] = value;
        return spec;
    };
    Json::Value notFound = reply("status", 404);
    notFound["body"] = "{}";
    const Case cases[] = {
        {"404", notFound, kNotFound},
        {"not JSON", reply("body", "<html>"), kInvalidData},
        {"invalid UTF-8", reply("bodyBase64", "eyJhIjoi0CJ9"), kInvalidData},  // {"a":"\xd0"}
        {"stalled", reply("stall", true), kTimedOut},
    };
    for (const Case &c : cases) {
        service_->reset();
        service_->script(c.reply);
        KvCA20UserFields form;
        EXPECT_EQ(NewClient()->GetUserRegisterInfo(Address().get(), &form), c.code) << c.name;
    }
    service_->reset();
    AnswerBytes("/ui/api/cacertificate", service_->ca()["root"].asString());
    BSTR text = nullptr;
    ASSERT_EQ(NewClient()->GetCACertificate(0, Address().get(), CR_OUT_BASE64, &text), S_OK);
    EXPECT_EQ(CaService::Unbase64(Utf8(text)), CaService::Unbase64(service_->ca()["root"].asString()));
    SysFreeString(text);
    Answer("/ui/api/cacertificate", "");
    EXPECT_EQ(NewClient()->GetCACertificate(0, Address().get(), CR_OUT_BASE64, &text), E_UNEXPECTED);
}

TEST_F(KvCA20, AThumbprintIsExactlyFortyHexadecimalDigits) {
    const std::string der = CaService::Unbase64(service_->ca()["root"].asString());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added));
    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash, &size));
    CertFreeCertificateContext(added);
    std::string hex;
    for (BYTE b : hash) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    std::string upper = hex;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string blank = hex;
    blank[17] = ' ';
    const struct {
        std::string thumbprint;
        bool found;
    } cases[] = {{hex, true}, {upper, true}, {hex + "zz 1", true}, {hex.substr(0, 39), false}, {blank, false}};
    for (const auto &c : cases) {
        auto client = NewClient(X509AuthUsername, "x", c.thumbprint.c_str());
        PCCERT_CONTEXT found = client->GetCertContext(store);
        EXPECT_EQ(found != nullptr, c.found) << c.thumbprint;
        if (found) CertFreeCertificateContext(found);
    }
    CertCloseStore(store, 0);
}

// The service over https (the host name checked), its root trusted in the machine's "Root"; its address.
std::string TrustedTls(CaService &service) {
    const uint16_t port = service.listenTls("127.0.0.1");
    const std::string root = CaService::Unbase64(service.ca()["root"].asString());
    EXPECT_TRUE(TrustRoot(root));
    return "https://127.0.0.1:" + std::to_string(port);
}

// Over https through the engine's TLS, the host name checked: the registration body as the CA receives it, and
// the answer's token and password kept, or nothing kept for an unknown status.
TEST(KvCA20Service, RegistrationBodyAndAnswerOverHttps) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        CaService service;
        const Bstr address = B(TrustedTls(service) + "/ui");
        auto answer = [&](const std::string &body) {
            Json::Value reply;
            reply["path"] = "/api/ui/regrequest";
            reply["body"] = body;
            service.script(reply);
        };

        KvCA20UserFields form;
        form.fields.resize(3);
        form.fields[0].oid = "2.5.4.3";
        form.fields[0].value = "Иван";
        form.fields[1].oid = "2.5.4.10";
        form.fields[2].oid = "2.5.4.7";
        form.fields[2].value = "Moscow";
        answer(R"({"RegRequest":{"Status":"Q","Token":"t-5","Password":"p@ss","RegRequestId":"41"}})");
        ASSERT_EQ(NewClient()->RegisterUser(address.get(), &form), S_OK);
        EXPECT_EQ(form.regStatus, 2);
        EXPECT_EQ(form.token, "t-5");
        ASSERT_NE(form.regPassword, nullptr);
        EXPECT_STREQ(form.regPassword->data(), "p@ss");
        EXPECT_EQ(form.regRequestId, "41");

        KvCA20UserFields empty;
        empty.fields.resize(1);
        empty.regStatus = 9;
        answer(R"({"RegRequest":{"Status":"X","Token":"t-6","Password":"p"}})");
        EXPECT_EQ(NewClient()->RegisterUser(address.get(), &empty), E_FAIL);
        EXPECT_EQ(empty.regStatus, 9);
        EXPECT_EQ(empty.token, "");
        EXPECT_EQ(empty.regPassword, nullptr);

        // The token and password the CA answered with are the Basic credentials of the status request.
        Json::Value status;
        status["path"] = "/ui/api/regrequest";
        status["body"] = R"({"RegRequest":{"Status":"C"}})";
        service.script(status);
        int state = -1;
        EXPECT_EQ(NewClient(X509AuthUsername, form.regPassword->data(), form.token.c_str())
                      ->GetUserRegisterStatus(address.get(), nullptr, &state),
                  S_OK);
        EXPECT_EQ(state, 1);

        const Json::Value journal = service.journal();
        ASSERT_EQ(journal.size(), 3u);
        bool basic = false;
        for (const Json::Value &line : journal[2]["headers"])
            basic |= line.asString() == "Authorization: Basic dC01OnBAc3M=";
        EXPECT_TRUE(basic);
        EXPECT_EQ(journal[0]["method"].asString(), "POST");
        // jsoncpp's compact writer escapes every character beyond ASCII.
        EXPECT_EQ(CaService::Unbase64(journal[0]["body"].asString()),
                  "{\"Comment\":\"\",\"Description\":\"\",\"Email\":\"\",\"KeyPhrase\":\"\",\"OidArray\":[{\"2.5.4.3\":"
                  "\"\\u0418\\u0432\\u0430\\u043d\"},{\"2.5.4.7\":\"Moscow\"}]}\n");
        EXPECT_EQ(CaService::Unbase64(journal[1]["body"].asString()),
                  "{\"Comment\":\"\",\"Description\":\"\",\"Email\":\"\",\"KeyPhrase\":\"\",\"OidArray\":[]}\n");
        bool typed = false;
        for (const Json::Value &line : journal[0]["headers"]) {
            // The line's trailing blank is the transport's to keep or drop.
            typed |= line.asString().rfind("Content-Type: application/json; charset=utf-8", 0) == 0;
        }
        EXPECT_TRUE(typed);
    });
}

// A PKCS#10 of a fresh key pair made by `openssl req`, PEM; with the template-name extension naming "User" or
// without it.
std::string OpenSslRequest(bool namesTemplate) {
    const std::string command = std::string("OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF
                                            " openssl req -new -newkey gost2012_256 -pkeyopt "
                                            "paramset:1.2.643.2.2.35.1 -nodes -keyout /dev/null -subj /CN=ca20-user ") +
                                (namesTemplate ? "-addext 1.3.6.1.4.1.311.20.2=ASN1:BMPSTRING:User " : "") +
                                "-out /dev/stdout 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    std::string pem;
    char chunk[512];
    for (size_t got; pipe && (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) pem.append(chunk, got);
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
    return pem;
}

// The CA 2.0 personality of the service over https: the form as it serves it, a registration whose body it
// expects byte for byte and whose token it then takes as Basic credentials (and no other), templates,
// submissions it verifies with the statuses chosen for them, the pending request's retrieval with the
// certificate it issued, the request list and the faults it makes on command.
TEST(KvCA20Service, TokenUserRegistersSubmitsAndRetrievesAgainstTheCa) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        CaService service;
        Json::Value command;
        command["command"] = "personality";
        command["name"] = "KvCA20";
        command["base"] = "/ui";
        ASSERT_TRUE(service.command(command)["ok"].asBool());
        const std::string https = TrustedTls(service);
        const Bstr address = B(https + "/ui");
        auto control = [&](Json::Value settings) {
            settings["command"] = "ca20";
            ASSERT_TRUE(service.command(settings)["ok"].asBool());
        };

        for (bool wrapped : {false, true}) {
            Json::Value settings;
            settings["wrapped"] = wrapped;
            control(settings);
            KvCA20UserFields form;
            ASSERT_EQ(NewClient()->GetUserRegisterInfo(address.get(), &form), S_OK);
            ASSERT_EQ(form.fields.size(), 2u);
            EXPECT_EQ(form.fields[0].localizedName, "Общее имя");
            EXPECT_TRUE(form.fields[0].settingsValues.empty());
            EXPECT_EQ(form.fields[1].settingsValues, (std::vector<std::string>{"RU", "KZ"}));
        }

        Json::Value settings;
        settings["expectBody"] =
            "{\"Comment\":\"\",\"Description\":\"\",\"Email\":\"\",\"KeyPhrase\":\"\",\"OidArray\":[{\"2.5.4.3\":"
            "\"\\u0418\\u0432\\u0430\\u043d\"}]}\n";
        settings["regStatus"].append("Q");
        control(settings);
        KvCA20UserFields form;
        form.fields.resize(2);
        form.fields[0].oid = "2.5.4.3";
        form.fields[0].value = "Иван";
        form.fields[1].oid = "2.5.4.6";
        ASSERT_EQ(NewClient()->RegisterUser(address.get(), &form), S_OK);
        EXPECT_EQ(form.regStatus, 2);
        ASSERT_EQ(form.token, "t-1");
        ASSERT_NE(form.regPassword, nullptr);
        const std::string password = form.regPassword->data();
        EXPECT_EQ(password, "p:w 7919");
        // Another body than the one expected is refused by the service.
        form.fields[1].value = "RU";
        EXPECT_NE(NewClient()->RegisterUser(address.get(), &form), S_OK);

        auto token = [&](const char *secret = nullptr) {
            return NewClient(X509AuthUsername, secret ? secret : password.c_str(), "t-1");
        };
        int state = -1;
        EXPECT_EQ(token()->GetUserRegisterStatus(address.get(), nullptr, &state), S_OK);
        EXPECT_EQ(state, 2);
        settings = Json::Value();
        settings["tokenStatus"]["t-1"] = "C";
        control(settings);
        EXPECT_EQ(token()->GetUserRegisterStatus(address.get(), nullptr, &state), S_OK);
        EXPECT_EQ(state, 1);
        state = -1;
        EXPECT_NE(token("wrong")->GetUserRegisterStatus(address.get(), nullptr, &state), S_OK);
        EXPECT_EQ(state, -1);
        Json::Value journal = service.journal();
        EXPECT_EQ(journal[journal.size() - 1]["verdict"].asString(), "token issued here");

        void *lines = nullptr;
        ASSERT_EQ(token()->GetCAProperty(address.get(), 300, 0, PROPTYPE_STRING, 0, &lines), S_OK);
        const Bstr templates(static_cast<BSTR>(lines));
        EXPECT_EQ(Utf8(templates.get()),
                  "User\nПользователь\nAutoApproval\n1.2.643.2.2.46.0.8\nServer\nСервер\nAutoNotApproval\n"
                  "1.2.643.2.2.46.0.9\n");

        // Submissions: verified by the service, each with the status chosen for it.
        settings = Json::Value();
        for (const char *letter : {"C", "Q", "R", "K"}) settings["statuses"].append(letter);
        control(settings);
        struct Case {
            int disposition;
            const char *id;
        };
        const Case cases[] = {{CR_DISP_ISSUED, "1234"},
                              {CR_DISP_UNDER_SUBMISSION, "1235"},
                              {CR_DISP_DENIED, "1236"},
                              {CR_DISP_ISSUED, "1237"}};
        for (const Case &c : cases) {
            const Bstr request = B(OpenSslRequest(true));
            auto client = token();
            int disposition = -1;
            ASSERT_EQ(client->Submit(0, request.get(), nullptr, address.get(), &disposition), S_OK) << c.id;
            EXPECT_EQ(disposition, c.disposition) << c.id;
            unsigned long id = 0;
            ASSERT_EQ(client->GetRequestStrId(&id), S_OK);
            EXPECT_STREQ(reinterpret_cast<const char *>(id), c.id);
        }
        journal = service.journal();
        const Json::Value &submitted = journal[journal.size() - 1];
        EXPECT_EQ(submitted["verdict"].asString(), "accepted");
        bool verified = false;
        for (const Json::Value &check : submitted["checks"])
            verified |= check["check"].asString() == "request signature" && check["ok"].asBool();
        EXPECT_TRUE(verified);
        // A request without the template's name is refused.
        const Bstr unnamed = B(OpenSslRequest(false));
        int disposition = -1;
        EXPECT_NE(token()->Submit(0, unnamed.get(), nullptr, address.get(), &disposition), S_OK);
        EXPECT_EQ(service.journal()[journal.size()]["verdict"].asString(), "template extension");

        // The issued "K" request: request, report, raw certificate, certificate list and report.
        const size_t before = service.journal().size();
        auto issued = token();
        disposition = -1;
        const Bstr pendingAddress = B(https + "/ui/1237");
        ASSERT_EQ(issued->RetrievePending(0, pendingAddress.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        journal = service.journal();
        ASSERT_EQ(journal.size(), before + 5);
        for (size_t i = before; i < journal.size(); ++i) EXPECT_EQ(journal[Json::ArrayIndex(i)]["verdict"], "accepted");
        Json::Value state20;
        state20["command"] = "state";
        const std::string der =
            CaService::Unbase64(service.command(state20)["requests"]["1237"]["certificate"].asString());
        BSTR text = nullptr;
        ASSERT_EQ(issued->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        EXPECT_EQ(CaService::Unbase64(Utf8(text)), der);
        SysFreeString(text);
        text = nullptr;
        ASSERT_EQ(issued->GetCertificate(kHtmlReport, &text), S_OK);
        EXPECT_EQ(Utf8(text), "<html><body><h3>Certificate c1237</h3></body></html>");
        SysFreeString(text);

        std::map<std::string, UnixRequest::RequestInfoEx> requests;
        const Bstr listAddress = B(https + "/ui/");
        ASSERT_EQ(token()->ListRequestsEx(listAddress.get(), requests, UnixRequest::ReqRequests), S_OK);
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests["1235"].status, CR_DISP_UNDER_SUBMISSION);
        EXPECT_EQ(requests["1234"].approvalDate, "2026-12-01T10:05:00");

        // Faults made on command.
        struct Fault {
            const char *name;
            HRESULT result;
        };
        for (const Fault &f :
             {Fault{"notjson", kInvalidData}, Fault{"badutf8", kInvalidData}, Fault{"404", kNotFound}}) {
            settings = Json::Value();
            settings["fault"] = f.name;
            control(settings);
            EXPECT_EQ(token()->GetUserRegisterStatus(address.get(), nullptr, &state), f.result) << f.name;
        }
        settings = Json::Value();
        settings["fault"] = "missing";
        control(settings);
        EXPECT_EQ(token()->GetUserRegisterStatus(address.get(), nullptr, &state), E_FAIL);
    });
}

// A client certificate is looked for in the user's "My", then in the machine's: one only in the machine's is found
// (its missing key is what fails then), one in neither is NTE_FAIL.
TEST(KvCA20Service, AClientCertificateOnlyInTheMachinesStoreIsFound) {
    zt::provider::testing::RunInFreshProcess([] {
        CaService service;
        const std::string der = CaService::Unbase64(service.ca()["root"].asString());
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "My");
        ASSERT_NE(store, nullptr);
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added));
        BYTE hash[20];
        DWORD size = sizeof hash;
        ASSERT_TRUE(CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash, &size));
        CertFreeCertificateContext(added);
        CertCloseStore(store, 0);
        std::string thumbprint;
        for (BYTE b : hash) {
            static const char kDigits[] = "0123456789ABCDEF";
            thumbprint += kDigits[b >> 4];
            thumbprint += kDigits[b & 15];
        }
        auto setWith = [](const std::string &credential) {
            std::unique_ptr<UnixRequest> client(UnixRequest::URFactory("KvCA20"));
            const Bstr text = B(credential);
            return client->SetCredential(nullptr, X509AuthCertificate, X509CheckChainRequired, text.get(), nullptr, 0);
        };
        const HRESULT found = setWith(thumbprint);
        EXPECT_NE(found, static_cast<HRESULT>(NTE_FAIL));
        EXPECT_NE(found, S_OK);  // the root's key is the service's, not in any container here
        std::string other = thumbprint;
        other[0] = other[0] == '0' ? '1' : '0';
        EXPECT_EQ(setWith(other), static_cast<HRESULT>(NTE_FAIL));
    });
}

}  // namespace kvca20_request_test
