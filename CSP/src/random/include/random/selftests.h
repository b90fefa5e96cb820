// The provider's known-answer self-tests: each returns 1 when it passed and 0 when it failed or lacked its
// resources, and the fixed inputs and expected outputs they compare with.
#pragma once

#include <stdint.h>

#include <provider/callctx.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result-word bits owned by the tests below. */
#define TESTER_BIT_ECB_ENCRYPT 0x1u /* also: a marked parameter set that cannot be connected */
#define TESTER_BIT_CNT_OR_OFB 0x2u
#define TESTER_BIT_CFB_ENCRYPT 0x4u
#define TESTER_BIT_ECB_DECRYPT 0x8u
#define TESTER_BIT_CFB_DECRYPT 0x10u
#define TESTER_BIT_IMIT 0x20u
#define TESTER_BIT_IMIT_MASK 0x40u
#define TESTER_BIT_HASH 0x80u
#define TESTER_BIT_HASH_SINGLE_PASS 0x100u
#define TESTER_BIT_SIGNATURE 0x1000u
#define TESTER_BIT_VERIFY 0x4000u
#define TESTER_BIT_POWMOD 0x10000u
#define TESTER_BIT_EL_POW_MOD 0x20000u
#define TESTER_BIT_PHI 0x40000u
#define TESTER_BIT_LOW_PROCESSING_KEY 0x80000u
#define TESTER_BIT_CBC_ENCRYPT 0x100000u
#define TESTER_BIT_CBC_DECRYPT 0x200000u
#define TESTER_BIT_MASTER_KEY 0x400000u
#define TESTER_BIT_DIVERS 0x800000u
#define TESTER_BIT_MOD64 0x4000000u
#define TESTER_BIT_DIVISION 0x10000000u
#define TESTER_BIT_CTR 0x20000000u

/* A test's outcome in the result word: a failed test clears its bit, a passed one leaves it as it was. */
static inline void SelfTestOwn(DWORD *flags, DWORD bit, BOOL passed) {
    if (!passed) *flags &= ~bit;
}

/* Groups of the per-parameter-set tests. */
#define SELFTEST_GROUP_CIPHERS 0x1u /* hashes, diversification by UKM and the cipher tests */
#define SELFTEST_GROUP_EL_POW_MOD 0x2u
#define SELFTEST_GROUP_SIGNATURE 0x4u
#define SELFTEST_GROUP_VERIFY 0x8u

struct CRYPT_PARAMS;

/* Runs the known-answer self-tests: the tests of every marked parameter set in list order, then the tests
   that take none, then the re-seed; clears in *flags the bit of each test that failed. */
void RunSelfTests(_KV_CALL_CTX_ *ctx, DWORD groups, DWORD *flags);

/* The cipher tests of one cipher set (algorithm 0x661E, 0x6630 or 0x6631 with the set's parameters), in
   their order, each clearing its bit in *flags on failure. */
void TestCipherParams(_KV_CALL_CTX_ *ctx, ALG_ID algId, const struct CRYPT_PARAMS *params, DWORD *flags);
/* The signature-curve tests of one set (L = 32 or 64 by its kind), as the groups select: TestSignature and
   TestVerify only when signMark is set. The expected values are the set's row's two test values. */
void TestSignatureParams(_KV_CALL_CTX_ *ctx, const struct CRYPT_PARAMS *params, DWORD groups, BOOL signMark,
                         DWORD *flags);
/* The cipher tests' pieces (algorithm 0x661E, 0x6630 or 0x6631): a cipher function, run in place. */
struct CContext;
struct KeyMaterial;
typedef BOOL (*SELFTEST_CIPHER_FN)(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, struct CContext *context,
                                   const void *tables);
/* Cases 0-4 (16 bytes, keys 1-5, first IV) and case 5 (256 bytes, key 5, second IV) of one mode. */
BOOL TestEncryptionInternal(_KV_CALL_CTX_ *ctx, ALG_ID algId, DWORD mode, const struct CRYPT_PARAMS *params,
                            const BYTE *const inputs[6], const BYTE *const expected[6], SELFTEST_CIPHER_FN cipher);
BOOL DoTestEncryption(_KV_CALL_CTX_ *ctx, DWORD mode, const BYTE *iv, DWORD length, const BYTE *input,
                      const BYTE *expected, BYTE *work, struct CContext *context, const struct CRYPT_PARAMS *params,
                      SELFTEST_CIPHER_FN cipher);
BOOL PrepareTestEncryptContext(_KV_CALL_CTX_ *ctx, struct CContext *context, ALG_ID algId);
/* A KeyMaterial of two shares of the given length (not zero-filled) under the mask type; null when memory runs
   out. DestroyTesterKeyMaterial frees both shares and the record (null allowed). */
