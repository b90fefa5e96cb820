// The CA 1.5 personality's pages: registration, token status and request list, templates, submission,
// installation and the views for token users; the same for certificate users over TLS with a client certificate,
// whose submissions are verified as CMS signed by that certificate.
#include "ca15.h"

#include <iconv.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace ca_service {
namespace {

using loopback_http::Reply;
using loopback_http::Request;

// The CA's code page: the pages are written in UTF-8 here and sent in Windows-1251 (glibc's converter).
std::string Convert(const std::string &text, const char *to, const char *from) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(text.size() * 4 + 4, '\0');
    char *in = const_cast<char *>(text.data());
    size_t inLeft = text.size();
    char *next = out.data();
    size_t outLeft = out.size();
    const size_t done = iconv(converter, &in, &inLeft, &next, &outLeft);
    iconv_close(converter);
    if (done == static_cast<size_t>(-1)) return {};
    out.resize(out.size() - outLeft);
    return out;
}
std::string Cp1251(const std::string &utf8) { return Convert(utf8, "CP1251", "UTF-8"); }
std::string Utf8(const std::string &cp1251) { return Convert(cp1251, "UTF-8", "CP1251"); }

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A form value as a browser's form encoding gives it: '+' a space, "%XX" a byte.
std::string UrlDecode(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The decoded fields; a name given twice is kept with an empty value marked by a NUL, which no check accepts.
std::map<std::string, std::string> DecodeForm(const std::string &body) {
    std::map<std::string, std::string> form;
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        const size_t equals = item.find('=');
        const std::string name = UrlDecode(item.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : UrlDecode(item.substr(equals + 1));
        const bool again = form.count(name) != 0;
        form[name] = again ? std::string(1, '\0') : value;
        start = end + 1;
    }
    return form;
}

std::string Get(const std::map<std::string, std::string> &form, const std::string &name) {
    const auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

Reply Html(int status, const std::string &utf8Body) {
    Reply reply = Reply::Text(status, Cp1251("<HTML><HEAD><META charset=\"windows-1251\"></HEAD><BODY>\r\n" + utf8Body +
                                             "</BODY></HTML>\r\n"));
    reply.header_lines.push_back("Content-Type: text/html; charset=windows-1251");
    return reply;
}

std::string Hexadecimal(const unsigned char *bytes, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

// The serial's DER content (a leading zero kept) in hexadecimal, as the CA's lists show it.
std::string SerialOf(const std::string &certificateDer) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(certificateDer.data());
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &in, static_cast<long>(certificateDer.size())), X509_free);
    if (!certificate) return {};
    unsigned char *der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate.get()), &der);
    std::string text;
    // Tag and a one-byte length precede the content.
    if (length > 2) text = Hexadecimal(der + 2, static_cast<size_t>(length - 2));
    OPENSSL_free(der);
    return text;
}

std::string Lines(const std::string &text, size_t width, const std::string &before, const std::string &after) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += width) out += before + text.substr(i, width) + after;
    return out;
}

const char *StatusText(const std::string &state) {
    if (state == "issued") return "Завершен";
    if (state == "denied") return "Отклонен";
    return "В ожидании обработки";
}

// The content of a CMS SignedData whose signer, chained to the CA, is the certificate with the SHA-1; nothing
// when it does not verify.
bool VerifiedContent(const std::string &der, const std::string &clientSha1, const std::string &caPem,
                     std::string *content) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())), CMS_ContentInfo_free);
    if (!cms) return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())),
                                                  BIO_free);
    while (X509 *certificate = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), certificate);
        X509_free(certificate);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) return false;
    STACK_OF(X509) *signers = CMS_get0_signers(cms.get());
    const bool one = signers != nullptr && sk_X509_num(signers) == 1;
    std::string sha1;
    if (one) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        X509_digest(sk_X509_value(signers, 0), EVP_sha1(), digest, &length);
        sha1 = Hexadecimal(digest, length);
    }
    sk_X509_free(signers);
    if (!one || sha1 != clientSha1) return false;
    char *data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    content->assign(data, static_cast<size_t>(length));
    return true;
}

}  // namespace

void Ca15::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.clear();
    held_.clear();
    outcomes_.clear();
    options_ = IssueOptions();
    nextToken_ = 4700;
    nextRegistration_ = 17;
    nextId_ = 15;
}

