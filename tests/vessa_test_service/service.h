// The service's state and dispatch: scripted replies, the journal, the clock offset, and the table of the
// endpoints under "/v1" that the request checks fill.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <json/json.h>

#include "auth.h"
#include "endpoints.h"
#include "transport.h"

namespace vessa_service {

class Service {
public:
    explicit Service(uint16_t port) : port_(port) {}

    // Reads one request from the connection, journals it (with the TLS suite it came by, if any) and
    // answers it.
    void Serve(int socket, const std::string &tlsSuite = "");
    // One control command and its answer.
    Json::Value Control(const Json::Value &command);

private:
    struct Scripted {
        std::optional<std::string> method;
        std::optional<std::string> path;
        bool checked = false;  // answered only once the endpoint's checks have passed
        Reply reply;
    };

    // The scripted reply for the request (taken from the script), or the endpoint's.
    Reply Answer(const Request &request, std::string *verdict);
    bool Script(const Json::Value &reply, std::string *error);
    Json::Value IssueKInit(const Json::Value &command);
    Json::Value IssueVerification(const Json::Value &command);
    void Journal(const Request &request, int status, const std::string &tlsSuite);
    // Seconds since 1970 as the checks of time see them.
    double Now();

    const uint16_t port_;
    std::mutex mutex_;
    std::deque<Scripted> script_;
    Json::Value journal_{Json::arrayValue};
    int64_t clockOffset_ = 0;  // seconds added to the service's clock by the checks of time
    std::optional<double> fixedNow_;  // the clock held at a moment, when a test set one
    Authorizer authorizer_;
    Documents documents_;
    Accounts accounts_;
};

}  // namespace vessa_service
