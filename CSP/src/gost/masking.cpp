// Masking of key material: conversions between mask types and the refresh of the shares.
#include <secmem/secmem.h>

#include <cstring>

#include <math/inversion.h>
#include <math/modp.h>
#include <math/montgomery.h>
#include <math/mpint.h>
#include <provider/pool_secret.h>

#include "gost/masking.h"
#include "keymaterial_internal.h"

using namespace zt::gost;

namespace {

constexpr DWORD kMax = KEY_MATERIAL_MAX_CONVERTED;

// A 64-byte temporary of words, zeroed when it goes.
using Temporary = zt::SecretArray<DWORD, kMax / 4>;

DWORD Length(const KeyMaterial *key) { return key->keyShare->length; }

bool HasBothShares(const KeyMaterial *key) {
    return key != nullptr && key->keyShare != nullptr && key->maskShare != nullptr;
}

// The group order for a record: its OID's order when it has an OID, else the one given.
const DWORD *OrderFor(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const DWORD *q) {
    return key->parameterOid != nullptr ? getQ32ByASN1OBJID(ctx, key->parameterOid) : q;
}

// The group order from the OID, or from the parameter set when the record has no OID.
const DWORD *OrderFromParameters(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, const CRYPT_PARAMS *parameters) {
    return key->parameterOid != nullptr ? getQ32ByASN1OBJID(ctx, key->parameterOid) : getQ32ByCRYPT_PARAMS(parameters);
}

bool MulMod(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *b, const DWORD *q, DWORD n) {
    return mmul(ctx, out, a, b, q, static_cast<int>(n / 2)) != 0;
}

bool InvMod(_KV_CALL_CTX_ *ctx, DWORD *out, const DWORD *a, const DWORD *q, DWORD n) {
    return EuclidInversModP_ui(ctx, out, a, q, static_cast<int>(n / 4)) != 0;
}

bool Convertible(const KeyMaterial *key) { return HasBothShares(key) && Length(key) <= kMax; }

// Carry out of d + a for the word d = k - m (mod 2^32), decided bit by bit so that d is never held.
DWORD CarryOfDifferencePlus(DWORD k, DWORD m, DWORD a, DWORD carryIn) {
    DWORD borrow = 0, carry = carryIn;
    for (int j = 0; j < 32; ++j) {
        const DWORD kj = (k >> j) & 1, mj = (m >> j) & 1, aj = (a >> j) & 1;
        const DWORD dj = kj ^ mj ^ borrow;
        borrow = ((~kj & 1) & (mj | borrow)) | (kj & mj & borrow);
        const DWORD sum = dj + aj + carry;
        carry = sum >> 1;
    }
    return carry;
}

}  // namespace

extern "C" {

int RemaskKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key) {
    if (key == nullptr || key->keyShare == nullptr) return 0;
    if (key->maskShare == nullptr) return 1;
    if (key->maskType != KEY_MASK_ADD32 && key->maskType != KEY_MASK_ADD2) return 0;
    const DWORD n = Length(key);
    zt::SecretBytes r = zt::provider::PoolSecret(ctx, n, KV_POOL_DATA);
    if (!r) return 0;
    const bool drawn = DrawRandom(ctx, generator, r.data(), n, 0);
    if (drawn) {
        if (key->maskType == KEY_MASK_ADD2) {
            Excl_OR_Add(key->keyShare->data, r.data(), key->keyShare->data, n);
            Excl_OR_Add(key->maskShare->data, r.data(), key->maskShare->data, n);
        } else {
            BigAdd(key->keyShare->data, r.data(), key->keyShare->data, n);
            BigAdd(key->maskShare->data, r.data(), key->maskShare->data, n);
        }
        CheckKeyMaterial(key);
    }
    return drawn ? 1 : 0;
}

