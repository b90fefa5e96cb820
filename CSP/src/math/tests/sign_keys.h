// Private keys and nonces in the masked form the signing operations take, made from plain numbers, for the
// tests and the benchmarks.
#pragma once

#include <secmem/secmem.h>
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include <gost/keymaterial.h>

#include "math/curve.h"

namespace zt::math::testing {

// v as the curve's len bytes, least significant first.
inline std::vector<uint64_t> CurveWords(const BIGNUM *v, const EllipticCurve *curve) {
    std::vector<uint64_t> words(curve->len / 8);
    BN_bn2lebinpad(v, reinterpret_cast<unsigned char *>(words.data()), static_cast<int>(curve->len));
    return words;
}

inline BIGNUM *CurveOrder(const EllipticCurve *curve) {
    return BN_lebin2bn(reinterpret_cast<const unsigned char *>(curve->q), static_cast<int>(curve->len), nullptr);
}

// d held as K = d*M mod q and M (mask type 48), with its checksums.
class MaskedKey {
public:
    MaskedKey(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const BIGNUM *d, const BIGNUM *mask, BN_CTX *bn)
        : ctx_(ctx), mask_(BN_dup(mask)) {
        const DWORD len = curve->len;
        BIGNUM *q = CurveOrder(curve), *k = BN_new();
        BN_mod_mul(k, d, mask, q, bn);
        auto K = CurveWords(k, curve), M = CurveWords(mask, curve);
        BN_clear_free(k);
        BN_free(q);
        key_ = static_cast<KeyMaterial *>(rAllocMemory(ctx, sizeof(KeyMaterial), KV_POOL_DATA));
        std::memset(key_, 0, sizeof(*key_));
        key_->maskType = KEY_MASK_MULGFQ;
        key_->keyShare = CreateDataBlob(ctx, K.data(), len, KV_POOL_KEY_SHARE, 1, DATA_BLOB_CHECKSUM);
        key_->maskShare = CreateDataBlob(ctx, M.data(), len, KV_POOL_MASK_SHARE, 1, DATA_BLOB_CHECKSUM);
        CheckKeyMaterial(key_);
        zt::SecureWipe(K.data(), len);
    }
    ~MaskedKey() {
        DestroyKeyMaterial(ctx_, key_);
        BN_clear_free(mask_);
    }
    MaskedKey(const MaskedKey &) = delete;
    MaskedKey &operator=(const MaskedKey &) = delete;

    KeyMaterial *get() const { return key_; }
    const BIGNUM *mask() const { return mask_; }

private:
    _KV_CALL_CTX_ *ctx_;
    BIGNUM *mask_;
    KeyMaterial *key_ = nullptr;
};

// k' = k*M mod q as the signing operations take it.
inline std::vector<uint64_t> MaskedNonce(const EllipticCurve *curve, const BIGNUM *k, const BIGNUM *mask, BN_CTX *bn) {
    BIGNUM *q = CurveOrder(curve), *masked = BN_new();
    BN_mod_mul(masked, k, mask, q, bn);
    auto words = CurveWords(masked, curve);
    BN_clear_free(masked);
    BN_free(q);
    return words;
}

}  // namespace zt::math::testing
