// The Vessa test service as a child process of an example, spoken to on its control channel, and the
// delivered configuration's settings that its enrolments need. QL_TEST_SERVICE and QL_DELIVERED_CONFIG are
// given by the example's build.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace examples {

// The test service as a child process: commands on its standard input, one answer line each.
class Service {
public:
    Service() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        const std::string parent = std::to_string(getpid());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(QL_TEST_SERVICE, QL_TEST_SERVICE, parent.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        commands_ = fdopen(in[1], "w");
        answers_ = fdopen(out[0], "r");
        const std::string ready = line();
        if (ready.rfind("READY ", 0) != 0) throw std::runtime_error("the test service did not start");
        url_ = "http://127.0.0.1:" + ready.substr(6);
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    ~Service() {
        fclose(commands_);
        fclose(answers_);
    }
    const std::string &url() const { return url_; }
    std::string command(const std::string &json) {
        std::fprintf(commands_, "%s\n", json.c_str());
        std::fflush(commands_);
        return line();
    }

private:
    std::string line() {
        std::string text;
        for (int c; (c = std::fgetc(answers_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
        return text;
    }
    pid_t pid_ = -1;
    FILE *commands_ = nullptr;
    FILE *answers_ = nullptr;
    std::string url_;
};

// The text of a member of a flat JSON answer.
inline std::string member(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    std::string value;
    for (size_t i = at + key.size(); i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        value.push_back(json[i]);
    }
    return value;
}

// A setting of the delivered configuration ("Name = hex: 34,30,...") as hexadecimal text.
inline std::string setting(const std::string &name) {
    std::ifstream config(QL_DELIVERED_CONFIG);
    for (std::string line; std::getline(config, line);) {
        if (line.rfind(name + " ", 0) != 0) continue;
        std::string hex;
        for (size_t at = line.find("hex:") + 4; at < line.size(); ++at)
            if (std::isxdigit(static_cast<unsigned char>(line[at]))) hex.push_back(line[at]);
        return hex;
    }
    throw std::runtime_error("no setting " + name);
}

inline std::string text(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace examples