int RemaskKeyMaterialMULGFQ(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key, const DWORD *q,
                            int fromAdditive) {
    if (!Convertible(key)) return 0;
    q = OrderFor(ctx, key, q);
    if (q == nullptr || PRSGForCall(ctx, generator) == nullptr) return 0;
    const DWORD n = Length(key);
    Temporary r;
    if (!CreateUserKeyData(ctx, generator, r.bytes(), n, q, 1)) return 0;
    DWORD *K = Words(key->keyShare), *M = Words(key->maskShare);
    if (!MulMod(ctx, K, K, r.data(), q, n) || !MulMod(ctx, M, M, r.data(), q, n)) return 0;
    if (fromAdditive != 0) {
        if (!SubModP_32bit(K, K, M, q, static_cast<int>(n / 4))) return 0;
        std::memcpy(M, r.bytes(), n);
    }
    key->maskType = KEY_MASK_MULGFQ;
    CheckKeyMaterial(key);
    return 1;
}

int RemaskKeyMaterialMULGFQEx(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key,
                              const CRYPT_PARAMS *parameters) {
    if (key == nullptr) return 0;
    return RemaskKeyMaterialMULGFQ(ctx, generator, key, OrderFromParameters(ctx, key, parameters), 0);
}

int RemaskKeyMaterialToMULGFQ(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key, const DWORD *q) {
    if (!Convertible(key) || key->maskType != KEY_MASK_ADD32 || q == nullptr) return 0;
    const DWORD n = Length(key);
    Temporary r;
    if (!CreateUserKeyData(ctx, generator, r.bytes(), n, q, 1)) return 0;
    DWORD *K = Words(key->keyShare), *M = Words(key->maskShare);
    if (n >= 4) {
        // K = k + r as one n-byte number, with k = K - M per word never formed.
        DWORD carry = 0;
        for (DWORD i = 0; i < n / 4; ++i) {
            const DWORD a = r[i] + carry;
            const DWORD wrapped = (carry == 1 && a == 0) ? 1u : 0u;
            const DWORD next = wrapped | CarryOfDifferencePlus(K[i], M[i], a, 0);
            K[i] = K[i] + a - M[i];
            carry = next;
        }
        if (carry != 0) {
            bool cancelled = false;
            for (int attempt = 0; attempt < 5 && !cancelled; ++attempt) {
                cancelled = nsub0(K, q, static_cast<int>(n / 2)) != 0;
            }
            if (!cancelled) return 0;
        }
    }
    std::memcpy(M, r.bytes(), n);
    key->maskType = KEY_MASK_ADDGFQ;
    CheckKeyMaterial(key);
    return RemaskKeyMaterialMULGFQ(ctx, generator, key, q, 1);
}

int RemaskKeyMaterialToMULGFQEx(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key,
                                const CRYPT_PARAMS *parameters) {
    if (key == nullptr) return 0;
    if (!RemaskKeyMaterialToMULGFQ(ctx, generator, key, OrderFromParameters(ctx, key, parameters))) return 0;
    if (key->parameterOid == nullptr && parameters != nullptr) key->parameterOid = parameters->oid;
    return 1;
}

int RemaskKeyMaterialToADD32(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key, const DWORD *q) {
    if (!Convertible(key) || key->maskType != KEY_MASK_MULGFQ) return 0;
    q = OrderFor(ctx, key, q);
    if (q == nullptr) return 0;
    const DWORD n = Length(key), words = n / 4;
    Temporary r, t, u, R;
    if (!CreateUserKeyData(ctx, generator, r.bytes(), n, q, 1)) return 0;
    DWORD *K = Words(key->keyShare), *M = Words(key->maskShare);
    // K = k + r mod q with M = r: the additive form modulo q.
    if (!MulMod(ctx, t.data(), M, r.data(), q, n) || !InvMod(ctx, u.data(), M, q, n) ||
        !AddModP_32bit(K, K, t.data(), q, static_cast<int>(words)) || !MulMod(ctx, K, K, u.data(), q, n))
        return 0;
    std::memcpy(M, r.bytes(), words * 4);
    if (!DrawRandom(ctx, generator, R.bytes(), n, 0)) return 0;
    // K[i] = D[i] + R[i] where D = K - M as one n-byte number; D itself is never formed.
    DWORD borrow = 0;
    for (DWORD i = 0; i < words; ++i) {
        const DWORD subtrahend = M[i] + borrow;
        const DWORD next = (subtrahend < M[i] || subtrahend > K[i]) ? 1u : 0u;
        K[i] = K[i] + R[i] - subtrahend;
        borrow = next;
    }
    if (borrow != 0) {
        // D is negative: add q to it, keeping R, until the addition carries out of the top word.
        bool carried = false;
        for (int attempt = 0; attempt < 5 && !carried; ++attempt) {
            DWORD carry = 0;
            for (DWORD i = 0; i < words; ++i) {
                const DWORD next = CarryOfDifferencePlus(K[i], R[i], q[i], carry);
                K[i] = K[i] + q[i] + carry;
                carry = next;
            }
            carried = carry != 0;
        }
        if (!carried) return 0;
    }
    std::memcpy(M, R.bytes(), n);
    key->maskType = KEY_MASK_ADD32;
    CheckKeyMaterial(key);
    return 1;
}

