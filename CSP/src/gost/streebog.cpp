// GOST R 34.11-2012 on combined LPS tables. Every LPS step is 64 table look-ups of 64-bit words: the
// byte transposition P is folded into which byte of which input word selects which table.
#include "gost/streebog.h"

#include <capi/algorithms.h>
#include <secmem/secmem.h>

#include <cstring>

#include "streebog_internal.h"

namespace zt::gost {

const BYTE kStreebogPi[256] = {
    0xfc, 0xee, 0xdd, 0x11, 0xcf, 0x6e, 0x31, 0x16, 0xfb, 0xc4, 0xfa, 0xda, 0x23, 0xc5, 0x04, 0x4d, 0xe9, 0x77, 0xf0,
    0xdb, 0x93, 0x2e, 0x99, 0xba, 0x17, 0x36, 0xf1, 0xbb, 0x14, 0xcd, 0x5f, 0xc1, 0xf9, 0x18, 0x65, 0x5a, 0xe2, 0x5c,
    0xef, 0x21, 0x81, 0x1c, 0x3c, 0x42, 0x8b, 0x01, 0x8e, 0x4f, 0x05, 0x84, 0x02, 0xae, 0xe3, 0x6a, 0x8f, 0xa0, 0x06,
    0x0b, 0xed, 0x98, 0x7f, 0xd4, 0xd3, 0x1f, 0xeb, 0x34, 0x2c, 0x51, 0xea, 0xc8, 0x48, 0xab, 0xf2, 0x2a, 0x68, 0xa2,
    0xfd, 0x3a, 0xce, 0xcc, 0xb5, 0x70, 0x0e, 0x56, 0x08, 0x0c, 0x76, 0x12, 0xbf, 0x72, 0x13, 0x47, 0x9c, 0xb7, 0x5d,
    0x87, 0x15, 0xa1, 0x96, 0x29, 0x10, 0x7b, 0x9a, 0xc7, 0xf3, 0x91, 0x78, 0x6f, 0x9d, 0x9e, 0xb2, 0xb1, 0x32, 0x75,
    0x19, 0x3d, 0xff, 0x35, 0x8a, 0x7e, 0x6d, 0x54, 0xc6, 0x80, 0xc3, 0xbd, 0x0d, 0x57, 0xdf, 0xf5, 0x24, 0xa9, 0x3e,
    0xa8, 0x43, 0xc9, 0xd7, 0x79, 0xd6, 0xf6, 0x7c, 0x22, 0xb9, 0x03, 0xe0, 0x0f, 0xec, 0xde, 0x7a, 0x94, 0xb0, 0xbc,
    0xdc, 0xe8, 0x28, 0x50, 0x4e, 0x33, 0x0a, 0x4a, 0xa7, 0x97, 0x60, 0x73, 0x1e, 0x00, 0x62, 0x44, 0x1a, 0xb8, 0x38,
    0x82, 0x64, 0x9f, 0x26, 0x41, 0xad, 0x45, 0x46, 0x92, 0x27, 0x5e, 0x55, 0x2f, 0x8c, 0xa3, 0xa5, 0x7d, 0x69, 0xd5,
    0x95, 0x3b, 0x07, 0x58, 0xb3, 0x40, 0x86, 0xac, 0x1d, 0xf7, 0x30, 0x37, 0x6b, 0xe4, 0x88, 0xd9, 0xe7, 0x89, 0xe1,
    0x1b, 0x83, 0x49, 0x4c, 0x3f, 0xf8, 0xfe, 0x8d, 0x53, 0xaa, 0x90, 0xca, 0xd8, 0x85, 0x61, 0x20, 0x71, 0x67, 0xa4,
    0x2d, 0x2b, 0x09, 0x5b, 0xcb, 0x9b, 0x25, 0xd0, 0xbe, 0xe5, 0x6c, 0x52, 0x59, 0xa6, 0x74, 0xd2, 0xe6, 0xf4, 0xb4,
    0xc0, 0xd1, 0x66, 0xaf, 0xc2, 0x39, 0x4b, 0x63, 0xb6,
};

const uint64_t kStreebogRoundConstants[12][8] = {
    {0xdd806559f2a64507ull, 0x05767436cc744d23ull, 0xa2422a08a460d315ull, 0x4b7ce09192676901ull, 0x714eb88d7585c4fcull,
     0x2f6a76432e45d016ull, 0xebcb2f81c0657c1full, 0xb1085bda1ecadae9ull},
    {0xe679047021b19bb7ull, 0x55dda21bd7cbcd56ull, 0x5cb561c2db0aa7caull, 0x9ab5176b12d69958ull, 0x61d55e0f16b50131ull,
     0xf3feea720a232b98ull, 0x4fe39d460f70b5d7ull, 0x6fa3b58aa99d2f1aull},
    {0x991e96f50aba0ab2ull, 0xc2b6f443867adb31ull, 0xc1c93a376062db09ull, 0xd3e20fe490359eb1ull, 0xf2ea7514b1297b7bull,
     0x06f15e5f529c1f8bull, 0x0a39fc286a3d8435ull, 0xf574dcac2bce2fc7ull},
    {0x220cbebc84e3d12eull, 0x3453eaa193e837f1ull, 0xd8b71333935203beull, 0xa9d72c82ed03d675ull, 0x9d721cad685e353full,
     0x488e857e335c3c7dull, 0xf948e1a05d71e4ddull, 0xef1fdfb3e81566d2ull},
    {0x601758fd7c6cfe57ull, 0x7a56a27ea9ea63f5ull, 0xdfff00b723271a16ull, 0xbfcd1747253af5a3ull, 0x359e35d7800fffbdull,
     0x7f151c1f1686104aull, 0x9a3f410c6ca92363ull, 0x4bea6bacad474799ull},
    {0xfa68407a46647d6eull, 0xbf71c57236904f35ull, 0x0af21f66c2bec6b6ull, 0xcffaa6b71c9ab7b4ull, 0x187f9ab49af08ec6ull,
     0x2d66c4f95142a46cull, 0x6fa4c33b7a3039c0ull, 0xae4faeae1d3ad3d9ull},
    {0x8886564d3a14d493ull, 0x3517454ca23c4af3ull, 0x06476983284a0504ull, 0x0992abc52d822c37ull, 0xd3473e33197a93c9ull,
     0x399ec6c7e6bf87c9ull, 0x51ac86febf240954ull, 0xf4c70e16eeaac5ecull},
    {0xa47f0dd4bf02e71eull, 0x36acc2355951a8d9ull, 0x69d18d2bd1a5c42full, 0xf4892bcb929b0690ull, 0x89b4443b4ddbc49aull,
     0x4eb7f8719c36de1eull, 0x03e7aa020c6e4141ull, 0x9b1f5b424d93c9a7ull},
    {0x7261445183235adbull, 0x0e38dc92cb1f2a60ull, 0x7b2b8a9aa6079c54ull, 0x800a440bdbb2ceb1ull, 0x3cd955b7e00d0984ull,
     0x3a7d3a1b25894224ull, 0x944c9ad8ec165fdeull, 0x378f5a541631229bull},
    {0x74b4c7fb98459cedull, 0x3698fad1153bb6c3ull, 0x7a1e6c303b7652f4ull, 0x9fe76702af69334bull, 0x1fffe18a1b336103ull,
     0x8941e71cff8a78dbull, 0x382ae548b2e4f3f3ull, 0xabbedea680056f52ull},
    {0x6bcaa4cd81f32d1bull, 0xdea2594ac06fd85dull, 0xefbacd1d7d476e98ull, 0x8a1d71efea48b9caull, 0x2001802114846679ull,
     0xd8fa6bbbebab0761ull, 0x3002c6cd635afe94ull, 0x7bcd9ed0efc889fbull},
    {0x48bc924af11bd720ull, 0xfaf417d5d9b21b99ull, 0xe71da4aa88e12852ull, 0x5d80ef9d1891cc86ull, 0xf82012d430219f9bull,
     0xcda43c32bcdf1d77ull, 0xd21380b00449b17aull, 0x378ee767f11631baull},
};

}  // namespace zt::gost

