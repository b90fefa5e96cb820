// The block cipher modes of GOST 28147-89 and GOST R 34.13 (ECB, CBC, CFB, counter).
#include "gost/modes.h"

#include <cstring>

#include <winapi/errors.h>

#include "block_internal.h"
#include "keymaterial_internal.h"
#include "wide_paths.h"

using namespace zt::gost;

namespace {

bool WholeBlocks(_KV_CALL_CTX_ *ctx, const CContext *context, DWORD length) {
    if (length % CContextBlockLength(context->algId) == 0) return true;
    rSetLastError(ctx, NTE_BAD_DATA);
    return false;
}

inline void XorBytes(BYTE *x, const BYTE *y, DWORD n) {
    for (DWORD i = 0; i < n; ++i) x[i] ^= y[i];
}

BOOL Ecb(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, bool encrypt, Path path) {
    if (length == 0) return TRUE;
    if (!WholeBlocks(ctx, context, length)) return FALSE;
    BlockCipher cipher;
    Setup setup = PrepareCipher(ctx, context, tables, encrypt, &cipher, path);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Run) {
        DWORD at = 0;
        const DWORD wide = cipher.wide * cipher.n;
        if (cipher.transformWide != nullptr)
            for (; length - at >= wide; at += wide) cipher.transformWide(cipher, data + at);
        for (; at < length; at += cipher.n) cipher(data + at);
    }
    CountData(context, length);
    return TRUE;
}

// The CBC register: 8 bytes of state for GOST 28147-89, a ring of ivLength bytes from position for the
// GOST R 34.13 ciphers. The routines work on a local copy that is written back once and wiped.
struct CbcRegister {
    BYTE ring[CCONTEXT_STATE_BYTES];
    DWORD m;
    DWORD position;
};

bool LoadRegister(_KV_CALL_CTX_ *ctx, const CContext *context, DWORD n, CbcRegister *r) {
    const bool gost28147 = context->algId == CALG_G28147;
    r->m = gost28147 ? 8 : context->ivLength;
    r->position = gost28147 ? 0 : context->position % (r->m == 0 ? 1 : r->m);
    if (r->m < n || r->m > CCONTEXT_STATE_BYTES) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return false;
    }
    std::memcpy(r->ring, context->state, r->m);
    return true;
}

void StoreRegister(CContext *context, CbcRegister *r) {
    std::memcpy(context->state, r->ring, r->m);
    if (context->algId != CALG_G28147) context->position = r->position;
    zt::SecureWipe(r->ring, sizeof r->ring);
}

// CBC decryption of whole blocks, a wide call at a time, on a sliced register: the blocks decrypt
// independently, then each is XORed with the ciphertext m bytes before it (the register's slices for the
// first ones).
void DecryptSlicedWide(BYTE *data, DWORD length, const BlockCipher &cipher, CbcRegister *r, DWORD *at) {
    const DWORD n = cipher.n, inRegister = r->m / n, wide = cipher.wide;
    BYTE ciphertext[kMaxWideBytes];
    for (; length - *at >= wide * n; *at += wide * n) {
        BYTE *blocks = data + *at;
        std::memcpy(ciphertext, blocks, wide * n);
        cipher.transformWide(cipher, blocks);
        for (DWORD q = 0; q < wide; ++q) {
            const BYTE *chain =
                q < inRegister ? r->ring + (r->position + q * n) % r->m : ciphertext + (q - inRegister) * n;
            XorBlock(blocks + q * n, chain, n);
        }
        for (DWORD q = 0; q < wide; ++q) {
            std::memcpy(r->ring + r->position, ciphertext + q * n, n);
            r->position += n;
            if (r->position == r->m) r->position = 0;
        }
    }
    zt::SecureWipe(ciphertext, sizeof ciphertext);
}

