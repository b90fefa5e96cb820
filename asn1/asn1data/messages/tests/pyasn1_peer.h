// python3-pyasn1-modules as an independent reader of the PKI tests' encodings: what
// tests/vectors/protocols/pyasn1-dump.py reads in DER files, one interpreter for many files.
#pragma once

#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// What pyasn1-dump.py reads in each of ders, each read as its kind, in one run: one text of facts per file.
inline std::vector<std::string> pyasn1(const std::vector<std::pair<const char *, Octets>> &ders) {
    TempDir dir;
    std::string args;
    for (size_t i = 0; i < ders.size(); ++i) {
        const std::string path = (dir.path / (std::to_string(i) + ".der")).string();
        writeFile(path, ders[i].second);
        args += std::string(" ") + ders[i].first + " " + path;
    }
    std::istringstream out(
        capture("/usr/bin/python3 " + std::string(ZT_TEST_VECTORS) + "/protocols/pyasn1-dump.py" + args + " 2>&1"));
    std::vector<std::string> facts(1);
    for (std::string line; std::getline(out, line);) {
        if (line == "--") {
            facts.emplace_back();
        } else {
            facts.back() += line + "\n";
        }
    }
    facts.pop_back();
    EXPECT_EQ(facts.size(), ders.size()) << "every file read";
    return facts;
}

inline std::vector<std::string> pyasn1(const char *kind, const std::vector<Octets> &ders) {
    std::vector<std::pair<const char *, Octets>> kinds;
    for (const Octets &der : ders) kinds.emplace_back(kind, der);
    return pyasn1(kinds);
}

// Whether python3-pyasn1-modules is there (asked once); under ZT_REQUIRE_PEERS=1 its absence fails the caller.
inline bool pyasn1Peer() {
    static const bool present = run("/usr/bin/python3 -c 'import pyasn1_modules.rfc4211'");
    if (present) return true;
    const char *required = std::getenv("ZT_REQUIRE_PEERS");
    if (required && std::string(required) == "1")
        ADD_FAILURE() << "ZT_REQUIRE_PEERS=1 and python3-pyasn1-modules is missing";
    return false;
}
