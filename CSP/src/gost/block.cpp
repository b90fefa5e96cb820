// Single-block GOST 28147-89, Magma and Kuznyechik transforms over a key's two shares.
#include <cstring>

#include <winapi/errors.h>

#include "block_internal.h"
#include "gost/transforms.h"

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

template <ElemFn Elem>
void Gost28147Block(const BlockCipher &c, BYTE *block) {
    DWORD n1 = Le32(block), n2 = Le32(block + 4);
    Elem(static_cast<const DWORD *>(c.key), static_cast<const DWORD *>(c.mask), static_cast<const DWORD *>(c.tables),
         &n1, &n2);
    PutLe32(block, n2);
    PutLe32(block + 4, n1);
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
template <ElemFn4 Elem>
void Gost28147Blocks4(const BlockCipher &c, BYTE *blocks) {
    DWORD n1[4], n2[4];
    for (int q = 0; q < 4; ++q) {
        n1[q] = Le32(blocks + 8 * q);
        n2[q] = Le32(blocks + 8 * q + 4);
    }
    Elem(static_cast<const DWORD *>(c.key), static_cast<const DWORD *>(c.mask), static_cast<const DWORD *>(c.tables),
         n1, n2);
    for (int q = 0; q < 4; ++q) {
        PutLe32(blocks + 8 * q, n2[q]);
        PutLe32(blocks + 8 * q + 4, n1[q]);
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

bool Resolve(const CContext *context, const void *tables, bool encrypt, BlockCipher *out) {
    if (tables == nullptr) return false;
    switch (context->algId) {
    case CALG_G28147:
        return encrypt ? Gost28147EncryptorFor(context, tables, out) : Gost28147DecryptorFor(context, tables, out);
    case CALG_GR3412_2015_M:
        out->n = 8;
        out->tables = static_cast<const DataBlob *>(tables)->data;
        out->transform = encrypt ? MagmaBlock<ElemEncryptFC> : MagmaBlock<ElemDecryptFC>;
        out->transform4 = encrypt ? MagmaBlocks4<ElemEncryptFC4> : MagmaBlocks4<ElemDecryptFC4>;
        return Shares(context->roundKey, 32, out);
    case CALG_GR3412_2015_K: {
        const auto *pair = static_cast<const KuznyechikTables *>(tables);
        out->n = 16;
        out->tables = KuznyechikTableData(encrypt ? pair->encrypt : pair->decrypt);
        out->transform = encrypt ? KuznyechikEncrypt : KuznyechikDecrypt;
        out->transform4 = encrypt ? KuznyechikEncrypt4 : KuznyechikDecrypt4;
        return Shares(encrypt ? context->roundKey : context->decryptKey, KUZNYECHIK_ROUND_KEYS_BYTES, out);
    }
    default:
        return false;
    }
}

bool Resolve28147(const CContext *context, const void *tables, bool encrypt, BlockCipher *out) {
    if (tables == nullptr) return false;
    out->n = 8;
    out->tables = static_cast<const DataBlob *>(tables)->data;
    out->transform = encrypt ? Gost28147Block<ElemEncryptFC> : Gost28147Block<ElemDecryptFC>;
    out->transform4 = encrypt ? Gost28147Blocks4<ElemEncryptFC4> : Gost28147Blocks4<ElemDecryptFC4>;
    return Shares(context->key, 32, out);
}

}  // namespace

bool HasBlockCipher(DWORD algId) {
    return algId == CALG_G28147 || algId == CALG_GR3412_2015_M || algId == CALG_GR3412_2015_K;
}

Setup PrepareCipher(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, bool encrypt,
                    BlockCipher *cipher) {
    if (!HasBlockCipher(context->algId)) return Setup::Skip;
    if (Resolve(context, tables, encrypt, cipher)) return Setup::Run;
    rSetLastError(ctx, NTE_BAD_KEY_STATE);
    return Setup::Fail;
}

Setup PrepareGost28147(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, bool encrypt,
                       BlockCipher *cipher) {
    if (Resolve28147(context, tables, encrypt, cipher)) return Setup::Run;
    rSetLastError(ctx, NTE_BAD_KEY_STATE);
    return Setup::Fail;
}

bool EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve(context, cipherTables, true, out);
}
bool DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve(context, cipherTables, false, out);
}
bool Gost28147EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve28147(context, cipherTables, true, out);
}
bool Gost28147DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out) {
    return Resolve28147(context, cipherTables, false, out);
}

}  // namespace zt::gost
