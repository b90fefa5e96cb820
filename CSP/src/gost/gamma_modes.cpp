// OFB and CTR of GOST R 34.13-2015. Both keep the unused rest of the last gamma segment in the context
// (used bytes zeroed) so that a message may arrive in pieces of any length.
#include <secmem/secmem.h>

#include <algorithm>
#include <cstring>

#include <winapi/errors.h>

#include "block_internal.h"
#include "gost/gr3413.h"
#include "wide_paths.h"

namespace zt::gost {
namespace {

// Uses the rest of the gamma left by the previous call; returns the bytes consumed.
DWORD UseGammaRest(CContext *context, BYTE *data, DWORD length) {
    const DWORD s = context->segmentLength;
    const DWORD r = s == 0 ? 0 : static_cast<DWORD>(context->processed % s);
    if (r == 0) return 0;
    const DWORD take = std::min(length, s - r);
    for (DWORD j = 0; j < take; ++j) {
        data[j] ^= context->gamma[r + j];
        context->gamma[r + j] = 0;
    }
    return take;
}

// XORs the first bytes of a fresh gamma block into the data and keeps its unused segment bytes.
DWORD ApplyGamma(CContext *context, const BYTE *gamma, BYTE *data, DWORD remaining) {
    const DWORD s = context->segmentLength;
    const DWORD take = std::min(s, remaining);
    for (DWORD j = 0; j < take; ++j) data[j] ^= gamma[j];
    std::memset(context->gamma, 0, sizeof context->gamma);
    std::memcpy(context->gamma + take, gamma + take, s - take);
    return take;
}

// The gamma modes run Magma and Kuznyechik only; other contexts keep their data (Skip). A segment is
// 1 to n bytes of each gamma block: any other length fails with the key-state code.
Setup PrepareGr3412(_KV_CALL_CTX_ *ctx, const CContext *context, const void *cipherTables, BlockCipher *E,
                    Path path = Path::Portable) {
    const bool gr3412 = context->algId == CALG_GR3412_2015_M || context->algId == CALG_GR3412_2015_K;
    if (!gr3412) return Setup::Skip;
    const Setup setup = PrepareCipher(ctx, context, cipherTables, true, E, path);
    if (setup != Setup::Run || (context->segmentLength != 0 && context->segmentLength <= E->n)) return setup;
    rSetLastError(ctx, NTE_BAD_KEY_STATE);
    return Setup::Fail;
}

// Whole segments of whole blocks: the gamma goes straight into the data and, as ApplyGamma would, leaves
// no rest in the context.
bool WholeBlockSegments(const CContext *context, DWORD n, DWORD remaining) {
    return context->segmentLength == n && remaining >= n;
}

}  // namespace

void CounterBlocks(BYTE *counter, DWORD n, DWORD count, BYTE *out) {
    if (n == 8) {
        uint32_t fixed, low;
        std::memcpy(&fixed, counter, 4);
        std::memcpy(&low, counter + 4, 4);
        low = __builtin_bswap32(low);
        for (DWORD q = 0; q < count; ++q) {
            const uint32_t value = __builtin_bswap32(low + q);
            if (out == nullptr) break;
            std::memcpy(out + 8 * q, &fixed, 4);
            std::memcpy(out + 8 * q + 4, &value, 4);
        }
        low = __builtin_bswap32(low + count);
        std::memcpy(counter + 4, &low, 4);
        return;
    }
    uint64_t high, low;
    std::memcpy(&high, counter, 8);
    std::memcpy(&low, counter + 8, 8);
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
    for (DWORD q = 0; q < count; ++q) {
        if (out != nullptr) {
            const uint64_t words[2] = {__builtin_bswap64(high), __builtin_bswap64(low)};
            std::memcpy(out + 16 * q, words, 16);
        }
        if (++low == 0) ++high;
    }
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
    std::memcpy(counter, &high, 8);
    std::memcpy(counter + 8, &low, 8);
}

}  // namespace zt::gost

using namespace zt::gost;

