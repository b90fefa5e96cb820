// GOST R 34.11-94. The mixing transformation psi^61(H ^ psi(M ^ psi^12(S))) is linear over 16-bit words:
// psi^12 and psi^61 are folded at compile time into which input words each output word XORs.
#include "gost/gr3411_94.h"

#include <secmem/secmem.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

using Words16 = std::array<uint16_t, 16>;

// Output word i of psi^count is the XOR of the input words whose bit is set in mask i.
constexpr std::array<uint16_t, 16> PsiPower(int count) {
    std::array<uint16_t, 16> masks{};
    for (int i = 0; i < 16; ++i) masks[i] = static_cast<uint16_t>(1u << i);
    for (int c = 0; c < count; ++c) {
        // psi: words shift down by one; the new top word is y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16.
        const uint16_t top = masks[0] ^ masks[1] ^ masks[2] ^ masks[3] ^ masks[12] ^ masks[15];
        for (int i = 0; i < 15; ++i) masks[i] = masks[i + 1];
        masks[15] = top;
    }
    return masks;
}

constexpr auto kPsi1 = PsiPower(1);
constexpr auto kPsi12 = PsiPower(12);
constexpr auto kPsi61 = PsiPower(61);

inline void ApplyLinear(const std::array<uint16_t, 16> &masks, const uint16_t *in, uint16_t *out) {
    uint16_t r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        uint16_t v = 0;
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) v ^= static_cast<uint16_t>(-((masks[i] >> j) & 1)) & in[j];
        r[i] = v;
    }
    std::memcpy(out, r, sizeof r);
}

// The constant C3 as a little-endian 256-bit number; C2 and C4 are zero.
constexpr BYTE kC3[32] = {0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0xff,
                          0x00, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00,
                          0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff};

// A(Y) = (y1 ^ y2) || y4 || y3 || y2 on 64-bit words, y1 the least significant.
inline void TransformA(const BYTE *in, BYTE *out) {
    BYTE top[8];
    for (int i = 0; i < 8; ++i) top[i] = in[i] ^ in[8 + i];
    std::memmove(out, in + 8, 24);
    std::memcpy(out + 24, top, 8);
}

// P: byte 8i + j of W goes to byte i + 4j of the key.
inline void TransformP(const BYTE *w, DWORD *key) {
    auto *bytes = reinterpret_cast<BYTE *>(key);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) bytes[i + 4 * j] = w[8 * i + j];
    }
}

inline DWORD Round(const DWORD *tables, DWORD x) {
    return tables[x & 0xff] ^ tables[256 + ((x >> 8) & 0xff)] ^ tables[512 + ((x >> 16) & 0xff)] ^
           tables[768 + (x >> 24)];
}

struct StepWork {
    DWORD keys[4][8];
    BYTE U[32], V[32], W[32];
    DWORD S[4][2];
    uint16_t S16[16], mix[16];
};
static_assert(sizeof(StepWork) <= GR3411_WORK_BYTES - 16, "step scratch exceeds the work area");

StepWork *AlignedWork(BYTE *work) {
    const auto address = reinterpret_cast<uintptr_t>(work);
    return reinterpret_cast<StepWork *>((address + 16) & ~uintptr_t{15});
}

void LengthBlock(uint64_t bytes, DWORD high, BYTE *block) {
    std::memset(block, 0, GR3411_BLOCK);
    // 8 x (high * 2^32 + bytes) as a 256-bit number.
    const uint64_t total = (static_cast<uint64_t>(high) << 32) + bytes;
    const uint64_t low = total << 3;
    const uint64_t carry = total >> 61;
    std::memcpy(block, &low, 8);
    std::memcpy(block + 8, &carry, 8);
}

// The four encryptions of a step side by side: the blocks are independent, so the look-ups of one round
// of all four overlap where one chain alone would wait on each. The same rounds as SimpleSubst.
void SimpleSubst4(const DWORD (*keys)[8], const DWORD *tables, DWORD (*blocks)[2]) {
    DWORD a[4], b[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = blocks[k][0];
        b[k] = blocks[k][1];
    }
    auto rounds = [&](int first, int second) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) b[k] ^= Round(tables, a[k] + keys[k][first]);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) a[k] ^= Round(tables, b[k] + keys[k][second]);
    };
#pragma GCC unroll 3
    for (int pass = 0; pass < 3; ++pass) {
#pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) rounds(i, i + 1);
    }
#pragma GCC unroll 4
    for (int i = 7; i > 0; i -= 2) rounds(i, i - 1);
    for (int k = 0; k < 4; ++k) {
        blocks[k][0] = b[k];
        blocks[k][1] = a[k];
    }
}

}  // namespace

extern "C" {

void SimpleSubst(const DWORD *key, const DWORD *tables, DWORD *block) {
    DWORD a = block[0], b = block[1];
#pragma GCC unroll 3
    for (int pass = 0; pass < 3; ++pass) {
#pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) {
            b ^= Round(tables, a + key[i]);
            a ^= Round(tables, b + key[i + 1]);
        }
    }
#pragma GCC unroll 4
    for (int i = 7; i > 0; i -= 2) {
        b ^= Round(tables, a + key[i]);
        a ^= Round(tables, b + key[i - 1]);
    }
    block[0] = b;
    block[1] = a;
}

void LongAdd(BYTE *a, const BYTE *b) {
    unsigned carry = 0;
    for (unsigned i = 0; i < GR3411_BLOCK; ++i) {
        carry += static_cast<unsigned>(a[i]) + b[i];
        a[i] = static_cast<BYTE>(carry);
        carry >>= 8;
    }
}

