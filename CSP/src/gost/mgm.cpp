// MGM (multilinear Galois mode) over two contexts on one key: the cipher context runs the counter Y,
// the MAC context the counter Z and the tag accumulator.
#include <secmem/secmem.h>

#include <algorithm>
#include <cstring>

#include <winapi/errors.h>

#include "block_internal.h"
#include "gf_multiply.h"
#include "gost/gr3413.h"
#include "wide_paths.h"

namespace zt::gost {
namespace {

inline void StoreBE64(BYTE *p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<BYTE>(v);
}
inline void StoreBE32(BYTE *p, DWORD v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<BYTE>(v);
}

// Adds 1 to half of a counter read as a big-endian number, the other half unchanged.
inline void IncrementHalf(BYTE *counter, DWORD n, bool rightHalf) {
    BYTE *half = rightHalf ? counter + n / 2 : counter;
    for (DWORD i = n / 2; i-- > 0;) {
        if (++half[i] != 0) break;
    }
}

// True when the low 64 bits of a 16-byte counter, big-endian, take `count` steps without wrapping.
inline bool LowHalfStays(const BYTE *counter, DWORD count) {
    uint64_t low;
    std::memcpy(&low, counter + 8, 8);
    return __builtin_bswap64(low) <= ~0ull - count;
}

void Multiply(const BYTE *a, const BYTE *b, BYTE *product, DWORD n) {
    if (n == 8) {
        mult_GF_2_64(a, b, product);
    } else {
        mult_GF_2_128(a, b, product);
    }
}

// Resolves the cipher of an MGM routine: Skip for an algorithm without a block transform (its data is
// counted and left as it is), Fail for a missing key or a nonce length outside 1 to 16 bytes.
Setup PrepareMgm(_KV_CALL_CTX_ *ctx, const CContext *context, const void *cipherTables, BlockCipher *E,
                 Path path = Path::Portable) {
    const Setup setup = PrepareCipher(ctx, context, cipherTables, true, E, path);
    if (setup != Setup::Run) return setup;
    const DWORD n = context->ivLength;
    if (n != 0 && n <= 16) return Setup::Run;
    rSetLastError(ctx, NTE_BAD_KEY_STATE);
    return Setup::Fail;
}

BOOL MgmCrypt(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables, Path path) {
    const DWORD n = context->ivLength;
    BlockCipher E;
    if (length == 0) return TRUE;
    const Setup setup = PrepareMgm(ctx, context, cipherTables, &E, path);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Skip) {
        context->processed += length;
        return TRUE;
    }
    const DWORD r = static_cast<DWORD>(context->processed % n);
    DWORD done = 0;
    if (r != 0) {
        done = std::min(length, n - r);
        for (DWORD j = 0; j < done; ++j) {
            data[j] ^= context->gamma[r + j];
            context->gamma[r + j] = 0;
        }
    }
    // Whole blocks, a wide call at a time: the gamma blocks do not depend on each other, so they run side
    // by side on the path's wide transform.
    if (E.transformWide != nullptr && E.n == n && length - done >= E.wide * n) {
        BYTE gammas[kMaxWideBytes];
        const DWORD wide = E.wide * n;
        for (; length - done >= wide; done += wide) {
            // Where the right half runs as a CTR counter does (Magma's wraps in its last four bytes as
            // MGM's; Kuznyechik's while its low half does not wrap), the path's CTR gamma goes straight
            // into the data.
            if (E.gammaWide != nullptr && (n == 8 || LowHalfStays(context->state, E.wide))) {
                E.gammaWide(E, context->state, data + done);
                CounterBlocks(context->state, n, E.wide, nullptr);
                continue;
            }
            for (DWORD q = 0; q < E.wide; ++q) {
                std::memcpy(gammas + q * n, context->state, n);
                IncrementHalf(context->state, n, true);
            }
            E.transformWide(E, gammas);
            XorBlock(data + done, gammas, wide);
        }
        std::memset(context->gamma, 0, sizeof context->gamma);
        zt::SecureWipe(gammas, sizeof gammas);
    }
    BYTE gamma[16];
    while (done < length) {
        std::memcpy(gamma, context->state, n);
        E(gamma);
        IncrementHalf(context->state, n, true);
        const DWORD take = std::min(n, length - done);
        for (DWORD j = 0; j < take; ++j) data[done + j] ^= gamma[j];
        std::memset(context->gamma, 0, sizeof context->gamma);
        std::memcpy(context->gamma + take, gamma + take, n - take);
        done += take;
    }
    context->processed += length;
    zt::SecureWipe(gamma, sizeof gamma);
    return TRUE;
}

BOOL MgmAuth(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables, Path path) {
    const DWORD n = context->ivLength;
    BlockCipher E;
    if (length == 0) return TRUE;
    const Setup setup = PrepareMgm(ctx, context, cipherTables, &E, path);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Skip) {
        context->processed += length;
        return TRUE;
    }
    const DWORD r = static_cast<DWORD>(context->processed % n);
    if (r + length < n) {
        std::memcpy(context->pending + r, data, length);
        context->processed += length;
        return TRUE;
    }
    BYTE H[16], product[16];
    auto absorb = [&](const BYTE *block) {
        std::memcpy(H, context->state, n);
        E(H);
        Multiply(block, H, product, n);
        for (DWORD j = 0; j < n; ++j) context->gamma[j] ^= product[j];
        IncrementHalf(context->state, n, false);
    };
    DWORD done = 0;
    if (r != 0) {
        done = n - r;
        std::memcpy(context->pending + r, data, done);
        absorb(context->pending);
    }
    // Whole blocks, a wide call at a time: the keys H of `wide` blocks do not depend on each other, so they
    // are encrypted side by side, and their products with the blocks are summed and reduced once. The
    // carry-less multiplication takes the same time whatever H is; the table one indexes only by the data.
    if (E.transformWide != nullptr && E.n == n && length - done >= E.wide * n) {
        BYTE keys[kMaxWideBytes];
        const DWORD wide = E.wide * n;
        static const GfMultiplyAccumulate accumulate64 = ChosenMultiplyAccumulate(8);
        static const GfMultiplyAccumulate accumulate128 = ChosenMultiplyAccumulate(16);
        const GfMultiplyAccumulate multiplyAccumulate = n == 8 ? accumulate64 : accumulate128;
        for (; length - done >= wide; done += wide) {
            for (DWORD q = 0; q < E.wide; ++q) {
                std::memcpy(keys + q * n, context->state, n);
                IncrementHalf(context->state, n, false);
            }
            E.transformWide(E, keys);
            multiplyAccumulate(data + done, keys, E.wide, context->gamma);
        }
        zt::SecureWipe(keys, sizeof keys);
    }
    for (; length - done >= n; done += n) absorb(data + done);
    std::memcpy(context->pending, data + done, length - done);
    context->processed += length;
    zt::SecureWipe(H, sizeof H);
    zt::SecureWipe(product, sizeof product);
    return TRUE;
}

}  // namespace

