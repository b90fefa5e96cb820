// Single-block GOST 28147-89, Magma and Kuznyechik transforms over a key's two shares.
#include <cstring>

#include <capi/algorithms.h>
#include <winapi/errors.h>

#include "block_internal.h"
#include "gost/transforms.h"
#include "wide_paths.h"

namespace zt::gost {
namespace {

inline DWORD Le32(const BYTE *p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void PutLe32(BYTE *p, DWORD v) { std::memcpy(p, &v, 4); }
inline DWORD Be32(const BYTE *p) { return __builtin_bswap32(Le32(p)); }
inline void PutBe32(BYTE *p, DWORD v) { PutLe32(p, __builtin_bswap32(v)); }

using ElemFn = void (*)(const DWORD *, const DWORD *, const DWORD *, DWORD *, DWORD *);

// exchanged: the halves written back exchanged, as the 32 rounds leave them; the imitation's 16 rounds leave
// the register unexchanged, N1 staying the first word.
template <ElemFn Elem, bool exchanged = true>
void Gost28147Block(const BlockCipher &c, BYTE *block) {
    DWORD n1 = Le32(block), n2 = Le32(block + 4);
    Elem(static_cast<const DWORD *>(c.key), static_cast<const DWORD *>(c.mask), static_cast<const DWORD *>(c.tables),
         &n1, &n2);
    PutLe32(block, exchanged ? n2 : n1);
    PutLe32(block + 4, exchanged ? n1 : n2);
}

template <ElemFn Elem>
void MagmaBlock(const BlockCipher &c, BYTE *block) {
    DWORD n1 = Be32(block + 4), n2 = Be32(block);
    Elem(static_cast<const DWORD *>(c.key), static_cast<const DWORD *>(c.mask), static_cast<const DWORD *>(c.tables),
         &n1, &n2);
    PutBe32(block, n1);
    PutBe32(block + 4, n2);
}

using ElemFn4 = void (*)(const DWORD *, const DWORD *, const DWORD *, DWORD *, DWORD *);

// Four blocks of 8 bytes in the byte order of each algorithm, as the one-block forms below them.
template <ElemFn4 Elem, bool exchanged = true>
void Gost28147Blocks4(const BlockCipher &c, BYTE *blocks) {
    DWORD n1[4], n2[4];
    for (int q = 0; q < 4; ++q) {
        n1[q] = Le32(blocks + 8 * q);
        n2[q] = Le32(blocks + 8 * q + 4);
    }
    Elem(static_cast<const DWORD *>(c.key), static_cast<const DWORD *>(c.mask), static_cast<const DWORD *>(c.tables),
         n1, n2);
    for (int q = 0; q < 4; ++q) {
        PutLe32(blocks + 8 * q, exchanged ? n2[q] : n1[q]);
        PutLe32(blocks + 8 * q + 4, exchanged ? n1[q] : n2[q]);
    }
}

template <ElemFn4 Elem>
void MagmaBlocks4(const BlockCipher &c, BYTE *blocks) {
    DWORD n1[4], n2[4];
    for (int q = 0; q < 4; ++q) {
        n1[q] = Be32(blocks + 8 * q + 4);
        n2[q] = Be32(blocks + 8 * q);
    }
    Elem(static_cast<const DWORD *>(c.key), static_cast<const DWORD *>(c.mask), static_cast<const DWORD *>(c.tables),
         n1, n2);
    for (int q = 0; q < 4; ++q) {
        PutBe32(blocks + 8 * q, n1[q]);
        PutBe32(blocks + 8 * q + 4, n2[q]);
    }
}

void KuznyechikEncrypt(const BlockCipher &c, BYTE *block) {
    ElemEncryptKuznyechikF(static_cast<const BYTE *>(c.key), static_cast<const BYTE *>(c.mask),
                           static_cast<const BYTE *>(c.tables), block);
}

void KuznyechikEncrypt4(const BlockCipher &c, BYTE *blocks) {
    ElemEncryptKuznyechikF4(static_cast<const BYTE *>(c.key), static_cast<const BYTE *>(c.mask),
                            static_cast<const BYTE *>(c.tables), blocks);
}

void KuznyechikDecrypt4(const BlockCipher &c, BYTE *blocks) {
    ElemDecryptKuznyechikF4(static_cast<const BYTE *>(c.key), static_cast<const BYTE *>(c.mask),
                            static_cast<const BYTE *>(c.tables), blocks);
}

void KuznyechikDecrypt(const BlockCipher &c, BYTE *block) {
    ElemDecryptKuznyechikF(static_cast<const BYTE *>(c.key), static_cast<const BYTE *>(c.mask),
                           static_cast<const BYTE *>(c.tables), block);
}

bool Shares(const KeyMaterial *key, DWORD length, BlockCipher *out) {
    if (key == nullptr || key->keyShare == nullptr || key->maskShare == nullptr || key->keyShare->length < length ||
        key->maskShare->length < length)
        return false;
    out->key = key->keyShare->data;
    out->mask = key->maskShare->data;
    return true;
}

// The wide transforms of the 64-bit ciphers on one path: the AVX-512 and AVX2 ones where the path and the
// processor allow them and the S-box rows follow the round-function tables, else the portable four blocks.
using WideFn = void (*)(const BlockCipher &, BYTE *);
using GammaFn = void (*)(const BlockCipher &, const BYTE *, BYTE *);
struct Wide64 {
    WideFn avx512, avx2, portable;
    GammaFn gamma;  // CTR on the AVX-512 path (Magma encryption only)
};

void SetWide64(BlockCipher *out, const void *tables, Path path, const Wide64 &wide) {
    const bool rows = static_cast<const DataBlob *>(tables)->length >= GOST_SBOX_EXPANDED_BYTES;
    const bool chosen = path == Path::Chosen && rows;
    if (chosen && Gost28147VectorAvailable()) {
        out->transformWide = wide.avx512;
        out->gammaWide = wide.gamma;
        out->wide = kGost28147VectorBlocks;
    } else if (chosen && Gost28147Avx2Available()) {
        out->transformWide = wide.avx2;
        out->wide = kGost28147Avx2Blocks;
    } else {
        out->transformWide = wide.portable;
        out->wide = 4;
    }
}

bool Resolve28147(const CContext *context, const void *tables, bool encrypt, BlockCipher *out, Path path) {
    if (tables == nullptr) return false;
    out->n = 8;
    out->tables = static_cast<const DataBlob *>(tables)->data;
    out->transform = encrypt ? Gost28147Block<ElemEncryptFC> : Gost28147Block<ElemDecryptFC>;
    if (encrypt)
        SetWide64(out, tables, path,
                  {Gost28147EncryptVector, Gost28147EncryptAvx2, Gost28147Blocks4<ElemEncryptFC4>, nullptr});
    else
        SetWide64(out, tables, path,
                  {Gost28147DecryptVector, Gost28147DecryptAvx2, Gost28147Blocks4<ElemDecryptFC4>, nullptr});
    return Shares(context->key, 32, out);
}

bool Resolve(const CContext *context, const void *tables, bool encrypt, BlockCipher *out, Path path) {
    if (tables == nullptr) return false;
    switch (context->algId) {
    case CALG_G28147:
        return Resolve28147(context, tables, encrypt, out, path);
    case CALG_GR3412_2015_M:
        out->n = 8;
        out->tables = static_cast<const DataBlob *>(tables)->data;
        out->transform = encrypt ? MagmaBlock<ElemEncryptFC> : MagmaBlock<ElemDecryptFC>;
        if (encrypt)
            SetWide64(out, tables, path,
                      {MagmaEncryptVector, MagmaEncryptAvx2, MagmaBlocks4<ElemEncryptFC4>, MagmaGammaVector});
        else
            SetWide64(out, tables, path, {MagmaDecryptVector, MagmaDecryptAvx2, MagmaBlocks4<ElemDecryptFC4>, nullptr});
        return Shares(context->roundKey, 32, out);
    case CALG_GR3412_2015_K: {
        const auto *pair = static_cast<const KuznyechikTables *>(tables);
        out->n = 16;
        out->tables = KuznyechikTableData(encrypt ? pair->encrypt : pair->decrypt);
        out->transform = encrypt ? KuznyechikEncrypt : KuznyechikDecrypt;
        if (path == Path::Chosen && KuznyechikVectorAvailable()) {
            out->transformWide = encrypt ? KuznyechikEncryptVector : KuznyechikDecryptVector;
            out->gammaWide = encrypt ? KuznyechikGammaVector : nullptr;
            out->wide = kKuznyechikVectorBlocks;
        } else {
            out->transformWide = encrypt ? KuznyechikEncrypt4 : KuznyechikDecrypt4;
            out->wide = 4;
        }
        return Shares(encrypt ? context->roundKey : context->decryptKey, KUZNYECHIK_ROUND_KEYS_BYTES, out);
    }
    default:
        return false;
    }
}

}  // namespace

Setup PrepareCipher(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, bool encrypt, BlockCipher *cipher,
                    Path path) {
    if (!zt::alg::IsGostCipher(context->algId)) return Setup::Skip;
    if (Resolve(context, tables, encrypt, cipher, path)) return Setup::Run;
    rSetLastError(ctx, NTE_BAD_KEY_STATE);
    return Setup::Fail;
}

Setup PrepareGost28147(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, bool encrypt,
                       BlockCipher *cipher) {
    if (Resolve28147(context, tables, encrypt, cipher, Path::Portable)) return Setup::Run;
    rSetLastError(ctx, NTE_BAD_KEY_STATE);
    return Setup::Fail;
}

bool EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve(context, cipherTables, true, out, Path::Portable);
}
bool DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve(context, cipherTables, false, out, Path::Portable);
}
bool Gost28147EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out, Path path) {
    return Resolve28147(context, cipherTables, true, out, path);
}
bool Gost28147DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve28147(context, cipherTables, false, out, Path::Portable);
}
bool Gost28147ImitFor(const CContext *context, const void *cipherTables, BlockCipher *out, Path path) {
    if (!Resolve28147(context, cipherTables, true, out, path)) return false;
    out->transform = Gost28147Block<ElemImitFC, false>;
    SetWide64(out, cipherTables, path,
              {Gost28147ImitVector, Gost28147ImitAvx2, Gost28147Blocks4<ElemImitFC4, false>, nullptr});
    out->gammaWide = nullptr;
    return true;
}

}  // namespace zt::gost