bool Ca15::Control(const std::string &name, const Json::Value &command, Json::Value &answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "outcomes") {
        for (const Json::Value &outcome : command["outcomes"]) outcomes_.push_back(outcome.asString());
        options_.highSerial = command.get("highSerial", false).asBool();
        options_.copyKey = command.get("copyKey", false).asBool();
        if (command.isMember("nextId")) nextId_ = command["nextId"].asInt64();
    } else if (name == "approve" || name == "deny") {
        const auto found = held_.find(command["id"].asInt64());
        if (found == held_.end() || found->second.state != "pending") {
            answer["ok"] = false;
            answer["error"] = "no such pending request";
        } else if (name == "deny") {
            found->second.state = "denied";
        } else if (!IssueHeld(found->second, [](const char *, bool ok) { return ok; })) {
            answer["ok"] = false;
            answer["error"] = "not issued";
        }
    } else if (name == "token") {
        const auto found = tokens_.find(command["id"].asInt64());
        if (found == tokens_.end()) {
            answer["ok"] = false;
            answer["error"] = "no such token";
        } else {
            found->second.expired = command.get("expired", found->second.expired).asBool();
            found->second.approved = command.get("approved", found->second.approved).asBool();
        }
    } else if (name == "state") {
        Json::Value tokens(Json::objectValue);
        for (const auto &[id, token] : tokens_) {
            Json::Value entry;
            entry["registration"] = static_cast<Json::Int64>(token.registration);
            entry["fields"] = token.fields;
            entry["approved"] = token.approved;
            tokens[std::to_string(id)] = entry;
        }
        Json::Value requests(Json::objectValue);
        for (const auto &[id, held] : held_) {
            Json::Value entry;
            entry["owner"] = held.owner;
            entry["state"] = held.state;
            entry["certificate"] = Base64(held.certificate);
            entry["chain"] = Base64(held.chain);
            entry["serial"] = held.serial;
            requests[std::to_string(id)] = entry;
        }
        answer["tokens"] = tokens;
        answer["requests"] = requests;
    } else {
        return false;
    }
    return true;
}

Reply Ca15::Answer(const Request &request, const std::string &path, const std::string &clientSha1, const Check &check) {
    std::string lower = path;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "/certnew.asp") {
        const std::string query = request.target.substr(request.target.find('?') + 1);
        if (!check("chain query", query == "Type=chain&Enc=b64")) return Reply::Text(400, "");
        return Reply::Text(200, Armour(authority_.caChain(), "CERTIFICATE"));
    }
    static const std::string kRegister = "/register/";
    static const std::string kUser = "/user/";
    if (lower.compare(0, kRegister.size(), kRegister) == 0)
        return Register(request, lower.substr(kRegister.size()), check);
    if (lower.compare(0, kUser.size(), kUser) == 0) return User(request, lower.substr(kUser.size()), clientSha1, check);
    check("known page", false);
    return Reply::Text(404, "");
}

