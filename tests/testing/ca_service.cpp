// Starting, commanding and stopping the CA test service.
#include "ca_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace ca_testing {

// The GOST engine's configuration goes to the service alone, never into the test process.
CaService::CaService()
    : process_(ZT_CA_TEST_SERVICE, "CA test service", std::string("OPENSSL_CONF=") + ZT_CA_SERVICE_OPENSSL_CONF) {}

Json::Value CaService::checked(Json::Value request) {
    Json::Value answer = command(request);
    if (!answer["ok"].asBool()) ADD_FAILURE() << request["command"].asString() << ": " << answer["error"].asString();
    return answer;
}

void CaService::reset() {
    Json::Value request;
    request["command"] = "reset";
    checked(request);
}

void CaService::outcomes(const std::vector<std::string> &outcomes) {
    Json::Value request;
    request["command"] = "outcomes";
    request["outcomes"] = Json::Value(Json::arrayValue);
    for (const std::string &outcome : outcomes) request["outcomes"].append(outcome);
    checked(request);
}

void CaService::approve(long requestId) {
    Json::Value request;
    request["command"] = "approve";
    request["id"] = static_cast<Json::Int64>(requestId);
    checked(request);
}

void CaService::script(const Json::Value &reply) {
    Json::Value request;
    request["command"] = "script";
    request["reply"] = reply;
    checked(request);
}

uint16_t CaService::listenTls(const std::string &name) {
    Json::Value request;
    request["command"] = "tls";
    request["name"] = name;
    return static_cast<uint16_t>(checked(request)["port"].asUInt());
}

Json::Value CaService::journal() {
    Json::Value request;
    request["command"] = "journal";
    return checked(request)["journal"];
}

Json::Value CaService::issued() {
    Json::Value request;
    request["command"] = "issued";
    return checked(request)["issued"];
}

Json::Value CaService::ca() {
    Json::Value request;
    request["command"] = "ca";
    return checked(request);
}

std::string CaService::Unbase64(const std::string &text) {
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        const size_t value = kDigits.find(c);
        if (value == std::string::npos) continue;  // line ends and padding
        group = (group << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xff));
        }
    }
    return bytes;
}

}  // namespace ca_testing