using namespace zt::gost;

namespace {

inline void Xor512(const uint64_t *a, const uint64_t *b, uint64_t *out) {
    for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
}

// out = a + b modulo 2^512; returns the carry out of the top word.
inline uint64_t Add512(uint64_t *a, const uint64_t *b) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t sum = a[i] + b[i];
        const uint64_t carryOut = sum < a[i];
        a[i] = sum + carry;
        carry = carryOut | (a[i] < sum);
    }
    return carry;
}

inline void AddBits(uint64_t *N, uint64_t bits) {
    uint64_t add = bits;
    for (int i = 0; i < 8 && add != 0; ++i) {
        N[i] += add;
        add = N[i] < add ? 1 : 0;
    }
}

inline void LoadBlock(uint64_t *words, const BYTE *bytes) { std::memcpy(words, bytes, STREEBOG_BLOCK); }

// out = L(P(S(x))): output word k gathers byte k of every input word, input word i through table 7 - i.
// The bytes of the first five input words come from shifts, those of the last three from byte loads:
// the shifts keep the arithmetic units busy and the loads the load ports beside the 64 look-ups, and
// this split measured fastest. Reading through a volatile view keeps the compiler from turning those
// byte loads back into shifts. Results gather in locals so that no store can alias the tables.
[[gnu::always_inline]] inline void Lps(const uint64_t *x, uint64_t *out, const uint64_t *tables) {
    constexpr int kShiftedWords = 5;
    const volatile BYTE *bytes = reinterpret_cast<const BYTE *>(x);
    uint64_t r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        uint64_t v = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const size_t index = i < kShiftedWords ? (x[i] >> (8 * k)) & 0xff : bytes[8 * i + k];
            v ^= tables[(7 - i) * 256 + index];
        }
        r[k] = v;
    }
    std::memcpy(out, r, sizeof r);
}

