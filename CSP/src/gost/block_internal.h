// One block of the context's cipher under the block conventions of each algorithm, resolved once per
// call so that the mode loops only call through (not part of the interface).
#pragma once

#include <cstring>

#include "gost/ccontext.h"

namespace zt::gost {

struct BlockCipher {
    DWORD n = 0;
    const void *key = nullptr;
    const void *mask = nullptr;
    const void *tables = nullptr;
    void (*transform)(const BlockCipher &, BYTE *) = nullptr;
    // `wide` consecutive blocks at once (four on the portable path, more on a processor-chosen one), where
    // the cipher has such a path; null otherwise. The mode loops size their buffers by kMaxWideBytes.
    void (*transformWide)(const BlockCipher &, BYTE *) = nullptr;
    DWORD wide = 0;
    // CTR: the gamma of `wide` counter blocks from the counter block given (which it leaves as it is)
    // XORed straight into as many blocks of data, without storing the gamma; null where the path has none.
    void (*gammaWide)(const BlockCipher &, const BYTE *counter, BYTE *data) = nullptr;
    // Constants that a wide transform derives from the tables on its first call (the Kuznyechik vector
    // path), so that a call too short for it does not pay for them.
    mutable bool wideReady = false;
    alignas(16) mutable BYTE wideConstants[256];
    void operator()(BYTE *block) const { transform(*this, block); }
};

// The most bytes one wide call of any path takes.
constexpr DWORD kMaxWideBytes = 256;

// Which routines a mode runs its bulk on: the portable ones, or those chosen by the processor's features
// (the portable ones where the processor has none that helps).
enum class Path { Portable, Chosen };

// GOST 28147-89 rounds on four blocks side by side under one key (halves in arrays of four), with the
// round key formed from its shares inside each sum as the one-block rounds do.
void ElemEncryptFC4(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2);
void ElemDecryptFC4(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2);
// The 16 rounds of the imitation on four blocks, the registers left unexchanged as ElemImitFC leaves them.
void ElemImitFC4(const DWORD *k, const DWORD *m, const DWORD *t, DWORD *half1, DWORD *half2);
// Kuznyechik on four consecutive 16-byte blocks side by side, the key shares applied one after the other
// as the one-block forms do.
void ElemEncryptKuznyechikF4(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *blocks);
void ElemDecryptKuznyechikF4(const BYTE *keyShare, const BYTE *maskShare, const BYTE *tables, BYTE *blocks);

// False when the context's algorithm has no block transform or its key is not prepared.
bool EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);
bool DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);
// The GOST 28147-89 transform on the context's key, whatever the algorithm.
bool Gost28147EncryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out,
                           Path path = Path::Portable);
bool Gost28147DecryptorFor(const CContext *context, const void *cipherTables, BlockCipher *out);
// The 16 rounds of the GOST 28147-89 imitation on the context's key as a block transform (8 bytes, the two
// little-endian register words, written back unexchanged), with its wide forms on the path given.
bool Gost28147ImitFor(const CContext *context, const void *cipherTables, BlockCipher *out, Path path);

// How a routine runs on its context: Run with the cipher resolved; Skip for an algorithm that has no block
// transform (its data is counted and left as it is); Fail, with NTE_BAD_KEY_STATE set, when the key the
// routine needs is not there or not prepared, so that no data passes through as if it had been processed.
enum class Setup { Run, Skip, Fail };
Setup PrepareCipher(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, bool encrypt, BlockCipher *cipher,
                    Path path = Path::Portable);
// The GOST 28147-89 transform on the context's key, whatever the algorithm: Run or Fail.
Setup PrepareGost28147(_KV_CALL_CTX_ *ctx, const CContext *context, const void *tables, bool encrypt,
                       BlockCipher *cipher);

// XOR of blocks of 8 or 16 bytes (n a multiple of 8), a word at a time.
inline void XorBlock(BYTE *x, const BYTE *y, DWORD n) {
    for (DWORD i = 0; i < n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, x + i, 8);
        std::memcpy(&b, y + i, 8);
        a ^= b;
        std::memcpy(x + i, &a, 8);
    }
}

// `count` consecutive CTR counter blocks into out (null: none written), the counter (n bytes) moved past
// them: Magma counts in its last four bytes, big-endian, and keeps the first four; Kuznyechik counts over
// the whole block as one big-endian 128-bit number.
void CounterBlocks(BYTE *counter, DWORD n, DWORD count, BYTE *out);

// Adds a processed length to the context's counters.
inline void CountData(CContext *context, DWORD length) {
    context->processed += length;
    if (!context->derivedKey) context->loadBytes += length;
}

}  // namespace zt::gost