struct KeyMaterial *CreateTesterKeyMaterial(_KV_CALL_CTX_ *ctx, DWORD length, DWORD maskType);
void DestroyTesterKeyMaterial(_KV_CALL_CTX_ *ctx, struct KeyMaterial *key);
BOOL SetKeyDataToEncryptContext(struct CContext *context, DWORD index);
BOOL SetK1K2Data(struct KeyMaterial *k1, struct KeyMaterial *k2, ALG_ID algId, DWORD index);
BOOL CContextG28147EncryptECB_Wrapper(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, struct CContext *context,
                                      const void *tables);
void CContextG28147GetImitVal_Wrapper(BYTE *macOut, struct CContext *context, const void *tables,
                                      const struct KeyMaterial *k1, const struct KeyMaterial *k2);
BOOL TestImit(_KV_CALL_CTX_ *ctx, ALG_ID algId, const struct CRYPT_PARAMS *params);
/* Kinds 1 (encryption) and 2 (decryption) on the masked ECB routines; other kinds pass. */
BOOL TestECBMask(_KV_CALL_CTX_ *ctx, DWORD kind, const struct CRYPT_PARAMS *params);
BOOL TestImitMask(_KV_CALL_CTX_ *ctx, const struct CRYPT_PARAMS *params);
/* The tests of a signature set. L is 64 for kind 38 and 32 otherwise; the expected values are the set's row's
   test signature (r then s) and test public key (x then y, in the curve's point form), least significant byte
   first. TestSignature signs the fixed e with the fixed d and nonce k through a multiplicatively masked key
   (128 bytes of the scratch arena); TestVerify checks the test signature of e under the test public key (64
   bytes); TestElPowMod computes d·G from an additively and then a multiplicatively masked d (416 bytes). Each
   passes its copy of e, of the signature and then the public key, or of d through SelfTestTamper. */
BOOL TestSignature(_KV_CALL_CTX_ *ctx, const struct CRYPT_PARAMS *params);
BOOL TestVerify(_KV_CALL_CTX_ *ctx, const struct CRYPT_PARAMS *params);
BOOL TestElPowMod(_KV_CALL_CTX_ *ctx, const struct CRYPT_PARAMS *params);
/* GOST 28147-89 key diversification by a stored UKM (algorithm 0 or 0x6626) under the set's S-box against a
   stored key. */
BOOL TestLowProcessingKey(_KV_CALL_CTX_ *ctx, DWORD algId, const struct CRYPT_PARAMS *params);

/* Testing: each test passes its working data (a copy of its fixed input just before use, or its result just
   before the comparison) through this hook with the bit it owns, so that a test can corrupt one test in a real
   run (null: none). */
typedef void (*SELFTEST_TAMPER_HOOK)(DWORD bit, BYTE *data, DWORD length);
void SetSelfTestTamperHookForTesting(SELFTEST_TAMPER_HOOK hook);
void SelfTestTamper(DWORD bit, BYTE *data, DWORD length);

/* The generator's mixing function against two known answers (4 and 5 key words). */
BOOL TestPhi(_KV_CALL_CTX_ *ctx);
/* Remainders of 64-bit numbers computed by the processor against a stored table. */
BOOL TestMod64(_KV_CALL_CTX_ *ctx);
/* A random dividend of n 64-bit words by a random divisor of n/2 words: quotient * divisor + remainder
   must give the dividend back. Takes (n + n/2) * 24 bytes of the scratch arena. */
BOOL TestDivision(_KV_CALL_CTX_ *ctx, int n);
/* A 512-bit modular exponentiation against a stored result. */
BOOL TestPowMod(_KV_CALL_CTX_ *ctx);

/* Keys diversified in counter mode (0x6628) by imported blobs must equal the base key's own keystream. */
BOOL TestDiversKey(_KV_CALL_CTX_ *ctx);
/* Keys diversified by 0x6626 blobs, imported and set in place by KP_DIVERSIFY, against stored keys. */
BOOL TestDiversKey_2(_KV_CALL_CTX_ *ctx);
/* The same diversification reached through HP_DIVERSIFY_KEY on a MAC object. */
BOOL TestDiversKeyHash(_KV_CALL_CTX_ *ctx);
/* A TLS master key from the test key and the two randoms: the four channel keys of its GOST key block
   against stored keys. */
BOOL TestMasterKey(_KV_CALL_CTX_ *ctx);
/* The tests that follow the parameter-set tests, in their order, each clearing its bit in *flags on failure
   (the mixing function and the remainders write theirs), then the re-seed of the provider's generator from its
   physical source when that source works silently and serves periodic re-seeds, and the save of the
   generator's state. The call context's last error is kept across the re-seed. */
