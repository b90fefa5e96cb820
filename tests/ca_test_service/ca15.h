// The personality of the vendor's CA of version 1.5: its registration pages for token users under "/Register/",
// its pages for certificate users under "/User/" (TLS with a client certificate of the CA's issue only) and the
// chain download. Pages are made from UTF-8 templates and sent in Windows-1251, as the CA writes them. Tokens,
// their passwords, expiry and registration state are the service's; every token page checks them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <json/json.h>

#include "authority.h"
#include "http_core.h"

namespace ca_service {

class Ca15 {
public:
    // Records one named check of the request being answered; gives ok back.
    using Check = std::function<bool(const char *name, bool ok)>;

    explicit Ca15(Authority &authority) : authority_(authority) {}

    // The page for the request; path with its slashes folded. clientSha1 is the TLS client certificate's, empty
    // for plain http or TLS without one.
    loopback_http::Reply Answer(const loopback_http::Request &request, const std::string &path,
                                const std::string &clientSha1, const Check &check);
    // Control: "outcomes" {outcomes, nextId, highSerial, copyKey}, "approve" / "deny" {id}, "token" {id,
    // expired, approved}, "state" (tokens with their decoded registrations, requests). False for another command.
    bool Control(const std::string &name, const Json::Value &command, Json::Value &answer);
    void Reset();

private:
    struct Token {
        std::string password;
        bool expired = false;
        bool approved = false;
        long registration = 0;
        Json::Value fields{Json::objectValue};  // the posted registration, decoded, in UTF-8
    };
    struct Held {
        std::string owner;  // "token:<id>" or "cert:<SHA-1>"
        std::string shown;  // the request as the lists show it
        std::string shownDone;  // as they show it once it is issued or denied (a certificate user's PKCS7x2)
        std::string der;  // the PKCS#10
        std::string state = "pending";  // "issued", "denied"
        std::string certificate, chain, serial;  // serial: the DER content in upper-case hexadecimal
    };
    using Form = std::map<std::string, std::string>;

    loopback_http::Reply Register(const loopback_http::Request &request, const std::string &page, const Check &check);
    loopback_http::Reply User(const loopback_http::Request &request, const std::string &page,
                              const std::string &clientSha1, const Check &check);
    // The token of the form, or the refusal page; empty owner on refusal.
    std::string TokenOwner(const Form &form, const Check &check, loopback_http::Reply &refusal);
    // Takes a verified PKCS#10 as the next outcome says; the request's number.
    long Take(const std::string &owner, const std::string &der, const std::string &shown, const std::string &shownDone,
              std::string &outcome, const Check &check);
    bool IssueHeld(Held &held, const Check &check);
    std::string RequestRows(const std::string &owner, bool userLayout);
    std::string CertificateRows(const std::string &owner);
    std::string TemplatesPage(const std::string &subject);

    Authority &authority_;
    std::mutex mutex_;
    std::map<long, Token> tokens_;
    std::map<long, Held> held_;
    std::deque<std::string> outcomes_;  // "issue", "pending", "deny", "error" (a certificate user's error page)
    IssueOptions options_;
    long nextToken_ = 4700;
    long nextRegistration_ = 17;
    long nextId_ = 15;
};

}  // namespace ca_service
