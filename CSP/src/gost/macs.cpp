// The GOST 28147-89 imitation (16-round MAC) and the GOST R 34.13-2015 CMAC, fed in pieces; the state
// between pieces is the register in the context's gamma and the stream position in processed.
#include <provider/pool_secret.h>
#include <secmem/secmem.h>

#include <algorithm>
#include <cstring>

#include <winapi/errors.h>

#include "block_internal.h"
#include "gost/gr3413.h"
#include "gost/transforms.h"

namespace zt::gost {
namespace {

// The 16 MAC rounds of GOST 28147-89 on the context's key; the register stays unswapped.
struct ImitTransform {
    const DWORD *key;
    const DWORD *mask;
    const DWORD *tables;

    ImitTransform(const CContext *context, const void *cipherTables)
        : key(reinterpret_cast<const DWORD *>(context->key->keyShare->data)),
          mask(reinterpret_cast<const DWORD *>(context->key->maskShare->data)),
          tables(reinterpret_cast<const DWORD *>(static_cast<const DataBlob *>(cipherTables)->data)) {}
    void operator()(DWORD *reg) const { ElemImitFC(key, mask, tables, &reg[0], &reg[1]); }
};

// The imitation runs on the context's GOST 28147-89 key and tables; without them it fails (the error set).
bool ImitKeyReady(_KV_CALL_CTX_ *ctx, const CContext *context, const void *cipherTables) {
    BlockCipher E;
    return PrepareGost28147(ctx, context, cipherTables, true, &E) == Setup::Run;
}

inline void XorInto(BYTE *reg, const BYTE *data, DWORD count) {
    for (DWORD i = 0; i < count; ++i) reg[i] ^= data[i];
}

// The mask to read: the given one, or length zero bytes from the data pool standing for a missing
// one. `mask` is null (and the call context's error set) when those bytes cannot be had.
struct MaskOrZeros {
    _KV_CALL_CTX_ *ctx;
    BYTE *zeros = nullptr;
    const BYTE *mask;
    MaskOrZeros(_KV_CALL_CTX_ *c, const BYTE *given, DWORD length) : ctx(c), mask(given) {
        if (given != nullptr) return;
        zeros = static_cast<BYTE *>(rAllocMemory(c, length ? length : 1, KV_POOL_DATA));
        if (zeros == nullptr) rSetLastError(c, NTE_NO_MEMORY);
        mask = zeros;
    }
    ~MaskOrZeros() { rFreeMemory(ctx, zeros, KV_POOL_DATA); }
};

// CMAC absorption; the mask, when given, is XORed into the data as it is read.
template <bool Masked>
void CmacAbsorb(CContext *context, const BlockCipher &E, const BYTE *data, const BYTE *mask, DWORD length) {
    const DWORD n = E.n;
    const DWORD r = static_cast<DWORD>(context->processed % n);
    BYTE reg[16];
    std::memcpy(reg, context->gamma, n);
    auto absorb = [&](BYTE *target, const BYTE *source, const BYTE *sourceMask, DWORD count) {
        for (DWORD j = 0; j < count; ++j)
            target[j] ^= Masked ? static_cast<BYTE>(source[j] ^ sourceMask[j]) : source[j];
    };
    DWORD done = 0;
    if (r != 0) {
        done = std::min(length, n - r);
        absorb(reg + r, data, mask, done);
    }
    if (done < length) {
        if (context->processed != 0) E(reg);
        DWORD remaining = length - done;
        DWORD q = remaining / n, t = remaining % n;
        if (t == 0 && q != 0) {
            --q;
            t = n;
        }
        // Whole blocks a word at a time, so that the cipher's word reads of the register are served from
        // word stores rather than waiting for byte stores to retire.
        for (DWORD b = 0; b < q; ++b, done += n) {
            XorBlock(reg, data + done, n);
            if constexpr (Masked) XorBlock(reg, mask + done, n);
            E(reg);
        }
        absorb(reg, data + done, Masked ? mask + done : nullptr, t);
    }
    std::memcpy(context->gamma, reg, n);
    zt::SecureWipe(reg, sizeof reg);
    CountData(context, length);
}

}  // namespace
}  // namespace zt::gost

using namespace zt::gost;