int RemaskKeyMaterialADD32ToADD2(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key) {
    if (!Convertible(key) || key->maskType != KEY_MASK_ADD32) return 0;
    const DWORD n = Length(key), words = n / 4;
    Temporary R;
    if (!DrawRandom(ctx, generator, R.bytes(), n, 0)) return 0;
    DWORD *K = Words(key->keyShare), *M = Words(key->maskShare);
    for (DWORD i = 0; i < words; ++i) {
        DWORD result = 0, borrow = 0;
        for (int j = 0; j < 32; ++j) {
            const DWORD kj = (K[i] >> j) & 1, mj = (M[i] >> j) & 1, rj = (R[i] >> j) & 1;
            result |= (kj ^ mj ^ borrow ^ rj) << j;
            borrow = ((~kj & 1) & (mj | borrow)) | (kj & mj & borrow);
        }
        K[i] = result;
        M[i] = R[i];
    }
    key->maskType = KEY_MASK_ADD2;
    CheckKeyMaterial(key);
    return 1;
}

int RemaskKeyMaterialADD2ToADD32(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key) {
    if (!Convertible(key) || key->maskType != KEY_MASK_ADD2 || Length(key) % 4 != 0) return 0;
    const DWORD n = Length(key), words = n / 4;
    Temporary R;
    if (!DrawRandom(ctx, generator, R.bytes(), n, 0)) return 0;
    DWORD *K = Words(key->keyShare), *M = Words(key->maskShare);
    for (DWORD i = 0; i < words; ++i) {
        DWORD result = R[i];
        const DWORD differing = K[i] ^ M[i];
        for (int j = 0; j < 32; ++j) result += ((differing >> j) & 1) << j;
        K[i] = result;
        M[i] = R[i];
    }
    key->maskType = KEY_MASK_ADD32;
    CheckKeyMaterial(key);
    return 1;
}

int RemaskKeyMaterialAny(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key, const DWORD *q, DWORD target) {
    if (key == nullptr) return 0;
    switch (key->maskType) {
    case KEY_MASK_ADD32:
        if (target == KEY_MASK_ADD32) return RemaskKeyMaterial(ctx, generator, key);
        if (target == KEY_MASK_ADD2) return RemaskKeyMaterialADD32ToADD2(ctx, generator, key);
        if (target == KEY_MASK_MULGFQ) return RemaskKeyMaterialToMULGFQ(ctx, generator, key, OrderFor(ctx, key, q));
        return 0;
    case KEY_MASK_ADD2:
        if (target == KEY_MASK_ADD32) return RemaskKeyMaterialADD2ToADD32(ctx, generator, key);
        if (target == KEY_MASK_ADD2) return RemaskKeyMaterial(ctx, generator, key);
        if (target == KEY_MASK_MULGFQ)
            return RemaskKeyMaterialADD2ToADD32(ctx, generator, key) &&
                   RemaskKeyMaterialToMULGFQ(ctx, generator, key, OrderFor(ctx, key, q));
        return 0;
    case KEY_MASK_MULGFQ:
        if (target == KEY_MASK_ADD32) return RemaskKeyMaterialToADD32(ctx, generator, key, q);
        if (target == KEY_MASK_ADD2)
            return RemaskKeyMaterialToADD32(ctx, generator, key, q) &&
                   RemaskKeyMaterialADD32ToADD2(ctx, generator, key);
        if (target == KEY_MASK_MULGFQ) return RemaskKeyMaterialMULGFQ(ctx, generator, key, q, 0);
        return 0;
    default:
        return 0;
    }
}

