// python3-pyasn1-modules as an independent reader of the PKI tests' encodings: what
// tests/vectors/protocols/pyasn1-dump.py reads in DER files, one interpreter for many files.
#pragma once

#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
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

// Facts as pyasn1-dump.py prints them: octets in lower-case hexadecimal, identifiers dotted.
inline std::string hexFact(const ASN1OCTET *data, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}
inline std::string hexFact(const Octets &o) { return hexFact(o.data(), o.size()); }
inline std::string hexFact(const ASN1DynOctStr &o) { return hexFact(o.data, o.numocts); }
inline std::string dottedFact(const ASN1TObjId &id) {
    char text[512];
    const char *s = rtOidToStr(id.numids, id.subid, text, sizeof text);
    return s ? s : "?";
}

// pyasn1-dump.py's facts against ours line by line; the integers of the labels given (ours the runtime's
// text, theirs 0x and unsigned hexadecimal) compared by value.
inline void expectSameFacts(const std::string &theirs, const std::string &ours,
                            std::initializer_list<const char *> integers = {"nonce", "serial"}) {
    std::istringstream a(theirs), b(ours);
    std::string x, y;
    while (std::getline(a, x) && std::getline(b, y)) {
        const size_t cut = y.find(' ');
        const std::string label = y.substr(0, cut), value = y.substr(cut + 1);
        bool integer = false;
        for (const char *l : integers) integer = integer || label == l;
        if (integer && value != "none") {
            const std::string printed = x.substr(cut + 1);
            EXPECT_TRUE(x.compare(0, cut + 3, label + " 0x") == 0 &&
                        rtBigIntStrCompare(value.c_str(), ("0x0" + printed.substr(2)).c_str()) == 0)
                << x << " / " << y;
        } else {
            EXPECT_EQ(x, y);
        }
    }
    EXPECT_FALSE(std::getline(a, x)) << "more facts of theirs: " << x;
    EXPECT_FALSE(std::getline(b, y)) << "more facts of ours: " << y;
}
