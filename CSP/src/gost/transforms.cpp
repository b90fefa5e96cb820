// The masked GOST 28147-89 and Kuznyechik round transforms, the Kuznyechik lookup tables and the preparation of its key
// material.
#include "gost/transforms.h"

#include <emmintrin.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include <provider/pool_secret.h>
#include <winapi/errors.h>

#include "block_internal.h"
#include "gost/ccontext.h"
#include "keymaterial_internal.h"
#include "kuznyechik_internal.h"

namespace zt::gost {

// pi of GOST R 34.12-2015 (RFC 7801 section 4.1).
const BYTE kKuznyechikPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219, 147, 46,
    153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,
    139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,
    44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,
    191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158,
    178, 177, 50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169,
    62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232,
    40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172,
    29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166,
    116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182};

namespace {

struct InversePi {
    BYTE value[256];
    InversePi() {
        for (int i = 0; i < 256; ++i) value[kKuznyechikPi[i]] = static_cast<BYTE>(i);
    }
};

}  // namespace

const BYTE *KuznyechikPiInverse() {
    static const InversePi inverse;
    return inverse.value;
}

void KuznyechikLS(const BYTE *tables, const BYTE *in, BYTE *out) {
    uint64_t lo = 0, hi = 0;
    for (int j = 0; j < 16; ++j) {
        const uint64_t *entry = reinterpret_cast<const uint64_t *>(tables + 4096 * j + 16 * in[j]);
        lo ^= entry[0];
        hi ^= entry[1];
    }
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
}

}  // namespace zt::gost

using namespace zt::gost;
using zt::provider::PoolSecret;

namespace {

// The half changed by one round: half XOR the four look-ups of x. The tables are reached through pointers
// so that their offsets fold into the load addresses (an index sum would be formed in 32 bits and widened
// first), and the XORs run as two pairs side by side (the half with the earliest look-up, the two others
// that need one extraction step, the one that needs two last): two XORs in a row after the loads instead
// of four. The empty statement keeps the compiler from chaining the pairs again. As in every table
// form of this cipher the look-ups are indexed by the round's sum of data and key shares, never by a key
// share alone, and nothing branches.
inline DWORD RoundFunction(const DWORD *t, DWORD x, DWORD half) {
    const DWORD *t1 = t + 256, *t2 = t + 512, *t3 = t + 768;
    DWORD low = half ^ t[x & 0xFF];
    DWORD high = t1[(x >> 8) & 0xFF] ^ t3[x >> 24];
    __asm__("" : "+r"(low), "+r"(high));
    return (low ^ high) ^ t2[(x >> 16) & 0xFF];
}

// Two rounds: the first reads A and changes B, the second reads B and changes A. The round key enters the
// sum as its two shares; the compiler may join them in a register first, as a temporary of the round.
#define GOST_ROUNDS(i, j)                     \
    b = RoundFunction(t, a + k[i] - m[i], b); \
    a = RoundFunction(t, b + k[j] - m[j], a);
#define GOST_FORWARD_8 GOST_ROUNDS(0, 1) GOST_ROUNDS(2, 3) GOST_ROUNDS(4, 5) GOST_ROUNDS(6, 7)
#define GOST_BACKWARD_8 GOST_ROUNDS(7, 6) GOST_ROUNDS(5, 4) GOST_ROUNDS(3, 2) GOST_ROUNDS(1, 0)

// The same two rounds on four blocks: the four chains are independent, so their look-ups overlap where one
// chain alone waits on each.
#define GOST_ROUNDS4(i, j)                                                                                 \
    _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) b[q] = RoundFunction(t, a[q] + k[i] - m[i], b[q]); \
    _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q) a[q] = RoundFunction(t, b[q] + k[j] - m[j], a[q]);
#define GOST_FORWARD4_8 GOST_ROUNDS4(0, 1) GOST_ROUNDS4(2, 3) GOST_ROUNDS4(4, 5) GOST_ROUNDS4(6, 7)
#define GOST_BACKWARD4_8 GOST_ROUNDS4(7, 6) GOST_ROUNDS4(5, 4) GOST_ROUNDS4(3, 2) GOST_ROUNDS4(1, 0)

