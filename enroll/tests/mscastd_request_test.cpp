// The standard CA's client against the loopback CA test service: the form it posts (checked by the service and
// read back from its journal), the dispositions of each kind of page, a pending request approved and fetched,
// the downloads of the CA certificate, its chain and its CRLs, the rules of flags and types that need no CA, and
// https through the engine's TLS with the service's root trusted or not.
#include <enroll/mscastd_request.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "ca_service.h"
#include "engine_tls.h"
#include "fresh_process.h"
#include "owned_bstr.h"
#include "provider/provider.h"
#include "test_tree.h"
#include "trusted_root.h"

namespace {

using ca_testing::CaService;

// The retriever's codes of failed transfers (the Windows HTTP client's): time-out, connection aborted, and a
// server certificate the chain engine refuses.
constexpr HRESULT kTimedOut = 12002;
constexpr HRESULT kAborted = 12030;
constexpr HRESULT kInvalidCa = 12045;

// The https test writes the engine's settings: into this process's own tree, never the shared default one.
[[maybe_unused]] const bool kOwnTree = test_tree::use_own_tree();
// Linked into the tests, the engine's provider is found by the loader among the built-in symbols (the stores and
// the TLS package need it).
[[maybe_unused]] const bool kProviderLinked = KvCSP_GetFunctionTable() != nullptr;

Bstr B(const std::string &text) { return Bstr(ConvertStringToBSTR(text.c_str())); }

std::string Narrow(BSTR text) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    return narrow ? std::string(narrow.get()) : std::string("<null>");
}

std::string ReadAll(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A PKCS#10 request made by `openssl req` with the GOST engine, as DER.
std::string OpenSslRequest() {
    char pattern[] = "/tmp/mscastd-test-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string command = "OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF
                                " openssl req -new -newkey gost2012_256 -pkeyopt paramset:1.2.643.2.2.35.1 -nodes "
                                "-keyout " +
                                dir + "/key.pem -subj /CN=mscastd-client -outform DER -out " + dir +
                                "/req.der 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string der = ReadAll(dir + "/req.der");
    std::system(("rm -rf " + dir).c_str());
    return der;
}

std::unique_ptr<UnixRequest> NewClient() { return std::unique_ptr<UnixRequest>(UnixRequest::URFactory("MSCAstd")); }

// The text between the armour lines of a served text, decoded.
std::string Dearmoured(const std::string &text) {
    return CaService::Unbase64(text.substr(text.find('\n'), text.find("-----END") - text.find('\n')));
}

class MSCAstd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new CaService();
        const std::string der = OpenSslRequest();
        BSTR text = nullptr;
        // Base64 in lines of 76 characters with CR LF, as the enrollment objects hand requests over.
        ASSERT_EQ(ConvertBinToBSTR(std::vector<unsigned char>(der.begin(), der.end()), &text), S_OK);
        request_ = new Bstr(text);
    }
    static void TearDownTestSuite() {
        delete request_;
        delete service_;
    }
    void SetUp() override {
        service_->reset();
        MSCAstdRequest::SetTimeoutForTesting(0);
    }

    static Bstr Address(const std::string &tail = "") { return B(service_->url("/certsrv") + tail); }
    // The form fields of a journaled body, raw, in order.
    static std::vector<std::pair<std::string, std::string>> Fields(const Json::Value &entry) {
        const std::string body = CaService::Unbase64(entry["body"].asString());
        std::vector<std::pair<std::string, std::string>> fields;
        for (size_t start = 0; start < body.size();) {
            size_t end = body.find('&', start);
            if (end == std::string::npos) end = body.size();
            const std::string item = body.substr(start, end - start);
            fields.emplace_back(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
            start = end + 1;
        }
        return fields;
    }

    static inline CaService *service_ = nullptr;
    static inline Bstr *request_ = nullptr;
};

