// A test service run as a program of its own: started with its parent's pid as its argument, it prints
// "READY <port>" and then answers one JSON line for each command line. The tests' handles on the Vessa and CA
// services are built on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <json/json.h>

namespace zt::testing {

class ServiceProcess {
public:
    // Starts `program` and waits for its port; the process aborts when it cannot (no test can go on). `variable`
    // ("NAME=value"), when given, replaces that variable of the test's environment for the service alone.
    ServiceProcess(const char *program, const char *label, const std::string &variable = {});
    // Stops the service with SIGTERM and waits for it.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string &path) const;
    // One command, one answer; an answer that is not JSON fails the test.
    Json::Value command(const Json::Value &command);

private:
    pid_t pid_ = -1;
    FILE *commands_ = nullptr;
    FILE *answers_ = nullptr;
    uint16_t port_ = 0;
};

}  // namespace zt::testing