void StepHashSLOW(BYTE *H, const BYTE *M, const DWORD *tables, BYTE *work) {
    StepWork *w = AlignedWork(work);
    std::memcpy(w->U, H, 32);
    std::memcpy(w->V, M, 32);
    for (int i = 0; i < 32; ++i) w->W[i] = w->U[i] ^ w->V[i];
    TransformP(w->W, w->keys[0]);
    for (int j = 1; j < 4; ++j) {
        TransformA(w->U, w->U);
        if (j == 2) {
            for (int i = 0; i < 32; ++i) w->U[i] ^= kC3[i];
        }
        TransformA(w->V, w->V);
        TransformA(w->V, w->V);
        for (int i = 0; i < 32; ++i) w->W[i] = w->U[i] ^ w->V[i];
        TransformP(w->W, w->keys[j]);
    }

    // S = s4 || s3 || s2 || s1 with s_i the encryption of h_i under K_i.
    std::memcpy(w->S, H, 32);
    SimpleSubst4(w->keys, tables, w->S);

    uint16_t m[16], h[16];
    std::memcpy(m, M, 32);
    std::memcpy(h, H, 32);
    std::memcpy(w->S16, w->S, 32);
    ApplyLinear(kPsi12, w->S16, w->mix);
    for (int i = 0; i < 16; ++i) w->mix[i] ^= m[i];
    ApplyLinear(kPsi1, w->mix, w->mix);
    for (int i = 0; i < 16; ++i) w->mix[i] ^= h[i];
    ApplyLinear(kPsi61, w->mix, w->mix);
    std::memcpy(H, w->mix, 32);
    zt::SecureWipe(w, sizeof *w);
}

BOOL GR3411HashSinglePassNative(_KV_CALL_CTX_ *, const GostHashFunctions *, BYTE *out, const BYTE *data, DWORD length,
                                const DWORD *tables, const BYTE *start, GR3411_STEP_FN step, BYTE *work) {
    BYTE H[GR3411_BLOCK], sum[GR3411_BLOCK] = {}, block[GR3411_BLOCK];
    if (start != nullptr) {
        std::memcpy(H, start, GR3411_BLOCK);
    } else {
        std::memset(H, 0, GR3411_BLOCK);
    }
    DWORD left = length;
    for (; left >= GR3411_BLOCK; data += GR3411_BLOCK, left -= GR3411_BLOCK) {
        LongAdd(sum, data);
        step(H, data, tables, work);
    }
    if (left != 0) {
        std::memset(block, 0, GR3411_BLOCK);
        std::memcpy(block, data, left);
        LongAdd(sum, block);
        step(H, block, tables, work);
    }
    LengthBlock(length, 0, block);
    step(H, block, tables, work);
    step(H, sum, tables, work);
    std::memcpy(out, H, GR3411_BLOCK);
    zt::SecureWipe(block, sizeof block);
    zt::SecureWipe(sum, sizeof sum);
    return TRUE;
}

BOOL HContextGR3411HashNative(_KV_CALL_CTX_ *, const GostHashFunctions *, const BYTE *data, DWORD length,
                              GR3411State *state, const DWORD *const *tables, GR3411_STEP_FN step) {
    if (data == nullptr || length == 0) return TRUE;
    const DWORD buffered = state->count % GR3411_BLOCK;
    const DWORD total = length;
    if (length < GR3411_BLOCK - buffered) {
        std::memcpy(state->buffer + buffered, data, length);
    } else {
        if (buffered != 0) {
            const DWORD take = GR3411_BLOCK - buffered;
            std::memcpy(state->buffer + buffered, data, take);
            step(state->H, state->buffer, *tables, state->work);
            LongAdd(state->controlSum, state->buffer);
            data += take;
            length -= take;
        }
        for (; length >= GR3411_BLOCK; data += GR3411_BLOCK, length -= GR3411_BLOCK) {
            step(state->H, data, *tables, state->work);
            LongAdd(state->controlSum, data);
        }
        std::memset(state->buffer, 0, GR3411_BLOCK);
        std::memcpy(state->buffer, data, length);
    }
    const DWORD before = state->count;
    state->count += total;
    if (state->count < before) ++state->countHigh;
    return TRUE;
}

BOOL HContextGR3411GetHashValNative(_KV_CALL_CTX_ *, const GostHashFunctions *, BYTE *out, const GR3411State *state,
                                    const DWORD *const *tables, GR3411_STEP_FN step) {
    BYTE H[GR3411_BLOCK], sum[GR3411_BLOCK], block[GR3411_BLOCK];
    alignas(16) BYTE work[GR3411_WORK_BYTES];
    std::memcpy(H, state->H, GR3411_BLOCK);
    std::memcpy(sum, state->controlSum, GR3411_BLOCK);
    const DWORD buffered = state->count % GR3411_BLOCK;
    if (buffered != 0) {
        std::memset(block, 0, GR3411_BLOCK);
        std::memcpy(block, state->buffer, buffered);
        step(H, block, *tables, work);
        LongAdd(sum, block);
    }
    LengthBlock(state->count, state->countHigh, block);
    step(H, block, *tables, work);
    step(H, sum, *tables, work);
    std::memcpy(out, H, GR3411_BLOCK);
    zt::SecureWipe(block, sizeof block);
    zt::SecureWipe(sum, sizeof sum);
    zt::SecureWipe(work, sizeof work);
    return TRUE;
}

}  // extern "C"