BOOL MgmCryptChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return MgmCrypt(ctx, data, length, context, tables, Path::Chosen);
}

BOOL MgmAuthChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return MgmAuth(ctx, data, length, context, tables, Path::Chosen);
}

}  // namespace zt::gost

using namespace zt::gost;

extern "C" {

BOOL CContextGR3412MGMCrypt_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                              DWORD) {
    return MgmCrypt(ctx, data, length, context, cipherTables, Path::Portable);
}

BOOL CContextGR3412MGMAuth_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                             DWORD) {
    return MgmAuth(ctx, data, length, context, cipherTables, Path::Portable);
}

BOOL CContextGR3412GetMGMAuthCode(_KV_CALL_CTX_ *ctx, BYTE *tagOut, DWORD associatedLength, CContext *context,
                                  const void *cipherTables) {
    const DWORD n = context->ivLength;
    BlockCipher E;
    const Setup setup = PrepareMgm(ctx, context, cipherTables, &E);
    if (setup == Setup::Skip) rSetLastError(ctx, NTE_BAD_KEY_STATE);
    if (setup != Setup::Run) return FALSE;
    auto authenticate = ctx->provider->gostFunctions.cipherModes.CContextGR3412MGMAuth_O;
    const uint64_t paddedAssociated = (static_cast<uint64_t>(associatedLength) + n - 1) / n * n;
    const uint64_t cipherLength = static_cast<uint64_t>(context->processed) - paddedAssociated;
    BYTE block[16] = {};
    if (cipherLength % n != 0) {
        if (!authenticate(ctx, block, static_cast<DWORD>(n - cipherLength % n), context, cipherTables, GOST_MODE_MGM)) {
            return FALSE;
        }
    }
    const uint64_t associatedBits = 8ull * associatedLength, cipherBits = 8ull * cipherLength;
    if (n == 8) {
        StoreBE32(block, static_cast<DWORD>(associatedBits));
        StoreBE32(block + 4, static_cast<DWORD>(cipherBits));
    } else {
        StoreBE64(block, associatedBits);
        StoreBE64(block + 8, cipherBits);
    }
    if (!authenticate(ctx, block, n, context, cipherTables, GOST_MODE_MGM)) return FALSE;
    std::memcpy(block, context->gamma, n);
    E(block);
    std::memcpy(tagOut, block, n);
    zt::SecureWipe(block, sizeof block);
    return TRUE;
}

}  // extern "C"
