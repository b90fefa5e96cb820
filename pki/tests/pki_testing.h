// What the object model's tests share: the HRESULT a call throws, blobs from bytes and hex text, and the
// programs (openssl, python3) run as independent peers.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <atl/atlexcept.h>
#include <pki/Blob.h>

namespace pki_testing {

// The HRESULT of the CAtlException the call throws; S_OK when it throws none.
template <class Call>
HRESULT Thrown(Call call) {
    try {
        call();
    } catch (const ATL::CAtlException &e) {
        return e.m_hr;
    }
    return S_OK;
}

Korvel::CBlob Bytes(std::initializer_list<unsigned char> bytes);
Korvel::CBlob FromHex(const char *hex);
std::string Hex(const Korvel::CBlob &blob);

// The DER elements inside the contents of the element der (definite lengths only).
std::vector<Korvel::CBlob> Elements(const Korvel::CBlob &der);
// A file of the project's test vectors, by its path below tests/vectors.
Korvel::CBlob Vector(const char *path);

// Runs a shell command; its standard output, and its exit status in status (-1 when it did not run).
std::string Run(const std::string &command, int &status);
// Skips the calling test when the program is missing, or fails it when ZT_REQUIRE_PEERS is set.
bool PeerPresent(const char *program);

}  // namespace pki_testing

#define PKI_REQUIRE_PEER(program)                                                               \
    do {                                                                                        \
        if (!pki_testing::PeerPresent(program)) {                                               \
            if (std::getenv("ZT_REQUIRE_PEERS") != nullptr) FAIL() << program << " is missing"; \
            GTEST_SKIP() << program << " is missing";                                           \
        }                                                                                       \
    } while (0)
