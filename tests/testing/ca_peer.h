// OpenSSL's command-line tool with the CA test service's GOST engine configuration, as the independent peer that
// checks what an enrollment made: a working folder of its own, removed with the object.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ca_testing {

struct Peer {
    using Bytes = std::vector<unsigned char>;
    Peer() {
        char pattern[] = "/tmp/kv-enroll-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Peer() { std::system(("rm -rf " + dir).c_str()); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    std::string Write(const std::string &name, const Bytes &bytes) const {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    Bytes Read(const std::string &name) const {
        std::ifstream file(dir + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }
    // The tool run with the arguments; a failure with what it wrote to its error stream when it fails.
    bool Run(const std::string &arguments) const {
        const std::string command =
            "OPENSSL_CONF=" ZT_CA_SERVICE_OPENSSL_CONF " openssl " + arguments + " >/dev/null 2>" + dir + "/errors";
        if (std::system(command.c_str()) == 0) return true;
        std::ifstream errors(dir + "/errors");
        ADD_FAILURE() << arguments << ": " << std::string(std::istreambuf_iterator<char>(errors), {});
        return false;
    }
    std::string dir;
};

}  // namespace ca_testing