extern "C" {

BOOL CContextG28147Imit_OLD(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                            DWORD) {
    if (length == 0) return TRUE;
    if (!ImitKeyReady(ctx, context, cipherTables)) return FALSE;
    const ImitTransform transform(context, cipherTables);
    DWORD reg[2];
    std::memcpy(reg, context->gamma, 8);
    auto *bytes = reinterpret_cast<BYTE *>(reg);
    const DWORD r = static_cast<DWORD>(context->processed % 8);
    DWORD done = 0;
    bool complete = true;
    if (r != 0) {
        done = std::min(length, 8 - r);
        XorInto(bytes + r, data, done);
        complete = r + done == 8;
        if (complete) transform(reg);
    }
    if (complete) {
        for (; length - done >= 8; done += 8) {
            XorBlock(bytes, data + done, 8);
            transform(reg);
        }
        XorInto(bytes, data + done, length - done);
    }
    std::memcpy(context->gamma, reg, 8);
    zt::SecureWipe(reg, sizeof reg);
    CountData(context, length);
    return TRUE;
}

void CContextG28147GetImitVal(BYTE *macOut, const CContext *context, const void *cipherTables) {
    // Without the key there is no value: the output stays as it is.
    BlockCipher E;
    if (!Gost28147EncryptorFor(context, cipherTables, &E)) return;
    const int64_t p = context->processed;
    DWORD reg[2] = {0, 0};
    if (p != 0) {
        std::memcpy(reg, context->gamma, 8);
        if (p % 8 != 0 || p < 16) {
            const ImitTransform transform(context, cipherTables);
            transform(reg);
            if (p < 8) transform(reg);
        }
    }
    std::memcpy(macOut, &reg[0], 4);
    zt::SecureWipe(reg, sizeof reg);
}

BOOL CContextG28147ImitMaskSinglePass(_KV_CALL_CTX_ *ctx, BYTE *macOut, const BYTE *data, const BYTE *mask,
                                      DWORD length, CContext *context, const void *cipherTables, DWORD verify) {
    if (verify && !CContextVerifyContext(context, cipherTables)) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    if (!ImitKeyReady(ctx, context, cipherTables)) return FALSE;
    const MaskOrZeros masks(ctx, mask, length);
    if (masks.mask == nullptr) return FALSE;
    mask = masks.mask;
    const ImitTransform transform(context, cipherTables);
    DWORD reg[2];
    const zt::WipeOnExit wipeReg(reg);
    std::memcpy(reg, context->gamma, 8);
    auto absorb = [&](const BYTE *d, const BYTE *m) {
        DWORD dw[2], mw[2];
        std::memcpy(dw, d, 8);
        std::memcpy(mw, m, 8);
        reg[0] ^= dw[0] - mw[0];
        reg[1] ^= dw[1] - mw[1];
        transform(reg);
        zt::SecureWipe(dw, sizeof dw);
    };
    DWORD done = 0;
    for (; length - done >= 8; done += 8) absorb(data + done, mask + done);
    if (done < length) {
        zt::SecretBytes tailBytes = zt::provider::PoolSecret(ctx, 16, KV_POOL_DATA);
        BYTE *tail = tailBytes.data();
        if (tail == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return FALSE;
        }
        std::memcpy(tail, data + done, length - done);
        std::memcpy(tail + 8, mask + done, length - done);
        absorb(tail, tail + 8);
    }
    CountData(context, length);
    std::memcpy(macOut, &reg[0], 4);
    return TRUE;
}

BOOL CContextGR3413Imit_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *cipherTables,
                          DWORD) {
    BlockCipher E;
    if (length == 0) return TRUE;
    const Setup setup = PrepareCipher(ctx, context, cipherTables, true, &E);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Run) CmacAbsorb<false>(context, E, data, nullptr, length);
    return TRUE;
}

BOOL CContextGR3413ImitMask(_KV_CALL_CTX_ *ctx, const BYTE *data, const BYTE *mask, DWORD length, CContext *context,
                            const void *cipherTables) {
    if (!CContextVerifyContext(context, cipherTables)) {
        rSetLastError(ctx, NTE_FAIL);
        return FALSE;
    }
    const MaskOrZeros masks(ctx, mask, length);
    if (masks.mask == nullptr) return FALSE;
    mask = masks.mask;
    BlockCipher E;
    if (length == 0) return TRUE;
    const Setup setup = PrepareCipher(ctx, context, cipherTables, true, &E);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Run) CmacAbsorb<true>(context, E, data, mask, length);
    return TRUE;
}

void CContextGR3413GetImitVal(BYTE *macOut, CContext *context, const void *cipherTables, const KeyMaterial *k1,
                              const KeyMaterial *k2) {
    // Without the key or its subkeys there is no value: the output stays as it is.
    BlockCipher E;
    if (!EncryptorFor(context, cipherTables, &E) || k1 == nullptr || k2 == nullptr) return;
    const DWORD n = E.n;
    const DWORD r = static_cast<DWORD>(context->processed % n);
    const bool padded = r != 0 || context->processed == 0;
    BYTE reg[16];
    std::memcpy(reg, context->gamma, n);
    if (padded) reg[r] ^= 0x80;
    const KeyMaterial *subkey = padded ? k2 : k1;
    for (DWORD i = 0; i < n; ++i) reg[i] ^= subkey->keyShare->data[i] ^ subkey->maskShare->data[i];
    E(reg);
    std::memcpy(macOut, reg, n);
    zt::SecureWipe(reg, sizeof reg);
    if (padded) CountData(context, n - r);
}

}  // extern "C"