int RemaskKeyMaterialAnyEx(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *key,
                           const CRYPT_PARAMS *parameters, DWORD target) {
    if (key == nullptr) return 0;
    switch (key->maskType) {
    case KEY_MASK_ADD32:
        if (target == KEY_MASK_ADD32) return RemaskKeyMaterial(ctx, generator, key);
        if (target == KEY_MASK_ADD2) return RemaskKeyMaterialADD32ToADD2(ctx, generator, key);
        if (target == KEY_MASK_MULGFQ) return RemaskKeyMaterialToMULGFQEx(ctx, generator, key, parameters);
        return 0;
    case KEY_MASK_ADD2:
        if (target == KEY_MASK_ADD32) return RemaskKeyMaterialADD2ToADD32(ctx, generator, key);
        if (target == KEY_MASK_ADD2) return RemaskKeyMaterial(ctx, generator, key);
        return 0;
    case KEY_MASK_MULGFQ:
        if (target == KEY_MASK_ADD32)
            return RemaskKeyMaterialToADD32(ctx, generator, key, OrderFromParameters(ctx, key, parameters));
        if (target == KEY_MASK_MULGFQ) return RemaskKeyMaterialMULGFQEx(ctx, generator, key, parameters);
        return 0;
    case KEY_MASK_ADDGFQ: {
        // k = K - M mod q becomes K = (K - M) r, M = r, with q from the record's own OID only.
        if (target != KEY_MASK_MULGFQ || !Convertible(key) || key->parameterOid == nullptr) return 0;
        const DWORD *q = getQ32ByASN1OBJID(ctx, key->parameterOid);
        if (q == nullptr) return 0;
        const DWORD n = Length(key);
        Temporary r;
        if (!CreateUserKeyData(ctx, generator, r.bytes(), n, q, 1)) return 0;
        DWORD *K = Words(key->keyShare), *M = Words(key->maskShare);
        if (!MulMod(ctx, K, K, r.data(), q, n) || !MulMod(ctx, M, M, r.data(), q, n) ||
            !SubModP_32bit(K, K, M, q, static_cast<int>(n / 4)))
            return 0;
        std::memcpy(M, r.bytes(), n);
        key->maskType = KEY_MASK_MULGFQ;
        CheckKeyMaterial(key);
        return 1;
    }
    default:
        return 0;
    }
}

int RemaskKeyMaterialMULGFQ_Fix(_KV_CALL_CTX_ *ctx, const BYTE *newMask, DWORD newMaskLength, KeyMaterial *key,
                                const DWORD *q) {
    if (!Convertible(key) || newMask == nullptr) return 0;
    const DWORD n = Length(key);
    if (newMaskLength > (n & ~3u)) return 0;
    BYTE *K = key->keyShare->data, *M = key->maskShare->data;
    Temporary saved, u;
    std::memcpy(saved.bytes(), M, n);
    switch (key->maskType) {
    case KEY_MASK_ADD32:
        BigAdd(M, newMask, M, n);
        BigAdd(K, newMask, K, n);
        BigSub(M, saved.bytes(), M, n);
        BigSub(K, saved.bytes(), K, n);
        break;
    case KEY_MASK_MULGFQ: {
        q = OrderFor(ctx, key, q);
        if (q == nullptr) return 0;
        DWORD *K32 = Words(key->keyShare), *M32 = Words(key->maskShare);
        const auto *S = reinterpret_cast<const DWORD *>(newMask);
        if (!MulMod(ctx, K32, K32, S, q, n) || !MulMod(ctx, M32, M32, S, q, n) ||
            !InvMod(ctx, u.data(), saved.data(), q, n) || !MulMod(ctx, K32, K32, u.data(), q, n) ||
            !MulMod(ctx, M32, M32, u.data(), q, n))
            return 0;
        break;
    }
    case KEY_MASK_ADD2:
        Excl_OR_Add(K, newMask, K, n);
        Excl_OR_Add(K, saved.bytes(), K, n);
        std::memcpy(M, newMask, n);
        break;
    case KEY_MASK_ADDGFQ:
        return 1;
    default:
        return 0;
    }
    CheckKeyMaterial(key);
    return 1;
}

