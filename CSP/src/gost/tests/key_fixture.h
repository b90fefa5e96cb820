// A call context on a provider whose parameter list holds two curve parameter sets, and generators.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <vector>

#include <math/curve.h>

#include "gost/keymaterial.h"
#include "provider/csp.h"
#include "provider_fixture.h"
#include "test_generators.h"

namespace zt::gost::testing {

// A curve parameter set as the provider keeps it: row, loaded set and a curve that holds q.
struct CurveSet {
    std::vector<DWORD> oid;
    std::vector<uint64_t> q64;
    OID_PARAMS_ROW row{};
    EllipticCurve curve{};
    CRYPT_PARAMS params{};
    CRYPT_PARAMS_ENTRY entry{};

    CurveSet(std::vector<DWORD> oidArcs, const char *qHex, int words);
    const KV_OID *Oid() const { return reinterpret_cast<const KV_OID *>(oid.data()); }
    const DWORD *Q32() const { return reinterpret_cast<const DWORD *>(curve.qCopy); }
};

class KeyTest : public ::testing::Test {
protected:
    KeyTest();
    void SetUp() override { start_ = call_.freeBytes(); }
    void TearDown() override { EXPECT_EQ(call_.freeBytes(), start_) << "arena not restored"; }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }

    // Plain value of key material (modulo q for the modular types).
    std::vector<BYTE> Value(const KeyMaterial *key, const DWORD *q);
    // value mod q as n bytes.
    std::vector<BYTE> Reduced(const std::vector<BYTE> &value, const DWORD *q, DWORD n);

    zt::provider::testing::CallWithArena call_;
    DWORD start_ = 0;
    CurveSet set256_;
    CurveSet set512_;
    std::unique_ptr<zt::random::testing::TestGenerator> generator_ = zt::random::testing::MakeDeterministicGenerator(1);
};

}  // namespace zt::gost::testing