extern "C" {

BOOL CContextGR3412GammaOFB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                              DWORD) {
    if (length == 0) return TRUE;
    BlockCipher E;
    const Setup setup = PrepareGr3412(ctx, context, cipherTables, &E);
    if (setup == Setup::Fail) return FALSE;
    // The register is whole blocks of the state: a register of any other length cannot run.
    if (setup == Setup::Run &&
        (context->ivLength == 0 || context->ivLength % E.n != 0 || context->ivLength > CCONTEXT_STATE_BYTES)) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return FALSE;
    }
    DWORD done = UseGammaRest(context, data, length);
    if (done < length && setup == Setup::Run) {
        const DWORD n = E.n, m = context->ivLength;
        BYTE reg[CCONTEXT_STATE_BYTES];
        std::memcpy(reg, context->state, m);
        DWORD position = context->position % m;
        if (WholeBlockSegments(context, n, length - done)) {
            for (; length - done >= n; done += n) {
                BYTE *Y = reg + position;
                E(Y);
                XorBlock(data + done, Y, n);
                position = (position + n) % m;
            }
            std::memset(context->gamma, 0, sizeof context->gamma);
        }
        while (done < length) {
            BYTE *Y = reg + position;
            E(Y);
            done += ApplyGamma(context, Y, data + done, length - done);
            position = (position + n) % m;
        }
        std::memcpy(context->state, reg, m);
        context->position = position;
        zt::SecureWipe(reg, m);
    }
    CountData(context, length);
    return TRUE;
}

}  // extern "C"

namespace zt::gost {

BOOL GammaCtr(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables, Path path) {
    if (length == 0) return TRUE;
    BlockCipher E;
    const Setup setup = PrepareGr3412(ctx, context, cipherTables, &E, path);
    if (setup == Setup::Fail) return FALSE;
    DWORD done = UseGammaRest(context, data, length);
    if (done < length && setup == Setup::Run) {
        const DWORD n = E.n;
        BYTE *counter = context->state;
        BYTE gamma[16];
        if (WholeBlockSegments(context, n, length - done)) {
            if (E.transformWide != nullptr) {
                BYTE gammas[kMaxWideBytes];
                const DWORD wide = E.wide;
                for (; length - done >= wide * n; done += wide * n) {
                    if (E.gammaWide != nullptr) {
                        E.gammaWide(E, counter, data + done);
                        CounterBlocks(counter, n, wide, nullptr);
                    } else {
                        CounterBlocks(counter, n, wide, gammas);
                        E.transformWide(E, gammas);
                        XorBlock(data + done, gammas, wide * n);
                    }
                }
                zt::SecureWipe(gammas, sizeof gammas);
            }
            for (; length - done >= n; done += n) {
                CounterBlocks(counter, n, 1, gamma);
                E(gamma);
                XorBlock(data + done, gamma, n);
            }
            std::memset(context->gamma, 0, sizeof context->gamma);
        }
        while (done < length) {
            CounterBlocks(counter, n, 1, gamma);
            E(gamma);
            done += ApplyGamma(context, gamma, data + done, length - done);
        }
        zt::SecureWipe(gamma, sizeof gamma);
    }
    CountData(context, length);
    return TRUE;
}

BOOL GammaCtrChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables, DWORD) {
    return GammaCtr(ctx, data, length, context, cipherTables, Path::Chosen);
}

}  // namespace zt::gost

extern "C" {

BOOL CContextGR3412GammaCTR_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                              DWORD) {
    return GammaCtr(ctx, data, length, context, cipherTables, Path::Portable);
}

BOOL CContextGR3412GammaMaskCTR(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length, CContext *context,
                                const void *cipherTables, DWORD maskMode) {
    if (!CContextVerifyContext(context, cipherTables)) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    auto xorMask = [&] {
        for (DWORD i = 0; i < length; ++i) data[i] ^= mask[i];
    };
    if (maskMode == GAMMA_MASK_INPUT && mask != nullptr) xorMask();
    if (!ctx->provider->gostFunctions.cipherModes.CContextGR3412GammaCTR_O(ctx, data, length, context, cipherTables,
                                                                           GOST_MODE_CTR)) {
        // The data goes back as it came.
        if (maskMode == GAMMA_MASK_INPUT && mask != nullptr) xorMask();
        return FALSE;
    }
    if (maskMode == GAMMA_MASK_OUTPUT && mask != nullptr) xorMask();
    return TRUE;
}

}  // extern "C"