TEST_F(MSCAstd, FactoryMakesAFreshClientThatHoldsNothingYet) {
    auto client = NewClient();
    ASSERT_NE(dynamic_cast<MSCAstdRequest *>(client.get()), nullptr);
    int id = 7;
    BSTR text = nullptr;
    EXPECT_EQ(client->GetRequestId(&id), static_cast<HRESULT>(NTE_FAIL));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(client->GetCertificate(CR_OUT_BASE64, &text), static_cast<HRESULT>(NTE_FAIL));
    EXPECT_EQ(client->GetDispositionMessage(&text), static_cast<HRESULT>(NTE_INVALID_PARAMETER));
    EXPECT_EQ(client->GetRequestParams(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    int disposition = -5;
    EXPECT_EQ(client->Submit(0, nullptr, nullptr, Address().get(), &disposition), static_cast<HRESULT>(NTE_FAIL));
    EXPECT_EQ(client->Submit(0, request_->get(), nullptr, nullptr, &disposition), static_cast<HRESULT>(NTE_FAIL));
    EXPECT_EQ(disposition, -5);
    EXPECT_EQ(service_->journal().size(), 0u);
}

TEST_F(MSCAstd, SubmitPostsTheFiveFieldsAndKeepsTheIssuedChain) {
    auto client = NewClient();
    int disposition = -1;
    // One trailing "/" of the address goes.
    ASSERT_EQ(client->Submit(0x1234, request_->get(), B("ignored").get(), Address("/").get(), &disposition), S_OK);
    EXPECT_EQ(disposition, CR_DISP_ISSUED);

    const Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["method"].asString(), "POST");
    EXPECT_EQ(journal[0]["path"].asString(), "/certsrv/certfnsh.asp");
    EXPECT_EQ(journal[0]["verdict"].asString(), "accepted");  // the service's checks of the form and the request
    const auto fields = Fields(journal[0]);
    ASSERT_EQ(fields.size(), 5u);
    const char *names[] = {"CertRequest", "Mode", "TargetStoreFlags", "SaveCert", "FriendlyType"};
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].first, names[i]);
    EXPECT_EQ(fields[1].second, "newreq");
    EXPECT_EQ(fields[2].second, "0");
    EXPECT_EQ(fields[3].second, "no");
    EXPECT_TRUE(std::regex_match(fields[4].second, std::regex("CryptKv%3A[A-Y]{20}"))) << fields[4].second;
    // Base64 of a DER SEQUENCE starts "MI"; every byte escaped, the line ends gone.
    EXPECT_EQ(fields[0].second.substr(0, 6), "%4D%49");
    EXPECT_TRUE(std::regex_match(fields[0].second, std::regex("(%[1-7][0-9A-F])+")));
    EXPECT_EQ(fields[0].second.find("%D"), std::string::npos);
    EXPECT_EQ(fields[0].second.find("%A"), std::string::npos);

    const Json::Value issued = service_->issued();
    ASSERT_EQ(issued.size(), 1u);
    BSTR text = nullptr;
    ASSERT_EQ(client->GetCertificate(CR_OUT_BASE64, &text), S_OK);
    const std::string plain = Narrow(text);
    SysFreeString(text);
    EXPECT_EQ(CaService::Unbase64(plain), CaService::Unbase64(issued[0]["chain"].asString()));
    ASSERT_EQ(client->GetCertificate(CR_OUT_BASE64HEADER, &text), S_OK);
    EXPECT_EQ(Narrow(text), UnixRequestImpl::szBeginCert + plain + UnixRequestImpl::szEndCert);
    SysFreeString(text);
    EXPECT_EQ(client->GetCertificate(CR_OUT_BINARY, &text), E_NOTIMPL);
    EXPECT_EQ(client->GetCertificate(CR_OUT_BASE64REQUESTHEADER, &text), static_cast<HRESULT>(NTE_FAIL));
    EXPECT_EQ(client->GetCertificate(CR_OUT_BASE64 | CR_OUT_CRLS, &text), E_NOTIMPL);
    ASSERT_EQ(client->GetDispositionMessage(&text), S_OK);
    EXPECT_EQ(Narrow(text), "Certificate issued");
    SysFreeString(text);
    int id = 0;
    EXPECT_EQ(client->GetRequestId(&id), static_cast<HRESULT>(NTE_FAIL));

    // Each submission draws its own letters.
    ASSERT_EQ(NewClient()->Submit(0, request_->get(), nullptr, Address().get(), &disposition), S_OK);
    EXPECT_NE(Fields(service_->journal()[1])[4].second, fields[4].second);
}