// g_N(h, m). Each round's two LPS steps (the next round state and the next round key) both read only
// the current key and state, so they run side by side. The last key and state stay in work. Wiped, the
// round keys and states left on the stack are cleared as well: any round key gives back h xor N.
template <bool Wiped>
[[gnu::always_inline]] inline void Compress(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h,
                                            const uint64_t *tables) {
    uint64_t K[8], s[8], x[8], y[8];
    Xor512(h, N, x);
    Lps(x, K, tables);
    std::memcpy(s, m, sizeof s);
    for (int i = 0; i < 12; ++i) {
        Xor512(K, s, x);
        Xor512(K, kStreebogRoundConstants[i], y);
        Lps(x, s, tables);
        Lps(y, K, tables);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= s[i] ^ K[i] ^ m[i];
    std::memcpy(work, K, sizeof K);
    std::memcpy(work + 8, s, sizeof s);
    if constexpr (Wiped) {
        zt::SecureWipe(K, sizeof K);
        zt::SecureWipe(s, sizeof s);
        zt::SecureWipe(x, sizeof x);
        zt::SecureWipe(y, sizeof y);
    }
}

// h = g_N(h, m) for one 64-byte block of the message, then N and Sigma advance.
template <StreebogCompress compress>
inline void CompressBlock(StreebogState *state, const uint64_t *m) {
    compress(m, state->N, state->work, state->h, state->tables);
    AddBits(state->N, 512);
    Add512(state->Sigma, m);
}

// A keyed hash (a MAC or a key derivation) leaves no block or work value of its own in the state between
// calls: once per call, not per block.
inline void WipeWorkIfSecret(StreebogState *state) {
    if (state->secret == 0) return;
    zt::SecureWipe(state->m, sizeof state->m);
    zt::SecureWipe(state->work, sizeof state->work);
}

template <StreebogCompress compress>
BOOL Process(StreebogState *state, const BYTE *data, DWORD length) {
    if (length == 0) return TRUE;
    if (state->buffered + length < STREEBOG_BLOCK) {
        std::memcpy(state->buffer + state->buffered, data, length);
        state->buffered += length;
        return TRUE;
    }
    if (state->buffered != 0) {
        const DWORD take = STREEBOG_BLOCK - state->buffered;
        std::memcpy(state->buffer + state->buffered, data, take);
        LoadBlock(state->m, state->buffer);
        CompressBlock<compress>(state, state->m);
        data += take;
        length -= take;
        state->buffered = 0;
    }
    for (; length >= STREEBOG_BLOCK; data += STREEBOG_BLOCK, length -= STREEBOG_BLOCK) {
        LoadBlock(state->m, data);
        CompressBlock<compress>(state, state->m);
    }
    std::memcpy(state->buffer, data, length);
    state->buffered = length;
    WipeWorkIfSecret(state);
    return TRUE;
}

template <StreebogCompress compress>
BOOL Done(StreebogState *state, DWORD identifier, DWORD *length) {
    std::memcpy(state->hFinal, state->h, sizeof state->h);
    std::memcpy(state->NFinal, state->N, sizeof state->N);
    std::memcpy(state->SigmaFinal, state->Sigma, sizeof state->Sigma);

    const DWORD buffered = state->buffered;
    std::memset(state->buffer + buffered, 0, STREEBOG_BLOCK - buffered);
    state->buffer[buffered] = 0x01;
    LoadBlock(state->m, state->buffer);

    compress(state->m, state->NFinal, state->work, state->hFinal, state->tables);
    SetNSigma(buffered, state->m, state->NFinal, state->SigmaFinal);
    std::memset(state->zero, 0, sizeof state->zero);
    compress(state->NFinal, state->zero, state->work, state->hFinal, state->tables);
    compress(state->SigmaFinal, state->zero, state->work, state->hFinal, state->tables);

    auto *digest = reinterpret_cast<BYTE *>(state->hFinal);
    if (zt::alg::IsStreebog256(identifier)) {
        *length = 32;
        std::memmove(digest, digest + 32, 32);
        std::memset(digest + 32, 0, 32);
    } else if (zt::alg::IsStreebog512(identifier)) {
        *length = 64;
    } else {
        *length &= ~7u;
        if (*length > sizeof state->hFinal) *length = sizeof state->hFinal;
    }
    std::memcpy(state->digest, state->hFinal, *length);
    zt::SecureWipe(state->work, sizeof state->work);
    WipeWorkIfSecret(state);
    return TRUE;
}

void CompressPortable(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h, const uint64_t *tables) {
    Compress<false>(m, N, work, h, tables);
}

void CompressPortableWiped(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h, const uint64_t *tables) {
    Compress<true>(m, N, work, h, tables);
}

}  // namespace

