// The fixed inputs and expected outputs of the cipher self-tests (GOST 28147-89, Magma, Kuznyechik): masked keys
// and round-key schedules, CMAC subkeys, test data, IVs and the known answers per mode.
#pragma once

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SELFTEST_CIPHER_KEYS 5
#define SELFTEST_CIPHER_CASES 6
#define SELFTEST_CIPHER_BLOCK_BYTES 16
#define SELFTEST_CIPHER_TEXT_BYTES 256
#define SELFTEST_KUZNYECHIK_SCHEDULE_BYTES 160

/* The known answers of one cipher: per mode five 16-byte outputs (keys 1-5 over the test block, first IV) and
   one 256-byte output (key 5 over the test text, second IV); six MACs (4 significant bytes for the 64-bit
   ciphers, 8 for Kuznyechik) in the same cases. */
typedef struct SELFTEST_CIPHER_OUTPUTS {
    BYTE block[SELFTEST_CIPHER_KEYS][SELFTEST_CIPHER_BLOCK_BYTES];
    BYTE text[SELFTEST_CIPHER_TEXT_BYTES];
} SELFTEST_CIPHER_OUTPUTS;

typedef struct SELFTEST_CIPHER_EXPECTED {
    SELFTEST_CIPHER_OUTPUTS ecb;
    SELFTEST_CIPHER_OUTPUTS cbc;
    SELFTEST_CIPHER_OUTPUTS cntOrOfb; /* GOST 28147-89 counter mode, GOST R 34.13 OFB */
    SELFTEST_CIPHER_OUTPUTS cfb;
    SELFTEST_CIPHER_OUTPUTS ctr; /* GOST R 34.13 CTR; zeros for GOST 28147-89 */
    BYTE mac[SELFTEST_CIPHER_CASES][8];
} SELFTEST_CIPHER_EXPECTED;

/* GOST 28147-89: key shares (key + mask per little-endian 32-bit word) and their common mask share. */
extern const BYTE SelfTestG28147KeyShares[SELFTEST_CIPHER_KEYS][32];
extern const BYTE SelfTestG28147Mask[32];
/* Magma: round-key shares (word i = big-endian word i of the key, plus mask word i) and their mask share. */
extern const BYTE SelfTestMagmaKeyShares[SELFTEST_CIPHER_KEYS][32];
extern const BYTE SelfTestMagmaMask[32];
/* Kuznyechik: encryption and decryption round-key schedules XOR-masked with one common mask share. */
extern const BYTE SelfTestKuznyechikEncryptShares[SELFTEST_CIPHER_KEYS][SELFTEST_KUZNYECHIK_SCHEDULE_BYTES];
extern const BYTE SelfTestKuznyechikDecryptShares[SELFTEST_CIPHER_KEYS][SELFTEST_KUZNYECHIK_SCHEDULE_BYTES];
extern const BYTE SelfTestKuznyechikMask[SELFTEST_KUZNYECHIK_SCHEDULE_BYTES];
/* CMAC subkeys K1, K2 of the five keys, XOR-masked with one mask per cipher. */
extern const BYTE SelfTestMagmaSubkeys[SELFTEST_CIPHER_KEYS][2][8];
extern const BYTE SelfTestMagmaSubkeyMask[8];
extern const BYTE SelfTestKuznyechikSubkeys[SELFTEST_CIPHER_KEYS][2][16];
extern const BYTE SelfTestKuznyechikSubkeyMask[16];

extern const BYTE SelfTestCipherBlock[SELFTEST_CIPHER_BLOCK_BYTES];
extern const BYTE SelfTestCipherText[SELFTEST_CIPHER_TEXT_BYTES];
/* The first IV serves the 16-byte cases, the second the 256-byte case; 64-bit ciphers take their first 8 bytes. */
extern const BYTE SelfTestCipherIv[2][16];
/* The data mask of the masked ECB and MAC tests, added word by word. */
extern const BYTE SelfTestCipherDataMask[16];

extern const SELFTEST_CIPHER_EXPECTED SelfTestG28147Expected;
extern const SELFTEST_CIPHER_EXPECTED SelfTestMagmaExpected;
extern const SELFTEST_CIPHER_EXPECTED SelfTestKuznyechikExpected;

#ifdef __cplusplus
}
#endif
