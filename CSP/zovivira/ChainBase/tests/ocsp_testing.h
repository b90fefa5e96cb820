// What the OCSP tests of the chain share: the certificates of make-ocsp-fixtures.sh, made once per test
// program, responses "openssl ocsp" makes for our requests, and "openssl ocsp" as a loopback responder.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include <string>
#include <vector>

#include <pki/Blob.h>
#include <pki/ocsp/CertID.h>

#include "chain_testing.h"

namespace ocsp_testing {

using chain_testing::Bytes;

Bytes OcspHex(const std::string &hex);
Bytes OcspFileBytes(const std::string &path);
Korvel::CBlob OcspBlob(const Bytes &b);
// The standard output of a shell command.
std::string OcspRun(const std::string &command);

// One line of ids.txt.
struct OcspId {
    std::string cert, oid;
    Bytes nameHash, keyHash, serial;
};

struct OcspFixtures {
    std::string dir;
    std::vector<OcspId> ids;

    OcspFixtures();
    chain_testing::Cert Load(const std::string &name) const;
    Bytes Der(const std::string &name) const { return OcspFileBytes(dir + "/" + name + ".der"); }
    const OcspId *Find(const std::string &cert, const std::string &oid) const;
    // The id as a caller of the OCSP signing policy hands it in (pointing into this object).
    OCSP_CERT_ID Api(const std::string &cert, const std::string &oid) const;
    // Whether OpenSSL's GOST engine made the GOST hierarchy.
    bool HasGost() const;
};
const OcspFixtures &Ocsp();
// The same with what only the whole-chain tests use: checked-responder, the CA's CRLs, the GOST hierarchy.
const OcspFixtures &OcspWithChains();

// The CA a response answers for: its certificate and key, its index, and the OpenSSL configuration the
// responder runs under (empty: none, so that the test program's engine configuration stays out).
struct OcspAuthority {
    std::string ca = "ca", index = "index.txt", conf;
};
OcspAuthority GostAuthority(const OcspFixtures &f);

// A response "openssl ocsp" makes as responder for a request file, signed by the named certificate; with a
// clock offset (faketime's "-2d", "+1d" ...) the responder runs at that time.
Bytes OcspAnswer(const std::string &dir, const std::string &request, const std::string &signer,
                 const std::string &options, const OcspAuthority &authority = {}, const std::string &clock = "");

// Our SHA-1 request for a certificate of the fixtures under its issuer, written to a file, and its id.
struct OcspAsked {
    std::string file;
    Korvel::PKI::OCSP::CCertID id;
};
OcspAsked OcspAsk(const std::string &dir, const std::string &cert, const Bytes &nonce,
                  const std::string &issuer = "ca");

// The clock moved by a number of seconds.
FILETIME OcspShifted(long long seconds);
constexpr long long kDay = 24 * 3600;

// "openssl ocsp -port 0" answering from the fixtures' index while the object lives, at the port it names.
class OcspResponder {
public:
    explicit OcspResponder(const std::string &dir);
    ~OcspResponder();
    OcspResponder(const OcspResponder &) = delete;
    OcspResponder &operator=(const OcspResponder &) = delete;
    int Port() const { return port_; }
    std::wstring Url() const;
    // Whether it named its port (then it listens).
    bool Listening() const { return port_ != 0; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
    FILE *output_ = nullptr;
};

}  // namespace ocsp_testing
