// The bulk block transforms chosen by the processor's features. Each is compiled for its own instruction
// set and may run only where its Available() says so; the library itself runs on any x86-64 (not part of
// the interface).
#pragma once

#include "block_internal.h"

namespace zt::gost {

// The key index of each round of GOST 28147-89 encryption and decryption, for the vector rounds.
inline constexpr int kGost28147EncryptOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                                   0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
inline constexpr int kGost28147DecryptOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                                   7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};

// GOST 28147-89 and Magma on AVX-512 byte permutes (VBMI): 32 consecutive blocks of 8 bytes per call, in
// the byte order of each algorithm.
constexpr DWORD kGost28147VectorBlocks = 32;
bool Gost28147VectorAvailable();
void Gost28147EncryptVector(const BlockCipher &cipher, BYTE *blocks);
void Gost28147DecryptVector(const BlockCipher &cipher, BYTE *blocks);
// The 16 rounds of the GOST 28147-89 imitation, the registers written back unexchanged.
void Gost28147ImitVector(const BlockCipher &cipher, BYTE *blocks);
void MagmaEncryptVector(const BlockCipher &cipher, BYTE *blocks);
void MagmaDecryptVector(const BlockCipher &cipher, BYTE *blocks);
// CTR: the gamma of the 32 counter blocks from `counter` XORed into 32 blocks of data.
void MagmaGammaVector(const BlockCipher &cipher, const BYTE *counter, BYTE *data);

// The same on AVX2 byte shuffles, for processors without the AVX-512 path: 16 blocks per call.
constexpr DWORD kGost28147Avx2Blocks = 16;
bool Gost28147Avx2Available();
void Gost28147EncryptAvx2(const BlockCipher &cipher, BYTE *blocks);
void Gost28147DecryptAvx2(const BlockCipher &cipher, BYTE *blocks);
void Gost28147ImitAvx2(const BlockCipher &cipher, BYTE *blocks);
void MagmaEncryptAvx2(const BlockCipher &cipher, BYTE *blocks);
void MagmaDecryptAvx2(const BlockCipher &cipher, BYTE *blocks);

// Kuznyechik on GFNI and AVX-512: 16 consecutive blocks per call, with the cipher's tables (the
// encryption or the decryption ones) and round keys.
constexpr DWORD kKuznyechikVectorBlocks = 16;
bool KuznyechikVectorAvailable();
void KuznyechikEncryptVector(const BlockCipher &cipher, BYTE *blocks);
void KuznyechikDecryptVector(const BlockCipher &cipher, BYTE *blocks);
void KuznyechikGammaVector(const BlockCipher &cipher, const BYTE *counter, BYTE *data);

// True when the processor has at least one of the paths above, so that the chosen mode routines differ
// from the portable ones.
bool ChosenPathsAvailable();

// The mode routines whose bulk runs several blocks side by side, on the chosen transforms (slot signature
// of the mode table). cpuident_cipher installs them where ChosenPathsAvailable().
BOOL EncryptEcbChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL DecryptEcbChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL DecryptCbcChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL DecryptCfbChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL GammaCntChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL GammaCtrChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL MgmCryptChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);
BOOL MgmAuthChosen(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context, const void *tables, DWORD);

}  // namespace zt::gost
