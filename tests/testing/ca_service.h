// The tests' handle on the loopback CA test service: it starts the program with an OpenSSL configuration that
// loads the GOST engine (given to the service only), reads the port it listens on, sends it control commands and
// stops it. The service ends by itself when the test process dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <json/json.h>

#include "service_process.h"

namespace ca_testing {

class CaService {
public:
    // Started and listening when constructed (the process aborts when it cannot be: no test can go on).
    CaService();

    uint16_t port() const { return process_.port(); }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string &path) const { return process_.url(path); }

    // One command, one answer; the helpers below fail the test when the answer is not "ok".
    Json::Value command(const Json::Value &command) { return process_.command(command); }
    // Back to the standard CA under "/certsrv", nothing queued, held, scripted or journaled.
    void reset();
    // The outcomes of the next submissions in order ("issue", "pending", "deny", "fail", "revoked"; "issue" once
    // they are used up).
    void outcomes(const std::vector<std::string> &outcomes);
    void approve(long requestId);
    // The next request's reply, whatever it asks (path: only a request for it): status, headers, body (or
    // bodyBase64 for bytes a JSON string cannot carry), delayMs,
    // stall (never answered), close (closed without an answer).
    void script(const Json::Value &reply);
    // A TLS listener whose server certificate, under the service's CA, names the address or host; its port.
    uint16_t listenTls(const std::string &name);
    // The journal's entries, one per request, oldest first: method, target, path, headers, body (Base64), checks
    // ({check, ok} each), verdict ("accepted", "scripted" or the first failed check), status, tls, clientSha1.
    Json::Value journal();
    // The certificates issued so far: certificate, chain (PKCS#7), serial (DER and Base64).
    Json::Value issued();
    // The service's CA: root, issuer (the intermediate), chain (PKCS#7), baseCrl, deltaCrl, each DER in Base64.
    Json::Value ca();

    static std::string Unbase64(const std::string &text);

private:
    Json::Value checked(Json::Value command);

    zt::testing::ServiceProcess process_;
};

}  // namespace ca_testing
