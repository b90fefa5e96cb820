// Helpers shared by the scalar multiplication sources: point records with their coordinates in
// scratch blocks, table entries as points, form conversions and repeated doubling.
#pragma once

#include <cstddef>
#include <cstring>

#include <secmem/secmem.h>

#include "math/curve.h"
#include "math/curve_scalar.h"
#include "modp_fixed.h"

namespace zt::math {

// A point record followed by room for four coordinates of the longest curve.
struct PointSlot {
    EllipticPoint point;
    uint64_t coords[4 * CURVE_MAX_LEN / 8];

    EllipticPoint *Init(const EllipticCurve *curve, DWORD form) {
        const DWORD words = curve->len / 8;
        std::memset(coords, 0, sizeof coords);
        point.x = coords;
        point.y = coords + words;
        point.z = coords + 2 * words;
        point.t = coords + 3 * words;
        point.infinity = 0;
        point.form = form;
        return &point;
    }
    EllipticPoint *From(const EllipticPoint *p, const EllipticCurve *curve) {
        Init(curve, p->form);
        InitElPointFromPoint(coords, &point, p, curve);
        return &point;
    }
};

// The neutral element: X = Y = 1, Z = 0 and the infinity flag.
void SetNeutral(EllipticPoint *p, const EllipticCurve *curve);

// Bytes of one entry of a method's table (the window table always holds Weierstrass X, Y, Z).
DWORD EntryBytesOf(const EllipticCurve *curve, DWORD method);
DWORD EntryCountOf(DWORD method);

// Writes X, Y, Z (and T when the entry has room for it) of P.
void StoreEntry(BYTE *entry, const EllipticPoint *p, const EllipticCurve *curve, DWORD entryBytes);

// Converts P in place to a form (0 to 4) through the Weierstrass form; 1 on success.
int ConvertPointForm(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *p, DWORD form);

// P = 2^count·P in place: Jacobian doublings for the Weierstrass form, single doublings otherwise.
int DoublePointTimes(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *p, DWORD count,
                     EllipticWorkArea *work);

// A new pool-3 buffer with the table of a method for P, from its builder; null on failure.
void *BuildMethodTable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, DWORD method);

// Signed radix-16 (256-bit curves) or radix-256 (512-bit curves) digits of k for the power table: 65
// digits, the last one the final carry. Returns the largest absolute digit.
int RecodePowers(const DWORD *k, DWORD len, int8_t *digit);

// out = entry `index` of a table of `count` entries of `Words` words (all zeros when index >= count), reading
// every entry and keeping the wanted one by masks, so that neither the memory touched nor the time depends
// on the index. The words stay in vector registers over the whole scan.
template <int Words>
void ScanEntries(uint64_t *out, const uint64_t *table, DWORD count, uint64_t index) {
    using Pair = uint64_t __attribute__((vector_size(16)));
    constexpr int kPairs = (Words + 1) / 2;
    Pair acc[kPairs] = {};
    for (DWORD j = 0; j < count; ++j) {
        const uint64_t take = ZeroMask(j ^ index);
        const Pair mask = {take, take};
        Pair entry[kPairs] = {};
        std::memcpy(entry, table + static_cast<size_t>(j) * Words, 8 * Words);
#pragma GCC unroll 16
        for (int w = 0; w < kPairs; ++w) acc[w] |= entry[w] & mask;
    }
    std::memcpy(out, acc, 8 * Words);
}

// The same for an entry size known only at run time: the sizes of the tables of 256-bit and 512-bit curves
// (two to four coordinates) get their own scan, other sizes a scan that accumulates in memory.
inline void ScanEntries(uint64_t *out, const uint64_t *table, DWORD words, DWORD count, uint64_t index) {
    switch (words) {
    case 8:
        return ScanEntries<8>(out, table, count, index);
    case 12:
        return ScanEntries<12>(out, table, count, index);
    case 16:
        return ScanEntries<16>(out, table, count, index);
    case 24:
        return ScanEntries<24>(out, table, count, index);
    case 32:
        return ScanEntries<32>(out, table, count, index);
    default:
        break;
    }
    std::memset(out, 0, 8 * static_cast<size_t>(words));
    for (DWORD j = 0; j < count; ++j) {
        const uint64_t take = ZeroMask(j ^ index);
        for (DWORD w = 0; w < words; ++w) out[w] |= table[static_cast<size_t>(j) * words + w] & take;
    }
}

// Bit i of a scalar of `bits` bits (bits past it are zero).
inline DWORD ScalarBit(const DWORD *k, DWORD bits, DWORD i) { return i < bits ? (k[i / 32] >> (i % 32)) & 1u : 0u; }

}  // namespace zt::math