TEST_F(MSCAstd, EachKindOfAnswerGivesItsDispositionAndCode) {
    const std::string issuedPage = "<Script>\r\nsPKCS7=\"\"\r\nsPKCS7=sPKCS7 & \"TUlJ\" & vbNewLine\r\n</Script>";
    struct Case {
        const char *name;
        std::string outcome;  // queued at the service, or empty for the scripted reply
        Json::Value reply;
        HRESULT result;
        int disposition;
        const char *certificate;  // with flags 1 when issued, else null
    };
    auto page = [](const std::string &body, std::vector<std::string> headers = {}) {
        Json::Value reply;
        reply["body"] = body;
        for (const std::string &header : headers) reply["headers"].append(header);
        return reply;
    };
    auto status = [](int code, std::vector<std::string> headers = {}) {
        Json::Value reply;
        reply["status"] = code;
        for (const std::string &header : headers) reply["headers"].append(header);
        return reply;
    };
    const std::string pending = "var locTimeoutWarning = 1;";
    const Case cases[] = {
        {"denied", "deny", {}, S_OK, CR_DISP_DENIED, nullptr},
        {"failed", "fail", {}, S_OK, CR_DISP_ERROR, nullptr},
        {"issued and revoked", "revoked", {}, S_OK, CR_DISP_ERROR, nullptr},
        {"both markers", "", page("locReqFailed locDenied"), S_OK, CR_DISP_DENIED, nullptr},
        {"issued", "", page(issuedPage), S_OK, CR_DISP_ISSUED, "TUlJ\n"},
        {"empty assignment", "", page("sPKCS7=\"\";"), S_OK, CR_DISP_ISSUED, ""},
        {"assignment without quotes", "", page("sPKCS7=\"\"\nsPKCS7=sPKCS7 & x"), S_OK, CR_DISP_ERROR, nullptr},
        {"unknown page", "", page("<html>maintenance</html>"), S_OK, CR_DISP_ERROR, nullptr},
        {"pending without id", "", page(pending, {"Set-Cookie: a=b"}), S_OK, CR_DISP_ERROR, nullptr},
        {"status 500", "", status(500), static_cast<HRESULT>(NTE_FAIL), CR_DISP_ERROR, nullptr},
        {"301 without Location", "", status(301), static_cast<HRESULT>(NTE_FAIL), CR_DISP_ERROR, nullptr},
    };
    for (const Case &c : cases) {
        service_->reset();
        if (c.outcome.empty()) {
            service_->script(c.reply);
        } else {
            service_->outcomes({c.outcome});
        }
        auto client = NewClient();
        int disposition = -1;
        EXPECT_EQ(client->Submit(0, request_->get(), nullptr, Address().get(), &disposition), c.result) << c.name;
        EXPECT_EQ(disposition, c.disposition) << c.name;
        BSTR text = nullptr;
        const HRESULT got = client->GetCertificate(CR_OUT_BASE64, &text);
        if (c.certificate) {
            EXPECT_EQ(got, S_OK) << c.name;
            EXPECT_EQ(Narrow(text), c.certificate) << c.name;
        } else {
            EXPECT_EQ(got, static_cast<HRESULT>(NTE_FAIL)) << c.name;
        }
        SysFreeString(text);
        EXPECT_EQ(service_->journal().size(), 1u) << c.name;
    }
}

// The id is read behind the last "%5B" before the friendly type the client sent, which the service's cookie
// echoes; an id of 0 is no id. The answer of the service is scripted after the client's letters are known, so
// the pending page is the service's own.
TEST_F(MSCAstd, PendingRequestIsFetchedWholeByItsIdOnceApproved) {
    Json::Value outcomes;
    outcomes["command"] = "outcomes";
    outcomes["outcomes"].append("pending");
    outcomes["nextId"] = 123456789;  // nine digits: all of them go back to the CA
    service_->command(outcomes);
    auto client = NewClient();
    int disposition = -1;
    ASSERT_EQ(client->Submit(0, request_->get(), nullptr, Address().get(), &disposition), S_OK);
    EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
    int id = 0;
    ASSERT_EQ(client->GetRequestId(&id), S_OK);
    EXPECT_EQ(id, 123456789);

    // Still pending; then approved. No trailing "/" is removed here.
    auto later = NewClient();
    ASSERT_EQ(later->RetrievePending(id, Address().get(), &disposition), S_OK);
    EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
    service_->approve(id);
    ASSERT_EQ(later->RetrievePending(id, Address("/").get(), &disposition), S_OK);
    EXPECT_EQ(disposition, CR_DISP_ISSUED);
    BSTR text = nullptr;
    ASSERT_EQ(later->GetCertificate(CR_OUT_BASE64, &text), S_OK);
    EXPECT_EQ(CaService::Unbase64(Narrow(text)), CaService::Unbase64(service_->issued()[0]["chain"].asString()));
    SysFreeString(text);

    const Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(CaService::Unbase64(journal[1]["body"].asString()),
              "Mode=chkpnd&TargetStoreFlags=0&SaveCert=no&ReqID=123456789");
    EXPECT_EQ(journal[1]["verdict"].asString(), "accepted");
    EXPECT_EQ(journal[2]["path"].asString(), "/certsrv//certfnsh.asp");

    // A cookie whose id is 0 gives no pending request.
    service_->reset();
    Json::Value zero;
    zero["command"] = "outcomes";
    zero["outcomes"].append("pending");
    zero["nextId"] = 0;
    service_->command(zero);
    auto third = NewClient();
    ASSERT_EQ(third->Submit(0, request_->get(), nullptr, Address().get(), &disposition), S_OK);
    EXPECT_EQ(disposition, CR_DISP_ERROR);
    EXPECT_EQ(third->GetRequestId(&id), static_cast<HRESULT>(NTE_FAIL));
}

