// The RSA private operation on the key's primes: both halves exponentiated side by side, blinded, and checked
// against the public exponent before the result leaves.
#include <sys/random.h>
#include <tommath.h>

#include <algorithm>
#include <cstring>

#include "inversion_ct.h"
#include "math/division.h"
#include "math/rsa.h"
#include "montgomery_modulus.h"
#include "words.h"

namespace {

using zt::math::Exponent;
using zt::math::MontgomeryModulus;
using zt::math::Words;

constexpr int kMpMemory = -2;
constexpr int kNotTaken = -3;
constexpr int kAboveModulus = -4;
constexpr int kCheckFailed = -5;

mp_int *Int(void *a) { return static_cast<mp_int *>(a); }

void FromBigEndian(uint64_t *out, int words, const BYTE *in, size_t length) {
    std::memset(out, 0, 8 * static_cast<size_t>(words));
    for (size_t i = 0; i < length; ++i) out[i / 8] |= static_cast<uint64_t>(in[length - 1 - i]) << (8 * (i % 8));
}

void ToBigEndian(BYTE *out, size_t length, const uint64_t *in, int words) {
    for (size_t i = 0; i < length; ++i)
        out[length - 1 - i] = i / 8 < static_cast<size_t>(words) ? static_cast<BYTE>(in[i / 8] >> (8 * (i % 8))) : 0;
}

// The integer as `words` words; false when it needs more.
bool ReadInteger(_KV_CALL_CTX_ *ctx, void *a, uint64_t *out, int words) {
    if (mp_unsigned_bin64_size(ctx, a) > words) return false;
    std::memset(out, 0, 8 * static_cast<size_t>(words));
    return mp_to_unsigned_bin64(ctx, a, out) == MP_OKAY;
}

int Compare(const uint64_t *a, const uint64_t *b, int words) {
    for (int i = words - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

bool Random(uint64_t *out, int words) {
    auto *bytes = reinterpret_cast<unsigned char *>(out);
    size_t done = 0;
    const size_t wanted = 8 * static_cast<size_t>(words);
    while (done < wanted) {
        const ssize_t got = getrandom(bytes + done, wanted - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// out = x^e mod the modulus for a one-word public exponent, in the form, through a two-entry table and two spare
// numbers of the form at `work` (four numbers in all).
void PublicPower(const MontgomeryModulus &modulus, uint64_t *out, const uint64_t *x, uint64_t e, uint64_t *work) {
    const size_t stride = static_cast<size_t>(modulus.Stride());
    modulus.One(work);
    modulus.Enter(work + stride, x);
    const Exponent exponent{&e, 63 - __builtin_clzll(e), 64, 1, false};
    zt::math::Power(zt::math::SingleModulus(modulus), out, work, work + 2 * stride, &exponent);
}

}  // namespace

extern "C" int kv_rsa_private_crt(_KV_CALL_CTX_ *ctx, const BYTE *in, DWORD inLength, BYTE *out, DWORD outLength,
                                  void *const key[7]) {
    enum { kN, kE, kP, kQ, kDP, kDQ, kQP };
    const int nw = mp_unsigned_bin64_size(ctx, key[kN]);
    const int h = mp_unsigned_bin64_size(ctx, key[kP]);
    // Primes of one length, odd moduli, a one-word public exponent: what the provider's keys have. Anything else
    // is left to LibTomCrypt.
    if (ctx == nullptr || nw == 0 || h == 0 || mp_unsigned_bin64_size(ctx, key[kQ]) != h || nw > 2 * h ||
        mp_iseven(Int(key[kN])) || mp_iseven(Int(key[kP])) || mp_iseven(Int(key[kQ])) ||
        mp_unsigned_bin64_size(ctx, key[kE]) != 1 || 8 * static_cast<size_t>(nw) < outLength)
        return kNotTaken;
    const int cw = std::max(nw, static_cast<int>((inLength + 7) / 8));

    // The key's integers, the input, the blinding value and its inverses, the halves and the result; wiped
    // when they go back to the pool.
    zt::SecretBytes numbers =
        zt::math::SecretWords(ctx, 3 * static_cast<size_t>(nw) + cw + 14 * static_cast<size_t>(h) + 4);
    if (!numbers) return kMpMemory;
    uint64_t *n = Words(numbers), *c = n + nw, *r = c + cw, *blinded = r + nw;
    uint64_t *p = blinded + nw, *q = p + h, *dP = q + h, *dQ = dP + h, *qInverse = dQ + h;
    uint64_t *rP = qInverse + h, *rQ = rP + h, *unblindP = rQ + h, *unblindQ = unblindP + h;
    uint64_t *mP = unblindQ + h, *mQ = mP + h, *m = mQ + h;  // m: 2h + 2 words
    uint64_t e = 0;
    if (!ReadInteger(ctx, key[kN], n, nw) || !ReadInteger(ctx, key[kP], p, h) || !ReadInteger(ctx, key[kQ], q, h) ||
        !ReadInteger(ctx, key[kDP], dP, h) || !ReadInteger(ctx, key[kDQ], dQ, h) || !ReadInteger(ctx, key[kQP], m, h) ||
        !ReadInteger(ctx, key[kE], &e, 1) || e == 0)
        return kNotTaken;
    if (!ndiv64(ctx, nullptr, qInverse, m, p, 1, h, h)) return kNotTaken;
    FromBigEndian(c, cw, in, inLength);
    for (int i = nw; i < cw; ++i)
        if (c[i] != 0) return kAboveModulus;
    if (Compare(c, n, nw) > 0) return kAboveModulus;

    MontgomeryModulus modN, modP, modQ;
    if (!modN.Prepare(ctx, n, nw) || !modP.Prepare(ctx, p, h) || !modQ.Prepare(ctx, q, h)) return kMpMemory;
    const size_t strideN = static_cast<size_t>(modN.Stride()), stride = static_cast<size_t>(modP.Stride());
    const int width = kv_exptmod_window(64 * h), entries = 1 << width;
    // Each prime's powers, accumulator and selected power, the second prime's `offset` words above the first's;
    // past them five numbers modulo N (a two-entry table, its accumulator and selected power, and a result).
    const size_t offset = (static_cast<size_t>(entries) + 2) * stride;
    zt::SecretBytes work = zt::math::SecretWords(ctx, 2 * offset + 5 * strideN);
    if (!work) return kMpMemory;
    uint64_t *table = Words(work), *acc = table + entries * stride, *power = acc + stride;
    uint64_t *publicWork = table + 2 * offset, *publicOut = publicWork + 4 * strideN;

    // Blinding: the input times r^e for a fresh random r, so that the exponentiations never see the input
    // itself; the halves take r away again by its inverse modulo each prime.
    if (!Random(r, nw)) return kNotTaken;
    PublicPower(modN, publicOut, r, e, publicWork);
    modN.Leave(blinded, publicOut, c);
    if (!ndiv64(ctx, nullptr, rP, r, p, nw - h + 1, nw, h) || !ndiv64(ctx, nullptr, rQ, r, q, nw - h + 1, nw, h) ||
        !zt::math::InverseOdd(unblindP, rP, p, h) || !zt::math::InverseOdd(unblindQ, rQ, q, h))
        return kNotTaken;
    if (!ndiv64(ctx, nullptr, mP, blinded, p, nw - h + 1, nw, h) ||
        !ndiv64(ctx, nullptr, mQ, blinded, q, nw - h + 1, nw, h))
        return kMpMemory;

    modP.One(table);
    modQ.One(table + offset);
    modP.Enter(table + stride, mP);
    modQ.Enter(table + offset + stride, mQ);
    const Exponent exponents[2] = {{dP, 0, 64 * h, width, true}, {dQ, 0, 64 * h, width, true}};
    zt::math::Power(zt::math::ModulusPair(modP, modQ, offset), acc, table, power, exponents);
    modP.Leave(mP, acc, unblindP);
    modQ.Leave(mQ, acc + offset, unblindQ);

    // m = mQ + q ((mP - mQ) q^-1 mod p), with mQ reduced modulo p for the difference through the form, in
    // constant time (q may lie above p).
    uint64_t *difference = rP, *reduced = rQ;
    modP.Enter(table, mQ);
    std::memset(reduced, 0, 8 * static_cast<size_t>(h));
    reduced[0] = 1;
    modP.Leave(reduced, table, reduced);
    uint64_t borrow = 0;
    for (int i = 0; i < h; ++i) {
        const zt::math::u128 d = static_cast<zt::math::u128>(mP[i]) - reduced[i] - borrow;
        difference[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1u;
    }
    const uint64_t addBack = 0 - borrow;
    uint64_t carry = 0;
    for (int i = 0; i < h; ++i) {
        const zt::math::u128 s = static_cast<zt::math::u128>(difference[i]) + (p[i] & addBack) + carry;
        difference[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    modP.Enter(table, difference);
    modP.Leave(difference, table, qInverse);
    if (!zt::math::MultiplyChecked(ctx, m, difference, q, h, h)) return kMpMemory;
    m[2 * h] = m[2 * h + 1] = 0;
    carry = 0;
    for (int i = 0; i < 2 * h + 2; ++i) {
        const zt::math::u128 s = static_cast<zt::math::u128>(m[i]) + (i < h ? mQ[i] : 0) + carry;
        m[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    for (int i = nw; i < 2 * h + 2; ++i)
        if (m[i] != 0) return kCheckFailed;

    // The result raised to the public exponent gives the input back, or it is withheld: a fault in either half
    // would otherwise hand out a value that reveals the primes.
    PublicPower(modN, publicOut, m, e, publicWork);
    std::memset(blinded, 0, 8 * static_cast<size_t>(nw));
    blinded[0] = 1;
    modN.Leave(blinded, publicOut, blinded);
    if (Compare(blinded, c, nw) != 0) return kCheckFailed;
    ToBigEndian(out, outLength, m, nw);
    return 0;
}