std::string Ca15::TokenOwner(const Form &form, const Check &check, Reply &refusal) {
    const std::string id = Get(form, "TokenID");
    const bool number = !id.empty() && id.size() < 10 && id.find_first_not_of("0123456789") == std::string::npos &&
                        std::atol(id.c_str()) > 0;
    if (!check("token id", number)) {
        refusal = Html(500,
                       "<P>Не был передан ID маркера временного доступа (или их было несколько, или он не является "
                       "целым положительным числом)</P>");
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto token = tokens_.find(std::atol(id.c_str()));
    if (!check("token known", token != tokens_.end())) {
        refusal = Html(500, "<P>Маркер временного доступа с таким идентификатором не существует</P>");
        return {};
    }
    if (!check("token not expired", !token->second.expired)) {
        refusal = Html(500, "<P>Срок действия маркера временного доступа истек</P>");
        return {};
    }
    if (!check("token password", Get(form, "Password") == token->second.password)) {
        refusal = Html(500, "<P>Неправильный пароль</P>");
        return {};
    }
    return "token:" + id;
}

std::string Ca15::TemplatesPage(const std::string &subject) {
    std::string dn = subject;
    for (size_t at = 0; (at = dn.find('"', at)) != std::string::npos; at += 2) dn.insert(at, 1, '"');
    return "<SCRIPT LANGUAGE=\"VBScript\">\r\nDim gArrKeySpec(2), gArrEKU(2)\r\nstrDN=\"" + dn +
           "\"\r\ngArrKeySpec(0)=1\r\ngArrEKU(0)=\"1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.4\"\r\n"
           "gArrKeySpec(1)=2\r\ngArrEKU(1)=\"1.3.6.1.5.5.7.3.1\"\r\n</SCRIPT>\r\n"
           "<P>Шаблон:</P><SELECT NAME=\"Template\"><option value=\"0\">User</option>"
           "<option value=\"1\">Server</option></SELECT>\r\n";
}

bool Ca15::IssueHeld(Held &held, const Check &check) {
    std::string refusal;
    const std::optional<Issued> issued = authority_.Issue(held.der, std::exchange(options_, IssueOptions()), &refusal);
    if (!check("issued", issued.has_value())) return false;
    held.state = "issued";
    held.certificate = issued->certificate;
    held.chain = issued->chain;
    held.serial = SerialOf(issued->certificate);
    return true;
}

long Ca15::Take(const std::string &owner, const std::string &der, const std::string &shown,
                const std::string &shownDone, std::string &outcome, const Check &check) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = "issue";
    if (!outcomes_.empty()) {
        outcome = outcomes_.front();
        outcomes_.pop_front();
    }
    if (outcome == "error") return 0;
    const long id = nextId_++;
    Held &held = held_[id];
    held.owner = owner;
    held.der = der;
    held.shown = shown;
    held.shownDone = shownDone;
    if (outcome == "deny") held.state = "denied";
    if (outcome == "issue" && !IssueHeld(held, check)) outcome = "fail";
    return id;
}

std::string Ca15::RequestRows(const std::string &owner, bool userLayout) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string rows;
    for (const auto &[id, held] : held_) {
        if (held.owner != owner) continue;
        const std::string shown = held.state == "pending" || held.shownDone.empty() ? held.shown : held.shownDone;
        if (userLayout) {
            rows +=
                "<tr><td class=\"View\">01.12.2026</td><td class=\"View\">&nbsp;</td><td class=\"View\"></td>"
                "<td class=\"View\"><a href=\"#\">" +
                std::string(StatusText(held.state)) + "</a></td><td><form ID=\"frmPrintRequestPage" +
                std::to_string(id) + "\"><INPUT TYPE=\"hidden\" NAME=\"PKCS10\" VALUE=\"" + shown +
                "\"></form></td></tr>\r\n";
        } else {
            rows += "<TR><TD class=\"View\">" + std::to_string(id) +
                    "</TD><TD class=\"View\">01.12.2026</TD><TD class=\"View\">&nbsp;</TD><TD class=\"View\"></TD>"
                    "<TD class=\"View\">" +
                    StatusText(held.state) + "</TD><TD><INPUT TYPE=\"HIDDEN\" NAME=\"PKCS10\" VALUE=\"" + shown +
                    "\"></TD></TR>\r\n";
        }
    }
    return rows;
}

std::string Ca15::CertificateRows(const std::string &owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string rows;
    for (const auto &[id, held] : held_) {
        if (held.owner != owner || held.state != "issued") continue;
        rows += "<tr><td class=\"View\">" + held.serial +
                "</td><td class=\"View\">01.12.2026</td><td class=\"View\">01.12.2027</td><td class=\"View\"></td>"
                "<td class=\"View\"><b>Завершен</b></td><td><a href=\"javascript:ViewCert(" +
                std::to_string(id) + ")\">Просмотр</a></td></tr>\r\n";
    }
    return rows;
}