TEST_F(MSCAstd, AStalledOrClosedExchangeGivesTheRetrieversCode) {
    MSCAstdRequest::SetTimeoutForTesting(300);
    struct Case {
        const char *name;
        const char *key;
        HRESULT code;
    };
    for (const Case &c : {Case{"stalled", "stall", kTimedOut}, Case{"closed", "close", kAborted}}) {
        service_->reset();
        Json::Value reply;
        reply[c.key] = true;
        service_->script(reply);
        auto client = NewClient();
        int disposition = -1;
        EXPECT_EQ(client->Submit(0, request_->get(), nullptr, Address().get(), &disposition), c.code) << c.name;
        EXPECT_EQ(disposition, CR_DISP_ERROR) << c.name;
    }
}

TEST_F(MSCAstd, DownloadsTheCaCertificateItsChainAndItsCrls) {
    const Json::Value ca = service_->ca();
    auto client = NewClient();
    BSTR text = nullptr;
    struct Download {
        const char *name;
        int flags;
        std::string der;
    };
    for (const Download &d : {Download{"certificate", 0, CaService::Unbase64(ca["issuer"].asString())},
                              Download{"chain", CR_OUT_CHAIN, CaService::Unbase64(ca["chain"].asString())}}) {
        ASSERT_EQ(client->GetCACertificate(1, Address("/").get(), d.flags | CR_OUT_BASE64HEADER, &text), S_OK);
        const std::string whole = Narrow(text);
        SysFreeString(text);
        EXPECT_EQ(whole.rfind(UnixRequestImpl::szBeginCert, 0), 0u) << d.name;
        EXPECT_EQ(Dearmoured(whole), d.der) << d.name;
        ASSERT_EQ(client->GetCACertificate(0, Address().get(), d.flags | CR_OUT_BASE64, &text), S_OK);
        EXPECT_EQ(CaService::Unbase64(Narrow(text)), d.der) << d.name;
        EXPECT_EQ(Narrow(text).find("-----"), std::string::npos) << d.name;
        SysFreeString(text);
    }
    const Json::Value journal = service_->journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0]["target"].asString(), "/certsrv/certnew.cer?ReqID=CACert&enc=b64");
    EXPECT_EQ(journal[2]["target"].asString(), "/certsrv/certnew.p7b?ReqID=CACert&enc=b64");

    // The chain as property 13, the CRLs as 17 and 18; each Base64 text decodes to what the service made.
    ASSERT_EQ(client->GetCAProperty(Address().get(), CR_PROP_CASIGCERTCHAIN, 0, PROPTYPE_BINARY, CR_OUT_BASE64,
                                    reinterpret_cast<void **>(&text)),
              S_OK);
    EXPECT_EQ(CaService::Unbase64(Narrow(text)), CaService::Unbase64(ca["chain"].asString()));
    SysFreeString(text);
    for (const auto &[property, name] :
         {std::pair{CR_PROP_BASECRL, "baseCrl"}, std::pair{CR_PROP_DELTACRL, "deltaCrl"}}) {
        ASSERT_EQ(client->GetCAProperty(Address("/").get(), property, 2, PROPTYPE_BINARY, CR_OUT_BASE64,
                                        reinterpret_cast<void **>(&text)),
                  S_OK)
            << name;
        const std::string der = CaService::Unbase64(Narrow(text));
        SysFreeString(text);
        EXPECT_EQ(der, CaService::Unbase64(ca[name].asString())) << name;
        PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                                                 static_cast<DWORD>(der.size()));
        EXPECT_NE(crl, nullptr) << name;
        if (crl) CertFreeCRLContext(crl);
        ASSERT_EQ(client->GetCAProperty(Address().get(), property, 2, PROPTYPE_BINARY, CR_OUT_BASE64X509CRLHEADER,
                                        reinterpret_cast<void **>(&text)),
                  S_OK);
        EXPECT_EQ(Narrow(text).rfind(UnixRequestImpl::szBeginCRL, 0), 0u) << name;
        SysFreeString(text);
    }
    const Json::Value all = service_->journal();
    EXPECT_EQ(all[4]["target"].asString(), "/certsrv/certnew.p7b?ReqID=CACert&Renewal=0&enc=b64");
    EXPECT_EQ(all[5]["target"].asString(), "/certsrv/certcrl.crl?Type=base&Renewal=2&enc=b64");
    EXPECT_EQ(all[7]["target"].asString(), "/certsrv/certcrl.crl?Type=delta&Renewal=2&enc=b64");
    for (const Json::Value &entry : all) EXPECT_EQ(entry["verdict"].asString(), "accepted");

    // A CRL page without its begin marker.
    Json::Value reply;
    reply["body"] = "no CRL here";
    service_->script(reply);
    EXPECT_EQ(client->GetCAProperty(Address().get(), CR_PROP_BASECRL, 0, PROPTYPE_BINARY, CR_OUT_BASE64,
                                    reinterpret_cast<void **>(&text)),
              static_cast<HRESULT>(NTE_BAD_DATA));
}