void TesterPassCommon(_KV_CALL_CTX_ *ctx, DWORD *flags);
/* Kinds of TestHash: through the hash context, step and final-value slots, or the single-pass slot. */
#define SELFTEST_HASH_INCREMENTAL 0u
#define SELFTEST_HASH_SINGLE_PASS 1u
/* GOST R 34.11-94 over the message with the set's S-box and the given start vector through the provider's
   hash slots must give the expected 32-byte digest; any other kind passes. */
BOOL TestHash(_KV_CALL_CTX_ *ctx, DWORD kind, const struct CRYPT_PARAMS *params, const BYTE *message, DWORD length,
              const BYTE *expected, const BYTE *startVector);
/* Kinds of TestHashStribog: the 256-bit and the 512-bit hash. */
#define SELFTEST_STRIBOG_256 2u
#define SELFTEST_STRIBOG_512 3u
/* The message hashed by the provider's Streebog process and final slots under its Streebog set must give
   the expected digest (32 or 64 bytes by kind); any other kind passes. */
BOOL TestHashStribog(_KV_CALL_CTX_ *ctx, DWORD kind, const BYTE *message, DWORD length, const BYTE *expected);

/* Fixed inputs and expected outputs, with their origins beside their definitions. */
#define SELFTEST_PHI_WORDS 11
#define SELFTEST_MOD64_COUNT 22
#define SELFTEST_POWMOD_WORDS 8
/* The diversification data d = 2, 9, 16, 23, 30. */
#define SELFTEST_DIVERS_COUNT 5

extern const BYTE SelfTestMessage32[32];
extern const BYTE SelfTestMessage50[50];
extern const DWORD SelfTestPhiState[SELFTEST_PHI_WORDS];
extern const DWORD SelfTestPhiKey[5];
extern const DWORD SelfTestPhiResult4[SELFTEST_PHI_WORDS];
extern const DWORD SelfTestPhiResult5[SELFTEST_PHI_WORDS];
extern const uint64_t SelfTestMod64Table[SELFTEST_MOD64_COUNT][3];
extern const uint64_t SelfTestPowModPrime[SELFTEST_POWMOD_WORDS];
extern const uint64_t SelfTestPowModBase[SELFTEST_POWMOD_WORDS];
extern const uint64_t SelfTestPowModResult[SELFTEST_POWMOD_WORDS];
/* The client and server randoms of the TLS master-key test; the client random is also the exponent of
   the exponentiation test, read as four little-endian 64-bit words. */
extern const BYTE SelfTestClientRandom[32];
/* The GOST 28147-89 key of the diversification and TLS master-key tests. */
extern const BYTE SelfTestDiversKey[32];
/* SelfTestDiversKey diversified by 0x6626 with d = 2, 9, 16, 23, 30 under the GOST R 34.11-94 test S-box. */
/* The client key, client MAC key, server key and server MAC key cut from the key block of the master key
   made from SelfTestDiversKey and the two randoms. */
extern const BYTE SelfTestMasterKeys[4][32];
extern const BYTE SelfTestDiversKeys6626[SELFTEST_DIVERS_COUNT][32];
extern const BYTE SelfTestServerRandom[32];
/* The masked key of the UKM diversification test (key share and mask share), its UKM, and the key share after
   diversification by RFC 4357 [0] and by CALG_DIVERS_G28147 [1]. */
extern const BYTE SelfTestLowKeyShare[32];
extern const BYTE SelfTestLowKeyMask[32];
extern const BYTE SelfTestLowUkm[8];
extern const BYTE SelfTestLowKeyDiversified[2][32];

/* The signature tests' inputs d, k and e (GOST R 34.10-2012 examples A.1 and A.2), TestElPowMod's first mask
   word, and the two test values of each marked signature set (signature, then public key). */
extern const BYTE SelfTestSignD256[32];
extern const BYTE SelfTestSignK256[32];
extern const BYTE SelfTestSignE256[32];
extern const BYTE SelfTestSignD512[64];
extern const BYTE SelfTestSignK512[64];
extern const BYTE SelfTestSignE512[64];
extern const DWORD SelfTestElPowModMaskBase;
extern const BYTE SelfTestSignValues2001A[2][64]; /* 1.2.643.2.2.35.1 */
extern const BYTE SelfTestSignValues2001B[2][64]; /* 1.2.643.2.2.35.2 */
extern const BYTE SelfTestSignValues2001C[2][64]; /* 1.2.643.2.2.35.3 */
extern const BYTE SelfTestSignValues256A[2][64]; /* 1.2.643.7.1.2.1.1.1 */
extern const BYTE SelfTestSignValues512A[2][128]; /* 1.2.643.7.1.2.1.2.1 */
extern const BYTE SelfTestSignValues512B[2][128]; /* 1.2.643.7.1.2.1.2.2 */
extern const BYTE SelfTestSignValues512C[2][128]; /* 1.2.643.7.1.2.1.2.3 */

#ifdef __cplusplus
}
#endif
