// The personality of the vendor's CA of version 2.0: its JSON REST pages under "<base>/api/" and
// "/api/<folder>/", and under "/2/api/" only over TLS with a client certificate of the CA's issue. Token
// users authenticate with the Basic credentials of the tokens this service issued; each request's status letter
// is the one a test chose for it.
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

class Ca20 {
public:
    // Records one named check of the request being answered; gives ok back.
    using Check = std::function<bool(const char *name, bool ok)>;

    explicit Ca20(Authority &authority) : authority_(authority) {}

    // The answer for the request; path with its slashes folded, base the personality's. clientSha1 is the TLS
    // client certificate's, empty for plain http or TLS without one.
    loopback_http::Reply Answer(const loopback_http::Request &request, const std::string &path, const std::string &base,
                                const std::string &clientSha1, const Check &check);
    // Control: "ca20" {folder, wrapped (the form inside "RDN"), expectBody (the registration body expected byte
    // for byte), regStatus (letters of the next registrations), statuses (of the next submissions: "C" and "K"
    // issue), fault (of the next answer: "notjson", "badutf8", "404", "missing"), password (of the next
    // registration's token)}, "state" (tokens, requests).
    // False for another command.
    bool Control(const std::string &name, const Json::Value &command, Json::Value &answer);
    void Reset();

private:
    struct Token {
        std::string password;
        std::string status = "Q";
        Json::Value body;  // the registration as posted
    };
    struct Held {
        std::string owner;  // "token:<login>" or "cert:<SHA-1>"
        std::string status;
        std::string certificate;  // DER, once issued
    };

    // The owner the request authenticates as, empty when it does not.
    std::string Owner(const loopback_http::Request &request, bool secure, const std::string &clientSha1,
                      const Check &check);
    loopback_http::Reply Registration(const loopback_http::Request &request, const std::string &clientSha1,
                                      const Check &check);
    loopback_http::Reply Requests(const loopback_http::Request &request, const std::string &owner,
                                  const std::string &rest, const Check &check);
    loopback_http::Reply Certificates(const std::string &owner, const std::string &rest, const Check &check);
    Json::Value RequestEntry(long id, const Held &held) const;

    Authority &authority_;
    std::mutex mutex_;
    std::string folder_ = "ui";
    bool wrapped_ = false;
    std::string expectBody_;
    std::deque<std::string> regStatus_, statuses_;
    std::string fault_;
    std::string nextPassword_;
    std::map<std::string, Token> tokens_;  // by login
    std::map<long, Held> held_;
    long nextToken_ = 1;
    long nextId_ = 1234;
};

}  // namespace ca_service
