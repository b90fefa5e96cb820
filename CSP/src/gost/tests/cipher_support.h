// What the cipher tests and benchmarks share: S-box packing, the L matrix of Kuznyechik, and a provider whose
// cipher slots are installed, with contexts on given keys.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gost/ccontext.h"
#include "gost/transforms.h"
#include "provider_fixture.h"
#include "test_generators.h"
#include "vectors.h"

namespace zt::gost::testing {

// Hexadecimal text and the vector files, from the shared test support.
using zt::testing::Bytes;
using zt::testing::FromHex;
using zt::testing::ReadVectors;
using zt::testing::ToHex;
using zt::testing::Vector;
using zt::testing::VectorsOf;

// The 64-byte packed S-box of a parameter set given as rows K1..K8 of 16 nibbles each.
Bytes PackSBox(const std::vector<std::string> &rows);
// The matrix of L (byte 16 r + c holds M[r][c]).
Bytes KuznyechikMatrix();

// Takes a flag of our own ("--portable") out of a program's arguments before the benchmark or test library
// reads the rest; true when it was there.
bool TakeFlag(int &argc, char **argv, const char *flag);

// A generator whose mask and IV draws (refill 0) are zeros, with key values drawn as usual.
std::unique_ptr<zt::random::testing::TestGenerator> MakeZeroMaskGenerator();

// A provider with its GOST functions installed, the expanded S-boxes of every parameter set of the
// vector files and the Kuznyechik tables.
class CipherBench {
public:
    CipherBench();
    ~CipherBench();
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    const DataBlob *SBox(const std::string &name) const { return sboxes_.at(name); }
    const KuznyechikTables *Kuznyechik() const { return kuznyechik_; }
    // The tables an algorithm's routines take (the Magma S-box for Magma).
    const void *TablesFor(DWORD algId, const std::string &sbox = "id-tc26-gost-28147-param-Z") const;
    // A context on the key value given, with round keys prepared; masks drawn from generator.
    CContext *Context(DWORD algId, const Bytes &key, PRSGenerator *generator, bool zeroKeyMask,
                      const std::string &sbox = "id-tc26-gost-28147-param-Z");
    // The plain value of key material.
    static Bytes Value(const KeyMaterial *key);

private:
    zt::provider::testing::CallWithArena call_;
    std::map<std::string, DataBlob *> sboxes_;
    KuznyechikTables *kuznyechik_ = nullptr;
};

}  // namespace zt::gost::testing