TEST_F(MSCAstd, FlagsAndTypesThatNeedNoCaMakeNoRequest) {
    auto client = NewClient();
    BSTR text = nullptr;
    void *value = nullptr;
    int count = 0;
    EXPECT_EQ(client->GetCAProperty(Address().get(), CR_PROP_CASIGCERTCOUNT, 0, PROPTYPE_LONG, 0,
                                    reinterpret_cast<void **>(&count)),
              S_OK);
    EXPECT_EQ(count, 1);
    struct Case {
        int property, type, flags;
        HRESULT result;
    };
    const Case cases[] = {
        {CR_PROP_CASIGCERTCOUNT, PROPTYPE_BINARY, 0, static_cast<HRESULT>(NTE_INVALID_PARAMETER)},
        {CR_PROP_CASIGCERTCHAIN, PROPTYPE_LONG, CR_OUT_BASE64, static_cast<HRESULT>(NTE_INVALID_PARAMETER)},
        {CR_PROP_CASIGCERTCHAIN, PROPTYPE_BINARY, CR_OUT_BASE64X509CRLHEADER,
         static_cast<HRESULT>(NTE_INVALID_PARAMETER)},
        {CR_PROP_BASECRL, PROPTYPE_BINARY, CR_OUT_BASE64HEADER, static_cast<HRESULT>(NTE_INVALID_PARAMETER)},
        {CR_PROP_DELTACRL, PROPTYPE_BINARY, CR_OUT_BINARY, E_NOTIMPL},
        {12, PROPTYPE_BINARY, CR_OUT_BASE64, E_NOTIMPL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(client->GetCAProperty(Address().get(), c.property, 0, c.type, c.flags, &value), c.result)
            << c.property << " " << c.type << " " << c.flags;
    }
    EXPECT_EQ(client->GetCACertificate(0, Address().get(), CR_OUT_BINARY, &text), E_NOTIMPL);
    EXPECT_EQ(client->GetCACertificate(0, Address().get(), CR_OUT_CHAIN | CR_OUT_BINARY, &text), E_NOTIMPL);
    EXPECT_EQ(service_->journal().size(), 0u);
}

// https through the engine's TLS package, in a process whose provider starts with the GR 34.12 suites on: with
// the service's root in the machine's "Root" (the user's asks its user first) a GOST suite carries the
// submission; a root missing from "Root", or a certificate naming another host, stops it before any request.
TEST_F(MSCAstd, HttpsReachesTheCaOnlyUnderItsTrustedRootAndName) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        const uint16_t named = service_->listenTls("127.0.0.1");
        const uint16_t other = service_->listenTls("ca.example");
        auto submit = [](uint16_t port, int *disposition) {
            const Bstr address = B("https://127.0.0.1:" + std::to_string(port) + "/certsrv");
            return NewClient()->Submit(0, request_->get(), nullptr, address.get(), disposition);
        };
        int disposition = -1;
        EXPECT_EQ(submit(named, &disposition), kInvalidCa);
        EXPECT_EQ(disposition, CR_DISP_ERROR);

        const std::string root = CaService::Unbase64(service_->ca()["root"].asString());
        ASSERT_TRUE(TrustRoot(root));
        // The retriever's code for a server certificate the chain engine refuses, for its name as for its root.
        EXPECT_EQ(submit(other, &disposition), kInvalidCa);
        EXPECT_EQ(service_->journal().size(), 0u);

        ASSERT_EQ(submit(named, &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        const Json::Value journal = service_->journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["verdict"].asString(), "accepted");
        EXPECT_TRUE(std::regex_match(journal[0]["tls"].asString(), std::regex("0x(C100|C101|FF85)")))
            << journal[0]["tls"].asString();
    });
}

}  // namespace