Reply Ca15::Register(const Request &request, const std::string &page, const Check &check) {
    const Form form = DecodeForm(request.body);
    if (page == "reggetsubject.asp" && request.method == "GET") {
        return Html(200,
                    "<FORM NAME=\"GetSubjectForm\" METHOD=\"POST\">\r\n"
                    "<INPUT TYPE=\"hidden\" NAME=\"GetSubjectFormPosted\" VALUE=\"1\">\r\n<TABLE>\r\n"
                    "<TR><TD><FONT color=\"red\">Фамилия:</FONT></TD>"
                    "<TD><INPUT TYPE=\"text\" name=\"SN\" maxLength=\"64\" value=\"\" ></TD></TR>\r\n"
                    "<TR><TD><FONT color=\"red\">Имя:</FONT></TD>"
                    "<TD><INPUT TYPE=\"text\" name=\"G\" maxLength=\"64\" value=\"\" ></TD></TR>\r\n"
                    "<TR><TD></TD><TD><HR></TD></TR>\r\n"
                    "<TR><TD>Страна:</TD><TD><select name=\"C\" ><option> RU </option>"
                    "<option>KZ</option><option>BY</option></select></TD></TR>\r\n"
                    "<TR><TD>Организация:</TD><TD><INPUT TYPE=\"text\" name=\"O\" value='' ></TD></TR>\r\n"
                    "<TR><TD>Примечание:</TD><TD><TEXTAREA name=\"Comment\" ></TEXTAREA></TD></TR>\r\n"
                    "</TABLE></FORM>\r\n");
    }
    if (page == "reggetsubject.asp") {
        const bool complete =
            Get(form, "GetSubjectFormPosted") == "1" && !Get(form, "SN").empty() && !Get(form, "G").empty();
        if (!check("registration form", complete)) return Html(200, "<P>Заполните обязательные поля</P>");
        std::lock_guard<std::mutex> lock(mutex_);
        const long id = nextToken_++;
        Token &token = tokens_[id];
        // A password with the characters a form encoding must escape.
        token.password = "p w&=" + std::to_string(id * 7919 % 100000);
        token.registration = nextRegistration_++;
        for (const auto &[name, value] : form) token.fields[name] = Utf8(value);
        return Html(200, "<FORM><INPUT TYPE=\"hidden\" Name=TokenID value=\"" + std::to_string(id) +
                             "\"><INPUT TYPE=\"hidden\" Name=Password value=\"" + token.password +
                             "\"></FORM>\r\n<A HREF=\"RegTemporaryUser.asp\">Далее</A>\r\n");
    }

    Reply refusal;
    const std::string owner = TokenOwner(form, check, refusal);
    if (owner.empty()) return refusal;
    const long tokenId = std::atol(owner.c_str() + 6);
    if (page == "regtemporaryuser.asp") {
        long registration;
        bool approved;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            registration = tokens_[tokenId].registration;
            approved = tokens_[tokenId].approved;
        }
        return Html(200,
                    "<TABLE ID=\"tblRegRequests\"><TR><TH>Номер</TH><TH>Состояние</TH></TR>"
                    "<TR><TD>" +
                        std::to_string(registration) + "</TD><TD>" + (approved ? "Завершен" : "В ожидании обработки") +
                        "</TD></TR></TABLE>\r\n" +
                        (approved ? "<INPUT TYPE=\"button\" NAME=\"CreateCertReqButton\">\r\n" : "") +
                        "<TABLE ID=\"tblCertRequests\"><TR><TH>Номер</TH></TR>\r\n" + RequestRows(owner, false) +
                        "</TABLE>\r\n");
    }
    if (page == "regcreatecertrequest.asp") {
        return Html(200, TemplatesPage("CN=Token " + std::to_string(tokenId) + ", O=\"Roga i Kopyta\", C=RU"));
    }
    if (page == "regsubmitcertrequest.asp") {
        const std::string text = Get(form, "PKCS10");
        std::string refused;
        const std::string der = Unbase64(text);
        if (!check("request signature", authority_.Verify(der, &refused))) return Html(200, "<P>Ошибка в запросе</P>");
        std::string outcome;
        const long id = Take(owner, der, text, "", outcome, check);
        if (outcome == "issue")
            return Html(200, "<INPUT TYPE=\"button\" NAME=\"ConfirmReq_" + std::to_string(id) + "\" VALUE=\"OK\">\r\n");
        return Html(200, "<FORM><INPUT TYPE=\"hidden\" NAME=\"PKCS10\" VALUE=\"" + text + "\"></FORM>\r\n");
    }
    if (page == "reginstallcert.asp" || page == "regconfirmcert.asp") {
        long id = 0;
        for (const auto &[name, value] : form) {
            if (name.compare(0, 11, "ConfirmReq_") == 0 && value == "NoText") id = std::atol(name.c_str() + 11);
        }
        if (page == "regconfirmcert.asp") id = std::atol(Get(form, "RequestID").c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        const auto held = held_.find(id);
        if (!check("request of the token issued",
                   held != held_.end() && held->second.owner == owner && held->second.state == "issued"))
            return Html(200, "<P>Сертификат не найден</P>");
        if (page == "regconfirmcert.asp") return Html(200, "<P>Установка подтверждена</P>");
        return Html(200, "<FORM><INPUT TYPE=\"hidden\" NAME=\"PKCS\" VALUE=\"" + Base64(held->second.certificate) +
                             "\"></FORM>\r\n");
    }
    if (page == "regviewrequest.asp") return Html(200, "<H3>Запрос</H3><PRE>" + Get(form, "PKCS10") + "</PRE>\r\n");
    if (page == "regviewcert.asp") return Html(200, "<H3>Сертификат</H3><PRE>" + Get(form, "PKCS") + "</PRE>\r\n");
    check("known page", false);
    return Reply::Text(404, "");
}

