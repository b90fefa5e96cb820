// What the chain tests share: the fixtures of tests/vectors/chains, contexts and memory stores made of
// them, the user's Root store filled through an accepting screen, and the judging time of the fixtures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <winapi/cert_chain.h>
#include <winapi/crypt.h>

#include "chain/chain.h"
#include "zovivira/capi.h"

namespace chain_testing {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// 2026-06-01 00:00:00 UTC, when every fixture is judged (openssl verify -attime 1780272000).
FILETIME JudgingTime();
constexpr long kJudgingEpoch = 1780272000;
FILETIME FromUnix(long long seconds, long long ticks = 0);

std::string FixturePath(const std::string &name);
Bytes Fixture(const std::string &name);

struct CertFree {
    void operator()(const CERT_CONTEXT *c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct CrlFree {
    void operator()(const CRL_CONTEXT *c) const { CertFreeCRLContext(c); }
};
using Crl = std::unique_ptr<const CRL_CONTEXT, CrlFree>;
Cert LoadCert(const std::string &name);
Crl LoadCrl(const std::string &name);

// A memory store holding the named certificates (closed by the caller).
HCERTSTORE StoreOf(const std::vector<std::string> &names);

// Adds certificates to the current user's Root store, the user's confirmation accepted.
void TrustRoots(const std::vector<std::string> &names);
void TrustRootEncodings(const std::vector<Bytes> &encodings);

// Removes every context of the user's URL cache store, so that a test starts from an empty cache.
void ClearUrlCache();

// The chain of a certificate at the judging time with the named certificates as additional store.
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT *c) const { CertFreeCertificateChain(c); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;
ChainPtr BuildChain(const std::string &end, const std::vector<std::string> &others, DWORD flags = 0,
                    const CERT_CHAIN_PARA *para = nullptr);

}  // namespace chain_testing