inline void Xor16(BYTE *x, const BYTE *y) {
    uint64_t a[2], b[2];
    std::memcpy(a, x, 16);
    std::memcpy(b, y, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    std::memcpy(x, a, 16);
}

inline uint64_t Word(const BYTE *p, int i) {
    uint64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    return v;
}

// One LS round on a block held as two little-endian words (bytes 0-7, bytes 8-15). Each table entry is
// one aligned 16-byte load into a vector register (SSE2, in every x86-64), half the loads of word pairs.
inline void LSWords(const BYTE *tables, uint64_t &lo, uint64_t &hi) {
    __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const BYTE *e = tables + 4096 * j + 16 * ((lo >> (8 * j)) & 0xFF);
        sum = _mm_xor_si128(sum, _mm_load_si128(reinterpret_cast<const __m128i *>(e)));
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const BYTE *e = tables + 4096 * (j + 8) + 16 * ((hi >> (8 * j)) & 0xFF);
        sum = _mm_xor_si128(sum, _mm_load_si128(reinterpret_cast<const __m128i *>(e)));
    }
    lo = static_cast<uint64_t>(_mm_cvtsi128_si64(sum));
    hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}

// Key word pair i of a round, from its two shares one after the other (the compiler may join them in a
// register first, as a temporary of the round).
inline void AddRoundKey(const BYTE *keyShare, const BYTE *maskShare, int i, uint64_t &lo, uint64_t &hi) {
    lo ^= Word(keyShare, 2 * i);
    hi ^= Word(keyShare, 2 * i + 1);
    lo ^= Word(maskShare, 2 * i);
    hi ^= Word(maskShare, 2 * i + 1);
}

// Kuznyechik encryption and decryption of `count` blocks side by side (1 or 4): the rounds of the blocks
// are independent, so their look-ups overlap where one block alone waits on each.
template <int count>
void EncryptKuznyechikBlocks(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *blocks) {
    uint64_t lo[count], hi[count];
    for (int q = 0; q < count; ++q) {
        std::memcpy(&lo[q], blocks + 16 * q, 8);
        std::memcpy(&hi[q], blocks + 16 * q + 8, 8);
    }
    for (int round = 0; round < 9; ++round) {
#pragma GCC unroll 4
        for (int q = 0; q < count; ++q) {
            AddRoundKey(keyShare, maskShare, round, lo[q], hi[q]);
            LSWords(tables, lo[q], hi[q]);
        }
    }
    for (int q = 0; q < count; ++q) {
        AddRoundKey(keyShare, maskShare, 9, lo[q], hi[q]);
        std::memcpy(blocks + 16 * q, &lo[q], 8);
        std::memcpy(blocks + 16 * q + 8, &hi[q], 8);
    }
}

// Decryption: a block enters through pi and leaves through pi^-1, the first round key added last.
template <int count>
void DecryptKuznyechikBlocks(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *blocks) {
    const BYTE *piInverse = KuznyechikPiInverse();
    uint64_t lo[count], hi[count];
    for (int q = 0; q < count; ++q) {
        BYTE *block = blocks + 16 * q;
        for (int i = 0; i < 16; ++i) block[i] = kKuznyechikPi[block[i]];
        std::memcpy(&lo[q], block, 8);
        std::memcpy(&hi[q], block + 8, 8);
    }
    for (int position = 0; position < 9; ++position) {
#pragma GCC unroll 4
        for (int q = 0; q < count; ++q) {
            LSWords(tables, lo[q], hi[q]);
            AddRoundKey(keyShare, maskShare, position, lo[q], hi[q]);
        }
    }
    for (int q = 0; q < count; ++q) {
        BYTE *block = blocks + 16 * q;
        std::memcpy(block, &lo[q], 8);
        std::memcpy(block + 8, &hi[q], 8);
        for (int i = 0; i < 16; ++i) block[i] = piInverse[block[i]];
        Xor16(block, keyShare + 144);
        Xor16(block, maskShare + 144);
    }
}

