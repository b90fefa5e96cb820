// The provider's function table and the small helpers that the tests of its entry points share: the contexts
// (provider_contexts.h), the last error of a call that must fail, random and reversed byte strings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <random>
#include <vector>

#include <support/lasterror.h>

#include "provider/provider.h"
#include "provider_contexts.h"

namespace zt::provider::testing {

inline const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

// The value of a hash object (HP_HASHVAL), at the length the object gives.
inline std::vector<BYTE> HashValue(HCRYPTPROV_CSP prov, HCRYPTHASH_CSP hash) {
    DWORD length = 0;
    EXPECT_TRUE(Table()->CPGetHashParam(prov, hash, HP_HASHVAL, nullptr, &length, 0));
    std::vector<BYTE> value(length);
    EXPECT_TRUE(Table()->CPGetHashParam(prov, hash, HP_HASHVAL, value.data(), &length, 0))
        << std::hex << GetLastError();
    return value;
}

// The last error a call leaves, after checking that the call failed.
template <class Call>
DWORD Failure(Call call) {
    SetLastError(0);
    EXPECT_FALSE(call());
    return GetLastError();
}

// A key of the value given: a hash object's value set (padded to 32 bytes) and derived into a key of keyAlgId;
// 0 (with a test failure) when the provider refuses.
inline HCRYPTKEY_CSP KeyOfValue(HCRYPTPROV_CSP prov, ALG_ID keyAlgId, std::vector<BYTE> value,
                                ALG_ID hashAlgId = 0x8021, DWORD flags = 0) {
    value.resize(std::max<size_t>(value.size(), 32), 0);
    HCRYPTHASH_CSP hash = 0;
    EXPECT_TRUE(Table()->CPCreateHash(prov, hashAlgId, 0, 0, &hash)) << std::hex << GetLastError();
    EXPECT_TRUE(Table()->CPSetHashParam(prov, hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
    HCRYPTKEY_CSP key = 0;
    EXPECT_TRUE(Table()->CPDeriveKey(prov, keyAlgId, hash, flags, &key))
        << std::hex << keyAlgId << " " << GetLastError();
    Table()->CPDestroyHash(prov, hash);
    return key;
}

inline std::vector<BYTE> Random(size_t n, std::mt19937 &rng) {
    std::vector<BYTE> out(n);
    for (auto &b : out) b = static_cast<BYTE>(rng());
    return out;
}

inline std::vector<BYTE> Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    return Random(n, rng);
}

inline std::vector<BYTE> Reversed(std::vector<BYTE> bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace zt::provider::testing
