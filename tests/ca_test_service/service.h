// The CA test service's state and pages: the loopback HTTP core serves its connections (plain ones through the
// loopback server it extends, TLS ones handed over by the shared TLS front), and every request is checked and
// journaled here, then answered by the personality chosen (the standard Windows CA's web pages), unless a reply
// was scripted for it.
// The personalities: the standard Windows CA's web pages, or the vendor's CA 1.5 (ca15.h) or 2.0 (ca20.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <json/json.h>

#include "authority.h"
#include "ca15.h"
#include "ca20.h"
#include "loopback_server.h"
#include "tls_front.h"

namespace ca_service {

class Service : public loopback_http::LoopbackServer {
public:
    explicit Service(Authority &authority) : authority_(authority), ca15_(authority), ca20_(authority) {}

    loopback_http::Reply Respond(const loopback_http::Request &request) override;
    // Serves one TLS connection's plaintext (the front's handler).
    void ServeTls(int plain, const tls_front::Session &session);
    // One control command and its answer.
    Json::Value Control(const Json::Value &command);

private:
    // A submission the CA holds until a test approves or denies it.
    struct Held {
        std::string request;  // DER
        std::string state = "pending";  // "approved", "denied"
    };
    struct Scripted {
        std::optional<std::string> path;
        loopback_http::Reply reply;
    };
    // What one request was found to be; journaled with it.
    struct Verdict {
        Json::Value checks{Json::arrayValue};
        std::string refusal;  // the first check that failed
        bool Check(const char *name, bool ok);
    };

    loopback_http::Reply Answer(const loopback_http::Request &request, Verdict &verdict);
    loopback_http::Reply Submission(const loopback_http::Request &request, Verdict &verdict);
    loopback_http::Reply Issue(const std::string &request, Verdict &verdict);
    Json::Value ListenTls(const Json::Value &command);

    Authority &authority_;
    std::mutex mutex_;
    std::string base_ = "/certsrv";
    std::string personality_ = "MSCAstd";
    Ca15 ca15_;
    Ca20 ca20_;
    std::deque<std::string> outcomes_;  // of the next submissions: "issue", "pending", "deny", "fail", "revoked"
    IssueOptions options_;  // of the next certificate
    long nextId_ = 100;
    std::map<long, Held> held_;
    std::deque<Scripted> script_;
    Json::Value journal_{Json::arrayValue};
    Json::Value issued_{Json::arrayValue};
    std::map<uint64_t, tls_front::Session> sessions_;  // of the TLS connections, by their numbers
    uint64_t tlsConnections_ = 0;
};

}  // namespace ca_service