// GF(2^8) product modulo x^8 + x^7 + x^6 + x + 1.
BYTE GfMul(BYTE a, BYTE b) {
    BYTE r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
        b >>= 1;
    }
    return r;
}

BYTE *AlignedTables(DataBlob *blob) {
    auto address = reinterpret_cast<uintptr_t>(blob->data);
    return blob->data + ((16 - (address & 15)) & 15);
}

}  // namespace

extern "C" {

void ElemEncryptFC(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2) {
    DWORD a = *half1, b = *half2;
    GOST_FORWARD_8 GOST_FORWARD_8 GOST_FORWARD_8 GOST_BACKWARD_8 *half1 = a;
    *half2 = b;
}

void ElemDecryptFC(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2) {
    DWORD a = *half1, b = *half2;
    GOST_FORWARD_8 GOST_BACKWARD_8 GOST_BACKWARD_8 GOST_BACKWARD_8 *half1 = a;
    *half2 = b;
}

}  // extern "C"

namespace zt::gost {

void ElemEncryptFC4(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2) {
    DWORD a[4], b[4];
    std::memcpy(a, half1, sizeof a);
    std::memcpy(b, half2, sizeof b);
    GOST_FORWARD4_8 GOST_FORWARD4_8 GOST_FORWARD4_8 GOST_BACKWARD4_8 std::memcpy(half1, a, sizeof a);
    std::memcpy(half2, b, sizeof b);
}

void ElemDecryptFC4(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2) {
    DWORD a[4], b[4];
    std::memcpy(a, half1, sizeof a);
    std::memcpy(b, half2, sizeof b);
    GOST_FORWARD4_8 GOST_BACKWARD4_8 GOST_BACKWARD4_8 GOST_BACKWARD4_8 std::memcpy(half1, a, sizeof a);
    std::memcpy(half2, b, sizeof b);
}

void ElemImitFC4(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2) {
    DWORD a[4], b[4];
    std::memcpy(a, half1, sizeof a);
    std::memcpy(b, half2, sizeof b);
    GOST_FORWARD4_8 GOST_FORWARD4_8 std::memcpy(half1, a, sizeof a);
    std::memcpy(half2, b, sizeof b);
}

void ElemEncryptKuznyechikF4(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *blocks) {
    EncryptKuznyechikBlocks<4>(keyShare, maskShare, tables, blocks);
}

void ElemDecryptKuznyechikF4(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *blocks) {
    DecryptKuznyechikBlocks<4>(keyShare, maskShare, tables, blocks);
}

}  // namespace zt::gost