Reply Ca15::User(const Request &request, const std::string &page, const std::string &clientSha1, const Check &check) {
    if (!check("client certificate", !clientSha1.empty())) return Reply::Text(403, "");
    const std::string owner = "cert:" + clientSha1;
    const std::string query =
        request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1);
    if (page == "usermakecertreq.asp") return Html(200, TemplatesPage("CN=Certificate user, O=\"Roga i Kopyta\""));
    if (page == "usersubmitcertreq.asp") {
        const Form form = DecodeForm(request.body);
        const std::string caPem = authority_.CaPem();
        std::string inner, outer, refused;
        const std::string once = Unbase64(Get(form, "PKCS7"));
        // Every check is journaled, also those after the first that fails.
        const bool verified =
            check("fields", Get(form, "UserInfo") == "1") &
            check("PKCS7x2 verified", VerifiedContent(Unbase64(Get(form, "PKCS7x2")), clientSha1, caPem, &outer)) &
            check("PKCS7 verified", VerifiedContent(once, clientSha1, caPem, &inner));
        const bool ok = verified && check("PKCS7x2 holds PKCS7", outer == once) &&
                        check("request signature", authority_.Verify(inner, &refused));
        if (!ok) {
            Reply reply = Reply::Text(302, "");
            reply.header_lines.push_back("Location: Error.asp");
            return reply;
        }
        std::string outcome;
        Take(owner, inner, Get(form, "PKCS7"), Get(form, "PKCS7x2"), outcome, check);
        if (outcome == "error") return Html(200, "<SCRIPT>location.href=\"Error.asp\"</SCRIPT>\r\n");
        return Html(200, "<P>Запрос принят</P>\r\n");
    }
    if (page == "user.asp") {
        return Html(200, "<H3>Сертификаты:</H3><table><tr><th>Серийный номер</th></tr>\r\n" + CertificateRows(owner) +
                             "</table>\r\n<H3>Запросы на сертификаты</H3><table><tr><th>Дата</th></tr>\r\n" +
                             RequestRows(owner, true) +
                             "</table>\r\n<H3>Запросы на отзыв:</H3><table><tr><th>Дата</th></tr>\r\n</table>\r\n");
    }
    if (page == "usergetcert.asp") {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto held = held_.find(query.compare(0, 3, "ID=") == 0 ? std::atol(query.c_str() + 3) : 0);
        if (!check("request of the user issued",
                   held != held_.end() && held->second.owner == owner && held->second.state == "issued"))
            return Html(200, "<P>Сертификат не найден</P>");
        return Html(200, "<SCRIPT LANGUAGE=\"VBScript\">\r\nsCert=\"\"\r\n" +
                             Lines(Base64(held->second.chain), 64, "sCert=sCert & \"", "\"\r\n") + "</SCRIPT>\r\n");
    }
    if (page == "viewcertrequest.asp") return Html(200, "<H3>Запрос</H3>\r\n");
    if (page == "userviewcert.asp") return Html(200, "<H3>Сертификат " + query + "</H3>\r\n");
    check("known page", false);
    return Reply::Text(404, "");
}

}  // namespace ca_service