int DemaskKeyMaterial(_KV_CALL_CTX_ *ctx, const DWORD *modulus, const KeyMaterial *key, BYTE *out) {
    if (!HasBothShares(key) || out == nullptr) return 0;
    const DWORD n = Length(key);
    const BYTE *K = key->keyShare->data, *M = key->maskShare->data;
    switch (key->maskType) {
    case KEY_MASK_ADD32:
        BigSub(K, M, out, n);
        return 1;
    case KEY_MASK_ADD2:
        Excl_OR_Add(K, M, out, n);
        return 1;
    case KEY_MASK_ADDGFQ: {
        if (modulus == nullptr) return 0;
        auto *o = reinterpret_cast<uint64_t *>(out);
        const auto *k = reinterpret_cast<const uint64_t *>(K), *m = reinterpret_cast<const uint64_t *>(M);
        const auto *p = reinterpret_cast<const uint64_t *>(modulus);
        return n == 32 ? SubModP(o, k, m, p) : SubModP_8(o, k, m, p);
    }
    case KEY_MASK_MULGFQ: {
        if (modulus == nullptr || n > kMax) return 0;
        auto *o = reinterpret_cast<DWORD *>(out);
        return InvMod(ctx, o, reinterpret_cast<const DWORD *>(M), modulus, n) &&
                       MulMod(ctx, o, reinterpret_cast<const DWORD *>(K), o, modulus, n)
                   ? 1
                   : 0;
    }
    default:
        return 0;
    }
}

KeyMaterial *DuplicateKeyMaterial_(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *key, int remask) {
    if (key == nullptr) return nullptr;
    auto *copy = static_cast<KeyMaterial *>(rAllocMemory(ctx, sizeof(KeyMaterial), KV_POOL_DATA));
    if (copy == nullptr) return nullptr;
    *copy = *key;
    copy->keyShare = DuplicateDataBlob(ctx, key->keyShare);
    copy->maskShare = key->maskShare != nullptr ? DuplicateDataBlob(ctx, key->maskShare) : nullptr;
    bool ok = copy->keyShare != nullptr && (key->maskShare == nullptr || copy->maskShare != nullptr);
    if (ok && remask != 0 && generator != nullptr && copy->maskShare != nullptr) {
        ok = RemaskKeyMaterialAny(ctx, generator, copy, nullptr, copy->maskType) != 0;
    }
    if (!ok) {
        DestroyKeyMaterial(ctx, copy);
        return nullptr;
    }
    return copy;
}

KeyMaterial *DuplicateUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *key,
                                      const CRYPT_PARAMS *parameters, DWORD maskType) {
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, nullptr, key, 0);
    if (copy == nullptr) return nullptr;
    if (copy->maskType != maskType && generator != nullptr &&
        !RemaskKeyMaterialAnyEx(ctx, generator, copy, parameters, maskType)) {
        DestroyKeyMaterial(ctx, copy);
        return nullptr;
    }
    return copy;
}

int CopyKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *destination, const KeyMaterial *source) {
    if (!HasBothShares(destination) || !HasBothShares(source)) return 0;
    DataBlob *KeyMaterial::*shares[] = {&KeyMaterial::keyShare, &KeyMaterial::maskShare};
    for (auto share : shares) {
        DataBlob *to = destination->*share;
        const DataBlob *from = source->*share;
        if (to->length == from->length) {
            std::memcpy(to->data, from->data, from->length);
            to->checksum = from->checksum;
        } else {
            DataBlob *copy = DuplicateDataBlob(ctx, from);
            if (copy == nullptr) return 0;
            DestroyDataBlob(ctx, to);
            destination->*share = copy;
        }
    }
    destination->maskType = source->maskType;
    if (generator == nullptr) return 1;
    return RemaskKeyMaterialAnyEx(ctx, generator, destination, nullptr, destination->maskType);
}
}
