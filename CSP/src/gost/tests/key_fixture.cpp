// Curve orders and key material in every mask type, for the key-material tests.
#include "key_fixture.h"

#include <cstring>

#include "gost/masking.h"

namespace zt::gost::testing {

CurveSet::CurveSet(std::vector<DWORD> oidArcs, const char *qHex, int words) : oid(std::move(oidArcs)) {
    oid.insert(oid.begin(), static_cast<DWORD>(oid.size()));
    BIGNUM *bn = nullptr;
    BN_hex2bn(&bn, qHex);
    q64.resize(words);
    BN_bn2lebinpad(bn, reinterpret_cast<unsigned char *>(q64.data()), 8 * words);
    BN_free(bn);
    std::memcpy(curve.qCopy, q64.data(), 8 * words);
    curve.q = q64.data();
    curve.len = static_cast<DWORD>(8 * words);
    row.oid = Oid();
    row.q = {static_cast<DWORD>(8 * words), reinterpret_cast<const BYTE *>(q64.data())};
    params.oid = Oid();
    params.curve = &curve;
    params.entry = &entry;
    entry.linkState = CRYPT_PARAMS_ENTRY_LINKED;
    entry.row = &row;
    entry.params = &params;
}

KeyTest::KeyTest()
    : set256_({1, 2, 643, 2, 2, 35, 1}, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", 4),
      set512_({1, 2, 643, 7, 1, 2, 1, 2, 1},
              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
              "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
              8) {
    CRYPT_CSP *csp = ctx()->provider;
    csp->paramsHead = &set256_.entry;
    set256_.entry.next = &set512_.entry;
    set512_.entry.prev = &set256_.entry;
    csp->paramsTail = &set512_.entry;
}

std::vector<BYTE> KeyTest::Value(const KeyMaterial *key, const DWORD *q) {
    std::vector<BYTE> out(key->keyShare->length);
    EXPECT_EQ(DemaskKeyMaterial(ctx(), q, key, out.data()), 1);
    return out;
}

std::vector<BYTE> KeyTest::Reduced(const std::vector<BYTE> &value, const DWORD *q, DWORD n) {
    BIGNUM *v = BN_lebin2bn(value.data(), static_cast<int>(value.size()), nullptr);
    BIGNUM *m = BN_lebin2bn(reinterpret_cast<const unsigned char *>(q), static_cast<int>(n), nullptr);
    BN_CTX *bn = BN_CTX_new();
    BN_nnmod(v, v, m, bn);
    std::vector<BYTE> out(n);
    BN_bn2lebinpad(v, out.data(), static_cast<int>(n));
    BN_free(v);
    BN_free(m);
    BN_CTX_free(bn);
    return out;
}

}  // namespace zt::gost::testing