BOOL Cbc(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, bool encrypt, Path path) {
    if (length == 0) return TRUE;
    if (!WholeBlocks(ctx, context, length)) return FALSE;
    BlockCipher cipher;
    Setup setup = PrepareCipher(ctx, context, tables, encrypt, &cipher, path);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Skip) {
        CountData(context, length);
        return TRUE;
    }
    const DWORD n = cipher.n;
    CbcRegister r;
    if (!LoadRegister(ctx, context, n, &r)) return FALSE;
    BYTE chained[16], saved[16];
    // When the register holds whole blocks from a block boundary, each block is a slice of it.
    const bool sliced = r.m % n == 0 && r.position % n == 0;
    DWORD at = 0;
    if (!encrypt && sliced && cipher.transformWide != nullptr) DecryptSlicedWide(data, length, cipher, &r, &at);
    for (; at < length; at += n) {
        BYTE *block = data + at;
        if (sliced) {
            BYTE *slice = r.ring + r.position;
            if (encrypt) {
                XorBlock(block, slice, n);
                cipher(block);
                std::memcpy(slice, block, n);
            } else {
                std::memcpy(saved, block, n);
                cipher(block);
                XorBlock(block, slice, n);
                std::memcpy(slice, saved, n);
            }
            r.position += n;
            if (r.position == r.m) r.position = 0;
            continue;
        }
        for (DWORD i = 0; i < n; ++i) chained[i] = r.ring[(r.position + i) % r.m];
        if (encrypt) {
            XorBytes(block, chained, n);
            cipher(block);
            std::memcpy(saved, block, n);
        } else {
            std::memcpy(saved, block, n);
            cipher(block);
            XorBytes(block, chained, n);
        }
        for (DWORD i = 0; i < n; ++i) r.ring[(r.position + i) % r.m] = saved[i];
        r.position = (r.position + n) % r.m;
    }
    StoreRegister(context, &r);
    zt::SecureWipe(chained, sizeof chained);
    zt::SecureWipe(saved, sizeof saved);
    CountData(context, length);
    return TRUE;
}

// GOST 28147-89 CFB with 64-bit feedback; gamma holds the register, or the ciphertext bytes of a
// partly used block below the offset and the unused gamma bytes from it.
void Cfb28147(BYTE *data, DWORD length, CContext *context, const BlockCipher &cipher, bool encrypt) {
    BYTE *g = context->gamma;
    DWORD r = static_cast<DWORD>(context->processed & 7);
    DWORD at = 0;
    auto step = [&](DWORD i) {
        const BYTE in = data[at];
        data[at] ^= g[i];
        g[i] = encrypt ? data[at] : in;
        ++at;
    };
    if (r != 0) {
        while (at < length && r < 8) step(r++);
    }
    // Decryption of whole blocks, a wide call at a time: the gamma of each block is the encryption of the
    // ciphertext before it, all known at once.
    const DWORD wide = 8 * cipher.wide;
    if (!encrypt && cipher.transformWide != nullptr && length - at >= wide) {
        BYTE gammas[kMaxWideBytes];
        for (; length - at >= wide; at += wide) {
            std::memcpy(gammas, g, 8);
            std::memcpy(gammas + 8, data + at, wide - 8);
            std::memcpy(g, data + at + wide - 8, 8);
            cipher.transformWide(cipher, gammas);
            XorBlock(data + at, gammas, wide);
        }
        zt::SecureWipe(gammas, sizeof gammas);
    }
    // Whole blocks a word at a time: the register is then one store, from which the next block's cipher
    // reads its halves at once, not eight byte stores that its word loads have to wait out.
    for (; length - at >= 8; at += 8) {
        cipher(g);
        uint64_t gamma, in;
        std::memcpy(&gamma, g, 8);
        std::memcpy(&in, data + at, 8);
        const uint64_t out = in ^ gamma;
        std::memcpy(data + at, &out, 8);
        std::memcpy(g, encrypt ? &out : &in, 8);
    }
    if (at < length) {
        cipher(g);
        for (DWORD i = 0; at < length; ++i) step(i);
    }
}

// CFB decryption of whole blocks, a wide call at a time, on a sliced register: the gamma of each block is
// the encryption of the ciphertext m bytes before it (the register's slices for the first ones), all known
// at once. The last gamma stays in g, as the one-block loop leaves it.
void DecryptCfbWide(BYTE *data, DWORD length, const BlockCipher &cipher, CbcRegister *r, BYTE *g, DWORD *at) {
    const DWORD n = cipher.n, inRegister = r->m / n, wide = cipher.wide;
    BYTE gammas[kMaxWideBytes];
    for (; length - *at >= wide * n; *at += wide * n) {
        BYTE *blocks = data + *at;
        for (DWORD q = 0; q < wide; ++q) {
            const BYTE *input = q < inRegister ? r->ring + (r->position + q * n) % r->m : blocks + (q - inRegister) * n;
            std::memcpy(gammas + q * n, input, n);
        }
        cipher.transformWide(cipher, gammas);
        for (DWORD q = 0; q < wide; ++q) {
            std::memcpy(r->ring + r->position, blocks + q * n, n);
            r->position += n;
            if (r->position == r->m) r->position = 0;
        }
        XorBlock(blocks, gammas, wide * n);
        std::memcpy(g, gammas + (wide - 1) * n, n);
    }
    zt::SecureWipe(gammas, sizeof gammas);
}