extern "C" {

const uint64_t StreebogMatrixA[64] = {
    0x8e20faa72ba0b470ull, 0x47107ddd9b505a38ull, 0xad08b0e0c3282d1cull, 0xd8045870ef14980eull, 0x6c022c38f90a4c07ull,
    0x3601161cf205268dull, 0x1b8e0b0e798c13c8ull, 0x83478b07b2468764ull, 0xa011d380818e8f40ull, 0x5086e740ce47c920ull,
    0x2843fd2067adea10ull, 0x14aff010bdd87508ull, 0x0ad97808d06cb404ull, 0x05e23c0468365a02ull, 0x8c711e02341b2d01ull,
    0x46b60f011a83988eull, 0x90dab52a387ae76full, 0x486dd4151c3dfdb9ull, 0x24b86a840e90f0d2ull, 0x125c354207487869ull,
    0x092e94218d243cbaull, 0x8a174a9ec8121e5dull, 0x4585254f64090fa0ull, 0xaccc9ca9328a8950ull, 0x9d4df05d5f661451ull,
    0xc0a878a0a1330aa6ull, 0x60543c50de970553ull, 0x302a1e286fc58ca7ull, 0x18150f14b9ec46ddull, 0x0c84890ad27623e0ull,
    0x0642ca05693b9f70ull, 0x0321658cba93c138ull, 0x86275df09ce8aaa8ull, 0x439da0784e745554ull, 0xafc0503c273aa42aull,
    0xd960281e9d1d5215ull, 0xe230140fc0802984ull, 0x71180a8960409a42ull, 0xb60c05ca30204d21ull, 0x5b068c651810a89eull,
    0x456c34887a3805b9ull, 0xac361a443d1c8cd2ull, 0x561b0d22900e4669ull, 0x2b838811480723baull, 0x9bcf4486248d9f5dull,
    0xc3e9224312c8c1a0ull, 0xeffa11af0964ee50ull, 0xf97d86d98a327728ull, 0xe4fa2054a80b329cull, 0x727d102a548b194eull,
    0x39b008152acb8227ull, 0x9258048415eb419dull, 0x492c024284fbaec0ull, 0xaa16012142f35760ull, 0x550b8e9e21f7a530ull,
    0xa48b474f9ef5dc18ull, 0x70a6a56e2440598eull, 0x3853dc371220a247ull, 0x1ca76e95091051adull, 0x0edd37c48a08a6d8ull,
    0x07e095624504536cull, 0x8d70c431ac02a736ull, 0xc83862965601dd1bull, 0x641c314b2b8ee083ull,
};

void SetTabs(const uint64_t *matrix, uint64_t *tables) {
    for (int i = 0; i < 8; ++i) {
        for (int x = 0; x < 256; ++x) {
            uint64_t value = 0;
            const BYTE s = kStreebogPi[x];
            for (int t = 0; t < 8; ++t) {
                if (s & (0x80u >> t)) value ^= matrix[8 * i + t];
            }
            tables[256 * i + x] = value;
        }
    }
}

void LSPXt8(const uint64_t *a, const uint64_t *b, uint64_t *out, const uint64_t *tables) {
    uint64_t x[8];
    Xor512(a, b, x);
    Lps(x, out, tables);
}

void gNt8(const uint64_t *m, const uint64_t *N, uint64_t *work, uint64_t *h, const uint64_t *tables) {
    Compress<false>(m, N, work, h, tables);
}

DWORD SetNSigma(DWORD length, const uint64_t *m, uint64_t *N, uint64_t *Sigma) {
    AddBits(N, 8ull * length);
    return static_cast<DWORD>(Add512(Sigma, m));
}

BOOL Stribog_initStrbga(_KV_CALL_CTX_ *, DWORD identifier, StreebogState *state, const uint64_t *tables) {
    BYTE fill;
    if (zt::alg::IsStreebog256(identifier)) {
        fill = 0x01;
    } else if (zt::alg::IsStreebog512(identifier)) {
        fill = 0x00;
    } else {
        return FALSE;
    }
    std::memset(state->h, fill, sizeof state->h);
    std::memset(state->N, 0, sizeof state->N);
    std::memset(state->Sigma, 0, sizeof state->Sigma);
    if (tables == nullptr) return FALSE;
    state->tables = tables;
    state->buffered = 0;
    state->secret = identifier != CALG_GR3411_2012_256 && identifier != CALG_GR3411_2012_512;
    return TRUE;
}

BOOL Stribog_process_c(_KV_CALL_CTX_ *, const GostHashFunctions *, StreebogState *state, const BYTE *data,
                       DWORD length) {
    return state->secret != 0 ? Process<CompressPortableWiped>(state, data, length)
                              : Process<CompressPortable>(state, data, length);
}

BOOL Stribog_done_c(_KV_CALL_CTX_ *, const GostHashFunctions *, StreebogState *state, DWORD identifier, DWORD *length) {
    return state->secret != 0 ? Done<CompressPortableWiped>(state, identifier, length)
                              : Done<CompressPortable>(state, identifier, length);
}

BOOL HContextStribogInitSimple(DWORD identifier, StreebogSimpleContext *context) {
    std::memset(&context->state, 0, sizeof context->state);
    context->failed = 0;
    SetTabs(StreebogMatrixA, context->tables);
    return Stribog_initStrbga(nullptr, identifier, &context->state, context->tables);
}

BOOL HContextStribogReinitSimple(DWORD identifier, StreebogSimpleContext *context) {
    std::memset(&context->state, 0, sizeof context->state);
    context->failed = 0;
    return Stribog_initStrbga(nullptr, identifier, &context->state, context->tables);
}

BOOL HContextStribogHashSimpleStep(const GostHashFunctions *slots, const BYTE *data, DWORD length,
                                   StreebogSimpleContext *context) {
    if (context->failed) return FALSE;
    auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots->Stribog_process_c);
    return process(nullptr, slots, &context->state, data, length);
}

BOOL HContextStribogGetHashValSimple(const GostHashFunctions *slots, StreebogSimpleContext *context, BYTE *out,
                                     DWORD identifier) {
    if (context->failed) return FALSE;
    auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots->Stribog_done_c);
    DWORD length = 0;
    if (!done(nullptr, slots, &context->state, identifier, &length)) return FALSE;
    length &= ~7u;
    auto *digest = reinterpret_cast<BYTE *>(context->state.hFinal);
    if (out != digest) std::memcpy(out, digest, length);
    return TRUE;
}

}  // extern "C"

namespace zt::gost {

BOOL StreebogProcessGfni(_KV_CALL_CTX_ *, const GostHashFunctions *, StreebogState *state, const BYTE *data,
                         DWORD length) {
    return Process<CompressGfni>(state, data, length);
}

BOOL StreebogDoneGfni(_KV_CALL_CTX_ *, const GostHashFunctions *, StreebogState *state, DWORD identifier,
                      DWORD *length) {
    return Done<CompressGfni>(state, identifier, length);
}

}  // namespace zt::gost
