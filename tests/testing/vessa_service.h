// The tests' handle on the loopback Vessa test service: it starts the program, reads the port it listens
// on, sends it control commands and stops it. The service ends by itself when the test process dies, so
// the fixture must be made on a thread that outlives it (the test's own).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <json/json.h>

namespace vessa_testing {

class VessaService {
public:
    // Started and listening when constructed (the test fails fatally when it cannot be).
    VessaService();
    // Stops the service with SIGTERM and waits for it.
    ~VessaService();
    VessaService(const VessaService &) = delete;
    VessaService &operator=(const VessaService &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string &path) const;

    // One command, one answer; the answer's "ok" is checked by the callers below.
    Json::Value command(const Json::Value &command);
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
    pid_t pid_ = -1;
    FILE *commands_ = nullptr;
    FILE *answers_ = nullptr;
    uint16_t port_ = 0;
};

}  // namespace vessa_testing
