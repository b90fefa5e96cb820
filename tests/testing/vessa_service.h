// The tests' handle on the loopback Vessa test service: it starts the program, reads the port it listens
// on, sends it control commands and stops it. The service ends by itself when the test process dies, so
// the fixture must be made on a thread that outlives it (the test's own).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <json/json.h>

#include "service_process.h"

namespace vessa_testing {

class VessaService {
public:
    // Started and listening when constructed (the test fails fatally when it cannot be).
    VessaService();

    uint16_t port() const { return process_.port(); }
    pid_t pid() const { return process_.pid(); }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string &path) const { return process_.url(path); }

    // Opens a TLS listener at the service for a server chain of the policy fixtures: `chain` "gost256" or
    // "rsa", `end` the end certificate's name ("ee", "ee-expired"), its CA and root sent beside it, and the
    // suites of the OpenSSL cipher list (kGostSuites, kRsaSuite). Answers the port; the journal names the
    // suite of each request that came through it as "0xC100" and the like.
    uint16_t listenTls(const std::string &chain, const std::string &end, const std::string &ciphers);
    static constexpr const char *kGostSuites =
        "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC:LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0";
    static constexpr const char *kRsaSuite = "AES128-SHA:@SECLEVEL=0";
    // The DER of a policy fixture's root ("gost256" or "rsa").
    static std::vector<uint8_t> root(const std::string &chain);

    // One command, one answer; the answer's "ok" is checked by the callers below.
    Json::Value command(const Json::Value &command) { return process_.command(command); }
    void reset();
    // Queues a scripted reply (method, path, status, statusLine, headers, body, bodyLength, delayMs,
    // chunkDelayMs, shortBy, close, redirectTo).
    void script(const Json::Value &reply);
    // The journal's entries, one per request, oldest first.
    Json::Value journal();

    // The bytes of a generated body of this length, as the service makes them.
    static std::string generatedBody(uint64_t length);
    // A journal entry's body.
    static std::string body(const Json::Value &entry);

private:
    zt::testing::ServiceProcess process_;
};

}  // namespace vessa_testing
