// OpenSSL's GOST engine as an independent peer for the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <winapi/types.h>

struct engine_st;

namespace zt::gost::testing {

// The engine, loaded once with its key methods found by algorithm (as "-engine gost" does), or null
// when it is not installed.
engine_st *GostEngine();

// True when the engine could be loaded; the peers below need it.
bool GostEngineAvailable();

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