// GOST R 34.13 CFB with register length m and segment s: the register is the ring of state from
// position; gamma holds the gamma bytes of the current segment.
bool Cfb3413(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const BlockCipher &cipher, bool encrypt) {
    const DWORD n = cipher.n;
    const DWORD s = context->segmentLength;
    if (s == 0 || s > n) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return false;
    }
    CbcRegister r;
    if (!LoadRegister(ctx, context, n, &r)) return false;
    BYTE *g = context->gamma;
    DWORD offset = static_cast<DWORD>(context->processed % s);
    DWORD at = 0;
    // Full segments of a whole block from a block boundary of the register: a block at a time.
    if (s == n && offset == 0 && r.m % n == 0 && r.position % n == 0) {
        if (!encrypt && cipher.transformWide != nullptr) DecryptCfbWide(data, length, cipher, &r, g, &at);
        for (; length - at >= n; at += n) {
            BYTE *slice = r.ring + r.position;
            std::memcpy(g, slice, n);
            cipher(g);
            if (encrypt) {
                XorBlock(data + at, g, n);
                std::memcpy(slice, data + at, n);
            } else {
                std::memcpy(slice, data + at, n);
                XorBlock(data + at, g, n);
            }
            r.position += n;
            if (r.position == r.m) r.position = 0;
        }
    }
    for (; at < length; ++at) {
        if (offset == 0) {
            for (DWORD i = 0; i < n; ++i) g[i] = r.ring[(r.position + i) % r.m];
            cipher(g);
        }
        const BYTE in = data[at];
        data[at] ^= g[offset];
        r.ring[r.position] = encrypt ? data[at] : in;
        r.position = (r.position + 1) % r.m;
        offset = (offset + 1) % s;
    }
    StoreRegister(context, &r);
    return true;
}

BOOL Cfb(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, bool encrypt, Path path) {
    if (length == 0) return TRUE;
    BlockCipher cipher;
    Setup setup = PrepareCipher(ctx, context, tables, true, &cipher, path);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Run) {
        if (context->algId == CALG_G28147)
            Cfb28147(data, length, context, cipher, encrypt);
        else if (!Cfb3413(ctx, data, length, context, cipher, encrypt))
            return FALSE;
    }
    CountData(context, length);
    return TRUE;
}

inline DWORD Le32(const BYTE *p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void PutLe32(BYTE *p, DWORD v) { std::memcpy(p, &v, 4); }

// Reads a mask word; data words are little-endian 32-bit values.
using WordOp = DWORD (*)(DWORD, DWORD);
inline DWORD Sub(DWORD a, DWORD b) { return a - b; }
inline DWORD Add(DWORD a, DWORD b) { return a + b; }

void ApplyMask(BYTE *block, const BYTE *mask, DWORD n, bool additive, WordOp op) {
    if (!additive) {
        XorBytes(block, mask, n);
        return;
    }
    for (DWORD i = 0; i < n; i += 4) PutLe32(block + i, op(Le32(block + i), Le32(mask + i)));
}

// A null mask stands for zeros of the data's length.
struct MaskBuffer {
    _KV_CALL_CTX_ *ctx;
    BYTE *owned = nullptr;
    const BYTE *bytes = nullptr;
    bool Init(const BYTE *mask, DWORD length) {
        if (mask != nullptr) {
            bytes = mask;
            return true;
        }
        owned = static_cast<BYTE *>(rAllocMemory(ctx, length == 0 ? 1 : length, KV_POOL_DATA));
        bytes = owned;
        if (owned == nullptr) rSetLastError(ctx, NTE_NO_MEMORY);
        return owned != nullptr;
    }
    ~MaskBuffer() {
        if (owned != nullptr) rFreeMemory(ctx, owned, KV_POOL_DATA);
    }
};

bool VerifiedIfAsked(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, DWORD verify) {
    if (!verify || CContextVerifyContext(context, tables)) return true;
    rSetLastError(ctx, NTE_FAIL);
    return false;
}

// The GOST 28147-89 counter mode (gamma): the counter is the two words of state, stepped by C1 and C2.
BOOL Counter28147(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, Path path) {
    if (length == 0) return TRUE;
    BlockCipher cipher;
    if (!Gost28147EncryptorFor(context, tables, &cipher, path)) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return FALSE;
    }
    BYTE *g = context->gamma;
    DWORD r = static_cast<DWORD>(context->processed & 7);
    DWORD at = 0;
    if (r != 0) {
        for (; at < length && r < 8; ++at, ++r) {
            data[at] ^= g[r];
            g[r] = 0;
        }
    }
    if (at < length) {
        DWORD n3 = Le32(context->state), n4 = Le32(context->state + 4);
        auto next = [&](BYTE *block) {
            n3 += 0x01010101u;
            const DWORD before = n4;
            n4 += 0x01010104u;
            if (before > 0xFEFEFEFBu) n4 += 1;  // modulo 2^32 - 1, end-around carry
            PutLe32(block, n3);
            PutLe32(block + 4, n4);
        };
        // Whole blocks, a wide call at a time: a used gamma block is left as zeros, as the loop below leaves it.
        const DWORD wide = 8 * cipher.wide;
        if (length - at >= wide) {
            BYTE blocks[kMaxWideBytes];
            for (; length - at >= wide; at += wide) {
                for (DWORD q = 0; q < cipher.wide; ++q) next(blocks + 8 * q);
                cipher.transformWide(cipher, blocks);
                XorBlock(data + at, blocks, wide);
            }
            zt::SecureWipe(blocks, sizeof blocks);
            std::memset(g, 0, 8);
        }
        while (at < length) {
            next(g);
            cipher(g);
            for (DWORD i = 0; i < 8 && at < length; ++i, ++at) {
                data[at] ^= g[i];
                g[i] = 0;
            }
        }
        PutLe32(context->state, n3);
        PutLe32(context->state + 4, n4);
    }
    CountData(context, length);
    return TRUE;
}

}  // namespace

