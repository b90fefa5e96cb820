// The CA 1.5 client: its page readers over pages shaped as the CA writes them (Windows-1251 bytes), its text
// routines, the rules it applies before any traffic (credentials, transport, form values), the token text, and
// the key matching of its signed requests over requests and certificates made by `openssl`.
#include <enroll/kvca15_request.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "ca_service.h"
#include "engine_tls.h"
#include "enroll_testing.h"
#include "fresh_process.h"
#include "owned_bstr.h"
#include "trusted_root.h"
#include "provider/provider.h"

// Named: the unity batch shares its anonymous namespace with the other clients' tests.
namespace kvca15_test {

using enroll_testing::Command;
using Map = std::map<std::string, UnixRequest::RequestInfoEx>;

// The retriever's code of a transfer that timed out (the Windows HTTP client's).
constexpr HRESULT kTimedOut = 12002;

// The texts of the CA's pages, in its code page.
constexpr char kPendingText[] = "\xc2 \xee\xe6\xe8\xe4\xe0\xed\xe8\xe8 \xee\xe1\xf0\xe0\xe1\xee\xf2\xea\xe8";
constexpr char kRevokedText[] = "\xce\xf2\xee\xe7\xe2\xe0\xed";
constexpr char kCompletedText[] = "\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed";
constexpr char kExpiredText[] =
    "\xd1\xf0\xee\xea \xe4\xe5\xe9\xf1\xf2\xe2\xe8\xff \xec\xe0\xf0\xea\xe5\xf0\xe0 "
    "\xe2\xf0\xe5\xec\xe5\xed\xed\xee\xe3\xee \xe4\xee\xf1\xf2\xf3\xef\xe0 "
    "\xe8\xf1\xf2\xe5\xea";
constexpr char kWrongPasswordText[] = "\xcd\xe5\xef\xf0\xe0\xe2\xe8\xeb\xfc\xed\xfb\xe9 \xef\xe0\xf0\xee\xeb\xfc";
constexpr char kRequestsTitle[] = "\xc7\xe0\xef\xf0\xee\xf1\xfb \xed\xe0 \xf1\xe5\xf0\xf2\xe8\xf4\xe8\xea\xe0\xf2\xfb";

Bstr B(const std::string &text) { return Bstr(ConvertStringToBSTR(text.c_str())); }

std::string ReadAll(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// One row of a token user's request table.
std::string TokenRow(const std::string &number, const std::string &status, bool withRequest = true) {
    std::string row = "<TR><TD class=\"View\">" + number +
                      "</TD><TD class=\"View\">01.12.2026</TD><TD class=\"View\">&nbsp;</TD>"
                      "<TD class=\"View\"><nobr>note</nobr></TD><TD class=\"View\">" +
                      status + "</TD>";
    if (withRequest) row += "<INPUT TYPE=\"HIDDEN\" NAME=\"PKCS10\" VALUE=\"MIIB" + number + "\">";
    return row + "</TR>\r\n";
}

std::string TokenPage(const std::string &rows) {
    return "<HTML><TABLE ID=\"tblCertRequests\"><TR><TH>N</TH></TR>\r\n" + rows + "</TABLE></HTML>";
}

TEST(KvCA15Pages, TokenRequestTableReadsRowsAndStopsAtTheFirstBrokenOne) {
    struct Case {
        const char *name;
        std::string page;
        bool read;
        std::vector<std::pair<std::string, int>> entries;  // key, status
    };
    const Case cases[] = {
        {"no title", "<TABLE><TR>" + TokenRow("1", kPendingText) + "</TABLE>", false, {}},
        {"title without rows", "<TABLE ID=\"tblCertRequests\"></TABLE>", false, {}},
        {"headings only", TokenPage(""), true, {}},
        {"statuses",
         TokenPage(TokenRow("1", kPendingText) + TokenRow("2", kRevokedText) + TokenRow("3", "")),
         true,
         {{"1", 5}, {"2", 6}, {"3", 1}}},
        // The second row lacks its request: the reading fails, the first row stays.
        {"missing request field",
         TokenPage(TokenRow("7", kCompletedText) + TokenRow("8", kPendingText, false) + TokenRow("9", kPendingText)),
         false,
         {{"7", 3}}},
        {"duplicate numbers", TokenPage(TokenRow("4", kPendingText) + TokenRow("4", kCompletedText)), true, {{"4", 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Map map{{"old", UnixRequest::RequestInfoEx(3, "", "", "", "")}};
        EXPECT_EQ(kvca15::ResponseToMap(c.page, "tblCertRequests", "<TR>", UnixRequest::ReqRequests, false, map),
                  c.read);
        if (!c.read && c.entries.empty()) {
            EXPECT_EQ(map.count("old"), 1u) << "a table that cannot be read leaves the map as it was";
            continue;
        }
        ASSERT_EQ(map.size(), c.entries.size());
        for (const auto &[key, status] : c.entries) {
            ASSERT_EQ(map.count(key), 1u) << key;
            EXPECT_EQ(map[key].status, status) << key;
            EXPECT_EQ(map[key].kind, 1);
            EXPECT_EQ(map[key].payload, "MIIB" + key);
        }
    }
    // Cells are cleared of the CA's fillers, and a row's texts are its own.
    Map map;
    ASSERT_TRUE(kvca15::ResponseToMap(TokenPage(TokenRow("1", kPendingText)), "tblCertRequests", "<TR>",
                                      UnixRequest::ReqRequests, false, map));
    EXPECT_EQ(map["1"].sentDate, "01.12.2026");
    EXPECT_EQ(map["1"].approvalDate, "");
    EXPECT_EQ(map["1"].comment, "note");
}

TEST(KvCA15Pages, CertificateUserTablesReadStatusesNumbersAndSerials) {
    const std::string page =
        std::string("<html><h3>\xd1\xe5\xf0\xf2\xe8\xf4\xe8\xea\xe0\xf2\xfb:</h3><table><tr><th>N</th></tr>") +
        "<tr><td class=\"View\">00C40A</td><td class=\"View\">1.12</td><td class=\"View\">2.12</td>"
        "<td class=\"View\"></td><td class=\"View\"><a href=\"#\">" +
        kCompletedText +
        "</a></td><td><a href=\"javascript:ViewCert(12)\">v</a></td></tr></table>"
        "<h3>" +
        kRequestsTitle +
        "</h3><table><tr><th>N</th></tr>"
        "<tr><td class=\"View\">1.12</td><td class=\"View\">2.12</td><td class=\"View\">c</td>"
        "<td class=\"View\"><b>" +
        kPendingText +
        "</b></td><form ID=\"frmPrintRequestPage31\">"
        "<INPUT TYPE=\"hidden\" NAME=\"PKCS10\" VALUE=\"MIIC\"></form></tr></table>"
        "<h3>\xc7\xe0\xef\xf0\xee\xf1\xfb \xed\xe0 \xee\xf2\xe7\xfb\xe2:</h3><table></table></html>";
    Map certificates, requests, revocations;
    ASSERT_TRUE(kvca15::ResponseToMap(page, "\xd1\xe5\xf0\xf2\xe8\xf4\xe8\xea\xe0\xf2\xfb:", "<tr",
                                      UnixRequest::ReqCertificates, true, certificates));
    ASSERT_EQ(certificates.count("12"), 1u);
    EXPECT_EQ(certificates["12"].payload, "00C40A");
    EXPECT_EQ(certificates["12"].status, CR_DISP_ISSUED);
    ASSERT_TRUE(kvca15::ResponseToMap(page, kRequestsTitle, "<tr", UnixRequest::ReqRequests, true, requests));
    ASSERT_EQ(requests.count("31"), 1u);
    EXPECT_EQ(requests["31"].status, CR_DISP_UNDER_SUBMISSION);
    EXPECT_EQ(requests["31"].payload, "MIIC");
    // No revocation row: still read.
    EXPECT_TRUE(kvca15::ResponseToMap(page, "\xc7\xe0\xef\xf0\xee\xf1\xfb \xed\xe0 \xee\xf2\xe7\xfb\xe2:", "<tr",
                                      UnixRequest::ReqRevocations, true, revocations));
}

TEST(KvCA15Pages, TemplateScriptGivesSubjectNamesUsagesAndKeySpecs) {
    const std::string page =
        "<script>\r\nvar strDN=\"CN=Ivanov, O=\"\"Roga i Kopyta\"\"\"\r\n"
        "gArrKeySpec(0)=1\r\ngArrEKU(0)=\"1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.4\"\r\n"
        "gArrKeySpec(1)=2\r\ngArrEKU(1)=\"1.3.6.1.5.5.7.3.1\"\r\n</script>"
        "<select><option value=\"0\">User</option><option value=\"1\">Server</option></select>";
    kvca15::EnrollParams params;
    kvca15::ReadEnrollParams(page, params);
    EXPECT_EQ(params.subject, "CN=Ivanov, O=\"Roga i Kopyta\"");
    EXPECT_EQ(params.names, (std::vector<std::string>{"User", "Server"}));
    EXPECT_EQ(params.specs, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(params.usages, (std::vector<std::string>{"1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.1"}));
    // A page with nothing of this gives empty lists.
    kvca15::ReadEnrollParams("<html></html>", params);
    EXPECT_TRUE(params.subject.empty() && params.names.empty() && params.specs.empty() && params.usages.empty());
}

TEST(KvCA15Pages, RegistrationFormRowsAndAnswer) {
    const std::string form =
        "<FORM>GetSubjectFormPosted<TABLE>"
        "<TR><TD><font color=\"red\">Surname:</font></TD><TD><INPUT name=\"SN\" maxLength=\"3\" value=\"\" ></TD></TR>"
        "<TR><TD></TD><TD>spacer</TD></TR>"
        "<TR><TD>Country:</TD><TD><select name=C ><option> RU </option><option> KZ </option></select></TD></TR>"
        "<TR><TD>Note:</TD><TD><TEXTAREA name='Note' ></TEXTAREA></TD></TR>"
        "</TABLE></FORM>";
    KvCA15UserInfo info;
    ASSERT_TRUE(info.parse(form));
    ASSERT_EQ(info.fields.size(), 3u);
    EXPECT_EQ(info.fields[0].name, "SN");
    EXPECT_EQ(info.fields[0].label, "Surname");
    EXPECT_TRUE(info.fields[0].mandatory);
    EXPECT_EQ(info.fields[0].maxLength, 3);
    EXPECT_EQ(info.fields[1].name, "C");
    EXPECT_EQ(info.fields[1].value, "RU");
    EXPECT_EQ(info.fields[1].options, (std::set<std::string>{"RU", " KZ "}));
    EXPECT_FALSE(info.fields[1].mandatory);
    EXPECT_EQ(info.fields[2].name, "Note");
    EXPECT_EQ(info.fields[2].maxLength, -1);
    info.fields[0].value = "A&B";
    EXPECT_EQ(info.post_string(), "SN=A%26B&C=RU&Note=");

    for (const char *broken : {"<TABLE><TR><TD>x:</TD><TD><INPUT name=\"a\" value=\"\" ></TD></TR></TABLE>",
                               "GetSubjectFormPosted<TABLE><TR><TD>x:</TD><TD><INPUT name=\"a\" ></TD></TR></TABLE>"}) {
        KvCA15UserInfo other;
        EXPECT_FALSE(other.parse(broken)) << broken;
    }

    const std::string answer =
        "<INPUT TYPE=hidden Name=TokenID value=\"4711\"><INPUT Name=Password value=\"s e&c\">"
        "<a href=\"RegTemporaryUser.asp\"></a><a href=\"RegCreateCertRequest.asp\"></a>";
    ASSERT_TRUE(info.parse_response(answer));
    EXPECT_EQ(info.tokenId, "4711");
    ASSERT_NE(info.tokenPassword, nullptr);
    EXPECT_STREQ(info.tokenPassword->data(), "s e&c");
    EXPECT_EQ(info.nextStep, 1);
    KvCA15UserInfo waiting;
    ASSERT_TRUE(waiting.parse_response("Name=TokenID value=\"1\" Name=Password value=\"p\" RegTemporaryUser"));
    EXPECT_EQ(waiting.nextStep, 2);
    EXPECT_FALSE(waiting.parse_response("Name=TokenID value=\"1\" Name=Password value=\"p\""));
}

TEST(KvCA15Pages, TextRoutinesAndRefusalStates) {
    EXPECT_EQ(kvca15::Str2HTTP("a-b c_.~&=\xc0"), "a%2Db+c_%2E%7E%26%3D%C0");
    EXPECT_EQ(kvca15::BareB64(std::string(UnixRequestImpl::szBeginCertRequest) + "MIIB\r\nAAAA\r\n" +
                              UnixRequestImpl::szEndCertRequest),
              "MIIBAAAA");
    EXPECT_EQ(kvca15::ClearString(" \t<nobr>&quot;x&nbsp;y</nobr>\r\n"), "xy");
    EXPECT_EQ(kvca15::ClearString(" \r\n\t"), "");
    EXPECT_EQ(kvca15::RegistrationRefusalState("<html>nothing</html>"), -1);
    EXPECT_EQ(kvca15::RegistrationRefusalState(std::string("<p>") + kExpiredText + "</p>"), -3);
    EXPECT_EQ(kvca15::RegistrationRefusalState(std::string(kExpiredText) + kWrongPasswordText), -3);
    EXPECT_EQ(kvca15::FindEkuKeySpecStart("a(0)b gArrKeySpec(0) x gArrKeySpec(1)=2\r\n", "gArrKeySpec", 0), 38u);
}

// A client's answer to the password prompt, or a cancel.
class Callbacks : public UnixRequest::UserCallbacks {
public:
    explicit Callbacks(const char *answer) : answer_(answer) {}
    bool askPassword(BSTR, CSecureBufferT<char> *password) override {
        if (!answer_) return false;
        CSecureBufferT<char> given(answer_, std::strlen(answer_) + 1);
        password->swap(given);
        return true;
    }
    UserCallbacks *clone() const override { return new Callbacks(answer_); }

private:
    const char *answer_;
};

std::unique_ptr<KvCA15Request> Client() {
    return std::unique_ptr<KvCA15Request>(static_cast<KvCA15Request *>(UnixRequest::URFactory("KvCA15")));
}

TEST(KvCA15Client, CredentialsTransportAndFormValuesAreCheckedBeforeAnyTraffic) {
    ca_testing::CaService service;
    const Bstr address = B(service.url("/ca15"));
    const Bstr https = B("https://127.0.0.1:" + std::to_string(service.port()) + "/ca15");
    auto client = Client();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->SetCredential(nullptr, X509AuthAnonymous, X509CheckChainRequired, nullptr, nullptr, 0), S_OK);
    std::map<std::string, int> ids;
    Map map;
    int number = 0, state = 0, disposition = 0;
    BSTR text = nullptr, other = nullptr;
    unsigned keySpec = 0;
    std::vector<UnixRequest::AttrTriple> attributes;
    void *value = nullptr;
    const Bstr request = B("MIIB");
    std::function<HRESULT()> guarded[] = {
        [&] { return client->GetRequestParams(address.get(), request.get(), &text, &other, &keySpec, &attributes); },
        [&] { return client->ListRequests(address.get(), ids); },
        [&] { return client->ListRequestsEx(address.get(), map, UnixRequest::ReqRequests); },
        [&] { return client->GetRequest(0xC3, &text); },
        [&] { return client->Submit(0, request.get(), nullptr, address.get(), &disposition); },
        [&] { return client->RetrievePending(1, address.get(), &disposition); },
        [&] { return client->AcknowledgeInstallCert(1, address.get()); },
        [&] { return client->GetRequestId(&number); },
        [&] { return client->GetCertificate(0, &text); },
        [&] { return client->GetUserRegisterStatus(address.get(), &number, &state); },
        [&] { return client->GetCAProperty(address.get(), 29, 0, PROPTYPE_STRING, 0, &value); },
    };
    for (size_t i = 0; i < std::size(guarded); ++i) EXPECT_EQ(guarded[i](), static_cast<HRESULT>(NTE_PERM)) << i;

    // A token user over plain http: whatever carries the token is refused.
    CSecureBufferT<char> password("secret", 7);
    ASSERT_EQ(client->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, B("15").get(), &password, 0),
              S_OK);
    for (size_t i : {0, 1, 2, 4, 5, 6, 9, 10}) EXPECT_EQ(guarded[i](), static_cast<HRESULT>(NTE_PERM)) << i;
    EXPECT_EQ(client->MakePKCS7x2(request.get(), &text), E_UNEXPECTED);
    // The CA's view of the certificate is asked for before the certificate's text is looked at.
    EXPECT_EQ(client->GetCertificate(0xC3, &text), static_cast<HRESULT>(NTE_NOT_FOUND));
    EXPECT_EQ(client->GetCertificate(CR_OUT_BASE64, &text), E_UNEXPECTED);

    // The form's own rules; only values that keep them reach the transport check.
    KvCA15UserInfo form;
    form.fields.resize(1);
    form.fields[0].name = "SN";
    struct Case {
        int64_t maxLength;
        bool mandatory;
        const char *value;
        std::set<std::string> options;
        HRESULT expected;
    };
    const Case cases[] = {
        {3, false, "abcd", {}, static_cast<HRESULT>(NTE_BAD_DATA)},
        {3, false, "abc", {}, static_cast<HRESULT>(NTE_PERM)},
        {0, false, "abcd", {}, static_cast<HRESULT>(NTE_PERM)},
        {-1, false, "abcd", {}, static_cast<HRESULT>(NTE_PERM)},
        {-1, true, "", {}, static_cast<HRESULT>(NTE_BAD_DATA)},
        {-1, false, "KZ", {"RU"}, static_cast<HRESULT>(NTE_BAD_DATA)},
        {-1, false, "", {"RU"}, static_cast<HRESULT>(NTE_PERM)},
    };
    for (const Case &c : cases) {
        form.fields[0].maxLength = c.maxLength;
        form.fields[0].mandatory = c.mandatory;
        form.fields[0].value = c.value;
        form.fields[0].options = c.options;
        EXPECT_EQ(client->RegisterUser(address.get(), &form), c.expected) << c.value << ' ' << c.maxLength;
    }
    form.tag = 0;
    EXPECT_EQ(client->RegisterUser(https.get(), &form), E_INVALIDARG);
    EXPECT_EQ(client->GetUserRegisterInfo(https.get(), &form), E_INVALIDARG);
    form.tag = KvCA15UserInfo::kTag;
    EXPECT_EQ(service.journal().size(), 0u);
}

TEST(KvCA15Client, TokenTextIsEncodedAndAskedForWhenNoPasswordIsHeld) {
    auto client = Client();
    std::string token;
    CSecureBufferT<char> password("p w&d=1", 8);
    ASSERT_EQ(client->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, B("7&x").get(), &password, 0),
              S_OK);
    ASSERT_EQ(client->GetTokenStr(token), S_OK);
    EXPECT_EQ(token, "TokenID=7%26x&Password=p+w%26d%3D1");

    Callbacks asked("typed");
    ASSERT_EQ(client->SetCredential(&asked, X509AuthUsername, X509CheckChainRequired, B("7").get(), nullptr, 0), S_OK);
    ASSERT_EQ(client->GetTokenStr(token), S_OK);
    EXPECT_EQ(token, "TokenID=7&Password=typed");
    Callbacks cancelled(nullptr);
    ASSERT_EQ(client->SetCredential(&cancelled, X509AuthUsername, X509CheckChainRequired, B("7").get(), nullptr, 0),
              S_OK);
    EXPECT_EQ(client->GetTokenStr(token), static_cast<HRESULT>(SCARD_W_CANCELLED_BY_USER));
}

// A key pair, its PKCS#10 and a certificate of the same key whose serial is 0A0201 (stored from its last byte as
// 01 02 0A), in a certificates-only PKCS#7, all made by `openssl` with the GOST engine.
struct KeyFiles {
    std::string request;  // PEM
    std::string chain;  // PEM PKCS#7
    std::string otherChain;  // a certificate of another key
};

KeyFiles MakeKeyFiles() {
    char pattern[] = "/tmp/kvca15-test-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string openssl = "OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF " openssl ";
    const std::string key = " -newkey gost2012_256 -pkeyopt paramset:1.2.643.2.2.35.1 -nodes ";
    const std::string command = "(" + openssl + "req -new -x509 -set_serial 0x0A0201 -days 1" + key + "-keyout " + dir +
                                "/k.pem -subj /CN=a -out " + dir + "/c.pem && " + openssl + "req -new -key " + dir +
                                "/k.pem -subj /CN=a -out " + dir + "/r.pem && " + openssl +
                                "crl2pkcs7 -nocrl -certfile " + dir + "/c.pem -out " + dir + "/p7.pem && " + openssl +
                                "req -new -x509 -days 1" + key + "-keyout " + dir + "/k2.pem -subj /CN=b -out " + dir +
                                "/c2.pem && " + openssl + "crl2pkcs7 -nocrl -certfile " + dir + "/c2.pem -out " + dir +
                                "/p72.pem) 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    KeyFiles files{ReadAll(dir + "/r.pem"), ReadAll(dir + "/p7.pem"), ReadAll(dir + "/p72.pem")};
    std::system(("rm -rf " + dir).c_str());
    return files;
}

TEST(KvCA15Client, RequestKeysAreReadByModeAndTheIssuedSerialIsFoundByKey) {
    const KeyFiles files = MakeKeyFiles();
    ASSERT_FALSE(files.request.empty());
    // The CA's list shows a pending request as it came: bare, not in a message.
    std::string bare = files.request;
    for (const char *line : {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"})
        bare.erase(bare.find(line), std::strlen(line));
    auto client = Client();
    CERT_REQUEST_INFO *info = nullptr;
    ASSERT_EQ(client->GetPubKeyFromPKCS7(bare, &info, 5), S_OK);
    ASSERT_NE(info, nullptr);
    std::unique_ptr<BYTE[]> owned(reinterpret_cast<BYTE *>(info));
    CERT_REQUEST_INFO *none = nullptr;
    const HRESULT modeThree = client->GetPubKeyFromPKCS7(bare, &none, 3);
    EXPECT_TRUE(modeThree == static_cast<HRESULT>(CRYPT_E_ASN1_BADTAG) ||
                modeThree == static_cast<HRESULT>(CRYPT_E_INVALID_MSG_TYPE))
        << std::hex << modeThree;
    EXPECT_EQ(none, nullptr);

    std::string serial;
    ASSERT_EQ(kvca15::GetSerial(files.chain, info, serial), S_OK);
    EXPECT_EQ(serial, "0A0201");
    EXPECT_NE(kvca15::GetSerial(files.otherChain, info, serial), S_OK);
    EXPECT_EQ(kvca15::GetSerial("", info, serial), static_cast<HRESULT>(NTE_BAD_DATA));
    EXPECT_EQ(kvca15::GetSerial(files.chain, nullptr, serial), E_INVALIDARG);
}

// The DER requests of fresh key pairs made by `openssl req`.
std::vector<std::string> OpenSslRequests(int count) {
    char pattern[] = "/tmp/kvca15-req-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i) {
        const std::string file = dir + "/r" + std::to_string(i) + ".der";
        const std::string command = "OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF
                                    " openssl req -new -newkey gost2012_256 -pkeyopt paramset:1.2.643.2.2.35.1 "
                                    "-nodes -keyout " +
                                    dir + "/k.pem -subj /CN=token-user -outform DER -out " + file + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        requests.push_back(ReadAll(file));
    }
    std::system(("rm -rf " + dir).c_str());
    return requests;
}

Bstr RequestText(const std::string &der) {
    BSTR text = nullptr;
    EXPECT_EQ(ConvertBinToBSTR(std::vector<unsigned char>(der.begin(), der.end()), &text), S_OK);
    return Bstr(text);
}

std::string Narrow(BSTR text) {
    std::unique_ptr<char[]> narrow(ConvertBSTRToString(text));
    return narrow ? std::string(narrow.get()) : std::string("<null>");
}

// The service as the CA 1.5 over https, its root trusted in the machine's "Root"; the client's address.
std::string TrustedCa15(ca_testing::CaService &service) {
    Json::Value personality;
    personality["command"] = "personality";
    personality["name"] = "KvCA15";
    EXPECT_TRUE(service.command(personality)["ok"].asBool());
    const uint16_t port = service.listenTls("127.0.0.1");
    const std::string root = ca_testing::CaService::Unbase64(service.ca()["root"].asString());
    EXPECT_TRUE(TrustRoot(root));
    return "https://127.0.0.1:" + std::to_string(port);
}

// A new user registers through the CA's form (Cyrillic values reach the CA exactly), works with the token and
// password the CA answers with, follows its registration, reads the templates, and submits requests issued at
// once, held and approved, and denied; the token's refusal pages give their states; garbled pages and a stalled one give their codes.
TEST(KvCA15Service, TokenUserRegistersRequestsAndFetchesOverHttps) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_TRUE(engine_tls::Use());
        ca_testing::CaService service;
        const Bstr address = B(TrustedCa15(service));
        auto client = Client();

        KvCA15UserInfo form;
        ASSERT_EQ(client->GetUserRegisterInfo(address.get(), &form), S_OK);
        ASSERT_EQ(form.fields.size(), 5u);
        EXPECT_EQ(form.fields[0].name, "SN");
        EXPECT_TRUE(form.fields[0].mandatory);
        EXPECT_EQ(form.fields[0].maxLength, 64);
        EXPECT_EQ(form.fields[2].name, "C");
        EXPECT_EQ(form.fields[2].value, "RU");
        EXPECT_EQ(form.fields[2].label, "\xd1\xf2\xf0\xe0\xed\xe0");
        form.fields[0].value = "\xc8\xe2\xe0\xed\xee\xe2";
        form.fields[1].value = "\xc8\xe2\xe0\xed";
        form.fields[3].value = "Roga & Kopyta=1";
        ASSERT_EQ(client->RegisterUser(address.get(), &form), S_OK);
        EXPECT_EQ(form.tokenId, "4700");
        ASSERT_NE(form.tokenPassword, nullptr);
        EXPECT_EQ(std::string(form.tokenPassword->data()).substr(0, 5), "p w&=");
        EXPECT_EQ(form.nextStep, 2);
        const Json::Value registered = Command(service, "state")["tokens"]["4700"]["fields"];
        EXPECT_EQ(registered["SN"].asString(), "Иванов");
        EXPECT_EQ(registered["G"].asString(), "Иван");
        EXPECT_EQ(registered["O"].asString(), "Roga & Kopyta=1");
        EXPECT_EQ(registered["C"].asString(), "RU");

        ASSERT_EQ(client->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, B(form.tokenId).get(),
                                        form.tokenPassword, 0),
                  S_OK);
        int number = 0, state = 0;
        ASSERT_EQ(client->GetUserRegisterStatus(address.get(), &number, &state), S_OK);
        EXPECT_EQ(number, 17);
        EXPECT_EQ(state, 2);
        Json::Value token;
        token["id"] = 4700;
        token["approved"] = true;
        Command(service, "token", token);
        ASSERT_EQ(client->GetUserRegisterStatus(address.get(), &number, &state), S_OK);
        EXPECT_EQ(state, 1);

        void *templates = nullptr;
        ASSERT_EQ(client->GetCAProperty(address.get(), 29, 0, PROPTYPE_STRING, 0, &templates), S_OK);
        EXPECT_EQ(Narrow(static_cast<BSTR>(templates)), "User\nNUMBER=0\nServer\nNUMBER=1\n");
        SysFreeString(static_cast<BSTR>(templates));
        BSTR subject = nullptr, usages = nullptr;
        unsigned keySpec = 0;
        std::vector<UnixRequest::AttrTriple> attributes;
        ASSERT_EQ(
            client->GetRequestParams(address.get(), B("NUMBER=1").get(), &subject, &usages, &keySpec, &attributes),
            S_OK);
        EXPECT_EQ(Narrow(subject), "CN=Token 4700, O=\"Roga i Kopyta\", C=RU");
        EXPECT_EQ(Narrow(usages), "1.3.6.1.5.5.7.3.1");
        EXPECT_EQ(keySpec, 2u);
        SysFreeString(subject);
        SysFreeString(usages);
        EXPECT_EQ(client->GetRequestParams(address.get(), B("Nobody").get(), &subject, &usages, &keySpec, &attributes),
                  kCaUnsupportedTemplate);

        const std::vector<std::string> requests = OpenSslRequests(3);
        int disposition = 0, id = 0;
        ASSERT_EQ(client->Submit(0, RequestText(requests[0]).get(), nullptr, address.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        ASSERT_EQ(client->GetRequestId(&id), S_OK);
        EXPECT_EQ(id, 15);
        auto issuedOf = [&](int request) {
            return ca_testing::CaService::Unbase64(
                Command(service, "state")["requests"][std::to_string(request)]["certificate"].asString());
        };
        BSTR text = nullptr;
        ASSERT_EQ(client->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        EXPECT_EQ(ca_testing::CaService::Unbase64(Narrow(text)), issuedOf(15));
        SysFreeString(text);
        for (auto view : {&UnixRequest::GetCertificate, &UnixRequest::GetRequest}) {
            ASSERT_EQ((client.get()->*view)(0xC3, &text), S_OK);
            EXPECT_GT(SysStringLen(text), 0u);
            SysFreeString(text);
        }

        Json::Value pending;
        pending["outcomes"].append("pending");
        pending["outcomes"].append("pending");
        Command(service, "outcomes", pending);
        ASSERT_EQ(client->Submit(0, RequestText(requests[1]).get(), nullptr, address.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
        ASSERT_EQ(client->GetRequestId(&id), S_OK);
        EXPECT_EQ(id, 16);
        ASSERT_EQ(client->Submit(0, RequestText(requests[2]).get(), nullptr, address.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_UNDER_SUBMISSION);
        Json::Value which;
        which["id"] = 16;
        Command(service, "approve", which);
        which["id"] = 17;
        Command(service, "deny", which);
        ASSERT_EQ(client->RetrievePending(16, address.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ISSUED);
        ASSERT_EQ(client->GetCertificate(CR_OUT_BASE64, &text), S_OK);
        EXPECT_EQ(ca_testing::CaService::Unbase64(Narrow(text)), issuedOf(16));
        SysFreeString(text);
        EXPECT_EQ(client->AcknowledgeInstallCert(16, address.get()), S_OK);
        ASSERT_EQ(client->RetrievePending(17, address.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_DENIED);
        ASSERT_EQ(client->RetrievePending(999, address.get(), &disposition), S_OK);
        EXPECT_EQ(disposition, CR_DISP_ERROR);

        const std::string chain = ca_testing::CaService::Unbase64(service.ca()["chain"].asString());
        ASSERT_EQ(client->GetCACertificate(0, address.get(), 1, &text), S_OK);
        EXPECT_EQ(ca_testing::CaService::Unbase64(Narrow(text)), chain);
        SysFreeString(text);
        ASSERT_EQ(client->GetCACertificate(0, address.get(), 0, &text), S_OK);
        EXPECT_EQ(Narrow(text).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
        SysFreeString(text);
        Json::Value empty;
        empty["reply"]["path"] = "/certnew.asp";
        empty["reply"]["body"] = "<HTML>No certificate</HTML>";
        Command(service, "script", empty);
        EXPECT_EQ(client->GetCACertificate(0, address.get(), 1, &text), kCaPropertyEmpty);

        // The token's refusals: each page's state, with the CA's error status as the code.
        struct Refusal {
            const char *id;
            const char *password;
            int state;
        };
        const std::string password = form.tokenPassword->data();
        token["approved"] = false;
        token["expired"] = true;
        Command(service, "token", token);
        const Refusal refusals[] = {
            {"4700", password.c_str(), -3}, {"4701", password.c_str(), -4}, {"47x", password.c_str(), -5}};
        for (const Refusal &refusal : refusals) {
            CSecureBufferT<char> given(refusal.password, std::strlen(refusal.password) + 1);
            ASSERT_EQ(client->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, B(refusal.id).get(),
                                            &given, 0),
                      S_OK);
            state = 0;
            EXPECT_EQ(client->GetUserRegisterStatus(address.get(), &number, &state), 500) << refusal.id;
            EXPECT_EQ(state, refusal.state) << refusal.id;
        }
        token["expired"] = false;
        Command(service, "token", token);
        CSecureBufferT<char> wrong("wrong", 6);
        ASSERT_EQ(client->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, B("4700").get(), &wrong, 0),
                  S_OK);
        EXPECT_EQ(client->GetUserRegisterStatus(address.get(), &number, &state), 500);
        EXPECT_EQ(state, -2);

        // A list page whose row lacks its cells, a form whose control lacks its value, a page that never comes.
        CSecureBufferT<char> right(password.c_str(), password.size() + 1);
        ASSERT_EQ(client->SetCredential(nullptr, X509AuthUsername, X509CheckChainRequired, B("4700").get(), &right, 0),
                  S_OK);
        Json::Value garbled;
        garbled["reply"]["path"] = "/Register/RegTemporaryUser.asp";
        garbled["reply"]["body"] =
            "<TABLE ID=\"tblCertRequests\"><TR><TH>N</TH></TR><TR><TD class=\"View\">1</TD></TR>";
        Command(service, "script", garbled);
        std::map<std::string, int> listed;
        EXPECT_EQ(client->ListRequests(address.get(), listed), static_cast<HRESULT>(NTE_BAD_DATA));
        garbled["reply"]["path"] = "/Register/RegGetSubject.asp";
        garbled["reply"]["body"] =
            "GetSubjectFormPosted<TABLE><TR><TD>x:</TD><TD><INPUT name=\"a\" ></TD></TR></TABLE>";
        Command(service, "script", garbled);
        KvCA15UserInfo unreadable;
        EXPECT_EQ(client->GetUserRegisterInfo(address.get(), &unreadable), static_cast<HRESULT>(ERROR_INTERNAL_ERROR));
        Json::Value stalled;
        stalled["reply"]["stall"] = true;
        Command(service, "script", stalled);
        KvCA15Request::SetTimeoutForTesting(300);
        EXPECT_EQ(client->ListRequests(address.get(), listed), kTimedOut);
        KvCA15Request::SetTimeoutForTesting(0);

        // Every exchange went over a GOST suite.
        const Json::Value journal = service.journal();
        for (const Json::Value &entry : journal) EXPECT_FALSE(entry["tls"].asString().empty()) << entry["path"];
    });
}

}  // namespace kvca15_test
