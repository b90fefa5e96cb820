// OpenSSL's GOST engine as an independent peer for the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <winapi/types.h>

struct engine_st;
struct ossl_lib_ctx_st;

namespace zt::gost::testing {

// The engine, loaded once with its key methods found by algorithm (as "-engine gost" does), or null
// when it is not installed.
engine_st *GostEngine();

// OpenSSL's default provider with the GOST provider beside it, in a library context of their own made once
// for the process (the GOST provider leaks its method tables when a second context loads it), or null.
ossl_lib_ctx_st *GostProviderLibrary();

// True when the engine could be loaded; the peers below need it.
bool GostEngineAvailable();

// Why the engine could not be loaded, as OpenSSL gives it (empty when it is loaded).
const std::string &GostEngineLoadError();

// True when ZT_REQUIRE_PEERS=1 (CI sets it): a peer that does not load then fails its tests instead of
// skipping them, so that a broken installation cannot pass for an absent one.
bool PeersRequired();

// A running digest or MAC of the engine by its name ("md_gost12_256", "gost-mac", "magma-mac" ...).
class PeerDigest {
public:
    explicit PeerDigest(const char *name, const std::vector<BYTE> &key = {});
    ~PeerDigest();
    PeerDigest(const PeerDigest &) = delete;
    PeerDigest &operator=(const PeerDigest &) = delete;

    void Update(const BYTE *data, size_t length);
    // The value; the running state is not disturbed (a copy is finished).
    std::vector<BYTE> Value();
    // Starts the same digest again on the same key.
    void Restart();

private:
    struct Impl;
    Impl *impl_;
};

// RFC 2104 over the engine's GOST R 34.11-94 digest: the peer of the provider's own HMAC (a key longer than
// the 32-byte block is replaced by its digest).
std::vector<BYTE> PeerHmac94(std::vector<BYTE> key, const std::vector<BYTE> &message);

// OpenSSL's TLS1-PRF over a digest of the GOST provider ("md_gost12_256" ...): `length` bytes of P_hash(secret,
// seed), the label being part of the seed; empty when the provider cannot run it.
std::vector<BYTE> PeerTls1Prf(const char *digest, const std::vector<BYTE> &secret, const std::vector<BYTE> &seed,
                              size_t length);

// GOST 28147-89 ECB under the engine's current gost89 S-box: each 8-byte block alone in CBC from a zero IV (the
// engine has no ECB of its own).
std::vector<BYTE> PeerGost89Ecb(const std::vector<BYTE> &key, std::vector<BYTE> data);

// RFC 4357 section 6.5 on the engine's gost89 CFB: per UKM byte, the key encrypted under itself from an IV of
// the sums of its 32-bit words chosen by the byte's bits.
std::vector<BYTE> PeerRfc4357Diversify(std::vector<BYTE> key, const std::vector<BYTE> &ukm);

// A running cipher of the engine by its name ("kuznyechik-ctr", "magma-ctr" ...), encrypting in place.
class PeerCipher {
public:
    PeerCipher(const char *name, const std::vector<BYTE> &key, const std::vector<BYTE> &iv);
    ~PeerCipher();
    PeerCipher(const PeerCipher &) = delete;
    PeerCipher &operator=(const PeerCipher &) = delete;

    void Update(BYTE *data, size_t length);

private:
    struct Impl;
    Impl *impl_;
};

}  // namespace zt::gost::testing

// The first statement of a test (or fixture set-up) that needs the engine: without it the test skips, or
// fails when peers are required.
#define ZT_NEED_GOST_ENGINE()                                                                                         \
    do {                                                                                                              \
        if (!::zt::gost::testing::GostEngineAvailable()) {                                                            \
            if (::zt::gost::testing::PeersRequired())                                                                 \
                FAIL() << "ZT_REQUIRE_PEERS=1 and OpenSSL's GOST engine does not load: "                              \
                       << ::zt::gost::testing::GostEngineLoadError();                                                 \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available: " << ::zt::gost::testing::GostEngineLoadError(); \
        }                                                                                                             \
    } while (0)