extern "C" {

BOOL CContextG28147EncryptECB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                                DWORD) {
    return Ecb(ctx, data, length, context, tables, true, Path::Portable);
}

BOOL CContextG28147DecryptECB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                                DWORD) {
    return Ecb(ctx, data, length, context, tables, false, Path::Portable);
}

BOOL CContextG28147EncryptCBC_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                                DWORD) {
    return Cbc(ctx, data, length, context, tables, true, Path::Portable);
}

BOOL CContextG28147DecryptCBC_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                                DWORD) {
    return Cbc(ctx, data, length, context, tables, false, Path::Portable);
}

BOOL CContextG28147EncryptCFB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                                DWORD) {
    return Cfb(ctx, data, length, context, tables, true, Path::Portable);
}

BOOL CContextG28147DecryptCFB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                                DWORD) {
    return Cfb(ctx, data, length, context, tables, false, Path::Portable);
}

BOOL CContextG28147GammaCNT_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables,
                              DWORD) {
    return Counter28147(ctx, data, length, context, tables, Path::Portable);
}

BOOL CContextG28147EncryptMaskECB(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length, CContext *context,
                                  const void *tables, DWORD maskMode, DWORD, DWORD verify) {
    if (!VerifiedIfAsked(ctx, context, tables, verify)) return FALSE;
    MaskBuffer masks{ctx};
    if (!masks.Init(mask, length)) return FALSE;
    BlockCipher cipher;
    Setup setup = PrepareCipher(ctx, context, tables, true, &cipher);
    if (setup == Setup::Fail) return FALSE;
    if (setup == Setup::Run) {
        const bool additive = context->algId != CALG_GR3412_2015_K;
        const DWORD n = cipher.n;
        for (DWORD at = 0; at + n <= length; at += n) {
            if (maskMode & GOST_MASK_INPUT) ApplyMask(data + at, masks.bytes + at, n, additive, Sub);
            cipher(data + at);
            if (maskMode & GOST_MASK_OUTPUT) ApplyMask(data + at, masks.bytes + at, n, additive, Add);
        }
    }
    if (length != 0) CountData(context, length);
    return TRUE;
}

BOOL CContextG28147DecryptMaskECB_O(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length, CContext *context,
                                    const void *tables, DWORD verify) {
    if (!VerifiedIfAsked(ctx, context, tables, verify)) return FALSE;
    if (length == 0 || length % 8 != 0) {
        rSetLastError(ctx, NTE_BAD_DATA);
        return FALSE;
    }
    MaskBuffer masks{ctx};
    if (!masks.Init(mask, length)) return FALSE;
    BlockCipher cipher;
    if (!Gost28147DecryptorFor(context, tables, &cipher)) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return FALSE;
    }
    for (DWORD at = 0; at < length; at += 8) {
        cipher(data + at);
        ApplyMask(data + at, masks.bytes + at, 8, true, Add);
    }
    CountData(context, length);
    return TRUE;
}

}  // extern "C"

namespace zt::gost {

// The same modes with their bulk on the processor-chosen transforms; the serial ones (CBC and CFB
// encryption) have nothing to run side by side and stay as they are.
BOOL EncryptEcbChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return Ecb(ctx, data, length, context, tables, true, Path::Chosen);
}

BOOL DecryptEcbChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return Ecb(ctx, data, length, context, tables, false, Path::Chosen);
}

BOOL DecryptCbcChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return Cbc(ctx, data, length, context, tables, false, Path::Chosen);
}

BOOL DecryptCfbChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return Cfb(ctx, data, length, context, tables, false, Path::Chosen);
}

BOOL GammaCntChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD) {
    return Counter28147(ctx, data, length, context, tables, Path::Chosen);
}

}  // namespace zt::gost