extern "C" {

void ElemImitFC(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2) {
    DWORD a = *half1, b = *half2;
    GOST_FORWARD_8 GOST_FORWARD_8 *half1 = a;
    *half2 = b;
}

void ElemEncryptKuznyechikF(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *block) {
    EncryptKuznyechikBlocks<1>(keyShare, maskShare, tables, block);
}

void ElemDecryptKuznyechikF(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *block) {
    DecryptKuznyechikBlocks<1>(keyShare, maskShare, tables, block);
}

const BYTE *KuznyechikTableData(const DataBlob *blob) { return AlignedTables(const_cast<DataBlob *>(blob)); }

KuznyechikTables *CreateKuznyechikTables(_KV_CALL_CTX_ *ctx, const BYTE *matrix) {
    if (matrix == nullptr) return nullptr;
    auto *tables = static_cast<KuznyechikTables *>(rAllocMemory(ctx, sizeof(KuznyechikTables), KV_POOL_DATA));
    if (tables == nullptr) return nullptr;
    tables->encrypt = CreateDataBlob(ctx, nullptr, KUZNYECHIK_TABLES_BLOB_BYTES, KV_POOL_DATA, 1, 0);
    tables->decrypt = CreateDataBlob(ctx, nullptr, KUZNYECHIK_TABLES_BLOB_BYTES, KV_POOL_DATA, 1, 0);
    if (tables->encrypt == nullptr || tables->decrypt == nullptr) {
        DestroyKuznyechikTables(ctx, tables);
        return nullptr;
    }
    BYTE *encrypt = AlignedTables(tables->encrypt);
    BYTE *decrypt = AlignedTables(tables->decrypt);
    const BYTE *piInverse = KuznyechikPiInverse();
    for (int j = 0; j < 16; ++j) {
        for (int x = 0; x < 256; ++x) {
            for (int r = 0; r < 16; ++r) {
                encrypt[4096 * j + 16 * x + r] = GfMul(kKuznyechikPi[x], matrix[16 * r + j]);
                decrypt[4096 * j + 16 * x + r] = GfMul(piInverse[x], matrix[16 * (15 - r) + (15 - j)]);
            }
        }
    }
    for (DataBlob *blob : {tables->encrypt, tables->decrypt})
        CheckMem32_DWORD(blob->data, blob->length >> 2, &blob->checksum);
    return tables;
}

void DestroyKuznyechikTables(_KV_CALL_CTX_ *ctx, KuznyechikTables *tables) {
    if (tables == nullptr) return;
    DestroyDataBlob(ctx, tables->encrypt);
    DestroyDataBlob(ctx, tables->decrypt);
    rFreeMemory(ctx, tables, KV_POOL_DATA);
}

int PrepareKuznyechikExtendedKeyMaterialBuffers(_KV_CALL_CTX_ *ctx, KeyMaterial **slot, const BYTE *keyShare,
                                                const BYTE *maskShare, int fresh) {
    if (!fresh && *slot != nullptr) {
        KeyMaterial *key = *slot;
        std::memcpy(key->keyShare->data, keyShare, KUZNYECHIK_ROUND_KEYS_BYTES);
        std::memcpy(key->maskShare->data, maskShare, KUZNYECHIK_ROUND_KEYS_BYTES);
        for (DataBlob *blob : {key->keyShare, key->maskShare})
            CheckMem32_DWORD(blob->data, blob->length >> 2, &blob->checksum);
        return 1;
    }
    auto *key = static_cast<KeyMaterial *>(rAllocMemory(ctx, sizeof(KeyMaterial), KV_POOL_DATA));
    if (key == nullptr) return 0;
    key->maskType = KEY_MASK_ADD2;
    *slot = key;
    key->keyShare =
        CreateDataBlob(ctx, keyShare, KUZNYECHIK_ROUND_KEYS_BYTES, KV_POOL_KEY_SHARE, 1, DATA_BLOB_CHECKSUM);
    if (key->keyShare == nullptr) return 0;
    key->maskShare =
        CreateDataBlob(ctx, maskShare, KUZNYECHIK_ROUND_KEYS_BYTES, KV_POOL_MASK_SHARE, 1, DATA_BLOB_CHECKSUM);
    return key->maskShare != nullptr ? 1 : 0;
}

int PrepareKuznyechikKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context,
                                 const KuznyechikTables *tables, DWORD which) {
    const KeyMaterial *key = context->key;
    if (key == nullptr || tables == nullptr || !VerifyKeyMaterial(key) || key->maskShare == nullptr ||
        key->keyShare->length != 32)
        return 0;
    constexpr DWORD n = KUZNYECHIK_ROUND_KEYS_BYTES;
    zt::SecretBytes shareBytes = PoolSecret(ctx, n, KV_POOL_KEY_SHARE);
    zt::SecretBytes maskBytes = PoolSecret(ctx, n, KV_POOL_MASK_SHARE);
    const bool fresh = context->roundKey == nullptr;
    const BYTE *encrypt = KuznyechikTableData(tables->encrypt);
    if (!shareBytes || !maskBytes) return 0;
    BYTE *share = shareBytes.data(), *mask = maskBytes.data();
    if (fresh) {
        if (!DrawRandom(ctx, generator, mask, n, 0)) return 0;
    } else {
        std::memcpy(mask, context->roundKey->maskShare->data, n);
    }
    for (int i = 0; i < 32; ++i) {
        share[i] = mask[i] ^ key->keyShare->data[i];
        mask[i] ^= key->maskShare->data[i];
    }
    for (int pair = 1; pair < 5; ++pair) {
        BYTE *upper = share + 32 * pair;  // share of a (the odd round key)
        BYTE *lower = upper + 16;  // share of b
        const BYTE *previousMask = mask + 32 * (pair - 1);
        std::memcpy(upper, upper - 32, 32);
        // upper is masked by maskA, lower by maskB; each round swaps which mask covers which half.
        const BYTE *maskA = previousMask, *maskB = previousMask + 16;
        for (int round = 1; round <= 8; ++round) {
            BYTE clear[16], constant[16] = {0};
            constant[15] = static_cast<BYTE>(8 * (pair - 1) + round);
            BYTE c[16];
            // C_i = L(i) through the tables: entry [j][pi^-1(v_j)] is v_j times column j of L.
            const BYTE *piInverse = KuznyechikPiInverse();
            for (int j = 0; j < 16; ++j) c[j] = piInverse[constant[j]];
            KuznyechikLS(encrypt, c, c);
            for (int j = 0; j < 16; ++j) clear[j] = upper[j] ^ maskA[j] ^ c[j];
            KuznyechikLS(encrypt, clear, clear);
            BYTE saved[16];
            std::memcpy(saved, upper, 16);
            for (int j = 0; j < 16; ++j) upper[j] = clear[j] ^ lower[j];
            std::memcpy(lower, saved, 16);
            zt::SecureWipe(clear, 16);
            zt::SecureWipe(saved, 16);
            const BYTE *swap = maskA;
            maskA = maskB;
            maskB = swap;
        }
        BYTE *newMask = mask + 32 * pair;
        for (int j = 0; j < 32; ++j) {
            upper[j] ^= newMask[j];
            newMask[j] ^= previousMask[j];
        }
    }
    if (!PrepareKuznyechikExtendedKeyMaterialBuffers(ctx, &context->roundKey, share, mask, fresh)) return 0;
    if (which == 1) return 1;

    zt::SecretBytes decryptShareBytes = PoolSecret(ctx, n, KV_POOL_KEY_SHARE);
    zt::SecretBytes decryptMaskBytes = PoolSecret(ctx, n, KV_POOL_MASK_SHARE);
    if (!decryptShareBytes || !decryptMaskBytes) return 0;
    BYTE *decryptShare = decryptShareBytes.data(), *decryptMask = decryptMaskBytes.data();
    const bool freshDecrypt = fresh || context->decryptKey == nullptr;
    BYTE masks[n];
    const zt::WipeOnExit wipeMasks(masks);
    if (freshDecrypt) {
        if (!DrawRandom(ctx, generator, masks, n, 0)) return 0;
    } else {
        std::memcpy(masks, context->decryptKey->maskShare->data, n);
    }
    const BYTE *decrypt = KuznyechikTableData(tables->decrypt);
    for (int i = 1; i <= 10; ++i) {
        const int position = 10 - i;
        BYTE k[16], m[16];
        std::memcpy(k, share + 16 * (i - 1), 16);
        std::memcpy(m, mask + 16 * (i - 1), 16);
        if (i >= 2) {
            // L^-1 is linear, so it is applied to each share on its own.
            for (int j = 0; j < 16; ++j) {
                k[j] = kKuznyechikPi[k[j]];
                m[j] = kKuznyechikPi[m[j]];
            }
            KuznyechikLS(decrypt, k, k);
            KuznyechikLS(decrypt, m, m);
        }
        const BYTE *fresh16 = masks + 16 * (i - 1);
        for (int j = 0; j < 16; ++j) {
            decryptShare[16 * position + j] = k[j] ^ fresh16[j];
            decryptMask[16 * position + j] = m[j] ^ fresh16[j];
        }
        zt::SecureWipe(k, 16);
        zt::SecureWipe(m, 16);
    }
    return PrepareKuznyechikExtendedKeyMaterialBuffers(ctx, &context->decryptKey, decryptShare, decryptMask,
                                                       freshDecrypt);
}

}  // extern "C"
